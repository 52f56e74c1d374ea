// The renderer page document and the fingerprint of everything that decides
// what the rendered frames look like.
#pragma once

#include <string>

#include "tvrl_base/result.hpp"
#include "tvrl_renderd/browser_job.hpp"
#include "tvrl_renderd/error.hpp"
#include "tvrl_renderd/model.hpp"

namespace tvrl_renderd::html {

using tvrl_base::Result;
using tvrl_renderd::error::RenderError;

// The page template filled with the browser job (compact JSON with "<", ">"
// and "&" written as \u003c, \u003e, \u0026) and the runtime script. Only the
// template's own placeholders are filled; text inside the job stays as it is.
Result<std::string, RenderError> renderer_document(const model::BrowserJob& job);

// 64 lower-case hex digits of one SHA-256 over the page template, the runtime
// script, the compact browser job with the token "fingerprint" and each slide
// image in order (per slide its image, base image and step images). `browser`
// is the job's browser job (of any token); without it the job's timelines are
// read as browser_job reads them, and fail as it does. AssetOutsideRoot or Io
// at the resolved path for a slide image.
Result<std::string, RenderError> renderer_fingerprint(const model::RenderJob& job,
                                                      const model::BrowserJob& browser);
Result<std::string, RenderError> renderer_fingerprint(const model::RenderJob& job);

}  // namespace tvrl_renderd::html
