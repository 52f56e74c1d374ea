// The desktop window: the GTK event loop and the window "main" with a
// WebKitGTK view of the shell's page, confined to that page, with file drops
// turned into the shell's drop event.
#pragma once

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "shell/app_context.hpp"
#include "state/app_handle.hpp"
#include "shell/event_loop.hpp"
#include "tvrl_base/json.hpp"
#include "tvrl_base/result.hpp"

struct _GtkWidget;
struct _GtkWindow;
struct _WebKitWebView;

namespace tavrel::shell {

// gtk_init_check, once per process, after choose_painting (painting.hpp): whether a
// display can be used. The first window tells on standard error when the pages are
// painted on the CPU.
bool init_gtk();

// A rectangle of the screen, in its pixels.
struct ScreenBox {
  int x = 0;
  int y = 0;
  int width = 0;
  int height = 0;
  bool operator==(const ScreenBox&) const = default;
};

// A window of this size inside the area: each side at most the area's, the
// window centred in it.
ScreenBox fit_in(const ScreenBox& area, int width, int height);

// The work area (the screen without panels) of the monitor under `window`,
// or of the primary or first monitor when there is no window; nothing
// without a display.
std::optional<ScreenBox> work_area(_GtkWindow* window);

// Keeps a top-level window inside the work area of its monitor: a window
// wider or taller than it is made to fit and moved into it.
void keep_on_screen(_GtkWindow* window);

// A GMainLoop on the calling (main) thread. post() queues and wakes it from any
// thread. Jobs never run nested: while a job runs a nested main loop (a modal
// dialog), later jobs wait until it has returned. From the loop's creation
// until run() returns, SIGINT and SIGTERM end it (at once when run() starts,
// for a signal that came earlier); quit() also cancels an open file dialog.
// Needs init_gtk() to have succeeded.
std::unique_ptr<EventLoop> make_gtk_loop();

// The event name of file drops and its payload, or nothing when the uri-list
// holds no local path: each file: URI with an empty host or "localhost"
// becomes its decoded path (others and comment lines are skipped); the
// position is the widget position times the scale factor.
inline constexpr std::string_view kFileDropEvent = "shell:file-drop";
std::optional<tvrl_base::json::Json> drop_payload(std::string_view uri_list, int x, int y,
                                                  int scale);

class ShellWindow {
 public:
  // Creates and shows the window of the settings, titled with the product
  // name, whose view loads `url` ("http://127.0.0.1:PORT/<token>/") and may
  // navigate only below it. Destroying the window quits the loop. Closing it
  // (the window manager's close) first runs the page's work before a close,
  // waited for 3 s at most, then the page's leave check (a page that refuses
  // asks the user, who may keep the window); a page that no longer answers is
  // not waited for. When the page's web process ends (a crash, its memory
  // limit, a kill), the page is loaded again as "<url>#restarted", with
  // "&project=<path>&slide=<n>" (the path percent-encoded) when the page last
  // said it showed a project (the script message "tavrelShown":
  // {locale, project_path, slide}); when it ends again within 30 s of the
  // last reload, an info bar above the view says so in the page's language
  // (else the system's, else English) and reloads only on request. The view's
  // website data lives in `data_dir` (nothing: WebKit's own default). Fails
  // with the reason.
  static tvrl_base::Result<std::unique_ptr<ShellWindow>, std::string> create(
      const AppContext& context, const std::string& url, EventLoop& loop,
      std::shared_ptr<AppHandle> handle, const std::optional<std::filesystem::path>& data_dir);
  ~ShellWindow();
  ShellWindow(const ShellWindow&) = delete;
  ShellWindow& operator=(const ShellWindow&) = delete;

  _GtkWindow* window() const;
  _WebKitWebView* view() const;

  // What the view's drop signals call: broadcasts the drop event when the
  // uri-list names a local path.
  void handle_drop(std::string_view uri_list, int x, int y, int scale);

  // The span after a reload within which an end of the page's process offers a
  // reload instead of making one (30 s).
  void set_restart_span_for_testing(std::chrono::milliseconds span);

  struct State;

 private:
  explicit ShellWindow(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

// The folder of the view's website data: <user data folder>/webview.
std::optional<std::filesystem::path> webview_data_dir();

}  // namespace tavrel::shell
