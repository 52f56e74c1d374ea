/*
 * Checks how an HTTP head is read from a socket, taken apart, and answered with a refusal. The
 * read_head tests run over a local socket pair and vary what arrives, when it arrives and whether
 * the stream ends, then look at the end reason, the head size and the bytes kept. The remaining
 * tests work on plain strings: strict parsing of a request head, looser lookup of one header,
 * token search in a comma list, and the full text of error responses. Where a second thread
 * writes, it is joined before its socket pair goes away.
 */
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>
#include <atomic>
#include <chrono>
#include <optional>
#include <string>
#include <thread>

#include "tvrl_base/net/http_head.hpp"

namespace tvrl_base::net {
namespace {

using namespace std::chrono_literals;

// Two connected stream sockets; [0] is read by read_head, [1] written by the test.
struct Pair {
  // Stays -1 if socketpair fails, which tells the destructor that there is nothing to close.
  int fd[2] = {-1, -1};
  Pair() { EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fd), 0); }
  ~Pair() {
    for (int f : fd) {
      if (f >= 0) ::close(f);
    }
  }
  void write(const std::string& bytes) const {
    // MSG_NOSIGNAL turns a write to a closed peer into an error instead of a SIGPIPE that would
    // end the process. The table test sends before anything reads, so its largest input, 20000
    // bytes, has to fit in the socket buffer or this call would block.
    ASSERT_EQ(::send(fd[1], bytes.data(), bytes.size(), MSG_NOSIGNAL), static_cast<ssize_t>(bytes.size()));
  }
};

TEST(ReadHead, StopsAtTheEmptyLineOrAtALimit) {
  const std::string head = "GET /a HTTP/1.1\r\nHost: x\r\n\r\n";
  // The fixed text of the byte-limit cases takes 23 bytes: 16 for the request line, 3 for "X: "
  // and 4 for the two line ends. Filling with 16384 - 23 letters therefore lands on the limit, and
  // one more letter passes it. The request line, 100 headers and the empty line make 102 line
  // ends. The 103 bare newlines are far below the byte limit, so it is the line count that refuses
  // them.
  const struct {
    const char* name;
    std::string sent;
    bool end_stream;
    HeadEnd end;
    // Length of the head including its empty line, or 0 when no complete head was read.
    std::size_t size;
  } cases[] = {
      {"whole head and what follows", head + "\x81\x80", false, HeadEnd::Complete, head.size()},
      {"exactly the byte limit", "GET / HTTP/1.1\r\nX: " + std::string(16384 - 23, 'a') + "\r\n\r\n", false,
       HeadEnd::Complete, 16384},
      {"one byte past the limit with its end",
       "GET / HTTP/1.1\r\nX: " + std::string(16384 - 22, 'a') + "\r\n\r\n", false, HeadEnd::TooLarge, 0},
      {"past the limit without an end", std::string(20000, 'a'), false, HeadEnd::TooLarge, 0},
      {"102 line ends",
       "GET / HTTP/1.1\r\n" +
           [] {
             std::string lines;
             for (int i = 0; i < 100; ++i) lines += "X: 1\r\n";
             return lines;
           }() +
           "\r\n",
       false, HeadEnd::Complete, 16 + 600 + 2},
      {"103 line ends", std::string(103, '\n'), false, HeadEnd::TooLarge, 0},
      {"stream ended first", "GET / HTTP/1.1\r\nHost:", true, HeadEnd::Closed, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Pair pair;
    pair.write(c.sent);
    // Ends only the writing direction, so the reader sees the end of the stream while both
    // descriptors stay open.
    if (c.end_stream) ::shutdown(pair.fd[1], SHUT_WR);
    const HeadRead read = read_head(pair.fd[0], HeadLimits{});
    EXPECT_EQ(read.end, c.end);
    EXPECT_EQ(read.size, c.size);
    // Bytes received beyond the head are kept in data, so a caller finds what follows from offset
    // size on. In the first case that is two bytes.
    if (c.end == HeadEnd::Complete || c.end == HeadEnd::Closed) {
      EXPECT_EQ(read.data, c.sent);
    }
  }
}

TEST(ReadHead, FindsAnEndSplitAcrossArrivals) {
  // Leaves 1, 2 or 3 bytes of the closing \r\n\r\n for the second write, so the end is cut at each
  // of its inner positions.
  for (std::size_t cut = 1; cut < 4; ++cut) {
    SCOPED_TRACE(cut);
    Pair pair;
    const std::string head = "GET / HTTP/1.1\r\nA: b\r\n\r\n";
    std::thread writer([&] {
      pair.write(head.substr(0, head.size() - cut));
      std::this_thread::sleep_for(20ms);  // a second arrival, not a wait for a condition
      pair.write(head.substr(head.size() - cut));
    });
    const HeadRead read = read_head(pair.fd[0], HeadLimits{});
    // Must come before the pair is destroyed, as the thread uses it by reference, and destroying a
    // joinable thread ends the program.
    writer.join();
    EXPECT_EQ(read.end, HeadEnd::Complete);
    EXPECT_EQ(read.size, head.size());
  }
}

TEST(ReadHead, SilenceAndDeadlineEndTheRead) {
  {
    Pair pair;
    pair.write("GET / HT");
    HeadLimits limits;
    // Eight bytes are already there and nothing follows, so the silence limit is what ends this
    // read. The bytes received so far are still handed back.
    limits.silence = 50ms;
    const auto start = std::chrono::steady_clock::now();
    const HeadRead read = read_head(pair.fd[0], limits);
    EXPECT_EQ(read.end, HeadEnd::TimedOut);
    EXPECT_EQ(read.data, "GET / HT");
    // The lower bound leaves 5 ms for rounding, and the upper one is wide enough for a slow
    // machine.
    EXPECT_GE(std::chrono::steady_clock::now() - start, 45ms);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  }
  {
    // A peer that never pauses for long still meets the deadline.
    Pair pair;
    std::atomic<bool> stop{false};
    // MSG_DONTWAIT keeps the thread from blocking on a full socket buffer, where it would no
    // longer see the stop flag.
    std::thread trickle([&] {
      while (!stop.load()) {
        (void)::send(pair.fd[1], "a", 1, MSG_NOSIGNAL | MSG_DONTWAIT);
        std::this_thread::sleep_for(5ms);
      }
    });
    HeadLimits limits;
    limits.deadline = 150ms;
    // A byte comes about every 5 ms, so a silence of a second should not occur and the timeout has
    // to come from the 150 ms deadline.
    limits.silence = 1000ms;
    const auto start = std::chrono::steady_clock::now();
    const HeadRead read = read_head(pair.fd[0], limits);
    const auto took = std::chrono::steady_clock::now() - start;
    // The thread is stopped before the checks, whatever their outcome.
    stop = true;
    trickle.join();
    EXPECT_EQ(read.end, HeadEnd::TimedOut);
    EXPECT_FALSE(read.data.empty());
    EXPECT_GE(took, 140ms);  // the wait is counted in whole milliseconds
    EXPECT_LT(took, 5s);
  }
}

TEST(ParseRequestHead, ReadsTheRequestLineAndHeaders) {
  // The text runs on after the empty line to show that parsing stops there. Blanks around a value
  // are trimmed, those inside it are kept.
  auto head = parse_request_head(
      "GET /t/x?y HTTP/1.1\r\nHost: 127.0.0.1:9\r\nX-Two:  a b \t\r\nx-two:c\r\nEmpty:\r\n\r\nignored: "
      "1\r\n");
  ASSERT_TRUE(head);
  EXPECT_EQ(head->method, "GET");
  EXPECT_EQ(head->target, "/t/x?y");
  EXPECT_EQ(head->one("host"), "127.0.0.1:9");
  // Repeated headers are gathered under one lower-case name, in the order they came.
  EXPECT_EQ(head->all("x-two"), (std::vector<std::string_view>{"a b", "c"}));
  // A header with an empty value is present and gives "", unlike an absent one, which gives no
  // value.
  EXPECT_EQ(head->one("empty"), "");
  EXPECT_FALSE(head->one("ignored"));
  EXPECT_FALSE(head->one("Host"));  // names are kept lower-case

  // The final line end may be missing, but the request line needs exactly three parts with single
  // spaces and version 1.0 or 1.1. Folded header lines, empty names and names with a space refuse
  // the whole head.
  const struct {
    const char* text;
    bool ok;
  } cases[] = {
      {"GET / HTTP/1.0\r\n", true},
      {"GET / HTTP/1.1", true},
      {"POST /x HTTP/1.1\r\nA:1\r\n", true},
      {"GET / HTTP/2\r\n", false},
      {"GET /\r\n", false},
      {"GET  / HTTP/1.1\r\n", false},
      {" GET / HTTP/1.1\r\n", false},
      {"GET / HTTP/1.1 \r\n", false},
      {"GET / HTTP/1.1\r\nNoColon\r\n", false},
      {"GET / HTTP/1.1\r\n: value\r\n", false},
      {"GET / HTTP/1.1\r\nA: 1\r\n folded\r\n", false},
      {"GET / HTTP/1.1\r\nA: 1\r\n\tfolded\r\n", false},
      {"GET / HTTP/1.1\r\nBad Name: 1\r\n", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(parse_request_head(c.text).has_value(), c.ok);
  }
}

TEST(FindHeader, MatchesNamesInAnyCaseAfterTheFirstLine) {
  const struct {
    const char* head;
    const char* name;
    std::optional<std::string_view> value;
  } cases[] = {
      {"HTTP/1.1 101 X\r\nSec-WebSocket-Accept: abc\r\n\r\n", "Sec-WebSocket-Accept", "abc"},
      {"HTTP/1.1 101 X\r\nsec-websocket-accept:abc \r\n\r\n", "Sec-WebSocket-Accept", "abc"},
      {"HTTP/1.1 101 X\nA : \t v w \n\n", "a", "v w"},
      {"HTTP/1.1 101 X\r\nA: 1\r\nA: 2\r\n\r\n", "A", "1"},
      {"A: first line\r\nB: 2\r\n\r\n", "A", std::nullopt},
      {"HTTP/1.1 101 X\r\nno colon\r\n\r\n", "no colon", std::nullopt},
      {"HTTP/1.1 101 X\r\n\r\n", "A", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.head);
    EXPECT_EQ(find_header(c.head, c.name), c.value);
  }
}

TEST(HasToken, FindsATokenOfACommaList) {
  EXPECT_TRUE(has_token("Upgrade", "upgrade"));
  EXPECT_TRUE(has_token("keep-alive, Upgrade", "upgrade"));
  EXPECT_TRUE(has_token(" upgrade ,x", "upgrade"));
  // Whole tokens are compared, so a longer word that starts with the token does not match.
  EXPECT_FALSE(has_token("upgraded", "upgrade"));
  EXPECT_FALSE(has_token("", "upgrade"));
  EXPECT_FALSE(has_token("keep-alive", "upgrade"));
}

TEST(Refusal, WritesTheWholeResponse) {
  // Content-Length counts the newline after the text: "Not Found" is 9 characters, so 10.
  EXPECT_EQ(refusal(404),
            "HTTP/1.1 404 Not Found\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: 10\r\n"
            "Cache-Control: no-store\r\nX-Content-Type-Options: nosniff\r\nConnection: close\r\n\r\n"
            "Not Found\n");
  // Only this status is shown with an Allow header; its body is 18 characters and a newline.
  EXPECT_EQ(refusal(405),
            "HTTP/1.1 405 Method Not Allowed\r\nContent-Type: text/plain; charset=utf-8\r\n"
            "Content-Length: 19\r\nCache-Control: no-store\r\nX-Content-Type-Options: nosniff\r\n"
            "Allow: GET\r\nConnection: close\r\n\r\nMethod Not Allowed\n");
  // 418 stands for a status without a text of its own, which falls back to "Error".
  const struct {
    int status;
    const char* text;
  } cases[] = {{200, "OK"},
               {400, "Bad Request"},
               {403, "Forbidden"},
               {431, "Request Header Fields Too Large"},
               {500, "Internal Server Error"},
               {503, "Service Unavailable"},
               {418, "Error"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    EXPECT_EQ(status_text(c.status), c.text);
    EXPECT_EQ(refusal(c.status).rfind("HTTP/1.1 " + std::to_string(c.status) + " " + c.text + "\r\n", 0), 0u);
  }
}

}  // namespace
}  // namespace tvrl_base::net
