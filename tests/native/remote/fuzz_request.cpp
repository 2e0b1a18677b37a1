// libFuzzer target: the remote server's request side, fed as the server reads it (4 KiB at a time): framing,
// parsing, token check and routing, with the answer serialised. The incremental framing must agree with
// framing the whole buffer at once, whatever the sizes of the reads, and stay linear in its work; the request
// line's early token verdict must agree with the whole request's.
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
  RequestFramer framer;
  while (received < all.size() && progress == Progress::NeedMore) {
    const std::size_t n = std::min(all.size() - received, READ_CHUNK_BYTES);
    progress = framer.feed(all.substr(received, n));
    received += n;
    if (progress != receive_progress(all.substr(0, received))) std::abort();
  }
  // Delivered in small uneven reads, the request is framed the same way.
  RequestFramer small;
  std::size_t fed = 0;
  for (std::size_t step = 1; fed < received; step = step % 7 + 1) {
    const std::size_t n = std::min(received - fed, step);
    const Progress p = small.feed(all.substr(fed, n));
    fed += n;
    if ((fed % 512 == 0 || p != Progress::NeedMore || fed == received) && p != receive_progress(all.substr(0, fed)))
      std::abort();
    if (p != Progress::NeedMore) break;
  }
  if (small.examined() > 4 * fed + 16) std::abort();
  // The request line's early verdict, judged on any prefix that holds its LF, is the same on every such prefix
  // and agrees with the token check of the whole request.
  const std::string_view got = all.substr(0, received);
  const std::optional<bool> verdict = judge_request_line(got, *shared);
  const std::size_t lf = got.find('\n');
  if (verdict.has_value() != (lf != std::string_view::npos)) std::abort();
  if (verdict && judge_request_line(got.substr(0, lf + 1), *shared) != verdict) std::abort();
  if (progress == Progress::TooLarge) return 0;
  auto request = parse_request(framer.buffer());
  if (!request) return 0;
  if (verdict && *verdict != token_authorises(extract_token(request->query), "0123456789abcdef0123")) std::abort();
  Route route = route_request(*request, *shared);
  if (route.kind == Route::Kind::Json) (void)route.json.dump(-1, ' ', false, framework::Json::error_handler_t::strict);
  if (route.kind == Route::Kind::Emit && route.command.action != "play" && route.command.action != "stop")
    std::abort();
  return 0;
}
