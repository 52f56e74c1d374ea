/*
 * Runs a small HTTP server on the loopback address whose replies come from a replaceable handler
 * and can stall or break off early. One thread accepts connections and gives each its own thread,
 * which reads one request, logs it, calls the handler and sends the reply. The handler, the log
 * and the list of threads share one mutex. Waiting loops wake often to look at the stop flag,
 * which lets the destructor join every thread.
 */
#include "support/http_server.hpp"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#include <cstdio>
#include <cstdlib>

#include "tvrl_base/fd.hpp"
#include "tvrl_base/net/socket.hpp"

namespace tvrl_models::testing {

namespace {

// Folds only ASCII letters, so the result does not depend on the locale.
bool iequal(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

const char* reason(int status) {
  switch (status) {
    case 200: return "OK";
    case 206: return "Partial Content";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 410: return "Gone";
    case 416: return "Range Not Satisfiable";
    case 500: return "Internal Server Error";
    case 503: return "Service Unavailable";
    default: return "Status";
  }
}

bool send_all(int fd, std::string_view data) { return tvrl_base::write_all(fd, data).ok(); }

}  // namespace

// When a header is repeated, the last value wins.
std::optional<std::string> HttpRequest::header(std::string_view name) const {
  std::optional<std::string> found;
  for (const auto& [k, v] : headers) {
    if (iequal(k, name)) found = v;
  }
  return found;
}

HttpReply HttpReply::text(int status, std::string body) {
  HttpReply r;
  r.status = status;
  r.body = std::move(body);
  return r;
}

// Answers a resume request. For "bytes=4-" on 10 bytes, stoull stops at the dash and gives 4, so
// the reply is 206 with "bytes 4-9/10" and the last 6 bytes. Whatever follows the first number is
// not read.
HttpReply serve_range(const HttpRequest& request, const std::string& bytes) {
  HttpReply r;
  const std::optional<std::string> range = request.header("Range");
  if (range && range->rfind("bytes=", 0) == 0) {
    const std::size_t start = std::stoull(range->substr(6));
    r.status = 206;
    r.headers.emplace_back("Content-Range", "bytes " + std::to_string(start) + "-" +
                                                std::to_string(bytes.size() - 1) + "/" +
                                                std::to_string(bytes.size()));
    // substr throws when the start lies past the end; the min turns that into an empty body.
    r.body = bytes.substr(std::min(start, bytes.size()));
    return r;
  }
  r.body = bytes;
  return r;
}

HttpServer::HttpServer(Handler handler) : handler_(std::move(handler)) {
  // Port 0 lets the system pick a free port, which is read back below for url(), so servers in
  // parallel tests do not collide.
  auto listener = tvrl_base::net::listen_loopback({.port = 0, .backlog = 64});
  if (!listener) {
    std::fprintf(stderr, "test HTTP server: %s\n", listener.error().message.c_str());
    std::abort();
  }
  listen_fd_ = *listener;
  auto port = tvrl_base::net::bound_port(listen_fd_);
  if (!port) {
    std::fprintf(stderr, "test HTTP server: %s\n", port.error().message.c_str());
    std::abort();
  }
  port_ = *port;
  // Started last, because the loop uses the listening socket at once.
  acceptor_ = std::thread([this] { accept_loop(); });
}

// The order matters: once the acceptor has been joined, no new connection can be added, so the
// list taken below is complete. The listening socket is closed only when nobody polls it any more.
HttpServer::~HttpServer() {
  stop_ = true;
  acceptor_.join();
  std::vector<std::thread> threads;
  {
    std::lock_guard<std::mutex> lock(mu_);
    // The threads are moved out and joined without the lock, since serve() takes the same mutex
    // and would otherwise deadlock with the join.
    threads.swap(connections_);
  }
  for (std::thread& t : threads) t.join();
  ::close(listen_fd_);
}

std::string HttpServer::url(std::string_view path) const {
  return "http://127.0.0.1:" + std::to_string(port_) + std::string(path);
}

std::vector<HttpRequest> HttpServer::log() const {
  std::lock_guard<std::mutex> lock(mu_);
  return log_;
}

std::size_t HttpServer::requests() const {
  std::lock_guard<std::mutex> lock(mu_);
  return log_.size();
}

// Applies to requests that have not yet fetched their handler; those already running keep their
// own copy.
void HttpServer::set_handler(Handler handler) {
  std::lock_guard<std::mutex> lock(mu_);
  handler_ = std::move(handler);
}

// Sleeps in 5 ms steps and returns false as soon as a stop is seen, so a long stall does not hold
// up the destructor.
bool HttpServer::sleep_unless_stopped(std::chrono::milliseconds d) const {
  const auto end = std::chrono::steady_clock::now() + d;
  while (std::chrono::steady_clock::now() < end) {
    if (stop_) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return !stop_;
}

void HttpServer::accept_loop() {
  while (!stop_) {
    pollfd p{listen_fd_, POLLIN, 0};
    // The 20 ms limit bounds how long a stop can go unnoticed while no client connects.
    if (::poll(&p, 1, 20) <= 0) continue;
    const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    std::lock_guard<std::mutex> lock(mu_);
    // Finished threads stay in the list until the destructor joins them.
    connections_.emplace_back([this, fd] {
      serve(fd);
      ::close(fd);
    });
  }
}

void HttpServer::serve(int fd) {
  std::string in;
  char buf[4096];
  // Reads up to the blank line that ends the headers; a request body is not interpreted. A client
  // that leaves before that point is never logged.
  while (in.find("\r\n\r\n") == std::string::npos) {
    pollfd p{fd, POLLIN, 0};
    if (stop_) return;
    if (::poll(&p, 1, 20) <= 0) continue;
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return;
    in.append(buf, static_cast<std::size_t>(n));
  }
  HttpRequest req;
  req.at = std::chrono::steady_clock::now();
  std::size_t pos = in.find("\r\n");
  const std::string first = in.substr(0, pos);
  const auto sp1 = first.find(' ');
  const auto sp2 = first.find(' ', sp1 + 1);
  req.method = first.substr(0, sp1);
  // For "GET /a HTTP/1.1" the spaces are at 3 and 6, so the path is the 6 - 3 - 1 = 2 characters
  // from index 4.
  req.path = first.substr(sp1 + 1, sp2 - sp1 - 1);
  for (;;) {
    const std::size_t start = pos + 2;
    pos = in.find("\r\n", start);
    // pos is the line end just found. When it equals start the line is empty, which marks the end
    // of the headers.
    if (pos == start || pos == std::string::npos) break;
    const std::string line = in.substr(start, pos - start);
    const auto colon = line.find(':');
    if (colon == std::string::npos) continue;
    std::string value = line.substr(colon + 1);
    while (!value.empty() && value.front() == ' ') value.erase(0, 1);
    req.headers.emplace_back(line.substr(0, colon), value);
  }
  Handler handler;
  {
    std::lock_guard<std::mutex> lock(mu_);
    // Logged before the handler runs, so requests that later stall or break off are counted too.
    log_.push_back(req);
    handler = handler_;
  }
  // Called on a copy and outside the lock, so a slow handler blocks neither other connections nor
  // the log.
  const HttpReply reply = handler(req);
  if (reply.stall_before_head.count() > 0 && !sleep_unless_stopped(reply.stall_before_head)) return;
  std::string head = "HTTP/1.1 " + std::to_string(reply.status) + " " + reason(reply.status) + "\r\n";
  for (const auto& [k, v] : reply.headers) head += k + ": " + v + "\r\n";
  // Announces the full body size even if close_after cuts the body short, so the client can tell
  // that bytes are missing.
  if (reply.content_length) head += "Content-Length: " + std::to_string(reply.body.size()) + "\r\n";
  head += "Connection: close\r\n\r\n";
  if (!send_all(fd, head)) return;
  std::size_t limit = reply.body.size();
  if (reply.close_after) limit = std::min(limit, *reply.close_after);
  std::size_t sent = 0;
  constexpr std::size_t kChunk = 1 << 20;
  while (sent < limit) {
    std::size_t n = std::min(kChunk, limit - sent);
    // Shortens the chunk so that sent lands exactly on stall_after. With a 3 MiB body and a stall
    // after 1.5 MiB, the chunks are 1 and 0.5 MiB, then the pause, then 1 and 0.5 MiB.
    if (reply.stall_after && sent < *reply.stall_after) n = std::min(n, *reply.stall_after - sent);
    if (!send_all(fd, std::string_view(reply.body).substr(sent, n))) return;
    sent += n;
    if (reply.stall_after && sent == *reply.stall_after && !sleep_unless_stopped(reply.stall)) return;
    if (stop_) return;
  }
  ::shutdown(fd, SHUT_WR);
}

}  // namespace tvrl_models::testing
