// The model-pack commands over a manifest of small packs served from the loopback
// test server (TVRL_MODELS_MANIFEST), with the events captured.
#include "commands/models_ui.hpp"

#include <gtest/gtest.h>
#include <cstdlib>
#include <future>
#include <thread>

#include "tvrl_base/fs.hpp"
#include "tvrl_base/hash.hpp"
#include "tvrl_base/process.hpp"
#include "tvrl_models/manifest.hpp"
#include "tvrl_models/store.hpp"

#include "support/http_server.hpp"

namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using tvrl_base::json::Json;
using tvrl_models::testing::HttpReply;
using tvrl_models::testing::HttpRequest;
using tvrl_models::testing::HttpServer;

const std::string kA(300000, 'a');
const std::string kB(100000, 'b');
const std::string kC(50000, 'c');
std::atomic<int> g_stall_ms{0};
std::atomic<bool> g_refuse_b{false};  // b.bin answers 404 Not Found

// The process's manifest: pack "p1" (a.bin, b.bin) and "p2" (c.bin), from a server
// that lives as long as the test program.
struct World {
  HttpServer server{[](const HttpRequest& r) {
    if (g_refuse_b && r.path == "/b.bin") return HttpReply::text(404, "gone");
    const std::string& body = r.path == "/a.bin" ? kA : r.path == "/b.bin" ? kB : kC;
    HttpReply reply = tvrl_models::testing::serve_range(r, body);
    if (g_stall_ms > 0) {
      reply.stall_after = std::min<std::size_t>(body.size() / 2, reply.body.size());
      reply.stall = std::chrono::milliseconds(g_stall_ms.load());
    }
    return reply;
  }};
  tvrl_base::TempDir tmp = std::move(tvrl_base::TempDir::create("models-ui-").value());

  World() {
    auto file = [this](const char* name, const std::string& data) {
      return Json{{"name", name},
                  {"bytes", data.size()},
                  {"sha256", tvrl_base::sha256_hex(data)},
                  {"urls", Json::array({server.url(std::string("/") + name)})}};
    };
    Json m = {{"schema", 1},
              {"packs", Json::array({Json{{"id", "p1"},
                                          {"dir", "p1"},
                                          {"version", "1"},
                                          {"purpose", "tts"},
                                          {"license", ""},
                                          {"source", ""},
                                          {"files", Json::array({file("a.bin", kA), file("b.bin", kB)})}},
                                     Json{{"id", "p2"},
                                          {"dir", "p2"},
                                          {"version", "1"},
                                          {"purpose", "llm"},
                                          {"license", ""},
                                          {"source", ""},
                                          {"files", Json::array({file("c.bin", kC)})}}})}};
    const fs::path path = tmp.path() / "manifest.json";
    if (!tvrl_base::write_file_atomic(path, m.dump())) std::abort();
    ::setenv("TVRL_MODELS_MANIFEST", path.c_str(), 1);
    if (tvrl_models::manifest().packs.size() != 2) std::abort();
  }
};

World& world() {
  static World w;
  return w;
}

struct Events {
  std::mutex mu;
  std::vector<std::pair<std::string, Json>> list;
  tavrel::models_ui::Emit emit() {
    return [this](std::string_view name, const Json& payload) {
      std::lock_guard<std::mutex> lock(mu);
      list.emplace_back(std::string(name), payload);
    };
  }
};

class ModelsUiTest : public ::testing::Test {
 protected:
  void SetUp() override {
    world();
    models_ = world().tmp.path() / ("models-" + std::to_string(counter_++));
    ::setenv("TVRL_MODELS", models_.c_str(), 1);
    g_stall_ms = 0;
    g_refuse_b = false;
  }
  void TearDown() override { ::unsetenv("TVRL_MODELS"); }
  static inline int counter_ = 0;
  fs::path models_;
};

void expect_keys(const Json& j, const std::vector<std::string>& keys) {
  std::vector<std::string> got;
  for (const auto& [k, v] : j.items()) got.push_back(k);
  EXPECT_EQ(got, keys);
}

const std::vector<std::string> kProgressKeys = {
    "id", "file", "phase", "done", "total", "file_done", "file_total", "bytes_per_sec", "eta_secs", "state"};

TEST_F(ModelsUiTest, StatusAndDownloadToReady) {
  auto views = tavrel::models_ui::status();
  ASSERT_TRUE(views);
  ASSERT_EQ(views->size(), 2u);
  // Each pack says where its files go and, per file, its size, where to get it and its state.
  Json listed = tavrel::models_ui::to_json((*views)[0]);
  EXPECT_EQ(listed["dir"], (models_ / "p1").string());
  const auto file = [](const char* name, std::uint64_t bytes, const std::string& url) {
    return Json{{"name", name}, {"bytes", bytes}, {"urls", Json::array({url})}, {"state", "missing"}};
  };
  EXPECT_EQ(listed["files"], Json::array({file("a.bin", 300000, world().server.url("/a.bin")),
                                          file("b.bin", 100000, world().server.url("/b.bin"))}));
  listed.erase("dir");
  listed.erase("files");
  EXPECT_EQ(listed.dump(),
            R"({"id":"p1","purpose":"tts","state":"missing","bytes_present":0,"bytes_total":400000})");
  // A file placed by hand is present until a download checks it; a download cut short is partial.
  fs::create_directories(models_ / "p1");
  ASSERT_TRUE(tvrl_base::write_file_atomic(models_ / "p1" / "a.bin", kA).ok());
  ASSERT_TRUE(tvrl_base::write_file_atomic(models_ / "p1" / "b.bin.part", kB.substr(0, 10)).ok());
  auto placed = tavrel::models_ui::item("p1");
  ASSERT_TRUE(placed);
  ASSERT_EQ(placed->files.size(), 2u);
  EXPECT_EQ(placed->files[0].state, "present");
  EXPECT_EQ(placed->files[1].state, "partial");
  fs::remove_all(models_ / "p1");

  Events events;
  auto view = tavrel::models_ui::download(events.emit(), "p1");
  ASSERT_TRUE(view) << view.error().text();
  EXPECT_EQ(view->state, "ready");
  ASSERT_FALSE(events.list.empty());
  for (const auto& [name, payload] : events.list) {
    EXPECT_EQ(name, "models:progress");
    expect_keys(payload, kProgressKeys);
  }
  const Json& last = events.list.back().second;
  EXPECT_EQ(last.dump(),
            R"({"id":"p1","file":"","phase":"done","done":400000,"total":400000,"file_done":400000,)"
            R"("file_total":400000,"bytes_per_sec":0.0,"eta_secs":0.0,"state":"ready"})");
  for (std::size_t i = 0; i + 1 < events.list.size(); ++i)
    EXPECT_EQ(events.list[i].second["state"], "downloading");

  // Again, all ready: one complete "downloading" report per file, then "done".
  Events again;
  ASSERT_TRUE(tavrel::models_ui::download(again.emit(), "p1"));
  ASSERT_EQ(again.list.size(), 3u);
  EXPECT_EQ(again.list[0].second["file"], "a.bin");
  EXPECT_EQ(again.list[0].second["file_done"], 300000);
  EXPECT_EQ(again.list[1].second["done"], 400000);
  EXPECT_EQ(again.list[2].second["phase"], "done");
  EXPECT_EQ(tavrel::models_ui::item("p1")->bytes_present, 400000u);
}

// A failed download's final event names the file that failed and keeps the bytes the pack
// holds, its .part included; the next download resumes from those bytes.
TEST_F(ModelsUiTest, AFailureKeepsTheBytesPresentAndNamesTheFile) {
  fs::create_directories(models_ / "p1");
  ASSERT_TRUE(tvrl_base::write_file_atomic(models_ / "p1" / "b.bin.part", kB.substr(0, 40000)));
  g_refuse_b = true;
  Events events;
  auto failed = tavrel::models_ui::download(events.emit(), "p1");
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().code, "E205");
  EXPECT_EQ(failed.error().detail,
            "download failed (" + world().server.url("/b.bin") + "): HTTP 404 Not Found");
  ASSERT_FALSE(events.list.empty());
  const Json& last = events.list.back().second;
  EXPECT_EQ(last.dump(),
            R"({"id":"p1","file":"b.bin","phase":"failed","done":340000,"total":400000,"file_done":40000,)"
            R"("file_total":100000,"bytes_per_sec":0.0,"eta_secs":null,"state":"failed"})");
  EXPECT_EQ(tavrel::models_ui::item("p1")->bytes_present, 340000u);

  g_refuse_b = false;
  const std::size_t before = world().server.requests();
  Events again;
  auto done = tavrel::models_ui::download(again.emit(), "p1");
  ASSERT_TRUE(done) << done.error().text();
  EXPECT_EQ(done->state, "ready");
  const std::vector<HttpRequest> log = world().server.log();
  ASSERT_EQ(log.size(), before + 1);  // only b.bin, from where its .part stopped
  EXPECT_EQ(log.back().path, "/b.bin");
  EXPECT_EQ(log.back().header("range"), std::optional<std::string>("bytes=40000-"));
}

// A file placed by hand that does not match is kept aside, and with no fetch to replace it
// the failure is about that file: its size, the size expected and its new name.
TEST_F(ModelsUiTest, APlacedFileThatDoesNotMatchIsKeptAsideAndNamed) {
  fs::create_directories(models_ / "p1");
  const std::string wrong(kB.size(), 'w');
  ASSERT_TRUE(tvrl_base::write_file_atomic(models_ / "p1" / "b.bin", wrong));
  g_refuse_b = true;
  Events events;
  auto failed = tavrel::models_ui::download(events.emit(), "p1");
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().code, "E210");
  EXPECT_EQ(failed.error().message_key, "error.models.rejected");
  EXPECT_EQ(failed.error().detail.find("b.bin as found does not match its checksum (100000 bytes, sha256 "), 0u)
      << failed.error().detail;
  ASSERT_FALSE(events.list.empty());
  const Json& last = events.list.back().second;
  EXPECT_EQ(last["phase"], "failed");
  EXPECT_EQ(last["file"], "b.bin");
  EXPECT_EQ(last["file_total"], 100000);
  EXPECT_EQ(last["rejected_bytes"], 100000);
  EXPECT_EQ(last["rejected_as"], "b.bin.rejected");
  EXPECT_EQ(tvrl_base::read_file(models_ / "p1" / "b.bin.rejected").value(), wrong);
  EXPECT_FALSE(fs::exists(models_ / "p1" / "b.bin"));
  // The list says so on later looks too; the failed fetch's empty .part counts as nothing.
  auto listed = tavrel::models_ui::item("p1");
  ASSERT_TRUE(listed);
  EXPECT_EQ(listed->files[1].state, "rejected");
  EXPECT_EQ(fs::file_size(models_ / "p1" / "b.bin.part"), 0u);
  fs::remove(models_ / "p1" / "b.bin.rejected");
  EXPECT_EQ(tavrel::models_ui::item("p1")->files[1].state, "missing");
}

TEST_F(ModelsUiTest, CancelAndConcurrentDownloads) {
  EXPECT_FALSE(tavrel::models_ui::cancel("p1"));
  g_stall_ms = 3000;
  Events first;
  auto running =
      std::async(std::launch::async, [&] { return tavrel::models_ui::download(first.emit(), "p1"); });
  // Wait until the download is registered and has bytes on disk.
  while (!fs::exists(models_ / "p1" / "a.bin.part") || fs::file_size(models_ / "p1" / "a.bin.part") == 0) {
    std::this_thread::sleep_for(5ms);
  }
  Events second;
  auto early = tavrel::models_ui::download(second.emit(), "p1");
  ASSERT_TRUE(early);
  EXPECT_EQ(early->state, "partial");
  EXPECT_TRUE(second.list.empty());

  EXPECT_TRUE(tavrel::models_ui::cancel("p1"));
  auto view = running.get();
  ASSERT_TRUE(view) << view.error().text();
  EXPECT_EQ(view->state, "partial");
  ASSERT_FALSE(first.list.empty());
  const Json& last = first.list.back().second;
  EXPECT_EQ(last["phase"], "cancelled");
  EXPECT_EQ(last["done"], view->bytes_present);
  EXPECT_EQ(last["file_done"], view->bytes_present);
  EXPECT_EQ(last["total"], 400000);
  EXPECT_TRUE(last["eta_secs"].is_null());
  EXPECT_EQ(last["state"], "partial");
  std::size_t finals = 0;
  for (const auto& [name, payload] : first.list) finals += payload["state"] != "downloading" ? 1 : 0;
  EXPECT_EQ(finals, 1u);
  EXPECT_FALSE(tavrel::models_ui::cancel("p1"));  // the entry is gone
}

TEST_F(ModelsUiTest, UnknownPackAndBusyLock) {
  Events events;
  auto unknown = tavrel::models_ui::download(events.emit(), "x");
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error(),
            tavrel::error::AppError::make("E201", "error.models.failed", "unknown model pack x"));
  ASSERT_EQ(events.list.size(), 1u);
  EXPECT_EQ(events.list[0].second.dump(),
            R"({"id":"x","file":"","phase":"failed","done":0,"total":0,"file_done":0,"file_total":0,)"
            R"("bytes_per_sec":0.0,"eta_secs":null,"state":"failed"})");

  // Another process holds the pack's lock.
  fs::create_directories(models_ / "p2");
  tvrl_base::Command cmd;
  cmd.program = "/usr/bin/flock";
  cmd.args = {(models_ / "p2" / ".tvrl-pack.lock").string(), "sleep", "30"};
  cmd.own_process_group = true;
  auto holder = tvrl_base::Child::spawn(cmd);
  ASSERT_TRUE(holder);
  bool locked = false;
  for (int i = 0; i < 3000 && !locked; ++i) {
    auto probe = tvrl_models::store::Store::lock(models_ / "p2");
    locked = !probe && probe.error().is<tvrl_models::Busy>();
    if (!locked) std::this_thread::sleep_for(10ms);
  }
  ASSERT_TRUE(locked);
  Events busy_events;
  auto busy = tavrel::models_ui::download(busy_events.emit(), "p2");
  ASSERT_FALSE(busy);
  EXPECT_EQ(busy.error(), tavrel::error::AppError::make("E207", "error.models.failed",
                                                        "another download of this pack is running"));
  ASSERT_EQ(busy_events.list.size(), 1u);
  EXPECT_EQ(busy_events.list[0].second["phase"], "failed");
  // A failure that concerns no file names none; the pack's size is still there.
  EXPECT_EQ(busy_events.list[0].second["file"], "");
  EXPECT_EQ(busy_events.list[0].second["total"], 50000);
  holder->kill_group();
}

struct CapturingHandle : tavrel::AppHandle {
  Events events;
  void emit(std::string_view event, const Json& payload) override { events.emit()(event, payload); }
};

TEST_F(ModelsUiTest, DownloadThroughTheApplicationHandle) {
  CapturingHandle handle;
  auto view = tavrel::models_ui::download(handle, "p2");
  ASSERT_TRUE(view) << view.error().text();
  EXPECT_EQ(view->state, "ready");
  ASSERT_FALSE(handle.events.list.empty());
  EXPECT_EQ(handle.events.list.back().first, "models:progress");
  EXPECT_EQ(handle.events.list.back().second["phase"], "done");
}

TEST(ModelsUi, CancelAllRaisesEveryRegisteredFlag) {
  tavrel::models_ui::Registry registry;
  const auto a = registry.insert("a");
  const auto b = registry.insert("not-in-the-manifest");
  ASSERT_TRUE(a && b);
  registry.cancel_all();
  EXPECT_TRUE(a->load());
  EXPECT_TRUE(b->load());
  EXPECT_EQ(registry.insert("a"), nullptr);  // still registered until its download ends
  registry.remove("a", a);
  const auto again = registry.insert("a");
  ASSERT_TRUE(again);
  EXPECT_FALSE(again->load());
}

TEST(ModelsUi, NoModelsFolder) {
  world();
  for (const char* v : {"TVRL_MODELS", "XDG_DATA_HOME", "HOME"}) ::unsetenv(v);
  const auto missing = tavrel::error::AppError::make("E201", "error.models.missing", "");
  auto views = tavrel::models_ui::status();
  ASSERT_FALSE(views);
  EXPECT_EQ(views.error(), missing);
  Events events;
  auto dl = tavrel::models_ui::download(events.emit(), "p1");
  ASSERT_FALSE(dl);
  EXPECT_EQ(dl.error(), missing);
  EXPECT_TRUE(events.list.empty());
}

TEST(ModelsUi, ErrorCodesAndPayloadWithoutSpeed) {
  using tvrl_models::Error;
  struct Case {
    Error error;
    const char* code;
    const char* key = "error.models.failed";
  };
  const Case cases[] = {
      {Error(tvrl_models::UnknownPack{"x"}), "E201"},
      {Error(tvrl_models::Checksum{"f"}), "E202"},
      {Error(tvrl_models::Download{"u", "m"}), "E205"},
      {Error(tvrl_models::NoSpace{1, 2}), "E206"},
      {Error(tvrl_models::Busy{}), "E207"},
      {Error(tvrl_models::Cancelled{}), "E208"},
      {Error(tvrl_models::Io{"disk"}), "E209"},
      {Error(tvrl_models::Rejected{"f", 1, "", 2, "ab", "", "f.rejected", ""}), "E210", "error.models.rejected"},
      {Error(tvrl_models::Archive{"d.tar.gz", "it does not contain d/"}), "E211", "error.models.archive"},
  };
  for (const auto& [error, code, key] : cases) {
    SCOPED_TRACE(code);
    const auto e = tavrel::models_ui::model_error(error);
    EXPECT_EQ(e.code, code);
    EXPECT_EQ(e.message_key, key);
    EXPECT_EQ(e.detail, error.display());
    EXPECT_TRUE(e.diagnostics.empty());
  }
  // A source whose host did not resolve or answer: the computer is offline, the text kept.
  const Error offline(tvrl_models::Download{"https://x/f", "Could not resolve host: x", true});
  const auto e = tavrel::models_ui::model_error(offline);
  EXPECT_EQ(e.code, "E205");
  EXPECT_EQ(e.message_key, "error.models.offline");
  EXPECT_EQ(e.detail, "download failed (https://x/f): Could not resolve host: x");
  tavrel::models_ui::ModelProgress p{"kokoro", "f",          "downloading", 1, 2, 1, 2,
                                     0,        std::nullopt, "downloading"};
  EXPECT_EQ(
      tavrel::models_ui::to_json(p).dump(),
      R"({"id":"kokoro","file":"f","phase":"downloading","done":1,"total":2,"file_done":1,"file_total":2,)"
      R"("bytes_per_sec":0.0,"eta_secs":null,"state":"downloading"})");
}

}  // namespace
