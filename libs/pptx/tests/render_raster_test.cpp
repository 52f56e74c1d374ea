/*
 * Checks how PDF pages become slide images: first the arithmetic that centres a page on a canvas,
 * then the PNG files that rasterize writes and the errors it returns. The rasterize tests put
 * small PDFs in a temporary folder, render them on a 1920 x 1080 canvas and read the PNGs back to
 * compare single pixels. PDF points count up from the bottom left and pixels down from the top
 * left, so expected rows are flipped. The tests also pin down which files remain after success, a
 * broken page and a stop.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>

#include "render_fixtures.hpp"
#include "tvrl_pptx/render.hpp"

namespace tvrl_pptx::render {
namespace {

using render_fixtures::PdfBuilder;

// The expected sizes follow from one scale for both axes, the smaller of 1920 / pw and 1080 / ph,
// with the rest split into margins. For 720 x 540 that is min(2.67, 2) = 2, so the page is 1440 x
// 1080 and starts at (1920 - 1440) / 2 = 240. For 612 x 792 the width 834.5 becomes 835, and half
// of the remaining 1085 is cut down to 542.
TEST(FitPage, PlacesPagesOnTheCanvas) {
  struct Case {
    float pw, ph;
    Placement want;
  };
  const float nan = std::numeric_limits<float>::quiet_NaN();
  // A side that is zero, negative or NaN gives no usable scale, and the page then takes the whole
  // canvas. For 1000 x 1 the height 1.92 rounds to 2, which leaves (1080 - 2) / 2 = 539 above it.
  const Case cases[] = {
      {960, 540, {0, 0, 1920, 1080}},
      {720, 540, {240, 0, 1440, 1080}},
      {612, 792, {542, 0, 835, 1080}},
      {1000, 563, {1, 0, 1918, 1080}},   // 1918 wide stays, placed at 1
      {959.5f, 540, {0, 0, 1920, 1080}},  // 1919 wide is stretched to fill
      {1000, 1, {0, 539, 1920, 2}},
      {0, 540, {0, 0, 1920, 1080}},
      {-10, 540, {0, 0, 1920, 1080}},
      {960, nan, {0, 0, 1920, 1080}},
      {1, 100000, {959, 0, 1, 1080}},  // a sliver keeps at least one pixel
  };
  for (const auto& c : cases) {
    EXPECT_EQ(fit_page(c.pw, c.ph, 1920, 1080), c.want) << c.pw << " x " << c.ph;
  }
  // A canvas without area (never asked for) places the page nowhere instead of failing.
  EXPECT_EQ(fit_page(960, 540, 0, 1080), (Placement{0, 0, 0, 1080}));
}

// This program loads PDFium from the folder form of the location.
class RasterizeTest : public ::testing::Test {
 protected:
  // A fatal failure here makes GoogleTest skip the test body, so the tests can use dir_ without
  // checking it.
  void SetUp() override {
    auto dir = tvrl_base::TempDir::create("tvrl-raster-");
    ASSERT_TRUE(dir);
    dir_.emplace(std::move(dir).value());
  }
  // ASSERT_TRUE needs a function that returns void, so a failed write is recorded with EXPECT_TRUE
  // and the test goes on. Calls with the default name share one path.
  fs::path write_pdf(PdfBuilder& b, const std::string& name = "in.pdf") {
    const fs::path p = dir_->path() / name;
    EXPECT_TRUE(render_fixtures::write_text_file(p, b.build()));
    return p;
  }
  // Empty until SetUp fills it. GoogleTest makes a new fixture object for each test, so no folder
  // is shared between tests.
  std::optional<tvrl_base::TempDir> dir_;
};

TEST_F(RasterizeTest, WritesWholeCanvasRgbPngsWithWhiteMargins) {
  PdfBuilder b;
  // 16:9 page filled red; 4:3 page with a blue square in its lower left corner
  // and nothing elsewhere (transparent areas must come out white).
  b.page({960, 540, "1 0 0 rg 0 0 960 540 re f\n", ""});
  // At scale 2 and offset 240 this square covers columns 240 to 439 and rows 880 to 1079 of the
  // canvas.
  b.page({720, 540, "0 0 1 rg 0 0 100 100 re f\n", ""});
  const fs::path pdf = write_pdf(b);
  const fs::path out = dir_->path() / "png" / "nested";
  // An image of an earlier, longer run stays in place.
  fs::create_directories(out);
  ASSERT_TRUE(render_fixtures::write_text_file(out / "slide_009.png", "old"));

  auto pages = rasterize(pdf, out, 1920, 1080, render_fixtures::pdfium_folder());
  ASSERT_TRUE(pages) << pages.error().display();
  ASSERT_EQ(pages->size(), 2u);
  EXPECT_EQ((*pages)[0].png_path, out / "slide_001.png");
  EXPECT_EQ((*pages)[1].png_path, out / "slide_002.png");
  EXPECT_EQ((*pages)[0].page_width_pt, 960.0f);
  EXPECT_EQ((*pages)[1].page_width_pt, 720.0f);
  EXPECT_EQ((*pages)[1].page_height_pt, 540.0f);
  const PageRaster& second = (*pages)[1];
  EXPECT_EQ((Placement{second.x, second.y, second.width, second.height}), (Placement{240, 0, 1440, 1080}));
  EXPECT_TRUE(fs::exists(out / "slide_009.png"));

  auto red = render_fixtures::read_png(out / "slide_001.png");
  ASSERT_TRUE(red);
  EXPECT_EQ(red->width, 1920u);
  EXPECT_EQ(red->height, 1080u);
  EXPECT_EQ(red->color_type, 2);
  EXPECT_EQ(red->bit_depth, 8);
  EXPECT_EQ(red->interlace, 0);
  // Only IHDR, the image data (one or more IDAT) and IEND.
  std::vector<std::string> kinds = red->chunks;
  // Joins neighbouring equal names, so IHDR, IDAT, IDAT, IEND passes, while a metadata chunk or an
  // IDAT after another chunk would still show up in the list.
  kinds.erase(std::unique(kinds.begin(), kinds.end()), kinds.end());
  EXPECT_EQ(kinds, (std::vector<std::string>{"IHDR", "IDAT", "IEND"}));
  // Two opposite corners and the middle are enough here, because a 960 x 540 page at scale 2
  // leaves no margin.
  for (auto [x, y] : {std::pair{0u, 0u}, {1919u, 1079u}, {960u, 540u}}) {
    const unsigned char* px = red->at(x, y);
    EXPECT_EQ(px[0], 255) << x << "," << y;
    EXPECT_EQ(px[1], 0) << x << "," << y;
    EXPECT_EQ(px[2], 0) << x << "," << y;
  }

  auto blue = render_fixtures::read_png(out / "slide_002.png");
  ASSERT_TRUE(blue);
  ASSERT_EQ(blue->width, 1920u);
  auto rgb = [&](std::uint32_t x, std::uint32_t y) {
    const unsigned char* px = blue->at(x, y);
    return std::vector<int>{px[0], px[1], px[2]};
  };
  const std::vector<int> white{255, 255, 255};
  EXPECT_EQ(rgb(0, 540), white);      // left margin
  EXPECT_EQ(rgb(239, 1079), white);   // last margin column
  EXPECT_EQ(rgb(1919, 0), white);     // right margin
  EXPECT_EQ(rgb(960, 540), white);    // the page's empty area
  EXPECT_EQ(rgb(250, 1070), (std::vector<int>{0, 0, 255}));  // the square, bottom left of the page
  EXPECT_EQ(rgb(230, 1070), white);   // just left of the page
}

TEST_F(RasterizeTest, FormFieldsAreDrawnOverThePage) {
  // A text field whose appearance is a green box at (100,100)-(300,200) points.
  const fs::path pdf = dir_->path() / "form.pdf";
  // References follow the order of the list, counted from 1: 4 0 R is the field and 5 0 R its
  // appearance. The page has no content of its own, so green can come only from the field.
  ASSERT_TRUE(render_fixtures::write_text_file(
      pdf, render_fixtures::pdf_from_objects({
               "<< /Type /Catalog /Pages 2 0 R /AcroForm << /Fields [4 0 R] >> >>",
               "<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
               "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 960 540] /Annots [4 0 R] >>",
               "<< /Type /Annot /Subtype /Widget /FT /Tx /T (field) /F 4 /Rect [100 100 300 200]"
               " /AP << /N 5 0 R >> /P 3 0 R >>",
               "<< /Type /XObject /Subtype /Form /BBox [0 0 200 100] /Length @LEN@ >>\nstream\n"
               "0 1 0 rg 0 0 200 100 re f\nendstream",
           })));
  auto pages = rasterize(pdf, dir_->path() / "form", 1920, 1080, render_fixtures::pdfium_folder());
  ASSERT_TRUE(pages) << pages.error().display();
  auto png = render_fixtures::read_png(dir_->path() / "form" / "slide_001.png");
  ASSERT_TRUE(png);
  // At 2 pixels per point the box covers columns 200 to 599 and rows 680 to 879, and this is its
  // middle.
  const unsigned char* inside = png->at(400, 780);
  EXPECT_EQ((std::vector<int>{inside[0], inside[1], inside[2]}), (std::vector<int>{0, 255, 0}));
  const unsigned char* outside = png->at(100, 100);
  EXPECT_EQ((std::vector<int>{outside[0], outside[1], outside[2]}), (std::vector<int>{255, 255, 255}));
}

TEST_F(RasterizeTest, APageThatCannotBeLoadedEndsTheRun) {
  // Page 3 of 5 points to an object that does not exist.
  const fs::path pdf = dir_->path() / "broken.pdf";
  // The other four entries repeat one good page object, so the reported number must be the
  // position in the page list, not an object number.
  ASSERT_TRUE(render_fixtures::write_text_file(
      pdf, render_fixtures::pdf_from_objects({
               "<< /Type /Catalog /Pages 2 0 R >>",
               "<< /Type /Pages /Kids [3 0 R 3 0 R 99 0 R 3 0 R 3 0 R] /Count 5 >>",
               "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 960 540] >>",
           })));
  const fs::path out = dir_->path() / "broken";
  auto pages = rasterize(pdf, out, 1920, 1080, render_fixtures::pdfium_folder());
  ASSERT_FALSE(pages);
  EXPECT_EQ(pages.error().display(), "E104 pdfium: page 3: cannot load page");
  // Images finished before the failure stay, unlike after a stop. That page 4 has none, though it
  // could be loaded, shows that the run ends instead of skipping the broken page.
  EXPECT_TRUE(fs::exists(out / "slide_001.png"));
  EXPECT_TRUE(fs::exists(out / "slide_002.png"));
  EXPECT_FALSE(fs::exists(out / "slide_003.png"));
  EXPECT_FALSE(fs::exists(out / "slide_004.png"));
}

TEST_F(RasterizeTest, EmptyAndUnopenablePdfs) {
  // A PDF with no pages is a success with an empty list, and the output folder is created all the
  // same.
  PdfBuilder empty;
  const fs::path pdf = write_pdf(empty);
  const fs::path out = dir_->path() / "new";
  auto pages = rasterize(pdf, out, 1920, 1080, render_fixtures::pdfium_folder());
  ASSERT_TRUE(pages) << pages.error().display();
  EXPECT_TRUE(pages->empty());
  EXPECT_TRUE(fs::is_directory(out));
  EXPECT_TRUE(fs::is_empty(out));

  const fs::path missing = dir_->path() / "missing.pdf";
  auto gone = rasterize(missing, out, 1920, 1080, render_fixtures::pdfium_folder());
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().display(), "E101 conversion failed: cannot open " + missing.string() + ": FileError");

  const fs::path junk = dir_->path() / "junk.pdf";
  ASSERT_TRUE(render_fixtures::write_text_file(junk, "not a pdf at all"));
  auto bad = rasterize(junk, out, 1920, 1080, render_fixtures::pdfium_folder());
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().is<error::Conversion>()) << bad.error().display();
}

// A stop between pages removes the images this call wrote, and only those.
TEST_F(RasterizeTest, StopBetweenPagesLeavesNoImagesOfItsOwn) {
  PdfBuilder b;
  for (int i = 0; i < 3; ++i) b.page({960, 540, "1 0 0 rg 0 0 960 540 re f\n", ""});
  const fs::path pdf = write_pdf(b);
  struct Case {
    int stop_at_ask;  // the ask (from 1) that answers true
    std::vector<std::uint32_t> pages;
  };
  // The first case stops at the first ask, the second at the third ask of a three-page run, and
  // the last at the second ask when just pages 1 and 3 are wanted.
  const Case cases[] = {{1, {}}, {3, {}}, {2, {1, 3}}};
  for (const Case& c : cases) {
    const fs::path out =
        dir_->path() / ("stop-" + std::to_string(c.stop_at_ask) + "-" + std::to_string(c.pages.size()));
    fs::create_directories(out);
    ASSERT_TRUE(render_fixtures::write_text_file(out / "slide_009.png", "old"));
    int asks = 0;
    // Goes on answering true once the limit is reached, so a further ask would raise the count and
    // break the equality check on asks below.
    auto stopped = [&] { return ++asks >= c.stop_at_ask; };
    auto r = c.pages.empty()
                 ? rasterize(pdf, out, 1920, 1080, render_fixtures::pdfium_folder(), stopped)
                 : rasterize(pdf, out, 1920, 1080, render_fixtures::pdfium_folder(), c.pages, stopped);
    ASSERT_FALSE(r) << c.stop_at_ask;
    EXPECT_TRUE(r.error().is<error::Stopped>());
    EXPECT_EQ(r.error().display(), "E101 the import was stopped");
    EXPECT_EQ(asks, c.stop_at_ask);
    std::vector<std::string> left;
    for (const auto& e : fs::directory_iterator(out)) left.push_back(e.path().filename().string());
    EXPECT_EQ(left, std::vector<std::string>{"slide_009.png"}) << c.stop_at_ask;
  }
  // A check that never answers true changes nothing.
  auto whole = rasterize(pdf, dir_->path() / "whole", 1920, 1080, render_fixtures::pdfium_folder(),
                         [] { return false; });
  ASSERT_TRUE(whole) << whole.error().display();
  EXPECT_EQ(whole->size(), 3u);
}

TEST_F(RasterizeTest, UnwritableOutputFolderIsAnIoError) {
  PdfBuilder b;
  b.page({960, 540, "", ""});
  const fs::path pdf = write_pdf(b);
  // A regular file in place of the parent folder makes creating the subfolder fail even for root,
  // whom permission bits would not stop.
  const fs::path blocker = dir_->path() / "file";
  ASSERT_TRUE(render_fixtures::write_text_file(blocker, "x"));
  auto r = rasterize(pdf, blocker / "sub", 1920, 1080, render_fixtures::pdfium_folder());
  ASSERT_FALSE(r);
  // Compares the start of the message only, since the rest is the system's own text.
  EXPECT_EQ(r.error().display().rfind("E701 io error at " + (blocker / "sub").string() + ": ", 0), 0u)
      << r.error().display();
}

}  // namespace
}  // namespace tvrl_pptx::render
