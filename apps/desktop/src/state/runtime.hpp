// The command runtime: a task pool and a pool for blocking work.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>

namespace tavrel::runtime {

// A pool that starts a thread whenever no idle one is free, up to its limit
// (beyond that, work queues); an idle thread ends after the idle time.
// Thread-safe. Jobs must not throw.
class Pool {
 public:
  explicit Pool(std::size_t max_threads,
                std::chrono::milliseconds idle = std::chrono::seconds(10));
  // Threads still running when the pool goes are left to end on their own; the
  // pool is meant to live as long as the process.
  ~Pool() = default;
  Pool(const Pool&) = delete;
  Pool& operator=(const Pool&) = delete;

  void submit(std::function<void()> job);
  std::size_t threads() const;

 private:
  struct State {
    std::mutex mutex;
    std::condition_variable cv;
    std::deque<std::function<void()>> jobs;
    std::size_t threads = 0;
    std::size_t idle = 0;
  };
  static void work(State* state, std::chrono::milliseconds idle);
  std::size_t max_;
  std::chrono::milliseconds idle_;
  State* state_;  // never freed: a detached worker may outlive the pool object
};

class Runtime {
 public:
  Runtime(std::size_t tasks = 64, std::size_t blocking = 128);
  void spawn(std::function<void()> job) { tasks_.submit(std::move(job)); }
  void spawn_blocking(std::function<void()> job) { blocking_.submit(std::move(job)); }

 private:
  Pool tasks_;
  Pool blocking_;
};

}  // namespace tavrel::runtime
