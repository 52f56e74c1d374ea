// A loopback HTTP/1.1 server for tests: 127.0.0.1 on a port the system picks,
// one thread per connection, one scripted reply per request, a log of requests.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace tvrl_models::testing {

struct HttpRequest {
  std::string method;
  std::string path;  // as sent, with the query
  std::vector<std::pair<std::string, std::string>> headers;
  std::chrono::steady_clock::time_point at;  // when the request head was read

  // The last header of that name (ASCII case-insensitive), or nothing.
  std::optional<std::string> header(std::string_view name) const;
};

struct HttpReply {
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  bool content_length = true;                // false: the body ends when the connection closes
  std::optional<std::size_t> close_after;    // close after this many body bytes
  std::chrono::milliseconds stall_before_head{0};
  std::optional<std::size_t> stall_after;    // pause for `stall` after this many body bytes
  std::chrono::milliseconds stall{0};

  static HttpReply text(int status, std::string body = {});
};

// The reply to a file of `bytes` for a request, as a range-capable server answers:
// 206 with Content-Range for "bytes=N-", else 200.
HttpReply serve_range(const HttpRequest& request, const std::string& bytes);

class HttpServer {
 public:
  using Handler = std::function<HttpReply(const HttpRequest&)>;

  // Starts listening at once; aborts the test program when it cannot.
  explicit HttpServer(Handler handler);
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;
  ~HttpServer();

  std::uint16_t port() const { return port_; }
  // "http://127.0.0.1:<port>" + path.
  std::string url(std::string_view path) const;
  std::vector<HttpRequest> log() const;
  std::size_t requests() const;
  void set_handler(Handler handler);

 private:
  void accept_loop();
  void serve(int fd);
  bool sleep_unless_stopped(std::chrono::milliseconds d) const;

  int listen_fd_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  mutable std::mutex mu_;
  Handler handler_;
  std::vector<HttpRequest> log_;
  std::vector<std::thread> connections_;
  std::thread acceptor_;
};

}  // namespace tvrl_models::testing
