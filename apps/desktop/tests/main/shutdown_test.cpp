/*
 * Runs a Shutdown against a live server, a busy dispatcher and a registered project, and checks
 * the order in which they end. The injected service stops write their names to a shared Journal,
 * and each one first inspects what is still alive. The expected path is: server closed, jobs
 * cancelled, language servers and downloads stopped, the running command awaited, speech engines
 * and frame removals stopped, project locks released. Further runs must change nothing.
 */
#include "main/shutdown.hpp"

#include <gtest/gtest.h>
#include <unistd.h>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tvrl_base/fs.hpp"

#include "commands/dispatch.hpp"
#include "commands/project_commands.hpp"
#include "shell/event_loop.hpp"
#include "shell/shell_assets.hpp"
#include "shell/shell_server.hpp"
#include "state/app_state.hpp"
#include "support/project_fixture.hpp"
#include "support/shell_client.hpp"

namespace tavrel {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The steps seen, in order, with what each step found of the others.
struct Journal {
  // Guards steps, which both the blocking command's thread and the thread running the shutdown
  // append to.
  std::mutex mutex;
  std::vector<std::string> steps;
  void add(std::string step) {
    std::lock_guard lock(mutex);
    steps.push_back(std::move(step));
  }
  // Returns a copy, so the caller can compare it without holding the lock.
  std::vector<std::string> seen() {
    std::lock_guard lock(mutex);
    return steps;
  }
  bool has(const std::string& step) {
    std::lock_guard lock(mutex);
    return std::find(steps.begin(), steps.end(), step) != steps.end();
  }
};

ServiceStops recording(Journal& journal, std::function<void(const std::string&)> check = {}) {
  // The returned stops outlive this call, so they hold copies of check and name. The journal is
  // held by reference and must outlive the Shutdown.
  auto step = [&journal, check](const std::string& name) {
    return [&journal, check, name] {
      // The check runs before the name is recorded. While "downloads" is being checked, the slow
      // command is therefore still waiting for that entry and must count as running.
      if (check) check(name);
      journal.add(name);
    };
  };
  // The fields are filled by position. This is not the order of execution: the speech engines stop
  // before the frame removals.
  return {step("language servers"), step("downloads"), step("frame removals"), step("speech engines")};
}

bool accepts(std::uint16_t port) {
  const int fd = testing::connect_loopback(port);
  if (fd >= 0) ::close(fd);
  return fd >= 0;
}

TEST(Shutdown, StopsEverythingInItsOrderOnce) {
  tvrl_base::TempDir tmp = std::move(tvrl_base::TempDir::create().value());
  commands::AppState state = commands::AppState::with_demo();
  auto view = commands::project_commands::register_project(state, testing::create_project(tmp.path()));
  ASSERT_TRUE(view.ok()) << view.error().text();
  const fs::path lock = fs::path(view->project_path) / "lock";
  ASSERT_TRUE(fs::exists(lock));
  // A job of the project, as an export registers itself.
  auto job = state->project_jobs.start(view->project_id);
  ASSERT_TRUE(job.has_value());
  // Kept apart from the job so that both the command and the checks can see when the shutdown
  // cancels it.
  const commands::CancelFlag export_flag = job->flag();

  // A blocking command that ends only a while after its export is cancelled: here once the
  // downloads are stopped too, so the exit is seen waiting for it.
  Journal journal;
  runtime::Runtime rt;
  commands::CommandRows rows;
  rows.push_back(
      {"slow_export", commands::ThreadClass::Blocking, [&](const commands::ArgReader&) -> commands::Outcome {
         // If the cancel or the downloads entry never comes, the command still ends after 30
         // seconds, and the test fails on its checks instead of hanging.
         const auto deadline = std::chrono::steady_clock::now() + 30s;
         while (!(export_flag->load() && journal.has("downloads")) &&
                std::chrono::steady_clock::now() < deadline)
           std::this_thread::sleep_for(1ms);
         journal.add("command ended");
         return commands::Json(true);
       }});
  auto built = commands::Dispatcher::create(rt, std::move(rows));
  ASSERT_TRUE(built.ok()) << built.error();
  commands::Dispatcher& dispatcher = *built;
  shell::Request request;
  request.command = "slow_export";
  request.answer = shell::Answer(1, "slow_export", [](std::string) {});
  ASSERT_TRUE(dispatcher.dispatch(request));

  auto loop = shell::make_headless_loop();
  auto server = shell::ShellServer::start(shell::EmbeddedAssets::builtin(), *loop,
                                          [&](shell::Request& r) { return dispatcher.dispatch(r); });
  ASSERT_TRUE(server.ok()) << server.error();
  const std::uint16_t port = (*server)->port();
  // Shows that the port is open beforehand; otherwise the refusals expected during shutdown would
  // prove nothing.
  ASSERT_TRUE(accepts(port));

  Shutdown shutdown(recording(journal, [&](const std::string& step) {
    EXPECT_FALSE(accepts(port)) << step << ": the server stops first";
    EXPECT_TRUE(export_flag->load()) << step << ": every job is stopped before the language servers";
    // The running command is awaited between the two groups of stops, so the count is 1 for the
    // language servers and the downloads, and 0 for the speech engines and the frame removals.
    const bool after_commands = step == "frame removals" || step == "speech engines";
    EXPECT_EQ(dispatcher.running(), after_commands ? 0u : 1u) << step;
    EXPECT_TRUE(fs::exists(lock)) << step << ": locks go last";
  }));
  shutdown.run({server->get(), &dispatcher, state.shared().get()});
  // "command ended" can only come third: the command waits for the "downloads" entry, and the
  // shutdown waits for the command before it goes on.
  const std::vector<std::string> order = {"language servers", "downloads", "command ended", "speech engines",
                                          "frame removals"};
  EXPECT_EQ(journal.seen(), order);
  EXPECT_FALSE(fs::exists(lock));
  // The project handle can still be looked up after the shutdown, but it is marked closed.
  EXPECT_TRUE(state->project_handle(view->project_id)->project.closed);

  // Another exit path finds everything stopped and does nothing.
  shutdown.run({server->get(), &dispatcher, state.shared().get()});
  // Empty arguments after a full run must not stop the services a second time either.
  shutdown.run({});
  EXPECT_EQ(journal.seen(), order);
}

// With nothing built yet there is no server, dispatcher or state to pass, but the four service
// stops must still run in the same order, and the second call must add nothing.
TEST(Shutdown, AFailedStartStillStopsTheProcessWideServices) {
  Journal journal;
  Shutdown shutdown(recording(journal));
  shutdown.run({});
  shutdown.run({});
  EXPECT_EQ(journal.seen(),
            (std::vector<std::string>{"language servers", "downloads", "speech engines", "frame removals"}));
}

}  // namespace
}  // namespace tavrel
