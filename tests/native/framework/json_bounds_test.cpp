// JSON texts from the page are refused past a size or nesting bound before they are parsed, and what is accepted
// can be copied, printed and destroyed on an ordinary stack.
#include <gtest/gtest.h>

#include <string>

#include "framework/json.hpp"

using framework::BoundedParse;
using framework::Json;
using framework::json_nesting;
using framework::parse_bounded;
using Problem = BoundedParse::Problem;

namespace {

std::string nested(std::size_t depth, bool closed = true) {
  std::string text(depth, '[');
  if (closed) text += std::string(depth, ']');
  return text;
}

std::string call_with(const std::string& args) { return R"({"cmd":"x","args":)" + args + "}"; }

}  // namespace

TEST(JsonBounds, Table) {
  struct Case {
    std::string name;
    std::string text;
    Problem expected;
  };
  const std::size_t max = framework::kMaxMessageDepth;
  const Case cases[] = {
      {"flat call", R"({"cmd":"play_sound","args":{"soundId":"12"}})", Problem::none},
      {"depth at the bound", nested(max), Problem::none},
      {"call at the bound", call_with(nested(max - 1)), Problem::none},
      {"one level past the bound", nested(max + 1), Problem::too_deep},
      {"call one level past", call_with(nested(max)), Problem::too_deep},
      {"200 KB of open brackets", std::string(200 * 1024, '['), Problem::too_deep},
      {"200 KB nested and closed", call_with(nested(100 * 1024)), Problem::too_deep},
      {"deep objects", std::string(100000, '{'), Problem::too_deep},
      {"mixed arrays and objects", [] {
         std::string t;
         for (int i = 0; i < 1000; ++i) t += R"({"a":[)";
         return t;
       }(), Problem::too_deep},
      {"brackets inside a string do not count", R"({"s":")" + std::string(10000, '[') + R"("})", Problem::none},
      {"an escaped quote keeps the string open", R"(["\")" + std::string(10000, '{') + R"(\\"])", Problem::none},
      {"escaped quote inside a string", R"(["a\"[[[[[[[[[[[[", 1])", Problem::none},
      {"closing brackets alone", std::string(10000, ']'), Problem::invalid},
      {"wide but shallow", "[" + [] {
         std::string t;
         for (int i = 0; i < 50000; ++i) t += "[1],";
         return t;
       }() + "0]", Problem::none},
      {"not JSON", "{\"cmd\":", Problem::invalid},
      {"empty", "", Problem::invalid},
  };
  for (const auto& c : cases) {
    BoundedParse parsed = parse_bounded(c.text);
    EXPECT_EQ(parsed.problem, c.expected) << c.name << ": " << parsed.reason;
    EXPECT_EQ(parsed.ok(), parsed.reason.empty()) << c.name;
    if (c.expected == Problem::too_deep) {
      EXPECT_EQ(parsed.reason, "nested deeper than 128 levels") << c.name;
    }
    if (parsed.ok()) {
      Json copy = parsed.value;  // copying and printing walk the value recursively
      EXPECT_EQ(Json::parse(copy.dump()), parsed.value) << c.name;
    }
  }
}

TEST(JsonBounds, SizeIsCheckedFirst) {
  const std::string text = call_with("\"" + std::string(1000, 'a') + "\"");
  BoundedParse small = parse_bounded(text, 1000);
  EXPECT_EQ(small.problem, Problem::too_large);
  EXPECT_EQ(small.reason, "larger than 1000 bytes");
  EXPECT_TRUE(parse_bounded(text, text.size()).ok());

  // The page's bound: one byte past 16 MiB is refused, with a deep text inside it too (size wins, nothing parsed).
  std::string big(framework::kMaxMessageBytes + 1, '[');
  BoundedParse refused = parse_bounded(big);
  EXPECT_EQ(refused.problem, Problem::too_large);
  EXPECT_EQ(refused.reason, "larger than 16 MiB");
}

TEST(JsonBounds, NestingCount) {
  const struct {
    const char* text;
    std::size_t depth;
  } cases[] = {
      {"", 0},          {"1", 0},           {"[]", 1},          {"[[],[[]]]", 3},       {"{\"a\":{}}", 2},
      {"\"[[[\"", 0},   {"[\"]\",[]]", 2},  {"]]][", 1},        {"[\"\\\\\",[]]", 2},   {"[\"\\\"]\",[]]", 2},
  };
  for (const auto& c : cases) EXPECT_EQ(json_nesting(c.text, 100), c.depth) << c.text;
  // Past the limit the scan stops and says so.
  EXPECT_EQ(json_nesting(nested(1000), 10), 11u);
}
