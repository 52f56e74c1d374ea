// The browser's DevTools connection over a pair of pipes: the browser reads
// commands on its descriptor 3 and writes replies and events on its
// descriptor 4, each message one JSON text ended by a NUL byte. No port is
// opened, so no other local process can attach. Every failure is a Cdp
// render error.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>

#include "tvrl_base/result.hpp"
#include "tvrl_renderd/error.hpp"

namespace tvrl_renderd::devtools_pipe {

using tvrl_base::Result;
using tvrl_renderd::error::RenderError;

// One incoming message; a larger one fails before it is held whole.
inline constexpr std::size_t kMaxMessage = std::size_t{256} << 20;

class Pipe {
 public:
  // An unconnected pipe: every send and receive fails with "DevTools pipe closed".
  Pipe() = default;
  // Takes over our ends: the one the browser reads and the one it writes.
  Pipe(int to_browser, int from_browser);
  Pipe(Pipe&& other) noexcept;
  Pipe& operator=(Pipe&& other) noexcept;
  Pipe(const Pipe&) = delete;
  Pipe& operator=(const Pipe&) = delete;
  ~Pipe();

  // Creates the two pipes (close-on-exec): this object holds our ends, and
  // browser_in / browser_out receive the ends the browser gets as 3 and 4 (the
  // caller closes them once the browser runs). Fails with the system's text.
  static Result<Pipe, RenderError> create(int& browser_in, int& browser_out);

  // The message and its NUL; waits at most `timeout` for room in the pipe.
  Result<void, RenderError> send(std::string_view message, std::chrono::milliseconds timeout);
  // The next message. Fails with "DevTools pipe closed" once the browser's
  // end is closed, "DevTools read timeout", "DevTools message too large",
  // "DevTools message is not UTF-8", or the system's text.
  Result<std::string, RenderError> recv(std::chrono::milliseconds timeout);

 private:
  void close();
  int to_ = -1;
  int from_ = -1;
  std::string buffer_;  // received bytes not yet handed out
  std::size_t scanned_ = 0;  // bytes of buffer_ known to hold no NUL
};

}  // namespace tvrl_renderd::devtools_pipe
