// The llama-server check against a fake server script, and the voicevox check
// against the stand-in VOICEVOX CORE.
#include <gtest/gtest.h>
#include <signal.h>

#include <fstream>

#include "support/standin.hpp"
#include "tvrl_base/fs.hpp"
#include "tvrl_probe/probe.hpp"

namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A language-model server stand-in: FAKE_LLAMA_MODE ok | unready | zero | exit; its pid
// goes to FAKE_LLAMA_PIDFILE.
constexpr const char* kFakeServer = R"(#!/usr/bin/python3
import http.server, json, os, sys
if sys.argv[1:] == ["--version"]:
    print("ggml_metal_init: skipped")
    print("  version: 4242 (abc1234)  ")
    print("built with cc for x86_64")
    sys.exit(0)
mode = os.environ.get("FAKE_LLAMA_MODE", "ok")
with open(os.environ["FAKE_LLAMA_PIDFILE"], "w") as f:
    f.write(str(os.getpid()))
if mode == "exit":
    sys.exit(1)
port = int(sys.argv[sys.argv.index("--port") + 1])
class H(http.server.BaseHTTPRequestHandler):
    def log_message(self, *a): pass
    def reply(self, status, body):
        data = json.dumps(body).encode()
        self.send_response(status)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        self.wfile.write(data)
    def do_GET(self):
        self.reply(503 if mode == "unready" else 200, {"status": "ok"})
    def do_POST(self):
        n = int(self.headers["Content-Length"])
        req = json.loads(self.rfile.read(n))
        with open(os.environ["FAKE_LLAMA_PIDFILE"] + ".req", "w") as f:
            json.dump(req, f, sort_keys=True)
        tokens = 0 if mode == "zero" else 3
        self.reply(200, {"tokens_predicted": tokens, "content": "OK", "b": 1})
http.server.HTTPServer(("127.0.0.1", port), H).serve_forever()
)";

// Installs the script as llama-server under sidecars and steers it through environment variables.
// The destructor unsets them again, so later tests in the same process do not see them.
class LlamaCheckTest : public ::testing::Test {
 protected:
  LlamaCheckTest() {
    config_.sidecars = tmp_.path() / "sidecars";
    config_.work = tmp_.path() / "work";
    const fs::path server = config_.sidecars / "llama" / "llama-server";
    fs::create_directories(server.parent_path());
    std::ofstream(server) << kFakeServer;
    // The script is started through its #! line, which needs the execute bit.
    fs::permissions(server, fs::perms::owner_all);
    ::setenv("FAKE_LLAMA_PIDFILE", pidfile().c_str(), 1);
    config_.timeouts.server_poll = 50ms;
  }
  ~LlamaCheckTest() override {
    ::unsetenv("FAKE_LLAMA_MODE");
    ::unsetenv("FAKE_LLAMA_PIDFILE");
  }
  fs::path pidfile() const { return tmp_.path() / "server.pid"; }
  // Signal 0 delivers nothing and only asks whether the pid exists. A killed child that nobody has
  // waited for still exists as a zombie, so true also means that it was reaped. A missing pid file
  // counts as gone, because the script writes it only after the --version branch.
  bool server_gone() const {
    auto pid = tvrl_base::read_file(pidfile());
    if (!pid) return true;
    return ::kill(std::stoi(*pid), 0) != 0;
  }
  tvrl_base::TempDir tmp_ = std::move(tvrl_base::TempDir::create("probe-llama-").value());
  tvrl_probe::ProbeConfig config_;
};

// Runs the check once per server mode and tests the verdict, the detail, the reported binary and
// that no server is left running.
TEST_F(LlamaCheckTest, Outcomes) {
  const std::string health_prefix = "http://127.0.0.1:";
  struct Case {
    const char* mode;
    bool model;
    bool ok;
    std::string detail;  // a prefix for the not-ready case
  };
  // The script prints its version as the second of three lines with spaces around it, and the
  // expected detail has that line trimmed. In the zero case the expected body is compact with its
  // keys in alphabetical order, although the script sends tokens_predicted first.
  const std::vector<Case> cases = {
      {"ok", false, true, "version: 4242 (abc1234); model not provided, inference skipped"},
      {"ok", true, true, "version: 4242 (abc1234); inference ok (3 tokens)"},
      {"zero", true, false, R"(empty completion: {"b":1,"content":"OK","tokens_predicted":0})"},
      {"exit", true, false, "process exited early: exit status: 1"},
      {"unready", true, false, "/health not ready after 2s"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mode);
    // Only the server that never gets ready waits out the short limit; the others get
    // the time a loaded machine needs to start the stand-in.
    const bool unready = std::string_view(c.mode) == "unready";
    config_.timeouts.server_ready_secs = unready ? 2 : 120;
    // A pid file left by the previous case would make server_gone ask about the wrong process.
    fs::remove(pidfile());
    ::setenv("FAKE_LLAMA_MODE", c.mode, 1);
    // config_ is shared by the cases, so a model set by an earlier one has to be cleared.
    config_.model.reset();
    // Neither file is created; of the arguments for serving, the script reads only --port.
    if (c.model) config_.model = std::pair{tmp_.path() / "m.gguf", tmp_.path() / "mm.gguf"};
    const tvrl_probe::Check check = tvrl_probe::check_llama_server(config_);
    EXPECT_EQ(check.ok, c.ok) << check.detail;
    if (unready) {
      // The port stands between the two compared parts, so the text is matched in pieces and the
      // port number stays open.
      EXPECT_EQ(check.detail.rfind(health_prefix, 0), 0u) << check.detail;
      EXPECT_NE(check.detail.find(c.detail), std::string::npos) << check.detail;
    } else {
      EXPECT_EQ(check.detail, c.detail);
    }
    // The path is expected in failing cases too, so a report names the program that failed.
    EXPECT_EQ(check.binary, (config_.sidecars / "llama" / "llama-server").string());
    EXPECT_TRUE(server_gone());
  }
  // The script dumps the request with sorted keys, so this text does not depend on the order in
  // which they were sent. The .req file is not removed between cases and holds the last request
  // posted.
  EXPECT_EQ(tvrl_base::read_file(pidfile().string() + ".req").value(),
            R"({"n_predict": 8, "prompt": "Reply with OK.", "temperature": 0})");
}

TEST_F(LlamaCheckTest, DefaultReadyWaitIsNamed) {
  // Only the text: the wait itself is shortened through the setting above.
  EXPECT_EQ(tvrl_probe::Timeouts{}.server_ready_secs, 180u);
  // Looks at a fresh Timeouts, since the fixture has already set its own server_poll to 50 ms.
  EXPECT_EQ(tvrl_probe::Timeouts{}.server_poll, 500ms);
}

// Checks one configuration in three states that build on each other: no voice model, a model with
// an allowed speaker, and a runtime path that does not exist.
TEST(VoicevoxCheck, WithStandinCore) {
  tvrl_voicevox::testing::Standin standin;
  auto tmp = std::move(tvrl_base::TempDir::create("probe-vv-").value());
  tvrl_probe::ProbeConfig config;
  config.sidecars = tmp.path() / "sidecars";
  config.work = tmp.path() / "work";
  config.overrides["voicevox"] = tvrl_voicevox::testing::core_dir();
  const fs::path models = tmp.path() / "models";
  fs::create_directories(models / "voicevox" / "open_jtalk_dic_utf_8-1.11");
  config.models = models;
  const std::string runtime = tvrl_voicevox::testing::core_dir().string();

  // No voice model: no exposed speaker.
  tvrl_probe::Check none = tvrl_probe::check_voicevox(config);
  EXPECT_FALSE(none.ok);
  // The dictionary folder exists but no .vvm file does, so the check gets as far as looking for
  // speakers.
  EXPECT_EQ(none.detail, "no whitelisted speaker in the voicevox-ja pack");
  EXPECT_EQ(none.binary, runtime);

  // A whitelisted speaker (the first allowed entry of the whitelist).
  const auto& characters = tvrl_voicevox::characters();
  std::string uuid;
  for (const auto& ch : characters) {
    if (ch.allowed) {
      uuid = ch.uuid;
      break;
    }
  }
  // With no allowed entry the model below would carry an empty uuid and the failure would be
  // harder to read.
  ASSERT_FALSE(uuid.empty());
  // The unnamed stream is closed at the end of the statement, so the model is completely on disk
  // before the check reads it.
  std::ofstream(models / "voicevox" / "0.vvm")
      << tvrl_voicevox::testing::metas(uuid, {{3, "normal", "talk"}});
  tvrl_probe::Check ok = tvrl_probe::check_voicevox(config);
  EXPECT_TRUE(ok.ok) << ok.detail;
  EXPECT_EQ(ok.detail.rfind("CORE 0.16.2-standin: ", 0), 0u) << ok.detail;
  EXPECT_NE(ok.detail.find(" s of speech"), std::string::npos);

  // The engine cannot open: its text in the detail.
  config.overrides["voicevox"] = tmp.path() / "no-runtime";
  tvrl_probe::Check closed = tvrl_probe::check_voicevox(config);
  EXPECT_FALSE(closed.ok);
  EXPECT_EQ(closed.detail.rfind("open VOICEVOX CORE (", 0), 0u) << closed.detail;
  EXPECT_NE(closed.detail.find("); the voicevox-ja pack must be downloaded first"), std::string::npos);
  // The overridden path is reported although nothing exists there.
  EXPECT_EQ(closed.binary, (tmp.path() / "no-runtime").string());
}

}  // namespace
