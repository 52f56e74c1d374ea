// Decks whose theme names the common Office fonts convert with the
// metric-compatible fonts, not with a wider fallback. Uses the real office
// converter and PDFium.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>

#include "render_decks.hpp"
#include "render_fixtures.hpp"
#include "support/deck_builder.hpp"
#include "themed_deck.hpp"
#include "tvrl_pptx/geometry.hpp"
#include "tvrl_pptx/render.hpp"

namespace tvrl_pptx::render {
namespace {

using namespace std::chrono_literals;
using tvrl_pptx::testing::placeholder;
using tvrl_pptx::testing::themed_deck;
using tvrl_pptx::testing::ThemedSlide;

std::string themed_deck(const std::string& major, const std::string& minor) {
  return themed_deck(major, minor,
                     {{placeholder(2, "title", 457200, "+mj-lt", "Quarterly results at a glance") +
                           placeholder(3, "body", 2286000, "+mn-lt", "Revenue grew in every region"),
                       ""}});
}

bool has_font(const std::vector<std::string>& fonts, std::string_view family) {
  return std::any_of(fonts.begin(), fonts.end(), [&](const std::string& f) {
    return strip_subset_tag(f).find(family) != std::string_view::npos;
  });
}

TEST(OfficeFonts, ThemeFontsConvertWithMetricCompatibleFaces) {
  struct Case {
    const char* theme_font;
    const char* expected;
  };
  const Case cases[] = {{"Calibri", "Carlito"}, {"Cambria", "Caladea"}};
  auto dir = tvrl_base::TempDir::create("tvrl-office-fonts-");
  ASSERT_TRUE(dir);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.theme_font);
    const fs::path deck = dir->path() / (std::string(c.theme_font) + ".pptx");
    ASSERT_TRUE(tvrl_base::write_file_atomic(deck, themed_deck(c.theme_font, c.theme_font)));
    const fs::path out = dir->path() / c.theme_font;
    auto pdf = convert_to_pdf(render_decks::soffice(), deck, out, std::nullopt, 600s);
    ASSERT_TRUE(pdf) << pdf.error().display();
    auto report = pdf_fonts(*pdf, render_fixtures::pdfium_location());
    ASSERT_TRUE(report) << report.error().display();
    std::string names;
    for (const auto& f : report->fonts) names += f + "; ";
    EXPECT_TRUE(has_font(report->fonts, c.expected)) << names;
    EXPECT_FALSE(has_font(report->fonts, "DejaVu")) << names;
    EXPECT_EQ(report->pages.size(), 1u);
  }
}

// What the application's import does: the CJK fonts pack as the fonts folder.
// The pack adds to the system's fonts, so Office text keeps its metric-
// compatible faces; comments leave no marker; footers stay on the image.
TEST(OfficeFonts, AFontsFolderAddsToTheSystemFonts) {
  const fs::path pack = "/usr/share/fonts/opentype/noto";
  auto dir = tvrl_base::TempDir::create("tvrl-office-fonts-");
  ASSERT_TRUE(dir);
  const std::string hebrew = "\u05E9\u05DC\u05D5\u05DD \u05E2\u05D5\u05DC\u05DD";
  const std::vector<ThemedSlide> slides = {
      {placeholder(2, "title", 457200, "+mj-lt", "We\u2019re on track", " b=\"1\"") +
           placeholder(3, "body", 2286000, "+mn-lt", "Margins held"),
       ""},
      {placeholder(2, "title", 457200, "Aptos", "Aptos headline", " b=\"1\"") +
           placeholder(3, "body", 2286000, "Aptos", "Aptos body"),
       ""},
      {placeholder(2, "body", 2286000, "+mn-lt", hebrew), ""},
      {"", "Please fix the chart"},
      {placeholder(2, "title", 457200, "+mj-lt", "Agenda") + placeholder(3, "dt", 6000000, "+mn-lt", "1/1/2024") +
           placeholder(4, "ftr", 6000000, "+mn-lt", "Company confidential") +
           placeholder(5, "sldNum", 6000000, "+mn-lt", "5"),
       ""},
  };
  const fs::path deck = dir->path() / "office.pptx";
  ASSERT_TRUE(tvrl_base::write_file_atomic(deck, themed_deck("Calibri Light", "Calibri", slides)));
  Stage1Options options;
  options.soffice = render_decks::soffice();
  options.fonts_dir = pack;
  options.pdfium_location = render_fixtures::pdfium_location();
  options.timeout = 120s;
  const fs::path out = dir->path() / "source";
  auto run = run_stage1(deck, out, options);
  ASSERT_TRUE(run) << run.error().display();
  std::string names;
  for (const auto& f : run->pdf_fonts) names += f + "; ";

  // Calibri Light bold is set in Carlito Bold, Aptos in Liberation Sans; no
  // Latin text or apostrophe falls back to the pack's CJK face.
  EXPECT_TRUE(has_font(run->pdf_fonts, "Carlito-Bold")) << names;
  EXPECT_TRUE(has_font(run->pdf_fonts, "LiberationSans-Bold")) << names;
  EXPECT_TRUE(run->cjk_fonts.empty()) << names;
  EXPECT_FALSE(run->cjk_font_present);

  // The Hebrew line: drawn by an installed font, or a warning names its slide.
  auto coverage = FontCoverage::load(pack);
  ASSERT_TRUE(coverage) << coverage.error();
  std::vector<RenderWarning> slide3;
  for (const auto& w : run->warnings) {
    if (w.slide == std::optional<std::uint32_t>(3)) slide3.push_back(w);
  }
  if (coverage->covers(U'\u05E9')) {
    EXPECT_TRUE(run->warnings.empty()) << run->warnings.front().message;
  } else {
    ASSERT_EQ(slide3.size(), 1u);
    EXPECT_NE(slide3[0].message.find("Hebrew text"), std::string::npos) << slide3[0].message;
  }

  // The slide that holds only a comment is blank: no marker is drawn.
  auto blank = render_fixtures::read_png(out / "slides_png" / "slide_004.png");
  ASSERT_TRUE(blank);
  std::uint64_t ink = 0;
  for (std::uint32_t y = 0; y < blank->height; ++y) {
    for (std::uint32_t x = 0; x < blank->width; ++x) {
      const unsigned char* px = blank->at(x, y);
      if (px[0] + px[1] + px[2] < 3 * 250) ++ink;
    }
  }
  EXPECT_EQ(ink, 0u);

  // Footer, date and slide number stay in the stored model and on the image;
  // the narration's view of the deck leaves them out.
  auto model = geometry::extract_geometry(deck);
  ASSERT_TRUE(model) << model.error().display();
  std::vector<std::string> roles;
  for (const auto& e : model->slides[4].elements) roles.push_back(e.placeholder.value_or(""));
  EXPECT_EQ(roles, (std::vector<std::string>{"title", "date", "footer", "slide_number"}));
  const auto spoken = geometry::without_furniture(*model);
  ASSERT_EQ(spoken.slides[4].elements.size(), 1u);
  EXPECT_EQ(spoken.slides[4].elements[0].text, "Agenda");
  auto footer = render_fixtures::read_png(out / "slides_png" / "slide_005.png");
  ASSERT_TRUE(footer);
  std::uint64_t footer_ink = 0;
  for (std::uint32_t y = footer->height * 7 / 8; y < footer->height; ++y) {
    for (std::uint32_t x = 0; x < footer->width; ++x) {
      const unsigned char* px = footer->at(x, y);
      if (px[0] + px[1] + px[2] < 3 * 128) ++footer_ink;
    }
  }
  EXPECT_GT(footer_ink, 0u);
}

}  // namespace
}  // namespace tvrl_pptx::render
