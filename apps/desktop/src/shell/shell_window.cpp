#include "shell/shell_window.hpp"

#include <gtk/gtk.h>
#include <signal.h>
#include <webkit2/webkit2.h>
#include <algorithm>
#include <atomic>
#include <cstdint>
#include <deque>
#include <glib-unix.h>
#include <iostream>
#include <mutex>
#include <utility>

#include "tvrl_base/utf8.hpp"
#include "tvrl_host/sidecars.hpp"

#include "shell/painting.hpp"
#include "shell/path_picker.hpp"

namespace tavrel::shell {

namespace fs = std::filesystem;
using tvrl_base::json::Json;

namespace {
// Why the pages are painted on the CPU, when they are; told with the first window.
std::optional<std::string> cpu_painting;
}  // namespace

bool init_gtk() {
  static const bool ok = [] {
    // Before GTK starts its threads and before any web process.
    cpu_painting = choose_painting();
    return gtk_init_check(nullptr, nullptr) != FALSE;
  }();
  return ok;
}

// ---------------------------------------------------------------- event loop

ScreenBox fit_in(const ScreenBox& area, int width, int height) {
  ScreenBox out;
  out.width = std::max(1, std::min(width, area.width));
  out.height = std::max(1, std::min(height, area.height));
  out.x = area.x + (area.width - out.width) / 2;
  out.y = area.y + (area.height - out.height) / 2;
  return out;
}

std::optional<ScreenBox> work_area(GtkWindow* window) {
  GdkDisplay* display = gdk_display_get_default();
  if (display == nullptr) return std::nullopt;
  GdkMonitor* monitor = nullptr;
  GdkWindow* shown = window != nullptr ? gtk_widget_get_window(GTK_WIDGET(window)) : nullptr;
  if (shown != nullptr) monitor = gdk_display_get_monitor_at_window(display, shown);
  if (monitor == nullptr) monitor = gdk_display_get_primary_monitor(display);
  if (monitor == nullptr && gdk_display_get_n_monitors(display) > 0) monitor = gdk_display_get_monitor(display, 0);
  if (monitor == nullptr) return std::nullopt;
  GdkRectangle r{};
  gdk_monitor_get_workarea(monitor, &r);
  if (r.width <= 0 || r.height <= 0) return std::nullopt;
  return ScreenBox{r.x, r.y, r.width, r.height};
}

void keep_on_screen(GtkWindow* window) {
  const std::optional<ScreenBox> area = work_area(window);
  if (!area) return;
  int width = 0;
  int height = 0;
  int x = 0;
  int y = 0;
  gtk_window_get_size(window, &width, &height);
  gtk_window_get_position(window, &x, &y);
  if (width <= area->width && height <= area->height && x >= area->x && y >= area->y &&
      x + width <= area->x + area->width && y + height <= area->y + area->height) {
    return;
  }
  const ScreenBox box = fit_in(*area, width, height);
  gtk_window_resize(window, box.width, box.height);
  gtk_window_move(window, box.x, box.y);
}

namespace {

// What the loop's sources share; each pending source holds a reference, so a
// source that outlives the loop object never reaches freed memory.
struct LoopCore {
  LoopCore() : loop(g_main_loop_new(nullptr, FALSE)) {}
  ~LoopCore() { g_main_loop_unref(loop); }
  LoopCore(const LoopCore&) = delete;
  LoopCore& operator=(const LoopCore&) = delete;

  GMainLoop* loop;
  std::mutex mutex;
  std::deque<EventLoop::Job> jobs;
  bool ended = false;
  bool in_job = false;  // main thread only
  std::atomic<bool> quit{false};
};
using CoreRef = std::shared_ptr<LoopCore>;

void release_core(gpointer data) { delete static_cast<CoreRef*>(data); }
LoopCore& core_of(gpointer data) { return **static_cast<CoreRef*>(data); }

// An idle source on the main context; never a direct call, so a job never runs
// on the posting thread.
void add_idle(const CoreRef& core, gint priority, GSourceFunc callback) {
  GSource* source = g_idle_source_new();
  g_source_set_priority(source, priority);
  g_source_set_callback(source, callback, new CoreRef(core), &release_core);
  g_source_attach(source, nullptr);
  g_source_unref(source);
}

gboolean drain_jobs(gpointer data) {
  LoopCore& core = core_of(data);
  if (core.in_job) return G_SOURCE_REMOVE;  // nested loop: the outer drain goes on
  while (!core.quit.load()) {
    EventLoop::Job job;
    {
      std::lock_guard lock(core.mutex);
      if (core.jobs.empty()) break;
      job = std::move(core.jobs.front());
      core.jobs.pop_front();
    }
    core.in_job = true;
    job();
    core.in_job = false;
  }
  return G_SOURCE_REMOVE;
}

gboolean close_dialog(gpointer data) {
  commands::path_picker::cancel_open_dialog();
  g_main_loop_quit(core_of(data).loop);
  return G_SOURCE_REMOVE;
}

void quit_core(const CoreRef& core) {
  core->quit.store(true);
  g_main_loop_quit(core->loop);
  // A modal dialog spins a loop of its own: close it so that run() can return.
  add_idle(core, G_PRIORITY_HIGH, &close_dialog);
}

gboolean on_signal(gpointer data) {
  quit_core(*static_cast<CoreRef*>(data));
  return G_SOURCE_CONTINUE;
}

class GtkLoop final : public EventLoop {
 public:
  // The signals are watched from here on, so one that arrives before run() ends it at once.
  GtkLoop()
      : core_(std::make_shared<LoopCore>()),
        on_int_(g_unix_signal_add_full(G_PRIORITY_DEFAULT, SIGINT, &on_signal, new CoreRef(core_),
                                       &release_core)),
        on_term_(g_unix_signal_add_full(G_PRIORITY_DEFAULT, SIGTERM, &on_signal, new CoreRef(core_),
                                        &release_core)) {}
  ~GtkLoop() override { unwatch_signals(); }
  GtkLoop(const GtkLoop&) = delete;
  GtkLoop& operator=(const GtkLoop&) = delete;

  void post(Job job) override {
    {
      std::lock_guard lock(core_->mutex);
      if (core_->ended) return;
      core_->jobs.push_back(std::move(job));
    }
    add_idle(core_, G_PRIORITY_DEFAULT, &drain_jobs);
  }

  void quit() override { quit_core(core_); }

  void run() override {
    if (!core_->quit.load()) g_main_loop_run(core_->loop);
    unwatch_signals();
    std::deque<Job> dropped;
    std::lock_guard lock(core_->mutex);
    core_->ended = true;
    dropped.swap(core_->jobs);
  }

 private:
  void unwatch_signals() {
    if (on_int_ != 0) g_source_remove(on_int_);
    if (on_term_ != 0) g_source_remove(on_term_);
    on_int_ = 0;
    on_term_ = 0;
  }

  CoreRef core_;
  guint on_int_;
  guint on_term_;
};

}  // namespace

std::unique_ptr<EventLoop> make_gtk_loop() { return std::make_unique<GtkLoop>(); }

// ---------------------------------------------------------------- drops

std::optional<Json> drop_payload(std::string_view uri_list, int x, int y, int scale) {
  Json paths = Json::array();
  std::size_t start = 0;
  while (start <= uri_list.size()) {
    std::size_t end = uri_list.find('\n', start);
    if (end == std::string_view::npos) end = uri_list.size();
    std::string line(uri_list.substr(start, end - start));
    start = end + 1;
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.empty() || line.front() == '#') continue;
    gchar* host = nullptr;
    gchar* path = g_filename_from_uri(line.c_str(), &host, nullptr);
    const bool local = host == nullptr || *host == '\0' || std::string_view(host) == "localhost";
    if (path != nullptr && local) paths.push_back(tvrl_base::sanitize_utf8(path));
    g_free(path);
    g_free(host);
  }
  if (paths.empty()) return std::nullopt;
  Json position = Json::object();
  position["x"] = static_cast<long long>(x) * scale;
  position["y"] = static_cast<long long>(y) * scale;
  Json payload = Json::object();
  payload["paths"] = std::move(paths);
  payload["position"] = std::move(position);
  return payload;
}

// ---------------------------------------------------------------- window

namespace {
struct CloseWait;
}

struct ShellWindow::State {
  ShellWindow* owner = nullptr;
  GtkWidget* window = nullptr;
  WebKitWebView* view = nullptr;
  EventLoop* loop = nullptr;
  std::shared_ptr<AppHandle> handle;
  std::string prefix;  // the only addresses the view may show
  bool destroyed = false;
  CloseWait* close_wait = nullptr;  // the page's work before a close, while waited for
  bool drop_pending = false;
  int drop_x = 0;
  int drop_y = 0;
  // What the page last said it shows; kept for its reload after its process ended.
  std::string locale;        // empty until told
  std::string project_path;  // empty: no project
  std::uint32_t slide = 0;   // 0: none
  WebKitUserContentManager* scripts = nullptr;  // a reference, for the page's messages
  // The page's reloads: the last one's time (monotonic, microseconds; 0: none yet) and the
  // span within which an end of its process offers a reload instead of making one.
  gint64 reloaded_at = 0;
  gint64 restart_span_us = 0;
  guint reload_source = 0;
  GtkWidget* offer = nullptr;  // the info bar offering a reload
  GtkWidget* offer_text = nullptr;
  GtkWidget* offer_button = nullptr;
};

namespace {

using State = ShellWindow::State;

// How long a close waits for the page's own work (saves of what was just typed).
constexpr guint kCloseFlushMs = 3000;

// What the page runs when its window is asked to close.
constexpr const char* kBeforeCloseScript =
    "const f = window.__tavrelBeforeClose; if (typeof f === 'function') await f(); return true;";

// One wait for the page's work before a close, shared by the script's answer and the
// deadline: whichever comes first goes on with the close, the other only drops its share.
// The window, when destroyed first, clears `state`.
struct CloseWait {
  State* state = nullptr;
  int shares = 2;
  bool answered = false;  // the page's script ended (or failed) before the deadline
};

void drop_share(CloseWait* wait) {
  if (--wait->shares == 0) delete wait;
}

// After the page's work: the view runs the page's leave check (a page with an unsaved
// draft asks the user) and emits "close" when it may go. A page that no longer answers
// cannot ask: its window goes at once.
void go_on_closing(CloseWait* wait) {
  State* state = wait->state;
  if (state == nullptr) return;
  wait->state = nullptr;
  state->close_wait = nullptr;
  if (!wait->answered && !webkit_web_view_get_is_web_process_responsive(state->view)) {
    gtk_widget_destroy(state->window);
    return;
  }
  webkit_web_view_try_close(state->view);
}

void on_before_close_done(GObject* view, GAsyncResult* result, gpointer data) {
  auto* wait = static_cast<CloseWait*>(data);
  GError* error = nullptr;
  if (JSCValue* value =
          webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(view), result, &error)) {
    g_object_unref(value);
  }
  if (error != nullptr) g_error_free(error);
  wait->answered = true;
  go_on_closing(wait);
  drop_share(wait);
}

gboolean on_close_deadline(gpointer data) {
  auto* wait = static_cast<CloseWait*>(data);
  go_on_closing(wait);
  drop_share(wait);
  return G_SOURCE_REMOVE;
}

// The window manager's close: the page first finishes its work (for a short while at
// most), then the view's close decides.
gboolean on_delete(GtkWidget*, GdkEvent*, gpointer data) {
  auto* state = static_cast<State*>(data);
  if (state->close_wait != nullptr) return TRUE;  // a close is already under way
  auto* wait = new CloseWait;
  wait->state = state;
  state->close_wait = wait;
  webkit_web_view_call_async_javascript_function(state->view, kBeforeCloseScript, -1, nullptr, nullptr,
                                                 nullptr, nullptr, &on_before_close_done, wait);
  g_timeout_add(kCloseFlushMs, &on_close_deadline, wait);
  return TRUE;
}

// The page let the view go.
void on_view_close(WebKitWebView*, gpointer data) {
  auto* state = static_cast<State*>(data);
  if (!state->destroyed) gtk_widget_destroy(state->window);
}

void on_destroy(GtkWidget*, gpointer data) {
  auto* state = static_cast<State*>(data);
  state->destroyed = true;
  if (state->reload_source != 0) g_source_remove(state->reload_source);
  state->reload_source = 0;
  if (state->close_wait != nullptr) {
    state->close_wait->state = nullptr;
    state->close_wait = nullptr;
  }
  state->loop->quit();
}

gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                          gpointer data) {
  auto* state = static_cast<State*>(data);
  if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
    webkit_policy_decision_ignore(decision);
    return TRUE;
  }
  if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) return FALSE;
  auto* navigation = WEBKIT_NAVIGATION_POLICY_DECISION(decision);
  WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(navigation);
  const gchar* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
  if (uri != nullptr && std::string_view(uri).starts_with(state->prefix)) {
    webkit_policy_decision_use(decision);
  } else {
    webkit_policy_decision_ignore(decision);
  }
  return TRUE;
}

gboolean on_permission(WebKitWebView*, WebKitPermissionRequest* request, gpointer) {
  webkit_permission_request_deny(request);
  return TRUE;
}

GtkWidget* on_create(WebKitWebView*, WebKitNavigationAction*, gpointer) { return nullptr; }

gboolean on_drag_drop(GtkWidget* widget, GdkDragContext* context, gint x, gint y, guint time, gpointer data) {
  auto* state = static_cast<State*>(data);
  const GdkAtom uri_list = gdk_atom_intern_static_string("text/uri-list");
  bool offered = false;
  for (GList* t = gdk_drag_context_list_targets(context); t != nullptr; t = t->next) {
    if (static_cast<GdkAtom>(t->data) == uri_list) offered = true;
  }
  if (!offered) {
    gtk_drag_finish(context, FALSE, FALSE, time);
    return TRUE;
  }
  state->drop_pending = true;
  state->drop_x = x;
  state->drop_y = y;
  gtk_drag_get_data(widget, context, uri_list, time);
  return TRUE;  // WebKit never sees the drop
}

void on_drag_data(GtkWidget* widget, GdkDragContext* context, gint, gint, GtkSelectionData* selection, guint,
                  guint time, gpointer data) {
  auto* state = static_cast<State*>(data);
  if (!state->drop_pending) return;  // WebKit's own request while dragging over the page
  state->drop_pending = false;
  g_signal_stop_emission_by_name(widget, "drag-data-received");
  const guchar* bytes = gtk_selection_data_get_data(selection);
  const gint length = gtk_selection_data_get_length(selection);
  std::string text;
  if (bytes != nullptr && length > 0) {
    text.assign(reinterpret_cast<const char*>(bytes), static_cast<std::size_t>(length));
  }
  gtk_drag_finish(context, TRUE, FALSE, time);
  state->owner->handle_drop(text, state->drop_x, state->drop_y, gtk_widget_get_scale_factor(widget));
}

// ---------------------------------------------------------------- the page's process ends

// The page's process ending again within this span of the last reload is not answered by
// another reload: the window offers one.
constexpr gint64 kRestartSpanUs = 30 * G_USEC_PER_SEC;

// The script message by which the page says what it shows: {locale, project_path, slide}.
constexpr const char* kShownMessage = "tavrelShown";
constexpr std::size_t kMaxPathBytes = 4096;

// The shell's texts of the offer, in the UI's languages.
struct OfferTexts {
  const char* locale;
  const char* text;
  const char* with_project;  // the same when a project is open
  const char* button;
};
constexpr OfferTexts kOfferTexts[] = {
    {"en-US", "Tavrel's window stopped again just after it was reloaded.",
     "Tavrel's window stopped again just after it was reloaded. Your project is still open.", "Reload"},
    {"ja-JP", "Tavrel のウィンドウが再読み込みの直後にまた停止しました。",
     "Tavrel のウィンドウが再読み込みの直後にまた停止しました。プロジェクトは開いたままです。", "再読み込み"},
    {"zh-CN", "Tavrel 窗口在重新加载后立即再次停止。", "Tavrel 窗口在重新加载后立即再次停止。项目仍处于打开状态。",
     "重新加载"},
};

// The UI's locale for a language tag, as the page maps its preferred languages.
const char* locale_of_tag(std::string_view tag) {
  std::string low(tag);
  for (char& c : low) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c == '_') c = '-';
  }
  for (const auto& [prefix, locale] : {std::pair{"zh", "zh-CN"}, {"ja", "ja-JP"}, {"en", "en-US"}}) {
    const std::string_view p(prefix);
    if (low == p || low.starts_with(std::string(p) + "-") || low.starts_with(std::string(p) + ".")) return locale;
  }
  return nullptr;
}

// The page's locale when it told it, else the system's first language that maps, else English.
const OfferTexts& offer_texts(const State& state) {
  const char* locale = nullptr;
  for (const OfferTexts& t : kOfferTexts) {
    if (state.locale == t.locale) locale = t.locale;
  }
  for (const gchar* const* names = g_get_language_names(); locale == nullptr && *names != nullptr; ++names) {
    if (std::string_view(*names) != "C" && std::string_view(*names) != "POSIX") locale = locale_of_tag(*names);
  }
  for (const OfferTexts& t : kOfferTexts) {
    if (locale != nullptr && std::string_view(locale) == t.locale) return t;
  }
  return kOfferTexts[0];
}

// The page's address after its process ended: the shell's page with "#restarted", and the
// project and slide it showed.
std::string restart_uri(const State& state) {
  std::string uri = state.prefix + "#restarted";
  if (!state.project_path.empty()) {
    gchar* escaped = g_uri_escape_string(state.project_path.c_str(), nullptr, FALSE);
    uri += "&project=";
    uri += escaped;
    g_free(escaped);
    if (state.slide > 0) uri += "&slide=" + std::to_string(state.slide);
  }
  return uri;
}

void reload_page(State* state) {
  gtk_widget_hide(state->offer);
  state->reloaded_at = g_get_monotonic_time();
  webkit_web_view_load_uri(state->view, restart_uri(*state).c_str());
}

gboolean on_reload_due(gpointer data) {
  auto* state = static_cast<State*>(data);
  state->reload_source = 0;
  reload_page(state);
  return G_SOURCE_REMOVE;
}

void show_offer(State* state) {
  const OfferTexts& texts = offer_texts(*state);
  gtk_label_set_text(GTK_LABEL(state->offer_text),
                     state->project_path.empty() ? texts.text : texts.with_project);
  gtk_button_set_label(GTK_BUTTON(state->offer_button), texts.button);
  gtk_widget_show(state->offer);
}

void on_offer_response(GtkInfoBar*, gint response, gpointer data) {
  auto* state = static_cast<State*>(data);
  if (response != GTK_RESPONSE_ACCEPT || state->destroyed) return;
  if (state->reload_source != 0) g_source_remove(state->reload_source);
  state->reload_source = 0;
  reload_page(state);
}

const char* termination_text(WebKitWebProcessTerminationReason reason) {
  switch (reason) {
    case WEBKIT_WEB_PROCESS_CRASHED: return "crashed";
    case WEBKIT_WEB_PROCESS_EXCEEDED_MEMORY_LIMIT: return "exceeded its memory limit";
    case WEBKIT_WEB_PROCESS_TERMINATED_BY_API: return "was terminated";
  }
  return "ended";
}

// The page's process ended, for any reason: the page is loaded again, unless it ended
// again soon after the last reload; then the window offers the reload instead. A
// window on its way out is left to go.
void on_process_ended(WebKitWebView*, WebKitWebProcessTerminationReason reason, gpointer data) {
  auto* state = static_cast<State*>(data);
  if (state->destroyed || state->close_wait != nullptr) return;
  const gint64 now = g_get_monotonic_time();
  const bool again = state->reloaded_at != 0 && now - state->reloaded_at < state->restart_span_us;
  std::cerr << "TVRL window: the page's process " << termination_text(reason) << "; "
            << (again ? "a reload is offered" : "the page is loaded again") << "\n";
  if (again) {
    show_offer(state);
    return;
  }
  if (state->reload_source == 0) state->reload_source = g_idle_add(&on_reload_due, state);
}

// {locale, project_path, slide} from the page; a field of the wrong type is ignored,
// project_path null (or empty) means no project, and a slide comes with its project.
void on_shown(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer data) {
  auto* state = static_cast<State*>(data);
  JSCValue* value = webkit_javascript_result_get_js_value(result);
  if (value == nullptr || !jsc_value_is_object(value)) return;
  gchar* text = jsc_value_to_json(value, 0);
  if (text == nullptr) return;
  const Json shown = Json::parse(text, nullptr, false);
  g_free(text);
  if (!shown.is_object()) return;
  if (const auto it = shown.find("locale"); it != shown.end() && it->is_string()) {
    const std::string locale = it->get<std::string>();
    for (const OfferTexts& t : kOfferTexts) {
      if (locale == t.locale) state->locale = locale;
    }
  }
  const auto path = shown.find("project_path");
  if (path == shown.end()) return;
  if (path->is_null()) {
    state->project_path.clear();
    state->slide = 0;
    return;
  }
  if (!path->is_string()) return;
  const std::string p = path->get<std::string>();
  if (p.size() > kMaxPathBytes || p.find('\0') != std::string::npos) return;
  state->project_path = tvrl_base::sanitize_utf8(p);
  state->slide = 0;
  if (const auto s = shown.find("slide"); s != shown.end() && s->is_number_integer()) {
    const long long n = s->get<long long>();
    if (n > 0 && n <= 100000) state->slide = static_cast<std::uint32_t>(n);
  }
}

template <class F>
void connect(gpointer instance, const char* signal, F* handler, State* state) {
  g_signal_connect(instance, signal, reinterpret_cast<GCallback>(handler), state);
}

}  // namespace

ShellWindow::ShellWindow(std::unique_ptr<State> state) : state_(std::move(state)) { state_->owner = this; }

ShellWindow::~ShellWindow() {
  if (state_->close_wait != nullptr) state_->close_wait->state = nullptr;
  if (state_->reload_source != 0) g_source_remove(state_->reload_source);
  g_signal_handlers_disconnect_by_data(state_->scripts, state_.get());
  g_object_unref(state_->scripts);
  if (state_->destroyed) return;
  g_signal_handlers_disconnect_by_data(state_->view, state_.get());
  g_signal_handlers_disconnect_by_data(state_->window, state_.get());
  g_signal_handlers_disconnect_by_data(state_->offer, state_.get());
  gtk_widget_destroy(state_->window);
}

void ShellWindow::set_restart_span_for_testing(std::chrono::milliseconds span) {
  state_->restart_span_us = static_cast<gint64>(span.count()) * 1000;
}

tvrl_base::Result<std::unique_ptr<ShellWindow>, std::string> ShellWindow::create(
    const AppContext& context, const std::string& url, EventLoop& loop, std::shared_ptr<AppHandle> handle,
    const std::optional<fs::path>& data_dir) {
  if (!init_gtk()) return tvrl_base::err(std::string("no display"));
  static bool told = false;
  if (cpu_painting && !told) {
    told = true;
    std::cerr << "TVRL window: no GPU (" << *cpu_painting << "); pages are painted on the CPU\n";
  }
  if (!url.starts_with("http://127.0.0.1:") || url.back() != '/') {
    return tvrl_base::err("not a shell address: " + url);
  }
  auto state = std::make_unique<State>();
  state->loop = &loop;
  state->handle = std::move(handle);
  state->prefix = url;
  state->restart_span_us = kRestartSpanUs;

  WebKitWebsiteDataManager* data =
      data_dir ? webkit_website_data_manager_new("base-data-directory", data_dir->c_str(), nullptr)
               : webkit_website_data_manager_new(nullptr);
  WebKitWebContext* web_context = webkit_web_context_new_with_website_data_manager(data);
  WebKitWebsitePolicies* policies =
      webkit_website_policies_new_with_policies("autoplay", WEBKIT_AUTOPLAY_ALLOW, nullptr);
  WebKitSettings* settings = webkit_settings_new_with_settings("javascript-can-access-clipboard", TRUE,
                                                               "enable-developer-extras", FALSE, nullptr);
  GObject* made =
      static_cast<GObject*>(g_object_new(webkit_web_view_get_type(), "web-context", web_context,
                                         "website-policies", policies, "settings", settings, nullptr));
  g_object_unref(settings);
  g_object_unref(policies);
  g_object_unref(web_context);
  g_object_unref(data);
  if (made == nullptr) return tvrl_base::err(std::string("cannot create the web view"));
  state->view = WEBKIT_WEB_VIEW(made);

  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  state->window = window;
  GtkWindow* win = GTK_WINDOW(window);
  gtk_window_set_title(win, context.product_name.c_str());
  gtk_window_set_role(win, context.window.label.c_str());
  // The settings' size, within the screen's work area and centred in it.
  ScreenBox box{0, 0, context.window.width, context.window.height};
  GdkGeometry hints{};
  hints.min_width = context.window.min_width;
  hints.min_height = context.window.min_height;
  if (const std::optional<ScreenBox> area = work_area(nullptr)) {
    box = fit_in(*area, context.window.width, context.window.height);
    hints.min_width = std::min(hints.min_width, area->width);
    hints.min_height = std::min(hints.min_height, area->height);
    gtk_window_move(win, box.x, box.y);
  }
  gtk_window_set_default_size(win, box.width, box.height);
  gtk_window_set_geometry_hints(win, nullptr, &hints, GDK_HINT_MIN_SIZE);
  // The offer of a reload (hidden until then) above the view.
  GtkWidget* column = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
  state->offer = gtk_info_bar_new();
  gtk_info_bar_set_message_type(GTK_INFO_BAR(state->offer), GTK_MESSAGE_WARNING);
  state->offer_text = gtk_label_new("");
  gtk_label_set_line_wrap(GTK_LABEL(state->offer_text), TRUE);
  gtk_label_set_xalign(GTK_LABEL(state->offer_text), 0.0F);
  gtk_container_add(GTK_CONTAINER(gtk_info_bar_get_content_area(GTK_INFO_BAR(state->offer))), state->offer_text);
  state->offer_button = gtk_info_bar_add_button(GTK_INFO_BAR(state->offer), "Reload", GTK_RESPONSE_ACCEPT);
  gtk_widget_show_all(state->offer);
  gtk_widget_set_no_show_all(state->offer, TRUE);
  gtk_widget_hide(state->offer);
  gtk_box_pack_start(GTK_BOX(column), state->offer, FALSE, FALSE, 0);
  gtk_box_pack_start(GTK_BOX(column), GTK_WIDGET(state->view), TRUE, TRUE, 0);
  gtk_container_add(GTK_CONTAINER(window), column);
  state->scripts = WEBKIT_USER_CONTENT_MANAGER(g_object_ref(webkit_web_view_get_user_content_manager(state->view)));

  State* s = state.get();
  connect(window, "destroy", &on_destroy, s);
  connect(window, "delete-event", &on_delete, s);
  connect(state->view, "close", &on_view_close, s);
  connect(state->view, "decide-policy", &on_decide_policy, s);
  connect(state->view, "permission-request", &on_permission, s);
  connect(state->view, "create", &on_create, s);
  connect(state->view, "drag-drop", &on_drag_drop, s);
  connect(state->view, "drag-data-received", &on_drag_data, s);
  connect(state->view, "web-process-terminated", &on_process_ended, s);
  connect(state->offer, "response", &on_offer_response, s);
  connect(state->scripts, (std::string("script-message-received::") + kShownMessage).c_str(), &on_shown, s);
  webkit_user_content_manager_register_script_message_handler(state->scripts, kShownMessage);

  webkit_web_view_load_uri(state->view, url.c_str());
  gtk_widget_show_all(window);
  return std::unique_ptr<ShellWindow>(new ShellWindow(std::move(state)));
}

GtkWindow* ShellWindow::window() const { return GTK_WINDOW(state_->window); }

WebKitWebView* ShellWindow::view() const { return state_->view; }

void ShellWindow::handle_drop(std::string_view uri_list, int x, int y, int scale) {
  std::optional<Json> payload = drop_payload(uri_list, x, y, scale);
  if (payload && state_->handle) state_->handle->emit(kFileDropEvent, *payload);
}

std::optional<fs::path> webview_data_dir() {
  std::optional<fs::path> data = tavrel::sidecars::user_data_dir();
  if (!data) return std::nullopt;
  return *data / "webview";
}

}  // namespace tavrel::shell
