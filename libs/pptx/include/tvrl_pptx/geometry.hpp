// The deck model: slides with their elements, notes, language, transition and
// builds; its JSON form; and its extraction from a .pptx file.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "tvrl_base/json.hpp"
#include "tvrl_base/result.hpp"
#include "tvrl_pptx/animation.hpp"
#include "tvrl_pptx/chart.hpp"
#include "tvrl_pptx/error.hpp"
#include "tvrl_pptx/shapes.hpp"

namespace tvrl_pptx::geometry {

inline constexpr std::size_t kMaxTextChars = 400;
inline constexpr std::size_t kMaxTableRows = 12;

struct Element {
  std::string id;
  std::string kind;  // "shape", "pic", "media", "table", "chart" or "group"
  std::optional<Box> bbox;
  std::string text;
  std::optional<std::string> placeholder;
  std::optional<std::string> chart_kind;
  std::optional<std::string> title;
  std::optional<std::vector<std::string>> categories;
  std::optional<std::vector<chart::Series>> series;
  std::optional<std::vector<std::vector<std::string>>> rows;
  std::optional<std::uint32_t> spid;
  std::uint32_t z = 0;
  bool operator==(const Element&) const = default;
};

struct Slide {
  std::uint32_t slide = 0;  // from 1, hidden slides included
  std::vector<Element> elements;
  std::string notes;
  std::string lang_detected;
  bool hidden = false;
  std::optional<animation::NativeTransition> transition;
  std::vector<animation::Build> builds;
  std::vector<animation::UnsupportedAnimation> unsupported_animations;
  bool operator==(const Slide&) const = default;
};

struct Deck {
  std::array<std::int64_t, 2> slide_size_emu{9144000, 6858000};
  std::string lang;
  std::vector<Slide> slides;
  std::vector<std::string> warnings;
  bool operator==(const Deck&) const = default;
};

// ---- JSON form. Writers follow the key orders of the file; readers accept
// and ignore unknown keys.
using tvrl_base::json::Json;

struct ModelError {
  std::string message;
};

Json to_json(const Deck& deck);
Json to_json(const Slide& slide);
Json to_json(const Element& element);
Json to_json(const chart::Series& series);
Json to_json(const animation::NativeTransition& transition);
Json to_json(const animation::Build& build);
Json to_json(const animation::UnsupportedAnimation& animation);
// The array form of the geometry file: the slides alone.
Json slides_to_json(const std::vector<Slide>& slides);

tvrl_base::Result<Deck, ModelError> deck_from_json(const Json& value);
tvrl_base::Result<Slide, ModelError> slide_from_json(const Json& value);
tvrl_base::Result<std::vector<Slide>, ModelError> slides_from_json(const Json& value);
tvrl_base::Result<Element, ModelError> element_from_json(const Json& value);

// ---- Slide furniture: footer, date and slide-number placeholders. They stay
// in the stored model and on the slide image, but are nothing to narrate,
// to take a title from or to point the camera at.
bool is_slide_furniture(const Element& element);
// The deck with those elements left out; everything else as it is.
Deck without_furniture(Deck deck);

// ---- Extraction.
tvrl_base::Result<Deck, error::PptxError> extract_geometry(const std::filesystem::path& path);
// Corrupt "the deck has no slides" for a deck model without slides; such a
// deck converts to a one-page PDF that never matches it.
tvrl_base::Result<void, error::PptxError> require_slides(const Deck& deck);

}  // namespace tvrl_pptx::geometry
