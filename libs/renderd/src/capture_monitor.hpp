// The capture workers' events and the controller's view of them: which
// workers have their page ready or have ended, the URLs their pages
// requested and the first error.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <variant>
#include <vector>

#include "tvrl_renderd/capture.hpp"

namespace tvrl_renderd::pipeline {

struct WorkerEvent {
  struct Ready {
    unsigned index;
  };
  struct Finished {
    unsigned index;
    std::vector<std::string> urls;
  };
  struct Failed {
    unsigned index;
    RenderError error;
  };
  std::variant<Ready, Finished, Failed> what;
};

// Unbounded many-producer channel; it disconnects when the last sender is gone.
class EventChannel {
 public:
  class Sender {
   public:
    explicit Sender(std::shared_ptr<EventChannel> channel);
    Sender(const Sender& other);
    Sender& operator=(const Sender&) = delete;
    ~Sender();
    void send(WorkerEvent event) const;

   private:
    std::shared_ptr<EventChannel> channel_;
  };
  enum class Status { Event, Timeout, Disconnected };
  // The next event within the timeout.
  Status receive(std::chrono::milliseconds timeout, WorkerEvent& out);

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<WorkerEvent> queue_;
  unsigned senders_ = 0;
};

// What a capture gives back: the URLs all its pages requested, the peak
// number of workers started and the screenshots each worker took.
struct CaptureOutcome {
  std::vector<std::string> urls;
  unsigned workers = 0;
  std::vector<std::uint32_t> shots;  // by worker
};

// Touched by the controller's thread alone.
class CaptureWorkerMonitor {
 public:
  explicit CaptureWorkerMonitor(std::shared_ptr<EventChannel> events, CaptureTiming timing = {})
      : events_(std::move(events)), timing_(timing) {}
  void receive(std::chrono::milliseconds timeout, std::atomic<bool>& abort);
  enum class Startup {
    Ready,     // the worker's page is ready
    Ended,     // the worker ended without getting ready, and without an error
    Failed,    // an error is recorded or abort is set
    TimedOut,  // the limit passed first; nothing is recorded
  };
  // Waits for the worker's page; TimedOut also once `enough` holds.
  Startup wait_until_ready(unsigned index, std::chrono::milliseconds limit, std::atomic<bool>& abort,
                           const std::function<bool()>& enough = {});
  // Waits for the page of one of the workers from `first` to below `last`:
  // Ready for the first ready, Ended once all of them ended without one.
  Startup wait_until_one_ready(unsigned first, unsigned last, std::chrono::milliseconds limit,
                               std::atomic<bool>& abort, const std::function<bool()>& enough = {});
  // The worker's page is ready and the worker has not ended.
  bool at_work(unsigned index) const { return ready_.count(index) != 0 && ended_.count(index) == 0; }
  // Records the error unless one is recorded, and sets abort.
  void fail(RenderError error, std::atomic<bool>& abort);
  // Until `started` workers have ended (or an error is recorded), shedding
  // one allowed worker (the last of the mask, CaptureState::allowed) per
  // shed step while memory is short.
  void wait_until_finished(unsigned started, std::atomic<bool>& abort, std::atomic<unsigned>& allowed,
                           const Machine& machine);
  Result<CaptureOutcome, RenderError> into_result(unsigned peak, std::vector<std::uint32_t> shots);

 private:
  std::shared_ptr<EventChannel> events_;
  CaptureTiming timing_;
  unsigned finished_ = 0;
  std::vector<std::string> urls_;
  std::optional<RenderError> first_error_;
  std::set<unsigned> ready_;
  std::set<unsigned> ended_;
};

}  // namespace tvrl_renderd::pipeline
