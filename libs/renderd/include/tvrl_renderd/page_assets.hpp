// The renderer page's template and runtime script, embedded at build time.
#pragma once

#include <string_view>

namespace tvrl_renderd::page_assets {

// The page's HTML5 template, with the placeholders "__JOB_JSON__" and
// "__RUNTIME_JS__" once each (the build refuses any other template).
std::string_view page_template();

// The page's runtime script: the page modules joined in their fixed order,
// without import lines and export keywords.
std::string_view runtime_script();

}  // namespace tvrl_renderd::page_assets
