// The browser job: what the renderer page needs of a render job, with each
// slide's timeline read in and its image URL made.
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

struct BrowserSlide {
  std::uint32_t slide = 0;
  std::string image_url;  // "/asset/" + token + "/" + relative_url(png)
  Json timeline;          // the timeline file as parsed, shape unchecked
  std::vector<RenderAction> actions;
  std::optional<ContentRect> content_rect;  // none for the whole canvas
  std::optional<std::string> base_url;  // "/asset/" + token + "/" + relative_url(base)
  std::vector<RenderPart> parts;
  // The slide's step images: the hidden elements and "/asset/" + token + "/" + relative_url(png).
  std::vector<std::pair<std::vector<std::uint32_t>, std::string>> steps;
};

struct BrowserJob {
  std::uint32_t fps = 30;
  bool subtitles = true;
  std::string lang;
  TemplateTokens tokens;  // written as "template"
  std::vector<BrowserSlide> slides;
};

// Reads the job's timelines in slide order (a repeated key keeps its last
// value) and takes the template's tokens. Fails with the first slide's
// AssetOutsideRoot, Io or Json at the resolved timeline path, then
// TemplateNotFound. Slide images are not opened.
Result<BrowserJob, RenderError> browser_job(const RenderJob& job, std::string_view token);

// Compact JSON: keys fps, subtitles, lang, template, slides; each slide's keys
// slide, imageUrl, timeline (keys of every object in ascending byte order),
// actions, then contentRect only for a slide not drawn on the whole canvas, and for a
// slide with a base image baseUrl and parts. The same job always gives the same bytes;
// never fails.
std::string to_compact(const BrowserJob& job);

}  // namespace tvrl_renderd::model
