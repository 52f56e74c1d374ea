// The model slot: one process-wide lock that lets only one model (the
// language-model server or a speech engine) work at a time.
#pragma once

#include <chrono>
#include <functional>
#include <mutex>
#include <optional>

namespace tavrel::translate {

// Guards no data; holding it is the permission to use a model. Takers that may
// wait without limit lock it directly. Not re-entrant: a holder must not take
// it again. A holder that fails releases it through its guard.
inline std::mutex MODEL_GATE;

using ModelGuard = std::unique_lock<std::mutex>;

// Tries to take the slot, once at once and then every 100 ms until `within`
// has passed; never blocks on the lock itself. Nothing when the time ran out
// (at most one extra 100 ms step late), or once `stopped` answers true.
std::optional<ModelGuard> model_guard_within(std::chrono::steady_clock::duration within,
                                             const std::function<bool()>& stopped = {});

}  // namespace tavrel::translate
