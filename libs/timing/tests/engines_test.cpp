// Word timing with the real phonemizers and engines: the Kokoro stand-in
// models and the VOICEVOX stand-in core.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <string>

#include <nlohmann/json.hpp>

#include "support/standin.hpp"
#include "tvrl_base/fs.hpp"
#include "tvrl_base/unicode.hpp"
#include "tvrl_base/utf8.hpp"
#include "tvrl_binder/estimate.hpp"
#include "tvrl_g2p/en/pipeline.hpp"
#include "tvrl_g2p/zh/phonemize.hpp"
#include "tvrl_timing/timing.hpp"
#include "tvrl_tts/kokoro.hpp"
#include "tvrl_voicevox/voicevox.hpp"

namespace tvrl_timing {
namespace {

namespace fs = std::filesystem;
using tvrl_binder::story::Spoken;

const fs::path kStandinModels = fs::path(TVRL_TTS_STANDIN_DIR) / "models";

constexpr const char* kEnglish = "Quarterly revenue grew steadily and customer retention reached ninety percent.";
constexpr const char* kChinese = "本季度营收稳步增长，客户续约率达到百分之九十。";
constexpr const char* kJapanese = "今期の売上は着実に増加し、顧客の継約率は九十パーセントに達しました。";

// Uses the same filter as the matching itself, so units and words are left out by one rule.
bool has_alnum(std::string_view text) { return !normalize(text).empty(); }

// The words' times against the spans of their units, in order.
void expect_words_on_units(const RealSpeech& speech, const tvrl_g2p::SegmentedPhonemes& ph,
                           const std::vector<tvrl_tts::Timing>& timings, std::uint32_t audio_ms) {
  // Rebuilds the inputs of unit_spans the way the library does: positions come from the full
  // string, and p is that string without white space.
  const std::u32string all = tvrl_base::decode_utf8(ph.phonemes);
  std::u32string p;
  for (char32_t c : all) {
    if (!tvrl_base::is_white_space(c)) p += c;
  }
  auto positions = phoneme_positions(timings, all);
  ASSERT_TRUE(positions);
  auto spans = unit_spans(ph, p, *positions);
  ASSERT_TRUE(spans);
  std::vector<UnitSpan> words;
  for (const auto& s : *spans) {
    // Units that are pure punctuation are dropped, and so are such words below. The k-th remaining
    // word can then be compared with the k-th remaining unit.
    if (has_alnum(s.text)) words.push_back(s);
  }
  std::size_t k = 0;
  std::uint32_t last = 0;
  for (const auto& sentence : speech.sentences) {
    for (const auto& w : sentence.words) {
      // Skipped without advancing k, since its unit is not in the list either.
      if (!has_alnum(w.text)) continue;
      SCOPED_TRACE(w.text);
      ASSERT_LT(k, words.size());
      // Exact equality holds because a word that covers its whole unit starts at the unit's first
      // character and ends at its last, and char_times gives those the unit's own bounds.
      EXPECT_EQ(w.start_ms, to_ms(timings[words[k].first].start));
      EXPECT_EQ(w.end_ms, to_ms(timings[words[k].end - 1].end));
      // Compares with the previous start, so this checks that words begin in order, not that they
      // are free of overlap.
      EXPECT_GE(w.start_ms, last);
      EXPECT_LE(w.end_ms, audio_ms);
      last = w.start_ms;
      ++k;
    }
  }
}

// Checks that timing changed only the times: the sentence split, word split and texts must still
// equal a fresh estimate.
void expect_estimate_texts(const RealSpeech& speech, const Spoken& spoken, Lang lang) {
  const auto estimate = tvrl_binder::estimate::estimated_speech(spoken, lang).sentences;
  // The sizes are asserted, not just expected, because the loops index both lists by the
  // estimate's length.
  ASSERT_EQ(speech.sentences.size(), estimate.size());
  for (std::size_t i = 0; i < estimate.size(); ++i) {
    EXPECT_EQ(speech.sentences[i].text, estimate[i].text);
    ASSERT_EQ(speech.sentences[i].words.size(), estimate[i].words.size());
    for (std::size_t j = 0; j < estimate[i].words.size(); ++j) {
      EXPECT_EQ(speech.sentences[i].words[j].text, estimate[i].words[j].text);
    }
  }
}

TEST(TimingEngines, EnglishThroughKokoro) {
  auto engine = tvrl_tts::kokoro::Kokoro::open(true, kStandinModels, std::nullopt);
  ASSERT_TRUE(engine) << engine.error().display();
  const Spoken spoken{kEnglish, {}};
  // The same ph goes to the engine and to real_speech. Phonemes from anywhere else would not line
  // up with the timings.
  const auto ph = tvrl_g2p::en::phonemize_segments(spoken.tts_text());
  auto out = engine->create(ph.phonemes, "af_heart", {});
  ASSERT_TRUE(out) << out.error().display();
  auto speech = real_speech(spoken, Lang::En, std::span<const tvrl_tts::Timing>(out->timings), ph);
  ASSERT_TRUE(speech);
  EXPECT_EQ(speech->confidence, tvrl_binder::model::Confidence::High);
  expect_estimate_texts(*speech, spoken, Lang::En);
  // The division drops the fraction while to_ms rounds, so a word's end can be one millisecond
  // higher: 24,018 samples are 1000.75 ms, which is 1000 here and 1001 there. The + 1 below allows
  // for that.
  const auto audio_ms = static_cast<std::uint32_t>(out->samples.size() * 1000 / 24000);
  expect_words_on_units(*speech, ph, out->timings, audio_ms + 1);
}

// A models folder with the Chinese stand-in and a vocabulary of every
// phoneme character of the text (and "/" when asked).
fs::path chinese_models(const tvrl_base::TempDir& dir, std::string_view phonemes, bool slash) {
  const fs::path kokoro = dir.path() / "kokoro";
  fs::create_directories(kokoro);
  for (const char* name : {"kokoro-v1.1-zh.onnx", "voices-v1.1-zh.bin"}) {
    fs::copy_file(kStandinModels / "kokoro" / name, kokoro / name);
  }
  // Starts from the built-in vocabulary, so characters it already has keep their ids.
  auto vocab = tvrl_tts::kokoro::parse_vocab(tvrl_tts::kokoro::builtin_vocab_json());
  std::int64_t next = 178;
  for (char32_t c : tvrl_base::decode_utf8(phonemes)) {
    // Leaves "/" out, which is the only difference between the two vocabularies.
    if (c == U'/' && !slash) continue;
    // A repeated character is already present the second time, so it uses up no further id.
    if (!vocab->contains(c)) (*vocab)[c] = next++;
  }
  if (slash && !vocab->contains(U'/')) (*vocab)[U'/'] = next++;
  // next is one past the last id given out, so the ids added here end at 254 or lower.
  EXPECT_LT(next, 256);
  nlohmann::json j = nlohmann::json::object();
  for (const auto& [c, id] : *vocab) j[tvrl_base::encode_utf8(c)] = id;
  // The stream is a temporary: it is flushed and closed at the end of this statement, before an
  // engine opens the folder.
  std::ofstream(kokoro / "config-v1.1-zh.json") << nlohmann::json{{"vocab", j}}.dump();
  return dir.path();
}

// Runs the same text with two vocabularies. Without "/" the engine still produces audio, but no
// timing carries that character, so phoneme_positions finds a mismatch and there is no word
// timing.
TEST(TimingEngines, ChineseThroughKokoroNeedsTheSeparatorInItsVocabulary) {
  const Spoken spoken{kChinese, {}};
  const auto ph = tvrl_g2p::zh::phonemize_segments(spoken.tts_text());
  // If the phonemes held no "/", both rounds would behave alike and the test would show nothing.
  ASSERT_NE(ph.phonemes.find('/'), std::string::npos);
  for (bool slash : {true, false}) {
    SCOPED_TRACE(slash ? "with /" : "without /");
    // Each round has its own folder, declared before the engine so that it outlives it.
    auto dir = tvrl_base::TempDir::create("tvrl-timing-");
    ASSERT_TRUE(dir);
    auto engine = tvrl_tts::kokoro::Kokoro::open(false, chinese_models(*dir, ph.phonemes, slash),
                                                 std::nullopt);
    ASSERT_TRUE(engine) << engine.error().display();
    auto out = engine->create(ph.phonemes, "zf_001", {});
    ASSERT_TRUE(out) << out.error().display();
    auto speech = real_speech(spoken, Lang::Zh, std::span<const tvrl_tts::Timing>(out->timings), ph);
    // Synthesis has already succeeded at this point, so the empty result comes from the timing
    // step alone.
    if (!slash) {
      EXPECT_FALSE(speech);
      continue;
    }
    ASSERT_TRUE(speech);
    expect_estimate_texts(*speech, spoken, Lang::Zh);
    const auto audio_ms = static_cast<std::uint32_t>(out->samples.size() * 1000 / 24000);
    expect_words_on_units(*speech, ph, out->timings, audio_ms + 1);
  }
}

// An audio query of the sample sentence's reading, one mora per kana, with a
// pause mora after each phrase that ends in punctuation.
std::string reading_query() {
  // The phrases hold 4, 5, 6, 4, 5, 7, 12 and 6 kana, 49 moras in all without the two pauses,
  // which is enough for the 34 words.
  const std::vector<std::pair<std::string, bool>> phrases = {
      {"コンキノ", false},       {"ウリアゲワ", false},     {"チャクジツニ", false},
      {"ゾーカシ", true},        {"コキャクノ", false},     {"ケーヤクリツワ", false},
      {"キュージューパーセントニ", false}, {"タッシマシタ", true}};
  nlohmann::json list = nlohmann::json::array();
  for (const auto& [kana, pause] : phrases) {
    nlohmann::json moras = nlohmann::json::array();
    // Small kana and the long vowel mark each count as a mora of their own here, so the mora count
    // is simply the character count.
    for (char32_t c : tvrl_base::decode_utf8(kana)) {
      moras.push_back({{"text", tvrl_base::encode_utf8(c)}, {"consonant", nullptr},
                       {"consonant_length", nullptr}, {"vowel", "a"}, {"vowel_length", 0.1},
                       {"pitch", 5.0}});
    }
    // Stays null for a phrase that has no pause after it.
    nlohmann::json pause_mora = nullptr;
    if (pause) {
      pause_mora = {{"text", "、"}, {"consonant", nullptr}, {"consonant_length", nullptr},
                    {"vowel", "pau"}, {"vowel_length", 0.25}, {"pitch", 0.0}};
    }
    list.push_back({{"moras", moras}, {"accent", 1}, {"pause_mora", pause_mora},
                    {"is_interrogative", false}});
  }
  return nlohmann::json{{"accent_phrases", list}, {"speedScale", 1.0}, {"pitchScale", 0.0},
                        {"intonationScale", 1.0}, {"volumeScale", 1.0}, {"prePhonemeLength", 0.1},
                        {"postPhonemeLength", 0.1}, {"outputSamplingRate", 24000},
                        {"outputStereo", false}, {"kana", ""}}
      .dump();
}

// The stand-in's own query has one mora per character and the punctuation as
// pause moras: the estimate counts "、" and "。" as words, so 34 words meet 32
// moras and timing falls back. With the moras of the real reading, the words
// follow each other on the moras.
TEST(TimingEngines, JapaneseThroughVoicevox) {
  tvrl_voicevox::testing::Standin standin;
  const auto model = standin.model(
      "0.vvm", tvrl_voicevox::testing::metas("c30dc15a-0992-4f8d-8bb8-ad3b314e6a6f",
                                             {{11, "ノーマル", "talk"}}));
  auto engine = tvrl_voicevox::Voicevox::open(standin.paths({model}), 0);
  ASSERT_TRUE(engine) << engine.error().display();
  const Spoken spoken{kJapanese, {}};
  // Runs query, synthesis and timing in one go. Engine failures are recorded by the EXPECT lines,
  // while a missing timing only returns nullopt, so the caller can expect that outcome without
  // hiding a broken engine. ASSERT cannot be used here because the lambda returns a value.
  auto speak = [&]() -> std::optional<std::pair<RealSpeech, std::vector<tvrl_voicevox::MoraTiming>>> {
    auto query = engine->audio_query(spoken.tts_text(), 11);
    EXPECT_TRUE(query);
    if (!query) return std::nullopt;
    query->set_speed(1.0f);
    auto out = engine->synthesize(*query, 11);
    EXPECT_TRUE(out);
    if (!out) return std::nullopt;
    // The mora route does not read the phonemes, so an empty value will do.
    auto speech = real_speech(spoken, Lang::Ja,
                              std::span<const tvrl_voicevox::MoraTiming>(out->timings),
                              tvrl_g2p::SegmentedPhonemes{});
    if (!speech) return std::nullopt;
    // The timings are moved out only after real_speech has read them through the span.
    return std::pair{std::move(*speech), std::move(out->timings)};
  };
  EXPECT_FALSE(speak());

  // The engine stays open; only the query it is given changes between the two calls.
  standin.set("QUERY", reading_query());
  auto result = speak();
  ASSERT_TRUE(result);
  const auto& [speech, timings] = *result;
  expect_estimate_texts(speech, spoken, Lang::Ja);
  // Word times must be exact mora boundaries, so every allowed start and end is collected, with
  // pauses left out.
  std::set<std::uint32_t> starts;
  std::set<std::uint32_t> ends;
  for (const auto& m : timings) {
    if (m.pause) continue;
    starts.insert(to_ms(m.start));
    ends.insert(to_ms(m.end));
  }
  std::uint32_t previous_end = 0;
  for (const auto& w : speech.sentences[0].words) {
    SCOPED_TRACE(w.text);
    EXPECT_TRUE(starts.contains(w.start_ms));
    EXPECT_TRUE(ends.contains(w.end_ms));
    // Each character weighs 1, so word i takes the single mora i x 49 / 34, rounded down: 0, 1, 2,
    // then 4. The index grows with every word, so no two words share a mora; mora 3 is simply
    // passed over.
    EXPECT_GE(w.start_ms, previous_end);
    EXPECT_GT(w.end_ms, w.start_ms);
    previous_end = w.end_ms;
  }
}

}  // namespace
}  // namespace tvrl_timing
