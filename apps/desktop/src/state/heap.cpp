/*
 * Limits the number of glibc malloc arenas unless the environment already names a limit, and
 * returns freed memory on request; with another C library neither changes anything.
 */
#include "state/heap.hpp"

#include <cstdlib>
#include <string_view>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace tavrel::heap {

namespace {

bool cap_chosen() {
  const char* max = std::getenv("MALLOC_ARENA_MAX");
  // An empty value counts as unset, so the tunables are still looked at.
  if (max != nullptr && *max != '\0') return true;
  const char* tunables = std::getenv("GLIBC_TUNABLES");
  return tunables != nullptr &&
         std::string_view(tunables).find("glibc.malloc.arena_max=") != std::string_view::npos;
}

}  // namespace

bool cap_arenas() {
  if (cap_chosen()) return false;
#if defined(__GLIBC__)
  return ::mallopt(M_ARENA_MAX, kArenas) == 1;
#else
  return false;
#endif
}

void release_freed() {
#if defined(__GLIBC__)
  (void)::malloc_trim(0);
#endif
}

}  // namespace tavrel::heap
