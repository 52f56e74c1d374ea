/*
 * Tests how shapes get their place on a slide. Small XML fragments or hand-filled structs go into
 * the readers for transforms, ids and placeholders, into the box calculation with its group
 * transforms, and into the lookup that fills in a missing position from layout and master. Boxes
 * are left, top, width and height as fractions of the slide, rounded to four decimals. Most tests
 * are tables of cases, with the offending input printed on failure.
 */
#include "tvrl_pptx/shapes.hpp"

#include <gtest/gtest.h>

#include "support/deck_builder.hpp"

using namespace tvrl_pptx::geometry;
namespace xml = tvrl_pptx::xml;

namespace {
const SlideSize k43{9144000, 6858000};

// Wraps the fragment in a root that declares the prefixes, so the shapes under test are the
// children of the root. The tree is moved out of the temporary parse result.
xml::Tree parse_shape(const std::string& inner) {
  return std::move(tvrl_pptx::xml::parse("<p:spTree " + tvrl_pptx::testing::ns() + ">" + inner + "</p:spTree>")
                       .value());
}
}  // namespace

// The quarter turn in the first row swaps the sides about the centre (1000000, 500000), giving
// left 500000 and top -500000. The top is moved to 0 but the height stays 2000000 / 6858000 =
// 0.2916. Past the right edge the size is cut instead: left 0.8749 leaves a width of 0.1251.
TEST(ShapeBox, RotationClampAndRounding) {
  struct Case {
    Point off, ext;
    double rot;
    Box box;
  } cases[] = {
      {{0, 0}, {2000000, 1000000}, 90, {0.0547, 0, 0.1094, 0.2916}},
      {{8000000, 0}, {2000000, 1000000}, 0, {0.8749, 0, 0.1251, 0.1458}},
      {{-1000000, 0}, {2000000, 1000000}, 0, {0, 0, 0.2187, 0.1458}},
      {{10000000, 0}, {2000000, 1000000}, 0, {1, 0, 0, 0.1458}},
      {{0, 0}, {9144000, 6858000}, 0, {0, 0, 1, 1}},
      {{0, 0}, {9144000, 6858000}, 180, {0, 0, 1, 1}},
  };
  for (const auto& c : cases) {
    auto b = shape_box(c.off, c.ext, c.rot, GroupTransform{}, k43);
    ASSERT_TRUE(b);
    for (int i = 0; i < 4; ++i) EXPECT_NEAR((*b)[i], c.box[i], 1e-12) << c.off.x << " " << i;
  }
  // These values pass the largest double, about 1.8e308, once scaled or added, and the answer must
  // then be empty instead of a box with infinities.
  EXPECT_FALSE(shape_box({1e308, 0}, {1e308, 1}, 0, GroupTransform{2, 0, 1, 0}, k43));
}

// The scale is 2000000 / 4000000 = 0.5. The member's left edge becomes 1000000 + 2000000 * 0.5 =
// 2000000, or 0.2 of the slide, and its width 1000000, or 0.1.
TEST(ShapeBox, GroupChildExtentTwiceTheExtentHalvesMembers) {
  Xfrm g;
  g.off = Point{1000000, 1000000};
  g.ext = Point{2000000, 2000000};
  g.ch_off = Point{0, 0};
  g.ch_ext = Point{4000000, 4000000};
  GroupTransform m = member_transform(GroupTransform{}, g);
  auto b = shape_box({2000000, 0}, {2000000, 2000000}, 0, m, {10000000, 10000000});
  ASSERT_TRUE(b);
  EXPECT_EQ(*b, (Box{0.2, 0.1, 0.1, 0.1}));
  // A group with only an offset cannot define a scale, so its members keep the transform of the
  // enclosing group.
  Xfrm incomplete;
  incomplete.off = Point{5, 5};
  GroupTransform same = member_transform(m, incomplete);
  EXPECT_EQ(same.sx, m.sx);
  EXPECT_EQ(same.ox, m.ox);
}

TEST(ShapeXfrm, ReadsTransformsIdsAndPlaceholders) {
  // The first shape has a plus sign and spaces around numbers, which are accepted. The second has
  // an id one above the 32-bit maximum and an index that is no number. The third keeps its
  // transform in a p:xfrm directly under the frame.
  auto t = parse_shape(
      "<p:sp><p:nvSpPr><p:cNvPr id=\"+7\"/><p:nvPr><p:ph type=\"title\" idx=\" 3 \"/></p:nvPr></p:nvSpPr>"
      "<p:spPr><a:xfrm rot=\" 60000 \"><a:off x=\" 1e3 \" y=\"2\"/><a:ext cx=\"inf\" cy=\"1\"/></a:xfrm></p:spPr></p:sp>"
      "<p:sp><p:nvSpPr><p:cNvPr id=\"4294967296\"/><p:nvPr><p:ph idx=\"x\"/></p:nvPr></p:nvSpPr></p:sp>"
      "<p:graphicFrame><p:nvGraphicFramePr><p:cNvPr id=\"9\"/></p:nvGraphicFramePr>"
      "<p:xfrm><a:off x=\"1\" y=\"2\"/><a:ext cx=\"3\" cy=\"4\"/></p:xfrm></p:graphicFrame>");
  std::vector<xml::Node> kids;
  for (xml::Node c : t.root().children()) kids.push_back(c);
  Xfrm x = shape_xfrm(kids[0]);
  EXPECT_EQ(x.off, (Point{1000, 2}));
  EXPECT_FALSE(x.ext);  // infinite extent is rejected
  // Rotation is stored in 60000ths of a degree.
  EXPECT_DOUBLE_EQ(x.rot, 1.0);
  EXPECT_EQ(shape_spid(kids[0]), 7u);
  auto ph = placeholder_of(kids[0]);
  ASSERT_TRUE(ph);
  EXPECT_EQ(ph->type, "title");
  EXPECT_EQ(ph->idx, 3u);
  EXPECT_TRUE(ph->has_idx);

  EXPECT_EQ(shape_spid(kids[1]), std::nullopt);
  auto ph2 = placeholder_of(kids[1]);
  ASSERT_TRUE(ph2);
  // A placeholder without a type attribute counts as "obj", and an unreadable index counts as
  // absent.
  EXPECT_EQ(ph2->type, "obj");
  EXPECT_FALSE(ph2->has_idx);
  EXPECT_FALSE(placeholder_of(kids[2]));
  EXPECT_EQ(shape_xfrm(kids[2]).ext, (Point{3, 4}));
}

// Only x varies and y is a valid 0, so a rejected pair is due to x. Hexadecimal, nan and inf are
// listed because strtod alone would accept them.
TEST(ShapeXfrm, PairReadsRealsWithOneOptionalSign) {
  struct Case {
    const char* text;
    std::optional<double> x;
  } cases[] = {
      {"1e3", 1000}, {" +2 ", 2},       {"-0.5", -0.5},       {".5", 0.5},          {"5.", 5},
      {"+-5", {}},   {"-+5", {}},       {"++5", {}},          {"--5", {}},          {"0x10", {}},
      {"1e", {}},    {"", {}},          {"nan", {}},          {"-inf", {}},
  };
  for (const auto& c : cases) {
    auto t = parse_shape(std::string("<a:off x=\"") + c.text + "\" y=\"0\"/>");
    auto p = pair(t.root().child("a:off"), "x", "y");
    if (!c.x) {
      EXPECT_FALSE(p) << c.text;
      continue;
    }
    ASSERT_TRUE(p) << c.text;
    EXPECT_EQ(p->x, *c.x) << c.text;
  }
}

TEST(Placeholders, MatchingPasses) {
  // The x offset serves as a tag that tells which layout placeholder was matched. No layout entry
  // may use 0, which the table keeps for no match.
  auto info = [](std::string type, std::uint32_t idx, bool has_idx, double x) {
    PhInfo p;
    p.type = std::move(type);
    p.idx = idx;
    p.has_idx = has_idx;
    p.off = Point{x, 0};
    return p;
  };
  std::vector<PhInfo> layout = {info("body", 1, true, 1), info("title", 0, false, 2), info("body", 2, true, 3),
                                info("pic", 5, true, 4)};
  struct Case {
    PhInfo shape;
    double matched_x;  // 0: none
  } cases[] = {
      {info("ctrTitle", 0, false, 0), 2},  // pass 1: ctrTitle counts as title
      {info("body", 2, true, 0), 3},       // pass 1 by index and type
      {info("obj", 5, true, 0), 4},        // pass 2: index alone
      {info("body", 9, true, 0), 1},       // pass 3: type
      {info("dt", 9, false, 0), 0},
  };
  // For body with index 2 the tag must be 3: a match on type alone would stop at the first body
  // and give 1. Index 9 exists nowhere, so that row does fall back to the first body.
  for (const auto& c : cases) {
    auto m = match_layout(layout, c.shape);
    if (c.matched_x == 0) {
      EXPECT_FALSE(m) << c.shape.type;
    } else {
      ASSERT_TRUE(m) << c.shape.type;
      EXPECT_EQ(m->off->x, c.matched_x) << c.shape.type;
    }
  }
}

TEST(Placeholders, InheritanceTakesLayoutThenMasterPerField) {
  PhInfo shape;
  shape.type = "title";
  PhInfo layout_title;
  layout_title.type = "title";
  layout_title.off = Point{914400, 685800};
  PhInfo master_title;
  master_title.type = "title";
  master_title.off = Point{0, 0};
  master_title.ext = Point{4572000, 3429000};
  // The layout has an offset but no extent, so the offset comes from it (914400 / 9144000 = 0.1)
  // and the extent from the master (4572000 / 9144000 = 0.5). Without the master no extent is
  // found and there is no box.
  auto b = inherited_box(shape, {layout_title}, {master_title}, k43);
  ASSERT_TRUE(b);
  EXPECT_EQ(*b, (Box{0.1, 0.1, 0.5, 0.5}));
  EXPECT_FALSE(inherited_box(shape, {layout_title}, {}, k43));
  // A ctrTitle with no layout match looks up "title" on the master.
  shape.type = "ctrTitle";
  EXPECT_EQ(inherited_box(shape, {}, {master_title}, k43), (Box{0, 0, 0.5, 0.5}));
}

// Content types share the master's "body" placeholder, while date, number, footer and header keep
// their own. The last row shows an unknown type: unchanged for the master lookup, lower-cased as a
// role name.
TEST(Placeholders, MasterTypesAndRoleNames) {
  struct Case {
    const char* type;
    const char* master;
    const char* role;
  } cases[] = {
      {"title", "title", "title"},       {"ctrTitle", "title", "center_title"},
      {"subTitle", "body", "subtitle"},  {"obj", "body", "object"},
      {"tbl", "body", "table"},          {"dgm", "body", "org_chart"},
      {"sldImg", "body", "slide_image"}, {"clipArt", "body", "clip_art"},
      {"media", "body", "media_clip"},   {"pic", "body", "picture"},
      {"chart", "body", "chart"},        {"body", "body", "body"},
      {"dt", "dt", "date"},              {"sldNum", "sldNum", "slide_number"},
      {"ftr", "ftr", "footer"},          {"hdr", "hdr", "header"},
      {"Custom", "Custom", "custom"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(master_type(c.type), c.master) << c.type;
    EXPECT_EQ(placeholder_name(c.type), c.role) << c.type;
  }
}
