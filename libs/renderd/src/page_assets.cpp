#include "tvrl_renderd/page_assets.hpp"

#include <cstddef>

// Begin and end of each embedded file, from the build's assembler .incbin.
extern "C" const char tvrl_renderd_page_template[];
extern "C" const char tvrl_renderd_page_template_end[];
extern "C" const char tvrl_renderd_page_runtime[];
extern "C" const char tvrl_renderd_page_runtime_end[];

namespace tvrl_renderd::page_assets {

namespace {

std::string_view span(const char* begin, const char* end) {
  return std::string_view(begin, static_cast<std::size_t>(end - begin));
}

}  // namespace

std::string_view page_template() {
  return span(tvrl_renderd_page_template, tvrl_renderd_page_template_end);
}

std::string_view runtime_script() {
  return span(tvrl_renderd_page_runtime, tvrl_renderd_page_runtime_end);
}

}  // namespace tvrl_renderd::page_assets
