/*
 * Checks the whole path from English text to phoneme segments, and some of its building blocks on
 * their own. phonemize_segments normalizes the text, tags and splits it, reads the words and
 * reports those it had to guess. Many tests call run_segments instead, with a fallback that wraps
 * the word in angle brackets, which shows exactly what the lexicon left unread. The later tests
 * call merging, context, splitting and tagging directly with hand-made tokens.
 */
#include "tvrl_g2p/en/pipeline.hpp"

#include <gtest/gtest.h>

#include "tvrl_g2p/en/lexicon.hpp"

namespace tvrl_g2p::en {
namespace {

using g2p::MToken;

// "text->phonemes" per segment, "_" marking a following space.
std::string show(const std::vector<PhonemeSegment>& segments) {
  std::string out;
  for (const auto& s : segments) {
    if (!out.empty()) out += ' ';
    // White space is shown only as present or not, so tests that care about its exact content
    // compare the field itself.
    out += s.text + "->" + s.phonemes + (s.whitespace.empty() ? "" : "_");
  }
  return out;
}

// Dereferences the result unchecked, so it may be used only for words the lexicon contains.
std::string gold(const char* word) {
  return *lexicon::get().lookup(word, std::nullopt, std::nullopt, std::nullopt).phonemes;
}

// A fallback that shows what reached it.
const g2p::Fallback kBracket = [](const MToken& t) -> std::optional<std::string> {
  return "<" + t.text + ">";
};

// Takes a pointer so that nullptr can stand for having no fallback, while the default shows the
// bracketed word.
std::pair<std::string, std::vector<PhonemeSegment>> run(const std::string& text,
                                                        const g2p::Fallback* fallback = &kBracket) {
  return g2p::run_segments(text, fallback);
}

// Rules that hold for each result of phonemize_segments: the full string is the segments' phonemes
// and white space in order, and the marker for unread pieces never gets through. Callers can
// therefore map positions in the string back to segments.
void expect_invariants(const SegmentedPhonemes& r) {
  std::string joined;
  for (const auto& s : r.segments) {
    joined += s.phonemes + s.whitespace;
    // Must be fatal, since the next lines index the first unit. It leaves only this helper, and
    // the calling test goes on.
    ASSERT_EQ(s.units.size(), 1u);
    EXPECT_EQ(s.units[0].text, s.text);
    EXPECT_EQ(s.units[0].phonemes, s.phonemes);
    EXPECT_TRUE(s.whitespace.empty() || s.whitespace == " ");
  }
  EXPECT_EQ(r.phonemes, joined);
  EXPECT_EQ(r.phonemes.find("❓"), std::string::npos);
}

TEST(Pipeline, EmptyAndWhiteSpaceTexts) {
  // Both no characters and nothing but white space must give empty results rather than a segment
  // holding a space.
  for (const char* text : {"", " ", "  \n\t "}) {
    SegmentedPhonemes r = phonemize_segments(text);
    EXPECT_EQ(r.phonemes, "") << text;
    EXPECT_TRUE(r.segments.empty());
    EXPECT_TRUE(r.unknown.empty());
  }
}

TEST(Pipeline, SentenceSegments) {
  SegmentedPhonemes r = phonemize_segments("The quick brown fox jumps over the lazy dog.");
  expect_invariants(r);
  EXPECT_EQ(r.phonemes, "ðə kwˈɪk bɹˈWn fˈɑks ʤˈʌmps ˈOvəɹ ðə lˈAzi dˈɔɡ.");
  EXPECT_TRUE(r.unknown.empty());
  // Nine words and the full stop, which is a segment of its own.
  EXPECT_EQ(r.segments.size(), 10u);
  EXPECT_EQ(r.segments.back().text, ".");
}

TEST(Pipeline, LeadingAndTrailingWhiteSpace) {
  auto [p1, s1] = run("  dog ");
  // Leading spaces vanish, while one trailing space survives as the white space of the last word.
  EXPECT_EQ(show(s1), "dog->dˈɔɡ_");
  EXPECT_EQ(p1, "dˈɔɡ ");
  // A second trailing space reaches the tokenizer as a white-space token.
  auto [p2, s2] = run("dog  ");
  ASSERT_EQ(s2.size(), 2u);
  EXPECT_EQ(s2[1].text, " ");
  EXPECT_EQ(p2, "dˈɔɡ " + s2[1].phonemes);
}

TEST(Pipeline, WhiteSpaceTokensArePieces) {
  // The second space and the line feed are tokens without following space,
  // so they join the words after them into one word.
  SegmentedPhonemes r = phonemize_segments("One  two\nthree");
  expect_invariants(r);
  ASSERT_EQ(r.segments.size(), 2u);
  EXPECT_EQ(r.segments[0].text, "One");
  // The segment text keeps the extra space and the line feed exactly as written, although the
  // phonemes have a plain space between the words.
  EXPECT_EQ(r.segments[1].text, " two\nthree");
  EXPECT_EQ(r.segments[1].phonemes, gold("two") + " " + gold("three"));
}

TEST(Pipeline, CurrencySymbolAndAmount) {
  auto [p, segments] = run("It costs $5.");
  // The symbol keeps its segment but is silent. Its currency is carried to the number, which then
  // speaks both the amount and "dollars".
  EXPECT_EQ(show(segments), "It->ˌɪt_ costs->kˈɔsts_ $-> 5->fˈIv dˈɑləɹz .->.");
  // The symbol is forgotten at the next word that is not a number.
  auto [p2, s2] = run("$ and 5");
  EXPECT_EQ(s2.back().phonemes, "fˈIv");
}

TEST(Pipeline, DashesQuotesAndBrackets) {
  auto [p, segments] = run("Wait - what?");
  // A hyphen standing alone between spaces is a pause and comes out as a long dash, unlike the
  // silent one inside "co-op" below.
  EXPECT_EQ(show(segments), "Wait->wˈAt_ -->—_ what->wˌʌt ?->?");
  auto [p2, s2] = run("He said “hello” (twice).");
  EXPECT_EQ(p2, "hˌi sˈɛd “həlˈO” (twˈIs).");
  // A hyphen inside a word is silent.
  auto [p3, s3] = run("co-op");
  EXPECT_EQ(show(s3), "co-op->" + gold("co-op"));
  // "..." tagged as punctuation gives three segments.
  auto [p4, s4] = run("I see...");
  EXPECT_EQ(show(s4), "I->ˌI_ see->sˈi .->. .->. .->.");
}

// The 2 is read as "to" only with letters on both sides, and the word then falls into three
// segments. At the edge of a word it is an ordinary digit, and the word remains one segment.
TEST(Pipeline, DigitTwoBetweenLettersReadsTo) {
  auto [p, segments] = run("B2B");
  EXPECT_EQ(show(segments), "B->bˈi 2->tə B->bˈi");
  auto [p2, s2] = run("2B");
  EXPECT_EQ(s2.size(), 1u);
  auto [p3, s3] = run("B2");
  EXPECT_EQ(s3.size(), 1u);
}

TEST(Pipeline, FlapAndGlottalStopOutput) {
  // The flapped t of "water" is written as T in the output, while "Manhattan" has a plain t.
  auto [p, segments] = run("water Manhattan");
  EXPECT_EQ(p, "wˈɔTəɹ mænhˈætn");
  EXPECT_EQ(segments[0].phonemes, "wˈɔTəɹ");
}

TEST(Pipeline, JoinedPieces) {
  // The lone quote between digits is dropped from pieces and text.
  auto [p, segments] = run("5'6");
  ASSERT_EQ(segments.size(), 1u);
  EXPECT_EQ(segments[0].text, "56");
  // Mixed letters and digits: one segment, no stress change, spaces between.
  auto [p2, s2] = run("iPhone15 now");
  ASSERT_EQ(s2.size(), 2u);
  EXPECT_EQ(s2[0].text, "iPhone15");
  EXPECT_EQ(s2[0].whitespace, " ");
  EXPECT_EQ(s2[0].phonemes, gold("i") + " " + gold("Phone") + " fˌɪftˈin");
  // Two pronounced pieces, the first of one letter: the second is demoted.
  auto [p3, s3] = run("iPhone");
  // With letters only, the later piece loses stress and follows without a space; the digits in
  // "iPhone15" above prevent both.
  EXPECT_EQ(s3[0].phonemes, gold("i") + *lexicon::apply_stress(gold("Phone"), -0.5));
}

TEST(Pipeline, UnreadWordsGoToTheFallbackWhole) {
  auto [p, segments] = run("zorblax fooBarqx");
  // The fallback gets "fooBarqx" as written, not its case pieces, so it can choose its own way of
  // splitting the word.
  EXPECT_EQ(show(segments), "zorblax-><zorblax>_ fooBarqx-><fooBarqx>");
  // Without a fallback the unread piece shows the marker.
  auto [p2, s2] = g2p::run_segments("zorblax", nullptr);
  // The marker is for callers without a fallback; phonemize_segments must never show it.
  EXPECT_EQ(p2, "❓");
}

TEST(Pipeline, UnknownWordsAreReportedOnceInTextOrder) {
  SegmentedPhonemes r = phonemize_segments("Quxxit met quxxit and Vrintop.");
  expect_invariants(r);
  // The second "quxxit" differs only in its capital and is not listed again; the first spelling is
  // the one kept.
  EXPECT_EQ(r.unknown, (std::vector<std::string>{"Quxxit", "Vrintop"}));
  std::vector<std::string> expected_unknown = r.unknown;
  EXPECT_EQ(phonemize("Quxxit met quxxit and Vrintop.").second, expected_unknown);
  EXPECT_EQ(phonemize("Quxxit met quxxit and Vrintop.").first, r.phonemes);
}

TEST(Pipeline, NothingReadableGivesEmptyPhonemes) {
  SegmentedPhonemes r = phonemize_segments("αβγ dog");
  expect_invariants(r);
  ASSERT_EQ(r.segments.size(), 2u);
  EXPECT_EQ(r.segments[0].phonemes, "");
  // The unreadable word adds no phonemes, but its following space stays, so the string begins with
  // a space. Trimming it would break the rule that the segments add up to the whole.
  EXPECT_EQ(r.phonemes, " dˈɔɡ");
  EXPECT_TRUE(r.unknown.empty());
}

TEST(Pipeline, LongJoinedWordIsOneSegment) {
  std::string word;
  // Makes a word of 1200 characters that splits into 800 pieces, letters and digits in turn. All
  // of them must be merged into one segment in reasonable time.
  for (int i = 0; i < 400; ++i) word += "ab1";
  SegmentedPhonemes r = phonemize_segments(word + " dog");
  expect_invariants(r);
  ASSERT_EQ(r.segments.size(), 2u);
  EXPECT_EQ(r.segments[0].text, word);
  EXPECT_FALSE(r.segments[0].phonemes.empty());
}

TEST(Pipeline, NormalisesFirst) {
  SegmentedPhonemes r = phonemize_segments("Meet at 9:05 a.m. on 2024-03-05.");
  expect_invariants(r);
  // "9:05 a.m." became several words before tagging, so segment texts come from the normalized
  // text and cannot be found in the input by searching.
  EXPECT_EQ(r.segments[2].text, "9");
  EXPECT_EQ(r.segments[3].text, "oh");
  EXPECT_TRUE(r.unknown.empty());
}

// Merges three tokens with deliberately different fields, then changes one field at a time to see
// each rule alone.
TEST(Pipeline, MergeTokens) {
  std::vector<MToken> run(3);
  run[0].text = "i";
  run[0].tag = "NN";
  run[0].phonemes = "ˈI";
  run[0].rating = 4;
  run[0].number_flags = "n&";
  run[1].text = "Phone";
  run[1].tag = "NNP";
  run[1].space_before = true;
  run[1].phonemes = "fˈOn";
  run[1].rating = 3;
  run[1].currency = "$";
  run[1].number_flags = "a&";
  run[2].text = "X";
  run[2].tag = "NN";
  run[2].whitespace = " ";
  run[2].rating = 4;
  MToken m = g2p::merge_tokens(run, 0, 3, "❓");
  // Texts are joined by the tokens' white space, which is empty here; space_before puts a space
  // into the phonemes only.
  EXPECT_EQ(m.text, "iPhoneX");
  // The tag comes from the token with the greatest weight, where a capital counts 2 and another
  // letter 1: "Phone" has 2 + 4 = 6.
  EXPECT_EQ(m.tag, "NNP");  // "Phone" weighs 6, "X" 2
  EXPECT_EQ(m.phonemes, "ˈI fˈOn❓");
  EXPECT_EQ(m.whitespace, " ");
  EXPECT_EQ(m.currency, "$");
  // The flags are merged as a set and sorted by character code, so the shared "&" appears once and
  // comes first.
  EXPECT_EQ(m.number_flags, "&an");
  // The lowest of 4, 3 and 4, so a merged word is rated no better than its weakest piece.
  EXPECT_EQ(m.rating, 3);
  // Without a marker, one unread piece leaves the whole word without phonemes, which is what tells
  // a caller to try the fallback. The same holds for an unset rating below.
  EXPECT_FALSE(g2p::merge_tokens(run, 0, 3, std::nullopt).phonemes.has_value());
  run[1].rating.reset();
  EXPECT_FALSE(g2p::merge_tokens(run, 0, 3, std::nullopt).rating.has_value());
  run[0].stress = 0.5;
  // Unset values are ignored, so a single given stress counts for the whole; two different ones
  // cancel each other below.
  EXPECT_EQ(g2p::merge_tokens(run, 0, 3, std::nullopt).stress, 0.5);
  run[2].stress = 2.0;
  EXPECT_FALSE(g2p::merge_tokens(run, 0, 3, std::nullopt).stress.has_value());
}

TEST(Pipeline, TokenContextAndStressWeight) {
  g2p::TokenContext end;
  MToken to;
  to.text = "TO";
  to.tag = "IN";
  EXPECT_TRUE(g2p::token_context(end, std::nullopt, to).next_is_to);
  to.tag = "NNP";
  EXPECT_FALSE(g2p::token_context(end, std::nullopt, to).next_is_to);
  // The stress mark is passed over, and the first real sound decides: æ is a vowel, the d in the
  // next line is not.
  EXPECT_EQ(g2p::token_context(end, std::string("ˈæp"), to).next_vowel, true);
  EXPECT_EQ(g2p::token_context(end, std::string("ˌdɔɡ"), to).next_vowel, false);
  // Punctuation clears the earlier answer, while an empty reading in the next line passes it on,
  // so a silent token does not hide the sound behind it.
  EXPECT_EQ(g2p::token_context({true, false}, std::string("."), to).next_vowel, std::nullopt);
  EXPECT_EQ(g2p::token_context({true, false}, std::string(""), to).next_vowel, true);
  EXPECT_EQ(g2p::stress_weight(""), 0u);
  // Four characters that take 7 bytes in UTF-8 weigh 6, so the weight is neither of these lengths;
  // some characters count double.
  EXPECT_EQ(g2p::stress_weight("ˈAʧə"), 6u);
}

// Splits at case changes, between letters and digits, and around punctuation. An apostrophe
// between letters stays inside the piece, but one between digits disappears, as in "5'6". A minus
// sign belongs to the number only at the start: "-5.5" is one piece, "a-5" three.
TEST(Pipeline, Subtokenize) {
  struct Case {
    const char* text;
    std::vector<std::string> pieces;
  } cases[] = {
      {"5GHz", {"5", "G", "Hz"}},
      {"iPhone15", {"i", "Phone", "15"}},
      {"don't", {"don't"}},
      {"rock'n'roll", {"rock'n'r", "oll"}},
      {"5'6", {"5", "6"}},
      {"'90s", {"'", "90", "s"}},
      {"-5.5", {"-5.5"}},
      {"a-5", {"a", "-", "5"}},
      {"co--op", {"co", "--", "op"}},
      {"1,000.5", {"1,000.5"}},
      {"it''s", {"it", "''", "s"}},
      {"ok’", {"ok", "’"}},
      {"", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(g2p::subtokenize(c.text), c.pieces) << c.text;
}

// Fixes the tag names the later steps rely on, such as CD for the number and $ for the currency
// sign.
TEST(Pipeline, Tags) {
  auto tagged = tag("It costs $5.");
  std::string out;
  for (const auto& [token, name] : tagged) out += token.text + "/" + name + " ";
  EXPECT_EQ(out, "It/PRP costs/VBZ $/$ 5/CD ./. ");
}

}  // namespace
}  // namespace tvrl_g2p::en
