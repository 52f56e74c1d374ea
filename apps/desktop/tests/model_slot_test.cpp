/*
 * Checks how model_guard_within takes the process-wide MODEL_GATE within a time limit. It yields a
 * guard if the gate becomes free in time and nothing otherwise, and the bounds here allow for a
 * wait in steps of up to 100 ms. Holder keeps the gate busy from a second thread.
 */
#include "tavrel/model_slot.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <stdexcept>
#include <thread>

namespace tavrel::translate {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Holds the slot on another thread until released.
class Holder {
 public:
  Holder() {
    thread_ = std::thread([this] {
      // A std::mutex must be unlocked by the thread that locked it, so this thread does both.
      std::lock_guard<std::mutex> held(MODEL_GATE);
      taken_.set_value();
      release_.get_future().wait();
    });
    // The constructor returns only once the gate is taken, so a test cannot get there first.
    taken_.get_future().wait();
  }
  void release() {
    // Setting a promise twice throws. The flag lets the destructor call release again after a test
    // has done so.
    if (!released_) release_.set_value();
    released_ = true;
  }
  ~Holder() {
    // Must come before the join, or the thread would wait for the release forever.
    release();
    thread_.join();
  }

 private:
  std::promise<void> taken_;
  std::promise<void> release_;
  bool released_ = false;
  std::thread thread_;
};

TEST(ModelSlot, FreeSlotIsTakenAtOnceEvenWithZeroDuration) {
  // A zero duration still makes one attempt, so a free gate is taken without waiting.
  for (auto within : {Clock::duration(0), Clock::duration(120s)}) {
    const auto t0 = Clock::now();
    auto guard = model_guard_within(within);
    ASSERT_TRUE(guard.has_value());
    EXPECT_TRUE(guard->owns_lock());
    EXPECT_LT(Clock::now() - t0, 50ms);
  }
}

TEST(ModelSlot, HeldSlotGivesNothingAfterTheDurationAndNotMuchLater) {
  Holder holder;
  struct Case {
    Clock::duration within;
  };
  for (const Case c : {Case{0ms}, Case{250ms}, Case{400ms}}) {
    const auto t0 = Clock::now();
    auto guard = model_guard_within(c.within);
    const auto took = Clock::now() - t0;
    EXPECT_FALSE(guard.has_value());
    EXPECT_GE(took, c.within);
    // For 250 ms the wait must last from 250 ms to less than 430 ms.
    EXPECT_LT(took, c.within + 100ms + 80ms);  // one extra step plus scheduling slack
  }
}

TEST(ModelSlot, SlotReleasedHalfWayIsTakenOnTheNextTry) {
  auto holder = std::make_unique<Holder>();
  std::thread releaser([&] {
    std::this_thread::sleep_for(300ms);
    holder->release();
  });
  const auto t0 = Clock::now();
  auto guard = model_guard_within(2s);
  const auto took = Clock::now() - t0;
  // Joined before the fatal assertion: leaving the test with a joinable thread would terminate the
  // process.
  releaser.join();
  ASSERT_TRUE(guard.has_value());
  EXPECT_GE(took, 300ms);
  // At most 480 ms, well below the 2 s limit, so the gate was taken on a retry and not at the end.
  EXPECT_LT(took, 300ms + 100ms + 80ms);
  guard.reset();
  holder.reset();
}

TEST(ModelSlot, HolderThatThrowsFreesTheSlot) {
  std::thread failing([] {
    try {
      auto guard = model_guard_within(0s);
      ASSERT_TRUE(guard.has_value());
      // Unwinding destroys the guard, and that is what frees the gate.
      throw std::runtime_error("model failed");
    } catch (const std::runtime_error&) {
    }
  });
  failing.join();
  // The temporary guard is destroyed at the end of this statement; otherwise the blocking lock
  // below would deadlock.
  EXPECT_TRUE(model_guard_within(0s).has_value());
  std::unique_lock<std::mutex> blocking(MODEL_GATE);  // a blocking taker gets it too
  EXPECT_TRUE(blocking.owns_lock());
}

}  // namespace
}  // namespace tavrel::translate
