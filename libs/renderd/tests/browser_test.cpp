// Real Chromium, started by the launcher and driven over DevTools.
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <array>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <sstream>
#include <thread>

#include "tvrl_base/fs.hpp"
#include "tvrl_base/hash.hpp"
#include "tvrl_base/net/socket.hpp"
#include "tvrl_base/process.hpp"
#include "tvrl_renderd/browser_job.hpp"
#include "tvrl_renderd/capture.hpp"
#include "tvrl_renderd/cdp.hpp"
#include "tvrl_renderd/chrome.hpp"
#include "tvrl_renderd/html.hpp"
#include "tvrl_renderd/server.hpp"

#include "../src/capture_state.hpp"
#include "support/media.hpp"

namespace tvrl_renderd {
namespace {

namespace fs = std::filesystem;

// Width and height from the first baseline or progressive frame header.
std::optional<std::pair<int, int>> jpeg_size(const std::string& b) {
  // FF D8 marks the start of a JPEG; the walk over its segments begins right behind it, at offset
  // 2.
  if (b.size() < 4 || b.compare(0, 2, "\xFF\xD8") != 0) return std::nullopt;
  std::size_t i = 2;
  // The highest byte read below is at i + 8, so a header cut short ends the walk with nullopt.
  while (i + 9 < b.size()) {
    if (static_cast<unsigned char>(b[i]) != 0xFF) return std::nullopt;
    const auto marker = static_cast<unsigned char>(b[i + 1]);
    // The big-endian length counts its own two bytes but not the two of the marker, hence the step
    // of 2 + len: a segment at offset 2 with length 16 is followed by one at 20.
    const std::size_t len = (static_cast<unsigned char>(b[i + 2]) << 8) | static_cast<unsigned char>(b[i + 3]);
    if (marker == 0xC0 || marker == 0xC2) {
      // Marker, length and one byte of sample precision come first, so the height is at 5 and the
      // width at 7. Bytes 04 38 give 4 * 256 + 56 = 1080.
      const int h = (static_cast<unsigned char>(b[i + 5]) << 8) | static_cast<unsigned char>(b[i + 6]);
      const int w = (static_cast<unsigned char>(b[i + 7]) << 8) | static_cast<unsigned char>(b[i + 8]);
      return std::pair{w, h};
    }
    i += 2 + len;
  }
  return std::nullopt;
}

// Waits up to 60 seconds for a process group to empty. Signal 0 delivers nothing and only asks
// whether the group still has a process; a zombie that nobody has reaped counts as one, unlike in
// group_members().
bool group_gone(pid_t pgid) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (::kill(-pgid, 0) == 0) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

// Live (not zombie) processes whose process group is pgid.
std::vector<pid_t> group_members(pid_t pgid) {
  std::vector<pid_t> out;
  // With the error code an unreadable /proc gives an empty list instead of an exception.
  std::error_code ec;
  for (const auto& e : fs::directory_iterator("/proc", ec)) {
    const std::string name = e.path().filename().string();
    // Only the all-digit names in /proc are processes.
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    auto stat = tvrl_base::read_file(e.path() / "stat");
    // A process may end between the listing and this read; it is then simply not a member.
    if (!stat) continue;
    // The second field is the program's name in parentheses, and the name may itself hold spaces
    // or a ')'. Reading from the last ')' on keeps the fields in place: "7 (a) b) S 1 7" leaves "S
    // 1 7", which is state, parent and group.
    const std::size_t close = stat->rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(stat->substr(close + 2));
    char state = 0;
    pid_t ppid = 0, pgrp = 0;
    rest >> state >> ppid >> pgrp;
    // A killed process stays listed as a zombie until its parent collects it, so the state is
    // checked as well as the group.
    if (pgrp == pgid && state != 'Z') out.push_back(static_cast<pid_t>(std::stol(name)));
  }
  return out;
}

// The ports on which one of the processes has a listening TCP socket.
std::vector<std::string> listening_ports(const std::vector<pid_t>& pids) {
  // Works in two steps: collects the inode numbers of the sockets that the processes hold open,
  // then looks those inodes up in the kernel's TCP tables, which name no process.
  std::set<std::string> inodes;
  for (pid_t pid : pids) {
    std::error_code ec;
    for (const auto& e : fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec)) {
      // A descriptor may be closed between listing and reading; the link then reads as empty and
      // is skipped.
      std::error_code link_ec;
      const std::string target = fs::read_symlink(e.path(), link_ec).string();
      // The link's text is "socket:[12345]": 8 characters before the number and one after it, so
      // 14 - 9 = 5 characters are kept.
      if (target.rfind("socket:[", 0) == 0) inodes.insert(target.substr(8, target.size() - 9));
    }
  }
  std::vector<std::string> ports;
  // IPv4 and IPv6 sockets are in separate tables, and a listener may be in either.
  for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    auto text = tvrl_base::read_file(table);
    if (!text) continue;
    std::istringstream lines(*text);
    std::string line;
    std::getline(lines, line);  // the header
    while (std::getline(lines, line)) {
      std::istringstream f(line);
      std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
      // The inode is the tenth column, so the nine before it are read just to get past them.
      f >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >> inode;
      if (state == "0A" && inodes.count(inode) != 0) ports.push_back(local);
    }
  }
  return ports;
}

// Finds the browser that the tests launch. A fatal failure in SetUp() makes GoogleTest skip the
// test's body, so exe_ names an existing file wherever a body runs.
class RealBrowser : public ::testing::Test {
 protected:
  void SetUp() override {
    auto exe = chrome::Chrome::executable(std::nullopt);
    ASSERT_TRUE(exe.ok() && fs::is_regular_file(*exe)) << "Chromium is missing: run scripts/install-deps";
    exe_ = *exe;
  }
  fs::path exe_;
};

// The browser and its client live in the inner block. Their process id and profile path are copied
// out of it, because the last two checks are about what remains after both have been destroyed.
TEST_F(RealBrowser, EvaluatesCapturesAndLeavesNothingBehind) {
  pid_t pid = -1;
  fs::path profile;
  {
    auto browser = chrome::Chrome::launch(exe_);
    ASSERT_TRUE(browser.ok()) << browser.error().display();
    pid = browser->pid();
    profile = browser->profile_dir();
    auto client = cdp::Cdp::connect(browser->take_pipe());
    ASSERT_TRUE(client.ok()) << error::RenderError::with_chrome_log(client.error(),
                                                                   chrome::log_tail(browser->log_path()))
                                    .display();
    auto two = client->evaluate_with("1+1", false);
    ASSERT_TRUE(two.ok()) << two.error().display();
    EXPECT_EQ(*two, cdp::Value(2));

    // The page provides what the client relies on: __ready set to true, and a renderAt() whose
    // result is the frame's key. The colour's '#' is written %23, since a bare one would start the
    // URL's fragment and cut the page off there.
    auto ready = client->navigate(
        "data:text/html,<body style='margin:0;background:%23123'><script>window.__ready=true;"
        "window.renderAt=async t=>'k'+t;console.error('boom',1)</script></body>");
    ASSERT_TRUE(ready.ok()) << ready.error().display();
    auto key = client->render_at(40);
    ASSERT_TRUE(key.ok()) << key.error().display();
    EXPECT_EQ(*key, "k40");
    // The page logs 'boom' and 1; the recorded entry holds the first argument only.
    EXPECT_EQ(client->page_errors(), std::vector<std::string>{"console.error: boom"});
    // Fatal, because the next line reads element 0.
    ASSERT_FALSE(client->requested_urls().empty());
    EXPECT_EQ(client->requested_urls()[0].rfind("data:text/html,", 0), 0u);

    auto jpeg = client->capture_jpeg(95);
    ASSERT_TRUE(jpeg.ok()) << jpeg.error().display();
    EXPECT_EQ(jpeg_size(*jpeg), (std::pair{1920, 1080}));
    // Without the device-metrics override the full browser's window-size flag alone gives a
    // shorter viewport (the headless shell has no window around its page).
    ASSERT_TRUE(client->call("Emulation.clearDeviceMetricsOverride", cdp::Value::object()).ok());
    auto plain = client->capture_jpeg(95);
    ASSERT_TRUE(plain.ok()) << plain.error().display();
    // Kept as an optional until checked: jpeg_size() gives nullopt for bytes that it can't follow
    // as a JPEG.
    const auto plain_size = jpeg_size(*plain);
    ASSERT_TRUE(plain_size.has_value());
    if (!chrome::headless_shell(exe_)) {
      EXPECT_LT(plain_size->second, 1080) << plain_size->first << "x" << plain_size->second;
    }
  }
  // The browser's process id is used as its group's id too, so this also covers the processes it
  // started, as long as they stayed in its group.
  EXPECT_TRUE(group_gone(pid));
  EXPECT_FALSE(fs::exists(profile));
}

// TMPDIR for the browsers started while it lives.
struct ScopedTmpdir {
  // Empty when TMPDIR was not set, which the destructor must tell apart from a set value: it then
  // removes the variable instead of setting it.
  std::optional<std::string> saved;
  explicit ScopedTmpdir(const fs::path& p) {
    // The value is copied at once, as setenv() may invalidate the pointer that getenv() gave.
    if (const char* v = std::getenv("TMPDIR")) saved = v;
    ::setenv("TMPDIR", p.c_str(), 1);
  }
  ~ScopedTmpdir() { saved ? (void)::setenv("TMPDIR", saved->c_str(), 1) : (void)::unsetenv("TMPDIR"); }
  // A copy would put the old value back a second time, at the end of its own life.
  ScopedTmpdir(const ScopedTmpdir&) = delete;
  ScopedTmpdir& operator=(const ScopedTmpdir&) = delete;
};

// Names of the direct entries only, nothing below them. A folder that can't be read throws here,
// which fails the test.
std::set<std::string> entries_of(const fs::path& folder) {
  std::set<std::string> out;
  for (const auto& e : fs::directory_iterator(folder)) out.insert(e.path().filename().string());
  return out;
}

// Entries that were there before don't count, and neither does one that has vanished since. The
// result is sorted, as it comes from a set.
std::vector<std::string> added(const std::set<std::string>& before, const std::set<std::string>& now) {
  std::vector<std::string> out;
  for (const auto& name : now) {
    if (!before.count(name)) out.push_back(name);
  }
  return out;
}

// The full browser and the headless shell behave differently about sockets and windows, so the
// tests below name both instead of taking the one that Chrome::executable() picks.
const char* const kBrowsers[] = {"/usr/lib/chromium/chromium", "/usr/lib/chromium/chromium-headless-shell"};

// A browser's temporary files (the full browser's single-instance socket folder, files it makes
// as it starts) go inside its profile, so a browser stopped however young leaves nothing in the
// temporary folder, and while it runs the profile is all it has there.
TEST(StoppedBrowser, LeavesNothingInTheTemporaryFolder) {
  std::error_code ec;
  const fs::path tmp = fs::temp_directory_path(ec);
  ASSERT_FALSE(ec) << ec.message();
  // A profile is "tvrl-render-<pid>-<nanoseconds>"; its socket
  // "/org.chromium.Chromium.XXXXXX/SingletonSocket".
  const std::size_t profile = tmp.native().size() + 1 + 12 + std::to_string(::getpid()).size() + 1 + 19;
  // The socket's part is 45 characters long, and a Unix socket path on Linux has 108 bytes with
  // its closing null, so 107 are usable. The 42 from /tmp make 87 and fit; a longer folder would
  // send the socket elsewhere, which is the next test's case.
  if (profile + 45 > 107)
    GTEST_SKIP() << "TMPDIR " << tmp << " is too long for a socket inside a profile there";
  // Each browser is stopped soon after its launch, and how far it has got by then varies, so the
  // pair is tried five times.
  for (int round = 0; round < 5; ++round) {
    for (const char* exe : kBrowsers) {
      SCOPED_TRACE(std::string(exe) + " round " + std::to_string(round));
      ASSERT_TRUE(fs::is_regular_file(exe)) << "missing: run scripts/install-deps";
      // Taken anew for each launch. The comparison sees the whole temporary folder, so it expects
      // that nothing else makes entries there meanwhile.
      const auto before = entries_of(tmp);
      std::vector<std::string> running;
      {
        auto browser = chrome::Chrome::launch(exe);
        ASSERT_TRUE(browser.ok()) << browser.error().display();
        // Must be read inside the block, while the browser still runs; the profile has to be the
        // only new entry.
        running = added(before, entries_of(tmp));
        EXPECT_EQ(running, std::vector<std::string>{browser->profile_dir().filename().string()});
      }
      // The block's end has stopped the browser, and its profile must be gone with it.
      EXPECT_EQ(added(before, entries_of(tmp)), std::vector<std::string>{});
    }
  }
}

// Where the socket's path would not fit inside the profile, the full browser makes its socket
// folder in TMPDIR; the stop removes it with the profile.
TEST(StoppedBrowser, ASocketFolderInTheTemporaryFolderGoesWithTheBrowser) {
  auto tmp = tvrl_base::TempDir::create("browser-tmp-");
  ASSERT_TRUE(tmp.ok());
  const std::size_t length = tmp->path().native().size();
  // Goes on only when the socket fits in the folder itself but not in a profile there. With a
  // five-digit process id the profile's socket needs length + 83 characters, so the folder's path
  // must be 25 to 62 characters long.
  if (length + 45 > 107 || length + 1 + 12 + std::to_string(::getpid()).size() + 1 + 19 + 45 <= 107) {
    GTEST_SKIP() << "the socket fits in a profile in " << tmp->path() << ", or not even there";
  }
  // Set only after the folder was created, so that the folder itself is in the usual place. It is
  // also destroyed before the folder, so TMPDIR is restored before the folder goes.
  ScopedTmpdir within(tmp->path());
  for (const char* exe : kBrowsers) {
    SCOPED_TRACE(exe);
    std::vector<std::string> sockets;
    {
      auto browser = chrome::Chrome::launch(exe);
      ASSERT_TRUE(browser.ok()) << browser.error().display();
      // The names are noted while the browser runs, as afterwards there should be nothing left to
      // find them by.
      for (const auto& name : entries_of(tmp->path())) {
        if (name.rfind("org.chromium.Chromium.", 0) == 0) sockets.push_back(name);
      }
    }
    // The headless shell makes no such folder, the full browser exactly one. Without this count
    // the next check would pass on an empty list.
    EXPECT_EQ(sockets.size(), chrome::headless_shell(exe) ? 0u : 1u) << ::testing::PrintToString(sockets);
    for (const auto& name : sockets) EXPECT_FALSE(fs::exists(tmp->path() / name)) << name;
    // The profiles were in this folder too, and none may remain.
    for (const auto& name : entries_of(tmp->path())) EXPECT_NE(name.rfind("tvrl-render-", 0), 0u) << name;
  }
}

// The client talks to the browser through a pipe, so no debugging port is needed. The first half
// checks that none is open, the second that the other processes don't outlive the browser process.
TEST_F(RealBrowser, ListensOnNoPortAndItsProcessesFollowTheBrowser) {
  auto browser = chrome::Chrome::launch(exe_);
  ASSERT_TRUE(browser.ok()) << browser.error().display();
  const pid_t pid = browser->pid();
  auto client = cdp::Cdp::connect(browser->take_pipe());
  ASSERT_TRUE(client.ok()) << client.error().display();
  auto ready = client->navigate("data:text/html,<script>window.__ready=true</script>");
  ASSERT_TRUE(ready.ok()) << ready.error().display();

  // Listed only after a page has loaded, when the processes that serve it are running. The browser
  // process is in the list itself, hence more than one.
  const std::vector<pid_t> members = group_members(pid);
  ASSERT_GT(members.size(), 1u) << "the browser started no processes of its own";
  const std::vector<std::string> ports = listening_ports(members);
  // GoogleTest evaluates the message only when the check fails, so front() is not called on an
  // empty list.
  EXPECT_TRUE(ports.empty()) << "listening on " << ports.front();

  // The browser process alone dies: its zygote, renderers and GPU process go too.
  ASSERT_EQ(::kill(pid, SIGKILL), 0);
  std::vector<pid_t> left = group_members(pid);
  // At most 500 waits of 10 ms, about five seconds. group_members() is asked instead of
  // group_gone(), because the killed browser may stay a zombie while its launcher object lives,
  // and a zombie would keep the group alive for kill().
  for (int i = 0; i < 500 && !left.empty(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    left = group_members(pid);
  }
  EXPECT_TRUE(left.empty()) << left.size() << " browser processes outlived the browser";
}

// The page's only script throws, so __ready is not set and navigation can end only by its time
// limit. The error must then carry what the page reported.
TEST_F(RealBrowser, APageThatNeverGetsReadyQuotesItsErrors) {
  auto browser = chrome::Chrome::launch(exe_);
  ASSERT_TRUE(browser.ok()) << browser.error().display();
  cdp::Options options;
  // Bounds the wait that this test is certain to go through.
  options.ready_timeout = std::chrono::milliseconds(1500);
  auto client = cdp::Cdp::connect(browser->take_pipe(), options);
  ASSERT_TRUE(client.ok()) << client.error().display();
  auto r = client->navigate("data:text/html,<script>throw new Error('ContractError: fps')</script>");
  ASSERT_FALSE(r.ok());
  // rfind() from position 0 tests for a prefix: the reason comes first and the page's errors
  // follow it.
  EXPECT_EQ(r.error().display().rfind("CDP protocol error: renderer did not become ready\nPage errors:\n", 0), 0u)
      << r.error().display();
  // Looked for anywhere in the text, since the browser puts words of its own around the message.
  EXPECT_NE(r.error().display().find("ContractError: fps"), std::string::npos) << r.error().display();
}

using testing::solid_png;

// A two-slide project: slide 1 zooms with a highlight and shows one cue,
// slide 2 fades in over 600 ms.
struct PageFixture {
  tvrl_base::TempDir dir = std::move(*tvrl_base::TempDir::create("renderd-page-"));
  model::RenderJob job;

  // Builds a slide's timeline as JSON text at 30 frames a second: 4 seconds give 4000 ms and 120
  // frames. `extra` is pasted in behind the last fixed member, so it has to begin with a comma; it
  // supplies the events, the subtitles and, where wanted, a transition.
  static std::string timeline(int slide, const std::string& extra, int seconds = 4) {
    const std::string hash(64, 'a');
    return R"({"schema_version":"1.1","slide_index":)" + std::to_string(slide) + R"(,"fps":30,"duration_ms":)" +
           std::to_string(seconds * 1000) + R"(,"duration_frames":)" + std::to_string(seconds * 30) +
           R"(,"lead_in_ms":300,"tail_ms":500,)"
           R"("audio":{"file":"cache/audio/en/slide_00)" + std::to_string(slide) +
           R"(.wav","duration_ms":3200,"timing_confidence":"high"},"speech":[],)"
           R"("inputs":{"story_hash":")" + hash + R"(","storyboard_hash":")" + hash +
           R"(","audio_hash":")" + hash +
           R"(","tts_engine":"kokoro","engine_version":"1","timeline_revision":3})" + extra + "}";
  }

  // Writes a project that can be rendered. A given first_timeline replaces slide 1's text as it
  // stands, so its length has to be chosen by the caller; `seconds` then applies to slide 2 alone.
  explicit PageFixture(const std::string& first_timeline = "", int seconds = 4) {
    job.root = dir.path();
    job.template_id = "data_focus_v1";
    job.lang = "en";
    // The cue covers the first three quarters of the slide, 0 to 3000 ms of 4000. Its text would
    // end the page's script element and open a bold one if it were pasted into the document
    // unescaped.
    const std::string cues = R"(,"subtitles":{"enabled":true,"mode":"line","cues":[{"start_ms":0,"end_ms":)" +
                             std::to_string(seconds * 750) + R"(,"lines":["</script><b>&"]}]})";
    // The camera event scales with the slide: frames 20 to 80 of 120 for 4 seconds, 5 to 20 of 30
    // for one. Slide 2's transition reaches 300 ms to either side of the cut.
    const std::string texts[] = {
        first_timeline.empty()
            ? timeline(1, R"(,"events":[{"start_frame":)" + std::to_string(seconds * 5) + R"(,"end_frame":)" +
                              std::to_string(seconds * 20) + R"(,"track":"camera","action_index":0,)"
                              R"("type":"zoom_and_highlight","group":0,"resolved_from":"trigger_word"}])" + cues,
                       seconds)
            : first_timeline,
        timeline(2, R"(,"events":[],"subtitles":{"enabled":true,"mode":"line","cues":[]},)"
                    R"("transition":{"effect":"fade_cross","duration_ms":600,"before_ms":300,"after_ms":300})",
                 seconds),
    };
    for (std::uint32_t n : {1u, 2u}) {
      model::RenderSlide slide;
      slide.slide = n;
      slide.png = "source/slides_png/slide_00" + std::to_string(n) + ".png";
      slide.timeline = "cache/timeline/en/slide_00" + std::to_string(n) + ".json";
      slide.audio = "cache/audio/en/slide_00" + std::to_string(n) + ".wav";
      // The event in slide 1's timeline names its action by index 0, so the action must be there;
      // slide 2 has no events and needs none.
      if (n == 1) {
        slide.actions.push_back(model::RenderAction{"zoom_and_highlight", std::array<double, 4>{0.1, 0.2, 0.3, 0.4},
                                                    1.5, "glow_amber", std::nullopt, std::nullopt, std::nullopt});
      }
      fs::create_directories((job.root / slide.timeline).parent_path());
      fs::create_directories((job.root / slide.png).parent_path());
      // EXPECT is used because ASSERT returns from the function, which a constructor doesn't
      // allow. The shades are far apart, 0x20 and 0xC0, so the slides and a blend of them look
      // different.
      EXPECT_TRUE(tvrl_base::write_file_atomic(job.root / slide.png, solid_png(n == 1 ? 0x20 : 0xC0)).ok());
      // The audio file is only named in the job and not written; the tests that use this fixture
      // capture pictures.
      EXPECT_TRUE(tvrl_base::write_file_atomic(job.root / slide.timeline, texts[n - 1]).ok());
      job.slides.push_back(slide);
    }
  }

  // Uses a fixed token. It is enough for a page opened from a file; tests with a server build the
  // job themselves, to give job, server and URL the same token.
  model::BrowserJob browser_job() {
    auto bj = model::browser_job(job, "t0k");
    EXPECT_TRUE(bj.ok()) << bj.error().display();
    return *bj;
  }

  // The page document as a file URL.
  std::string page_url(const model::BrowserJob& bj) {
    // Writes the document to one fixed name in the project folder, so a second call replaces the
    // first page.
    auto doc = html::renderer_document(bj);
    EXPECT_TRUE(doc.ok()) << doc.error().display();
    const fs::path page = dir.path() / "page.html";
    EXPECT_TRUE(tvrl_base::write_file_atomic(page, *doc).ok());
    return "file://" + page.native();
  }
};

// The render keys that the page modules give in Node for the same job.
std::vector<std::string> node_keys(const model::BrowserJob& bj, const fs::path& dir,
                                   const std::vector<std::uint32_t>& times) {
  // Gets the keys without a browser: the job is saved as JSON, and a small module loads the page's
  // own project and timeline code in Node and prints one key per line, in the order of the times.
  const fs::path job_file = dir / "browser_job.json";
  const fs::path script = dir / "keys.mjs";
  EXPECT_TRUE(tvrl_base::write_file_atomic(job_file, model::to_compact(bj)).ok());
  const std::string page = TVRL_PAGE_DIR;
  EXPECT_TRUE(tvrl_base::write_file_atomic(
                  script, "import { readFileSync } from 'node:fs';\n"
                          "import { frameIndexAt, prepareProject, projectFrameAt } from '" + page + "/project.js';\n"
                          "import { parseJobSlides } from '" + page + "/timeline.js';\n"
                          "const job = JSON.parse(readFileSync(process.argv[2], 'utf8'));\n"
                          "const table = prepareProject(parseJobSlides(job), job.subtitles);\n"
                          "for (const t of process.argv.slice(3)) "
                          "console.log(projectFrameAt(table, frameIndexAt(table, Number(t))).key);\n")
                  .ok());
  tvrl_base::Command cmd;
  cmd.program = TVRL_NODE;
  // Node puts itself and the script at argv 0 and 1, so the job file is 2 and the times start at
  // 3, as the script's slice(3) expects.
  cmd.args = {script.native(), job_file.native()};
  for (auto t : times) cmd.args.push_back(std::to_string(t));
  auto run = tvrl_base::run(cmd);
  EXPECT_TRUE(run.ok() && run->status.success()) << (run.ok() ? run->err : run.error().message);
  std::vector<std::string> keys;
  std::string line;
  // A key is taken at each newline; console.log() ends each line with one, so no rest is lost.
  // When the run failed there is no text to split, and the caller's check of the count stops the
  // test.
  for (char c : run.ok() ? run->out : std::string()) {
    if (c == '\n') {
      keys.push_back(line);
      line.clear();
    } else {
      line += c;
    }
  }
  return keys;
}

// Checks that painting in the browser and computing in Node agree on a frame's key.
TEST_F(RealBrowser, RendersThePageDocumentWithTheKeysOfThePageModules) {
  PageFixture fixture;
  const model::BrowserJob bj = fixture.browser_job();
  auto browser = chrome::Chrome::launch(exe_);
  ASSERT_TRUE(browser.ok()) << browser.error().display();
  auto client = cdp::Cdp::connect(browser->take_pipe());
  ASSERT_TRUE(client.ok()) << client.error().display();
  auto ready = client->navigate(fixture.page_url(bj));
  ASSERT_TRUE(ready.ok()) << ready.error().display();

  // An intro fade frame, a camera-move frame and a transition frame.
  const std::vector<std::uint32_t> times = {100, 1500, 4000};
  const std::vector<std::string> expected = node_keys(bj, fixture.dir.path(), times);
  // Fatal, because the loop below reads both lists by the same index.
  ASSERT_EQ(expected.size(), times.size());
  for (std::size_t i = 0; i < times.size(); ++i) {
    SCOPED_TRACE(times[i]);
    auto key = client->render_at(times[i]);
    ASSERT_TRUE(key.ok()) << key.error().display();
    EXPECT_EQ(*key, expected[i]);
  }
  // The three moments must have three different keys; otherwise a key that didn't depend on the
  // time would pass the comparison.
  EXPECT_EQ(std::set<std::string>(expected.begin(), expected.end()).size(), 3u);
  // The keys without painting are the same.
  auto keys = client->render_keys(times);
  ASSERT_TRUE(keys.ok()) << keys.error().display();
  EXPECT_EQ(*keys, expected);

  // 500 ms is within the cue's 0 to 3000 ms. Reading the box as plain text shows that the cue
  // arrived character for character, neither ending the script nor becoming markup.
  ASSERT_TRUE(client->render_at(500).ok());
  auto cue = client->evaluate_with("document.getElementById('subtitle-box').textContent", false);
  ASSERT_TRUE(cue.ok()) << cue.error().display();
  EXPECT_EQ(*cue, cdp::Value("</script><b>&"));
}

// Pixels of the captured frame above the subtitle band that show the stage background
// (#07131A) instead of the light grey slide; the JPEG is decoded by the page itself.
std::int64_t background_pixels(cdp::Cdp& client) {
  // Returns -1 when a step fails, which satisfies neither of the callers' checks, the one for zero
  // and the one for more than 100000.
  auto jpeg = client.capture_jpeg(95);
  EXPECT_TRUE(jpeg.ok()) << jpeg.error().display();
  if (!jpeg.ok()) return -1;
  // The JPEG travels inside the expression as base64, which needs no quoting. The slide at scale
  // 0.82 ends at 1080 * 0.82 = 885.6, so the 884 rows read stay above the band. The limit of 96
  // lies between the background's brightest channel, 26, and the slide's 192, with room for JPEG
  // noise on both sides.
  const std::string expr =
      "(async () => { const img = new Image(); img.src = 'data:image/jpeg;base64," +
      tvrl_base::base64_encode(*jpeg) +
      "'; await img.decode(); const c = document.createElement('canvas'); c.width = 1920; c.height = 1080;"
      " const g = c.getContext('2d'); g.drawImage(img, 0, 0);"
      " const d = g.getImageData(0, 0, 1920, 884).data; let n = 0;"
      " for (let i = 0; i < d.length; i += 4) if (d[i] < 96 && d[i + 1] < 96 && d[i + 2] < 96) n++;"
      " return n; })()";
  // The expression is an async function's promise, so its resolved value is asked for here, unlike
  // in the plain evaluations above.
  auto n = client.evaluate_with(expr, true);
  EXPECT_TRUE(n.ok()) << n.error().display();
  return n.ok() && n->is_number_integer() ? n->get<std::int64_t>() : -1;
}

TEST_F(RealBrowser, WithSubtitlesZoomsAndPansKeepTheStageAboveTheBandInsideTheSlide) {
  // Five camera windows of 1.5 s, 1 s apart (no bridges): zooms at scale 1.5 to the left,
  // right, top and bottom edges, then a pan at scale 1.5 along the bottom of the slide.
  const std::array<std::array<double, 4>, 5> boxes = {{{0, 0.45, 0.1, 0.1},
                                                       {0.9, 0.45, 0.1, 0.1},
                                                       {0.45, 0, 0.1, 0.1},
                                                       {0.45, 0.9, 0.1, 0.1},
                                                       {0.1, 0.35, 0.85, 0.65}}};
  std::string events;
  // The windows are frames 30-74, 105-149, 180-224, 255-299 and 330-374: 45 frames each with 30
  // between them. They end before the 420 frames of the 14-second slide do.
  for (int i = 0; i < 5; ++i) {
    const int start = 30 + i * 75;  // frames: 2.5 s per window and gap
    events += std::string(i ? "," : "") + R"({"start_frame":)" + std::to_string(start) + R"(,"end_frame":)" +
              std::to_string(start + 44) + R"(,"track":"camera","action_index":)" + std::to_string(i) +
              R"(,"type":")" + (i == 4 ? "pan_and_zoom" : "zoom_and_highlight") +
              R"(","group":0,"resolved_from":"trigger_word"})";
  }
  PageFixture fixture(PageFixture::timeline(1, R"(,"events":[)" + events +
                                                   R"(],"subtitles":{"enabled":true,"mode":"line","cues":[]})",
                                            14));
  // The fixture's own slide 1 has shade 0x20, 32 of 255, which background_pixels() would count as
  // background. The lighter one has to be written before the page loads it.
  ASSERT_TRUE(tvrl_base::write_file_atomic(fixture.job.root / fixture.job.slides[0].png, solid_png(0xC0)).ok());
  // The fixture's action goes first, so that the action_index values 0 to 4 name the five added
  // here.
  fixture.job.slides[0].actions.clear();
  for (int i = 0; i < 5; ++i) {
    fixture.job.slides[0].actions.push_back(model::RenderAction{i == 4 ? "pan_and_zoom" : "zoom_and_highlight",
                                                                boxes[i], 1.5, std::nullopt, std::nullopt,
                                                                std::nullopt, std::nullopt});
  }
  // Without subtitles there is no band and the slide isn't shrunk, so the test would check
  // nothing.
  ASSERT_TRUE(fixture.job.subtitles);
  // Served as the export serves it, so that the page loads the slide image.
  const std::string token = "t0k";
  auto bj = model::browser_job(fixture.job, token);
  ASSERT_TRUE(bj.ok()) << bj.error().display();
  auto doc = html::renderer_document(*bj);
  ASSERT_TRUE(doc.ok()) << doc.error().display();
  auto server = server::StaticServer::start(fixture.job.root, token, *doc);
  ASSERT_TRUE(server.ok()) << server.error().display();
  auto browser = chrome::Chrome::launch(exe_);
  ASSERT_TRUE(browser.ok()) << browser.error().display();
  auto client = cdp::Cdp::connect(browser->take_pipe());
  ASSERT_TRUE(client.ok()) << client.error().display();
  // The same token is in the job, in the server and in this address.
  auto ready = client->navigate("http://127.0.0.1:" + std::to_string(server->port()) + "/renderer.html?token=" + token);
  ASSERT_TRUE(ready.ok()) << ready.error().display();

  // The overview shows the background beside the shrunk slide: the check sees it.
  ASSERT_TRUE(client->render_at(500).ok());
  // The shrunk slide is 1920 * 0.82 = 1574 pixels wide and leaves about 346 columns over 884 rows,
  // some 305000 pixels, well above the limit. This shows that a count of zero below means
  // something.
  EXPECT_GT(background_pixels(*client), 100000);
  // Each zoom half way through its hold; the pan at the start, middle and end of its travel.
  const std::pair<const char*, std::uint32_t> moments[] = {
      {"left edge", 1750},   {"right edge", 4250},   {"top edge", 6750},   {"bottom edge", 9250},
      {"pan start", 11400},  {"pan middle", 11750},  {"pan end", 12100},
  };
  // The first window runs from 1000 to 2500 ms, so its middle is 1750, and each later one is 2500
  // ms further on. The pan's window has its middle at 11750; the other two moments are 350 ms to
  // either side.
  for (const auto& [name, ms] : moments) {
    SCOPED_TRACE(name);
    auto key = client->render_at(ms);
    ASSERT_TRUE(key.ok()) << key.error().display();
    // The key contains the camera's scale with four decimals, so this proves that the frame is at
    // the full zoom and not still on its way there.
    EXPECT_NE(key->find("|1.5000|"), std::string::npos) << *key;
    EXPECT_EQ(background_pixels(*client), 0) << *key;
  }
}

TEST_F(RealBrowser, ATimelineThatFailsAPageCheckFailsNavigation) {
  std::string bad = PageFixture::timeline(1, R"(,"events":[],"subtitles":{"enabled":true,"mode":"line","cues":[]})");
  // The version is the first member of the text, so the first "1.1" found is the right one.
  bad.replace(bad.find("1.1"), 3, "9.9");  // an unknown schema version
  PageFixture fixture(bad);
  auto browser = chrome::Chrome::launch(exe_);
  ASSERT_TRUE(browser.ok()) << browser.error().display();
  cdp::Options options;
  // Limits the wait for a page that refuses its job and so doesn't report ready.
  options.ready_timeout = std::chrono::milliseconds(2000);
  auto client = cdp::Cdp::connect(browser->take_pipe(), options);
  ASSERT_TRUE(client.ok()) << client.error().display();
  // The job and the document are still built from the bad timeline, as the fixture's own checks
  // require; it is the page that refuses it, so the reason has to come back through the page's
  // errors.
  auto r = client->navigate(fixture.page_url(fixture.browser_job()));
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.error().display().find("\nPage errors:\n"), std::string::npos) << r.error().display();
  EXPECT_NE(r.error().display().find("ContractError"), std::string::npos) << r.error().display();
}

// Captures a whole short video twice into one folder: first all of it, then only three frames
// whose files were deleted.
TEST_F(RealBrowser, CapturesEveryFrameFromThePageServerAndResumes) {
  PageFixture fixture("", 1);  // two slides of 30 frames
  const std::string token = "t0k";
  auto bj = model::browser_job(fixture.job, token);
  ASSERT_TRUE(bj.ok()) << bj.error().display();
  auto doc = html::renderer_document(*bj);
  ASSERT_TRUE(doc.ok()) << doc.error().display();
  auto server = server::StaticServer::start(fixture.job.root, token, *doc);
  ASSERT_TRUE(server.ok()) << server.error().display();
  const std::string origin = "http://127.0.0.1:" + std::to_string(server->port()) + "/";
  const std::string url = origin + "renderer.html?token=" + token;
  const fs::path work = fixture.dir.path() / "frames";
  fs::create_directories(work);
  // Two slides of one second at 30 frames a second.
  constexpr std::uint32_t kTotal = 60;

  auto store = pipeline::FrameStore::open(work);
  ASSERT_TRUE(store.ok()) << store.error().display();
  std::vector<std::uint32_t> frames;
  for (std::uint32_t f = 0; f < kTotal; ++f) frames.push_back(f);
  pipeline::CaptureState first;
  auto out = pipeline::capture_frames(30, *store, url, exe_, frames, first, {}, {});
  ASSERT_TRUE(out.ok()) << out.error().display();
  EXPECT_EQ(out->workers, 1u);
  // Each frame is counted once, either as a screenshot or as a copy of one.
  EXPECT_EQ(first.captured + first.reused, kTotal);
  EXPECT_GT(first.reused.load(), 0u);  // the still stretches are copies
  // A page may load from its own server or from data: and about: addresses, nothing else. The
  // origin ends in a slash, so port 4000 doesn't also match 40001.
  for (const std::string& requested : out->urls) {
    const bool allowed = requested.rfind(origin, 0) == 0 || requested.rfind("data:", 0) == 0 ||
                         requested.rfind("about:", 0) == 0;
    EXPECT_TRUE(allowed) << requested;
  }
  for (std::uint32_t f = 0; f < kTotal; ++f) {
    auto jpeg = tvrl_base::read_file(pipeline::frame_path(work, f, ".jpg"));
    ASSERT_TRUE(jpeg.ok()) << f;
    EXPECT_EQ(jpeg_size(*jpeg), (std::pair{1920, 1080})) << f;
    auto key = tvrl_base::read_file(pipeline::frame_path(work, f, ".key"));
    ASSERT_TRUE(key.ok()) << f;
    // The key file holds one non-empty line without a line break at its end.
    EXPECT_FALSE(key->empty());
    EXPECT_EQ(key->find('\n'), std::string::npos);
  }

  // Frames made again are the same bytes; a frame after a kept one with its key copies it.
  std::map<std::uint32_t, std::string> before;
  // Two neighbours in the first slide, so that frame 11 has no kept frame directly before it, and
  // one frame in the second slide, which covers 30 to 59. The picture and its key are removed
  // together.
  for (std::uint32_t f : {10u, 11u, 45u}) {
    before[f] = *tvrl_base::read_file(pipeline::frame_path(work, f, ".jpg"));
    fs::remove(pipeline::frame_path(work, f, ".jpg"));
    fs::remove(pipeline::frame_path(work, f, ".key"));
  }
  // A new state, since its counters are to cover the second run alone: three frames, however they
  // are split between screenshots and copies.
  pipeline::CaptureState second;
  auto again = pipeline::capture_frames(30, *store, url, exe_, {10, 11, 45}, second, {}, {});
  ASSERT_TRUE(again.ok()) << again.error().display();
  EXPECT_EQ(second.captured + second.reused, 3u);
  for (const auto& [f, bytes] : before) EXPECT_EQ(*tvrl_base::read_file(pipeline::frame_path(work, f, ".jpg")), bytes) << f;
}

// A real browser that notes when its page was ready and when it took its
// first screenshot, for the dealing test's report; it holds nothing up.
class NotedBrowser final : public pipeline::Browser {
 public:
  using RenderError = error::RenderError;
  template <class T, class E>
  using Result = tvrl_base::Result<T, E>;
  using Clock = std::chrono::steady_clock;
  // Shared by the browsers of one capture, which work at the same time, hence the mutex. It has to
  // outlive them, as they hold it by reference.
  struct Notes {
    std::mutex mu;
    Clock::time_point start = Clock::now();
    std::vector<std::pair<double, double>> browsers;  // seconds to ready, to the first screenshot
  };
  NotedBrowser(std::unique_ptr<pipeline::Browser> inner, Notes& notes)
      : inner_(std::move(inner)), notes_(notes) {
    std::lock_guard<std::mutex> lock(notes_.mu);
    // The browser's number is its place in the order of creation. Size and append happen under one
    // lock, so two browsers can't get the same one; -1 stands for "not yet".
    index_ = notes_.browsers.size();
    notes_.browsers.emplace_back(-1, -1);
  }
  Result<void, RenderError> open(const std::string& url) override {
    // The inner call comes first, so the noted time includes the loading of the page.
    auto opened = inner_->open(url);
    note(true);
    return opened;
  }
  Result<std::string, RenderError> render_at(std::uint32_t ms) override { return inner_->render_at(ms); }
  Result<std::vector<std::string>, RenderError> render_keys(const std::vector<std::uint32_t>& ms) override {
    return inner_->render_keys(ms);
  }
  Result<std::string, RenderError> capture_jpeg(std::uint8_t quality) override {
    auto jpeg = inner_->capture_jpeg(quality);
    note(false);
    return jpeg;
  }
  std::vector<std::string> requested_urls() const override { return inner_->requested_urls(); }
  std::string log_tail() const override { return inner_->log_tail(); }
  void interrupt() override { inner_->interrupt(); }

 private:
  void note(bool ready) {
    std::lock_guard<std::mutex> lock(notes_.mu);
    // The entry is looked up by index under the lock each time, because another browser's
    // constructor may make the vector grow and move its entries.
    double& at = ready ? notes_.browsers[index_].first : notes_.browsers[index_].second;
    // Only the first call finds a negative value, so later screenshots don't move the time.
    if (at < 0) at = std::chrono::duration<double>(Clock::now() - notes_.start).count();
  }
  std::unique_ptr<pipeline::Browser> inner_;
  Notes& notes_;
  std::size_t index_ = 0;
};

// The frames that change lie in one run, a transition between two still
// slides: with the admission's own pace window each of three browsers takes
// its share of the screenshots from its page's start on, and the frames are
// those of a capture with one browser, byte for byte.
TEST_F(RealBrowser, ThreeBrowsersShareTheScreenshotsOfATransition) {
  using error::RenderError;
  PageFixture fixture;
  // Two still slides of 420 and 447 frames; the second fades in over 1.5 s,
  // its 45 frames from frame 399 on the only frames between the video's
  // fade-in and fade-out that differ from the one before.
  const std::string none = R"(,"events":[],"subtitles":{"enabled":true,"mode":"line","cues":[]})";
  // Rewrites the length of a timeline that was built for 10 seconds, whose exact text it searches
  // for. 420 frames become 14000 ms and 447 become 14900 ms, whole numbers both. The cut at 14000
  // ms less 700 is 13300 ms, which is frame 399.
  const auto frames_of = [](std::string timeline, std::uint32_t frames) {
    const std::string from = R"("duration_ms":10000,"duration_frames":300)";
    return timeline.replace(timeline.find(from), from.size(),
                            R"("duration_ms":)" + std::to_string(frames * 1000 / 30) + R"(,"duration_frames":)" +
                                std::to_string(frames));
  };
  // Replaces the files that the fixture wrote, so it must come before the browser job is built
  // from them.
  ASSERT_TRUE(tvrl_base::write_file_atomic(fixture.job.root / fixture.job.slides[0].timeline,
                                           frames_of(PageFixture::timeline(1, none, 10), 420))
                  .ok());
  ASSERT_TRUE(tvrl_base::write_file_atomic(
                  fixture.job.root / fixture.job.slides[1].timeline,
                  frames_of(PageFixture::timeline(2, none + R"(,"transition":{"effect":"fade_cross","duration_ms":1500,)"
                                                         R"("before_ms":700,"after_ms":800})",
                                                  10),
                            447))
                  .ok());
  // The new timeline has no events, so slide 1 keeps no actions either.
  fixture.job.slides[0].actions.clear();
  const std::string token = "t0k";
  auto bj = model::browser_job(fixture.job, token);
  ASSERT_TRUE(bj.ok()) << bj.error().display();
  auto doc = html::renderer_document(*bj);
  ASSERT_TRUE(doc.ok()) << doc.error().display();
  auto server = server::StaticServer::start(fixture.job.root, token, *doc);
  ASSERT_TRUE(server.ok()) << server.error().display();
  const std::string url = "http://127.0.0.1:" + std::to_string(server->port()) + "/renderer.html?token=" + token;
  // Frames past the video's fade-in and before its fade-out (810, so that a
  // capture dealing out chunks of an 18th would hand the transition to one browser).
  std::vector<std::uint32_t> frames;
  // Frames 39 to 848. An 18th of 810 is 45 frames, just the transition's length, and 39 + 8 * 45 =
  // 399 is where it starts, so the ninth such chunk would be exactly the transition.
  for (std::uint32_t f = 39; f < 849; ++f) frames.push_back(f);

  struct Capture {
    pipeline::CaptureState state;
    // Starts as an error: a fatal check inside the lambda below leaves only the lambda, and the
    // caller then finds that the outcome is not ok.
    tvrl_base::Result<pipeline::CaptureOutcome, RenderError> outcome = tvrl_base::err(RenderError::cancelled());
    NotedBrowser::Notes notes;
  };
  const auto capture = [&](const fs::path& work, unsigned browsers, Capture& out) {
    // Each capture has a work folder of its own, so it can't reuse frames of the other one.
    fs::create_directories(work);
    auto store = pipeline::FrameStore::open(work);
    ASSERT_TRUE(store.ok()) << store.error().display();
    pipeline::CaptureOptions o;
    const pipeline::LaunchBrowser real = pipeline::chrome_browser();
    NotedBrowser::Notes& notes = out.notes;
    // The launcher is copied into the function and the notes are taken by reference, so `out` has
    // to live until the capture has returned.
    o.launch = [real, &notes](const fs::path& exe)
        -> tvrl_base::Result<std::unique_ptr<pipeline::Browser>, RenderError> {
      auto inner = real(exe);
      if (!inner) return tvrl_base::err(std::move(inner).error());
      return std::unique_ptr<pipeline::Browser>(std::make_unique<NotedBrowser>(std::move(*inner), notes));
    };
    // The machine allows `browsers`, and each added one raises the pace it is
    // given; the pace window is the admission's own.
    o.machine.available_memory = [] { return std::optional<std::uint64_t>(std::uint64_t{16} << 30); };
    o.machine.free_percent = [] { return std::optional<std::uint8_t>(50); };
    o.machine.cores = [browsers] { return browsers; };
    // Reports 100 ms whatever the number of browsers and the measured time: one browser then makes
    // 10 screenshots a second and three make 30, so adding one always looks worthwhile.
    o.shot_time = [](unsigned, std::chrono::nanoseconds) { return std::chrono::nanoseconds(100'000'000); };
    // Set again here, since the one-browser capture's object shouldn't count anything but its own
    // run.
    out.notes.start = std::chrono::steady_clock::now();
    out.outcome = pipeline::capture_frames(30, *store, url, exe_, frames, out.state, {}, {}, o);
  };
  Capture three;
  capture(fixture.dir.path() / "three", 3, three);
  ASSERT_TRUE(three.outcome.ok()) << three.outcome.error().display();
  Capture one;
  capture(fixture.dir.path() / "one", 1, one);
  ASSERT_TRUE(one.outcome.ok()) << one.outcome.error().display();

  const std::uint32_t shots = three.state.shot_total();
  // The transition has 45 frames; a few may equal the one before, so 40 different ones are enough.
  EXPECT_GE(shots, 40u) << "the transition's frames differ";
  EXPECT_EQ(three.state.captured.load(), shots);
  // What was not a screenshot must be a copy, so the two counts make up all 810 frames.
  EXPECT_EQ(three.state.reused.load(), frames.size() - shots);
  EXPECT_EQ(one.state.shot_total(), shots);
  ASSERT_EQ(three.outcome->workers, 3u);
  // Fatal, because the loop reads shots by index.
  ASSERT_EQ(three.outcome->shots.size(), 3u);
  std::uint32_t sum = 0;
  for (unsigned w = 0; w < 3; ++w) {
    SCOPED_TRACE("browser " + std::to_string(w) + " of " + std::to_string(shots) + " screenshots");
    const std::uint32_t n = three.outcome->shots[w];
    sum += n;
    // An even share is a third. With 45 screenshots the limits are 45 / 5 = 9 and 45 / 2 = 22
    // around the even 15, which leaves room for browsers that get ready at different times.
    EXPECT_GE(n, shots / 5);
    EXPECT_LE(n, shots / 2);
  }
  EXPECT_EQ(sum, shots);
  // Printed when the test passes too, so the split and the start times can be read from its log.
  std::fprintf(stderr, "screenshots by browser: %u %u %u of %u\n", three.outcome->shots[0],
               three.outcome->shots[1], three.outcome->shots[2], shots);
  for (std::size_t b = 0; b < three.notes.browsers.size(); ++b) {
    std::fprintf(stderr, "browser %zu: page ready at %.2f s, first screenshot at %.2f s\n", b,
                 three.notes.browsers[b].first, three.notes.browsers[b].second);
  }
  // ASSERT stops at the first frame that differs, instead of reporting up to 810 of them.
  for (std::uint32_t f : frames) {
    ASSERT_EQ(*tvrl_base::read_file(pipeline::frame_path(fixture.dir.path() / "three", f, ".jpg")),
              *tvrl_base::read_file(pipeline::frame_path(fixture.dir.path() / "one", f, ".jpg")))
        << f;
  }
}

// The page server's answers, except that requests for one path wait until
// release(), a request for the path `until` (when given) or the server's end.
class HoldingServer {
 public:
  HoldingServer(fs::path root, std::string token, std::string page, std::string held, std::string until = "")
      : root_(std::move(root)),
        token_(std::move(token)),
        page_(std::move(page)),
        held_(std::move(held)),
        until_(std::move(until)) {
    auto listener = tvrl_base::net::listen_loopback({});
    EXPECT_TRUE(listener.ok());
    // On failure the object stays usable: no thread runs, listener_ is -1 and the port 0, all of
    // which the destructor copes with.
    if (!listener.ok()) return;
    listener_ = *listener;
    auto port = tvrl_base::net::bound_port(listener_);
    EXPECT_TRUE(port.ok());
    if (port.ok()) port_ = *port;
    // Started last, when the socket and the port are set and each member that the loop uses has
    // been initialised.
    accept_ = std::thread([this] { accept_loop(); });
  }
  // The threads hold `this`, so the object must stay where it is.
  HoldingServer(const HoldingServer&) = delete;
  HoldingServer& operator=(const HoldingServer&) = delete;
  ~HoldingServer() {
    {
      std::lock_guard<std::mutex> lock(mu_);
      // Releasing along with stopping is needed: a connection still waiting for its release would
      // block the joins below for good.
      stop_ = true;
      released_ = true;
    }
    cv_.notify_all();
    // The order matters. The accept thread goes first, because it alone adds to connections_ and
    // the loop after it must see a finished list; the listener is closed once nothing polls it.
    if (accept_.joinable()) accept_.join();
    for (std::thread& t : connections_) t.join();
    if (listener_ >= 0) ::close(listener_);
  }

  std::uint16_t port() const { return port_; }
  void release() {
    {
      std::lock_guard<std::mutex> lock(mu_);
      released_ = true;
    }
    cv_.notify_all();
  }
  // Tells whether the held path has been requested so far, even if the request was let through
  // without a wait.
  bool held_asked() {
    std::lock_guard<std::mutex> lock(mu_);
    return held_asked_;
  }

 private:
  void accept_loop() {
    for (;;) {
      {
        std::lock_guard<std::mutex> lock(mu_);
        if (stop_) return;
      }
      pollfd p{listener_, POLLIN, 0};
      // The short wait lets the loop look at stop_ again about every 20 ms, also when no
      // connection arrives.
      if (::poll(&p, 1, 20) <= 0) continue;
      auto fd = tvrl_base::net::accept_connection(listener_);
      // One thread for each connection, so a held request doesn't keep the others from being
      // answered. The descriptor is copied into the lambda, as `fd` ends with this pass.
      if (fd.ok()) connections_.emplace_back([this, c = *fd] { serve(c); });
    }
  }

  // The request line is peeked at, so that the page server's handler reads the whole request.
  void serve(int connection) {
    std::string line;
    // Gives up looking for the line after 10 seconds, so a silent connection doesn't keep its
    // thread here for ever; the request is then handed on without having been matched.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (line.find("\r\n") == std::string::npos && std::chrono::steady_clock::now() < deadline) {
      pollfd p{connection, POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      char head[1024];
      const ssize_t n = ::recv(connection, head, sizeof head, MSG_PEEK);
      if (n <= 0) break;
      // Assigned, not appended: a peek leaves the bytes in the socket, so each one starts again at
      // the beginning of the request.
      line.assign(head, static_cast<std::size_t>(n));
    }
    // In "GET /path HTTP/1.1" the path stands between two spaces; matching them too keeps a longer
    // path with the same beginning, or one with a query, from counting.
    if (!until_.empty() && line.find(" " + until_ + " ") != std::string::npos) release();
    if (line.find(" " + held_ + " ") != std::string::npos) {
      std::unique_lock<std::mutex> lock(mu_);
      // Set under the same lock as the wait and before it, so held_asked() is true as soon as the
      // request is held. If release() came earlier, the wait ends at once.
      held_asked_ = true;
      cv_.wait(lock, [this] { return released_; });
    }
    (void)server::handle(connection, root_, token_, page_);
    ::close(connection);
  }

  fs::path root_;
  std::string token_;
  std::string page_;
  std::string held_;
  std::string until_;
  int listener_ = -1;
  std::uint16_t port_ = 0;
  std::mutex mu_;
  std::condition_variable cv_;
  bool stop_ = false;           // guarded by mu_
  bool released_ = false;       // guarded by mu_
  bool held_asked_ = false;     // guarded by mu_
  std::vector<std::thread> connections_;  // only the accept thread adds, joined after it
  std::thread accept_;
};

// The page gets ready and paints the first slide while the second slide's
// image is still held back; once it arrives, a frame of the second slide has
// the bytes of the same frame from a fresh page.
TEST_F(RealBrowser, ThePageIsReadyBeforeTheImagesItDoesNotPaintYet) {
  PageFixture fixture;
  const std::string token = "t0k";
  auto bj = model::browser_job(fixture.job, token);
  ASSERT_TRUE(bj.ok()) << bj.error().display();
  auto doc = html::renderer_document(*bj);
  ASSERT_TRUE(doc.ok()) << doc.error().display();
  // The address under which the page asks for an asset: the token, then the path within the
  // project.
  const std::string held = "/asset/" + token + "/source/slides_png/slide_002.png";
  cdp::Options options;
  options.ready_timeout = std::chrono::seconds(20);
  // Slide 2 starts at 4000 ms, its transition is over at 4300 and the slide ends at 8000, so this
  // frame lies in slide 2 alone.
  constexpr std::uint32_t kSecondSlide = 6500;

  std::string frame;
  {
    // Declared before the browser, so it is destroyed after it and still answers while the browser
    // shuts down.
    HoldingServer holding(fixture.job.root, token, *doc, held);
    auto browser = chrome::Chrome::launch(exe_);
    ASSERT_TRUE(browser.ok()) << browser.error().display();
    auto client = cdp::Cdp::connect(browser->take_pipe(), options);
    ASSERT_TRUE(client.ok()) << client.error().display();
    auto ready =
        client->navigate("http://127.0.0.1:" + std::to_string(holding.port()) + "/renderer.html?token=" + token);
    ASSERT_TRUE(ready.ok()) << ready.error().display();
    // The frame at 100 ms needs only the first slide's image, so it must succeed while the
    // second's would be held.
    ASSERT_TRUE(client->render_at(100).ok());
    auto first = client->capture_jpeg(95);
    ASSERT_TRUE(first.ok()) << first.error().display();
    // Stronger than being ready without the image: up to here the page has not even asked for it.
    EXPECT_FALSE(holding.held_asked());

    // Has to come before the next render, which needs the second image and would otherwise wait
    // for it.
    holding.release();
    auto key = client->render_at(kSecondSlide);
    ASSERT_TRUE(key.ok()) << key.error().display();
    EXPECT_TRUE(holding.held_asked());
    auto shot = client->capture_jpeg(95);
    ASSERT_TRUE(shot.ok()) << shot.error().display();
    frame = std::move(*shot);
  }

  // The reference comes from an ordinary server and a new browser, whose page paints the second
  // slide as its very first frame.
  auto server = server::StaticServer::start(fixture.job.root, token, *doc);
  ASSERT_TRUE(server.ok()) << server.error().display();
  auto browser = chrome::Chrome::launch(exe_);
  ASSERT_TRUE(browser.ok()) << browser.error().display();
  auto client = cdp::Cdp::connect(browser->take_pipe(), options);
  ASSERT_TRUE(client.ok()) << client.error().display();
  auto ready = client->navigate("http://127.0.0.1:" + std::to_string(server->port()) + "/renderer.html?token=" + token);
  ASSERT_TRUE(ready.ok()) << ready.error().display();
  ASSERT_TRUE(client->render_at(kSecondSlide).ok());
  auto fresh = client->capture_jpeg(95);
  ASSERT_TRUE(fresh.ok()) << fresh.error().display();
  // Compared inside EXPECT_TRUE, so a failure prints the sentence and not two JPEGs.
  EXPECT_TRUE(frame == *fresh) << "the frame differs from a fresh page's";
}

// A transition frame asks for both slides' images before it waits for either:
// the server answers the first slide's only once the second's is asked for.
TEST_F(RealBrowser, AFrameOfTwoSlidesLoadsTheirImagesSideBySide) {
  PageFixture fixture;
  const std::string token = "t0k";
  auto bj = model::browser_job(fixture.job, token);
  ASSERT_TRUE(bj.ok()) << bj.error().display();
  auto doc = html::renderer_document(*bj);
  ASSERT_TRUE(doc.ok()) << doc.error().display();
  const std::string images = "/asset/" + token + "/source/slides_png/";
  cdp::Options options;
  // A page that waited for one image before asking for the other would wait on the held one; this
  // limit turns that into a failed render instead of a hanging test.
  options.read_timeout = std::chrono::seconds(10);
  // Both orders are needed. A page loading one after the other, slide 2 first, would pass when
  // slide 1 is held until slide 2 is asked for; the opposite pair catches it.
  for (const auto& [held, until] : {std::pair{images + "slide_001.png", images + "slide_002.png"},
                                    std::pair{images + "slide_002.png", images + "slide_001.png"}}) {
    SCOPED_TRACE(held);
    // A new server each time, because a release is not taken back.
    HoldingServer holding(fixture.job.root, token, *doc, held, until);
    auto browser = chrome::Chrome::launch(exe_);
    ASSERT_TRUE(browser.ok()) << browser.error().display();
    auto client = cdp::Cdp::connect(browser->take_pipe(), options);
    ASSERT_TRUE(client.ok()) << client.error().display();
    auto ready =
        client->navigate("http://127.0.0.1:" + std::to_string(holding.port()) + "/renderer.html?token=" + token);
    ASSERT_TRUE(ready.ok()) << ready.error().display();
    // Halfway through the cross-fade from slide 1 to slide 2.
    auto key = client->render_at(4000);
    ASSERT_TRUE(key.ok()) << key.error().display();
    // Counts the layers that are shown. Two of them confirm that the frame really drew both
    // slides, so that both images were needed.
    auto layers = client->evaluate_with(
        "Array.from(document.querySelectorAll('.tvrl-layer')).filter((l) => l.style.display === 'block').length",
        false);
    ASSERT_TRUE(layers.ok()) << layers.error().display();
    EXPECT_EQ(*layers, cdp::Value(2));
  }
}

}  // namespace
}  // namespace tvrl_renderd
