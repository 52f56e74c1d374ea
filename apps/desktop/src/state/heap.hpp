// The C library allocator's hold on the process's memory. By default each
// thread may get an arena of its own (up to eight per core), and what a
// thread frees stays in its arena; an export starts many short-lived threads
// (the speech runtime's, the capture's, the encoders'), so a session of
// exports would keep ever more memory in arenas.
#pragma once

namespace tavrel::heap {

// The arenas the process keeps, the main one included.
inline constexpr int kArenas = 2;

// Caps the allocator at kArenas arenas, unless the person chose a cap
// (MALLOC_ARENA_MAX, or glibc.malloc.arena_max in GLIBC_TUNABLES): that one
// holds. Call before the process starts threads; arenas made before stay.
// False when it left the cap as it was (chosen, or no such C library).
bool cap_arenas();

// Hands the memory the arenas hold free back to the system; thread-safe,
// milliseconds. Nothing without such a C library.
void release_freed();

}  // namespace tavrel::heap
