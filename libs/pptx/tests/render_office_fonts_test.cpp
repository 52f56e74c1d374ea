// Decks whose theme names the common Office fonts convert with the
// metric-compatible fonts, not with a wider fallback. Uses the real office
// converter and PDFium.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>

#include "render_decks.hpp"
#include "render_fixtures.hpp"
#include "support/deck_builder.hpp"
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

std::string placeholder(int id, const char* type, long long y, const std::string& face, const std::string& text) {
  return "<p:sp><p:nvSpPr><p:cNvPr id=\"" + std::to_string(id) + "\" name=\"" + type +
         "\"/><p:cNvSpPr/><p:nvPr><p:ph type=\"" + type + "\"/></p:nvPr></p:nvSpPr><p:spPr><a:xfrm><a:off x=\"457200\" y=\"" +
         std::to_string(y) + "\"/><a:ext cx=\"8229600\" cy=\"1143000\"/></a:xfrm></p:spPr><p:txBody><a:bodyPr/>"
         "<a:p><a:r><a:rPr lang=\"en-US\" sz=\"3200\"><a:latin typeface=\"" + face + "\"/></a:rPr><a:t>" + text +
         "</a:t></a:r></a:p></p:txBody></p:sp>";
}

// A complete one-slide deck: master, layout and theme; the title and body
// runs take their fonts from the theme (+mj-lt, +mn-lt).
std::string themed_deck(const std::string& major, const std::string& minor) {
  const std::string tree_start = "<p:cSld><p:spTree><p:nvGrpSpPr><p:cNvPr id=\"1\" name=\"\"/><p:cNvGrpSpPr/>"
                                 "<p:nvPr/></p:nvGrpSpPr><p:grpSpPr/>";
  ZipBuilder z;
  z.add("[Content_Types].xml",
        "<Types xmlns=\"http://schemas.openxmlformats.org/package/2006/content-types\">"
        "<Default Extension=\"rels\" ContentType=\"application/vnd.openxmlformats-package.relationships+xml\"/>"
        "<Default Extension=\"xml\" ContentType=\"application/xml\"/>"
        "<Override PartName=\"/ppt/presentation.xml\" "
        "ContentType=\"application/vnd.openxmlformats-officedocument.presentationml.presentation.main+xml\"/>"
        "<Override PartName=\"/ppt/slideMasters/slideMaster1.xml\" "
        "ContentType=\"application/vnd.openxmlformats-officedocument.presentationml.slideMaster+xml\"/>"
        "<Override PartName=\"/ppt/slideLayouts/slideLayout1.xml\" "
        "ContentType=\"application/vnd.openxmlformats-officedocument.presentationml.slideLayout+xml\"/>"
        "<Override PartName=\"/ppt/slides/slide1.xml\" "
        "ContentType=\"application/vnd.openxmlformats-officedocument.presentationml.slide+xml\"/>"
        "<Override PartName=\"/ppt/theme/theme1.xml\" "
        "ContentType=\"application/vnd.openxmlformats-officedocument.theme+xml\"/>"
        "</Types>");
  z.add("_rels/.rels", rels(rel("rId1", "officeDocument", "ppt/presentation.xml")));
  z.add("ppt/presentation.xml",
        "<p:presentation " + ns() +
            "><p:sldMasterIdLst><p:sldMasterId id=\"2147483648\" r:id=\"rId1\"/></p:sldMasterIdLst>"
            "<p:sldIdLst><p:sldId id=\"256\" r:id=\"rId2\"/></p:sldIdLst>"
            "<p:sldSz cx=\"9144000\" cy=\"6858000\"/><p:notesSz cx=\"6858000\" cy=\"9144000\"/></p:presentation>");
  z.add("ppt/_rels/presentation.xml.rels",
        rels(rel("rId1", "slideMaster", "slideMasters/slideMaster1.xml") + rel("rId2", "slide", "slides/slide1.xml") +
             rel("rId3", "theme", "theme/theme1.xml")));
  z.add("ppt/theme/theme1.xml", theme(major, minor));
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
  z.add("ppt/slides/slide1.xml", "<p:sld " + ns() + ">" + tree_start +
                                     placeholder(2, "title", 457200, "+mj-lt", "Quarterly results at a glance") +
                                     placeholder(3, "body", 2286000, "+mn-lt", "Revenue grew in every region") +
                                     "</p:spTree></p:cSld></p:sld>");
  z.add("ppt/slides/_rels/slide1.xml.rels", rels(rel("rId1", "slideLayout", "../slideLayouts/slideLayout1.xml")));
  return z.bytes();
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

}  // namespace
}  // namespace tvrl_pptx::render
