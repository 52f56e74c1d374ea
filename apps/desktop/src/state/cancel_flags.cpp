/*
 * One mutex covers both the flags by key and the set of committing flags, so a cancel and a
 * begin_commit on the same flag cannot interleave: whichever locks first decides. Work goes
 * through insert, begin_commit and remove in that order.
 */
#include "state/cancel_flags.hpp"

namespace tavrel::commands {

CancelFlag CancelFlags::insert(const std::string& key) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (flags_.count(key) != 0) return nullptr;
  auto flag = std::make_shared<std::atomic<bool>>(false);
  flags_.emplace(key, flag);
  return flag;
}

void CancelFlags::remove(const std::string& key, const CancelFlag& flag) {
  std::lock_guard<std::mutex> lock(mutex_);
  // The set holds bare addresses, so this one must go while the caller's pointer still keeps the
  // flag alive; a later flag at the same address would otherwise count as committing from birth.
  committing_.erase(flag.get());
  auto it = flags_.find(key);
  if (it != flags_.end() && it->second == flag) flags_.erase(it);
}

bool CancelFlags::cancel(const std::string& key) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = flags_.find(key);
  if (it == flags_.end() || committing_.count(it->second.get()) != 0) return false;
  it->second->store(true, std::memory_order_relaxed);
  return true;
}

void CancelFlags::cancel_all() {
  std::lock_guard<std::mutex> lock(mutex_);
  for (auto& [key, flag] : flags_) flag->store(true, std::memory_order_relaxed);
}

bool CancelFlags::begin_commit(const CancelFlag& flag) {
  std::lock_guard<std::mutex> lock(mutex_);
  // Asked before the flag itself, because cancel_all raises committing flags too and a repeated
  // call must still answer true.
  if (committing_.count(flag.get()) != 0) return true;
  if (flag->load(std::memory_order_relaxed)) return false;
  committing_.insert(flag.get());
  return true;
}

bool CancelFlags::has(const std::string& key) const {
  std::lock_guard<std::mutex> lock(mutex_);
  return flags_.count(key) != 0;
}

bool CancelFlags::empty() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return flags_.empty();
}

}  // namespace tavrel::commands
