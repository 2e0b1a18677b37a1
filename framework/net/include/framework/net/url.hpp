#pragma once
// A WHATWG URL parser for absolute URLs (no base URL). Parsing either gives a normalised URL, whose `href` is
// the standard serialisation, or one of a fixed set of error texts:
//   "relative URL without a base", "empty host", "invalid port number", "invalid IPv4 address",
//   "invalid IPv6 address", "invalid domain character", "invalid international domain name",
//   "URLs more than 4 GB are not supported".
// Input that is not valid UTF-8 is read as text with each bad sequence replaced by U+FFFD.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "framework/result.hpp"

namespace framework::net {

enum class HostKind { None, Empty, Domain, Ipv4, Ipv6, Opaque };

class Url {
 public:
  // The whole serialisation.
  const std::string& href() const { return href_; }
  // Lower-case scheme without the ":".
  const std::string& scheme() const { return scheme_; }
  const std::string& username() const { return username_; }
  const std::string& password() const { return password_; }
  // The serialised host ("example.com", "127.0.0.1", "[::1]"), empty when there is none.
  const std::string& host() const { return host_; }
  HostKind host_kind() const { return host_kind_; }
  bool has_host() const { return host_kind_ != HostKind::None; }
  // The port when one is given and it is not the scheme's default.
  std::optional<std::uint16_t> port() const { return port_; }
  // The port, or the scheme's default port (80 for http, 443 for https, ...).
  std::optional<std::uint16_t> port_or_default() const;
  // The serialised path ("/a/b", or the opaque path of "mailto:x").
  const std::string& path() const { return path_; }
  const std::optional<std::string>& query() const { return query_; }
  const std::optional<std::string>& fragment() const { return fragment_; }
  bool is_special() const;
  // "scheme://host[:port]" for http, https, ws, wss and ftp; "null" otherwise.
  std::string origin() const;
  // The href without the fragment (what goes on the wire).
  std::string href_without_fragment() const;

 private:
  friend class UrlBuilder;
  std::string href_;
  std::string scheme_;
  std::string username_;
  std::string password_;
  std::string host_;
  HostKind host_kind_ = HostKind::None;
  std::optional<std::uint16_t> port_;
  std::string path_;
  std::optional<std::string> query_;
  std::optional<std::string> fragment_;
};

// Parses `input` as an absolute URL.
Result<Url> parse_url(std::string_view input);

// The default port of a special scheme (http 80, https 443, ws 80, wss 443, ftp 21), none otherwise.
std::optional<std::uint16_t> default_port(std::string_view scheme);

namespace detail {
// parse_url with a smaller length limit than 4 GiB, so that the limit can be exercised.
Result<Url> parse_url_limited(std::string_view input, std::uint64_t max_length);
}  // namespace detail

}  // namespace framework::net
