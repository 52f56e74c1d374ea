/*
 * Drives write_all against pipes, Unix sockets, a file and bad descriptors. The pipe and socket
 * cases use a Pair with a small buffer, so that a large write goes out in parts while a thread may
 * read or close the other end. They check the bytes that arrive, the errors and how long a bounded
 * wait takes. SIGPIPE has its default action throughout.
 */
#include "tvrl_base/fd.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>
#include <csignal>
#include <cstring>
#include <functional>
#include <string>
#include <thread>

namespace tvrl_base {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Owns both ends and closes what is still open at scope exit. -1 marks an end as closed, so code
// that closes one by hand must reset it, or the number would be closed twice.
struct Pair {
  int reader = -1;
  int writer = -1;
  ~Pair() {
    if (reader >= 0) ::close(reader);
    if (writer >= 0) ::close(writer);
  }
  void close_reader() {
    ::close(reader);
    reader = -1;
  }
};

// A pipe holding one page, so every larger write is taken in parts.
void small_pipe(Pair& p) {
  int fds[2];
  // ASSERT can only return from a void function, so the ends come back through p. They are stored
  // before the next check, and ~Pair closes them even if it fails.
  ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  p.reader = fds[0];
  p.writer = fds[1];
  ASSERT_GT(::fcntl(p.writer, F_SETPIPE_SZ, 4096), 0);
}

void stream_pair(Pair& p) {
  int fds[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
  p.reader = fds[0];
  p.writer = fds[1];
  // The kernel adjusts this size to its own rules, but the buffer stays far below the megabytes
  // written.
  const int small = 4096;
  ::setsockopt(p.writer, SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
}

std::string pattern(std::size_t n) {
  std::string s(n, '\0');
  // i * 131 alone repeats every 256 bytes; adding i / 977 shifts the cycle, so that a lost or
  // doubled block shows. Index 977 gives 244 instead of 243.
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 131 + i / 977) & 0xFF);
  return s;
}

// Reads everything until end of file, in small pieces.
std::string drain(int fd) {
  std::string got;
  char piece[1000];
  for (;;) {
    const ssize_t n = ::read(fd, piece, sizeof piece);
    if (n < 0 && errno == EINTR) continue;
    // An error ends the loop like end of file and returns what came so far, so callers check the
    // size.
    if (n <= 0) return got;
    got.append(piece, static_cast<std::size_t>(n));
  }
}

bool sigpipe_pending() {
  // A SIGPIPE raised while blocked stays pending rather than ending the process; this finds one
  // left behind.
  sigset_t pending;
  sigemptyset(&pending);
  return sigpending(&pending) == 0 && sigismember(&pending, SIGPIPE) == 1;
}

// The default action of SIGPIPE ends the process: a write that raised it
// would not come back to fail the test.
class WriteAll : public ::testing::Test {
 protected:
  void SetUp() override { previous_ = ::signal(SIGPIPE, SIG_DFL); }
  void TearDown() override { ::signal(SIGPIPE, previous_); }
  void (*previous_)(int) = SIG_DFL;
};

TEST_F(WriteAll, WholeBufferThroughPartialWrites) {
  const std::string bytes = pattern(3 << 20);
  // 3 MiB cannot fit in either buffer, so the reader thread has to be running before the write,
  // which would otherwise block for good.
  for (auto make : {small_pipe, stream_pair}) {
    Pair p;
    make(p);
    std::string got;
    std::thread reader([&] { got = drain(p.reader); });
    auto written = write_all(p.writer, bytes);
    ::close(p.writer);
    // The close above gives drain its end of file, without which the join would hang; -1 keeps
    // ~Pair from closing the number again.
    p.writer = -1;
    reader.join();
    ASSERT_TRUE(written) << written.error().message;
    EXPECT_EQ(got.size(), bytes.size());
    // Compared as a bool so that a mismatch does not print megabytes.
    EXPECT_TRUE(got == bytes);
  }
  // Nothing to write is a success, also on a descriptor nobody reads.
  Pair p;
  small_pipe(p);
  p.close_reader();
  EXPECT_TRUE(write_all(p.writer, ""));
}

TEST_F(WriteAll, GoneReaderIsAnErrorNotASignal) {
  struct Case {
    const char* name;
    void (*make)(Pair&);
    bool close_midway;  // the reader takes some bytes first, then goes
  };
  const Case cases[] = {
      {"pipe, reader gone before", small_pipe, false},
      {"pipe, reader gone during", small_pipe, true},
      {"socket, peer gone before", stream_pair, false},
      {"socket, peer gone during", stream_pair, true},
  };
  for (const Case& c : cases) {
    Pair p;
    c.make(p);
    std::thread reader;
    if (c.close_midway) {
      // After at most 1000 bytes the reader goes, while most of the 1 MiB write is still waiting
      // for room.
      reader = std::thread([&] {
        char piece[1000];
        (void)!::read(p.reader, piece, sizeof piece);
        p.close_reader();
      });
    } else {
      p.close_reader();
    }
    auto written = write_all(p.writer, pattern(1 << 20));
    if (reader.joinable()) reader.join();
    ASSERT_FALSE(written) << c.name;
    // A Unix socket whose peer closed with unread bytes can report ECONNRESET instead of EPIPE.
    EXPECT_TRUE(written.error().code == EPIPE || written.error().code == ECONNRESET) << c.name;
    EXPECT_EQ(written.error().message, "write: " + std::string(std::strerror(written.error().code)));
    EXPECT_FALSE(sigpipe_pending()) << c.name;
  }
}

TEST_F(WriteAll, BoundedWaitsRunOut) {
  struct Case {
    const char* name;
    void (*make)(Pair&);
    // A function, so that a deadline of now plus 200 ms counts from the write and not from the
    // building of the table.
    std::function<WriteWait()> wait;
  };
  const Case cases[] = {
      {"socket, stall", stream_pair,
       [] {
         return WriteWait{200ms, std::nullopt};
       }},
      {"socket, deadline", stream_pair,
       [] {
         return WriteWait{std::nullopt, Clock::now() + 200ms};
       }},
      {"non-blocking pipe, deadline", small_pipe,
       [] {
         return WriteWait{std::nullopt, Clock::now() + 200ms};
       }},
  };
  for (const Case& c : cases) {
    Pair p;
    c.make(p);
    if (c.make == small_pipe) {
      // On a blocking pipe a large write sleeps in the kernel until all is taken, past any
      // deadline.
      ASSERT_EQ(::fcntl(p.writer, F_SETFL, O_NONBLOCK), 0);
    }
    const auto start = Clock::now();
    auto written = write_all(p.writer, pattern(4 << 20), c.wait());
    const auto took = Clock::now() - start;
    ASSERT_FALSE(written) << c.name;
    EXPECT_EQ(written.error().code, ETIMEDOUT) << c.name;
    // 150 ms allows for timer slack below the 200 ms limit, and 5 s for a busy machine.
    EXPECT_GE(took, 150ms) << c.name;
    EXPECT_LT(took, 5s) << c.name;
  }
  // A stall limit leaves a write that keeps moving alone.
  Pair p;
  stream_pair(p);
  std::string got;
  std::thread reader([&] { got = drain(p.reader); });
  auto written = write_all(p.writer, pattern(1 << 20), WriteWait{2000ms, std::nullopt});
  ::shutdown(p.writer, SHUT_WR);
  // The shutdown above ends the stream for drain, while ~Pair still closes the descriptor.
  reader.join();
  ASSERT_TRUE(written) << written.error().message;
  EXPECT_EQ(got.size(), std::size_t{1} << 20);
}

TEST_F(WriteAll, FilesAndBadDescriptors) {
  // mkstemp writes the final name over the XXXXXX, so this must be a writable array.
  char name[] = "/tmp/tvrl-write-all-XXXXXX";
  const int fd = ::mkstemp(name);
  ASSERT_GE(fd, 0);
  const std::string bytes = pattern(100000);
  ASSERT_TRUE(write_all(fd, bytes));
  ::close(fd);
  auto back = read_file(name);
  ::unlink(name);
  ASSERT_TRUE(back);
  EXPECT_TRUE(*back == bytes);

  auto closed = write_all(fd, "x");
  ASSERT_FALSE(closed);
  EXPECT_EQ(closed.error().code, EBADF);
  // This descriptor is open, but only for reading; write reports EBADF for that as well.
  const int read_only = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  auto refused = write_all(read_only, "x");
  ::close(read_only);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code, EBADF);
}

}  // namespace
}  // namespace tvrl_base
