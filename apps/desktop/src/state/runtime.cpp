#include "state/runtime.hpp"

#include <thread>
#include <utility>

namespace tavrel::runtime {

Pool::Pool(std::size_t max_threads, std::chrono::milliseconds idle)
    : max_(max_threads), idle_(idle), state_(new State) {}

void Pool::submit(std::function<void()> job) {
  bool start = false;
  {
    std::lock_guard lock(state_->mutex);
    state_->jobs.push_back(std::move(job));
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

void Pool::work(State* state, std::chrono::milliseconds idle) {
  std::unique_lock lock(state->mutex);
  while (true) {
    if (state->jobs.empty()) {
      ++state->idle;
      const bool got = state->cv.wait_for(lock, idle, [&] { return !state->jobs.empty(); });
      --state->idle;
      if (!got) break;
    }
    std::function<void()> job = std::move(state->jobs.front());
    state->jobs.pop_front();
    lock.unlock();
    job();
    job = nullptr;
    lock.lock();
  }
  --state->threads;
}

Runtime::Runtime(std::size_t tasks, std::size_t blocking) : tasks_(tasks), blocking_(blocking) {}

}  // namespace tavrel::runtime
