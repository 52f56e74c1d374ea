// Writing a whole buffer to a file descriptor.
#pragma once

#include <chrono>
#include <optional>
#include <string_view>

#include "tvrl_base/fs.hpp"
#include "tvrl_base/result.hpp"

namespace tvrl_base {

// How long write_all may wait for room on a socket or a non-blocking
// descriptor; nothing set: as long as it takes.
struct WriteWait {
  std::optional<std::chrono::milliseconds> stall;                 // each wait for room
  std::optional<std::chrono::steady_clock::time_point> deadline;  // the whole write
};

// Writes every byte, again after a signal and after a partial write. A socket
// is written with MSG_NOSIGNAL (and MSG_DONTWAIT when a wait is bounded); a
// pipe is written with SIGPIPE held back for the calling thread, so a reader
// that is gone gives EPIPE, never the signal. The error's code is errno
// (ETIMEDOUT for a bounded wait that ran out, EPIPE for a peer that hung up
// while waited for) and its message "write: <strerror>".
Result<void, IoError> write_all(int fd, std::string_view bytes, const WriteWait& wait = {});

}  // namespace tvrl_base
