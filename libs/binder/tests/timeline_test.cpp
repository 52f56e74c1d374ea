/*
 * Checks how spoken text, word times and planned actions become a timeline of frame events and
 * subtitle cues. CharClock turns word times into character times; subtitle_cues uses them to cut,
 * wrap and place cues, and build_timeline adds the lead-in, tail, transition and event tracks.
 * Speech times count from the start of the audio, whereas cue times and event frames count from
 * the start of the slide, so the lead-in separates the two. The early tests take each step alone
 * with small hand-computed inputs, and the last one feeds generated plans to expect_playable.
 */
#include "tvrl_binder/timeline.hpp"

#include <gtest/gtest.h>

#include <random>

#include "tvrl_base/utf8.hpp"
#include "tvrl_binder/estimate.hpp"

namespace tvrl_binder::timeline {
namespace {

using model::Action;
using model::ActionType;
using model::Cue;
using model::Sentence;
using model::Word;
using story::Lang;

std::u32string u32(std::string_view s) { return tvrl_base::decode_utf8(s); }

story::Spoken spoken(std::string text, std::vector<story::Directive> directives = {}) {
  return story::Spoken{std::move(text), std::move(directives)};
}

// The position is a code point index into the spoken text, not a byte offset.
story::Directive emph_start(std::size_t pos) { return {story::kind::EmphStart{}, pos, 0}; }
story::Directive emph_end(std::size_t pos) { return {story::kind::EmphEnd{}, pos, 0}; }

// One sentence whose characters are each a word of `ms_each`.
std::vector<Sentence> per_char(std::string_view text, std::uint32_t ms_each) {
  // Words touch without gaps, so cuts in tests that use this come from length and not from
  // silence. Decoding first makes a Chinese character one word although it takes three bytes:
  // three characters at 500 ms give 0-500, 500-1000 and 1000-1500.
  Sentence s;
  s.text = std::string(text);
  std::uint32_t t = 0;
  for (char32_t c : u32(text)) {
    s.words.push_back(Word{tvrl_base::encode_utf8(c), t, t + ms_each});
    t += ms_each;
  }
  s.end_ms = t;
  return {s};
}

std::vector<std::string> texts(const std::vector<Cue>& cues) {
  std::vector<std::string> out;
  for (const auto& c : cues) {
    std::string joined;
    // A bar marks a line break inside a cue, so one string shows both the cue split and the
    // wrapping.
    for (const auto& l : c.lines) joined += (joined.empty() ? "" : "|") + l;
    out.push_back(joined);
  }
  return out;
}

TEST(CharClock, SpreadsWordsOverTheirCharacters) {
  const std::u32string text = u32("Hello world.");
  // "world." covers characters 6 to 11 and lasts 780 - 360 = 420 ms, which is 70 ms for each of
  // its six characters.
  const std::vector<Sentence> s = {{0, 780, "", {{"Hello", 0, 360}, {"world.", 360, 780}}}};
  const CharClock clock(text, s, 1620);
  for (std::size_t k = 0; k < 6; ++k) {
    EXPECT_EQ(clock.starts[6 + k], 360 + 70 * k);
    EXPECT_EQ(clock.ends[6 + k], 430 + 70 * k);
  }
  // The space belongs to no word and has no time of its own. time_at then takes the start of the
  // next timed character, here 360.
  EXPECT_FALSE(clock.starts[5]);
  EXPECT_EQ(clock.time_at(5), 360u);
  EXPECT_EQ(clock.end_before(12), 780u);
  // Nothing precedes index 0, so there is no end to report, which differs from an end of 0.
  EXPECT_EQ(clock.end_before(0), std::nullopt);

  // Searched from the previous word on; missing words leave the cursor alone.
  const std::u32string twice = u32("ab ab ab");
  // "two" does not occur in the text and is skipped. The second "ab" is searched for after the
  // first and lands on index 3; the third has no word and stays untimed.
  const CharClock c2(twice, {{0, 0, "", {{"ab", 0, 100}, {"two", 100, 200}, {"ab", 200, 300}}}},
                     900);
  EXPECT_EQ(c2.starts[0], 0u);
  EXPECT_EQ(c2.starts[3], 200u);
  EXPECT_FALSE(c2.starts[6]);
  EXPECT_EQ(c2.time_at(6), 300u);  // after the last timed character: its end
  // With no timed character on either side, time_at falls back to the length passed to the
  // constructor.
  const CharClock none(twice, {}, 900);
  EXPECT_EQ(none.time_at(0), 900u);
}

TEST(Emphasis, Ranges) {
  // A start inside an open range and an end without one are ignored, so 9 and 18 have no effect.
  // The range opened at 19 is never closed and runs to the end of the text, 20.
  const auto r = emphasis_ranges(spoken("0123456789abcdefghij",
                                        {emph_start(8), emph_start(9), emph_end(17), emph_end(18),
                                         emph_start(19), emph_start(20)}));
  EXPECT_EQ(r, (std::vector<EmphasisRange>{{8, 17}, {19, 20}}));
  // A range that would cover no characters is dropped.
  EXPECT_EQ(emphasis_ranges(spoken("abc", {emph_start(1), emph_end(1)})),
            std::vector<EmphasisRange>{});
}

TEST(Wrap, Lines) {
  const std::string han30 = "一二三四五六七八九十一二三四五六七八九十一二三四五六七八九十";
  struct Case {
    std::string text;
    std::size_t width, lines;
    bool english;
    std::vector<std::string> expected;
  };
  // Without a better place, Chinese text is cut in the middle: 30 characters give 15 and 15. A
  // comma after 10 characters wins over that, but one after 21 of 23 is too far off, and the cut
  // falls at 12. Japanese text breaks after の, at 10 instead of the middle 12. English fills the
  // first line with whole words, 44 characters here because " ten" would make 48. The last allowed
  // line takes whatever remains, even past the width, so no text is lost.
  const Case cases[] = {
      {"short", 46, 2, true, {"short"}},
      {han30, 22, 2, false, {"一二三四五六七八九十一二三四五", "六七八九十一二三四五六七八九十"}},
      {"一二三四五六七八九，一二三四五六七八九十一二三四五六七八九十",
       22, 2, false,
       {"一二三四五六七八九，", "一二三四五六七八九十一二三四五六七八九十"}},
      {"一二三四五六七八九十一二三四五六七八九十，一二", 22, 2, false,
       {"一二三四五六七八九十一二", "三四五六七八九十，一二"}},
      {"データの分析データの分析データの分析データの分析", 22, 2, false,
       {"データの分析データの", "分析データの分析データの分析"}},
      {"one two three four five six seven eight nine ten eleven twelve thirteen", 46, 2, true,
       {"one two three four five six seven eight nine", "ten eleven twelve thirteen"}},
      {"one two three four five six seven eight nine ten eleven twelve thirteen fourteen "
       "fifteen sixteen seventeen",
       46, 2, true,
       {"one two three four five six seven eight nine",
        "ten eleven twelve thirteen fourteen fifteen sixteen seventeen"}},
      {"one two three four five six seven eight nine ten eleven twelve", 46, 1, true,
       {"one two three four five six seven eight nine ten eleven twelve"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(wrap(u32(c.text), c.width, c.lines, c.english), c.expected);
  }
}

TEST(SubtitleCues, HoldAndMerge) {
  const auto est = estimate::estimated_speech(spoken("Hello world. This is it"), Lang::En);
  const std::u32string text = u32("Hello world. This is it");
  const CharClock clock(text, est.sentences, est.total_ms);
  const auto cues = subtitle_cues(text, clock, {}, Lang::En, 2, 300, 2620);
  ASSERT_EQ(cues.size(), 2u);
  // The 300 and 2620 passed above are the lead-in and the slide length. The first cue starts at 0
  // + 300 and stays up until the second begins, at 960 ms of speech plus 300.
  EXPECT_EQ(cues[0], (Cue{300, 1260, {"Hello world."}, std::nullopt}));
  EXPECT_EQ(cues[1], (Cue{1260, 2060, {"This is it"}, std::nullopt}));

  const std::u32string ab = u32("A. B.");
  // The two starts leave gaps of 50 and 120 ms after "A.", one on each side of the merging limit.
  // The merged cue runs from 0 + 300 to 900 + 300.
  for (std::uint32_t b_start : {550u, 620u}) {
    const std::vector<Sentence> s = {{0, 500, "A.", {{"A.", 0, 500}}},
                                     {b_start, 900, "B.", {{"B.", b_start, 900}}}};
    const auto c = subtitle_cues(ab, CharClock(ab, s, 900), {}, Lang::En, 2, 300, 1900);
    if (b_start == 550) {
      EXPECT_EQ(c, (std::vector<Cue>{{300, 1200, {"A. B."}, std::nullopt}}));
    } else {
      EXPECT_EQ(texts(c), (std::vector<std::string>{"A.", "B."}));
    }
  }
}

TEST(SubtitleCues, SplitByTime) {
  struct Case {
    std::string text;
    std::uint32_t ms_each;
    std::vector<std::string> cues;
  };
  // Twelve characters of 500 ms last 6000 ms and are cut after the comma. Twelve of 1000 ms would
  // leave halves of 6000 ms, still over 5000, so the result is four cues of 3000 ms. Three
  // characters stay together even at 9000 ms.
  const Case cases[] = {
      {"一二三四五，六七八九十一", 500, {"一二三四五，", "六七八九十一"}},
      {"一二三四五，六七八九", 500, {"一二三四五，六七八九"}},  // exactly 5000 ms
      {"一二三", 3000, {"一二三"}},
      {"一二三四五六七八九十一二", 1000, {"一二三", "四五六", "七八九", "十一二"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const std::u32string text = u32(c.text);
    const auto s = per_char(c.text, c.ms_each);
    // The slide length of 100000 ms is far above any cue end here, so clamping cannot affect the
    // split.
    const auto cues = subtitle_cues(text, CharClock(text, s, s[0].end_ms), {}, Lang::Zh, 2, 0,
                                    100000);
    EXPECT_EQ(texts(cues), c.cues);
  }
  const std::u32string text = u32("一二三四五，六七八九十一");
  std::vector<CueSpan> spans;
  const auto s = per_char("一二三四五，六七八九十一", 500);
  split_by_time(text, CharClock(text, s, 6000), 0, text.size(), false, spans);
  // Spans are half-open, and the comma at index 5 stays with the first one. Their times are still
  // on the speech clock, without a lead-in.
  EXPECT_EQ(spans, (std::vector<CueSpan>{{0, 6, 0, 3000}, {6, 12, 3000, 6000}}));
}

TEST(SubtitleCues, LongSentenceIsChunkedByBudget) {
  const std::string sentence =
      "This sentence keeps going on and on, with many words that do not stop at all because it "
      "wants to be much longer than the budget of one cue allows";
  const std::u32string text = u32(sentence);
  // An untimed clock: no gaps and no long spans, so only the budget cuts.
  const auto cues = subtitle_cues(text, CharClock(text, {}, 0), {}, Lang::En, 2, 0, 100000);
  ASSERT_EQ(cues.size(), 2u);
  // The comma lies before the middle of the first piece, so it is cut at a space.
  EXPECT_EQ(cues[0].lines, (std::vector<std::string>{
                               "This sentence keeps going on and on, with many",
                               "words that do not stop at all because it wants to be much longer"}));
  // Joining the lines with single spaces must restore the sentence, which shows that the cuts drop
  // only the space they fall on.
  std::string all;
  for (const auto& c : cues) {
    for (const auto& l : c.lines) all += (all.empty() ? "" : " ") + l;
  }
  EXPECT_EQ(all, sentence);
}

TEST(SubtitleCues, EmphasisAndClamp) {
  const std::string t = "0123456789abcdefghij.";
  const std::u32string text = u32(t);
  const auto s = per_char(t, 10);
  const CharClock clock(text, s, s[0].end_ms);
  // The speech lasts 21 × 10 = 210 ms. The emphasis is given in positions of the whole text, which
  // equal cue positions here because the only cue starts at 0.
  auto cues = subtitle_cues(text, clock, {{8, 17}}, Lang::En, 2, 0, 5000);
  ASSERT_EQ(cues.size(), 1u);
  EXPECT_EQ(cues[0].emphasis, (std::vector<model::EmphasisPair>{{8, 17}}));
  // The range lies past the 21 characters, so the cue has no emphasis at all instead of an empty
  // list.
  cues = subtitle_cues(text, clock, {{30, 40}}, Lang::En, 2, 0, 5000);
  EXPECT_FALSE(cues[0].emphasis);
  // The cue would run from 100 to 310 and is cut at the slide length of 150. In the next call the
  // start of 400 is past the slide as well; both ends become 150, which keeps start <= end.
  cues = subtitle_cues(text, clock, {}, Lang::En, 2, 100, 150);
  EXPECT_EQ(cues[0].start_ms, 100u);
  EXPECT_EQ(cues[0].end_ms, 150u);
  cues = subtitle_cues(text, clock, {}, Lang::En, 2, 400, 150);
  EXPECT_EQ(cues[0].start_ms, 150u);
  EXPECT_EQ(cues[0].end_ms, 150u);
}

// ---- builder ----

Action action(ActionType type, std::uint32_t duration) {
  Action a;
  a.type = type;
  a.duration_ms = duration;
  return a;
}

model::SlidePlan plan_of(std::vector<Action> actions,
                         model::SlideTransition transition = model::SlideTransition{}) {
  model::SlidePlan p;
  p.slide_index = 3;
  p.template_ = "data_focus_v1";
  p.transition = transition;
  p.actions = std::move(actions);
  return p;
}

TimelineOptions options(std::uint32_t preroll = 0) {
  TimelineOptions o;
  o.audio_file = "cache/audio/en/slide_003.wav";
  o.trigger_preroll_ms = preroll;
  // The confidence starts at High, so a Low in a result shows that the builder lowered it.
  o.speech_confidence = model::Confidence::High;
  return o;
}

// "alpha" gets 200 ms per character and "beta" 250. The letter a is found at 0, 4 and 9, that is
// at 0, 800 and 1750 ms.
const std::vector<Sentence> kAlphaBeta = {
    {0, 2000, "alpha beta", {{"alpha", 0, 1000}, {"beta", 1000, 2000}}}};

TEST(BuildTimeline, Lengths) {
  struct Case {
    model::SlideTransition transition;
    std::uint32_t min_tail;
    std::uint32_t duration, frames, lead, tail;
    std::optional<std::array<std::uint32_t, 3>> parts;  // duration, before, after
  };
  using model::TransitionEffect;
  // The slide lasts the 4000 ms of audio plus lead-in and tail, 300 and 700 by default. A
  // transition is split around the slide boundary, and the odd millisecond goes to the part after
  // it: 701 gives 350 and 351. The lead-in then grows to that part plus 150, here 501, unless 300
  // is larger. Frames round up, so 5201 ms is 156.03 frames and becomes 157. Effect None or a
  // length of 0 leaves the timeline without a transition.
  const Case cases[] = {
      {{}, 0, 5000, 150, 300, 700, std::nullopt},
      {{TransitionEffect::FadeCross, std::nullopt, 700}, 0, 5200, 156, 500, 700,
       std::array<std::uint32_t, 3>{700, 350, 350}},
      {{TransitionEffect::FadeCross, std::nullopt, 701}, 0, 5201, 157, 501, 700,
       std::array<std::uint32_t, 3>{701, 350, 351}},
      {{TransitionEffect::None, std::nullopt, 700}, 0, 5000, 150, 300, 700, std::nullopt},
      {{TransitionEffect::Push, model::TransitionParam::Left, 0}, 0, 5000, 150, 300, 700,
       std::nullopt},
      {{}, 900, 5200, 156, 300, 900, std::nullopt},
      // Shorter transitions play at the renderer's 200-ms minimum.
      {{TransitionEffect::Dip, model::TransitionParam::Black, 50}, 0, 5000, 150, 300, 700,
       std::array<std::uint32_t, 3>{200, 100, 100}},
  };
  for (const auto& c : cases) {
    TimelineOptions o = options();
    o.min_tail_ms = c.min_tail;
    const auto tl = build_timeline(plan_of({}, c.transition), spoken(""), {}, 4000, Lang::En, o);
    EXPECT_EQ(tl.duration_ms, c.duration);
    EXPECT_EQ(tl.duration_frames, c.frames);
    EXPECT_EQ(tl.lead_in_ms, c.lead);
    EXPECT_EQ(tl.tail_ms, c.tail);
    ASSERT_EQ(tl.transition.has_value(), c.parts.has_value());
    if (c.parts) {
      EXPECT_EQ(tl.transition->duration_ms, (*c.parts)[0]);
      EXPECT_EQ(tl.transition->before_ms, (*c.parts)[1]);
      EXPECT_EQ(tl.transition->after_ms, (*c.parts)[2]);
      EXPECT_EQ(tl.transition->effect, c.transition.effect);
      EXPECT_EQ(tl.transition->param, c.transition.param);
    }
    EXPECT_TRUE(tl.events.empty());
    EXPECT_TRUE(tl.subtitles.cues.empty());
  }
}

TEST(BuildTimeline, ThreeActions) {
  Action first = action(ActionType::CameraOverview, 1500);
  // An override of 0 is a real start time and not the same as having no override; it resolves to
  // the lead-in.
  first.start_ms_override = 0;
  Action zoom = action(ActionType::ZoomAndHighlight, 1500);
  zoom.trigger_word = "beta";
  zoom.element_spid = 7;
  Action third = action(ActionType::CameraOverview, 1500);
  const auto tl = build_timeline(plan_of({first, zoom, third}), spoken("alpha beta"), kAlphaBeta,
                                 4000, Lang::En, options(180));
  using model::FrameEvent;
  using model::ResolvedFrom;
  // At 30 frames per second starts round down, and 1500 ms is 45 frames. The override gives 300
  // ms, frame 9. "beta" gives 1000 + 300 - 180 = 1120 ms, frame 33. The third action has neither,
  // so it is placed by its index, two thirds into the audio: 2666 + 300 = 2966 ms, frame 88.
  const std::vector<FrameEvent> expected = {
      {0, ActionType::CameraOverview, 9, 54, "camera", 0, ResolvedFrom::Override, std::nullopt},
      {1, ActionType::ZoomAndHighlight, 33, 78, "element:7", 1, ResolvedFrom::TriggerWord,
       std::nullopt},
      {2, ActionType::CameraOverview, 88, 133, "camera", 2, ResolvedFrom::FallbackProportional,
       std::nullopt},
  };
  EXPECT_EQ(tl.events, expected);
  // One action placed by proportion is enough to lower the confidence from High.
  EXPECT_EQ(tl.audio.timing_confidence, model::Confidence::Low);
  // Speech is copied on the audio clock, without the lead-in that the events carry.
  EXPECT_EQ(tl.speech, kAlphaBeta);
  EXPECT_EQ(tl.schema_version, "1.1");
  EXPECT_EQ(tl.slide_index, 3u);
  EXPECT_EQ(tl.inputs.timeline_revision, 3u);
}

TEST(BuildTimeline, StartsAndGroups) {
  struct Case {
    std::vector<Action> actions;
    std::vector<std::uint32_t> start_frames;
    std::vector<std::uint32_t> groups;
    model::Confidence confidence;
  };
  // No element is set, and no override, so the start depends on the trigger word alone.
  auto trig = [](ActionType type, const char* word, std::optional<std::uint32_t> occ = {}) {
    Action a = action(type, 300);
    a.trigger_word = word;
    a.occurrence = occ;
    return a;
  };
  // Callers pass different element ids, which puts the events on separate tracks. Equal start
  // times then stay equal instead of being shifted.
  auto over = [](std::uint32_t ms, std::uint32_t spid, std::optional<const char*> word = {}) {
    Action a = action(ActionType::Reveal, 300);
    a.start_ms_override = ms;
    if (word) a.trigger_word = *word;
    a.element_spid = spid;
    return a;
  };
  using model::Confidence;
  // Occurrences count from 1: the second a starts at 800 ms, and 800 + 300 - 180 = 920 ms is frame
  // 27. Matching is case-sensitive, so "Beta" falls back like an empty word. An override gets the
  // lead-in but no preroll: 2000 + 300 ms is frame 69. An action shares the group of the one
  // before it when their starts are equal. In the last case the third action starts with the
  // first, but the second lies between them, so it gets a group of its own.
  const Case cases[] = {
      // An overview has no preroll: 1000 + 300 = 1300 ms, frame 39.
      {{trig(ActionType::CameraOverview, "beta")}, {39}, {0}, Confidence::High},
      // Never before the lead-in, whatever the preroll.
      {{trig(ActionType::Hide, "alpha")}, {9}, {0}, Confidence::High},
      // Second occurrence; a third does not exist and falls back.
      {{trig(ActionType::Hide, "a", 2)}, {27}, {0}, Confidence::High},
      {{trig(ActionType::Hide, "a", 4)}, {9}, {0}, Confidence::Low},
      {{trig(ActionType::Hide, "Beta")}, {9}, {0}, Confidence::Low},
      {{trig(ActionType::Hide, "")}, {9}, {0}, Confidence::Low},
      // The override wins over the trigger word.
      {{over(2000, 1, "beta")}, {69}, {0}, Confidence::High},
      {{over(0, 1), over(0, 2), trig(ActionType::Hide, "beta")}, {9, 9, 33}, {0, 0, 1},
       Confidence::High},
      {{over(500, 1), over(0, 2), over(500, 3)}, {24, 9, 24}, {0, 1, 2}, Confidence::High},
  };
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(i);
    const auto tl = build_timeline(plan_of(cases[i].actions), spoken("alpha beta"), kAlphaBeta,
                                   4000, Lang::En, options(180));
    std::vector<std::uint32_t> frames, groups;
    for (const auto& e : tl.events) {
      frames.push_back(e.start_frame);
      groups.push_back(e.group);
    }
    EXPECT_EQ(frames, cases[i].start_frames);
    EXPECT_EQ(groups, cases[i].groups);
    EXPECT_EQ(tl.audio.timing_confidence, cases[i].confidence);
  }
}

TEST(BuildTimeline, ShiftsBehindThePreviousEventOfItsTrack) {
  Action a = action(ActionType::Reveal, 1500);
  a.element_spid = 3;
  // With the 300 ms lead-in these are 1000 and 1010 ms, and both round down to frame 30. Events on
  // one track must not share a frame, so the second moves to 31.
  a.start_ms_override = 700;
  Action b = a;
  b.start_ms_override = 710;
  const auto tl =
      build_timeline(plan_of({a, b}), spoken(""), {}, 4000, Lang::En, options());
  ASSERT_EQ(tl.events.size(), 2u);
  EXPECT_EQ(tl.events[0].start_frame, 30u);
  // 1500 ms would run to frame 75. The end is cut back for the next event, but not before the
  // start, so one frame remains.
  EXPECT_EQ(tl.events[0].end_frame, 30u);
  EXPECT_FALSE(tl.events[0].shifted);
  EXPECT_EQ(tl.events[1].start_frame, 31u);
  // The field is optional: an event that was not moved leaves it unset instead of storing false.
  EXPECT_EQ(tl.events[1].shifted, true);
}

TEST(BuildTimeline, EventsPastTheEndStillFit) {
  // Manual starts far beyond the slide all land on its last frame; the tail
  // grows so that each gets a frame of its own on the shared track.
  std::vector<Action> actions;
  // 4000000000 fits in 32 bits, but multiplying it by 30 does not, so converting it to frames
  // needs 64-bit arithmetic.
  for (std::uint32_t s : {3000u, 900000u, 4000000000u}) {
    Action a = action(ActionType::Hide, 20000);
    a.start_ms_override = s;
    actions.push_back(a);
  }
  const auto tl = build_timeline(plan_of(actions), spoken(""), {}, 4000, Lang::En, options());
  const std::uint32_t last = tl.duration_frames - 1;
  // Adding 999 before the division rounds up, so a partly filled last frame still counts.
  EXPECT_EQ(tl.duration_frames, (30ull * tl.duration_ms + 999) / 1000);
  EXPECT_EQ(tl.duration_ms, 4000 + tl.lead_in_ms + tl.tail_ms);
  for (std::size_t i = 0; i < tl.events.size(); ++i) {
    EXPECT_LE(tl.events[i].end_frame, last);
    if (i > 0) {
      EXPECT_GT(tl.events[i].start_frame, tl.events[i - 1].end_frame);
    }
  }
  EXPECT_GT(tl.tail_ms, 700u);
  // Only the frames the held events need are added: 5000 ms is frames 0-149,
  // the second and third events take frames 150 and 151.
  EXPECT_EQ(tl.duration_frames, 152u);
  ASSERT_EQ(tl.events.size(), 3u);
  EXPECT_EQ(tl.events[0].end_frame, 149u);
  EXPECT_EQ(tl.events[1].start_frame, 150u);
  EXPECT_EQ(tl.events[2].start_frame, 151u);

  // A long event on a track followed by a manual start past the slide: the
  // slide grows by one frame, not by the rest of the long event.
  Action zoom = action(ActionType::ZoomAndHighlight, 20000);
  zoom.trigger_word = "beta";
  zoom.element_spid = 7;
  Action late = action(ActionType::Reveal, 600);
  late.start_ms_override = 100000;
  late.element_spid = 7;
  const auto grown = build_timeline(plan_of({zoom, late}), spoken("alpha beta"), kAlphaBeta,
                                    4000, Lang::En, options());
  // The zoom is cut to end at 149, and the reveal on the same element track takes frame 150. That
  // makes 151 frames.
  EXPECT_EQ(grown.duration_frames, 151u);
  ASSERT_EQ(grown.events.size(), 2u);
  EXPECT_EQ(grown.events[0].end_frame, 149u);
  EXPECT_EQ(grown.events[1].start_frame, 150u);
  EXPECT_EQ(grown.events[1].shifted, true);
}

TEST(BuildTimeline, TransitionMovesEventsAndCues) {
  Action a = action(ActionType::Hide, 300);
  a.trigger_word = "beta";
  const auto plain = build_timeline(plan_of({a}), spoken("alpha beta"), kAlphaBeta, 4000,
                                    Lang::En, options());
  const auto moved = build_timeline(
      plan_of({a}, {model::TransitionEffect::FadeCross, std::nullopt, 700}), spoken("alpha beta"),
      kAlphaBeta, 4000, Lang::En, options());
  ASSERT_EQ(plain.subtitles.cues.size(), 1u);
  ASSERT_EQ(moved.subtitles.cues.size(), 1u);
  // The transition's later half is 350 ms, so the lead-in is 350 + 150 = 500 instead of 300. Cues
  // and events both move by the 200 ms between them.
  EXPECT_EQ(moved.subtitles.cues[0].start_ms, plain.subtitles.cues[0].start_ms + 200);
  EXPECT_EQ(moved.events[0].start_frame, 45u);  // 1000 + 500 ms
  EXPECT_EQ(plain.events[0].start_frame, 39u);
  EXPECT_EQ(moved.speech, plain.speech);
}

// Checks what the renderer checks before it plays a timeline.
void expect_playable(const model::Timeline& tl) {
  // These checks do not stop at the first failure, so one bad timeline reports everything wrong
  // with it.
  EXPECT_EQ(tl.schema_version, "1.1");
  EXPECT_EQ(tl.duration_frames,
            std::max<std::uint64_t>(1, (std::uint64_t{tl.fps} * tl.duration_ms + 999) / 1000));
  if (tl.transition) {
    EXPECT_EQ(tl.transition->before_ms + tl.transition->after_ms, tl.transition->duration_ms);
    EXPECT_GE(tl.transition->duration_ms, 200u);
  }
  const std::uint32_t last = tl.duration_frames - 1;
  // Holds the last end frame per track, following the order of the event list. An event may start
  // no earlier than the frame after that end, while events on different tracks may overlap freely.
  std::map<std::string, std::uint32_t> track_end;
  for (const auto& e : tl.events) {
    EXPECT_TRUE(e.track == "camera" || e.track.starts_with("element:")) << e.track;
    EXPECT_LE(e.start_frame, e.end_frame);
    EXPECT_LE(e.end_frame, last);
    auto it = track_end.find(e.track);
    if (it != track_end.end()) {
      EXPECT_GT(e.start_frame, it->second) << e.track;
    }
    track_end[e.track] = e.end_frame;
  }
  for (std::size_t i = 0; i < tl.subtitles.cues.size(); ++i) {
    const Cue& c = tl.subtitles.cues[i];
    EXPECT_LE(c.start_ms, c.end_ms);
    EXPECT_LE(c.end_ms, tl.duration_ms);
    EXPECT_GE(c.lines.size(), 1u);
    EXPECT_LE(c.lines.size(), 3u);
    if (i > 0) {
      // Cues may touch but not overlap, because a held cue ends exactly where the next one starts.
      EXPECT_GE(c.start_ms, tl.subtitles.cues[i - 1].end_ms);
    }
  }
}

TEST(BuildTimeline, GeneratedPlansArePlayable) {
  // The fixed seed repeats the same plans with a given standard library. The distributions are
  // implementation-defined, so another library may draw different ones.
  std::mt19937 rng(7);
  // Gives 0 to n - 1. n must be at least 1, since n - 1 would wrap around for 0.
  auto pick = [&](std::uint32_t n) { return std::uniform_int_distribution<std::uint32_t>(0, n - 1)(rng); };
  const std::vector<std::string> en_words = {"revenue", "grew", "in", "the", "third", "quarter,",
                                             "costs", "fell.", "margin", "rose;", "why?", "a"};
  const std::vector<std::string> zh_chars = {"营", "收", "增", "长", "，", "成", "本", "下",
                                             "降", "。", "利", "润"};
  for (int round = 0; round < 300; ++round) {
    SCOPED_TRACE(round);
    const Lang lang = pick(3) == 0 ? Lang::Zh : Lang::En;
    const auto& pool = lang == Lang::En ? en_words : zh_chars;
    std::string text;
    // Can be 0, so empty text is covered too; the guards on len and used below exist for that
    // case.
    const std::uint32_t count = pick(80);
    std::vector<std::string> used;
    for (std::uint32_t i = 0; i < count; ++i) {
      used.push_back(pool[pick(static_cast<std::uint32_t>(pool.size()))]);
      if (lang == Lang::En && !text.empty()) text += pick(10) == 0 ? "\n" : " ";
      text += used.back();
    }
    std::vector<story::Directive> directives;
    // Directive positions are code points, and a byte count would put pauses past the end of
    // Chinese text.
    const std::size_t len = tvrl_base::count_code_points(text);
    for (int d = 0; d < 3; ++d) {
      const std::size_t pos = len == 0 ? 0 : pick(static_cast<std::uint32_t>(len + 1));
      if (pick(2) == 0) directives.push_back({story::kind::Pause{pick(2000)}, pos, 0});
    }
    // Positions are drawn independently, so the sort is what puts the pauses in text order.
    std::sort(directives.begin(), directives.end(),
              [](const auto& a, const auto& b) { return a.pos < b.pos; });
    const story::Spoken sp = spoken(text, directives);
    auto est = estimate::estimated_speech(sp, lang);
    // A third of the rounds keep the estimated length. The others take 500 to 30499 ms, which can
    // be much shorter or longer than the text needs.
    const std::uint32_t audio = pick(3) == 0 ? est.total_ms : 500 + pick(30000);
    estimate::fit_to_audio(est.sentences, audio);

    std::vector<Action> actions;
    const std::uint32_t n_actions = pick(8);
    for (std::uint32_t i = 0; i < n_actions; ++i) {
      Action a = action(static_cast<ActionType>(pick(9)), 300 + pick(19701));
      // The word comes from the text itself, so triggers often resolve; the remaining actions use
      // an override or the proportional fallback.
      if (!used.empty() && pick(3) != 0) a.trigger_word = used[pick(static_cast<std::uint32_t>(used.size()))];
      // Draws 0 to 3, which includes 0 although occurrences count from 1.
      if (pick(4) == 0) a.occurrence = pick(4);
      if (pick(4) == 0) a.start_ms_override = pick(3) == 0 ? pick(4000000000u) : pick(40000);
      // Only three element ids exist, so events often meet on one track and have to be shifted or
      // cut.
      if (pick(2) == 0) a.element_spid = 1 + pick(3);
      actions.push_back(a);
    }
    model::SlideTransition tr;
    if (pick(2) == 0) {
      tr.effect = static_cast<model::TransitionEffect>(pick(11));
      tr.duration_ms = pick(3001);
    }
    TimelineOptions o = options(pick(2) == 0 ? 180 : 0);
    o.fps = pick(2) == 0 ? 30 : 60;
    // Can be 0, yet expect_playable wants at least one line in each cue.
    o.max_lines = pick(4);
    o.min_tail_ms = pick(2) == 0 ? 0 : pick(1500);
    expect_playable(build_timeline(plan_of(actions, tr), sp, est.sentences, audio, lang, o));
    // Stops after the first bad round, so its number and messages are not buried under later ones.
    if (HasFailure()) break;
  }
}

}  // namespace
}  // namespace tvrl_binder::timeline
