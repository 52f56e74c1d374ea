#include <gtest/gtest.h>
#include <sys/utsname.h>
#include <filesystem>
#include <fstream>
#include <set>
#include <thread>

#include "tvrl_base/fs.hpp"
#include "tvrl_llm/llm_server.hpp"

#include "commands/commands.hpp"
#include "main/desktop_app.hpp"
#include "main/shutdown.hpp"
#include "shell/shell_assets.hpp"
#include "support/app_process.hpp"
#include "support/llama_standin.hpp"

namespace tavrel {
namespace {

using testing::AppProcess;
using tvrl_base::json::compact;
using tvrl_base::json::Json;
using namespace std::chrono_literals;

TEST(AppStart, PrintsOneAddressAndServesTheStartPage) {
  AppProcess app(TVRL_TAVREL_EXE);
  ASSERT_TRUE(app.ok());
  // A search limited to position 0 can match only at the start, so this is a prefix test; the port
  // that follows is left open and is used by the request below.
  EXPECT_EQ(app.url().rfind("http://127.0.0.1:", 0), 0u);
  const auto page = testing::http_get(app.port(), "/" + testing::url_token(app.url()) + "/");
  EXPECT_EQ(page.status, 200);
  EXPECT_NE(page.body.find("<title>Tavrel</title>"), std::string::npos);
  // The wait allows 5 s while the bound is 2 s, so an exit that takes 3 s still yields a status
  // and fails on its duration alone.
  const auto started = std::chrono::steady_clock::now();
  const auto status = app.terminate(5s);
  ASSERT_TRUE(status.has_value());
  EXPECT_TRUE(status->success()) << status->describe();
  EXPECT_LT(std::chrono::steady_clock::now() - started, 2s);
  EXPECT_NE(app.stderr_text().find("without a window"), std::string::npos);
}

// The address is printed only once a SIGTERM goes through the exit sequence.
TEST(AppStart, TerminatedAsSoonAsItPrintsItsAddressItExitsCleanly) {
  // The signal races with the end of the start-up, and a single run could miss a bad moment by
  // luck, so the race is run twenty times with a new process each time.
  for (int round = 0; round < 20; ++round) {
    SCOPED_TRACE(round);
    AppProcess app(TVRL_TAVREL_EXE);
    ASSERT_TRUE(app.ok());
    const auto status = app.terminate(5s);
    ASSERT_TRUE(status.has_value());
    EXPECT_TRUE(status->success()) << status->describe();
  }
}

TEST(AppStart, MisspelledModesStartTheApplication) {
  // A mode is chosen only by its exact spelling: another case, a single dash or an attached value
  // falls through to the normal start.
  for (const char* option : {"--PROBE", "-probe", "--probe=1"}) {
    SCOPED_TRACE(option);
    AppProcess app(TVRL_TAVREL_EXE, {}, {option});
    EXPECT_TRUE(app.ok());
  }
}

TEST(AppStart, AnswersCommandsOverTheSocket) {
  auto dir = tvrl_base::TempDir::create();
  ASSERT_TRUE(dir.ok());
  // The data home is a temporary folder, so the stored preference lands there and can be looked
  // for at the end.
  AppProcess app(TVRL_TAVREL_EXE, {{"XDG_DATA_HOME", dir->path().string()}});
  ASSERT_TRUE(app.ok());
  auto client = app.client();
  utsname u{};
  ASSERT_EQ(::uname(&u), 0);
  // `answer` is the compact JSON text of the reply, so a refusal that is a plain string is written
  // here with its quotes.
  struct Case {
    const char* command;
    const char* args;
    bool ok;
    std::string answer;
  };
  // The rows run in order against one process: the last one sets the preference to cpu, so the
  // status row that expects auto has to come before it. Names must match exactly, including case
  // and trailing blanks. A null argument is refused like a missing one, while an extra key is
  // ignored.
  const Case cases[] = {
      {"app_info", "{}", true,
       std::string("{\"version\":\"1.1.0\",\"os\":\"linux\",\"arch\":\"") + u.machine +
           "\",\"binder\":\"tvrl-binder 1.1.0 (storyboard/timeline schema 1.0)\"}"},
      {"ir_Get", "{}", false, "\"Command ir_Get not found\""},
      {"IR_GET", "{}", false, "\"Command IR_GET not found\""},
      {"ir_get ", "{}", false, "\"Command ir_get  not found\""},
      {"ir_ge", "{}", false, "\"Command ir_ge not found\""},
      {"abcdefghijklmnopqrstuv", "{}", false, "\"Command abcdefghijklmnopqrstuv not found\""},
      {"", "{}", false, "\"Command  not found\""},
      {"update_check", "{}", false,
       R"({"code":"E703","message_key":"error.update.failed","detail":"updates are not configured"})"},
      {"llm_backend_status", "{}", true,
       "{\"supported\":false,\"preference\":\"auto\",\"devices\":[],\"benchmark\":null,\"session_cpu_only\":"
       "false}"},
      {"llm_backend_set", "{}", false, "\"command llm_backend_set missing required key preference\""},
      {"llm_backend_set", "{\"preference\":\"cpu\"}", false,
       "\"command llm_backend_set missing required key rebench\""},
      {"llm_backend_set", "{\"preference\":\"cpu\",\"rebench\":null}", false,
       "\"command llm_backend_set missing required key rebench\""},
      {"llm_backend_set", "{\"preference\":\"fast\",\"rebench\":true}", false,
       "\"invalid args `preference` for command `llm_backend_set`: unknown variant `fast`, expected one of "
       "`auto`, `gpu`, `cpu`\""},
      {"llm_backend_set", "{\"preference\":\"cpu\",\"rebench\":\"yes\"}", false,
       "\"invalid args `rebench` for command `llm_backend_set`: invalid type: string \\\"yes\\\", expected a "
       "boolean\""},
      {"models_download", "{\"id\":5}", false,
       "\"invalid args `id` for command `models_download`: invalid type: integer `5`, expected a string\""},
      {"models_cancel", "{\"id\":null}", false, "\"command models_cancel missing required key id\""},
      {"models_cancel", "{\"id\":\"tts\",\"extra\":1}", true, "false"},
      {"llm_backend_set", "{\"preference\":\"cpu\",\"rebench\":true,\"x\":[]}", true,
       "{\"supported\":false,\"preference\":\"cpu\",\"devices\":[],\"benchmark\":null,\"session_cpu_only\":"
       "false}"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.command) + " " + c.args);
    // The parse result is dereferenced directly, so the argument text of a new row has to be valid
    // JSON.
    auto [ok, value] = client.invoke(c.command, tvrl_base::json::parse(c.args)->value);
    EXPECT_EQ(ok, c.ok);
    // Compared as text, so the order of the keys in an answer counts as well as their values.
    EXPECT_EQ(compact(value), c.answer);
  }
  EXPECT_TRUE(std::filesystem::exists(dir->path() / "Tavrel" / "hardware.json"));
  auto status = app.terminate();
  ASSERT_TRUE(status.has_value());
  EXPECT_TRUE(status->success());
}

TEST(AppStart, DevicePreferenceStoreFailures) {
  auto dir = tvrl_base::TempDir::create();
  ASSERT_TRUE(dir.ok());
  { std::ofstream(dir->path() / "file") << "x"; }
  struct Case {
    std::vector<std::pair<std::string, std::string>> env;
    std::optional<std::string> detail;  // nothing: the system's text, not checked
  };
  // In the first row the data home is a regular file, so no folder can be made below it; the
  // second leaves no data directory to be found. The application has to start in both and report
  // the failure only when the preference is set.
  const Case cases[] = {
      {{{"XDG_DATA_HOME", (dir->path() / "file").string()}}, std::nullopt},
      {{{"XDG_DATA_HOME", ""}, {"HOME", ""}}, "no application data directory"},
  };
  for (const Case& c : cases) {
    AppProcess app(TVRL_TAVREL_EXE, c.env);
    ASSERT_TRUE(app.ok());
    auto client = app.client();
    auto [ok, value] = client.invoke("llm_backend_set", Json{{"preference", "cpu"}, {"rebench", true}});
    EXPECT_FALSE(ok);
    EXPECT_EQ(value["code"], "E701");
    EXPECT_EQ(value["message_key"], "error.project.io");
    if (c.detail)
      EXPECT_EQ(value["detail"], *c.detail);
    else
      EXPECT_FALSE(value["detail"].get<std::string>().empty());
  }
}

TEST(AppStart, AListenerThatCannotStartExits101) {
  shell::AppContext context;
  context.assets = &shell::EmbeddedAssets::builtin();
  shell::ServerOptions options;
  // The stub takes the place of the real listener and ignores the port, so no socket is opened and
  // the failure does not depend on what else runs on the machine.
  options.listen = [](std::uint16_t) -> tvrl_base::Result<int, std::string> {
    return tvrl_base::err(std::string("listen on 127.0.0.1:28457: Address already in use"));
  };
  ::testing::internal::CaptureStderr();
  // Capturing has to be on before this call, because the message is written while it runs.
  EXPECT_EQ(run_application(context, {"tavrel"}, options), 101);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "error while building Tavrel: listen on 127.0.0.1:28457: Address already in use\n");
}

TEST(AppExit, EndsEveryLanguageModelServer) {
  auto dir = tvrl_base::TempDir::create();
  ASSERT_TRUE(dir.ok());
  std::filesystem::create_symlink(tavrel::translate::testing::standin_llama_server(),
                                  dir->path() / "llama-server");
  tavrel::translate::testing::write_text(dir->path() / "model.gguf", "model");
  tavrel::sidecars::testing::ScopedEnv lifetime("TVRL_STANDIN_LIFETIME_S", "60");
  auto translator = tavrel::translate::LlamaTranslator::start_inner(
      {dir->path() / "llama-server", dir->path() / "model.gguf"}, std::nullopt, {10s, 50ms, 10s});
  ASSERT_TRUE(translator.ok()) << translator.error();
  // The process id is taken while the server runs, since the check at the end looks at the process
  // itself.
  const auto pid = tavrel::translate::server_pid(translator->server().id());
  ASSERT_TRUE(pid.has_value());

  auto loop = shell::make_headless_loop();
  runtime::Runtime rt;
  commands::Dispatcher dispatcher = std::move(commands::Dispatcher::create(rt, {})).value();
  auto server = shell::ShellServer::start(shell::EmbeddedAssets::builtin(), *loop,
                                          [&](shell::Request& r) { return dispatcher.dispatch(r); });
  ASSERT_TRUE(server.ok());
  // The quit comes before the run, so the loop has to remember it; otherwise run() would block
  // this thread for good.
  loop->quit();
  loop->run();
  // The exit sequence is handed the shell's server and the dispatcher but not the translator, so
  // it has to find the language model server by itself. The translator is still in scope here, so
  // its destructor cannot be what ends the process.
  Shutdown().run({server->get(), &dispatcher, nullptr});
  bool gone = false;
  // Up to 3000 polls of 10 ms, about 30 s, which stays below the 60 s lifetime set above.
  for (int i = 0; i < 3000 && !gone; ++i) {
    gone = tavrel::translate::testing::process_gone(*pid);
    if (!gone) std::this_thread::sleep_for(10ms);
  }
  EXPECT_TRUE(gone);
}

// Resident memory means nothing under AddressSanitizer: its quarantine holds freed blocks.
#if defined(__SANITIZE_ADDRESS__)
constexpr bool kAddressSanitizer = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
// The feature test is nested because a compiler without __has_feature could not parse it in one
// condition together with the check that it is defined.
constexpr bool kAddressSanitizer = true;
#else
constexpr bool kAddressSanitizer = false;
#endif
#else
constexpr bool kAddressSanitizer = false;
#endif

// The child's threads by id and its descriptors by number and target: a thread or socket that
// ends leaves the set, one started later has an id or target not seen before.
std::set<std::string> child_entries(pid_t pid, const char* folder) {
  std::set<std::string> out;
  std::error_code ec;
  const std::string dir = "/proc/" + std::to_string(pid) + "/" + folder;
  // With the error code, a folder that cannot be opened, such as that of a child already gone,
  // gives an empty set instead of an exception.
  for (const auto& e : std::filesystem::directory_iterator(dir, ec)) {
    std::error_code link_ec;
    const auto target = std::filesystem::read_symlink(e.path(), link_ec);
    // Entries under "task" are folders, so reading them as links fails and the id alone is kept; a
    // descriptor becomes text such as "7 socket:[1234]".
    out.insert(e.path().filename().string() + (link_ec ? std::string() : " " + target.string()));
  }
  return out;
}

// What `now` holds beyond `before`, comma-separated.
std::string added(const std::set<std::string>& before, const std::set<std::string>& now) {
  std::string out;
  // Entries that have ended are not reported: {1, 2} before and {2, 3} now give "3".
  for (const auto& item : now) {
    if (before.count(item)) continue;
    if (!out.empty()) out += ", ";
    out += item;
  }
  return out;
}

// The key includes its colon. For "VmRSS:" and a line ending in "   5120 kB", stoul skips the
// blanks and stops at the unit, giving 5120. The result is 0 when no line matches or the file
// cannot be read.
std::size_t child_status(pid_t pid, const std::string& key) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(key, 0) == 0) return std::stoul(line.substr(key.size()));
  }
  return 0;
}

TEST(AppStart, SoakKeepsAnswersRight) {
  AppProcess app(TVRL_TAVREL_EXE);
  ASSERT_TRUE(app.ok());
  // One round sends 1000 commands over a single connection, 250 of each kind, then opens 50 short
  // connections. A failed ASSERT leaves only this lambda, so the test goes on to its later checks.
  auto round = [&] {
    auto client = app.client();
    for (int i = 0; i < 1000; ++i) {
      switch (i % 4) {
        case 0: ASSERT_EQ(client.invoke("app_info").second["version"], "1.1.0"); break;
        case 1: ASSERT_TRUE(client.invoke("llm_backend_status").first); break;
        case 2: ASSERT_EQ(client.invoke("nope").second, "Command nope not found"); break;
        default: ASSERT_FALSE(client.invoke("llm_backend_set", Json{{"preference", 1}}).first); break;
      }
    }
    for (int i = 0; i < 50; ++i) {
      // Each client is dropped at the end of its pass, so its socket in the child has to be gone
      // by the time settled() succeeds.
      auto c = app.client();
      ASSERT_EQ(c.invoke("app_info").second["os"], "linux");
    }
  };
  // Settled once a command has been answered: the baselines are what the started application
  // holds; a round may add threads and descriptors for a while, and they must end again.
  {
    auto warm = app.client();
    ASSERT_TRUE(warm.invoke("llm_backend_status").first);
  }
  const auto threads = child_entries(app.pid(), "task");
  const auto files = child_entries(app.pid(), "fd");
  // A pool thread started for a burst ends after 10 s idle; the deadline allows for a loaded machine.
  auto settled = [&] {
    const auto deadline = std::chrono::steady_clock::now() + 90s;
    while (!added(threads, child_entries(app.pid(), "task")).empty() ||
           !added(files, child_entries(app.pid(), "fd")).empty()) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(20ms);
    }
    return true;
  };
  round();
  EXPECT_TRUE(settled()) << "threads: " << added(threads, child_entries(app.pid(), "task"))
                         << "; descriptors: " << added(files, child_entries(app.pid(), "fd"));
  // The baseline is read after the first round, so memory taken once and kept is not counted as
  // growth. VmRSS is in kB, so the bound of 2048 allows 2 MiB.
  if constexpr (!kAddressSanitizer) {
    // A second round costs no lasting memory.
    const std::size_t rss = child_status(app.pid(), "VmRSS:");
    round();
    EXPECT_TRUE(settled());
    EXPECT_LE(child_status(app.pid(), "VmRSS:"), rss + 2048);
  }
}

}  // namespace
}  // namespace tavrel
