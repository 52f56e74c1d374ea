// Every lock holder of one project at once: two editors, translations served
// by the worker through the stand-in server, previews and slide voicing. A
// lock taken out of order would hang them; a watchdog ends the process then.
#include <gtest/gtest.h>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>
#include <vector>

#include "commands/export_commands.hpp"
#include "commands/voice_commands.hpp"
#include "support/edit_fixture.hpp"
#include "support/llama_standin.hpp"
#include "support/recording_handle.hpp"

namespace tavrel::commands {
namespace {

using namespace std::chrono_literals;
using tavrel::sidecars::testing::ScopedEnv;
using tvrl_base::json::Json;

// Ends the process when the test body does not finish in time.
class Watchdog {
 public:
  // Polls every 50 ms instead of sleeping through the limit, so a test that ends early is held up
  // by about one poll at most when the destructor joins.
  explicit Watchdog(std::chrono::seconds limit)
      : thread_([this, limit] {
          const auto deadline = std::chrono::steady_clock::now() + limit;
          while (!done_.load()) {
            if (std::chrono::steady_clock::now() > deadline) {
              std::fprintf(stderr,
                           "lock order test: still running after %lld s, a lock is held out of order\n",
                           static_cast<long long>(limit.count()));
              // _Exit runs no destructors and no exit handlers; those could wait for the very
              // locks that are stuck.
              std::_Exit(2);
            }
            std::this_thread::sleep_for(50ms);
          }
        }) {}
  ~Watchdog() {
    done_ = true;
    thread_.join();
  }

 private:
  // Must stay declared before thread_: members are initialized in this order, and the thread reads
  // the flag as soon as it starts.
  std::atomic<bool> done_{false};
  std::thread thread_;
};

// Reads both fields under one lock. An empty queue alone is not enough, since the last translation
// may already be taken from it and still be running.
bool idle(Shared& shared) {
  std::lock_guard lock(shared.translation.mutex);
  return !shared.translation.running && shared.translation.pending.empty();
}

TEST(LockOrder, EditsTranslationPreviewsAndVoicingOfOneProjectFinish) {
  auto tmp = std::move(tvrl_base::TempDir::create().value());
  tavrel::translate::testing::write_text(tmp.path() / "model.gguf", "model");
  // All 400 answers are alike, so it does not matter which request gets which one.
  Json script = Json::array();
  for (int i = 0; i < 400; ++i) script.push_back({{"content", R"({"title":"T","body":"Translated."})"}});
  tavrel::translate::testing::write_text(tmp.path() / "script.json", tvrl_base::json::compact(script));
  // Set before the state and the test's threads exist, because changing the environment while
  // other threads read it is a data race. TVRL_MODELS names a directory that is not created here.
  ScopedEnv env[] = {
      {"TVRL_LLAMA_SERVER", tavrel::translate::testing::standin_llama_server().string()},
      {"TVRL_LLM_MODEL", (tmp.path() / "model.gguf").string()},
      {"TVRL_STANDIN_SCRIPT", (tmp.path() / "script.json").string()},
      {"TVRL_STANDIN_LIFETIME_S", "60"},
      {"TVRL_STANDIN_LOG", std::nullopt},
      {"TVRL_MODELS", (tmp.path() / "no-models").string()},
      {"HOME", tmp.path().string()},
  };

  auto state = AppState::with_demo();
  auto handle = std::make_shared<tavrel::testing::RecordingHandle>();
  state.setup(handle);
  tavrel::testing::OpenProject project(state);
  const std::string id = project.id();
  // The limit has to exceed the waits below, 120 s for the rounds and 60 s for the last
  // translation, so that a merely slow run fails by its expectations and not by the process
  // ending.
  const Watchdog watchdog(240s);

  std::atomic<bool> stop{false};
  std::atomic<int> edits{0}, translations{0}, previews{0}, voicings{0};
  std::vector<std::thread> threads;
  for (int editor = 0; editor < 2; ++editor) {
    threads.emplace_back([&, editor] {
      for (int i = 0; !stop.load(); ++i) {
        // The editors start one slide apart, 1, 2, 3 against 2, 3, 1, and meet on the same slide
        // as their speeds drift.
        const auto slide = static_cast<std::uint32_t>(1 + (i + editor) % 3);
        auto r = ir_update_story(state, id, slide,
                                 "Editor " + std::to_string(editor) + " pass " + std::to_string(i) + ".",
                                 std::nullopt);
        EXPECT_TRUE(r.ok()) << r.error().text();
        auto got = ir_get(state, id, slide);
        EXPECT_TRUE(got.ok());
        ++edits;
      }
    });
  }
  threads.emplace_back([&] {
    while (!stop.load()) {
      auto added = ir_add_language(state, id, Lang::Ja, true);
      EXPECT_TRUE(added.ok()) << added.error().text();
      // The short pause lets the removal arrive while the translation may still be waiting or
      // running.
      std::this_thread::sleep_for(20ms);
      auto removed = ir_remove_language(state, id, Lang::Ja);
      EXPECT_TRUE(removed.ok()) << removed.error().text();
      ++translations;
    }
  });
  threads.emplace_back([&] {
    while (!stop.load()) {
      auto p = preview(state, id, 2, &slide_preview);
      EXPECT_TRUE(p.ok()) << p.error().text();
      ++previews;
    }
  });
  threads.emplace_back([&] {
    while (!stop.load()) {
      (void)project_synthesize(state, id, 1);  // no speech models here: it fails, after its locks
      ++voicings;
    }
  });
  // Every kind of lock holder gets through several rounds while the others run.
  const auto enough = [&] {
    return edits.load() > 10 && translations.load() > 2 && previews.load() > 2 && voicings.load() > 0;
  };
  // When this passes, the loop ends and the counts below report which kind of holder got stuck
  // behind.
  const auto deadline = std::chrono::steady_clock::now() + 120s;
  while (!enough() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(10ms);
  // Each thread finishes its current round before it looks at the flag, so no call is cut off
  // halfway.
  stop = true;
  for (auto& t : threads) t.join();
  EXPECT_GT(edits.load(), 10);
  EXPECT_GT(translations.load(), 2);
  EXPECT_GT(previews.load(), 2);
  EXPECT_GT(voicings.load(), 0);

  // The last translation ends; then the files hold the workspace's last texts.
  ASSERT_TRUE(ir_add_language(state, id, Lang::Ja, true).ok());
  // At most 6000 waits of 10 ms, about 60 s. The files are compared only after the worker is idle,
  // since a running translation could still change them.
  for (int i = 0; i < 6000 && !idle(*state); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(idle(*state));
  EXPECT_TRUE(project.files_match_workspace());
  EXPECT_FALSE(handle->payloads("translation:progress").empty());
}

}  // namespace
}  // namespace tavrel::commands
