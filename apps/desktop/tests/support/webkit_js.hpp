// Driving a WebKitGTK view from a test: pumping the main context until a
// condition holds, and JavaScript calls whose value comes back as JSON text.
// Header only: its includers link WebKitGTK themselves.
#pragma once

#include <glib.h>
#include <webkit2/webkit2.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <optional>
#include <string>
#include <thread>

namespace tavrel::testing {

// TVRL_REQUIRE_DISPLAY=1 (the xvfb registrations) turns a missing display into a failure.
inline bool display_required() {
  const char* v = std::getenv("TVRL_REQUIRE_DISPLAY");
  return v != nullptr && std::string(v) == "1";
}

// Runs the main context until the condition holds; false when the time is up first.
inline bool pump_until(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    g_main_context_iteration(nullptr, FALSE);
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

// One JavaScript call: its value as JSON text ("null" for undefined), or its error.
struct JsCall {
  bool done = false;
  std::optional<std::string> json;
  std::string error;
};

namespace detail {

inline void js_finished(GObject* view, GAsyncResult* result, gpointer data, bool async_function) {
  auto* call = static_cast<JsCall*>(data);
  GError* error = nullptr;
  JSCValue* value =
      async_function
          ? webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(view), result, &error)
          : webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(view), result, &error);
  if (value != nullptr) {
    if (jsc_value_is_undefined(value)) {
      call->json = "null";
    } else if (char* text = jsc_value_to_json(value, 0)) {
      call->json = text;
      g_free(text);
    }
    g_object_unref(value);
  } else {
    call->error = error != nullptr ? error->message : "no value";
    if (error != nullptr) g_error_free(error);
  }
  call->done = true;
}

inline void eval_done(GObject* view, GAsyncResult* result, gpointer data) { js_finished(view, result, data, false); }
inline void async_done(GObject* view, GAsyncResult* result, gpointer data) { js_finished(view, result, data, true); }

}  // namespace detail

// Starts evaluating a script; `call` completes while the main context runs.
inline void start_evaluate(WebKitWebView* view, const std::string& script, JsCall& call) {
  webkit_web_view_evaluate_javascript(view, script.c_str(), -1, nullptr, nullptr, nullptr, &detail::eval_done,
                                      &call);
}

// Starts an async function body in the page; `call` completes later.
inline void call_async(WebKitWebView* view, const std::string& body, JsCall& call) {
  webkit_web_view_call_async_javascript_function(view, body.c_str(), -1, nullptr, nullptr, nullptr, nullptr,
                                                 &detail::async_done, &call);
}

}  // namespace tavrel::testing
