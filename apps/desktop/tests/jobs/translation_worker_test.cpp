/*
 * Runs the translation worker against a fake host, a fake translator and a clock set by hand, and
 * checks what it emits, saves and writes into the workspaces. In most tests `enqueue` stores the
 * worker body in the harness and `drain` runs it on the test thread, so callbacks, failures and
 * cancels have to be set up before `drain`. The event list is then turned into short lines and
 * compared whole. One test uses a real thread to check the model slot and a task that arrives
 * late. The last test covers the time estimate, its JSON and the count of tasks ahead.
 */
#include "jobs/translation_worker.hpp"

#include <gtest/gtest.h>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <map>
#include <thread>

#include "tvrl_base/fs.hpp"
#include "tvrl_binder/bind.hpp"
#include "tvrl_host/model_slot.hpp"

#include "support/llama_standin.hpp"

namespace tavrel::translate {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using tvrl_base::err;
using tvrl_base::json::Json;
using workspace::Workspace;
using Strings = std::vector<std::string>;

// A workspace of `n` Chinese sections ("body 1" ...) with English queued for translation.
Workspace project(const std::string& id, std::uint32_t n, const std::string& body = "body") {
  std::string story;
  std::vector<tvrl_binder::bind::SlideGeometry> geometry;
  for (std::uint32_t s = 1; s <= n; ++s) {
    // The number is part of the body, so slide 2 reads "body 2"; tests name a slide by that text
    // in `fail` and in their searches.
    story += "---\nslide: " + std::to_string(s) + "\ntitle: T" + std::to_string(s) +
             "\nvoice_style: warm\nlang: zh\n---\n" + body + " " + std::to_string(s) + "\n\n";
    tvrl_binder::bind::Element e;
    e.id = "shape_1";
    e.kind = "shape";
    e.bbox = tvrl_binder::model::Box{0.1, 0.2, 0.3, 0.4};
    e.text = "Title";
    geometry.push_back({s, {e}});
  }
  Workspace ws(ir::Project(id, "Deck", story, geometry, {}, "data_focus_v1"), Lang::Zh);
  ws.project_id = id;
  // Leaves a job on the English variant, which `FakeHost::task` needs for its id.
  EXPECT_TRUE(ws.add_language(Lang::En, true).ok());
  return ws;
}

// Has no condition variable: after `drain` all events are in, and the test with a real thread
// polls other state before it reads them.
struct Recorder final : AppHandle {
  std::mutex mutex;
  std::vector<Json> events;
  void emit(std::string_view name, const Json& payload) override {
    std::lock_guard lock(mutex);
    EXPECT_EQ(name, "translation:progress");
    events.push_back(payload);
  }
};

// A host with several open projects. `map` guards both `open` and `persisted` and is held while a
// step runs, so a step must not call the other methods that lock it.
class FakeHost final : public Host {
 public:
  bool with_workspace(std::string_view id, const Step& step) override {
    std::lock_guard lock(map);
    auto it = open.find(std::string(id));
    // A project that has been erased from `open` gives false here; the closed project test relies
    // on that.
    if (it == open.end()) return false;
    step(it->second);
    return true;
  }
  void persist(std::string_view id) override {
    std::lock_guard lock(map);
    // Keeps the ids in order, so a test can check how often and for which project the worker
    // saved.
    persisted.emplace_back(id);
  }
  Queue& queue() override { return q; }
  std::shared_ptr<AppHandle> app_handle() override { return handle; }

  void add(Workspace ws) {
    std::lock_guard lock(map);
    // The id is copied out first, as the workspace is moved from in the next statement. `emplace`
    // would keep an existing project with the same id.
    std::string id = ws.project_id;
    open.emplace(id, std::move(ws));
  }
  Task task(const std::string& id) {
    std::lock_guard lock(map);
    // Needs an open project with a job: `at` throws for an unknown id, and reading the id of an
    // empty job is undefined. After a run has ended, a new job must be queued before this is
    // called.
    return {id, open.at(id).variants.at(Lang::En).job->id, Lang::En};
  }
  std::string english(const std::string& id) {
    std::lock_guard lock(map);
    return open.at(id).variants.at(Lang::En).project.story_md();
  }
  bool has_job(const std::string& id) {
    std::lock_guard lock(map);
    return open.at(id).variants.at(Lang::En).job.has_value();
  }
  // Each event of a project in one line: "loading", "running 1/2 eta 3 failed []",
  // "finished {...}".
  Strings summary(const std::string& id) {
    // Takes the recorder's lock and not `map`, and reads nothing but events, so it also works for
    // a project that was closed during the run.
    std::lock_guard lock(handle->mutex);
    Strings out;
    std::uint64_t rev = 0;
    for (const Json& e : handle->events) {
      if (e["project_id"] != id) continue;
      // Revisions are compared within one project; events of other projects were skipped above and
      // may carry any number.
      EXPECT_GT(e["languages_rev"].get<std::uint64_t>(), rev);
      rev = e["languages_rev"].get<std::uint64_t>();
      const Json& job = e["languages"][1]["job"];
      // Must be tested before the job's state, because the final event has a null job with no
      // state to look at.
      if (!e["finished"].is_null()) {
        EXPECT_TRUE(job.is_null());
        out.push_back("finished " + tvrl_base::json::compact(e["finished"]));
      } else if (job["state"] == "loading") {
        out.push_back("loading");
      } else {
        out.push_back("running " + job["done"].dump() + "/" + job["total"].dump() + " eta " +
                      job["eta_s"].dump() + " failed " + job["failed"].dump());
      }
    }
    return out;
  }

  std::mutex map;
  std::map<std::string, Workspace> open;
  Strings persisted;
  Queue q;
  std::shared_ptr<Recorder> handle = std::make_shared<Recorder>();
};

// Translates "body N" to "EN body N"; bodies listed in `fail` give an error.
// `on_call` runs before each answer (call number from 1, source).
struct FakeTranslator final : Translator {
  std::function<void(int, const SlideText&)> on_call;
  Strings fail;
  // Counts within one translator, so it goes on across tasks that share a server and begins again
  // at 1 after a new start.
  int calls = 0;
  std::shared_ptr<std::atomic<bool>> released;
  ~FakeTranslator() override {
    // Tells the test that the worker has let go of its translator. The flag is shared, so it can
    // still be read once this object is gone.
    if (released) *released = true;
  }
  tvrl_base::Result<SlideText, std::string> translate(const SlideText& source, Lang from, Lang to) override {
    EXPECT_EQ(from, Lang::Zh);
    EXPECT_EQ(to, Lang::En);
    ++calls;
    // Comes before the failure check, so slides that are going to fail are counted and reported to
    // the callback as well.
    if (on_call) on_call(calls, source);
    for (const auto& f : fail) {
      if (source.body == f) return err(std::string("model said no"));
    }
    // For slide 1 of the default project this gives the title "ET1" and the body "EN body 1".
    return SlideText{"E" + source.title, "EN " + source.body};
  }
};

// Tasks run on the test thread: enqueue keeps the worker body and `drain` runs it.
struct Harness {
  std::shared_ptr<FakeHost> host = std::make_shared<FakeHost>();
  std::vector<std::function<void()>> bodies;
  int starts = 0;
  std::deque<std::string> start_errors;  // the next starts fail with these
  std::function<void(int, const SlideText&)> on_call;
  Strings fail;
  std::shared_ptr<std::atomic<bool>> released = std::make_shared<std::atomic<bool>>(false);
  // Seconds as the worker sees them. Time stands still unless a test moves it, which makes the
  // measured speeds exact.
  double clock = 0;

  WorkerHooks hooks() {
    WorkerHooks h;
    h.start_translator =
        [this](const std::function<bool()>&) -> tvrl_base::Result<std::unique_ptr<Translator>, std::string> {
      // Counted before the error check, so a failed start is included in `starts`.
      ++starts;
      if (!start_errors.empty()) {
        std::string e = start_errors.front();
        start_errors.pop_front();
        return err(std::move(e));
      }
      auto t = std::make_unique<FakeTranslator>();
      // Copied at the moment of the start: a callback or failure list changed later does not reach
      // a translator that is already running.
      t->on_call = on_call;
      t->fail = fail;
      t->released = released;
      std::unique_ptr<Translator> out = std::move(t);
      return out;
    };
    h.now = [this] { return clock; };
    h.start_thread = [this](std::function<void()> body) {
      bodies.push_back(std::move(body));
      // Reports a started thread although nothing has run yet. The queue then counts as running,
      // and further tasks join it without asking for another body.
      return true;
    };
    return h;
  }
  void enqueue(const std::string& id) { ASSERT_TRUE(translate::enqueue(host, host->task(id), hooks()).ok()); }
  void drain() {
    while (!bodies.empty()) {
      // Taken out of the list before it runs, so a body that enqueues more work can append to
      // `bodies` without disturbing the one being executed.
      auto body = std::move(bodies.front());
      bodies.erase(bodies.begin());
      body();
    }
  }
};

const std::string kDone2 = "finished {\"translated\":2,\"failed\":[],\"cancelled\":false,\"error\":null}";

TEST(Worker, FreshRunThenSecondTaskOnTheSameServer) {
  Harness h;
  h.host->add(project("p1", 2));
  h.host->add(project("p2", 2));
  h.enqueue("p1");
  h.enqueue("p2");
  EXPECT_EQ(h.bodies.size(), 1u);  // one worker for both
  h.drain();
  EXPECT_EQ(h.starts, 1);
  EXPECT_TRUE(*h.released);
  // The clock stands still: no time per estimated second after the first slide, speed 0 for p2.
  EXPECT_EQ(h.host->summary("p1"),
            (Strings{"loading", "running 0/2 eta 2 failed []", "running 1/2 eta 0 failed []",
                     "running 2/2 eta 0 failed []", kDone2}));
  // No "loading" line here, because the server from p1 is still up when the second task begins.
  EXPECT_EQ(h.host->summary("p2"), (Strings{"running 0/2 eta 0 failed []", "running 1/2 eta 0 failed []",
                                            "running 2/2 eta 0 failed []", kDone2}));
  EXPECT_NE(h.host->english("p1").find("EN body 1"), std::string::npos);
  EXPECT_NE(h.host->english("p1").find("EN body 2"), std::string::npos);
  // Three saves for each project: one per slide and one at the end.
  EXPECT_EQ(h.host->persisted, (Strings{"p1", "p1", "p1", "p2", "p2", "p2"}));
  EXPECT_FALSE(h.host->has_job("p1"));
  std::lock_guard lock(h.host->q.mutex);
  EXPECT_FALSE(h.host->q.running);
}

TEST(Worker, ZeroPendingSectionsStillStartsAndKeepsSpeed) {
  Harness h;
  Workspace ws = project("p1", 1);
  // The single section is translated before the worker sees it, so the task finds nothing to do
  // and reports 0/0.
  ASSERT_TRUE(ws.apply_translation(Lang::En, 1, "E", "Done already.").value());
  h.host->add(std::move(ws));
  h.enqueue("p1");
  h.drain();
  EXPECT_EQ(h.host->summary("p1"),
            (Strings{"loading", "running 0/0 eta 0 failed []",
                     "finished {\"translated\":0,\"failed\":[],\"cancelled\":false,\"error\":null}"}));
  // Without a translated slide there is nothing to measure, so the speed stays unset rather than
  // becoming 0.
  EXPECT_FALSE(h.host->q.speed);
}

TEST(Worker, CancelWhileQueuedAndDuringASlide) {
  Harness h;
  h.host->add(project("p1", 2));
  h.host->add(project("p2", 10));
  h.enqueue("p1");
  h.enqueue("p2");
  // Cancelled after it was queued but before the worker ran: the task is still taken from the
  // queue and then dropped without a single event.
  h.host->with_workspace("p1", [](Workspace& ws) { ASSERT_TRUE(ws.cancel_translation(Lang::En).ok()); });
  h.on_call = [&](int call, const SlideText&) {
    // p1 never reaches the translator, so call 3 is slide 3 of p2.
    if (call != 3) return;
    h.host->open.at("p2").variants.at(Lang::En).job->cancel->store(
        true);  // the map is not locked during a slide
  };
  h.fail = {"body 2"};
  h.drain();
  EXPECT_TRUE(h.host->summary("p1").empty());
  const Strings p2 = h.host->summary("p2");
  // The load, 0/10, one line for each of the slides 1 to 3, and the result.
  ASSERT_EQ(p2.size(), 6u);
  EXPECT_EQ(p2[4], "running 3/10 eta 0 failed [2]");
  // The slide in progress is finished and kept, so slides 1 and 3 count as translated and slide 2
  // as failed. The cancel takes effect before slide 4.
  EXPECT_EQ(p2[5], "finished {\"translated\":2,\"failed\":[2],\"cancelled\":true,\"error\":null}");
  EXPECT_NE(h.host->english("p2").find("EN body 3"), std::string::npos);
  EXPECT_EQ(h.host->english("p2").find("EN body 4"), std::string::npos);
  EXPECT_FALSE(h.host->q.speed);
}

TEST(Worker, FailedStartEndsTheTaskAndTheNextTaskTriesAgain) {
  Harness h;
  h.host->add(project("p1", 1));
  h.host->add(project("p2", 1));
  // One error for two tasks: the start for p1 uses it up and the start for p2 succeeds.
  h.start_errors = {"llama-server not ready after 240 s"};
  h.enqueue("p1");
  h.enqueue("p2");
  h.drain();
  EXPECT_EQ(h.starts, 2);
  EXPECT_EQ(h.host->summary("p1"),
            (Strings{"loading",
                     "finished {\"translated\":0,\"failed\":[],\"cancelled\":false,\"error\":\"llama-server "
                     "not ready after 240 s\"}"}));
  // A second "loading" shows that the failed start left no server behind to reuse.
  EXPECT_EQ(h.host->summary("p2").front(), "loading");
  EXPECT_EQ(h.host->summary("p2").back(),
            "finished {\"translated\":1,\"failed\":[],\"cancelled\":false,\"error\":null}");
  EXPECT_FALSE(h.host->has_job("p1"));
}

TEST(Worker, SlideErrorsAndEditedSections) {
  Harness h;
  h.host->add(project("p1", 3));
  h.fail = {"body 1"};
  h.on_call = [&](int call, const SlideText&) {
    // Slide 1 fails but still counts as a call, so call 2 is slide 2.
    if (call != 2) return;  // the user edits slide 2 while it is translated
    auto& en = h.host->open.at("p1").variants.at(Lang::En).project;
    ASSERT_TRUE(en.update_story(2, "Mine.", std::nullopt).ok());
  };
  h.enqueue("p1");
  h.drain();
  // The edited slide 2 is in neither number: its translation was dropped in favour of the user's
  // text, and that is not a failure.
  EXPECT_EQ(h.host->summary("p1").back(),
            "finished {\"translated\":1,\"failed\":[1],\"cancelled\":false,\"error\":null}");
  const std::string en = h.host->english("p1");
  EXPECT_NE(en.find("Mine."), std::string::npos);
  EXPECT_NE(en.find("EN body 3"), std::string::npos);
  EXPECT_EQ(en.find("EN body 2"), std::string::npos);
  EXPECT_EQ(h.host->persisted, (Strings{"p1", "p1"}));  // slide 3 and the end
}

TEST(Worker, ClosedProjectOrReplacedJobStopsSilently) {
  struct Case {
    const char* name;
    std::function<void(FakeHost&)> change;
  };
  const Case cases[] = {
      {"closed", [](FakeHost& host) { host.open.erase("p1"); }},
      {"replaced",
       [](FakeHost& host) {
         Workspace& ws = host.open.at("p1");
         // Dropping the job and queueing again puts another job in its place, so the running task
         // holds the id of a job that is gone.
         ws.variants.at(Lang::En).job.reset();
         ASSERT_TRUE(ws.queue_translation(Lang::En).ok());
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Harness h;
    h.host->add(project("p1", 3));
    h.on_call = [&](int call, const SlideText&) {
      if (call == 1) c.change(*h.host);
    };
    h.enqueue("p1");
    h.drain();
    // The change happens during slide 1. Its result is thrown away, and there is neither a 1/3
    // line nor a final event, since the events would belong to a job that no longer exists.
    EXPECT_EQ(h.host->summary("p1"), (Strings{"loading", "running 0/3 eta 3 failed []"}));
    EXPECT_TRUE(h.host->persisted.empty());
  }
}

TEST(Worker, MeasuredSpeedScalesTheNextEstimate) {
  Harness h;
  const std::string body(758, 'x');  // with " N": 760 characters, 10.02 s per slide
  h.host->add(project("p1", 2, body));
  h.host->add(project("p2", 1, body));
  // Each slide takes twice its estimate on the clock, so the measured speed must come out as 2.
  h.on_call = [&](int, const SlideText& s) { h.clock += 2 * estimate(s.body); };
  h.enqueue("p1");
  h.drain();
  ASSERT_TRUE(h.host->q.speed);
  EXPECT_NEAR(*h.host->q.speed, 2.0, 1e-9);
  // No speed is known yet: two slides of 10.02 s make about 20.
  EXPECT_EQ(h.host->summary("p1")[1], "running 0/2 eta 20 failed []");
  // One slide is left, but the measured factor now applies: 10.02 times 2 is again about 20.
  EXPECT_EQ(h.host->summary("p1")[2], "running 1/2 eta 20 failed []");
  EXPECT_EQ(h.host->summary("p1")[3], "running 2/2 eta 0 failed []");
  h.enqueue("p2");
  h.drain();
  // A new worker runs this task, and the speed kept in the queue carries over. Without it, one
  // slide would show 10.
  EXPECT_EQ(h.host->summary("p2")[1], "running 0/1 eta 20 failed []");
}

TEST(Worker, ThreadStartFailureTakesTheTaskBack) {
  Harness h;
  h.host->add(project("p1", 1));
  WorkerHooks broken = h.hooks();
  broken.start_thread = [](std::function<void()>) { return false; };
  auto r = enqueue(h.host, h.host->task("p1"), broken);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "failed to spawn thread");
  // `enqueue` has to undo everything it set up: a running flag left on would make later tasks wait
  // for a worker that does not exist.
  EXPECT_FALSE(h.host->q.running);
  EXPECT_TRUE(h.host->q.pending.empty());
  EXPECT_FALSE(h.host->has_job("p1"));

  // The failed `enqueue` also removed the job, so a new one is needed before the task can be built
  // again.
  h.host->with_workspace("p1", [](Workspace& ws) { ASSERT_TRUE(ws.queue_translation(Lang::En).ok()); });
  h.enqueue("p1");
  h.drain();
  EXPECT_EQ(h.host->summary("p1").back(),
            "finished {\"translated\":1,\"failed\":[],\"cancelled\":false,\"error\":null}");
}

TEST(Worker, RealThreadHoldsTheModelSlotAndTakesALateTask) {
  Harness h;
  h.host->add(project("p1", 2));
  h.host->add(project("p2", 1));
  std::mutex m;
  std::condition_variable cv;
  bool inside = false;
  bool go = false;
  int threads = 0;
  // Declared ahead of `on_call`, which refers to it, and filled afterwards, because `h.hooks()` is
  // what the worker gets. Both are in place before the first `enqueue`.
  WorkerHooks hooks;
  h.on_call = [&](int call, const SlideText&) {
    if (call == 1) {
      std::unique_lock lock(m);
      inside = true;
      cv.notify_all();
      // Holds the worker inside slide 1, so the test can look at the model slot at a moment when
      // it is surely in use.
      cv.wait(lock, [&] { return go; });
    }
    if (call == 2) {  // queued while the last slide of the last task runs
      ASSERT_TRUE(enqueue(h.host, h.host->task("p2"), hooks).ok());
    }
  };
  hooks = h.hooks();
  hooks.start_thread = [&](std::function<void()> body) {
    ++threads;
    std::thread(std::move(body)).detach();
    return true;
  };
  ASSERT_TRUE(enqueue(h.host, h.host->task("p1"), hooks).ok());
  {
    std::unique_lock lock(m);
    ASSERT_TRUE(cv.wait_for(lock, 10s, [&] { return inside; }));
  }
  // With no time to wait, the slot can't be had while the worker is in the middle of a slide.
  EXPECT_FALSE(tavrel::translate::model_guard_within(0s));
  {
    std::lock_guard lock(m);
    go = true;
  }
  cv.notify_all();
  auto guard = tavrel::translate::model_guard_within(10s);
  const auto running = [&] {
    std::lock_guard lock(h.host->q.mutex);
    return h.host->q.running;
  };
  for (int i = 0; i < 3000 && running(); ++i) {
    // While the worker still runs, the guard is given back before the sleep, so the test does not
    // keep the slot from it. Each round ends with a new try, so a guard is normally held when the
    // loop is left.
    guard.reset();
    std::this_thread::sleep_for(10ms);
    guard = tavrel::translate::model_guard_within(10s);
  }
  ASSERT_TRUE(guard);
  guard.reset();
  // Polled separately, since the end of `running` alone does not tell that the translator has been
  // destroyed.
  for (int i = 0; i < 3000 && !*h.released; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(*h.released);
  // The late task was picked up by the same thread with the same server.
  EXPECT_EQ(threads, 1);
  EXPECT_EQ(h.starts, 1);
  EXPECT_EQ(h.host->summary("p2").back(),
            "finished {\"translated\":1,\"failed\":[],\"cancelled\":false,\"error\":null}");
}

TEST(Plan, ArithmeticAndJson) {
  struct Case {
    const char* name;
    std::vector<std::size_t> sizes;
    std::optional<double> speed;
    // The low and high end of the estimate in seconds. A known speed narrows the range: one slide
    // of 100 characters goes from 7 to 45 down to 9 to 20. With no slides the low end stays 5 even
    // at speed 3, so that part is not scaled.
    std::array<std::uint32_t, 2> want;
  };
  const Case cases[] = {
      {"one of 100", {100}, std::nullopt, {7, 45}},
      {"one of 100, speed 2", {100}, 2.0, {9, 20}},
      {"ten of 100", std::vector<std::size_t>(10, 100), std::nullopt, {26, 90}},
      {"ten of 100, speed 0.5", std::vector<std::size_t>(10, 100), 0.5, {14, 28}},
      {"none", {}, std::nullopt, {5, 40}},
      {"none, speed", {}, 3.0, {5, 15}},
  };
  const tvrl_base::Result<tavrel::translate::LlmPaths, std::string> found = tavrel::translate::LlmPaths{};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(plan(Lang::Ja, c.sizes, c.speed, 0, found).estimate_s, c.want);
  }
  const tvrl_base::Result<tavrel::translate::LlmPaths, std::string> missing =
      err(std::string("model not found: x"));
  // A missing model is reported with its reason, yet the counts and the estimate are still filled
  // in: 3 and 4 characters make 2 slides and 7 chars.
  EXPECT_EQ(tvrl_base::json::compact(to_json(plan(Lang::Ja, {3, 4}, std::nullopt, 2, missing))),
            "{\"lang\":\"ja\",\"slides\":2,\"chars\":7,\"available\":false,\"reason\":\"model not found: x\","
            "\"estimate_s\":[7,45],\"queued_before\":2}");
  EXPECT_EQ(tvrl_base::json::compact(to_json(plan(Lang::En, {}, std::nullopt, 0, found))),
            "{\"lang\":\"en\",\"slides\":0,\"chars\":0,\"available\":true,\"reason\":null,"
            "\"estimate_s\":[5,40],\"queued_before\":0}");

  Queue q;
  q.running = true;
  q.pending = {Task{"a", 1, Lang::En}, Task{"b", 2, Lang::Ja}};
  // The running task is not in `pending` and counts as one more: 1 + 2 = 3.
  EXPECT_EQ(queued_before(q), 3u);
}

}  // namespace
}  // namespace tavrel::translate
