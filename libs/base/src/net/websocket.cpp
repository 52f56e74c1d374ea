/*
 * Covers the client and server sides of the WebSocket protocol: the HTTP upgrade handshake, frame
 * encoding, and a reader that turns a byte stream into events. Bytes enter MessageReader through
 * feed(), or through read(), which pulls them from a callback. next() cuts whole frames off the
 * buffer and joins fragments in message_ until the final one arrives. Protocol violations and
 * oversized messages become Failed events with a close code, and frames sent by a client are
 * checked more strictly.
 */
#include "tvrl_base/net/websocket.hpp"

#include <utility>

#include "tvrl_base/hash.hpp"

namespace tvrl_base::net::ws {

// Hashes the key's base64 text as sent, not its decoded bytes, followed by the protocol's fixed
// GUID.
std::string accept_key(std::string_view key) {
  const Sha1Digest digest = sha1(std::string(key) + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11");
  return base64_encode(std::string_view(reinterpret_cast<const char*>(digest.data()), digest.size()));
}

std::string handshake_request(std::string_view path, std::string_view authority, std::string_view key) {
  return "GET /" + std::string(path) + " HTTP/1.1\r\nHost: " + std::string(authority) +
         "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Key: " + std::string(key) +
         "\r\nSec-WebSocket-Version: 13\r\n\r\n";
}

bool handshake_accepted(std::string_view head, std::string_view key) {
  const auto accept = find_header(head, "Sec-WebSocket-Accept");
  return head.rfind("HTTP/1.1 101", 0) == 0 && accept && *accept == accept_key(key);
}

std::optional<std::string> upgrade_accept(const RequestHead& head) {
  const auto upgrade = head.one("upgrade");
  const auto connection = head.one("connection");
  const auto version = head.one("sec-websocket-version");
  const auto key = head.one("sec-websocket-key");
  if (!upgrade || lower_ascii(*upgrade) != "websocket" || !connection || !has_token(*connection, "upgrade") ||
      !version || *version != "13" || !key) {
    return std::nullopt;
  }
  // Decoded only to check that the key stands for 16 bytes; the answer is computed from the
  // undecoded text.
  const auto raw = base64_decode(*key);
  if (!raw || raw->size() != 16) return std::nullopt;
  return accept_key(*key);
}

std::string handshake_response(std::string_view accept) {
  return "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
         "Sec-WebSocket-Accept: " +
         std::string(accept) + "\r\n\r\n";
}

// A non-empty mask must hold 4 bytes, as payload byte i is XORed with mask[i & 3]. An empty mask
// gives an unmasked frame.
std::string encode_frame(std::uint8_t opcode, std::string_view payload, std::string_view mask, bool fin) {
  const std::uint8_t mask_bit = mask.empty() ? 0 : 0x80;
  std::string out;
  // 14 is the largest header: 2 fixed bytes, 8 of extended length and 4 of mask.
  out.reserve(payload.size() + 14);
  out.push_back(static_cast<char>((fin ? 0x80 : 0) | opcode));
  const std::uint64_t n = payload.size();
  // The shortest length form is used, high byte first: 125 fits the second byte itself, while 300
  // becomes the marker 126 followed by 0x01 0x2C.
  if (n < 126) {
    out.push_back(static_cast<char>(mask_bit | n));
  } else if (n <= 0xFFFF) {
    out.push_back(static_cast<char>(mask_bit | 126));
    out.push_back(static_cast<char>(n >> 8));
    out.push_back(static_cast<char>(n & 0xFF));
  } else {
    out.push_back(static_cast<char>(mask_bit | 127));
    for (int shift = 56; shift >= 0; shift -= 8) out.push_back(static_cast<char>((n >> shift) & 0xFF));
  }
  out.append(mask);
  const std::size_t start = out.size();
  out.append(payload);
  if (mask.empty()) return out;
  for (std::size_t i = 0; i < payload.size(); ++i) out[start + i] ^= mask[i & 3];
  return out;
}

// The length is provisional when length_size is set, since 126 and 127 are only markers. For
// example, 0x81 0xFE is a final, masked text frame whose real length is in the next 2 bytes.
FrameHead frame_head(std::uint8_t b0, std::uint8_t b1) {
  FrameHead head;
  head.fin = (b0 & 0x80) != 0;
  head.reserved = static_cast<std::uint8_t>(b0 & 0x70);
  head.opcode = static_cast<std::uint8_t>(b0 & 0x0F);
  head.masked = (b1 & 0x80) != 0;
  head.length = b1 & 0x7F;
  if (head.length == 126) head.length_size = 2;
  if (head.length == 127) head.length_size = 8;
  return head;
}

std::uint64_t extended_length(std::string_view bytes) {
  std::uint64_t length = 0;
  // The cast keeps a byte of 0x80 or more from being sign-extended over the higher bits.
  for (char c : bytes) length = (length << 8) | static_cast<std::uint8_t>(c);
  return length;
}

void unmask(std::string& payload, std::string_view key) {
  for (std::size_t i = 0; i < payload.size(); ++i) payload[i] ^= key[i & 3];
}

// Subtracts instead of adding, because held + length could wrap around; the first test keeps max -
// length from going below zero. With max 100 and held 60, a length of 40 passes and 41 does not.
bool too_large(std::uint64_t held, std::uint64_t length, std::uint64_t max) {
  return length > max || held > max - length;
}

std::string close_payload(std::uint16_t code) {
  std::string p;
  p.push_back(static_cast<char>(code >> 8));
  p.push_back(static_cast<char>(code & 0xFF));
  return p;
}

namespace {

constexpr std::size_t kReadPiece = 65536;

Event failed(std::uint16_t code) {
  Event e;
  e.kind = Event::Kind::Failed;
  e.code = code;
  return e;
}

Event with_payload(Event::Kind kind, std::string payload) {
  Event e;
  e.kind = kind;
  e.payload = std::move(payload);
  return e;
}

}  // namespace

void MessageReader::feed(std::string_view bytes) { buffer_.append(bytes); }

// Erasing waits until over half the buffer is consumed, so fewer bytes are moved than dropped.
void MessageReader::compact() {
  if (pos_ == buffer_.size()) {
    buffer_.clear();
    pos_ = 0;
  } else if (pos_ > kReadPiece && pos_ * 2 > buffer_.size()) {
    buffer_.erase(0, pos_);
    pos_ = 0;
  }
}

// Parses at most one event out of the buffered bytes. pos_ advances only past a complete frame, so
// an incomplete one is parsed again from its first byte after more input, and a Failed event
// consumes nothing.
Event MessageReader::next() {
  const bool strict = options_.sender == Sender::Client;
  for (;;) {
    const std::string_view rest = std::string_view(buffer_).substr(pos_);
    if (rest.size() < 2) return {};
    FrameHead frame = frame_head(static_cast<std::uint8_t>(rest[0]), static_cast<std::uint8_t>(rest[1]));
    const std::uint8_t opcode = frame.opcode;
    if (strict && (frame.reserved != 0 || !frame.masked)) return failed(1002);
    if (rest.size() < 2 + frame.length_size) return {};
    if (frame.length_size > 0) frame.length = extended_length(rest.substr(2, frame.length_size));
    const bool control = is_control(opcode);
    if (strict) {
      if (control && (!frame.fin || frame.length > 125)) return failed(1002);
      if (opcode == kBinary) return failed(1003);
      if ((opcode == kContinuation && !in_message_) || (opcode == kText && in_message_) ||
          (opcode > kBinary && !control) || opcode > kPong) {
        return failed(1002);
      }
    }
    // Only a continuation adds to the text already held. The check needs just the header, so an
    // oversized frame fails before its payload is waited for.
    const std::uint64_t held = opcode == kContinuation ? message_.size() : 0;
    if ((!strict || !control) && too_large(held, frame.length, options_.max_message)) return failed(1009);
    const std::size_t header = 2 + frame.length_size + (frame.masked ? 4 : 0);
    // The first test keeps the subtraction from wrapping, and adding header to a huge frame.length
    // is avoided.
    if (rest.size() < header || rest.size() - header < frame.length) return {};
    const std::size_t length = static_cast<std::size_t>(frame.length);
    // Copied before compact(), which may erase the bytes that rest points into.
    std::string payload(rest.substr(header, length));
    if (frame.masked) unmask(payload, rest.substr(header - 4, 4));
    pos_ += header + length;
    compact();

    switch (opcode) {
      case kPing: return with_payload(Event::Kind::Ping, std::move(payload));
      case kClose: {
        Event e = with_payload(Event::Kind::Close, std::move(payload));
        // A close code takes two bytes, so a single byte is reported as 1002 and an empty payload
        // as a normal 1000. The bytes 0x03 0xE8 give 1000 as well.
        if (e.payload.size() == 1) {
          e.code = 1002;
        } else if (e.payload.size() >= 2) {
          e.code = static_cast<std::uint16_t>((static_cast<std::uint8_t>(e.payload[0]) << 8) |
                                              static_cast<std::uint8_t>(e.payload[1]));
        } else {
          e.code = 1000;
        }
        return e;
      }
      case kText: message_ = std::move(payload); break;
      case kContinuation: message_ += payload; break;
      default:  // pong; binary and unknown frames of a server
        // Goes on with the outer loop and skips the in_message_ update, so a pong between two
        // fragments leaves the message open.
        continue;
    }
    in_message_ = !frame.fin;
    if (in_message_) continue;
    return with_payload(Event::Kind::Message, std::exchange(message_, std::string()));
  }
}

// Delivers frames already buffered before reading more. read_some returns the byte count, 0 at the
// end of the stream or a negated error number; the buffer is grown for each read and then trimmed
// to what arrived.
Event MessageReader::read(const ReadSome& read_some) {
  for (;;) {
    Event e = next();
    if (e.kind != Event::Kind::NeedMore) return e;
    compact();
    const std::size_t old = buffer_.size();
    buffer_.resize(old + kReadPiece);
    const long got = read_some(buffer_.data() + old, kReadPiece);
    buffer_.resize(old + static_cast<std::size_t>(got > 0 ? got : 0));
    if (got <= 0) {
      Event end;
      end.kind = Event::Kind::Ended;
      end.error = got < 0 ? static_cast<int>(-got) : 0;
      return end;
    }
  }
}

}  // namespace tvrl_base::net::ws
