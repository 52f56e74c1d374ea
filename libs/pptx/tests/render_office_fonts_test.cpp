// Decks whose theme names the common Office fonts convert with the
// metric-compatible fonts, not with a wider fallback. Uses the real office
// converter and PDFium.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>

#include "render_decks.hpp"
#include "render_fixtures.hpp"
#include "support/deck_builder.hpp"
#include "tvrl_pptx/geometry.hpp"
#include "tvrl_pptx/render.hpp"

namespace tvrl_pptx::render {
namespace {

using namespace std::chrono_literals;
using tvrl_pptx::testing::ns;
using tvrl_pptx::testing::rel;
using tvrl_pptx::testing::rels;
using tvrl_pptx::testing::ZipBuilder;

std::string theme(const std::string& major, const std::string& minor) {
  std::string colors;
  for (const char* n : {"dk1", "lt1", "dk2", "lt2", "accent1", "accent2", "accent3", "accent4", "accent5",
                        "accent6", "hlink", "folHlink"}) {
    const bool light = std::string_view(n).substr(0, 2) == "lt";
    colors += std::string("<a:") + n + "><a:srgbClr val=\"" + (light ? "FFFFFF" : "1F497D") + "\"/></a:" + n + ">";
  }
  auto font = [](const std::string& face) {
    return "<a:latin typeface=\"" + face + "\"/><a:ea typeface=\"\"/><a:cs typeface=\"\"/>";
  };
  const std::string fill = "<a:solidFill><a:schemeClr val=\"phClr\"/></a:solidFill>";
  const std::string line = "<a:ln w=\"9525\">" + fill + "</a:ln>";
  return "<a:theme xmlns:a=\"http://schemas.openxmlformats.org/drawingml/2006/main\" name=\"T\">"
         "<a:themeElements><a:clrScheme name=\"T\">" + colors + "</a:clrScheme>"
         "<a:fontScheme name=\"T\"><a:majorFont>" + font(major) + "</a:majorFont><a:minorFont>" + font(minor) +
         "</a:minorFont></a:fontScheme>"
         "<a:fmtScheme name=\"T\"><a:fillStyleLst>" + fill + fill + fill + "</a:fillStyleLst>"
         "<a:lnStyleLst>" + line + line + line + "</a:lnStyleLst>"
         "<a:effectStyleLst><a:effectStyle><a:effectLst/></a:effectStyle><a:effectStyle><a:effectLst/>"
         "</a:effectStyle><a:effectStyle><a:effectLst/></a:effectStyle></a:effectStyleLst>"
         "<a:bgFillStyleLst>" + fill + fill + fill + "</a:bgFillStyleLst></a:fmtScheme>"
         "</a:themeElements></a:theme>";
}

std::string placeholder(int id, const char* type, long long y, const std::string& face, const std::string& text,
                        const std::string& run_attrs = "") {
  return "<p:sp><p:nvSpPr><p:cNvPr id=\"" + std::to_string(id) + "\" name=\"" + type +
         "\"/><p:cNvSpPr/><p:nvPr><p:ph type=\"" + type + "\"/></p:nvPr></p:nvSpPr><p:spPr><a:xfrm><a:off x=\"457200\" y=\"" +
         std::to_string(y) + "\"/><a:ext cx=\"8229600\" cy=\"1143000\"/></a:xfrm></p:spPr><p:txBody><a:bodyPr/>"
         "<a:p><a:r><a:rPr lang=\"en-US\" sz=\"3200\"" + run_attrs + "><a:latin typeface=\"" + face +
         "\"/></a:rPr><a:t>" + text +
         "</a:t></a:r></a:p></p:txBody></p:sp>";
}

struct ThemedSlide {
  std::string shapes;   // children of p:spTree after the group properties
  std::string comment;  // text of one reviewer comment, empty for none
};

// A complete deck: master, layout and theme; title and body runs take their
// fonts from the theme (+mj-lt, +mn-lt) unless a slide names its own.
std::string themed_deck(const std::string& major, const std::string& minor, const std::vector<ThemedSlide>& slides) {
  const std::string tree_start = "<p:cSld><p:spTree><p:nvGrpSpPr><p:cNvPr id=\"1\" name=\"\"/><p:cNvGrpSpPr/>"
                                 "<p:nvPr/></p:nvGrpSpPr><p:grpSpPr/>";
  const std::string office = "application/vnd.openxmlformats-officedocument.presentationml.";
  std::string types =
      "<Types xmlns=\"http://schemas.openxmlformats.org/package/2006/content-types\">"
      "<Default Extension=\"rels\" ContentType=\"application/vnd.openxmlformats-package.relationships+xml\"/>"
      "<Default Extension=\"xml\" ContentType=\"application/xml\"/>"
      "<Override PartName=\"/ppt/presentation.xml\" ContentType=\"" + office + "presentation.main+xml\"/>"
      "<Override PartName=\"/ppt/slideMasters/slideMaster1.xml\" ContentType=\"" + office + "slideMaster+xml\"/>"
      "<Override PartName=\"/ppt/slideLayouts/slideLayout1.xml\" ContentType=\"" + office + "slideLayout+xml\"/>"
      "<Override PartName=\"/ppt/commentAuthors.xml\" ContentType=\"" + office + "commentAuthors+xml\"/>"
      "<Override PartName=\"/ppt/theme/theme1.xml\" "
      "ContentType=\"application/vnd.openxmlformats-officedocument.theme+xml\"/>";
  std::string ids;
  std::string slide_rels;
  for (std::size_t i = 1; i <= slides.size(); ++i) {
    const std::string n = std::to_string(i);
    types += "<Override PartName=\"/ppt/slides/slide" + n + ".xml\" ContentType=\"" + office + "slide+xml\"/>";
    if (!slides[i - 1].comment.empty()) {
      types += "<Override PartName=\"/ppt/comments/comment" + n + ".xml\" ContentType=\"" + office + "comments+xml\"/>";
    }
    ids += "<p:sldId id=\"" + std::to_string(255 + i) + "\" r:id=\"rId" + std::to_string(10 + i) + "\"/>";
    slide_rels += rel("rId" + std::to_string(10 + i), "slide", "slides/slide" + n + ".xml");
  }
  ZipBuilder z;
  z.add("[Content_Types].xml", types + "</Types>");
  z.add("_rels/.rels", rels(rel("rId1", "officeDocument", "ppt/presentation.xml")));
  z.add("ppt/presentation.xml",
        "<p:presentation " + ns() +
            "><p:sldMasterIdLst><p:sldMasterId id=\"2147483648\" r:id=\"rId1\"/></p:sldMasterIdLst>"
            "<p:sldIdLst>" + ids + "</p:sldIdLst>"
            "<p:sldSz cx=\"9144000\" cy=\"6858000\"/><p:notesSz cx=\"6858000\" cy=\"9144000\"/></p:presentation>");
  z.add("ppt/_rels/presentation.xml.rels",
        rels(rel("rId1", "slideMaster", "slideMasters/slideMaster1.xml") + rel("rId3", "theme", "theme/theme1.xml") +
             rel("rId4", "commentAuthors", "commentAuthors.xml") + slide_rels));
  z.add("ppt/theme/theme1.xml", theme(major, minor));
  z.add("ppt/commentAuthors.xml", "<p:cmAuthorLst " + ns() +
                                      "><p:cmAuthor id=\"0\" name=\"Reviewer\" initials=\"R\" lastIdx=\"1\" "
                                      "clrIdx=\"0\"/></p:cmAuthorLst>");
  z.add("ppt/slideMasters/slideMaster1.xml",
        "<p:sldMaster " + ns() + ">" + tree_start + "</p:spTree></p:cSld>"
        "<p:clrMap bg1=\"lt1\" tx1=\"dk1\" bg2=\"lt2\" tx2=\"dk2\" accent1=\"accent1\" accent2=\"accent2\" "
        "accent3=\"accent3\" accent4=\"accent4\" accent5=\"accent5\" accent6=\"accent6\" hlink=\"hlink\" "
        "folHlink=\"folHlink\"/><p:sldLayoutIdLst><p:sldLayoutId id=\"2147483649\" r:id=\"rId1\"/></p:sldLayoutIdLst>"
        "<p:txStyles><p:titleStyle><a:lvl1pPr><a:defRPr sz=\"4400\"><a:latin typeface=\"+mj-lt\"/></a:defRPr>"
        "</a:lvl1pPr></p:titleStyle><p:bodyStyle><a:lvl1pPr><a:defRPr sz=\"3200\"><a:latin typeface=\"+mn-lt\"/>"
        "</a:defRPr></a:lvl1pPr></p:bodyStyle></p:txStyles></p:sldMaster>");
  z.add("ppt/slideMasters/_rels/slideMaster1.xml.rels",
        rels(rel("rId1", "slideLayout", "../slideLayouts/slideLayout1.xml") + rel("rId2", "theme", "../theme/theme1.xml")));
  z.add("ppt/slideLayouts/slideLayout1.xml",
        "<p:sldLayout " + ns() + " type=\"title\">" + tree_start + "</p:spTree></p:cSld></p:sldLayout>");
  z.add("ppt/slideLayouts/_rels/slideLayout1.xml.rels",
        rels(rel("rId1", "slideMaster", "../slideMasters/slideMaster1.xml")));
  for (std::size_t i = 1; i <= slides.size(); ++i) {
    const std::string n = std::to_string(i);
    const ThemedSlide& slide = slides[i - 1];
    z.add("ppt/slides/slide" + n + ".xml",
          "<p:sld " + ns() + ">" + tree_start + slide.shapes + "</p:spTree></p:cSld></p:sld>");
    std::string links = rel("rId1", "slideLayout", "../slideLayouts/slideLayout1.xml");
    if (!slide.comment.empty()) {
      links += rel("rId2", "comments", "../comments/comment" + n + ".xml");
      z.add("ppt/comments/comment" + n + ".xml",
            "<p:cmLst " + ns() + "><p:cm authorId=\"0\" dt=\"2024-01-01T10:00:00.000\" idx=\"1\">"
            "<p:pos x=\"10\" y=\"10\"/><p:text>" + slide.comment + "</p:text></p:cm></p:cmLst>");
    }
    z.add("ppt/slides/_rels/slide" + n + ".xml.rels", rels(links));
  }
  return z.bytes();
}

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
