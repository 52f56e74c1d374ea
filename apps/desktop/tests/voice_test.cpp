/*
 * Pins down how a narration voice is chosen, from the parts up: counting visible characters,
 * spotting business words, mapping language and tone to an automatic id, then the order of
 * fallbacks and the text the tone is judged by. The table tests name the failing row through
 * SCOPED_TRACE. The source-text tests build a TempProject and size its deck and script with
 * visible(), so that each lands just on or under a limit.
 */
#include "tavrel/voice.hpp"

#include <gtest/gtest.h>

#include <string>

#include "support/voice_fixture.hpp"

namespace tavrel::voice {
namespace {

using tavrel::testing::SlideDef;
using tavrel::testing::TempProject;

// Characters are counted, not bytes: the four Chinese characters of the last row take 12 bytes in
// UTF-8 and count as 4. The ten Unicode spaces and separators count as 0, just like the ASCII
// ones.
TEST(VoiceText, VisibleCharsCountNonWhiteSpace) {
  struct Case {
    std::string text;
    std::size_t count;
  } cases[] = {{"", 0},
               {" \t\n\r\v\f", 0},
               {"a b", 2},
               {"\u00a0\u1680\u2000\u200a\u2028\u2029\u202f\u205f\u3000\u0085", 0},
               {"\u200b", 1},  // zero width space is not White_Space
               {"营收 增长", 4}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(visible_chars(c.text), c.count);
  }
}

// Case does not matter, and a keyword may sit inside a longer word: "explanation" counts through
// its "plan", while "PLA N", split by a space, does not.
TEST(VoiceText, BusinessKeywords) {
  struct Case {
    std::string text;
    bool business;
  } cases[] = {{"Q3 Revenue", true},  {"explanation", true}, {"营收", true},
               {"売上", true},        {"CUSTOMER", true},    {"QUARTERLY", true},
               {"Hello world", false}, {"", false},          {"PLA N", false},
               {"四半期の結果", true}, {"计划", true},        {"今日の天気", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(is_business_text(c.text), c.business);
  }
}

// Japanese has one id for both tones, so the business flag changes the result for Chinese and
// English alone.
TEST(VoiceText, AutomaticIds) {
  struct Case {
    Lang lang;
    bool business;
    std::string_view id;
  } cases[] = {{Lang::Zh, false, "kokoro:zf_001"},
               {Lang::Zh, true, "kokoro:zm_009"},
               {Lang::En, false, "kokoro:af_heart"},
               {Lang::En, true, "kokoro:am_adam"},
               {Lang::Ja, false, "vv:c30dc15a-0992-4f8d-8bb8-ad3b314e6a6f"},
               {Lang::Ja, true, "vv:c30dc15a-0992-4f8d-8bb8-ad3b314e6a6f"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    EXPECT_EQ(auto_voice_id(c.lang, c.business), c.id);
  }
}

// The order is the slide's own voice, the deck's voice, then the automatic one. Slide 2 has an
// empty entry, which is passed over just like slide 3's missing one.
TEST(VoiceChoice, EffectiveVoiceFallsBackStepByStep) {
  tvrl_project::model::Settings s;
  s.slide_voices = {{"1", "kokoro:am_adam"}, {"2", ""}};
  s.voice_id = "kokoro:af_nicole";
  EXPECT_EQ(effective_voice(s, Lang::En, "", 1), "kokoro:am_adam");
  EXPECT_EQ(effective_voice(s, Lang::En, "", 2), "kokoro:af_nicole");
  EXPECT_EQ(effective_voice(s, Lang::En, "", 3), "kokoro:af_nicole");
  // A deck voice of one engine is handed to slides of every language.
  EXPECT_EQ(effective_voice(s, Lang::Ja, "", 3), "kokoro:af_nicole");
  // With no deck voice left, the text decides: "revenue" is a business word and turns af_heart
  // into am_adam.
  s.voice_id.clear();
  EXPECT_EQ(effective_voice(s, Lang::En, "", 2), "kokoro:af_heart");
  EXPECT_EQ(effective_voice(s, Lang::En, "revenue", 2), "kokoro:am_adam");
  EXPECT_EQ(effective_voice(s, Lang::Zh, "", 3), "kokoro:zf_001");
  // Slide keys are decimal text without padding.
  s.slide_voices = {{"03", "kokoro:am_adam"}};
  EXPECT_EQ(effective_voice(s, Lang::En, "", 3), "kokoro:af_heart");
}

// A space follows every tenth unit, so visible(40) is 44 bytes long with 40 visible characters; a
// limit measured in bytes would give other results. The count equals `n` as long as `unit` is one
// visible character.
std::string visible(std::size_t n, const std::string& unit = "x") {
  std::string s;
  for (std::size_t i = 0; i < n; ++i) {
    s += unit;
    if (i % 10 == 9) s += ' ';
  }
  return s;
}

// The rows sit on both sides of the limits: 40 visible characters for the deck, and 100 for the
// script that is tried when the deck has fewer.
TEST(VoiceChoice, DeckSourceTextPrefersDeckThenScript) {
  struct Case {
    const char* name;
    std::size_t deck_chars;
    std::optional<std::size_t> script_chars;
    const char* source;  // "deck", "script" or ""
  } cases[] = {
      {"40 deck characters are enough", 40, 150, "deck"},
      {"39 deck characters take a 150-character script", 39, 150, "script"},
      {"39 deck characters and a 99-character script give nothing", 39, 99, ""},
      {"a script of exactly 100 characters", 10, 100, "script"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempProject project({SlideDef{{{"title", visible(c.deck_chars, "d")}}}});
    auto& store = project.store();
    const Lang lang = store.meta().settings.lang;
    // Each row sets script_chars, which this dereference relies on.
    ASSERT_TRUE(store.write_story(lang, visible(*c.script_chars, "s")));
    const std::string text = deck_source_text(store, lang);
    if (std::string_view(c.source) == "deck") {
      // The deck's text is checked by its letter and count, leaving its spacing open, whereas a
      // script must come back unchanged.
      EXPECT_NE(text.find('d'), std::string::npos);
      EXPECT_EQ(visible_chars(text), c.deck_chars);
    } else if (std::string_view(c.source) == "script") {
      EXPECT_EQ(text, visible(*c.script_chars, "s"));
    } else {
      EXPECT_EQ(text, "");
      // Nothing to test as business: Chinese gets the calm voice.
      EXPECT_EQ(effective_voice(store.meta().settings, Lang::Zh, text, 1), "kokoro:zf_001");
    }
  }
}

TEST(VoiceChoice, DeckSourceTextWithoutScriptOrDeck) {
  TempProject project({SlideDef{{{"title", "Short"}}}});
  auto& store = project.store();
  // Another language's script does not exist: empty, no failure.
  EXPECT_EQ(deck_source_text(store, Lang::Ja), "");
  // An unreadable deck model counts as empty text.
  std::filesystem::remove(store.root() / "source" / "geometry.json");
  // 120 visible characters clear the script's limit of 100, so getting them back shows that the
  // lost deck model led on to the script instead of failing the call.
  ASSERT_TRUE(store.write_story(store.meta().settings.lang, visible(120)));
  EXPECT_EQ(deck_source_text(store, store.meta().settings.lang), visible(120));
}

}  // namespace
}  // namespace tavrel::voice
