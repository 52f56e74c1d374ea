// The pieces' capture and encode: the missing frames of the pieces to make
// captured by headless browsers from the page server while an encoder per
// piece takes its frames as they arrive.
#pragma once

#include <functional>
#include <string>

#include <cstdint>
#include <optional>
#include <vector>

#include "tvrl_renderd/render_request.hpp"

#include "export_plan.hpp"
#include "piece_encoders.hpp"
#include "step_reporter.hpp"

namespace tvrl_renderd::pipeline {

// Piece encoders that run at once on a machine of that many cores.
unsigned encoder_slots(unsigned cores);

// The requested URLs outside "http://127.0.0.1:<port>/", "data:", "blob:" and
// "about:", joined with ", "; none when there are none.
std::optional<std::string> external_requests(const std::vector<std::string>& urls, std::uint16_t port);

// Makes every piece of choice.todo: the frames not yet in the work folder
// are captured (none: no browser starts), each piece encoded and handed to
// on_piece. Sets summary's captured, reused and workers. A capture that
// reached the network is ExternalNetwork; a failed encode stops the capture
// and a failed capture the encoders, the first error returned.
Result<void, RenderError> make_pieces(const RenderRequest& request, const ExportPlan& plan, const PieceChoice& choice,
                                      const OnPiece& on_piece, StepReporter& reporter,
                                      const std::function<bool()>& may_write, RenderSummary& summary);

}  // namespace tvrl_renderd::pipeline
