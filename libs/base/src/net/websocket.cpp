#include "tvrl_base/net/websocket.hpp"

#include "tvrl_base/hash.hpp"

namespace tvrl_base::net::ws {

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
  const auto raw = base64_decode(*key);
  if (!raw || raw->size() != 16) return std::nullopt;
  return accept_key(*key);
}

std::string handshake_response(std::string_view accept) {
  return "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
         "Sec-WebSocket-Accept: " +
         std::string(accept) + "\r\n\r\n";
}

std::string encode_frame(std::uint8_t opcode, std::string_view payload, std::string_view mask) {
  const std::uint8_t mask_bit = mask.empty() ? 0 : 0x80;
  std::string out;
  out.reserve(payload.size() + 14);
  out.push_back(static_cast<char>(0x80 | opcode));
  const std::uint64_t n = payload.size();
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
  for (char c : bytes) length = (length << 8) | static_cast<std::uint8_t>(c);
  return length;
}

void unmask(std::string& payload, std::string_view key) {
  for (std::size_t i = 0; i < payload.size(); ++i) payload[i] ^= key[i & 3];
}

bool too_large(std::uint64_t held, std::uint64_t length, std::uint64_t max) {
  return length > max || held > max - length;
}

std::string close_payload(std::uint16_t code) {
  std::string p;
  p.push_back(static_cast<char>(code >> 8));
  p.push_back(static_cast<char>(code & 0xFF));
  return p;
}

}  // namespace tvrl_base::net::ws
