/*
 * Checks how command arguments are read from JSON, one typed getter at a time. Args is given the
 * argument value and the command's name, and each getter returns either the value or an error
 * text. The tables pair a piece of JSON with the expected outcome; nothing is converted from one
 * kind to another.
 */
#include <gtest/gtest.h>

#include "framework/args.hpp"

using framework::Args;
using framework::Json;

namespace {

// Rows that must fail leave the expected value empty, as it is compared only after a success.
struct Case {
  const char* json;  // the argument object
  bool ok;
  Json expected;  // when ok
};

}  // namespace

// Both ends of the signed 64-bit range are accepted, and one step beyond either end is an error
// instead of a wrapped or rounded number. The way a number is written counts: 5.0 and 1e2 are
// whole in value but are refused.
TEST(Args, IntegerKinds) {
  const Case cases[] = {
      {R"({"v":12})", true, 12},
      {R"({"v":-12})", true, -12},
      {R"({"v":-0})", true, 0},
      {R"({"v":9223372036854775807})", true, INT64_MAX},
      {R"({"v":-9223372036854775808})", true, INT64_MIN},
      {R"({"v":9223372036854775808})", false, {}},
      {R"({"v":-9223372036854775809})", false, {}},
      {R"({"v":5.0})", false, {}},
      {R"({"v":12.5})", false, {}},
      {R"({"v":1e2})", false, {}},
      {R"({"v":"12"})", false, {}},
      {R"({"v":null})", false, {}},
      {R"({"v":true})", false, {}},
      {R"({})", false, {}},
      {R"([12])", false, {}},
  };
  for (const auto& c : cases) {
    Json args = Json::parse(c.json);
    auto r = Args(args, "stop_sound").integer("v");
    EXPECT_EQ(r.ok(), c.ok) << c.json;
    if (c.ok && r.ok()) {
      EXPECT_EQ(Json(*r), c.expected) << c.json;
    }
    if (!r.ok()) {
      // The error has to name both the key and the command.
      EXPECT_NE(r.error().find("'v'"), std::string::npos) << r.error();
      EXPECT_NE(r.error().find("stop_sound"), std::string::npos) << r.error();
    }
  }
}

// A missing key and null differ by getter: optional_text accepts both, value accepts null but
// needs the key, and the others refuse both. A record may be an object or an array. Keys are
// case-sensitive, so "V" does not supply "v".
TEST(Args, TextBoolOptionalAndValue) {
  struct Row {
    const char* json;
    const char* kind;
    bool ok;
  };
  const Row rows[] = {
      {R"({"v":"x"})", "text", true},     {R"({"v":""})", "text", true},
      {R"({"v":null})", "text", false},   {R"({"v":5})", "text", false},
      {R"({})", "text", false},           {R"({"v":["x"]})", "text", false},
      {R"({"v":"x"})", "opt", true},      {R"({"v":null})", "opt", true},
      {R"({})", "opt", true},             {R"({"v":5})", "opt", false},
      {R"({"v":true})", "bool", true},    {R"({"v":false})", "bool", true},
      {R"({"v":"false"})", "bool", false}, {R"({"v":0})", "bool", false},
      {R"({"v":1})", "bool", false},      {R"({})", "bool", false},
      {R"({"v":null})", "value", true},   {R"({"v":{"a":1}})", "value", true},
      {R"({})", "value", false},          {R"({"v":{"a":1}})", "record", true},
      {R"({"v":[1,2]})", "record", true}, {R"({"v":"x"})", "record", false},
      {R"({"v":null})", "record", false}, {R"({"V":true})", "bool", false},
  };
  for (const auto& r : rows) {
    Json args = Json::parse(r.json);
    Args a(args, "cmd");
    std::string kind = r.kind;
    // The last branch takes any other kind, so a misspelt kind in a row would be tested as a
    // record.
    bool ok = kind == "text"   ? a.text("v").ok()
              : kind == "opt"  ? a.optional_text("v").ok()
              : kind == "bool" ? a.boolean("v").ok()
              : kind == "value" ? a.value("v").ok()
                                : a.record("v").ok();
    EXPECT_EQ(ok, r.ok) << kind << " " << r.json;
  }
}

// With an array there are no keys to look up, so the error names the key that was asked for.
TEST(Args, NonObjectArgumentsNameTheFirstKey) {
  Json raw = Json::array({1, 2});
  auto r = Args(raw, "configure_close_behavior").boolean("closeToTray");
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.error().find("closeToTray"), std::string::npos);
}
