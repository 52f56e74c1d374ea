/*
 * Opens a client WebSocket over TCP and exchanges text messages on it, turning each failure into a
 * CDP error. connect() writes the upgrade request and reads until the blank line that ends the
 * answer's head; bytes past that go to the frame reader, where recv_text() carries on. So the
 * handshake must be complete before a frame is sent or received. The object owns its socket: a
 * move hands the descriptor over, and destruction closes it. Text is checked as UTF-8 on the way
 * in, not on the way out.
 */
#include "tvrl_renderd/ws.hpp"

#include <unistd.h>
#include <utility>

#include "tvrl_base/fd.hpp"
#include "tvrl_base/hash.hpp"
#include "tvrl_base/net/socket.hpp"
#include "tvrl_base/net/websocket.hpp"
#include "tvrl_base/random.hpp"

#include "net.hpp"

namespace tvrl_renderd::ws {

namespace {

using tvrl_base::err;
namespace base_ws = tvrl_base::net::ws;

constexpr std::size_t kHandshakePiece = 4096;
// Tested before each read, so the buffer can end one piece above it: 65536 + 4096 = 69632 bytes.
constexpr std::size_t kMaxHead = 64 * 1024;

// Gives n raw bytes, not text: 16 for the handshake key, which connect() then encodes, and 4 for a
// frame's mask.
Result<std::string, RenderError> random_key(std::size_t n) {
  auto bytes = tvrl_base::random_bytes(n);
  if (!bytes) return err(RenderError::cdp(bytes.error().message));
  return std::move(*bytes);
}

// Offset of the first ill-formed UTF-8 sequence, or npos.
std::size_t invalid_utf8_at(std::string_view s) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const std::size_t n = s.size();
  std::size_t i = 0;
  while (i < n) {
    const unsigned char c = p[i];
    if (c < 0x80) {
      ++i;
      continue;
    }
    std::size_t len = 0;
    // The range for the second byte, narrowed below for the lead bytes where the full range would
    // let in an ill-formed value.
    unsigned char lo = 0x80, hi = 0xBF;
    // 0xC0 and 0xC1 could only begin overlong forms of ASCII, so two-byte leads start at 0xC2.
    if (c >= 0xC2 && c <= 0xDF) {
      len = 2;
    } else if (c >= 0xE0 && c <= 0xEF) {
      len = 3;
      // After 0xE0 a lower second byte would be overlong (below U+0800); after 0xED a higher one
      // would be a surrogate, U+D800 to U+DFFF.
      if (c == 0xE0) lo = 0xA0;
      if (c == 0xED) hi = 0x9F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      len = 4;
      // Likewise 0xF0 needs at least U+10000, and 0xF4 must not pass U+10FFFF.
      if (c == 0xF0) lo = 0x90;
      if (c == 0xF4) hi = 0x8F;
    } else {
      return i;
    }
    // A sequence cut off by the end is reported at its lead byte; this also keeps the reads below
    // within the text.
    if (i + len > n) return i;
    if (p[i + 1] < lo || p[i + 1] > hi) return i;
    for (std::size_t k = 2; k < len; ++k) {
      if (p[i + k] < 0x80 || p[i + k] > 0xBF) return i;
    }
    i += len;
  }
  return std::string_view::npos;
}

Result<std::string, RenderError> checked_text(std::string payload) {
  const std::size_t bad = invalid_utf8_at(payload);
  if (bad != std::string_view::npos) {
    return err(RenderError::cdp("invalid utf-8 sequence from index " + std::to_string(bad)));
  }
  return payload;
}

}  // namespace

RenderError io_error(int errno_value) { return RenderError::cdp(net::system_text(errno_value)); }

Result<WebSocket, RenderError> WebSocket::connect(std::string_view url, const Options& options) {
  constexpr std::string_view kScheme = "ws://";
  if (url.substr(0, kScheme.size()) != kScheme) return err(RenderError::cdp("non-ws URL"));
  const std::string_view rest = url.substr(kScheme.size());
  const std::size_t slash = rest.find('/');
  const std::string_view authority = rest.substr(0, slash);
  const std::string_view path = slash == std::string_view::npos ? "" : rest.substr(slash + 1);
  const std::size_t colon = authority.find(':');
  const std::string host(authority.substr(0, colon));
  std::uint16_t port = 80;
  if (colon != std::string_view::npos) {
    if (auto p = net::parse_u16(authority.substr(colon + 1))) port = *p;
  }

  auto fd = tvrl_base::net::connect_tcp(host, port);
  if (!fd) {
    // The resolver's own text as it is; a system error with its number.
    const auto& e = fd.error();
    const std::string why = e.call == "resolve" ? e.message : net::system_text(e.code);
    return err(RenderError::cdp("connect " + std::string(authority) + ": " + why));
  }
  // From here the object owns the descriptor, so the early returns below close it.
  WebSocket socket(*fd, options);
  net::set_read_timeout(socket.fd_, options.read_timeout);

  auto raw_key = random_key(16);
  if (!raw_key) return err(std::move(raw_key).error());
  const std::string key = tvrl_base::base64_encode(*raw_key);
  const std::string request = base_ws::handshake_request(path, authority, key);
  if (auto w = tvrl_base::write_all(socket.fd_, request); !w) return err(io_error(w.error().code));

  std::string received;
  std::size_t head_end = std::string::npos;
  // The whole buffer is searched each time, since the blank line may be split between two reads.
  while ((head_end = received.find("\r\n\r\n")) == std::string::npos) {
    if (received.size() > kMaxHead) return err(RenderError::cdp("websocket handshake rejected"));
    const std::size_t old = received.size();
    received.resize(old + kHandshakePiece);
    const ssize_t n = net::read_some(socket.fd_, received.data() + old, kHandshakePiece);
    // read_some() reports a failure as the negated errno, io_error() takes the positive one.
    if (n < 0) return err(io_error(static_cast<int>(-n)));
    received.resize(old + static_cast<std::size_t>(n));
    if (n == 0) return err(RenderError::cdp("handshake EOF"));
  }
  const std::string head = received.substr(0, head_end + 4);
  socket.reader_.feed(std::string_view(received).substr(head_end + 4));  // the start of the first frame
  const std::size_t bad = invalid_utf8_at(head);
  if (bad != std::string_view::npos) {
    return err(RenderError::cdp("invalid utf-8 sequence from index " + std::to_string(bad)));
  }
  if (!base_ws::handshake_accepted(head, key)) {
    return err(RenderError::cdp("websocket handshake rejected"));
  }
  return socket;
}

// Move assignment closes a non-negative fd_, so fd_ has to start out negative here.
WebSocket::WebSocket(WebSocket&& other) noexcept { *this = std::move(other); }

WebSocket& WebSocket::operator=(WebSocket&& other) noexcept {
  if (this == &other) return *this;
  if (fd_ >= 0) ::close(fd_);
  fd_ = std::exchange(other.fd_, -1);
  options_ = other.options_;
  reader_ = std::move(other.reader_);
  return *this;
}

WebSocket::~WebSocket() {
  if (fd_ >= 0) ::close(fd_);
}

// WebSocket clients must mask what they send; each frame gets a fresh mask.
Result<void, RenderError> WebSocket::send_frame(unsigned char opcode, std::string_view payload) {
  auto mask = random_key(4);
  if (!mask) return err(std::move(mask).error());
  const std::string frame = base_ws::encode_frame(opcode, payload, *mask);
  if (auto w = tvrl_base::write_all(fd_, frame); !w) return err(io_error(w.error().code));
  return {};
}

Result<void, RenderError> WebSocket::send_text(std::string_view text) { return send_frame(0x1, text); }

// Pings are answered inside this loop, so a pong goes out only while a caller waits here for a
// message.
Result<std::string, RenderError> WebSocket::recv_text() {
  using Kind = base_ws::Event::Kind;
  const auto read_some = [this](char* buffer, std::size_t size) -> long {
    return net::read_some(fd_, buffer, size);
  };
  for (;;) {
    base_ws::Event event = reader_.read(read_some);
    switch (event.kind) {
      case Kind::Message: return checked_text(std::move(event.payload));
      case Kind::Ping: {
        auto sent = send_frame(base_ws::kPong, event.payload);
        if (!sent) return err(std::move(sent).error());
        break;
      }
      case Kind::Close: return err(RenderError::cdp("websocket closed"));
      case Kind::Failed: return err(RenderError::cdp("websocket message too large"));
      case Kind::Ended:
        // Zero means that the stream ended without a system error and without a Close frame.
        if (event.error != 0) return err(io_error(event.error));
        return err(RenderError::cdp("CDP EOF"));
      case Kind::NeedMore: break;  // not given by read()
    }
  }
}

}  // namespace tvrl_renderd::ws
