// The model-pack commands over a manifest of small packs served from the loopback
// test server (TVRL_MODELS_MANIFEST), with the events captured.
#include "commands/models_ui.hpp"

#include <gtest/gtest.h>
#include <algorithm>
#include <cstdlib>
#include <future>
#include <thread>

#include "tvrl_base/fs.hpp"
#include "tvrl_base/hash.hpp"
#include "tvrl_base/process.hpp"
#include "tvrl_models/manifest.hpp"
#include "tvrl_models/store.hpp"

#include "commands/first_run.hpp"
#include "support/fixture.hpp"
#include "support/http_server.hpp"

namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using tvrl_base::json::Json;
using tvrl_models::testing::HttpReply;
using tvrl_models::testing::HttpRequest;
using tvrl_models::testing::HttpServer;

// The sizes are what the numbers in the tests are made of: 300000 and 100000 make the 400000 of
// pack p1, and 50000 is p2. Each body has its own letter, so a file saved under a wrong name would
// fail its checksum.
const std::string kA(300000, 'a');
const std::string kB(100000, 'b');
const std::string kC(50000, 'c');
std::atomic<int> g_stall_ms{0};
std::atomic<bool> g_refuse_b{false};  // b.bin answers 404 Not Found
std::atomic<bool> g_hold_a{false};    // a.bin is answered only once this is lowered (25 s at most)
// Filled by World's constructor before the manifest that names it is written, so the server has it
// when the first request comes.
std::string g_archive;                // d.tar.gz: the folder "d" with sys.dic

// The process's manifest: pack "p1" (a.bin, b.bin), "p2" (c.bin) and "p3" (d.tar.gz,
// which unpacks to "d"), from a server that lives as long as the test program.
struct World {
  // Built before the constructor's body runs, which needs its address for the manifest's links.
  // The handler looks at the switches anew for each request, so a test can change the answers
  // while a download is under way.
  HttpServer server{[](const HttpRequest& r) {
    if (g_refuse_b && r.path == "/b.bin") return HttpReply::text(404, "gone");
    if (r.path == "/a.bin") {
      // The time limit keeps a test that ends early with the switch still up from blocking the
      // server for good.
      const auto until = std::chrono::steady_clock::now() + 25s;
      while (g_hold_a && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(5ms);
    }
    // A path that is none of the first three gets the body of c.bin, so a test that cares which
    // file was asked for looks at the request log.
    const std::string& body = r.path == "/a.bin" ? kA : r.path == "/b.bin" ? kB : r.path == "/d.tar.gz" ? g_archive : kC;
    // Answers a Range header with the rest of the body, which is what lets a download go on from
    // its .part file.
    HttpReply reply = tvrl_models::testing::serve_range(r, body);
    if (g_stall_ms > 0) {
      reply.stall_after = std::min<std::size_t>(body.size() / 2, reply.body.size());
      reply.stall = std::chrono::milliseconds(g_stall_ms.load());
    }
    return reply;
  }};
  tvrl_base::TempDir tmp = std::move(tvrl_base::TempDir::create("models-ui-").value());

  World() {
    // The archive is written to disk and read back, and its size and checksum in the manifest are
    // taken from those very bytes.
    tvrl_models::testing::write_tar_gz(tmp.path() / "d.tar.gz",
                                       {{tvrl_models::testing::TarEntry::Kind::Dir, "d", ""},
                                        {tvrl_models::testing::TarEntry::Kind::File, "d/sys.dic", "dictionary"}});
    g_archive = tvrl_base::read_file(tmp.path() / "d.tar.gz").value();
    // Describes one file from its actual content, so the manifest can't disagree with what the
    // server sends when a body above is changed.
    auto file = [this](const char* name, const std::string& data) {
      return Json{{"name", name},
                  {"bytes", data.size()},
                  {"sha256", tvrl_base::sha256_hex(data)},
                  {"urls", Json::array({server.url(std::string("/") + name)})}};
    };
    Json archive = file("d.tar.gz", g_archive);
    // The one file with an unpack entry: it names the folder that the archive has to contain.
    archive["unpack"] = "d";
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
                                          {"files", Json::array({file("c.bin", kC)})}},
                                     Json{{"id", "p3"},
                                          {"dir", "p3"},
                                          {"version", "1"},
                                          {"purpose", "tts-ja"},
                                          {"license", ""},
                                          {"source", ""},
                                          {"files", Json::array({archive})}}})}};
    const fs::path path = tmp.path() / "manifest.json";
    // The test macros that stop a test can't be used in a constructor, and no test here means
    // anything without the manifest, so the program ends.
    if (!tvrl_base::write_file_atomic(path, m.dump())) std::abort();
    ::setenv("TVRL_MODELS_MANIFEST", path.c_str(), 1);
    // Asked for as soon as the variable is set; three packs show that the process took its
    // manifest from this file.
    if (tvrl_models::manifest().packs.size() != 3) std::abort();
  }
};

World& world() {
  // Built on the first call and kept to the end of the program. The request count and log
  // therefore run on from test to test, and a test compares them with a count it took itself.
  static World w;
  return w;
}

// Collects the events in the order sent. The lock covers events that come from a download on
// another thread; the tests read the list without it, after the call that sends them has returned.
// The callable keeps a pointer to this object, so the object has to outlive the download.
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
    // Comes first, because the manifest has to be in place before the code under test asks for a
    // pack.
    world();
    // Each test gets a folder of its own, models-0, models-1 and so on, so files from one test
    // can't make a pack of the next look present. The folder is not created here; a test that
    // places files makes it.
    models_ = world().tmp.path() / ("models-" + std::to_string(counter_++));
    ::setenv("TVRL_MODELS", models_.c_str(), 1);
    // The switches are global, so they are lowered here and not at the end of a test that may have
    // stopped halfway.
    g_stall_ms = 0;
    g_refuse_b = false;
    g_hold_a = false;
    // The first run is kept for the whole process, so without the reset a later test would be
    // answered with the end of an earlier one.
    tavrel::models_ui::reset_first_run_for_testing();
  }
  void TearDown() override { ::unsetenv("TVRL_MODELS"); }
  static inline int counter_ = 0;
  fs::path models_;
};

// Compares the names in the order they are stored, so a key that moved fails as well as one that
// is missing.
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
  ASSERT_EQ(views->size(), 3u);
  // Each pack says where its files go and, per file, its size, where to get it and its state.
  Json listed = tavrel::models_ui::to_json((*views)[0]);
  EXPECT_EQ(listed["dir"], (models_ / "p1").string());
  const auto file = [](const char* name, std::uint64_t bytes, const std::string& url) {
    return Json{{"name", name}, {"bytes", bytes}, {"urls", Json::array({url})}, {"state", "missing"}};
  };
  EXPECT_EQ(listed["files"], Json::array({file("a.bin", 300000, world().server.url("/a.bin")),
                                          file("b.bin", 100000, world().server.url("/b.bin"))}));
  // These two hold the temporary path and the server's address and were checked above; without
  // them the rest can be compared as fixed text.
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
  // Clears the hand-placed files so that the download below starts from nothing.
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
  // The last event speaks of the pack as a whole: no file name, and the file counts equal to the
  // pack's 400000 bytes.
  EXPECT_EQ(last.dump(),
            R"({"id":"p1","file":"","phase":"done","done":400000,"total":400000,"file_done":400000,)"
            R"("file_total":400000,"bytes_per_sec":0.0,"eta_secs":0.0,"state":"ready"})");
  // State alone tells the last event from the ones before it, so no earlier event may carry
  // another state.
  for (std::size_t i = 0; i + 1 < events.list.size(); ++i)
    EXPECT_EQ(events.list[i].second["state"], "downloading");

  // Again, all ready: one complete "downloading" report per file, then "done".
  Events again;
  ASSERT_TRUE(tavrel::models_ui::download(again.emit(), "p1"));
  // Two files and the end make three events. After a.bin 300000 bytes are done, after b.bin
  // 400000.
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
  // A cut-short b.bin of 40000 bytes. a.bin is fetched in full first, so the failure is met with
  // 300000 + 40000 = 340000 bytes in the pack.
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
  // The refusal takes nothing away: done is still 340000 and file_done 40000. The time left is
  // null, as nothing more is coming, and the event carries the whole error record.
  EXPECT_EQ(last.dump(),
            R"({"id":"p1","file":"b.bin","phase":"failed","done":340000,"total":400000,"file_done":40000,)"
            R"("file_total":100000,"bytes_per_sec":0.0,"eta_secs":null,"state":"failed",)"
            R"("error":{"code":"E205","message_key":"error.models.failed","detail":"download failed ()" +
                world().server.url("/b.bin") + R"(): HTTP 404 Not Found"}})");
  EXPECT_EQ(tavrel::models_ui::item("p1")->bytes_present, 340000u);

  g_refuse_b = false;
  const std::size_t before = world().server.requests();
  Events again;
  auto done = tavrel::models_ui::download(again.emit(), "p1");
  ASSERT_TRUE(done) << done.error().text();
  EXPECT_EQ(done->state, "ready");
  const std::vector<HttpRequest> log = world().server.log();
  // a.bin was complete from the failed attempt, so it must not be asked for again.
  ASSERT_EQ(log.size(), before + 1);  // only b.bin, from where its .part stopped
  EXPECT_EQ(log.back().path, "/b.bin");
  // Forty thousand bytes are there, at offsets 0 to 39999, so the request starts at 40000 and
  // leaves the end open.
  EXPECT_EQ(log.back().header("range"), std::optional<std::string>("bytes=40000-"));
}

// A file placed by hand that does not match is kept aside, and with no fetch to replace it
// the failure is about that file: its size, the size expected and its new name.
TEST_F(ModelsUiTest, APlacedFileThatDoesNotMatchIsKeptAsideAndNamed) {
  fs::create_directories(models_ / "p1");
  // As long as the real b.bin, so its size gives nothing away and the checksum has to find the
  // difference.
  const std::string wrong(kB.size(), 'w');
  ASSERT_TRUE(tvrl_base::write_file_atomic(models_ / "p1" / "b.bin", wrong));
  g_refuse_b = true;
  Events events;
  auto failed = tavrel::models_ui::download(events.emit(), "p1");
  ASSERT_FALSE(failed);
  // The fetch was refused here as in the test before, but the answer is E210 about the placed file
  // and not E205 about the download.
  EXPECT_EQ(failed.error().code, "E210");
  EXPECT_EQ(failed.error().message_key, "error.models.rejected");
  // A result of 0 means that the detail starts with this text; the checksum after it is left
  // unchecked.
  EXPECT_EQ(failed.error().detail.find("b.bin as found does not match its checksum (100000 bytes, sha256 "), 0u)
      << failed.error().detail;
  ASSERT_FALSE(events.list.empty());
  const Json& last = events.list.back().second;
  EXPECT_EQ(last["phase"], "failed");
  EXPECT_EQ(last["file"], "b.bin");
  EXPECT_EQ(last["file_total"], 100000);
  EXPECT_EQ(last["rejected_bytes"], 100000);
  EXPECT_EQ(last["rejected_as"], "b.bin.rejected");
  // The file is renamed and not deleted: its bytes are still there under the new name.
  EXPECT_EQ(tvrl_base::read_file(models_ / "p1" / "b.bin.rejected").value(), wrong);
  EXPECT_FALSE(fs::exists(models_ / "p1" / "b.bin"));
  // The list says so on later looks too; the failed fetch's empty .part counts as nothing.
  auto listed = tavrel::models_ui::item("p1");
  ASSERT_TRUE(listed);
  EXPECT_EQ(listed->files[1].state, "rejected");
  EXPECT_EQ(fs::file_size(models_ / "p1" / "b.bin.part"), 0u);
  fs::remove(models_ / "p1" / "b.bin.rejected");
  // The state follows the set-aside file. With that gone the file counts as missing, although the
  // empty .part is still there.
  EXPECT_EQ(tavrel::models_ui::item("p1")->files[1].state, "missing");
}

// Waits until the condition holds, for at most 30 s; whether it holds.
bool eventually(const std::function<bool()>& condition) {
  // A steady clock, so a change of the system time can't shorten or stretch the wait. The
  // condition is tried before the time is looked at, so it is tested at least once.
  const auto until = std::chrono::steady_clock::now() + 30s;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

TEST_F(ModelsUiTest, CancelAndConcurrentDownloads) {
  // Nothing is running for p1 yet, so there is nothing to cancel and the answer is false.
  EXPECT_FALSE(tavrel::models_ui::cancel("p1"));
  // With a.bin held back the download can't finish before the second call and the cancel have
  // taken place.
  g_hold_a = true;
  Events first;
  auto running =
      std::async(std::launch::async, [&] { return tavrel::models_ui::download(first.emit(), "p1"); });
  ASSERT_TRUE(eventually([&] { return fs::exists(models_ / "p1" / "a.bin.part"); }));
  // A second call for the pack starts nothing and sends nothing: it answers what the running
  // download ends with.
  Events second;
  auto joined =
      std::async(std::launch::async, [&] { return tavrel::models_ui::download(second.emit(), "p1"); });
  // Waits until the second call has really joined. Cancelled earlier, the first download might be
  // gone by then and the second call would start one of its own.
  ASSERT_TRUE(eventually([] { return tavrel::models_ui::download_waiters_for_testing("p1") == 1; }));

  // The flag is raised while the server still holds a.bin and the hold is lifted afterwards, so
  // the download can't complete before it is cancelled.
  EXPECT_TRUE(tavrel::models_ui::cancel("p1"));
  g_hold_a = false;
  auto view = running.get();
  // A cancelled download answers with the pack as it stands and not with an error.
  ASSERT_TRUE(view) << view.error().text();
  EXPECT_NE(view->state, "ready");
  auto also = joined.get();
  ASSERT_TRUE(also) << also.error().text();
  EXPECT_EQ(tavrel::models_ui::to_json(*also), tavrel::models_ui::to_json(*view));
  EXPECT_TRUE(second.list.empty());
  ASSERT_FALSE(first.list.empty());
  const Json& last = first.list.back().second;
  EXPECT_EQ(last["phase"], "cancelled");
  // How many bytes had come by then depends on timing, so the event is compared with the returned
  // view and not with a fixed number.
  EXPECT_EQ(last["done"], view->bytes_present);
  EXPECT_EQ(last["file_done"], view->bytes_present);
  EXPECT_EQ(last["total"], 400000);
  EXPECT_TRUE(last["eta_secs"].is_null());
  EXPECT_EQ(last["state"], view->state);
  // Counts the events that are not "downloading": a page must be told of the end exactly once.
  std::size_t finals = 0;
  for (const auto& [name, payload] : first.list) finals += payload["state"] != "downloading" ? 1 : 0;
  EXPECT_EQ(finals, 1u);
  EXPECT_FALSE(tavrel::models_ui::cancel("p1"));  // the entry is gone

  // Joined to a download that fails, the second call answers its failure.
  g_hold_a = true;
  g_refuse_b = true;
  Events third;
  auto failing =
      std::async(std::launch::async, [&] { return tavrel::models_ui::download(third.emit(), "p1"); });
  // The entry in the registry shows that the download has started, so the call after it joins
  // instead of becoming the first.
  ASSERT_TRUE(eventually([&] { return tavrel::models_ui::CANCEL().has("p1"); }));
  // An empty callable is enough here, since a call that joins sends no events.
  auto waiting = std::async(std::launch::async, [] { return tavrel::models_ui::download({}, "p1"); });
  ASSERT_TRUE(eventually([] { return tavrel::models_ui::download_waiters_for_testing("p1") == 1; }));
  g_hold_a = false;
  auto failed = failing.get();
  auto failed_too = waiting.get();
  ASSERT_FALSE(failed);
  ASSERT_FALSE(failed_too);
  EXPECT_EQ(failed_too.error(), failed.error());
  EXPECT_EQ(failed.error().code, "E205");
}

// The first run runs once for every caller: a page that asks while it runs sees it as it
// stands, a second caller (a retry too) waits for it, and later callers get its end.
TEST_F(ModelsUiTest, TheFirstRunIsOneRunForEveryCaller) {
  using tavrel::models_ui::first_run;
  using tavrel::models_ui::first_run_state;
  // SetUp has reset the first run, so it is idle and its run number is 0; the first one started
  // becomes 1.
  EXPECT_EQ(first_run_state().phase, "idle");
  EXPECT_EQ(first_run_state().run, 0u);
  const std::size_t before = world().server.requests();
  g_hold_a = true;
  Events events;
  auto running = std::async(std::launch::async, [&] { return first_run(events.emit(), false); });
  // a.bin is held back, so the run stays in this phase and can be looked at without a race.
  ASSERT_TRUE(eventually([] {
    const auto st = first_run_state();
    return st.phase == "downloading" && st.current == std::optional<std::string>("p1");
  }));
  const auto standing = first_run_state();
  EXPECT_EQ(standing.run, 1u);
  ASSERT_EQ(standing.models.size(), 3u);
  EXPECT_EQ(standing.models[0].state, "missing");
  EXPECT_FALSE(standing.error);
  EXPECT_EQ(to_json(standing)["current"], "p1");

  Events others;
  auto second = std::async(std::launch::async, [&] { return first_run(others.emit(), false); });
  auto retry = std::async(std::launch::async, [&] { return first_run(others.emit(), true); });
  g_hold_a = false;
  const auto ended = running.get();
  const auto a = second.get();
  const auto b = retry.get();
  // The plain call and the retry both got the run already under way: all three answers have run
  // number 1 and the same revision, where a second run would have been number 2.
  for (const auto* v : {&ended, &a, &b}) {
    EXPECT_EQ(v->phase, "ready");
    EXPECT_EQ(v->run, 1u);
    EXPECT_EQ(v->revision, ended.revision);
    EXPECT_FALSE(v->error);
    EXPECT_FALSE(v->current);
    ASSERT_EQ(v->models.size(), 3u);
    for (const auto& m : v->models) EXPECT_EQ(m.state, "ready") << m.id;
  }
  EXPECT_TRUE(others.list.empty());
  // One request per file: a.bin, b.bin, c.bin, d.tar.gz.
  EXPECT_EQ(world().server.requests(), before + 4);
  // Its changes, in order, each with a higher revision; the downloads' progress beside them.
  std::vector<Json> changes;
  std::size_t progress = 0;
  for (const auto& [name, payload] : events.list) {
    if (name == "models:first_run") changes.push_back(payload);
    progress += name == "models:progress" ? 1 : 0;
  }
  // At least the check, the downloading seen above and the end. The exact number is left open.
  ASSERT_GE(changes.size(), 3u);
  EXPECT_GT(progress, 0u);
  EXPECT_EQ(changes.front()["phase"], "checking");
  EXPECT_EQ(changes.back()["phase"], "ready");
  EXPECT_EQ(changes.back()["revision"], ended.revision);
  // Strictly rising revisions let a reader that gets a state twice or late tell which one is
  // newer.
  for (std::size_t i = 1; i < changes.size(); ++i) {
    EXPECT_GT(changes[i]["revision"].get<std::uint64_t>(), changes[i - 1]["revision"].get<std::uint64_t>());
  }
  const std::vector<std::string> keys = {"phase", "run", "revision", "went_on", "elapsed_ms", "current",
                                         "error", "error_pack", "models", "progress", "set_aside"};
  std::vector<std::string> got;
  for (const auto& [k, v] : changes.back().items()) got.push_back(k);
  // Fixes the order of the keys too, and shows that current and error are written even when they
  // are empty.
  EXPECT_EQ(got, keys);
  // Each pack's last event is kept for a page that comes later.
  for (const char* id : {"p1", "p2", "p3"}) {
    const Json& last = *std::find_if(changes.back()["progress"].begin(), changes.back()["progress"].end(),
                                     [&](const Json& p) { return p["id"] == id; });
    EXPECT_EQ(last["phase"], "done") << id;
  }

  // Asked again: the run that ended, at once, nothing fetched.
  const auto again = first_run(events.emit(), false);
  EXPECT_EQ(again.run, 1u);
  EXPECT_EQ(again.phase, "ready");
  EXPECT_EQ(world().server.requests(), before + 4);
}

TEST_F(ModelsUiTest, AFailedFirstRunStaysUntilRetriedAndGoingOnIsKept) {
  using tavrel::models_ui::first_run;
  g_refuse_b = true;
  Events events;
  // Without a retry this is the first run itself, made on this thread, so it has ended when the
  // call returns.
  const auto failed = first_run(events.emit(), false);
  EXPECT_EQ(failed.phase, "error");
  ASSERT_TRUE(failed.error);
  EXPECT_EQ(failed.error->code, "E205");
  EXPECT_EQ(failed.error->detail, "download failed (" + world().server.url("/b.bin") + "): HTTP 404 Not Found");
  EXPECT_EQ(failed.error_pack, std::optional<std::string>("p1"));
  // The failed event carries the error record, for a page that did not send the download.
  const auto p1 = std::find_if(failed.progress.begin(), failed.progress.end(),
                               [](const auto& p) { return p.id == "p1"; });
  // Has to stop the test when p1 has no event, since the lines below look into what was found.
  ASSERT_NE(p1, failed.progress.end());
  EXPECT_EQ(p1->phase, "failed");
  ASSERT_TRUE(p1->error);
  EXPECT_EQ(*p1->error, *failed.error);
  EXPECT_EQ(tavrel::models_ui::to_json(*p1)["error"]["code"], "E205");

  // Asked again, by this page or another: the same failure; nothing is fetched again.
  const std::size_t before = world().server.requests();
  // A plain call after a failure does not start again: the run number stays 1 and the server's
  // request count does not move.
  const auto again = first_run(events.emit(), false);
  EXPECT_EQ(again.run, 1u);
  EXPECT_EQ(again.error, failed.error);
  EXPECT_EQ(tavrel::models_ui::first_run_state().error, failed.error);
  EXPECT_EQ(world().server.requests(), before);

  // Going on is kept and told; told once.
  const std::size_t told = events.list.size();
  const auto went = tavrel::models_ui::first_run_proceed(events.emit());
  EXPECT_TRUE(went.went_on);
  // Exactly one more event. The second call further down still answers that the user went on, but
  // sends nothing.
  ASSERT_EQ(events.list.size(), told + 1);
  EXPECT_EQ(events.list.back().first, "models:first_run");
  EXPECT_EQ(events.list.back().second["went_on"], true);
  EXPECT_TRUE(tavrel::models_ui::first_run_proceed(events.emit()).went_on);
  EXPECT_EQ(events.list.size(), told + 1);

  // A retry is a new run from where the packs are.
  g_refuse_b = false;
  const auto retried = first_run(events.emit(), true);
  // A retry after a failure counts as a new run, and having gone on belongs to the old one, so it
  // is false again.
  EXPECT_EQ(retried.run, 2u);
  EXPECT_EQ(retried.phase, "ready");
  EXPECT_FALSE(retried.went_on);
  EXPECT_FALSE(retried.error);
}

// At the application's exit the run stops its download and starts no further pack.
TEST_F(ModelsUiTest, TheFirstRunStopsAtTheExit) {
  g_hold_a = true;
  const std::size_t before = world().server.requests();
  auto running = std::async(std::launch::async, [] { return tavrel::models_ui::first_run({}, false); });
  // Waits until the request has reached the server, so the stop meets a download that is under
  // way.
  ASSERT_TRUE(eventually([&] { return world().server.requests() > before; }));
  // The order matters: the run is told to stop before its download is cancelled, so that when the
  // download ends the run already knows to start no other pack. The hold is lifted last.
  tavrel::models_ui::stop_first_run();
  tavrel::models_ui::CANCEL().cancel_all();
  g_hold_a = false;
  const auto ended = running.get();
  EXPECT_EQ(ended.phase, "error");
  ASSERT_TRUE(ended.error);
  // Called directly, a cancelled download answers with a view; the first run tells the same end as
  // the error E208, with the pack it happened in.
  EXPECT_EQ(ended.error->code, "E208");
  EXPECT_EQ(ended.error_pack, std::optional<std::string>("p1"));
  // Only a.bin was asked for: neither p1's next file nor the later packs.
  const std::vector<HttpRequest> log = world().server.log();
  ASSERT_EQ(log.size(), before + 1);
  EXPECT_EQ(log.back().path, "/a.bin");
}

// A person unpacked the dictionary by hand and keeps a note in its folder: the download
// answers where that folder went, the note in it; a file set aside is told though the
// fetch after it succeeded; the first run tells both.
TEST_F(ModelsUiTest, WhatADownloadSetAsideIsNamedInItsAnswer) {
  // The folder d exists but lacks sys.dic, so the pack is not ready and the archive has to be
  // unpacked to the place the folder takes.
  fs::create_directories(models_ / "p3" / "d");
  ASSERT_TRUE(tvrl_base::write_file_atomic(models_ / "p3" / "d" / "note.txt", "my note"));
  Events events;
  auto view = tavrel::models_ui::download(events.emit(), "p3");
  ASSERT_TRUE(view) << view.error().text();
  EXPECT_EQ(view->state, "ready");
  ASSERT_EQ(view->set_aside.size(), 1u);
  const auto& aside = view->set_aside[0];
  EXPECT_EQ(aside.pack, "p3");
  EXPECT_EQ(aside.name, "d");
  EXPECT_TRUE(aside.folder);
  // The old folder was moved with its content, and the new one at the old name holds what the
  // archive brought.
  EXPECT_EQ(tvrl_base::read_file(models_ / "p3" / aside.aside / "note.txt").value(), "my note");
  EXPECT_EQ(tvrl_base::read_file(models_ / "p3" / "d" / "sys.dic").value(), "dictionary");
  const Json named = Json::array({Json{{"pack", "p3"}, {"name", "d"}, {"aside", "d.rejected"}, {"folder", true}}});
  EXPECT_EQ(tavrel::models_ui::to_json(*view)["set_aside"], named);
  EXPECT_EQ(events.list.back().second["phase"], "done");
  EXPECT_EQ(events.list.back().second["set_aside"], named);
  // A listing says nothing of it.
  EXPECT_FALSE(tavrel::models_ui::to_json(*tavrel::models_ui::item("p3")).contains("set_aside"));

  fs::create_directories(models_ / "p1");
  // Of the right length but with the wrong content, so it is found by its checksum, set aside and
  // fetched again.
  ASSERT_TRUE(tvrl_base::write_file_atomic(models_ / "p1" / "b.bin", std::string(kB.size(), 'w')));
  // Also removes the d.rejected left from above, so the folder set aside next can get the same
  // name and be compared with the same entry.
  fs::remove_all(models_ / "p3");
  // An empty folder this time; it is set aside and told like the one with the note.
  fs::create_directories(models_ / "p3" / "d");
  const auto run = tavrel::models_ui::first_run({}, false);
  EXPECT_EQ(run.phase, "ready");
  Json told = Json::array();
  for (const auto& e : run.set_aside) told.push_back(tavrel::models_ui::to_json(e));
  // The entries come in the order of the packs: p1's file first, then p3's folder.
  EXPECT_EQ(told, Json::array({Json{{"pack", "p1"}, {"name", "b.bin"}, {"aside", "b.bin.rejected"}, {"folder", false}},
                               named[0]}));
}

TEST_F(ModelsUiTest, UnknownPackAndBusyLock) {
  Events events;
  auto unknown = tavrel::models_ui::download(events.emit(), "x");
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error(),
            tavrel::error::AppError::make("E201", "error.models.failed", "unknown model pack x"));
  // Even a pack that does not exist gets its final event, with all sizes 0, because there is no
  // entry to take them from.
  ASSERT_EQ(events.list.size(), 1u);
  EXPECT_EQ(events.list[0].second.dump(),
            R"({"id":"x","file":"","phase":"failed","done":0,"total":0,"file_done":0,"file_total":0,)"
            R"("bytes_per_sec":0.0,"eta_secs":null,"state":"failed",)"
            R"("error":{"code":"E201","message_key":"error.models.failed","detail":"unknown model pack x"}})");

  // Another process holds the pack's lock.
  fs::create_directories(models_ / "p2");
  // The flock program holds the lock for as long as its sleep runs. Its own process group lets
  // kill_group end both of them, where killing flock alone could leave the sleep behind.
  tvrl_base::Command cmd;
  cmd.program = "/usr/bin/flock";
  cmd.args = {(models_ / "p2" / ".tvrl-pack.lock").string(), "sleep", "30"};
  cmd.own_process_group = true;
  auto holder = tvrl_base::Child::spawn(cmd);
  ASSERT_TRUE(holder);
  bool locked = false;
  // Tries the lock until it is reported as busy, since the other process needs a moment to start.
  // A try that gets the lock gives it back at the end of its round, and flock waits for a taken
  // lock, so the tries can't make it give up.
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
  // Unlike the unknown pack this one is in the manifest, so its 50000 bytes are told with the
  // failure.
  EXPECT_EQ(busy_events.list[0].second["total"], 50000);
  holder->kill_group();
}

// Passes the events of an application handle to an Events list, so both ways of sending are
// checked in the same manner and under the same lock.
struct CapturingHandle : tavrel::AppHandle {
  Events events;
  void emit(std::string_view event, const Json& payload) override { events.emit()(event, payload); }
};

TEST_F(ModelsUiTest, DownloadThroughTheApplicationHandle) {
  CapturingHandle handle;
  // This call takes the handle itself instead of a callable, and its events must arrive under the
  // same name.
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
  // The registry takes any id; it does not ask the manifest whether there is such a pack.
  const auto b = registry.insert("not-in-the-manifest");
  ASSERT_TRUE(a && b);
  registry.cancel_all();
  EXPECT_TRUE(a->load());
  EXPECT_TRUE(b->load());
  // Cancelling raises the flag but keeps the entry, so a new download can't start beside one that
  // has yet to stop. A null pointer says that the id is taken.
  EXPECT_EQ(registry.insert("a"), nullptr);  // still registered until its download ends
  registry.remove("a", a);
  const auto again = registry.insert("a");
  ASSERT_TRUE(again);
  // The id gets a fresh flag after the removal; the old one, still raised, must not cancel the
  // next download.
  EXPECT_FALSE(again->load());
}

TEST(ModelsUi, NoModelsFolder) {
  // Makes sure the manifest is there, also when this test runs alone, so the missing folder is the
  // one reason for failure.
  world();
  // The folder may come from any of the three, so each has to be unset for there to be none.
  for (const char* v : {"TVRL_MODELS", "XDG_DATA_HOME", "HOME"}) ::unsetenv(v);
  const auto missing = tavrel::error::AppError::make("E201", "error.models.missing", "");
  auto views = tavrel::models_ui::status();
  ASSERT_FALSE(views);
  EXPECT_EQ(views.error(), missing);
  Events events;
  auto dl = tavrel::models_ui::download(events.emit(), "p1");
  ASSERT_FALSE(dl);
  EXPECT_EQ(dl.error(), missing);
  // Without a folder the call fails before it sends anything, whereas an unknown pack is told in
  // an event.
  EXPECT_TRUE(events.list.empty());
}

TEST(ModelsUi, ErrorCodesAndPayloadWithoutSpeed) {
  using tvrl_models::Error;
  // The key has a default because the general message fits all but two of the rows, which name
  // their own.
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
    // The detail is the error's own text, unchanged, so what the download reported is not lost in
    // the translation to a code.
    EXPECT_EQ(e.detail, error.display());
    EXPECT_TRUE(e.diagnostics.empty());
  }
  // A source whose host did not resolve or answer: the computer is offline, the text kept.
  const Error offline(tvrl_models::Download{"https://x/f", "Could not resolve host: x", true});
  // The third field marks that the host was not reached. The code stays E205 and the key alone
  // changes, so code that looks for E205 treats both alike.
  const auto e = tavrel::models_ui::model_error(offline);
  EXPECT_EQ(e.code, "E205");
  EXPECT_EQ(e.message_key, "error.models.offline");
  EXPECT_EQ(e.detail, "download failed (https://x/f): Could not resolve host: x");
  // No time left is known, which is written as null; the speed of 0 is written as 0.0, and without
  // an error there is no error key at all.
  tavrel::models_ui::ModelProgress p{"kokoro", "f",          "downloading", 1, 2, 1, 2,
                                     0,        std::nullopt, "downloading"};
  EXPECT_EQ(
      tavrel::models_ui::to_json(p).dump(),
      R"({"id":"kokoro","file":"f","phase":"downloading","done":1,"total":2,"file_done":1,"file_total":2,)"
      R"("bytes_per_sec":0.0,"eta_secs":null,"state":"downloading"})");
}

}  // namespace
