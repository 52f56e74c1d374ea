/*
 * Carries DevTools messages between this process and the browser over two one-way pipes, each
 * message ended by a NUL byte. Pipe::create makes both pipes, keeps one end of each and gives the
 * caller the two the browser needs. After that, send writes one message and recv returns the
 * oldest whole one, keeping bytes read past it for the next call. Each turns its time-out into a
 * single deadline for the whole call. Failures come back as Cdp errors, and the launcher compares
 * the text "DevTools pipe closed" to tell an ended browser from a slow one.
 */
#include "tvrl_renderd/devtools_pipe.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>
#include <cerrno>
#include <mutex>
#include <utility>

#include "tvrl_base/fd.hpp"
#include "tvrl_base/utf8.hpp"

#include "net.hpp"

namespace tvrl_renderd::devtools_pipe {

namespace {

using tvrl_base::err;
using Clock = std::chrono::steady_clock;

constexpr std::size_t kPiece = 64 * 1024;

RenderError system_error(int code) { return RenderError::cdp(net::system_text(code)); }
RenderError closed() { return RenderError::cdp("DevTools pipe closed"); }

// Waits for the event on fd until the deadline: 1 ready, 0 timed out, -errno.
int wait_for(int fd, short event, Clock::time_point deadline) {
  for (;;) {
    // Rounded up, so that 0.4 ms left polls for 1 ms instead of giving up early. Once the deadline
    // is reached nothing is polled: recv with a zero time-out yields only what is already
    // buffered.
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) return 0;
    pollfd p{fd, event, 0};
    // One poll lasts a minute at most, which keeps the count within an int; 150 s left becomes
    // waits of 60, 60 and 30.
    const int n = ::poll(&p, 1, left > 60000 ? 60000 : static_cast<int>(left));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return -errno;
    if (n > 0) return 1;
  }
}

}  // namespace

Pipe::Pipe(int to_browser, int from_browser) : to_(to_browser), from_(from_browser) {
  // A browser that died makes a write fail with EPIPE instead of ending this process.
  static std::once_flag ignore_sigpipe;
  std::call_once(ignore_sigpipe, [] { ::signal(SIGPIPE, SIG_IGN); });
  // Our writes never block a caller for longer than its time-out.
  const int flags = ::fcntl(to_, F_GETFL);
  if (flags >= 0) ::fcntl(to_, F_SETFL, flags | O_NONBLOCK);
}

// The assignment closes what this object holds, so both descriptors must start out negative.
Pipe::Pipe(Pipe&& other) noexcept { *this = std::move(other); }

Pipe& Pipe::operator=(Pipe&& other) noexcept {
  if (this == &other) return *this;
  close();
  to_ = std::exchange(other.to_, -1);
  from_ = std::exchange(other.from_, -1);
  buffer_ = std::move(other.buffer_);
  scanned_ = std::exchange(other.scanned_, 0);
  other.buffer_.clear();
  return *this;
}

Pipe::~Pipe() { close(); }

void Pipe::close() {
  if (to_ >= 0) ::close(to_);
  if (from_ >= 0) ::close(from_);
  to_ = -1;
  from_ = -1;
}

// The two out-parameters are set only on success, and the caller then owns them. It must close its
// copies once the browser is spawned: while one write end of the replies stays open, recv cannot
// see the pipe end.
Result<Pipe, RenderError> Pipe::create(int& browser_in, int& browser_out) {
  int commands[2];
  if (::pipe2(commands, O_CLOEXEC) != 0) return err(system_error(errno));
  int replies[2];
  if (::pipe2(replies, O_CLOEXEC) != 0) {
    // Saved first, as the closes below may change errno.
    const int code = errno;
    ::close(commands[0]);
    ::close(commands[1]);
    return err(system_error(code));
  }
  browser_in = commands[0];
  browser_out = replies[1];
  return Pipe(commands[1], replies[0]);
}

Result<void, RenderError> Pipe::send(std::string_view message, std::chrono::milliseconds timeout) {
  if (to_ < 0) return err(closed());
  std::string bytes(message);
  bytes.push_back('\0');
  auto written =
      tvrl_base::write_all(to_, bytes, {.stall = std::nullopt, .deadline = Clock::now() + timeout});
  if (written) return {};
  const int code = written.error().code;
  if (code == EPIPE) return err(closed());
  if (code == ETIMEDOUT) return err(RenderError::cdp("DevTools write timeout"));
  return err(system_error(code));
}

Result<std::string, RenderError> Pipe::recv(std::chrono::milliseconds timeout) {
  if (from_ < 0) return err(closed());
  const auto deadline = Clock::now() + timeout;
  for (;;) {
    // Bytes before scanned_ are known to hold no NUL, so a message arriving in many pieces is
    // searched once, not from its start each time.
    const std::size_t end = buffer_.find('\0', scanned_);
    if (end != std::string::npos) {
      std::string message = buffer_.substr(0, end);
      // Taken out before the UTF-8 check, so a bad message is not met again by the next call.
      buffer_.erase(0, end + 1);
      scanned_ = 0;
      if (!tvrl_base::is_valid_utf8(message)) return err(RenderError::cdp("DevTools message is not UTF-8"));
      return message;
    }
    scanned_ = buffer_.size();
    if (buffer_.size() > kMaxMessage) return err(RenderError::cdp("DevTools message too large"));
    const int ready = wait_for(from_, POLLIN, deadline);
    if (ready < 0) return err(system_error(-ready));
    if (ready == 0) return err(RenderError::cdp("DevTools read timeout"));
    const std::size_t old = buffer_.size();
    buffer_.resize(old + kPiece);
    const ssize_t n = ::read(from_, buffer_.data() + old, kPiece);
    buffer_.resize(old + static_cast<std::size_t>(n < 0 ? 0 : n));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return err(system_error(errno));
    if (n == 0) return err(closed());
  }
}

}  // namespace tvrl_renderd::devtools_pipe
