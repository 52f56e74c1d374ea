/*
 * Checks the JSON parser from both sides: accepted texts must give the same value and dump as
 * nlohmann::json, and refused texts must give one exact message with a byte offset.
 */
#include "tvrl_renderd/cdp_json.hpp"

#include <gtest/gtest.h>

#include <string>

namespace tvrl_renderd::cdp_json {
namespace {

TEST(CdpJson, BuildsTheValuesNlohmannBuilds) {
  // Integers just past the 64-bit limits are here because they become doubles, and the repeated
  // key because its last value wins.
  const std::string cases[] = {
      R"({"id":5,"result":{"result":{"type":"string","value":"k"}}})",
      R"({"method":"Runtime.consoleAPICalled","params":{"type":"error","args":[{"value":"a\"b\\c\/d"},{"value":3}]}})",
      R"([true,false,null,0,-0,-7,18446744073709551615,18446744073709551616,-9223372036854775808,-9223372036854775809,1.5,-2.5e-3,1E2,0.1])",
      R"("\u00e9\u4f60\ud83d\ude00\b\f\n\r\t")",
      "  {\"a\" : [ 1 , { } , [ ] ] , \"b\" : \"\xE4\xBD\xA0\" }\n",
      R"({"a":1,"a":2})",
      std::string(R"({"data":")") + std::string(300000, 'Q') + "\"}",
  };
  for (const auto& text : cases) {
    SCOPED_TRACE(text.substr(0, 80));
    auto ours = parse(text);
    ASSERT_TRUE(ours.ok()) << ours.error();
    const auto theirs = nlohmann::json::parse(text);
    EXPECT_EQ(*ours, theirs);
    // Equality holds between 1 and 1.0, so only the dump would reveal an integer that had turned
    // into a double.
    EXPECT_EQ(ours->dump(), theirs.dump());
  }
}

TEST(CdpJson, RefusesWhatIsNotOneJsonValue) {
  const struct {
    std::string text;
    // Offsets count from 0. A bad number is reported where reading stopped, so [01] fails at byte
    // 3. Nesting passes for 128 brackets and fails on the next, at byte 128.
    const char* error;
  } cases[] = {
      {"", "unexpected end of input at byte 0"},
      {"{\"a\":1} x", "unexpected text after the value at byte 8"},
      {"{\"a\" 1}", "expected ':' at byte 5"},
      {"[1,]", "unexpected character at byte 3"},
      {"[01]", "invalid number at byte 3"},
      {"[1.]", "invalid number at byte 3"},
      {"\"abc", "unterminated string at byte 4"},
      {"\"a\nb\"", "control character in string at byte 2"},
      {"\"\\x\"", "invalid escape at byte 3"},
      {"\"\\ud800x\"", "unpaired surrogate at byte 7"},
      {"[1e999]", "number out of range at byte 6"},
      {"tru", "invalid literal at byte 0"},
      {std::string(200, '['), "nesting too deep at byte 128"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text.substr(0, 40));
    auto r = parse(c.text);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), c.error);
  }
}

}  // namespace
}  // namespace tvrl_renderd::cdp_json
