/*
 * Builds the status the page reads: a snapshot loads the two flags and asks the kernel which local
 * IPv4 address it would use towards the probe destination, falling back to loopback, to form the
 * url.
 */
#include "remote/shared.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace quillbarrow_lib::remote {

std::shared_ptr<RemoteShared> RemoteShared::create(RemoteOptions options) {
  return std::make_shared<RemoteShared>(std::move(options));
}

framework::Json to_json(const RemoteStatus& status) {
  // The three members come out in this order (the JSON object keeps its names sorted, which is this order).
  return framework::Json{{"enabled", status.enabled}, {"running", status.running}, {"url", status.url}};
}

std::optional<std::string> probe_route(const std::string& probe_address, std::uint16_t probe_port) {
  sockaddr_in any{};
  any.sin_family = AF_INET;
  any.sin_addr.s_addr = htonl(INADDR_ANY);
  any.sin_port = 0;
  sockaddr_in peer{};
  peer.sin_family = AF_INET;
  peer.sin_port = htons(probe_port);
  // Only dotted IPv4 text parses; a host name or an IPv6 address ends here, before a descriptor
  // exists to close.
  if (inet_pton(AF_INET, probe_address.c_str(), &peer.sin_addr) != 1) return std::nullopt;

  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::nullopt;
  std::optional<std::string> result;
  sockaddr_in local{};
  socklen_t len = sizeof local;
  // Connecting a datagram socket makes the kernel choose a route and fix the source address, so
  // getsockname must come after it; before that the address is still the wildcard 0.0.0.0.
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&any), sizeof any) == 0 &&
      ::connect(fd, reinterpret_cast<const sockaddr*>(&peer), sizeof peer) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &len) == 0 && local.sin_family == AF_INET) {
    char text[INET_ADDRSTRLEN] = {};
    if (inet_ntop(AF_INET, &local.sin_addr, text, sizeof text)) result = text;
  }
  ::close(fd);
  return result;
}

std::string lan_address(const std::string& probe_address, std::uint16_t probe_port, RouteProbe probe) {
  return probe(probe_address, probe_port).value_or("127.0.0.1");
}

RemoteStatus RemoteShared::status_snapshot() const {
  RemoteStatus s;
  // Probed anew on every call, so the url follows a change of network.
  const std::string address = lan_address(options_.probe_address, options_.probe_port);
  // The flags are loaded separately, so the pair may not come from one instant.
  s.enabled = enabled.load(std::memory_order_relaxed);
  s.running = running.load(std::memory_order_relaxed);
  s.url = "http://" + address + ":" + std::to_string(options_.port);
  return s;
}

}  // namespace quillbarrow_lib::remote
