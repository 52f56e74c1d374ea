/*
 * Checks the fallback that reads words the lexicon does not know. Text is split into runs of
 * letters, digits and other characters; letter runs are then tried as technical words, case
 * pieces, spellings and known parts, with the statistical model as last resort. Expected phonemes
 * are mostly built from the lexicon's own readings, so the tests pin how parts are combined rather
 * than single entries. Each result also lists the words the model had to guess.
 */
#include "tvrl_g2p/en/oov.hpp"

#include <gtest/gtest.h>

namespace tvrl_g2p::en::oov {
namespace {

using Strings = std::vector<std::string>;

const lexicon::Lexicon& lex() { return lexicon::get(); }

// The lexicon's own readings, from which the expected results are built.
std::string read(std::string text, std::string tag = "NN") {
  // An absent reading turns into an empty string, here and in the helpers below, so a test that
  // builds on one should check that it is not empty.
  return lex().call(token(std::move(text), std::move(tag)), g2p::TokenContext{}).phonemes.value_or("");
}
std::string word(std::string_view w) { return lex().word(w).value_or(""); }
std::string spelled(std::string_view upper) { return lex().get_nnp(upper).phonemes.value_or(""); }
// Lowers the stress by half a step, as expected for a part that is joined to an earlier one.
std::string demoted(const std::string& p) { return lexicon::apply_stress(p, -0.5).value_or(""); }

// Calls the fallback directly, without asking the lexicon for the whole word first.
Guess guess(std::string text, std::string tag = "NN") {
  return fallback(lex(), token(std::move(text), std::move(tag)));
}

TEST(OovRuns, SplitsLettersDigitsAndOthers) {
  using K = oov::Run::Kind;
  // Characters are folded before they are sorted into runs: marks are dropped, a ligature becomes
  // its letters, full-width forms become ASCII and a curly apostrophe a straight one. A point or
  // comma belongs to a number only with a digit after it, so "3.14" is one run but "3.x" is three.
  // White space separates runs without forming one, and other characters each get their own.
  const struct {
    std::string text;
    std::vector<oov::Run> want;
  } cases[] = {
      {"café", {{K::Letters, "cafe"}}},
      {"naïve", {{K::Letters, "naive"}}},
      {"ﬁle", {{K::Letters, "file"}}},
      {"Ａ１", {{K::Letters, "A"}, {K::Digits, "1"}}},
      {"don’t", {{K::Letters, "don't"}}},
      {"dogs'", {{K::Letters, "dogs"}, {K::Other, "'"}}},
      {"3.14", {{K::Digits, "3.14"}}},
      {"3.x", {{K::Digits, "3"}, {K::Other, "."}, {K::Letters, "x"}}},
      {"1,000.", {{K::Digits, "1,000"}, {K::Other, "."}}},
      {"R&D", {{K::Letters, "R"}, {K::Other, "&"}, {K::Letters, "D"}}},
      {"a b\u3000c", {{K::Letters, "a"}, {K::Letters, "b"}, {K::Letters, "c"}}},
      {"αβ", {{K::Other, "α"}, {K::Other, "β"}}},
      {"", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(runs(c.text), c.want) << c.text;
}

// The last capital before small letters goes with them, so "ABCde" gives "AB" and "Cde". A lone s
// after capitals is the exception and stands by itself, as in "APIs".
TEST(OovLetters, CaseSplits) {
  const struct {
    std::string run;
    Strings pieces;
  } cases[] = {
      {"fooBar", {"foo", "Bar"}},     {"XMLParser", {"XML", "Parser"}},
      {"APIs", {"API", "s"}},         {"APIsX", {"API", "s", "X"}},
      {"iPhone", {"i", "Phone"}},     {"HTML", {"HTML"}},
      {"ABCde", {"AB", "Cde"}},       {"a", {"a"}},
      {"McDonald's", {"Mc", "Donald's"}},
  };
  for (const auto& c : cases) EXPECT_EQ(split_case(c.run), c.pieces) << c.run;
}

TEST(OovFallback, TechnicalWordsInAnyCase) {
  for (std::string w : {"Kubernetes", "KUBERNETES", "kubernetes"}) {
    const Guess g = guess(w);
    EXPECT_EQ(g.phonemes, "kˌubəɹnˈɛtiz");
    EXPECT_TRUE(g.guessed.empty());
  }
  EXPECT_EQ(extra("YAML"), "jˈæməl");
  // The lookup ignores case but does not strip endings.
  EXPECT_FALSE(extra("yamls"));
}

TEST(OovFallback, RunsAreReadAndJoined) {
  // Run readings are joined with one space. Symbols with a word are spoken, while those without
  // one, and letters of other scripts, add neither phonemes nor a stray space.
  const struct {
    std::string text;
    std::string phonemes;
  } cases[] = {
      {"R&D", read("R") + " " + word("and") + " " + read("D")},
      {"50%", read("50", "CD") + " " + word("percent")},
      {"3.x", read("3", "CD") + " " + word("dot") + " " + read("x")},
      {"a/b=c", read("a") + " " + word("slash") + " " + read("b") + " " + word("equals") + " " +
                    read("c")},
      {"#!", ""},      // symbols without a word
      {"αβγ", ""},     // other scripts
      {"日本", ""},
      {"", ""},
  };
  for (const auto& c : cases) {
    const Guess g = guess(c.text);
    EXPECT_EQ(g.phonemes, c.phonemes) << c.text;
    // Text that cannot be read at all is not reported as guessed; only words read by the model
    // are.
    EXPECT_TRUE(g.guessed.empty()) << c.text;
  }
}

TEST(OovFallback, DigitsOneByOne) {
  // Characters without a reading (the comma) are skipped.
  EXPECT_EQ(digits(lex(), "1,2"), read("1", "CD") + " " + read("2", "CD"));
  // A leading zero is read too, since the digits are taken one by one and not as a number.
  EXPECT_EQ(digits(lex(), "07"), read("0", "CD") + " " + read("7", "CD"));
  EXPECT_EQ(digits(lex(), ""), "");
}

TEST(OovFallback, CasePiecesAndSpelling) {
  const struct {
    std::string text;
    std::string phonemes;
  } cases[] = {
      // Neither piece spelled: the second is joined with its stress demoted
      // ("foo" comes from the model).
      {"fooBar", *model().predict("foo") + demoted(read("Bar"))},
      {"XMLParser", read("XML") + demoted(read("Parser"))},
      // A spelled piece is set apart by a space.
      {"APIs", read("API") + " " + spelled("S")},
      // No vowel letter, or short and all capitals: spelled, not reported.
      {"xkcd", spelled("XKCD")},
      {"QZX", spelled("QZX")},
  };
  for (const auto& c : cases) {
    // Stops if the lexicon lacks a word the row is built on; otherwise an empty expectation could
    // match an empty result and prove nothing.
    ASSERT_FALSE(c.phonemes.empty()) << c.text;
    const Guess g = guess(c.text);
    EXPECT_EQ(g.phonemes, c.phonemes) << c.text;
    // Only the piece the model read is listed, so "foo" appears without "Bar", which the lexicon
    // knows.
    EXPECT_EQ(g.guessed, (c.text == "fooBar" ? Strings{"foo"} : Strings{})) << c.text;
  }
}

TEST(OovFallback, EndingsAndPrefixes) {
  // Endings are tried with the spelling of the stem restored: "spammier" is found through
  // "spammy". After a heavy prefix the rest loses stress, while a light one such as "re" leaves it
  // alone. Prefixes and words can be chained, and each part after the first is demoted on its own.
  const struct {
    std::string text;
    std::string phonemes;
  } cases[] = {
      {"spammier", word("spammy") + "əɹ"},
      {"gloppiness", word("gloppy") + "nəs"},
      {"cyberwidget", "sˈIbəɹ" + demoted(word("widget"))},        // heavy prefix
      {"rewidget", "ɹˈi" + word("widget")},                       // light prefix
      {"supergadget", word("super") + demoted(word("gadget"))},   // a dictionary word as prefix
      {"ultrawidgetspoon", "ˈʌltɹə" + demoted(word("widget")) + demoted(word("spoon"))},
      {"microfridges", "mˈIkɹO" + demoted(word("fridges"))},
  };
  for (const auto& c : cases) {
    const Guess g = guess(c.text);
    EXPECT_EQ(g.phonemes, c.phonemes) << c.text;
    EXPECT_TRUE(g.guessed.empty()) << c.text;
  }
  EXPECT_EQ(last_piece(lex(), "fridges"), word("fridges"));
  EXPECT_FALSE(last_piece(lex(), "zq"));
  EXPECT_FALSE(last_piece(lex(), "zorbles"));
  // "on" (without a doubled "n") is a gold key, but stems of two letters do not count.
  ASSERT_FALSE(word("onning").empty());
  // The lexicon does read the whole word, as checked above, so the refusal comes from the rule on
  // stem length and not from an absent entry.
  EXPECT_FALSE(last_piece(lex(), "onning"));
}

TEST(OovFallback, ModelGuessesAreReportedAsWritten) {
  // Taken from the model itself, so the test still holds when a new model reads the word
  // differently.
  const std::string model_reading = *model().predict("frobbier");
  Guess g = guess("frobbier");
  EXPECT_EQ(g.phonemes, model_reading);
  EXPECT_EQ(g.guessed, Strings{"frobbier"});
  g = guess("Frobbier-frobbier");
  EXPECT_EQ(g.phonemes, model_reading + " " + model_reading);
  // Repeats and differing capitals are kept at this level; removing duplicates is left to the
  // caller, as the pipeline's report of unknown words shows.
  EXPECT_EQ(g.guessed, (Strings{"Frobbier", "frobbier"}));  // once per occurrence
  // "zorb" + "lax" from the dictionary come before the model.
  g = guess("zorblax");
  EXPECT_EQ(g.phonemes, word("zorb") + demoted(word("lax")));
  EXPECT_TRUE(g.guessed.empty());
  // Marks are dropped before the runs are formed.
  EXPECT_EQ(guess("naïve").phonemes, guess("naive").phonemes);
  // Guards the comparison above, which two empty results would also pass.
  EXPECT_FALSE(guess("naïve").phonemes.empty());
}

}  // namespace
}  // namespace tvrl_g2p::en::oov
