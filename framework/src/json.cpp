/*
 * Parses JSON within a byte limit and a nesting limit. parse_bounded checks the size first, then
 * scans the depth with json_nesting, and parses only text that passes both; a failure comes back
 * as a problem and a reason.
 */
#include "framework/json.hpp"

namespace framework {

std::size_t json_nesting(std::string_view text, std::size_t limit) {
  std::size_t depth = 0;
  std::size_t deepest = 0;
  bool in_string = false;
  bool escaped = false;
  for (char c : text) {
    if (in_string) {
      if (escaped) escaped = false;
      else if (c == '\\') escaped = true;
      else if (c == '"') in_string = false;
      // Brackets inside strings don't count: [{"a":"]"}] has depth 2.
      continue;
    }
    switch (c) {
      case '"': in_string = true; break;
      case '[':
      case '{':
        if (++depth > deepest) {
          deepest = depth;
          // One past the limit is enough for the caller's test, so the scan stops early.
          if (deepest > limit) return limit + 1;
        }
        break;
      case ']':
      case '}':
        // A stray closer must not wrap the unsigned depth; the parser rejects such text later.
        if (depth > 0) --depth;
        break;
      default: break;
    }
  }
  return deepest;
}

BoundedParse parse_bounded(std::string_view text, std::size_t max_bytes, std::size_t max_depth) {
  BoundedParse out;
  if (text.size() > max_bytes) {
    constexpr std::size_t mib = 1024 * 1024;
    out.problem = BoundedParse::Problem::too_large;
    // 2097152 reads as 2 MiB, 1500 as 1500 bytes.
    out.reason = "larger than " + (max_bytes % mib == 0 ? std::to_string(max_bytes / mib) + " MiB"
                                                          : std::to_string(max_bytes) + " bytes");
  } else if (json_nesting(text, max_depth) > max_depth) {
    out.problem = BoundedParse::Problem::too_deep;
    out.reason = "nested deeper than " + std::to_string(max_depth) + " levels";
  } else {
    // With exceptions off, bad input yields a discarded value, replaced below by null.
    out.value = Json::parse(text, nullptr, false);
    if (out.value.is_discarded()) {
      out.value = nullptr;
      out.problem = BoundedParse::Problem::invalid;
      out.reason = "not valid JSON";
    }
  }
  return out;
}

}  // namespace framework
