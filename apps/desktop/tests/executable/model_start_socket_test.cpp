// Closing a project while its language-model server is still loading (the
// stand-in answers 503 to every readiness check) through the executable's
// socket: the close ends the drafting run or the translation at once, the
// server it started is gone, and nothing more is told of the closed project.
// Generation needs an imported deck: the real office converter and PDFium.
#include <gtest/gtest.h>
#include <sys/types.h>
#include <chrono>
#include <filesystem>
#include <functional>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "tvrl_base/fs.hpp"
#include "tvrl_base/json.hpp"

#include "render_decks.hpp"
#include "support/app_process.hpp"
#include "support/deck_builder.hpp"
#include "support/e2e.hpp"
#include "support/llama_standin.hpp"
#include "support/socket_project.hpp"

namespace tavrel {
namespace {

namespace fs = std::filesystem;
namespace t = tvrl_pptx::testing;
using namespace std::chrono_literals;
using tavrel::testing::AppProcess;
using tavrel::testing::ShellClient;
using tavrel::translate::testing::process_gone;
using tavrel::translate::testing::read_log;
using tavrel::translate::testing::requests_to;
using tavrel::translate::testing::write_text;
using tvrl_base::json::Json;
using Clock = std::chrono::steady_clock;

long whole_ms(Clock::duration d) {
  return static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
}

// Polls the condition until it holds or the limit has passed; whether it held.
bool within(std::chrono::milliseconds limit, const std::function<bool()>& condition) {
  const auto deadline = Clock::now() + limit;
  while (!condition()) {
    if (Clock::now() >= deadline) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

// A two-slide deck, a three-slide deck made by the office converter, and the
// stand-in server's files; the server never becomes ready.
struct Folder {
  tvrl_base::TempDir tmp = std::move(tvrl_base::TempDir::create("tvrl-model-start-").value());
  fs::path dir = tmp.path();
  fs::path log = dir / "standin.jsonl";
  std::string made;

  Folder() {
    fs::create_directories(dir / "home");
    made = render_decks::make_pptx(
        dir, {{"Review", render_decks::fodp(25.4, 14.2875,
                                            {{"Quarterly results", "Revenue grew in every region"},
                                             {"Costs and margins", "Costs fell while margins rose"},
                                             {"Outlook", "We expect steady growth next year"}})}});
    t::DeckBuilder d;
    for (int i = 1; i <= 2; ++i) {
      d.slide({t::shape(2, t::xfrm(457200, 274638, 8229600, 1143000), "<p:ph type=\"title\"/>",
                        "Heading " + std::to_string(i)),
               "", "", "", "", ""});
    }
    d.write(dir / "Small.pptx");
    write_text(dir / "gemma-4-E4B-it-Q4_0.gguf", "model");
    write_text(dir / "mmproj.gguf", "projector");
  }

  std::vector<std::pair<std::string, std::string>> env() const {
    auto out = tavrel::testing::office_env(dir);
    out.emplace_back("TVRL_LLAMA_SERVER", tavrel::translate::testing::standin_llama_server().string());
    out.emplace_back("TVRL_LLM_MODEL", (dir / "gemma-4-E4B-it-Q4_0.gguf").string());
    out.emplace_back("TVRL_MMPROJ", (dir / "mmproj.gguf").string());
    out.emplace_back("TVRL_STANDIN_LOG", log.string());
    out.emplace_back("TVRL_STANDIN_UNHEALTHY_MS", "600000");
    out.emplace_back("TVRL_STANDIN_LIFETIME_S", "300");
    return out;
  }

  // The pid of the one server the stand-in log saw start, once it has answered a readiness check.
  pid_t loading_server() const {
    if (!within(120s, [&] { return !requests_to(log, "/health").empty(); })) return 0;
    std::vector<pid_t> pids;
    for (const Json& line : read_log(log)) {
      if (line.contains("pid")) pids.push_back(static_cast<pid_t>(line["pid"].get<long>()));
    }
    EXPECT_EQ(pids.size(), 1u);
    return pids.empty() ? 0 : pids.front();
  }
};

// Closes the project, expecting the answer within 2 s.
void close_quickly(ShellClient& client, const std::string& id) {
  const auto sent = Clock::now();
  auto [closed, nothing] = client.invoke("project_close", {{"project_id", id}}, 60s);
  const auto took = Clock::now() - sent;
  EXPECT_TRUE(closed) << nothing.dump();
  EXPECT_LT(took, 2s) << "the close was answered after " << whole_ms(took) << " ms";
}

class ModelStart : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(tavrel::testing::installed({"/usr/bin/soffice"}));
    ASSERT_EQ(f.made, "");
  }
  Folder f;
};

TEST_F(ModelStart, ClosingWhileTheDraftingModelLoadsEndsTheRunAndItsServer) {
  AppProcess app(TVRL_TAVREL_EXE, f.env());
  ASSERT_TRUE(app.ok()) << app.stderr_text();
  ShellClient runner = app.client();
  ShellClient closer = app.client();
  auto made = tavrel::testing::create_and_import(closer, f.dir / "Review.pptx", f.dir / "out");
  ASSERT_TRUE(made);
  ShellClient watcher = app.client();

  auto generating = std::async(std::launch::async, [&] {
    return runner.invoke("project_generate", {{"project_id", made->id}}, 600s);
  });
  const pid_t server = f.loading_server();
  ASSERT_NE(server, 0) << "the server did not start";
  close_quickly(closer, made->id);
  const auto closed_at = Clock::now();
  if (generating.wait_for(10s) != std::future_status::ready) {
    ADD_FAILURE() << "project_generate still runs 10 s after the close";
    (void)app.terminate(20s);
    return;
  }
  // Stopped by the close: cancelled, not a project that was never there.
  auto [generated, answer] = generating.get();
  EXPECT_FALSE(generated) << answer.dump();
  EXPECT_EQ(answer.value("code", ""), "E505") << answer.dump();
  EXPECT_EQ(answer.value("message_key", ""), "error.project.generation_cancelled") << answer.dump();
  EXPECT_EQ(answer.value("detail", "-"), "") << answer.dump();
  EXPECT_TRUE(within(5s, [&] { return process_gone(server); }))
      << "the server lives on " << whole_ms(Clock::now() - closed_at) << " ms after the close";
  // The run ended before its first step: no progress of the closed project, then or later.
  EXPECT_FALSE(watcher.next_event("project:progress", 3s).has_value());
  EXPECT_FALSE(runner.next_event("project:progress", 100ms).has_value());
  EXPECT_EQ(requests_to(f.log, "/completion").size(), 0u);
}

TEST_F(ModelStart, ClosingWhileTheTranslationModelLoadsEndsTheTranslationAndItsServer) {
  AppProcess app(TVRL_TAVREL_EXE, f.env());
  ASSERT_TRUE(app.ok()) << app.stderr_text();
  ShellClient c = app.client();
  auto [created, view] = c.invoke(
      "project_create",
      {{"pptx_path", (f.dir / "Small.pptx").string()}, {"output_dir", (f.dir / "out").string()}}, 60s);
  ASSERT_TRUE(created) << view.dump();
  const std::string id = view["project_id"];
  for (int s = 1; s <= 2; ++s) {
    auto [edited, answer] =
        c.invoke("ir_update_story", {{"project_id", id}, {"slide", s}, {"text", "Narration."}});
    ASSERT_TRUE(edited) << answer.dump();
  }
  auto [added, languages] =
      c.invoke("ir_add_language", {{"project_id", id}, {"lang", "ja"}, {"translate", true}});
  ASSERT_TRUE(added) << languages.dump();
  const pid_t server = f.loading_server();
  ASSERT_NE(server, 0) << "the server did not start";
  close_quickly(c, id);
  const auto closed_at = Clock::now();
  EXPECT_TRUE(within(5s, [&] { return process_gone(server); }))
      << "the server lives on " << whole_ms(Clock::now() - closed_at) << " ms after the close";

  // What was told while the project was open: the load, at most its cancelled end; no translation.
  std::vector<std::string> seen;
  while (auto e = c.next_event("translation:progress", 3s)) {
    const Json& finished = (*e)["finished"];
    std::string state = "<no job>";
    for (const Json& lang : (*e)["languages"]) {
      if (lang["lang"] == "ja" && lang["job"].is_object()) state = lang["job"]["state"].get<std::string>();
    }
    seen.push_back(finished.is_null() ? state : "finished " + tvrl_base::json::compact(finished));
  }
  ASSERT_FALSE(seen.empty());
  EXPECT_EQ(seen.front(), "loading");
  for (std::size_t i = 1; i < seen.size(); ++i) {
    EXPECT_EQ(seen[i], R"(finished {"translated":0,"failed":[],"cancelled":true,"error":null})");
  }
  EXPECT_LE(seen.size(), 2u);
  EXPECT_EQ(requests_to(f.log, "/completion").size(), 0u);
}

}  // namespace
}  // namespace tavrel
