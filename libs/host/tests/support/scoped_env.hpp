// Sets or unsets an environment variable for a test's scope.
#pragma once

#include <optional>
#include <string>

namespace tavrel::sidecars::testing {

// Sets (or, with nothing, unsets) an environment variable for the scope.
class ScopedEnv {
 public:
  ScopedEnv(std::string name, const std::optional<std::string>& value);
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::string name_;
  std::optional<std::string> old_;
};

}  // namespace tavrel::sidecars::testing
