/*
 * Tests how text is split into tokens with an optional norm and a trailing-space flag. Most cases
 * use the shared tokenizer from get() and compare token lists through the compact text that show()
 * makes of them; one runs over a file of golden lists. Rule conflicts and refused data use small
 * tokenizers built from JSON inside the test, so they don't depend on the shared one.
 */
#include "tvrl_g2p/en/tokenizer.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include <nlohmann/json.hpp>

namespace tvrl_g2p::en::tokenizer {
namespace {

// Writes a token as [text], or [text|norm] when it carries its own norm, with an underscore after
// it if a space follows. One string comparison thus covers all three fields.
std::string show(const std::vector<Token>& tokens) {
  std::string out;
  for (const auto& t : tokens) {
    out += "[" + t.text;
    if (t.norm) out += "|" + *t.norm;
    out += "]";
    if (t.space) out += "_";
  }
  return out;
}

TEST(Tokenizer, Examples) {
  // A single space after a token becomes its flag; a leading space, or the second of two, becomes
  // a token itself. "can't" is split as a special case, but the parts around the slash in
  // "can't/won't" are left whole.
  struct Case {
    const char* text;
    const char* tokens;
  } cases[] = {
      {"I don't know.", "[I]_[do|do][n't|not]_[know][.]"},
      {"gonna", "[gon|going][na|to]"},
      {"can't", "[ca|can][n't|not]"},
      {"(don't)", "[(][do|do][n't|not][)]"},
      {"well-known", "[well][-][known]"},
      {"10km", "[10][km]"},
      {"$5.99", "[$][5.99]"},
      {"Mr. Smith", "[Mr.]_[Smith]"},
      {"a ", "[a]_"},
      {" a", "[ ][a]"},
      {"a  b", "[a]_[ ][b]"},
      {"a\nb", "[a][\n][b]"},
      {"", ""},
      {"   ", "[   ]"},
      {"can't/won't", "[can't][/][won't]"},
  };
  const Tokenizer& t = get();
  for (const auto& c : cases) EXPECT_EQ(show(t.tokenize(c.text)), c.tokens) << c.text;
}

// Symbols such as "punct" have small fixed ids, other strings 64-bit ones. A norm comes from a
// table where there is an entry ("cos", "US$"); otherwise the text is lower-cased, beyond ASCII
// too.
TEST(Tokenizer, StringIdsAndNorms) {
  const Tokenizer& t = get();
  EXPECT_EQ(t.string_id(""), 0u);
  EXPECT_EQ(t.string_id("punct"), 445u);
  EXPECT_EQ(t.string_id("cos"), 5827203507584285142ull);
  EXPECT_EQ(t.string_id("coffee"), 3197928453018144401ull);
  EXPECT_EQ(t.lexeme_norm("cos"), "because");
  EXPECT_EQ(t.lexeme_norm("US$"), "$");
  EXPECT_EQ(t.lexeme_norm("Hello"), "hello");
  EXPECT_EQ(t.lexeme_norm("ÉCOLE"), "école");
  ASSERT_EQ(t.tags().size(), 50u);
  EXPECT_EQ(t.tags().front(), "$");
  EXPECT_EQ(t.tags().back(), "``");
}

// Golden token lists from the independent reference in
// fixtures/tokenizer_reference.py (regenerate with that script).
TEST(Tokenizer, MatchesReferenceLists) {
  std::ifstream in("fixtures/tokenizer_golden.jsonl");
  ASSERT_TRUE(in) << "fixtures/tokenizer_golden.jsonl";
  const Tokenizer& t = get();
  std::string line;
  std::size_t cases = 0;
  while (std::getline(in, line)) {
    auto doc = nlohmann::json::parse(line);
    std::vector<Token> expected;
    // A golden token is an array of text, norm or null, and the space flag.
    for (const auto& tok : doc["tokens"]) {
      Token e{tok[0].get<std::string>(), std::nullopt, tok[2].get<bool>()};
      if (!tok[1].is_null()) e.norm = tok[1].get<std::string>();
      expected.push_back(std::move(e));
    }
    const std::string text = doc["text"].get<std::string>();
    EXPECT_EQ(show(t.tokenize(text)), show(expected)) << text;
    ++cases;
  }
  // Keeps a shortened golden file from passing unnoticed.
  EXPECT_GE(cases, 400u);
}

TEST(Tokenizer, TokensRebuildTheText) {
  const Tokenizer& t = get();
  for (const char* text : {"Hello,  world!\n(Don't) stop.", "  a\tb  ", "x ", "U.S.A. rocks"}) {
    std::string rebuilt;
    // The flag stands for exactly one space, so putting it back must restore the input byte for
    // byte.
    for (const auto& tok : t.tokenize(text)) rebuilt += tok.text + (tok.space ? " " : "");
    EXPECT_EQ(rebuilt, text);
  }
}

TEST(Tokenizer, LongSpanWithoutSpaces) {
  // One span of "Hello." and a word after it: a word and a dot each time.
  // 230,000 of them make a token list above 32 MiB, which is held in pages
  // of its own.
  const Tokenizer& t = get();
  for (std::size_t count : {50000u, 230000u}) {
    std::string text;
    for (std::size_t i = 0; i < count; ++i) text += "Hello.";
    const auto tokens = t.tokenize(text + " End");
    ASSERT_EQ(tokens.size(), 2 * count + 1);
    for (std::size_t i = 0; i + 1 < tokens.size(); ++i) {
      ASSERT_EQ(tokens[i].text, i % 2 == 0 ? "Hello" : ".") << i;
      // Only the dot just before "End", second from the end, is followed by a space.
      ASSERT_EQ(tokens[i].space, i + 2 == tokens.size()) << i;
    }
    EXPECT_EQ(tokens.back().text, "End");
  }
}

TEST(Tokenizer, OverlappingSpecialCases) {
  // Two rules whose token patterns overlap: the longer span wins, then among
  // equal lengths the one starting first; spans touching examined ones drop.
  const char* json = R"({
    "rules": {"a-b": [{"ORTH": "a-b", "NORM": "AB"}], "b-c": [{"ORTH": "b-c", "NORM": "BC"}],
              "x": [{"NORM": "empty"}]},
    "prefix": "^\\(", "suffix": "\\)$", "infix": "-",
    "faster_heuristics": true, "lexeme_norm": {"+12": "twelve"}, "base_norms": {},
    "tags": ["NN"], "symbols": {"": 0}
  })";
  Tokenizer small = Tokenizer::from_json(json);
  // Both rules cover three tokens here, so a-b wins by starting first and the rest stays unmerged.
  EXPECT_EQ(show(small.tokenize("a-b-c")), "[a-b|AB][-][c]");
  EXPECT_EQ(show(small.tokenize("(b-c)")), "[(][b-c|BC][)]");
  // The rule for "x" has no ORTH, so its token has a norm but empty text.
  EXPECT_EQ(show(small.tokenize("x")), "[|empty]");
  EXPECT_EQ(small.find_infix(U"a-b-c"), (std::vector<std::pair<std::size_t, std::size_t>>{{1, 2}, {3, 4}}));
}

// from_json ends the process on bad data and returns no error, so each case checks the message
// printed on the way out.
TEST(TokenizerDeathTest, BadDataStops) {
  EXPECT_DEATH(Tokenizer::from_json("{}"), "spacy_tokenizer.json");
  EXPECT_DEATH(Tokenizer::from_json("[1]"), "spacy_tokenizer.json");
  // Holds the keys without lexeme_norm and the outer braces, which each case adds itself.
  const std::string base = R"("rules": {}, "prefix": "^a", "suffix": "a$", "infix": "-",
      "faster_heuristics": true, "base_norms": {}, "tags": [], "symbols": {})";
  // "x1" is refused as a key, while "+12" in the test above is accepted.
  EXPECT_DEATH(Tokenizer::from_json("{" + base + R"(, "lexeme_norm": {"x1": "y"}})"), "hash key");
  EXPECT_DEATH(Tokenizer::from_json("{" + base + R"(, "lexeme_norm": {}} trailing)"),
               "spacy_tokenizer.json");
  EXPECT_DEATH(Tokenizer::from_json(R"({"rules": {}, "prefix": "(", "suffix": "a$",
      "infix": "-", "faster_heuristics": true, "lexeme_norm": {}, "base_norms": {},
      "tags": [], "symbols": {}})"), "spaCy pattern does not compile: ");
}

}  // namespace
}  // namespace tvrl_g2p::en::tokenizer
