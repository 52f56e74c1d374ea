// Cancel flags of running work by key (a project id, a model-pack id): at
// most one flag per key, and the flags past their last cancel check.
#pragma once

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>

namespace tavrel::commands {

using CancelFlag = std::shared_ptr<std::atomic<bool>>;

// Thread-safe; the lock is held only to look up, insert, remove or raise.
class CancelFlags {
 public:
  // A new lowered flag under the key; null when the key has one already.
  CancelFlag insert(const std::string& key);
  // Drops the key's entry only while it is this very flag; the flag stops
  // counting as committing either way.
  void remove(const std::string& key, const CancelFlag& flag);
  // Raises the key's flag; false when the key has none or it is committing.
  bool cancel(const std::string& key);
  // Raises every flag.
  void cancel_all();
  // The last cancel check before work that is not undone: false when the
  // flag is raised, else the flag counts as committing (true from then on).
  bool begin_commit(const CancelFlag& flag);
  bool has(const std::string& key) const;
  bool empty() const;

 private:
  mutable std::mutex mutex_;
  std::map<std::string, CancelFlag> flags_;
  std::set<const std::atomic<bool>*> committing_;
};

}  // namespace tavrel::commands
