// Minimal Chrome DevTools Protocol client: one page target of a local headless
// browser, attached as a session over the browser's DevTools pipe. Every
// failure is a Cdp render error.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "tvrl_base/result.hpp"
#include "tvrl_renderd/error.hpp"
#include "tvrl_renderd/devtools_pipe.hpp"

namespace tvrl_renderd::cdp {

using tvrl_base::Result;
using tvrl_renderd::error::RenderError;
// Objects keep their keys in byte order, as every command here is written.
using Value = nlohmann::json;

struct Options {
  std::chrono::milliseconds ready_timeout{30000};  // navigate: until window.__ready
  std::chrono::milliseconds ready_poll{5};        // between answers that the page is not ready
  std::chrono::milliseconds read_timeout{60000};   // each wait for a message (and for room to send)
};

class Cdp {
 public:
  // Finds the first page target (opens one when there is none), attaches to
  // it and enables the page, runtime and network domains with a 1920x1080
  // viewport. Fails with "no CDP page target", "missing CDP session id" or
  // an error of the pipe.
  static Result<Cdp, RenderError> connect(devtools_pipe::Pipe pipe, const Options& options = {});

  // One command to the page; its reply's "result" (null when absent). An
  // error reply fails with the compact JSON of its "error".
  Result<Value, RenderError> call(std::string_view method, Value params);
  // Loads the page and returns once window.__ready is true (awaiting the
  // page's window.__whenReady(ms) where it has one); else "renderer did not
  // become ready" with the page errors.
  Result<void, RenderError> navigate(std::string_view url);
  // The expression's value (null when there is none).
  Result<Value, RenderError> evaluate_with(std::string_view expression, bool await_promise);
  // window.renderAt(ms): the render key; "render key is not a string" otherwise.
  Result<std::string, RenderError> render_at(std::uint32_t ms);
  // window.renderKeys(times): the render key of each instant, in order,
  // nothing painted; "render keys are not strings" unless one string each.
  Result<std::vector<std::string>, RenderError> render_keys(const std::vector<std::uint32_t>& ms);
  // The viewport as JPEG bytes.
  Result<std::string, RenderError> capture_jpeg(std::uint8_t quality);

  // Every URL the page requested and every console error or uncaught exception,
  // in arrival order (only taken in while a command waits for its reply).
  const std::vector<std::string>& requested_urls() const { return requested_urls_; }
  const std::vector<std::string>& page_errors() const { return page_errors_; }

 private:
  Cdp(devtools_pipe::Pipe pipe, Options options) : pipe_(std::move(pipe)), options_(options) {}
  // One command to the page's session, or to the browser when the session is empty.
  Result<Value, RenderError> command(std::string_view method, Value params, const std::string& session);
  void take_event(const Value& message);

  devtools_pipe::Pipe pipe_;
  Options options_;
  std::string session_;
  std::uint64_t next_id_ = 0;
  std::vector<std::string> requested_urls_;
  std::vector<std::string> page_errors_;
};

}  // namespace tvrl_renderd::cdp
