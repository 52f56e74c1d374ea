/*
 * Serves the demo project from files linked into the executable, as views that point straight at
 * the embedded bytes. app_demo_project parses the geometry and the alias table, lets deck turn the
 * table's text keys into slide numbers, and joins them with a copy of the story; data of the wrong
 * shape aborts the process. demo_thumbnails takes the slide images from the same embedded data and
 * encodes them as data URLs.
 */
#include "state/demo.hpp"

#include <cstdio>
#include <cstdlib>

#include "tvrl_base/decimal.hpp"
#include "tvrl_base/hash.hpp"

// Provided by the generated demo_data.S (.incbin of apps/desktop/demo/*).
extern "C" {
// Declared as arrays because the symbol's address is the position of the data; declared as a
// pointer, the file's first bytes would be read as an address.
extern const char tvrl_demo_geometry[];
extern const char tvrl_demo_geometry_end[];
extern const char tvrl_demo_aliases[];
extern const char tvrl_demo_aliases_end[];
extern const char tvrl_demo_story[];
extern const char tvrl_demo_story_end[];
extern const char tvrl_demo_slide_1[];
extern const char tvrl_demo_slide_1_end[];
extern const char tvrl_demo_slide_2[];
extern const char tvrl_demo_slide_2_end[];
extern const char tvrl_demo_slide_3[];
extern const char tvrl_demo_slide_3_end[];
}

namespace tavrel::demo {

using tvrl_base::json::Json;

namespace {

std::string_view span(const char* begin, const char* end) {
  // The end symbol lies one past the last byte, so the difference is the length. No terminator is
  // needed, and zero bytes inside a JPEG do not cut it short.
  return std::string_view(begin, static_cast<std::size_t>(end - begin));
}

[[noreturn]] void defective_build(const char* what) {
  std::fprintf(stderr, "%s\n", what);
  std::abort();
}

}  // namespace

std::string_view geometry_json() { return span(tvrl_demo_geometry, tvrl_demo_geometry_end); }
std::string_view aliases_json() { return span(tvrl_demo_aliases, tvrl_demo_aliases_end); }
std::string_view story_md() { return span(tvrl_demo_story, tvrl_demo_story_end); }

std::string_view slide_jpeg(std::uint32_t slide) {
  switch (slide) {
    case 1: return span(tvrl_demo_slide_1, tvrl_demo_slide_1_end);
    case 2: return span(tvrl_demo_slide_2, tvrl_demo_slide_2_end);
    case 3: return span(tvrl_demo_slide_3, tvrl_demo_slide_3_end);
    default: return {};
  }
}

std::map<std::uint32_t, tvrl_binder::bind::AliasMap> deck(
    const std::map<std::string, tvrl_binder::bind::AliasMap>& by_key) {
  std::map<std::uint32_t, tvrl_binder::bind::AliasMap> out;
  for (const auto& [key, aliases] : by_key) {
    // Two spellings of one number share a slide and the later one wins: "+2" sorts before "2" in
    // the map, so the aliases under "2" stay.
    if (auto slide = tvrl_base::decimal<std::uint32_t>(key, tvrl_base::Sign::Plus)) out[*slide] = aliases;
  }
  return out;
}

ir::Project app_demo_project() {
  auto geometry = tvrl_binder::bind::read_geometry_json(geometry_json());
  if (!geometry) defective_build("demo geometry.json is valid");
  // The false turns parse exceptions off: broken JSON comes back as a discarded value, which the
  // next check catches together with a top level that is no object.
  const Json parsed = Json::parse(aliases_json(), nullptr, false);
  if (parsed.is_discarded() || !parsed.is_object()) defective_build("demo aliases.json is valid");
  std::map<std::string, tvrl_binder::bind::AliasMap> by_key;
  for (const auto& [key, map] : parsed.items()) {
    if (!map.is_object()) defective_build("demo aliases.json is valid");
    tvrl_binder::bind::AliasMap aliases;
    for (const auto& [alias, id] : map.items()) {
      if (!id.is_string()) defective_build("demo aliases.json is valid");
      aliases[alias] = id.get<std::string>();
    }
    by_key[key] = std::move(aliases);
  }
  return ir::Project("demo", "2026 Business Review", std::string(story_md()), std::move(*geometry),
                     deck(by_key), "data_focus_v1");
}

std::string base64(std::string_view bytes) { return tvrl_base::base64_encode(bytes); }

Json to_json(const Thumbnail& t) {
  Json out = Json::object();
  out["slide"] = t.slide;
  out["data_url"] = t.data_url;
  return out;
}

tvrl_base::Result<std::vector<Thumbnail>, error::AppError> demo_thumbnails(std::string_view project_id) {
  if (project_id != "demo") {
    return tvrl_base::err(
        error::AppError::make("E402", "error.project.not_found", "project_id=" + std::string(project_id)));
  }
  std::vector<Thumbnail> out;
  // The bound matches the cases of slide_jpeg; a number without a case there would yield a data
  // URL with no image bytes.
  for (std::uint32_t slide = 1; slide <= 3; ++slide) {
    out.push_back(Thumbnail{slide, "data:image/jpeg;base64," + base64(slide_jpeg(slide))});
  }
  return out;
}

}  // namespace tavrel::demo
