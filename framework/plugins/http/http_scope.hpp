#pragma once
// The URL scope of the page's HTTP requests: a URL is admitted when, after WHATWG parsing, its scheme, host
// and port equal one pattern's (the port: the pattern's own, else the scheme's default). URLs that carry a
// user name or password are never admitted.
#include <vector>

#include "framework/config.hpp"
#include "framework/net/url.hpp"
#include "framework/result.hpp"

namespace framework::plugins {

class HttpScope {
 public:
  HttpScope() = default;
  // Patterns are normalised as URLs are (lower-case host, international names to ASCII); an invalid
  // pattern is an error.
  static Result<HttpScope> create(const std::vector<UrlPattern>& patterns);

  bool allows(const net::Url& url) const;
  // The refusal text for `url`, or nothing when it is admitted.
  Status check(const net::Url& url) const;

 private:
  struct Entry {
    std::string scheme;
    std::string host;
    std::uint16_t port = 0;
  };
  std::vector<Entry> entries_;
};

}  // namespace framework::plugins
