// A linear scan of a part's markup for the converter's copies: tags matched to
// their ends, without building a tree. Internal to the render module.
#pragma once

#include <cstddef>
#include <optional>
#include <string_view>
#include <vector>

namespace tvrl_pptx::render::markup {

enum class Kind { Start, End, Empty, Other };

// One markup item: [begin, end) of the text, its qualified name for a tag.
struct Token {
  std::size_t begin = 0;
  std::size_t end = 0;
  std::string_view name;
  Kind kind = Kind::Other;  // Other: a comment, CDATA section, declaration or instruction
  std::size_t partner = 0;  // a start tag's end tag
};

// The markup of a part with each start tag matched to its end tag, or none
// when the text is not well formed.
std::optional<std::vector<Token>> tokenize(std::string_view x);

std::string_view local_name(std::string_view qname);
std::string_view prefix_of(std::string_view qname);  // "p:" of "p:sp", empty without one

// The value of attribute `name` in a tag's text ("<p:cNvPr id=\"3\"/>"), or none.
std::optional<std::string_view> attribute(std::string_view tag, std::string_view name);

}  // namespace tvrl_pptx::render::markup
