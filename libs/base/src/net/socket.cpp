/*
 * Opens, binds, accepts and connects TCP sockets, handing back raw descriptors that the caller
 * then owns and must close. Failures come back as a SocketError that names the failed step and
 * carries its error text. Listening is bound to the IPv4 loopback address, while connecting
 * resolves a host name and tries the resolver's addresses in order. Descriptors are created
 * close-on-exec, so a program started by exec does not inherit them.
 */
#include "tvrl_base/net/socket.hpp"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#include <cerrno>
#include <cstring>

namespace tvrl_base::net {

namespace {

SocketError system_error(const char* call, int code) { return SocketError{call, std::strerror(code), code}; }

sockaddr_in loopback(std::uint16_t port) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return addr;
}

// Closes fd, keeping errno of the failed call.
Unexpected<SocketError> fail_closing(int fd, const char* call) {
  const int code = errno;
  ::close(fd);
  return err(system_error(call, code));
}

}  // namespace

Result<int, SocketError> listen_loopback(const ListenOptions& options) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return err(system_error("socket", errno));
  if (options.reuse_address) {
    const int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  }
  sockaddr_in addr = loopback(options.port);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return fail_closing(fd, "bind");
  if (::listen(fd, options.backlog) != 0) return fail_closing(fd, "listen");
  return fd;
}

// Asks the kernel for the port, which is how the number is learned after binding port 0.
Result<std::uint16_t, SocketError> bound_port(int fd) {
  sockaddr_in addr{};
  socklen_t len = sizeof addr;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    return err(system_error("getsockname", errno));
  }
  return static_cast<std::uint16_t>(ntohs(addr.sin_port));
}

Result<int, SocketError> accept_connection(int listener) {
  const int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
  if (fd < 0) return err(system_error("accept", errno));
  return fd;
}

// Binds port 0 so that the kernel picks an unused port, then reads its number. The port is no
// longer held once this returns.
Result<std::uint16_t, SocketError> free_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return err(system_error("socket", errno));
  sockaddr_in addr = loopback(0);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return fail_closing(fd, "bind");
  auto port = bound_port(fd);
  ::close(fd);
  return port;
}

Result<int, SocketError> connect_tcp(const std::string& host, std::uint16_t port) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  const std::string service = std::to_string(port);
  const int rc = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &found);
  // EAI_SYSTEM leaves its cause in errno; the other resolver codes are not errno values, so they
  // get their own text and code 0.
  if (rc == EAI_SYSTEM) return err(system_error("resolve", errno));
  if (rc != 0) return err(SocketError{"resolve", ::gai_strerror(rc), 0});
  int last_error = ECONNREFUSED;
  for (addrinfo* a = found; a != nullptr; a = a->ai_next) {
    const int fd = ::socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC, a->ai_protocol);
    if (fd < 0) {
      last_error = errno;
      continue;
    }
    int r = 0;
    do {
      r = ::connect(fd, a->ai_addr, a->ai_addrlen);
    } while (r != 0 && errno == EINTR);
    if (r == 0) {
      ::freeaddrinfo(found);
      return fd;
    }
    // Saved before close(), which may change errno; after the loop, the error of the last address
    // tried is the one reported.
    last_error = errno;
    ::close(fd);
  }
  ::freeaddrinfo(found);
  return err(system_error("connect", last_error));
}

}  // namespace tvrl_base::net
