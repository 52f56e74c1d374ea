// The page's process of a window test: the WebKit web processes, found as this
// process's children in /proc (WebKitGTK 4.1 names no web process id), with their
// threads' names and environment; killing them; and the window's offer of a reload.
// Header only: its includers link GTK and WebKitGTK themselves.
#pragma once

#include <gtk/gtk.h>
#include <signal.h>
#include <sys/types.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <chrono>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "support/webkit_js.hpp"

namespace tavrel::testing {

// The stat line's command name (in parentheses) and parent id; false for an exited
// process not yet reaped (a zombie) as for an unreadable line.
inline bool read_stat(const std::filesystem::path& stat, std::string& name, pid_t& parent) {
  std::ifstream in(stat);
  std::string line;
  if (!std::getline(in, line)) return false;
  const std::size_t open = line.find('(');
  const std::size_t close = line.rfind(')');
  if (open == std::string::npos || close == std::string::npos || close + 4 > line.size()) return false;
  name = line.substr(open + 1, close - open - 1);
  // After ") " come the state and the parent id.
  if (line[close + 2] == 'Z') return false;
  parent = static_cast<pid_t>(std::stol(line.substr(close + 4)));
  return true;
}

// The live WebKitWebProcess children of `parent` (their names are cut to 15 bytes).
inline std::vector<pid_t> web_processes(pid_t parent_id = ::getpid()) {
  std::vector<pid_t> out;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
    const std::string id = entry.path().filename().string();
    if (id.empty() || id.find_first_not_of("0123456789") != std::string::npos) continue;
    std::string name;
    pid_t parent = 0;
    if (!read_stat(entry.path() / "stat", name, parent) || parent != parent_id) continue;
    if (std::string_view("WebKitWebProcess").starts_with(name) && name.size() >= 12) {
      out.push_back(static_cast<pid_t>(std::stol(id)));
    }
  }
  return out;
}

// The names of the process's threads.
inline std::vector<std::string> thread_names(pid_t pid) {
  std::vector<std::string> out;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
    std::ifstream in(entry.path() / "comm");
    std::string name;
    if (std::getline(in, name)) out.push_back(name);
  }
  return out;
}

// The value of one variable in the process's environment, if it has it.
inline std::optional<std::string> environment_value(pid_t pid, std::string_view variable) {
  std::string all;
  if (std::FILE* f = std::fopen(("/proc/" + std::to_string(pid) + "/environ").c_str(), "rb")) {
    char buffer[4096];
    std::size_t got = 0;
    while ((got = std::fread(buffer, 1, sizeof buffer, f)) > 0) all.append(buffer, got);
    std::fclose(f);
  }
  const std::string prefix = std::string(variable) + "=";
  std::size_t start = 0;
  while (start < all.size()) {
    std::size_t end = all.find('\0', start);
    if (end == std::string::npos) end = all.size();
    const std::string_view entry(all.data() + start, end - start);
    if (entry.starts_with(prefix)) return std::string(entry.substr(prefix.size()));
    start = end + 1;
  }
  return std::nullopt;
}

// Whether the web process has painted (one of Skia's painting threads runs). Only such a
// process is killed: killed during its start, before it told WebKit its id, WebKit ends
// the whole application (g_error "readPIDFromPeer: Unexpected short read").
inline bool has_painted(pid_t pid) {
  for (const std::string& name : thread_names(pid)) {
    if (name.starts_with("Skia")) return true;
  }
  return false;
}

// The web processes of `parent` once each has painted; empty when none did in time.
inline std::vector<pid_t> painted_web_processes(pid_t parent, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    std::vector<pid_t> pids = web_processes(parent);
    bool painted = !pids.empty();
    for (pid_t pid : pids) painted = painted && has_painted(pid);
    if (painted) return pids;
    if (std::chrono::steady_clock::now() > deadline) return {};
    g_main_context_iteration(nullptr, FALSE);
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

// Counts the view's "web-process-terminated" signals in the int at `count`.
inline void count_page_ends(WebKitWebView*, WebKitWebProcessTerminationReason, gpointer count) {
  ++*static_cast<int*>(count);
}

// Kills the window's web process (every WebKitWebProcess child, once it has painted) and
// waits until `ended` (counted by count_page_ends) grows; false when either took too long.
inline bool kill_page_process(const int& ended) {
  using namespace std::chrono_literals;
  const int before = ended;
  const std::vector<pid_t> pids = painted_web_processes(::getpid(), 30s);
  if (pids.empty()) return false;
  for (pid_t pid : pids) ::kill(pid, SIGKILL);
  return pump_until([&] { return ended > before; }, 30s);
}

// What the window's info bar shows.
struct Offer {
  bool shown = false;
  std::string text;
  std::string button_label;
  GtkWidget* button = nullptr;
};

namespace detail {

inline void find_offer_parts(GtkWidget* widget, gpointer data) {
  auto* offer = static_cast<Offer*>(data);
  if (GTK_IS_BUTTON(widget) && offer->button == nullptr) {
    offer->button = widget;
    const gchar* label = gtk_button_get_label(GTK_BUTTON(widget));
    offer->button_label = label != nullptr ? label : "";
    return;
  }
  if (GTK_IS_LABEL(widget) && offer->text.empty()) {
    offer->text = gtk_label_get_text(GTK_LABEL(widget));
    return;
  }
  if (GTK_IS_CONTAINER(widget)) gtk_container_forall(GTK_CONTAINER(widget), &find_offer_parts, data);
}

inline void find_info_bar(GtkWidget* widget, gpointer data) {
  if (GTK_IS_INFO_BAR(widget)) {
    static_cast<Offer*>(data)->shown = gtk_widget_get_visible(widget);
    gtk_container_forall(GTK_CONTAINER(widget), &find_offer_parts, data);
    return;
  }
  if (GTK_IS_CONTAINER(widget)) gtk_container_forall(GTK_CONTAINER(widget), &find_info_bar, data);
}

}  // namespace detail

// The window's info bar: whether it is shown, its text and its button.
inline Offer offer_of(GtkWindow* window) {
  Offer offer;
  detail::find_info_bar(GTK_WIDGET(window), &offer);
  return offer;
}

}  // namespace tavrel::testing
