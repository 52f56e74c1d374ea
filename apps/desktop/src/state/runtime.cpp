/*
 * Runs submitted jobs on detached threads that share one mutex-guarded state. Submitting queues
 * the job and starts a thread only when the idle ones cannot cover the queue. Each thread takes
 * jobs oldest first, and the pool's destructor blocks until the thread count is zero. The running
 * count uses the same lock-and-notify pattern.
 */
#include "state/runtime.hpp"

#include <thread>
#include <utility>

#include "tvrl_base/hash.hpp"

namespace tavrel::runtime {

Pool::Pool(std::size_t max_threads, std::chrono::milliseconds idle)
    : max_(max_threads), idle_(idle), state_(std::make_shared<State>()) {}

Pool::~Pool() {
  std::unique_lock lock(state_->mutex);
  state_->closing = true;
  state_->cv.notify_all();
  state_->ended.wait(lock, [&] { return state_->threads == 0; });
}

void Pool::submit(std::function<void()> job) {
  bool start = false;
  {
    std::lock_guard lock(state_->mutex);
    state_->jobs.push_back(std::move(job));
    // A woken thread stays counted as idle until it holds the lock again, so idle is compared with
    // the queue length: with one idle thread and one job waiting, a second job starts another
    // thread.
    if (state_->idle >= state_->jobs.size()) {
      // an idle thread takes it
    } else if (state_->threads < max_) {
      ++state_->threads;
      start = true;
    }
  }
  if (start) {
    std::thread(work, state_, idle_).detach();
  } else {
    state_->cv.notify_one();
  }
}

std::size_t Pool::threads() const {
  std::lock_guard lock(state_->mutex);
  return state_->threads;
}

void Pool::work(std::shared_ptr<State> state, std::chrono::milliseconds idle) {
  std::unique_lock lock(state->mutex);
  while (true) {
    if (state->jobs.empty()) {
      if (state->closing) break;
      ++state->idle;
      const bool got = state->cv.wait_for(lock, idle, [&] { return !state->jobs.empty() || state->closing; });
      --state->idle;
      if (!got || state->jobs.empty()) break;
    }
    std::function<void()> job = std::move(state->jobs.front());
    state->jobs.pop_front();
    lock.unlock();
    job();
    // Destroys what the job captured while the lock is free, so a destructor there may submit
    // again without deadlock.
    job = nullptr;
    lock.lock();
  }
  // The pool's end waits for the count, not for the thread.
  tvrl_base::release_thread_hashing();
  --state->threads;
  state->ended.notify_all();
}

Runtime::Runtime(std::size_t tasks, std::size_t blocking) : blocking_(blocking), tasks_(tasks) {}

void RunningCount::enter() {
  std::lock_guard lock(mutex_);
  ++count_;
}

// Needs one earlier enter per call, as the unsigned count would wrap below zero.
void RunningCount::leave() {
  std::lock_guard lock(mutex_);
  if (--count_ == 0) zero_.notify_all();
}

std::size_t RunningCount::count() const {
  std::lock_guard lock(mutex_);
  return count_;
}

bool RunningCount::wait_zero(std::chrono::steady_clock::time_point deadline) const {
  std::unique_lock lock(mutex_);
  return zero_.wait_until(lock, deadline, [&] { return count_ == 0; });
}

}  // namespace tavrel::runtime
