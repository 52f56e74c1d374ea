#include "state/project_jobs.hpp"

#include <gtest/gtest.h>
#include <chrono>
#include <future>
#include <optional>
#include <thread>

namespace tavrel::commands {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

TEST(ProjectJobs, AStopRaisesAndWaitsForExactlyThatProjectsJobs) {
  ProjectJobs jobs;
  auto a1 = jobs.start("a");
  auto a2 = jobs.start("a");
  auto b = jobs.start("b");
  ASSERT_TRUE(a1 && a2 && b);
  EXPECT_EQ(jobs.running("a"), 2u);

  auto stopping = std::async(std::launch::async, [&] { return jobs.stop("a", Clock::now() + 20s); });
  // The flags are raised before the wait; the other project's job keeps running.
  const auto deadline = Clock::now() + 10s;
  while (!(a1->stopped() && a2->stopped()) && Clock::now() < deadline) std::this_thread::sleep_for(1ms);
  ASSERT_TRUE(a1->stopped() && a2->stopped());
  EXPECT_FALSE(b->stopped());
  EXPECT_FALSE(jobs.start("a").has_value()) << "no new job while the project closes";
  EXPECT_TRUE(jobs.start("b").has_value());

  a1.reset();
  EXPECT_EQ(stopping.wait_for(50ms), std::future_status::timeout) << "one job of the project is left";
  a2.reset();
  ASSERT_EQ(stopping.wait_for(10s), std::future_status::ready);
  EXPECT_TRUE(stopping.get());

  EXPECT_FALSE(jobs.start("a").has_value());
  jobs.reopen("a");
  auto again = jobs.start("a");
  ASSERT_TRUE(again.has_value());
  EXPECT_FALSE(again->stopped());
}

TEST(ProjectJobs, AJobThatDoesNotEndLetsTheStopAnswerAtItsDeadline) {
  ProjectJobs jobs;
  auto stuck = jobs.start("a");
  ASSERT_TRUE(stuck.has_value());
  const auto started = Clock::now();
  EXPECT_FALSE(jobs.stop("a", started + 200ms));
  EXPECT_LT(Clock::now() - started, 5s);
  EXPECT_TRUE(stuck->stopped());
}

TEST(ProjectJobs, TheExitStopsEveryJobAndRefusesNewOnes) {
  ProjectJobs jobs;
  auto shared_flag = std::make_shared<std::atomic<bool>>(false);
  auto a = jobs.start("a", shared_flag);
  auto b = jobs.start("b");
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->flag(), shared_flag) << "a job can be stopped by a flag it already has";
  EXPECT_FALSE(jobs.ending());
  auto stopping = std::async(std::launch::async, [&] { return jobs.stop_all(Clock::now() + 20s); });
  const auto deadline = Clock::now() + 10s;
  while (!(shared_flag->load() && b->stopped()) && Clock::now() < deadline) std::this_thread::sleep_for(1ms);
  EXPECT_TRUE(shared_flag->load());
  EXPECT_TRUE(b->stopped());
  EXPECT_TRUE(jobs.ending());
  EXPECT_FALSE(jobs.start("c").has_value());
  a.reset();
  b.reset();
  ASSERT_EQ(stopping.wait_for(10s), std::future_status::ready);
  EXPECT_TRUE(stopping.get());
}

}  // namespace
}  // namespace tavrel::commands
