/*
 * Tests how the jobs of a project are started, counted, stopped and refused. A started job counts
 * as running for as long as its owner holds it, and stopping a project raises the flags of its
 * jobs, then waits until they are gone or a deadline passes. Because that wait blocks, the tests
 * that need to look inside it run the stop on a second thread. A stopped project takes no new job
 * until it is reopened, and the final stop of everything refuses jobs for any project.
 */
#include "state/project_jobs.hpp"

#include <gtest/gtest.h>
#include <chrono>
#include <future>
#include <optional>
#include <thread>

#include "support/recording_handle.hpp"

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

  // The deadline also bounds a failed assertion: this future is destroyed before the jobs, and its
  // destructor waits for the stop to return.
  auto stopping = std::async(std::launch::async, [&] { return jobs.stop("a", Clock::now() + 20s); });
  // The flags are raised before the wait; the other project's job keeps running.
  const auto deadline = Clock::now() + 10s;
  while (!(a1->stopped() && a2->stopped()) && Clock::now() < deadline) std::this_thread::sleep_for(1ms);
  ASSERT_TRUE(a1->stopped() && a2->stopped());
  EXPECT_FALSE(b->stopped());
  EXPECT_FALSE(jobs.start("a").has_value()) << "no new job while the project closes";
  // The returned job is a temporary and ends with this statement.
  EXPECT_TRUE(jobs.start("b").has_value());

  // Letting go of the object is what ends the job; there is no separate call for it.
  a1.reset();
  EXPECT_EQ(stopping.wait_for(50ms), std::future_status::timeout) << "one job of the project is left";
  a2.reset();
  ASSERT_EQ(stopping.wait_for(10s), std::future_status::ready);
  EXPECT_TRUE(stopping.get());

  // A finished stop leaves the project shut; only reopen lets it start jobs again.
  EXPECT_FALSE(jobs.start("a").has_value());
  jobs.reopen("a");
  auto again = jobs.start("a");
  ASSERT_TRUE(again.has_value());
  // The new job does not inherit the raised flag of the stopped ones.
  EXPECT_FALSE(again->stopped());
}

TEST(ProjectJobs, NoEventOfAJobGoesOutOnceItsProjectsCloseHasStoppedIt) {
  // A job that goes on sending after its flag is raised, as one waiting on a
  // helper does; the close answers at its deadline meanwhile.
  for (int round = 0; round < 50; ++round) {
    SCOPED_TRACE(round);
    ProjectJobs jobs;
    tavrel::testing::RecordingHandle app;
    auto job = jobs.start("a");
    auto other = jobs.start("b");
    ASSERT_TRUE(job && other);
    std::atomic<bool> over{false};
    std::atomic<int> sent_after_stop{0};
    std::thread running([&] {
      ProjectJobs::JobEvents sink(app, *job);
      for (int i = 0; !over.load(); ++i) {
        // One event of each project per pass, so until the stop both counts grow together.
        sink.emit("export:progress", tvrl_base::json::Json{{"project_id", "a"}, {"done", i}});
        other->emit(app, "export:progress", tvrl_base::json::Json{{"project_id", "b"}, {"done", i}});
        if (job->stopped()) sent_after_stop.fetch_add(1);
        // Slows the loop after 20 late sends, so the recorded list does not grow needlessly while
        // the test waits for 50.
        if (sent_after_stop.load() > 20) std::this_thread::sleep_for(100us);
      }
    });
    while (app.events().size() < 10) std::this_thread::yield();
    // False because the job is still held here, so the 5 ms run out.
    EXPECT_FALSE(jobs.stop("a", Clock::now() + 5ms));
    // Counted right after the stop has answered; any later growth would be an event that slipped
    // out.
    std::size_t of_a = 0;
    for (const auto& [name, payload] : app.events()) of_a += payload["project_id"] == "a" ? 1 : 0;
    // Waits for 50 attempts made after the flag was raised, so that the count staying equal means
    // something.
    const auto until = Clock::now() + 10s;
    while (sent_after_stop.load() < 50 && Clock::now() < until) std::this_thread::sleep_for(1ms);
    over = true;
    running.join();
    std::size_t of_a_later = 0;
    std::size_t of_b = 0;
    for (const auto& [name, payload] : app.events()) {
      of_a_later += payload["project_id"] == "a" ? 1 : 0;
      of_b += payload["project_id"] == "b" ? 1 : 0;
    }
    EXPECT_GT(of_a, 0u);
    EXPECT_EQ(of_a_later, of_a) << "events of the closed project's job after the close";
    EXPECT_GT(of_b, of_a) << "the other project's job still sends";
  }
}

TEST(ProjectJobs, AJobThatDoesNotEndLetsTheStopAnswerAtItsDeadline) {
  ProjectJobs jobs;
  auto stuck = jobs.start("a");
  ASSERT_TRUE(stuck.has_value());
  const auto started = Clock::now();
  EXPECT_FALSE(jobs.stop("a", started + 200ms));
  // Far above the 200 ms asked for, to leave room for a slow machine.
  EXPECT_LT(Clock::now() - started, 5s);
  EXPECT_TRUE(stuck->stopped());
}

TEST(ProjectJobs, TheExitStopsEveryJobAndRefusesNewOnes) {
  ProjectJobs jobs;
  auto shared_flag = std::make_shared<std::atomic<bool>>(false);
  // The job takes over this flag instead of making its own, so the stop raises the atomic the
  // caller holds.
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
  // Already true while the stop still waits, since both jobs are held until the resets below.
  EXPECT_TRUE(jobs.ending());
  // Project c had no job and was not stopped by name, so the refusal covers every project.
  EXPECT_FALSE(jobs.start("c").has_value());
  a.reset();
  b.reset();
  ASSERT_EQ(stopping.wait_for(10s), std::future_status::ready);
  EXPECT_TRUE(stopping.get());
}

}  // namespace
}  // namespace tavrel::commands
