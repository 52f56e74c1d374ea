/*
 * Checks how a request to pick a path becomes a DialogSpec and how the dialog's answer becomes
 * JSON. read_kind turns the caller's JSON into a kind, dialog_spec derives action, filter, folder
 * and name, and ui_pick_path runs the dialog with that spec. A fake Dialog stands in for the real
 * one, so no window is needed.
 */
#include "shell/path_picker.hpp"

#include <gtest/gtest.h>
#include <optional>
#include <string>

#include "commands/desktop_services.hpp"

namespace tavrel::commands::path_picker {
namespace {

using std::nullopt;

TEST(PathPicker, StartSetsFolderAndName) {
  struct Case {
    const char* what;
    PathPickerKind kind;
    std::optional<std::string> start;
    std::optional<std::string> folder;
    std::optional<std::string> name;
  };
  // The start is trimmed, including the wide blank U+3000, and split at its last component:
  // "/a//b//" gives folder "/a" and name "b", for directories too. The root and a start of blanks
  // give neither part, and ".." gives a folder but no name. The byte 0xFF is not valid UTF-8, so
  // it turns into U+FFFD, written as EF BF BD.
  const Case cases[] = {
      {"no start", PathPickerKind::Pptx, nullopt, nullopt, nullopt},
      {"blanks only", PathPickerKind::Pptx, "   ", nullopt, nullopt},
      {"bare name", PathPickerKind::Mp4, "deck.pptx", nullopt, "deck.pptx"},
      {"folder and name", PathPickerKind::Pptx, "/a/b/deck.pptx", "/a/b", "deck.pptx"},
      {"trimmed", PathPickerKind::Pptx, " \t/a/b/deck.pptx\u3000", "/a/b", "deck.pptx"},
      {"directory", PathPickerKind::Directory, "/a/b", "/a", "b"},
      {"trailing separator", PathPickerKind::Directory, "/a/b/", "/a", "b"},
      {"doubled separators", PathPickerKind::Directory, "/a//b//", "/a", "b"},
      {"root", PathPickerKind::Directory, "/", nullopt, nullopt},
      {"under root", PathPickerKind::Mp4, "/x.mp4", "/", "x.mp4"},
      {"relative folder", PathPickerKind::Mp4, "out/x.mp4", "out", "x.mp4"},
      {"dot-dot has no name", PathPickerKind::Directory, "/a/..", "/a", nullopt},
      {"invalid UTF-8 name", PathPickerKind::Mp4, "/a/b\xff.mp4", "/a", "b\xEF\xBF\xBD.mp4"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const DialogSpec spec = dialog_spec(c.kind, "Title", c.start);
    EXPECT_EQ(spec.title, "Title");
    // Compared as text, because path equality would overlook doubled separators.
    EXPECT_EQ(spec.folder ? std::optional<std::string>(spec.folder->string()) : nullopt, c.folder);
    EXPECT_EQ(spec.name, c.name);
  }
}

TEST(PathPicker, KindGivesActionAndFilter) {
  struct Case {
    PathPickerKind kind;
    DialogAction action;
    std::optional<std::string> label;
    std::optional<std::string> pattern;
  };
  // The bracket pairs make the pattern match either case of each letter; the 4 in mp4 needs none.
  // Kinds that pick a folder have no filter.
  const Case cases[] = {
      {PathPickerKind::Pptx, DialogAction::Open, "PPTX", "*.[pP][pP][tT][xX]"},
      {PathPickerKind::Project, DialogAction::SelectFolder, nullopt, nullopt},
      {PathPickerKind::Directory, DialogAction::SelectFolder, nullopt, nullopt},
      {PathPickerKind::Mp4, DialogAction::Save, "MP4", "*.[mM][pP]4"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.kind));
    const DialogSpec spec = dialog_spec(c.kind, "t", nullopt);
    EXPECT_EQ(spec.action, c.action);
    EXPECT_EQ(spec.filter_label, c.label);
    EXPECT_EQ(spec.filter_pattern, c.pattern);
  }
}

TEST(PathPicker, KindReader) {
  using tvrl_base::json::Json;
  struct Case {
    Json value;
    std::optional<PathPickerKind> kind;
    std::string reason;
  };
  const std::string variants = "expected one of `pptx`, `project`, `directory`, `mp4`";
  // A kind is either a plain string or an object with exactly one key whose value is null: {"mp4":
  // null} reads as Mp4, while {"mp4": 1} is refused for its value. Names are case-sensitive. The
  // reason is compared only for refused values, so accepted ones leave it empty.
  const Case cases[] = {
      {"pptx", PathPickerKind::Pptx, ""},
      {"project", PathPickerKind::Project, ""},
      {"directory", PathPickerKind::Directory, ""},
      {"mp4", PathPickerKind::Mp4, ""},
      {Json{{"mp4", nullptr}}, PathPickerKind::Mp4, ""},
      {"PPTX", nullopt, "unknown variant `PPTX`, " + variants},
      {Json{{"MP4", nullptr}}, nullopt, "unknown variant `MP4`, " + variants},
      {Json{{"mp4", 1}}, nullopt, "invalid type: integer `1`, expected unit"},
      {Json{{"mp4", nullptr}, {"pptx", nullptr}}, nullopt,
       "invalid value: map, expected map with a single key"},
      {Json::object(), nullopt, "invalid value: map, expected map with a single key"},
      {3, nullopt, "invalid type: integer `3`, expected string or map"},
      {Json::array({"mp4"}), nullopt, "invalid type: sequence, expected string or map"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value.dump());
    auto read = read_kind(c.value);
    if (c.kind) {
      ASSERT_TRUE(read.ok()) << read.error();
      EXPECT_EQ(*read, *c.kind);
    } else {
      ASSERT_FALSE(read.ok());
      EXPECT_EQ(read.error(), c.reason);
    }
  }
}

// A dialog that answers a fixed path and keeps what it was asked.
class FixedDialog final : public Dialog {
 public:
  explicit FixedDialog(std::optional<std::filesystem::path> answer) : answer_(std::move(answer)) {}
  std::optional<std::filesystem::path> run(const DialogSpec& spec) override {
    // Kept for the test to inspect; asked stays empty as long as the dialog has not been run.
    asked = spec;
    return answer_;
  }
  std::optional<DialogSpec> asked;

 private:
  std::optional<std::filesystem::path> answer_;
};

TEST(PathPicker, PickAnswersTextOrNull) {
  // A file name on Linux may hold bytes that are not UTF-8. The answer is JSON text, so the byte
  // 0xFE comes back as U+FFFD.
  FixedDialog chosen(std::filesystem::path("/decks/d\xfe.pptx"));
  EXPECT_EQ(ui_pick_path(chosen, PathPickerKind::Pptx, "Open", "/decks/x.pptx"), "/decks/d\xEF\xBF\xBD.pptx");
  ASSERT_TRUE(chosen.asked);
  EXPECT_EQ(chosen.asked->title, "Open");
  // The folder of the start path, which shows that the spec reached the dialog.
  EXPECT_EQ(chosen.asked->folder, std::filesystem::path("/decks"));

  FixedDialog cancelled(nullopt);
  // A cancelled dialog gives JSON null, not an empty string.
  EXPECT_TRUE(ui_pick_path(cancelled, PathPickerKind::Mp4, "Save", nullopt).is_null());
  // The headless dialog answers at once with no path, as if cancelled.
  EXPECT_FALSE(headless_dialog()->run(dialog_spec(PathPickerKind::Pptx, "x", nullopt)));
}

TEST(PathPicker, EnvironmentJsonKeepsKeyOrder) {
  // Comparing the dumped text also fixes the key order. An absent models_dir is written as null
  // and not left out, and file_dialogs is false when not given.
  EXPECT_EQ(
      to_json(UiEnvironment{true, "/home/u/Documents", std::nullopt}).dump(),
      R"({"sandboxed":true,"default_output_dir":"/home/u/Documents","models_dir":null,"file_dialogs":false})");
  EXPECT_EQ(to_json(UiEnvironment{false, "/d", "/m", true}).dump(),
            R"({"sandboxed":false,"default_output_dir":"/d","models_dir":"/m","file_dialogs":true})");
  EXPECT_FALSE(headless_dialog()->shows());
}

}  // namespace
}  // namespace tavrel::commands::path_picker
