/*
 * Tests the WebSocket layer from the opening handshake through single frames to whole messages.
 * The handshake tests compare request and response text and decide which heads either side
 * accepts. The frame tests encode with encode_frame and take the result apart again with
 * frame_head, extended_length and unmask. The reader tests feed such frames to MessageReader,
 * whole, byte by byte or through a read callback, and compare the events that come out. A reader
 * is told which side sent its bytes, and it is strict with a client and lenient with a server.
 */
#include <gtest/gtest.h>
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "tvrl_base/net/websocket.hpp"

namespace tvrl_base::net::ws {
namespace {

// This key and its answer are the worked example of RFC 6455, so they check the calculation
// against an outside source.
TEST(WebSocketHandshake, AnswersTheSampleKey) {
  EXPECT_EQ(accept_key("dGhlIHNhbXBsZSBub25jZQ=="), "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=");
}

TEST(WebSocketHandshake, WritesTheRequestAndTheResponse) {
  // The path is passed without its leading slash, which the request adds; an empty path gives "/".
  EXPECT_EQ(handshake_request("devtools/page/X", "127.0.0.1:9222", "KEY"),
            "GET /devtools/page/X HTTP/1.1\r\nHost: 127.0.0.1:9222\r\nUpgrade: websocket\r\n"
            "Connection: Upgrade\r\nSec-WebSocket-Key: KEY\r\nSec-WebSocket-Version: 13\r\n\r\n");
  EXPECT_EQ(handshake_request("", "h", "K").substr(0, 16), "GET / HTTP/1.1\r\n");
  EXPECT_EQ(handshake_response("ACC"),
            "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
            "Sec-WebSocket-Accept: ACC\r\n\r\n");
}

TEST(WebSocketHandshake, ClientAcceptsOnly101WithTheKeysAnswer) {
  const std::string key = "dGhlIHNhbXBsZSBub25jZQ==";
  const std::string good = "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=";
  // The version must be HTTP/1.1, the status 101 and the answer must belong to the key. The reason
  // text may be missing, line ends may be bare newlines, and the first case passes without an
  // Upgrade header.
  const struct {
    std::string head;
    bool accepted;
  } cases[] = {
      {"HTTP/1.1 101 Switching Protocols\r\nSec-WebSocket-Accept: " + good + "\r\n\r\n", true},
      {"HTTP/1.1 101 X\r\nUpgrade: websocket\r\nsec-websocket-accept:  " + good + "\r\n\r\n", true},
      {"HTTP/1.1 101\nSec-WebSocket-Accept: " + good + "\n\n", true},
      {"HTTP/1.1 200 OK\r\nSec-WebSocket-Accept: " + good + "\r\n\r\n", false},
      {"HTTP/1.0 101 X\r\nSec-WebSocket-Accept: " + good + "\r\n\r\n", false},
      {"HTTP/1.1 101 X\r\nSec-WebSocket-Accept: AAAA\r\n\r\n", false},
      {"HTTP/1.1 101 X\r\n\r\n", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.head);
    EXPECT_EQ(handshake_accepted(c.head, key), c.accepted);
  }
}

TEST(WebSocketHandshake, ServerAcceptsOnlyAVersion13Upgrade) {
  const std::string key = "dGhlIHNhbXBsZSBub25jZQ==";
  // Builds a parsed request head directly. An empty argument leaves its header out, and the names
  // are lower-case because that is how parse_request_head stores them.
  const auto head = [&](std::string upgrade, std::string connection, std::string version, std::string k) {
    RequestHead h;
    h.method = "GET";
    h.target = "/t/__ipc";
    if (!upgrade.empty()) h.headers.emplace_back("upgrade", upgrade);
    if (!connection.empty()) h.headers.emplace_back("connection", connection);
    if (!version.empty()) h.headers.emplace_back("sec-websocket-version", version);
    if (!k.empty()) h.headers.emplace_back("sec-websocket-key", k);
    return h;
  };
  // A key must be base64 for 16 bytes. Twenty characters carry only 20 * 6 / 8 = 15, and the last
  // key has characters outside the alphabet.
  const struct {
    const char* name;
    RequestHead head;
    bool accepted;
  } cases[] = {
      {"plain", head("websocket", "Upgrade", "13", key), true},
      {"letter case and a list", head("WebSocket", "keep-alive, upgrade", "13", key), true},
      {"no upgrade", head("", "Upgrade", "13", key), false},
      {"other upgrade", head("h2c", "Upgrade", "13", key), false},
      {"no connection token", head("websocket", "keep-alive", "13", key), false},
      {"version 8", head("websocket", "Upgrade", "8", key), false},
      {"no key", head("websocket", "Upgrade", "13", ""), false},
      {"key of 15 bytes", head("websocket", "Upgrade", "13", "AAAAAAAAAAAAAAAAAAAA"), false},
      {"key not base64", head("websocket", "Upgrade", "13", "!!!!!!!!!!!!!!!!!!!!!!=="), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto accept = upgrade_accept(c.head);
    EXPECT_EQ(accept.has_value(), c.accepted);
    if (accept) {
      // All accepted cases use the same key, so they share one answer.
      EXPECT_EQ(*accept, "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=");
    }
  }
}

// Decodes one whole frame the way both sides do; the payload unmasked.
struct Decoded {
  FrameHead head;
  std::string payload;
  // Bytes taken up by the head, the mask and the payload; comparing it with the frame's length
  // shows that nothing is left over.
  std::size_t size = 0;
};
// Expects at least one complete frame, as it indexes and cuts the string without checking its
// length first.
Decoded decode(const std::string& frame) {
  Decoded d;
  d.head = frame_head(static_cast<std::uint8_t>(frame[0]), static_cast<std::uint8_t>(frame[1]));
  std::size_t at = 2;
  // A length_size of 0 means that the second byte already held the length. Otherwise the 126 or
  // 127 found there is only a marker, and the real length in the next 2 or 8 bytes replaces it.
  if (d.head.length_size > 0) {
    d.head.length = extended_length(std::string_view(frame).substr(at, d.head.length_size));
    at += d.head.length_size;
  }
  std::string key;
  if (d.head.masked) {
    key = frame.substr(at, 4);
    at += 4;
  }
  d.payload = frame.substr(at, static_cast<std::size_t>(d.head.length));
  // Masking is an XOR with the repeating key, so applying the key again in place restores the
  // payload.
  if (d.head.masked) unmask(d.payload, key);
  d.size = at + d.payload.size();
  return d;
}

TEST(WebSocketFrames, UseTheShortestLengthFormMaskedOrNot) {
  // The lengths sit on both sides of each change of form: up to 125 fits in the second byte, 126
  // to 65535 takes the marker 7E and two bytes, and 65536 takes 7F and eight bytes. Heads with
  // zero bytes need an explicit string length.
  const struct {
    std::size_t length;
    std::string head;  // unmasked
  } cases[] = {
      {0, std::string("\x81\x00", 2)},
      {125, "\x81\x7D"},
      {126, std::string("\x81\x7E\x00\x7E", 4)},
      {65535, "\x81\x7E\xFF\xFF"},
      {65536, std::string("\x81\x7F\x00\x00\x00\x00\x00\x01\x00\x00", 10)},
  };
  const std::string mask = "\x01\x80\xFE\x7F";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.length);
    std::string payload(c.length, 'x');
    // As 7 is odd, the pattern runs through all 256 byte values before it repeats, so binary
    // content is covered too.
    for (std::size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<char>(i * 7);
    const std::string plain = encode_frame(kText, payload);
    EXPECT_EQ(plain, c.head + payload);

    const std::string masked = encode_frame(kText, payload, mask);
    std::string want_head = c.head;
    // The top bit of the second byte marks a masked frame and leaves the length bits alone: 7D
    // becomes FD. The four key bytes then stand between the head and the payload.
    want_head[1] = static_cast<char>(want_head[1] | 0x80);
    ASSERT_EQ(masked.size(), c.head.size() + 4 + payload.size());
    EXPECT_EQ(masked.substr(0, c.head.size()), want_head);
    EXPECT_EQ(masked.substr(c.head.size(), 4), mask);
    // The cap keeps the byte-by-byte check short; the decoding below compares the whole payload.
    for (std::size_t i = 0; i < payload.size() && i < 300; ++i) {
      ASSERT_EQ(masked[c.head.size() + 4 + i], static_cast<char>(payload[i] ^ mask[i % 4])) << i;
    }
    for (const std::string* frame : {&plain, &masked}) {
      const Decoded d = decode(*frame);
      EXPECT_TRUE(d.head.fin);
      EXPECT_EQ(d.head.opcode, kText);
      EXPECT_EQ(d.head.masked, frame == &masked);
      EXPECT_EQ(d.head.length, c.length);
      EXPECT_EQ(d.payload, payload);
      EXPECT_EQ(d.size, frame->size());
    }
  }
}

TEST(WebSocketFrames, ReadTheFirstTwoBytes) {
  // In the first byte, 0x80 is fin, 0x70 the reserved bits and 0x0F the opcode. The reserved bits
  // stay where they are instead of being shifted down: 0xC9 gives fin, reserved 0x40 and opcode 9.
  // In the second byte 0x80 is the mask flag, so 0xFE is masked with marker 126 and two length
  // bytes to follow.
  const struct {
    std::uint8_t b0, b1;
    bool fin;
    std::uint8_t reserved, opcode;
    bool masked;
    std::uint64_t length;
    std::size_t length_size;
  } cases[] = {
      {0x81, 0x85, true, 0, kText, true, 5, 0},           {0x01, 0x7D, false, 0, kText, false, 125, 0},
      {0x80, 0xFE, true, 0, kContinuation, true, 126, 2}, {0x88, 0x7F, true, 0, kClose, false, 127, 8},
      {0xC9, 0x80, true, 0x40, kPing, true, 0, 0},        {0x7A, 0x00, false, 0x70, kPong, false, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(int(c.b0));
    const FrameHead h = frame_head(c.b0, c.b1);
    EXPECT_EQ(h.fin, c.fin);
    EXPECT_EQ(h.reserved, c.reserved);
    EXPECT_EQ(h.opcode, c.opcode);
    EXPECT_EQ(h.masked, c.masked);
    EXPECT_EQ(h.length, c.length);
    EXPECT_EQ(h.length_size, c.length_size);
  }
  // Length bytes are read most significant first, so 01 00 is 256, and all eight bytes are used
  // without losing the top bit.
  EXPECT_EQ(extended_length(std::string("\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF", 8)), ~std::uint64_t{0});
  EXPECT_EQ(extended_length(std::string("\x01\x00", 2)), 256u);
  // Bit 0x8 of the opcode separates control frames from data frames, for undefined opcodes as
  // well: 0xF is control and 0x7 is not.
  EXPECT_TRUE(is_control(kClose) && is_control(kPing) && is_control(kPong) && is_control(0xF));
  EXPECT_FALSE(is_control(kText) || is_control(kBinary) || is_control(kContinuation) || is_control(0x7));
}

TEST(WebSocketFrames, LimitsHeldAndNewBytesTogether) {
  // The last two cases guard against overflow. With held 1 and length 2^64 - 2 the sum is exactly
  // the maximum and passes. With held 2 it would wrap to 0 and seem small, yet it has to count as
  // too large.
  const struct {
    std::uint64_t held, length, max;
    bool too_large;
  } cases[] = {
      {0, 1000, 1000, false},
      {0, 1001, 1000, true},
      {600, 400, 1000, false},
      {600, 401, 1000, true},
      {1000, 0, 1000, false},
      {0, ~std::uint64_t{0}, 1000, true},
      {1, ~std::uint64_t{0} - 1, ~std::uint64_t{0}, false},
      {2, ~std::uint64_t{0} - 1, ~std::uint64_t{0}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.held) + "+" + std::to_string(c.length));
    EXPECT_EQ(too_large(c.held, c.length, c.max), c.too_large);
  }
  // The code is written high byte first: 1000 is 0x03E8 and 1009 is 0x03F1.
  EXPECT_EQ(close_payload(1000), "\x03\xE8");
  EXPECT_EQ(close_payload(1009), "\x03\xF1");
}

// ---- reading messages

using Kind = Event::Kind;

struct Expect {
  Kind kind;
  std::string payload;
  // Stays 0 for messages and pings; closes and failures carry a code.
  std::uint16_t code = 0;
};

// A fixed masking key makes the client frames the same on every run.
const std::string kKey = "\x37\xFA\x21\x3D";

// A client's frame (masked) or a server's (unmasked).
std::string frame(Sender from, std::uint8_t opcode, std::string_view payload, bool fin = true) {
  // An empty key makes encode_frame leave the payload unmasked.
  return encode_frame(opcode, payload, from == Sender::Client ? std::string_view(kKey) : std::string_view(),
                      fin);
}

// Every event the bytes give, up to the first NeedMore or the first end.
std::vector<Event> events(MessageReader& reader) {
  std::vector<Event> out;
  for (;;) {
    Event e = reader.next();
    if (e.kind == Kind::NeedMore) return out;
    // A close or a failure is the last event of a connection, so it is kept and the reader is not
    // asked again.
    const bool last = e.kind == Kind::Failed || e.kind == Kind::Close;
    out.push_back(std::move(e));
    if (last) return out;
  }
}

void expect_events(const std::vector<Event>& got, const std::vector<Expect>& want, const std::string& name) {
  // The sizes must agree before the loop, which indexes got by the length of want.
  ASSERT_EQ(got.size(), want.size()) << name;
  for (std::size_t i = 0; i < want.size(); ++i) {
    EXPECT_EQ(got[i].kind, want[i].kind) << name << " #" << i;
    // Compared through a plain bool so that a failure prints the payload size and not up to 65536
    // bytes of text.
    EXPECT_TRUE(got[i].payload == want[i].payload)
        << name << " #" << i << ": " << got[i].payload.size() << " bytes";
    EXPECT_EQ(got[i].code, want[i].code) << name << " #" << i;
  }
}

TEST(WebSocketReader, FramesToEvents) {
  const Sender C = Sender::Client, S = Sender::Server;
  std::string big(65536, 'x');
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>('a' + i % 26);
  struct Case {
    std::string name;
    Sender from;
    std::string bytes;
    std::vector<Expect> want;
    // The default of 1 MiB is well above the largest ordinary case; the limit cases set it to 100.
    std::uint64_t max = 1 << 20;
  };
  std::vector<Case> cases;
  for (std::size_t n : {0, 125, 126, 65535, 65536}) {
    const std::string text = big.substr(0, n);
    cases.push_back({"masked " + std::to_string(n), C, frame(C, kText, text), {{Kind::Message, text}}});
    cases.push_back({"unmasked " + std::to_string(n), S, frame(S, kText, text), {{Kind::Message, text}}});
  }
  for (Sender from : {C, S}) {
    const std::string side = from == C ? "client: " : "server: ";
    cases.push_back({side + "fragments",
                     from,
                     frame(from, kText, "ab", false) + frame(from, kContinuation, "cd", false) +
                         frame(from, kContinuation, "ef"),
                     {{Kind::Message, "abcdef"}}});
    // Control frames may come between fragments without disturbing them. The ping is reported at
    // once, ahead of the message that began before it, and the pong gives no event.
    cases.push_back({side + "ping and pong between fragments",
                     from,
                     frame(from, kText, "ab", false) + frame(from, kPing, "are you there") +
                         frame(from, kPong, "stray") + frame(from, kContinuation, "cd") +
                         frame(from, kText, "next"),
                     {{Kind::Ping, "are you there"}, {Kind::Message, "abcd"}, {Kind::Message, "next"}}});
    cases.push_back({side + "close with a code",
                     from,
                     frame(from, kClose, close_payload(1001) + "bye"),
                     {{Kind::Close, close_payload(1001) + "bye", 1001}}});
    // A close with an empty payload is reported as 1000. A single byte cannot hold the two-byte
    // code, so the next case is still a Close but with 1002.
    cases.push_back(
        {side + "close without a code", from, frame(from, kClose, ""), {{Kind::Close, "", 1000}}});
    cases.push_back({side + "close of one byte", from, frame(from, kClose, "x"), {{Kind::Close, "x", 1002}}});
    cases.push_back({side + "one frame over the limit",
                     from,
                     frame(from, kText, std::string(101, 'x')),
                     {{Kind::Failed, "", 1009}},
                     100});
    // The limit applies to the joined message: 60 + 41 is 101 and fails, while 60 + 40 below is
    // exactly 100 and passes.
    cases.push_back(
        {side + "fragments over the limit",
         from,
         frame(from, kText, std::string(60, 'x'), false) + frame(from, kContinuation, std::string(41, 'x')),
         {{Kind::Failed, "", 1009}},
         100});
    cases.push_back(
        {side + "exactly the limit",
         from,
         frame(from, kText, std::string(60, 'x'), false) + frame(from, kContinuation, std::string(40, 'x')),
         {{Kind::Message, std::string(100, 'x')}},
         100});
  }
  // A server's client is held to the protocol.
  std::string reserved = frame(C, kText, "x");
  // Sets one reserved bit and leaves fin and the opcode as they were, so only that bit can cause
  // the refusal.
  reserved[0] = static_cast<char>(reserved[0] | 0x40);
  // Protocol violations end with 1002, while a binary frame, which is well formed but not handled,
  // ends with 1003. The ping of 126 bytes is one over what a control frame may carry.
  const struct {
    const char* name;
    std::string bytes;
    std::uint16_t code;
  } refusals[] = {
      {"unmasked", frame(S, kText, "x"), 1002},
      {"reserved bit", reserved, 1002},
      {"binary", frame(C, kBinary, "x"), 1003},
      {"continuation first", frame(C, kContinuation, "x"), 1002},
      {"text inside a message", frame(C, kText, "a", false) + frame(C, kText, "b"), 1002},
      {"fragmented ping", frame(C, kPing, "x", false), 1002},
      {"ping of 126 bytes", frame(C, kPing, std::string(126, 'p')), 1002},
      {"reserved data opcode", frame(C, 0x3, "x"), 1002},
      {"reserved control opcode", frame(C, 0xB, "x"), 1002},
  };
  for (const auto& r : refusals)
    cases.push_back({std::string("client: ") + r.name, C, r.bytes, {{Kind::Failed, "", r.code}}});
  // A client reads its server leniently.
  cases.push_back({"server: masked", S, frame(C, kText, "hidden"), {{Kind::Message, "hidden"}}});
  // The skipped frames stand between two fragments, which shows that they do not break the message
  // being assembled: a and b still join to ab.
  cases.push_back({"server: binary and unknown frames skipped",
                   S,
                   frame(S, kText, "a", false) + frame(S, kBinary, "bin") + frame(S, 0x3, "?") +
                       frame(S, 0xB, "?") + frame(S, kContinuation, "b"),
                   {{Kind::Message, "ab"}}});

  for (const Case& c : cases) {
    // Fed whole, and fed one byte at a time: the same events, and NeedMore
    // while a frame is incomplete.
    MessageReader whole({c.from, c.max});
    whole.feed(c.bytes);
    expect_events(events(whole), c.want, c.name + " (whole)");

    // Byte-by-byte feeding cuts each head, length, key and payload at every position, so state
    // must survive between calls to next.
    MessageReader bytewise({c.from, c.max});
    std::vector<Event> got;
    for (char b : c.bytes) {
      bytewise.feed(std::string_view(&b, 1));
      for (Event& e : events(bytewise)) got.push_back(std::move(e));
      // Stops at the end event, since a failure may come while bytes of the offending frame are
      // still waiting to be fed.
      if (!got.empty() && (got.back().kind == Kind::Failed || got.back().kind == Kind::Close)) break;
    }
    expect_events(got, c.want, c.name + " (bytewise)");
  }
}

TEST(WebSocketReader, OversizeFailsOnTheHeadAlone) {
  // A 64-bit length is refused before any payload arrives, whatever it claims.
  for (Sender from : {Sender::Client, Sender::Server}) {
    MessageReader reader({from, 1 << 20});
    // The second byte carries marker 127, with the mask bit for a client. The eight length bytes
    // then claim 2^63 - 1, far beyond the 1 MiB limit, and neither key nor payload follows.
    std::string head = std::string("\x81") + static_cast<char>(from == Sender::Client ? 0xFF : 0x7F) +
                       std::string("\x7F\xFF\xFF\xFF\xFF\xFF\xFF\xFF", 8);
    reader.feed(head);
    const Event e = reader.next();
    EXPECT_EQ(e.kind, Kind::Failed);
    EXPECT_EQ(e.code, 1009);
  }
}

TEST(WebSocketReader, ReadsThroughASourceUntilItEnds) {
  // 300 messages of 1000 bytes through a source that gives at most 777 bytes a read.
  std::string stream;
  for (int i = 0; i < 300; ++i)
    stream += frame(Sender::Server, kText, std::string(1000, static_cast<char>('a' + i % 26)));
  // The marker 7E promises two length bytes but only one is there, so the stream ends in an
  // unfinished frame.
  stream += std::string("\x81\x7E\x01", 3);  // ends inside a frame head
  std::size_t at = 0;
  // Follows the contract of ReadSome: a positive count of bytes written to the buffer, 0 at the
  // end of the stream, or a negated errno. Each frame is 1004 bytes, more than one read gives, so
  // frames and reads do not line up.
  const ReadSome source = [&](char* buffer, std::size_t size) -> long {
    const std::size_t n = std::min({size, std::size_t{777}, stream.size() - at});
    std::memcpy(buffer, stream.data() + at, n);
    at += n;
    return static_cast<long>(n);
  };
  MessageReader reader({Sender::Server, 1 << 20});
  for (int i = 0; i < 300; ++i) {
    const Event e = reader.read(source);
    ASSERT_EQ(e.kind, Kind::Message) << i;
    ASSERT_EQ(e.payload, std::string(1000, static_cast<char>('a' + i % 26))) << i;
  }
  // The end of the stream is reported with error 0 even though part of a frame head is left over.
  const Event end = reader.read(source);
  EXPECT_EQ(end.kind, Kind::Ended);
  EXPECT_EQ(end.error, 0);

  // A failing read ends with its errno; what was fed first is read before it.
  MessageReader failing({Sender::Client, 1 << 20});
  failing.feed(frame(Sender::Client, kText, "first"));
  const ReadSome broken = [](char*, std::size_t) -> long { return -ECONNRESET; };
  // The buffered message is returned first, so the broken source shows only on the next read, with
  // its errno made positive again.
  EXPECT_EQ(failing.read(broken).payload, "first");
  const Event gone = failing.read(broken);
  EXPECT_EQ(gone.kind, Kind::Ended);
  EXPECT_EQ(gone.error, ECONNRESET);
}

}  // namespace
}  // namespace tvrl_base::net::ws
