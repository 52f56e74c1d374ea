/*
 * Checks the texts and the classification of the renderer's errors. Each kind has a fixed frame
 * around its detail, and an I/O error draws its text from the system error code when there is one.
 * The same code, not the wording, decides whether a failure counts as a full disk. Adding the
 * browser's log to an error yields a new text but must keep the kind, so code that branches on the
 * kind is not misled.
 */
#include "tvrl_renderd/error.hpp"

#include <gtest/gtest.h>

#include <cerrno>

namespace tvrl_renderd::error {
namespace {

TEST(RenderError, DisplaysEachKindInItsFrame) {
  // With a system error code, the text comes from the code and the path is named once: "cannot
  // open /q: Permission denied" with EACCES shows as "Permission denied (os error 13)". With code
  // 0 the given message is shown as it is. A byte that is not valid UTF-8 in a path becomes a
  // replacement character.
  const struct {
    RenderError error;
    const char* text;
  } cases[] = {
      {RenderError::invalid("/p/cache/render_job.json", "no slides"),
       "invalid render job at /p/cache/render_job.json: no slides"},
      {RenderError::template_not_found("Data_Focus_V1"), "template not found: Data_Focus_V1"},
      {RenderError::asset_outside_root("../x.png"), "asset outside project root: ../x.png"},
      {RenderError::json("/j.json", "expected value"), "JSON at /j.json: expected value"},
      {RenderError::chromium("spawn"), "Chromium failed: spawn"},
      {RenderError::cdp("x"), "CDP protocol error: x"},
      {RenderError::ffmpeg("y"), "ffmpeg failed: y"},
      {RenderError::external_network("https://a, https://b"),
       "renderer requested external network: https://a, https://b"},
      {RenderError::cancelled(), "render cancelled"},
      {RenderError::io("/a\xff" "b", std::error_code(ENOENT, std::generic_category())),
       "I/O on /a\xEF\xBF\xBD" "b: No such file or directory (os error 2)"},
      {RenderError::io("/q", tvrl_base::IoError{"cannot open /q: Permission denied", EACCES}),
       "I/O on /q: Permission denied (os error 13)"},
      {RenderError::io("/q", tvrl_base::IoError{"short read", 0}), "I/O on /q: short read"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(c.error.display(), c.text);
  }
}

// A full disk is told by the system error of an Io, never by words alone.
TEST(RenderError, AFullDiskIsAnIoOfNoSpaceOrAUsedUpQuota) {
  // ENOSPC counts in the generic and in the system category alike, and EDQUOT counts too. The same
  // words with code 0, or inside an ffmpeg error, do not.
  const struct {
    RenderError error;
    bool full;
  } cases[] = {
      {RenderError::no_space("/v/.a.mp4.tmp-x",
                             "ffmpeg failed: Error writing trailer: No space left on device"),
       true},
      {RenderError::io("/p/frame_000001.jpg", std::error_code(ENOSPC, std::generic_category())), true},
      {RenderError::io("/p/frame_000001.jpg", std::error_code(ENOSPC, std::system_category())), true},
      {RenderError::io("/d/x.leftovers",
                       tvrl_base::IoError{"cannot write /d/x.leftovers: Disk quota exceeded", EDQUOT}),
       true},
      {RenderError::io("/p", std::error_code(EACCES, std::generic_category())), false},
      {RenderError::io("/p", tvrl_base::IoError{"No space left on device", 0}), false},
      {RenderError::ffmpeg("Error writing trailer: No space left on device"), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error.display());
    EXPECT_EQ(c.error.disk_full(), c.full);
  }
  // The caller's words are kept in place of the system's text, without an "os error" suffix.
  EXPECT_EQ(RenderError::no_space("/v/.a.mp4.tmp-x", "ffmpeg failed: words").display(),
            "I/O on /v/.a.mp4.tmp-x: ffmpeg failed: words");
}

TEST(RenderError, ChromeLogDecoratesOnlyBrowserAndProtocolErrors) {
  // The tail is trimmed at both ends and its inner newlines stay. When nothing is left after
  // trimming, the heading is dropped as well.
  const struct {
    RenderError error;
    const char* tail;
    const char* text;
  } cases[] = {
      {RenderError::cdp("x"), "\n log \n", "CDP protocol error: x\nChrome log:\nlog"},
      {RenderError::chromium("DevToolsActivePort timeout"), "a\nb\n",
       "Chromium failed: DevToolsActivePort timeout\nChrome log:\na\nb"},
      {RenderError::cdp("x"), " \n\t\n ", "CDP protocol error: x"},
      {RenderError::cdp("x"), "", "CDP protocol error: x"},
      {RenderError::ffmpeg("y"), "log", "ffmpeg failed: y"},
      {RenderError::io("/q", tvrl_base::IoError{"short read", 0}), "log", "I/O on /q: short read"},
      // Unicode white space is trimmed too; a broken byte is shown, not dropped.
      {RenderError::cdp("x"), "\xE3\x80\x80" "a\xff\xC2\xA0", "CDP protocol error: x\nChrome log:\na\xEF\xBF\xBD"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const RenderError decorated = RenderError::with_chrome_log(c.error, c.tail);
    EXPECT_EQ(decorated.display(), c.text);
    // Compares the active alternative of the kind, so a decoration that turned one error kind into
    // another would fail here even if the text matched.
    EXPECT_EQ(decorated.kind().index(), c.error.kind().index());
  }
}

}  // namespace
}  // namespace tvrl_renderd::error
