// The allocator's arenas as the process entry leaves them. Each case runs in
// a child forked from this process, which starts no thread of its own, so the
// child begins with the main arena alone.
#include "state/heap.hpp"

#include <gtest/gtest.h>
#include <malloc.h>
#include <sys/wait.h>
#include <unistd.h>

#include <barrier>
#include <cstdio>
#include <cstdlib>
#include <string_view>
#include <thread>
#include <vector>

#include "main/startup.hpp"

namespace tavrel {
namespace {

constexpr int kThreads = 8;

// The arenas malloc_info reports.
int arenas() {
  char* text = nullptr;
  std::size_t size = 0;
  FILE* out = ::open_memstream(&text, &size);
  if (out == nullptr) return -1;
  ::malloc_info(0, out);
  std::fclose(out);
  int n = 0;
  for (std::string_view rest(text, size); rest.find("<heap nr=") != std::string_view::npos; ++n) {
    rest.remove_prefix(rest.find("<heap nr=") + 1);
  }
  std::free(text);
  return n;
}

// The arenas once kThreads threads have each allocated while all of them run.
int arenas_after_threads() {
  std::vector<void*> blocks(kThreads);
  std::barrier all(kThreads);
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&, i] {
      blocks[i] = std::malloc(4096);
      all.arrive_and_wait();
    });
  }
  for (std::thread& t : threads) t.join();
  for (void* b : blocks) std::free(b);
  return arenas();
}

struct Case {
  const char* name;
  const char* arena_max;  // MALLOC_ARENA_MAX, unset when null
  const char* tunables;   // GLIBC_TUNABLES, unset when null
  bool entry;             // the process entry runs first
  bool capped;
};

// The arenas a child of the case ends with, or -1.
int arenas_in_child(const Case& c) {
  const pid_t pid = ::fork();
  if (pid < 0) return -1;
  if (pid == 0) {
    ::unsetenv("MALLOC_ARENA_MAX");
    ::unsetenv("GLIBC_TUNABLES");
    if (c.arena_max != nullptr) ::setenv("MALLOC_ARENA_MAX", c.arena_max, 1);
    if (c.tunables != nullptr) ::setenv("GLIBC_TUNABLES", c.tunables, 1);
    if (c.entry) {
      StartupHooks hooks;
      hooks.probe = [](const std::vector<std::string>&) { return 0; };
      if (main({"tavrel", "--probe"}, hooks) != 0) ::_exit(255);
    }
    ::_exit(arenas_after_threads());
  }
  int status = 0;
  if (::waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

TEST(Heap, TheProcessEntryCapsTheArenasUnlessAPersonChoseACap) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "the sanitizer's allocator has no arenas";
#endif
  const Case cases[] = {
      {"an arena per thread by default", nullptr, nullptr, false, false},
      {"capped by the entry", nullptr, nullptr, true, true},
      {"a cap in MALLOC_ARENA_MAX", "4", nullptr, true, false},
      {"a cap among the tunables", nullptr, "glibc.malloc.tcache_count=0:glibc.malloc.arena_max=4", true,
       false},
      {"other tunables only", nullptr, "glibc.malloc.tcache_count=0", true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const int n = arenas_in_child(c);
    ASSERT_GT(n, 0);
    if (c.capped) {
      EXPECT_EQ(n, heap::kArenas);
    } else {
      EXPECT_GT(n, heap::kArenas);
    }
  }
}

}  // namespace
}  // namespace tavrel
