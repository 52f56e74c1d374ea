// The built-in demo project "demo": its document, compiled from data
// embedded in the executable, and its three slide thumbnails.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "tvrl_base/json.hpp"
#include "tvrl_base/result.hpp"
#include "tvrl_binder/bind.hpp"
#include "tvrl_ir/error.hpp"
#include "tvrl_ir/project.hpp"

namespace tavrel::demo {

// The embedded files, unchanged.
std::string_view geometry_json();
std::string_view aliases_json();
std::string_view story_md();
// The JPEG of slide 1, 2 or 3; empty for any other number.
std::string_view slide_jpeg(std::uint32_t slide);

// The demo's document: id "demo", "2026 Business Review", "data_focus_v1".
// Embedded data that does not parse stops the process ("demo geometry.json
// is valid", "demo aliases.json is valid").
ir::Project app_demo_project();

// The alias table keyed by slide number. A key must be decimal digits with
// an optional leading "+" that fit 32 bits; other keys are dropped with their map.
std::map<std::uint32_t, tvrl_binder::bind::AliasMap> deck(
    const std::map<std::string, tvrl_binder::bind::AliasMap>& by_key);

// Standard base64 with "=" padding and no line breaks.
std::string base64(std::string_view bytes);

struct Thumbnail {
  std::uint32_t slide = 0;
  std::string data_url;  // "data:image/jpeg;base64,..."
  bool operator==(const Thumbnail&) const = default;
};
// {"slide", "data_url"}
tvrl_base::json::Json to_json(const Thumbnail& t);

// The three thumbnails for "demo"; any other id: E402 "error.project.not_found"
// with "project_id=" and the id.
tvrl_base::Result<std::vector<Thumbnail>, error::AppError> demo_thumbnails(std::string_view project_id);

}  // namespace tavrel::demo
