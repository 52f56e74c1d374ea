// Character classes and searches shared by binding, subtitles and repair.
// Indices count Unicode scalar values.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace tvrl_binder::text {

// ASCII punctuation and symbols plus a fixed set of CJK and typographic marks.
bool is_punct(char32_t c);
// Characters that can begin a content word after a Japanese particle.
bool is_content_start(char32_t c);
// True when a Japanese line may break between c[i - 1] and c[i].
bool is_ja_break(std::u32string_view c, std::size_t i);
// Full-width ASCII forms and U+3000 to their ASCII counterparts.
char32_t fold_width(char32_t c);
// Width-folded, without white space and punctuation, fully lower-cased.
std::string normalize_for_match(std::string_view text);
// Every start index, overlapping ones included, of needle in haystack.
std::vector<std::size_t> find_all(std::u32string_view haystack, std::string_view needle);

// Whether c[k] ends a sentence. With line_feed_ends a line feed does too.
bool is_sentence_end(std::u32string_view c, std::size_t k, bool line_feed_ends);

}  // namespace tvrl_binder::text
