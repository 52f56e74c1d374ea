// The model-pack commands through the shell's socket of the running executable,
// over a manifest of small packs served by the loopback test server.
#include <gtest/gtest.h>
#include <atomic>
#include <filesystem>

#include "tvrl_base/fs.hpp"
#include "tvrl_base/hash.hpp"

#include "support/app_process.hpp"
#include "support/http_server.hpp"

namespace tavrel {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::AppProcess;
using tvrl_base::json::compact;
using tvrl_base::json::Json;
using tvrl_models::testing::HttpReply;
using tvrl_models::testing::HttpRequest;
using tvrl_models::testing::HttpServer;

// The sizes 300000 and 50000 reappear as bytes_total in the expected text of
// StatusDownloadAndCancel, so a change here has to be made there too.
const std::string kA(300000, 'a');
const std::string kC(50000, 'c');
// Milliseconds the server holds back each reply, with 0 for no stall. It is atomic so that a
// handler on another thread can read it while a test sets it.
std::atomic<int> g_stall_ms{0};

class ModelCommands : public ::testing::Test {
 protected:
  void SetUp() override {
    auto made = tvrl_base::TempDir::create("shell-models-");
    ASSERT_TRUE(made.ok());
    tmp_.emplace(std::move(*made));
    // Size and digest are computed from the same string the server sends, so a complete download
    // matches its manifest entry. server_ is a member and is already built when SetUp asks it for
    // URLs.
    auto file = [this](const char* name, const std::string& data) {
      return Json{{"name", name},
                  {"bytes", data.size()},
                  {"sha256", tvrl_base::sha256_hex(data)},
                  {"urls", Json::array({server_.url(std::string("/") + name)})}};
    };
    // The order of the packs matters: the tests reach p2 as element 1 of the status and a.bin as
    // the first file of element 0.
    Json m = {{"schema", 1},
              {"packs", Json::array({Json{{"id", "p1"},
                                          {"dir", "p1"},
                                          {"version", "1"},
                                          {"purpose", "tts"},
                                          {"license", ""},
                                          {"source", ""},
                                          {"files", Json::array({file("a.bin", kA)})}},
                                     Json{{"id", "p2"},
                                          {"dir", "p2"},
                                          {"version", "1"},
                                          {"purpose", "llm"},
                                          {"license", ""},
                                          {"source", ""},
                                          {"files", Json::array({file("c.bin", kC)})}}})}};
    ASSERT_TRUE(tvrl_base::write_file_atomic(tmp_->path() / "manifest.json", m.dump()).ok());
    // The global outlives the fixture, so a stall set by an earlier test would otherwise carry
    // over into the next one.
    g_stall_ms = 0;
  }
  std::vector<std::pair<std::string, std::string>> env() const {
    return {{"TVRL_MODELS_MANIFEST", (tmp_->path() / "manifest.json").string()},
            {"TVRL_MODELS", (tmp_->path() / "models").string()}};
  }

  HttpServer server_{[](const HttpRequest& r) {
    const std::string& body = r.path == "/a.bin" ? kA : kC;
    HttpReply reply = tvrl_models::testing::serve_range(r, body);
    if (g_stall_ms > 0) {
      // The stall comes at half the full body, 150000 bytes for a.bin. A range reply may be
      // shorter than that, so the point is capped: with 100000 bytes left to send, it is 100000.
      reply.stall_after = std::min<std::size_t>(body.size() / 2, reply.body.size());
      reply.stall = std::chrono::milliseconds(g_stall_ms.load());
    }
    return reply;
  }};
  std::optional<tvrl_base::TempDir> tmp_;
};

TEST_F(ModelCommands, StatusDownloadAndCancel) {
  AppProcess app(TVRL_TAVREL_EXE, env());
  ASSERT_TRUE(app.ok());
  auto client = app.client();
  auto [ok, status] = client.invoke("models_status");
  ASSERT_TRUE(ok) << compact(status);
  ASSERT_TRUE(status.is_array() && status.size() == 2u) << compact(status);
  // The loop takes references because it edits status itself: dir depends on the temporary
  // directory, so it is checked here and removed before the fixed text is compared. That
  // comparison is on text, so key order counts as well.
  for (Json& pack : status) {
    EXPECT_EQ(pack["dir"], (tmp_->path() / "models" / pack["id"].get<std::string>()).string());
    pack.erase("dir");
    pack.erase("files");
  }
  EXPECT_EQ(compact(status),
            R"([{"id":"p1","purpose":"tts","state":"missing","bytes_present":0,"bytes_total":300000},)"
            R"({"id":"p2","purpose":"llm","state":"missing","bytes_present":0,"bytes_total":50000}])");
  // Cancelling a pack that is not being downloaded is no error: the command succeeds and answers
  // false.
  auto cancel = client.invoke("models_cancel", Json{{"id", "p1"}});
  EXPECT_TRUE(cancel.first);
  EXPECT_EQ(cancel.second, false);

  // Events arrive before the answer, on the same connection, exactly one final.
  client.send_text(R"({"id":100,"cmd":"models_download","args":{"id":"p2"}})");
  // The request was sent as raw text so that this loop sees each message in order of arrival. It
  // stops at the first message without "event", so a progress event sent after the answer would be
  // missing from the list.
  std::vector<Json> events;
  std::optional<Json> answer;
  while (!answer) {
    auto message = client.read_message(20s);
    ASSERT_TRUE(message);
    if (message->contains("event")) {
      EXPECT_EQ((*message)["event"], "models:progress");
      events.push_back((*message)["payload"]);
    } else {
      EXPECT_EQ((*message)["id"], 100);
      answer = *message;
    }
  }
  ASSERT_TRUE(answer->contains("ok")) << compact(*answer);
  EXPECT_EQ((*answer)["ok"]["state"], "ready");
  ASSERT_FALSE(events.empty());
  std::size_t finals = 0;
  for (const Json& e : events) {
    const std::string phase = e["phase"];
    if (phase == "done" || phase == "cancelled" || phase == "failed") ++finals;
  }
  // Together the two checks mean that "done" came once, nothing followed it, and no "cancelled" or
  // "failed" was sent.
  EXPECT_EQ(finals, 1u);
  EXPECT_EQ(events.back()["phase"], "done");
  auto status_after = client.invoke("models_status");
  EXPECT_EQ(status_after.second[1]["state"], "ready");
}

TEST_F(ModelCommands, SigtermDuringADownloadEndsCleanly) {
  // Must be set before the request. Twenty seconds is far beyond the limits below, so the transfer
  // cannot finish by itself while the application is shutting down.
  g_stall_ms = 20000;
  AppProcess app(TVRL_TAVREL_EXE, env());
  ASSERT_TRUE(app.ok());
  auto client = app.client();
  client.send_text(R"({"id":1,"cmd":"models_download","args":{"id":"p1"}})");
  // Wait until part of the file has arrived.
  const fs::path models = tmp_->path() / "models";
  // Finds a non-empty .part file anywhere below the models directory, which may not exist yet when
  // polling starts.
  auto part_file = [&]() -> std::optional<fs::path> {
    std::error_code ec;
    if (!fs::exists(models, ec)) return std::nullopt;
    for (const auto& e : fs::recursive_directory_iterator(models, ec)) {
      if (e.path().extension() == ".part" && e.file_size(ec) > 0) return e.path();
    }
    return std::nullopt;
  };
  // Polls for at least 30 seconds (3000 times 10 ms). The loop also ends when time runs out, so
  // the assertion after it decides.
  for (int i = 0; i < 3000 && !part_file(); ++i) std::this_thread::sleep_for(10ms);
  ASSERT_TRUE(part_file().has_value());
  const auto started = std::chrono::steady_clock::now();
  auto status = app.terminate(5s);
  ASSERT_TRUE(status.has_value());
  EXPECT_TRUE(status->success()) << status->describe();
  // Two seconds against a 20 second stall: the application has to abandon the transfer, not wait
  // for it.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 2s);
  // The partial file must survive the shutdown.
  EXPECT_TRUE(part_file().has_value());
}

TEST_F(ModelCommands, AnUnusableManifestIsAnErrorOfEveryModelsCommand) {
  struct Case {
    const char* name;
    std::string text;  // none: the file is missing
    bool exists;
  };
  // Starts from the valid manifest, so the digest is the only thing wrong in that case.
  Json bad_digest =
      tvrl_base::json::parse(tvrl_base::read_file(tmp_->path() / "manifest.json").value()).value().value;
  bad_digest["packs"][0]["files"][0]["sha256"] = "not-hex";
  const Case cases[] = {
      {"missing file", "", false},
      {"not JSON", "{\"schema\": 1, \"packs\": [", true},
      {"bad digest", bad_digest.dump(), true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path manifest = tmp_->path() / "unusable.json";
    // The cases share one path, so the file of the previous case has to go. Removing a file that
    // is not there is no error.
    fs::remove(manifest);
    if (c.exists) {
      ASSERT_TRUE(tvrl_base::write_file_atomic(manifest, c.text).ok());
    }
    // env() would point at the valid manifest, so the environment is spelled out here.
    AppProcess app(TVRL_TAVREL_EXE, {{"TVRL_MODELS_MANIFEST", manifest.string()},
                                     {"TVRL_MODELS", (tmp_->path() / "models").string()}});
    ASSERT_TRUE(app.ok());
    auto client = app.client();
    const std::string prefix = "model manifest " + manifest.string() + ": ";
    for (const auto& [command, args] :
         {std::pair{"models_status", Json::object()}, std::pair{"models_download", Json{{"id", "p1"}}}}) {
      SCOPED_TRACE(command);
      auto [ok, answer] = client.invoke(command, args);
      ASSERT_FALSE(ok) << compact(answer);
      EXPECT_EQ(answer["code"], "E209") << compact(answer);
      EXPECT_EQ(answer["message_key"], "error.models.failed");
      // rfind from position 0 can match only at the start, so this tests for the prefix and leaves
      // the rest of the detail open.
      EXPECT_EQ(answer["detail"].get<std::string>().rfind(prefix, 0), 0u) << compact(answer);
    }
    EXPECT_FALSE(client.next_event("models:progress", 200ms).has_value());
    // The application goes on answering, and ends cleanly.
    EXPECT_TRUE(client.invoke("app_info").first);
    auto status = app.terminate(10s);
    ASSERT_TRUE(status.has_value());
    EXPECT_TRUE(status->success()) << status->describe();
  }
  // Checked after all the cases: none of the refused downloads may have created the pack's
  // directory.
  EXPECT_FALSE(fs::exists(tmp_->path() / "models" / "p1"));
}

}  // namespace
}  // namespace tavrel
