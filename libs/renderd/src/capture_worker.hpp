// The capture workers' loop: a browser, its page, the keys of the frames when
// no browser has given them yet, then the runs of the list of screenshots
// one at a time until none is left, the worker is no longer allowed, or
// abort is set.
#pragma once

#include <string>
#include <vector>

#include "capture_monitor.hpp"
#include "capture_state.hpp"

namespace tvrl_renderd::pipeline {

// A failure of the browser itself (start-up, connection, page load, a reply
// that never came), which a new browser may not repeat.
bool browser_gave_out(const RenderError& error);

// One worker. When its browser gives out, the run it was making goes back
// to the list; worker 0 then starts a new browser (within the replacement
// budget), an added worker ends. Returns the URLs all its pages requested.
Result<std::vector<std::string>, RenderError> capture_worker(const WorkerContext& context, unsigned index,
                                                             const EventChannel::Sender& events);
// Thread entry: runs the worker, sets abort on failure, sends Finished or Failed.
void run_capture_worker(const WorkerContext& context, unsigned index, EventChannel::Sender events);

}  // namespace tvrl_renderd::pipeline
