// The exit sequence: what the application started is stopped in one order,
// once, whichever way the application ends (window closed, SIGINT or
// SIGTERM, a failed start, the restart after an update).
#pragma once

#include <functional>
#include <mutex>
#include <utility>

namespace tavrel {

namespace commands {
class Dispatcher;
class Shared;
}  // namespace commands
namespace shell {
class ShellServer;
}

// The stop calls of the process-wide services; system() holds the real ones.
struct ServiceStops {
  std::function<void()> kill_language_servers;  // every registered language-model server
  std::function<void()> cancel_downloads;       // every running model-pack download
  std::function<void()> await_frame_removals;   // frames dropped by exports, up to 10 s
  std::function<void()> await_speech_engines;   // engines an export closes beside its render, up to 30 s
  static ServiceStops system();
};

// What one run of the application started; a null part is skipped.
struct Started {
  shell::ShellServer* server = nullptr;
  const commands::Dispatcher* dispatcher = nullptr;
  commands::Shared* state = nullptr;
};

class Shutdown {
 public:
  explicit Shutdown(ServiceStops stops = ServiceStops::system()) : stops_(std::move(stops)) {}

  // The first call stops, in this order: the server (no connection or request
  // is taken any more), every job of every project (jobs::stop_all: exports,
  // generation, translations, imports), the language-model servers, the
  // model downloads; then it gives running
  // commands up to 10 s to end, the speech engines being closed up to 30 s
  // to close and dropped frames up to 10 s to be deleted, and last releases
  // the folder lock of every idle open project. Later calls
  // return once the first has ended, doing nothing. Prints only what the
  // lock release reports.
  void run(const Started& started);

 private:
  ServiceStops stops_;
  std::once_flag once_;
};

}  // namespace tavrel
