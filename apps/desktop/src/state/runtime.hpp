// The command runtime: a task pool and a pool for blocking work.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>

namespace tavrel::runtime {

// A pool that starts a thread whenever no idle one is free, up to its limit
// (beyond that, work queues); an idle thread ends after the idle time.
// Thread-safe. Jobs must not throw.
class Pool {
 public:
  explicit Pool(std::size_t max_threads, std::chrono::milliseconds idle = std::chrono::seconds(10));
  // Runs the queued jobs, then waits until every thread has ended; idle
  // threads end at once.
  ~Pool();
  Pool(const Pool&) = delete;
  Pool& operator=(const Pool&) = delete;

  void submit(std::function<void()> job);
  std::size_t threads() const;

 private:
  struct State {
    std::mutex mutex;
    std::condition_variable cv;
    std::condition_variable ended;  // a thread ended
    std::deque<std::function<void()>> jobs;
    std::size_t threads = 0;
    std::size_t idle = 0;
    bool closing = false;
  };
  // Each detached thread holds the state, so it outlives the pool object until
  // the thread's last step.
  static void work(std::shared_ptr<State> state, std::chrono::milliseconds idle);
  std::size_t max_;
  std::chrono::milliseconds idle_;
  std::shared_ptr<State> state_;
};

// A count of running jobs that can be waited on to reach zero. Thread-safe.
class RunningCount {
 public:
  void enter();
  void leave();
  std::size_t count() const;
  // Waits until the count is zero or the deadline has passed; whether it is zero.
  bool wait_zero(std::chrono::steady_clock::time_point deadline) const;

 private:
  mutable std::mutex mutex_;
  mutable std::condition_variable zero_;
  std::size_t count_ = 0;
};

class Runtime {
 public:
  Runtime(std::size_t tasks = 64, std::size_t blocking = 128);
  void spawn(std::function<void()> job) { tasks_.submit(std::move(job)); }
  void spawn_blocking(std::function<void()> job) { blocking_.submit(std::move(job)); }

 private:
  // Tasks go first: a task still running may hand work to the blocking pool.
  Pool blocking_;
  Pool tasks_;
};

}  // namespace tavrel::runtime
