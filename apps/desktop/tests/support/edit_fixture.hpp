// In-process fixtures of the document and language command tests: a
// dispatcher over a state with the demo, calls answered as JSON, and an
// open project of a generated deck registered in that state.
#pragma once

#include <gtest/gtest.h>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "tvrl_base/fs.hpp"
#include "tvrl_binder/model_enums.hpp"
#include "tvrl_project/store.hpp"

#include "commands/commands.hpp"
#include "commands/edit_commands.hpp"
#include "commands/language_commands.hpp"
#include "commands/project_commands.hpp"
#include "shell/shell_server.hpp"
#include "state/app_state.hpp"
#include "state/runtime.hpp"
#include "support/deck_builder.hpp"
#include "support/llama_standin.hpp"

namespace tavrel::testing {

using tvrl_base::json::Json;

// Changes the working directory for the scope.
class ScopedCwd {
 public:
  explicit ScopedCwd(const std::filesystem::path& to) : old_(std::filesystem::current_path()) {
    std::filesystem::current_path(to);
  }
  ~ScopedCwd() { std::filesystem::current_path(old_); }
  ScopedCwd(const ScopedCwd&) = delete;
  ScopedCwd& operator=(const ScopedCwd&) = delete;

 private:
  std::filesystem::path old_;
};

// One answer: ok and its value, or the rejection (text or error record).
struct Reply {
  bool ok = false;
  Json value;
};

// The command rows bound over one state; `call` dispatches as the shell does
// (inline, task or blocking) and waits for the answer.
class Commands {
 public:
  explicit Commands(commands::AppState state, commands::SlidePreview preview = default_preview())
      : state_(std::move(state)), dispatcher_(dispatcher_of(runtime_, state_, std::move(preview))) {}

  // A preview straight from the active document, with subtitles and no audio.
  static commands::SlidePreview default_preview() {
    return [](const commands::AppState& s, std::string_view id,
              std::uint32_t slide) -> commands::AppResult<ir::Preview> {
      std::lock_guard<std::mutex> lock(s->workspaces_mutex);
      auto it = s->workspaces.find(std::string(id));
      if (it == s->workspaces.end()) return tvrl_base::err(commands::project_not_found(id));
      return it->second.active_variant().project.preview_with(slide, true, std::nullopt);
    };
  }

  Reply call(const std::string& command, Json args = Json::object()) {
    std::mutex m;
    std::condition_variable cv;
    std::string frame;
    shell::Request r;
    r.command = command;
    // As the shell reads it: numbers from text, so 1 is unsigned.
    r.args = tvrl_base::json::parse(tvrl_base::json::compact(args)).value().value;
    r.answer = shell::Answer(1, command, [&](std::string f) {
      std::lock_guard lock(m);
      frame = std::move(f);
      cv.notify_all();
    });
    EXPECT_TRUE(dispatcher_.dispatch(r)) << command;
    r.answer = {};
    std::unique_lock lock(m);
    EXPECT_TRUE(cv.wait_for(lock, std::chrono::seconds(60), [&] { return !frame.empty(); })) << command;
    auto doc = tvrl_base::json::parse(frame);
    if (!doc) return {};
    if (doc->value.contains("ok")) return {true, doc->value["ok"]};
    return {false, doc->value["err"]};
  }

  const commands::AppState& state() const { return state_; }

 private:
  // The dispatcher of the edit and language rows.
  static commands::Dispatcher dispatcher_of(runtime::Runtime& runtime, const commands::AppState& state,
                                            commands::SlidePreview preview) {
    commands::CommandRows rows = commands::edit_rows(state, std::move(preview));
    for (commands::CommandRow& row : commands::language_rows(state)) rows.push_back(std::move(row));
    auto made = commands::Dispatcher::create(runtime, std::move(rows));
    EXPECT_TRUE(made.ok()) << made.error();
    return std::move(made).value();
  }

  commands::AppState state_;
  runtime::Runtime runtime_;
  commands::Dispatcher dispatcher_;
};

// "---" front matter and a body for one slide of an English script.
inline std::string section(std::uint32_t slide, const std::string& body) {
  return "---\nslide: " + std::to_string(slide) + "\ntitle: T" + std::to_string(slide) +
         "\nvoice_style: warm\nlang: en\n---\n" + body + "\n\n";
}

// A project of a generated deck of `slides` slides with an English script,
// registered in the state.
class OpenProject {
 public:
  OpenProject(const commands::AppState& state, std::uint32_t slides = 3) : state_(state) {
    namespace t = tvrl_pptx::testing;
    t::DeckBuilder d;
    for (std::uint32_t i = 1; i <= slides; ++i) {
      const std::string n = std::to_string(i);
      d.slide(
          {t::shape(2, t::xfrm(457200, 274638, 8229600, 1143000), "<p:ph type=\"title\"/>", "Heading " + n) +
               t::shape(3, t::xfrm(457200, 1600200, 8229600, 4525963), "", "Revenue grew in region " + n),
           "", "", "", "", ""});
    }
    d.write(tmp_.path() / "deck.pptx");
    auto made = tvrl_project::store::ProjectStore::create(tmp_.path() / "deck.pptx", tmp_.path());
    EXPECT_TRUE(made.ok()) << made.error().display();
    tvrl_project::store::ProjectStore store = std::move(made).value();
    store.meta().settings.lang = tvrl_binder::story::Lang::En;
    EXPECT_TRUE(store.write_meta().ok());
    std::string story;
    for (std::uint32_t i = 1; i <= slides; ++i)
      story += section(i, "Narration of slide " + std::to_string(i) + ".");
    EXPECT_TRUE(store.write_story(tvrl_binder::story::Lang::En, story).ok());
    root_ = store.root();
    auto view = commands::project_commands::register_project(state_, std::move(store));
    EXPECT_TRUE(view.ok()) << view.error().text();
    if (view) id_ = view->project_id;
  }

  // Closed before its folder goes (the project may have been opened again under the same id).
  ~OpenProject() { (void)commands::project_commands::project_close(state_, id_); }
  OpenProject(const OpenProject&) = delete;
  OpenProject& operator=(const OpenProject&) = delete;

  const std::string& id() const { return id_; }
  const std::filesystem::path& root() const { return root_; }

  // The workspace's script and storyboard texts of every language, and
  // whether the files on disk hold exactly those.
  ::testing::AssertionResult files_match_workspace() const {
    std::vector<std::pair<std::filesystem::path, std::string>> expected;
    {
      std::lock_guard<std::mutex> lock(state_->workspaces_mutex);
      const auto& ws = state_->workspaces.at(id_);
      for (const auto& [lang, variant] : ws.variants) {
        const std::string code(tvrl_binder::wire_name(lang));
        const std::string story_name = lang == ws.primary ? "story.md" : "story." + code + ".md";
        expected.emplace_back(root_ / "ir" / story_name, variant.project.story_md());
        expected.emplace_back(root_ / "storyboard" / code / "storyboard.yaml",
                              variant.project.storyboard().to_yaml());
      }
    }
    for (const auto& [path, text] : expected) {
      auto on_disk = tvrl_base::read_file(path);
      if (!on_disk) return ::testing::AssertionFailure() << path << " unreadable";
      if (*on_disk != text) return ::testing::AssertionFailure() << path << " differs from the workspace";
    }
    return ::testing::AssertionSuccess();
  }

 private:
  commands::AppState state_;
  tvrl_base::TempDir tmp_ = std::move(tvrl_base::TempDir::create().value());
  std::filesystem::path root_;
  std::string id_;
};

}  // namespace tavrel::testing
