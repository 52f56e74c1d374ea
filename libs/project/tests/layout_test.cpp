/*
 * Checks where a project's files live under its root, which folders are created up front, and how
 * project errors are rendered for users. The path test compares getters with literal paths, the
 * two ensure tests inspect real temporary folders, and the last test runs a table of errors
 * through display, app_code and message_key.
 */
#include "tvrl_project/layout.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "tvrl_base/fs.hpp"

namespace tvrl_project::layout {
namespace {

namespace fs = std::filesystem;
using error::ProjectError;

// The story file carries a language suffix only when the language is not the primary one: En with
// primary En gives story.md, while En with primary Ja gives story.en.md. Storyboard, audio and
// timeline paths put the language in a folder instead.
TEST(Layout, PerLanguagePaths) {
  const Layout l("/p");
  struct Case {
    Lang lang;
    Lang primary;
    const char* story;
  };
  const Case cases[] = {
      {Lang::Zh, Lang::Zh, "/p/ir/story.md"},     {Lang::En, Lang::En, "/p/ir/story.md"},
      {Lang::En, Lang::Ja, "/p/ir/story.en.md"},  {Lang::Zh, Lang::Ja, "/p/ir/story.zh.md"},
      {Lang::Ja, Lang::Zh, "/p/ir/story.ja.md"},
  };
  for (const auto& c : cases) EXPECT_EQ(l.story(c.lang, c.primary), fs::path(c.story));
  EXPECT_EQ(l.storyboard(Lang::Ja), fs::path("/p/storyboard/ja/storyboard.yaml"));
  // Slide numbers are padded to at least three digits and never cut: 1 becomes 001, 123 stays as
  // it is and 1000 widens to four.
  EXPECT_EQ(l.slide_audio(Lang::En, 1), fs::path("/p/cache/audio/en/slide_001.wav"));
  EXPECT_EQ(l.slide_timeline(Lang::En, 1), fs::path("/p/cache/timeline/en/slide_001.json"));
  EXPECT_EQ(l.slide_audio(Lang::Zh, 1000), fs::path("/p/cache/audio/zh/slide_1000.wav"));
  EXPECT_EQ(l.slide_audio(Lang::Zh, 123), fs::path("/p/cache/audio/zh/slide_123.wav"));
  EXPECT_EQ(l.original_pptx(), fs::path("/p/source/original.pptx"));
  EXPECT_EQ(l.geometry_json(), fs::path("/p/source/geometry.json"));
  EXPECT_EQ(l.geometry_rev(), fs::path("/p/source/geometry.rev"));
}

TEST(Layout, EnsureMakesOnlyTheFixedFolders) {
  auto tmp = tvrl_base::TempDir::create();
  ASSERT_TRUE(tmp.ok());
  const Layout l(tmp->path() / "x.tavpro");
  ASSERT_TRUE(l.ensure().ok());
  for (const char* d : {"source", "source/slides_png", "ir", "thumbs", "cache"}) {
    EXPECT_TRUE(fs::is_directory(l.root() / d)) << d;
  }
  // Folders below the fixed ones, such as storyboard or the language folders in cache, must not
  // exist yet, so ensure cannot be relied on to have made them.
  EXPECT_FALSE(fs::exists(l.root() / "storyboard"));
  EXPECT_TRUE(fs::is_empty(l.root() / "cache"));
  ASSERT_TRUE(l.ensure().ok());  // again: unchanged
}

TEST(Layout, EnsureStopsAtAFileInTheWay) {
  auto tmp = tvrl_base::TempDir::create();
  ASSERT_TRUE(tmp.ok());
  const Layout l(tmp->path());
  // A plain file takes the name of a folder that ensure has to make. The error must name that
  // exact path.
  std::ofstream(tmp->path() / "thumbs") << "x";
  auto r = l.ensure();
  ASSERT_FALSE(r.ok());
  const auto* io = r.error().get<error::Io>();
  ASSERT_NE(io, nullptr);
  EXPECT_EQ(io->path, tmp->path() / "thumbs");
  // Folders made before the failure stay, and cache, which comes after thumbs, is not attempted.
  // There is no rollback.
  EXPECT_TRUE(fs::is_directory(tmp->path() / "source/slides_png"));
  EXPECT_TRUE(fs::is_directory(tmp->path() / "ir"));
  EXPECT_FALSE(fs::exists(tmp->path() / "cache"));
}

// One code can map to several keys: E402 covers both not_found and invalid. An import failure
// passes on the code of the PPTX error, E101 here, and its key depends on the detail text: "the
// deck has no slides" selects no_slides, while "no slides" stays import_failed. A path byte that
// is not valid UTF-8 shows up as U+FFFD in the message.
TEST(ProjectError, MessagesAndShellMapping) {
  struct Case {
    ProjectError e;
    const char* message;
    const char* code;
    const char* key;
  };
  const Case cases[] = {
      {ProjectError::locked("/p/lock", "pid 7 is running"),
       "another instance holds the project lock: /p/lock (pid 7 is running)", "E702", "error.project.locked"},
      {ProjectError::not_found("/p/project.json"), "project not found: /p/project.json", "E402",
       "error.project.not_found"},
      {ProjectError::unsupported_schema("1.1", "1.0"), "unsupported project schema 1.1, expected 1.0", "E402",
       "error.project.invalid"},
      {ProjectError::invalid("/p", "project directory already exists"),
       "invalid project at /p: project directory already exists", "E402", "error.project.invalid"},
      {ProjectError::illegal_transition("created", "created"), "illegal project state transition created -> created",
       "E702", "error.project.state"},
      {ProjectError::hardware("RAM: x"), "hardware probe failed: RAM: x", "E701", "error.project.hardware"},
      {ProjectError::io_other("/p/a", "boom"), "I/O on /p/a: boom", "E701", "error.project.io"},
      {ProjectError::json("/p/project.json", "bad"), "JSON at /p/project.json: bad", "E701", "error.project.io"},
      {ProjectError::yaml("/p/s.yaml", "bad"), "YAML at /p/s.yaml: bad", "E701", "error.project.io"},
      {ProjectError::import(tvrl_pptx::error::PptxError::corrupt("no slides")),
       "PPTX import failed: E101 corrupt or unsupported pptx: no slides", "E101", "error.project.import_failed"},
      {ProjectError::import(tvrl_pptx::error::PptxError::corrupt("the deck has no slides")),
       "PPTX import failed: E101 corrupt or unsupported pptx: the deck has no slides", "E101",
       "error.project.no_slides"},
      {ProjectError::invalid(fs::path("/p/\xFF"), "r"), "invalid project at /p/\xEF\xBF\xBD: r", "E402",
       "error.project.invalid"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.e.display(), c.message);
    EXPECT_EQ(c.e.app_code(), c.code) << c.message;
    EXPECT_EQ(c.e.message_key(), c.key) << c.message;
  }
  // Searching backwards from position 0 makes this a prefix check, so text after the system's
  // ENOENT wording does not matter.
  EXPECT_EQ(ProjectError::io("/p/a", ENOENT).display().rfind("I/O on /p/a: No such file or directory", 0), 0u);
}

}  // namespace
}  // namespace tvrl_project::layout
