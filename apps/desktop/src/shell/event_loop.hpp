// The shell's event loop: jobs posted from any thread run one at a time, in
// order, on the thread that runs the loop.
#pragma once

#include <functional>
#include <memory>

namespace tavrel::shell {

class EventLoop {
 public:
  using Job = std::function<void()>;
  virtual ~EventLoop() = default;

  // Queues the job; thread-safe, never blocks on the loop. Jobs posted after
  // run() has returned are dropped.
  virtual void post(Job job) = 0;
  // Runs jobs until quit() is called (from any thread, or by a job), and
  // returns then; jobs still queued are dropped.
  virtual void run() = 0;
  virtual void quit() = 0;
};

// The loop without a window. While run() is running, SIGINT and SIGTERM make
// it return (their earlier handlers are restored when it returns). Fails only
// when the system gives no event descriptor; the loop is then nullptr.
std::unique_ptr<EventLoop> make_headless_loop();

}  // namespace tavrel::shell
