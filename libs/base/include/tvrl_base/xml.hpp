// Text for XML documents we write.
#pragma once

#include <string>
#include <string_view>

namespace tvrl_base {

// Escapes & < > and " (as &amp; &lt; &gt; &quot;); every other byte is copied, the apostrophe too.
std::string xml_escape(std::string_view text);

}  // namespace tvrl_base
