// Plain text of DrawingML text bodies, trimming and cutting.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "tvrl_pptx/xml.hpp"

namespace tvrl_pptx::text {

// Runs and fields contribute their first a:t, line breaks a line feed.
std::string paragraph_text(const xml::Node& paragraph);
// Paragraph texts joined with line feeds.
std::string txbody_text(const xml::Node& body);
// Without White_Space and U+001C..U+001F at either end.
std::string clean(std::string_view text);
// The first max_chars code points.
std::string truncate(std::string_view text, std::size_t max_chars);

}  // namespace tvrl_pptx::text
