// The URL parser against a table recorded with Node's URL (tests/fixtures/url-cases.json), plus the update
// allow-list decisions and the parser's own invariants.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "framework/json.hpp"
#include "framework/net/url.hpp"

namespace {

using framework::Json;
using framework::net::parse_url;

// Reads the whole fixture below the source folder named by QB_SOURCE_DIR. A file that cannot be
// opened leaves the text empty, so the problem shows at the parse and not at the open.
Json load_cases() {
  std::ifstream in(std::string(QB_SOURCE_DIR) + "/tests/fixtures/url-cases.json");
  std::stringstream ss;
  ss << in.rdbuf();
  return Json::parse(ss.str());
}

// A row holds either "error" or the expected href, host and port. The ASSERT macros return from
// this helper only, so the caller's loop still goes on to the next row after a fatal failure.
void check_case(const Json& c) {
  const std::string input = c.at("input");
  // Dumping the input as JSON quotes and escapes it, so control characters and spaces stay visible
  // in a failure message.
  SCOPED_TRACE("input: " + Json(input).dump());
  auto url = parse_url(input);
  if (c.contains("error")) {
    ASSERT_FALSE(url.ok()) << "parsed as " << url->href();
    EXPECT_EQ(url.error(), c.at("error").get<std::string>());
    return;
  }
  ASSERT_TRUE(url.ok()) << url.error();
  EXPECT_EQ(url->href(), c.at("href").get<std::string>());
  std::string host = c.at("host");
  EXPECT_EQ(url->host(), host);
  std::string port = c.at("port");
  // A URL without a stored port compares as "", which is how the table writes it.
  EXPECT_EQ(url->port() ? std::to_string(*url->port()) : "", port);
  // The serialisation is a fixed point.
  auto again = parse_url(url->href());
  ASSERT_TRUE(again.ok()) << again.error();
  EXPECT_EQ(again->href(), url->href());
}

TEST(UrlParser, MatchesTheRecordedTable) {
  Json table = load_cases();
  // Without this floor an emptied table would pass, because the loop below would have nothing to
  // check.
  ASSERT_GT(table.at("cases").size(), 100u);
  for (const Json& c : table.at("cases")) check_case(c);
}

TEST(UrlParser, UpdateAllowListTable) {
  Json table = load_cases();
  const std::string domain = table.at("domain");
  for (const Json& c : table.at("update")) {
    check_case(c);
    // Rows without "allowed" are parser checks only. A row that has it must parse, since the host
    // and scheme are read next.
    if (!c.contains("allowed")) continue;
    auto url = parse_url(c.at("input").get<std::string>());
    ASSERT_TRUE(url.ok());
    // Both comparisons are exact: https only, and the host is the domain itself or its www form.
    // Other subdomains are refused.
    bool allowed = url->scheme() == "https" && (url->host() == domain || url->host() == "www." + domain);
    EXPECT_EQ(allowed, c.at("allowed").get<bool>()) << c.at("input");
  }
}

TEST(UrlParser, LengthLimit) {
  // The limit is a parameter here, so 25 characters against 16 reach the 4 GB error without a huge
  // input.
  auto r = framework::net::detail::parse_url_limited("http://example.com/abcdef", 16);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "URLs more than 4 GB are not supported");
  // The limit also holds for the serialisation, which can grow through percent-encoding.
  r = framework::net::detail::parse_url_limited("http://x/\xC3\xBC\xC3\xBC\xC3\xBC", 18);
  // The input is 15 bytes and fits in 18, but each two-byte letter becomes six characters such as
  // %C3%BC, so the result would be 9 + 18 = 27.
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "URLs more than 4 GB are not supported");
  EXPECT_TRUE(framework::net::detail::parse_url_limited("http://x/", 16).ok());
}

// The stray FF and the C3 with no byte after it each become one U+FFFD, whose UTF-8 bytes EF BF BD
// are then percent-encoded.
TEST(UrlParser, InvalidUtf8IsReadAsReplacementCharacters) {
  auto url = parse_url("http://x/\xFF\xC3");
  ASSERT_TRUE(url.ok());
  EXPECT_EQ(url->href(), "http://x/%EF%BF%BD%EF%BF%BD");
}

TEST(UrlParser, Accessors) {
  auto url = parse_url("HTTPS://u:p@Example.com:8443/a/b?q=1#f");
  ASSERT_TRUE(url.ok());
  EXPECT_EQ(url->scheme(), "https");
  EXPECT_EQ(url->username(), "u");
  EXPECT_EQ(url->password(), "p");
  EXPECT_EQ(url->host(), "example.com");
  EXPECT_EQ(url->host_kind(), framework::net::HostKind::Domain);
  EXPECT_EQ(url->port_or_default(), 8443);
  EXPECT_EQ(url->path(), "/a/b");
  EXPECT_EQ(url->query(), "q=1");
  EXPECT_EQ(url->fragment(), "f");
  // The origin leaves out the credentials but keeps 8443, which is not the https default.
  EXPECT_EQ(url->origin(), "https://example.com:8443");
  EXPECT_EQ(url->href_without_fragment(), "https://u:p@example.com:8443/a/b?q=1");
  auto v6 = parse_url("http://[::1]/");
  ASSERT_TRUE(v6.ok());
  EXPECT_EQ(v6->host_kind(), framework::net::HostKind::Ipv6);
  // No port is written in this URL, so the value comes from the http scheme.
  EXPECT_EQ(v6->port_or_default(), 80);
  auto opaque = parse_url("mailto:x@y");
  ASSERT_TRUE(opaque.ok());
  EXPECT_FALSE(opaque->has_host());
  // An origin that cannot be expressed is the literal text "null", not an empty string.
  EXPECT_EQ(opaque->origin(), "null");
}

}  // namespace
