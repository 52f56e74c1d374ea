// The export's conversion of a slide plan into render actions and its
// mapping of renderer errors into the error record; the slide preview uses
// both, so it draws exactly what the export renders.
#pragma once

#include <vector>

#include "tvrl_base/result.hpp"
#include "tvrl_binder/model.hpp"
#include "tvrl_ir/error.hpp"
#include "tvrl_renderd/error.hpp"
#include "tvrl_renderd/model.hpp"

namespace tavrel::export_ {

// The plan's actions in the storyboard's JSON form, converted by the
// renderer; a bad plan maps through render_error (E501 for its Cdp errors).
tvrl_base::Result<std::vector<tvrl_renderd::model::RenderAction>, error::AppError> render_actions(
    const tvrl_binder::model::SlidePlan& plan);

// Key "error.render.failed" with the error's message as detail: E402 for
// Invalid, TemplateNotFound, AssetOutsideRoot and Json; E503 Io; E501
// Chromium and Cdp; E502 Ffmpeg; E504 ExternalNetwork. Cancelled is E505
// "error.export.cancelled" with an empty detail.
error::AppError render_error(const tvrl_renderd::error::RenderError& e);

}  // namespace tavrel::export_
