// libFuzzer target for the bridge's bound on JSON texts: whatever the input, parsing within the bounds never
// recurses past them. An accepted value nests no deeper than the bound and prints back to an equal value; a
// valid text within both bounds is always accepted. Small bounds keep the inputs short.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>
#include <vector>

#include "framework/json.hpp"

namespace {

constexpr std::size_t kBytes = 4096;
constexpr std::size_t kDepth = 16;

// Nesting of a parsed value, walked with a stack of our own.
std::size_t depth_of(const framework::Json& root) {
  std::size_t deepest = 0;
  std::vector<std::pair<const framework::Json*, std::size_t>> stack{{&root, 0}};
  while (!stack.empty()) {
    auto [value, depth] = stack.back();
    stack.pop_back();
    if (!value->is_structured()) continue;
    deepest = std::max(deepest, depth + 1);
    for (const auto& child : *value) stack.emplace_back(&child, depth + 1);
  }
  return deepest;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto parsed = framework::parse_bounded(text, kBytes, kDepth);
  using Problem = framework::BoundedParse::Problem;
  if (parsed.ok() != parsed.reason.empty()) std::abort();
  if (parsed.problem == Problem::too_large && size <= kBytes) std::abort();
  if (parsed.problem == Problem::too_deep && framework::json_nesting(text, kDepth) <= kDepth) std::abort();
  if (parsed.ok()) {
    if (depth_of(parsed.value) > kDepth) std::abort();
    const auto printed = parsed.value.dump(-1, ' ', false, framework::Json::error_handler_t::replace);
    if (framework::Json::parse(printed, nullptr, false) != parsed.value) std::abort();
  } else if (size <= kBytes && framework::json_nesting(text, kDepth) <= kDepth &&
             framework::Json::accept(text)) {
    std::abort();  // a valid text within both bounds must be accepted
  }
  return 0;
}
