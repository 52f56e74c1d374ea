/*
 * Checks how silence is cut from the ends of speech audio and how pauses are added after
 * punctuation. Trimming yields a sample range. For pauses, the audio is split into frames, quiet
 * frames near a mark are found, and zeros are inserted in the middle of that quiet run until it
 * reaches the wanted length. Later timings move by the same amount, so the tests check samples and
 * timings together.
 */
#include "tvrl_tts/silence.hpp"

#include <gtest/gtest.h>

#include <cmath>

namespace tvrl_tts::silence {
namespace {

constexpr std::uint32_t kRate = 24000;
// 240 samples at 24000 Hz are 10 ms, which is why the expected pauses below subtract 0.01 per
// quiet frame.
constexpr std::size_t kFrame = 240;

// Takes the vector by value and returns the changed copy, so one base signal such as `middle` can
// serve several cases. The range is half open and must lie within the vector.
std::vector<float> fill_range(std::vector<float> v, std::size_t begin, std::size_t end, float x) {
  for (std::size_t i = begin; i < end; ++i) v[i] = x;
  return v;
}

TEST(Trim, Ranges) {
  struct Case {
    const char* name;
    std::vector<float> samples;
    std::size_t start, end;
  };
  const std::vector<float> middle = fill_range(std::vector<float>(10000), 5000, 6000, 0.5f);
  // The dB figures are relative to the 0.5 tone: 0.00005 / 0.5 = 1e-4 is -80 dB and 0.005 / 0.5 =
  // 0.01 is -40 dB. The bounds fall on multiples of 512 around the sound, 8 * 512 = 4096 and 14 *
  // 512 = 7168, but the end stops at the sample count, hence 10000.
  const Case cases[] = {
      {"empty", {}, 0, 0},
      {"all zero is kept", std::vector<float>(5000), 0, 5000},
      {"sound in the first 100 of 1000", fill_range(std::vector<float>(1000), 0, 100, 0.3f), 0, 1000},
      {"sound in the middle", middle, 4096, 7168},
      {"tail at -80 dB is silence", fill_range(middle, 8000, 9000, 0.00005f), 4096, 7168},
      {"tail at -40 dB is sound", fill_range(middle, 8000, 9000, 0.005f), 4096, 10000},
      {"NaN frames do not count", fill_range(middle, 9990, 9991, std::nanf("")), 4096, 7168},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto [start, end] = trim_range(c.samples);
    EXPECT_EQ(start, c.start);
    EXPECT_EQ(end, c.end);
  }
}

TEST(Pauses, CandidateOrderAndFrames) {
  // Candidates alternate outwards, the earlier frame first: entries 2k - 1 and 2k are 5 - k and 5
  // + k. For k = 15 that gives -10 and 20, so a candidate can lie outside the audio and needs a
  // range check before use.
  const auto order = run_around(5);
  EXPECT_EQ(order[0], 5);
  EXPECT_EQ(order[1], 4);
  EXPECT_EQ(order[2], 6);
  EXPECT_EQ(order[29], -10);
  EXPECT_EQ(order[30], 20);

  // A shorter block at the end is no frame; 1 % of the peak is still quiet.
  std::vector<float> s(2 * kFrame + 100, 1.0f);
  s = fill_range(s, kFrame, 2 * kFrame, 0.01f);
  const QuietFrames q = quiet_frames(s, kFrame);
  ASSERT_EQ(q.energy.size(), 2u);
  EXPECT_EQ(q.energy[0], 1.0f);
  EXPECT_EQ(q.quiet, (std::vector<bool>{false, true}));
  EXPECT_TRUE(quiet_frames({}, kFrame).quiet.empty());
}

// 30 frames of tone with the given frames silent.
std::vector<float> audio(std::initializer_list<std::pair<std::size_t, std::size_t>> quiet) {
  std::vector<float> s(30 * kFrame, 0.5f);
  for (auto [from, to] : quiet) s = fill_range(s, from * kFrame, to * kFrame, 0.0f);
  return s;
}

// A mark whose end lies inside frame `frame`.
Timing mark(char32_t c, std::size_t frame) {
  // The 10 extra samples keep the end clear of the frame border, so rounding cannot move it into
  // the frame before. Frame 12 gives 2890 / 24000 s.
  const double end = static_cast<double>(frame * kFrame + 10) / kRate;
  return {end - 0.01, end, c};
}

TEST(Pauses, SentencePauseAtTheRunMiddle) {
  const std::vector<float> in = audio({{10, 15}});
  const std::vector<Timing> timings{{0.0, 0.05, U'a'}, mark(U'.', 12), {0.15, 0.2, U'b'}};
  const Paused out = insert_pauses(in, timings, kRate, 0.25, 0.10);
  // The quiet run already lasts 5 frames or 0.05 s, so 0.20 s or 4800 samples are missing to 0.25
  // s. The timings are compared exactly, so keep this expression as it is: a rewritten one may
  // round differently.
  const double p = 0.25 - 0.01 * 5;
  ASSERT_EQ(out.samples.size(), in.size() + 4800);
  // The run covers frames 10 to 14, and its middle is 10 + 5 / 2 = 12.
  const std::size_t pos = kFrame * 12;
  EXPECT_TRUE(std::equal(in.begin(), in.begin() + pos, out.samples.begin()));
  EXPECT_TRUE(std::all_of(out.samples.begin() + pos, out.samples.begin() + pos + 4800,
                          [](float x) { return x == 0.0f; }));
  EXPECT_TRUE(std::equal(in.begin() + pos, in.end(), out.samples.begin() + pos + 4800));
  ASSERT_EQ(out.timings.size(), 3u);
  EXPECT_EQ(out.timings[0], timings[0]);
  EXPECT_EQ(out.timings[1], timings[1]);
  EXPECT_EQ(out.timings[2], (Timing{0.15 + p, 0.2 + p, U'b'}));
}

TEST(Pauses, InsertedZeroCounts) {
  struct Case {
    const char* name;
    std::vector<float> samples;
    std::vector<Timing> timings;
    double sentence, clause;
    std::size_t added;
  };
  // The search reaches 15 frames either way. With 30 frames the last is 29, so a mark at 44 still
  // finds it and one at 45 does not. A run that is already as long as the pause gets nothing: 12
  // frames are 0.12 s against 0.10 s. The clause case adds 0.10 - 0.05 = 0.05 s, which is 1200
  // samples.
  const Case cases[] = {
      {"clause pause shorter than a 12-frame run", audio({{10, 22}}), {mark(U',', 15)}, 0.25, 0.10, 0},
      {"no timings", audio({{10, 15}}), {}, 0.25, 0.10, 0},
      {"both pauses zero", audio({{10, 15}}), {mark(U'.', 12)}, 0, 0, 0},
      {"not a mark", audio({{10, 15}}), {mark(U'a', 12)}, 0.25, 0.10, 0},
      {"mark 16 frames past the last frame", audio({{25, 30}}), {mark(U'.', 45)}, 0.25, 0.10, 0},
      {"mark 15 frames past the last frame", audio({{25, 30}}), {mark(U'.', 44)}, 0.25, 0.10, 4800},
      {"mark 15 frames before a run", audio({{20, 25}}), {mark(U'.', 5)}, 0.25, 0.10, 4800},
      {"mark 16 frames before a run", audio({{21, 26}}), {mark(U'.', 5)}, 0.25, 0.10, 0},
      {"sentence pause 0 pauses only clauses", audio({{5, 10}, {20, 25}}),
       {mark(U'\u2026', 7), mark(U';', 22)}, 0, 0.10, 1200},
      {"all quiet: one run of 30 frames", std::vector<float>(30 * kFrame), {mark(U'!', 3)}, 0.25, 0.10, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Paused out = insert_pauses(c.samples, c.timings, kRate, c.sentence, c.clause);
    EXPECT_EQ(out.samples.size(), c.samples.size() + c.added);
    if (c.added == 0) {
      EXPECT_EQ(out.samples, c.samples);
      EXPECT_EQ(out.timings, c.timings);
    }
  }
}

TEST(Pauses, InPlaceWithRoomMatchesACopy) {
  const std::vector<float> in = audio({{3, 8}, {10, 15}, {20, 26}});
  const std::vector<Timing> timings{mark(U',', 5), mark(U'.', 11), mark(U'?', 13),
                                    {0.16, 0.17, U'x'}, mark(U'!', 22)};
  const Paused copied = insert_pauses(in, timings, kRate, 0.25, 0.10);
  ASSERT_GT(copied.samples.size(), in.size());
  std::vector<float> roomy;
  // The inserted silence comes to 1200 + 4800 + 4800 + 4560 = 15360 samples, so 20000 spare ones
  // are enough to avoid a reallocation.
  roomy.reserve(in.size() + 20000);
  roomy = in;
  roomy.reserve(in.size() + 20000);
  ASSERT_GE(roomy.capacity(), in.size() + 20000);
  // Taken after the last reserve, as each one may move the data. The same pointer in the result
  // proves that the audio was expanded within its own buffer.
  const float* storage = roomy.data();
  const Paused in_place = insert_pauses(std::move(roomy), timings, kRate, 0.25, 0.10);
  EXPECT_EQ(in_place.samples.data(), storage);
  EXPECT_EQ(in_place.samples, copied.samples);
  EXPECT_EQ(in_place.timings, copied.timings);
}

TEST(Pauses, TwoMarksInOneRunStackTheirSilence) {
  const std::vector<float> in = audio({{10, 15}});
  const std::vector<Timing> timings{mark(U',', 11), mark(U'?', 13), {0.2, 0.3, U'c'}};
  const Paused out = insert_pauses(in, timings, kRate, 0.25, 0.10);
  // Each mark is measured against the original run of 5 frames, not the run as lengthened by the
  // mark before: 0.05 s for the comma and 0.20 s for the question mark.
  ASSERT_EQ(out.samples.size(), in.size() + 1200 + 4800);
  const std::size_t pos = kFrame * 12;
  EXPECT_TRUE(std::all_of(out.samples.begin() + pos, out.samples.begin() + pos + 6000,
                          [](float x) { return x == 0.0f; }));
  EXPECT_EQ(out.samples[pos + 6000 + kFrame * 3], 0.5f);  // the run's second half, then tone
  EXPECT_EQ(out.samples[pos + 6000 + kFrame * 3 - 1], 0.0f);
  const double first = 0.1 - 0.01 * 5;
  // The second mark moves only by the comma's pause, while the entry after it moves by both.
  EXPECT_EQ(out.timings[1].end, timings[1].end + first);
  EXPECT_EQ(out.timings[2].start, 0.2 + (first + (0.25 - 0.01 * 5)));
}

}  // namespace
}  // namespace tvrl_tts::silence
