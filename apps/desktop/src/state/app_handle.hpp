// The application handle: how the core broadcasts events to every window.
#pragma once

#include <string_view>

#include "tvrl_base/json.hpp"

namespace tavrel {

class AppHandle {
 public:
  virtual ~AppHandle() = default;
  // Sends the event to every open window; never blocks on a window and never
  // fails (with no window the event is dropped). Thread-safe; the events of
  // one thread arrive in the order they were emitted.
  virtual void emit(std::string_view event, const tvrl_base::json::Json& payload) = 0;
};

}  // namespace tavrel
