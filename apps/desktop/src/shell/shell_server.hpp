// The shell's transport: a loopback HTTP server for the embedded assets and one
// WebSocket per page for commands, answers and events, behind a per-launch token.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "tvrl_base/json.hpp"
#include "tvrl_base/result.hpp"

#include "shell/event_loop.hpp"
#include "shell/shell_assets.hpp"
#include "state/app_handle.hpp"

namespace tavrel::shell {

using tvrl_base::json::Json;

// The policy sent with every HTML response; "{nonce}" stands for the response's nonce.
inline constexpr std::string_view kCspTemplate =
    "default-src 'none'; script-src 'self'; style-src 'self' 'nonce-{nonce}'; "
    "img-src 'self' data:; media-src data:; font-src 'self'; connect-src 'self'; "
    "base-uri 'none'; form-action 'none'; frame-ancestors 'none'";
// Every occurrence in a served HTML asset is replaced by the response's nonce.
inline constexpr std::string_view kNoncePlaceholder = "__TVRL_CSP_NONCE__";

// The one answer of a request. Copies share one channel: the first completion
// wins and later ones are ignored. When the last copy goes away without a
// completion, the request is rejected with "command {} ended without an
// answer", unless abandon() was called. Thread-safe.
class Answer {
 public:
  // Where the answer's frame goes (for the shell: the connection's queue).
  using Sink = std::function<void(std::string frame)>;
  Answer(Json id, std::string command, Sink sink);
  Answer() = default;  // an answer that goes nowhere

  void resolve(const Json& value);
  void reject(const Json& error);
  void reject(std::string_view text);
  void reject(const std::string& text) { reject(std::string_view(text)); }
  void reject(const char* text) { reject(std::string_view(text)); }
  // Completes the request without sending anything.
  void abandon();
  bool done() const;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

struct Request {
  std::string command;
  Json args = Json::object();
  Answer answer;
};

// Called on the event loop for each request; false means "not handled" and the
// shell then rejects with "Command {} not found". The handler may keep copies
// of the answer to complete it later from any thread.
using Handler = std::function<bool(Request& request)>;

struct ServerOptions {
  // 0: a port of the system's choice. Otherwise this port, then the next nine,
  // then one of the system's choice (with one line on standard error).
  std::uint16_t port = 0;
  std::chrono::milliseconds head_timeout{5000};    // whole request head
  std::chrono::milliseconds stall_timeout{30000};  // peer reads nothing while data waits
  // Open connections; when all are taken, a new one takes the place of the
  // oldest whose head is unfinished, and is answered 503 only when none is.
  std::size_t max_connections = 64;
  std::size_t max_message = std::size_t{8} << 20;  // one WebSocket message, all fragments
  std::string csp_template{kCspTemplate};
  // Creates, binds and listens the socket on 127.0.0.1:port; the descriptor or
  // the error text. Replaceable in tests.
  std::function<tvrl_base::Result<int, std::string>(std::uint16_t port)> listen;
};

class ShellServer {
 public:
  // Starts listening and serving. Requests go to the handler through the loop.
  // Fails with the reason when no token can be made or no port can be listened on.
  static tvrl_base::Result<std::unique_ptr<ShellServer>, std::string> start(const EmbeddedAssets& assets,
                                                                            EventLoop& loop, Handler handler,
                                                                            ServerOptions options = {});
  ~ShellServer();  // stop()
  ShellServer(const ShellServer&) = delete;
  ShellServer& operator=(const ShellServer&) = delete;

  // "http://127.0.0.1:PORT/<token>/".
  std::string url() const;
  std::uint16_t port() const;
  const std::string& token() const;

  // The application handle that broadcasts to every open connection; it stays
  // usable (and drops events) after the server has stopped.
  std::shared_ptr<AppHandle> handle() const;

  // Stops taking connections and requests, closes every connection and waits
  // for the server's threads. Idempotent.
  void stop();

  struct Core;

 private:
  explicit ShellServer(std::shared_ptr<Core> core);
  std::shared_ptr<Core> core_;
};

}  // namespace tavrel::shell
