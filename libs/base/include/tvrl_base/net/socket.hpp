// TCP sockets: listening on the loopback interface, accepting, a free loopback
// port, and connecting. Every descriptor is close-on-exec and owned by the caller.
#pragma once

#include <cstdint>
#include <string>

#include "tvrl_base/result.hpp"

namespace tvrl_base::net {

struct SocketError {
  // The failed step: "socket", "bind", "listen", "getsockname", "accept", "resolve", "connect".
  std::string call;
  std::string message;  // the system's text (strerror), or the resolver's
  int code = 0;         // errno; 0 when the resolver failed on its own
};

struct ListenOptions {
  std::uint16_t port = 0;  // 0: one of the system's choice
  int backlog = 128;
  bool reuse_address = false;  // SO_REUSEADDR, for a fixed port taken again soon after
};

// A socket bound to 127.0.0.1 and listening (blocking). Fails with the step
// that failed; no descriptor is left open then.
Result<int, SocketError> listen_loopback(const ListenOptions& options);

// The local port of a bound socket.
Result<std::uint16_t, SocketError> bound_port(int fd);

// The next connection of a listening socket (close-on-exec); the error's code
// is errno (EAGAIN on a non-blocking socket with nothing pending).
Result<int, SocketError> accept_connection(int listener);

// A port of 127.0.0.1 that was free a moment ago: bound with port 0, read and
// closed at once. Another process may take it before the caller does.
Result<std::uint16_t, SocketError> free_port();

// A connection to the first address of host that accepts (names resolved,
// IPv4 or IPv6). The error is the resolver's, or the last connect's.
Result<int, SocketError> connect_tcp(const std::string& host, std::uint16_t port);

}  // namespace tvrl_base::net
