/*
 * Drives a StaticServer over real loopback sockets and checks what a client sees: full responses
 * byte for byte, the silent close on a read timeout, refusal after destruction, and the time taken
 * to stop or to answer. The fixture gives each test its own temporary directory with the served
 * root inside it, so files can lie both under the root and beside it. Every request opens a new
 * connection, because the client reads until the server closes.
 */
#include "tvrl_renderd/server.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#include <chrono>
#include <filesystem>
#include <iostream>
#include <mutex>
#include <streambuf>
#include <string>
#include <thread>

#include "tvrl_base/fs.hpp"

namespace tvrl_renderd::server {
namespace {

namespace fs = std::filesystem;

// Collects what is written to std::cerr from any thread while it lives.
class CerrCapture final : public std::streambuf {
 public:
  // rdbuf installs this object and returns the buffer it replaces, which is kept for the
  // destructor.
  CerrCapture() : old_(std::cerr.rdbuf(this)) {}
  // The old buffer must go back before this object dies, or std::cerr would write through a
  // dangling pointer.
  ~CerrCapture() override { std::cerr.rdbuf(old_); }
  // Returns a copy made under the lock, so a test can poll it while a server thread is still
  // writing.
  std::string text() {
    std::lock_guard lock(mutex_);
    return text_;
  }

 protected:
  // No put area is set, so each single character arrives here. An eof argument carries no
  // character to store, and not_eof turns it into a value that reports success.
  int overflow(int c) override {
    if (c == traits_type::eof()) return traits_type::not_eof(c);
    std::lock_guard lock(mutex_);
    text_.push_back(static_cast<char>(c));
    return c;
  }
  // Takes a whole string under one lock, so pieces written by two threads cannot mix inside it.
  std::streamsize xsputn(const char* s, std::streamsize n) override {
    std::lock_guard lock(mutex_);
    text_.append(s, static_cast<std::size_t>(n));
    return n;
  }

 private:
  std::streambuf* old_;
  std::mutex mutex_;
  std::string text_;
};

// The caller owns the returned descriptor and must close it. A failed connect marks the test as
// failed but does not stop it.
int dial(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(port);
  EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  return fd;
}

// Sends the bytes and reads the answer until the server closes.
std::string exchange(std::uint16_t port, const std::string& request) {
  // MSG_NOSIGNAL on the send below makes a connection already closed by the server an error
  // return; without it SIGPIPE would end the whole test process.
  const int fd = dial(port);
  ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
  std::string out;
  char buf[4096];
  for (;;) {
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    // Zero is the server's close and a negative value an error; both end the loop, and the bytes
    // received so far are returned.
    if (n <= 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return out;
}

// Builds the full expected text, so header order and spelling are part of the check.
// Content-Length comes from the body: "PNG1" gives 4.
std::string response(int status, const char* reason, const char* type, const std::string& body) {
  return "HTTP/1.1 " + std::to_string(status) + " " + reason + "\r\nContent-Type: " + type +
         "\r\nContent-Length: " + std::to_string(body.size()) +
         "\r\nCache-Control: private, max-age=300\r\nX-Content-Type-Options: nosniff\r\nConnection: "
         "close\r\n\r\n" +
         body;
}

struct ServerFixture : ::testing::Test {
  // Must stay declared before root, whose initializer reads its path: members are initialized in
  // the order of declaration.
  tvrl_base::TempDir dir = std::move(*tvrl_base::TempDir::create("renderd-server-"));
  fs::path root = dir.path() / "deck.tavpro";

  // The directories are made on demand, as root is only a path until the first put. A failed
  // ASSERT here leaves this function, not the test that called it.
  void put(const std::string& rel, const std::string& bytes) {
    fs::create_directories((root / rel).parent_path());
    ASSERT_TRUE(tvrl_base::write_file_atomic(root / rel, bytes).ok());
  }
};

TEST_F(ServerFixture, AnswersEachRouteWithTheExactResponse) {
  put("source/slides_png/slide 001.png", "PNG1");
  put("a.jpg", "J");
  put("b.jpeg", "JJ");
  put("t.json", "{}");
  put("a.wav", "RIFF");
  put("X.PNG", "caps");
  put("noext", "n");
  // x.png exists so that x.png%00.txt would find a real file if the name were cut at the decoded
  // zero byte. The fifo made next has no writer, so a plain blocking open for reading would hang
  // instead of giving 404.
  put("x.png", "xp");
  ::mkfifo((root / "fifo.png").c_str(), 0600);
  fs::create_directories(dir.path() / "outside");
  // Lies beside the root, so a request that climbs one level with ".." or "%2e%2e" aims at a real
  // file, and its 404 shows a refusal rather than an absent name.
  ASSERT_TRUE(tvrl_base::write_file_atomic(dir.path() / "x", "secret").ok());
  auto server = StaticServer::start(root, "T0K", "<html>page</html>");
  ASSERT_TRUE(server.ok()) << server.error().display();
  const std::string page = response(200, "OK", "text/html; charset=utf-8", "<html>page</html>");
  // The page answers a missing or wrong token with 403, while an asset path with a wrong token
  // gets the same 404 as an absent file.
  const std::string forbidden = response(403, "Forbidden", "text/plain", "forbidden");
  const std::string missing = response(404, "Not Found", "text/plain", "not found");
  // The extension is matched by case, so X.PNG is expected as a plain octet stream. The last
  // request never ends its head and the client keeps the connection open, so the answer cannot
  // depend on seeing the blank line.
  const struct {
    std::string request;
    std::string answer;
  } cases[] = {
      {"GET /renderer.html?token=T0K HTTP/1.1\r\nHost: x\r\n\r\n", page},
      {"POST /renderer.html?a=1&token=T0K HTTP/1.1\r\n\r\n", page},
      {"GET /renderer.html HTTP/1.1\r\n\r\n", forbidden},
      {"GET /renderer.html?token=T0X HTTP/1.1\r\n\r\n", forbidden},
      {"GET /asset/T0K/source/slides_png/slide%20001.png HTTP/1.1\r\n\r\n",
       response(200, "OK", "image/png", "PNG1")},
      {"GET /asset/T0K/a.jpg?v=1 HTTP/1.1\r\n\r\n", response(200, "OK", "image/jpeg", "J")},
      {"GET /asset/T0K/b.jpeg HTTP/1.1\r\n\r\n", response(200, "OK", "image/jpeg", "JJ")},
      {"GET /asset/T0K/t.json HTTP/1.1\r\n\r\n", response(200, "OK", "application/json", "{}")},
      {"GET /asset/T0K/a.wav HTTP/1.1\r\n\r\n", response(200, "OK", "audio/wav", "RIFF")},
      {"GET /asset/T0K/X.PNG HTTP/1.1\r\n\r\n", response(200, "OK", "application/octet-stream", "caps")},
      {"GET /asset/T0K/noext HTTP/1.1\r\n\r\n", response(200, "OK", "application/octet-stream", "n")},
      {"GET /asset/T0K/%2e%2e/x HTTP/1.1\r\n\r\n", missing},
      {"GET /asset/T0K/../x HTTP/1.1\r\n\r\n", missing},
      {"GET /asset/T0K//etc/hostname HTTP/1.1\r\n\r\n", missing},
      {"GET /asset/T0K/x.png%00.txt HTTP/1.1\r\n\r\n", missing},
      {"GET /asset/T0K/fifo.png HTTP/1.1\r\n\r\n", missing},
      {"GET /asset/T0K/nope.png HTTP/1.1\r\n\r\n", missing},
      {"GET /asset/T0K/source HTTP/1.1\r\n\r\n", missing},
      {"GET /asset/T0X/a.jpg HTTP/1.1\r\n\r\n", missing},
      {"GET /asset/T0K HTTP/1.1\r\n\r\n", missing},
      {"GET / HTTP/1.1\r\n\r\n", missing},
      {"\r\n\r\n", missing},
      {"GET /renderer.html?token=T0K " + std::string(20000, 'h'), page},
  };
  for (const auto& c : cases) {
    // Cut to 60 characters because the last request is over 20000 long.
    SCOPED_TRACE(c.request.substr(0, 60));
    EXPECT_EQ(exchange(server->port(), c.request), c.answer);
  }
}

TEST_F(ServerFixture, SilentConnectionGetsNoAnswerAndAMessage) {
  ServerOptions options;
  // The client sends nothing, so this limit is what ends the connection; a short one keeps the
  // test quick.
  options.read_timeout = std::chrono::milliseconds(150);
  auto server = StaticServer::start(root, "T0K", "p", options);
  ASSERT_TRUE(server.ok());
  CerrCapture err;
  const int fd = dial(server->port());
  char buf[64];
  const ssize_t n = ::recv(fd, buf, sizeof buf, 0);  // the server closes without a word
  EXPECT_EQ(n, 0);
  ::close(fd);
  // The message follows the close.
  const std::string want =
      "renderer asset request failed: CDP protocol error: Connection timed out (os error 110)\n";
  // The 60 seconds are an upper limit, not a wait: the loop ends once enough text has arrived.
  // Waiting on the length alone lets the comparison after it show any wrong wording.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (err.text().size() < want.size() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_EQ(err.text(), want);
}

TEST_F(ServerFixture, StopsWithinOnePollAndThenRefuses) {
  std::uint16_t port = 0;
  {
    // The server lives only in this block, and the port is copied out so that it can be tried
    // after the destructor has run.
    auto server = StaticServer::start(root, "T0K", "p");
    ASSERT_TRUE(server.ok());
    port = server->port();
    EXPECT_NE(exchange(port, "GET /renderer.html?token=T0K HTTP/1.1\r\n\r\n").find("200 OK"),
              std::string::npos);
  }
  // dial cannot be used here, since it expects the connect to succeed.
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(port);
  EXPECT_NE(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ::close(fd);

  auto timed = StaticServer::start(root, "T0K", "p");
  ASSERT_TRUE(timed.ok());
  // The clock starts once the server is up, so only its end is timed: the move into a block-local
  // object makes the destructor run at the closing brace.
  const auto start = std::chrono::steady_clock::now();
  { StaticServer gone = std::move(*timed); }
  // One 10 ms idle sleep, with slack for a loaded machine (a blocking accept never returns).
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(500));
}

// A connection is taken as it comes, not after the accept loop's idle wait:
// each request here arrives while the loop waits with nothing pending.
TEST_F(ServerFixture, AnswersAConnectionWithoutWaitingOutTheIdleWait) {
  ServerOptions options;
  // Twice the 1500 ms limit below, so an answer held back for a full idle wait fails clearly.
  options.idle_sleep = std::chrono::milliseconds(3000);
  auto server = StaticServer::start(root, "T0K", "p", options);
  ASSERT_TRUE(server.ok());
  // Later rounds find a loop that has already served a connection and gone back to waiting.
  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_NE(exchange(server->port(), "GET /renderer.html?token=T0K HTTP/1.1\r\n\r\n").find("200 OK"),
              std::string::npos);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(1500));
  }
}

}  // namespace
}  // namespace tvrl_renderd::server
