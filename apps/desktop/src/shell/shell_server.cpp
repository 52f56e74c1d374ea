/*
 * Serves the embedded assets, and a WebSocket for commands and events, over HTTP on the loopback
 * address. One acceptor thread gives each connection a detached thread, which checks the request
 * head and then either sends one asset or becomes the WebSocket's reader beside a second, writing
 * thread. Commands are parsed on the reader, run as jobs on the EventLoop and answered through the
 * connection's queue, which broadcast events enter too. Core is shared by all of these, and stop()
 * ends them in order: acceptor, sockets, then a wait for the thread count.
 */
#include "shell/shell_server.hpp"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>
#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <iostream>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include "tvrl_base/fd.hpp"
#include "tvrl_base/hash.hpp"
#include "tvrl_base/net/http_head.hpp"
#include "tvrl_base/net/socket.hpp"
#include "tvrl_base/net/websocket.hpp"
#include "tvrl_base/percent.hpp"
#include "tvrl_base/random.hpp"
#include "tvrl_base/utf8.hpp"

namespace tavrel::shell {

using Clock = std::chrono::steady_clock;
template <class T, class E>
using Result = tvrl_base::Result<T, E>;

// ---------------------------------------------------------------- Answer

struct Answer::State {
  Json id;
  std::string command;
  Sink sink;
  std::atomic<bool> done{false};

  // The exchange lets one caller through. Of resolve, reject, abandon and the destructor, the
  // first to get here decides and the others do nothing, whichever threads they run on.
  bool claim() { return !done.exchange(true); }
  // Callers must have claimed the state first; that is what keeps a command to one frame at most.
  void send(const char* member, const Json& value) {
    Json frame = Json::object();
    frame["id"] = id;
    frame[member] = value;
    if (sink) sink(tvrl_base::json::compact(frame));
  }
  // Runs when the last holder of the state lets go, for example when the loop drops a queued job.
  // The client then still gets an error for its id and is not left waiting; a state already
  // claimed sends nothing.
  ~State() {
    if (claim()) send("err", "command " + command + " ended without an answer");
  }
};

Answer::Answer(Json id, std::string command, Sink sink) : state_(std::make_shared<State>()) {
  state_->id = std::move(id);
  state_->command = std::move(command);
  state_->sink = std::move(sink);
}

void Answer::resolve(const Json& value) {
  if (state_ && state_->claim()) state_->send("ok", value);
}
void Answer::reject(const Json& error) {
  if (state_ && state_->claim()) state_->send("err", error);
}
void Answer::reject(std::string_view text) { reject(Json(std::string(text))); }
// Claims without sending, which keeps the destructor silent as well.
void Answer::abandon() {
  if (state_) state_->claim();
}
bool Answer::done() const { return !state_ || state_->done.load(); }

namespace {

namespace ws = tvrl_base::net::ws;
using tvrl_base::net::HeadEnd;
using tvrl_base::net::refusal;
using tvrl_base::net::RequestHead;
using tvrl_base::net::ws::encode_frame;
using tvrl_base::net::ws::kClose;
using tvrl_base::net::ws::kPong;
using tvrl_base::net::ws::kText;

// Writes everything, waiting at most `stall` each time for the peer to take
// more. False on a failure or a stall.
bool send_all(int fd, std::string_view data, std::chrono::milliseconds stall) {
  return tvrl_base::write_all(fd, data, {.stall = stall, .deadline = std::nullopt}).ok();
}

// Looks at every byte even after a mismatch, so the time taken does not tell how many leading
// characters were right. Only the length can end it early, and the token's length is fixed.
bool equal_constant_time(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  unsigned char diff = 0;
  for (std::size_t i = 0; i < a.size(); ++i) {
    diff = static_cast<unsigned char>(diff |
                                      (static_cast<unsigned char>(a[i]) ^ static_cast<unsigned char>(b[i])));
  }
  return diff == 0;
}

// The asset name a request path names (the part after the token), or nothing.
std::optional<std::string> asset_name(std::string_view raw) {
  // The raw text must be printable ASCII; other bytes can only come in percent-encoded and are
  // judged after decoding.
  for (char c : raw) {
    const auto u = static_cast<unsigned char>(c);
    if (u < 0x21 || u > 0x7E) return std::nullopt;
  }
  const std::optional<std::string> decoded = tvrl_base::percent_decode_strict(raw);
  if (!decoded) return std::nullopt;
  const std::string& name = *decoded;
  if (name.find('\0') != std::string::npos || name.find('\\') != std::string::npos) {
    return std::nullopt;
  }
  if (name.empty()) return std::string("index.html");
  std::size_t start = 0;
  while (true) {
    const std::size_t slash = name.find('/', start);
    const std::string_view segment =
        std::string_view(name).substr(start, slash == std::string::npos ? std::string::npos : slash - start);
    // Judged on the decoded name, so "a%2F..%2Fb" is seen as "a/../b" and refused. "assets/" is
    // refused too, for the empty segment after its slash.
    if (segment.empty() || segment == "." || segment == "..") return std::nullopt;
    if (slash == std::string::npos) break;
    start = slash + 1;
  }
  return name;
}

Result<int, std::string> listen_loopback(std::uint16_t port) {
  auto fd = tvrl_base::net::listen_loopback({.port = port, .backlog = 128, .reuse_address = true});
  if (fd) return *fd;
  if (fd.error().call == "socket") return tvrl_base::err("socket: " + fd.error().message);
  return tvrl_base::err("listen on 127.0.0.1:" + std::to_string(port) + ": " + fd.error().message);
}

}  // namespace

// ---------------------------------------------------------------- connections

struct Connection {
  // Owned by this object and closed only by its destructor. As long as a thread holds the
  // connection, the number cannot be given to another socket.
  int fd = -1;
  bool websocket = false;
  std::atomic<bool> head_done{false};  // its request head has been read whole
  std::mutex mutex;
  std::condition_variable cv;
  // Holds bytes ready for the wire: encoded frames and, ahead of them, the handshake answer.
  std::deque<std::string> queue;
  bool closing = false;  // a close frame is queued: nothing more is sent
  bool dead = false;     // the writer has ended
  bool writer_running = false;

  ~Connection() {
    if (fd >= 0) ::close(fd);
  }

  // Never touches the socket, so any thread may call it without waiting for a slow peer. What
  // arrives after closing or dead is dropped silently.
  void send(std::string frame) {
    {
      std::lock_guard lock(mutex);
      if (closing || dead) return;
      queue.push_back(std::move(frame));
    }
    cv.notify_all();
  }

  // Queues a close frame (the last frame sent).
  void close(std::uint16_t code) {
    {
      std::lock_guard lock(mutex);
      if (closing || dead) return;
      // The frame and the closing flag go in under one lock, so no other thread can queue
      // something behind the close frame. Code 0 stands for a close frame without a payload.
      queue.push_back(encode_frame(kClose, code == 0 ? std::string() : ws::close_payload(code)));
      closing = true;
    }
    cv.notify_all();
  }

  // Tears the socket down; both threads notice.
  void kill() {
    {
      // The flag alone reaches only a writer waiting on cv. The shutdown that follows is what
      // wakes a thread blocked on the socket itself; it does not close the descriptor.
      std::lock_guard lock(mutex);
      closing = true;
    }
    ::shutdown(fd, SHUT_RDWR);
    cv.notify_all();
  }
};

struct ShellServer::Core : std::enable_shared_from_this<ShellServer::Core> {
  // Assets and loop are borrowed, and connection threads use both, so they must live until stop()
  // has returned.
  const EmbeddedAssets* assets = nullptr;
  EventLoop* loop = nullptr;
  Handler handler;
  ServerOptions options;
  std::string token;
  std::uint16_t port = 0;
  // Both descriptors are closed by stop() after the acceptor has been joined; Core has no
  // destructor that would do it.
  int listen_fd = -1;
  int wake_fd = -1;
  std::atomic<bool> stopped{false};

  std::mutex mutex;  // guards connections and threads
  std::condition_variable threads_cv;
  // Weak, so the list does not keep a finished connection's socket open. Entries stay in accept
  // order, which the choice of the oldest unfinished head relies on.
  std::vector<std::weak_ptr<Connection>> connections;
  // Counts the detached threads, readers and writers alike. The acceptor is not among them, as it
  // is joined.
  std::size_t threads = 0;
  std::thread acceptor;

  std::string host() const { return "127.0.0.1:" + std::to_string(port); }
  std::string origin() const { return "http://" + host(); }

  void thread_started() {
    std::lock_guard lock(mutex);
    ++threads;
  }
  // Called last on the ending thread: stop() waits for the count, not for the thread.
  void thread_ended() {
    // Has to come before the count drops: once it reaches zero, stop() may return while this
    // thread is still finishing.
    tvrl_base::release_thread_hashing();
    std::lock_guard lock(mutex);
    --threads;
    threads_cv.notify_all();
  }

  void broadcast(const std::string& frame) {
    // Strong references are collected under the list's lock and used after it is released, so the
    // core's mutex is never held while a connection's is taken.
    std::vector<std::shared_ptr<Connection>> open;
    {
      std::lock_guard lock(mutex);
      for (const auto& weak : connections) {
        if (auto c = weak.lock(); c && c->websocket) open.push_back(std::move(c));
      }
    }
    for (const auto& c : open) c->send(frame);
  }

  void accept_loop();
  void serve(std::shared_ptr<Connection> conn);
  void serve_asset(Connection& conn, const std::string& name);
  void serve_websocket(const std::shared_ptr<Connection>& conn, const RequestHead& head,
                       std::string leftover);
  void write_loop(std::shared_ptr<Connection> conn);
  void deliver(const std::shared_ptr<Connection>& conn, const std::string& text);
  void lingering_close(Connection& conn, std::string_view response);
};

namespace {

// Holds the core weakly, so a handle may outlive the server; emit then does nothing.
class ShellHandle final : public AppHandle {
 public:
  explicit ShellHandle(std::weak_ptr<ShellServer::Core> core) : core_(std::move(core)) {}
  void emit(std::string_view event, const Json& payload) override {
    auto core = core_.lock();
    if (!core || core->stopped.load()) return;
    Json frame = Json::object();
    frame["event"] = std::string(event);
    frame["payload"] = payload;
    core->broadcast(encode_frame(kText, tvrl_base::json::compact(frame)));
  }

 private:
  std::weak_ptr<ShellServer::Core> core_;
};

}  // namespace

void ShellServer::Core::accept_loop() {
  while (!stopped.load()) {
    // Waits without a time-out, so stop() needs wake_fd to get the thread out of poll.
    pollfd fds[2] = {{listen_fd, POLLIN, 0}, {wake_fd, POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (stopped.load() || (fds[1].revents & POLLIN)) break;
    if (!(fds[0].revents & POLLIN)) continue;
    auto accepted = tvrl_base::net::accept_connection(listen_fd);
    if (!accepted) continue;
    const int fd = *accepted;
    auto conn = std::make_shared<Connection>();
    conn->fd = fd;
    bool full = false;
    std::shared_ptr<Connection> evicted;
    {
      std::lock_guard lock(mutex);
      // Finished connections are cleared out first, so that the size compared with the limit
      // counts only those some thread still holds.
      connections.erase(
          std::remove_if(connections.begin(), connections.end(), [](const auto& w) { return w.expired(); }),
          connections.end());
      full = connections.size() >= options.max_connections;
      if (full) {
        // Unfinished heads never hold the last places: the oldest one (the list
        // is in accept order) gives its place up, so a request that arrives
        // whole is served however many slow heads are open.
        for (auto it = connections.begin(); it != connections.end(); ++it) {
          // With a limit of 3 and a list of one request being served and two unfinished heads, the
          // second entry gives way. If all three heads were complete, full would stay true and the
          // newcomer would get 503. The loop must stop after the erase, which invalidates the
          // iterator.
          auto c = it->lock();
          if (c && !c->head_done.load()) {
            evicted = std::move(c);
            connections.erase(it);
            full = false;
            break;
          }
        }
      }
      if (!full) {
        connections.push_back(conn);
        // Counted before the thread starts, so stop() cannot see zero in between. It is done by
        // hand because thread_started() would lock the mutex already held here.
        ++threads;
      }
    }
    if (evicted) evicted->kill();
    if (full) {
      const std::string response = refusal(503);
      // This runs on the acceptor, where a long wait would hold up all new connections, hence the
      // short stall limit.
      send_all(fd, response, std::chrono::milliseconds(100));
      ::shutdown(fd, SHUT_WR);
      continue;  // the connection object closes the descriptor
    }
    std::thread([self = shared_from_this(), conn] {
      self->serve(conn);
      self->thread_ended();
    }).detach();
  }
}

void ShellServer::Core::lingering_close(Connection& conn, std::string_view response) {
  send_all(conn.fd, response, options.stall_timeout);
  ::shutdown(conn.fd, SHUT_WR);
  // Read what the peer still sends, so that closing does not reset the connection
  // before the response has been read.
  const auto deadline = Clock::now() + std::chrono::seconds(2);
  char buffer[4096];
  while (Clock::now() < deadline) {
    pollfd p{conn.fd, POLLIN, 0};
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    // The time left is clamped at zero because poll takes a negative time-out as no limit. A
    // close, an error or silence up to the deadline ends the wait; the bytes read are thrown away.
    if (::poll(&p, 1, static_cast<int>(std::max<long long>(left, 0))) <= 0) break;
    const ssize_t n = ::recv(conn.fd, buffer, sizeof buffer, MSG_DONTWAIT);
    if (n <= 0) break;
  }
}

// Each refusal below answers and returns; the socket closes when the last reference to conn goes.
// The order matters: Host, Origin and token are checked before method and route, so a request
// without the token gets the same 403 whether or not the asset exists.
void ShellServer::Core::serve(std::shared_ptr<Connection> conn) {
  // 1. A bounded head, read within the time-out.
  tvrl_base::net::HeadLimits limits;
  limits.max_bytes = 16 * 1024;
  limits.max_line_ends = 100 + 2;  // header lines, the request line and the empty line
  limits.deadline = options.head_timeout;
  tvrl_base::net::HeadRead read = tvrl_base::net::read_head(conn->fd, limits);
  if (read.end == HeadEnd::TooLarge) {
    lingering_close(*conn, refusal(431));
    return;
  }
  // A peer that left or ran out of time gets no answer.
  if (read.end != HeadEnd::Complete) return;
  // From here on the acceptor no longer picks this connection to make room.
  conn->head_done = true;
  // The client may have sent WebSocket frames right behind its handshake; what was read past the
  // head is kept for the frame reader.
  std::string leftover = read.data.substr(read.size);
  const std::optional<RequestHead> parsed =
      tvrl_base::net::parse_request_head(std::string_view(read.data).substr(0, read.size - 2));
  if (!parsed) {
    lingering_close(*conn, refusal(400));
    return;
  }
  const RequestHead& head = *parsed;

  // 2. Exactly one Host, this server's.
  const auto hosts = head.all("host");
  // Compared as exact text, so "localhost" with the right port is refused as well.
  if (hosts.size() != 1 || hosts.front() != host()) {
    lingering_close(*conn, refusal(403));
    return;
  }
  // 3. The Origin, when given, this server's; an upgrade must give it.
  const auto origins = head.all("origin");
  const bool upgrade = head.one("upgrade").has_value();
  if (origins.size() > 1 || (origins.size() == 1 && origins.front() != origin()) ||
      (upgrade && origins.empty())) {
    lingering_close(*conn, refusal(403));
    return;
  }
  // 4. The token, the first path segment.
  const std::string_view target = head.target;
  if (target.empty() || target.front() != '/') {
    lingering_close(*conn, refusal(403));
    return;
  }
  // For "/T/assets/app.js?v=2" with the token T, the segment ends at the second slash and rest
  // becomes "assets/app.js" once the query is cut. "/T" and "/T?v=2" carry the right token but no
  // slash after it, and get 404.
  const std::size_t seg_end = target.find_first_of("/?", 1);
  const std::string_view segment =
      target.substr(1, seg_end == std::string_view::npos ? std::string_view::npos : seg_end - 1);
  if (!equal_constant_time(segment, token)) {
    lingering_close(*conn, refusal(403));
    return;
  }
  // 5. GET without a body.
  if (head.method != "GET") {
    lingering_close(*conn, refusal(405));
    return;
  }
  if (head.one("transfer-encoding")) {
    lingering_close(*conn, refusal(400));
    return;
  }
  if (auto length = head.one("content-length")) {
    if (*length != "0") {
      lingering_close(*conn, refusal(400));
      return;
    }
  }
  // 6. The route.
  if (seg_end == std::string_view::npos || target[seg_end] != '/') {
    lingering_close(*conn, refusal(404));
    return;
  }
  std::string_view rest = target.substr(seg_end + 1);
  if (const std::size_t q = rest.find('?'); q != std::string_view::npos) rest = rest.substr(0, q);
  if (rest == "__ipc") {
    serve_websocket(conn, head, std::move(leftover));
    return;
  }
  const std::optional<std::string> name = asset_name(rest);
  // Looks only at the table, so an unknown name costs no decompression.
  if (!name || assets->entry(*name) == nullptr) {
    lingering_close(*conn, refusal(404));
    return;
  }
  serve_asset(*conn, *name);
}

void ShellServer::Core::serve_asset(Connection& conn, const std::string& name) {
  const EmbeddedAsset* entry = assets->entry(name);
  std::optional<std::string> body = assets->find(name);
  // The name was found just before, so a missing body means that its member did not inflate to the
  // recorded size.
  if (entry == nullptr || !body) {
    lingering_close(conn, refusal(500));
    return;
  }
  std::string headers = "HTTP/1.1 200 OK\r\n";
  headers += "Content-Type: " + std::string(entry->content_type) + "\r\n";
  if (entry->content_type.rfind("text/html", 0) == 0) {
    auto random = tvrl_base::random_bytes(16);
    // Without random bytes there is no nonce to put in the page and its policy, so the page is not
    // sent at all.
    if (!random) {
      lingering_close(conn, refusal(500));
      return;
    }
    const std::string nonce = tvrl_base::base64_encode(*random);
    std::string replaced;
    std::size_t from = 0;
    // Every placeholder in the page gets the nonce that the policy header names; each response has
    // a new one. The search goes on behind the placeholder, so inserted text is not scanned again.
    for (std::size_t at; (at = body->find(kNoncePlaceholder, from)) != std::string::npos;) {
      replaced.append(*body, from, at - from);
      replaced += nonce;
      from = at + kNoncePlaceholder.size();
    }
    replaced.append(*body, from, std::string::npos);
    *body = std::move(replaced);
    std::string policy = options.csp_template;
    if (const std::size_t at = policy.find("{nonce}"); at != std::string::npos) {
      policy.replace(at, 7, nonce);
    }
    headers += "Content-Security-Policy: " + policy + "\r\n";
  }
  // Taken after the replacement, which may have changed the body's length.
  headers += "Content-Length: " + std::to_string(body->size()) + "\r\n";
  headers +=
      "Cache-Control: no-store\r\nX-Content-Type-Options: nosniff\r\n"
      "Referrer-Policy: no-referrer\r\nCross-Origin-Resource-Policy: same-origin\r\n"
      "Connection: close\r\n\r\n";
  lingering_close(conn, headers + *body);
}

void ShellServer::Core::write_loop(std::shared_ptr<Connection> conn) {
  while (true) {
    std::string frame;
    {
      std::unique_lock lock(conn->mutex);
      // Closing alone does not end the loop: the queue is emptied first, so a close frame and what
      // was queued before it still go out.
      conn->cv.wait(lock, [&] { return !conn->queue.empty() || conn->closing; });
      if (conn->queue.empty()) break;  // closing and nothing left
      frame = std::move(conn->queue.front());
      conn->queue.pop_front();
    }
    // Sent with the mutex released, so other threads can go on queueing while the peer is slow. On
    // failure the full shutdown also wakes the reader from recv.
    if (!send_all(conn->fd, frame, options.stall_timeout)) {
      ::shutdown(conn->fd, SHUT_RDWR);
      break;
    }
  }
  {
    std::lock_guard lock(conn->mutex);
    // Makes later send() calls drop their frames and lets serve_websocket, which waits for this
    // flag, finish.
    conn->dead = true;
    conn->closing = true;
    conn->queue.clear();
  }
  ::shutdown(conn->fd, SHUT_WR);
  conn->cv.notify_all();
}

void ShellServer::Core::deliver(const std::shared_ptr<Connection>& conn, const std::string& text) {
  // Answers may come long after the client has gone; a weak reference keeps them from holding its
  // socket open.
  std::weak_ptr<Connection> weak = conn;
  auto sink = [weak](std::string frame) {
    if (auto c = weak.lock()) c->send(encode_frame(kText, frame));
  };
  auto doc = tvrl_base::json::parse(text);
  // Refused on the reading thread, without a job on the loop. The id is null until a valid one has
  // been read, so the client can match only the later refusals to a request.
  auto refuse = [&](const Json& id, const std::string& reason) {
    Answer(id, "", sink).reject("invalid request: " + reason);
  };
  if (!doc) return refuse(nullptr, "not JSON: " + doc.error().message);
  const Json& value = doc->value;
  if (!value.is_object()) return refuse(nullptr, "not an object");
  const auto id = value.find("id");
  if (id == value.end()) return refuse(nullptr, "missing id");
  if (!id->is_number_unsigned()) return refuse(nullptr, "id is not an unsigned integer");
  const auto cmd = value.find("cmd");
  if (cmd == value.end() || !cmd->is_string()) return refuse(*id, "cmd is not a text");
  const auto args = value.find("args");
  if (args != value.end() && !args->is_object()) return refuse(*id, "args is not an object");

  // The job runs after doc is gone, so command, args and id are copied out of it. Copies of the
  // job share this one request and its answer.
  auto request = std::make_shared<Request>();
  request->command = cmd->get<std::string>();
  if (args != value.end()) request->args = *args;
  request->answer = Answer(*id, request->command, sink);
  loop->post([self = shared_from_this(), request] {
    // stop() may have come while the job was queued; the handler is then not called and nothing is
    // sent.
    if (self->stopped.load()) {
      request->answer.abandon();
      return;
    }
    // False means that no such command exists: for an unknown "x" with id 7 the client gets id 7
    // and the err text "Command x not found". A handler that returns true may answer later, as
    // long as it keeps the Answer.
    if (!self->handler || !self->handler(*request)) {
      request->answer.reject("Command " + request->command + " not found");
    }
  });
}

void ShellServer::Core::serve_websocket(const std::shared_ptr<Connection>& conn, const RequestHead& head,
                                        std::string leftover) {
  const std::optional<std::string> accept = ws::upgrade_accept(head);
  if (!accept) {
    lingering_close(*conn, refusal(400));
    return;
  }
  // Queued before the writer starts and before the connection is marked as a WebSocket: a frame
  // ahead of the handshake answer would break the HTTP reply.
  conn->send(ws::handshake_response(*accept));
  thread_started();
  std::thread([self = shared_from_this(), conn] {
    self->write_loop(conn);
    self->thread_ended();
  }).detach();
  {
    std::lock_guard lock(conn->mutex);
    conn->websocket = true;
  }

  ws::MessageReader reader({ws::Sender::Client, options.max_message});
  reader.feed(leftover);
  // Gives the reader a byte count, 0 at the peer's end, or the negated errno. An interrupted call
  // is repeated, not reported.
  const auto read_some = [&](char* buffer, std::size_t size) -> long {
    for (;;) {
      const ssize_t got = ::recv(conn->fd, buffer, size, 0);
      if (got < 0 && errno == EINTR) continue;
      return got < 0 ? -errno : got;
    }
  };

  std::uint16_t close_code = 0;
  while (!stopped.load()) {
    ws::Event event = reader.read(read_some);
    if (event.kind == ws::Event::Kind::Ended) break;  // the peer is gone
    if (event.kind == ws::Event::Kind::Failed || event.kind == ws::Event::Kind::Close) {
      close_code = event.code;
      break;
    }
    if (event.kind == ws::Event::Kind::Ping) {
      conn->send(encode_frame(kPong, event.payload));
      continue;
    }
    if (!tvrl_base::is_valid_utf8(event.payload)) {
      // 1007 is the protocol's code for data that does not fit the message type, such as text that
      // is not UTF-8.
      close_code = 1007;
      break;
    }
    deliver(conn, event.payload);
  }
  // Code 0 means that there is nothing to tell the peer: it is gone, the server is stopping, or
  // the event carried no code. The socket is then torn down without a close frame.
  if (close_code != 0) {
    conn->close(close_code);
  } else {
    conn->kill();
  }
  // Wait for the writer to send what is queued (the close frame last), then end.
  std::unique_lock lock(conn->mutex);
  // The limit is one second longer than a single stall of the writer, so a writer stuck on its
  // last frame normally gives up by itself first.
  conn->cv.wait_for(lock, options.stall_timeout + std::chrono::seconds(1), [&] { return conn->dead; });
  lock.unlock();
  ::shutdown(conn->fd, SHUT_RDWR);
}

// ---------------------------------------------------------------- server

ShellServer::ShellServer(std::shared_ptr<Core> core) : core_(std::move(core)) {}

ShellServer::~ShellServer() { stop(); }

Result<std::unique_ptr<ShellServer>, std::string> ShellServer::start(const EmbeddedAssets& assets,
                                                                     EventLoop& loop, Handler handler,
                                                                     ServerOptions options) {
  auto core = std::make_shared<Core>();
  core->assets = &assets;
  core->loop = &loop;
  core->handler = std::move(handler);
  auto random = tvrl_base::random_bytes(32);
  if (!random) return tvrl_base::err("cannot make the shell token: " + random.error().message);
  // 32 random bytes become 64 hex digits, which need no escaping in a URL.
  core->token = tvrl_base::hex_lower(*random);
  auto listen = options.listen ? options.listen : listen_loopback;

  int fd = -1;
  std::string failure;
  if (options.port == 0) {
    auto r = listen(0);
    if (!r) return tvrl_base::err(r.error());
    fd = *r;
  } else {
    // Tries the wanted port and the nine after it: 8000 to 8009, but only 65530 to 65535 near the
    // top. The counter is wider than a port number, so it can pass 65535 and end the loop.
    for (unsigned p = options.port; p < options.port + 10u && p <= 65535u && fd < 0; ++p) {
      auto r = listen(static_cast<std::uint16_t>(p));
      if (r)
        fd = *r;
      else if (failure.empty())
        failure = r.error();
    }
    if (fd < 0) {
      auto r = listen(0);
      // Reports the first failure, the one for the port that was asked for, and not that of the
      // last resort.
      if (!r) return tvrl_base::err(failure.empty() ? r.error() : failure);
      fd = *r;
    }
  }
  core->listen_fd = fd;
  auto bound = tvrl_base::net::bound_port(fd);
  core->port = bound ? *bound : 0;
  if (options.port != 0 && core->port != options.port) {
    std::cerr << "Tavrel: port " << options.port << " is taken; the shell uses port " << core->port << "\n";
  }
  core->wake_fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (core->wake_fd < 0) {
    ::close(fd);
    return tvrl_base::err(std::string("eventfd: ") + std::strerror(errno));
  }
  core->options = std::move(options);
  // Everything the acceptor reads without a lock, options included, is set before this line. It
  // borrows the core by plain pointer, which holds because stop() joins it before the server lets
  // go of core_.
  core->acceptor = std::thread([c = core.get()] { c->accept_loop(); });
  return std::unique_ptr<ShellServer>(new ShellServer(std::move(core)));
}

// The slash at the end is needed: serve() answers 404 without it, and relative links in the page
// resolve below the token only with it.
std::string ShellServer::url() const { return core_->origin() + "/" + core_->token + "/"; }
std::uint16_t ShellServer::port() const { return core_->port; }
const std::string& ShellServer::token() const { return core_->token; }

std::shared_ptr<AppHandle> ShellServer::handle() const { return std::make_shared<ShellHandle>(core_); }

void ShellServer::stop() {
  // Only the first call does the work, so the destructor may follow an explicit stop(). It must
  // not run on a connection's own thread, which would wait for itself to end.
  if (core_->stopped.exchange(true)) return;
  const std::uint64_t one = 1;
  const ssize_t n = ::write(core_->wake_fd, &one, sizeof one);
  (void)n;
  // After the join no connection can be added, so the list read below is complete and listen_fd
  // has no user left.
  if (core_->acceptor.joinable()) core_->acceptor.join();
  ::close(core_->listen_fd);
  ::close(core_->wake_fd);
  std::vector<std::shared_ptr<Connection>> open;
  {
    std::lock_guard lock(core_->mutex);
    for (const auto& weak : core_->connections) {
      if (auto c = weak.lock()) open.push_back(std::move(c));
    }
  }
  // Wakes the threads blocked on their sockets; without it the wait below could last as long as a
  // client stays connected.
  for (const auto& c : open) c->kill();
  open.clear();
  std::unique_lock lock(core_->mutex);
  // Returns when every reader and writer has counted itself out. Jobs still queued on the loop
  // hold the core themselves and find stopped set.
  core_->threads_cv.wait(lock, [&] { return core_->threads == 0; });
}

}  // namespace tavrel::shell
