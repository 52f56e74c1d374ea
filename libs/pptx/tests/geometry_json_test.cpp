/*
 * Pins the JSON form of the slide model in both directions. Written objects are compared as full
 * text or as key lists, which fixes the order of the keys too. For reading, JSON text is parsed,
 * passed to deck_from_json, and compared as model values or as an exact error message. The
 * deck_with helpers put one fragment into an otherwise complete deck, so that a case depends on
 * its fragment alone.
 */
#include <gtest/gtest.h>

#include <cmath>

#include "tvrl_pptx/geometry.hpp"

using namespace tvrl_pptx::geometry;
using tvrl_base::json::Json;

namespace {

// The first value unwraps the result and the second takes the document out of it. The text must be
// valid JSON, because these tests are about the model and not about the parser.
Json parse(const std::string& text) { return tvrl_base::json::parse(text).value().value; }

// Keeps the order in which the object lists its members, so a comparison also catches reordered
// keys.
std::vector<std::string> keys(const Json& o) {
  std::vector<std::string> out;
  for (const auto& [k, v] : o.items()) out.push_back(k);
  return out;
}

// Expects the read to fail and returns its message. If the read succeeds, the empty string makes
// the caller's comparison fail as well.
std::string deck_error(const std::string& text) {
  auto r = deck_from_json(parse(text));
  EXPECT_FALSE(r.ok()) << text;
  return r.ok() ? "" : r.error().message;
}

// Holds just the four keys that a slide is always written with, and none of the optional ones.
constexpr const char* kSlide = R"({"slide": 1, "elements": [], "notes": "", "lang_detected": "en"})";

std::string deck_with_slide(const std::string& slide) {
  return R"({"slide_size_emu": [9144000, 6858000], "lang": "en", "slides": [)" + slide + R"(], "warnings": []})";
}
std::string deck_with_element(const std::string& element) {
  return deck_with_slide(R"({"slide": 1, "elements": [)" + element + R"(], "notes": "", "lang_detected": "en"})");
}

}  // namespace

// The expected text shows which fields are always there: bbox is written as null when unset, while
// spid is left out. Doubles keep a decimal part, so 0 prints as 0.0, but z and the slide size
// print as integers. The slide size comes from the Deck defaults, as the test does not set it.
TEST(GeometryJson, PrettyLayoutOfAWholeDeck) {
  Deck d;
  d.lang = "en";
  Slide s;
  s.slide = 1;
  s.lang_detected = "en";
  s.hidden = true;
  Element e;
  e.id = "shape_1";
  e.kind = "shape";
  e.bbox = Box{0, 0.25, 1, 0.1234};
  e.spid = 2;
  s.elements.push_back(e);
  Element nobox;
  nobox.id = "pic_1";
  nobox.kind = "pic";
  nobox.z = 1;
  s.elements.push_back(nobox);
  s.transition = tvrl_pptx::animation::NativeTransition{"fade", std::nullopt, 750, std::nullopt};
  d.slides.push_back(s);
  EXPECT_EQ(tvrl_base::json::pretty(to_json(d)),
            "{\n"
            "  \"slide_size_emu\": [\n    9144000,\n    6858000\n  ],\n"
            "  \"lang\": \"en\",\n"
            "  \"slides\": [\n"
            "    {\n"
            "      \"slide\": 1,\n"
            "      \"elements\": [\n"
            "        {\n"
            "          \"id\": \"shape_1\",\n"
            "          \"kind\": \"shape\",\n"
            "          \"bbox\": [\n            0.0,\n            0.25,\n            1.0,\n            0.1234\n          ],\n"
            "          \"text\": \"\",\n"
            "          \"spid\": 2,\n"
            "          \"z\": 0\n"
            "        },\n"
            "        {\n"
            "          \"id\": \"pic_1\",\n"
            "          \"kind\": \"pic\",\n"
            "          \"bbox\": null,\n"
            "          \"text\": \"\",\n"
            "          \"z\": 1\n"
            "        }\n"
            "      ],\n"
            "      \"notes\": \"\",\n"
            "      \"lang_detected\": \"en\",\n"
            "      \"hidden\": true,\n"
            "      \"transition\": {\n        \"kind\": \"fade\",\n        \"duration_ms\": 750\n      }\n"
            "    }\n"
            "  ],\n"
            "  \"warnings\": []\n"
            "}");
}

TEST(GeometryJson, OptionalKeysAreWrittenOnlyWhenSet) {
  Slide s;
  s.slide = 3;
  s.lang_detected = "zh";
  EXPECT_EQ(keys(to_json(s)), (std::vector<std::string>{"slide", "elements", "notes", "lang_detected"}));
  tvrl_pptx::animation::UnsupportedAnimation u{std::nullopt, "path", std::nullopt, "class"};
  EXPECT_EQ(keys(to_json(u)), (std::vector<std::string>{"class", "reason"}));
  // JSON has no form for NaN or infinity, so both are written as null, the same as a missing
  // value.
  tvrl_pptx::chart::Series series{"S", {1.0, std::nullopt, NAN, INFINITY}};
  EXPECT_EQ(to_json(series).dump(), R"({"name":"S","values":[1.0,null,null,null]})");
  Element chart;
  chart.id = "chart_1";
  chart.kind = "chart";
  // Being set is what counts, not being filled: the empty title, categories and series are
  // written, while the unset spid and placeholder are not.
  chart.chart_kind = "bar";
  chart.title = "";
  chart.categories = std::vector<std::string>{};
  chart.series = std::vector<tvrl_pptx::chart::Series>{};
  EXPECT_EQ(keys(to_json(chart)), (std::vector<std::string>{"id", "kind", "bbox", "text", "chart_kind", "title",
                                                            "categories", "series", "z"}));
}

// Unknown keys are skipped, whatever they hold. For placeholder, bbox and transition null means
// the same as an absent key, and an absent text, z or hidden takes its default.
TEST(GeometryJson, ReadsDefaultsNullsAndUnknownKeys) {
  auto d = deck_from_json(parse(deck_with_element(
      R"({"id": "x", "kind": "shape", "future": {"a": [1]}, "placeholder": null, "bbox": null})")));
  ASSERT_TRUE(d.ok()) << d.error().message;
  const Element& e = d->slides[0].elements[0];
  EXPECT_FALSE(e.bbox);
  EXPECT_EQ(e.text, "");
  EXPECT_EQ(e.z, 0u);
  EXPECT_FALSE(e.placeholder);
  EXPECT_FALSE(d->slides[0].hidden);

  auto b = deck_from_json(parse(deck_with_slide(
      R"({"slide": 1, "elements": [], "notes": "", "lang_detected": "en", "transition": null,
          "builds": [{"spid": 4, "class": "entr", "preset_id": 10, "click": 0, "trigger": "click"}]})")));
  ASSERT_TRUE(b.ok()) << b.error().message;
  // The build above has no preset_subtype, which reads as 0; click has no such default, as the
  // error cases show.
  EXPECT_EQ(b->slides[0].builds[0].preset_subtype, 0u);
  EXPECT_FALSE(b->slides[0].transition);

  auto s = deck_from_json(parse(deck_with_element(
      R"({"id": "c", "kind": "chart", "series": [{"name": "S", "values": [1, null, 2.5]}]})")));
  ASSERT_TRUE(s.ok()) << s.error().message;
  // The integer 1 is accepted where a double is expected, and null keeps its place in the list as
  // nullopt, so later values do not move.
  EXPECT_EQ((*s->slides[0].elements[0].series)[0].values,
            (std::vector<std::optional<double>>{1.0, std::nullopt, 2.5}));

  auto slides = slides_from_json(parse("[]"));
  ASSERT_TRUE(slides.ok());
  EXPECT_TRUE(slides->empty());
}

// The reader reports one error per document. A wrong type is reported even when required keys are
// missing too: {"lang": 1} lacks three keys, yet the message is about the integer. The large
// numbers sit one past the range: 9223372036854775808 is 2^63 for i64 and 4294967296 is 2^32 for
// u32. A float such as 1.0 is not taken as an integer, and null is refused for hidden and text
// although other fields accept it.
TEST(GeometryJson, ReadErrors) {
  struct Case {
    std::string text;
    std::string message;
  } cases[] = {
      {R"("deck")", "invalid type: string \"deck\", expected struct Deck"},
      {"5", "invalid type: integer `5`, expected struct Deck"},
      {R"({"slide_size_emu": [1, 2], "lang": "en", "slides": []})", "missing field `warnings`"},
      {R"({"lang": 1})", "invalid type: integer `1`, expected a string"},
      {R"({"slide_size_emu": [1]})", "invalid length 1, expected an array of length 2"},
      {R"({"slide_size_emu": [1, 2, 3]})", "invalid length 3, expected fewer elements in array"},
      {R"({"slide_size_emu": [1, 9223372036854775808]})",
       "invalid value: integer `9223372036854775808`, expected i64"},
      {deck_with_slide(R"({"slide": 1, "elements": [], "lang_detected": "en"})"), "missing field `notes`"},
      {deck_with_slide(R"({"slide": 1.0, "elements": [], "notes": "", "lang_detected": "en"})"),
       "invalid type: floating point `1.0`, expected u32"},
      {deck_with_slide(R"({"slide": 1, "elements": [], "notes": "", "lang_detected": "en", "hidden": null})"),
       "invalid type: null, expected a boolean"},
      {deck_with_slide(R"({"slide": 1, "elements": {}, "notes": "", "lang_detected": "en"})"),
       "invalid type: map, expected a sequence"},
      {deck_with_slide(R"({"slide": 1, "elements": [], "notes": "", "lang_detected": "en",
          "builds": [{"spid": 4, "class": "entr", "preset_id": 10, "trigger": "click"}]})"),
       "missing field `click`"},
      {deck_with_element(R"({"kind": "shape"})"), "missing field `id`"},
      {deck_with_element(R"({"id": "x", "kind": "shape", "z": -1})"), "invalid value: integer `-1`, expected u32"},
      {deck_with_element(R"({"id": "x", "kind": "shape", "z": 4294967296})"),
       "invalid value: integer `4294967296`, expected u32"},
      {deck_with_element(R"({"id": "x", "kind": "shape", "bbox": [0, 0, 1]})"),
       "invalid length 3, expected an array of length 4"},
      {deck_with_element(R"({"id": "x", "kind": "shape", "bbox": [0, 0, 1, "1"]})"),
       "invalid type: string \"1\", expected f64"},
      {deck_with_element(R"({"id": "x", "kind": "shape", "text": null})"), "invalid type: null, expected a string"},
      {deck_with_element(R"([1, 2])"), "invalid type: sequence, expected struct Element"},
  };
  for (const auto& c : cases) EXPECT_EQ(deck_error(c.text), c.message) << c.text;
}

// The array form is a bare list of slides without size, language or warnings. A slide read without
// optional keys is written without them again.
TEST(GeometryJson, ArrayFormRoundTrips) {
  auto slides = slides_from_json(parse(std::string("[") + kSlide + "]"));
  ASSERT_TRUE(slides.ok());
  EXPECT_EQ(tvrl_base::json::pretty(slides_to_json(*slides)),
            "[\n  {\n    \"slide\": 1,\n    \"elements\": [],\n    \"notes\": \"\",\n    \"lang_detected\": \"en\"\n  }\n]");
}
