/*
 * Captures the missing frames and encodes the pieces at the same time. The encoders start first
 * and are told of each frame as it arrives, until capture_over says that no more will come. When
 * no frame is missing, the server and browser are skipped and the encoders work from the store
 * alone. Failure travels both ways: a failed encode cancels the capture, and a failed capture
 * stops the encoders, which are joined before any return.
 */
#include "make_pieces.hpp"

#include <algorithm>
#include <mutex>
#include <optional>

#include "tvrl_renderd/chrome.hpp"
#include "tvrl_renderd/server.hpp"

#include "capture_state.hpp"
#include "frame_store.hpp"

namespace tvrl_renderd::pipeline {

using tvrl_base::err;

std::optional<std::string> external_requests(const std::vector<std::string>& urls, std::uint16_t port) {
  const std::string own = "http://127.0.0.1:" + std::to_string(port) + "/";
  std::string joined;
  for (const std::string& url : urls) {
    bool allowed = false;
    for (const std::string& prefix :
         {own, std::string("data:"), std::string("blob:"), std::string("about:")}) {
      allowed = allowed || url.rfind(prefix, 0) == 0;
    }
    if (allowed) continue;
    if (!joined.empty()) joined += ", ";
    joined += url;
  }
  if (joined.empty()) return std::nullopt;
  return joined;
}

// A count of 0 gives one slot and 32 gives eight.
unsigned encoder_slots(unsigned cores) { return std::clamp(cores, 1u, 8u); }

Result<void, RenderError> make_pieces(const RenderRequest& request, const ExportPlan& plan, const PieceChoice& choice,
                                      const OnPiece& on_piece, StepReporter& reporter,
                                      const std::function<bool()>& may_write, RenderSummary& summary) {
  if (choice.todo.empty()) return {};
  const model::RenderJob& job = request.job;
  const CancelCheck& cancel = request.cancel;
  const CaptureOptions& capture = request.capture;
  auto store = FrameStore::open(request.work);
  if (!store) return err(std::move(store).error());
  // Kept frames that cannot be used are made again with the missing ones.
  auto missing = frames_to_capture(*store, choice.needed, cancel);
  if (!missing) return err(std::move(missing).error());
  const std::uint64_t to_encode = choice.needed.size();
  PieceEncoders encoders(*store, *missing, choice.todo,
                         encoder_slots(capture.machine.cores ? capture.machine.cores() : 1), plan.ffmpeg,
                         job.fps, cancel, may_write, on_piece);
  // Stops before joining, as encoders waiting for frames that will not come would hold up the
  // join. Their own result is dropped in favour of the error that led here.
  const auto fail = [&](RenderError e) -> Result<void, RenderError> {
    encoders.stop();
    (void)encoders.join();
    return err(std::move(e));
  };
  CaptureState state;
  // The step changes under step_mu, so no capturing report follows the full one.
  std::mutex step_mu;
  bool capturing = !missing->empty();  // guarded by step_mu
  // Reports the step, and stops the encoders on a cancel: one may be waiting for its process.
  std::optional<Ticker> ticker(std::in_place, [&] {
    if (cancelled(cancel)) encoders.stop();
    std::lock_guard<std::mutex> lock(step_mu);
    if (capturing) {
      reporter.report("capturing", state.done.load(), missing->size(), encoders.encoded(), to_encode,
                      {state.captured.load(), state.shot_total(), state.reused.load(), state.copy_total()});
    } else {
      reporter.report("encoding", encoders.encoded(), to_encode);
    }
  });
  if (missing->empty()) {
    encoders.capture_over();
    // With nothing to capture, the frame progress is complete at once.
    if (request.progress) request.progress(plan.total, plan.total);
  } else {
    auto server = server::StaticServer::start(job.root, plan.page.token, plan.page.document);
    if (!server) return fail(std::move(server).error());
    auto chrome = chrome::Chrome::executable(request.chrome);
    if (!chrome) return fail(std::move(chrome).error());
    state.on_frame_present = [&encoders](std::uint32_t f) { encoders.arrived(f); };
    // A failed encode stops the capture too.
    const CancelCheck capture_cancel = [&] { return cancelled(cancel) || encoders.failed(); };
    const std::string url =
        "http://127.0.0.1:" + std::to_string(server->port()) + "/renderer.html?token=" + plan.page.token;
    CaptureOptions options = capture;
    options.may_write = [&capture, &may_write] {
      // Both checks must agree; an unset one in the capture options counts as consent.
      return (!capture.may_write || capture.may_write()) && may_write();
    };
    auto captured =
        capture_frames(job.fps, *store, url, *chrome, *missing, state, request.progress, capture_cancel, options);
    // Read before the server is moved away and stopped; external_requests needs it to recognise
    // the server's own addresses.
    const std::uint16_t port = server->port();
    { server::StaticServer stopped = std::move(*server); }
    // A failed capture hands over to no encoding step while its encoders stop.
    if (!captured) ticker.reset();
    {
      std::lock_guard<std::mutex> lock(step_mu);
      if (captured) {
        reporter.report("capturing", missing->size(), missing->size(), encoders.encoded(), to_encode,
                        {state.captured.load(), state.shot_total(), state.reused.load(), state.copy_total()});
      }
      // Cleared under the lock that covers the full report, so the ticker's next report is of
      // encoding.
      capturing = false;
    }
    // A failed capture stops the encoders instead of ending their wait: the
    // frames they wait for will never come, and reading them is no error of their own.
    if (!captured) {
      // A failed encode makes capture_cancel true, so the capture ends as Cancelled. The join then
      // yields the encoder's error, which is the real cause; the cancellation is returned only if
      // the join succeeds.
      if (captured.error().is<error::Cancelled>() && encoders.failed()) {
        encoders.stop();
        auto fed = encoders.join();
        return err(fed ? std::move(captured).error() : std::move(fed).error());
      }
      return fail(std::move(captured).error());
    }
    encoders.capture_over();
    // The addresses are known only after the capture. Any external one fails the whole step, even
    // if the pieces are nearly encoded.
    if (auto external = external_requests(captured->urls, port)) {
      return fail(RenderError::external_network(*external));
    }
    summary.captured = state.captured;
    summary.reused = state.reused;
    summary.workers = captured->workers;
  }
  if (auto encoded = encoders.join(); !encoded) return err(std::move(encoded).error());
  // The ticker ends before the last report, so no smaller count can follow the full one.
  ticker.reset();
  reporter.report("encoding", to_encode, to_encode);
  return {};
}

}  // namespace tvrl_renderd::pipeline
