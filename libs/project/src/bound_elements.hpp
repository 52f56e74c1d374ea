// A deck slide's elements as the binder sees them.
#pragma once

#include <utility>
#include <vector>

#include "tvrl_binder/bind.hpp"
#include "tvrl_pptx/geometry.hpp"

namespace tvrl_project::detail {

// Copies the slide's elements one for one into the binder's type, in the slide's order and with
// none filtered out, so an empty slide gives an empty vector.
inline std::vector<tvrl_binder::bind::Element> bound_elements(const tvrl_pptx::geometry::Slide& slide) {
  std::vector<tvrl_binder::bind::Element> out;
  out.reserve(slide.elements.size());
  for (const auto& el : slide.elements) {
    tvrl_binder::bind::Element e;
    // The copy is by name: a field added to both element types reaches the binder only once it is
    // assigned here too.
    e.id = el.id;
    e.kind = el.kind;
    e.bbox = el.bbox;
    e.text = el.text;
    e.rows = el.rows;
    e.spid = el.spid;
    e.z = el.z;
    out.push_back(std::move(e));
  }
  return out;
}

}  // namespace tvrl_project::detail
