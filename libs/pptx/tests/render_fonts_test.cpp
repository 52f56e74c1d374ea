#include <gtest/gtest.h>
#include <chrono>

#include "tvrl_pptx/render.hpp"

#include "render_fixtures.hpp"

namespace tvrl_pptx::render {
namespace {

using render_fixtures::PdfBuilder;

TEST(CjkFontName, JudgesByCharactersAndStems) {
  struct Case {
    const char* name;
    bool cjk;
  };
  const Case cases[] = {
      {"Noto Sans CJK JP", true},
      {"NotoSansCJKjp-Regular", true},
      {"Hiragino Kaku Gothic ProN W3", true},
      {"MS-Mincho", true},
      {"Arial Unicode MS", true},
      {"Source Han Sans SC", true},
      {"WenQuanYi Zen Hei", true},
      {"\xE5\xBE\xAE\xE8\xBD\xAF\xE9\x9B\x85\xE9\xBB\x91", true},  // 微软雅黑
      {"\xEF\xBC\xA1\xEF\xBD\x92\xEF\xBD\x89\xEF\xBD\x81\xEF\xBD\x8C", true},  // fullwidth "Arial"
      {"Arial", false},
      {"Calibri", false},
      {"Helvetica Neue", false},
      {"DejaVuSans", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_cjk_font_name(c.name), c.cjk) << c.name;
}

TEST(CjkFontName, StripsOnlyWellFormedSubsetTags) {
  struct Case {
    const char* in;
    const char* out;
  };
  const Case cases[] = {
      {"ABCDEF+Meiryo", "Meiryo"},
      {"ABCDEF+NotoSansCJKjp-Regular", "NotoSansCJKjp-Regular"},
      {"abcdef+Foo", "abcdef+Foo"},
      {"ABCDE+Foo", "ABCDE+Foo"},
      {"ABCDEFG+Foo", "ABCDEFG+Foo"},
      {"ABC1EF+Foo", "ABC1EF+Foo"},
      {"ABCDEF+", ""},
      {"Foo+ABCDEF+Bar", "Foo+ABCDEF+Bar"},
  };
  for (const auto& c : cases) EXPECT_EQ(strip_subset_tag(c.in), c.out) << c.in;
}

TEST(CjkCount, CountsTheTextRangesOnly) {
  // Hiragana, ideograph, Hangul, Extension B; fullwidth A and Latin are not counted.
  EXPECT_EQ(count_cjk(U"\u3042\u4E2D\uAC00\U00020000\uFF21a "), 4u);
  EXPECT_EQ(count_cjk(U"\u303F\u3100\u9FFF\uF900\uFAFF\U0002FA1F\U0002FA20"), 4u);
}

PdfFontReport report_of(std::vector<PageFonts> pages, std::vector<std::string> fonts,
                        std::vector<std::string> cjk_fonts) {
  PdfFontReport r;
  r.pages = std::move(pages);
  r.fonts = std::move(fonts);
  r.cjk_fonts = std::move(cjk_fonts);
  r.cjk_font_present = !r.cjk_fonts.empty();
  return r;
}

TEST(CjkWarnings, DeckAndSlideWarningsInOrder) {
  const std::string deck_msg = "deck has CJK text but the PDF uses no CJK font (fonts: Arial, DejaVuSans)";
  auto dropped = [](std::uint64_t rendered, std::uint64_t expected) {
    return "CJK glyphs dropped: " + std::to_string(rendered) + " CJK chars rendered, " + std::to_string(expected) +
           " expected from OOXML";
  };
  const std::string boxes = "CJK text drawn with non-CJK font(s) Arial, DejaVuSans (rendered as missing-glyph boxes)";

  // Without CJK text there is nothing to say, whatever the fonts.
  EXPECT_TRUE(cjk_warnings({0, 0}, report_of({{}, {}}, {"Arial"}, {})).empty());

  // No CJK font: the deck warning first, then per slide dropped before boxes.
  auto all = cjk_warnings({10, 0, 1, 10},
                          report_of({{{}, 4}, {{}, 0}, {{}, 0}, {{"Arial", "DejaVuSans"}, 5}},
                                    {"Arial", "DejaVuSans"}, {}));
  const std::vector<RenderWarning> want = {
      {"E103", std::nullopt, deck_msg},
      {"E103", 1, dropped(4, 10)},
      {"E103", 3, dropped(0, 1)},
      {"E103", 4, boxes},  // 5 of 10 rendered is not "fewer than half"
  };
  EXPECT_EQ(all, want);

  // A CJK font present: only the per-slide checks; a missing page counts as 0.
  auto present = cjk_warnings({2, 3}, report_of({{{}, 2}}, {"NotoSansCJKjp-Regular"}, {"NotoSansCJKjp-Regular"}));
  EXPECT_EQ(present, (std::vector<RenderWarning>{{"E103", 2, dropped(0, 3)}}));

  // A PDF without any font lists nothing in the deck warning.
  auto no_fonts = cjk_warnings({4}, report_of({{{}, 4}}, {}, {}));
  EXPECT_EQ(no_fonts, (std::vector<RenderWarning>{
                          {"E103", std::nullopt, "deck has CJK text but the PDF uses no CJK font (fonts: )"}}));
}

class PdfFontsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto dir = tvrl_base::TempDir::create("tvrl-fonts-");
    ASSERT_TRUE(dir);
    dir_.emplace(std::move(dir).value());
  }
  Result<PdfFontReport> audit(PdfBuilder& b) {
    const fs::path p = dir_->path() / "in.pdf";
    EXPECT_TRUE(render_fixtures::write_text_file(p, b.build()));
    return pdf_fonts(p, render_fixtures::pdfium_location());
  }
  std::optional<tvrl_base::TempDir> dir_;
};

TEST_F(PdfFontsTest, NamesCountsAndSubsetTags) {
  PdfBuilder b;
  const auto noto = b.font("ABCDEF+NotoSansCJKjp-Regular");
  const auto arial = b.font("Arial");
  const auto lower = b.font("abcdef+Foo");
  const auto short_tag = b.font("ABCDE+Foo");
  // Page 1: CJK in a CJK font, three CJK characters in Arial.
  b.page({960, 540, b.text(noto, "\u4E2D\u6587\u5B57", 20, 400) + b.text(arial, "ab\u65E5\u672C\u8A9E", 20, 300), ""});
  // Page 2: one stray CJK character in Arial; Latin in the other fonts.
  b.page({960, 540, b.text(arial, "x\u4E2D", 20, 400) + b.text(lower, "foo", 20, 300) + b.text(short_tag, "bar", 20, 200), ""});
  auto r = audit(b);
  ASSERT_TRUE(r) << r.error().display();
  EXPECT_EQ(r->fonts, (std::vector<std::string>{"ABCDE+Foo", "Arial", "NotoSansCJKjp-Regular", "abcdef+Foo"}));
  EXPECT_EQ(r->cjk_fonts, (std::vector<std::string>{"NotoSansCJKjp-Regular"}));
  EXPECT_TRUE(r->cjk_font_present);
  ASSERT_EQ(r->pages.size(), 2u);
  EXPECT_EQ(r->pages[0].cjk_chars, 6u);
  EXPECT_EQ(r->pages[0].non_cjk_fonts, (std::vector<std::string>{"Arial"}));
  EXPECT_EQ(r->pages[1].cjk_chars, 1u);
  EXPECT_TRUE(r->pages[1].non_cjk_fonts.empty());
}

TEST_F(PdfFontsTest, FormsAreEnteredToEightLevels) {
  // Text in 8 nested forms is attributed to its font; in 9 it is not, though
  // the page's text still counts it.
  auto nest = [](PdfBuilder& b, const std::string& innermost, int levels) {
    int inner = b.form(innermost);
    for (int i = 1; i < levels; ++i) inner = b.form("/Fm Do\n", PdfBuilder::xobject("Fm", inner));
    return inner;
  };
  PdfBuilder b;
  const auto eight = b.font("Eight Sans");
  const auto nine = b.font("Nine Sans");
  const int deep8 = nest(b, b.text(eight, "\u4E2D\u6587", 20, 400), 8);
  const int deep9 = nest(b, b.text(nine, "\u65E5\u672C", 20, 300), 9);
  b.page({960, 540, "/A Do\n/B Do\n", PdfBuilder::xobject("A", deep8) + " " + PdfBuilder::xobject("B", deep9)});
  auto r = audit(b);
  ASSERT_TRUE(r) << r.error().display();
  EXPECT_EQ(r->fonts, (std::vector<std::string>{"Eight Sans"}));
  ASSERT_EQ(r->pages.size(), 1u);
  EXPECT_EQ(r->pages[0].non_cjk_fonts, (std::vector<std::string>{"Eight Sans"}));
  EXPECT_EQ(r->pages[0].cjk_chars, 4u);
}

// One page of `objects` text objects side by side (180 to a row), alternating
// between a CJK and a Latin font, each drawing two ideographs and a letter.
PdfBuilder crowded_page(int objects) {
  PdfBuilder b;
  const auto noto = b.font("NotoSansCJKsc-Regular");
  const auto arial = b.font("Arial");
  std::string content;
  for (int i = 0; i < objects; ++i) {
    content += b.text(i % 2 == 0 ? noto : arial, "\u4E2D\u6587x", (i % 180) * 80, 3570 - (i / 180) * 30);
  }
  b.page({14400, 3600, content, ""});
  return b;
}

TEST_F(PdfFontsTest, APageOfManyTextObjectsIsCountedByFont) {
  PdfBuilder b = crowded_page(20000);
  auto r = audit(b);
  ASSERT_TRUE(r) << r.error().display();
  EXPECT_EQ(r->fonts, (std::vector<std::string>{"Arial", "NotoSansCJKsc-Regular"}));
  ASSERT_EQ(r->pages.size(), 1u);
  EXPECT_EQ(r->pages[0].cjk_chars, 40000u);
  EXPECT_EQ(r->pages[0].non_cjk_fonts, (std::vector<std::string>{"Arial"}));
}

TEST_F(PdfFontsTest, AStopDuringAPageEndsTheScan) {
  PdfBuilder b = crowded_page(20000);
  const fs::path p = dir_->path() / "crowded.pdf";
  ASSERT_TRUE(render_fixtures::write_text_file(p, b.build()));
  // Raised at the third check: the first is before the page, the later ones within it.
  int checks = 0;
  std::chrono::steady_clock::time_point raised;
  auto r = pdf_fonts(p, render_fixtures::pdfium_location(), [&] {
    if (++checks < 3) return false;
    if (checks == 3) raised = std::chrono::steady_clock::now();
    return true;
  });
  const auto ended = std::chrono::steady_clock::now();
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is<error::Stopped>()) << r.error().display();
  EXPECT_EQ(checks, 3);
  EXPECT_LT(ended - raised, std::chrono::seconds(2));
  // Not stopped, the same file is scanned to its end.
  EXPECT_TRUE(pdf_fonts(p, render_fixtures::pdfium_location(), [] { return false; }));
}

TEST_F(PdfFontsTest, PdfWithoutText) {
  PdfBuilder b;
  b.page({960, 540, "0 0 1 rg 0 0 10 10 re f\n", ""});
  b.page({720, 540, "", ""});
  auto r = audit(b);
  ASSERT_TRUE(r) << r.error().display();
  EXPECT_TRUE(r->fonts.empty());
  EXPECT_TRUE(r->cjk_fonts.empty());
  EXPECT_FALSE(r->cjk_font_present);
  ASSERT_EQ(r->pages.size(), 2u);
  for (const auto& page : r->pages) {
    EXPECT_EQ(page.cjk_chars, 0u);
    EXPECT_TRUE(page.non_cjk_fonts.empty());
  }
  const fs::path missing = dir_->path() / "none.pdf";
  auto gone = pdf_fonts(missing, render_fixtures::pdfium_location());
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().display(), "E101 conversion failed: cannot open " + missing.string() + ": FileError");
}

}  // namespace
}  // namespace tvrl_pptx::render
