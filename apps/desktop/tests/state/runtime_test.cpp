/*
 * Checks Pool, Runtime and RunningCount with real threads and real clocks. The longer-lived jobs
 * are parked on a latch so that a test can look at the pool while they are still running, and
 * count_down then lets them go. Atomics carry progress back to the test thread, where eventually
 * polls for states that take an unknown time to arrive.
 */
#include "state/runtime.hpp"

#include <gtest/gtest.h>
#include <atomic>
#include <latch>
#include <thread>

namespace tavrel::runtime {
namespace {

using namespace std::chrono_literals;

// The condition is tested before the clock, so one that already holds passes even with a zero
// limit. It runs again about every 5 ms on the calling thread, so what it reads from other threads
// must be atomic or locked.
template <class F>
bool eventually(F condition, std::chrono::milliseconds limit = 30s) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

TEST(Pool, GrowsToItsLimitThenQueuesAndShrinksWhenIdle) {
  Pool pool(4, 200ms);
  std::latch release(1);
  std::atomic<int> started{0}, finished{0};
  for (int i = 0; i < 6; ++i) {
    pool.submit([&] {
      ++started;
      release.wait();
      ++finished;
    });
  }
  EXPECT_TRUE(eventually([&] { return started == 4; }));
  // Gives a fifth job time to start if the limit did not hold; without the pause the next check
  // could pass too early.
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(started, 4);  // the other two wait in the queue
  EXPECT_EQ(pool.threads(), 4u);
  release.count_down();
  EXPECT_TRUE(eventually([&] { return finished == 6; }));
  EXPECT_TRUE(eventually([&] { return pool.threads() == 0; }));
}

TEST(Pool, ReusesAnIdleThread) {
  Pool pool(8, 5s);
  std::atomic<int> done{0};
  for (int i = 0; i < 20; ++i) {
    pool.submit([&] { ++done; });
    EXPECT_TRUE(eventually([&] { return done == i + 1; }));
  }
  EXPECT_EQ(pool.threads(), 1u);
}

TEST(Pool, GoingRunsTheQueuedJobsAndEndsItsThreads) {
  // Outlives the pool, because queued jobs still add to it while the pool is being destroyed.
  std::atomic<int> done{0};
  {
    Pool pool(1, std::chrono::hours(1));  // an idle thread would otherwise stay an hour
    std::latch release(1);
    std::atomic<bool> started{false};
    pool.submit([&] {
      started = true;
      release.wait();
      ++done;
    });
    ASSERT_TRUE(eventually([&] { return started.load(); }));
    for (int i = 0; i < 3; ++i) pool.submit([&] { ++done; });
    release.count_down();
  }
  EXPECT_EQ(done, 4);
}

TEST(Runtime, TasksAndBlockingWorkRunApart) {
  Runtime rt(2, 2);
  std::latch release(1);
  std::atomic<int> blocked{0};
  for (int i = 0; i < 2; ++i) {
    rt.spawn_blocking([&] {
      ++blocked;
      release.wait();
    });
  }
  EXPECT_TRUE(eventually([&] { return blocked == 2; }));
  std::atomic<bool> task_ran{false};
  rt.spawn([&] { task_ran = true; });
  EXPECT_TRUE(eventually([&] { return task_ran.load(); }, 30s));
  release.count_down();
}

TEST(RunningCount, WaitEndsAtZeroOrAtTheDeadline) {
  RunningCount running;
  // A count of zero wins over a deadline that has already passed.
  EXPECT_TRUE(running.wait_zero(std::chrono::steady_clock::now() - 1s));
  running.enter();
  running.enter();
  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(running.wait_zero(start + 50ms));
  EXPECT_GE(std::chrono::steady_clock::now() - start, 50ms);
  EXPECT_EQ(running.count(), 2u);
  running.leave();
  // One leave takes the count from 2 to 1, which must not end the wait as a success.
  EXPECT_FALSE(running.wait_zero(std::chrono::steady_clock::now()));
  running.leave();
  EXPECT_TRUE(running.wait_zero(std::chrono::steady_clock::now()));
}

TEST(RunningCount, ALeaveOnAnotherThreadWakesTheWaiter) {
  // The leaves may land before, during or after the start of the wait, so many rounds are needed
  // to meet each order. A lost wake-up shows as a wait that fails after 30 seconds.
  for (int round = 0; round < 500; ++round) {
    RunningCount running;
    running.enter();
    running.enter();
    std::thread leaver([&] {
      running.leave();
      running.leave();
    });
    EXPECT_TRUE(running.wait_zero(std::chrono::steady_clock::now() + 30s)) << "round " << round;
    leaver.join();
  }
}

}  // namespace
}  // namespace tavrel::runtime
