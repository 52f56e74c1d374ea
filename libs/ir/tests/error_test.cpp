/*
 * Pins the outward forms of the application error: its JSON, its one-line text and its mapping
 * from project errors. Errors are built through the factories and compared with literal strings,
 * so a change of key order or punctuation shows up here. Story problems take a path of their own,
 * which fills both the detail and a list of diagnostics.
 */
#include "tvrl_ir/error.hpp"

#include <gtest/gtest.h>

#include <cerrno>

namespace tavrel::error {
namespace {

using ir::Problem;
using ir::ProblemSource;
using tvrl_base::json::compact;
using tvrl_binder::story::Severity;
using tvrl_project::error::ProjectError;

// The `diagnostics` member is written only when there are problems to list, while `detail` is
// present even when empty.
TEST(AppErrorTest, JsonForm) {
  EXPECT_EQ(compact(to_json(AppError::make("E402", "error.project.not_found"))),
            R"({"code":"E402","message_key":"error.project.not_found","detail":""})");

  const Problem first{ProblemSource::Story, "STORY003", Severity::Error, 4, 2, "first"};
  // This problem has no slide, so its JSON object lacks the `slide` member instead of carrying a
  // null.
  const Problem second{ProblemSource::Story, "STORY005", Severity::Warning, 9, std::nullopt, "second"};
  const AppError two = AppError::story_invalid({first, second});
  EXPECT_EQ(two.code, "E401");
  EXPECT_EQ(two.message_key, "error.ir.story_invalid");
  // The messages are joined by a line break between them and none after the last, so a single
  // problem's detail is just its message.
  EXPECT_EQ(two.detail, "first\nsecond");
  EXPECT_EQ(compact(to_json(two)),
            R"({"code":"E401","message_key":"error.ir.story_invalid","detail":"first\nsecond",)"
            R"("diagnostics":[{"source":"story","code":"STORY003","severity":"error","line":4,"slide":2,)"
            R"("message":"first"},{"source":"story","code":"STORY005","severity":"warning","line":9,)"
            R"("message":"second"}]})");

  EXPECT_EQ(AppError::story_invalid({first}).detail, "first");
  const AppError none = AppError::story_invalid({});
  EXPECT_EQ(none.detail, "");
  EXPECT_EQ(compact(to_json(none)), R"({"code":"E401","message_key":"error.ir.story_invalid","detail":""})");
}

TEST(AppErrorTest, TextForm) {
  EXPECT_EQ(AppError::make("E402", "error.project.not_found", "project_id=p1").text(),
            "E402 error.project.not_found: project_id=p1");
  // The colon and the space stay in place when the detail is empty.
  EXPECT_EQ(AppError::make("E505", "error.export.cancelled").text(), "E505 error.export.cancelled: ");
}

// Several project errors share one outcome: unsupported schema and invalid both give
// `error.project.invalid`, and io, json and yaml all give `error.project.io`. The code alone does
// not tell the cases apart, since E402 and E701 each stand with two keys, and so does E702.
TEST(AppErrorTest, FromProjectError) {
  struct Case {
    const char* name;
    ProjectError error;
    const char* code;
    const char* key;
  } cases[] = {
      {"locked", ProjectError::locked("/p/x.tavpro", "pid 12"), "E702", "error.project.locked"},
      {"not found", ProjectError::not_found("/p/x.tavpro"), "E402", "error.project.not_found"},
      {"unsupported schema", ProjectError::unsupported_schema("9", "1"), "E402", "error.project.invalid"},
      {"invalid", ProjectError::invalid("/p", "why"), "E402", "error.project.invalid"},
      {"illegal transition", ProjectError::illegal_transition("ready", "created"), "E702", "error.project.state"},
      {"hardware", ProjectError::hardware("no"), "E701", "error.project.hardware"},
      {"io", ProjectError::io("/p/f", ENOENT), "E701", "error.project.io"},
      {"json", ProjectError::json("/p/f", "bad"), "E701", "error.project.io"},
      {"yaml", ProjectError::yaml("/p/f", "bad"), "E701", "error.project.io"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const AppError e = commands::app_error(c.error);
    EXPECT_EQ(e.code, c.code);
    EXPECT_EQ(e.message_key, c.key);
    // The mapping keeps the project error's own wording as the detail, so cases with the same code
    // and key can still be told apart.
    EXPECT_EQ(e.detail, c.error.display());
    EXPECT_TRUE(e.diagnostics.empty());
  }
  // The loop compares the detail with whatever display() returns; this line ties one case to its
  // literal text.
  EXPECT_EQ(commands::app_error(ProjectError::not_found("/p/x.tavpro")).detail, "project not found: /p/x.tavpro");
}

}  // namespace
}  // namespace tavrel::error
