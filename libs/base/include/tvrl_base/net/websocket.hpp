// WebSocket (RFC 6455) pieces shared by servers and clients: the opening
// handshake's texts and checks, frame encoding, frame heads and masking.
#pragma once

#include <cstddef>
#include <cstdint>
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

// One frame with FIN set and the shortest length form. mask: empty for an
// unmasked frame (server side), or the 4-byte key the payload is XORed with.
std::string encode_frame(std::uint8_t opcode, std::string_view payload, std::string_view mask = {});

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

}  // namespace tvrl_base::net::ws
