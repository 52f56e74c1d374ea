/*
 * Runs Kokoro::create from phoneme text to samples and timings on small test models whose output
 * can be worked out by hand. Peak amplitude reveals which style row and speed reached the model,
 * and sample counts reveal the durations. The KokoroCreate tests share one engine, so they also
 * depend on a call leaving it usable for the next; the KokoroEngines tests load models of their
 * own. Options from plain() show the model's raw output, while default options add trimming and
 * pauses.
 */
#include "tvrl_tts/kokoro.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <thread>

#include "support/standin.hpp"
#include "tvrl_tts/chunk.hpp"
#include "tvrl_tts/silence.hpp"

namespace tvrl_tts::kokoro {
namespace {

using testing::kHop;
using testing::model;

// Uses EXPECT because ASSERT cannot be used in a function that returns a value; the message is
// printed before value() is taken from a failed load.
Kokoro engine(const std::string& name, std::optional<Vocab> vocab = std::nullopt) {
  auto k = Kokoro::load(model(name), testing::kEnglishVoices, std::move(vocab), std::nullopt);
  EXPECT_TRUE(k.ok()) << k.error().display();
  return std::move(k).value();
}

// Turns off trimming and both pauses, so that sample counts and amplitudes come from the model
// alone.
CreateOptions plain(float speed = 1.0f) {
  CreateOptions o;
  o.trim = false;
  o.sentence_pause = 0;
  o.clause_pause = 0;
  o.speed = speed;
  return o;
}

// Largest absolute sample, or 0 for empty audio.
float peak(const std::vector<float>& s) {
  float p = 0;
  for (float x : s) p = std::max(p, std::fabs(x));
  return p;
}

std::string repeat(std::string_view s, std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out += s;
  return out;
}

// About 70 words of "hɛlˈoʊ wˈɜːld": 13 characters each.
const std::string kLong = repeat("hɛlˈoʊ wˈɜːld, ", 24) + "hɛlˈoʊ. " + repeat("wˈɜːld hɛlˈoʊ ", 30) + "ɛnd.";

// Loads the engine once for the whole suite, since the tests need nothing but create from it. The
// pointer is reset after the delete so that it does not dangle.
class KokoroCreate : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { base_ = new Kokoro(engine("tokens")); }
  static void TearDownTestSuite() {
    delete base_;
    base_ = nullptr;
  }
  static Kokoro* base_;
};
Kokoro* KokoroCreate::base_ = nullptr;

TEST_F(KokoroCreate, InputRefusals) {
  const std::string unknown_chunk = repeat("\u0436", 300);
  struct Case {
    const char* name;
    std::string text;
    std::string voice;
    float speed;
    std::string display;
  };
  // NaN compares false with both limits, so it has a row of its own. The last text has 300 + 1 +
  // 300 characters and is split in two: one chunk with known phonemes does not make up for another
  // with none, and the message quotes just the failing chunk.
  const Case cases[] = {
      {"slow", "a", "af_heart", 0.49f, "input: speed should be between 0.5 and 2.0, got 0.49"},
      {"fast", "a", "af_heart", 3.0f, "input: speed should be between 0.5 and 2.0, got 3"},
      {"NaN", "a", "af_heart", std::nanf(""), "input: speed should be between 0.5 and 2.0, got NaN"},
      {"blank", " \t \u3000 ", "af_heart", 1.0f, "input: nothing to synthesize in \"\""},
      {"unknown voice", "a", "x", 1.0f, "unknown voice x"},
      {"one chunk unknown", repeat("a", 299) + ". " + unknown_chunk, "af_heart", 1.0f,
       "input: no phonemes of \"" + unknown_chunk + "\" are in the model vocabulary"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = base_->create(c.text, c.voice, plain(c.speed));
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().display(), c.display);
  }
  // Both limits are themselves allowed. The expected peaks are 0.25 and 1.0, which floats hold
  // exactly, so plain equality works.
  for (float speed : {0.5f, 2.0f}) {
    SCOPED_TRACE(speed);
    auto r = base_->create("a", "af_heart", plain(speed));
    ASSERT_TRUE(r.ok()) << r.error().display();
    EXPECT_EQ(peak(r->samples), 0.5f * speed);  // the amplitude follows the speed
  }
}

TEST_F(KokoroCreate, TimingsFromTheDurationTable) {
  // Tokens 0, 43, 16, 44, 4, 46, 0 last 1 2 2 3 2 2 1 units: the durations are
  // measured, not estimated.
  auto r = base_->create("a b.d", "af_heart", plain());
  ASSERT_TRUE(r.ok()) << r.error().display();
  EXPECT_EQ(r->samples.size(), 13u * kHop);
  // Running sums of the durations: 1, 1 + 2, 3 + 2 and so on up to 13. Character i spans ends[i]
  // to ends[i + 1], so "a" runs from unit 1 to unit 3. The padding token at each end takes one
  // unit and gets no timing.
  const std::int64_t ends[] = {1, 3, 5, 8, 10, 12, 13};
  const char32_t chars[] = {U'a', U' ', U'b', U'.', U'd'};
  ASSERT_EQ(r->timings.size(), 5u);
  for (std::size_t i = 0; i < 5; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(r->timings[i], (Timing{static_cast<double>(ends[i] * kHop) / 24000,
                                     static_cast<double>(ends[i + 1] * kHop) / 24000, chars[i]}));
  }
  // Characters outside the vocabulary are dropped before the tokens are made.
  auto filtered = base_->create("a \u0436b.d", "af_heart", plain());
  ASSERT_TRUE(filtered.ok());
  EXPECT_EQ(filtered->timings, r->timings);
}

TEST_F(KokoroCreate, StyleRowByPhonemeCount) {
  struct Case {
    const char* voice;
    std::string text;
    float amplitude;
  };
  // The amplitude tells which row was picked. Six phonemes give 6/1000 with rows510, but with
  // rows3 they are beyond the table and get its last value, 3/10. The stress mark counts as a
  // phoneme, which makes "hɛlˈoʊ" six.
  const Case cases[] = {
      {"rows510", "hɛlˈoʊ", static_cast<float>(6 / 1000.0)},
      {"rows510", "a", static_cast<float>(1 / 1000.0)},
      {"rows510", repeat("a", 509), static_cast<float>(509 / 1000.0)},
      {"rows3", "hɛlˈoʊ", static_cast<float>(3 / 10.0)},
      {"rows3", "ab", static_cast<float>(2 / 10.0)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.voice + std::string(" ") + c.text);
    auto r = base_->create(c.text, c.voice, plain());
    ASSERT_TRUE(r.ok()) << r.error().display();
    EXPECT_EQ(peak(r->samples), c.amplitude);
  }
}

TEST(KokoroEngines, WithoutOrWithZeroDurations) {
  // A model without durations still gives audio; the timings are then empty rather than estimated.
  Kokoro none = engine("no_gather");
  auto r = none.create(kLong, "af_heart", {});
  ASSERT_TRUE(r.ok()) << r.error().display();
  EXPECT_FALSE(r->samples.empty());
  EXPECT_TRUE(r->timings.empty());

  Kokoro zero = engine("zero_durations");
  const std::string two = repeat("a", 300) + ". " + repeat("b", 300);
  auto z = zero.create(two, "af_heart", plain());
  ASSERT_TRUE(z.ok()) << z.error().display();
  ASSERT_EQ(z->samples.size(), 2u * 4800u);
  // With zero durations each timing collapses to the start of its chunk: 0 for the first 301, the
  // period included, and 4800 / 24000 = 0.2 seconds for the 300 of the second.
  ASSERT_EQ(z->timings.size(), 601u);  // 301 and 300 phonemes
  for (std::size_t i = 0; i < z->timings.size(); ++i) {
    const double at = i < 301 ? 0.0 : 4800.0 / 24000;
    ASSERT_EQ(z->timings[i].start, at) << i;
    ASSERT_EQ(z->timings[i].end, at) << i;
  }
}

TEST(KokoroEngines, TrimmedChunksJoinWithPauses) {
  Kokoro none = engine("no_gather");  // no timings: the pause step leaves the audio alone
  const auto chunks = chunk::split_phonemes(kLong, kChunkSize);
  ASSERT_EQ(chunks.size(), 2u);
  ASSERT_EQ(chunks[0].back(), '.');
  // Rebuilds the expected audio by hand: each chunk is synthesized raw, cut to its trim range and
  // appended.
  std::vector<float> expected;
  for (std::size_t k = 0; k < chunks.size(); ++k) {
    auto raw = none.create(chunks[k], "af_heart", plain());
    ASSERT_TRUE(raw.ok());
    const auto [a, b] = silence::trim_range(raw->samples);
    ASSERT_LT(b, raw->samples.size());  // the closing pads are trimmed
    expected.insert(expected.end(), raw->samples.begin() + a, raw->samples.begin() + b);
    // 6000 zeros are 0.25 seconds at 24000 samples per second, the pause after a chunk ending in a
    // period. None follows the last chunk.
    if (k == 0) expected.resize(expected.size() + 6000, 0.0f);
  }
  auto joined = none.create(kLong, "af_heart", {});
  ASSERT_TRUE(joined.ok());
  EXPECT_EQ(joined->samples, expected);
}

TEST_F(KokoroCreate, TimingsAcrossChunksNeverDecrease) {
  // kLong has 792 characters and is split in two, so the loop below crosses a chunk boundary.
  // Default options also trim and insert pauses, and the timings have to follow both changes to
  // stay in order and within the audio.
  auto r = base_->create(kLong, "am_adam", {});
  ASSERT_TRUE(r.ok()) << r.error().display();
  ASSERT_GT(r->timings.size(), 600u);
  const double seconds = static_cast<double>(r->samples.size()) / 24000;
  double last = 0;
  for (const Timing& t : r->timings) {
    ASSERT_LE(last, t.start);
    ASSERT_LE(t.start, t.end);
    last = t.end;
  }
  EXPECT_LE(last, seconds);
}

// The stop check is asked before each chunk: raised during the first chunk's
// run, the second never starts; the engine goes on working after a stop.
TEST_F(KokoroCreate, AStopCheckEndsTheRunBeforeItsNextChunk) {
  int asked = 0;
  CreateOptions options;
  // The first call raises asked to 1 and returns false, the second raises it to 2 and returns
  // true. A final count of 2 shows that the check is not asked again after a stop.
  options.stopped = [&] { return ++asked > 1; };
  auto stopped = base_->create(kLong, "am_adam", options);
  ASSERT_FALSE(stopped.ok());
  EXPECT_TRUE(stopped.error().is<Stopped>());
  EXPECT_EQ(stopped.error().display(), "stopped");
  EXPECT_EQ(asked, 2);
  options.stopped = [] { return false; };
  auto whole = base_->create(kLong, "am_adam", options);
  ASSERT_TRUE(whole.ok()) << whole.error().display();
  auto plain_run = base_->create(kLong, "am_adam", {});
  ASSERT_TRUE(plain_run.ok());
  // A check that returns false must not alter the audio, and the earlier stop must leave nothing
  // behind in the engine.
  EXPECT_EQ(whole->samples, plain_run->samples);
}

TEST_F(KokoroCreate, ThreadsMatchSequentialCalls) {
  // The first and last texts are long enough for several chunks, so the threads overlap inside
  // longer runs too.
  const std::string texts[] = {kLong, "hɛlˈoʊ.", "wˈɜːld, ɛnd", repeat("a b ", 200)};
  std::vector<Synthesis> sequential;
  for (const auto& t : texts) {
    auto r = base_->create(t, "af_nicole", {});
    ASSERT_TRUE(r.ok());
    sequential.push_back(std::move(r).value());
  }
  // Each thread writes its own slot, so no lock is needed, and the slots are read after the joins.
  // A failed call leaves its slot empty, which has_value reports below. Eight threads share four
  // texts, so threads 0 and 4 both run kLong.
  std::vector<std::optional<Synthesis>> got(8);
  std::vector<std::thread> threads;
  for (std::size_t i = 0; i < got.size(); ++i)
    threads.emplace_back([&, i] {
      auto r = base_->create(texts[i % 4], "af_nicole", {});
      if (r) got[i] = std::move(r).value();
    });
  for (auto& t : threads) t.join();
  for (std::size_t i = 0; i < got.size(); ++i) {
    SCOPED_TRACE(i);
    ASSERT_TRUE(got[i].has_value());
    EXPECT_EQ(got[i]->samples, sequential[i % 4].samples);
    EXPECT_EQ(got[i]->timings, sequential[i % 4].timings);
  }
}

TEST(KokoroEngines, OutputElementTypesAreChecked) {
  struct Case {
    const char* model;
    const char* display;
  };
  // In ONNX's numbering 7 is int64 and 1 is float. The models load without complaint, and the
  // mismatch is reported by create.
  const Case cases[] = {
      {"int_waveform", "ONNX Runtime: output 0 has element type 7, expected float"},
      {"float_duration", "ONNX Runtime: output 1 has element type 1, expected int64"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.model);
    Kokoro k = engine(c.model);
    auto r = k.create("a", "af_heart", {});
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().display(), c.display);
  }
}

TEST(KokoroEngines, RuntimeErrorsKeepTheirMessage) {
  Kokoro k = engine("tokens", Vocab{{U'a', 43}, {U'q', 5000}});  // 5000 lies outside the table
  auto r = k.create("aq", "af_heart", {});
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.error().is<Runtime>());
  // rfind with position 0 tests for a prefix. That prefix has 14 characters, so a length above 20
  // shows that text from the runtime follows it.
  EXPECT_EQ(r.error().display().rfind("ONNX Runtime: ", 0), 0u);
  EXPECT_GT(r.error().display().size(), 20u) << r.error().display();
  EXPECT_TRUE(k.create("a", "af_heart", {}).ok());  // the engine stays usable
}

}  // namespace
}  // namespace tvrl_tts::kokoro
