// Minimal WebSocket client (RFC 6455) over plain TCP: the "ws://" handshake,
// single-frame text messages out, text messages (fragmented or not) in, pings
// answered. Every failure is a Cdp render error.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>

#include "tvrl_base/net/websocket.hpp"
#include "tvrl_base/result.hpp"
#include "tvrl_renderd/error.hpp"

namespace tvrl_renderd::ws {

using tvrl_base::Result;
using tvrl_renderd::error::RenderError;

struct Options {
  std::chrono::milliseconds read_timeout{60000};
  // One incoming message, all fragments together; larger fails before it is allocated.
  std::size_t max_message = std::size_t{256} << 20;
};

// The Cdp error carrying the system's text for an errno value.
RenderError io_error(int errno_value);

class WebSocket {
 public:
  // Fails with "non-ws URL", "connect <authority>: <error>", "handshake EOF",
  // "websocket handshake rejected", or a read error's text.
  static Result<WebSocket, RenderError> connect(std::string_view url, const Options& options = {});

  WebSocket(WebSocket&& other) noexcept;
  WebSocket& operator=(WebSocket&& other) noexcept;
  WebSocket(const WebSocket&) = delete;
  WebSocket& operator=(const WebSocket&) = delete;
  ~WebSocket();  // closes the connection without a close handshake

  // One masked text frame, written with a single write.
  Result<void, RenderError> send_text(std::string_view text);
  // The next complete text message. Fails with "websocket closed" on a close
  // frame, "CDP EOF", "websocket message too large", the UTF-8 check's message,
  // or a socket error's text (the read time-out included).
  Result<std::string, RenderError> recv_text();

 private:
  WebSocket(int fd, Options options)
      : fd_(fd), options_(options), reader_({tvrl_base::net::ws::Sender::Server, options.max_message}) {}
  Result<void, RenderError> send_frame(unsigned char opcode, std::string_view payload);

  int fd_ = -1;
  Options options_;
  tvrl_base::net::ws::MessageReader reader_;  // the frames received after the handshake
};

}  // namespace tvrl_renderd::ws
