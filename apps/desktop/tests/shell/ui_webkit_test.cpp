// The built web UI in the WebKitGTK window, served by the real shell server (boot, the
// source editors, the preview stage with its sheet either way it is installed): policy
// refusals and uncaught errors are collected from document start.
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "tvrl_base/fs.hpp"
#include "tvrl_base/hash.hpp"

#include "commands/about_commands.hpp"
#include "commands/dispatch.hpp"
#include "shell/shell_assets.hpp"
#include "shell/shell_server.hpp"
#include "shell/shell_window.hpp"
#include "state/runtime.hpp"
#include "support/command_table.hpp"
#include "support/page_process.hpp"
#include "support/webkit_js.hpp"

namespace tavrel::shell {
namespace {

using namespace std::chrono_literals;
using commands::Json;
using testing::display_required;
using testing::JsCall;
using testing::start_evaluate;

bool pump_until(const std::function<bool()>& done, std::chrono::milliseconds limit = 30s) {
  return testing::pump_until(done, limit);
}

// The script's value as JSON text, or the evaluation's error.
std::string evaluate(WebKitWebView* view, const std::string& script) {
  JsCall call;
  start_evaluate(view, script, call);
  if (!pump_until([&] { return call.done; })) return "<no answer>";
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

Json ready_packs() {
  Json packs = Json::array();
  for (const char* id : {"fonts", "kokoro", "voicevox-ja", "gemma4"}) {
    packs.push_back(
        {{"id", id}, {"purpose", id}, {"state", "ready"}, {"bytes_present", 10}, {"bytes_total", 10}});
  }
  return packs;
}

// A one-slide snapshot with a script and a storyboard.
Json snapshot(const std::string& project) {
  Json slide = {{"slide", 1},
                {"title", "One"},
                {"body", "Hello"},
                {"has_section", true},
                {"section_hash", "h1"},
                {"spoken_text", "Hello"},
                {"lang", "en"},
                {"needs_translation", false},
                {"elements", Json::array()},
                {"actions", Json::array()},
                {"diagnostics", Json::array()},
                {"transition_explicit", false},
                {"motion",
                 {{"override", nullptr},
                  {"effective", nullptr},
                  {"highlight", nullptr},
                  {"source", "auto"},
                  {"can_focus", false}}},
                {"transition", {{"effect", "fade_cross"}, {"duration_ms", 700}}}};
  return {{"project_id", project},
          {"project_name", project == "demo" ? "Demo deck" : "Talk"},
          {"story_md", "# One\n\nHello\n"},
          {"storyboard_yaml", "slides:\n  - slide: 1\n"},
          {"diagnostics", Json::array()},
          {"notices", Json::array()},
          {"active_lang", "en"},
          {"languages", Json::array()},
          {"languages_rev", 1},
          {"slides", Json::array({slide})}};
}

// A 1920 x 1080 slide picture as a data URL.
std::string slide_picture() {
  const std::string svg =
      R"(<svg xmlns="http://www.w3.org/2000/svg" width="1920" height="1080" viewBox="0 0 1920 1080">)"
      R"(<rect width="1920" height="1080" fill="#f8fafc"/><rect x="1100" y="400" width="480" height="500" fill="#0ea5e9"/></svg>)";
  return "data:image/svg+xml;base64," + tvrl_base::base64_encode(svg);
}

// The preview of slide 1: a 3 s estimated timeline with a zoom from frame 15 and one cue
// over the whole slide, no audio.
Json preview_record() {
  std::string hash;
  for (int i = 0; i < 32; ++i) hash += "ab";
  Json timeline = {
      {"schema_version", "1.1"},
      {"slide_index", 1},
      {"fps", 30},
      {"duration_ms", 3000},
      {"duration_frames", 90},
      {"lead_in_ms", 300},
      {"tail_ms", 700},
      {"audio",
       {{"file", "cache/audio/en/slide_001.wav"}, {"duration_ms", 3000}, {"timing_confidence", "high"}}},
      {"events", Json::array({{{"start_frame", 15},
                               {"end_frame", 75},
                               {"track", "camera"},
                               {"action_index", 0},
                               {"type", "zoom_and_highlight"},
                               {"group", 0},
                               {"resolved_from", "trigger_word"}}})},
      {"speech", Json::array()},
      {"subtitles",
       {{"enabled", true},
        {"mode", "line"},
        {"cues", Json::array({{{"start_ms", 0}, {"end_ms", 3000}, {"lines", {"Hello"}}}})}}},
      {"inputs",
       {{"story_hash", hash},
        {"storyboard_hash", hash},
        {"audio_hash", hash},
        {"tts_engine", "kokoro"},
        {"engine_version", "estimate"},
        {"timeline_revision", 3}}}};
  return {{"slide", 1},
          {"lang", "en"},
          {"estimated", true},
          {"audio_url", nullptr},
          {"timeline", timeline},
          {"render_actions", Json::array({{{"type", "zoom_and_highlight"},
                                           {"bbox", {0.55, 0.3, 0.35, 0.45}},
                                           {"scale", 1.6},
                                           {"highlight", "pulse_border_teal"}}})},
          {"actions", Json::array({{{"action_index", 0},
                                    {"type", "zoom_and_highlight"},
                                    {"trigger_word", "chart"},
                                    {"start_ms", 500},
                                    {"end_ms", 2500}}})},
          {"template",
           {{"background", "#0f172a"},
            {"captionBackground", "rgba(15, 23, 42, 0.78)"},
            {"captionColor", "#ffffff"},
            {"captionFont", "sans-serif"},
            {"highlightColor", "#14b8a6"}}}};
}

struct Snapshot {
  std::string path;
  bool done = false;
};

void snapshot_taken(GObject* view, GAsyncResult* result, gpointer data) {
  auto* shot = static_cast<Snapshot*>(data);
  cairo_surface_t* surface = webkit_web_view_get_snapshot_finish(WEBKIT_WEB_VIEW(view), result, nullptr);
  if (surface != nullptr) {
    cairo_surface_write_to_png(surface, shot->path.c_str());
    cairo_surface_destroy(surface);
  }
  shot->done = true;
}

// Hides constructed style sheets from the page, as in an engine without them.
constexpr const char* kNoAdoptedSheets = "delete Document.prototype.adoptedStyleSheets;";

// The real shell server with scripted commands, and the window showing the built web UI.
class UiWebkit : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!gtk_init_check(nullptr, nullptr)) {
      if (display_required()) FAIL() << "no display";
      GTEST_SKIP() << "no display";
    }
    const EmbeddedAssets& assets = EmbeddedAssets::builtin();
    ASSERT_TRUE(assets.entry("index.html") != nullptr);
    loop_ = make_gtk_loop();
    script_commands();
    auto started = ShellServer::start(assets, *loop_,
                                      [this](Request& r) { return dispatcher_ && dispatcher_->dispatch(r); });
    ASSERT_TRUE(started.ok()) << started.error();
    server_ = std::move(*started);
    auto data = tvrl_base::TempDir::create("tvrl-ui-webkit");
    ASSERT_TRUE(data.ok());
    data_.emplace(std::move(*data));
    auto made = ShellWindow::create(context_, server_->url(), *loop_, server_->handle(), data_->path());
    ASSERT_TRUE(made.ok()) << made.error();
    window_ = std::move(*made);
    view_ = window_->view();
  }

  void TearDown() override {
    if (server_) server_->stop();
  }

  // A scripted command on its thread class (in place of the one scripted before); the page
  // is served once load() starts.
  void scripted(std::string_view name, commands::Body body) {
    for (commands::CommandRow& row : rows_) {
      if (row.name != name) continue;
      row.body = std::move(body);
      return;
    }
    for (const tavrel::testing::ExpectedCommand& c : tavrel::testing::kExpectedCommands) {
      if (c.name != name) continue;
      rows_.push_back({std::string(name), c.thread_class, std::move(body)});
      return;
    }
    ADD_FAILURE() << "no command " << name;
  }

  // Types the text into the view as key presses and releases queued on the window's display
  // (lower-case letters, digits and . / - only: keys without Shift), then presses `last`
  // (e.g. Return) when given.
  void type_keys(const std::string& text, guint last) {
    std::vector<guint> keys;
    for (char c : text)
      keys.push_back(gdk_unicode_to_keyval(static_cast<guint32>(static_cast<unsigned char>(c))));
    if (last != 0) keys.push_back(last);
    GdkWindow* window = gtk_widget_get_window(GTK_WIDGET(window_->window()));
    GdkDisplay* display = gdk_window_get_display(window);
    GdkDevice* keyboard = gdk_seat_get_keyboard(gdk_display_get_default_seat(display));
    for (guint keyval : keys) {
      GdkKeymapKey* entries = nullptr;
      gint n = 0;
      ASSERT_TRUE(
          gdk_keymap_get_entries_for_keyval(gdk_keymap_get_for_display(display), keyval, &entries, &n))
          << keyval;
      for (GdkEventType type : {GDK_KEY_PRESS, GDK_KEY_RELEASE}) {
        GdkEvent* event = gdk_event_new(type);
        event->key.window = GDK_WINDOW(g_object_ref(window));
        event->key.send_event = TRUE;
        event->key.time = GDK_CURRENT_TIME;
        event->key.keyval = keyval;
        event->key.hardware_keycode = static_cast<guint16>(entries[0].keycode);
        event->key.group = static_cast<guint8>(entries[0].group);
        gdk_event_set_device(event, keyboard);
        gdk_event_put(event);
        gdk_event_free(event);
      }
      g_free(entries);
    }
  }

  // Gives the window the keyboard focus, as the window manager does when it is activated.
  void focus_window() {
    GtkWidget* top = GTK_WIDGET(window_->window());
    GdkEvent* event = gdk_event_new(GDK_FOCUS_CHANGE);
    event->focus_change.window = GDK_WINDOW(g_object_ref(gtk_widget_get_window(top)));
    event->focus_change.send_event = TRUE;
    event->focus_change.in = TRUE;
    gdk_event_set_device(event,
                         gdk_seat_get_keyboard(gdk_display_get_default_seat(gtk_widget_get_display(top))));
    gtk_widget_send_focus_change(top, event);
    gdk_event_free(event);
    gtk_widget_grab_focus(GTK_WIDGET(view_));
  }

  void script_commands() {
    scripted("app_info",
             [](const commands::ArgReader&) -> commands::Outcome { return commands::app_info(); });
    scripted("models_status", [](const commands::ArgReader&) -> commands::Outcome { return ready_packs(); });
    // The first run, ended with every pack ready.
    for (const char* name : {"models_first_status", "models_first_run"}) {
      scripted(name, [](const commands::ArgReader&) -> commands::Outcome {
        return Json{{"phase", "ready"}, {"run", 1},           {"revision", 1},       {"went_on", false},
                    {"elapsed_ms", 0},  {"current", nullptr}, {"error", nullptr},    {"error_pack", nullptr},
                    {"models", ready_packs()}, {"progress", Json::array()}, {"set_aside", Json::array()}};
      });
    }
    scripted("ui_environment", [](const commands::ArgReader&) -> commands::Outcome {
      return Json{{"sandboxed", false}, {"default_output_dir", ""}};
    });
    for (const char* name : {"project_thumbnails", "project_audio_state"}) {
      scripted(name, [](const commands::ArgReader&) -> commands::Outcome { return Json::array(); });
    }
    scripted("demo_thumbnails", [](const commands::ArgReader&) -> commands::Outcome {
      return Json::array({{{"slide", 1}, {"data_url", slide_picture()}}});
    });
    scripted("project_open", [](const commands::ArgReader&) -> commands::Outcome {
      return Json{{"project_id", "p1"}, {"project_path", "/w/Talk.tavpro"},
                  {"name", "Talk"},     {"state", "done"},
                  {"subtitles", true},  {"template_default", "data_focus_v1"}};
    });
    scripted("ir_get", [this](const commands::ArgReader& args) -> commands::Outcome {
      auto id = args.read<std::optional<std::string>>("project_id");
      Json ir = snapshot(id.ok() && std::get<0>(*id).has_value() ? *std::get<0>(*id) : "demo");
      if (two_slides_) {
        Json second = ir["slides"][0];
        second["slide"] = 2;
        second["title"] = "Two";
        ir["slides"].push_back(std::move(second));
      }
      // A second narration language, shown: its strip of language actions under the top bar.
      if (two_languages_) {
        ir["active_lang"] = "ja";
        ir["slides"][0]["needs_translation"] = true;
        ir["languages"] = Json::array(
            {{{"lang", "en"}, {"primary", true}, {"slides", 1}, {"untranslated", 0}, {"job", nullptr}},
             {{"lang", "ja"}, {"primary", false}, {"slides", 1}, {"untranslated", 1}, {"job", nullptr}}});
      }
      return ir;
    });
    // "p1" is open, with nothing under way, whichever way it is asked for.
    scripted("project_work", [](const commands::ArgReader&) -> commands::Outcome {
      return Json{{"project_id", "p1"}, {"export", nullptr}, {"generation", nullptr}};
    });
    scripted("ui_file_exists", [](const commands::ArgReader&) -> commands::Outcome { return true; });
    scripted("ir_preview", [](const commands::ArgReader&) -> commands::Outcome { return preview_record(); });
    scripted("voice_catalog", [](const commands::ArgReader&) -> commands::Outcome {
      return Json{{"options", Json::array({{{"id", "af_heart"}, {"label", "Heart"}, {"credit", nullptr}}})},
                  {"current", ""},
                  {"auto", "af_heart"},
                  {"overrides", Json::object()}};
    });
  }

  std::string eval(const std::string& script) { return evaluate(view_, script); }

  // Opens the project "p1" from the start screen and waits for its workspace.
  void open_project() {
    EXPECT_EQ(eval(R"((() => {
      const input = document.querySelector('input[placeholder="/path/to/deck.tavpro"]');
      input.value = "/w/Talk.tavpro";
      input.dispatchEvent(new Event("input", {bubbles: true}));
      return true;
    })())"),
              "true");
    ASSERT_TRUE(pump_until([&] {
      return eval(R"((() => {
        const b = document.querySelector('input[placeholder="/path/to/deck.tavpro"]')
            ?.closest("section")?.querySelector(":scope > button");
        if (!b || b.disabled) return false;
        b.click();
        return true;
      })())") == "true";
    }));
    ASSERT_TRUE(pump_until([&] { return eval("document.querySelector('.project-bar') !== null") == "true"; }))
        << eval("document.body.innerText");
  }

  // Loads the page, `before` and the watch script running at document start, and waits
  // for the start screen's top bar with nothing refused.
  void load(const char* before = nullptr) {
    WebKitUserContentManager* scripts = webkit_web_view_get_user_content_manager(view_);
    for (const char* source : {before, kWatchScript}) {
      if (source == nullptr) continue;
      WebKitUserScript* script =
          webkit_user_script_new(source, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                 WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
      webkit_user_content_manager_add_script(scripts, script);
      webkit_user_script_unref(script);
    }
    auto made = commands::Dispatcher::create(runtime_, rows_);
    ASSERT_TRUE(made.ok()) << made.error();
    dispatcher_.emplace(std::move(*made));
    webkit_web_view_load_uri(view_, server_->url().c_str());
    ASSERT_TRUE(pump_until(
        [&] {
          return eval("Array.isArray(window.__problems) && document.querySelector('.topbar') !== null") ==
                 "true";
        },
        60s))
        << eval("document.body ? document.body.innerText : null");
    EXPECT_EQ(eval("window.__problems"), "[]");
  }

  // Clicks the first element matching `selector` once it is there and enabled.
  void click_when_ready(const std::string& selector) {
    const std::string script = "(() => { const b = document.querySelector(" + Json(selector).dump() +
                               "); if (!b || b.disabled) return false; b.click(); return true; })()";
    ASSERT_TRUE(pump_until([&] { return eval(script) == "true"; })) << selector << "\n"
                                                                    << eval("document.body.innerText");
  }

  // The demo's slide 1 previewed: what the stage's computed style shows once its picture
  // has loaded, and which way the stage sheet was installed.
  Json previewed_stage() {
    click_when_ready(".start > button.link");
    click_when_ready(".card-head .preview-button");
    constexpr const char* kStage = R"((() => {
      const stage = document.querySelector('[role="dialog"] .tvrl-stage');
      const img = stage && stage.querySelector("img.tvrl-image");
      if (!img || !img.complete || img.naturalWidth === 0) return null;
      const css = (el) => getComputedStyle(el);
      const s = css(stage);
      const scale = new DOMMatrix(css(stage.querySelector(".tvrl-content")).transform).a;
      const own = stage.querySelector(":scope > style");
      return {
        position: s.position, overflow: s.overflow, width: s.width, background: s.backgroundColor,
        lang: stage.getAttribute("lang"),
        contentScaled: scale < 1 && Math.abs(scale - Number(stage.style.getPropertyValue("--tvrl-content-scale"))) < 1e-4,
        subtitleFont: css(stage.querySelector(".tvrl-sub")).fontSize,
        painted: stage.getBoundingClientRect().width > 0,
        adopted: "adoptedStyleSheets" in document
          ? document.adoptedStyleSheets.filter((x) => [...x.cssRules].some((r) => r.selectorText === ".tvrl-stage")).length
          : null,
        ownStyleNonce: own ? own.nonce !== "" : null,
      };
    })())";
    std::string shown;
    if (!pump_until([&] { return (shown = eval(kStage)) != "null" && shown.front() == '{'; })) {
      ADD_FAILURE() << shown << "\n" << eval("document.body.innerText");
      return nullptr;
    }
    return Json::parse(shown);
  }

  // The stage as the sheet styles it (the tokens' background, the subtitle band's content
  // scale, the caption font), with how the sheet got there.
  static void expect_styled(const Json& shown, Json adopted, Json own_style_nonce) {
    const Json expected = {{"position", "relative"},
                           {"overflow", "hidden"},
                           {"width", "1920px"},
                           {"background", "rgb(15, 23, 42)"},
                           {"lang", "en"},
                           {"contentScaled", true},
                           {"subtitleFont", "44px"},
                           {"painted", true},
                           {"adopted", std::move(adopted)},
                           {"ownStyleNonce", std::move(own_style_nonce)}};
    ASSERT_TRUE(shown.is_object()) << shown.dump();
    for (const auto& [key, value] : expected.items()) {
      EXPECT_EQ(shown.value(key, Json("<missing>")), value) << key;
    }
  }

  // Controls of the screen (of its dialog when one is open) that leave the window's client
  // area or are covered where they are, each scrolled into view first; and whether the page
  // is wider than the window.
  Json misplaced_controls() {
    constexpr const char* kScript = R"((() => {
      const W = document.documentElement.clientWidth, H = document.documentElement.clientHeight;
      const root = document.querySelector('[role="dialog"]') ?? document;
      const out = [];
      let checked = 0;
      const name = (el) => (el.getAttribute("aria-label") || el.textContent || el.getAttribute("placeholder") || el.tagName)
        .trim().replace(/\s+/g, " ").slice(0, 40);
      const sel = 'button, input:not([type="hidden"]), select, textarea, a[href], [role="tab"]';
      for (const el of root.querySelectorAll(sel)) {
        const s = getComputedStyle(el);
        if (s.display === "none" || s.visibility === "hidden" || el.closest("[hidden]")) continue;
        let r = el.getBoundingClientRect();
        if (r.width === 0 || r.height === 0) continue;
        checked++;
        // Scrolled into view up and down only: nothing is meant to be reached sideways.
        el.scrollIntoView({ block: "nearest", inline: "nearest" });
        for (let a = el.parentElement; a; a = a.parentElement) a.scrollLeft = 0;
        document.scrollingElement.scrollLeft = 0;
        r = el.getBoundingClientRect();
        const where = [r.left, r.top, r.width, r.height].map(Math.round).join(",");
        if (r.left < -0.5 || r.top < -0.5 || r.right > W + 0.5 || r.bottom > H + 0.5) {
          out.push(name(el) + " @" + where + " outside " + W + "x" + H);
          continue;
        }
        const hit = document.elementFromPoint((r.left + r.right) / 2, (r.top + r.bottom) / 2);
        if (!hit || !(hit === el || el.contains(hit) || hit.contains(el) && hit.tagName === "LABEL")) {
          out.push(name(el) + " @" + where + " covered by " + (hit ? hit.tagName + "." + hit.className : "nothing"));
        }
      }
      window.scrollTo(0, 0);
      return { viewport: [W, H], wide: document.documentElement.scrollWidth > W, checked, misplaced: out };
    })())";
    const std::string shown = eval(kScript);
    if (shown.empty() || shown.front() != '{') return Json{{"error", shown}};
    return Json::parse(shown);
  }

  // Switches the UI language with the top bar's select.
  void ui_language(const std::string& locale) {
    const std::string script =
        R"((() => { const s = document.querySelector(".lang-select select"); if (!s) return false;
      s.value = )" +
        Json(locale).dump() +
        R"(; s.dispatchEvent(new Event("change", { bubbles: true })); return true; })())";
    ASSERT_EQ(eval(script), "true");
    ASSERT_TRUE(pump_until([&] {
      return eval("document.documentElement.lang") == Json(locale.substr(0, 2)).dump() ||
             eval("document.documentElement.lang") == Json(locale).dump();
    })) << eval("document.documentElement.lang");
  }

  // What the window shows, as <TVRL_UI_ARTIFACTS>/<name>.png when that folder is given.
  void save_snapshot(const std::string& name) {
    const char* folder = std::getenv("TVRL_UI_ARTIFACTS");
    if (folder == nullptr || *folder == '\0') return;
    g_mkdir_with_parents(folder, 0755);
    Snapshot shot{std::string(folder) + "/" + name + ".png"};
    webkit_web_view_get_snapshot(view_, WEBKIT_SNAPSHOT_REGION_VISIBLE, WEBKIT_SNAPSHOT_OPTIONS_NONE, nullptr,
                                 &snapshot_taken, &shot);
    EXPECT_TRUE(pump_until([&] { return shot.done; })) << name;
  }

  // Every screen state checked in both UI languages.
  void expect_all_placed(const std::string& screen, int at_least) {
    for (const char* locale : {"en-US", "ja-JP"}) {
      SCOPED_TRACE(screen + " " + locale);
      ASSERT_NO_FATAL_FAILURE(ui_language(locale));
      const Json placed = misplaced_controls();
      ASSERT_TRUE(placed.contains("misplaced")) << placed.dump();
      EXPECT_FALSE(placed["wide"].get<bool>()) << "the page is wider than the window";
      EXPECT_GE(placed["checked"].get<int>(), at_least) << placed.dump();
      EXPECT_EQ(placed["misplaced"], Json::array()) << placed["misplaced"].dump(1);
      std::string file = "webkit-1366x768-" + screen + "-" + locale;
      for (char& c : file) c = c == ' ' ? '-' : c;
      save_snapshot(file);
    }
  }

  bool two_languages_ = false;
  bool two_slides_ = false;
  std::unique_ptr<EventLoop> loop_;
  runtime::Runtime runtime_;
  commands::CommandRows rows_;
  std::optional<commands::Dispatcher> dispatcher_;
  std::unique_ptr<ShellServer> server_;
  std::optional<tvrl_base::TempDir> data_;
  AppContext context_;
  std::unique_ptr<ShellWindow> window_;
  WebKitWebView* view_ = nullptr;
};

TEST_F(UiWebkit, BootsAndMountsTheSourceEditorsWithoutRefusals) {
  ASSERT_NO_FATAL_FAILURE(load());

  // Open a project, then its source view: both editors with CodeMirror's
  // injected sheet in force (a bare div would be display:block).
  ASSERT_NO_FATAL_FAILURE(open_project());
  eval("document.querySelectorAll('.tabs [role=tab]')[1].click(); true");
  ASSERT_TRUE(pump_until([&] { return eval("document.querySelectorAll('.cm-editor').length") == "2"; }))
      << eval("document.body.innerText");
  EXPECT_EQ(eval("[...document.querySelectorAll('.cm-editor')].map((e) => getComputedStyle(e).display)"),
            R"(["flex","flex"])");
  EXPECT_EQ(eval("window.__problems"), "[]");
}

// On a laptop's screen every control of the start screen, the editor (top bar, language
// strip, card, source panes) and the export dialog is inside the window and not covered.
TEST_F(UiWebkit, EveryControlIsOnScreenInAWindowOnALaptopScreen) {
  GtkWidget* top = GTK_WIDGET(window_->window());
  ASSERT_TRUE(
      pump_until([&] { return gtk_widget_get_mapped(top) && gtk_widget_get_allocated_height(top) > 1; }));
  GdkDisplay* display = gdk_display_get_default();
  GdkMonitor* monitor = gdk_display_get_primary_monitor(display);
  if (monitor == nullptr) monitor = gdk_display_get_monitor(display, 0);
  ASSERT_NE(monitor, nullptr);
  GdkRectangle area{};
  gdk_monitor_get_workarea(monitor, &area);
  if (area.width > 1400 || area.height > 800) GTEST_SKIP() << "made for a screen of 1366x768";
  two_languages_ = true;
  ASSERT_NO_FATAL_FAILURE(load());
  const Json viewport = misplaced_controls()["viewport"];
  EXPECT_LE(viewport[0].get<int>(), area.width);
  EXPECT_LE(viewport[1].get<int>(), area.height);
  ASSERT_NO_FATAL_FAILURE(expect_all_placed("start", 8));
  ui_language("en-US");

  ASSERT_NO_FATAL_FAILURE(open_project());
  ASSERT_TRUE(pump_until([&] {
    return eval("document.querySelector('.slide-card textarea') !== null") == "true";
  })) << eval("document.body.innerText");
  ASSERT_NO_FATAL_FAILURE(expect_all_placed("cards", 15));

  eval("document.querySelectorAll('.tabs [role=tab]')[1].click(); true");
  ASSERT_TRUE(pump_until([&] { return eval("document.querySelectorAll('.cm-editor').length") == "2"; }))
      << eval("document.body.innerText");
  ASSERT_NO_FATAL_FAILURE(expect_all_placed("source", 8));
  eval("document.querySelectorAll('.tabs [role=tab]')[0].click(); true");

  click_when_ready(".export-button");
  ASSERT_TRUE(pump_until([&] {
    return eval("document.querySelector('[role=dialog] .modal-buttons') !== null") == "true";
  })) << eval("document.body.innerText");
  ASSERT_NO_FATAL_FAILURE(expect_all_placed("export dialog", 3));
  EXPECT_EQ(eval("window.__problems"), "[]");
}

// A project path typed into the start screen's project field and Enter open the project, as
// its Open button does: keys through the display, the window's own key handling.
TEST_F(UiWebkit, EnterInTheProjectFieldOpensTheProject) {
  std::mutex mutex;
  std::vector<std::string> opened;
  scripted("project_open", [&](const commands::ArgReader& args) -> commands::Outcome {
    auto read = args.read<std::string>("project_path");
    if (!read) return tvrl_base::err(read.error());
    {
      std::lock_guard lock(mutex);
      opened.push_back(std::get<0>(*read));
    }
    return Json{{"project_id", "p1"}, {"project_path", "/w/talk.tavpro"},
                {"name", "Talk"},     {"state", "done"},
                {"subtitles", true},  {"template_default", "data_focus_v1"}};
  });
  ASSERT_NO_FATAL_FAILURE(load());
  GtkWidget* top = GTK_WIDGET(window_->window());
  ASSERT_TRUE(
      pump_until([&] { return gtk_widget_get_mapped(top) && gtk_widget_get_mapped(GTK_WIDGET(view_)); }));
  focus_window();
  constexpr const char* kField = R"(document.querySelector('input[placeholder="/path/to/deck.tavpro"]'))";
  ASSERT_TRUE(pump_until([&] {
    return eval(std::string("(() => { const f = ") + kField +
                "; if (!f || f.disabled) return false; f.focus(); " +
                "return document.activeElement === f && document.hasFocus(); })()") == "true";
  })) << eval("document.activeElement ? document.activeElement.outerHTML : null");

  ASSERT_NO_FATAL_FAILURE(type_keys("/w/talk.tavpro", 0));
  ASSERT_TRUE(pump_until([&] { return eval(std::string(kField) + ".value") == R"("/w/talk.tavpro")"; }))
      << eval(std::string(kField) + ".value");
  {
    std::lock_guard lock(mutex);
    EXPECT_TRUE(opened.empty()) << "opened before Enter";
  }
  ASSERT_NO_FATAL_FAILURE(type_keys("", GDK_KEY_Return));
  ASSERT_TRUE(pump_until([&] { return eval("document.querySelector('.project-bar') !== null") == "true"; }))
      << eval("document.body.innerText");
  std::lock_guard lock(mutex);
  EXPECT_EQ(opened, std::vector<std::string>{"/w/talk.tavpro"});
  EXPECT_EQ(eval("window.__problems"), "[]");
}

void note_gone(GtkWidget*, gpointer flag) { *static_cast<bool*>(flag) = true; }

// Narration typed just before the window is closed reaches the core before the window goes,
// even while the autosave waits (here: an input method's composition holds it back).
TEST_F(UiWebkit, ClosingTheWindowSavesTheNarrationJustTyped) {
  std::mutex mutex;
  std::vector<std::string> saved;
  scripted("ir_update_story", [&](const commands::ArgReader& args) -> commands::Outcome {
    auto read = args.read<std::string>("text");
    if (!read) return tvrl_base::err(read.error());
    const auto& [text] = *read;
    {
      std::lock_guard lock(mutex);
      saved.push_back(text);
    }
    Json ir = snapshot("p1");
    ir["slides"][0]["body"] = text;
    ir["slides"][0]["section_hash"] = "h2";
    return Json{{"new_hash", "h2"}, {"warnings", Json::array()}, {"ir", ir}};
  });
  ASSERT_NO_FATAL_FAILURE(load());
  ASSERT_NO_FATAL_FAILURE(open_project());
  ASSERT_TRUE(pump_until([&] {
    return eval("document.querySelector('.slide-card textarea') !== null") == "true";
  })) << eval("document.body.innerText");
  EXPECT_EQ(eval(R"((() => {
    const field = document.querySelector('.slide-card textarea');
    field.value = "Hello, typed just now.";
    field.dispatchEvent(new Event("input", {bubbles: true}));
    field.dispatchEvent(new CompositionEvent("compositionstart", {bubbles: true}));
    return true;
  })())"),
            "true");
  bool gone = false;
  g_signal_connect(window_->window(), "destroy", G_CALLBACK(&note_gone), &gone);
  gtk_window_close(window_->window());
  ASSERT_TRUE(pump_until([&] { return gone; }, 20s)) << "the window stayed";
  std::lock_guard lock(mutex);
  EXPECT_EQ(saved, std::vector<std::string>{"Hello, typed just now."});
}

// The window's web process ends (killed here; on a machine without a GPU it crashed in Mesa's
// software rasterizer): the UI comes back by itself with the project open on the slide it
// showed and says that the window was reloaded; ended again at once, the window offers the
// reload instead, and the reload asked for brings the UI back again. The window stays.
TEST_F(UiWebkit, AWindowWhosePageProcessEndsComesBackWithItsProject) {
  std::mutex mutex;
  std::vector<std::string> opened;
  scripted("project_open", [&](const commands::ArgReader& args) -> commands::Outcome {
    auto read = args.read<std::string>("project_path");
    if (!read) return tvrl_base::err(read.error());
    {
      std::lock_guard lock(mutex);
      opened.push_back(std::get<0>(*read));
    }
    return Json{{"project_id", "p1"}, {"project_path", "/w/Talk.tavpro"},
                {"name", "Talk"},     {"state", "timeline_ready"},
                {"subtitles", true},  {"template_default", "data_focus_v1"}};
  });
  two_slides_ = true;
  bool gone = false;
  g_signal_connect(window_->window(), "destroy", G_CALLBACK(&note_gone), &gone);
  int ended = 0;
  g_signal_connect(view_, "web-process-terminated", G_CALLBACK(&testing::count_page_ends), &ended);
  ASSERT_NO_FATAL_FAILURE(load());
  ASSERT_NO_FATAL_FAILURE(open_project());
  click_when_ready(".slide-item:not(.selected)");
  const std::string shown = R"((() => {
    const bar = document.querySelector(".project-bar");
    const card = document.querySelector(".slide-card");
    const notice = document.querySelector(".restart-notice");
    return [bar ? bar.innerText.includes("Talk") : false, card ? card.getAttribute("aria-label") : null,
            notice ? notice.querySelector("strong").textContent : null, location.hash];
  })())";
  // The page's address names the project and slide it shows.
  ASSERT_TRUE(pump_until([&] {
    return eval(shown) == R"([true,"Slide 2",null,"#project=%2Fw%2FTalk.tavpro&slide=2"])";
  })) << eval(shown);
  // The page's effects have run, and told the window, before this answer comes back.
  JsCall settled;
  call_async(view_,
             "for (let i = 0; i < 2; i++) await new Promise((r) => requestAnimationFrame(() => setTimeout(r, 0)));"
             " return true;",
             settled);
  ASSERT_TRUE(pump_until([&] { return settled.done; }));

  // Back at them, the restart's own flag taken off the address.
  const std::string back =
      R"([true,"Slide 2","Tavrel's window stopped unexpectedly and was reloaded. Talk is still open.","#project=%2Fw%2FTalk.tavpro&slide=2"])";
  ASSERT_TRUE(testing::kill_page_process(ended));
  ASSERT_TRUE(pump_until([&] { return eval(shown) == back; }, 60s)) << eval(shown);
  EXPECT_EQ(eval("window.__problems"), "[]");
  {
    std::lock_guard lock(mutex);
    EXPECT_EQ(opened, (std::vector<std::string>{"/w/Talk.tavpro", "/w/Talk.tavpro"}));
  }

  // Again at once: the offer, and no reload until it is taken.
  ASSERT_TRUE(testing::kill_page_process(ended));
  testing::Offer offer;
  ASSERT_TRUE(pump_until([&] { return (offer = testing::offer_of(window_->window())).shown; }));
  EXPECT_EQ(offer.text, "Tavrel's window stopped again just after it was reloaded. Your project is still open.");
  EXPECT_EQ(offer.button_label, "Reload");
  gtk_button_clicked(GTK_BUTTON(offer.button));
  ASSERT_TRUE(pump_until([&] { return eval(shown) == back; }, 60s)) << eval(shown);
  EXPECT_FALSE(testing::offer_of(window_->window()).shown);
  EXPECT_EQ(eval("window.__problems"), "[]");
  EXPECT_EQ(ended, 2);
  EXPECT_FALSE(gone);
}

// Keeps every text the toast shows in window.__toasts, from document start.
constexpr const char* kToastWatch = R"(
window.__toasts = [];
new MutationObserver(() => {
  const toast = document.querySelector(".toast");
  const seen = window.__toasts;
  if (toast && seen[seen.length - 1] !== toast.textContent) seen.push(toast.textContent);
}).observe(document, { subtree: true, childList: true, characterData: true });
)";

// The window's web process ends while the project's video is exported: the UI comes back on
// the project with the export's banner, its share and Cancel, as the core keeps it; Cancel
// reaches the core, and the export's end, told to every page, takes the banner away with
// "Export stopped". The page says once it has shown that end.
TEST_F(UiWebkit, AWindowWhosePageProcessEndsDuringAnExportComesBackWithTheExport) {
  std::mutex mutex;
  const Json step = {{"project_id", "p1"}, {"stage", "rendering"}, {"step", "capturing"},    {"done", 40},
                     {"total", 90},        {"elapsed_ms", 4000},   {"remaining_ms", 6000}, {"overall", 0.42}};
  Json exported = {{"run", 7},        {"running", true},    {"output", "/w/Talk.mp4"}, {"progress", step},
                   {"cancel", nullptr}, {"result", nullptr}, {"error", nullptr}};
  std::vector<Json> asked;
  int cancels = 0;
  scripted("project_work", [&](const commands::ArgReader& args) -> commands::Outcome {
    std::lock_guard lock(mutex);
    asked.push_back(args.json());
    return Json{{"project_id", "p1"}, {"export", exported}, {"generation", nullptr}};
  });
  scripted("export_cancel", [&](const commands::ArgReader&) -> commands::Outcome {
    std::lock_guard lock(mutex);
    ++cancels;
    exported["cancel"] = "asked";
    return true;
  });
  int ended = 0;
  g_signal_connect(view_, "web-process-terminated", G_CALLBACK(&testing::count_page_ends), &ended);
  ASSERT_NO_FATAL_FAILURE(load(kToastWatch));
  ASSERT_NO_FATAL_FAILURE(open_project());
  const std::string shown = R"((() => {
    const banner = document.querySelector('.export-dock [role="region"]');
    const button = document.querySelector(".project-bar .export-button");
    const notice = document.querySelector(".restart-notice");
    return [banner ? banner.querySelector(".export-overall").textContent : null,
            banner ? banner.querySelector(".stage").textContent : null,
            button ? button.textContent.trim() : null, document.querySelector(".project-line")?.textContent ?? null,
            notice !== null];
  })())";
  const std::string exporting =
      R"(["42%","Capturing frames · 40/90 frames · 0:04 elapsed · about 0:06 left","Cancel","Talk · Exporting the video",)";
  ASSERT_TRUE(pump_until([&] { return eval(shown) == exporting + "false]"; })) << eval(shown);
  JsCall settled;
  call_async(view_,
             "for (let i = 0; i < 2; i++) await new Promise((r) => requestAnimationFrame(() => setTimeout(r, 0)));"
             " return true;",
             settled);
  ASSERT_TRUE(pump_until([&] { return settled.done; }));

  ASSERT_TRUE(testing::kill_page_process(ended));
  ASSERT_TRUE(pump_until([&] { return eval(shown) == exporting + "true]"; }, 60s)) << eval(shown);
  click_when_ready(".project-bar .export-button");
  ASSERT_TRUE(pump_until([&] {
    std::lock_guard lock(mutex);
    return cancels == 1;
  }));

  // The core tells every page how the export ended.
  Json over = exported;
  over["running"] = false;
  over["error"] = {{"code", "E505"}, {"message_key", "error.export.cancelled"}, {"detail", ""}};
  server_->handle()->emit("project:work", Json{{"project_id", "p1"}, {"export", over}, {"generation", nullptr}});
  const std::string after = R"([document.querySelector('.export-dock') === null,
    document.querySelector(".project-bar .export-button")?.textContent ?? null, window.__toasts])";
  ASSERT_TRUE(pump_until([&] { return eval(after) == R"([true,"Export MP4",["Export stopped"]])"; })) << eval(after);
  ASSERT_TRUE(pump_until([&] {
    std::lock_guard lock(mutex);
    return !asked.empty() && asked.back().value("seen_export", 0) == 7;
  }));
  EXPECT_EQ(eval("window.__problems"), "[]");
  EXPECT_EQ(ended, 1);
}

// WebKitGTK adopts constructed sheets: the stage sheet is one, and no style element is added.
TEST_F(UiWebkit, PreviewStagePaintsWithTheAdoptedStageSheet) {
  ASSERT_NO_FATAL_FAILURE(load());
  expect_styled(previewed_stage(), 1, nullptr);
  EXPECT_EQ(eval("window.__problems"), "[]");
}

// Without constructed sheets the stage carries a style element with the page's nonce, which
// the served policy lets apply.
TEST_F(UiWebkit, PreviewStagePaintsWithItsNonceStyleWithoutConstructedSheets) {
  ASSERT_NO_FATAL_FAILURE(load(kNoAdoptedSheets));
  expect_styled(previewed_stage(), nullptr, true);
  EXPECT_EQ(eval("window.__problems"), "[]");
}

}  // namespace
}  // namespace tavrel::shell
