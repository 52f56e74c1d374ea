#include "main/shutdown.hpp"

#include <chrono>

#include "tvrl_llm/llm_server.hpp"
#include "tvrl_renderd/leftovers.hpp"
#include "tvrl_voicing/synthesize.hpp"

#include "commands/dispatch.hpp"
#include "commands/first_run.hpp"
#include "commands/models_ui.hpp"
#include "jobs/stop.hpp"
#include "shell/shell_server.hpp"
#include "state/app_state.hpp"

namespace tavrel {

ServiceStops ServiceStops::system() {
  ServiceStops stops;
  stops.kill_language_servers = tavrel::translate::kill_all;
  stops.cancel_downloads = [] {
    models_ui::stop_first_run();
    models_ui::CANCEL().cancel_all();
  };
  stops.await_frame_removals = [] {
    (void)tvrl_renderd::pipeline::wait_for_removals(std::chrono::seconds(10));
  };
  stops.await_speech_engines = [] { (void)tavrel::synthesize::wait_for_closing(std::chrono::seconds(30)); };
  return stops;
}

// Why this order: nothing new starts once the server is stopped; the jobs
// hear the stop before their language-model server is killed, so a
// generation ends at its next step instead of going on without a model; the
// raised flags end the exports' browsers and ffmpeg and the downloads, so
// the commands behind them can end within the wait; an engine an export handed to be closed
// is closed before the process ends; a project lock is released only when
// no command holds the project any more. The model slot and SESSION_CPU_ONLY
// need no stop: the slot is freed by its holder's guard, the flag is a value.
void Shutdown::run(const Started& started) {
  std::call_once(once_, [&] {
    if (started.server != nullptr) started.server->stop();
    if (started.state != nullptr) jobs::stop_all(*started.state);
    stops_.kill_language_servers();
    stops_.cancel_downloads();
    if (started.dispatcher != nullptr) {
      (void)started.dispatcher->wait_idle(std::chrono::steady_clock::now() + std::chrono::seconds(10));
    }
    stops_.await_speech_engines();
    // What is left past the deadline stays recorded and goes at the next open.
    stops_.await_frame_removals();
    if (started.state != nullptr) commands::release_idle_locks(*started.state);
  });
}

}  // namespace tavrel
