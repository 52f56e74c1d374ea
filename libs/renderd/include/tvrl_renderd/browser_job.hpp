// The browser job: what the renderer page needs of a render job, with each
// slide's timeline read in and its image URLs made.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tvrl_base/json.hpp"
#include "tvrl_base/result.hpp"
#include "tvrl_renderd/error.hpp"
#include "tvrl_renderd/model.hpp"

namespace tvrl_renderd::model {

// A slide's images are named by relative_url of their paths; the page asks
// for each at asset_url(token, that name).
struct BrowserSlide {
  std::uint32_t slide = 0;
  std::string image;  // relative_url(png), the page's imageUrl
  Json timeline;      // the timeline file as parsed, shape unchecked
  std::vector<RenderAction> actions;
  std::optional<ContentRect> content_rect;  // none for the whole canvas
  std::optional<std::string> base;          // relative_url(base), the page's baseUrl
  std::vector<RenderPart> parts;
  // The slide's step images: the hidden elements and relative_url(png).
  std::vector<std::pair<std::vector<std::uint32_t>, std::string>> steps;
};

struct BrowserJob {
  std::string token;  // the page token its image URLs carry
  std::uint32_t fps = 30;
  bool subtitles = true;
  std::string lang;
  TemplateTokens tokens;  // written as "template"
  std::vector<BrowserSlide> slides;
};

// "/asset/" + token + "/" + name.
std::string asset_url(std::string_view token, std::string_view name);

// A timeline file as the page reads it: one JSON value, a repeated key
// keeping its last value. Io or Json at the path.
Result<Json, RenderError> read_timeline(const std::filesystem::path& path);

// Reads the job's timelines in slide order and takes the template's tokens.
// Fails with the first slide's AssetOutsideRoot, Io or Json at the resolved
// timeline path, then TemplateNotFound. Slide images are not opened.
Result<BrowserJob, RenderError> browser_job(const RenderJob& job, std::string_view token);

// Compact JSON: keys fps, subtitles, lang, template, slides; each slide's keys
// slide, imageUrl, timeline (keys of every object in ascending byte order),
// actions, then contentRect only for a slide not drawn on the whole canvas, and for a
// slide with a base image baseUrl and parts. The same job always gives the same bytes;
// never fails. The URLs carry the job's token, or the one given.
std::string to_compact(const BrowserJob& job);
std::string to_compact(const BrowserJob& job, std::string_view token);

}  // namespace tvrl_renderd::model
