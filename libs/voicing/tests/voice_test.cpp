/*
 * Checks how a narration voice is chosen, listed, sampled and stored for a slide deck. The later
 * tests build on the earlier rules: deck_source_text measures its limits in visible characters,
 * its text is tested for business words, and effective_voice falls back to the resulting automatic
 * voice when neither slide nor deck names one. The pinning tests combine these rules with chapter
 * starts, narrator lists and group boundaries, then read the outcome back from a temporary
 * project's store. Tests that expect the speech engines to answer construct a SpeechEnv first and
 * keep it alive during the calls.
 */
#include "tvrl_voicing/voice.hpp"

#include <gtest/gtest.h>
#include <atomic>
#include <map>
#include <string>
#include <thread>

#include "tvrl_base/hash.hpp"
#include "tvrl_host/model_slot.hpp"

#include "support/voice_fixture.hpp"

namespace tavrel::voice {
namespace {

using tavrel::synthesize::testing::SlideDef;
using tavrel::synthesize::testing::TempProject;

TEST(VoiceText, VisibleCharsCountNonWhiteSpace) {
  struct Case {
    std::string text;
    // Counted in characters, not bytes: the four Chinese characters of the last case take three
    // UTF-8 bytes each but count as 4, and the space between them adds nothing.
    std::size_t count;
  } cases[] = {{"", 0},         {" \t\n\r\v\f", 0},
               {"a b", 2},      {"\u00a0\u1680\u2000\u200a\u2028\u2029\u202f\u205f\u3000\u0085", 0},
               {"\u200b", 1},  // zero width space is not White_Space
               {"营收 增长", 4}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(visible_chars(c.text), c.count);
  }
}

// Matching ignores case and looks inside words: "explanation" qualifies although it is no business
// word as a whole, because it contains "plan", while the space in "PLA N" breaks the match.
// Chinese and Japanese keywords are found without word separators around them.
TEST(VoiceText, BusinessKeywords) {
  struct Case {
    std::string text;
    bool business;
  } cases[] = {{"Q3 Revenue", true}, {"explanation", true},  {"营收", true},         {"売上", true},
               {"CUSTOMER", true},   {"QUARTERLY", true},    {"Hello world", false}, {"", false},
               {"PLA N", false},     {"四半期の結果", true}, {"计划", true},         {"今日の天気", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(is_business_text(c.text), c.business);
  }
}

// Chinese and English have separate calm and business voices. Japanese has one automatic voice, so
// both flag values must give the same id.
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

TEST(VoiceChoice, EffectiveVoiceFallsBackStepByStep) {
  tvrl_project::model::Settings s;
  // The entry for slide 2 is present but empty. It has to act like a missing entry, so slides 2
  // and 3 both fall through to the deck voice.
  s.slide_voices = {{"1", "kokoro:am_adam"}, {"2", ""}};
  s.voice_id = "kokoro:af_nicole";
  EXPECT_EQ(effective_voice(s, Lang::En, "", 1), "kokoro:am_adam");
  EXPECT_EQ(effective_voice(s, Lang::En, "", 2), "kokoro:af_nicole");
  EXPECT_EQ(effective_voice(s, Lang::En, "", 3), "kokoro:af_nicole");
  // A deck voice of one engine is handed to slides of every language.
  EXPECT_EQ(effective_voice(s, Lang::Ja, "", 3), "kokoro:af_nicole");
  // With the deck voice gone, the last step is reached: the automatic voice, which depends on the
  // language and on whether the text passed in is business text.
  s.voice_id.clear();
  EXPECT_EQ(effective_voice(s, Lang::En, "", 2), "kokoro:af_heart");
  EXPECT_EQ(effective_voice(s, Lang::En, "revenue", 2), "kokoro:am_adam");
  EXPECT_EQ(effective_voice(s, Lang::Zh, "", 3), "kokoro:zf_001");
  // Slide keys are decimal text without padding.
  s.slide_voices = {{"03", "kokoro:am_adam"}};
  EXPECT_EQ(effective_voice(s, Lang::En, "", 3), "kokoro:af_heart");
}

// Builds n units with a space after every tenth, so the raw length exceeds the visible count.
// visible(39) is 42 characters long and visible(99) is 108, which means a limit check that counted
// spaces would wrongly accept both. When n is a multiple of 10 the string ends in a space.
std::string visible(std::size_t n, const std::string& unit = "x") {
  std::string s;
  for (std::size_t i = 0; i < n; ++i) {
    s += unit;
    if (i % 10 == 9) s += ' ';
  }
  return s;
}

TEST(VoiceChoice, DeckSourceTextPrefersDeckThenScript) {
  struct Case {
    const char* name;
    std::size_t deck_chars;
    // A new case must set this, because the loop dereferences it without a check.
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
    // The deck is written with "d" and the script with "s", so the letters in the result show
    // which source was taken.
    TempProject project({SlideDef{{{"title", visible(c.deck_chars, "d")}}}});
    auto& store = project.store();
    const Lang lang = store.meta().settings.lang;
    ASSERT_TRUE(store.write_story(lang, visible(*c.script_chars, "s")));
    const std::string text = deck_source_text(store, lang);
    if (std::string_view(c.source) == "deck") {
      EXPECT_NE(text.find('d'), std::string::npos);
      // The deck text is compared by visible count, which leaves the white space between its
      // pieces open. The script, in the next branch, must come back unchanged, including its
      // trailing space.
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
  // Five visible characters are far below the 40 a deck needs, so the result depends on the script
  // in both halves of the test.
  TempProject project({SlideDef{{{"title", "Short"}}}});
  auto& store = project.store();
  // Another language's script does not exist: empty, no failure.
  EXPECT_EQ(deck_source_text(store, Lang::Ja), "");
  // An unreadable deck model counts as empty text.
  std::filesystem::remove(store.root() / "source" / "geometry.json");
  ASSERT_TRUE(store.write_story(store.meta().settings.lang, visible(120)));
  EXPECT_EQ(deck_source_text(store, store.meta().settings.lang), visible(120));
}

// ---- catalogue and audition ----

using tavrel::sidecars::testing::ScopedEnv;
using tavrel::synthesize::testing::SpeechEnv;

TEST(VoiceCatalog, ListsTheEngineVoices) {
  SpeechEnv env;
  tvrl_project::model::Settings settings;
  settings.slide_voices = {{"3", "kokoro:am_adam"}};
  auto en = catalog(Lang::En, settings, "");
  ASSERT_TRUE(en) << en.error().text();
  const auto j = to_json(*en);
  // Comparing the dumped text also fixes the key order and requires an explicit null credit for a
  // voice that needs no attribution.
  EXPECT_EQ(j["options"][0].dump(), R"({"id":"kokoro:af_heart","label":"af_heart","credit":null})");
  EXPECT_EQ(j["current"], "");
  EXPECT_EQ(j["auto"], "kokoro:af_heart");
  EXPECT_EQ(j["overrides"].dump(), R"({"3":"kokoro:am_adam"})");
  std::vector<std::string> keys;
  // The expected order is not alphabetical, so the JSON type has to keep insertion order; one that
  // sorts its keys would put "auto" first.
  for (auto it = j.begin(); it != j.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"options", "current", "auto", "overrides"}));

  // The third argument is the deck text. It contains a business word, so the automatic id changes
  // to zm_009, while the option list does not depend on it.
  auto zh = catalog(Lang::Zh, settings, "营收");
  ASSERT_TRUE(zh);
  EXPECT_EQ(zh->options, (std::vector<VoiceOption>{{"kokoro:zf_001", "zf_001", std::nullopt},
                                                   {"kokoro:zm_009", "zm_009", std::nullopt}}));
  EXPECT_EQ(zh->auto_id, "kokoro:zm_009");

  auto ja = catalog(Lang::Ja, settings, "");
  ASSERT_TRUE(ja) << ja.error().text();
  // Stops the test before the two indexed reads below could run past the end of the list.
  ASSERT_GE(ja->options.size(), 2u);
  // A VOICEVOX option joins speaker and style in its label, and its credit names the speaker
  // alone, so two styles of one speaker share a credit.
  EXPECT_EQ(ja->options[0], (VoiceOption{"vv:2", "玄野武宏 · ノーマル", "VOICEVOX:玄野武宏"}));
  EXPECT_EQ(ja->options[1], (VoiceOption{"vv:3", "玄野武宏 · 喜び", "VOICEVOX:玄野武宏"}));
  EXPECT_EQ(ja->auto_id, "vv:c30dc15a-0992-4f8d-8bb8-ad3b314e6a6f");
}

TEST(VoiceCatalog, FailuresAndTheModelSlot) {
  {
    // With none of the three variables set there is no place to look for models. The block ends
    // before SpeechEnv is constructed, so these overrides do not overlap with its setup.
    ScopedEnv models("TVRL_MODELS", std::nullopt);
    ScopedEnv xdg("XDG_DATA_HOME", std::nullopt);
    ScopedEnv home("HOME", std::nullopt);
    auto c = catalog(Lang::En, {}, "");
    ASSERT_FALSE(c);
    EXPECT_EQ(c.error().message_key, "error.models.missing");
    EXPECT_EQ(c.error().detail, "");
  }
  SpeechEnv env;
  // Two different failures are told apart: absent libraries are reported with the missing runtime
  // as detail, broken ones as a speech failure with its own code.
  env.drop_voicevox_libs();
  auto missing = catalog(Lang::Ja, {}, "");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().detail, "voicevox runtime");
  env.break_voicevox_libs();
  auto broken = catalog(Lang::Ja, {}, "");
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error().code, "E403");
  EXPECT_EQ(broken.error().message_key, "error.tts.failed");

  // The catalogue does not wait for the model slot.
  std::lock_guard held(tavrel::translate::MODEL_GATE);
  EXPECT_TRUE(catalog(Lang::En, {}, ""));
}

TEST(VoiceAudition, SpeaksTheSampleSentence) {
  SpeechEnv env;
  const auto in = sample_input(Lang::En);
  // Real slides are numbered from 1, so 0 belongs to no slide of a deck.
  EXPECT_EQ(in.slide, 0u);
  EXPECT_EQ(in.story_hash, std::string(64, '0'));
  EXPECT_EQ(in.plan.template_, "data_focus_v1");
  EXPECT_TRUE(in.plan.actions.empty());
  EXPECT_TRUE(in.spoken.directives.empty());
  auto a = audition(in, "kokoro:af_heart");
  ASSERT_TRUE(a) << a.error().text();
  // The reported voice is the id without its "kokoro:" engine prefix.
  EXPECT_EQ(a->voice, "af_heart");
  EXPECT_EQ(a->sample_text, "Quarterly revenue grew steadily and customer retention reached ninety percent.");
  const std::string prefix = "data:audio/wav;base64,";
  ASSERT_TRUE(a->audio_url.starts_with(prefix));
  auto wav = tvrl_base::base64_decode(std::string_view(a->audio_url).substr(prefix.size()));
  ASSERT_TRUE(wav);
  // 44 bytes is the size of a plain PCM WAV header, and the checks below index into it up to byte
  // 34.
  ASSERT_GE(wav->size(), 44u);
  EXPECT_EQ(wav->substr(0, 4), "RIFF");
  EXPECT_EQ(wav->substr(8, 4), "WAVE");
  // Bytes 24 and 25 are the low half of the little-endian sample rate. 24000 is 0x5DC0, stored as
  // C0 5D, and 0x5D << 8 | 0xC0 gives it back. The casts matter: where char is signed, 0xC0 would
  // turn negative and spoil the result.
  EXPECT_EQ(static_cast<unsigned char>((*wav)[24]) | static_cast<unsigned char>((*wav)[25]) << 8,
            24000 & 0xFFFF);
  EXPECT_EQ((*wav)[22], 1);   // mono
  EXPECT_EQ((*wav)[34], 16);  // 16-bit
  const auto j = to_json(*a);
  std::vector<std::string> keys;
  for (auto it = j.begin(); it != j.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"audio_url", "voice", "sample_text"}));

  // A VOICEVOX id on English speaks the English default and says so.
  auto other = audition(in, "vv:2");
  ASSERT_TRUE(other);
  EXPECT_EQ(other->voice, "am_adam");  // the sample sentence is business text
  EXPECT_EQ(sample_input(Lang::Ja).spoken.text,
            "今期の売上は着実に増加し、顧客の継約率は九十パーセントに達しました。");
  EXPECT_EQ(sample_input(Lang::Zh).spoken.text, "本季度营收稳步增长，客户续约率达到百分之九十。");
}

// Expected boundaries follow from equal shares, with larger groups first: 14 sections for 3
// narrators split 5, 5, 4. A boundary then moves to a chapter start at most 1 away, if at least 3
// sections remain for each group. With 9 sections and 3 narrators, moving the first boundary from
// 3 to 4 would leave 5 sections for two groups that need 6, so it stays.
TEST(VoiceGroups, BoundariesMoveToChapterStarts) {
  struct Case {
    const char* name;
    std::size_t sections;
    // An upper limit, not the group count, which is the smallest of narrators, sections / 3 and 5,
    // but at least 1. For 40 sections and 9 narrators that is min(9, 13, 5) = 5 groups of 8.
    std::size_t narrators;
    // Zero-based indexes of the sections that open a chapter.
    std::vector<std::size_t> chapters;
    // Holds both ends, so n groups give n + 1 entries and group g runs from entry g up to, but not
    // including, entry g + 1. No sections still give one group, an empty one.
    std::vector<std::size_t> boundaries;
  } cases[] = {
      {"twelve sections, three narrators", 12, 3, {}, {0, 4, 8, 12}},
      {"a chapter within 1 of the first boundary", 12, 3, {5}, {0, 5, 8, 12}},
      {"equally close chapters: the earliest", 12, 3, {3, 5}, {0, 3, 8, 12}},
      {"a chapter 2 away does not qualify", 12, 3, {6}, {0, 4, 8, 12}},
      {"a chapter leaving fewer than 3 sections before it", 7, 2, {2, 4}, {0, 4, 7}},
      {"a chapter at the last place that leaves 3 per later group", 12, 3, {9}, {0, 4, 9, 12}},
      {"chapters leaving too few sections after them", 9, 3, {4, 7}, {0, 3, 6, 9}},
      {"uneven ideal sizes", 14, 3, {}, {0, 5, 10, 14}},
      {"five sections: one group", 5, 3, {1}, {0, 5}},
      {"one narrator: one group", 12, 1, {4}, {0, 12}},
      {"at most five groups", 40, 9, {}, {0, 8, 16, 24, 32, 40}},
      {"no sections", 0, 3, {}, {0, 0}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(group_boundaries(c.sections, c.narrators, c.chapters), c.boundaries);
  }
}

// ---- pinning ----

std::vector<SlideDef> long_slides(std::size_t count) {
  // The sentence holds no business word, so the automatic English voice for these decks is
  // af_heart rather than am_adam.
  return tavrel::synthesize::testing::plain_slides(count, "This body text is long enough to count");
}

std::string project_json(const TempProject& p) {
  // The raw file text lets a test show that a call left the stored project unchanged, including
  // fields it does not check by name.
  return tvrl_base::read_file(p.root() / "project.json").value();
}

TEST(VoicePin, ADeckVoiceWithoutSlideVoicesIsKept) {
  SpeechEnv env;
  for (const char* tmpl : {"data_focus_v1", "education_warm_v1"}) {
    SCOPED_TRACE(tmpl);
    TempProject project(long_slides(12), tmpl);
    ASSERT_TRUE(project.store().set_voice_id("kokoro:af_nicole"));
    const std::string before = project_json(project);
    auto r = pin_deck_voice(project.store(), project.store().meta().settings.lang);
    // The result has two layers: r itself tells whether the call failed, and the optional inside
    // it tells whether a voice was pinned. An empty optional is a normal outcome.
    ASSERT_TRUE(r);
    EXPECT_FALSE(*r);
    EXPECT_EQ(project_json(project), before);
  }
}

TEST(VoicePin, EmptyDeckTextPinsNothing) {
  SpeechEnv env;
  // One character short of both limits: 39 of 40 for the deck here and 99 of 100 for the script
  // below.
  TempProject project({SlideDef{{{"title", visible(39, "d")}}}});
  auto& store = project.store();
  ASSERT_TRUE(store.write_story(store.meta().settings.lang, visible(99)));
  auto r = pin_deck_voice(store, store.meta().settings.lang);
  ASSERT_TRUE(r);
  EXPECT_FALSE(*r);
  EXPECT_EQ(store.meta().settings.voice_id, "");
}

TEST(VoicePin, NonWarmBusinessDeckGetsTheAutomaticVoice) {
  SpeechEnv env;
  // The title has 7 visible characters and the body 39, punctuation included. Together they make
  // 46 and pass the limit of 40, which the body alone would miss by one.
  TempProject project(
      {SlideDef{{{"title", "本季度营收报告"},
                 {"", "本季度营收稳步增长，客户续约率达到百分之九十，成本持续下降，利润创下历史新高。"}}}});
  auto& store = project.store();
  auto r = pin_deck_voice(store, Lang::Zh);
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, "kokoro:zm_009");
  EXPECT_EQ(store.meta().settings.voice_id, "kokoro:zm_009");
  EXPECT_TRUE(store.meta().settings.slide_voices.empty());
}

TEST(VoicePin, WarmDeckIsCutIntoNarratorGroups) {
  SpeechEnv env;
  TempProject project(long_slides(12), "education_warm_v1");
  auto& store = project.store();
  const Lang lang = store.meta().settings.lang;
  // The expected voice ids below are English ones, so another default language must stop the test
  // here.
  ASSERT_EQ(lang, Lang::En);
  auto r = pin_deck_voice(store, lang);
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(*r, "kokoro:af_heart");
  std::map<std::string, std::string> expected;
  // Twelve sections and three narrators give the boundaries 0, 4, 8, 12. Section index 4 is slide
  // 5, hence the ranges 5 to 8 and 9 to 12. Slides 1 to 4 get no entry because the deck voice
  // already covers them.
  for (int s = 5; s <= 8; ++s) expected[std::to_string(s)] = "kokoro:am_michael";
  for (int s = 9; s <= 12; ++s) expected[std::to_string(s)] = "kokoro:af_nicole";
  EXPECT_EQ(store.meta().settings.slide_voices, expected);

  // Idempotent: 3 distinct slide voices are within min(12 / 3, 5).
  const std::string before = project_json(project);
  auto again = pin_deck_voice(store, lang);
  ASSERT_TRUE(again);
  EXPECT_FALSE(*again);
  EXPECT_EQ(project_json(project), before);
}

TEST(VoicePin, WarmDeckGroupsMoveToAChapter) {
  SpeechEnv env;
  auto slides = long_slides(12);
  // Slide 5 is a chapter title slide: section index 5 (slide 6) opens the chapter.
  slides[4] = SlideDef{
      {{"title", "A long chapter title that runs on"}, {"subtitle", "And a long subtitle under it"}}};
  TempProject project(slides, "education_warm_v1");
  auto& store = project.store();
  auto r = pin_deck_voice(store, Lang::En);
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(*r, "kokoro:af_heart");
  std::map<std::string, std::string> expected;
  // The chapter start 5 lies 1 away from the even boundary 4, so the first boundary moves there
  // and the second stays at 8. The chapter's title slide itself remains with the first narrator.
  for (int s = 6; s <= 8; ++s) expected[std::to_string(s)] = "kokoro:am_michael";
  for (int s = 9; s <= 12; ++s) expected[std::to_string(s)] = "kokoro:af_nicole";
  EXPECT_EQ(store.meta().settings.slide_voices, expected);
}

// 5 / 3 rounds down to one group, so there is no second narrator and nothing to store per slide.
TEST(VoicePin, SmallWarmDeckStoresOnlyTheDeckVoice) {
  SpeechEnv env;
  TempProject project(long_slides(5), "education_warm_v1");
  auto& store = project.store();
  auto r = pin_deck_voice(store, store.meta().settings.lang);
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, "kokoro:af_heart");
  EXPECT_TRUE(store.meta().settings.slide_voices.empty());
}

TEST(VoicePin, TooVariedSlideVoicesAreRegrouped) {
  SpeechEnv env;
  TempProject project(long_slides(6), "education_warm_v1");
  auto& store = project.store();
  ASSERT_TRUE(store.set_voice_id("kokoro:af_heart"));
  // Three different slide voices exceed the limit for six slides, min(6 / 3, 5) = 2, so an
  // existing deck voice does not prevent regrouping here. The new groups replace these entries,
  // and slides 1 to 3 end up with none.
  ASSERT_TRUE(store.set_slide_voice(1, "kokoro:am_adam"));
  ASSERT_TRUE(store.set_slide_voice(2, "kokoro:af_nicole"));
  ASSERT_TRUE(store.set_slide_voice(3, "kokoro:am_michael"));
  auto r = pin_deck_voice(store, store.meta().settings.lang);
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(*r, "kokoro:af_heart");
  // Two groups of three: the second narrator for slides 4 to 6.
  EXPECT_EQ(store.meta().settings.slide_voices,
            (std::map<std::string, std::string>{
                {"4", "kokoro:am_michael"}, {"5", "kokoro:am_michael"}, {"6", "kokoro:am_michael"}}));
}

TEST(VoicePin, ChapterStartsFromTheDeck) {
  SpeechEnv env;
  auto slides = long_slides(4);
  slides[1] = SlideDef{
      {{"title", "A long chapter title that runs on"}, {"subtitle", "And a long subtitle under it"}}};
  // The same slide is tried both ways: a title and subtitle alone make it a chapter title slide,
  // and adding a picture takes that status away.
  for (bool picture : {false, true}) {
    SCOPED_TRACE(picture ? "with a picture" : "title and subtitle only");
    slides[1].picture = picture;
    TempProject project(slides);
    auto& store = project.store();
    const auto parsed =
        tvrl_binder::story::parse(store.read_story(store.meta().settings.lang).value().value());
    // One section per slide is what lets the expected section index be worked out from the slide's
    // position.
    ASSERT_EQ(parsed.sections.size(), 4u);
    // Slide 2 is the chapter's title slide: section 2 (slide 3) opens the chapter.
    EXPECT_EQ(chapter_starts(store, parsed.sections),
              picture ? std::vector<std::size_t>{} : std::vector<std::size_t>{2});
  }
}

TEST(VoicePin, JapaneseNarratorsFromTheCatalogue) {
  SpeechEnv env;
  auto cat = catalog(Lang::Ja, {}, "");
  ASSERT_TRUE(cat);
  // The automatic voice comes first, followed by style ids from the catalogue. Five entries match
  // the maximum of five groups, and the business flag changes the last two.
  EXPECT_EQ(narrators(Lang::Ja, false, *cat),
            (std::vector<std::string>{"vv:c30dc15a-0992-4f8d-8bb8-ad3b314e6a6f", "vv:2", "vv:12", "vv:14",
                                      "vv:22"}));
  EXPECT_EQ(narrators(Lang::Ja, true, *cat),
            (std::vector<std::string>{"vv:c30dc15a-0992-4f8d-8bb8-ad3b314e6a6f", "vv:2", "vv:12", "vv:32",
                                      "vv:42"}));
}

TEST(VoicePin, FailingCatalogueStoresTheAutomaticVoice) {
  SpeechEnv env;
  env.drop_voicevox_libs();
  // Twelve slides in the warm template would normally be cut into narrator groups. Here both the
  // VOICEVOX libraries and a Japanese script are absent, and the call must still succeed with one
  // deck voice and no slide entries.
  TempProject project(long_slides(12), "education_warm_v1");
  auto& store = project.store();
  auto r = pin_deck_voice(store, Lang::Ja);
  ASSERT_TRUE(r);
  // The Japanese script does not exist: the automatic voice.
  EXPECT_EQ(*r, "vv:c30dc15a-0992-4f8d-8bb8-ad3b314e6a6f");
  EXPECT_TRUE(store.meta().settings.slide_voices.empty());
}

}  // namespace
}  // namespace tavrel::voice
