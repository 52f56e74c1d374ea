// A complete deck for the office converter, written entry by entry: master,
// layout, theme whose fonts the slides' runs can take, and slides.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "support/deck_builder.hpp"

namespace tvrl_pptx::testing {

// Puts the two faces into the major and minor font slots, which +mj-lt and +mn-lt refer to. Both
// strings go into the markup as they are, so they must already be valid inside an XML attribute.
inline std::string theme(const std::string& major, const std::string& minor) {
  std::string colors;
  for (const char* n : {"dk1", "lt1", "dk2", "lt2", "accent1", "accent2", "accent3", "accent4", "accent5",
                        "accent6", "hlink", "folHlink"}) {
    // The names lt1 and lt2 get white and the other ten slots one dark blue, so the master's
    // mapping of bg1 to lt1 and tx1 to dk1 gives dark text on a light ground.
    const bool light = std::string_view(n).substr(0, 2) == "lt";
    colors += std::string("<a:") + n + "><a:srgbClr val=\"" + (light ? "FFFFFF" : "1F497D") + "\"/></a:" + n + ">";
  }
  auto font = [](const std::string& face) {
    return "<a:latin typeface=\"" + face + "\"/><a:ea typeface=\"\"/><a:cs typeface=\"\"/>";
  };
  // phClr stands for the colour of whichever shape refers to the style, so these fills bring no
  // colour of their own.
  const std::string fill = "<a:solidFill><a:schemeClr val=\"phClr\"/></a:solidFill>";
  // The width is in EMU, 12700 to the point, so 9525 is 0.75 point.
  const std::string line = "<a:ln w=\"9525\">" + fill + "</a:ln>";
  // The fill, line, effect and background lists hold three entries each, the least the schema
  // accepts; dropping one makes the theme invalid.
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

// The id must differ from the other shapes of the slide and from 1, which the group in tree_start
// uses. Shapes are 1143000 EMU high, so closer y values overlap. Text and face are inserted
// unescaped, and a face of +mj-lt or +mn-lt defers to the theme. run_attrs follows the sz
// attribute directly and so has to begin with a space.
inline std::string placeholder(int id, const char* type, long long y, const std::string& face, const std::string& text,
                        const std::string& run_attrs = "") {
  return "<p:sp><p:nvSpPr><p:cNvPr id=\"" + std::to_string(id) + "\" name=\"" + type +
         "\"/><p:cNvSpPr/><p:nvPr><p:ph type=\"" + type + "\"/></p:nvPr></p:nvSpPr><p:spPr><a:xfrm><a:off x=\"457200\" y=\"" +
         std::to_string(y) + "\"/><a:ext cx=\"8229600\" cy=\"1143000\"/></a:xfrm></p:spPr><p:txBody><a:bodyPr/>"
         "<a:p><a:r><a:rPr lang=\"en-US\" sz=\"3200\"" + run_attrs + "><a:latin typeface=\"" + face +
         "\"/></a:rPr><a:t>" + text +
         "</a:t></a:r></a:p></p:txBody></p:sp>";
}

// One slide as themed_deck takes it. Its place in the vector, counted from 1, gives the part name,
// the slide id and the relationship id.
struct ThemedSlide {
  std::string shapes;   // children of p:spTree after the group properties
  std::string comment;  // text of one reviewer comment, empty for none
  // Ids used here must avoid rId1, the layout, and rId2 when the slide has a comment.
  std::string rels{};   // further Relationship elements of the slide
};

// What a deck holds beyond its slides, master, layout and theme.
struct DeckExtras {
  // Needed for added parts that the xml and rels defaults do not describe correctly, such as
  // images.
  std::string content_types{};       // further Default and Override elements
  std::string presentation_tail{};   // children of p:presentation after p:notesSz
  // Ids must avoid rId1, rId3, rId4 and those from rId11 upwards, which go to the slides.
  std::string presentation_rels{};   // further Relationship elements of the presentation
  // Entry names have no leading slash, unlike the PartName values in content_types.
  std::vector<std::pair<std::string, std::string>> parts{};  // further entries: name, bytes
};

// A complete deck: master, layout and theme; title and body runs take their
// fonts from the theme (+mj-lt, +mn-lt) unless a slide names its own.
inline std::string themed_deck(const std::string& major, const std::string& minor,
                               const std::vector<ThemedSlide>& slides, const DeckExtras& extras = {}) {
  // Leaves p:cSld and p:spTree open; master, layout and slide each append their shapes, if any,
  // and close both.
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
  // The slide list and its relationships grow together in the loop below, because each entry finds
  // its part through the shared r:id.
  std::string ids;
  std::string slide_rels;
  for (std::size_t i = 1; i <= slides.size(); ++i) {
    const std::string n = std::to_string(i);
    types += "<Override PartName=\"/ppt/slides/slide" + n + ".xml\" ContentType=\"" + office + "slide+xml\"/>";
    // Must stay the same condition as the one that writes the comment part further down, or the
    // type list and the package entries disagree.
    if (!slides[i - 1].comment.empty()) {
      types += "<Override PartName=\"/ppt/comments/comment" + n + ".xml\" ContentType=\"" + office + "comments+xml\"/>";
    }
    // The first slide gets id 256, the lowest the format permits, and rId11. The offset of ten
    // keeps the low relationship ids free for master, theme and comment authors.
    ids += "<p:sldId id=\"" + std::to_string(255 + i) + "\" r:id=\"rId" + std::to_string(10 + i) + "\"/>";
    slide_rels += rel("rId" + std::to_string(10 + i), "slide", "slides/slide" + n + ".xml");
  }
  ZipBuilder z;
  z.add("[Content_Types].xml", types + extras.content_types + "</Types>");
  z.add("_rels/.rels", rels(rel("rId1", "officeDocument", "ppt/presentation.xml")));
  // The order of these children is fixed by the schema, so the tail can hold only what may follow
  // p:notesSz. The slide size is in EMU at 914400 to the inch: 10 by 7.5 inches.
  z.add("ppt/presentation.xml",
        "<p:presentation " + ns() +
            "><p:sldMasterIdLst><p:sldMasterId id=\"2147483648\" r:id=\"rId1\"/></p:sldMasterIdLst>"
            "<p:sldIdLst>" + ids + "</p:sldIdLst>"
            "<p:sldSz cx=\"9144000\" cy=\"6858000\"/><p:notesSz cx=\"6858000\" cy=\"9144000\"/>" +
            extras.presentation_tail + "</p:presentation>");
  z.add("ppt/_rels/presentation.xml.rels",
        rels(rel("rId1", "slideMaster", "slideMasters/slideMaster1.xml") + rel("rId3", "theme", "theme/theme1.xml") +
             rel("rId4", "commentAuthors", "commentAuthors.xml") + slide_rels + extras.presentation_rels));
  z.add("ppt/theme/theme1.xml", theme(major, minor));
  // Author 0 is the one that the slide comments below name in authorId.
  z.add("ppt/commentAuthors.xml", "<p:cmAuthorLst " + ns() +
                                      "><p:cmAuthor id=\"0\" name=\"Reviewer\" initials=\"R\" lastIdx=\"1\" "
                                      "clrIdx=\"0\"/></p:cmAuthorLst>");
  // The layout id 2147483649 has to differ from the master id 2147483648 in the presentation, as
  // both share one number range. The text styles send titles to the major theme font and body text
  // to the minor one.
  z.add("ppt/slideMasters/slideMaster1.xml",
        "<p:sldMaster " + ns() + ">" + tree_start + "</p:spTree></p:cSld>"
        "<p:clrMap bg1=\"lt1\" tx1=\"dk1\" bg2=\"lt2\" tx2=\"dk2\" accent1=\"accent1\" accent2=\"accent2\" "
        "accent3=\"accent3\" accent4=\"accent4\" accent5=\"accent5\" accent6=\"accent6\" hlink=\"hlink\" "
        "folHlink=\"folHlink\"/><p:sldLayoutIdLst><p:sldLayoutId id=\"2147483649\" r:id=\"rId1\"/></p:sldLayoutIdLst>"
        "<p:txStyles><p:titleStyle><a:lvl1pPr><a:defRPr sz=\"4400\"><a:latin typeface=\"+mj-lt\"/></a:defRPr>"
        "</a:lvl1pPr></p:titleStyle><p:bodyStyle><a:lvl1pPr><a:defRPr sz=\"3200\"><a:latin typeface=\"+mn-lt\"/>"
        "</a:defRPr></a:lvl1pPr></p:bodyStyle></p:txStyles></p:sldMaster>");
  // Targets are relative to the folder of the part that owns the relationships, hence the step up
  // before each folder name.
  z.add("ppt/slideMasters/_rels/slideMaster1.xml.rels",
        rels(rel("rId1", "slideLayout", "../slideLayouts/slideLayout1.xml") + rel("rId2", "theme", "../theme/theme1.xml")));
  z.add("ppt/slideLayouts/slideLayout1.xml",
        "<p:sldLayout " + ns() + " type=\"title\">" + tree_start + "</p:spTree></p:cSld></p:sldLayout>");
  // Master and layout point at each other: the master lists the layout, and the layout names its
  // master here.
  z.add("ppt/slideLayouts/_rels/slideLayout1.xml.rels",
        rels(rel("rId1", "slideMaster", "../slideMasters/slideMaster1.xml")));
  for (std::size_t i = 1; i <= slides.size(); ++i) {
    const std::string n = std::to_string(i);
    const ThemedSlide& slide = slides[i - 1];
    z.add("ppt/slides/slide" + n + ".xml",
          "<p:sld " + ns() + ">" + tree_start + slide.shapes + "</p:spTree></p:cSld></p:sld>");
    // Every slide uses the single layout and reaches the master and theme through it.
    std::string links = rel("rId1", "slideLayout", "../slideLayouts/slideLayout1.xml") + slide.rels;
    if (!slide.comment.empty()) {
      links += rel("rId2", "comments", "../comments/comment" + n + ".xml");
      z.add("ppt/comments/comment" + n + ".xml",
            "<p:cmLst " + ns() + "><p:cm authorId=\"0\" dt=\"2024-01-01T10:00:00.000\" idx=\"1\">"
            "<p:pos x=\"10\" y=\"10\"/><p:text>" + slide.comment + "</p:text></p:cm></p:cmLst>");
    }
    z.add("ppt/slides/_rels/slide" + n + ".xml.rels", rels(links));
  }
  for (const auto& [name, bytes] : extras.parts) z.add(name, bytes);
  return z.bytes();
}

}  // namespace tvrl_pptx::testing
