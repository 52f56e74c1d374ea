/*
 * Checks how YAML text becomes model::Value trees. resolve_plain decides the type of an unquoted
 * scalar, and read_value parses a whole document and returns either a value or an error with its
 * position. Quoted scalars skip the type rules, which is why '007' stays text while a plain 007 is
 * a number.
 */
#include "tvrl_binder/yaml_value.hpp"

#include <gtest/gtest.h>

#include <cmath>

namespace tvrl_binder::yaml {
namespace {

using model::Value;

TEST(YamlValue, CoreSchemaResolution) {
  struct Case {
    const char* plain;
    Value expected;
  };
  // Integers of zero or more become unsigned, "-0" included, and negative ones signed. A number
  // one past the unsigned 64-bit maximum becomes a real instead of failing, and 1e400 overflows to
  // infinity. Leading zeros stay decimal, so 007 is 7; octal needs 0o, where 0o17 is 8 + 7 = 15.
  // Anything that does not match in full, like "1e" or "0x", stays a string.
  const Case cases[] = {
      {"", Value()},
      {"~", Value()},
      {"Null", Value()},
      {"TRUE", Value::boolean(true)},
      {"false", Value::boolean(false)},
      {"yes", Value::string("yes")},
      {"on", Value::string("on")},
      {"3", Value::uint(3)},
      {"+3", Value::uint(3)},
      {"-3", Value::integer(-3)},
      {"-0", Value::uint(0)},
      {"007", Value::uint(7)},
      {"0x1F", Value::uint(31)},
      {"0o17", Value::uint(15)},
      {"0b1", Value::string("0b1")},
      {"18446744073709551615", Value::uint(18446744073709551615u)},
      {"-9223372036854775808", Value::integer(INT64_MIN)},
      {"18446744073709551616", Value::real(18446744073709551616.0)},
      {"3.0", Value::real(3.0)},
      {"1.5", Value::real(1.5)},
      {".5", Value::real(0.5)},
      {"1.", Value::real(1.0)},
      {"+1e3", Value::real(1000.0)},
      {"1e400", Value::real(INFINITY)},
      {"-.INF", Value::real(-INFINITY)},
      {"1:30", Value::string("1:30")},
      {"Infinity", Value::string("Infinity")},
      {"1e", Value::string("1e")},
      {".", Value::string(".")},
      {"0x", Value::string("0x")},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(resolve_plain(c.plain), c.expected) << c.plain;
  }
  // NaN is unequal to itself, so it cannot go through the table's equality check.
  EXPECT_TRUE(std::isnan(resolve_plain(".NaN").as_float()));
}

TEST(YamlValue, ReadsNestedDocument) {
  auto v = read_value(
      "a: [1, -2, 2.5, 'x', \"y\", null]\n"
      "b:\n  c: |\n    two\n    lines\n  d: '007'\n"
      "e: !!str 12\n");
  ASSERT_TRUE(v.ok()) << v.error().message;
  const Value& a = *v->find("a");
  // Stops here on a wrong length, because the lines below index up to 5.
  ASSERT_EQ(a.as_list().size(), 6u);
  EXPECT_EQ(a.as_list()[1], Value::integer(-2));
  EXPECT_EQ(a.as_list()[3], Value::string("x"));
  EXPECT_TRUE(a.as_list()[5].is_null());
  // The literal block keeps its inner line break and a single one at the end.
  EXPECT_EQ(*v->find("b")->find("c"), Value::string("two\nlines\n"));
  EXPECT_EQ(*v->find("b")->find("d"), Value::string("007"));
  // The explicit tag overrides the plain rules, which would have made 12 a number.
  EXPECT_EQ(*v->find("e"), Value::string("12"));
}

TEST(YamlValue, EmptyTextIsNull) {
  auto v = read_value("");
  ASSERT_TRUE(v.ok());
  EXPECT_TRUE(v->is_null());
}

TEST(YamlValue, Errors) {
  struct Case {
    std::string text;
    std::string message;
    std::size_t line;
  };
  // Lines and columns count from 1 and point at the offending token: a duplicate key is reported
  // where it repeats, and an alias where it is used. In "a: b: c" column 5 is the second colon.
  const Case cases[] = {
      {"a: 1\nb: 2\na: 3\n", "duplicate key \"a\" at line 3 column 1", 3},
      {"a: &x 1\nb: *x\n", "aliases are not supported at line 2 column 4", 2},
      {"a: 1\n---\nb: 2\n", "expected a single document at line 2 column 1", 2},
      {"? [a]\n: 1\n", "mapping keys must be scalars at line 1 column 3", 1},
      {"a: !!int 1\n", "unsupported tag tag:yaml.org,2002:int at line 1 column 4", 1},
      {"a: b: c\n", "mapping values are not allowed in this context at line 1 column 5", 1},
  };
  for (const auto& c : cases) {
    auto v = read_value(c.text);
    ASSERT_FALSE(v.ok()) << c.text;
    EXPECT_EQ(v.error().message, c.message);
    EXPECT_EQ(v.error().line, c.line);
  }
  // The byte 0xFF cannot occur in UTF-8. Only the failure is checked, not its message.
  EXPECT_FALSE(read_value("a: \"\xFF\"\n").ok());
}

TEST(YamlValue, DepthLimit) {
  // Exactly kMaxDepth nested lists must still be read, so the limit is inclusive.
  std::string ok_text(kMaxDepth, '[');
  ok_text += std::string(kMaxDepth, ']');
  EXPECT_TRUE(read_value(ok_text).ok());
  // Far deeper input has to come back as an ordinary error value that names the cause.
  const std::string deep(100000, '[');
  auto v = read_value(deep + std::string(100000, ']'));
  ASSERT_FALSE(v.ok());
  EXPECT_NE(v.error().message.find("nesting too deep"), std::string::npos);
}

}  // namespace
}  // namespace tvrl_binder::yaml
