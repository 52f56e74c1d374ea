/*
 * Checks the first script that is written for a deck: front matter, transition lines, step markers
 * and the targets of reveals. Small helpers build decks in memory, story() turns them into text,
 * and the tests compare that text as a whole and mostly parse it again with the binder. One test
 * goes the full way, from a written package through geometry extraction and the script to the
 * compiled storyboard. The last two tests call yaml_scalar and native_direction directly.
 */
#include "tvrl_project/draft.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/deck_builder.hpp"
#include "tvrl_base/fs.hpp"
#include "tvrl_binder/bind.hpp"
#include "tvrl_binder/story.hpp"
#include "tvrl_pptx/geometry.hpp"

namespace tvrl_project::draft {
namespace {

using tvrl_binder::story::Lang;
using tvrl_binder::story::VoiceStyle;
using tvrl_pptx::animation::Build;
using tvrl_pptx::animation::NativeTransition;
using tvrl_pptx::geometry::Deck;
using tvrl_pptx::geometry::Element;
using tvrl_pptx::geometry::Slide;

// The kind is fixed to "shape", and a test that needs another sets it afterwards. The spid is what
// a build points at, so an element without one cannot be animated.
Element element(std::string id, std::string text, std::optional<std::string> placeholder = {},
                std::optional<std::uint32_t> spid = {}) {
  Element e;
  e.id = std::move(id);
  e.kind = "shape";
  e.text = std::move(text);
  e.placeholder = std::move(placeholder);
  e.spid = spid;
  return e;
}

Slide slide(std::uint32_t n, std::vector<Element> elements = {}) {
  Slide s;
  s.slide = n;
  s.elements = std::move(elements);
  return s;
}

Build build(std::uint32_t spid, std::string cls, std::uint32_t click, std::string trigger) {
  Build b;
  b.spid = spid;
  b.cls = std::move(cls);
  b.click = click;
  b.trigger = std::move(trigger);
  return b;
}

std::string story(const Deck& deck, Lang lang = Lang::En) {
  auto s = initial_story(deck, lang, VoiceStyle::ProfessionalCalm);
  // EXPECT and not ASSERT, because ASSERT returns without a value and cannot stand in a function
  // that returns a string. A failure gives empty text, and the test goes on.
  EXPECT_TRUE(s.ok());
  return s.ok() ? *s : std::string();
}

// The front matter expected for one slide. The voice style is fixed because story() passes just
// that one, and the title must be given as YAML, with its quotes where it needs them.
std::string header(std::uint32_t n, const std::string& title, const char* lang = "en") {
  return "---\nslide: " + std::to_string(n) + "\ntitle: " + title + "\nvoice_style: professional_calm\nlang: " + lang +
         "\n---\n\n";
}

// Every script must read back through the binder without a diagnostic.
void expect_clean_parse(const std::string& text) {
  const auto parsed = tvrl_binder::story::parse(text);
  for (const auto& d : parsed.diagnostics) ADD_FAILURE() << d.code << ": " << d.message << "\n" << text;
}

// Slide 1 takes the first line of its title. Hidden slide 2 leaves no section, yet slide 3 keeps
// its number. Its shape is no title placeholder, so it becomes "Page 3", and its 3000 ms push is
// cut to 2000 ms.
TEST(InitialStory, WorkedExample) {
  Deck deck;
  deck.slides.push_back(slide(1, {element("shape_1", "Quarterly results\nQ3 2024", "title")}));
  Slide hidden = slide(2, {element("shape_1", "Secret", "title")});
  hidden.hidden = true;
  deck.slides.push_back(hidden);
  Slide third = slide(3, {element("shape_1", "Revenue | Cost\nGrowth up 12%", std::nullopt, 4)});
  third.transition = NativeTransition{"push", std::string("u"), 3000, std::nullopt};
  // Both builds belong to click 1, so one [next] stands before them; the entrance becomes fade and
  // the emphasis pulse. The bar in the first line of the shape's text would split the command, so
  // the target is the id.
  third.builds = {build(4, "entr", 1, "click"), build(4, "emph", 1, "with_previous")};
  deck.slides.push_back(third);
  const std::string text = story(deck);
  EXPECT_EQ(text,
            "---\nslide: 1\ntitle: Quarterly results\nvoice_style: professional_calm\nlang: en\n---\n\n"
            "---\nslide: 3\ntitle: Page 3\nvoice_style: professional_calm\nlang: en\n---\n\n"
            "[transition: push up 2000ms]\n\n"
            "[next]\n\n"
            "[reveal: shape_1 | fade]\n\n"
            "[reveal: shape_1 | pulse]\n\n");
  expect_clean_parse(text);
}

TEST(InitialStory, HiddenSlidesAndNumbering) {
  Deck all_hidden;
  all_hidden.slides = {slide(1), slide(2)};
  for (auto& s : all_hidden.slides) s.hidden = true;
  // With no visible slide the script is empty, and that is a success, not an error.
  EXPECT_EQ(story(all_hidden), "");

  Deck deck;
  Slide first = slide(1);
  first.hidden = true;
  Slide second = slide(2);
  // Slide 2 is the first one shown, so its transition is not written; the same transition on slide
  // 3 is. What counts is the first visible slide and not number 1.
  second.transition = NativeTransition{"fade", std::nullopt, 500, std::nullopt};
  Slide third = slide(3);
  third.transition = NativeTransition{"fade", std::nullopt, 500, std::nullopt};
  deck.slides = {first, second, third};
  const std::string text = story(deck);
  EXPECT_EQ(text, header(2, "Page 2") + header(3, "Page 3") + "[transition: fade_cross 500ms]\n\n");
  expect_clean_parse(text);
}

TEST(InitialStory, Titles) {
  const std::string long_title(75, 'x');
  std::string cjk;
  // Three bytes each, 180 in all: together with the 75 letters cut to 60, this shows that the
  // limit counts characters and not bytes.
  for (int i = 0; i < 60; ++i) cjk += "\xE5\xB9\xB4";  // 年
  // A title of blanks is passed over for the next title placeholder, whose first line is trimmed.
  // Body text never serves as a title, and the page name that stands in for one follows the
  // language of the script. Titles that YAML would read as a number or a mapping are expected in
  // quotes.
  const struct {
    std::vector<Element> elements;
    Lang lang;
    std::string title;
  } cases[] = {
      {{element("shape_1", "   ", "title"), element("shape_2", "  Second\r\nmore ", "center_title")}, Lang::En, "Second"},
      {{element("shape_1", "Body text", "body")}, Lang::En, "Page 1"},
      {{element("shape_1", " \n ", "title")}, Lang::Zh, "第 1 页"},
      {{}, Lang::Ja, "ページ 1"},
      {{element("shape_1", long_title, "title")}, Lang::En, std::string(60, 'x')},
      {{element("shape_1", cjk + "more", "title")}, Lang::Zh, cjk},
      {{element("shape_1", "2024", "title")}, Lang::En, "'2024'"},
      {{element("shape_1", "Agenda: today", "title")}, Lang::En, "'Agenda: today'"},
  };
  for (const auto& c : cases) {
    Deck deck;
    deck.slides.push_back(slide(1, c.elements));
    const char* code = c.lang == Lang::Zh ? "zh" : c.lang == Lang::Ja ? "ja" : "en";
    const std::string text = story(deck, c.lang);
    EXPECT_EQ(text, header(1, c.title, code));
    expect_clean_parse(text);
  }
  // The kind "title" is enough, even without a placeholder.
  Element by_kind = element("title_1", "By kind");
  by_kind.kind = "title";
  Deck deck;
  deck.slides.push_back(slide(1, {by_kind}));
  EXPECT_EQ(story(deck), header(1, "By kind"));
}

// The quotes belong to the YAML and not to the title: written as '2024', it has to come back as
// the text 2024.
TEST(InitialStory, TitleThatLooksLikeANumberReadsBackAsText) {
  Deck deck;
  deck.slides.push_back(slide(1, {element("shape_1", "2024", "title")}));
  const auto parsed = tvrl_binder::story::parse(story(deck));
  // ASSERT, because the section is indexed below.
  ASSERT_EQ(parsed.sections.size(), 1u);
  EXPECT_TRUE(parsed.diagnostics.empty());
  EXPECT_EQ(parsed.sections[0].front.title, "2024");
}

TEST(InitialStory, TransitionLines) {
  // Durations are held between 200 and 2000 ms: 100 becomes 200 and 5000 becomes 2000. Kinds are
  // matched by exact case, so "Fade" writes no line. For push and uncover, a direction that is
  // missing or not known, such as "lu" or "U", becomes left, while blinds turns into a cross fade
  // and loses its direction.
  const struct {
    const char* kind;
    std::optional<std::string> dir;
    std::uint32_t ms;
    const char* line;  // nullptr: none
  } cases[] = {
      {"fade", {}, 100, "[transition: fade_cross 200ms]"},
      {"dissolve", {}, 5000, "[transition: fade_cross 2000ms]"},
      {"blinds", std::string("vert"), 750, "[transition: fade_cross 750ms]"},
      {"push", std::string("lu"), 750, "[transition: push left 750ms]"},
      {"push", {}, 750, "[transition: push left 750ms]"},
      {"wipe", std::string("d"), 750, "[transition: wipe down 750ms]"},
      {"cover", std::string("r"), 750, "[transition: cover right 750ms]"},
      {"uncover", std::string("up"), 750, "[transition: uncover up 750ms]"},
      {"reveal", std::string("U"), 750, "[transition: uncover left 750ms]"},
      {"split", std::string("horz"), 750, "[transition: split horizontal 750ms]"},
      {"split", std::string("vert"), 750, "[transition: split vertical 750ms]"},
      {"split", {}, 750, "[transition: split horizontal 750ms]"},
      {"circle", {}, 750, "[transition: iris 750ms]"},
      {"zoomin", {}, 750, "[transition: zoom_in 750ms]"},
      {"zoominout", {}, 750, "[transition: zoom_in 750ms]"},
      {"zoominout", std::string("out"), 750, "[transition: zoom_out 750ms]"},
      {"zoominout", std::string("in"), 750, "[transition: zoom_in 750ms]"},
      {"Fade", {}, 750, nullptr},
      {"none", {}, 750, nullptr},
      {"vortex", {}, 750, nullptr},
  };
  for (const auto& c : cases) {
    Deck deck;
    Slide first = slide(1);
    // Slide 1 is there so that the transition under test sits on a later slide, where it is
    // written.
    first.transition = NativeTransition{"fade", std::nullopt, 700, std::nullopt};  // never written
    Slide second = slide(2);
    second.transition = NativeTransition{c.kind, c.dir, c.ms, std::nullopt};
    deck.slides = {first, second};
    const std::string text = story(deck);
    std::string want = header(1, "Page 1") + header(2, "Page 2");
    // Without a line, both headers must still follow each other with nothing between them.
    if (c.line) want += std::string(c.line) + "\n\n";
    EXPECT_EQ(text, want) << c.kind;
    expect_clean_parse(text);
  }
}

TEST(InitialStory, Builds) {
  // The texts of shape_3 and shape_4 hold bars or a closing bracket, which end a target inside a
  // command, so these two have to be named by id.
  const std::vector<Element> elements = {
      element("shape_1", "Alpha", std::nullopt, 10),
      element("shape_2", "Beta\n", std::nullopt, 11),
      element("shape_3", "a | b\n \nc|d", std::nullopt, 12),
      element("shape_4", "Revenue [2024]\nGrowth", std::nullopt, 13),
      element("shape_5", "Gamma", std::nullopt, 14),
  };
  // [next] is written once per click number and only for builds with the click trigger: clicks 1,
  // 1, 2 give two markers. An unknown shape loses its line but keeps its marker, and the class
  // "path" gives no line. In the sorting case the builds arrive as 14, 11, 10, 12 and leave as 12,
  // 10, 11 for click 1, then 14 for click 2.
  const struct {
    const char* name;
    std::vector<Build> builds;
    std::string lines;
  } cases[] = {
      {"clicks 1, 1, 2",
       {build(10, "entr", 1, "click"), build(11, "entr", 1, "click"), build(14, "entr", 2, "click")},
       "[next]\n\n[reveal: Alpha | fade]\n\n[reveal: Beta | fade]\n\n[next]\n\n[reveal: Gamma | fade]\n\n"},
      {"click 0 has no step marker", {build(10, "entr", 0, "click")}, "[reveal: Alpha | fade]\n\n"},
      {"unknown shape keeps its step marker", {build(99, "entr", 1, "click")}, "[next]\n\n"},
      {"exit and other classes", {build(10, "exit", 0, "click"), build(11, "path", 0, "click")}, "[hide: Alpha]\n\n"},
      {"lines with a bar fall back to the id", {build(12, "emph", 0, "with_previous")}, "[reveal: shape_3 | pulse]\n\n"},
      {"a closing bracket is skipped like a bar", {build(13, "entr", 0, "click")}, "[reveal: shape_4 | fade]\n\n"},
      {"sorted by click, then with, then after",
       {build(14, "entr", 2, "click"), build(11, "entr", 1, "after_previous"), build(10, "entr", 1, "with_previous"),
        build(12, "exit", 1, "click")},
       "[next]\n\n[hide: shape_3]\n\n[reveal: Alpha | fade]\n\n[reveal: Beta | fade]\n\n[next]\n\n"
       "[reveal: Gamma | fade]\n\n"},
      {"non-click triggers announce nothing", {build(10, "entr", 3, "after_previous")}, "[reveal: Alpha | fade]\n\n"},
  };
  for (const auto& c : cases) {
    Deck deck;
    Slide s = slide(1, elements);
    s.builds = c.builds;
    deck.slides = {s};
    const std::string text = story(deck);
    EXPECT_EQ(text, header(1, "Page 1") + c.lines) << c.name;
    expect_clean_parse(text);
  }
}

TEST(InitialStory, TargetsNameTheirElementWhenBound) {
  // A line that binding would not resolve to the element gives way to the
  // lines joined, then to the id.
  const std::vector<Element> elements = {
      element("shape_1", "Growth\nup 12% in the north", std::nullopt, 10),
      element("shape_6", "Growth | up\nless", std::nullopt, 15),
      element("shape_2", "Margins\n\nrose", std::nullopt, 11),
      element("shape_3", "Same text", std::nullopt, 12),
      element("shape_4", "Same text", std::nullopt, 13),
      element("shape_5", "shape_1", std::nullopt, 14),
  };
  // For 10 and 11 the lines are joined by spaces and blank ones dropped, so "Margins", "" and
  // "rose" become "Margins rose". Elements 12 and 13 share their text: the first keeps it, the
  // second needs its id. The text of 14 is the id of another element, so it too goes by its own
  // id.
  const struct {
    std::uint32_t spid;
    const char* target;
  } cases[] = {
      {10, "Growth up 12% in the north"},
      {15, "shape_6"},
      {11, "Margins rose"},
      {12, "Same text"},
      {13, "shape_4"},
      {14, "shape_5"},
  };
  for (const auto& c : cases) {
    Deck deck;
    Slide s = slide(1, elements);
    // Click 0 writes no step marker, so the reveal line follows the header directly.
    s.builds = {build(c.spid, "entr", 0, "click")};
    deck.slides = {s};
    EXPECT_EQ(story(deck), header(1, "Page 1") + "[reveal: " + c.target + " | fade]\n\n") << c.spid;
  }
}

namespace t = tvrl_pptx::testing;

// Lengths are in EMU, 914400 to the inch. The id becomes the element's spid, which the animations
// refer to, so it must be unique within a slide.
std::string text_shape(int id, long long y, const std::string& paragraphs) {
  return "<p:sp><p:nvSpPr><p:cNvPr id=\"" + std::to_string(id) + "\" name=\"s\"/><p:cNvSpPr/><p:nvPr/></p:nvSpPr>"
         "<p:spPr>" + t::xfrm(457200, y, 8229600, 600000) + "</p:spPr><p:txBody><a:bodyPr/>" + paragraphs +
         "</p:txBody></p:sp>";
}

// The properties go before the run, because the schema wants a:pPr as the first child of a
// paragraph.
std::string para(const std::string& text, const std::string& props = "") {
  return "<a:p>" + props + "<a:r><a:t>" + text + "</a:t></a:r></a:p>";
}

std::string bullet(const std::string& text) { return para(text, "<a:pPr><a:buChar char=\"&#8226;\"/></a:pPr>"); }

// Has no text at all, so a reveal cannot name it by its words.
std::string picture(int id) {
  return "<p:pic><p:nvPicPr><p:cNvPr id=\"" + std::to_string(id) + "\" name=\"p\"/><p:cNvPicPr/><p:nvPr/></p:nvPicPr>"
         "<p:spPr>" + t::xfrm(0, 0, 914400, 685800) + "</p:spPr></p:pic>";
}

// The group and its members each have an id, so each of them gets an entrance of its own in the
// test below.
std::string group(int id, const std::string& members) {
  return "<p:grpSp><p:nvGrpSpPr><p:cNvPr id=\"" + std::to_string(id) +
         "\" name=\"g\"/><p:cNvGrpSpPr/><p:nvPr/></p:nvGrpSpPr><p:grpSpPr>" + t::xfrm(0, 3000000, 9144000, 2000000) +
         "</p:grpSpPr>" + members + "</p:grpSp>";
}

// Every element a build animates is named so that binding finds it again:
// decks read from real packages, compiled by the binder against their geometry.
TEST(InitialStory, EveryAnimatedElementOfADeckBindsToItself) {
  const std::string title = t::shape(2, t::xfrm(457200, 274638, 8229600, 1143000), "<p:ph type=\"title\"/>",
                                     "Quarterly results");
  // Each deck holds texts that are hard to name: none at all, several paragraphs, bullets, nested
  // boxes, words used twice, bars and brackets, or a first line much longer than the rest.
  struct Deckspec {
    const char* name;
    std::string shapes;
  } decks[] = {
      {"picture and two paragraphs",
       title + picture(3) + text_shape(4, 1600200, para("Revenue grew in every region") + para("Costs fell"))},
      {"bullets", title + text_shape(5, 1600200,
                                     bullet("North") + bullet("South grew by a third") + bullet("East and West"))},
      {"group of text boxes",
       title + group(6, text_shape(7, 3000000, para("Left box") + para("second line")) +
                            text_shape(8, 3800000, para("Right box")))},
      {"shared and barred texts",
       title + text_shape(9, 1000000, para("Same words")) + text_shape(10, 2000000, para("Same words")) +
           text_shape(11, 3000000, para("a | b") + para("c ] d")) + text_shape(12, 4000000, para("Q3 | Q4"))},
      {"long first line, short rest",
       title + text_shape(13, 1600200,
                          para("A long opening paragraph that carries most of the words in this box") +
                              para("and a short tail"))},
  };
  for (const auto& d : decks) {
    SCOPED_TRACE(d.name);
    auto tmp = tvrl_base::TempDir::create();
    ASSERT_TRUE(tmp.ok());
    const auto path = tmp->path() / "deck.pptx";
    std::vector<int> spids;
    // Collects the shape ids from the XML in document order, groups before their members: the
    // group deck gives 2, 6, 7, 8. The 4 skips id=" and stoi stops at the closing quote. Another
    // attribute ending in id=" in these fragments would be taken for a shape too.
    for (std::size_t at = d.shapes.find("id=\""); at != std::string::npos; at = d.shapes.find("id=\"", at + 1)) {
      spids.push_back(std::stoi(d.shapes.substr(at + 4)));
    }
    t::DeckBuilder b;
    b.slide({d.shapes, "", t::entrances(spids), "", "", ""});
    b.write(path);
    auto deck = tvrl_pptx::geometry::extract_geometry(path);
    ASSERT_TRUE(deck.ok()) << deck.error().display();
    ASSERT_EQ(deck->slides.size(), 1u);
    // One build per shape must survive the reading; otherwise a difference at the end could stem
    // from the package and not from the names in the script.
    ASSERT_EQ(deck->slides[0].builds.size(), spids.size());
    const std::string text = story(*deck);
    expect_clean_parse(text);

    tvrl_binder::bind::CompileInput in;
    in.story = text;
    tvrl_binder::bind::SlideGeometry g;
    g.slide = 1;
    for (const auto& el : deck->slides[0].elements) {
      // The values are assigned by position, so their order has to follow the fields of the
      // binder's element type.
      g.elements.push_back({el.id, el.kind, el.bbox, el.text, el.rows, el.spid, el.z});
    }
    in.geometry = {g};
    in.template_id = "data_focus_v1";
    const auto out = tvrl_binder::bind::compile(in);
    // A first script has nothing to say yet (STORY005); nothing else may be reported.
    for (const auto& diag : out.diagnostics) {
      if (diag.code != "STORY005") ADD_FAILURE() << diag.code << ": " << diag.message << "\n" << text;
    }
    ASSERT_EQ(out.storyboard.slides.size(), 1u);
    std::vector<int> revealed;
    // Actions that are not tied to an element are passed over. The rest must name the same ids in
    // the same order as the entrances, so a target bound to a neighbour shows up as a wrong
    // number.
    for (const auto& a : out.storyboard.slides[0].actions) {
      if (a.element_spid) revealed.push_back(static_cast<int>(*a.element_spid));
    }
    EXPECT_EQ(revealed, spids) << text;
  }
}

TEST(YamlScalar, PlainUnlessItWouldReadOtherwise) {
  // Quotes appear only where plain YAML would read something else: a number, a boolean, null, a
  // mapping, a list item, a comment or nothing at all. An apostrophe inside a word is harmless, so
  // "it's" stays plain.
  const struct {
    const char* in;
    const char* out;
  } cases[] = {
      {"Quarterly results", "Quarterly results"},
      {"第 1 页", "第 1 页"},
      {"professional_calm", "professional_calm"},
      {"2024", "'2024'"},
      {"-3", "'-3'"},
      {"1.5", "'1.5'"},
      {"1e3", "'1e3'"},
      {".inf", "'.inf'"},
      {"0x1F", "'0x1F'"},
      {"true", "'true'"},
      {"False", "'False'"},
      {"null", "'null'"},
      {"~", "'~'"},
      {"", "''"},
      {"a: b", "'a: b'"},
      {"- item", "'- item'"},
      {"#1 priority", "'#1 priority'"},
      {"it's", "it's"},
  };
  for (const auto& c : cases) {
    auto r = yaml_scalar(c.in);
    ASSERT_TRUE(r.ok()) << c.in;
    EXPECT_EQ(*r, c.out) << c.in;
  }
  // The byte FF never occurs in UTF-8, and such a title is refused, not repaired.
  auto bad = yaml_scalar("a\xFF");
  ASSERT_FALSE(bad.ok());
  // rfind from position 0 tests for a prefix, so the wording after it is left open.
  EXPECT_EQ(bad.error().display().rfind("hardware probe failed: story title scalar: ", 0), 0u);
}

TEST(NativeDirection, Table) {
  // Only the exact lower-case names count: "Up" and the diagonal "ru" give left, just as a missing
  // direction does.
  const struct {
    std::optional<std::string> dir;
    const char* out;
  } cases[] = {{std::string("d"), "down"}, {std::string("down"), "down"}, {std::string("r"), "right"},
               {std::string("right"), "right"}, {std::string("u"), "up"}, {std::string("up"), "up"},
               {std::string("l"), "left"}, {std::string("Up"), "left"}, {std::string("ru"), "left"},
               {std::nullopt, "left"}};
  for (const auto& c : cases) EXPECT_EQ(native_direction(c.dir), c.out) << c.dir.value_or("-");
}

}  // namespace
}  // namespace tvrl_project::draft
