/*
 * Covers the start of the program from the argument list to the exit code. Pure tests fix how a
 * mode and an option value are read, hook-based tests call main in-process with the probe, render
 * and thread steps replaced, and the last test runs built executables. Probe and render return
 * before an application context is created; a context that cannot be created gives exit code 101.
 */
#include "main/startup.hpp"

#include <gtest/gtest.h>
#include <filesystem>

#include "tvrl_base/fs.hpp"
#include "tvrl_base/process.hpp"

namespace tavrel {
namespace {

using Args = std::vector<std::string>;

TEST(OptionRule, ChoosesTheModeByExactElements) {
  struct Case {
    Args args;
    cli::Mode mode;
  };
  // Priority goes by mode and not by position: "--render --probe" gives Probe although --render
  // comes first, and both win over --verify-frontend. Other case, an attached "=1", a single dash
  // or a leading blank make an element no match, and the application starts.
  const Case cases[] = {
      {{"tavrel"}, cli::Mode::Application},
      {{"tavrel", "--probe"}, cli::Mode::Probe},
      {{"tavrel", "--render"}, cli::Mode::Render},
      {{"tavrel", "--render", "--probe"}, cli::Mode::Probe},
      {{"tavrel", "--verify-frontend", "--probe"}, cli::Mode::Probe},
      {{"tavrel", "--render", "--verify-frontend"}, cli::Mode::Render},
      {{"tavrel", "--PROBE"}, cli::Mode::Application},
      {{"tavrel", "--probe=1"}, cli::Mode::Application},
      {{"tavrel", "-probe"}, cli::Mode::Application},
      {{"tavrel", " --render"}, cli::Mode::Application},
      {{"--probe"}, cli::Mode::Probe},  // the program path is scanned too
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    EXPECT_EQ(cli::choose_mode(c.args), c.mode);
  }
}

TEST(OptionRule, TakesTheElementAfterTheFirstOccurrence) {
  struct Case {
    Args args;
    const char* option;
    std::optional<std::string> value;
  };
  // The next element is taken as it is, even if it looks like an option: in "--job --out x" the
  // job is "--out", while --out still gets "x". An option in last place has no value, whereas an
  // empty element is a value of its own.
  const Case cases[] = {
      {{"t", "--render", "--out"}, "--out", std::nullopt},
      {{"t", "--render", "--job", "--out", "x"}, "--job", "--out"},
      {{"t", "--render", "--job", "--out", "x"}, "--out", "x"},
      {{"t", "--out", "a", "--out", "b"}, "--out", "a"},
      {{"t", "--out=a"}, "--out", std::nullopt},
      {{"t", "--OUT", "a"}, "--out", std::nullopt},
      {{"t", "--model", "m.gguf"}, "--mmproj", std::nullopt},
      {{"t", "--work", ""}, "--work", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.args) + " " + c.option);
    EXPECT_EQ(cli::option_value(c.args, c.option), c.value);
  }
}

TEST(Startup, ContextFailuresExit101) {
  StartupHooks no_thread;
  // Returning false without calling the body reports that the thread could not be created, which
  // main turns into its message and code 101.
  no_thread.run_on_thread = [](std::size_t, const std::function<void()>&) { return false; };
  testing::internal::CaptureStderr();
  EXPECT_EQ(main({"tavrel", "--verify-frontend"}, no_thread), 101);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "unable to create thread with 8MiB stack\n");

  std::size_t stack = 0;
  StartupHooks seen;
  // Records the requested stack size, then passes the call on to the real pthread version, so the
  // context is built and the check runs.
  seen.run_on_thread = [&](std::size_t bytes, const std::function<void()>& body) {
    stack = bytes;
    return run_on_pthread(bytes, body);
  };
  EXPECT_EQ(main({"tavrel", "--verify-frontend"}, seen), 0);
  // 8 * 1024 * 1024 bytes, the 8MiB named in the error text above.
  EXPECT_EQ(stack, 8388608u);
}

TEST(Startup, ModesRunBeforeTheContext) {
  int probes = 0, renders = 0, contexts = 0;
  StartupHooks hooks;
  // The comma operator counts the call and then yields the exit code. The distinct values 7 and 2
  // show that main hands back the hook's own result.
  hooks.probe = [&](const Args&) { return ++probes, 7; };
  hooks.render = [&](const Args&) { return ++renders, 2; };
  // Would make main return 101 if it were reached, besides being counted.
  hooks.run_on_thread = [&](std::size_t, const std::function<void()>&) { return ++contexts, false; };
  EXPECT_EQ(main({"t", "--render", "--probe", "--verify-frontend"}, hooks), 7);
  EXPECT_EQ(main({"t", "--verify-frontend", "--render"}, hooks), 2);
  EXPECT_EQ(probes, 1);
  EXPECT_EQ(renders, 1);
  EXPECT_EQ(contexts, 0);
}

tvrl_base::RunResult run_exe(const std::string& exe, Args args,
                             std::vector<std::pair<std::string, std::string>> env = {}) {
  tvrl_base::Command cmd;
  cmd.program = exe;
  cmd.args = std::move(args);
  cmd.env = std::move(env);
  tvrl_base::RunOptions options;
  options.timeout = std::chrono::seconds(120);
  auto result = tvrl_base::run(cmd, options);
  // Not fatal, since the function returns a value; a failed start yields a default result for the
  // caller to check.
  EXPECT_TRUE(result.ok());
  return result.ok() ? *result : tvrl_base::RunResult{};
}

TEST(StartupExecutable, VerifiesTheFrontEnd) {
  EXPECT_EQ(run_exe(TVRL_TAVREL_EXE, {"--verify-frontend"}).status.code, 0);
  // A front end that fails the check gives 1, which keeps it apart from a context that could not
  // be created, 101.
  EXPECT_EQ(run_exe(TVRL_TAVREL_EMPTY_INDEX_EXE, {"--verify-frontend"}).status.code, 1);

  // The usage error shows that render mode was chosen: it has no job, and --verify-frontend has no
  // effect beside it.
  const auto render = run_exe(TVRL_TAVREL_EXE, {"--render", "--verify-frontend"});
  EXPECT_EQ(render.status.code, 2);
  EXPECT_EQ(render.err, "usage: tavrel --render --job FILE --out FILE [--work DIR]\n");

  auto made = tvrl_base::TempDir::create();
  ASSERT_TRUE(made.ok());
  const tvrl_base::TempDir& dir = *made;
  // An empty folder leaves the probe without helpers to find, so it must report failure with code
  // 1.
  std::filesystem::create_directories(dir.path() / "sidecars");
  const auto probe =
      run_exe(TVRL_TAVREL_EXE, {"--probe", "--verify-frontend", "--sidecars",
                                (dir.path() / "sidecars").string(), "--work", (dir.path() / "w").string()});
  EXPECT_EQ(probe.status.code, 1);
  EXPECT_EQ(probe.out.rfind("{\n  \"ok\": false", 0), 0u) << probe.out;

  // "x" is not a port number, so creating the context fails before the front end is checked.
  const auto bad_port = run_exe(TVRL_TAVREL_EXE, {"--verify-frontend"}, {{"TVRL_SHELL_PORT", "x"}});
  EXPECT_EQ(bad_port.status.code, 101);
  EXPECT_EQ(bad_port.err.rfind("application context failed during creation: ", 0), 0u) << bad_port.err;
  // Exactly one newline means that the whole failure is reported on a single line.
  EXPECT_EQ(std::count(bad_port.err.begin(), bad_port.err.end(), '\n'), 1);
}

}  // namespace
}  // namespace tavrel
