// A WebSocket client of the tests' own over plain sockets: any request head,
// any frame, and the shell's request/answer/event protocol on top.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "tvrl_base/json.hpp"

namespace tavrel::testing {

using tvrl_base::json::Json;

// An HTTP response read to the end of the connection.
struct HttpResponse {
  int status = 0;  // 0 when nothing readable arrived
  std::vector<std::pair<std::string, std::string>> headers;  // names lower-case
  std::string body;
  std::string header(const std::string& name) const;  // "" when absent
};

// A connected TCP socket to 127.0.0.1:port; -1 on failure.
int connect_loopback(std::uint16_t port);
// Sends the bytes and reads the response until the peer closes (or the time-out).
HttpResponse http_exchange(std::uint16_t port, const std::string& request,
                           std::chrono::milliseconds timeout = std::chrono::seconds(10));
// A GET with this server's Host header and any extra header lines.
HttpResponse http_get(std::uint16_t port, const std::string& target,
                      const std::vector<std::string>& extra = {});

struct Frame {
  std::uint8_t opcode = 0;  // 0 when the connection ended
  bool fin = true;
  std::string payload;
  std::uint16_t close_code() const;  // for a close frame, else 0
};

class ShellClient {
 public:
  ShellClient() = default;
  ~ShellClient();
  ShellClient(ShellClient&& other) noexcept;
  ShellClient& operator=(ShellClient&& other) noexcept;

  // Opens the WebSocket of a shell url ("http://127.0.0.1:P/<token>/") with the
  // right Host and Origin and any extra header lines. False when the upgrade
  // is not answered with 101; the status and response stay in last_status().
  bool connect(const std::string& url, const std::vector<std::string>& extra = {});
  int last_status() const { return last_status_; }

  // Sends one request and waits for its answer: (true, ok value) or (false, err value).
  std::pair<bool, Json> invoke(const std::string& command, const Json& args = Json::object(),
                               std::chrono::milliseconds timeout = std::chrono::seconds(20));
  // The payload of the next event of that name (events of other names are kept).
  std::optional<Json> next_event(const std::string& name,
                                 std::chrono::milliseconds timeout = std::chrono::seconds(10));

  // The messages read while waiting for something else (events that came
  // before an answer), in arrival order; they are no longer held.
  std::vector<Json> take_held() { return std::exchange(held_, {}); }

  // Raw access for protocol tests.
  void send_frame(std::uint8_t opcode, const std::string& payload, bool fin = true,
                  bool masked = true);
  void send_text(const std::string& text) { send_frame(0x1, text); }
  void send_raw(const std::string& bytes);
  // The next frame from the server; opcode 0 when the connection ended or timed out.
  Frame read_frame(std::chrono::milliseconds timeout = std::chrono::seconds(10));
  // The next text frame parsed as JSON (nothing at the end of the connection).
  std::optional<Json> read_message(std::chrono::milliseconds timeout = std::chrono::seconds(10));
  bool closed_by_peer(std::chrono::milliseconds timeout = std::chrono::seconds(5));
  void close();
  int fd() const { return fd_; }

 private:
  bool fill(std::size_t n, std::chrono::steady_clock::time_point deadline);
  int fd_ = -1;
  std::string buffer_;
  std::uint64_t next_id_ = 1;
  std::vector<Json> held_;  // messages read while waiting for something else
  int last_status_ = 0;
  std::uint16_t port_ = 0;
};

// The port and token of a shell url.
std::uint16_t url_port(const std::string& url);
std::string url_token(const std::string& url);

// This process's resident bytes.
std::size_t resident_bytes();

}  // namespace tavrel::testing
