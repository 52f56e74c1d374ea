/*
 * Turns the timings a speech engine reports into start and end milliseconds for each word.
 * real_speech takes the sentence and word split from the estimate and replaces its times by one of
 * two routes. Mora timings go to on_moras, which shares the moras out by word weight. Phoneme
 * timings are matched to the phoneme string, then to the units that produced it, then spread over
 * the units' text, and each word is searched for in those characters from a cursor that moves only
 * forward. When the inputs disagree the result is nullopt, not partly timed sentences.
 */
#include "tvrl_timing/timing.hpp"

#include <algorithm>
#include <limits>

#include "tvrl_base/floatfmt.hpp"
#include "tvrl_base/unicode.hpp"
#include "tvrl_base/utf8.hpp"
#include "tvrl_binder/estimate.hpp"
#include "tvrl_g2p/en/pipeline.hpp"
#include "tvrl_g2p/icu.hpp"
#include "tvrl_g2p/zh/phonemize.hpp"

namespace tvrl_timing {

namespace {

using tvrl_binder::model::Word;

// A word may skip this many characters beyond its own length while it is searched for. The limit
// keeps a word that is missing from the text from matching far ahead and dragging the cursor past
// the words that follow.
constexpr std::size_t kScanSlack = 24;

// Saturates because callers divide the product to get an index and then clamp it. A wrapped
// product would give a small index and throw a word back to the start.
std::uint64_t mul_sat(std::uint64_t a, std::uint64_t b) {
  std::uint64_t r = 0;
  if (__builtin_mul_overflow(a, b, &r)) return std::numeric_limits<std::uint64_t>::max();
  return r;
}

std::size_t count_non_white(std::u32string_view s) {
  std::size_t n = 0;
  for (char32_t c : s) n += tvrl_base::is_white_space(c) ? 0 : 1;
  return n;
}

std::u32string non_white(std::string_view utf8) {
  std::u32string out;
  for (char32_t c : tvrl_base::decode_utf8(utf8)) {
    if (!tvrl_base::is_white_space(c)) out += c;
  }
  return out;
}

bool is_alnum(char32_t c) { return tvrl_g2p::icu::is_alphabetic(c) || tvrl_g2p::icu::is_number(c); }

struct Mora {
  std::uint32_t start_ms;
  std::uint32_t end_ms;
};

// Times words by finding their letters in the text of the phonemized units. Sentences are taken by
// value because their estimated times are overwritten in place.
std::optional<RealSpeech> kokoro_speech(std::vector<Sentence> sentences,
                                        std::span<const tvrl_tts::Timing> timings,
                                        const tvrl_g2p::SegmentedPhonemes& phonemes) {
  // p and positions share one index: the timing of p[i] is timings[positions[i]]. Both leave out
  // white space, which unit_spans relies on.
  const std::u32string p = non_white(phonemes.phonemes);
  auto positions = phoneme_positions(timings, tvrl_base::decode_utf8(phonemes.phonemes));
  if (!positions) return std::nullopt;
  auto spans = unit_spans(phonemes, p, *positions);
  if (!spans) return std::nullopt;
  const std::vector<CharTime> chars = char_times(*spans, timings);
  if (chars.empty()) return std::nullopt;

  const std::size_t count = chars.size();
  std::vector<char32_t> keys(count);
  // Keys stay parallel to chars, so an index found in keys is also valid in chars. Punctuation
  // gets key 0 and keeps its place.
  for (std::size_t j = 0; j < count; ++j) keys[j] = comparable(chars[j].c);

  std::uint64_t words = 0;
  for (const Sentence& s : sentences) words += s.words.size();
  if (words == 0) words = 1;

  // cursor is the first character no earlier word has taken and can reach count. g numbers the
  // words across all sentences and does not restart at each one.
  std::size_t cursor = 0;
  std::uint64_t g = 0;
  for (Sentence& sentence : sentences) {
    bool any = false;
    for (Word& w : sentence.words) {
      const std::u32string form = normalize(w.text);
      std::size_t first = 0;
      std::size_t last = 0;
      std::optional<std::pair<std::size_t, std::size_t>> found;
      if (!form.empty()) found = next_char_span(keys, cursor, form);
      if (form.empty()) {
        // A word with no letters or digits, such as a dash, takes the one character at the cursor.
        first = last = std::min(count - 1, cursor);
      } else if (found) {
        first = found->first;
        last = found->second;
      } else {
        // A word that is not found goes to its proportional place: word 1 of 3 over 9 characters
        // gives 1 x 9 / 3 = 3. It never goes behind the cursor or past the last character.
        const std::uint64_t share = mul_sat(g, count) / words;
        first = last = static_cast<std::size_t>(
            std::min<std::uint64_t>(count - 1, std::max<std::uint64_t>(cursor, share)));
      }
      w.start_ms = chars[first].start_ms;
      w.end_ms = chars[std::max(first, last)].end_ms;
      // Even a word that was only placed uses up its character, so later words start after it.
      cursor = last + 1;
      ++g;
      // The first word sets the sentence's times outright; otherwise the estimated times would
      // leak into the minimum and maximum.
      sentence.start_ms = any ? std::min(sentence.start_ms, w.start_ms) : w.start_ms;
      sentence.end_ms = any ? std::max(sentence.end_ms, w.end_ms) : w.end_ms;
      any = true;
    }
    if (!any) sentence.start_ms = sentence.end_ms = 0;
  }
  return RealSpeech{std::move(sentences)};
}

}  // namespace

std::uint32_t to_ms(double seconds) { return tvrl_base::round_u32(seconds * 1000.0); }

std::optional<RealSpeech> real_speech(const tvrl_binder::story::Spoken& spoken, Lang lang,
                                      const EngineTimings& timings,
                                      const tvrl_g2p::SegmentedPhonemes& phonemes) {
  // Only the split and the texts of the estimate survive; both routes below replace the times.
  std::vector<Sentence> sentences = tvrl_binder::estimate::estimated_speech(spoken, lang).sentences;
  if (sentences.empty()) return std::nullopt;
  if (const auto* moras = std::get_if<std::span<const tvrl_voicevox::MoraTiming>>(&timings)) {
    // One flat list in sentence order, the order in which on_moras reads it. It must be filled
    // before the sentences are moved away.
    std::vector<std::uint64_t> weights;
    for (const Sentence& s : sentences) {
      for (const Word& w : s.words) weights.push_back(word_weight(w.text, lang));
    }
    auto timed = on_moras(std::move(sentences), weights, *moras);
    if (!timed) return std::nullopt;
    return RealSpeech{std::move(*timed)};
  }
  return kokoro_speech(std::move(sentences), std::get<std::span<const tvrl_tts::Timing>>(timings),
                       phonemes);
}

// Places each word by the running sum of weights: a sum c falls on mora c x m / total, rounded
// down. With weights 2, 1, 1 over three moras, the words start at sums 0, 2 and 3, which are moras
// 0, 6 / 4 = 1 and 9 / 4 = 2.
std::optional<std::vector<Sentence>> on_moras(std::vector<Sentence> sentences,
                                              std::span<const std::uint64_t> weights,
                                              std::span<const tvrl_voicevox::MoraTiming> timings) {
  std::vector<Mora> moras;
  for (const auto& t : timings) {
    // Pauses are dropped so that no word lands on one; they remain as gaps between the words.
    if (!t.pause) moras.push_back({to_ms(t.start), to_ms(t.end)});
  }
  if (moras.empty()) return std::nullopt;
  const std::uint64_t m = moras.size();
  std::uint64_t n = 0;
  for (const Sentence& s : sentences) n += s.words.size();
  if (weights.size() != n) return std::nullopt;
  std::uint64_t total = 0;
  for (std::uint64_t w : weights) {
    if (__builtin_add_overflow(total, w, &total)) total = std::numeric_limits<std::uint64_t>::max();
  }
  // A zero total would divide by zero below, and with fewer moras than words some words would have
  // to share one.
  if (total == 0 || m < n) return std::nullopt;

  auto at = [&](std::uint64_t sum) -> const Mora& {
    // The clamp is needed when sum equals total, as for a wordless sentence at the end, which
    // would index one past the last mora.
    return moras[std::min(m - 1, mul_sat(sum, m) / total)];
  };
  std::uint64_t c = 0;
  std::size_t next = 0;
  for (Sentence& sentence : sentences) {
    // A sentence without words keeps this value, a zero-length span where the next word would
    // start.
    sentence.start_ms = sentence.end_ms = at(c).start_ms;
    for (Word& w : sentence.words) {
      const Mora& first = at(c);
      // c never exceeds total, so total - c cannot wrap, even when total itself was saturated.
      c = total - c < weights[next] ? total : c + weights[next];
      ++next;
      // The word ends on the mora of its last unit of weight, c - 1; using c would give the mora
      // where the next word starts.
      const Mora& last = at(c == 0 ? 0 : c - 1);
      w.start_ms = first.start_ms;
      w.end_ms = last.end_ms;
      sentence.start_ms = std::min(sentence.start_ms, w.start_ms);
      sentence.end_ms = std::max(sentence.end_ms, w.end_ms);
    }
  }
  return sentences;
}

// Never returns 0, so any list with words has a nonzero total. Japanese counts the characters as
// written, the other languages the characters of the phonemes.
std::uint64_t word_weight(std::string_view word, Lang lang) {
  const std::string_view trimmed = tvrl_base::trim_utf8(word);
  if (trimmed.empty()) return 1;
  std::size_t n = 0;
  switch (lang) {
    case Lang::Ja: n = tvrl_base::count_code_points(trimmed); break;
    case Lang::Zh: n = count_non_white(tvrl_base::decode_utf8(tvrl_g2p::zh::phonemize(trimmed).first)); break;
    case Lang::En: n = count_non_white(tvrl_base::decode_utf8(tvrl_g2p::en::phonemize(trimmed).first)); break;
  }
  return std::max<std::uint64_t>(1, n);
}

// Walks timings and phonemes in step, skipping white space on both sides, and returns the timing
// index of each remaining phoneme. Timings for "ab c" give 0, 1, 3.
std::optional<std::vector<std::size_t>> phoneme_positions(std::span<const tvrl_tts::Timing> timings,
                                                          std::u32string_view phonemes) {
  if (timings.empty()) return std::nullopt;
  std::vector<std::size_t> positions;
  positions.reserve(timings.size());
  std::size_t j = 0;
  for (std::size_t t = 0; t < timings.size(); ++t) {
    const char32_t c = timings[t].phoneme;
    if (tvrl_base::is_white_space(c)) continue;
    while (j < phonemes.size() && tvrl_base::is_white_space(phonemes[j])) ++j;
    if (j == phonemes.size() || phonemes[j] != c) return std::nullopt;
    positions.push_back(t);
    ++j;
  }
  while (j < phonemes.size() && tvrl_base::is_white_space(phonemes[j])) ++j;
  // Phonemes left over mean that some were given no timing.
  if (j != phonemes.size()) return std::nullopt;
  return positions;
}

// Gives each unit the half-open range of timings that covers its phonemes. The units and
// separators together must spell out p exactly.
std::optional<std::vector<UnitSpan>> unit_spans(const tvrl_g2p::SegmentedPhonemes& phonemes,
                                                std::u32string_view p,
                                                std::span<const std::size_t> positions) {
  if (positions.size() != p.size()) return std::nullopt;
  std::vector<UnitSpan> spans;
  std::size_t k = 0;
  for (const auto& segment : phonemes.segments) {
    for (const auto& unit : segment.units) {
      const std::u32string u = non_white(unit.phonemes);
      if (u.size() > p.size() - k || p.compare(k, u.size(), u) != 0) return std::nullopt;
      // Units without phonemes get no span, which also keeps u.size() - 1 from wrapping.
      if (!u.empty()) spans.push_back({unit.text, positions[k], positions[k + u.size() - 1] + 1});
      k += u.size();
    }
    // A separator can hold visible characters such as "/". They are part of p but belong to no
    // unit, so they are stepped over here.
    k += count_non_white(tvrl_base::decode_utf8(segment.whitespace));
  }
  if (k != p.size() || spans.empty()) return std::nullopt;
  return spans;
}

std::vector<CharTime> char_times(std::span<const UnitSpan> spans,
                                 std::span<const tvrl_tts::Timing> timings) {
  std::vector<CharTime> out;
  for (const UnitSpan& span : spans) {
    const std::uint32_t s = to_ms(timings[span.first].start);
    const std::uint32_t e = to_ms(timings[span.end - 1].end);
    // An end before the start would wrap in unsigned arithmetic. The 64-bit type also keeps l * d
    // from overflowing 32 bits.
    const std::uint64_t d = e < s ? 0 : e - s;
    const std::u32string text = tvrl_base::decode_utf8(span.text);
    if (text.empty()) {
      // The NUL gets key 0 from comparable, so no word matches it, but the time stays in the list.
      out.push_back({U'\0', s, e});
      continue;
    }
    const std::uint64_t q = text.size();
    for (std::uint64_t l = 0; l < q; ++l) {
      // Neighbours share a boundary and the last one ends at s + d, so rounding leaves no gaps.
      out.push_back({text[l], static_cast<std::uint32_t>(s + l * d / q),
                     static_cast<std::uint32_t>(s + (l + 1) * d / q)});
    }
  }
  return out;
}

// Filters before lowercasing, so a combining mark that lowercasing adds is kept: "İ" becomes "i"
// and U+0307.
std::u32string normalize(std::string_view word) {
  std::u32string out;
  for (char32_t c : tvrl_base::decode_utf8(word)) {
    if (is_alnum(c)) out += tvrl_g2p::icu::to_lower(std::u32string_view(&c, 1));
  }
  return out;
}

// Reduces a character to a single key, the first letter or digit of its lowercase form, or 0 if
// there is none.
char32_t comparable(char32_t c) {
  for (char32_t l : tvrl_g2p::icu::to_lower(std::u32string_view(&c, 1))) {
    if (is_alnum(l)) return l;
  }
  return 0;
}

// Finds w as a subsequence, not as a substring: a mismatch is passed over and the progress in i is
// kept. Returns the first and last matched index, both inclusive. A match still incomplete at the
// end of the window counts as not found.
std::optional<std::pair<std::size_t, std::size_t>> next_char_span(std::span<const char32_t> keys,
                                                                  std::size_t p,
                                                                  std::u32string_view w) {
  if (w.empty() || p >= keys.size()) return std::nullopt;
  const std::size_t window = std::min(keys.size() - p, w.size() + kScanSlack);
  std::size_t i = 0;
  std::size_t first = 0;
  for (std::size_t pos = p; pos < p + window; ++pos) {
    const char32_t k = keys[pos];
    if (k == 0 || k != w[i]) continue;
    if (i == 0) first = pos;
    if (++i == w.size()) return std::pair{first, pos};
  }
  return std::nullopt;
}

}  // namespace tvrl_timing
