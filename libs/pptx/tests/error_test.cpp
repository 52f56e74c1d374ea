/*
 * Pins the exact display text of PptxError for each factory used here, and the way callers ask for
 * its kind. The factories store the details, display puts the code and message together, and is
 * and get look at the stored kind.
 */
#include "tvrl_pptx/error.hpp"

#include <gtest/gtest.h>

using tvrl_pptx::error::PptxError;

TEST(PptxError, DisplayTexts) {
  // Seconds are printed as a whole number, so 0.4 shows as 0.
  struct Case {
    PptxError error;
    const char* text;
  } cases[] = {
      {PptxError::corrupt("not a zip archive: bad"),
       "E101 corrupt or unsupported pptx: not a zip archive: bad"},
      {PptxError::conversion("exit 1"), "E101 conversion failed: exit 1"},
      {PptxError::page_count_mismatch(3, 4),
       "E101 page count mismatch: pdf has 3 pages, pptx has 4 slides"},
      {PptxError::timeout(120, 2), "E102 conversion timed out after 120 s (2 attempts)"},
      {PptxError::timeout(0.4, 1), "E102 conversion timed out after 0 s (1 attempts)"},
      {PptxError::pdfium("cannot load"), "E104 pdfium: cannot load"},
      {PptxError::io("/tmp/x.pptx", std::make_error_code(std::errc::no_such_file_or_directory)),
       "E701 io error at /tmp/x.pptx: No such file or directory"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.error.display(), c.text);
}

TEST(PptxError, KindQueries) {
  auto e = PptxError::timeout(120, 2);
  ASSERT_TRUE(e.is<tvrl_pptx::error::Timeout>());
  EXPECT_EQ(e.get<tvrl_pptx::error::Timeout>()->attempts, 2u);
  // Asking for a kind that the error does not hold gives null.
  EXPECT_EQ(e.get<tvrl_pptx::error::Corrupt>(), nullptr);
}
