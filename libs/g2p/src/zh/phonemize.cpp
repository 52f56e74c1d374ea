/*
 * Turns Chinese text that may hold English runs into phonemes. The text is normalized, passed
 * through cn2an::transform and cleaned up, and the result goes to the front end together with a
 * wrapper around the English callback that gathers the unknown words. The segments that come back
 * then have their empty unit fields filled in. The shorter overloads end in the two-argument
 * phonemize_segments.
 */
#include "tvrl_g2p/zh/phonemize.hpp"

#include "tvrl_base/unicode.hpp"
#include "tvrl_base/utf8.hpp"
#include "tvrl_g2p/en/pipeline.hpp"
#include "tvrl_g2p/zh/cn2an.hpp"
#include "tvrl_g2p/zh/normalize.hpp"

namespace tvrl_g2p::zh {
namespace {

std::string strip_white_space(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  std::size_t i = 0;
  while (i < s.size()) {
    const std::size_t at = i;
    if (!tvrl_base::is_white_space(tvrl_base::next_code_point(s, i))) out.append(s, at, i - at);
  }
  return out;
}

}  // namespace

SegmentedPhonemes phonemize_segments(std::string_view text, const frontend::EnglishFn& en) {
  std::vector<std::string> collector;
  // Captures collector by reference, so it must not be called after this function returns.
  const frontend::EnglishFn collecting = [&](std::string_view run) {
    SegmentedPhonemes r = en(run);
    collector.insert(collector.end(), r.unknown.begin(), r.unknown.end());
    return r;
  };
  const std::string t =
      normalize::cleanup(cn2an::transform(normalize::normalize(text)));
  auto [phonemes, segments] = frontend::g2p_transformed_segments(t, collecting);
  for (auto& seg : segments) {
    if (seg.text.empty()) continue;
    const std::string stripped = strip_white_space(seg.phonemes);
    // A unit that already has text or phonemes keeps them; an empty field takes the whole
    // segment's value, the phonemes without white space.
    for (auto& u : seg.units) {
      if (u.text.empty()) u.text = seg.text;
      if (u.phonemes.empty()) u.phonemes = stripped;
    }
  }
  SegmentedPhonemes out;
  out.phonemes = std::move(phonemes);
  out.unknown = dedup_words(std::move(collector));
  out.segments = std::move(segments);
  return out;
}

SegmentedPhonemes phonemize_segments(std::string_view text) {
  return phonemize_segments(text,
                            [](std::string_view run) { return en::phonemize_segments(run); });
}

std::pair<std::string, std::vector<std::string>> phonemize(std::string_view text) {
  SegmentedPhonemes r = phonemize_segments(text);
  return {std::move(r.phonemes), std::move(r.unknown)};
}

}  // namespace tvrl_g2p::zh
