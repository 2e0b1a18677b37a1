#pragma once
#include <cstddef>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace framework {
using Json = nlohmann::json;

// Bounds on a JSON text that comes from outside (the page's calls): its size in bytes and how deep arrays and
// objects nest in it. The page's own calls stay far below both.
inline constexpr std::size_t kMaxMessageBytes = 16u * 1024 * 1024;
inline constexpr std::size_t kMaxMessageDepth = 128;

// How deep arrays and objects nest in `text`, counted in one pass without recursion and without parsing (the
// text need not be valid JSON; brackets inside strings do not count). The scan stops as soon as the depth
// passes `limit` and answers limit + 1.
std::size_t json_nesting(std::string_view text, std::size_t limit);

// Parses a JSON text within size and depth bounds. Answers the value, or the problem and its text ("larger
// than 16 MiB", "nested deeper than 128 levels", "not valid JSON"); the depth is checked before the text is
// parsed. An accepted value never nests deeper than the bound, so copying, printing or destroying it stays well
// within the stack.
struct BoundedParse {
  enum class Problem { none, too_large, too_deep, invalid };
  Json value;
  Problem problem = Problem::none;
  std::string reason;  // the text of the problem; empty when the text was accepted
  bool ok() const { return problem == Problem::none; }
};
BoundedParse parse_bounded(std::string_view text, std::size_t max_bytes = kMaxMessageBytes,
                           std::size_t max_depth = kMaxMessageDepth);

}  // namespace framework
