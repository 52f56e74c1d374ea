/*
 * Fills a string with random bytes from the kernel, looping because getrandom may be interrupted
 * or return fewer bytes than asked; n of 0 makes no call.
 */
#include "tvrl_base/random.hpp"

#include <sys/random.h>

#include <cerrno>
#include <cstring>

namespace tvrl_base {

Result<std::string, IoError> random_bytes(std::size_t n) {
  std::string out(n, '\0');
  std::size_t done = 0;
  while (done < n) {
    const ssize_t got = ::getrandom(out.data() + done, n - done, 0);
    if (got < 0) {
      if (errno == EINTR) continue;
      // Saved first, as building the message may change errno.
      const int code = errno;
      return err(IoError{std::string("getrandom: ") + std::strerror(code), code});
    }
    done += static_cast<std::size_t>(got);
  }
  return out;
}

}  // namespace tvrl_base
