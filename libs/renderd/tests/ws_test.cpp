/*
 * Tests the WebSocket client against a scripted server on a local port. The script reads the
 * handshake and writes raw frames while the test body connects, sends and receives. What the
 * server saw comes back through promises, so the body waits for it and checks it there. Scripted
 * does the usual upgrade first; tests that need other handshake bytes drive FakeEndpoint
 * themselves.
 */
#include "tvrl_renderd/ws.hpp"

#include <gtest/gtest.h>

#include <future>
#include <set>
#include <string>

#include "support/fake_devtools.hpp"

namespace tvrl_renderd::ws {
namespace {

using testing::FakeEndpoint;
using testing::Frame;
using testing::Peer;
using testing::server_frame;

// An endpoint that upgrades and then runs the script on the WebSocket.
struct Scripted {
  // Declared before the endpoint so that it exists before the script can run and outlives the
  // endpoint. A promise takes one value, so a Scripted serves one connection.
  std::promise<std::string> head;
  FakeEndpoint endpoint;
  explicit Scripted(std::function<void(Peer&)> script)
      : endpoint([this, script = std::move(script)](std::size_t, Peer& peer) {
          const std::string h = peer.read_head();
          head.set_value(h);
          peer.upgrade(h);
          script(peer);
        }) {}
};

TEST(WebSocket, HandshakeSendsTheRequestLineHostAndAFreshKey) {
  const struct {
    std::string path;
    std::string request_line;
  } cases[] = {
      {"devtools/page/X", "GET /devtools/page/X HTTP/1.1\r\n"},
      {"", "GET / HTTP/1.1\r\n"},
  };
  std::set<std::string> keys;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.request_line);
    Scripted s([](Peer&) {});
    const std::string authority = "127.0.0.1:" + std::to_string(s.endpoint.port());
    // An empty path leaves out the slash as well, and the client must still ask for "/".
    const std::string url = "ws://" + authority + (c.path.empty() ? "" : "/" + c.path);
    auto socket = WebSocket::connect(url);
    ASSERT_TRUE(socket.ok()) << socket.error().display();
    const std::string head = s.head.get_future().get();
    const std::string key = testing::request_key(head);
    // The key is 16 bytes in base64, which is always 24 characters.
    EXPECT_EQ(key.size(), 24u);
    // The set lives across the cases, so a key used again on the second connection fails here.
    EXPECT_TRUE(keys.insert(key).second);
    // Comparing the whole head also catches extra, missing or reordered headers.
    EXPECT_EQ(head, c.request_line + "Host: " + authority +
                        "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Key: " + key +
                        "\r\nSec-WebSocket-Version: 13\r\n\r\n");
  }
}

TEST(WebSocket, TextFramesUseTheShortestLengthAndAFreshMask) {
  std::promise<std::vector<Frame>> frames;
  Scripted s([&](Peer& peer) {
    std::vector<Frame> got;
    // 19 frames: the three sizes, then "same" 16 times. The count must match the sends below, or
    // the promise is not met.
    for (int i = 0; i < 19; ++i) got.push_back(*peer.read_frame());
    frames.set_value(std::move(got));
  });
  auto socket = WebSocket::connect(s.endpoint.ws_url());
  ASSERT_TRUE(socket.ok()) << socket.error().display();
  // The edges of the three length forms: 125 is the last to fit in 7 bits, 126 the first to need
  // 16 bits and 65536 the first to need 64.
  const std::string sizes[] = {std::string(125, 'a'), std::string(126, 'b'), std::string(65536, 'c')};
  for (const auto& text : sizes) ASSERT_TRUE(socket->send_text(text).ok());
  for (int i = 0; i < 16; ++i) ASSERT_TRUE(socket->send_text("same").ok());
  const std::vector<Frame> got = frames.get_future().get();
  // 0x81 is a final text frame. The second byte is the mask bit 0x80 plus the length or a marker:
  // FD is 125 itself, FE (126) announces two length bytes and FF (127) eight.
  const std::string prefixes[] = {"\x81\xFD", std::string("\x81\xFE\x00\x7E", 4),
                                  std::string("\x81\xFF\x00\x00\x00\x00\x00\x01\x00\x00", 10)};
  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    // The last four header bytes are the mask, which differs each time, so they are cut off before
    // comparing.
    EXPECT_EQ(got[i].header.substr(0, got[i].header.size() - 4), prefixes[i]);
    EXPECT_EQ(got[i].payload, sizes[i]);
  }
  std::set<std::string> masks;
  for (int i = 3; i < 19; ++i) {
    EXPECT_TRUE(got[i].masked);
    EXPECT_EQ(got[i].payload, "same");
    masks.insert(got[i].mask);
  }
  // One text sent 16 times must carry 16 masks. Among random 32-bit masks a chance repeat is about
  // 120 in 2^32.
  EXPECT_EQ(masks.size(), 16u);
}

TEST(WebSocket, ReassemblesFragmentsAndAnswersPingsBetweenThem) {
  std::promise<Frame> pong;
  Scripted s([&](Peer& peer) {
    // Three text fragments with a ping, an unasked pong and a whole binary message between them.
    // The client must join "{\"a\":", "12" and "3}" and let none of the others into the text.
    peer.write(server_frame(0x1, "{\"a\":", false) + server_frame(0x9, "ping-1") +
               server_frame(0x0, "12", false) + server_frame(0xA, "stray pong") +
               server_frame(0x2, "binary") + server_frame(0x0, "3}", true));
    // Waits for the client's next frame before sending more, so the plain texts follow only once
    // the ping is answered.
    pong.set_value(*peer.read_frame());
    // The same text unmasked and masked.
    peer.write(server_frame(0x1, "plain") + server_frame(0x1, "plain", true, {{1, 2, 3, 4}}));
  });
  auto socket = WebSocket::connect(s.endpoint.ws_url());
  ASSERT_TRUE(socket.ok()) << socket.error().display();
  auto message = socket->recv_text();
  ASSERT_TRUE(message.ok()) << message.error().display();
  EXPECT_EQ(*message, "{\"a\":123}");
  const Frame p = pong.get_future().get();
  // A pong has opcode 0xA and returns the ping's payload; like every client frame it must be
  // masked.
  EXPECT_EQ(p.opcode, 0xAu);
  EXPECT_TRUE(p.fin);
  EXPECT_TRUE(p.masked);
  EXPECT_EQ(p.payload, "ping-1");
  EXPECT_EQ(*socket->recv_text(), "plain");
  EXPECT_EQ(*socket->recv_text(), "plain");
}

TEST(WebSocket, KeepsAFrameThatArrivesWithTheHandshake) {
  FakeEndpoint endpoint([](std::size_t, Peer& peer) {
    const std::string head = peer.read_head();
    const std::string big(70000, 'z');
    // The handshake reply and both frames go out in one write, so a read for the head can take in
    // frame bytes that must be kept. The lower-case header name and the two spaces check that the
    // reply is parsed leniently.
    peer.write("HTTP/1.1 101 Switching Protocols\r\nsec-websocket-accept:  " +
               testing::accept_key(testing::request_key(head)) + "\r\n\r\n" + server_frame(0x1, "first") +
               server_frame(0x1, big));
    peer.read_frame();  // hold the connection until the client closes it
  });
  auto socket = WebSocket::connect(endpoint.ws_url());
  ASSERT_TRUE(socket.ok()) << socket.error().display();
  EXPECT_EQ(*socket->recv_text(), "first");
  EXPECT_EQ(socket->recv_text()->size(), 70000u);
}

// Each case has the server cause one failure and names the exact text expected, whether it comes
// from connect or from the first recv_text.
TEST(WebSocket, FailuresGiveTheirTexts) {
  const std::string accept_wrong = "HTTP/1.1 101 Switching Protocols\r\nSec-WebSocket-Accept: AAAA\r\n\r\n";
  const struct {
    const char* name;
    std::function<void(Peer&, const std::string& head)> server;
    std::string text;
    Options options;
  } cases[] = {
      {"wrong accept", [&](Peer& p, const std::string&) { p.write(accept_wrong); },
       "CDP protocol error: websocket handshake rejected", {}},
      {"not 101",
       [](Peer& p, const std::string& h) {
         // The accept key is correct here, so only the status 200 can be the reason for the
         // rejection.
         p.write("HTTP/1.1 200 OK\r\nSec-WebSocket-Accept: " + testing::accept_key(testing::request_key(h)) +
                 "\r\n\r\n");
       },
       "CDP protocol error: websocket handshake rejected", {}},
      {"handshake EOF", [](Peer& p, const std::string&) { p.write("HTTP/1.1 101"); },
       "CDP protocol error: handshake EOF", {}},
      {"close frame",
       [](Peer& p, const std::string& h) {
         p.upgrade(h);
         p.write(server_frame(0x8, ""));
       },
       "CDP protocol error: websocket closed", {}},
      {"EOF in a frame",
       [](Peer& p, const std::string& h) {
         p.upgrade(h);
         // 0x7E announces two length bytes, but only one arrives before the connection closes.
         p.write(std::string("\x81\x7E\x01", 3));
       },
       "CDP protocol error: CDP EOF", {}},
      {"bad UTF-8",
       [](Peer& p, const std::string& h) {
         p.upgrade(h);
         // C3 opens a two-byte sequence and "(" cannot continue it; the two good bytes before it
         // give index 2.
         p.write(server_frame(0x1, "ab\xC3("));
       },
       "CDP protocol error: invalid utf-8 sequence from index 2", {}},
      {"fragments past the limit",
       [](Peer& p, const std::string& h) {
         p.upgrade(h);
         // Each fragment of 600 is under the limit of 1000 but together they make 1200, so the
         // limit must apply to the joined message.
         p.write(server_frame(0x1, std::string(600, 'x'), false) + server_frame(0x0, std::string(600, 'x')));
       },
       "CDP protocol error: websocket message too large", Options{std::chrono::milliseconds(60000), 1000}},
      {"64-bit length",
       [](Peer& p, const std::string& h) {
         p.upgrade(h);
         // Announces 2^64 - 1 bytes and sends none: the length alone must be refused, without
         // waiting for or reserving the payload.
         p.write(std::string("\x81\x7F\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF", 10));
       },
       "CDP protocol error: websocket message too large", {}},
      {"silence",
       [](Peer& p, const std::string& h) {
         p.upgrade(h);
         // The server sends nothing and waits for a frame, so the client's 100 ms limit runs out
         // first.
         p.read_frame();
       },
       "CDP protocol error: Connection timed out (os error 110)", Options{std::chrono::milliseconds(100), 1000}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Made inside the loop, so the endpoint ends before the case it refers to changes.
    FakeEndpoint endpoint([&](std::size_t, Peer& peer) {
      const std::string head = peer.read_head();
      c.server(peer, head);
      // This close is the end of stream that the two EOF cases rely on.
      peer.close();
    });
    auto socket = WebSocket::connect(endpoint.ws_url(), c.options);
    std::string text;
    if (!socket) {
      text = socket.error().display();
    } else {
      auto message = socket->recv_text();
      ASSERT_FALSE(message.ok()) << *message;
      text = message.error().display();
    }
    EXPECT_EQ(text, c.text);
  }
  auto not_ws = WebSocket::connect("http://127.0.0.1:1/x");
  ASSERT_FALSE(not_ws.ok());
  EXPECT_EQ(not_ws.error().display(), "CDP protocol error: non-ws URL");
  // Relies on nothing listening on port 1 of the loopback address.
  auto refused = WebSocket::connect("ws://127.0.0.1:1/x");
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().display(),
            "CDP protocol error: connect 127.0.0.1:1: Connection refused (os error 111)");
}

}  // namespace
}  // namespace tvrl_renderd::ws
