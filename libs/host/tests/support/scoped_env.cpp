/*
 * Swaps an environment variable at construction and restores it at destruction, so scopes sharing
 * a name must end in reverse order.
 */
#include "support/scoped_env.hpp"

#include <cstdlib>
#include <utility>

namespace tavrel::sidecars::testing {

ScopedEnv::ScopedEnv(std::string name, const std::optional<std::string>& value) : name_(std::move(name)) {
  // Copied before the change, because setenv or unsetenv may invalidate getenv's pointer.
  if (const char* old = std::getenv(name_.c_str())) old_ = old;
  if (value) {
    ::setenv(name_.c_str(), value->c_str(), 1);
  } else {
    ::unsetenv(name_.c_str());
  }
}

ScopedEnv::~ScopedEnv() {
  // No old_ means the variable was unset, not blank, so it is removed again.
  if (old_) {
    ::setenv(name_.c_str(), old_->c_str(), 1);
  } else {
    ::unsetenv(name_.c_str());
  }
}

}  // namespace tavrel::sidecars::testing
