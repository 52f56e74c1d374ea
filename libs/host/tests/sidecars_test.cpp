/*
 * Checks the helper lookup and the data folder rules against fake machines. Most tests build a
 * small tree in a temporary folder, wrap an environment map, an executable path and a system
 * folder into a Host, and compare the returned path with the expected one. The file checks still
 * run on the real file system, so the trees must exist while the executables need not. The last
 * test alone goes through the real process environment and the running executable.
 */
#include "tvrl_host/sidecars.hpp"

#include <gtest/gtest.h>
#include <fstream>
#include <map>
#include <sstream>
#include <utility>
#include <vector>

#include "tvrl_base/fs.hpp"

namespace {
namespace fs = std::filesystem;
using tavrel::sidecars::Helper;
using tavrel::sidecars::Host;

// Creates the parent folders as well, so a single call lays out a whole branch. The lookup tests
// only the kind of file, so the content is irrelevant and no execute permission is needed.
void touch(const fs::path& p) {
  fs::create_directories(p.parent_path());
  std::ofstream(p) << "x";
}

// A host over a fake environment and executable path, with the system folder
// pointed at a folder of the test's choosing.
Host fake_host(std::map<std::string, std::string> env, std::optional<fs::path> exe, fs::path system_bin) {
  Host host;
  // The lambda owns the map, so the Host stays usable after the caller's case data is gone. A name
  // that is absent reads as unset, while one mapped to an empty string reads as set but empty.
  host.env = [env = std::move(env)](const std::string& name) -> std::optional<std::string> {
    auto it = env.find(name);
    if (it == env.end()) return std::nullopt;
    return it->second;
  };
  host.executable = [exe]() { return exe; };
  host.system_bin = std::move(system_bin);
  return host;
}

// Gives each test its own temporary root, with at() turning a relative name into a path below it.
// Expected values are built with the same function, so they compare equal to the located paths.
class SidecarsTest : public ::testing::Test {
 protected:
  fs::path at(const std::string& rel) const { return root_.path() / rel; }
  tvrl_base::TempDir root_ = std::move(tvrl_base::TempDir::create("sidecars-").value());
};

// Ties the enum order to both tables: inserting or moving a helper in only one of the three places
// shifts an index and fails here.
TEST(SidecarsTables, DebugNamesAndVariablesByIndex) {
  const std::vector<std::pair<Helper, std::string>> expected = {
      {Helper::Soffice, "Soffice TVRL_SOFFICE"},
      {Helper::Chrome, "Chrome TVRL_CHROME"},
      {Helper::LlamaServer, "LlamaServer TVRL_LLAMA_SERVER"},
      {Helper::Ffmpeg, "Ffmpeg TVRL_FFMPEG"},
      {Helper::Pdfium, "Pdfium TVRL_PDFIUM"},
      {Helper::VoicevoxLibs, "VoicevoxLibs TVRL_VOICEVOX_LIBS"},
      {Helper::Fonts, "Fonts TVRL_FONTS_DIR"},
  };
  for (std::size_t i = 0; i < expected.size(); ++i) {
    // The list is written in enum order, so its position must equal the enum value; Ffmpeg, for
    // example, has to be 3.
    EXPECT_EQ(static_cast<std::size_t>(expected[i].first), i);
    std::ostringstream out;
    out << expected[i].first << " " << tavrel::sidecars::env_var(expected[i].first);
    EXPECT_EQ(out.str(), expected[i].second);
  }
}

// All cases share one tree, and each case picks its view of it through the executable path and the
// system folder. Adding a file here can therefore change the outcome of other cases.
TEST_F(SidecarsTest, LocateFollowsVariableThenLayoutThenSystem) {
  // Development layout under dev/, installed layout under inst/, system programs under sys/.
  touch(at("dev/sidecars/chrome/chrome-headless-shell"));
  touch(at("dev/sidecars/chrome/chrome"));
  // It sits at the first Ffmpeg candidate, so the lookup has to reject it by kind and go on to the
  // second.
  fs::create_directories(at("dev/sidecars/ffmpeg/bin/ffmpeg"));  // a folder: skipped
  touch(at("dev/sidecars/ffmpeg/ffmpeg"));
  touch(at("dev/sidecars/libreoffice/program/soffice"));
  touch(at("dev/sidecars/llama/llama-server"));
  touch(at("dev/pdfium/lib/libpdfium.so"));
  fs::create_directories(at("dev/voicevox-runtime/linux-x64"));  // no library inside
  fs::create_directories(at("dev/sidecars/fonts"));              // empty folder counts

  // This and the ffmpeg below sit where the development layout would look beside inst/bin/tavrel,
  // and would be found if the two layouts were mixed.
  touch(at("inst/bin/sidecars/chrome/chrome"));  // ignored in the installed layout
  touch(at("inst/bin/sidecars/ffmpeg/ffmpeg"));
  touch(at("inst/lib/tavrel/libreoffice/program/soffice"));
  // Makes inst/lib/tavrel pass as the VOICEVOX folder. The files in that folder also bring it into
  // being, which is what marks inst as installed.
  touch(at("inst/lib/tavrel/libvoicevox_core.so"));
  touch(at("inst/lib/tavrel/libpdfium.so"));
  fs::create_directories(at("inst/share/tavrel/fonts"));

  // The parent of sys and shell is the test root, which has no lib/chromium, so their first Chrome
  // candidate is missing. Only usr/bin has a matching usr/lib/chromium beside it, which lets the
  // cases tell the three Chrome candidates apart.
  touch(at("sys/chromium"));
  touch(at("shell/chromium"));
  touch(at("shell/chromium-headless-shell"));
  touch(at("usr/bin/chromium"));
  touch(at("usr/bin/chromium-headless-shell"));
  touch(at("usr/lib/chromium/chromium-headless-shell"));
  touch(at("sys/ffmpeg"));
  touch(at("sys/soffice"));
  touch(at("sys/llama-server"));  // no system candidate for these two
  touch(at("sys/libpdfium.so"));
  // Serves both as a system folder without programs and as an executable's folder without
  // sidecars.
  fs::create_directories(at("empty"));

  touch(at("vv/libvoicevox_core.so"));
  // The folder is named MacOS but its parent is not "lib/tavrel"-bearing: development layout.
  touch(at("mac/Contents/MacOS/sidecars/ffmpeg/ffmpeg"));

  // Neither executable is created, because only the path is used. For dev the lookup tests
  // lib/tavrel under the test root, which is absent, and so takes the development layout; for inst
  // it tests inst/lib/tavrel, which exists.
  const fs::path dev_exe = at("dev/tavrel");
  const fs::path inst_exe = at("inst/bin/tavrel");
  struct Case {
    const char* name;
    Helper helper;
    std::map<std::string, std::string> env;
    fs::path exe;
    const char* system;
    std::optional<fs::path> want;
  };
  // The variable cases expect paths that do not exist, or an empty path, even where the layout
  // holds a usable file: a set variable ends the lookup. The cases named "nothing" run from the
  // empty folder, so their result comes from the system step alone.
  const std::vector<Case> cases = {
      {"variable to a missing path",
       Helper::Ffmpeg,
       {{"TVRL_FFMPEG", "/no/such/ffmpeg"}},
       dev_exe,
       "sys",
       fs::path("/no/such/ffmpeg")},
      {"empty variable", Helper::Chrome, {{"TVRL_CHROME", ""}}, dev_exe, "sys", fs::path()},
      {"headless shell first",
       Helper::Chrome,
       {},
       dev_exe,
       "sys",
       at("dev/sidecars/chrome/chrome-headless-shell")},
      {"ffmpeg/bin/ffmpeg a folder", Helper::Ffmpeg, {}, dev_exe, "sys", at("dev/sidecars/ffmpeg/ffmpeg")},
      {"dev soffice", Helper::Soffice, {}, dev_exe, "empty", at("dev/sidecars/libreoffice/program/soffice")},
      {"dev llama", Helper::LlamaServer, {}, dev_exe, "empty", at("dev/sidecars/llama/llama-server")},
      {"dev pdfium beside exe", Helper::Pdfium, {}, dev_exe, "empty", at("dev/pdfium/lib/libpdfium.so")},
      {"dev voicevox without library", Helper::VoicevoxLibs, {}, dev_exe, "sys", std::nullopt},
      {"voicevox variable",
       Helper::VoicevoxLibs,
       {{"TVRL_VOICEVOX_LIBS", "/x"}},
       dev_exe,
       "sys",
       fs::path("/x")},
      {"dev empty fonts folder", Helper::Fonts, {}, dev_exe, "sys", at("dev/sidecars/fonts")},
      {"installed soffice",
       Helper::Soffice,
       {},
       inst_exe,
       "sys",
       at("inst/lib/tavrel/libreoffice/program/soffice")},
      {"installed ignores sidecars, then system", Helper::Chrome, {}, inst_exe, "sys", at("sys/chromium")},
      {"system headless shell before chromium",
       Helper::Chrome,
       {},
       inst_exe,
       "shell",
       at("shell/chromium-headless-shell")},
      {"Debian's headless shell binary before its wrapper",
       Helper::Chrome,
       {},
       inst_exe,
       "usr/bin",
       at("usr/lib/chromium/chromium-headless-shell")},
      {"installed ffmpeg missing, system", Helper::Ffmpeg, {}, inst_exe, "sys", at("sys/ffmpeg")},
      {"installed ffmpeg missing, no system", Helper::Ffmpeg, {}, inst_exe, "empty", std::nullopt},
      {"installed llama missing", Helper::LlamaServer, {}, inst_exe, "sys", std::nullopt},
      {"installed pdfium", Helper::Pdfium, {}, inst_exe, "empty", at("inst/lib/tavrel/libpdfium.so")},
      {"installed voicevox folder", Helper::VoicevoxLibs, {}, inst_exe, "empty", at("inst/lib/tavrel")},
      {"installed fonts", Helper::Fonts, {}, inst_exe, "empty", at("inst/share/tavrel/fonts")},
      {"nothing: system soffice", Helper::Soffice, {}, at("empty/tavrel"), "sys", at("sys/soffice")},
      {"nothing: no system llama", Helper::LlamaServer, {}, at("empty/tavrel"), "sys", std::nullopt},
      {"nothing: no system pdfium", Helper::Pdfium, {}, at("empty/tavrel"), "sys", std::nullopt},
      {"nothing: no system voicevox", Helper::VoicevoxLibs, {}, at("empty/tavrel"), "sys", std::nullopt},
      {"nothing: no system fonts", Helper::Fonts, {}, at("empty/tavrel"), "sys", std::nullopt},
      {"MacOS folder is the development layout",
       Helper::Ffmpeg,
       {},
       at("mac/Contents/MacOS/tavrel"),
       "empty",
       at("mac/Contents/MacOS/sidecars/ffmpeg/ffmpeg")},
  };
  for (const Case& c : cases) {
    // Adds the case name to a failure message, as all cases share the same expectation line.
    SCOPED_TRACE(c.name);
    Host host = fake_host(c.env, c.exe, at(c.system));
    EXPECT_EQ(tavrel::sidecars::locate(c.helper, host), c.want);
  }

  // A VOICEVOX folder counts only once a core library is inside.
  Host host = fake_host({}, dev_exe, at("sys"));
  // The folder was refused in the table above and is accepted now, though the layout is the same.
  // The .dll name also shows that library names are not filtered by platform.
  touch(at("dev/voicevox-runtime/linux-x64/voicevox_core.dll"));
  EXPECT_EQ(tavrel::sidecars::locate(Helper::VoicevoxLibs, host), at("dev/voicevox-runtime/linux-x64"));
}

// Without an executable path both layouts are skipped. Ffmpeg still reaches the system folder,
// while Fonts has no candidate there and gives nothing.
TEST_F(SidecarsTest, LocateWithoutExecutablePath) {
  touch(at("sys/ffmpeg"));
  Host host = fake_host({}, std::nullopt, at("sys"));
  EXPECT_EQ(tavrel::sidecars::locate(Helper::Ffmpeg, host), at("sys/ffmpeg"));
  EXPECT_EQ(tavrel::sidecars::locate(Helper::Fonts, host), std::nullopt);
}

TEST(SidecarsModelsDir, FromVariables) {
  struct Case {
    const char* name;
    std::map<std::string, std::string> env;
    std::optional<fs::path> models;
    std::optional<fs::path> user;
  };
  // Each case states both results, since the models folder normally hangs below the user folder
  // but TVRL_MODELS replaces it alone. In the relative TVRL_MODELS case there is a models folder
  // and no user folder.
  const std::vector<Case> cases = {
      {"TVRL_MODELS wins",
       {{"TVRL_MODELS", "/m"}, {"HOME", "/h"}},
       fs::path("/m"),
       fs::path("/h/.local/share/Tavrel")},
      {"TVRL_MODELS relative", {{"TVRL_MODELS", "rel/m"}}, fs::path("rel/m"), std::nullopt},
      {"absolute XDG_DATA_HOME",
       {{"XDG_DATA_HOME", "/x"}, {"HOME", "/h"}},
       fs::path("/x/Tavrel/models"),
       fs::path("/x/Tavrel")},
      {"relative XDG_DATA_HOME ignored",
       {{"XDG_DATA_HOME", "x"}, {"HOME", "/h"}},
       fs::path("/h/.local/share/Tavrel/models"),
       fs::path("/h/.local/share/Tavrel")},
      {"HOME only",
       {{"HOME", "/h"}},
       fs::path("/h/.local/share/Tavrel/models"),
       fs::path("/h/.local/share/Tavrel")},
      {"empty values are unset",
       {{"TVRL_MODELS", ""}, {"XDG_DATA_HOME", ""}, {"HOME", "/h"}},
       fs::path("/h/.local/share/Tavrel/models"),
       fs::path("/h/.local/share/Tavrel")},
      {"empty HOME", {{"HOME", ""}}, std::nullopt, std::nullopt},
      {"nothing set", {}, std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The executable and the system folder play no part in these two functions, so they are given
    // values that lead nowhere.
    Host host = fake_host(c.env, std::nullopt, "/nonexistent");
    EXPECT_EQ(tavrel::sidecars::models_dir(host), c.models);
    EXPECT_EQ(tavrel::sidecars::user_data_dir(host), c.user);
  }
}

// Covers the overloads without a Host. The variables belong to the whole process, so each is
// removed again after use to keep it from reaching other tests.
TEST(SidecarsSystem, ReadsTheProcessEnvironment) {
  ::setenv("TVRL_PDFIUM", "/from/env/libpdfium.so", 1);
  // The file need not exist, because a variable's value is returned unchecked.
  EXPECT_EQ(tavrel::sidecars::locate(Helper::Pdfium), fs::path("/from/env/libpdfium.so"));
  ::unsetenv("TVRL_PDFIUM");
  ::setenv("TVRL_MODELS", "/from/env/models", 1);
  EXPECT_EQ(tavrel::sidecars::models_dir(), fs::path("/from/env/models"));
  ::unsetenv("TVRL_MODELS");
  EXPECT_TRUE(Host::system().executable().has_value());
}

}  // namespace
