// A process whose first PDFium load fails keeps that failure.
#include <gtest/gtest.h>

#include "render_fixtures.hpp"
#include "support/deck_builder.hpp"
#include "tvrl_pptx/render.hpp"

namespace tvrl_pptx::render {
namespace {

TEST(PdfiumLoad, FirstFailureStandsForTheProcess) {
  auto dir = tvrl_base::TempDir::create("tvrl-noload-");
  ASSERT_TRUE(dir);
  const fs::path bad = dir->path() / "libpdfium.so";
  ASSERT_TRUE(render_fixtures::write_text_file(bad, "not a library"));

  auto first = pdfium(bad);
  ASSERT_FALSE(first);
  const std::string text = first.error();
  EXPECT_EQ(text.rfind("cannot load PDFium library (Some(\"" + bad.string() + "\")): LoadLibraryError(\"", 0), 0u)
      << text;

  // A good location later changes nothing.
  auto again = pdfium(render_fixtures::pdfium_location());
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error(), text);

  render_fixtures::PdfBuilder b;
  b.page({960, 540, "", ""});
  const fs::path pdf = dir->path() / "in.pdf";
  ASSERT_TRUE(render_fixtures::write_text_file(pdf, b.build()));
  auto raster = rasterize(pdf, dir->path() / "png", 1920, 1080, render_fixtures::pdfium_location());
  ASSERT_FALSE(raster);
  EXPECT_EQ(raster.error().display(), "E104 pdfium: " + text);
  auto fonts = pdf_fonts(pdf, std::nullopt);
  ASSERT_FALSE(fonts);
  EXPECT_EQ(fonts.error().display(), "E104 pdfium: " + text);

  // Stage 1 stops after reading the deck, before the output folder exists.
  const fs::path pptx = dir->path() / "talk.pptx";
  testing::DeckBuilder deck;
  deck.slide({testing::shape(2, testing::xfrm(0, 0, 100, 100), "", "one"), "", "", "", "", ""});
  deck.write(pptx);
  Stage1Options options;
  options.soffice = "/bin/false";
  options.pdfium_location = render_fixtures::pdfium_location();
  const fs::path out = dir->path() / "source";
  auto stage1 = run_stage1(pptx, out, options);
  ASSERT_FALSE(stage1);
  EXPECT_EQ(stage1.error().display(), "E104 pdfium: " + text);
  EXPECT_FALSE(fs::exists(out));

  // A deck without slides is refused before PDFium or the converter is asked.
  const fs::path empty = dir->path() / "empty.pptx";
  testing::DeckBuilder().write(empty);
  auto none = run_stage1(empty, out, options);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().display(), "E101 corrupt or unsupported pptx: the deck has no slides");
  EXPECT_FALSE(fs::exists(out));
}

}  // namespace
}  // namespace tvrl_pptx::render
