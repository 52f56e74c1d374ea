/*
 * Checks the stage 1 summary in both directions. A fixed sample is serialised and compared
 * character for character with a literal, the literal is read back and serialised again, and a
 * table of altered texts goes through the reader, where each failure is matched by the start of
 * its message. The sample and the literal are a pair, so a change to field order, number format or
 * defaults shows up in the first test, and many reader cases are cut from the same literal.
 */
#include <gtest/gtest.h>

#include "render_fixtures.hpp"
#include "tvrl_pptx/render.hpp"

namespace tvrl_pptx::render {
namespace {

using namespace std::chrono_literals;

// Width, height, two content_rect entries and the CJK fields are left unset, so the comparison
// with the literal also pins their defaults, such as 1920 by 1080.
Stage1Summary sample() {
  Stage1Summary s;
  s.deck = "talk";
  s.lang = "zh";
  s.pages = 2;
  s.slides_ooxml = 2;
  s.convert_s = 3.0;
  s.raster_s = 0.07;
  s.slide_size_emu[0] = 12192000;
  s.slide_size_emu[1] = 6858000;
  s.content_rect[0] = 240;
  s.content_rect[2] = 1440;
  s.pdf_fonts = {"DejaVuSans"};
  // One warning for the whole deck, written with a null slide, and one whose quotes must be
  // escaped.
  s.warnings = {{"E103", std::nullopt, "deck"}, {"E103", 2, "slide \"2\""}};
  return s;
}

// The text ends at the closing brace without a newline, and whole seconds keep their ".0".
const char* const kSampleJson = R"({
  "deck": "talk",
  "lang": "zh",
  "pages": 2,
  "slides_ooxml": 2,
  "convert_s": 3.0,
  "raster_s": 0.07,
  "width": 1920,
  "height": 1080,
  "slide_size_emu": [
    12192000,
    6858000
  ],
  "content_rect": [
    240,
    0,
    1440,
    1080
  ],
  "pdf_fonts": [
    "DejaVuSans"
  ],
  "cjk_fonts": [],
  "cjk_font_present": false,
  "warnings": [
    {
      "code": "E103",
      "slide": null,
      "message": "deck"
    },
    {
      "code": "E103",
      "slide": 2,
      "message": "slide \"2\""
    }
  ],
  "geometry_warnings": []
})";

TEST(Stage1Summary, WrittenLayoutAndRoundTrip) {
  EXPECT_EQ(summary_json(sample()), kSampleJson);
  auto dir = tvrl_base::TempDir::create();
  ASSERT_TRUE(dir);
  const fs::path path = dir->path() / "sub" / "stage1.json";
  // The folder "sub" does not exist yet, so the write has to create it.
  ASSERT_TRUE(write_json(path, sample()));
  EXPECT_EQ(*tvrl_base::read_file(path), kSampleJson);

  auto back = read_summary(kSampleJson);
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ(summary_json(*back), kSampleJson);
  EXPECT_EQ(summary_json(*back, false).substr(0, 60),
            R"({"deck":"talk","lang":"zh","pages":2,"slides_ooxml":2,"conve)");
}

TEST(Stage1Summary, DurationsRoundToHundredthsHalfAway) {
  // 12.125 s is an exact tie and goes up to 12.13; rounding half to even would give 12.12.
  EXPECT_EQ(round_hundredths(12125ms), 12.13);
  EXPECT_EQ(round_hundredths(3s), 3.0);
  EXPECT_EQ(round_hundredths(4ms), 0.0);
  EXPECT_EQ(round_hundredths(5ms), 0.01);
  EXPECT_EQ(round_hundredths(std::chrono::nanoseconds(1234567890)), 1.23);
}

TEST(Stage1Summary, StrictReader) {
  const std::string full = kSampleJson;
  // Removes the first occurrence only. The cut must match the literal's line breaks and
  // indentation exactly, since erase throws when find returns npos.
  auto without = [&](const std::string& cut) {
    std::string t = full;
    t.erase(t.find(cut), cut.size());
    return t;
  };
  struct Case {
    const char* name;
    std::string text;
    std::string error_start;  // empty: the read succeeds; "*": any error
  };
  // Later checks pick cases 10 and 11 by index, so new rows belong at the end. Several bad rows
  // also lack later fields; they expect the bad value or duplicate to be reported before any
  // missing field.
  const Case cases[] = {
      {"missing geometry_warnings", without(",\n  \"geometry_warnings\": []"), "missing field `geometry_warnings`"},
      {"missing pages", without("\n  \"pages\": 2,"), "missing field `pages`"},
      {"duplicate key", R"({"deck": "a", "deck": "b"})", "duplicate field `deck`"},
      {"extra key ignored", "{\"extra\": {\"x\": [1]}," + full.substr(1), ""},
      {"fraction in pages", R"({"deck":"a","lang":"en","pages":1.5})", "invalid type: floating point `1.5`"},
      {"negative pages", R"({"deck":"a","lang":"en","pages":-1})", "invalid value: integer `-1`"},
      {"width beyond u32", R"({"deck":"a","lang":"en","pages":1,"slides_ooxml":1,"convert_s":1,"raster_s":2,"width":4294967296})",
       "invalid value: integer `4294967296`"},
      {"short content_rect", R"({"deck":"a","lang":"en","pages":1,"slides_ooxml":1,"convert_s":1,"raster_s":2,"width":1,"height":1,"slide_size_emu":[1,-2],"content_rect":[1,2,3]})",
       "invalid length 3"},
      {"not a record", "5", "invalid type: integer `5`, expected struct Stage1Summary"},
      {"short array form", "[\"a\"]", "invalid length 1, expected struct Stage1Summary with 15 elements"},
      {"array form", R"(["t","en",0,0,1,2.5,1920,1080,[9144000,6858000],[0,0,1920,1080],[],[],false,[["E103",null,"m"]],["w"]])", ""},
      {"warning without slide", without("\"slide\": null,\n      "), ""},
      {"warning without message", R"(["t","en",0,0,1,2,1920,1080,[1,1],[0,0,1,1],[],[],false,[{"code":"E103"}],[]])",
       "missing field `message`"},
      {"trailing text", full + " x", "*"},
      {"slide_size_emu not an array", R"({"deck":"a","lang":"en","pages":1,"slides_ooxml":1,"convert_s":1,"raster_s":2,"width":1,"height":1,"slide_size_emu":"x"})",
       "invalid type: string \"x\", expected an array of length 2"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = read_summary(c.text);
    if (c.error_start.empty()) {
      EXPECT_TRUE(r) << r.error();
      continue;
    }
    ASSERT_FALSE(r);
    if (c.error_start != "*") {
      // rfind limited to position 0 is a prefix test, which leaves the rest of the message free.
      EXPECT_EQ(r.error().rfind(c.error_start, 0), 0u) << r.error();
    }
  }
  // In the array form position alone names the field: the sixth element, 2.5, must land in
  // raster_s.
  auto array = read_summary(cases[10].text);
  ASSERT_TRUE(array);
  EXPECT_EQ(array->raster_s, 2.5);
  EXPECT_EQ(array->slide_size_emu[0], 9144000);
  ASSERT_EQ(array->warnings.size(), 1u);
  EXPECT_FALSE(array->warnings[0].slide.has_value());
  EXPECT_EQ(array->geometry_warnings, std::vector<std::string>{"w"});
  // The cut took the slide key from the first warning only, so the second still has slide 2.
  auto no_slide = read_summary(cases[11].text);
  ASSERT_TRUE(no_slide);
  EXPECT_FALSE(no_slide->warnings[0].slide.has_value());
  EXPECT_EQ(no_slide->warnings[1].slide, 2u);
}

}  // namespace
}  // namespace tvrl_pptx::render
