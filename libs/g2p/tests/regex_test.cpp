#include "tvrl_g2p/regex.hpp"

#include <gtest/gtest.h>

#include "tvrl_base/utf8.hpp"

namespace tvrl_g2p {
namespace {

Regex compile(std::string_view p, RegexOptions o = {}) {
  auto r = Regex::compile(p, o);
  EXPECT_TRUE(r.ok()) << p << ": " << (r.ok() ? "" : r.error().message);
  return std::move(r).value();
}

TEST(Regex, TranslatesPythonSyntax) {
  const struct {
    std::string_view in, out;
  } cases[] = {
      {R"(\u00e9)", R"(\x{00e9})"},
      {R"([\u0041-\u005A])", R"([\x{0041}-\x{005A}])"},
      {R"(\U0001F600)", R"(\x{0001F600})"},
      {R"((?u)^a$)", R"(^a$)"},
      {R"(a\Z)", R"(a\z)"},
      {R"(\\u0041)", R"(\\u0041)"},  // an escaped backslash stays
      {R"(\u00)", R"(\u00)"},        // too short: left to the engine
      {R"([(?u)])", R"([(?u)])"},    // inside a class nothing is special
      {R"([]\Z])", R"([]\Z])"},
  };
  for (const auto& c : cases) EXPECT_EQ(Regex::translate(c.in), c.out) << c.in;
}

TEST(Regex, EscapesMatchTheirCharacters) {
  EXPECT_TRUE(compile(R"((?u)^caf\u00e9$)").full_match(U"café"));
  EXPECT_TRUE(compile(R"(^[\U0001F600-\U0001F64F]+$)").full_match(U"😀😃"));
}

TEST(Regex, OffsetsCountCodePoints) {
  const Regex r = compile(R"((\d+)(?:km)?)");
  const std::u32string text = U"日本 42km 7";
  const auto m = r.search(text);
  ASSERT_TRUE(m);
  EXPECT_EQ(m->start(), 3u);
  EXPECT_EQ(m->end(), 7u);
  EXPECT_EQ(m->str(text, 1), U"42");
  const auto m2 = r.search(text, m->end());
  ASSERT_TRUE(m2);
  EXPECT_EQ(m2->start(), 8u);
  EXPECT_FALSE(r.search(text, 9));
  EXPECT_FALSE(r.search(text, 99));
}

TEST(Regex, LookBehindSeesTextBeforeStart) {
  const Regex r = compile(R"((?<=[0-9])\+)");
  EXPECT_TRUE(r.search(U"5+", 1));
  EXPECT_FALSE(r.search(U"a+", 1));
  EXPECT_FALSE(r.match_at(U"5 +", 1));
}

TEST(Regex, UnicodeClassesAndOptionalGroups) {
  const Regex r = compile(R"((\p{Lu})|(\d))");
  const auto m = r.search(U"ab٣");
  ASSERT_TRUE(m);
  EXPECT_FALSE(m->has(1));
  EXPECT_TRUE(m->has(2));
  EXPECT_EQ(m->start(), 2u);
  EXPECT_EQ(compile(R"((?P<num>\d))").group_index("num"), 1u);
  EXPECT_FALSE(compile(R"((\d))").group_index("x"));
}

TEST(Regex, ReplaceStepsOneCodePointAfterEmptyMatch) {
  const auto dash = [](const Match&) { return std::u32string(U"-"); };
  EXPECT_EQ(compile("x*").replace(U"abxd", dash), U"-a-b--d-");
  EXPECT_EQ(compile("").replace(U"日本", dash), U"-日-本-");
  EXPECT_EQ(compile("").replace(U"", dash), U"-");
  EXPECT_EQ(compile("o").replace(U"foo boo", dash), U"f-- b--");
  EXPECT_EQ(compile("z").replace(U"abc", dash), U"abc");
  const Regex digits = compile(R"((\d+))");
  EXPECT_EQ(digits.replace_utf8("a1 b22 ü333",
                                [](std::u32string_view t, const Match& m) {
                                  return "<" + tvrl_base::encode_utf8(m.str(t, 1)) + ">";
                                }),
            "a<1> b<22> ü<333>");
}

TEST(Regex, FindAllIsNonOverlapping) {
  const auto all = compile(R"(\.\.+|…|-)").find_all(U"a...b…c-d");
  ASSERT_EQ(all.size(), 3u);
  EXPECT_EQ(all[0].start(), 1u);
  EXPECT_EQ(all[0].end(), 4u);
  EXPECT_EQ(all[1].start(), 5u);
  EXPECT_EQ(all[2].start(), 7u);
  EXPECT_EQ(compile("a*").find_all(U"baa").size(), 3u);  // "", "aa", ""
}

TEST(Regex, FindAllSpansAreTheMatchesOfFindAll) {
  struct Case {
    const char* pattern;
    std::u32string text;
  } cases[] = {
      {R"(\.\.+|…|-)", U"a...b…c-d"},
      {"a*", U"baa"},
      {R"((?<=[a-z])\.(?=[A-Z]))", U"Hello.World.again.Yes"},
      {"x", U""},
      {"(b)(c)?", U"abcab"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.pattern);
    const Regex re = compile(c.pattern);
    const auto all = re.find_all(c.text);
    const auto spans = re.find_all_spans(c.text);
    ASSERT_EQ(spans.size(), all.size());
    for (std::size_t i = 0; i < all.size(); ++i) {
      EXPECT_EQ(spans[i].start, all[i].start());
      EXPECT_EQ(spans[i].end, all[i].end());
    }
  }
}

TEST(Regex, AsciiWordBoundary) {
  const RegexOptions ascii{.ascii_word_boundary = true};
  EXPECT_TRUE(compile(R"(\bcaf\b)", ascii).search(U"café"));
  EXPECT_FALSE(compile(R"(\bcaf\b)").search(U"café"));
  EXPECT_TRUE(compile(R"(\b5\b)", ascii).search(U"5°"));
  EXPECT_FALSE(compile(R"(\b5\b)", ascii).search(U"a5"));
  EXPECT_TRUE(compile(R"(a\B)", ascii).search(U"ab"));
  EXPECT_TRUE(compile(R"([\b])", ascii).search(U"\b"));  // backspace inside a class
}

TEST(Regex, Options) {
  EXPECT_TRUE(compile("abc", {.caseless = true}).full_match(U"ABC"));
  EXPECT_FALSE(compile("abc").full_match(U"ABC"));
  EXPECT_TRUE(compile("a$").search(U"a\n"));
  EXPECT_FALSE(compile("a$", {.dollar_endonly = true}).search(U"a\n"));
}

TEST(Regex, CompileErrorIsAValue) {
  const auto r = Regex::compile("(a");
  ASSERT_FALSE(r.ok());
  EXPECT_FALSE(r.error().message.empty());
}

TEST(Regex, RunawayBacktrackingIsNoMatch) {
  const Regex r = compile(R"(^(a|aa)+$)");
  std::u32string text(60, U'a');
  text += U'b';
  EXPECT_FALSE(r.search(text));
  EXPECT_TRUE(r.search(U"aaaa"));
}

}  // namespace
}  // namespace tvrl_g2p
