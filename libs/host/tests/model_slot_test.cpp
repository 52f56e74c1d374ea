#include "tvrl_host/model_slot.hpp"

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
      std::lock_guard held(MODEL_GATE);
      taken_.set_value();
      release_.get_future().wait();
    });
    taken_.get_future().wait();
  }
  void release() {
    if (!released_) release_.set_value();
    released_ = true;
  }
  ~Holder() {
    release();
    thread_.join();
  }

 private:
  std::promise<void> taken_;
  std::promise<void> release_;
  bool released_ = false;
  std::thread thread_;
};

TEST(ModelGuard, FreeSlotIsTakenAtOnceEvenWithZeroDuration) {
  for (auto within : {Clock::duration(0), Clock::duration(120s)}) {
    const auto t0 = Clock::now();
    auto guard = model_guard_within(within);
    ASSERT_TRUE(guard.has_value());
    EXPECT_TRUE(guard->owns_lock());
    EXPECT_LT(Clock::now() - t0, 100ms);  // no 100 ms retry step: scheduling only
  }
}

TEST(ModelGuard, HeldSlotGivesNothingAfterTheDurationAndNotMuchLater) {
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
    EXPECT_LT(took, c.within + 100ms + 400ms);  // one extra step plus a loaded machine's slack
  }
}

TEST(ModelGuard, SlotReleasedHalfWayIsTakenOnTheNextTry) {
  auto holder = std::make_unique<Holder>();
  std::atomic<Clock::rep> released{0};
  std::thread releaser([&] {
    std::this_thread::sleep_for(300ms);
    released = Clock::now().time_since_epoch().count();
    holder->release();
  });
  const auto t0 = Clock::now();
  auto guard = model_guard_within(5s);
  const auto got = Clock::now();
  releaser.join();
  ASSERT_TRUE(guard.has_value());
  EXPECT_GE(got - t0, 300ms);
  // Taken on a retry (every 100 ms) soon after the release, not at the deadline; the rest is
  // slack for a loaded machine.
  EXPECT_LT(got - Clock::time_point(Clock::duration(released.load())), 100ms + 900ms);
  guard.reset();
  holder.reset();
}

TEST(ModelGuard, HolderThatThrowsFreesTheSlot) {
  std::thread failing([] {
    try {
      auto guard = model_guard_within(0s);
      ASSERT_TRUE(guard.has_value());
      throw std::runtime_error("model failed");
    } catch (const std::runtime_error&) {
    }
  });
  failing.join();
  EXPECT_TRUE(model_guard_within(0s).has_value());
  std::unique_lock blocking(MODEL_GATE);  // a blocking taker gets it too
  EXPECT_TRUE(blocking.owns_lock());
}

// A guard handed to another thread frees the slot there, for a taker on a third thread.
TEST(ModelGuard, AGuardMovedToAnotherThreadFreesTheSlotThere) {
  auto guard = model_guard_within(0s);
  ASSERT_TRUE(guard.has_value());
  std::promise<void> moved;
  std::promise<void> release;
  std::thread closer([&, held = std::move(*guard)]() mutable {
    moved.set_value();
    release.get_future().wait();
    held.unlock();
  });
  moved.get_future().wait();
  EXPECT_FALSE(std::async(std::launch::async, [] { return model_guard_within(0s).has_value(); }).get());
  release.set_value();
  closer.join();
  EXPECT_TRUE(std::async(std::launch::async, [] { return model_guard_within(0s).has_value(); }).get());
}

// A waiter that is stopped gives up at its next try instead of waiting out
// its time; one that is never stopped still takes the slot once it is free.
TEST(ModelGuard, AStoppedWaitGivesUpAtItsNextTry) {
  Holder holder;
  std::atomic<bool> stop{false};
  // The guard is dropped on the thread that took it.
  auto waiting = std::async(
      std::launch::async, [&] { return model_guard_within(120s, [&] { return stop.load(); }).has_value(); });
  EXPECT_EQ(waiting.wait_for(300ms), std::future_status::timeout);
  const auto t0 = Clock::now();
  stop = true;
  ASSERT_EQ(waiting.wait_for(10s), std::future_status::ready);
  EXPECT_FALSE(waiting.get());
  EXPECT_LT(Clock::now() - t0, 5s);

  auto patient = std::async(std::launch::async,
                            [] { return model_guard_within(120s, [] { return false; }).has_value(); });
  holder.release();
  ASSERT_EQ(patient.wait_for(10s), std::future_status::ready);
  EXPECT_TRUE(patient.get());
}

}  // namespace
}  // namespace tavrel::translate
