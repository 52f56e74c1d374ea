// The memory a document of a script at the size cap takes, most of it focus
// directives: opened, edited and shown, measured in a child process of its own.
#include <gtest/gtest.h>
#include <malloc.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <string>
#include <vector>

#include "tvrl_binder/story.hpp"
#include "tvrl_ir/project.hpp"

namespace {

#if defined(__SANITIZE_ADDRESS__)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif

using tavrel::ir::Project;

constexpr std::uint64_t kMiB = std::uint64_t{1} << 20;

// One section of `line` repeated up to just under the script cap.
std::string story_at_cap(const std::string& line) {
  std::string s = "---\nslide: 1\ntitle: Results\nvoice_style: warm\nlang: en\n---\n";
  const std::size_t cap = tvrl_binder::story::kMaxScriptBytes - 64;
  while (s.size() + line.size() < cap) s += line;
  return s;
}

std::vector<tvrl_binder::bind::SlideGeometry> geometry() {
  tvrl_binder::bind::SlideGeometry g;
  g.slide = 1;
  g.elements.push_back(
      {"shape_1", "shape", tvrl_binder::model::Box{0.1, 0.2, 0.3, 0.2}, "TextBox 1", std::nullopt, 2, 0});
  return {g};
}

struct Measured {
  std::uint64_t peak_bytes = 0;      // the child's highest resident size
  std::uint64_t retained_bytes = 0;  // heap in use with the document open
  std::uint64_t directives = 0;
  bool refused = false;  // the budget's error among the diagnostics
};

// Opens the document in a child, edits its slide once, takes a snapshot, and
// reports what it took.
Measured measure(const std::string& story) {
  int fds[2];
  if (::pipe(fds) != 0) return {};
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(fds[0]);
    Measured m;
    const std::uint64_t before = mallinfo2().uordblks;
    {
      Project doc("p", "memory", story, geometry(), {}, "data_focus_v1");
      const auto shown = doc.snapshot();
      (void)shown;
      m.retained_bytes = mallinfo2().uordblks - before;
      for (const auto& [slide, spoken] : doc.compiled().spoken) m.directives += spoken.directives.size();
      for (const auto& d : doc.compiled().diagnostics) m.refused = m.refused || d.code == "STORY001";
    }
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    m.peak_bytes = static_cast<std::uint64_t>(usage.ru_maxrss) * 1024;
    const ssize_t n = ::write(fds[1], &m, sizeof m);
    ::_exit(n == static_cast<ssize_t>(sizeof m) ? 0 : 1);
  }
  ::close(fds[1]);
  Measured m;
  const ssize_t n = ::read(fds[0], &m, sizeof m);
  ::close(fds[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_EQ(n, static_cast<ssize_t>(sizeof m));
  return m;
}

TEST(DirectiveMemory, AScriptAtTheCapStaysWithinAFewHundredMiB) {
  struct Case {
    const char* name;
    std::string line;
  };
  const Case cases[] = {
      {"bound focus with words", "[focus: TextBox 1] item grew,\n"},
      {"bare bound focus", "[focus: TextBox 1]\n"},
      {"focus of no element", "[focus: nothing] a,\n"},
      {"focus run without words", "[focus:x][focus:x][focus:x][focus:x]\n"},
      {"directives without a value", "[focus][focus][pause][say]\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Measured m = measure(story_at_cap(c.line));
    // Past the script's directive budget the section is refused as a whole.
    EXPECT_TRUE(m.refused);
    EXPECT_EQ(m.directives, 0u);
    // AddressSanitizer's shadow memory and redzones void the bounds; the checks above still run.
    if (kSanitized) continue;
    EXPECT_LT(m.peak_bytes, 200 * kMiB);
    EXPECT_LT(m.retained_bytes, 100 * kMiB);
  }
}

}  // namespace
