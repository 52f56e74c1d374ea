/*
 * Polls the process-wide gate with try-locks until it is taken, the deadline passes or the
 * caller's stop test answers true.
 */
#include "tvrl_host/model_slot.hpp"

#include <thread>

namespace tavrel::translate {

std::optional<ModelGuard> model_guard_within(std::chrono::steady_clock::duration within,
                                             const std::function<bool()>& stopped) {
  const auto deadline = std::chrono::steady_clock::now() + within;
  for (;;) {
    ModelGuard guard(MODEL_GATE, std::try_to_lock);
    if (guard.owns_lock()) return guard;
    // Tested after the try, so a zero duration still gets one attempt.
    if (std::chrono::steady_clock::now() >= deadline || (stopped && stopped())) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
}

}  // namespace tavrel::translate
