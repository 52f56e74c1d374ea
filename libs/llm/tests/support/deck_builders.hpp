// Small builders of deck-model slides for the drafting tests.
#pragma once

#include <array>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "tvrl_pptx/geometry.hpp"

namespace tavrel::translate::testing {

using Box = std::array<double, 4>;

// Sets just these five fields and leaves the rest at the defaults of Element. Without a box or
// placeholder the field is empty rather than zero or blank, so a test can build an element that
// lacks them.
inline tvrl_pptx::geometry::Element element(std::string id, std::string kind, std::string text,
                                            std::optional<Box> box = std::nullopt,
                                            std::optional<std::string> placeholder = std::nullopt) {
  tvrl_pptx::geometry::Element e;
  e.id = std::move(id);
  e.kind = std::move(kind);
  e.text = std::move(text);
  e.bbox = box;
  e.placeholder = std::move(placeholder);
  return e;
}

// The elements keep the order given, and the number is stored as passed, without a check against
// other slides.
inline tvrl_pptx::geometry::Slide slide(std::uint32_t number,
                                        std::vector<tvrl_pptx::geometry::Element> elements,
                                        std::string notes = {}) {
  tvrl_pptx::geometry::Slide s;
  s.slide = number;
  s.elements = std::move(elements);
  s.notes = std::move(notes);
  return s;
}

}  // namespace tavrel::translate::testing
