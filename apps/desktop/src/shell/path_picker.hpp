// File dialogs for the page: the dialog kinds and their argument reader, the
// start folder and suggested name, the dialog seam (GTK and headless), and the
// environment answer of ui_environment.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "tvrl_base/json.hpp"
#include "tvrl_base/result.hpp"

struct _GtkWindow;

namespace tavrel::commands::path_picker {

using tvrl_base::json::Json;

enum class PathPickerKind { Pptx, Project, Directory, Mp4 };

// "pptx", "project", "directory" or "mp4", or an object with exactly one such
// member whose value is null. Any other value fails with the reason.
tvrl_base::Result<PathPickerKind, std::string> read_kind(const Json& value);

enum class DialogAction { Open, SelectFolder, Save };

// What one dialog shows.
struct DialogSpec {
  DialogAction action = DialogAction::Open;
  std::string title;
  std::optional<std::string> filter_label;    // with filter_pattern, or neither
  std::optional<std::string> filter_pattern;  // a GTK glob (case spelt out)
  std::optional<std::filesystem::path> folder;  // start folder
  std::optional<std::string> name;              // suggested name (valid UTF-8)
  bool operator==(const DialogSpec&) const = default;
};

// The dialog of a kind, a title and the optional start path: the start is
// trimmed; its parent (when not empty) becomes the folder and its last
// component the name, a trailing separator ignored. Neither needs to exist.
DialogSpec dialog_spec(PathPickerKind kind, std::string title, const std::optional<std::string>& start);

// Runs dialogs; the chosen path, or nothing when cancelled.
class Dialog {
 public:
  virtual ~Dialog() = default;
  virtual std::optional<std::filesystem::path> run(const DialogSpec& spec) = 0;
  // Whether a dialog is shown to a person at all (false: every run is cancelled at once).
  virtual bool shows() const { return true; }
};

// Without a display: every dialog is cancelled at once.
std::shared_ptr<Dialog> headless_dialog();
// GtkFileChooserNative, modal to the parent (may be null); runs on the GTK
// main thread. A dialog hidden from code counts as cancelled.
std::shared_ptr<Dialog> gtk_dialog(_GtkWindow* parent);
// Hides the GTK dialog that is open now, if any (it then answers cancelled).
void cancel_open_dialog();

// The answer of ui_environment.
struct UiEnvironment {
  bool sandboxed = false;
  std::string default_output_dir;
  std::optional<std::string> models_dir;  // the model packs' folder; none without one
  bool file_dialogs = false;              // the shell shows native file dialogs
};
// {"sandboxed", "default_output_dir", "models_dir" (text or null), "file_dialogs"}.
Json to_json(const UiEnvironment& env);

}  // namespace tavrel::commands::path_picker
