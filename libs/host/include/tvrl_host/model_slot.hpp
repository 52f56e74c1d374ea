// The model slot: one process-wide lock that lets only one model (the
// language-model server or a speech engine) work at a time.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <optional>

namespace tavrel::translate {

// A lock that its holder may hand to another thread: unlock() may come from
// any thread (a std::mutex must be unlocked by the thread that locked it), so
// a guard moved to another thread frees the slot there.
class ModelGate {
 public:
  constexpr ModelGate() noexcept = default;
  ModelGate(const ModelGate&) = delete;
  ModelGate& operator=(const ModelGate&) = delete;

  // Waits without limit.
  void lock() noexcept {
    while (held_.exchange(true, std::memory_order_acquire)) held_.wait(true, std::memory_order_relaxed);
  }
  bool try_lock() noexcept { return !held_.exchange(true, std::memory_order_acquire); }
  void unlock() noexcept {
    held_.store(false, std::memory_order_release);
    held_.notify_all();
  }

 private:
  std::atomic<bool> held_{false};
};

// Guards no data; holding it is the permission to use a model. Takers that may
// wait without limit lock it directly. Not re-entrant: a holder must not take
// it again. A holder that fails releases it through its guard.
inline ModelGate MODEL_GATE;

using ModelGuard = std::unique_lock<ModelGate>;

// Tries to take the slot, once at once and then every 100 ms until `within`
// has passed; never blocks on the lock itself. Nothing when the time ran out
// (at most one extra 100 ms step late), or once `stopped` answers true.
std::optional<ModelGuard> model_guard_within(std::chrono::steady_clock::duration within,
                                             const std::function<bool()>& stopped = {});

}  // namespace tavrel::translate
