/*
 * Runs two scriptable DevTools servers on threads inside the test process. FakeEndpoint accepts
 * TCP connections and hands each to the handler as a Peer, whose buffer lets head and frame reads
 * follow one another on the same stream. FakeBrowser reads zero-terminated commands from a pipe,
 * records them and sends back what the responder returns. Both destructors first wake the blocked
 * threads, then join them, and only then close the descriptors those threads use.
 */
#include "support/fake_devtools.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include "tvrl_base/fd.hpp"
#include "tvrl_base/hash.hpp"
#include "tvrl_base/net/socket.hpp"
#include "tvrl_base/net/websocket.hpp"

namespace tvrl_renderd::testing {

std::string Peer::read_head() {
  for (;;) {
    const std::size_t end = pending_.find("\r\n\r\n");
    if (end != std::string::npos) {
      std::string head = pending_.substr(0, end + 4);
      // Only the head is removed; bytes that arrived behind it, such as a first frame, stay for
      // the next read.
      pending_.erase(0, end + 4);
      return head;
    }
    char buf[4096];
    const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    if (n <= 0) return "";
    pending_.append(buf, static_cast<std::size_t>(n));
  }
}

// Gives all n bytes or nothing. For n = 0 it returns an empty string without touching the socket,
// so a frame with no payload does not block.
std::optional<std::string> Peer::read_bytes(std::size_t n) {
  while (pending_.size() < n) {
    char buf[65536];
    const ssize_t got = ::recv(fd_, buf, sizeof buf, 0);
    if (got <= 0) return std::nullopt;
    pending_.append(buf, static_cast<std::size_t>(got));
  }
  std::string out = pending_.substr(0, n);
  pending_.erase(0, n);
  return out;
}

std::optional<Frame> Peer::read_frame() {
  auto head = read_bytes(2);
  if (!head) return std::nullopt;
  Frame f;
  f.header = *head;
  const auto b0 = static_cast<unsigned char>((*head)[0]);
  const auto b1 = static_cast<unsigned char>((*head)[1]);
  f.fin = (b0 & 0x80) != 0;
  f.opcode = b0 & 0x0F;
  f.masked = (b1 & 0x80) != 0;
  std::uint64_t len = b1 & 0x7F;
  // A length field of 126 means the real length follows in 2 bytes, 127 in 8 bytes, highest byte
  // first: 0x01 0x2C gives 1 * 256 + 44 = 300. The unsigned cast keeps a byte above 0x7F from
  // spreading its sign over the higher bits.
  if (len >= 126) {
    auto ext = read_bytes(len == 126 ? 2 : 8);
    if (!ext) return std::nullopt;
    f.header += *ext;
    len = 0;
    for (char c : *ext) len = (len << 8) | static_cast<unsigned char>(c);
  }
  if (f.masked) {
    auto m = read_bytes(4);
    if (!m) return std::nullopt;
    f.mask = *m;
    f.header += *m;
  }
  auto payload = read_bytes(static_cast<std::size_t>(len));
  if (!payload) return std::nullopt;
  f.payload = *payload;
  if (f.masked) {
    // The 4 mask bytes repeat over the payload, and applying XOR a second time restores the
    // original bytes.
    for (std::size_t i = 0; i < f.payload.size(); ++i) f.payload[i] ^= f.mask[i & 3];
  }
  return f;
}

// A failed send is ignored, so a handler is not told when the client has gone.
void Peer::write(std::string_view bytes) { (void)tvrl_base::write_all(fd_, bytes); }

void Peer::upgrade(std::string_view head) {
  write(
      "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
      "Sec-WebSocket-Accept: " +
      accept_key(request_key(head)) + "\r\n\r\n");
}

// Ends the stream in both directions but keeps the descriptor, which FakeEndpoint closes after its
// joins. Closing it here would free the number for reuse and lead to a second close.
void Peer::close() { ::shutdown(fd_, SHUT_RDWR); }

std::string server_frame(unsigned opcode, std::string_view payload, bool fin,
                         std::optional<std::array<unsigned char, 4>> mask) {
  // The view borrows the bytes of the by-value parameter, which lives until the return.
  const std::string_view key = mask ? std::string_view(reinterpret_cast<const char*>(mask->data()), 4) : "";
  std::string f = tvrl_base::net::ws::encode_frame(static_cast<std::uint8_t>(opcode), payload, key);
  // Clears the top bit of the first byte, which is FIN: 0x81 becomes 0x01.
  if (!fin) f[0] = static_cast<char>(f[0] & 0x7F);
  return f;
}

std::string accept_key(std::string_view key) {
  // The constant is the fixed GUID of the WebSocket protocol. The raw digest is encoded, not its
  // hex form.
  const std::string input = std::string(key) + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
  const auto d = tvrl_base::sha1(input);
  return tvrl_base::base64_encode(std::string_view(reinterpret_cast<const char*>(d.data()), d.size()));
}

std::string request_key(std::string_view head) {
  constexpr std::string_view kName = "Sec-WebSocket-Key: ";
  const std::size_t at = head.find(kName);
  if (at == std::string_view::npos) return "";
  const std::size_t start = at + kName.size();
  // If no line end follows, the count is huge and substr takes the rest of the head.
  return std::string(head.substr(start, head.find("\r\n", start) - start));
}

FakeEndpoint::FakeEndpoint(Handler handler) : handler_(std::move(handler)) {
  // Port 0 lets the system pick a free port, so endpoints running at once do not collide.
  auto listener = tvrl_base::net::listen_loopback({.port = 0, .backlog = 16});
  if (!listener) {
    std::fprintf(stderr, "fake DevTools endpoint: %s\n", listener.error().message.c_str());
    std::abort();
  }
  listen_fd_ = *listener;
  auto port = tvrl_base::net::bound_port(listen_fd_);
  port_ = port ? *port : 0;
  // Started last, because the loop reads the listening descriptor.
  accept_thread_ = std::thread([this] { accept_loop(); });
}

FakeEndpoint::~FakeEndpoint() {
  // Set before the shutdown, so that the accept it wakes sees a stop.
  stop_ = true;
  ::shutdown(listen_fd_, SHUT_RDWR);
  accept_thread_.join();
  ::close(listen_fd_);
  {
    // With the accept thread joined, no connection can be added any more. The shutdowns wake
    // handlers blocked in a receive, without which the joins could wait forever.
    std::lock_guard<std::mutex> lock(mu_);
    for (int fd : peer_fds_) ::shutdown(fd, SHUT_RDWR);
  }
  for (auto& t : threads_) t.join();
  for (int fd : peer_fds_) ::close(fd);
}

std::string FakeEndpoint::ws_url(std::string_view path) const {
  return "ws://127.0.0.1:" + std::to_string(port_) + "/" + std::string(path);
}

void FakeEndpoint::accept_loop() {
  for (std::size_t index = 0;; ++index) {
    const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      if (stop_) return;
      if (errno == EINTR || errno == ECONNABORTED) continue;
      return;
    }
    std::lock_guard<std::mutex> lock(mu_);
    // A connection accepted while destruction begins gets no handler and is closed at once.
    if (stop_) {
      ::close(fd);
      return;
    }
    peer_fds_.push_back(fd);
    // index is captured by value, since the loop advances it while the handler runs.
    threads_.emplace_back([this, fd, index] {
      Peer peer(fd);
      handler_(index, peer);
    });
  }
}

std::string reply(std::uint64_t id, const nlohmann::json& result) {
  return nlohmann::json{{"id", id}, {"result", result}}.dump();
}

std::vector<std::string> ok_reply(const nlohmann::json& command) {
  const std::string method = command.value("method", "");
  if (method == "Target.getTargets") {
    // The service worker comes first, so a client must choose its target by type and not by
    // position.
    return {reply(command["id"], {{"targetInfos",
                                   {{{"type", "service_worker"}, {"targetId", "W"}},
                                    {{"type", "page"}, {"targetId", "P1"}}}}})};
  }
  if (method == "Target.attachToTarget") return {reply(command["id"], {{"sessionId", "S1"}})};
  return {reply(command["id"])};
}

FakeBrowser::FakeBrowser(Responder responder) : responder_(std::move(responder)) {
  auto pipe = devtools_pipe::Pipe::create(in_, out_);
  if (!pipe || ::pipe2(stop_, O_CLOEXEC) != 0) std::abort();
  client_ = std::move(*pipe);
  thread_ = std::thread([this] { serve(); });
}

FakeBrowser::~FakeBrowser() {
  // serve waits in poll without a timeout; one byte on the stop pipe is what wakes it for the
  // join.
  const char c = 0;
  (void)!::write(stop_[1], &c, 1);
  thread_.join();
  for (int fd : {in_, out_, stop_[0], stop_[1]}) ::close(fd);
}

void FakeBrowser::serve() {
  std::string pending;
  bool attached = false;
  for (;;) {
    pollfd fds[2] = {{in_, POLLIN, 0}, {stop_[0], POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    // Checked before the command pipe, so a stop wins over commands still unread.
    if (fds[1].revents != 0) return;
    char buf[65536];
    const ssize_t n = ::read(in_, buf, sizeof buf);
    if (n <= 0) return;
    pending.append(buf, static_cast<std::size_t>(n));
    // One read may hold several commands or part of one. Each full command is cut out, and an
    // unfinished tail waits for the next read.
    for (std::size_t end; (end = pending.find('\0')) != std::string::npos;) {
      const std::string text = pending.substr(0, end);
      pending.erase(0, end + 1);
      {
        std::lock_guard<std::mutex> lock(mu_);
        commands_.push_back(text);
      }
      const nlohmann::json command = nlohmann::json::parse(text);
      for (std::string m : responder_(command)) {
        if (attached) {
          // Parses without exceptions: text that is not valid JSON fails the object test and goes
          // out unchanged, so a script can send broken messages.
          auto parsed = nlohmann::json::parse(m, nullptr, false);
          if (parsed.is_object() && !parsed.contains("sessionId")) {
            parsed["sessionId"] = "S1";
            m = parsed.dump();
          }
        }
        m.push_back('\0');
        if (!tvrl_base::write_all(out_, m)) return;
      }
      // Set after the replies are sent, so the answer to the attach itself gets no session id
      // added.
      if (command.value("method", "") == "Target.attachToTarget") attached = true;
    }
  }
}

std::vector<std::string> FakeBrowser::commands() {
  std::lock_guard<std::mutex> lock(mu_);
  return commands_;
}

}  // namespace tvrl_renderd::testing
