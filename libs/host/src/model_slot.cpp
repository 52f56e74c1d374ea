#include "tvrl_host/model_slot.hpp"

#include <thread>

namespace tvrl_host {

std::optional<ModelSlot> model_slot_within(std::chrono::steady_clock::duration within) {
  const auto deadline = std::chrono::steady_clock::now() + within;
  for (;;) {
    ModelSlot guard(MODEL_SLOT, std::try_to_lock);
    if (guard.owns_lock()) return guard;
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
}

}  // namespace tvrl_host
