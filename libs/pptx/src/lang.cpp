/*
 * Guesses a language code, "ja", "zh" or "en", from the characters of a text, and picks one code
 * out of a list of them. For a slide, its own text decides if it holds a letter, otherwise the
 * notes do, and with no letter in either the answer is "en". Nothing is kept between calls.
 */
#include "tvrl_pptx/lang.hpp"

#include <unicode/uchar.h>

#include <array>
#include <cstddef>

#include "tvrl_base/utf8.hpp"

namespace tvrl_pptx::lang {
namespace {

bool is_kana(char32_t c) { return c >= 0x3040 && c <= 0x30FF; }
bool is_cjk_or_fullwidth(char32_t c) {
  return (c >= 0x3400 && c <= 0x9FFF) || (c >= 0xFF00 && c <= 0xFFEF);
}
bool has_letter(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size())
    if (u_hasBinaryProperty(static_cast<UChar32>(tvrl_base::next_code_point(s, i)), UCHAR_ALPHABETIC))
      return true;
  return false;
}

}  // namespace

std::string detect_lang(std::string_view text) {
  bool cjk = false;
  std::size_t i = 0;
  while (i < text.size()) {
    char32_t c = tvrl_base::next_code_point(text, i);
    // Kana settles the answer at once, while a Han character only sets a flag: Japanese mixes
    // both, so text that opens with Han characters and has kana later is still "ja".
    if (is_kana(c)) return "ja";
    if (is_cjk_or_fullwidth(c)) cjk = true;
  }
  return cjk ? "zh" : "en";
}

std::string detect_slide_lang(std::string_view slide_text, std::string_view notes) {
  if (has_letter(slide_text)) return detect_lang(slide_text);
  if (has_letter(notes)) return detect_lang(notes);
  return "en";
}

std::string majority_lang(const std::vector<std::string>& slide_langs) {
  static constexpr std::array<const char*, 3> kCodes{"ja", "zh", "en"};
  std::array<std::size_t, 3> count{};
  std::array<std::size_t, 3> first{SIZE_MAX, SIZE_MAX, SIZE_MAX};
  for (std::size_t i = 0; i < slide_langs.size(); ++i) {
    // Any code other than "ja" and "zh" is counted as "en".
    std::size_t k = slide_langs[i] == "ja" ? 0 : slide_langs[i] == "zh" ? 1 : 2;
    if (count[k]++ == 0) first[k] = i;
  }
  // Starting at "en" makes an empty list return "en".
  std::size_t best = 2;
  for (std::size_t k = 0; k < 3; ++k) {
    if (count[k] == 0) continue;
    // A tie goes to the code seen first: {"zh", "ja"} counts 1 to 1, and "zh" wins with index 0
    // against 1.
    if (count[k] > count[best] || (count[k] == count[best] && first[k] < first[best])) best = k;
  }
  return kCodes[best];
}

}  // namespace tvrl_pptx::lang
