// The desktop services through the socket of the headless executable.
#include "commands/desktop_services.hpp"

#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tvrl_base/fs.hpp"
#include "tvrl_base/unicode.hpp"

#include "support/app_process.hpp"

namespace tavrel::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A file that is missing or can't be opened gives an empty string, not a failure.
// RecordingOpener::calls needs this while the log does not exist yet, and children_of needs it
// when a process ends between the listing and the read.
std::string read_text(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// Replaces earlier content. The stream closes on return, so the text is on file before a started
// program reads or runs it.
void write_text(const fs::path& p, const std::string& text) {
  std::ofstream out(p, std::ios::binary);
  out << text;
}

// Expected records are compared through dump(), so an extra, missing or differently worded field
// fails the test as well as a wrong code.
Json error_record(const std::string& code, const std::string& key, const std::string& detail) {
  return Json{{"code", code}, {"message_key", key}, {"detail", detail}};
}

// The tests that use it declare it before their AppProcess. Locals are destroyed in reverse order,
// so the folder's owner outlives the application that works in it.
struct Scratch {
  Scratch() {
    auto made = tvrl_base::TempDir::create("tvrl-services");
    // EXPECT, because the ASSERT macros return from the enclosing function in a way a constructor
    // does not allow.
    EXPECT_TRUE(made.ok());
    dir.emplace(std::move(*made));
  }
  fs::path path() const { return dir->path(); }
  std::optional<tvrl_base::TempDir> dir;
};

TEST(DesktopServices, PickPathReadsItsArguments) {
  AppProcess app(TVRL_TAVREL_EXE);
  ASSERT_TRUE(app.ok()) << app.stderr_text();
  ShellClient client = app.client();

  // A kind may be its bare name or an object with that name as the single key and null as its
  // value.
  for (const Json& kind :
       {Json("pptx"), Json("project"), Json("directory"), Json("mp4"), Json{{"mp4", nullptr}}}) {
    SCOPED_TRACE(kind.dump());
    auto [ok, value] = client.invoke("ui_pick_path", {{"kind", kind}, {"title", "x"}});
    EXPECT_TRUE(ok) << value.dump();
    EXPECT_TRUE(value.is_null()) << value.dump();  // headless: cancelled at once
  }
  const std::string prefix = "invalid args `kind` for command `ui_pick_path`: ";
  // The near misses of the two accepted forms: wrong case, a value other than null, two keys, no
  // key, and types that are neither string nor object.
  for (const Json& kind : {Json("PPTX"), Json{{"mp4", 1}}, Json{{"mp4", nullptr}, {"pptx", nullptr}},
                           Json::object(), Json(3), Json::array({"mp4"})}) {
    SCOPED_TRACE(kind.dump());
    auto [ok, value] = client.invoke("ui_pick_path", {{"kind", kind}, {"title", "x"}});
    EXPECT_FALSE(ok);
    ASSERT_TRUE(value.is_string()) << value.dump();
    // The expected reason comes from the parser itself. The test therefore pins the prefix and
    // that the reason arrives unchanged through the socket, while the parser's wording stays free
    // to change.
    const auto reason = commands::path_picker::read_kind(kind);
    ASSERT_FALSE(reason.ok());
    EXPECT_EQ(value.get<std::string>(), prefix + reason.error());
  }
  // The kind is a valid one here, so the missing title is the only ground for refusal.
  auto [ok, value] = client.invoke("ui_pick_path", {{"kind", "pptx"}});
  EXPECT_FALSE(ok);
  EXPECT_EQ(value, "command ui_pick_path missing required key title");
}

TEST(DesktopServices, FileChecksFollowLinks) {
  Scratch s;
  write_text(s.path() / "f", "x");
  fs::create_directory(s.path() / "d");
  // A link may be created although its target does not exist. The link's own entry is there, so a
  // check that did not follow it would answer true.
  fs::create_symlink(s.path() / "gone", s.path() / "dangling");
  fs::create_symlink(s.path() / "f", s.path() / "link");
  AppProcess app(TVRL_TAVREL_EXE);
  ASSERT_TRUE(app.ok()) << app.stderr_text();
  ShellClient client = app.client();
  struct Case {
    std::string path;
    bool exists;
  };
  // The last three rows but one cover a plain absence, a link to nothing and a path that goes
  // through a regular file. The system reports that last one as "not a directory", and it must
  // still come out as false.
  const Case cases[] = {
      {(s.path() / "f").string(), true},
      {(s.path() / "d").string(), true},
      {(s.path() / "link").string(), true},
      {(s.path() / "missing").string(), false},
      {(s.path() / "dangling").string(), false},
      {(s.path() / "f" / "x").string(), false},
      {"", false},
  };
  for (const Case& c : cases) {
    for (const char* command : {"ui_file_exists", "ui_grant_access"}) {
      SCOPED_TRACE(c.path + " " + command);
      auto [ok, value] = client.invoke(command, {{"path", c.path}});
      // A path that does not exist is a successful call that answers false, not an error.
      EXPECT_TRUE(ok) << value.dump();
      EXPECT_EQ(value, c.exists);
    }
  }
}

TEST(DesktopServices, Environment) {
  Scratch s;
  const fs::path config = s.path() / "config";
  const fs::path plain_config = s.path() / "plain-config";
  const fs::path data = s.path() / "data";
  fs::create_directories(config);
  fs::create_directories(plain_config);
  // $HOME is written literally, so the expected home + "/Papers" shows that the application
  // expands it. The test never creates that folder: a configured documents folder is reported
  // without having to exist.
  write_text(config / "user-dirs.dirs", "XDG_DOCUMENTS_DIR=\"$HOME/Papers\"\n");
  const std::string home = (s.path() / "home").string();
  const std::string home_with_documents = (s.path() / "person").string();
  // Only this home has a Documents folder. That is the whole difference between the second case,
  // which answers ~/Documents, and the third, which falls back to the home itself.
  fs::create_directories(s.path() / "person" / "Documents");

  struct Case {
    const char* what;
    std::vector<std::pair<std::string, std::string>> env;
    Json answer;  // the ok value, or the error record
    bool ok;
  };
  // Empty values are not treated alike. An empty APP_SANDBOX_CONTAINER_ID still counts as
  // sandboxed, since being set is enough, while an empty TVRL_MODELS, XDG_DATA_HOME or HOME counts
  // as not given.
  const Case cases[] = {
      {"documents folder, sandboxed by an empty id; the models folder set",
       {{"HOME", home},
        {"XDG_CONFIG_HOME", config.string()},
        {"APP_SANDBOX_CONTAINER_ID", ""},
        {"TVRL_MODELS", "/srv/models"}},
       Json{{"sandboxed", true},
            {"default_output_dir", home + "/Papers"},
            {"models_dir", "/srv/models"},
            {"file_dialogs", false}},
       true},
      {"no documents folder configured: ~/Documents, never the data folder",
       {{"HOME", home_with_documents},
        {"XDG_CONFIG_HOME", plain_config.string()},
        {"XDG_DATA_HOME", data.string()},
        {"TVRL_MODELS", ""}},
       Json{{"sandboxed", false},
            {"default_output_dir", home_with_documents + "/Documents"},
            {"models_dir", (data / "Tavrel" / "models").string()},
            {"file_dialogs", false}},
       true},
      {"no documents folder at all: the home folder",
       {{"HOME", home},
        {"XDG_CONFIG_HOME", plain_config.string()},
        {"XDG_DATA_HOME", data.string()},
        {"TVRL_MODELS", ""}},
       Json{{"sandboxed", false},
            {"default_output_dir", home},
            {"models_dir", (data / "Tavrel" / "models").string()},
            {"file_dialogs", false}},
       true},
      {"sandboxed without a documents folder: the application's storage",
       {{"HOME", home_with_documents},
        {"XDG_CONFIG_HOME", plain_config.string()},
        {"XDG_DATA_HOME", data.string()},
        {"APP_SANDBOX_CONTAINER_ID", "c1"},
        {"TVRL_MODELS", ""}},
       Json{{"sandboxed", true},
            {"default_output_dir", (data / "app.tavrel.desktop").string()},
            {"models_dir", (data / "Tavrel" / "models").string()},
            {"file_dialogs", false}},
       true},
      {"sandboxed, no data home: under HOME",
       {{"HOME", home},
        {"XDG_CONFIG_HOME", plain_config.string()},
        {"XDG_DATA_HOME", ""},
        {"APP_SANDBOX_CONTAINER_ID", "c1"},
        {"TVRL_MODELS", ""}},
       Json{{"sandboxed", true},
            {"default_output_dir", home + "/.local/share/app.tavrel.desktop"},
            {"models_dir", home + "/.local/share/Tavrel/models"},
            {"file_dialogs", false}},
       true},
      {"no home at all",
       {{"HOME", ""}, {"XDG_CONFIG_HOME", plain_config.string()}, {"XDG_DATA_HOME", ""}},
       error_record("E701", "error.project.io", "no home directory"),
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The environment is handed over at the start of a process, so each case needs an application
    // of its own.
    AppProcess app(TVRL_TAVREL_EXE, c.env);
    ASSERT_TRUE(app.ok()) << app.stderr_text();
    ShellClient client = app.client();
    auto [ok, value] = client.invoke("ui_environment");
    EXPECT_EQ(ok, c.ok);
    EXPECT_EQ(value.dump(), c.answer.dump());
  }
}

// A folder with an xdg-open that appends its arguments, one call per line,
// to a log file.
struct RecordingOpener {
  // The log is not created here; it appears with the first call, and until then calls() reads it
  // as empty.
  explicit RecordingOpener(const fs::path& dir) : bin(dir / "bin"), log(dir / "opened.log") {
    fs::create_directories(bin);
    // Each argument is put in brackets, so a call with a and b logs [a][b], and stray spaces or a
    // split argument show up. The braces send the whole line through one append. The file must
    // then be made executable, as a stream creates it without that permission.
    write_text(bin / "xdg-open", "#!/bin/sh\n{ for a in \"$@\"; do printf '[%s]' \"$a\"; done; echo; } >> '" +
                                     log.string() + "'\n");
    ::chmod((bin / "xdg-open").c_str(), 0755);
  }
  // The logged calls once there are `count`, within 30 s.
  std::vector<std::string> calls(std::size_t count) const {
    std::vector<std::string> lines;
    // 1500 rounds of 20 ms make the 30 s. When they run out the lines found so far are returned,
    // so the caller's comparison fails and shows them.
    for (int i = 0; i < 1500; ++i) {
      lines.clear();
      std::istringstream in(read_text(log));
      for (std::string line; std::getline(in, line);) lines.push_back(line);
      // At least `count`, not exactly: surplus calls are returned too and break an exact
      // comparison. Calls that come after this moment are not seen.
      if (lines.size() >= count) break;
      std::this_thread::sleep_for(20ms);
    }
    return lines;
  }
  fs::path bin;
  fs::path log;
};

// Children of the process that still exist (zombies included).
std::vector<pid_t> children_of(pid_t parent) {
  std::vector<pid_t> out;
  DIR* proc = ::opendir("/proc");
  if (proc == nullptr) return out;
  while (dirent* e = ::readdir(proc)) {
    const std::string name = e->d_name;
    // Processes are the entries of /proc whose names are all digits.
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    const std::string stat = read_text(fs::path("/proc") / name / "stat");
    // The program name stands in parentheses and may itself hold spaces or parentheses, so the
    // fields are counted from the last one. From "42 (a) b) S 7 ..." this leaves "S 7 ...", hence
    // parent 7.
    const std::size_t close = stat.rfind(')');
    // Also the way out for a process that ended after it was listed, whose stat reads as empty.
    if (close == std::string::npos) continue;
    std::istringstream rest(stat.substr(close + 2));
    std::string state;
    pid_t ppid = 0;
    rest >> state >> ppid;
    // The group watchdog lives as long as the application.
    const bool watchdog = stat.find("(tvrl-watchdog)") != std::string::npos;
    if (ppid == parent && !watchdog) out.push_back(static_cast<pid_t>(std::stoi(name)));
  }
  ::closedir(proc);
  return out;
}

TEST(DesktopServices, OpenUrlStartsTheOpenerWithTheTrimmedAddress) {
  Scratch s;
  RecordingOpener opener(s.path());
  // The recorder's folder comes first, so its xdg-open is found before one the system may have.
  AppProcess app(TVRL_TAVREL_EXE, {{"PATH", opener.bin.string() + ":/usr/bin:/bin"}});
  ASSERT_TRUE(app.ok()) << app.stderr_text();
  ShellClient client = app.client();

  auto [ok, value] = client.invoke("ui_open_url", {{"url", "  https://a.b  "}});
  EXPECT_TRUE(ok) << value.dump();
  EXPECT_TRUE(value.is_null());
  EXPECT_EQ(opener.calls(1), std::vector<std::string>{"[https://a.b]"});
  std::tie(ok, value) = client.invoke("ui_open_url", {{"url", "https://"}});
  EXPECT_TRUE(ok) << value.dump();
  EXPECT_EQ(opener.calls(2), (std::vector<std::string>{"[https://a.b]", "[https://]"}));

  for (const char* url : {"http://a.b", " HTTPS://a.b ", "https:/", ""}) {
    SCOPED_TRACE(url);
    std::tie(ok, value) = client.invoke("ui_open_url", {{"url", url}});
    EXPECT_FALSE(ok);
    EXPECT_EQ(value.dump(),
              error_record("E701", "error.url.open", std::string(tvrl_base::trim_utf8(url))).dump());
  }
  // calls(2) returns at once, as two lines are already logged. The pause gives an opener started
  // by mistake the time to write a third.
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(opener.calls(2).size(), 2u);  // nothing started for the refused ones

  // The script has ended: the application has reaped it.
  std::vector<pid_t> left;
  // The script's log line can be read before the script has ended and been reaped, so the list is
  // polled. A child never waited for would stay in it as a zombie until the time is up.
  for (int i = 0; i < 1500; ++i) {
    left = children_of(app.pid());
    if (left.empty()) break;
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_TRUE(left.empty()) << left.size() << " child(ren) left";
}

TEST(DesktopServices, OpenerMissingFromPath) {
  Scratch s;
  fs::create_directories(s.path() / "empty");
  AppProcess app(TVRL_TAVREL_EXE, {{"PATH", (s.path() / "empty").string()}});
  ASSERT_TRUE(app.ok()) << app.stderr_text();
  ShellClient client = app.client();
  // The file must exist, or ui_open_path would answer that it was not found before it tried the
  // opener.
  write_text(s.path() / "f", "x");
  // Both commands report the same spawn failure as detail, each under its own message key.
  const std::string spawn = "spawn xdg-open: No such file or directory";
  auto [ok, value] = client.invoke("ui_open_url", {{"url", "https://a.b"}});
  EXPECT_FALSE(ok);
  EXPECT_EQ(value.dump(), error_record("E701", "error.url.open", spawn).dump());
  std::tie(ok, value) =
      client.invoke("ui_open_path", {{"path", (s.path() / "f").string()}, {"reveal", false}});
  EXPECT_FALSE(ok);
  EXPECT_EQ(value.dump(), error_record("E701", "error.project.io", spawn).dump());
}

TEST(DesktopServices, OpenPathOpensTheAbsolutePathOrItsFolder) {
  Scratch s;
  RecordingOpener opener(s.path());
  const fs::path work = s.path() / "work";
  fs::create_directories(work / "sub");
  // A name that a program would take for an option if it were passed on as given; the absolute
  // path expected below avoids that.
  write_text(work / "-x", "x");
  write_text(work / "deck.pptx", "x");

  // The application runs in `work`, so relative paths are read from there.
  const fs::path before = fs::current_path();
  // A child inherits the working directory at its start, so it is changed just for that moment and
  // restored before any assertion can leave the test.
  fs::current_path(work);
  AppProcess app(TVRL_TAVREL_EXE, {{"PATH", opener.bin.string() + ":/usr/bin:/bin"}});
  fs::current_path(before);
  ASSERT_TRUE(app.ok()) << app.stderr_text();
  ShellClient client = app.client();

  // The detail repeats the path as it was given, not made absolute. No opener may start either:
  // its line would come first in the log and break the exact comparisons below.
  auto [ok, value] = client.invoke("ui_open_path", {{"path", "missing.pptx"}, {"reveal", false}});
  EXPECT_FALSE(ok);
  EXPECT_EQ(value.dump(), error_record("E402", "error.project.not_found", "missing.pptx").dump());

  const std::string w = work.string();
  struct Case {
    std::string path;
    bool reveal;
    std::string opened;
  };
  // Revealing opens the parent folder. For "sub/" this must be `work`: std::filesystem's
  // parent_path() only drops the trailing slash and would give `sub` itself.
  const Case cases[] = {
      {w + "/deck.pptx", false, "[" + w + "/deck.pptx]"},
      {w + "/deck.pptx", true, "[" + w + "]"},
      {w + "/sub/", true, "[" + w + "]"},
      {"-x", false, "[" + w + "/-x]"},
  };
  std::vector<std::string> expected;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    std::tie(ok, value) = client.invoke("ui_open_path", {{"path", c.path}, {"reveal", c.reveal}});
    EXPECT_TRUE(ok) << value.dump();
    EXPECT_TRUE(value.is_null());
    expected.push_back(c.opened);
    // The log is never emptied, so each round compares the whole history, which also catches an
    // earlier path opened twice.
    EXPECT_EQ(opener.calls(expected.size()), expected);
  }
  std::tie(ok, value) = client.invoke("ui_open_path", {{"path", w}});
  EXPECT_FALSE(ok);
  EXPECT_EQ(value, "command ui_open_path missing required key reveal");
}

}  // namespace
}  // namespace tavrel::testing
