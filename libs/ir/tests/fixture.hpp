// Small hand-built decks and scripts for the document tests.
#pragma once

#include <string>
#include <vector>

#include "tvrl_binder/bind.hpp"
#include "tvrl_ir/project.hpp"

namespace tavrel::ir::testing {

inline std::string section(std::uint32_t slide, const std::string& body, const std::string& lang = "zh",
                           const std::string& title = "") {
  return "---\nslide: " + std::to_string(slide) + "\ntitle: " +
         (title.empty() ? "T" + std::to_string(slide) : title) + "\nvoice_style: warm\nlang: " + lang +
         "\n---\n" + body + "\n\n";
}

inline tvrl_binder::bind::Element element(std::string id, std::string kind, std::string text, bool boxed = true) {
  tvrl_binder::bind::Element e;
  e.id = std::move(id);
  e.kind = std::move(kind);
  if (boxed) e.bbox = tvrl_binder::model::Box{0.1, 0.2, 0.3, 0.4};
  e.text = std::move(text);
  return e;
}

// Slides 1 to 3: a title each, a chart on slide 2, a picture without box on slide 3.
inline std::vector<tvrl_binder::bind::SlideGeometry> geometry() {
  return {
      {1, {element("shape_1", "shape", "Welcome")}},
      {2, {element("shape_1", "shape", "Revenue"), element("chart_1", "chart", "Revenue by region")}},
      {3, {element("shape_1", "shape", "Outlook"), element("pic_1", "pic", "", false)}},
  };
}

// Sections for slides 1 and 2; slide 3 (a hidden slide) has none.
inline std::string script(const std::string& lang = "zh") {
  return section(1, "Welcome to the review.", lang) +
         section(2, "[transition: fade_cross 700ms] [focus: chart_1] Revenue grew this quarter.", lang);
}

inline Project project(const std::string& story = script()) {
  Aliases aliases{{2, {{"graph", "chart_1"}, {"money", "chart_1"}, {"head", "shape_1"}}}};
  return Project("p1", "Review", story, geometry(), aliases, "data_focus_v1");
}

}  // namespace tavrel::ir::testing
