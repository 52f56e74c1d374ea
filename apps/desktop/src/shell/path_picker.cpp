/*
 * Turns a request for a file dialog into a chosen path. The JSON argument is checked into a kind,
 * then kind, title and start path become a plain description without touching GTK or the disk, and
 * a Dialog runs that description. The GTK one blocks in a nested main loop until it is answered;
 * the headless one is cancelled at once. That nested loop goes on dispatching, which is how
 * cancel_open_dialog can reach the running dialog through g_open_dialog.
 */
#include "shell/path_picker.hpp"

#include <gtk/gtk.h>

#include <array>
#include <system_error>
#include <utility>

#include "tvrl_base/unicode.hpp"
#include "tvrl_base/utf8.hpp"

#include "shell/shell_window.hpp"

namespace tavrel::commands::path_picker {

namespace fs = std::filesystem;

namespace {

// The order shows: unknown_kind lists the names as they stand here.
constexpr std::array<std::pair<std::string_view, PathPickerKind>, 4> kKinds = {{
    {"pptx", PathPickerKind::Pptx},
    {"project", PathPickerKind::Project},
    {"directory", PathPickerKind::Directory},
    {"mp4", PathPickerKind::Mp4},
}};

std::optional<PathPickerKind> kind_named(std::string_view name) {
  for (const auto& [n, k] : kKinds) {
    if (n == name) return k;
  }
  return std::nullopt;
}

std::string unknown_kind(std::string_view name) {
  std::string out = "unknown variant `" + std::string(name) + "`, expected one of ";
  for (std::size_t i = 0; i < kKinds.size(); ++i) {
    if (i > 0) out += ", ";
    out += "`" + std::string(kKinds[i].first) + "`";
  }
  return out;
}

// One character is kept, so "/a//" becomes "/a" but "//" ends as "/" and the root is not lost.
std::string_view strip_trailing_separators(std::string_view s) {
  while (s.size() > 1 && s.back() == '/') s.remove_suffix(1);
  return s;
}

}  // namespace

// Both "mp4" and {"mp4": null} give Mp4. In an object the name is judged before the value, so
// {"pdf": 1} is reported as an unknown name, not as a wrong type.
tvrl_base::Result<PathPickerKind, std::string> read_kind(const Json& value) {
  if (value.is_string()) {
    const std::string& name = value.get_ref<const std::string&>();
    if (auto k = kind_named(name)) return *k;
    return tvrl_base::err(unknown_kind(name));
  }
  if (value.is_object()) {
    if (value.size() != 1) {
      return tvrl_base::err(std::string("invalid value: map, expected map with a single key"));
    }
    const auto member = value.begin();
    const auto k = kind_named(member.key());
    if (!k) return tvrl_base::err(unknown_kind(member.key()));
    if (!member->is_null()) {
      return tvrl_base::err("invalid type: " + tvrl_base::json::describe(*member) + ", expected unit");
    }
    return *k;
  }
  return tvrl_base::err("invalid type: " + tvrl_base::json::describe(value) +
                        ", expected string or map");
}

// The start "/home/a/deck.pptx/" loses its last slash and splits into folder "/home/a" and name
// "deck.pptx". A bare "deck.pptx" gives a name without a folder; an empty start or "/" gives
// neither.
DialogSpec dialog_spec(PathPickerKind kind, std::string title, const std::optional<std::string>& start) {
  DialogSpec spec;
  spec.title = std::move(title);
  switch (kind) {
    case PathPickerKind::Pptx:
      spec.action = DialogAction::Open;
      spec.filter_label = "PPTX";
      spec.filter_pattern = "*.[pP][pP][tT][xX]";
      break;
    case PathPickerKind::Project:
    case PathPickerKind::Directory:
      // A project is a folder here; a folder dialog is the only one that can choose it.
      spec.action = DialogAction::SelectFolder;
      break;
    case PathPickerKind::Mp4:
      spec.action = DialogAction::Save;
      spec.filter_label = "MP4";
      spec.filter_pattern = "*.[mM][pP]4";
      break;
  }
  if (!start) return spec;
  const std::string_view path = strip_trailing_separators(tvrl_base::trim_utf8(*start));
  if (path.empty() || path == "/") return spec;
  const std::size_t slash = path.rfind('/');
  std::string_view parent;
  std::string_view name = path;
  if (slash != std::string_view::npos) {
    // For "/deck.pptx" the parent is the slash itself; cutting before it would leave an empty
    // parent and so no folder.
    parent = slash == 0 ? path.substr(0, 1) : strip_trailing_separators(path.substr(0, slash));
    name = path.substr(slash + 1);
  }
  if (!parent.empty()) spec.folder = fs::path(std::string(parent));
  // "." and ".." suggest no name, yet the folder found above stays: "/a/.." still starts in "/a".
  if (name != "." && name != "..") spec.name = tvrl_base::sanitize_utf8(name);
  return spec;
}

// Folder names on Linux may hold bytes that are not UTF-8, which JSON text cannot carry, so the
// paths are sanitized on the way in.
Json to_json(const UiEnvironment& env) {
  Json out = Json::object();
  out["sandboxed"] = env.sandboxed;
  out["default_output_dir"] = tvrl_base::sanitize_utf8(env.default_output_dir);
  out["models_dir"] = env.models_dir ? Json(tvrl_base::sanitize_utf8(*env.models_dir)) : Json(nullptr);
  out["file_dialogs"] = env.file_dialogs;
  return out;
}

// ---------------------------------------------------------------- dialogs

namespace {

class HeadlessDialog final : public Dialog {
 public:
  std::optional<fs::path> run(const DialogSpec&) override { return std::nullopt; }
  bool shows() const override { return false; }
};

// The dialog open now (main thread only).
GtkNativeDialog* g_open_dialog = nullptr;

// Every shown file-chooser window of the process inside its work area; runs until removed.
gboolean fit_dialogs(gpointer) {
  // The list is ours to free, but the windows in it are not.
  GList* windows = gtk_window_list_toplevels();
  for (GList* w = windows; w != nullptr; w = w->next) {
    GtkWindow* window = GTK_WINDOW(w->data);
    // An unmapped window is not on the screen yet; a later tick of the timer takes it up.
    if (GTK_IS_FILE_CHOOSER_DIALOG(window) && gtk_widget_get_mapped(GTK_WIDGET(window))) {
      tavrel::shell::keep_on_screen(window);
    }
  }
  g_list_free(windows);
  return G_SOURCE_CONTINUE;
}

class GtkDialog final : public Dialog {
 public:
  explicit GtkDialog(GtkWindow* parent) : parent_(parent) {}

  std::optional<fs::path> run(const DialogSpec& spec) override {
    GtkFileChooserAction action = GTK_FILE_CHOOSER_ACTION_OPEN;
    if (spec.action == DialogAction::SelectFolder) action = GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER;
    if (spec.action == DialogAction::Save) action = GTK_FILE_CHOOSER_ACTION_SAVE;
    GtkFileChooserNative* native =
        gtk_file_chooser_native_new(spec.title.c_str(), parent_, action, nullptr, nullptr);
    GtkNativeDialog* dialog = GTK_NATIVE_DIALOG(native);
    GtkFileChooser* chooser = GTK_FILE_CHOOSER(native);
    gtk_native_dialog_set_modal(dialog, TRUE);
    if (spec.filter_label && spec.filter_pattern) {
      GtkFileFilter* filter = gtk_file_filter_new();
      gtk_file_filter_set_name(filter, spec.filter_label->c_str());
      gtk_file_filter_add_pattern(filter, spec.filter_pattern->c_str());
      // The chooser takes over the new filter's floating reference, so there is nothing to release
      // here.
      gtk_file_chooser_add_filter(chooser, filter);
    }
    if (spec.folder) gtk_file_chooser_set_current_folder(chooser, spec.folder->c_str());
    if (spec.name) {
      // A file to save need not exist, so its name is only written into the entry. For the other
      // actions the name is a selection, which needs a folder and an existing target; a failing
      // check counts as absent.
      if (spec.action == DialogAction::Save) {
        gtk_file_chooser_set_current_name(chooser, spec.name->c_str());
      } else if (spec.folder) {
        const fs::path candidate = *spec.folder / *spec.name;
        std::error_code ec;
        if (fs::exists(candidate, ec)) gtk_file_chooser_select_filename(chooser, candidate.c_str());
      }
    }

    // Published only for the length of the run below and without a reference of its own, so it has
    // to be cleared before native is released.
    g_open_dialog = dialog;
    // The dialog GTK makes in the window's process is kept inside the screen's work area.
    const guint fit = g_timeout_add(50, &fit_dialogs, nullptr);
    // Runs a nested main loop, so the timer and other sources on this thread are dispatched before
    // it returns.
    const gint response = gtk_native_dialog_run(dialog);
    // fit_dialogs always asks to continue, so its source still exists here and must be removed by
    // hand.
    g_source_remove(fit);
    g_open_dialog = nullptr;

    std::optional<fs::path> chosen;
    // Every other response, including the one after cancel_open_dialog hides the dialog, leaves
    // chosen empty.
    if (response == GTK_RESPONSE_ACCEPT) {
      if (gchar* file = gtk_file_chooser_get_filename(chooser)) {
        chosen = fs::path(file);
        g_free(file);
      }
    }
    // A native chooser is not a widget that a parent destroys; the reference from its creation is
    // ours to drop.
    g_object_unref(native);
    return chosen;
  }

 private:
  GtkWindow* parent_;
};

}  // namespace

std::shared_ptr<Dialog> headless_dialog() { return std::make_shared<HeadlessDialog>(); }

std::shared_ptr<Dialog> gtk_dialog(GtkWindow* parent) { return std::make_shared<GtkDialog>(parent); }

// Hiding ends the nested loop inside GtkDialog::run, which then does its own clean-up and clears
// the pointer.
void cancel_open_dialog() {
  if (g_open_dialog != nullptr) gtk_native_dialog_hide(g_open_dialog);
}

}  // namespace tavrel::commands::path_picker
