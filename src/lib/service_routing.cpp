// Test builds only: the service's site served on loopback with a certificate of the test's own authority.
#include <cstdlib>

#include "build_settings.hpp"
#include "lib/shell.hpp"

namespace quillbarrow_lib {

namespace {

#if QB_TEST_BUILD
// A decimal port 1..65535, or nothing.
std::string port_text(const char* text) {
  if (!text || !*text) return {};
  long port = 0;
  for (const char* p = text; *p; ++p) {
    if (*p < '0' || *p > '9' || p - text >= 5) return {};
    port = port * 10 + (*p - '0');
  }
  return port >= 1 && port <= 65535 ? std::string(text) : std::string();
}
#endif

ServiceRouting read_routing() {
  ServiceRouting routing;
#if QB_TEST_BUILD
  if (const char* ca = std::getenv("QB_TEST_CA_FILE"); ca && *ca) routing.ca_file = ca;
  if (std::string port = port_text(std::getenv("QB_TEST_SERVICE_PORT")); !port.empty()) {
    const std::string domain = build::kServiceDomain;
    for (const std::string& host : {domain, "www." + domain})
      routing.connect_to.push_back(host + ":443:127.0.0.1:" + port);
  }
#endif
  return routing;
}

}  // namespace

const ServiceRouting& service_routing() {
  static const ServiceRouting routing = read_routing();
  return routing;
}

}  // namespace quillbarrow_lib
