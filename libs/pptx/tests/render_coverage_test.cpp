// Which text the converter's fonts cannot draw: the font set read through
// fontconfig (the system's fonts plus the fonts folder) and the per-slide
// warnings made from it.
#include <gtest/gtest.h>

#include <cstdlib>

#include "render_fixtures.hpp"
#include "support/deck_builder.hpp"
#include "tvrl_pptx/geometry.hpp"
#include "tvrl_pptx/render.hpp"

namespace tvrl_pptx::render {
namespace {

// Carlito has Latin but no Hebrew letters, and DejaVu has both, so the two folders tell apart what
// the system and the added folder contribute. The tests need both installed at these paths.
const fs::path kCarlitoFonts = "/usr/share/fonts/truetype/crosextra";
const fs::path kDejaVuFonts = "/usr/share/fonts/truetype/dejavu";

// The list grows inside the loop, so size() + 1 numbers the elements shape_1, shape_2 and so on.
// Each text becomes one element of its own.
geometry::Slide slide(std::uint32_t n, std::vector<std::string> texts) {
  geometry::Slide s;
  s.slide = n;
  for (auto& t : texts) {
    geometry::Element e;
    e.id = "shape_" + std::to_string(s.elements.size() + 1);
    e.kind = "shape";
    e.text = std::move(t);
    s.elements.push_back(std::move(e));
  }
  return s;
}

// Latin, the general punctuation block and Hebrew's letters are covered; nothing else.
bool some_fonts(char32_t c) { return c < 0x0590 || (c >= 0x05D0 && c <= 0x05EA) || (c >= 0x2000 && c <= 0x206F); }

TEST(GlyphWarnings, OnePerSlideAndScriptInOrderOfFirstUse) {
  geometry::Deck deck;
  // The curly apostrophe U+2019 and the Hebrew letters all lie in ranges that some_fonts covers,
  // so slide 1 gives no warning.
  deck.slides.push_back(slide(1, {"We\u2019re on track \u05E9\u05DC\u05D5\u05DD"}));
  // Arabic before Ethiopic on slide 2, split across two elements.
  deck.slides.push_back(slide(2, {"\u0645\u0631\u062D\u0628\u0627 \u1230", "\u1230\u120B and \u0627"}));
  // Not counted: CJK (the CJK audit's), spaces, controls, format marks, private-use symbol codes.
  deck.slides.push_back(slide(3, {"\u4E2D\u6587 \u3000\t\u200F\u200D\uFEFF\uF0FC\U000F0001"}));
  // A single character outside every covered range tests the singular wording, and also that an
  // emoji is reported as a symbol.
  deck.slides.push_back(slide(4, {"\U0001F600"}));
  const auto warnings = glyph_warnings(deck, some_fonts);
  // Counts run over the whole slide and include repeats. Slide 2 has five Arabic letters in its
  // first element and one in its second, which makes 6, and one plus two Ethiopic ones, which
  // makes 3. Arabic comes first because it is met first.
  const std::vector<RenderWarning> want = {
      {"E103", 2,
       "no installed font has glyphs for Arabic text (6 characters, first U+0645; rendered as missing-glyph boxes)"},
      {"E103", 2,
       "no installed font has glyphs for Ethiopic text (3 characters, first U+1230; rendered as missing-glyph boxes)"},
      {"E103", 4, "no installed font has glyphs for symbols (1 character, first U+1F600; rendered as missing-glyph boxes)"},
  };
  EXPECT_EQ(warnings, want);
  EXPECT_TRUE(glyph_warnings(deck, [](char32_t) { return true; }).empty());
}

// FONTCONFIG_FILE naming a configuration of one font folder: the machine's fonts, as far as the test goes.
class SystemFonts {
 public:
  // FONTCONFIG_FILE replaces fontconfig's default configuration, so the fonts installed on the
  // machine stay out unless they are in the given folder. Without a folder there are no fonts at
  // all. The cache goes into the test's own folder too.
  SystemFonts(const fs::path& dir, const std::optional<fs::path>& folder) {
    const fs::path conf = dir / "system.conf";
    std::string text = "<?xml version=\"1.0\"?>\n<fontconfig>\n";
    if (folder) text += "<dir>" + folder->string() + "</dir>\n";
    text += "<cachedir>" + (dir / "fc-cache").string() + "</cachedir>\n</fontconfig>\n";
    EXPECT_TRUE(render_fixtures::write_text_file(conf, text));
    ::setenv("FONTCONFIG_FILE", conf.c_str(), 1);
  }
  ~SystemFonts() { ::unsetenv("FONTCONFIG_FILE"); }
};

TEST(FontCoverage, TheFontsFolderAddsToTheSystemFonts) {
  auto dir = tvrl_base::TempDir::create("tvrl-coverage-");
  ASSERT_TRUE(dir);
  struct Case {
    const char* name;
    std::optional<fs::path> system;
    std::optional<fs::path> folder;
    bool latin;
    bool hebrew;
  };
  // The third case shows that the folder works without any system fonts, and the fourth that a
  // machine without fonts loads without an error and simply covers nothing.
  const Case cases[] = {
      {"Carlito alone has no Hebrew", kCarlitoFonts, std::nullopt, true, false},
      {"a DejaVu folder adds Hebrew to Carlito", kCarlitoFonts, kDejaVuFonts, true, true},
      {"a folder added to a machine without fonts", std::nullopt, kDejaVuFonts, true, true},
      {"no fonts at all", std::nullopt, std::nullopt, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Must exist before load() reads the configuration. It ends with each round, so the next case
    // starts with the variable unset.
    const SystemFonts system(dir->path(), c.system);
    auto coverage = FontCoverage::load(c.folder);
    ASSERT_TRUE(coverage) << coverage.error();
    EXPECT_EQ(coverage->covers(U'A'), c.latin);
    EXPECT_EQ(coverage->covers(U'\u05D0'), c.hebrew);
  }
  // A fonts folder that does not exist is an error that names it, unlike a machine without fonts,
  // which is an empty but valid set.
  auto missing = FontCoverage::load(dir->path() / "none");
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().find("none"), std::string::npos) << missing.error();
}

TEST(FontCoverage, AHebrewLineWithoutAHebrewFontNamesItsSlide) {
  auto dir = tvrl_base::TempDir::create("tvrl-coverage-");
  ASSERT_TRUE(dir);
  namespace t = tvrl_pptx::testing;
  t::DeckBuilder builder;
  builder.slide({t::shape(2, t::xfrm(457200, 457200, 8229600, 1143000), "<p:ph type=\"title\"/>", "Shalom"), "", "", "",
                 "", ""});
  // Two words of four letters each, which gives the 8 characters of the warning. The space between
  // them is not counted.
  builder.slide({t::shape(2, t::xfrm(457200, 457200, 8229600, 1143000), "",
                          "\u05E9\u05DC\u05D5\u05DD \u05E2\u05D5\u05DC\u05DD"),
                 "", "", "", "", ""});
  builder.write(dir->path() / "he.pptx");
  auto deck = geometry::extract_geometry(dir->path() / "he.pptx");
  ASSERT_TRUE(deck) << deck.error().display();

  // Stays in force to the end of the test, so the second load below sees Carlito as the system
  // font plus the DejaVu folder.
  const SystemFonts system(dir->path(), kCarlitoFonts);
  auto carlito = FontCoverage::load(std::nullopt);
  ASSERT_TRUE(carlito) << carlito.error();
  // The deck comes from a real file here, so this also checks that the extracted text keeps its
  // Hebrew letters and that the warning carries the right slide number. Slide 1 is Latin and stays
  // silent.
  const auto warned = glyph_warnings(*deck, [&](char32_t c) { return carlito->covers(c); });
  ASSERT_EQ(warned.size(), 1u);
  EXPECT_EQ(warned[0].slide, std::optional<std::uint32_t>(2));
  EXPECT_EQ(warned[0].message,
            "no installed font has glyphs for Hebrew text (8 characters, first U+05E9; rendered as missing-glyph boxes)");

  auto with_dejavu = FontCoverage::load(kDejaVuFonts);
  ASSERT_TRUE(with_dejavu) << with_dejavu.error();
  EXPECT_TRUE(glyph_warnings(*deck, [&](char32_t c) { return with_dejavu->covers(c); }).empty());
}

}  // namespace
}  // namespace tvrl_pptx::render
