// The built web UI in the WebKitGTK window, served by the real shell server:
// policy refusals and uncaught errors are collected from document start.
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "tavrel/commands.hpp"
#include "tavrel/runtime.hpp"
#include "tavrel/shell_assets.hpp"
#include "tavrel/shell_server.hpp"
#include "tavrel/shell_window.hpp"
#include "tvrl_base/fs.hpp"

namespace tavrel::shell {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using commands::Json;

// Just the exact value "1" counts; unset, empty or "true" leaves a missing display as a skip.
bool display_required() {
  const char* v = std::getenv("TVRL_REQUIRE_DISPLAY");
  return v != nullptr && std::string(v) == "1";
}

// The condition is tested before the clock, so one that already holds succeeds whatever the limit.
// The iteration does not block, which keeps the deadline checked even when no event comes, and the
// 2 ms sleep keeps the loop from spinning. A condition that calls evaluate() pumps again inside,
// with its own 30 s limit, so the outer wait can run past `limit`.
bool pump_until(const std::function<bool()>& done, std::chrono::milliseconds limit = 30s) {
  const auto deadline = Clock::now() + limit;
  while (!done()) {
    if (Clock::now() > deadline) return false;
    g_main_context_iteration(nullptr, FALSE);
    std::this_thread::sleep_for(2ms);
  }
  return true;
}

// `done` alone tells that the call has finished: `json` may stay empty with an empty `error` when
// the value has no JSON form.
struct JsCall {
  bool done = false;
  std::optional<std::string> json;
  std::string error;
};

// Completes the JsCall passed as `data`. The finish call hands over either a value or an error,
// and both belong to this function, as does the text made from the value, so each is released here
// once copied.
void eval_done(GObject* view, GAsyncResult* result, gpointer data) {
  auto* call = static_cast<JsCall*>(data);
  GError* error = nullptr;
  JSCValue* value = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(view), result, &error);
  if (value != nullptr) {
    // JSON has no form for undefined, so it is mapped to "null" by hand; a script ending in a
    // statement without a value then still reads as a success.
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
  // Set last, since the waiting pump_until takes it as the sign that the other fields are final.
  call->done = true;
}

// The script's value as JSON text, or the evaluation's error.
std::string evaluate(WebKitWebView* view, const std::string& script) {
  JsCall call;
  webkit_web_view_evaluate_javascript(view, script.c_str(), -1, nullptr, nullptr, nullptr, &eval_done, &call);
  if (!pump_until([&] { return call.done; })) return "<no answer>";
  // No JSON text begins with "<", so a failed or unanswered script can never equal an expected
  // value such as "true" or "[]", and the failure message shows the cause.
  return call.json.value_or("<error> " + call.error);
}

// Collects refusals and uncaught errors before the page's own scripts run.
constexpr const char* kWatchScript = R"(
window.__problems = [];
document.addEventListener("securitypolicyviolation", (e) => {
  window.__problems.push("policy: " + e.violatedDirective + " " + e.blockedURI);
});
window.addEventListener("error", (e) => {
  window.__problems.push("uncaught: " + e.message);
});
window.addEventListener("unhandledrejection", (e) => {
  window.__problems.push("unhandled: " + String(e.reason && e.reason.message || e.reason));
});
)";

// Every pack is "ready" with 10 of 10 bytes present, so the page is told of no download that is
// still to come.
Json ready_packs() {
  Json packs = Json::array();
  for (const char* id : {"fonts", "kokoro", "voicevox-ja", "gemma4"}) {
    packs.push_back({{"id", id}, {"purpose", id}, {"state", "ready"}, {"bytes_present", 10}, {"bytes_total", 10}});
  }
  return packs;
}

// A one-slide snapshot with a script and a storyboard.
Json snapshot(const std::string& project) {
  Json slide = {{"slide", 1}, {"title", "One"}, {"body", "Hello"}, {"has_section", true}, {"section_hash", "h1"},
                {"spoken_text", "Hello"}, {"lang", "en"}, {"needs_translation", false},
                {"elements", Json::array()}, {"actions", Json::array()}, {"diagnostics", Json::array()},
                {"transition_explicit", false},
                {"motion", {{"override", nullptr}, {"effective", nullptr}, {"highlight", nullptr},
                            {"source", "auto"}, {"can_focus", false}}},
                {"transition", {{"effect", "fade_cross"}, {"duration_ms", 700}}}};
  // The name follows the id: "demo" gives "Demo deck", and any other id, such as "p1", gives
  // "Talk", the name that project_open answers below.
  return {{"project_id", project}, {"project_name", project == "demo" ? "Demo deck" : "Talk"},
          {"story_md", "# One\n\nHello\n"}, {"storyboard_yaml", "slides:\n  - slide: 1\n"},
          {"diagnostics", Json::array()}, {"notices", Json::array()}, {"active_lang", "en"},
          {"languages", Json::array()}, {"languages_rev", 1}, {"slides", Json::array({slide})}};
}

// Runs the built page against canned command answers, in the order a user would: start screen,
// open a project, switch to the source view. The page is observed through evaluate(), and the list
// of collected problems must be empty both after boot and after the editors are mounted.
TEST(UiWebkit, BootsAndMountsTheSourceEditorsWithoutRefusals) {
  // gtk_init_check reports a missing display where gtk_init would end the process, which leaves
  // room to choose between skip and failure.
  if (!gtk_init_check(nullptr, nullptr)) {
    if (display_required()) FAIL() << "no display";
    GTEST_SKIP() << "no display";
  }
  const EmbeddedAssets& assets = EmbeddedAssets::builtin();
  ASSERT_TRUE(assets.entry("index.html") != nullptr);
  // Locals are destroyed in reverse order, so the loop, runtime and dispatcher declared here
  // outlive the server and window that use them.
  auto loop = make_gtk_loop();
  runtime::Runtime runtime;
  commands::Dispatcher dispatcher(runtime);
  dispatcher.bind("app_info", [](const commands::ArgReader&) -> commands::Outcome { return commands::app_info(); });
  dispatcher.bind("models_status", [](const commands::ArgReader&) -> commands::Outcome { return ready_packs(); });
  dispatcher.bind("ui_environment", [](const commands::ArgReader&) -> commands::Outcome {
    return Json{{"sandboxed", false}, {"default_output_dir", ""}};
  });
  for (const char* name : {"demo_thumbnails", "project_thumbnails", "project_audio_state"}) {
    dispatcher.bind(name, [](const commands::ArgReader&) -> commands::Outcome { return Json::array(); });
  }
  // The path argument is not looked at: whatever the page asks to open, the answer is project
  // "p1", whose id then comes back in ir_get.
  dispatcher.bind("project_open", [](const commands::ArgReader&) -> commands::Outcome {
    return Json{{"project_id", "p1"}, {"project_path", "/w/Talk.tavpro"}, {"name", "Talk"}, {"state", "done"},
                {"subtitles", true}, {"template_default", "data_focus_v1"}};
  });
  // An id that is absent or cannot be read as a string falls back to the demo snapshot; "p1"
  // yields the "Talk" one.
  dispatcher.bind("ir_get", [](const commands::ArgReader& args) -> commands::Outcome {
    auto id = args.optional<std::string>("project_id");
    return snapshot(id.ok() && id->has_value() ? **id : "demo");
  });
  dispatcher.bind("voice_catalog", [](const commands::ArgReader&) -> commands::Outcome {
    return Json{{"options", Json::array({{{"id", "af_heart"}, {"label", "Heart"}, {"credit", nullptr}}})},
                {"current", ""}, {"auto", "af_heart"}, {"overrides", Json::object()}};
  });
  // The handler holds the dispatcher by reference, so the dispatcher must exist for as long as the
  // server can pass it requests.
  auto started = ShellServer::start(assets, *loop, [&](Request& r) { return dispatcher.dispatch(r); });
  ASSERT_TRUE(started.ok()) << started.error();
  ShellServer& server = **started;
  auto data = tvrl_base::TempDir::create("tvrl-ui-webkit");
  ASSERT_TRUE(data.ok());
  AppContext context;
  auto made = ShellWindow::create(context, server.url(), *loop, server.handle(), data->path());
  ASSERT_TRUE(made.ok()) << made.error();
  WebKitWebView* view = (*made)->view();

  // Added before the load, because a document-start script acts on pages loaded after it is
  // registered. The content manager keeps its own reference, so the local one is dropped at once.
  WebKitUserScript* watch = webkit_user_script_new(kWatchScript, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                   WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(webkit_web_view_get_user_content_manager(view), watch);
  webkit_user_script_unref(watch);
  webkit_web_view_load_uri(view, server.url().c_str());

  // The start screen: the frame's top bar once the packs report ready.
  ASSERT_TRUE(pump_until([&] {
    // The array check proves that the watch script ran in this page; without it, a later "[]"
    // comparison could not tell a clean page from an unwatched one.
    return evaluate(view, "Array.isArray(window.__problems) && document.querySelector('.topbar') !== null") ==
           "true";
  }, 60s)) << evaluate(view, "document.body ? document.body.innerText : null");
  EXPECT_EQ(evaluate(view, "window.__problems"), "[]");

  // Open a project, then its source view: both editors with CodeMirror's
  // injected sheet in force (a bare div would be display:block).
  EXPECT_EQ(evaluate(view, R"((() => {
    const input = document.querySelector('input[placeholder="/path/to/deck.tavpro"]');
    input.value = "/w/Talk.tavpro";
    input.dispatchEvent(new Event("input", {bubbles: true}));
    return true;
  })())"), "true");
  // Assigning an input's value from script fires no event, so the page learned of the path from
  // the event dispatched above. The button may stay disabled until the page has handled it, hence
  // the polling. The predicate clicks and returns true in the same pass, which ends the loop after
  // a single click.
  ASSERT_TRUE(pump_until([&] {
    return evaluate(view, R"((() => {
      const b = document.querySelector('input[placeholder="/path/to/deck.tavpro"]')
          ?.closest("section")?.querySelector(":scope > button");
      if (!b || b.disabled) return false;
      b.click();
      return true;
    })())") == "true";
  }));
  ASSERT_TRUE(pump_until([&] { return evaluate(view, "document.querySelector('.project-bar') !== null") == "true"; }))
      << evaluate(view, "document.body.innerText");
  // Index 1 is the second tab. The closing `true` gives the script a plain value to return.
  evaluate(view, "document.querySelectorAll('.tabs [role=tab]')[1].click(); true");
  ASSERT_TRUE(pump_until([&] { return evaluate(view, "document.querySelectorAll('.cm-editor').length") == "2"; }))
      << evaluate(view, "document.body.innerText");
  EXPECT_EQ(evaluate(view, "[...document.querySelectorAll('.cm-editor')].map((e) => getComputedStyle(e).display)"),
            R"(["flex","flex"])");
  // Checked again because mounting the editors injects style sheets, which the page's policy could
  // refuse after a faultless boot.
  EXPECT_EQ(evaluate(view, "window.__problems"), "[]");

  // Stopped explicitly while the window, loop and dispatcher still exist, ahead of their
  // destructors.
  server.stop();
}

}  // namespace
}  // namespace tavrel::shell
