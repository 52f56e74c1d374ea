// Minimal Chrome DevTools Protocol client: one page target of a local headless
// browser, driven over the WebSocket client. Every failure is a Cdp render error.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "tvrl_base/result.hpp"
#include "tvrl_renderd/error.hpp"
#include "tvrl_renderd/ws.hpp"

namespace tvrl_renderd::cdp {

using tvrl_base::Result;
using tvrl_renderd::error::RenderError;
// Objects keep their keys in byte order, as every command here is written.
using Value = nlohmann::json;

struct Options {
  std::chrono::milliseconds ready_timeout{30000};  // navigate: until window.__ready
  std::chrono::milliseconds ready_poll{20};
  ws::Options ws;  // also bounds each read of the HTTP endpoint
};

// One GET on the browser's debugging endpoint at 127.0.0.1:port, read as far
// as its Content-Length says (the browser may keep the connection open).
// Fails with "debug port <port>: <error>", "debug HTTP EOF", "missing
// content-length", "debug JSON: <message>" or a socket error's text.
Result<Value, RenderError> http_json(std::uint16_t port, std::string_view path,
                                     const Options& options = {});

class Cdp {
 public:
  // Finds the first page target, opens its WebSocket and enables the page,
  // runtime and network domains with a 1920x1080 viewport.
  static Result<Cdp, RenderError> connect(std::uint16_t port, const Options& options = {});

  // One command; its reply's "result" (null when absent). An error reply fails
  // with the compact JSON of its "error".
  Result<Value, RenderError> call(std::string_view method, Value params);
  // Loads the page and returns once window.__ready is true; else "renderer did
  // not become ready" with the page errors.
  Result<void, RenderError> navigate(std::string_view url);
  // The expression's value (null when there is none).
  Result<Value, RenderError> evaluate_with(std::string_view expression, bool await_promise);
  // window.renderAt(ms): the render key; "render key is not a string" otherwise.
  Result<std::string, RenderError> render_at(std::uint32_t ms);
  // The viewport as JPEG bytes.
  Result<std::string, RenderError> capture_jpeg(std::uint8_t quality);

  // Every URL the page requested and every console error or uncaught exception,
  // in arrival order (only taken in while a command waits for its reply).
  const std::vector<std::string>& requested_urls() const { return requested_urls_; }
  const std::vector<std::string>& page_errors() const { return page_errors_; }

 private:
  Cdp(ws::WebSocket socket, Options options) : socket_(std::move(socket)), options_(options) {}
  void take_event(const Value& message);

  ws::WebSocket socket_;
  Options options_;
  std::uint64_t next_id_ = 0;
  std::vector<std::string> requested_urls_;
  std::vector<std::string> page_errors_;
};

}  // namespace tvrl_renderd::cdp
