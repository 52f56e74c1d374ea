// Slide XML without some shapes, and which shapes a deck's builds show or hide.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tvrl_pptx/geometry.hpp"
#include "tvrl_pptx/render.hpp"

namespace tvrl_pptx::render {
namespace {

// Every case wraps its shapes in the same head, tail and timing, so want names only what is left
// in the shape tree. The timing block goes even when no id is listed.
TEST(WithoutShapes, DropsTheShapesByIdAtAnyDepthAndTheTiming) {
  const std::string pic = R"(<p:pic><p:nvPicPr><p:cNvPr id="3" name="a &gt; b"/><p:cNvPicPr/></p:nvPicPr></p:pic>)";
  // Here the id is in single quotes and comes after the name, while the text spells out id="3".
  // Listing 4 drops the box, and listing 3 must leave it whole.
  const std::string box =
      R"(<p:sp><p:nvSpPr><p:cNvPr name='x' id='4'></p:cNvPr></p:nvSpPr><p:txBody><a:p><a:t>id="3"</a:t></a:p></p:txBody></p:sp>)";
  // The id 34 contains both 3 and 4, so a search for digits instead of whole ids would wrongly
  // drop this shape.
  const std::string keep = R"(<p:sp><p:nvSpPr><p:cNvPr id="34"/></p:nvSpPr></p:sp>)";
  const std::string group = R"(<p:grpSp><p:nvGrpSpPr><p:cNvPr id="7"/></p:nvGrpSpPr>)" + keep + "</p:grpSp>";
  const std::string nested = R"(<p:grpSp><p:nvGrpSpPr><p:cNvPr id="8"/></p:nvGrpSpPr>)" + pic + "</p:grpSp>";
  const std::string alt = R"(<mc:AlternateContent><mc:Choice Requires="p14"><p:sp><p:nvSpPr><p:cNvPr id="4"/></p:nvSpPr></p:sp></mc:Choice><mc:Fallback>)" +
                          keep + "</mc:Fallback></mc:AlternateContent>";
  // The commented-out p:sp opens no element, and id 1 belongs to the tree's own properties. Both
  // have to come through untouched, even when 1 is listed.
  const std::string head = R"(<?xml version="1.0"?><!-- <p:sp> --><p:sld><p:cSld><p:spTree><p:nvGrpSpPr><p:cNvPr id="1"/></p:nvGrpSpPr>)";
  const std::string tail = "</p:spTree></p:cSld>";
  const std::string timing = R"(<p:timing><p:tnLst><p:spTgt spid="3"/></p:tnLst></p:timing>)";
  struct Case {
    const char* name;
    std::string shapes;
    std::vector<std::uint32_t> spids;
    std::string want;
  } cases[] = {
      {"a picture and a text box by id, either quote", pic + keep + box, {3, 4}, keep},
      {"an id inside text is no id", box, {3}, box},
      {"a group with its members", group + pic, {7}, pic},
      {"a member inside a group", nested, {3}, R"(<p:grpSp><p:nvGrpSpPr><p:cNvPr id="8"/></p:nvGrpSpPr></p:grpSp>)"},
      {"a shape in an alternative", alt, {4},
       R"(<mc:AlternateContent><mc:Choice Requires="p14"></mc:Choice><mc:Fallback>)" + keep +
           "</mc:Fallback></mc:AlternateContent>"},
      {"nothing listed: only the timing goes", pic + box, {}, pic + box},
      {"the tree's own id is no shape", pic, {1}, pic},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(without_shapes(head + c.shapes + tail + timing + "</p:sld>", c.spids), head + c.want + tail + "</p:sld>");
  }
  // Text that is no XML, or breaks off, comes back as it was up to where it ends.
  EXPECT_EQ(without_shapes("plain text", {3}), "plain text");
  // The input ends inside the tag that carries a listed id. The shape has no end, so nothing is
  // cut.
  EXPECT_EQ(without_shapes("<p:sld><p:sp><p:nvSpPr><p:cNvPr id=\"3\"", {3}), "<p:sld><p:sp><p:nvSpPr><p:cNvPr id=\"3\"");
}

TEST(BuildShapes, EntrancesAndExitsOfBoxedElementsBySlide) {
  geometry::Deck deck;
  geometry::Slide one;
  one.slide = 1;
  geometry::Slide two;
  two.slide = 2;
  auto element = [](std::uint32_t spid, bool boxed) {
    geometry::Element e;
    e.spid = spid;
    if (boxed) e.bbox = geometry::Box{0.1, 0.1, 0.2, 0.2};
    return e;
  };
  two.elements = {element(3, true), element(4, true), element(5, false), element(6, true)};
  auto build = [](std::uint32_t spid, const char* cls) {
    animation::Build b;
    b.spid = spid;
    b.cls = cls;
    return b;
  };
  // Only 4 and 6 qualify. Shape 4 enters and exits but is listed once, 3 has only an emphasis, 5
  // has no box, and 9 matches no element of the slide.
  two.builds = {build(4, "entr"), build(3, "emph"), build(5, "entr"), build(6, "exit"), build(4, "exit"),
                build(9, "entr")};
  deck.slides = {one, two};
  // Slide 1 has no builds and gets no entry at all, not an entry with an empty list.
  EXPECT_EQ(build_shapes(deck), (std::vector<BaseSlide>{{2, {4, 6}}}));
}

}  // namespace
}  // namespace tvrl_pptx::render
