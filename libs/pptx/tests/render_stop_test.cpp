// Stage 1 stopped by its caller, with the real office converter and PDFium:
// the converter's whole process group is gone when the run answers, and the
// run leaves no page images, summary or scratch folder.
#include <gtest/gtest.h>
#include <algorithm>
#include <chrono>
#include <optional>
#include <set>
#include <sstream>
#include <thread>

#include "tvrl_pptx/render.hpp"

#include "render_decks.hpp"
#include "render_fixtures.hpp"

namespace tvrl_pptx::render {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

struct Proc {
  int pid = 0;
  int pgrp = 0;
  char state = '?';
};

// Every process of the machine with its group and state, from /proc.
std::vector<Proc> processes() {
  std::vector<Proc> out;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator("/proc", ec)) {
    const std::string name = e.path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    auto stat = tvrl_base::read_file(e.path() / "stat");
    if (!stat) continue;
    const std::string& line = *stat;
    const std::size_t close = line.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(line.substr(close + 1));
    Proc p;
    p.pid = std::stoi(name);
    int ppid = 0;
    rest >> p.state >> ppid >> p.pgrp;
    out.push_back(p);
  }
  return out;
}

// The command line of a process, NULs as spaces; empty when it is gone.
std::string command_line(int pid) {
  auto read = tvrl_base::read_file("/proc/" + std::to_string(pid) + "/cmdline");
  std::string text = read ? std::move(*read) : std::string();
  for (char& c : text) {
    if (c == '\0') c = ' ';
  }
  return text;
}

// Live (not zombie) processes whose command line names the folder, or whose
// group is one of the groups given.
std::vector<int> live_processes(const fs::path& folder, const std::set<int>& groups) {
  std::vector<int> out;
  for (const Proc& p : processes()) {
    if (p.state == 'Z' || p.state == 'X') continue;
    if (groups.count(p.pgrp) != 0 || command_line(p.pid).find(folder.string()) != std::string::npos) {
      out.push_back(p.pid);
    }
  }
  return out;
}

// The groups of the converters working for the folder right now.
std::set<int> converter_groups(const fs::path& folder) {
  std::set<int> groups;
  for (const Proc& p : processes()) {
    if (p.state == 'Z' || p.state == 'X') continue;
    if (command_line(p.pid).find(folder.string()) != std::string::npos) groups.insert(p.pgrp);
  }
  return groups;
}

// The office pipes (Unix sockets "OSL_PIPE_...") that processes of the groups hold.
std::set<std::string> office_pipes(const std::set<int>& groups) {
  std::set<std::string> inodes;
  for (const Proc& p : processes()) {
    if (groups.count(p.pgrp) == 0) continue;
    std::error_code ec;
    for (const auto& fd : fs::directory_iterator("/proc/" + std::to_string(p.pid) + "/fd", ec)) {
      std::error_code link;
      const std::string target = fs::read_symlink(fd.path(), link).string();
      if (!link && target.rfind("socket:[", 0) == 0) inodes.insert(target.substr(8, target.size() - 9));
    }
  }
  std::set<std::string> out;
  auto table = tvrl_base::read_file("/proc/net/unix");
  std::istringstream lines(table ? *table : std::string());
  std::string line;
  while (std::getline(lines, line)) {
    std::istringstream f(line);
    std::string field[7], path;
    for (std::string& x : field) f >> x;
    if (f >> path && inodes.count(field[6]) != 0 && path.find("/OSL_PIPE_") != std::string::npos) {
      out.insert(path);
    }
  }
  return out;
}

std::vector<std::string> names_in(const fs::path& folder) {
  std::vector<std::string> out;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(folder, ec)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

class Stage1Stop : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    auto dir = tvrl_base::TempDir::create("tvrl-stop-");
    ASSERT_TRUE(dir);
    dir_ = new tvrl_base::TempDir(std::move(dir).value());
    const std::string made = render_decks::make_pptx(
        dir_->path(),
        {{"deck",
          render_decks::fodp(33.867, 19.05,
                             {{"First slide", "one"}, {"Second slide", "two"}, {"Third slide", "three"}})}});
    ASSERT_EQ(made, "");
  }
  static void TearDownTestSuite() {
    delete dir_;
    dir_ = nullptr;
  }

  static Stage1Options options() {
    Stage1Options o;
    o.soffice = render_decks::soffice();
    o.pdfium_location = render_fixtures::pdfium_location();
    o.timeout = 600s;  // a cold start on a loaded two-core machine
    return o;
  }

  static fs::path deck() { return dir_->path() / "deck.pptx"; }
  static tvrl_base::TempDir* dir_;
};

tvrl_base::TempDir* Stage1Stop::dir_ = nullptr;

TEST_F(Stage1Stop, StopDuringConversionKillsTheConverterGroupAtOnce) {
  const fs::path out = dir_->path() / "during" / "source";
  // The stop check watches the converter's processes (their command lines
  // name the output folder) and answers true half a second after the first
  // one is seen, once the converter listens on its office pipe.
  std::set<int> groups;
  std::set<std::string> pipes;
  std::optional<Clock::time_point> seen;
  std::optional<Clock::time_point> raised;
  bool running_when_raised = false;
  Stage1Options o = options();
  o.stopped = [&] {
    if (raised) return true;
    const std::set<int> now = converter_groups(out);
    groups.insert(now.begin(), now.end());
    const std::set<std::string> held = office_pipes(now);
    pipes.insert(held.begin(), held.end());
    if (!seen && !now.empty()) seen = Clock::now();
    if (seen && Clock::now() - *seen >= 500ms && !pipes.empty()) {
      raised = Clock::now();
      running_when_raised = !now.empty();
    }
    return raised.has_value();
  };
  auto r = run_stage1(deck(), out, o);
  const auto answered = Clock::now();
  ASSERT_FALSE(r);
  ASSERT_TRUE(raised) << "the converter was never seen; " << r.error().display();
  EXPECT_TRUE(running_when_raised);
  EXPECT_TRUE(r.error().is<error::Stopped>()) << r.error().display();
  EXPECT_EQ(r.error().display(), "E101 the import was stopped");
  EXPECT_LT(answered - *raised, 2s);
  // Every converter process was in the one group the stop kills, so each got its SIGKILL
  // before the answer; a member other than the reaped leader may still be on its way out on
  // a loaded machine.
  ASSERT_EQ(groups.size(), 1u);
  const auto deadline = Clock::now() + 10s;
  while (!live_processes(out, groups).empty() && Clock::now() < deadline) std::this_thread::sleep_for(20ms);
  EXPECT_EQ(live_processes(out, groups), std::vector<int>{});
  // What a failed conversion leaves: the deck model, no scratch, no PDF, no images, and
  // no office pipe in /tmp.
  EXPECT_EQ(names_in(out), (std::vector<std::string>{"geometry.json"}));
  for (const std::string& pipe : pipes) EXPECT_FALSE(fs::exists(fs::symlink_status(pipe))) << pipe;
}

TEST_F(Stage1Stop, StopBeforeRasterisingWritesNoPageImages) {
  const fs::path out = dir_->path() / "before-raster" / "source";
  // True once the converted PDF is in place, which is after the converter ended.
  Stage1Options o = options();
  int asks_after_pdf = 0;
  o.stopped = [&] {
    if (!fs::exists(out / "slides.pdf")) return false;
    ++asks_after_pdf;
    return true;
  };
  auto r = run_stage1(deck(), out, o);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is<error::Stopped>()) << r.error().display();
  EXPECT_EQ(asks_after_pdf, 1);
  EXPECT_EQ(names_in(out), (std::vector<std::string>{"geometry.json", "slides.pdf"}));
  EXPECT_EQ(live_processes(out, {}), std::vector<int>{});

  // The same folder imported again without a stop finishes whole.
  Stage1Options again = options();
  again.stopped = [] { return false; };
  auto whole = run_stage1(deck(), out, again);
  ASSERT_TRUE(whole) << whole.error().display();
  EXPECT_EQ(whole->pages, 3u);
  EXPECT_EQ(names_in(out / "slides_png"),
            (std::vector<std::string>{"slide_001.png", "slide_002.png", "slide_003.png"}));
  EXPECT_TRUE(fs::exists(out / "stage1.json"));
}

}  // namespace
}  // namespace tvrl_pptx::render
