// libFuzzer target: the remote server's request side, fed as the server reads it (4 KiB at a time): framing,
// parsing, token check and routing, with the answer serialised.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "remote/request.hpp"

using namespace quillbarrow_lib::remote;

namespace quillbarrow_lib::remote {
// The documents are not what is under test here.
std::string_view phone_page() { return "<!doctype html>"; }
std::string_view logo_svg() { return "<svg/>"; }
}  // namespace quillbarrow_lib::remote

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const auto shared = [] {
    auto s = RemoteShared::create();
    (void)s->token.replace("0123456789abcdef0123", "");
    (void)s->layout.replace(framework::Json::parse(R"({"pages":[{"name":"é","buttons":[null]}]})"), "");
    s->enabled.store(true);
    return s;
  }();
  std::string_view all(reinterpret_cast<const char*>(data), size);
  std::size_t received = 0;
  Progress progress = Progress::NeedMore;
  while (received < all.size() && progress == Progress::NeedMore) {
    received = std::min(all.size(), received + READ_CHUNK_BYTES);
    progress = receive_progress(all.substr(0, received));
  }
  if (progress == Progress::TooLarge) return 0;
  auto request = parse_request(all.substr(0, received));
  if (!request) return 0;
  Route route = route_request(*request, *shared);
  if (route.kind == Route::Kind::Json) (void)route.json.dump(-1, ' ', false, framework::Json::error_handler_t::strict);
  if (route.kind == Route::Kind::Emit && route.command.action != "play" && route.command.action != "stop")
    std::abort();
  return 0;
}
