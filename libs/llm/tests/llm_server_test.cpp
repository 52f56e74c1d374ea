/*
 * Checks the handling of a local llama-server: finding its files, starting it, waiting until it is
 * ready, ending it and asking it for completions. Process tests run a small test server under the
 * name llama-server, steer it through environment variables and read back the log of its starts
 * and requests. A start spawns the process and polls /health; a completion then sends the messages
 * to /apply-template and passes the resulting prompt to /completion. Variables and scripts have to
 * be set before the start, because the child process takes its environment at that moment.
 */
#include "tvrl_llm/llm_server.hpp"

#include <gtest/gtest.h>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <map>
#include <thread>

#include "tvrl_base/fs.hpp"
#include "tvrl_base/http.hpp"

#include "support/llama_standin.hpp"

namespace tavrel::translate {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using tavrel::translate::testing::requests_to;
using tavrel::translate::testing::ScopedEnv;
using tavrel::translate::testing::write_text;

// The caller removes the folder. EXPECT is used because ASSERT returns without a value, which does
// not compile in a function that returns one.
fs::path temp_dir() {
  auto dir = tvrl_base::TempDir::create("tvrl-llm-");
  EXPECT_TRUE(dir.ok());
  return std::move(dir).value().release();
}

// ---------------------------------------------------------------- locate

TEST(Locate, ModelAndServerLookupWithExactTexts) {
  const fs::path root = temp_dir();
  const fs::path models = root / "models";
  const fs::path only_e2b = root / "e2b";
  const fs::path empty_models = root / "empty";
  fs::create_directories(models / "gemma4");
  fs::create_directories(only_e2b / "gemma4");
  fs::create_directories(empty_models / "gemma4");
  write_text(models / "gemma4" / "gemma-4-E4B-it-Q4_0.gguf", "m");
  write_text(models / "gemma4" / "gemma-4-E2B-it-Q4_0.gguf", "m");
  write_text(only_e2b / "gemma4" / "gemma-4-E2B-it-Q4_0.gguf", "m");
  const fs::path server = root / "llama-server";
  // A plain file is enough as the server, since this test looks it up and does not run it.
  write_text(server, "#!/bin/sh\n");
  // The path exists but is a folder, which has to count as not found.
  const fs::path folder_server = root / "server-folder";
  fs::create_directories(folder_server);

  using Env = std::map<std::string, std::string>;
  struct Case {
    const char* name;
    Env env;
    std::string error;  // empty: success
    fs::path model;
  };
  const std::string srv = server.string();
  // TVRL_LLM_MODEL is final when set: its missing file is an error although TVRL_MODELS holds
  // usable models. With both models present E4B wins over E2B. When no models folder is known, the
  // message holds the literal text "<models>"; otherwise it names the gemma4 folder that was
  // searched, which HOME places under .local/share/Tavrel/models.
  const Case cases[] = {
      {"env model missing, folder not searched",
       {{"TVRL_LLM_MODEL", (root / "nope.gguf").string()},
        {"TVRL_MODELS", models.string()},
        {"TVRL_LLAMA_SERVER", srv}},
       "model not found: " + (root / "nope.gguf").string(),
       {}},
      {"only E2B",
       {{"TVRL_MODELS", only_e2b.string()}, {"TVRL_LLAMA_SERVER", srv}},
       "",
       only_e2b / "gemma4" / "gemma-4-E2B-it-Q4_0.gguf"},
      {"both: E4B",
       {{"TVRL_MODELS", models.string()}, {"TVRL_LLAMA_SERVER", srv}},
       "",
       models / "gemma4" / "gemma-4-E4B-it-Q4_0.gguf"},
      {"no models folder",
       {{"TVRL_LLAMA_SERVER", srv}},
       "model not found: download the gemma4 pack (looked in <models>)",
       {}},
      {"no model files",
       {{"TVRL_MODELS", empty_models.string()}, {"TVRL_LLAMA_SERVER", srv}},
       "model not found: download the gemma4 pack (looked in " + (empty_models / "gemma4").string() + ")",
       {}},
      {"home folder is the models root",
       {{"HOME", root.string()}, {"TVRL_LLAMA_SERVER", srv}},
       "model not found: download the gemma4 pack (looked in " +
           (root / ".local/share/Tavrel/models/gemma4").string() + ")",
       {}},
      {"no server", {{"TVRL_MODELS", models.string()}}, "llama-server not found: set TVRL_LLAMA_SERVER", {}},
      {"server is a folder",
       {{"TVRL_MODELS", models.string()}, {"TVRL_LLAMA_SERVER", folder_server.string()}},
       "llama-server not found: " + folder_server.string(),
       {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    tavrel::sidecars::Host host;
    // A name that is not in the map gives nullopt, which keeps "not set" apart from an empty
    // value.
    host.env = [env = c.env](const std::string& name) -> std::optional<std::string> {
      const auto it = env.find(name);
      if (it == env.end()) return std::nullopt;
      return it->second;
    };
    // Neither this folder nor the system folder below is ever created, so a llama-server installed
    // on the machine cannot turn the "no server" case into a success.
    host.executable = [root] { return std::optional<fs::path>(root / "bin" / "tavrel"); };
    host.system_bin = root / "no-system";
    auto got = locate(host);
    if (c.error.empty()) {
      ASSERT_TRUE(got.ok()) << got.error();
      EXPECT_EQ(got->model, c.model);
      EXPECT_EQ(got->server, server);
    } else {
      ASSERT_FALSE(got.ok());
      EXPECT_EQ(got.error(), c.error);
    }
  }
  fs::remove_all(root);
}

// ---------------------------------------------------------------- server process

// A folder with a model file, a projector, the stand-in linked as
// "llama-server", and the stand-in's environment.
class StandinTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = temp_dir();
    // The link gives the program a path inside the test folder, which the command line test then
    // expects as the first argument.
    fs::create_symlink(tavrel::translate::testing::standin_llama_server(), dir_ / "llama-server");
    write_text(dir_ / "model.gguf", "model");
    write_text(dir_ / "mmproj.gguf", "projector");
    log_ = dir_ / "log.jsonl";
    env_.push_back(std::make_unique<ScopedEnv>("TVRL_STANDIN_LOG", log_.string()));
    env_.push_back(std::make_unique<ScopedEnv>("TVRL_STANDIN_LIFETIME_S", "60"));
    // These start out unset, so values from the surrounding environment cannot change how the test
    // server behaves.
    for (const char* name : {"TVRL_STANDIN_UNHEALTHY_MS", "TVRL_STANDIN_EXIT", "TVRL_STANDIN_SCRIPT"}) {
      env_.push_back(std::make_unique<ScopedEnv>(name, std::nullopt));
    }
  }
  void TearDown() override {
    // The variables go first because some of them hold paths into the folder that is removed next.
    env_.clear();
    fs::remove_all(dir_);
  }

  // The value lasts until TearDown. It has to be set before the server starts, as a running
  // process does not see later changes.
  void set_env(const char* name, const std::string& value) {
    env_.push_back(std::make_unique<ScopedEnv>(name, value));
  }
  // Stores the prepared answers in a file and points the test server to it, so this too has to
  // come before start().
  void script(const Json& entries) {
    write_text(dir_ / "script.json", tvrl_base::json::compact(entries));
    set_env("TVRL_STANDIN_SCRIPT", (dir_ / "script.json").string());
  }
  LlmPaths paths() const { return {dir_ / "llama-server", dir_ / "model.gguf"}; }
  // Only the time allowed for getting ready varies between tests; the other two waits stay at 50
  // ms and 10 s.
  static Waits quick(std::chrono::milliseconds ready = 10s) { return {ready, 50ms, 10s}; }

  // The translator that is returned owns its server, and destroying it ends the process.
  LlamaTranslator start() {
    auto t = LlamaTranslator::start_inner(paths(), std::nullopt, quick());
    EXPECT_TRUE(t.ok()) << t.error();
    return std::move(t).value();
  }

  // The "argv"/"cwd"/"pid" lines of every process that logged, in order.
  std::vector<Json> starts() const {
    std::vector<Json> out;
    for (auto& line : tavrel::translate::testing::read_log(log_)) {
      if (line.contains("argv")) out.push_back(line);
    }
    return out;
  }

  // A killed process can take a moment to disappear, so this polls for up to 1500 × 20 ms = 30 s
  // and returns as soon as it is gone.
  static bool gone_soon(pid_t pid) {
    for (int i = 0; i < 1500; ++i) {
      if (tavrel::translate::testing::process_gone(pid)) return true;
      std::this_thread::sleep_for(20ms);
    }
    return false;
  }

  fs::path dir_;
  fs::path log_;
  std::vector<std::unique_ptr<ScopedEnv>> env_;
};

// Pins down the test server itself, because later tests rely on it: a missing model has to give
// exit code 1, which they expect to see in the error text.
TEST_F(StandinTest, StandinRefusesOtherHostsAndMissingModels) {
  struct Case {
    std::vector<std::string> args;
    int code;
    std::string out;
  };
  const std::string model = (dir_ / "model.gguf").string();
  const Case cases[] = {
      {{"--version"}, 0, "version"},
      {{"-m", model, "--host", "0.0.0.0", "--port", "0"}, 1, ""},
      {{"-m", (dir_ / "missing.gguf").string(), "--host", "127.0.0.1"}, 1, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args[0] + (c.args.size() > 3 ? " " + c.args[3] : ""));
    tvrl_base::Command cmd;
    cmd.program = tavrel::translate::testing::standin_llama_server();
    cmd.args = c.args;
    auto r = tvrl_base::run(cmd, {std::chrono::seconds(10)});
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r->status.code, c.code);
    EXPECT_FALSE(r->timed_out);
    // An empty expected text is found at position 0, so for the failing rows only the exit code
    // counts.
    EXPECT_NE(r->out.find(c.out), std::string::npos);
  }
}

TEST_F(StandinTest, CommandLineWithoutAndWithProjectorAndWorkingDirectory) {
  const std::string program = (dir_ / "llama-server").string();
  const std::string model = (dir_ / "model.gguf").string();
  for (bool projector : {false, true}) {
    SCOPED_TRACE(projector ? "with projector" : "without projector");
    // Without this the second round would find two start lines in the log instead of one.
    fs::remove(log_);
    std::optional<fs::path> mmproj;
    if (projector) mmproj = dir_ / "mmproj.gguf";
    auto t = LlamaTranslator::start_inner(paths(), mmproj, quick());
    ASSERT_TRUE(t.ok()) << t.error();
    const auto lines = starts();
    ASSERT_EQ(lines.size(), 1u);
    // Arrays compare element by element, so the order of the options is fixed as well as their
    // values.
    Json expected = Json::array({program, "-m", model});
    if (projector) {
      expected.push_back("--mmproj");
      expected.push_back(mmproj->string());
    }
    // The port is not known in advance and is taken from the running translator.
    for (const std::string& a :
         std::vector<std::string>{"--host", "127.0.0.1", "--port", std::to_string(t->port()), "--ctx-size",
                                  "4096", "--parallel", "1", "--jinja", "--cache-ram", "0", "-ngl", "99"}) {
      expected.push_back(a);
    }
    EXPECT_EQ(lines[0]["argv"], expected);
    // The temporary folder may be reached through a symbolic link, so the expected path is
    // resolved before the two are compared.
    EXPECT_EQ(fs::path(lines[0]["cwd"].get<std::string>()), fs::canonical(dir_));
    EXPECT_EQ(t->base_url(), "http://127.0.0.1:" + std::to_string(t->port()));
  }
}

TEST_F(StandinTest, ServerAnswering503ForAWhileBecomesReady) {
  set_env("TVRL_STANDIN_UNHEALTHY_MS", "600");
  auto t = LlamaTranslator::start_inner(paths(), std::nullopt, quick());
  ASSERT_TRUE(t.ok()) << t.error();
  // At least one check is answered with 503 during the 600 ms and a later one succeeds, which
  // makes two or more.
  EXPECT_GE(requests_to(log_, "/health").size(), 2u);
  // No value means that the process is still running.
  EXPECT_FALSE(t->server().exited().has_value());
}

TEST_F(StandinTest, ServerThatExitsAtOnceFailsWellBeforeTheTimeOut) {
  set_env("TVRL_STANDIN_EXIT", "1");
  const auto t0 = std::chrono::steady_clock::now();
  // The limit of 30 s is far above the 5 s allowed below, so the test passes only if the wait
  // notices the exit and does not just run out.
  auto t = LlamaTranslator::start_inner(paths(), std::nullopt, quick(30s));
  ASSERT_FALSE(t.ok());
  EXPECT_EQ(t.error(), "llama-server exited: exit status: 1");
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 5s);
}

TEST_F(StandinTest, MissingModelFileMakesTheServerExit) {
  auto p = paths();
  p.model = dir_ / "missing.gguf";
  auto t = LlamaTranslator::start_inner(p, std::nullopt, quick(30s));
  ASSERT_FALSE(t.ok());
  EXPECT_EQ(t.error(), "llama-server exited: exit status: 1");
}

// The server would stay unhealthy for 60 s, well past the limit of 1 s, so the time-out has to end
// the wait.
TEST_F(StandinTest, NotReadyInTimeKillsTheServer) {
  set_env("TVRL_STANDIN_UNHEALTHY_MS", "60000");
  auto t = LlamaTranslator::start_inner(paths(), std::nullopt, quick(1s));
  ASSERT_FALSE(t.ok());
  EXPECT_EQ(t.error(), "llama-server not ready after 1 s");
  const auto lines = starts();
  ASSERT_EQ(lines.size(), 1u);
  // Checked once without polling: the process has to be gone by the time the error is returned.
  EXPECT_TRUE(tavrel::translate::testing::process_gone(static_cast<pid_t>(lines[0]["pid"].get<long>())));
}

// Both the unhealthy period and the limit are 600 s, so within the test's time neither readiness
// nor the time-out can end the wait, only the stop.
TEST_F(StandinTest, AStopWhileTheModelLoadsEndsTheWaitAndTheServer) {
  set_env("TVRL_STANDIN_UNHEALTHY_MS", "600000");
  std::atomic<bool> stop{false};
  // Holds the clock's tick count, which is turned back into a time point after the join.
  std::atomic<std::int64_t> raised_at{0};
  Waits waits = quick(600s);
  // Asked by the waiting thread while another thread sets the flag, which is why the flag is
  // atomic.
  waits.stopped = [&] { return stop.load(); };
  std::thread raiser([&] {
    // Raised once the server answers 503 to the readiness checks.
    for (int i = 0; i < 1500 && requests_to(log_, "/health").empty(); ++i) std::this_thread::sleep_for(20ms);
    // Stored before the flag is raised, so the measured delay includes all the time the waiting
    // side needs to notice it.
    raised_at = std::chrono::steady_clock::now().time_since_epoch().count();
    stop = true;
  });
  auto t = LlamaTranslator::start_inner(paths(), std::nullopt, waits);
  // Taken before the join, so that time spent on the other thread does not count.
  const auto ended = std::chrono::steady_clock::now();
  raiser.join();
  ASSERT_FALSE(t.ok());
  EXPECT_EQ(t.error(), "llama-server start stopped");
  // The raiser also goes on after 30 s without a request, so the log has to confirm that the
  // server was being polled.
  EXPECT_FALSE(requests_to(log_, "/health").empty());
  const std::chrono::steady_clock::time_point raised{std::chrono::steady_clock::duration(raised_at.load())};
  EXPECT_LT(ended - raised, 2s);
  const auto lines = starts();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(tavrel::translate::testing::process_gone(static_cast<pid_t>(lines[0]["pid"].get<long>())));
}

TEST_F(StandinTest, SpawnFailureNamesTheProgram) {
  auto p = paths();
  // The file exists but has no permission to run, so the failure comes from the spawn and not from
  // a lookup.
  write_text(dir_ / "not-executable", "x");
  p.server = dir_ / "not-executable";
  auto t = LlamaTranslator::spawn_with(p, std::nullopt, {}, quick());
  ASSERT_FALSE(t.ok());
  // rfind with position 0 tests for a prefix. The cause after it comes from the system and is left
  // open.
  EXPECT_EQ(t.error().rfind("spawn " + p.server.string() + ": ", 0), 0u) << t.error();
}

TEST_F(StandinTest, TwoServersGetConsecutiveIdsAndReleasingOneKeepsTheOther) {
  // Held by pointer so that it can be released in the middle of the test.
  auto first = std::make_unique<LlamaTranslator>(start());
  LlamaTranslator second = start();
  EXPECT_EQ(second.server().id(), first->server().id() + 1);
  EXPECT_NE(second.port(), first->port());
  // Read before the release, because afterwards the registry no longer knows the id.
  const auto first_pid = server_pid(first->server().id());
  ASSERT_TRUE(first_pid.has_value());
  const std::uint64_t first_id = first->server().id();
  first.reset();
  EXPECT_FALSE(server_pid(first_id).has_value());
  EXPECT_TRUE(gone_soon(*first_pid));
  EXPECT_TRUE(server_pid(second.server().id()).has_value());
  // An entry in the registry alone would not prove that the second server still works, so it has
  // to answer a request.
  auto health = tvrl_base::http::send({"GET", second.base_url() + "/health", "", "", 5s});
  ASSERT_TRUE(health.ok()) << health.error().message;
  EXPECT_EQ(health->status, 200);
}

TEST_F(StandinTest, KillAllEmptiesTheRegistryAndLaterReleasesDoNothing) {
  kill_all();  // nothing registered by this test yet: no effect
  LlamaTranslator t = start();
  const std::uint64_t id = t.server().id();
  const auto pid = server_pid(id);
  ASSERT_TRUE(pid.has_value());
  kill_all();
  EXPECT_FALSE(server_pid(id).has_value());
  EXPECT_TRUE(gone_soon(*pid));
  // Killing through the registry does not show up here: the translator still reports no exit.
  EXPECT_FALSE(t.server().exited().has_value());
  // A second call finds an empty registry and has to be harmless.
  kill_all();
}  // releasing t here finds no entry

TEST_F(StandinTest, WrapperScriptLeavesNoProcessBehind) {
  const fs::path wrapper = dir_ / "wrapper.sh";
  // The shell runs the test server in the background, hands on all arguments and waits. The
  // translator therefore knows the shell's process id, while the log holds that of the child.
  write_text(wrapper, "#!/bin/sh\n\"" + tavrel::translate::testing::standin_llama_server().string() +
                          "\" \"$@\" &\nwait\n");
  // The script is spawned directly and needs permission to run.
  fs::permissions(wrapper, fs::perms::owner_all);
  auto p = paths();
  p.server = wrapper;
  auto t = std::make_unique<LlamaTranslator>(
      std::move(LlamaTranslator::start_inner(p, std::nullopt, quick())).value());
  const auto lines = starts();
  ASSERT_EQ(lines.size(), 1u);
  const auto real = static_cast<pid_t>(lines[0]["pid"].get<long>());
  // Confirms that two processes exist. Ending only the registered one would leave the real server
  // running, which the last check would catch.
  EXPECT_NE(real, *server_pid(t->server().id()));
  t.reset();
  EXPECT_TRUE(gone_soon(real));
}

// ---------------------------------------------------------------- completions

TEST_F(StandinTest, WorkedExampleBodiesByteForByte) {
  script(Json::array({Json::object({{"match", "Hi"}, {"content", "{\"b\":1,\"a\":[true]}"}})}));
  LlamaTranslator t = start();
  // The keys are given as z, a and "type" first, but the request below has them sorted.
  const Json schema = Json::object({{"type", "object"}, {"properties", Json::object({{"z", 1}, {"a", 2}})}});
  auto got = t.complete_json(Json("Hi"), schema, 1536);
  ASSERT_TRUE(got.ok()) << got.error();
  // The answer keeps the order in which the model wrote its keys, b before a.
  EXPECT_EQ(tvrl_base::json::compact(*got), "{\"b\":1,\"a\":[true]}");
  const auto templ = requests_to(log_, "/apply-template");
  const auto comp = requests_to(log_, "/completion");
  ASSERT_EQ(templ.size(), 1u);
  ASSERT_EQ(comp.size(), 1u);
  EXPECT_EQ(templ[0]["body"],
            "{\"chat_template_kwargs\":{\"enable_thinking\":false},"
            "\"messages\":[{\"content\":\"Hi\",\"role\":\"user\"}]}");
  // The prompt is the text that /apply-template answered, and n_predict is the third argument of
  // complete_json. Comparing the whole body also holds the seed and the sampling values fixed.
  EXPECT_EQ(comp[0]["body"],
            "{\"cache_prompt\":false,"
            "\"json_schema\":{\"properties\":{\"a\":2,\"z\":1},\"type\":\"object\"},"
            "\"n_predict\":1536,\"prompt\":\"user: Hi\\n\",\"seed\":42,"
            "\"temperature\":0.2,\"top_p\":0.9}");
}

// Builds message content in two parts, a text followed by an image given by its URL.
Json image_content(const std::string& text, const std::string& url) {
  return Json::array({Json::object({{"type", "text"}, {"text", text}}),
                      Json::object({{"type", "image_url"}, {"image_url", Json::object({{"url", url}})}})});
}

TEST_F(StandinTest, PromptValueAndFailuresOfEachStep) {
  struct Case {
    const char* name;
    Json content;
    std::string error;   // expected prefix; empty: success
    std::string prompt;  // expected compact "prompt" of the completion request
  };
  // The image data is what follows the first comma of the URL, so "data:x,a,b,c" gives "a,b,c".
  // Without a comma there is no data, and the prompt is sent as a plain string instead of an
  // object. Each failing step has its own prefix, and a template answer without a prompt is no
  // failure: null is passed on.
  const Case cases[] = {
      {"image part", image_content("c1", "data:image/png;base64,QUJD"), "",
       "{\"multimodal_data\":[\"QUJD\"],\"prompt_string\":\"user: c1<image>\\n\"}"},
      {"url without comma", image_content("c2", "data:image/png;base64"), "", "\"user: c2<image>\\n\""},
      {"url with commas", image_content("c3", "data:x,a,b,c"), "",
       "{\"multimodal_data\":[\"a,b,c\"],\"prompt_string\":\"user: c3<image>\\n\"}"},
      {"content not JSON", Json("c4"), "model output is not JSON: ", ""},
      {"answer without content", Json("c5"), "model output is not JSON: ", ""},
      {"completion 503", Json("c6"), "completion: ", ""},
      {"completion not JSON", Json("c7"), "completion json: ", ""},
      {"template fails", Json("c8"), "apply-template: ", ""},
      {"template not JSON", Json("c9"), "apply-template json: ", ""},
      {"template without prompt", Json("c10"), "", "null"},
  };
  // The "<" ties an entry to a prompt with an image, such as "user: c1<image>"; a bare "c1" would
  // also be part of "c10". Entries with a path answer the template step. The last one has no
  // "match", as a null prompt offers no text to look for.
  script(Json::array({
      Json::object({{"match", "c1<"}, {"content", "{}"}}),
      Json::object({{"match", "c2<"}, {"content", "{}"}}),
      Json::object({{"match", "c3<"}, {"content", "{}"}}),
      Json::object({{"match", "c4"}, {"content", "not json"}}),
      Json::object({{"match", "c5"}, {"no_content", true}}), Json::object({{"match", "c6"}, {"status", 503}}),
      Json::object({{"match", "c7"}, {"raw", "<html>"}}),
      Json::object({{"path", "/apply-template"}, {"match", "c8"}, {"status", 500}}),
      Json::object({{"path", "/apply-template"}, {"match", "c9"}, {"raw", "oops"}}),
      Json::object({{"path", "/apply-template"}, {"match", "c10"}, {"no_prompt", true}}),
      Json::object({{"content", "{\"ok\":true}"}}),  // c10's completion: prompt is null
  }));
  LlamaTranslator t = start();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The log grows over all cases, so a successful case is checked by the one request it adds.
    const std::size_t before = requests_to(log_, "/completion").size();
    auto got = t.complete_json(c.content, Json::object(), 64);
    if (!c.error.empty()) {
      ASSERT_FALSE(got.ok());
      EXPECT_EQ(got.error().rfind(c.error, 0), 0u) << got.error();
      EXPECT_GT(got.error().size(), c.error.size()) << "the cause follows the prefix";
      continue;
    }
    ASSERT_TRUE(got.ok()) << got.error();
    const auto comp = requests_to(log_, "/completion");
    ASSERT_EQ(comp.size(), before + 1);
    // The log holds the body as text, which has to be parsed before the prompt can be picked out.
    auto body = tvrl_base::json::parse(comp.back()["body"].get<std::string>());
    ASSERT_TRUE(body.ok());
    EXPECT_EQ(tvrl_base::json::compact(body->value["prompt"]), c.prompt);
  }
  // The content travels with its keys sorted.
  const auto templ = requests_to(log_, "/apply-template");
  EXPECT_NE(templ[0]["body"].get<std::string>().find(
                "{\"image_url\":{\"url\":\"data:image/png;base64,QUJD\"},\"type\":\"image_url\"}"),
            std::string::npos);
}

// White space around title and body is removed. A title that is not a string, here the number 3,
// becomes empty and does not fail the call, so the body is still delivered.
TEST_F(StandinTest, CompleteAnswersTrimmedTitleAndBody) {
  script(Json::array({
      Json::object({{"match", "first"}, {"content", "{\"title\":\"  A \",\"body\":\" B\\n\"}"}}),
      Json::object({{"match", "second"}, {"content", "{\"title\":3,\"body\":\"x\"}"}}),
  }));
  LlamaTranslator t = start();
  auto a = t.complete("first");
  ASSERT_TRUE(a.ok()) << a.error();
  EXPECT_EQ(*a, (SlideText{"A", "B"}));
  auto b = t.complete("second");
  ASSERT_TRUE(b.ok()) << b.error();
  EXPECT_EQ(*b, (SlideText{"", "x"}));
  const auto comp = requests_to(log_, "/completion");
  ASSERT_EQ(comp.size(), 2u);
  // Object keys are sorted, which puts "body" before "title", but the "required" array keeps its
  // own order. Only this part of the body is compared, since the prompt differs from call to call.
  EXPECT_NE(comp[0]["body"].get<std::string>().find(
                "\"json_schema\":{\"additionalProperties\":false,\"properties\":{\"body\":{\"type\":"
                "\"string\"},\"title\":{\"type\":\"string\"}},\"required\":[\"title\",\"body\"],"
                "\"type\":\"object\"},\"n_predict\":1536,"),
            std::string::npos)
      << comp[0]["body"];
}

}  // namespace
}  // namespace tavrel::translate
