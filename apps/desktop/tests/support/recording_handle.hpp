// An application handle that keeps every emitted event, with an optional
// hook run on the emitting thread before the event is kept.
#pragma once

#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "state/app_handle.hpp"

namespace tavrel::testing {

class RecordingHandle final : public AppHandle {
 public:
  using Event = std::pair<std::string, tvrl_base::json::Json>;
  using Hook = std::function<void(std::string_view name, const tvrl_base::json::Json& payload)>;

  explicit RecordingHandle(Hook hook = {}) : hook_(std::move(hook)) {}

  void emit(std::string_view name, const tvrl_base::json::Json& payload) override {
    if (hook_) hook_(name, payload);
    std::lock_guard lock(mutex_);
    events_.emplace_back(std::string(name), payload);
  }

  std::vector<Event> events() const {
    std::lock_guard lock(mutex_);
    return events_;
  }

  // The compact payloads of the events with this name, in order.
  std::vector<std::string> payloads(std::string_view name) const {
    std::vector<std::string> out;
    for (const Event& e : events()) {
      if (e.first == name) out.push_back(tvrl_base::json::compact(e.second));
    }
    return out;
  }

 private:
  Hook hook_;
  mutable std::mutex mutex_;
  std::vector<Event> events_;
};

}  // namespace tavrel::testing
