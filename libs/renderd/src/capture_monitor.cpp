/*
 * Carries events from the worker threads to the controller and turns them into its view of the
 * capture. Senders push into a queue under a mutex, and the controller takes one event at a time
 * through the monitor's receive, which updates the ready and ended sets, the URLs and the first
 * error. The waits are loops around receive, so the view moves on only while one of them runs. The
 * final wait also sheds workers when memory is short.
 */
#include "capture_monitor.hpp"

#include <algorithm>
#include <bit>

namespace tvrl_renderd::pipeline {

namespace {

using tvrl_base::err;
using Clock = std::chrono::steady_clock;
// Shedding starts below 3 GiB available, or at 10 percent free or less.
constexpr std::uint64_t kShedMemory = std::uint64_t{3} << 30;
constexpr std::uint8_t kShedFreePercent = 10;

}  // namespace

// ---- Event channel ----

EventChannel::Sender::Sender(std::shared_ptr<EventChannel> channel) : channel_(std::move(channel)) {
  std::lock_guard<std::mutex> lock(channel_->mu_);
  ++channel_->senders_;
}

// Goes through the counting constructor, so a copy is counted as a sender of its own.
EventChannel::Sender::Sender(const Sender& other) : Sender(other.channel_) {}

EventChannel::Sender::~Sender() {
  {
    std::lock_guard<std::mutex> lock(channel_->mu_);
    --channel_->senders_;
  }
  // The receiver may be waiting with an empty queue, and the last sender's leaving has to wake it.
  channel_->cv_.notify_all();
}

void EventChannel::Sender::send(WorkerEvent event) const {
  {
    std::lock_guard<std::mutex> lock(channel_->mu_);
    channel_->queue_.push_back(std::move(event));
  }
  channel_->cv_.notify_all();
}

EventChannel::Status EventChannel::receive(std::chrono::milliseconds timeout, WorkerEvent& out) {
  std::unique_lock<std::mutex> lock(mu_);
  const bool woke = cv_.wait_for(lock, timeout, [&] { return !queue_.empty() || senders_ == 0; });
  // The queue is looked at before the sender count, so events left by senders already gone are
  // still delivered. Woken with an empty queue therefore means that no sender is left.
  if (!queue_.empty()) {
    out = std::move(queue_.front());
    queue_.pop_front();
    return Status::Event;
  }
  return woke ? Status::Disconnected : Status::Timeout;
}

// ---- Monitor ----

void CaptureWorkerMonitor::receive(std::chrono::milliseconds timeout, std::atomic<bool>& abort) {
  WorkerEvent event;
  switch (events_->receive(timeout, event)) {
    case EventChannel::Status::Timeout:
      return;
    case EventChannel::Status::Disconnected:
      // An error recorded earlier is kept, since workers leaving after it are its consequence.
      if (!first_error_) first_error_ = RenderError::cdp("capture workers disconnected");
      abort.store(true, std::memory_order_release);
      return;
    case EventChannel::Status::Event:
      break;
  }
  if (auto* ready = std::get_if<WorkerEvent::Ready>(&event.what)) {
    ready_.insert(ready->index);
  } else if (auto* finished = std::get_if<WorkerEvent::Finished>(&event.what)) {
    ++finished_;
    ended_.insert(finished->index);
    urls_.insert(urls_.end(), finished->urls.begin(), finished->urls.end());
  } else if (auto* failed = std::get_if<WorkerEvent::Failed>(&event.what)) {
    // A failed worker counts as finished too, as wait_until_finished compares this count with the
    // workers started.
    ++finished_;
    ended_.insert(failed->index);
    fail(std::move(failed->error), abort);
  }
}

void CaptureWorkerMonitor::fail(RenderError error, std::atomic<bool>& abort) {
  abort.store(true, std::memory_order_release);
  if (!first_error_) first_error_ = std::move(error);
}

CaptureWorkerMonitor::Startup CaptureWorkerMonitor::wait_until_ready(unsigned index, std::chrono::milliseconds limit,
                                                                      std::atomic<bool>& abort,
                                                                      const std::function<bool()>& enough) {
  return wait_until_one_ready(index, index + 1, limit, abort, enough);
}

CaptureWorkerMonitor::Startup CaptureWorkerMonitor::wait_until_one_ready(
    unsigned first, unsigned last, std::chrono::milliseconds limit, std::atomic<bool>& abort,
    const std::function<bool()>& enough) {
  const auto deadline = Clock::now() + limit;
  for (;;) {
    bool all_ended = true;
    for (unsigned i = first; i < last; ++i) {
      // Readiness is tested before errors and ends, so a worker that got ready and has since
      // ended, or an abort set meanwhile, still gives Ready. Callers who need it running ask
      // at_work.
      if (ready_.count(i) != 0) return Startup::Ready;
      all_ended = all_ended && ended_.count(i) != 0;
    }
    if (first_error_ || abort.load(std::memory_order_acquire)) return Startup::Failed;
    if (all_ended) return Startup::Ended;
    const auto now = Clock::now();
    if (now >= deadline || (enough && enough())) return Startup::TimedOut;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now);
    // Waits in slices of at most poll_receive, so that abort and `enough` are looked at again
    // without an event. The floor of 1 ms matters when less than that is left: the cast gives 0,
    // and the loop would spin.
    receive(std::max(std::chrono::milliseconds(1), std::min(left, timing_.poll_receive)), abort);
  }
}

void CaptureWorkerMonitor::wait_until_finished(unsigned started, std::atomic<bool>& abort,
                                               std::atomic<unsigned>& allowed, const Machine& machine) {
  auto t = Clock::now();
  // Abort alone does not end this wait; it takes a recorded error or the workers' own reports.
  while (!first_error_ && finished_ < started) {
    receive(timing_.finish_receive, abort);
    // receive returns early on an event, so the step is measured by the clock and not by the
    // number of turns.
    if (Clock::now() - t < timing_.shed_step) continue;
    // The workers only read the mask.
    const unsigned a = allowed.load(std::memory_order_acquire);
    if (std::popcount(a) >= 2) {
      const auto memory = machine.available_memory();
      const auto free = machine.free_percent();
      // A reading the machine cannot give is no reason to shed.
      if ((memory && *memory < kShedMemory) || (free && *free <= kShedFreePercent)) {
        // Clears the highest set bit: for 0b101 the width is 3, so bit 2 goes and 0b001 stays.
        // With two bits required above, one worker always keeps its permission.
        allowed.store(a & ~(1u << (std::bit_width(a) - 1)), std::memory_order_release);
      }
    }
    t = Clock::now();
  }
}

Result<CaptureOutcome, RenderError> CaptureWorkerMonitor::into_result(unsigned peak,
                                                                     std::vector<std::uint32_t> shots) {
  // Moves the error or the URLs out, so it is to be called once, as the last step.
  if (first_error_) return err(std::move(*first_error_));
  return CaptureOutcome{std::move(urls_), peak, std::move(shots)};
}

}  // namespace tvrl_renderd::pipeline
