// The translation worker end to end: the real server start against the
// stand-in llama-server, a real worker thread and a host over a real workspace.
#include <gtest/gtest.h>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

#include "tvrl_base/fs.hpp"
#include "tvrl_binder/bind.hpp"
#include "tvrl_llm/slide_translate.hpp"

#include "jobs/translation_worker.hpp"
#include "support/llama_standin.hpp"

namespace tavrel::translate {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using tavrel::sidecars::testing::ScopedEnv;
using tvrl_base::json::Json;
using workspace::Workspace;

// Events arrive from the worker's thread while the test thread waits for them, so the list is
// changed and read under `mutex`, and every emit wakes the waiter to test its condition again.
struct Recorder final : AppHandle {
  std::mutex mutex;
  std::condition_variable cv;
  std::vector<std::pair<std::string, Json>> events;
  void emit(std::string_view name, const Json& payload) override {
    std::lock_guard lock(mutex);
    events.emplace_back(std::string(name), payload);
    cv.notify_all();
  }
};

// A host with a single open project. The same plain mutex covers the workspace and the save
// counter, so a step or a `read` callback must not call back into `with_workspace`, `persist` or
// `read`: the thread would wait for itself.
class OneProjectHost final : public Host {
 public:
  explicit OneProjectHost(Workspace ws) : ws_(std::move(ws)) {}
  bool with_workspace(std::string_view id, const Step& step) override {
    std::lock_guard lock(mutex_);
    // Another id is answered with false and the step does not run, which is how a caller learns
    // that the project is not open.
    if (id != ws_.project_id) return false;
    step(ws_);
    return true;
  }
  void persist(std::string_view) override {
    std::lock_guard lock(mutex_);
    ++persisted;
  }
  Queue& queue() override { return queue_; }
  std::shared_ptr<AppHandle> app_handle() override { return recorder; }

  // The `auto` return type hands back a copy, so the result stays usable after the lock is
  // released.
  template <class F>
  auto read(F f) {
    std::lock_guard lock(mutex_);
    return f(ws_);
  }

  std::shared_ptr<Recorder> recorder = std::make_shared<Recorder>();
  // Changed under `mutex_` by the worker's thread, so the test reads it from inside a `read`
  // callback, which takes the same lock.
  int persisted = 0;

 private:
  std::mutex mutex_;
  Workspace ws_;
  Queue queue_;
};

const char* const kBodies[] = {"Hello [pause: 300] world.", "Numbers go up."};

// Two Chinese sections with English added for translation.
Workspace two_slides() {
  std::string story;
  std::vector<tvrl_binder::bind::SlideGeometry> geometry;
  for (std::uint32_t s = 1; s <= 2; ++s) {
    story += "---\nslide: " + std::to_string(s) + "\ntitle: T" + std::to_string(s) +
             "\nvoice_style: warm\nlang: zh\n---\n" + kBodies[s - 1] + "\n\n";
    tvrl_binder::bind::Element e;
    e.id = "shape_1";
    e.kind = "shape";
    e.bbox = tvrl_binder::model::Box{0.1, 0.2, 0.3, 0.4};
    e.text = "Title";
    geometry.push_back({s, {e}});
  }
  Workspace ws(ir::Project("p1", "Deck", story, geometry, {}, "data_focus_v1"), Lang::Zh);
  // Must equal the id in the Task, since the host compares the two before it runs a step.
  ws.project_id = "p1";
  // Adding English this way also leaves a job on the variant; the test takes its id for the Task.
  EXPECT_TRUE(ws.add_language(Lang::En, true).ok());
  return ws;
}

TEST(TranslationStandin, TwoSlidesThroughTheRealServerThenItIsGone) {
  // The process id keeps test processes that run at the same time out of each other's directory.
  // What an ended process with the same id left there is removed first, so old log lines can't be
  // counted.
  const fs::path dir = fs::temp_directory_path() / ("tvrl-translation-standin-" + std::to_string(::getpid()));
  fs::remove_all(dir);
  fs::create_directories(dir / "home");
  const fs::path log = dir / "log.jsonl";
  tavrel::translate::testing::write_text(dir / "model.gguf", "model");
  Json script = Json::array();
  // Matching on the "Script:" line plus the body ties each answer to one slide. The answer is
  // itself JSON text, in the shape the schema checked below asks for.
  script.push_back({{"match", "Script:\nHello [pause: 300] world."},
                    {"content", R"({"title":"One","body":"Hi [pause: 300] world, translated."})"}});
  script.push_back(
      {{"match", "Script:\nNumbers go up."}, {"content", R"({"title":"Two","body":"The numbers rise."})"}});
  tavrel::translate::testing::write_text(dir / "script.json", tvrl_base::json::compact(script));
  // Set before `enqueue`, because the server start takes its paths from here, and kept until the
  // test returns, so the values are still in place while the worker runs.
  ScopedEnv env[] = {
      {"TVRL_LLAMA_SERVER", tavrel::translate::testing::standin_llama_server().string()},
      {"TVRL_LLM_MODEL", (dir / "model.gguf").string()},
      {"TVRL_STANDIN_LOG", log.string()},
      {"TVRL_STANDIN_SCRIPT", (dir / "script.json").string()},
      {"TVRL_STANDIN_LIFETIME_S", "60"},
      {"TVRL_STANDIN_UNHEALTHY_MS", std::nullopt},
      {"TVRL_STANDIN_EXIT", std::nullopt},
      {"HOME", (dir / "home").string()},
      {"XDG_DATA_HOME", (dir / "home" / "data").string()},
  };

  auto host = std::make_shared<OneProjectHost>(two_slides());
  const std::uint64_t job = host->read([](Workspace& ws) { return ws.variants.at(Lang::En).job->id; });
  ASSERT_TRUE(enqueue(host, Task{"p1", job, Lang::En}).ok());

  // Events until the final one.
  std::vector<Json> events;
  {
    std::unique_lock lock(host->recorder->mutex);
    // The predicate looks at the last event, not at the wake-up itself: progress events wake this
    // thread too, and the final one may already be there before the wait begins.
    const bool finished = host->recorder->cv.wait_for(lock, 60s, [&] {
      return !host->recorder->events.empty() && !host->recorder->events.back().second["finished"].is_null();
    });
    ASSERT_TRUE(finished) << host->recorder->events.size() << " events";
    // Copied under the lock, so the checks below can run without holding up the worker's emits.
    for (const auto& [name, payload] : host->recorder->events) {
      EXPECT_EQ(name, "translation:progress");
      events.push_back(payload);
    }
  }
  std::vector<std::string> seen;
  std::uint64_t rev = 0;
  for (const Json& e : events) {
    EXPECT_EQ(e["project_id"], "p1");
    EXPECT_EQ(e["lang"], "en");
    // The revision has to grow strictly from one event to the next; as `rev` starts at 0, the
    // first event must carry at least 1.
    EXPECT_GT(e["languages_rev"].get<std::uint64_t>(), rev);
    rev = e["languages_rev"].get<std::uint64_t>();
    // English was added after the Chinese source, so it is the second entry.
    const Json& en = e["languages"][1];
    if (!e["finished"].is_null()) {
      // By the final event the job has been taken off the variant, and its outcome is found under
      // "finished" alone.
      EXPECT_TRUE(en["job"].is_null());
      seen.push_back("finished " + tvrl_base::json::compact(e["finished"]));
    } else {
      seen.push_back(en["job"]["state"].get<std::string>() + " " + en["job"]["done"].dump() + "/" +
                     en["job"]["total"].dump());
    }
  }
  // Two slides give five events: the load, the start at 0/2, one after each slide, and the result.
  EXPECT_EQ(seen, (std::vector<std::string>{
                      "loading 0/2", "running 0/2", "running 1/2", "running 2/2",
                      R"(finished {"translated":2,"failed":[],"cancelled":false,"error":null})"}));

  // Written into the workspace, and saved after each slide and at the end.
  const std::string english =
      host->read([](Workspace& ws) { return ws.variants.at(Lang::En).project.story_md(); });
  // The sources were written without quotes, as in `title: T1`; the title that was written back is
  // quoted.
  EXPECT_NE(english.find("title: \"One\""), std::string::npos) << english;
  EXPECT_NE(english.find("Hi [pause: 300] world, translated."), std::string::npos) << english;
  EXPECT_NE(english.find("The numbers rise."), std::string::npos) << english;
  EXPECT_EQ(host->read([](Workspace& ws) { return ws.languages()[1].untranslated; }), 0u);

  // The stand-in saw each slide's prompt and the {title, body} schema.
  const auto templates = tavrel::translate::testing::requests_to(log, "/apply-template");
  const auto completions = tavrel::translate::testing::requests_to(log, "/completion");
  ASSERT_EQ(templates.size(), 2u);
  ASSERT_EQ(completions.size(), 2u);
  for (std::uint32_t s = 1; s <= 2; ++s) {
    SCOPED_TRACE(s);
    // The log keeps the request body as a string inside the JSON line, so it has to be parsed a
    // second time.
    auto sent = tvrl_base::json::parse(templates[s - 1]["body"].get<std::string>());
    ASSERT_TRUE(sent.ok());
    // Built with the worker's own prompt function. This pins which title, body and languages were
    // sent, and in which order, while the wording of the prompt stays free to change.
    const std::string expected =
        tavrel::translate::prompt(SlideText{"T" + std::to_string(s), kBodies[s - 1]}, Lang::Zh, Lang::En);
    EXPECT_EQ(sent->value["messages"][0]["content"], expected);
    auto completion = tvrl_base::json::parse(completions[s - 1]["body"].get<std::string>());
    ASSERT_TRUE(completion.ok());
    const Json& schema = completion->value["json_schema"];
    EXPECT_EQ(schema["required"], Json::array({"title", "body"}));
    EXPECT_EQ(schema["properties"]["title"]["type"], "string");
    EXPECT_EQ(schema["properties"]["body"]["type"], "string");
  }

  // One server for the task; killed once the worker found the queue empty.
  std::vector<Json> starts;
  for (auto& line : tavrel::translate::testing::read_log(log)) {
    if (line.contains("pid")) starts.push_back(line);
  }
  ASSERT_EQ(starts.size(), 1u);
  const auto pid = static_cast<pid_t>(starts[0]["pid"].get<long>());
  bool gone = false;
  // At most 1500 waits of 20 ms, about 30 seconds, and the loop ends as soon as the process is
  // gone.
  for (int i = 0; i < 1500 && !gone; ++i) {
    gone = tavrel::translate::testing::process_gone(pid);
    if (!gone) std::this_thread::sleep_for(20ms);
  }
  EXPECT_TRUE(gone) << "pid " << pid;
  // The flag belongs to the queue and is changed by the worker, so it is read under the queue's
  // own mutex.
  const auto running = [&] {
    std::lock_guard lock(host->queue().mutex);
    return host->queue().running;
  };
  for (int i = 0; i < 1500 && running(); ++i) std::this_thread::sleep_for(20ms);
  EXPECT_FALSE(running());
  // Two slides and the end make three saves; more would be accepted.
  EXPECT_GE(host->read([&](Workspace&) { return host->persisted; }), 3);
  // After a failure the directory stays, so the log and the script can be looked at.
  if (!HasFailure()) fs::remove_all(dir);
}

}  // namespace
}  // namespace tavrel::translate
