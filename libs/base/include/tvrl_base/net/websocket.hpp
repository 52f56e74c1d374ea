// WebSocket (RFC 6455) pieces shared by servers and clients: the opening
// handshake's texts and checks, frame encoding, frame heads and masking.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "tvrl_base/net/http_head.hpp"

namespace tvrl_base::net::ws {

inline constexpr std::uint8_t kContinuation = 0x0, kText = 0x1, kBinary = 0x2, kClose = 0x8, kPing = 0x9,
                              kPong = 0xA;

// Sec-WebSocket-Accept for a Sec-WebSocket-Key: base64 of the SHA-1 of the key
// and the protocol's GUID.
std::string accept_key(std::string_view key);

// The client's opening request for "ws://<authority>/<path>".
std::string handshake_request(std::string_view path, std::string_view authority, std::string_view key);

// Whether a response head (up to its empty line) accepts the handshake sent
// with key: it begins with "HTTP/1.1 101" and carries the key's accept value.
bool handshake_accepted(std::string_view head, std::string_view key);

// The accept value for a version-13 upgrade request ("Upgrade: websocket", a
// Connection list holding "upgrade", a key of 16 bytes in base64), else nothing.
std::optional<std::string> upgrade_accept(const RequestHead& head);

// The server's "101 Switching Protocols" head with the accept value.
std::string handshake_response(std::string_view accept);

// One frame in the shortest length form (7, 16 or 64 bits), FIN set unless
// fin is false. mask: empty for an unmasked frame (server side), or the
// 4-byte key the payload is XORed with.
std::string encode_frame(std::uint8_t opcode, std::string_view payload, std::string_view mask = {},
                         bool fin = true);

// The two first bytes of a frame.
struct FrameHead {
  bool fin = false;
  std::uint8_t reserved = 0;  // the RSV1-3 bits, in place
  std::uint8_t opcode = 0;
  bool masked = false;
  std::uint64_t length = 0;     // the 7-bit length; replace it with the extended one when length_size > 0
  std::size_t length_size = 0;  // extended length bytes that follow: 0, 2 or 8
};

FrameHead frame_head(std::uint8_t b0, std::uint8_t b1);

// A big-endian extended length (2 or 8 bytes).
std::uint64_t extended_length(std::string_view bytes);

inline bool is_control(std::uint8_t opcode) { return opcode >= 0x8; }

// XORs each byte with the 4-byte key (index mod 4).
void unmask(std::string& payload, std::string_view key);

// Whether length more bytes on top of held exceed max.
bool too_large(std::uint64_t held, std::uint64_t length, std::uint64_t max);

// A close frame's payload: the code, big-endian.
std::string close_payload(std::uint16_t code);

// ---- Reading messages ----------------------------------------------------------

// Whose frames are read. A server reads a client's frames strictly: each is
// masked with no reserved bit set, control frames are whole and at most 125
// bytes, fragments come in order, and the data is text (binary data and
// unknown opcodes are refused). A client reads a server's frames leniently:
// a mask is taken off when present, a text frame starts a message, a
// continuation adds to it, and binary, unknown and pong frames are skipped.
enum class Sender : std::uint8_t { Client, Server };

struct ReadOptions {
  Sender sender = Sender::Server;
  // One message, all its fragments together; a frame that would pass it
  // fails as soon as its head is read, before its payload is held.
  std::uint64_t max_message = std::uint64_t{256} << 20;
};

struct Event {
  enum class Kind : std::uint8_t {
    NeedMore,  // the bytes so far end inside a frame
    Message,   // payload: a whole text message (not checked for UTF-8)
    Ping,      // payload: the ping's, to be answered with a pong
    Close,     // payload: the close frame's; code: the peer's code
    Failed,    // code: what to close with (1002 protocol error, 1003 binary data, 1009 too large)
    Ended,     // the stream ended (error 0) or a read failed (error: errno)
  };
  Kind kind = Kind::NeedMore;
  std::string payload;
  // Close: the payload's code, 1000 without one, 1002 for a one-byte payload.
  std::uint16_t code = 0;
  int error = 0;
};

// Up to size bytes into buffer: the count, 0 at the end of the stream, or -errno.
using ReadSome = std::function<long(char* buffer, std::size_t size)>;

// Frames in, messages out; pong frames are passed over. After Failed, Close
// or Ended the reader has nothing more to give.
class MessageReader {
 public:
  explicit MessageReader(ReadOptions options = {}) : options_(options) {}

  // Bytes received (for instance those that came with the handshake).
  void feed(std::string_view bytes);
  // The next event from the bytes fed so far.
  Event next();
  // next(), reading more with read_some while it needs more.
  Event read(const ReadSome& read_some);

 private:
  void compact();

  ReadOptions options_;
  std::string buffer_;  // received, not consumed from pos_ on
  std::size_t pos_ = 0;
  std::string message_;  // the fragments so far of an unfinished message
  bool in_message_ = false;
};

}  // namespace tvrl_base::net::ws
