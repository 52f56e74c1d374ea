/*
 * Writes a whole buffer to a descriptor without letting a reader that has gone away kill the
 * process through SIGPIPE. write_all loops over short writes and, when the descriptor would block,
 * polls for room within the limit that wait_ms works out. Sockets suppress the signal per call
 * with MSG_NOSIGNAL; write() on a pipe has no such flag, so PipeSignalHold blocks it for the
 * thread meanwhile.
 */
#include "tvrl_base/fd.hpp"

#include <poll.h>
#include <pthread.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>
#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <ctime>
#include <string>

namespace tvrl_base {

namespace {

using Clock = std::chrono::steady_clock;

IoError failure(int code) { return IoError{"write: " + std::string(std::strerror(code)), code}; }

// Keeps SIGPIPE blocked for this thread while it lives. A SIGPIPE raised
// meanwhile is taken back; one that was pending before is left as it was.
class PipeSignalHold {
 public:
  PipeSignalHold() {
    sigemptyset(&set_);
    sigaddset(&set_, SIGPIPE);
    sigset_t pending;
    sigemptyset(&pending);
    // Standard signals do not queue, so the destructor could not tell an earlier SIGPIPE from a
    // new one without this note.
    was_pending_ = sigpending(&pending) == 0 && sigismember(&pending, SIGPIPE) == 1;
    pthread_sigmask(SIG_BLOCK, &set_, &old_);
  }
  PipeSignalHold(const PipeSignalHold&) = delete;
  PipeSignalHold& operator=(const PipeSignalHold&) = delete;
  ~PipeSignalHold() {
    const int saved = errno;
    sigset_t pending;
    sigemptyset(&pending);
    if (!was_pending_ && sigpending(&pending) == 0 && sigismember(&pending, SIGPIPE) == 1) {
      const timespec zero{};
      // The zero time-out takes the signal without waiting. This must come before the old mask is
      // restored, or the signal would be delivered at that point.
      while (sigtimedwait(&set_, nullptr, &zero) < 0 && errno == EINTR) {
      }
    }
    pthread_sigmask(SIG_SETMASK, &old_, nullptr);
    errno = saved;
  }

 private:
  sigset_t set_;
  sigset_t old_;
  bool was_pending_ = false;
};

// The poll time-out for the next wait: -1 for none, 0 or more in milliseconds;
// nothing when the deadline has passed.
std::optional<int> wait_ms(const WriteWait& wait) {
  long long ms = -1;
  if (wait.stall) ms = std::max<long long>(wait.stall->count(), 0);
  if (wait.deadline) {
    // Rounded up, so 0.4 ms left waits 1 ms instead of counting as expired.
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(*wait.deadline - Clock::now()).count();
    if (left <= 0) return std::nullopt;
    // The shorter limit wins: a stall of 5000 with 1200 left gives 1200. Without a stall limit ms
    // is still -1, so the time left is used.
    ms = ms < 0 ? left : std::min<long long>(ms, left);
  }
  return static_cast<int>(std::min<long long>(ms, 1 << 30));
}

}  // namespace

Result<void, IoError> write_all(int fd, std::string_view bytes, const WriteWait& wait) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return err(failure(errno));
  const bool socket = S_ISSOCK(st.st_mode);
  const bool bounded = wait.stall.has_value() || wait.deadline.has_value();
  // MSG_DONTWAIT makes even a blocking socket report EAGAIN, which leads to the poll where the
  // limits apply.
  const int flags = MSG_NOSIGNAL | (bounded ? MSG_DONTWAIT : 0);
  std::optional<PipeSignalHold> hold;
  if (S_ISFIFO(st.st_mode)) hold.emplace();
  while (!bytes.empty()) {
    const ssize_t n =
        socket ? ::send(fd, bytes.data(), bytes.size(), flags) : ::write(fd, bytes.data(), bytes.size());
    if (n > 0) {
      bytes.remove_prefix(static_cast<std::size_t>(n));
      continue;
    }
    if (n == 0) return err(failure(EIO));
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return err(failure(errno));
    // Worked out anew for each wait: the stall limit starts over, while the deadline stays fixed.
    const std::optional<int> ms = wait_ms(wait);
    if (!ms) return err(failure(ETIMEDOUT));
    pollfd p{fd, POLLOUT, 0};
    const int rc = ::poll(&p, 1, *ms);
    if (rc < 0 && errno == EINTR) continue;
    if (rc < 0) return err(failure(errno));
    if (rc == 0) return err(failure(ETIMEDOUT));
    if (p.revents & POLLNVAL) return err(failure(EBADF));
    // When POLLOUT is set as well, the loop goes round and the next write reports the actual
    // error.
    if ((p.revents & (POLLERR | POLLHUP)) && !(p.revents & POLLOUT)) return err(failure(EPIPE));
  }
  return {};
}

}  // namespace tvrl_base
