// Element lookup on a slide for the drafting code (internal).
#pragma once

#include <string_view>

#include "tvrl_llm/draft.hpp"

namespace tavrel::draft::detail {

// The slide's first element with this id, or null.
inline const Element* find_element(const Slide& slide, std::string_view id) {
  for (const Element& e : slide.elements) {
    if (e.id == id) return &e;
  }
  return nullptr;
}

}  // namespace tavrel::draft::detail
