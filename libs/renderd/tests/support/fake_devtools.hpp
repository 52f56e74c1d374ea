// Stand-ins for a browser's DevTools: a raw loopback TCP server with WebSocket
// frame helpers, and a scripted browser answering CDP commands on a pipe.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "tvrl_renderd/devtools_pipe.hpp"

namespace tvrl_renderd::testing {

// One frame as the client sent it.
struct Frame {
  bool fin = false;
  unsigned opcode = 0;
  bool masked = false;
  std::string mask;     // 4 bytes when masked
  std::string header;   // the raw bytes before the payload, mask included
  std::string payload;  // unmasked
};

// One accepted connection, seen from the server side.
class Peer {
 public:
  explicit Peer(int fd) : fd_(fd) {}
  // Up to and including the first empty line; "" at the end of the stream.
  std::string read_head();
  std::optional<std::string> read_bytes(std::size_t n);
  std::optional<Frame> read_frame();
  void write(std::string_view bytes);
  // Answers a WebSocket upgrade head with 101 and the right accept value.
  void upgrade(std::string_view head);
  void close();
  int fd() const { return fd_; }

 private:
  int fd_;
  std::string pending_;
};

// A server frame: FIN as given, opcode, optional mask.
std::string server_frame(unsigned opcode, std::string_view payload, bool fin = true,
                         std::optional<std::array<unsigned char, 4>> mask = std::nullopt);
// base64(SHA-1(key + GUID)).
std::string accept_key(std::string_view key);
// The Sec-WebSocket-Key of a request head ("" when none).
std::string request_key(std::string_view head);

// Listens on 127.0.0.1:0 and runs the handler for each connection (numbered
// from 0) on its own thread. Destruction closes every connection and joins.
class FakeEndpoint {
 public:
  using Handler = std::function<void(std::size_t index, Peer& peer)>;
  explicit FakeEndpoint(Handler handler);
  ~FakeEndpoint();
  FakeEndpoint(const FakeEndpoint&) = delete;
  FakeEndpoint& operator=(const FakeEndpoint&) = delete;
  std::uint16_t port() const { return port_; }
  std::string ws_url(std::string_view path = "devtools/page/X") const;

 private:
  void accept_loop();
  Handler handler_;
  int listen_fd_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::mutex mu_;
  std::vector<int> peer_fds_;
  std::vector<std::thread> threads_;
  std::thread accept_thread_;
};

// A scripted browser on the DevTools pipe. Every message it sends for a
// command after the attach carries the page's session id ("S1") unless it
// has one.
class FakeBrowser {
 public:
  // The messages to send for one command (events, replies), in order.
  using Responder = std::function<std::vector<std::string>(const nlohmann::json& command)>;
  explicit FakeBrowser(Responder responder);
  ~FakeBrowser();
  FakeBrowser(const FakeBrowser&) = delete;
  FakeBrowser& operator=(const FakeBrowser&) = delete;
  // The client's end, once.
  devtools_pipe::Pipe take_pipe() { return std::move(client_); }
  std::vector<std::string> commands();  // the command texts received, in order

 private:
  void serve();
  Responder responder_;
  devtools_pipe::Pipe client_;
  int in_ = -1;    // commands from the client
  int out_ = -1;   // messages to the client
  int stop_[2] = {-1, -1};
  std::mutex mu_;
  std::vector<std::string> commands_;
  std::thread thread_;
};

// {"id":id,"result":result}.
std::string reply(std::uint64_t id, const nlohmann::json& result = nlohmann::json::object());
// The usual answer: a page target for Target.getTargets, session "S1" for
// Target.attachToTarget, an empty result for every other command.
std::vector<std::string> ok_reply(const nlohmann::json& command);

}  // namespace tvrl_renderd::testing
