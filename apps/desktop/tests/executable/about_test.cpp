/*
 * Checks where the licence folder is looked up, what the about view contains, and that the
 * application answers each expected command. The first test calls licenses_dir on small folder
 * trees; the others start the real executable and invoke commands through a client. The expected
 * characters come from the VOICEVOX table, but the component rows are written out here, so a
 * change to the component list has to be made in both places.
 */
#include "commands/about_commands.hpp"

#include <gtest/gtest.h>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "tvrl_base/fs.hpp"
#include "tvrl_voicevox/whitelist.hpp"

#include "support/app_process.hpp"
#include "support/command_table.hpp"

namespace tavrel::about {
namespace {

namespace fs = std::filesystem;
using tavrel::testing::AppProcess;
using tavrel::testing::Json;

// The lookup starts from the folder of the executable: first ../share/tavrel/licenses, then
// licenses beside it. Only a folder counts, so a plain file at either place gives no answer.
TEST(About, LicensesDirPrefersTheInstallLayout) {
  struct Case {
    const char* what;
    bool share;
    bool beside;
    // Puts a plain file at both places, not just under share.
    bool share_is_file;
    std::optional<std::string> answer;  // relative to the temporary folder
  };
  const Case cases[] = {
      {"install layout", true, false, false, "bin/../share/tavrel/licenses"},
      {"development layout", false, true, false, "bin/licenses"},
      {"both: the first", true, true, false, "bin/../share/tavrel/licenses"},
      {"neither", false, false, false, std::nullopt},
      {"a file where the folder should be", false, false, true, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto tmp = tvrl_base::TempDir::create("tvrl-about");
    ASSERT_TRUE(tmp.ok());
    const fs::path root = tmp->path();
    fs::create_directories(root / "bin");
    if (c.share) fs::create_directories(root / "share/tavrel/licenses");
    if (c.beside) fs::create_directories(root / "bin/licenses");
    if (c.share_is_file) {
      fs::create_directories(root / "share/tavrel");
      ASSERT_TRUE(tvrl_base::write_file_atomic(root / "share/tavrel/licenses", "x").ok());
      ASSERT_TRUE(tvrl_base::write_file_atomic(root / "bin/licenses", "x").ok());
    }
    // The executable itself is not created; the lookup works from its path alone.
    const auto got = licenses_dir(root / "bin" / "tavrel");
    if (c.answer) {
      // Compared as text, so the ".." has to stay in the answer unresolved.
      EXPECT_EQ(got, root.string() + "/" + *c.answer);
    } else {
      EXPECT_EQ(got, std::nullopt);
    }
  }
  EXPECT_EQ(licenses_dir("tavrel"), std::nullopt);  // no parent folder
}

TEST(About, ViewThroughTheSocket) {
  AppProcess app(TVRL_TAVREL_EXE);
  ASSERT_TRUE(app.ok()) << app.stderr_text();
  auto client = app.client();
  auto [ok, view] = client.invoke("about_view");
  ASSERT_TRUE(ok) << view.dump();

  std::vector<std::string> keys;
  for (const auto& [key, value] : view.items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"version", "voicevox", "components", "licenses_dir"}));
  EXPECT_EQ(view["version"], "1.1.0");

  // Built in the table's order, so the view must list the allowed characters in that order too.
  Json expected = Json::array();
  for (const tvrl_voicevox::Character& c : tvrl_voicevox::characters()) {
    if (!c.allowed) continue;
    EXPECT_EQ(c.credit, "VOICEVOX:" + c.name);
    expected.push_back(Json{{"name", c.name}, {"credit", c.credit}, {"terms_url", c.terms_url}});
  }
  // Two empty lists would also be equal, so an empty table must fail here.
  EXPECT_FALSE(expected.empty());
  EXPECT_EQ(view["voicevox"], expected);
  for (const tvrl_voicevox::Character& c : tvrl_voicevox::characters()) {
    if (c.allowed) continue;
    // The quotes are part of the search, so a name that is merely contained in a longer one does
    // not match.
    EXPECT_EQ(view["voicevox"].dump().find("\"" + c.name + "\""), std::string::npos) << c.name;
  }

  const std::vector<std::pair<std::string, std::string>> rows = {
      {"LibreOffice", "MPL-2.0"},
      {"Chromium (Chrome for Testing)", "BSD-3-Clause + third-party notices"},
      {"FFmpeg (LGPL build)", "LGPL-2.1-or-later"},
      {"PDFium", "BSD-3-Clause"},
      {"llama.cpp", "MIT"},
      {"Gemma 4 E4B", "Apache-2.0"},
      {"Kokoro-82M", "Apache-2.0"},
      {"ONNX Runtime", "MIT"},
      {"VOICEVOX CORE", "MIT"},
      {"VOICEVOX ONNX Runtime / voice models", "VOICEVOX terms of use"},
      {"jieba / pypinyin / cn2an / misaki (G2P data)", "MIT / Apache-2.0"},
      {"Noto Sans CJK", "OFL-1.1"},
      {"GTK 3 / WebKitGTK", "LGPL-2.1-or-later"},
      {"Preact / @preact/signals / CodeMirror", "MIT"},
  };
  // Fatal, because the loop below indexes the view by the rows listed here.
  ASSERT_EQ(view["components"].size(), rows.size());
  for (std::size_t i = 0; i < rows.size(); ++i) {
    SCOPED_TRACE(i + 1);
    const Json& row = view["components"][i];
    EXPECT_EQ(row["name"], rows[i].first);
    EXPECT_EQ(row["license"], rows[i].second);
    EXPECT_TRUE(row["url"].get<std::string>().starts_with("https://")) << row.dump();
  }

  // The executable under test has no installed share folder, so the development layout applies.
  // The canonical path resolves symbolic links before the comparison.
  const std::string beside = fs::canonical(TVRL_TAVREL_EXE).parent_path().string() + "/licenses";
  EXPECT_EQ(view["licenses_dir"], beside);
  // Shows that the folder was filled and not just created.
  EXPECT_TRUE(fs::exists(fs::path(beside) / "COMPONENTS.txt"));
}

TEST(About, EveryCommandHasABody) {
  AppProcess app(TVRL_TAVREL_EXE, {{"TVRL_UPDATE_ENDPOINT", ""}});
  ASSERT_TRUE(app.ok()) << app.stderr_text();
  auto client = app.client();
  for (const tavrel::testing::ExpectedCommand& row : tavrel::testing::kExpectedCommands) {
    SCOPED_TRACE(std::string(row.name));
    // The first run would download every pack: asked only to record going on, which it
    // does not do without a failed run.
    const Json args = row.name == "models_first_run" ? Json{{"proceed", true}} : Json::object();
    auto [ok, value] = client.invoke(std::string(row.name), args, std::chrono::seconds(60));
    // Most commands get no arguments here, so an error such as a missing key is fine: it shows
    // that a body ran. What must not come back is silence or the answer for an unknown command.
    if (ok) continue;
    EXPECT_NE(value, Json("no answer"));
    EXPECT_NE(value, Json("Command " + std::string(row.name) + " not found"));
  }
}

}  // namespace
}  // namespace tavrel::about
