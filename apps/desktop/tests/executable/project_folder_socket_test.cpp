// An open project's folder changed on disk behind the application, through
// the executable's socket: moved while open, it opens at its new path in the
// same run; moved away and replaced (by another project or by a backup of
// itself), nothing is answered from or written over what now stands there.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include "tvrl_base/fs.hpp"
#include "tvrl_base/json.hpp"

#include "support/app_process.hpp"
#include "support/deck_builder.hpp"
#include "support/e2e.hpp"
#include "support/socket_project.hpp"

namespace tavrel {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using tavrel::testing::AppProcess;
using tavrel::testing::read_text;
using tavrel::testing::ShellClient;
using tvrl_base::json::Json;

// The folder's home and decks folder made; the application's variables.
std::vector<std::pair<std::string, std::string>> prepared(const fs::path& dir) {
  fs::create_directories(dir / "home");
  fs::create_directories(dir / "decks");
  return tavrel::testing::office_env(dir);
}

// One-slide decks "<name>.pptx" in a folder of their own, and the application.
struct Bench {
  tvrl_base::TempDir tmp = std::move(tvrl_base::TempDir::create("tvrl-folder-socket-").value());
  fs::path dir = tmp.path();
  AppProcess app{TVRL_TAVREL_EXE, prepared(dir)};
  ShellClient client;

  Bench() {
    EXPECT_TRUE(app.ok()) << app.stderr_text();
    if (app.ok()) client = app.client();
  }

  Json invoke_ok(const std::string& command, const Json& args) {
    auto [ok, answer] = client.invoke(command, args, 60s);
    EXPECT_TRUE(ok) << command << ": " << answer.dump();
    return answer;
  }
  Json invoke_err(const std::string& command, const Json& args) {
    auto [ok, answer] = client.invoke(command, args, 60s);
    EXPECT_FALSE(ok) << command << ": " << answer.dump();
    return answer;
  }

  // A created project of a one-slide deck, in `out`.
  Json create(const std::string& name, const fs::path& out) {
    tvrl_pptx::testing::DeckBuilder d;
    d.slide({tvrl_pptx::testing::shape(2, tvrl_pptx::testing::xfrm(0, 0, 100, 100), "", "Words of " + name),
             "", "", "", "", ""});
    const fs::path deck = dir / "decks" / (name + ".pptx");
    d.write(deck);
    return invoke_ok("project_create", {{"pptx_path", deck.string()}, {"output_dir", out.string()}});
  }

  // Slide 1 of the project's snapshot; an empty object, with a failure added, without one.
  Json slide_one(const std::string& id) {
    const Json snapshot = invoke_ok("ir_get", {{"project_id", id}});
    for (const Json& s : snapshot.value("slides", Json::array())) {
      if (s.value("slide", 0) == 1) return s;
    }
    ADD_FAILURE() << "no slide 1: " << snapshot.dump();
    return Json::object();
  }

  // Types the narration of slide 1 over its current text.
  void type(const std::string& id, const std::string& text) {
    const std::string hash = slide_one(id).value("section_hash", "");
    invoke_ok("ir_update_story", {{"project_id", id}, {"slide", 1}, {"text", text}, {"base_hash", hash}});
  }
};

Json not_found(const std::string& detail) {
  return Json{{"code", "E402"}, {"message_key", "error.project.not_found"}, {"detail", detail}};
}

// Opened, left open (the tab closed without Back), its folder moved: the new
// path opens with the text typed before the move, in the same run, whether or
// not the old path was tried first.
TEST(ProjectFolderSocket, AProjectMovedWhileOpenOpensAtItsNewPath) {
  for (const bool old_path_first : {true, false}) {
    SCOPED_TRACE(old_path_first ? "old path first" : "new path at once");
    Bench b;
    ASSERT_TRUE(b.app.ok());
    Json view = b.create("Moved", b.dir / "a");
    const std::string id = view["project_id"].get<std::string>();
    const fs::path old_root = view["project_path"].get<std::string>();
    b.type(id, "Typed before the move.");
    fs::create_directories(b.dir / "b");
    const fs::path new_root = b.dir / "b" / "Moved.tavpro";
    fs::rename(old_root, new_root);

    if (old_path_first) {
      Json refused = b.invoke_err("project_open", {{"project_path", old_root.string()}});
      EXPECT_EQ(refused["code"], "E402") << refused.dump();
      EXPECT_EQ(refused["message_key"], "error.project.not_found") << refused.dump();
    }
    Json opened = b.invoke_ok("project_open", {{"project_path", new_root.string()}});
    EXPECT_EQ(opened["project_id"], id);
    EXPECT_EQ(opened["project_path"], new_root.string());
    EXPECT_EQ(b.slide_one(id).value("body", ""), "Typed before the move.");
    // The project is this run's at its new path: edits land there, closing frees it.
    b.type(id, "Typed after the move.");
    EXPECT_NE(read_text(new_root / "ir" / "story.md").find("Typed after the move."), std::string::npos);
    EXPECT_EQ(b.invoke_ok("project_close", {{"project_id", id}}), Json(nullptr));
    EXPECT_FALSE(fs::exists(new_root / "lock"));
    EXPECT_EQ(b.app.stderr_text().find("failed to release project lock"), std::string::npos)
        << b.app.stderr_text();
  }
}

// The open project's folder moved away and something else copied to its path:
// another project, or a backup of itself taken before the last edit. The open
// project's id answers that its folder is gone and writes nothing there;
// opening the path opens what is on disk.
TEST(ProjectFolderSocket, AFolderReplacedOnDiskIsNotTheOpenProject) {
  for (const bool backup : {false, true}) {
    SCOPED_TRACE(backup ? "replaced by a backup of itself" : "replaced by another project");
    Bench b;
    ASSERT_TRUE(b.app.ok());
    Json a = b.create("Alpha", b.dir / "a");
    const std::string a_id = a["project_id"].get<std::string>();
    const fs::path root = a["project_path"].get<std::string>();
    b.type(a_id, "Alpha as it was backed up.");

    fs::path replacement;
    std::string expected_id;
    std::string expected_name;
    if (backup) {
      // Copied while open: its lock file names this very application.
      replacement = b.dir / "backup" / "Alpha.tavpro";
      fs::create_directories(replacement.parent_path());
      fs::copy(root, replacement, fs::copy_options::recursive);
      ASSERT_TRUE(fs::exists(replacement / "lock"));
      b.type(a_id, "Alpha after the backup.");
      expected_id = a_id;
      expected_name = "Alpha";
    } else {
      Json other = b.create("Beta", b.dir / "c");
      expected_id = other["project_id"].get<std::string>();
      expected_name = "Beta";
      b.invoke_ok("project_close", {{"project_id", expected_id}});
      replacement = other["project_path"].get<std::string>();
    }
    const std::string hash = b.slide_one(a_id).value("section_hash", "");

    const fs::path away = b.dir / "away" / "Alpha.tavpro";
    fs::create_directories(away.parent_path());
    fs::rename(root, away);
    fs::rename(replacement, root);
    const std::string story = read_text(root / "ir" / "story.md");
    const std::string meta = read_text(root / "project.json");

    // A save of the open project is refused and writes nothing into the folder now there.
    Json refused = b.invoke_err("ir_update_story", {{"project_id", a_id},
                                                    {"slide", 1},
                                                    {"text", "Alpha's text in the wrong folder."},
                                                    {"base_hash", hash}});
    EXPECT_EQ(refused, not_found("project folder is gone: " + root.string()));
    EXPECT_EQ(read_text(root / "ir" / "story.md"), story);
    EXPECT_EQ(read_text(root / "project.json"), meta);
    // The project that moved away keeps its files; its lock went with this run's handle.
    const char* last_typed = backup ? "Alpha after the backup." : "Alpha as it was backed up.";
    EXPECT_NE(read_text(away / "ir" / "story.md").find(last_typed), std::string::npos);
    EXPECT_FALSE(fs::exists(away / "lock"));
    // The old documents are not answered any more.
    EXPECT_EQ(b.invoke_err("ir_get", {{"project_id", a_id}}), not_found("project_id=" + a_id));

    Json opened = b.invoke_ok("project_open", {{"project_path", root.string()}});
    EXPECT_EQ(opened["project_id"], expected_id);
    EXPECT_EQ(opened["name"], expected_name);
    const std::string body = b.slide_one(expected_id).value("body", "");
    if (backup) {
      EXPECT_EQ(body, "Alpha as it was backed up.");
    } else {
      EXPECT_EQ(body.find("Alpha"), std::string::npos) << body;
    }
    EXPECT_EQ(read_text(root / "ir" / "story.md"), story);
  }
}

// project.json rewritten in place by another tool (half-written or emptied
// for a moment) or unreadable for a moment: the save in that moment is
// refused with an error naming the file, the project stays open, and once the
// file is whole again the next save goes through and reopening shows it.
TEST(ProjectFolderSocket, AProjectJsonUnreadableForAMomentClosesNothing) {
  enum class Moment { HalfWritten, Emptied, Unreadable };
  for (const Moment moment : {Moment::HalfWritten, Moment::Emptied, Moment::Unreadable}) {
    SCOPED_TRACE(static_cast<int>(moment));
    Bench b;
    ASSERT_TRUE(b.app.ok());
    Json view = b.create("Steady", b.dir / "a");
    const std::string id = view["project_id"].get<std::string>();
    const fs::path root = view["project_path"].get<std::string>();
    const fs::path meta_path = root / "project.json";
    b.type(id, "Typed before.");
    const std::string meta = read_text(meta_path);
    const std::string hash = b.slide_one(id).value("section_hash", "");

    std::string cause;
    switch (moment) {
      case Moment::HalfWritten:
        std::ofstream(meta_path, std::ios::binary | std::ios::trunc) << meta.substr(0, meta.size() / 2);
        cause = "JSON at " + meta_path.string() + ": ";
        break;
      case Moment::Emptied:
        std::ofstream(meta_path, std::ios::binary | std::ios::trunc).flush();
        cause = "JSON at " + meta_path.string() + ": ";
        break;
      case Moment::Unreadable:
        // Permission bits do not stop root; something that is not a file does.
        if (::geteuid() == 0) {
          fs::remove(meta_path);
          fs::create_directory(meta_path);
        } else {
          fs::permissions(meta_path, fs::perms::none);
        }
        cause = "I/O on " + meta_path.string() + ": ";
        break;
    }
    Json refused = b.invoke_err("ir_update_story", {{"project_id", id},
                                                    {"slide", 1},
                                                    {"text", "Typed in the moment."},
                                                    {"base_hash", hash}});
    EXPECT_EQ(refused["code"], "E701") << refused.dump();
    EXPECT_EQ(refused["message_key"], "error.project.io") << refused.dump();
    EXPECT_EQ(refused.value("detail", "").rfind(cause, 0), 0u) << refused.dump();
    // Still open: its documents answer, and nothing was written over the file.
    EXPECT_EQ(b.slide_one(id).value("body", ""), "Typed before.");
    EXPECT_NE(read_text(root / "ir" / "story.md").find("Typed before."), std::string::npos);

    if (fs::is_directory(meta_path)) fs::remove(meta_path);
    if (fs::exists(meta_path)) fs::permissions(meta_path, fs::perms::owner_read | fs::perms::owner_write);
    std::ofstream(meta_path, std::ios::binary | std::ios::trunc) << meta;
    b.type(id, "Typed after.");
    EXPECT_NE(read_text(root / "ir" / "story.md").find("Typed after."), std::string::npos);
    b.type(id, "Typed last.");
    EXPECT_EQ(read_text(meta_path), meta);

    EXPECT_EQ(b.invoke_ok("project_close", {{"project_id", id}}), Json(nullptr));
    Json opened = b.invoke_ok("project_open", {{"project_path", root.string()}});
    EXPECT_EQ(opened["project_id"], id);
    EXPECT_EQ(b.slide_one(id).value("body", ""), "Typed last.");
  }
}

}  // namespace
}  // namespace tavrel
