/*
 * Exercises the TCP helpers against the real loopback interface, without threads. One test carries
 * bytes both ways through a listener, a client and an accepted connection; another provokes
 * failures and checks that the error names the system call and its errno; the last checks that a
 * suggested port is free. Successful calls return raw descriptors that the test must close, mostly
 * by wrapping them in Fd.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>
#include <cerrno>
#include <cstring>
#include <string>

#include "tvrl_base/net/socket.hpp"

namespace tvrl_base::net {
namespace {

// Closes the descriptor at the end of the scope.
struct Fd {
  int fd = -1;
  explicit Fd(int f) : fd(f) {}
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

void send_text(int fd, const std::string& text) {
  // In a helper, ASSERT_EQ leaves only the helper; the calling test goes on with the failure
  // recorded.
  ASSERT_EQ(::send(fd, text.data(), text.size(), MSG_NOSIGNAL), static_cast<ssize_t>(text.size()));
}

std::string recv_text(int fd, std::size_t n) {
  std::string out(n, '\0');
  std::size_t got = 0;
  // A stream may deliver the bytes in pieces, so one recv is not enough. At the end of the stream
  // or on an error, the shorter text is returned and the caller's comparison fails.
  while (got < n) {
    const ssize_t r = ::recv(fd, out.data() + got, n - got, 0);
    if (r <= 0) break;
    got += static_cast<std::size_t>(r);
  }
  out.resize(got);
  return out;
}

TEST(Loopback, ListensAcceptsAndCarriesBytesBothWays) {
  for (const char* host : {"127.0.0.1", "localhost"}) {
    SCOPED_TRACE(host);
    auto listener = listen_loopback({});
    ASSERT_TRUE(listener.ok()) << listener.error().message;
    Fd l(*listener);
    // Close-on-exec keeps the descriptor from leaking into programs the process starts.
    EXPECT_NE(::fcntl(l.fd, F_GETFD) & FD_CLOEXEC, 0);
    auto port = bound_port(l.fd);
    ASSERT_TRUE(port.ok());
    ASSERT_NE(*port, 0);

    // The kernel completes the connection into the listener's queue, so connecting before
    // accepting works on a single thread.
    auto client = connect_tcp(host, *port);
    ASSERT_TRUE(client.ok()) << client.error().call << ": " << client.error().message;
    Fd c(*client);
    auto served = accept_connection(l.fd);
    ASSERT_TRUE(served.ok()) << served.error().message;
    Fd s(*served);
    EXPECT_NE(::fcntl(s.fd, F_GETFD) & FD_CLOEXEC, 0);
    EXPECT_NE(::fcntl(c.fd, F_GETFD) & FD_CLOEXEC, 0);

    send_text(c.fd, "ping");
    EXPECT_EQ(recv_text(s.fd, 4), "ping");
    send_text(s.fd, "pong");
    EXPECT_EQ(recv_text(c.fd, 4), "pong");
  }
}

TEST(Loopback, ReportsTheFailedStep) {
  // Port 0 lets the kernel choose a free port, which bound_port then reads back.
  auto first = listen_loopback({.port = 0, .backlog = 4, .reuse_address = true});
  ASSERT_TRUE(first.ok());
  Fd l(*first);
  const std::uint16_t port = *bound_port(l.fd);

  // Address reuse does not help while another socket is listening on the port, so bind fails both
  // ways.
  for (bool reuse : {false, true}) {
    auto taken = listen_loopback({.port = port, .backlog = 4, .reuse_address = reuse});
    ASSERT_FALSE(taken.ok());
    EXPECT_EQ(taken.error().call, "bind");
    EXPECT_EQ(taken.error().code, EADDRINUSE);
    EXPECT_EQ(taken.error().message, std::strerror(EADDRINUSE));
  }

  // Without O_NONBLOCK, accept would wait forever on the empty queue instead of returning EAGAIN.
  ASSERT_EQ(::fcntl(l.fd, F_SETFL, ::fcntl(l.fd, F_GETFL) | O_NONBLOCK), 0);
  auto none = accept_connection(l.fd);
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error().call, "accept");
  EXPECT_EQ(none.error().code, EAGAIN);

  auto unbound = bound_port(-1);
  ASSERT_FALSE(unbound.ok());
  EXPECT_EQ(unbound.error().call, "getsockname");
  EXPECT_EQ(unbound.error().code, EBADF);
}

TEST(FreePort, GivesPortsNobodyListensOnYet) {
  for (int round = 0; round < 20; ++round) {
    auto port = free_port();
    ASSERT_TRUE(port.ok()) << port.error().message;
    ASSERT_NE(*port, 0);
    // Nobody listens there: a connection is refused.
    auto refused = connect_tcp("127.0.0.1", *port);
    // Closed before the assertion, which would leave the test with the descriptor still open.
    if (refused.ok()) ::close(*refused);
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error().call, "connect");
    EXPECT_EQ(refused.error().code, ECONNREFUSED);
    EXPECT_EQ(refused.error().message, std::strerror(ECONNREFUSED));
    // And it can be listened on.
    auto listener = listen_loopback({.port = *port});
    if (listener.ok()) ::close(*listener);
    // The streamed text is evaluated only when the check fails, so error() is not called on a
    // success.
    EXPECT_TRUE(listener.ok()) << *port << ": " << listener.error().message;
  }
}

}  // namespace
}  // namespace tvrl_base::net
