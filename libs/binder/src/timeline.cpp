/*
 * Turns spoken text, word timings and a slide plan into a timeline of frame events and subtitle
 * cues. CharClock spreads the word times over the characters, and both trigger words and cues read
 * their times from it. build_timeline first fixes the lead-in, then places actions in
 * milliseconds, converts them to frames and lengthens the tail if shifted events need room; cues
 * come last because they need the final lead-in and duration. Text positions are code point
 * offsets into the decoded spoken text, ranges are half-open, and end frames are inclusive.
 * Millisecond sums saturate at the 32-bit maximum instead of wrapping.
 */
#include "tvrl_binder/timeline.hpp"

#include <unicode/uchar.h>

#include <algorithm>
#include <limits>
#include <map>
#include <variant>

#include "tvrl_base/unicode.hpp"
#include "tvrl_base/utf8.hpp"
#include "tvrl_binder/text.hpp"

namespace tvrl_binder::timeline {

namespace {

constexpr std::uint32_t kMaxU32 = std::numeric_limits<std::uint32_t>::max();
// Line widths count code points: 46 for English and 22 for the other languages.
constexpr std::size_t kWidthEn = 46;
constexpr std::size_t kWidthCjk = 22;
// Chunks merge when the silence between them is at most this long; 120 ms already keeps them
// apart.
constexpr std::uint32_t kMergeGapMs = 119;
// A span is split when it lasts longer than this and has at least kSplitMinChars characters;
// exactly 5000 ms stays whole.
constexpr std::uint32_t kSplitAboveMs = 5000;
constexpr std::size_t kSplitMinChars = 4;
// Longest time a cue stays on screen after its speech ends while it waits for the next cue.
constexpr std::uint32_t kHoldMs = 1200;
// Shortest display time of a cue, unless the next cue or the end of the slide comes sooner.
constexpr std::uint32_t kMinShowMs = 800;
// A last line with this many content characters or fewer is evened out with the line before it.
constexpr std::size_t kOrphanMaxContent = 2;
constexpr std::uint32_t kTransitionMarginMs = 150;
constexpr std::uint32_t kMinTransitionMs = 200;
constexpr std::uint32_t kTimelineRevision = 3;

std::uint32_t sat(std::uint64_t v) { return v > kMaxU32 ? kMaxU32 : static_cast<std::uint32_t>(v); }
std::uint32_t add(std::uint32_t a, std::uint32_t b) { return sat(std::uint64_t{a} + b); }
// Stops at zero, so a word whose end lies before its start gets length zero and not a huge one.
std::uint32_t sub(std::uint32_t a, std::uint32_t b) { return a > b ? a - b : 0; }

bool is_ws(char32_t c) { return tvrl_base::is_white_space(c); }

bool is_clause_mark(char32_t c) {
  return c == U',' || c == U':' || c == U';' || c == U'，' || c == U'：' || c == U'；' ||
         c == U'、';
}

bool is_content_char(char32_t c) {
  // Whole blocks count here, so marks within 0x3000 to 0x30FF, such as U+3001, are content too.
  if ((c >= 0x3000 && c <= 0x30FF) || (c >= 0x3400 && c <= 0x4DBF) ||
      (c >= 0x4E00 && c <= 0x9FFF) || (c >= 0xF900 && c <= 0xFAFF) ||
      (c >= 0xFF00 && c <= 0xFFEF)) {
    return true;
  }
  const auto u = static_cast<UChar32>(c);
  return u_isalpha(u) || u_isdigit(u);
}

std::string utf8(std::u32string_view s) { return tvrl_base::encode_utf8(s); }

std::uint32_t frame_of(std::uint32_t fps, std::uint32_t ms) {
  // Rounds down to the frame showing at ms: at 30 fps, 1050 ms gives 31. The product is formed in
  // 64 bits because it can exceed 32.
  return sat(std::uint64_t{fps} * ms / 1000);
}

}  // namespace

// ---- character clock ----

CharClock::CharClock(std::u32string_view text, const std::vector<model::Sentence>& sentences,
                     std::uint32_t audio_ms)
    : starts(text.size()), ends(text.size()), end_ms(audio_ms) {
  // w is the position just after the last word found. It never moves back, so repeated words are
  // matched in spoken order.
  const std::size_t n = text.size();
  std::size_t w = 0;
  for (const auto& sentence : sentences) {
    for (const auto& word : sentence.words) {
      const std::u32string chars = tvrl_base::decode_utf8(word.text);
      const std::size_t c = chars.size();
      if (c == 0 || c > n - w) continue;
      const std::size_t d_at = text.find(chars, w);
      // A word that does not occur from w on is skipped without moving w, so the words after it
      // can still be placed.
      if (d_at == std::u32string_view::npos) continue;
      const std::uint64_t d = sub(word.end_ms, word.start_ms);
      for (std::size_t k = 0; k < c; ++k) {
        // Shares the word's time evenly among its characters: 300 ms over three characters gives
        // starts at 0, 100 and 200 and ends at 100, 200 and 300 after the word's start. Each end
        // equals the next start, and the last end is the word's end.
        starts[d_at + k] = add(word.start_ms, static_cast<std::uint32_t>(d * k / c));
        ends[d_at + k] = add(word.start_ms, static_cast<std::uint32_t>(d * (k + 1) / c));
      }
      w = d_at + c;
    }
  }
  // Entry i holds the start of the first timed character at or after i. The extra entry at n stays
  // empty and seeds the backward pass. It also lets time_at accept the end of the text.
  next_start_.assign(n + 1, std::nullopt);
  for (std::size_t i = n; i-- > 0;) next_start_[i] = starts[i] ? starts[i] : next_start_[i + 1];
  // Entry i holds the end of the last timed character before i, so entry 0 is empty. Both tables
  // make later look-ups constant time.
  prev_end_.assign(n + 1, std::nullopt);
  for (std::size_t i = 0; i < n; ++i) prev_end_[i + 1] = ends[i] ? ends[i] : prev_end_[i];
}

std::uint32_t CharClock::time_at(std::size_t i) const {
  // Positions past the text count as its end. A character without a time of its own, such as a
  // space between words, takes the start of the next timed one; after the last timed character its
  // end is used, and without timings the audio length.
  i = std::min(i, starts.size());
  if (next_start_[i]) return *next_start_[i];
  if (prev_end_[i]) return *prev_end_[i];
  return end_ms;
}

std::optional<std::uint32_t> CharClock::end_before(std::size_t e) const {
  // Looks at characters before e only, so it suits the half-open end of a range. Empty when
  // nothing before e has a time.
  return prev_end_[std::min(e, ends.size())];
}

// ---- emphasis ----

std::vector<EmphasisRange> emphasis_ranges(const story::Spoken& spoken) {
  std::vector<EmphasisRange> out;
  bool open = false;
  std::size_t from = 0;
  for (const auto& d : spoken.directives) {
    if (std::holds_alternative<story::kind::EmphStart>(d.kind)) {
      // A start inside an open range is ignored and the first position kept, so ranges do not
      // nest. An end without a start does nothing, and an empty range is dropped.
      if (!open) from = d.pos;
      open = true;
    } else if (std::holds_alternative<story::kind::EmphEnd>(d.kind)) {
      if (open && d.pos > from) out.push_back({from, d.pos});
      open = false;
    }
  }
  // Emphasis that is never closed runs to the end of the text. The length is counted in code
  // points to match the directive positions.
  if (open) {
    const std::size_t len = tvrl_base::count_code_points(spoken.text);
    if (len > from) out.push_back({from, len});
  }
  return out;
}

// ---- wrapping ----

std::vector<std::string> wrap(std::u32string_view text, std::size_t width, std::size_t max_lines,
                              bool english) {
  // At least one column and one line are needed: width is a divisor below, and the loop must move
  // forward.
  width = std::max<std::size_t>(width, 1);
  max_lines = std::max<std::size_t>(max_lines, 1);
  const std::size_t n = text.size();
  if (n <= width) return {utf8(text)};

  // English fills lines word by word. Runs of white space become one space, and a word is not cut
  // even if it is wider than the line.
  if (english) {
    std::vector<std::u32string> lines(1);
    std::size_t i = 0;
    while (i < n) {
      while (i < n && is_ws(text[i])) ++i;
      if (i >= n) break;
      std::size_t j = i;
      while (j < n && !is_ws(text[j])) ++j;
      const std::u32string_view word = text.substr(i, j - i);
      std::u32string& cur = lines.back();
      if (cur.empty()) {
        cur += word;
      } else if (lines.size() < max_lines && cur.size() + 1 + word.size() > width) {
        lines.emplace_back(word);
      } else {
        cur += U' ';
        cur += word;
      }
      i = j;
    }
    std::vector<std::string> out;
    for (const auto& l : lines) out.push_back(utf8(l));
    return out;
  }

  // Aims at lines of equal length instead of full ones: 30 characters at width 22 with two lines
  // allowed give count = 2 and k_len = 15, not 22 and 8.
  const std::size_t count = std::max<std::size_t>(1, std::min((n + width - 1) / width, max_lines));
  const std::size_t k_len = (n + count - 1) / count;
  std::vector<std::u32string_view> lines;
  std::size_t p = 0;
  for (;;) {
    // The last permitted line takes all that is left, even beyond width, so no text is lost.
    if (max_lines - std::min(max_lines, lines.size()) < 2 || n - p <= width) {
      lines.push_back(text.substr(p));
      break;
    }
    const std::size_t target = std::min(n, p + k_len);
    const std::size_t hard = p + width;
    // When the text exceeds the whole budget, k_len can be larger than width; the hard limit then
    // wins.
    std::size_t end = std::min(hard, target);
    if (k_len / 2 < width) {
      std::optional<std::size_t> best;
      // Looks for a break from half the target length up to just below the hard limit. With k_len
      // = 15 and width = 22 that is p + 7 to p + 21. Starting no earlier than p + 1 keeps each
      // line non-empty, so the loop ends.
      for (std::size_t i = std::max(p + k_len / 2, p + 1); i < hard; ++i) {
        if (!is_clause_mark(text[i - 1]) && !text::is_ja_break(text, i)) continue;
        const std::size_t dist = i > target ? i - target : target - i;
        const std::size_t best_dist = best ? (*best > target ? *best - target : target - *best) : 0;
        // The candidate nearest the target wins; on a tie the earlier one stays.
        if (!best || dist < best_dist) best = i;
      }
      if (best) end = *best;
    }
    lines.push_back(text.substr(p, end - p));
    p = end;
  }

  if (lines.size() >= 2) {
    const std::u32string_view last = lines.back();
    std::size_t content = 0;
    for (char32_t c : last) content += is_content_char(c) ? 1 : 0;
    if (content <= kOrphanMaxContent) {
      const std::u32string_view prev = lines[lines.size() - 2];
      // The lines are views into text, so the pointer difference gives the position of the
      // previous line.
      const std::size_t start = static_cast<std::size_t>(prev.data() - text.data());
      const std::size_t joint = prev.size() + last.size();
      // Splits the two lines in the middle, the first taking the odd character: lines of 15 and 2
      // become 9 and 8.
      const std::size_t first_len = (joint + 1) / 2;
      // prev and last are copies of the views, so they remain usable after the pop.
      lines.pop_back();
      lines.back() = text.substr(start, first_len);
      lines.push_back(text.substr(start + first_len, joint - first_len));
    }
  }
  std::vector<std::string> out;
  for (auto l : lines) out.push_back(utf8(l));
  return out;
}

// ---- cues ----

namespace {

std::size_t skip_ws(std::u32string_view c, std::size_t i, std::size_t end) {
  while (i < end && is_ws(c[i])) ++i;
  return i;
}

struct Chunk {
  std::size_t first;
  std::size_t end;
};

}  // namespace

void split_by_time(std::u32string_view chars, const CharClock& clock, std::size_t first,
                   std::size_t end, bool english, std::vector<CueSpan>& out) {
  // Parts still to split, the next one on top; keeps text order without recursion.
  std::vector<Chunk> todo = {{first, end}};
  while (!todo.empty()) {
    const Chunk part = todo.back();
    todo.pop_back();
    const std::size_t s = part.first;
    const std::size_t e = part.end;
    const std::uint32_t t0 = clock.time_at(s);
    // Taking the maximum keeps t1 at or after t0, so the unsigned difference below cannot wrap. A
    // part with nothing timed before its end gets length zero and is not split.
    const std::uint32_t t1 = std::max(t0, clock.end_before(e).value_or(t0));
    if (!(t1 - t0 > kSplitAboveMs && e - s >= kSplitMinChars)) {
      out.push_back({s, e, t0, t1});
      continue;
    }
    const std::size_t mid = s + (e - s) / 2;
    std::optional<std::size_t> best;
    // Stops at e - 2, so the right-hand part keeps at least two characters.
    for (std::size_t b = s + 1; b + 2 <= e; ++b) {
      // Break after a clause mark or a Japanese particle, or in English before a space; the space
      // itself is then skipped when rest is computed.
      const bool qualifies = is_clause_mark(chars[b - 1]) || text::is_ja_break(chars, b) ||
                             (english && chars[b] == U' ');
      if (!qualifies) continue;
      const std::size_t dist = b > mid ? b - mid : mid - b;
      if (!best || dist < (*best > mid ? *best - mid : mid - *best)) best = b;
    }
    // Without a natural break the part is cut in the middle. Both parts are shorter than the
    // original, so the splitting ends.
    const std::size_t b = best.value_or(mid);
    const std::size_t rest = skip_ws(chars, b, e);
    // The right part is pushed first so that the left one is popped next; this keeps out in text
    // order.
    if (rest < e) todo.push_back({rest, e});
    todo.push_back({s, b});
  }
}

std::vector<model::Cue> subtitle_cues(std::u32string_view chars, const CharClock& clock,
                                      const std::vector<EmphasisRange>& emphasis,
                                      story::Lang lang, std::size_t max_lines,
                                      std::uint32_t lead_in_ms, std::uint32_t duration_ms) {
  const std::size_t n = chars.size();
  const bool english = lang == story::Lang::En;
  const std::size_t width = english ? kWidthEn : kWidthCjk;
  const std::size_t lines_max = std::clamp<std::size_t>(max_lines, 1, 3);
  const std::size_t budget = lines_max * width;
  // Prefix sums: solid[b] - solid[a] counts the visible characters in [a, b) without another walk.
  std::vector<std::size_t> solid(n + 1, 0);  // non-white-space characters before i
  for (std::size_t i = 0; i < n; ++i) solid[i + 1] = solid[i] + (is_ws(chars[i]) ? 0 : 1);

  // Chunks by sentence and budget.
  std::vector<Chunk> chunks;
  std::size_t cursor = 0;
  for (;;) {
    std::size_t s = skip_ws(chars, cursor, n);
    if (s >= n) break;
    // Finds the end of the sentence, a line feed included; the closing mark stays with its
    // sentence.
    std::size_t t = s;
    while (t < n && !text::is_sentence_end(chars, t, true)) ++t;
    const std::size_t e = std::min(n, t + 1);
    for (;;) {
      std::size_t k = s;
      std::size_t count = 0;
      // Takes characters until the budget of visible ones is used up or the sentence ends.
      while (k < e) {
        if (!is_ws(chars[k])) ++count;
        ++k;
        if (count == budget) break;
      }
      std::size_t end = k;
      if (k < e) {
        // The search runs backwards from the budget limit and not below the middle, so a chunk
        // does not become needlessly short. Clause marks are tried first, then English spaces,
        // then Japanese breaks; if none is found, the cut falls at the budget.
        const std::size_t mid = s + (k - s) / 2;
        std::optional<std::size_t> cut;
        for (std::size_t p = k; p-- > mid;) {
          if (is_clause_mark(chars[p])) {
            // The mark stays in the left chunk, whereas a space or particle break below cuts at
            // its own position.
            cut = p + 1;
            break;
          }
        }
        if (!cut && english) {
          for (std::size_t p = k; p-- > mid;) {
            if (chars[p] == U' ') {
              cut = p;
              break;
            }
          }
        }
        if (!cut) {
          for (std::size_t p = k; p-- > mid;) {
            if (text::is_ja_break(chars, p)) {
              cut = p;
              break;
            }
          }
        }
        if (cut && *cut > s) end = *cut;
      }
      chunks.push_back({s, end});
      if (end >= e) break;
      s = skip_ws(chars, end, e);
      if (s >= e) break;
    }
    cursor = e;
  }

  // Merge quickly following chunks that fit the budget together.
  std::vector<Chunk> merged;
  for (const Chunk& c : chunks) {
    if (!merged.empty()) {
      Chunk& last = merged.back();
      const std::uint32_t at = clock.time_at(c.first);
      const auto before = clock.end_before(last.end);
      // With no timed character before the end of the last chunk, the start time itself serves as
      // the gap.
      const std::uint32_t gap = before ? sub(at, *before) : at;
      // Counts from the start of the merged chunk, so repeated merging cannot exceed the budget
      // either.
      if (gap <= kMergeGapMs && solid[c.end] - solid[last.first] <= budget) {
        last.end = c.end;
        continue;
      }
    }
    merged.push_back(c);
  }

  std::vector<CueSpan> spans;
  // Time splitting comes after merging, so a merged chunk that lasts too long is divided again.
  for (const Chunk& c : merged) split_by_time(chars, clock, c.first, c.end, english, spans);

  std::vector<model::Cue> cues;
  for (const CueSpan& span : spans) {
    std::size_t cs = span.first;
    std::size_t ce = span.end;
    while (cs < ce && is_ws(chars[cs])) ++cs;
    while (ce > cs && is_ws(chars[ce - 1])) --ce;
    std::u32string cue_text(chars.substr(cs, ce - cs));
    // Replaces one character with one, so the emphasis offsets below still fit the cue text.
    std::replace(cue_text.begin(), cue_text.end(), U'\n', U' ');
    model::Cue cue;
    std::vector<model::EmphasisPair> pairs;
    for (const auto& r : emphasis) {
      // Clips the range to the trimmed cue and makes it relative to the cue's start: a range of 8
      // to 20 in a cue covering 10 to 30 becomes 0 to 10.
      const std::size_t lo = std::max(r.first, cs);
      const std::size_t hi = std::min(r.end, ce);
      if (lo < hi) {
        pairs.push_back({static_cast<std::uint32_t>(lo - cs), static_cast<std::uint32_t>(hi - cs)});
      }
    }
    if (!pairs.empty()) cue.emphasis = std::move(pairs);
    cue.lines = wrap(cue_text, width, lines_max, english);
    cue.start_ms = add(span.start_ms, lead_in_ms);
    cue.end_ms = add(span.end_ms, lead_in_ms);
    const bool blank = std::all_of(cue.lines.begin(), cue.lines.end(), [](const std::string& l) {
      return tvrl_base::trim_utf8(l).empty();
    });
    if (!blank) cues.push_back(std::move(cue));
  }

  for (std::size_t i = 0; i < cues.size(); ++i) {
    std::uint32_t e = cues[i].end_ms;
    const bool has_next = i + 1 < cues.size();
    const std::uint32_t next = has_next ? cues[i + 1].start_ms : 0;
    // Holds the cue into a pause. An end at 1500 moves to 2700 if the next cue starts at 4000, but
    // only to 2000 if it starts at 2000. The last cue is not held.
    if (has_next) e = std::max(e, std::min(add(e, kHoldMs), next));
    e = std::max(add(cues[i].start_ms, kMinShowMs), e);
    // The limit set by the next start comes after the minimum display time, so avoiding overlap
    // takes priority over it.
    if (has_next) e = std::min(next, e);
    cues[i].end_ms = e;
  }
  for (auto& cue : cues) {
    // Limits cues to the slide; a cue that lies wholly beyond the end shrinks to zero length
    // there.
    cue.start_ms = std::min(cue.start_ms, duration_ms);
    cue.end_ms = std::min(std::max(cue.end_ms, cue.start_ms), duration_ms);
  }
  return cues;
}

// ---- builder ----

std::optional<std::size_t> locate(std::u32string_view chars, std::string_view word,
                                  std::optional<std::uint32_t> occurrence) {
  // Builds the search state for a single look-up. For many words over the same text, keep one
  // Occurrences and use the other overload.
  text::Occurrences occ(chars);
  return locate(occ, word, occurrence);
}

std::optional<std::size_t> locate(text::Occurrences& occ, std::string_view word,
                                  std::optional<std::uint32_t> occurrence) {
  // occurrence counts from one, and nth from zero. A missing value or 0 means the first
  // occurrence; 2 asks nth for index 1.
  const std::size_t k = std::max<std::uint32_t>(occurrence.value_or(1), 1);
  return occ.nth(tvrl_base::decode_utf8(word), k - 1);
}

model::Timeline build_timeline(const model::SlidePlan& plan, const story::Spoken& spoken,
                               const std::vector<model::Sentence>& sentences,
                               std::uint32_t audio_ms, story::Lang lang, TimelineOptions options) {
  model::Timeline tl;
  tl.schema_version = "1.1";
  tl.slide_index = plan.slide_index;
  tl.fps = options.fps;

  std::uint32_t lead = options.lead_in_ms;
  const model::SlideTransition& tr = plan.transition;
  if (tr.effect != model::TransitionEffect::None && tr.duration_ms != 0) {
    // The renderer refuses transitions shorter than 200 ms; shorter ones play at 200.
    const std::uint32_t d = std::max(tr.duration_ms, kMinTransitionMs);
    model::TimelineTransition t;
    t.effect = tr.effect;
    t.param = tr.param;
    t.duration_ms = d;
    // An odd duration gives its extra millisecond to the part after the change: 501 splits into
    // 250 and 251.
    t.before_ms = d / 2;
    t.after_ms = d - t.before_ms;
    // Speech waits until the incoming half of the transition and a margin are over: after_ms = 251
    // needs a lead-in of at least 401. All starts below use lead, so it must be final here.
    lead = std::max(lead, add(t.after_ms, kTransitionMarginMs));
    tl.transition = t;
  }
  std::uint32_t tail = std::max(options.tail_ms, options.min_tail_ms);
  auto frames_for = [&](std::uint32_t duration) {
    const std::uint64_t product = std::uint64_t{options.fps} * duration;
    // Rounds up, unlike frame_of, so the last partial frame is included: 1010 ms at 30 fps gives
    // 31 frames. A slide has at least one.
    return std::max<std::uint32_t>(1, sat((product + 999) / 1000));
  };
  std::uint32_t duration = add(add(audio_ms, lead), tail);
  std::uint32_t frames = frames_for(duration);

  // Starts in slide time.
  const std::u32string chars = tvrl_base::decode_utf8(spoken.text);
  const CharClock clock(chars, sentences, audio_ms);
  // Shared by all actions, so repeated trigger look-ups can profit from its tables.
  text::Occurrences occ(chars);
  const std::size_t n = plan.actions.size();
  std::vector<std::uint32_t> starts(n);
  std::vector<model::ResolvedFrom> from(n);
  std::vector<std::string> tracks(n);
  for (std::size_t i = 0; i < n; ++i) {
    const model::Action& a = plan.actions[i];
    tracks[i] = a.element_spid ? "element:" + std::to_string(*a.element_spid) : "camera";
    std::optional<std::size_t> p;
    // An override makes the word search needless. A trigger word that is not found leaves p empty
    // and leads to the proportional fallback.
    if (!a.start_ms_override && a.trigger_word) p = locate(occ, *a.trigger_word, a.occurrence);
    if (a.start_ms_override) {
      starts[i] = add(*a.start_ms_override, lead);
      from[i] = model::ResolvedFrom::Override;
    } else if (p) {
      const std::uint32_t preroll =
          a.type == model::ActionType::CameraOverview ? 0 : options.trigger_preroll_ms;
      // The preroll starts the action a little before the word, but not before the lead-in is
      // over: a word at 100 with lead 500 and preroll 200 gives 400, which is raised to 500.
      starts[i] = std::max(lead, sub(add(clock.time_at(*p), lead), preroll));
      from[i] = model::ResolvedFrom::TriggerWord;
    } else {
      // Spreads by plan position: the third of four actions over 8000 ms of audio lands at 4000
      // plus lead.
      const std::uint64_t spread = std::uint64_t{i} * audio_ms / std::max<std::size_t>(1, n);
      starts[i] = add(lead, sat(spread));
      from[i] = model::ResolvedFrom::FallbackProportional;
    }
  }

  // Ends: cut before the next action on the same track.
  std::vector<std::uint32_t> ends(n);
  std::map<std::string, std::uint32_t> next_on_track;
  // Runs backwards so that the map holds the start of the next action on each track. It must be
  // read before this action's own start replaces it.
  for (std::size_t i = n; i-- > 0;) {
    const std::uint32_t own = add(starts[i], plan.actions[i].duration_ms);
    auto next = next_on_track.find(tracks[i]);
    // If the next action in the plan starts earlier than this one, the end falls before the start;
    // the frame pass below raises it again.
    ends[i] = next == next_on_track.end() ? own : std::min(own, sub(next->second, 1));
    next_on_track[tracks[i]] = starts[i];
  }

  // Frames. Starts and ends are placed against the slide's last frame (so
  // manual starts beyond the slide are held at it), then a start is moved
  // behind the previous event of its track without that limit. When a moved
  // start falls past the last frame, the tail grows by the frames needed (one
  // per such event), so no two events of one track overlap and every start
  // lies on a frame of the slide.
  const std::uint32_t first_last = frames - 1;
  std::vector<std::uint32_t> start_frames(n), end_frames(n);
  std::vector<bool> shifted(n, false);
  std::map<std::string, std::size_t> latest_on_track;
  std::uint32_t needed_last = first_last;
  for (std::size_t i = 0; i < n; ++i) {
    std::uint32_t sf = std::min(first_last, frame_of(options.fps, starts[i]));
    auto prev = latest_on_track.find(tracks[i]);
    // End frames are inclusive, so even an equal frame is an overlap and the start moves one past
    // it.
    if (prev != latest_on_track.end() && end_frames[prev->second] >= sf) {
      sf = add(end_frames[prev->second], 1);
      shifted[i] = true;
    }
    start_frames[i] = sf;
    // The end follows the shifted start, so an event covers at least one frame.
    end_frames[i] = std::max(sf, std::min(first_last, frame_of(options.fps, ends[i])));
    // Three manual starts far beyond a slide of 100 frames land on 99, 100 and 101, which makes
    // needed_last 101.
    needed_last = std::max(needed_last, sf);
    latest_on_track[tracks[i]] = i;
  }
  // A frame rate of zero would divide by zero below, so the tail then stays as it is.
  if (needed_last > first_last && options.fps > 0) {
    // The + 1 makes up for rounding down. For frame 101 at 30 fps, 3366 ms would give only 101
    // frames, ending at 100; 3367 ms gives 102.
    const std::uint64_t needed_ms = std::uint64_t{needed_last} * 1000 / options.fps + 1;
    if (needed_ms > duration) {
      tail = add(tail, sat(needed_ms - duration));
      // Recomputed from its parts so that duration stays the sum of audio, lead-in and tail.
      duration = add(add(audio_ms, lead), tail);
      frames = frames_for(duration);
    }
  }
  const std::uint32_t last = frames - 1;

  tl.duration_ms = duration;
  tl.duration_frames = frames;
  tl.lead_in_ms = lead;
  tl.tail_ms = tail;

  bool fallback = false;
  for (std::size_t i = 0; i < n; ++i) {
    model::FrameEvent ev;
    ev.action_index = sat(i);
    ev.type = plan.actions[i].type;
    // Still needed where the tail could not grow, as with a frame rate of zero.
    ev.start_frame = std::min(start_frames[i], last);
    ev.end_frame = std::min(end_frames[i], last);
    ev.track = tracks[i];
    // Actions next to each other in the plan share a group when their start times match: 500, 500,
    // 900 gives 0, 0, 1. It compares milliseconds, so shifting frames does not separate a group.
    ev.group = i == 0 ? 0 : add(tl.events.back().group, starts[i] != starts[i - 1] ? 1 : 0);
    ev.resolved_from = from[i];
    if (shifted[i]) ev.shifted = true;
    fallback = fallback || from[i] == model::ResolvedFrom::FallbackProportional;
    tl.events.push_back(std::move(ev));
  }

  tl.audio.file = std::move(options.audio_file);
  tl.audio.duration_ms = audio_ms;
  // One action placed by the proportional fallback is enough to mark the timing as low, however
  // good the speech timings are.
  tl.audio.timing_confidence =
      options.speech_confidence == model::Confidence::Low || fallback ? model::Confidence::Low
                                                                      : model::Confidence::High;
  tl.speech = sentences;
  tl.subtitles.enabled = options.subtitles_enabled;
  tl.subtitles.mode = options.subtitle_mode;
  // Cues depend on having sentences, not on the enabled flag, so they are filled in even when
  // subtitles are off.
  if (!sentences.empty()) {
    tl.subtitles.cues = subtitle_cues(chars, clock, emphasis_ranges(spoken), lang,
                                      options.max_lines, lead, duration);
  }
  tl.inputs.story_hash = std::move(options.story_hash);
  tl.inputs.speech_hash = std::move(options.speech_hash);
  tl.inputs.speech_confidence = options.speech_confidence;
  tl.inputs.storyboard_hash = std::move(options.storyboard_hash);
  tl.inputs.audio_hash = std::move(options.audio_hash);
  tl.inputs.tts_engine = options.tts_engine;
  tl.inputs.engine_version = std::move(options.engine_version);
  tl.inputs.synthesis_revision = options.synthesis_revision;
  tl.inputs.timeline_revision = kTimelineRevision;
  return tl;
}

}  // namespace tvrl_binder::timeline
