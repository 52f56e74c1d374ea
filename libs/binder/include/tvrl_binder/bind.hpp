// Binding a narration script to the deck: slide geometry and its JSON form,
// element lookup by alias, id or fuzzy text, trigger words in spoken text,
// and compilation of a whole script into a storyboard. Pure functions; text
// positions count Unicode scalar values of a section's spoken text.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tvrl_base/json.hpp"
#include "tvrl_base/result.hpp"
#include "tvrl_binder/bind_hash.hpp"
#include "tvrl_binder/model.hpp"
#include "tvrl_binder/story.hpp"
#include "tvrl_binder/text.hpp"

namespace tvrl_binder::bind {

// One element of a slide that a directive can name.
struct Element {
  std::string id;    // unique within the slide, e.g. "shape_4", "chart_1"
  std::string kind;  // "pic", "media", "chart", "table", "group", "shape", ...
  std::optional<model::Box> bbox;
  std::string text;
  std::optional<std::vector<std::vector<std::string>>> rows;  // table cells by row
  std::optional<std::uint32_t> spid;                          // shape id in the deck
  std::uint32_t z = 0;                                        // stacking order
  bool operator==(const Element&) const = default;
};

struct SlideGeometry {
  std::uint32_t slide = 0;  // from 1
  std::vector<Element> elements;
  bool operator==(const SlideGeometry&) const = default;
};

// Alternative names of a slide's elements: alias -> element id.
using AliasMap = std::map<std::string, std::string>;

// Reads a JSON array of slides ({"slide", "elements"}, elements with "id",
// "kind", "bbox", "text", "rows", "spid", "z"). Unknown keys are skipped;
// repeated keys, missing required keys and wrong types fail the whole read.
tvrl_base::Result<std::vector<SlideGeometry>, tvrl_base::json::JsonError> read_geometry_json(
    std::string_view text);

// 1 - edit distance / longer length, over code points; 1.0 for two empty texts.
double similarity(std::u32string_view a, std::u32string_view b);

// The element a directive target names: by alias, by id, else the closest
// text (similarity of the match forms at least 0.85, ties to the smaller id).
const Element* resolve_element(std::string_view name, const std::vector<Element>& elements,
                               const AliasMap& aliases);

// Line feed and the ASCII and full-width marks that end a clause.
bool is_clause_break(char32_t c);

struct Trigger {
  std::string word;
  std::optional<std::uint32_t> occurrence;  // absent: the first occurrence
  bool operator==(const Trigger&) const = default;
};

// The trigger word of the window [start, end) of chars, falling back to the
// title when it is spoken, then to the end of the clause before the window,
// then to the next clause after it.
std::optional<Trigger> derive_trigger(std::u32string_view chars, std::size_t start,
                                      std::size_t end, std::u32string_view title);
// The same, searching through `occ`, an index over chars kept for many calls.
std::optional<Trigger> derive_trigger(text::Occurrences& occ, std::u32string_view chars,
                                      std::size_t start, std::size_t end,
                                      std::u32string_view title);

// The word with its 1-based occurrence when it occurs more than once and
// `at` is one of its positions.
Trigger anchor(std::u32string_view chars, std::u32string_view word, std::size_t at);
Trigger anchor(text::Occurrences& occ, std::u32string_view word, std::size_t at);

// The focus effect word closest to a misspelled one.
std::string_view misspelled_effect(std::string_view word);

struct FocusCounts {
  std::uint32_t total = 0;
  std::uint32_t bound = 0;
  std::uint32_t degraded = 0;
};

struct SlideBinding {
  model::SlidePlan plan;
  std::vector<story::Diagnostic> diagnostics;
  FocusCounts counts;
};

// Binds the focus, reveal and hide directives of one analysed section.
SlideBinding bind_slide(const story::Section& section, const story::Spoken& spoken,
                        const SlideGeometry& geometry, const AliasMap& aliases,
                        std::string_view template_id);

struct CompileInput {
  std::string story;
  std::vector<SlideGeometry> geometry;
  std::map<std::uint32_t, AliasMap> aliases;  // by slide number
  std::string project_name;
  std::string template_id;
  std::uint32_t fps = 30;
};

struct CompileOutput {
  model::Storyboard storyboard;
  std::vector<story::Diagnostic> diagnostics;
  std::map<std::uint32_t, story::Spoken> spoken;  // by slide number
  std::uint32_t focus_total = 0;
  std::uint32_t focus_bound = 0;
  std::uint32_t focus_degraded = 0;
};

// Parses and binds a whole script. Never fails: problems are diagnostics,
// and sections with errors are left out of the storyboard.
CompileOutput compile(const CompileInput& input);

}  // namespace tvrl_binder::bind
