// The pieces' capture and encode: the missing frames of the pieces to make
// captured by headless browsers from the page server while an encoder per
// piece takes its frames as they arrive.
#pragma once

#include <functional>
#include <string>

#include "tvrl_renderd/pipeline.hpp"

#include "export_plan.hpp"
#include "piece_encoders.hpp"
#include "step_reporter.hpp"

namespace tvrl_renderd::pipeline {

// The renderer page the browsers load: its token and document.
struct RendererPage {
  std::string token;
  std::string document;
};
// Fails as page_token, model::browser_job and html::renderer_document.
Result<RendererPage, RenderError> renderer_page(const model::RenderJob& job);

// Makes every piece of choice.todo: the frames not yet in the work folder
// are captured (none: no browser starts), each piece encoded and handed to
// on_piece. Sets summary's captured, reused and workers. A capture that
// reached the network is ExternalNetwork; a failed encode stops the capture
// and a failed capture the encoders, the first error returned.
Result<void, RenderError> make_pieces(const RenderRequest& request, const RendererPage& page,
                                      const ExportPlan& plan, const PieceChoice& choice,
                                      const OnPiece& on_piece, StepReporter& reporter,
                                      const std::function<bool()>& may_write, RenderSummary& summary);

}  // namespace tvrl_renderd::pipeline
