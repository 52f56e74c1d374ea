/*
 * Tests the regex wrapper, which rewrites Python pattern syntax for its engine and reports matches
 * as code point offsets into UTF-32 text. The same patterns are run through single searches,
 * replacement, find_all and find_all_spans, and the cursor search is held against the plain one.
 * The later tests cover options, compile errors and a pattern that backtracks heavily.
 */
#include "tvrl_g2p/regex.hpp"

#include <gtest/gtest.h>

#include "tvrl_base/utf8.hpp"

namespace tvrl_g2p {
namespace {

// Reports the pattern and the engine's message if it does not compile, so a test needs no check of
// its own.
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
  // In the last case the bracket right after the opening one is a literal, so the class is still
  // open and its \Z must stay untouched.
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
  // Two ideographs and a space come first, so the match starts at 3; UTF-8 bytes would give 7.
  EXPECT_EQ(m->start(), 3u);
  EXPECT_EQ(m->end(), 7u);
  EXPECT_EQ(m->str(text, 1), U"42");
  const auto m2 = r.search(text, m->end());
  ASSERT_TRUE(m2);
  EXPECT_EQ(m2->start(), 8u);
  // The text has 9 code points, so 9 is its very end. A start beyond the end gives no match too,
  // not an error.
  EXPECT_FALSE(r.search(text, 9));
  EXPECT_FALSE(r.search(text, 99));
}

// The start offset limits where a match may begin, not what a look-behind can read: at offset 1
// the 5 before the plus still counts. The last line tries position 1 alone, which holds a space.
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
  // A group that took no part in the match is told apart by has(). The digit is Arabic-Indic, so
  // \d is not limited to ASCII.
  EXPECT_FALSE(m->has(1));
  EXPECT_TRUE(m->has(2));
  EXPECT_EQ(m->start(), 2u);
  EXPECT_EQ(compile(R"((?P<num>\d))").group_index("num"), 1u);
  EXPECT_FALSE(compile(R"((\d))").group_index("x"));
}

TEST(Regex, ReplaceStepsOneCodePointAfterEmptyMatch) {
  const auto dash = [](const Match&) { return std::u32string(U"-"); };
  // Empty matches before a and b give a dash each, x is replaced by one, and a further empty match
  // is taken right after it, before d; the last one is at the end.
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

// The two methods must agree on count and offsets, including for empty matches, look-arounds,
// empty text and a group that is sometimes unset.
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

// With a cursor a search skips a text whose rest lacks the unit every match
// holds; it never finds less than the plain search, whatever case or
// distance that unit stands at.
TEST(Regex, CursorSearchesFindWhatPlainSearchesFind) {
  // 800,000 code points without a dot, so the character a match needs can be put far behind the
  // start, just before a long rest, or nowhere.
  std::u32string far;
  for (int i = 0; i < 400000; ++i) far += U"a-";
  // The caseless rows include U+212A, the Kelvin sign, which matches k, and U+017F, the long s,
  // which matches s. Looking only for the ASCII forms of a needed letter would miss them.
  struct Case {
    const char* pattern;
    RegexOptions options;
    std::u32string text;
    std::size_t matches;
  } cases[] = {
      {R"([a-z]+\.com)", {}, far + U"x.com and y.com", 2},
      {R"([a-z]+\.com)", {}, U"x.com " + far, 1},
      {R"(\d\s?[Pp]\.?[Mm]\b)", {}, U"at 5 p.m. and 6 PM, 7 pM", 3},
      {R"(\d\s?[Pp]\.?[Mm]\b)", {}, far + U" 5 pm", 1},
      {"ok", {.caseless = true}, U"OK o\u212A Ok", 3},
      {"(?i)st", {}, U"ST s\u017Ft", 2},
      {"x@y", {.caseless = true}, U"X@Y x@y", 2},
      {R"(\.net)", {}, far, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.pattern);
    const Regex re = compile(c.pattern, c.options);
    const auto spans = [&](bool with_cursor) {
      std::vector<std::pair<std::size_t, std::size_t>> out;
      // One cursor serves the whole scan of one text, with positions that only grow; each call of
      // the lambda starts a new one.
      Regex::Cursor cursor;
      std::size_t pos = 0;
      while (pos <= c.text.size()) {
        const auto m = with_cursor ? re.search(c.text, pos, pos > 0, cursor) : re.search(c.text, pos, pos > 0);
        if (!m) break;
        out.emplace_back(m->start(), m->end());
        // After an empty match the scan moves on by one, or it would find the same match for ever.
        // The loop condition still allows a try at the very end of the text.
        pos = m->end() > m->start() ? m->end() : m->end() + 1;
      }
      return out;
    };
    const auto plain = spans(false);
    // The plain search is held to a known count first, so two equally wrong scans cannot pass as
    // equal.
    EXPECT_EQ(plain.size(), c.matches);
    EXPECT_EQ(spans(true), plain);
    EXPECT_EQ(re.find_all(c.text).size(), c.matches);
    EXPECT_EQ(re.find_all_spans(c.text).size(), c.matches);
  }
}

// With the option é and the degree sign are not word characters, so \b holds between f and é in
// "café"; by default é is a letter and there is no boundary.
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
  // By default $ also matches before a final newline; dollar_endonly allows the very end alone.
  EXPECT_TRUE(compile("a$").search(U"a\n"));
  EXPECT_FALSE(compile("a$", {.dollar_endonly = true}).search(U"a\n"));
}

// A bad pattern comes back as an error with a message, and nothing is thrown.
TEST(Regex, CompileErrorIsAValue) {
  const auto r = Regex::compile("(a");
  ASSERT_FALSE(r.ok());
  EXPECT_FALSE(r.error().message.empty());
}

TEST(Regex, RunawayBacktrackingIsNoMatch) {
  // A run of 60 a's can be cut into pieces of one and two in over 10^12 ways, and the b at the end
  // makes each of them fail. The search has to come back with no match, and the same object must
  // still work on the next text.
  const Regex r = compile(R"(^(a|aa)+$)");
  std::u32string text(60, U'a');
  text += U'b';
  EXPECT_FALSE(r.search(text));
  EXPECT_TRUE(r.search(U"aaaa"));
}

}  // namespace
}  // namespace tvrl_g2p
