// libFuzzer target for the URL parser: any input either fails with one of the parser's texts or gives an
// ASCII serialisation that parses again to itself.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <set>
#include <string>

#include "framework/net/url.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const std::set<std::string> kTexts = {
      "relative URL without a base", "empty host", "invalid port number", "invalid IPv4 address",
      "invalid IPv6 address", "invalid domain character", "invalid international domain name",
      "URLs more than 4 GB are not supported"};
  std::string input(reinterpret_cast<const char*>(data), size);
  auto url = framework::net::parse_url(input);
  if (!url.ok()) {
    if (!kTexts.count(url.error())) std::abort();
    return 0;
  }
  for (unsigned char ch : url->href())
    if (ch >= 0x80) std::abort();
  auto again = framework::net::parse_url(url->href());
  if (!again.ok() || again->href() != url->href()) std::abort();
  return 0;
}
