// Language guesses ("ja", "zh", "en") from Unicode ranges.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace tvrl_pptx::lang {

std::string detect_lang(std::string_view text);
// The slide text decides when it has a letter, else the notes, else "en".
std::string detect_slide_lang(std::string_view slide_text, std::string_view notes);
// Most frequent of ja / zh / other-as-en; ties go to the earliest first slide.
std::string majority_lang(const std::vector<std::string>& slide_langs);

}  // namespace tvrl_pptx::lang
