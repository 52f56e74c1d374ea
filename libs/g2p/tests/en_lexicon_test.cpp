/*
 * Tests how the English lexicon turns words, tags and context into phonemes. Many cases are tables
 * run against the shared instance from get(), while the loading tests build small lexicons of
 * their own. read goes through call with a tagged token. words goes through lookup word by word
 * and builds the expected text for numbers, so those expectations follow the dictionary instead of
 * fixed phonemes. The last tests call the ending, stress and helper functions directly.
 */
#include "tvrl_g2p/en/lexicon.hpp"

#include <gtest/gtest.h>

#include <sstream>

namespace tvrl_g2p::en::lexicon {
namespace {

const Lexicon& lex() { return get(); }

MToken token(std::string text, std::string tag) {
  MToken t;
  t.text = std::move(text);
  t.tag = std::move(tag);
  return t;
}

// An empty vowel means that a context is given but the next sound is not known. With to set, used
// tagged VBD reads jˈust instead of jˈuzd.
TokenContext next(std::optional<bool> vowel, bool to = false) {
  return TokenContext{vowel, to};
}

std::optional<std::string> read(const std::string& text, const std::string& tag,
                                const Context& ctx = std::nullopt) {
  return lex().call(token(text, tag), ctx).phonemes;
}

// Lexicon phonemes of each word, joined with spaces; "point" and "O" lose
// their stress as inside numbers.
std::string words(const std::string& text) {
  std::istringstream in(text);
  std::string w;
  std::string out;
  while (in >> w) {
    // Left empty, stress keeps the dictionary's marks; -2 removes them, as the ApplyStress cases
    // show.
    Stress stress;
    if (w == "point" || w == "O") stress = -2.0;
    auto p = lex().lookup(w, std::nullopt, stress, std::nullopt).phonemes;
    if (!out.empty()) out += ' ';
    out += p.value_or("<none>");
  }
  return out;
}

TEST(Lexicon, GrownMapSizes) {
  // Loading adds case variants, so these counts include entries such as tokyo.
  EXPECT_EQ(lex().gold().size(), 178646u);
  EXPECT_EQ(lex().silver().size(), 186722u);
  EXPECT_TRUE(lex().in_gold("tokyo"));  // from "Tokyo"
  EXPECT_TRUE(lex().silver().contains("Dollars"));
}

TEST(Lexicon, LoadKeepsNullReadingsApartFromAbsentTags) {
  // NOUN is null and the letters U and S have readings of their own, so the spelled result can be
  // checked: jˈu and ˈɛs join as jˌuˈɛs, with the main stress kept on the last letter.
  Lexicon small = Lexicon::load(R"({"US": {"DEFAULT": "ˌʌs", "NOUN": null}, "U": "jˈu",
                                    "S": "ˈɛs", "abc": "ˈæbk"})",
                                R"({"xyz": "zˈIz"})");
  // The null noun reading falls back to letters; an absent tag uses DEFAULT.
  EXPECT_EQ(small.lookup("US", "NN", std::nullopt, std::nullopt).phonemes, "jˌuˈɛs");
  EXPECT_EQ(small.lookup("US", "IN", std::nullopt, std::nullopt).phonemes, "ˌʌs");
  EXPECT_EQ(small.lookup("US", std::nullopt, std::nullopt, std::nullopt).phonemes, "ˌʌs");
  EXPECT_TRUE(small.gold().contains("Abc"));
  EXPECT_TRUE(small.silver().contains("Xyz"));
  // Four keys were given and abc added Abc; US, U and S gained no variant.
  EXPECT_EQ(small.gold().size(), 5u);
}

TEST(LexiconDeathTest, MalformedDictionariesStop) {
  // In turn: JSON that breaks off, an array at the top level, and a number where a reading is
  // expected, the last one in the second dictionary.
  EXPECT_DEATH(Lexicon::load("{\"a\": ", "{}"), "misaki lexicon");
  EXPECT_DEATH(Lexicon::load("[]", "{}"), "object");
  EXPECT_DEATH(Lexicon::load("{}", R"({"a": 5})"), "lexicon value");
}

TEST(Lexicon, FunctionWordsFollowTagAndNextSound) {
  // Some words appear several times with a different context. to reads tu when the next sound is
  // not known, tə before a consonant and tʊ before a vowel. used reads jˈust when tagged VBD and
  // followed by to, while VBN keeps jˈuzd.
  struct Case {
    const char* text;
    const char* tag;
    Context ctx;
    const char* phonemes;
  } cases[] = {
      {"the", "DT", next(true), "ði"},
      {"the", "DT", next(false), "ðə"},
      {"the", "DT", std::nullopt, "ðə"},
      {"The", "DT", next(true), "ði"},
      {"to", "TO", std::nullopt, "tu"},
      {"to", "TO", next(std::nullopt), "tu"},
      {"to", "TO", next(false), "tə"},
      {"to", "TO", next(true), "tʊ"},
      {"I", "PRP", std::nullopt, "ˌI"},
      {"a", "DT", std::nullopt, "ɐ"},
      {"a", "NN", std::nullopt, "ˈA"},
      {"A", "DT", std::nullopt, "ɐ"},
      {"an", "DT", std::nullopt, "ɐn"},
      {"am", "VBP", next(false), "ɐm"},
      {"am", "VBP", std::nullopt, "æm"},
      {"in", "IN", next(false), "ɪn"},
      {"in", "IN", std::nullopt, "ˈɪn"},
      {"by", "RB", std::nullopt, "bˈI"},
      {"by", "IN", next(std::nullopt), "bˈI"},  // the "None" reading
      {"by", "IN", next(true), "bI"},
      {"Used", "VBD", next(false, true), "jˈust"},
      {"used", "VBD", next(false, false), "jˈuzd"},
      {"used", "VBN", next(false, true), "jˈuzd"},
      {"read", "VBD", std::nullopt, "ɹˈɛd"},
      {"read", "VB", std::nullopt, "ɹˈid"},
      {"that", "DT", std::nullopt, "ðˈæt"},
      {"that", "IN", std::nullopt, "ðæt"},
      {"wind", "VB", std::nullopt, "wˈInd"},
      {"overall", "RB", std::nullopt, "ˌOvəɹˈɔl"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(read(c.text, c.tag, c.ctx), c.phonemes) << c.text << " " << c.tag;
  }
  // "THE" takes the article readings only when tagged as a determiner.
  EXPECT_EQ(read("THE", "DT", next(true)), "ði");
  // Rules out the article reading and leaves open what the proper noun reads as.
  EXPECT_NE(read("THE", "NNP", next(true)), "ði");
  EXPECT_EQ(read("vs.", "IN"), lex().lookup("versus", std::nullopt, std::nullopt, std::nullopt).phonemes);
}

TEST(Lexicon, LettersAndCapitals) {
  // A spelled word has secondary stress on each letter but the last. DOGS tagged NNP is spelled,
  // as dˌiˌOʤˌiˈɛs, but tagged NNS it is read as dog with an ending.
  struct Case {
    const char* text;
    const char* tag;
    const char* phonemes;
  } cases[] = {
      {"U.S.", "NNP", "jˌuˈɛs"},
      {"TV", "NN", "tˌivˈi"},
      {"US", "NNP", "jˌuˈɛs"},
      {"DOG", "NNP", "dˈɔɡ"},
      {"DOGS", "NNP", "dˌiˌOʤˌiˈɛs"},
      {"DOGS", "NNS", "dˈɔɡz"},
      {"Dogs", "NNS", "dˈɔɡz"},
      {"Dogs", "NNP", "dˈɔɡz"},
      {"etc.", "FW", "ɛtsˈɛɾəɹə"},
      {"And", "CC", "ˌænd"},
      {"AND", "CC", "ˈænd"},
  };
  for (const auto& c : cases) EXPECT_EQ(read(c.text, c.tag), c.phonemes) << c.text;
}

TEST(Lexicon, PossessivesAndStems) {
  EXPECT_EQ(read("advocates'", "NNS"), read("advocate's", "NNS"));
  EXPECT_EQ(read("Jones'", "NNP"), read("Jones", "NNP"));
  // Without this, the comparison above would also pass if both readings were missing.
  EXPECT_TRUE(read("Jones'", "NNP").has_value());
  EXPECT_EQ(read("dogs'", "NNS"), std::nullopt);
  // The stem's reading gets the ending as sound: z after dˈɔɡ, while the t of wait turns into ɾ
  // before the added vowel.
  EXPECT_EQ(lex().stem_s("dogs", std::nullopt, std::nullopt, std::nullopt).phonemes, "dˈɔɡz");
  EXPECT_EQ(lex().stem_ed("waited", std::nullopt, std::nullopt, std::nullopt).phonemes,
            "wˈAɾᵻd");
  EXPECT_EQ(lex().stem_ing("waiting", std::nullopt, std::nullopt, std::nullopt).phonemes,
            "wˈAɾɪŋ");
  EXPECT_EQ(lex().stem_s("ss", std::nullopt, std::nullopt, std::nullopt), Reading{});
}

TEST(Lexicon, IsKnown) {
  for (const char* w : {"dog", "Tokyo", "%", "@", "x", "NASA", "XKCD", "QQ"}) {
    EXPECT_TRUE(lex().is_known(w)) << w;
  }
  // Here an empty string, words with an apostrophe, a letter outside ASCII and a digit are
  // refused. So is Xkcdq, although XKCD in capitals is accepted above.
  for (const char* w : {"", "Hello'", "Xkcdq", "naïve", "a1", "dogs'"}) {
    EXPECT_FALSE(lex().is_known(w)) << w;
  }
}

TEST(Lexicon, CurrencyAfterAWord) {
  MToken t = token("million", "CD");
  std::string base = *read("million", "CD");
  for (auto [symbol, unit] : {std::pair{"$", "dˈɑləɹz"}, {"£", "pˈWndz"}, {"€", "jˈʊɹOz"}}) {
    t.currency = symbol;
    EXPECT_EQ(lex().call(t, std::nullopt).phonemes, base + " " + unit);
  }
  // This symbol has no unit to add, so the word is read alone, where the three above append a
  // plural unit after a space.
  t.currency = "¥";
  EXPECT_EQ(lex().call(t, std::nullopt).phonemes, base);
}

TEST(Lexicon, NumericTokens) {
  auto number = [](const char* text, bool word_start = true) {
    MToken t = token(text, "CD");
    // word_start decides whether a leading minus is read: -5 gives minus five at the start of a
    // word and no reading otherwise.
    t.word_start = word_start;
    return lex().call(t, std::nullopt).phonemes;
  };
  EXPECT_EQ(number("5"), words("five"));
  EXPECT_EQ(number("-5"), words("minus five"));
  EXPECT_EQ(number("-5", false), std::nullopt);
  EXPECT_EQ(number("5th"), words("fifth"));
  EXPECT_EQ(number("3's"), *suffix_s(words("three")));
  // ninety ends in a vowel sound, so the plural ending is z.
  EXPECT_EQ(number("1990s"), words("nineteen ninety") + "z");
  EXPECT_EQ(number("5-"), std::nullopt);
  EXPECT_EQ(number("5a"), std::nullopt);
}

TEST(Lexicon, GetNumberReadings) {
  // With word_start, 1,234 is read in full; without it, digit by digit. 1984 splits into nineteen
  // and eighty four either way, but -1984, and 1999 with a dollar sign, are read in full. The &
  // flag adds and after hundred.
  struct Case {
    const char* word;
    const char* currency;
    bool word_start;
    const char* flags;
    const char* words;
  } cases[] = {
      {"5", nullptr, true, "", "five"},
      {"-5", nullptr, true, "", "minus five"},
      {"1,234", nullptr, true, "", "one thousand two hundred thirty four"},
      {"1,234", nullptr, false, "", "one two three four"},
      {"21st", nullptr, true, "", "twenty first"},
      {"1,000th", nullptr, true, "", "one thousandth"},
      {"2nd", nullptr, true, "", "second"},
      {"1984", nullptr, true, "", "nineteen eighty four"},
      {"1984", nullptr, false, "", "nineteen eighty four"},
      {"2005", nullptr, true, "", "two thousand five"},
      {"-1984", nullptr, true, "", "minus one thousand nine hundred eighty four"},
      {"305", nullptr, false, "", "three O five"},
      {"315", nullptr, false, "", "three fifteen"},
      {"300", nullptr, false, "", "three hundred"},
      {"042", nullptr, false, "", "zero four two"},
      {"3.14", nullptr, false, "", "three fourteen"},
      {"3.141", nullptr, false, "", "three one four one"},
      {"3.14", nullptr, true, "", "three point one four"},
      {".5", nullptr, true, "", "point five"},
      {"0.50", nullptr, true, "", "zero point five"},
      {"1.2.3", nullptr, true, "", "one two three"},
      {"1.20.3", nullptr, true, "", "one twenty three"},
      {"5.50", "$", true, "", "five dollars and fifty cents"},
      {"5.5", "$", true, "", "five dollars and fifty cents"},
      {"5.05", "$", true, "", "five dollars and five cents"},
      {"0.01", "$", true, "", "one cent"},
      {"1.00", "$", true, "", "one dollar"},
      {"1999", "$", true, "", "one thousand nine hundred ninety nine dollars"},
      {"5.505", "$", true, "", "five point five zero five"},
      {"3.20", "£", true, "", "three pounds and twenty pence"},
      {"3.2", "£", true, "", "three pounds and twenty pence"},
      {"1", "€", true, "", "one euro"},
      {"101", nullptr, true, "&", "one hundred and one"},
      {"1000", nullptr, true, "a", "ə thousand"},
  };
  // With a currency, 5.5 counts as fifty cents, a zero part is dropped, as in 0.01 and 1.00, and
  // three decimals, as in 5.505, are read without the currency.
  for (const auto& c : cases) {
    std::optional<std::string_view> currency;
    if (c.currency) currency = c.currency;
    std::string expected = words(c.words);
    // The a flag reads the one of 1000 as ə, which is written out here and not looked up.
    if (std::string_view(c.flags) == "a") expected = "ə " + words("thousand");
    EXPECT_EQ(lex().get_number(c.word, currency, c.word_start, c.flags).phonemes, expected)
        << c.word << " " << (c.currency ? c.currency : "");
  }
  // "n" joins "and" to the word before it.
  EXPECT_EQ(lex().get_number("101", std::nullopt, true, "n").phonemes,
            words("one") + " " + words("hundred") + "ən " + words("one"));
  EXPECT_EQ(lex().get_number("5", std::nullopt, true, "").phonemes, "fˈIv");
  EXPECT_EQ(lex().get_number("5", std::nullopt, true, "").rating, 4);
  // The zero is read as O without a stress mark, which is why words strips it.
  EXPECT_EQ(lex().get_number("305", std::nullopt, false, "").phonemes, "θɹˈi O fˈIv");
  // Too large for 128 bits read as a whole: no reading.
  EXPECT_EQ(lex().get_number("340282366920938463463374607431768211456", std::nullopt, true, "")
                .phonemes,
            std::nullopt);
}

TEST(Lexicon, Endings) {
  struct Case {
    std::optional<std::string> (*fn)(const std::optional<std::string>&);
    const char* in;
    const char* out;
  } cases[] = {
      {suffix_s, "dˈɔɡ", "dˈɔɡz"},   {suffix_s, "kˈæt", "kˈæts"},
      {suffix_s, "bˈʌs", "bˈʌsᵻz"},  {suffix_ed, "wˈAt", "wˈAɾᵻd"},
      {suffix_ed, "t", "tɪd"},       {suffix_ed, "pˈæs", "pˈæst"},
      {suffix_ed, "nˈid", "nˈidᵻd"}, {suffix_ed, "plˈæn", "plˈænd"},
      {suffix_ed, "lˈIft", "lˈIftᵻd"},
      {suffix_ing, "wˈAt", "wˈAɾɪŋ"}, {suffix_ing, "wˈɑnt", "wˈɑntɪŋ"},
  };
  // The ending follows the last sound: s after t, z after ɡ, ᵻz after s. For ed and ing, t becomes
  // ɾ after a vowel, as in wˈAɾᵻd, but stays after n or f, as in wˈɑntɪŋ and lˈIftᵻd.
  for (const auto& c : cases) EXPECT_EQ(c.fn(std::string(c.in)), c.out) << c.in;
  // An empty stem gives no reading, the same as a missing one.
  EXPECT_EQ(suffix_s(std::string()), std::nullopt);
  EXPECT_EQ(suffix_ing(std::nullopt), std::nullopt);
}

TEST(Lexicon, ApplyStress) {
  // Level -2 removes every mark. -1 turns ˈæbˌk into ˌæbk: the old secondary mark goes and the
  // main one drops a step. 0 and 0.5 give an unmarked word a secondary stress, 2 gives it a main
  // stress, and 1 raises a secondary mark to a main one. pst has no vowel to carry a mark and
  // stays as it is.
  struct Case {
    const char* in;
    double level;
    const char* out;
  } cases[] = {
      {"ˈæbˌk", -2, "æbk"},     {"ˈæbˌk", -1, "ˌæbk"},   {"ˈæbˌk", 0, "ˌæbk"},
      {"ˈæbˌk", -0.5, "ˌæbk"},  {"æbk", -1, "æbk"},      {"ˌæb", -0.5, "ˌæb"},
      {"wɑnt", 0.5, "wˌɑnt"},   {"wɑnt", 0, "wˌɑnt"},    {"wɑnt", 2, "wˈɑnt"},
      {"pst", 2, "pst"},        {"pst", 1, "pst"},       {"wˌɑnt", 1, "wˈɑnt"},
      {"wˌɑnt", 0.5, "wˌɑnt"},  {"wˈɑnt", 2, "wˈɑnt"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(apply_stress(std::string(c.in), c.level), c.out) << c.in << " " << c.level;
  }
  EXPECT_EQ(apply_stress(std::nullopt, 2.0), std::nullopt);
  EXPECT_EQ(apply_stress(std::string("ˈæ"), std::nullopt), "ˈæ");
  // The mark moves from the front of the word to just before the vowel; without a vowel it stays
  // where it is.
  EXPECT_EQ(restress("ˈwɑnt"), "wˈɑnt");
  EXPECT_EQ(restress("ˈpst"), "ˈpst");
}

TEST(Lexicon, SmallHelpers) {
  EXPECT_EQ(parent_tag("VBD"), "VERB");
  EXPECT_EQ(parent_tag("NNS"), "NOUN");
  EXPECT_EQ(parent_tag("RBR"), "ADV");
  EXPECT_EQ(parent_tag("JJS"), "ADJ");
  // A tag outside the verb, noun, adverb and adjective groups comes back as it is.
  EXPECT_EQ(parent_tag("RP"), "RP");
  EXPECT_EQ(parent_tag(std::nullopt), std::nullopt);
  // ß has a two-letter capital, so the result can have more characters than the input.
  EXPECT_EQ(capitalize("ßa"), "SSa");
  EXPECT_EQ(capitalize(""), "");
  EXPECT_EQ(drop_end("naïve", 2), "naï");
  // Dropping more characters than there are gives an empty string.
  EXPECT_EQ(drop_end("ab", 5), "");
  // These two match readings in the table of function words: jˈust for used before to, and tu for
  // to.
  EXPECT_EQ(lex().gold_tagged("VBD"), "jˈust");
  EXPECT_EQ(lex().gold_str(), "tu");
  EXPECT_EQ(lex().word(""), std::nullopt);
}

}  // namespace
}  // namespace tvrl_g2p::en::lexicon
