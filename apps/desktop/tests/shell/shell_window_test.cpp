// The window on a display: without one the window tests skip, unless
// TVRL_REQUIRE_DISPLAY=1 makes that a failure (the xvfb registration).
#include "shell/shell_window.hpp"

#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>
#include <webkit2/webkit2.h>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "tvrl_base/fs.hpp"
#include "tvrl_base/process.hpp"

#include "commands/about_commands.hpp"
#include "commands/desktop_services.hpp"
#include "shell/painting.hpp"
#include "shell/path_picker.hpp"
#include "shell/shell_server.hpp"
#include "state/runtime.hpp"
#include "support/page_assets.hpp"
#include "support/shell_client.hpp"
#include "support/page_process.hpp"
#include "support/webkit_js.hpp"

namespace tavrel::shell {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using testing::call_async;
using testing::display_required;
using testing::JsCall;
using testing::start_evaluate;

TEST(ShellWindowDrop, UriListBecomesPathsAndPhysicalPosition) {
  struct Case {
    const char* what;
    std::string uris;
    int scale;
    std::optional<std::string> payload;
  };
  const Case cases[] = {
      {"file and web address", "file:///decks/a%20b.pptx\r\nhttps://x.y/z\r\n", 1,
       R"({"paths":["/decks/a b.pptx"],"position":{"x":10,"y":20}})"},
      {"scale factor 2", "file:///decks/a%20b.pptx", 2,
       R"({"paths":["/decks/a b.pptx"],"position":{"x":20,"y":40}})"},
      {"localhost", "file://localhost/decks/x", 1, R"({"paths":["/decks/x"],"position":{"x":10,"y":20}})"},
      {"two files in order", "file:///a\n# note\nfile:///b", 1,
       R"({"paths":["/a","/b"],"position":{"x":10,"y":20}})"},
      {"comment line only", "# file:///decks/x\n", 1, std::nullopt},
      {"another host", "file://elsewhere/decks/x", 1, std::nullopt},
      {"no file URIs", "https://a.b/c\nhttp://d/e", 1, std::nullopt},
      {"empty", "", 1, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto payload = drop_payload(c.uris, 10, 20, c.scale);
    EXPECT_EQ(payload ? std::optional<std::string>(payload->dump()) : std::nullopt, c.payload);
  }
}

#define NEED_DISPLAY()                                \
  do {                                                \
    if (!init_gtk()) {                                \
      if (display_required()) FAIL() << "no display"; \
      GTEST_SKIP() << "no display";                   \
    }                                                 \
  } while (false)

bool pump_until(const std::function<bool()>& done, std::chrono::milliseconds limit = 20s) {
  return testing::pump_until(done, limit);
}

void pump_for(std::chrono::milliseconds span) {
  pump_until([] { return false; }, span);
}

// Evaluates a script in the page and answers its value as JSON text.
std::optional<std::string> evaluate(WebKitWebView* view, const std::string& script) {
  JsCall call;
  start_evaluate(view, script, call);
  pump_until([&] { return call.done; });
  EXPECT_TRUE(call.error.empty()) << call.error << " in " << script;
  return call.json;
}

std::string page_events(WebKitWebView* view, const char* list) {
  return evaluate(view, std::string("window.") + list + " || null").value_or("");
}

// What the test's timer saw of the open dialog.
struct DialogWatch {
  std::string title;
  GtkFileChooserAction action = GTK_FILE_CHOOSER_ACTION_SAVE;
  std::string filter;
  bool seen = false;
  std::atomic<bool> answered{false};  // the inline request sent while it was open
  bool answered_while_open = true;
  std::string url;
  std::thread client;
  GtkWidget* dialog = nullptr;
};

gboolean cancel_dialog(gpointer data) {
  auto* watch = static_cast<DialogWatch*>(data);
  watch->answered_while_open = watch->answered.load();
  gtk_dialog_response(GTK_DIALOG(watch->dialog), GTK_RESPONSE_CANCEL);
  return G_SOURCE_REMOVE;
}

gboolean find_dialog(gpointer data) {
  auto* watch = static_cast<DialogWatch*>(data);
  GList* all = gtk_window_list_toplevels();
  for (GList* w = all; w != nullptr; w = w->next) {
    auto* widget = static_cast<GtkWidget*>(w->data);
    if (!GTK_IS_FILE_CHOOSER_DIALOG(widget) || !gtk_widget_get_visible(widget)) continue;
    watch->dialog = widget;
  }
  g_list_free(all);
  if (watch->dialog == nullptr) return G_SOURCE_CONTINUE;
  watch->seen = true;
  const gchar* title = gtk_window_get_title(GTK_WINDOW(watch->dialog));
  watch->title = title != nullptr ? title : "";
  GtkFileChooser* chooser = GTK_FILE_CHOOSER(watch->dialog);
  watch->action = gtk_file_chooser_get_action(chooser);
  if (GtkFileFilter* f = gtk_file_chooser_get_filter(chooser)) {
    watch->filter = gtk_file_filter_get_name(f) != nullptr ? gtk_file_filter_get_name(f) : "";
  }
  // An inline request from another connection while the dialog is open.
  watch->client = std::thread([watch] {
    testing::ShellClient c;
    if (!c.connect(watch->url)) return;
    auto [ok, value] = c.invoke("app_info", testing::Json::object(), 30s);
    if (ok) watch->answered.store(true);
  });
  g_timeout_add(700, &cancel_dialog, watch);
  return G_SOURCE_REMOVE;
}

gboolean close_window(gpointer window) {
  gtk_window_close(GTK_WINDOW(window));
  return G_SOURCE_REMOVE;
}

gboolean give_up(gpointer loop) {
  static_cast<EventLoop*>(loop)->quit();
  return G_SOURCE_REMOVE;
}

TEST(ShellWindow, ShowsTheShellPageConfinedWithDialogsAndDrops) {
  NEED_DISPLAY();
  tavrel::testing::PageAssets page(TVRL_SHELL_PAGE_DIR);
  auto loop = make_gtk_loop();
  runtime::Runtime runtime;
  // Made once the window's dialog exists, before the loop runs a request.
  std::optional<commands::Dispatcher> dispatcher;
  std::mutex mutex;
  std::vector<std::string> seen;
  auto count = [&](const std::string& name) {
    std::lock_guard lock(mutex);
    return std::count(seen.begin(), seen.end(), name);
  };
  auto started = ShellServer::start(*page.assets, *loop, [&](Request& r) {
    {
      std::lock_guard lock(mutex);
      seen.push_back(r.command);
    }
    return dispatcher && dispatcher->dispatch(r);
  });
  ASSERT_TRUE(started.ok()) << started.error();
  ShellServer& server = **started;
  auto data = tvrl_base::TempDir::create("tvrl-webview");
  ASSERT_TRUE(data.ok());

  AppContext context;
  auto made = ShellWindow::create(context, server.url(), *loop, server.handle(), data->path());
  ASSERT_TRUE(made.ok()) << made.error();
  ShellWindow& window = **made;
  commands::CommandRows rows = commands::ui_rows(commands::path_picker::gtk_dialog(window.window()));
  rows.push_back({"app_info", commands::ThreadClass::Inline,
                  [](const commands::ArgReader&) -> commands::Outcome { return commands::app_info(); }});
  auto made_dispatcher = commands::Dispatcher::create(runtime, std::move(rows));
  ASSERT_TRUE(made_dispatcher.ok()) << made_dispatcher.error();
  dispatcher.emplace(std::move(*made_dispatcher));
  GtkWidget* top = GTK_WIDGET(window.window());
  WebKitWebView* view = window.view();

  // Size: the default, and the minimum after a resize below it.
  EXPECT_STREQ(gtk_window_get_title(window.window()), "Tavrel");
  ASSERT_TRUE(pump_until([&] { return gtk_widget_get_allocated_width(top) == 1280; }));
  EXPECT_EQ(gtk_widget_get_allocated_height(top), 800);
  gtk_window_resize(window.window(), 100, 100);
  pump_for(500ms);
  EXPECT_GE(gtk_widget_get_allocated_width(top), 960);
  EXPECT_GE(gtk_widget_get_allocated_height(top), 640);

  // The start page loads and asks the core for app_info.
  ASSERT_TRUE(pump_until([&] { return count("app_info") > 0; }, 60s));
  const std::string module = server.url() + "tavrel-shell.js";

  // An event emitted from C++ reaches a listener registered in the page.
  JsCall subscribed;
  call_async(
      view,
      "const m = await import('" + module +
          "'); window.__got = []; window.__drops = [];"
          " await m.listen('test:ping', (p) => window.__got.push(p));"
          " await m.listen(m.FILE_DROP_EVENT, (p) => window.__drops.push(p)); return m.FILE_DROP_EVENT;",
      subscribed);
  ASSERT_TRUE(pump_until([&] { return subscribed.done; }));
  ASSERT_EQ(subscribed.json.value_or(subscribed.error), "\"shell:file-drop\"");
  server.handle()->emit("test:ping", testing::Json{{"n", 42}});
  EXPECT_TRUE(pump_until([&] { return page_events(view, "__got") == R"([{"n":42}])"; }));

  // The view stays on its page: no other origin, no new window.
  const int toplevels = static_cast<int>(g_list_length(gtk_window_list_toplevels()));
  evaluate(view, "location.href = 'http://127.0.0.1:9/elsewhere/'; true");
  evaluate(view, "window.open('" + server.url() + "'); window.open('https://example.invalid/'); true");
  pump_for(1000ms);
  EXPECT_EQ(std::string(webkit_web_view_get_uri(view)), server.url());
  EXPECT_EQ(page_events(view, "__got"), R"([{"n":42}])");  // the same page, still alive
  GList* after = gtk_window_list_toplevels();
  EXPECT_EQ(static_cast<int>(g_list_length(after)), toplevels);
  g_list_free(after);

  // ui_pick_path from the page opens a native dialog; a request sent while it
  // is open waits until it has closed.
  DialogWatch watch;
  watch.url = server.url();
  g_timeout_add(50, &find_dialog, &watch);
  JsCall picked;
  call_async(view,
             "const m = await import('" + module +
                 "');"
                 " return await m.invoke('ui_pick_path', {kind: 'pptx', title: 'Pick a deck'});",
             picked);
  ASSERT_TRUE(pump_until([&] { return picked.done; }, 60s));
  EXPECT_EQ(picked.json.value_or(picked.error), "null");
  EXPECT_TRUE(watch.seen);
  EXPECT_EQ(watch.title, "Pick a deck");
  EXPECT_EQ(watch.action, GTK_FILE_CHOOSER_ACTION_OPEN);
  EXPECT_EQ(watch.filter, "PPTX");
  EXPECT_FALSE(watch.answered_while_open);
  EXPECT_TRUE(pump_until([&] { return watch.answered.load(); }));
  if (watch.client.joinable()) watch.client.join();

  // Drops through the handlers' entry point.
  const int scale = gtk_widget_get_scale_factor(GTK_WIDGET(view));
  window.handle_drop("# nothing here\nhttps://x.y/z\n", 10, 20, scale);
  window.handle_drop("file:///decks/a%20b.pptx\r\nhttps://x.y/z\r\n", 10, 20, scale);
  server.handle()->emit("test:ping", testing::Json{{"n", 43}});
  ASSERT_TRUE(pump_until([&] { return page_events(view, "__got") == R"([{"n":42},{"n":43}])"; }));
  const std::string x = std::to_string(10 * scale);
  const std::string y = std::to_string(20 * scale);
  // Compared as values: the page's own serialisation orders the keys its way.
  EXPECT_EQ(nlohmann::json::parse(page_events(view, "__drops"), nullptr, false),
            nlohmann::json::parse(R"([{"paths":["/decks/a b.pptx"],"position":{"x":)" + x + R"(,"y":)" + y +
                                  "}}]"));

  // Closing the window ends the loop; then the exit steps run.
  g_timeout_add(100, &close_window, window.window());
  const guint watchdog = g_timeout_add(20000, &give_up, loop.get());
  bool exit_hook_ran = false;
  const auto before = Clock::now();
  loop->run();
  exit_hook_ran = true;
  server.stop();
  EXPECT_LT(Clock::now() - before, 15s) << "the loop ended only by the watchdog";
  g_source_remove(watchdog);
  EXPECT_TRUE(exit_hook_ran);
}

// The leave checks the page asked for, answered by the test as the user would.
struct LeaveAsk {
  int asked = 0;
  bool confirm = false;
};

gboolean on_script_dialog(WebKitWebView*, WebKitScriptDialog* dialog, gpointer data) {
  if (webkit_script_dialog_get_dialog_type(dialog) != WEBKIT_SCRIPT_DIALOG_BEFORE_UNLOAD_CONFIRM)
    return FALSE;
  auto* ask = static_cast<LeaveAsk*>(data);
  ++ask->asked;
  webkit_script_dialog_confirm_set_confirmed(dialog, ask->confirm ? TRUE : FALSE);
  return TRUE;
}

void note_destroyed(GtkWidget*, gpointer flag) { *static_cast<bool*>(flag) = true; }

// app_info, flush_started and flush_ended, each answering app_info.
commands::Dispatcher app_info_rows(runtime::Runtime& runtime) {
  commands::CommandRows rows;
  for (const char* name : {"app_info", "flush_started", "flush_ended"}) {
    rows.push_back({name, commands::ThreadClass::Inline,
                    [](const commands::ArgReader&) -> commands::Outcome { return commands::app_info(); }});
  }
  return std::move(commands::Dispatcher::create(runtime, std::move(rows))).value();
}

// A page and its window, with the commands the page sent counted.
struct ClosingWindow {
  tavrel::testing::PageAssets page{TVRL_SHELL_PAGE_DIR};
  std::unique_ptr<EventLoop> loop = make_gtk_loop();
  runtime::Runtime runtime;
  commands::Dispatcher dispatcher = app_info_rows(runtime);
  std::mutex mutex;
  std::vector<std::string> seen;
  std::unique_ptr<ShellServer> server;
  std::unique_ptr<ShellWindow> window;
  std::optional<tvrl_base::TempDir> data;
  bool destroyed = false;
  LeaveAsk ask;

  int count(const std::string& name) {
    std::lock_guard lock(mutex);
    return static_cast<int>(std::count(seen.begin(), seen.end(), name));
  }

  // Starts the window on the shell page; `setup` is an async function body run in the
  // page with its shell module as `m`.
  void open(const std::string& setup) {
    auto started = ShellServer::start(*page.assets, *loop, [this](Request& r) {
      {
        std::lock_guard lock(mutex);
        seen.push_back(r.command);
      }
      return dispatcher.dispatch(r);
    });
    ASSERT_TRUE(started.ok()) << started.error();
    server = std::move(*started);
    auto made_data = tvrl_base::TempDir::create("tvrl-webview");
    ASSERT_TRUE(made_data.ok());
    data.emplace(std::move(*made_data));
    auto made = ShellWindow::create(AppContext{}, server->url(), *loop, server->handle(), data->path());
    ASSERT_TRUE(made.ok()) << made.error();
    window = std::move(*made);
    g_signal_connect(window->window(), "destroy", G_CALLBACK(&note_destroyed), &destroyed);
    g_signal_connect(window->view(), "script-dialog", G_CALLBACK(&on_script_dialog), &ask);
    ASSERT_TRUE(pump_until([&] { return count("app_info") > 0; }, 60s));
    JsCall ready;
    call_async(window->view(),
               "const m = await import('" + server->url() + "tavrel-shell.js'); " + setup + " return true;",
               ready);
    ASSERT_TRUE(pump_until([&] { return ready.done; }));
    ASSERT_EQ(ready.json.value_or(ready.error), "true");
  }

  // Closes the window as the window manager does; true when it went within `limit`.
  bool close(std::chrono::milliseconds limit) {
    gtk_window_close(window->window());
    return pump_until([&] { return destroyed; }, limit);
  }

  ~ClosingWindow() {
    window.reset();
    if (server) server->stop();
  }
};

TEST(ShellWindowPlacement, FitsTheAreaAndIsCentred) {
  struct Case {
    const char* what;
    ScreenBox area;
    int width, height;
    ScreenBox want;
  } cases[] = {
      {"room enough", {0, 0, 1600, 1000}, 1280, 800, {160, 100, 1280, 800}},
      {"a laptop's work area below a panel", {0, 27, 1366, 741}, 1280, 800, {43, 27, 1280, 741}},
      {"narrower than the window", {100, 0, 1024, 768}, 1280, 800, {100, 0, 1024, 768}},
      {"a second monitor", {1920, 0, 1280, 1024}, 1096, 822, {2012, 101, 1096, 822}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(fit_in(c.area, c.width, c.height), c.want);
  }
}

bool inside(const ScreenBox& area, const ScreenBox& box) {
  return box.x >= area.x && box.y >= area.y && box.x + box.width <= area.x + area.width &&
         box.y + box.height <= area.y + area.height;
}

ScreenBox box_of(GtkWindow* window) {
  ScreenBox b;
  gtk_window_get_position(window, &b.x, &b.y);
  gtk_window_get_size(window, &b.width, &b.height);
  return b;
}

// The last seen box of the open save dialog, closed once it is inside the area or after a while.
struct SaveDialogWatch {
  ScreenBox area;
  std::optional<ScreenBox> seen;
  Clock::time_point until;
};

gboolean watch_save_dialog(gpointer data) {
  auto* watch = static_cast<SaveDialogWatch*>(data);
  GtkWidget* dialog = nullptr;
  GList* all = gtk_window_list_toplevels();
  for (GList* w = all; w != nullptr; w = w->next) {
    auto* widget = static_cast<GtkWidget*>(w->data);
    if (GTK_IS_FILE_CHOOSER_DIALOG(widget) && gtk_widget_get_mapped(widget)) dialog = widget;
  }
  g_list_free(all);
  if (dialog == nullptr) return G_SOURCE_CONTINUE;
  watch->seen = box_of(GTK_WINDOW(dialog));
  if (!inside(watch->area, *watch->seen) && Clock::now() < watch->until) return G_SOURCE_CONTINUE;
  gtk_dialog_response(GTK_DIALOG(dialog), GTK_RESPONSE_CANCEL);
  return G_SOURCE_REMOVE;
}

// On a screen smaller than the window's size (the 1366x768 registration): the window opens
// inside the work area, centred, and so does a save dialog.
TEST(ShellWindowSmallScreen, WindowAndSaveDialogFitTheWorkArea) {
  NEED_DISPLAY();
  const std::optional<ScreenBox> area = work_area(nullptr);
  ASSERT_TRUE(area.has_value());
  const AppContext context;
  if (area->width >= context.window.width && area->height >= context.window.height) {
    GTEST_SKIP() << "the screen holds the whole window";
  }
  // The shell page loaded (it asked for app_info) before anything is measured or torn down.
  ClosingWindow w;
  ASSERT_NO_FATAL_FAILURE(w.open(""));
  ShellWindow& window = *w.window;
  GtkWidget* top = GTK_WIDGET(window.window());
  ASSERT_TRUE(pump_until([&] { return gtk_widget_get_mapped(top) && gtk_widget_get_allocated_height(top) > 1; }));
  const ScreenBox shown = box_of(window.window());
  EXPECT_TRUE(inside(*area, shown)) << shown.x << "," << shown.y << " " << shown.width << "x" << shown.height;
  EXPECT_EQ(shown, fit_in(*area, context.window.width, context.window.height));

  SaveDialogWatch watch{*area, std::nullopt, Clock::now() + 10s};
  const guint source = g_timeout_add(50, &watch_save_dialog, &watch);
  commands::path_picker::DialogSpec spec;
  spec.action = commands::path_picker::DialogAction::Save;
  spec.title = "Save the video as";
  spec.name = "Review.mp4";
  EXPECT_EQ(commands::path_picker::gtk_dialog(window.window())->run(spec), std::nullopt);
  if (!watch.seen) g_source_remove(source);
  ASSERT_TRUE(watch.seen.has_value());
  EXPECT_TRUE(inside(*area, *watch.seen))
      << watch.seen->x << "," << watch.seen->y << " " << watch.seen->width << "x" << watch.seen->height;
}

TEST(ShellWindow, CloseLetsThePageFinishItsWorkAndAskBeforeItGoes) {
  NEED_DISPLAY();
  ClosingWindow w;
  // Work that takes a while (a save and its answer), and a draft that makes the page ask.
  ASSERT_NO_FATAL_FAILURE(
      w.open("m.onWindowClose(async () => { await m.invoke('flush_started'); await new Promise((r) => "
             "setTimeout(r, 700));"
             " await m.invoke('flush_ended'); });"
             " window.__ask = true;"
             " window.addEventListener('beforeunload', (e) => { if (window.__ask) { e.preventDefault(); "
             "e.returnValue = ''; } });"));

  // The user keeps the page: the work was done first, the window stays.
  EXPECT_FALSE(w.close(3s));
  EXPECT_EQ(w.ask.asked, 1);
  EXPECT_EQ(w.count("flush_ended"), 1);
  EXPECT_FALSE(w.destroyed);

  // Without a draft the page does not ask; the work runs again and the window goes.
  ASSERT_EQ(evaluate(w.window->view(), "window.__ask = false; true"), "true");
  EXPECT_TRUE(w.close(15s));
  EXPECT_EQ(w.ask.asked, 1);
  EXPECT_EQ(w.count("flush_ended"), 2);

  // Asked and confirmed: it goes too.
  ClosingWindow confirmed;
  confirmed.ask.confirm = true;
  ASSERT_NO_FATAL_FAILURE(confirmed.open(
      "window.addEventListener('beforeunload', (e) => { e.preventDefault(); e.returnValue = ''; });"));
  EXPECT_TRUE(confirmed.close(15s));
  EXPECT_EQ(confirmed.ask.asked, 1);
}

TEST(ShellWindow, CloseWaitsForThePageOnlyAShortWhile) {
  NEED_DISPLAY();
  ClosingWindow w;
  ASSERT_NO_FATAL_FAILURE(
      w.open("m.onWindowClose(() => { m.invoke('flush_started'); return new Promise(() => {}); });"));
  const auto before = Clock::now();
  EXPECT_TRUE(w.close(20s));
  EXPECT_GE(Clock::now() - before, 2s);  // the page's work was waited for
  EXPECT_EQ(w.count("flush_started"), 1);
  EXPECT_EQ(w.ask.asked, 0);
}

TEST(ShellWindowRestart, APageWhoseProcessEndsIsLoadedAgainThenOfferedAReload) {
  NEED_DISPLAY();
  ClosingWindow w;
  ASSERT_NO_FATAL_FAILURE(w.open(""));
  WebKitWebView* view = w.window->view();
  GtkWindow* top = w.window->window();
  int ended = 0;
  g_signal_connect(view, "web-process-terminated", G_CALLBACK(&testing::count_page_ends), &ended);
  const std::string url = w.server->url();
  auto tell = [&](const std::string& shown) {
    ASSERT_EQ(evaluate(view, "window.webkit.messageHandlers.tavrelShown.postMessage(" + shown + "); true"), "true");
  };
  auto loads = [&] { return w.count("app_info"); };
  // What the page said it shows; messages of the wrong shape change nothing.
  tell(R"({locale: "ja-JP", project_path: "/w/a b+&c.tavpro", slide: 6})");
  tell(R"({locale: "fr-FR", project_path: 7, slide: "x"})");
  tell(R"(["/elsewhere"])");
  ASSERT_EQ(loads(), 1);

  // The process ends: the page is loaded again with where it was, the window stays.
  ASSERT_TRUE(testing::kill_page_process(ended));
  ASSERT_TRUE(pump_until([&] { return loads() == 2; }, 60s)) << "the page was not loaded again";
  EXPECT_EQ(std::string(webkit_web_view_get_uri(view)),
            url + "#restarted&project=%2Fw%2Fa%20b%2B%26c.tavpro&slide=6");
  EXPECT_FALSE(testing::offer_of(top).shown);

  // It ends again at once: no reload, the offer in the page's language.
  ASSERT_TRUE(testing::kill_page_process(ended));
  testing::Offer offer;
  ASSERT_TRUE(pump_until([&] { return (offer = testing::offer_of(top)).shown; }));
  EXPECT_EQ(offer.text, "Tavrel のウィンドウが再読み込みの直後にまた停止しました。プロジェクトは開いたままです。");
  EXPECT_EQ(offer.button_label, "再読み込み");
  pump_for(2000ms);
  EXPECT_EQ(loads(), 2) << "loaded again by itself";
  EXPECT_FALSE(webkit_web_view_is_loading(view));

  // Reload on request: the page comes back and the offer goes.
  gtk_button_clicked(GTK_BUTTON(offer.button));
  ASSERT_TRUE(pump_until([&] { return loads() == 3; }, 60s));
  EXPECT_FALSE(testing::offer_of(top).shown);

  // Long enough after the last reload, an end is answered by a reload again; a page that
  // shows no project comes back as the plain restart.
  w.window->set_restart_span_for_testing(0ms);
  tell(R"({locale: "en-US", project_path: null})");
  ASSERT_TRUE(testing::kill_page_process(ended));
  ASSERT_TRUE(pump_until([&] { return loads() == 4; }, 60s));
  EXPECT_EQ(std::string(webkit_web_view_get_uri(view)), url + "#restarted");
  EXPECT_FALSE(testing::offer_of(top).shown);

  // The offer in English without a project; the window still closes with its page gone.
  w.window->set_restart_span_for_testing(std::chrono::hours(1));
  ASSERT_TRUE(testing::kill_page_process(ended));
  ASSERT_TRUE(pump_until([&] { return testing::offer_of(top).shown; }));
  EXPECT_EQ(testing::offer_of(top).text, "Tavrel's window stopped again just after it was reloaded.");
  EXPECT_EQ(testing::offer_of(top).button_label, "Reload");
  EXPECT_FALSE(w.destroyed);
  EXPECT_TRUE(w.close(15s));
  EXPECT_EQ(loads(), 4);
}

// Without a GPU (no render node here, or Mesa's software renderer) the page's process
// paints on the CPU: Skia's GPU painting threads, where the web process crashed, never run.
TEST(ShellWindowPainting, WithoutAGpuThePagePaintsOnTheCpu) {
  NEED_DISPLAY();
  GraphicsFacts facts = graphics_facts();
  facts.cpu_rendering.reset();  // as found before this process chose
  if (!paint_on_cpu(facts)) GTEST_SKIP() << "a GPU renders here";
  ClosingWindow w;
  ASSERT_NO_FATAL_FAILURE(w.open(""));
  // Painted: a frame was drawn after the page's first paint.
  JsCall painted;
  call_async(w.window->view(),
             "return await new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(() => r(true))));",
             painted);
  ASSERT_TRUE(pump_until([&] { return painted.done; }));
  ASSERT_EQ(painted.json.value_or(painted.error), "true");
  const std::vector<pid_t> pids = testing::web_processes();
  ASSERT_FALSE(pids.empty());
  for (pid_t pid : pids) {
    EXPECT_EQ(testing::environment_value(pid, "WEBKIT_SKIA_ENABLE_CPU_RENDERING"), "1");
    const std::vector<std::string> threads = testing::thread_names(pid);
    EXPECT_EQ(std::count(threads.begin(), threads.end(), "SkiaGPUWorker"), 0);
  }
}

}  // namespace
}  // namespace tavrel::shell

// Sends SIGTERM to this process once a file dialog is showing.
gboolean terminate_when_dialog_shows(gpointer) {
  bool showing = false;
  GList* all = gtk_window_list_toplevels();
  for (GList* w = all; w != nullptr; w = w->next) {
    auto* widget = static_cast<GtkWidget*>(w->data);
    if (GTK_IS_FILE_CHOOSER_DIALOG(widget) && gtk_widget_get_visible(widget)) showing = true;
  }
  g_list_free(all);
  if (!showing) return G_SOURCE_CONTINUE;
  ::kill(::getpid(), SIGTERM);
  return G_SOURCE_REMOVE;
}

namespace tavrel::shell {
namespace {

TEST(ShellWindow, SigtermWhileADialogIsOpenEndsTheLoop) {
  NEED_DISPLAY();
  auto loop = make_gtk_loop();
  auto data = tvrl_base::TempDir::create("tvrl-webview");
  ASSERT_TRUE(data.ok());
  auto made = ShellWindow::create(AppContext{}, "http://127.0.0.1:9/t/", *loop, nullptr, data->path());
  ASSERT_TRUE(made.ok()) << made.error();
  auto dialog = commands::path_picker::gtk_dialog((*made)->window());
  bool ran = false;
  std::optional<fs::path> chosen = fs::path("unset");
  loop->post([&] {
    ran = true;
    chosen = dialog->run(commands::path_picker::dialog_spec(commands::path_picker::PathPickerKind::Mp4,
                                                            "Save the video", "/tmp/x.mp4"));
  });
  loop->post([&] { ADD_FAILURE() << "a job ran after the loop was told to end"; });
  const guint poll = g_timeout_add(50, &terminate_when_dialog_shows, nullptr);
  const guint watchdog = g_timeout_add(20000, &give_up, loop.get());
  const auto before = Clock::now();
  loop->run();
  EXPECT_LT(Clock::now() - before, 15s) << "the loop ended only by the watchdog";
  g_source_remove(watchdog);
  if (g_main_context_find_source_by_id(nullptr, poll) != nullptr) g_source_remove(poll);
  EXPECT_TRUE(ran);
  EXPECT_EQ(chosen, std::nullopt);  // hidden: cancelled
}

}  // namespace
}  // namespace tavrel::shell

// Xlib's macros (None, Bool, Status) clash with other headers: it comes last.
#include <X11/Xatom.h>
#include <X11/Xlib.h>

namespace tavrel::shell {
namespace {

// The X window titled "Tavrel" of the process, if there is one.
bool has_window_of(pid_t pid) {
  Display* display = XOpenDisplay(nullptr);
  if (display == nullptr) return false;
  const Atom net_pid = XInternAtom(display, "_NET_WM_PID", False);
  Window root = 0, parent = 0;
  Window* children = nullptr;
  unsigned int n = 0;
  bool found = false;
  if (XQueryTree(display, DefaultRootWindow(display), &root, &parent, &children, &n) != 0) {
    for (unsigned int i = 0; i < n && !found; ++i) {
      char* name = nullptr;
      if (XFetchName(display, children[i], &name) == 0 || name == nullptr) continue;
      const bool titled = std::string(name) == "Tavrel";
      XFree(name);
      if (!titled) continue;
      Atom type = 0;
      int format = 0;
      unsigned long count = 0, rest = 0;
      unsigned char* value = nullptr;
      if (XGetWindowProperty(display, children[i], net_pid, 0, 1, False, XA_CARDINAL, &type, &format, &count,
                             &rest, &value) == Success &&
          value != nullptr) {
        found = count == 1 && static_cast<pid_t>(*reinterpret_cast<unsigned long*>(value)) == pid;
        XFree(value);
      }
    }
    if (children != nullptr) XFree(children);
  }
  XCloseDisplay(display);
  return found;
}

TEST(ShellWindow, ExecutableOpensItsWindowAndEndsOnSigterm) {
  NEED_DISPLAY();
  auto home = tvrl_base::TempDir::create("tvrl-window-app");
  ASSERT_TRUE(home.ok());
  tvrl_base::Command cmd;
  cmd.program = TVRL_TAVREL_EXE;
  cmd.env = {{"TVRL_SHELL_PORT", "0"},
             {"XDG_DATA_HOME", home->path().string()},
             {"XDG_CONFIG_HOME", home->path().string()}};
  cmd.out = tvrl_base::Stdio::pipe();
  auto child = tvrl_base::Child::spawn(cmd);
  ASSERT_TRUE(child.ok()) << child.error().message;

  bool shown = false;
  for (int i = 0; i < 300 && !shown; ++i) {
    shown = has_window_of(child->pid());
    if (!shown) std::this_thread::sleep_for(100ms);
  }
  EXPECT_TRUE(shown) << "no window titled Tavrel";
  pollfd p{child->stdout_fd(), POLLIN, 0};
  EXPECT_EQ(::poll(&p, 1, 0), 0) << "the windowed application printed something";

  ::kill(child->pid(), SIGTERM);
  std::optional<tvrl_base::ExitStatus> status;
  for (int i = 0; i < 600 && !status; ++i) {
    auto s = child->try_wait();
    if (s.ok() && s->has_value()) status = **s;
    if (!status) std::this_thread::sleep_for(50ms);
  }
  ASSERT_TRUE(status) << "still running 10 s after SIGTERM";
  EXPECT_TRUE(status->success()) << status->describe();
}

// Reads the child's standard error until it holds `text`; false when the time is up first.
bool read_until(int fd, std::string& got, std::string_view text, std::chrono::seconds limit) {
  const auto deadline = Clock::now() + limit;
  while (got.find(text) == std::string::npos) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) return false;
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
    char buffer[4096];
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n <= 0) return false;
    got.append(buffer, static_cast<std::size_t>(n));
  }
  return true;
}

// The application's page process killed: the application reloads its page; killed again at
// once, it offers the reload; it never ends by itself, and SIGTERM still ends it well.
TEST(ShellWindow, ExecutableOutlivesItsPageProcess) {
  NEED_DISPLAY();
  auto home = tvrl_base::TempDir::create("tvrl-window-app");
  ASSERT_TRUE(home.ok());
  tvrl_base::Command cmd;
  cmd.program = TVRL_TAVREL_EXE;
  cmd.env = {{"TVRL_SHELL_PORT", "0"},
             {"XDG_DATA_HOME", home->path().string()},
             {"XDG_CONFIG_HOME", home->path().string()}};
  cmd.err = tvrl_base::Stdio::pipe();
  auto child = tvrl_base::Child::spawn(cmd);
  ASSERT_TRUE(child.ok()) << child.error().message;
  std::string log;
  const std::pair<const char*, const char*> rounds[] = {
      {"the page is loaded again", "its page was not loaded again"},
      {"a reload is offered", "no reload was offered"},
  };
  for (const auto& [answer, missing] : rounds) {
    const std::vector<pid_t> pids = testing::painted_web_processes(child->pid(), 60s);
    ASSERT_FALSE(pids.empty()) << "no page process that painted\n" << log;
    for (pid_t pid : pids) ::kill(pid, SIGKILL);
    ASSERT_TRUE(read_until(child->stderr_fd(), log, answer, 60s)) << missing << "\n" << log;
  }
  auto running = child->try_wait();
  ASSERT_TRUE(running.ok());
  EXPECT_FALSE(running->has_value()) << "the application ended\n" << log;
  EXPECT_TRUE(has_window_of(child->pid()));

  ::kill(child->pid(), SIGTERM);
  std::optional<tvrl_base::ExitStatus> status;
  for (int i = 0; i < 600 && !status; ++i) {
    auto s = child->try_wait();
    if (s.ok() && s->has_value()) status = **s;
    if (!status) std::this_thread::sleep_for(50ms);
  }
  ASSERT_TRUE(status) << "still running 30 s after SIGTERM";
  EXPECT_TRUE(status->success()) << status->describe();
}

}  // namespace
}  // namespace tavrel::shell
