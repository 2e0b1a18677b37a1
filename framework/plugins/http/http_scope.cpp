/*
 * Decides whether a URL may be requested by comparing its scheme, host and port with a list of
 * allowed origins. create runs each pattern through the same URL parser as the requests, so allows
 * needs only plain equality; path and query play no part, and an empty list allows nothing.
 */
#include "plugins/http/http_scope.hpp"

#include <algorithm>

namespace framework::plugins {

Result<HttpScope> HttpScope::create(const std::vector<UrlPattern>& patterns) {
  HttpScope scope;
  for (const auto& p : patterns) {
    // Scheme "HTTPS" with host "Example.com" and no port is stored as https, example.com, 443.
    std::string text = p.scheme + "://" + p.host + (p.port ? ":" + std::to_string(*p.port) : std::string()) + "/";
    auto url = net::parse_url(text);
    if (!url || !url->has_host() || url->host().empty() || !url->username().empty() || !url->password().empty() ||
        (url->scheme() != "http" && url->scheme() != "https"))
      return fail("invalid HTTP scope pattern: " + text);
    auto port = url->port_or_default();
    scope.entries_.push_back(Entry{url->scheme(), url->host(), port.value_or(0)});
  }
  return scope;
}

bool HttpScope::allows(const net::Url& url) const {
  if (!url.username().empty() || !url.password().empty()) return false;
  if (!url.has_host() || url.host().empty()) return false;
  auto port = url.port_or_default();
  if (!port) return false;
  return std::any_of(entries_.begin(), entries_.end(), [&](const Entry& e) {
    return e.scheme == url.scheme() && e.host == url.host() && e.port == *port;
  });
}

Status HttpScope::check(const net::Url& url) const {
  if (allows(url)) return {};
  return fail("url not allowed on the configured scope: " + url.href());
}

}  // namespace framework::plugins
