/*
 * Writes small pptx packages to disk, runs extract_geometry on them and checks the resulting Deck.
 * String helpers produce shapes, pictures, groups, tables and chart frames; DeckBuilder turns them
 * into a complete deck, while ZipBuilder gives full control over the parts for damaged packages.
 * Tests reach the extractor mainly through the fixture's extract, which expects success, and
 * failure, which expects an error text. Boxes are fractions of the slide: with the default 9144000
 * by 6858000, an offset of 914400 by 685800 is 0.1 by 0.1.
 */
#include "tvrl_pptx/geometry.hpp"

#include <gtest/gtest.h>

#include "support/deck_builder.hpp"
#include "tvrl_base/fs.hpp"

using namespace tvrl_pptx::geometry;
using tvrl_pptx::testing::DeckBuilder;
using tvrl_pptx::testing::layout_part;
using tvrl_pptx::testing::ns;
using tvrl_pptx::testing::rel;
using tvrl_pptx::testing::rels;
using tvrl_pptx::testing::shape;
using tvrl_pptx::testing::SlideSpec;
using tvrl_pptx::testing::xfrm;
using tvrl_pptx::testing::ZipBuilder;

namespace {

// gtest makes a new fixture for each test, so each has its own directory. Within a test there is
// one deck path, and every write replaces the deck before it.
class GeometryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::make_unique<tvrl_base::TempDir>(std::move(tvrl_base::TempDir::create().value()));
  }
  std::filesystem::path path() const { return dir_->path() / "deck.pptx"; }
  // On failure the test is marked failed and an empty Deck without slides comes back, because a
  // function with a return value cannot use ASSERT.
  Deck extract(const DeckBuilder& b) {
    b.write(path());
    auto d = extract_geometry(path());
    EXPECT_TRUE(d.ok()) << (d.ok() ? "" : d.error().display());
    return d.ok() ? std::move(d).value() : Deck{};
  }
  // The mirror of extract: it expects an error and returns the displayed text, or "" when
  // extraction succeeded.
  std::string failure(const ZipBuilder& z) {
    z.write(path());
    auto d = extract_geometry(path());
    EXPECT_FALSE(d.ok());
    return d.ok() ? "" : d.error().display();
  }
  std::unique_ptr<tvrl_base::TempDir> dir_;
};

// Empty arguments leave their attribute out. A placeholder without a type is a case of its own,
// which the inheritance test uses.
std::string ph(const std::string& type, const std::string& idx = "") {
  return "<p:ph" + (type.empty() ? "" : " type=\"" + type + "\"") + (idx.empty() ? "" : " idx=\"" + idx + "\"") + "/>";
}

// The inner text lands in p:nvPr, where the video reference or media extension stands that turns a
// picture into media.
std::string pic(int id, const std::string& nvpr_inner) {
  return "<p:pic><p:nvPicPr><p:cNvPr id=\"" + std::to_string(id) + "\" name=\"p\"/><p:cNvPicPr/><p:nvPr>" +
         nvpr_inner + "</p:nvPr></p:nvPicPr><p:spPr>" + xfrm(0, 0, 914400, 685800) + "</p:spPr></p:pic>";
}

// An empty xf leaves the group without a transform, so its members keep the coordinate mapping of
// whatever encloses the group.
std::string group(int id, const std::string& xf, const std::string& members) {
  return "<p:grpSp><p:nvGrpSpPr><p:cNvPr id=\"" + std::to_string(id) +
         "\" name=\"g\"/><p:cNvGrpSpPr/><p:nvPr/></p:nvGrpSpPr><p:grpSpPr>" + xf + "</p:grpSpPr>" + members +
         "</p:grpSp>";
}

// Each cell text has a space on both sides, so tests that expect "r0c0" also check the trimming.
std::string table(int rows) {
  std::string t = "<p:graphicFrame><p:nvGraphicFramePr><p:cNvPr id=\"20\" name=\"t\"/></p:nvGraphicFramePr>"
                  "<p:xfrm><a:off x=\"0\" y=\"0\"/><a:ext cx=\"9144000\" cy=\"685800\"/></p:xfrm>"
                  "<a:graphic><a:graphicData><a:tbl>";
  for (int r = 0; r < rows; ++r) {
    t += "<a:tr>";
    for (int c = 0; c < 2; ++c)
      t += "<a:tc><a:txBody><a:p><a:r><a:t> r" + std::to_string(r) + "c" + std::to_string(c) +
           " </a:t></a:r></a:p></a:txBody></a:tc>";
    t += "</a:tr>";
  }
  return t + "</a:tbl></a:graphicData></a:graphic></p:graphicFrame>";
}

// Takes the complete attribute, so an empty string gives a chart reference without any
// relationship id.
std::string chart_frame(const std::string& rid_attr) {
  return "<p:graphicFrame><p:nvGraphicFramePr><p:cNvPr id=\"30\" name=\"c\"/></p:nvGraphicFramePr>"
         "<p:xfrm><a:off x=\"0\" y=\"0\"/><a:ext cx=\"914400\" cy=\"685800\"/></p:xfrm>"
         "<a:graphic><a:graphicData><c:chart " + rid_attr + "/></a:graphicData></a:graphic></p:graphicFrame>";
}

// The slide image placeholder carries the text "image", which must not show up in the notes; only
// the body text is expected there.
std::string notes_part(const std::string& body_text) {
  return "<p:notes " + ns() + "><p:cSld><p:spTree>" + shape(2, "", ph("sldImg"), "image") +
         shape(3, "", ph("body", "1"), body_text) + "</p:spTree></p:cSld></p:notes>";
}

// Joins id and kind so that one comparison covers the numbering, the kinds and the order of the
// elements.
std::vector<std::string> ids(const Slide& s) {
  std::vector<std::string> out;
  for (const Element& e : s.elements) out.push_back(e.id + ":" + e.kind);
  return out;
}

}  // namespace

TEST_F(GeometryTest, ElementsIdsKindsAndBoxes) {
  DeckBuilder b;
  b.slide({.shapes = shape(2, xfrm(0, 0, 2000000, 1000000, "5400000"), "", "Rotated") +
                     pic(3, "") + pic(4, "<a:videoFile r:link=\"rId5\"/>") +
                     pic(5, "<p:extLst><p:ext uri=\"x\"><p14:media r:embed=\"rId6\"/></p:ext></p:extLst>") +
                     group(6, "<a:xfrm><a:off x=\"914400\" y=\"685800\"/><a:ext cx=\"914400\" cy=\"685800\"/>"
                              "<a:chOff x=\"0\" y=\"0\"/><a:chExt cx=\"1828800\" cy=\"1371600\"/></a:xfrm>",
                           shape(7, xfrm(0, 0, 1828800, 1371600), "", "Member") +
                               group(8, "", shape(9, xfrm(0, 0, 914400, 685800), "", "") + pic(10, ""))) +
                     shape(11, "", "", "  No box \xC2\xA0"),
           .after_csld = ""});
  Deck d = extract(b);
  ASSERT_EQ(d.slides.size(), 1u);
  const Slide& s = d.slides[0];
  // A group comes before its members, and the whole tree is laid out in one flat list. Counters
  // run per prefix and start again inside each group. Media elements share the counter and the
  // prefix of pictures, so pic_2 and pic_3 have the kind media.
  EXPECT_EQ(ids(s), (std::vector<std::string>{
                        "shape_1:shape", "pic_1:pic", "pic_2:media", "pic_3:media", "group_1:group",
                        "group_1.shape_1:shape", "group_1.group_1:group", "group_1.group_1.shape_1:shape",
                        "group_1.group_1.pic_1:pic", "shape_2:shape"}));
  // The rotation is a quarter turn, as angles are in 60000ths of a degree. The 2000000 by 1000000
  // box turns around its centre (1000000, 500000) and becomes 1000000 wide and 2000000 high, with
  // its corner at (500000, -500000). The left edge is 500000 / 9144000 = 0.0547. The top is raised
  // to 0, while the height stays 2000000 / 6858000 = 0.2916.
  EXPECT_EQ(s.elements[0].bbox, (Box{0.0547, 0, 0.1094, 0.2916}));
  EXPECT_EQ(s.elements[0].text, "Rotated");
  EXPECT_EQ(s.elements[0].spid, 2u);
  EXPECT_EQ(s.elements[4].bbox, (Box{0.1, 0.1, 0.1, 0.1}));
  // The member spans the group's child extent: half size, inside the group's box.
  EXPECT_EQ(s.elements[5].bbox, (Box{0.1, 0.1, 0.1, 0.1}));
  EXPECT_FALSE(s.elements[6].bbox);  // a group without a transform
  // The inner group has no transform, so the outer one still applies: 914400 is halved to 457200,
  // which is 0.05 of the width, and the offset stays at 0.1.
  EXPECT_EQ(s.elements[7].bbox, (Box{0.1, 0.1, 0.05, 0.05}));
  EXPECT_FALSE(s.elements[9].bbox);
  // Trimming also removes the no-break space at the end, which is two bytes in UTF-8.
  EXPECT_EQ(s.elements[9].text, "No box");
  // z runs through the flat list, group members included, and does not start again inside a group.
  for (std::size_t i = 0; i < s.elements.size(); ++i) EXPECT_EQ(s.elements[i].z, i);
  EXPECT_TRUE(d.warnings.empty());
  EXPECT_EQ(d.lang, "en");
}

TEST_F(GeometryTest, OffsetTooLargeForADoubleGivesNoBox) {
  // A double ends near 1.8e308, so 400 digits overflow it. The second value has an exponent of -10
  // and is still about 1e389. Neither may become an infinite or clamped box; the element stays,
  // without a box, and the shape after them is read as usual.
  const std::string huge(400, '9');
  const std::string bad_xfrm = "<a:xfrm><a:off x=\"" + huge + "\" y=\"0\"/><a:ext cx=\"914400\" cy=\"685800\"/></a:xfrm>";
  const std::string bad_ext = "<a:xfrm><a:off x=\"0\" y=\"0\"/><a:ext cx=\"" + std::string(400, '1') +
                              "e-10\" cy=\"685800\"/></a:xfrm>";
  DeckBuilder b;
  b.slide({shape(2, bad_xfrm, "", "wide") + shape(3, bad_ext, "", "tall") + shape(4, xfrm(0, 0, 914400, 685800), "", "fine")});
  Deck d = extract(b);
  ASSERT_EQ(d.slides.size(), 1u);
  ASSERT_EQ(d.slides[0].elements.size(), 3u);
  EXPECT_FALSE(d.slides[0].elements[0].bbox);
  EXPECT_FALSE(d.slides[0].elements[1].bbox);
  EXPECT_TRUE(d.slides[0].elements[2].bbox);
}

TEST_F(GeometryTest, PlaceholderInheritanceFromLayoutAndMaster) {
  DeckBuilder b;
  std::string layout = "ppt/slideLayouts/slideLayout1.xml";
  b.part(layout, layout_part(shape(2, "", ph("title"), "") + shape(3, xfrm(914400, 685800, 4572000, 3429000), ph("body", "1"), "") +
                             shape(4, xfrm(0, 685800, 9144000, 685800), ph("title", "7"), "")));
  // The master is found through the layout's own relationships, so without this part the title
  // would have no box to inherit.
  b.part("ppt/slideLayouts/_rels/slideLayout1.xml.rels", rels(rel("rId1", "slideMaster", "../slideMasters/slideMaster1.xml")));
  b.part("ppt/slideMasters/slideMaster1.xml",
         layout_part(shape(2, xfrm(0, 0, 9144000, 1371600), ph("title"), ""), "p:sldMaster"));
  // None of these shapes has a transform, so each box checked below is inherited.
  b.slide({.shapes = shape(2, "", ph("title"), "Title") + shape(3, "", ph("", "1"), "Body") +
                     shape(4, "", ph("ctrTitle", "7"), "Centre"),
           .layout = layout});
  Deck d = extract(b);
  ASSERT_EQ(d.slides.size(), 1u);
  const auto& e = d.slides[0].elements;
  EXPECT_EQ(e[0].bbox, (Box{0, 0, 1, 0.2}));  // layout title has no transform: master's
  EXPECT_EQ(e[0].placeholder, "title");
  // This placeholder has only an index and takes the box of the layout's body with index 1. Its
  // own missing type is reported as "object"; the layout's type is not copied.
  EXPECT_EQ(e[1].bbox, (Box{0.1, 0.1, 0.5, 0.5}));
  EXPECT_EQ(e[1].placeholder, "object");
  EXPECT_EQ(e[2].bbox, (Box{0, 0.1, 1, 0.1}));  // ctrTitle idx 7 matches title idx 7 in pass 1
  EXPECT_EQ(e[2].placeholder, "center_title");
  // The message is built only when the expectation fails, that is when there is a warning, so
  // index 0 exists whenever it is read.
  EXPECT_TRUE(d.warnings.empty()) << d.warnings[0];
}

TEST_F(GeometryTest, SlideSizeWarnings) {
  // The size is absent, zero in one direction, or not a number in one direction. One bad value
  // discards both: the last case falls back to 9144000 although its width is readable.
  for (std::string size : {std::string(), std::string("<p:sldSz cx=\"0\" cy=\"6858000\"/>"),
                           std::string("<p:sldSz cx=\"12192000\" cy=\"tall\"/>")}) {
    DeckBuilder b;
    b.slide_size = size;
    b.slide({.shapes = "", .layout = "ppt/slideLayouts/missing.xml"});
    Deck d = extract(b);
    EXPECT_EQ(d.slide_size_emu, (std::array<std::int64_t, 2>{9144000, 6858000}));
    // The size warning comes first because the size belongs to the presentation, and the layout is
    // met with the slide. Neither stops the extraction.
    ASSERT_EQ(d.warnings.size(), 2u) << size;
    EXPECT_EQ(d.warnings[0], "p:sldSz missing or invalid; assuming 4:3 (9144000x6858000)");
    EXPECT_EQ(d.warnings[1], "ppt/slideLayouts/missing.xml: missing");
  }
  DeckBuilder wide;
  wide.slide_size = "<p:sldSz cx=\"12192000\" cy=\"6858000\"/>";
  EXPECT_EQ(extract(wide).slide_size_emu, (std::array<std::int64_t, 2>{12192000, 6858000}));
}

// Each slide brings different trouble: a missing layout, the same layout again with an unknown
// chart relationship, a chart without an id plus notes that do not parse, and notes that point to
// no part. All four slides must still come out, numbered from 1 with the hidden one included.
TEST_F(GeometryTest, HiddenSlidesNotesLanguageAndWarningOrder) {
  DeckBuilder b;
  std::string missing_layout = "ppt/slideLayouts/gone.xml";
  b.slide({.shapes = shape(2, "", "", "\xE6\xB1\x89\xE5\xAD\x97"), .layout = missing_layout,
           .notes = notes_part("  Say this.  ")});
  b.slide({.shapes = shape(2, "", "", "2024") + chart_frame("r:id=\"rId9\""), .root_attrs = "show=\"0\"",
           .layout = missing_layout, .notes = notes_part("\xE3\x82\xAB\xE3\x83\xA1\xE3\x83\xA9")});
  b.slide({.shapes = chart_frame(""), .root_attrs = "show=\"true\"", .notes = "<p:notes><broken>"});
  b.slide({.shapes = "", .extra_rels = rel("rIdX", "notesSlide", "../notesSlides/none.xml")});
  Deck d = extract(b);
  ASSERT_EQ(d.slides.size(), 4u);
  EXPECT_EQ(d.slides[0].notes, "Say this.");
  EXPECT_EQ(d.slides[0].lang_detected, "zh");
  EXPECT_FALSE(d.slides[0].hidden);
  EXPECT_TRUE(d.slides[1].hidden);
  EXPECT_EQ(d.slides[1].slide, 2u);
  EXPECT_EQ(d.slides[1].lang_detected, "ja");  // no letter on the slide: the notes decide
  // show="true" leaves the slide visible, so the attribute's value counts and not its presence.
  EXPECT_FALSE(d.slides[2].hidden);
  EXPECT_EQ(d.slides[2].slide, 3u);
  EXPECT_EQ(d.slides[2].notes, "");
  EXPECT_EQ(d.slides[3].notes, "");  // a missing notes part is no warning
  const Element& c = d.slides[1].elements[1];
  EXPECT_EQ(c.kind, "chart");
  EXPECT_EQ(c.chart_kind, "unknown");
  EXPECT_EQ(c.title, "");
  // A chart that could not be read still has its chart fields set, to empty lists and not to
  // nullopt, so its JSON keeps the same keys as that of a readable chart.
  EXPECT_EQ(c.categories, std::vector<std::string>{});
  EXPECT_EQ(c.series, std::vector<tvrl_pptx::chart::Series>{});
  // Warnings follow slide order. The missing layout is used by two slides but reported once. The
  // forms Some("rId9") and None are part of the fixed text.
  EXPECT_EQ(d.warnings, (std::vector<std::string>{
                            "ppt/slideLayouts/gone.xml: missing",
                            "slide 2: chart relationship Some(\"rId9\") not found",
                            "slide 3: chart relationship None not found",
                            "ppt/notesSlides/notesSlide3.xml: E101 corrupt or unsupported pptx: "
                            "ppt/notesSlides/notesSlide3.xml: unexpected end of document",
                        }));
  // The first slide's language does not settle the language of the deck.
  EXPECT_EQ(d.lang, "en");  // zh, ja, en, en
}

TEST_F(GeometryTest, TablesKeepTwelveRowsTextSix) {
  DeckBuilder b;
  b.slide({.shapes = table(20)});
  Deck d = extract(b);
  const Element& t = d.slides[0].elements[0];
  EXPECT_EQ(t.id, "table_1");
  ASSERT_TRUE(t.rows);
  EXPECT_EQ(t.rows->size(), 12u);
  EXPECT_EQ((*t.rows)[11], (std::vector<std::string>{"r11c0", "r11c1"}));
  // Rows and text have separate limits: the row list above goes on to r11, while the text ends
  // with r5. Cells are joined by " / " and rows by " | ".
  EXPECT_EQ(t.text, "r0c0 / r0c1 | r1c0 / r1c1 | r2c0 / r2c1 | r3c0 / r3c1 | r4c0 / r4c1 | r5c0 / r5c1");
  EXPECT_EQ(t.spid, 20u);
  EXPECT_FALSE(t.placeholder);
}

// A table whose rows hold the given cell texts ("" is an empty cell, " " a blank one).
std::string table_of(const std::vector<std::vector<std::string>>& rows) {
  // Uses the same frame as table, but with free cell texts. An empty cell gets a paragraph without
  // a run, so "no text at all" and "only blanks" are different inputs.
  std::string t = "<p:graphicFrame><p:nvGraphicFramePr><p:cNvPr id=\"20\" name=\"t\"/></p:nvGraphicFramePr>"
                  "<p:xfrm><a:off x=\"0\" y=\"0\"/><a:ext cx=\"9144000\" cy=\"685800\"/></p:xfrm>"
                  "<a:graphic><a:graphicData><a:tbl>";
  for (const auto& row : rows) {
    t += "<a:tr>";
    for (const auto& cell : row)
      t += cell.empty() ? "<a:tc><a:txBody><a:p/></a:txBody></a:tc>"
                        : "<a:tc><a:txBody><a:p><a:r><a:t>" + cell + "</a:t></a:r></a:p></a:txBody></a:tc>";
    t += "</a:tr>";
  }
  return t + "</a:tbl></a:graphicData></a:graphic></p:graphicFrame>";
}

// Separators stand only between texts that remain after trimming: {a, "", c} and {"", e, ""} give
// "a / c | e". The limit of six counts table rows, not filled ones. In the last case f is in row
// six and appears, while g in row seven does not.
TEST_F(GeometryTest, EmptyTableCellsAddNoSeparator) {
  struct Case {
    const char* name;
    std::vector<std::vector<std::string>> rows;
    std::string text;
  };
  const Case cases[] = {
      {"one filled cell among empty rows", {{"", ""}, {"", "id5"}, {"", ""}}, "id5"},
      {"all empty", {{"", ""}, {"", ""}}, ""},
      {"blank cells count as empty", {{" ", "a"}, {"b", "  "}}, "a | b"},
      {"empty cell inside a row", {{"a", "", "c"}, {"", "e", ""}}, "a / c | e"},
      {"full table as before", {{"a", "b"}, {"c", "d"}}, "a / b | c / d"},
      {"empty rows still count towards the six",
       {{""}, {""}, {""}, {""}, {""}, {"f"}, {"g"}}, "f"},
  };
  for (const Case& c : cases) {
    // Adds the case name to any failure inside this block, as the checks are on the same lines for
    // every case.
    SCOPED_TRACE(c.name);
    DeckBuilder b;
    b.slide({.shapes = table_of(c.rows)});
    Deck d = extract(b);
    ASSERT_EQ(d.slides.size(), 1u);
    const Element& t = d.slides[0].elements[0];
    EXPECT_EQ(t.text, c.text);
    ASSERT_TRUE(t.rows);
    EXPECT_EQ(t.rows->size(), c.rows.size());  // the rows themselves keep every cell
  }
}

TEST_F(GeometryTest, ChartsReadThroughTheirRelationship) {
  DeckBuilder b;
  b.part("ppt/charts/chart1.xml",
         "<c:chartSpace " + ns() + "><c:chart><c:title><c:tx><c:rich><a:p><a:r><a:t>Sales</a:t></a:r></a:p>"
         "</c:rich></c:tx></c:title><c:plotArea><c:barChart><c:ser><c:tx><c:v>S1</c:v></c:tx><c:val><c:numLit>"
         "<c:ptCount val=\"1\"/><c:pt idx=\"0\"><c:v>3</c:v></c:pt></c:numLit></c:val></c:ser></c:barChart>"
         "</c:plotArea></c:chart></c:chartSpace>");
  // Both targets are relative to the slide's folder, so ../charts/chart1.xml means
  // ppt/charts/chart1.xml. The second one resolves to a part that is not in the package.
  b.slide({.shapes = chart_frame("r:id=\"rIdC\"") + chart_frame("r:id=\"rIdD\""),
           .extra_rels = rel("rIdC", "chart", "../charts/chart1.xml") + rel("rIdD", "chart", "../charts/none.xml")});
  Deck d = extract(b);
  const Element& c = d.slides[0].elements[0];
  EXPECT_EQ(c.id, "chart_1");
  // A chart's text is its title, so the title is also there for code that looks only at element
  // texts.
  EXPECT_EQ(c.text, "Sales");
  EXPECT_EQ(c.chart_kind, "bar");
  ASSERT_TRUE(c.series);
  EXPECT_EQ((*c.series)[0].name, "S1");
  // The chart whose part is missing still becomes an element and takes the next number; the
  // warning names the resolved path, not the relative target.
  EXPECT_EQ(d.slides[0].elements[1].id, "chart_2");
  EXPECT_EQ(d.warnings, std::vector<std::string>{"slide 1: chart part ppt/charts/none.xml missing"});
}

// Damage to the presentation or to a slide part ends the extraction, unlike damaged layouts, notes
// and charts, which give warnings. The cases go further into the package step by step, each adding
// the part that the one before lacked. An external relationship counts as not found, because its
// target is no part of the package.
TEST_F(GeometryTest, StructureErrors) {
  auto pres = [](const std::string& inner, const std::string& root = "p:presentation") {
    return "<" + root + " " + ns() + ">" + inner + "</" + root + ">";
  };
  std::string root_rels = rels(rel("rId1", "officeDocument", "ppt/presentation.xml"));
  // The list names rId9, so the outcome depends on what the presentation's relationships say about
  // that id.
  std::string list = "<p:sldIdLst><p:sldId id=\"256\" r:id=\"rId9\"/></p:sldIdLst>";
  struct Case {
    ZipBuilder zip;
    std::string error;
  } cases[] = {
      {ZipBuilder().add("_rels/.rels", root_rels),
       "E101 corrupt or unsupported pptx: missing ppt/presentation.xml"},
      {ZipBuilder().add("ppt/presentation.xml", "<p:sld " + ns() + "/>"),
       "E101 corrupt or unsupported pptx: ppt/presentation.xml: root is <p:sld>, not p:presentation"},
      {ZipBuilder().add("ppt/presentation.xml", pres(list)),
       "E101 corrupt or unsupported pptx: slide relationship rId9 not found"},
      {ZipBuilder()
           .add("ppt/presentation.xml", pres(list))
           .add("ppt/_rels/presentation.xml.rels",
                rels("<Relationship Id=\"rId9\" Target=\"http://x/s.xml\" TargetMode=\"External\"/>")),
       "E101 corrupt or unsupported pptx: slide relationship rId9 not found"},
      {ZipBuilder()
           .add("ppt/presentation.xml", pres(list))
           .add("ppt/_rels/presentation.xml.rels", rels(rel("rId9", "slide", "slides/slide1.xml"))),
       "E101 corrupt or unsupported pptx: missing slide part ppt/slides/slide1.xml"},
      {ZipBuilder()
           .add("ppt/presentation.xml", pres(list))
           .add("ppt/_rels/presentation.xml.rels", rels(rel("rId9", "slide", "slides/slide1.xml")))
           .add("ppt/slides/slide1.xml", "<p:sld " + ns() + "><p:cSld/></p:sld>"),
       "E101 corrupt or unsupported pptx: ppt/slides/slide1.xml: no p:cSld/p:spTree"},
      {ZipBuilder().add("ppt/presentation.xml", "<p:presentation>"),
       "E101 corrupt or unsupported pptx: ppt/presentation.xml: unexpected end of document"},
  };
  for (auto& c : cases) EXPECT_EQ(failure(c.zip), c.error);
  // A file that does not exist is an Io error and not a corrupt package, so callers can tell the
  // two apart.
  auto d = extract_geometry(dir_->path() / "none.pptx");
  ASSERT_FALSE(d.ok());
  EXPECT_TRUE(d.error().is<tvrl_pptx::error::Io>());
}

TEST_F(GeometryTest, NoSlideListAndDuplicateRelationshipIds) {
  ZipBuilder none;
  // Without a slide list the deck is valid and empty, and its language falls back to "en".
  none.add("ppt/presentation.xml", "<p:presentation " + ns() + "><p:sldSz cx=\"1\" cy=\"1\"/></p:presentation>");
  none.write(path());
  auto d = extract_geometry(path());
  ASSERT_TRUE(d.ok());
  EXPECT_TRUE(d->slides.empty());
  EXPECT_EQ(d->lang, "en");

  ZipBuilder dup;
  // rId1 is defined twice and the later target wins: a.xml is not in the package, so using the
  // first would fail with a missing slide part. The second p:sldId has no relationship id and is
  // passed over, which leaves one slide.
  dup.add("ppt/presentation.xml", "<p:presentation " + ns() +
                                      "><p:sldIdLst><p:sldId r:id=\"rId1\"/><p:sldId/></p:sldIdLst></p:presentation>")
      .add("ppt/_rels/presentation.xml.rels",
           rels(rel("rId1", "slide", "slides/a.xml") + rel("rId1", "slide", "slides/b.xml")))
      .add("ppt/slides/b.xml", "<p:sld " + ns() + "><p:cSld><p:spTree>" + shape(2, "", "", "B") +
                                   "</p:spTree></p:cSld></p:sld>");
  dup.write(path());
  auto d2 = extract_geometry(path());
  ASSERT_TRUE(d2.ok()) << d2.error().display();
  ASSERT_EQ(d2->slides.size(), 1u);
  EXPECT_EQ(d2->slides[0].elements[0].text, "B");
}

TEST_F(GeometryTest, ExtractionIsRepeatableAndRoundTrips) {
  DeckBuilder b;
  // Puts a placeholder, a table, a chart with a warning and a transition in one slide, so that
  // many optional fields take part in the round trip.
  b.slide({.shapes = shape(2, xfrm(0, 0, 1000, 1000), ph("title"), "T") + table(3) + chart_frame(""),
           .after_csld = "<p:transition spd=\"slow\"><p:fade/></p:transition>"});
  b.slide({.shapes = "", .root_attrs = "show=\"false\""});
  Deck a = extract(b);
  // This writes the deck again before reading it, so the comparison covers a fresh package and not
  // just a second read.
  Deck again = extract(b);
  EXPECT_EQ(a, again);
  std::string text = tvrl_base::json::pretty(to_json(a));
  auto parsed = tvrl_base::json::parse(text);
  ASSERT_TRUE(parsed.ok());
  auto back = deck_from_json(parsed->value);
  ASSERT_TRUE(back.ok()) << back.error().message;
  EXPECT_EQ(*back, a);
  // Equal decks could still be printed differently; comparing the text also fixes key order and
  // number format.
  EXPECT_EQ(tvrl_base::json::pretty(to_json(*back)), text);
}

namespace {

// Footer, date and slide-number placeholders are kept in the model (saved
// projects rely on its layout) and left out of the narration's view of it.
TEST_F(GeometryTest, FurnitureStaysInTheModelAndLeavesTheNarrationView) {
  // Five of the placeholders and the plain text box share this position, so being at the bottom of
  // the slide cannot be what marks furniture.
  const std::string box = xfrm(457200, 6172200, 2133600, 365125);
  DeckBuilder b;
  // The last shape repeats the footer's text but is no placeholder, and it has to stay: the
  // decision rests on the placeholder role, not on the wording.
  b.slide(SlideSpec{shape(2, box, "<p:ph type=\"dt\" sz=\"half\" idx=\"10\"/>", "1/1/2024") +
                        shape(3, xfrm(457200, 274638, 8229600, 1143000), "<p:ph type=\"title\"/>", "Agenda") +
                        shape(4, box, "<p:ph type=\"ftr\" idx=\"11\"/>", "Company confidential") +
                        shape(5, box, "<p:ph type=\"sldNum\" idx=\"12\"/>", "4") +
                        shape(6, box, "<p:ph type=\"hdr\"/>", "Header") +
                        shape(7, box, "<p:ph type=\"body\" idx=\"1\"/>", "Revenue grew") +
                        shape(8, box, "", "Company confidential")});
  const Deck deck = extract(b);
  ASSERT_EQ(deck.slides.size(), 1u);
  struct Case {
    const char* id;
    const char* role;  // "" for none
    bool furniture;
  };
  // Date, footer and slide number count as furniture. The header has a role of its own but does
  // not count, so it stays in the narration view.
  const Case cases[] = {
      {"shape_1", "date", true},    {"shape_2", "title", false},  {"shape_3", "footer", true},
      {"shape_4", "slide_number", true}, {"shape_5", "header", false}, {"shape_6", "body", false},
      {"shape_7", "", false},
  };
  const auto& elements = deck.slides[0].elements;
  // The loop below indexes cases by element position, so the sizes must agree before it starts.
  ASSERT_EQ(elements.size(), std::size(cases));
  for (std::size_t i = 0; i < elements.size(); ++i) {
    SCOPED_TRACE(cases[i].id);
    EXPECT_EQ(elements[i].id, cases[i].id);
    EXPECT_EQ(elements[i].placeholder.value_or(""), cases[i].role);
    EXPECT_EQ(is_slide_furniture(elements[i]), cases[i].furniture);
  }

  // The filtered deck is a separate value; the original is const and is compared with it below.
  const Deck spoken = without_furniture(deck);
  std::vector<std::string> kept;
  for (const auto& e : spoken.slides[0].elements) kept.push_back(e.id);
  EXPECT_EQ(kept, (std::vector<std::string>{"shape_2", "shape_5", "shape_6", "shape_7"}));
  // Ids, z and the rest of the kept elements are untouched.
  EXPECT_EQ(spoken.slides[0].elements[0], elements[1]);
  EXPECT_EQ(spoken.slides[0].elements[3], elements[6]);
}

}  // namespace
