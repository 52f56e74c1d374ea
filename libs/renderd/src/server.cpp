/*
 * Serves one in-memory page and the files below a root folder over loopback HTTP, to clients that
 * present a token. Starting the server binds a port and launches an accept thread, which gives
 * each connection its own detached thread; that thread answers one request and closes the socket.
 * The threads share an immutable site record through a shared pointer, and an atomic flag tells
 * the accept thread to end. Stopping joins only the accept thread, so a response in progress may
 * outlast the server object, kept valid by its share of the record.
 */
#include "tvrl_renderd/server.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>
#include <cerrno>
#include <iostream>
#include <limits>

#include "tvrl_base/fd.hpp"
#include "tvrl_base/net/http_head.hpp"
#include "tvrl_base/net/socket.hpp"
#include "tvrl_base/percent.hpp"
#include "tvrl_base/unicode.hpp"
#include "tvrl_base/utf8.hpp"
#include "tvrl_renderd/model.hpp"

#include "net.hpp"

namespace tvrl_renderd::server {

namespace {

namespace fs = std::filesystem;
using tvrl_base::err;

constexpr std::size_t kMaxHead = 16384;

// Read-only copies owned by the accept thread and every connection thread.
struct Site {
  fs::path root;
  std::string token;
  std::string page;
  ServerOptions options;
};

RenderError system_error(int code) { return RenderError::cdp(net::system_text(code)); }

// The first two white-space separated pieces of the head.
std::pair<std::string, std::string> method_and_target(std::string_view head) {
  // Splits by code point, so white space of several bytes also separates. "GET /a?b HTTP/1.1"
  // gives "GET" and "/a?b"; a piece that is absent comes back as an empty string.
  std::string pieces[2];
  std::size_t count = 0;
  std::string current;
  std::size_t i = 0;
  while (i < head.size() && count < 2) {
    const std::size_t start = i;
    const char32_t c = tvrl_base::next_code_point(head, i);
    if (tvrl_base::is_white_space(c)) {
      if (!current.empty()) pieces[count++] = std::move(current);
      // A moved-from string has an unspecified value, so it is cleared before the next piece is
      // gathered.
      current.clear();
    } else {
      current.append(head.substr(start, i - start));
    }
  }
  // A head that ends without white space leaves its last piece in current, still to be stored.
  if (count < 2 && !current.empty()) pieces[count++] = std::move(current);
  return {pieces[0], pieces[1]};
}

// The file's bytes, or none when it is not a readable regular file (a FIFO
// would block the connection thread).
std::optional<std::string> read_regular(const fs::path& p) {
  // O_NONBLOCK lets the open of a FIFO return at once, so that fstat can reject it; a plain open
  // would wait for a writer.
  const int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return std::nullopt;
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return std::nullopt;
  }
  ::close(fd);
  auto bytes = tvrl_base::read_file(p);
  if (!bytes) return std::nullopt;
  return std::move(*bytes);
}

Result<void, RenderError> not_found(int connection) {
  return write_response(connection, 404, "text/plain", "not found");
}

// Owns the connection and closes it whatever the outcome, as handle leaves it open. The reference
// is sound on a detached thread because std::thread keeps its own copy of the shared pointer for
// the call.
void serve_connection(int fd, const std::shared_ptr<const Site>& site) {
  auto served = handle(fd, site->root, site->token, site->page, site->options);
  ::close(fd);
  if (!served) std::cerr << "renderer asset request failed: " << served.error().display() << "\n";
}

// Owns the listener and closes it on leaving the loop. The acquire load pairs with the release
// store in stop().
void accept_loop(int listener, std::shared_ptr<const Site> site, std::shared_ptr<std::atomic<bool>> stop) {
  while (!stop->load(std::memory_order_acquire)) {
    auto fd = tvrl_base::net::accept_connection(listener);
    if (fd) {
      std::thread(serve_connection, *fd, site).detach();
      continue;
    }
    const int code = fd.error().code;
    // These codes mean that nothing was waiting, a signal interrupted the call or a peer gave up
    // early, so the listener is still usable. Other codes end the loop.
    if (code == EAGAIN || code == EWOULDBLOCK || code == EINTR || code == ECONNABORTED) {
      // A connection wakes the wait at once; the stop flag is seen within idle_sleep.
      pollfd p{listener, POLLIN, 0};
      (void)::poll(&p, 1, static_cast<int>(site->options.idle_sleep.count()));
      continue;
    }
    break;
  }
  ::close(listener);
}

}  // namespace

// The comparison is case-sensitive and looks at the last extension only: "a.png" is image/png,
// "a.PNG" is application/octet-stream.
std::string_view content_type_for(const fs::path& file) {
  const std::string ext = file.extension().native();
  if (ext == ".jpg" || ext == ".jpeg") return "image/jpeg";
  if (ext == ".png") return "image/png";
  if (ext == ".json") return "application/json";
  if (ext == ".wav") return "audio/wav";
  return "application/octet-stream";
}

// Statuses other than 200 and 403 get the reason "Not Found", so a new status needs its own case
// here. The length counts bytes, and "Connection: close" matches the one response each connection
// gets.
Result<void, RenderError> write_response(int connection, int status, std::string_view content_type,
                                         std::string_view body) {
  const char* reason = status == 200 ? "OK" : status == 403 ? "Forbidden" : "Not Found";
  const std::string head = "HTTP/1.1 " + std::to_string(status) + " " + reason +
                           "\r\nContent-Type: " + std::string(content_type) +
                           "\r\nContent-Length: " + std::to_string(body.size()) +
                           "\r\nCache-Control: private, max-age=300\r\nX-Content-Type-Options: nosniff"
                           "\r\nConnection: close\r\n\r\n";
  if (auto w = tvrl_base::write_all(connection, head); !w) return err(system_error(w.error().code));
  if (auto w = tvrl_base::write_all(connection, body); !w) return err(system_error(w.error().code));
  return {};
}

Result<void, RenderError> handle(int connection, const fs::path& root, std::string_view token,
                                 std::string_view page, const ServerOptions& options) {
  const int flags = ::fcntl(connection, F_GETFL);
  // An accepted socket can inherit O_NONBLOCK from the listener on some systems. Clearing it makes
  // writes wait for a slow peer instead of failing with EAGAIN.
  if (flags < 0 || ::fcntl(connection, F_SETFL, flags & ~O_NONBLOCK) != 0) return err(system_error(errno));

  // The head is answered from what arrived: all of it, the first kMaxHead
  // bytes or more, or what came before the peer ended the stream.
  tvrl_base::net::HeadLimits limits;
  limits.max_bytes = kMaxHead - 1;
  limits.max_line_ends = std::numeric_limits<std::size_t>::max();
  limits.silence = options.read_timeout;
  const tvrl_base::net::HeadRead read = tvrl_base::net::read_head(connection, limits);
  if (read.end == tvrl_base::net::HeadEnd::TimedOut) return err(system_error(ETIMEDOUT));
  if (read.end == tvrl_base::net::HeadEnd::Failed) return err(system_error(read.code));
  const std::string head = tvrl_base::sanitize_utf8(read.data);
  const auto [method, target] = method_and_target(head);
  // Without a '?' find returns npos and substr keeps the whole target.
  const std::string path = target.substr(0, target.find('?'));

  if (path == "/renderer.html") {
    if (target.find("token=" + std::string(token)) != std::string::npos) {
      return write_response(connection, 200, "text/html; charset=utf-8", page);
    }
    return write_response(connection, 403, "text/plain", "forbidden");
  }
  // The token is a path segment here, not a query value. The prefix is matched before
  // percent-decoding, and a mismatch gets the same 404 as a missing file. For
  // "/asset/T/img/a%20b.png" with token T, rest becomes "img/a b.png".
  const std::string prefix = "/asset/" + std::string(token) + "/";
  if (path.rfind(prefix, 0) != 0) return not_found(connection);

  const std::string rest =
      tvrl_base::sanitize_utf8(tvrl_base::percent_decode(std::string_view(path).substr(prefix.size())));
  // The system would cut the path at a NUL, serving "x.png" for "x.png%00.txt".
  if (rest.find('\0') != std::string::npos) return not_found(connection);
  const fs::path relative(rest);
  // Runs on the decoded path, so "%2e%2e" is caught as "..". A "/" part marks an absolute path, as
  // from "/asset/T//etc/x", and joining that to a root with std::filesystem would discard the
  // root.
  for (const auto& part : relative) {
    if (part == ".." || part == "/") return not_found(connection);
  }
  // Symbolic links inside the root are served like files: the folder is the
  // user's own, and every request must carry the render's token.
  auto file = model::resolve_asset(root, relative);
  if (!file) return not_found(connection);
  const auto bytes = read_regular(*file);
  if (!bytes) return not_found(connection);
  return write_response(connection, 200, content_type_for(*file), *bytes);
}

Result<StaticServer, RenderError> StaticServer::start(const fs::path& root, std::string token,
                                                      std::string page, const ServerOptions& options) {
  // Port 0 lets the system pick a free port, which bound_port reads back below.
  auto listener = tvrl_base::net::listen_loopback({.port = 0, .backlog = 128});
  if (!listener) return err(RenderError::cdp("server bind: " + net::system_text(listener.error().code)));
  const int fd = *listener;
  const int flags = ::fcntl(fd, F_GETFL);
  // The accept loop relies on this: a blocking accept would not look at the stop flag until the
  // next client came, and stop() would hang in join.
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0) {
    // Saved first because close may overwrite errno.
    const int code = errno;
    ::close(fd);
    return err(system_error(code));
  }
  auto port = tvrl_base::net::bound_port(fd);
  if (!port) {
    ::close(fd);
    return err(system_error(port.error().code));
  }
  StaticServer server;
  server.port_ = *port;
  // The flag lives on the heap, shared with the thread, so the server object can be moved while
  // the loop runs.
  server.stop_ = std::make_shared<std::atomic<bool>>(false);
  auto site = std::make_shared<const Site>(Site{root, std::move(token), std::move(page), options});
  // From here the accept thread owns the listener; the error paths above had to close it
  // themselves.
  server.accept_ = std::thread(accept_loop, fd, std::move(site), server.stop_);
  return server;
}

// Ends this server's own thread first, since assigning over a joinable std::thread calls
// std::terminate. The source is left with no flag and no thread, so its destructor has nothing to
// stop.
StaticServer& StaticServer::operator=(StaticServer&& other) noexcept {
  if (this == &other) return *this;
  stop();
  stop_ = std::move(other.stop_);
  accept_ = std::move(other.accept_);
  port_ = other.port_;
  return *this;
}

StaticServer::~StaticServer() { stop(); }

// The flag must be set before the join, or the loop would never end. Repeated calls do nothing
// further, because the thread is no longer joinable. Connection threads are not waited for.
void StaticServer::stop() {
  if (stop_) stop_->store(true, std::memory_order_release);
  if (accept_.joinable()) accept_.join();
}

}  // namespace tvrl_renderd::server
