/*
 * Turns DrawingML text bodies into plain UTF-8 strings and tidies such strings. A body joins its
 * paragraphs with newlines, and a paragraph joins runs, fields and breaks in document order.
 */
#include "tvrl_pptx/text.hpp"

#include "tvrl_base/unicode.hpp"
#include "tvrl_base/utf8.hpp"

namespace tvrl_pptx::text {

std::string paragraph_text(const xml::Node& paragraph) {
  std::string out;
  for (xml::Node c : paragraph.children()) {
    std::string_view n = c.name();
    if (n == "a:r" || n == "a:fld") {
      if (auto t = c.child("a:t")) out.append(t->text());
    } else if (n == "a:br") {
      out.push_back('\n');
    }
  }
  return out;
}

std::string txbody_text(const xml::Node& body) {
  std::string out;
  bool first = true;
  for (xml::Node c : body.children()) {
    if (c.name() != "a:p") continue;
    if (!first) out.push_back('\n');
    first = false;
    out.append(paragraph_text(c));
  }
  return out;
}

namespace {
// The range adds the separator controls U+001C to U+001F, which Unicode does not class as white
// space.
bool trimmable(char32_t c) { return tvrl_base::is_white_space(c) || (c >= 0x1C && c <= 0x1F); }
}  // namespace

std::string clean(std::string_view text) {
  std::size_t start = 0;
  std::size_t i = 0;
  while (i < text.size()) {
    std::size_t at = i;
    if (!trimmable(tvrl_base::next_code_point(text, i))) {
      start = at;
      break;
    }
    start = i;
  }
  // Find the end of the last non-trimmable character.
  std::size_t end = start;
  // Inner white space survives, because end moves only past characters that are kept; all-blank
  // input leaves start and end at the same place.
  i = start;
  while (i < text.size()) {
    if (!trimmable(tvrl_base::next_code_point(text, i))) end = i;
  }
  return std::string(text.substr(start, end - start));
}

std::string truncate(std::string_view text, std::size_t max_chars) {
  std::size_t i = 0;
  std::size_t n = 0;
  while (i < text.size() && n < max_chars) {
    tvrl_base::next_code_point(text, i);
    ++n;
  }
  // Whole code points were stepped over, so no UTF-8 sequence is cut.
  return std::string(text.substr(0, i));
}

}  // namespace tvrl_pptx::text
