/*
 * Turns narration text and its directives into a millisecond timeline without looking at any
 * audio. estimated_speech walks the decoded code points and advances a clock by pauses, word costs
 * and a fixed gap between sentences, asking Rates which speed holds at each word. rate_spans
 * applies the same speed rule but reports it as ranges of text. fit_to_audio stretches or shrinks
 * an existing timeline to a given audio length. Additions to the clock saturate at the u32 maximum
 * instead of wrapping.
 */
#include "tvrl_binder/estimate.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <variant>

#include "tvrl_base/floatfmt.hpp"
#include "tvrl_base/unicode.hpp"
#include "tvrl_base/utf8.hpp"
#include "tvrl_binder/text.hpp"

namespace tvrl_binder::estimate {

namespace {

// Indexed by the numeric value of story::Lang in estimated_speech, so the order must follow that
// enum.
constexpr float kBaseMs[] = {200.0f, 140.0f, 60.0f};  // zh, ja, en
constexpr std::uint32_t kSentenceGapMs = 180;

std::uint32_t add(std::uint32_t a, std::uint64_t b) {
  const std::uint64_t sum = a + b;
  return sum > std::numeric_limits<std::uint32_t>::max() ? std::numeric_limits<std::uint32_t>::max()
                                                         : static_cast<std::uint32_t>(sum);
}

// f32 milliseconds rounded half away from zero, saturating at the u32 bounds.
std::uint32_t round_ms(float v) {
  if (!(v > 0.0f)) return 0;
  const float r = std::round(v);
  // The u32 maximum has no exact float form, so the test is against 2^32; casting a float that
  // large would be undefined.
  if (r >= 4294967296.0f) return std::numeric_limits<std::uint32_t>::max();
  return static_cast<std::uint32_t>(r);
}

struct Pause {
  std::size_t pos;
  std::uint32_t ms;
};

struct Speed {
  std::size_t pos;
  float rate;
};

// Rate of a word starting at k: the latest speed directive at or before k
// whose sentence (ended without the line-feed rule) still runs at k.
class Rates {
 public:
  Rates(std::u32string_view c, std::vector<Speed> speeds) : speeds_(std::move(speeds)) {
    // Prefix counts turn the range test in at() into one comparison: equal counts mean no sentence
    // end in between. With an end at index 2, a directive at 0 still holds at k = 2 but not at k =
    // 3.
    ends_before_.assign(c.size() + 1, 0);
    for (std::size_t i = 0; i < c.size(); ++i) {
      ends_before_[i + 1] = ends_before_[i] + (text::is_sentence_end(c, i, false) ? 1 : 0);
    }
  }

  float at(std::size_t k) const {
    for (auto it = speeds_.rbegin(); it != speeds_.rend(); ++it) {
      if (it->pos > k) continue;
      const std::size_t from = std::min(it->pos, ends_before_.size() - 1);
      const std::size_t to = std::min(k, ends_before_.size() - 1);
      if (ends_before_[to] == ends_before_[from]) return it->rate;
    }
    return 1.0f;
  }

 private:
  std::vector<Speed> speeds_;
  std::vector<std::size_t> ends_before_;  // sentence ends among c[0..i)
};

}  // namespace

Estimate estimated_speech(const story::Spoken& spoken, story::Lang lang) {
  const std::u32string c = tvrl_base::decode_utf8(spoken.text);
  const std::size_t n = c.size();
  std::vector<Pause> pauses;
  std::vector<Speed> speeds;
  for (const auto& d : spoken.directives) {
    if (const auto* p = std::get_if<story::kind::Pause>(&d.kind)) pauses.push_back({d.pos, p->ms});
    if (const auto* s = std::get_if<story::kind::Speed>(&d.kind)) speeds.push_back({d.pos, s->rate});
  }
  const Rates rates(c, std::move(speeds));
  const float base = kBaseMs[static_cast<std::size_t>(lang)];
  const bool english = lang == story::Lang::En;
  auto pauses_where = [&](auto pred) {
    std::uint64_t sum = 0;
    for (const auto& p : pauses) {
      if (pred(p.pos)) sum += p.ms;
    }
    return sum;
  };

  Estimate out;
  std::size_t cursor = 0;
  std::uint32_t clock = 0;
  std::uint64_t pending = 0;  // pause milliseconds not yet given to a word
  auto pause = [&](std::uint64_t ms) {
    clock = add(clock, ms);
    pending += ms;
  };
  for (;;) {
    std::size_t start = cursor;
    while (start < n && tvrl_base::is_white_space(c[start])) ++start;
    // Only white space is left, so the cursor stays where it is and the trailing sum below picks
    // up the pauses there.
    if (start >= n) break;
    // Takes in pauses from the end of the previous sentence up to the first visible character,
    // both included, so they fall before start_ms.
    pause(pauses_where([&](std::size_t pos) { return cursor <= pos && pos <= start; }));
    std::size_t t = start;
    while (t < n && !text::is_sentence_end(c, t, true)) ++t;
    const std::size_t stop = std::min(n, t + 1);

    model::Sentence sentence;
    sentence.start_ms = clock;
    std::size_t k = start;
    while (k < stop) {
      if (k > start) pause(pauses_where([&](std::size_t pos) { return pos == k; }));
      if (tvrl_base::is_white_space(c[k])) {
        ++k;
        continue;
      }
      std::size_t w = k + 1;
      if (english) {
        while (w < stop && !tvrl_base::is_white_space(c[w])) ++w;
      }
      // An English word is charged for its length plus one: five letters cost 60 * 6 = 360 ms at
      // rate 1. In the other languages each visible character is a word of its own.
      const float raw = english ? base * static_cast<float>(w - k + 1) : base;
      // One entry per word, holding the silence in front of it; the push after the loop makes the
      // list one longer than the word count.
      out.pauses.push_back(add(0, pending));
      pending = 0;
      model::Word word;
      word.text = tvrl_base::encode_utf8(std::u32string_view(c).substr(k, w - k));
      word.start_ms = clock;
      clock = add(clock, round_ms(raw / rates.at(k)));
      word.end_ms = clock;
      sentence.words.push_back(std::move(word));
      k = w;
    }
    sentence.text = tvrl_base::encode_utf8(std::u32string_view(c).substr(start, stop - start));
    sentence.end_ms = clock;
    out.sentences.push_back(std::move(sentence));
    clock = add(clock, kSentenceGapMs);
    cursor = stop;
    if (t + 1 >= n) break;
  }
  std::uint32_t total = clock;
  // The gap was added after every sentence, so the last one is taken off again.
  if (!out.sentences.empty()) total = total > kSentenceGapMs ? total - kSentenceGapMs : 0;
  const std::uint64_t trailing = pauses_where([&](std::size_t pos) { return pos >= cursor; });
  out.total_ms = add(total, trailing);
  out.pauses.push_back(add(0, pending + trailing));
  return out;
}

std::uint32_t shown_ms(const Estimate& estimate) {
  // The floor applies only when nothing is spoken; a short spoken estimate is returned as it is.
  if (!estimate.sentences.empty()) return estimate.total_ms;
  return std::max(estimate.total_ms, kSilentMinMs);
}

std::vector<RateSpan> rate_spans(const story::Spoken& spoken) {
  const std::u32string c = tvrl_base::decode_utf8(spoken.text);
  const std::size_t n = c.size();
  std::vector<Speed> speeds;
  for (const auto& d : spoken.directives) {
    if (const auto* s = std::get_if<story::kind::Speed>(&d.kind)) speeds.push_back({d.pos, s->rate});
  }
  std::vector<RateSpan> out;
  if (n == 0) return out;
  if (speeds.empty()) return {RateSpan{0, n, 1.0f}};
  // The same rule as Rates::at, in one pass: directive positions never decrease.
  std::vector<std::size_t> ends_before(n + 1, 0);
  for (std::size_t i = 0; i < n; ++i) {
    ends_before[i + 1] = ends_before[i] + (text::is_sentence_end(c, i, false) ? 1 : 0);
  }
  const Speed* active = nullptr;
  std::size_t next = 0;
  for (std::size_t k = 0; k < n; ++k) {
    while (next < speeds.size() && speeds[next].pos <= k) active = &speeds[next++];
    const bool holds = active && ends_before[k] == ends_before[std::min(active->pos, n)];
    const float r = holds ? active->rate : 1.0f;
    // Rates are copied, not computed, so exact comparison is enough to merge neighbours. Ten
    // characters with 1.5 set at 4 and no sentence end give [0, 4) at 1.0 and [4, 10) at 1.5.
    if (out.empty() || out.back().rate != r) {
      out.push_back(RateSpan{k, k + 1, r});
    } else {
      out.back().end = k + 1;
    }
  }
  return out;
}

void fit_to_audio(std::vector<model::Sentence>& sentences, std::uint32_t audio_ms) {
  std::uint32_t m = 0;
  for (const auto& s : sentences) {
    m = std::max(m, s.end_ms);
    for (const auto& w : s.words) m = std::max(m, w.end_ms);
  }
  // A zero on either side gives no useful ratio, so the times stay as they are. Otherwise an end
  // of 4000 fitted to 5000 gives r = 1.25 and moves 1000 to 1250.
  if (sentences.empty() || m == audio_ms || audio_ms == 0 || m == 0) return;
  const double r = static_cast<double>(audio_ms) / static_cast<double>(m);
  auto scale = [r](std::uint32_t& v) { v = tvrl_base::round_u32(static_cast<double>(v) * r); };
  for (auto& s : sentences) {
    scale(s.start_ms);
    scale(s.end_ms);
    for (auto& w : s.words) {
      scale(w.start_ms);
      scale(w.end_ms);
    }
  }
}

}  // namespace tvrl_binder::estimate
