/*
 * Runs the HTTP client, both send and get_stream, against a loopback server that takes one
 * connection and sends a canned answer. OneShotServer listens from its constructor, serves on its
 * own thread and joins it in its destructor, so a test needs a new one for each request. The cases
 * cover error statuses, timeouts, refused connections, proxy settings, body limits and handlers
 * that stop a transfer early.
 */
#include "tvrl_base/http.hpp"
#include "tvrl_base/http_stream.hpp"

#include <arpa/inet.h>
#include <signal.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <thread>

namespace tvrl_base::http {
namespace {

// One-connection loopback server: records the request, sends a fixed answer.
class OneShotServer {
 public:
  // Listening starts before the thread does, so a client can connect as soon as the constructor
  // returns, even if accept has not run yet.
  explicit OneShotServer(std::string answer, std::chrono::milliseconds delay = {})
      : answer_(std::move(answer)) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::listen(fd_, 1);
    // The address was bound with port 0, which lets the kernel pick a free one; getsockname tells
    // which.
    socklen_t len = sizeof addr;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this, delay] {
      const int c = ::accept(fd_, nullptr, nullptr);
      if (c < 0) return;
      char buf[4096];
      for (;;) {
        const ssize_t n = ::read(c, buf, sizeof buf);
        if (n <= 0) break;
        request_.append(buf, static_cast<std::size_t>(n));
        const auto head_end = request_.find("\r\n\r\n");
        // The head may arrive in pieces, so the search runs again over all that was received.
        if (head_end == std::string::npos) continue;
        const auto cl = request_.find("Content-Length: ");
        // Without a Content-Length the body counts as empty and a GET is complete at the blank
        // line. 16 is the length of "Content-Length: ", and the 4 below that of the blank line's
        // "\r\n\r\n".
        std::size_t want = 0;
        if (cl != std::string::npos) want = std::stoul(request_.substr(cl + 16));
        if (request_.size() >= head_end + 4 + want) break;
      }
      // The wait comes after the request is read, so a client is already connected and its timeout
      // runs while it waits for the answer.
      std::this_thread::sleep_for(delay);
      (void)!::write(c, answer_.data(), answer_.size());
      ::close(c);
    });
  }
  // On Linux the shutdown wakes a thread still blocked in accept, which then returns; without it
  // the join would hang if no client came. The descriptor is closed after the join because the
  // thread uses it until then.
  ~OneShotServer() {
    ::shutdown(fd_, SHUT_RDWR);
    thread_.join();
    ::close(fd_);
  }
  std::string url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
  }
  // The server thread fills this string without a lock, so it is to be read only after the client
  // has its answer, when the last append is done.
  const std::string& request() const { return request_; }

 private:
  int fd_ = -1;
  int port_ = 0;
  std::string answer_;
  std::string request_;
  std::thread thread_;
};

const char* kAnswer503 =
    "HTTP/1.1 503 Service Unavailable\r\nContent-Length: 7\r\nConnection: close\r\n\r\nloading";

TEST(Http, PostSendsBodyAndContentTypeAndAnswersStatusAndBody) {
  // Both are declared outside the block, as the server and its request string end with it.
  Response got;
  std::string request;
  {
    OneShotServer server("HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\n{}");
    auto r = send({"POST", server.url("/completion"), "{\"a\":1}", "application/json"});
    ASSERT_TRUE(r.ok()) << r.error().message;
    got = *r;
    request = server.request();
  }
  EXPECT_EQ(got.status, 200);
  EXPECT_EQ(got.body, "{}");
  // A search backwards from position 0 can match only at the start, which makes this a prefix
  // test.
  EXPECT_EQ(request.rfind("POST /completion HTTP/1.1\r\n", 0), 0u) << request;
  EXPECT_NE(request.find("Content-Type: application/json\r\n"), std::string::npos);
  // An Expect header would have the client wait for a 100 Continue that this server never sends.
  EXPECT_EQ(request.find("Expect:"), std::string::npos);
  EXPECT_EQ(request.substr(request.size() - 7), "{\"a\":1}");
}

TEST(Http, ErrorStatusIsAnAnswer) {
  OneShotServer server(kAnswer503);
  auto r = send({"GET", server.url("/health"), "", "", std::chrono::milliseconds(5000)});
  ASSERT_TRUE(r.ok()) << r.error().message;
  EXPECT_EQ(r->status, 503);
  EXPECT_EQ(r->body, "loading");
}

TEST(Http, FailuresCarryTheTransferText) {
  {
    // A port that was free a moment ago: nothing listens.
    int port = 0;
    {
      OneShotServer probe("");
      port = std::stoi(probe.url("").substr(17));
      // This request uses up the probe's one connection. Its outcome does not matter, since the
      // empty answer is no HTTP response.
      send({"GET", probe.url("/"), "", "", std::chrono::milliseconds(2000)}).ok();
    }
    auto r = send({"GET", "http://127.0.0.1:" + std::to_string(port) + "/", "", "",
                   std::chrono::milliseconds(2000)});
    ASSERT_FALSE(r.ok());
    EXPECT_FALSE(r.error().message.empty());
  }
  {
    // The answer comes after 1500 ms but the client allows 200, so a call that ends within 1400 ms
    // was ended by the timeout and not by the late answer.
    OneShotServer slow(kAnswer503, std::chrono::milliseconds(1500));
    const auto t0 = std::chrono::steady_clock::now();
    auto r = send({"GET", slow.url("/"), "", "", std::chrono::milliseconds(200)});
    ASSERT_FALSE(r.ok());
    // Leaving off the first letter matches both "Timed out" and "timed out".
    EXPECT_NE(r.error().message.find("imed out"), std::string::npos) << r.error().message;
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(1400));
  }
  {
    // A scheme other than HTTP has to be refused, or a URL could read local files.
    auto r = send({"GET", "file:///etc/passwd", "", "", std::chrono::milliseconds(2000)});
    ASSERT_FALSE(r.ok());
  }
}

TEST(Http, LoopbackIgnoresProxySettings) {
  setenv("http_proxy", "http://192.0.2.1:9", 1);
  OneShotServer server("HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok");
  auto r = send({"GET", server.url("/health"), "", "", std::chrono::milliseconds(5000)});
  // Cleared before the assert, which may leave the test and would pass the setting on to later
  // ones.
  unsetenv("http_proxy");
  ASSERT_TRUE(r.ok()) << r.error().message;
  EXPECT_EQ(r->body, "ok");
}

// An answer of `size` bytes, with a Content-Length or, without, chunked.
std::string body_answer(std::size_t size, bool length) {
  const std::string body(size, 'b');
  if (length) {
    return "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(size) + "\r\nConnection: close\r\n\r\n" + body;
  }
  char hex[32];
  // Chunk sizes are hexadecimal: 300000 becomes 493e0. The whole body is one chunk, and the 0
  // chunk after it marks the end.
  std::snprintf(hex, sizeof hex, "%zx", size);
  return "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nConnection: close\r\n\r\n" + std::string(hex) +
         "\r\n" + body + "\r\n0\r\n\r\n";
}

// Collects the body; stops once it holds `stop_at` bytes when that is set.
struct Collect : StreamHandler {
  std::string body;
  std::size_t stop_at = 0;
  Flow on_head(const Head&) override { return Flow::Continue; }
  Flow on_body(std::string_view piece) override {
    body += piece;
    // The piece that reaches stop_at is kept whole, so body can end up longer than stop_at.
    return stop_at != 0 && body.size() >= stop_at ? Flow::Stop : Flow::Continue;
  }
};

TEST(Http, BodyLimitPerCall) {
  // The server may still be writing when the client refuses the rest.
  ::signal(SIGPIPE, SIG_IGN);
  struct Case {
    const char* name;
    std::size_t size;
    std::uint64_t max;
    bool ok;
  };
  const Case cases[] = {
      {"no limit", 300000, 0, true},
      {"exactly the limit", 300000, 300000, true},
      {"one byte over", 300001, 300000, false},
      {"far over", 3000000, 1000, false},
  };
  for (const Case& c : cases) {
    // A chunked answer never announces its full size, so the limit can only be kept by counting
    // what arrives. With a length the outcome must be the same.
    for (bool length : {true, false}) {
      SCOPED_TRACE(std::string(c.name) + (length ? ", with a length" : ", chunked"));
      const std::string too_long = "response body longer than " + std::to_string(c.max) + " bytes";
      {
        OneShotServer server(body_answer(c.size, length));
        Request request{"GET", server.url("/m"), "", "", std::chrono::milliseconds(10000)};
        request.max_body = c.max;
        auto r = send(request);
        // This text is built when ok() differs from the expected value, which includes an unwanted
        // success; error() is then left alone, as there is none.
        ASSERT_EQ(r.ok(), c.ok) << (r.ok() ? std::string() : r.error().message);
        if (c.ok) {
          EXPECT_EQ(r->body.size(), c.size);
        } else {
          EXPECT_EQ(r.error().message, too_long);
        }
      }
      {
        OneShotServer server(body_answer(c.size, length));
        StreamRequest request;
        request.url = server.url("/p");
        request.max_body = c.max;
        Collect sink;
        auto r = get_stream(request, sink);
        ASSERT_EQ(r.ok(), c.ok) << (r.ok() ? std::string() : r.error().message);
        if (c.ok) {
          EXPECT_EQ(sink.body.size(), c.size);
        } else {
          EXPECT_EQ(r.error().message, too_long);
          // The handler is given the first bytes up to the limit, never more.
          EXPECT_EQ(sink.body.size(), c.max);
        }
      }
    }
  }
}

TEST(Http, StreamHandlerStoppingAtTheLimitIsNoFailure) {
  // The handler's stop and max_body both fall at 1000 of the 5000 bytes. The stop has to win: a
  // success with stopped set, not the error for a body that is too long.
  OneShotServer server(body_answer(5000, true));
  StreamRequest request;
  request.url = server.url("/p");
  request.max_body = 1000;
  Collect sink;
  sink.stop_at = 1000;
  auto r = get_stream(request, sink);
  ASSERT_TRUE(r.ok()) << r.error().message;
  EXPECT_TRUE(r->stopped);
  EXPECT_EQ(sink.body.size(), 1000u);
}

TEST(Http, StreamFailuresSayWhetherTheHostWasReached) {
  int port = 0;
  {
    // Once the probe is destroyed at the end of the block, its port has no listener, and a
    // connection to it is refused.
    OneShotServer probe("");
    port = std::stoi(probe.url("").substr(17));
    send({"GET", probe.url("/"), "", "", std::chrono::milliseconds(2000)}).ok();
  }
  StreamRequest request;
  request.url = "http://127.0.0.1:" + std::to_string(port) + "/f";
  Collect sink;
  auto refused = get_stream(request, sink);
  ASSERT_FALSE(refused.ok());
  EXPECT_TRUE(refused.error().unreachable) << refused.error().message;
  EXPECT_FALSE(refused.error().message.empty());

  // An answer cut short came from a host that was reached.
  OneShotServer cut("HTTP/1.1 200 OK\r\nContent-Length: 100\r\nConnection: close\r\n\r\nshort");
  // The head promises 100 bytes, but the connection closes after the 5 of "short". The sink still
  // serves here because its content is not checked.
  request.url = cut.url("/f");
  auto early = get_stream(request, sink);
  ASSERT_FALSE(early.ok());
  EXPECT_TRUE(early.error().closed_early);
  EXPECT_FALSE(early.error().unreachable);
}

}  // namespace
}  // namespace tvrl_base::http
