/*
 * Wraps the socket calls so that callers get one signed result instead of reading errno, with text
 * and number helpers beside them.
 */
#include "net.hpp"

#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>
#include <cerrno>
#include <cstring>

#include "tvrl_base/decimal.hpp"

namespace tvrl_renderd::net {

std::string system_text(int errno_value) {
  return std::string(std::strerror(errno_value)) + " (os error " + std::to_string(errno_value) + ")";
}

std::optional<std::uint16_t> parse_u16(std::string_view text) {
  return tvrl_base::decimal<std::uint16_t>(text, tvrl_base::Sign::Plus);
}

void set_read_timeout(int fd, std::chrono::milliseconds timeout) {
  timeval tv{};
  tv.tv_sec = static_cast<time_t>(timeout.count() / 1000);
  // 1500 ms becomes 1 s and 500000 us. A timeout of 0 gives an all-zero timeval, which makes reads
  // wait without limit.
  tv.tv_usec = static_cast<suseconds_t>((timeout.count() % 1000) * 1000);
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
}

ssize_t read_some(int fd, char* buffer, std::size_t size) {
  for (;;) {
    const ssize_t n = ::recv(fd, buffer, size, 0);
    if (n >= 0) return n;
    // A signal interrupted the wait before any data came; the read starts again with the full
    // time-out.
    if (errno == EINTR) continue;
    // SO_RCVTIMEO reports its time-out as EAGAIN.
    if (errno == EAGAIN || errno == EWOULDBLOCK) return -ETIMEDOUT;
    return -errno;
  }
}

}  // namespace tvrl_renderd::net
