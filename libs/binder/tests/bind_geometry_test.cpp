/*
 * Checks how slide geometry is read from JSON and how a name is resolved to one of the elements on
 * a slide. The reader tests compare whole parsed values and the start of the error messages. The
 * resolving tests go through a fixed order of steps: an alias, then an exact id, then the closest
 * text above a threshold, with ties settled by id. The similarity score behind that last step is
 * tested on its own as well. Two small helpers build elements and turn the lookup result into a
 * printable id.
 */
#include <gtest/gtest.h>

#include <string>

#include "tvrl_base/utf8.hpp"
#include "tvrl_binder/bind.hpp"

namespace tvrl_binder::bind {
namespace {

// Leaves the fields not named here at their defaults, so comparing a parsed element with el(...)
// also proves that it has no box, rows or spid and that z is 0.
Element el(std::string id, std::string text, std::string kind = "shape") {
  Element e;
  e.id = std::move(id);
  e.kind = std::move(kind);
  e.text = std::move(text);
  return e;
}

std::string resolved_id(std::string_view name, const std::vector<Element>& els,
                        const AliasMap& aliases = {}) {
  const Element* e = resolve_element(name, els, aliases);
  return e == nullptr ? "<none>" : e->id;
}

TEST(GeometryJson, ReadsFieldsAndDefaults) {
  // The keys "extra" and "unknown" belong to no field and must be skipped, nested values included.
  // The second element gives null for bbox, rows and spid, which must read the same as leaving
  // them out.
  const auto r = read_geometry_json(R"([
    {"slide": 1, "extra": {"a": [1, 2]}, "elements": [
      {"id": "chart_1", "kind": "chart", "bbox": [0.1, 0.2, 0.5, 0.25], "text": "Revenue",
       "rows": [["a", "b"], []], "spid": 7, "z": 3, "unknown": null},
      {"id": "shape_2", "kind": "shape", "bbox": null, "rows": null, "spid": null}
    ]},
    {"slide": 4, "elements": []}
  ] )");
  ASSERT_TRUE(r.ok()) << r.error().message;
  ASSERT_EQ(r->size(), 2u);
  const SlideGeometry& g = (*r)[0];
  EXPECT_EQ(g.slide, 1u);
  ASSERT_EQ(g.elements.size(), 2u);
  Element chart = el("chart_1", "Revenue", "chart");
  chart.bbox = model::Box{0.1, 0.2, 0.5, 0.25};
  // The empty second row must survive as an empty row and not be dropped.
  chart.rows = std::vector<std::vector<std::string>>{{"a", "b"}, {}};
  chart.spid = 7;
  chart.z = 3;
  EXPECT_EQ(g.elements[0], chart);
  EXPECT_EQ(g.elements[1], el("shape_2", ""));  // absent text "", z 0, the rest none
  EXPECT_EQ((*r)[1], (SlideGeometry{4, {}}));
}

TEST(GeometryJson, FailuresNameTheProblem) {
  const struct {
    const char* json;
    const char* message_start;
  } cases[] = {
      {R"({"slide": 1, "elements": []})", "invalid type: map, expected a sequence"},
      {R"([{"elements": []}])", "missing field `slide`"},
      {R"([{"slide": 1}])", "missing field `elements`"},
      {R"([{"slide": -1, "elements": []}])", "invalid value: integer `-1`, expected u32"},
      {R"([{"slide": 1, "elements": {}}])", "invalid type: map, expected a sequence"},
      {R"([{"slide": 1, "elements": [{"kind": "pic"}]}])", "missing field `id`"},
      {R"([{"slide": 1, "elements": [{"id": "a"}]}])", "missing field `kind`"},
      {R"([{"slide": 1, "elements": [{"id": "a", "kind": "pic", "bbox": [0, 0, 1]}]}])",
       "invalid length 3, expected an array of length 4"},
      {R"([{"slide": 1, "elements": [{"id": "a", "kind": "pic", "bbox": [0, 0, 1, 1, 1]}]}])",
       "invalid length 5, expected fewer elements in array"},
      {R"([{"slide": 1, "elements": [{"id": "a", "kind": "pic", "bbox": [0, "0", 1, 1]}]}])",
       "invalid type: string \"0\", expected f64"},
      {R"([{"slide": 1, "elements": [{"id": "a", "kind": "pic", "text": null}]}])",
       "invalid type: null, expected a string"},
      {R"([{"slide": 1, "elements": [{"id": "a", "kind": "pic", "rows": [["x", 1]]}]}])",
       "invalid type: integer `1`, expected a string"},
      {R"([{"slide": 1, "elements": [{"id": "a", "kind": "pic", "spid": 1.5}]}])",
       "invalid type: floating point `1.5`, expected u32"},
      {R"([{"slide": 1, "elements": [{"id": "a", "kind": "pic", "z": null}]}])",
       "invalid type: null, expected u32"},
  };
  for (const auto& c : cases) {
    const auto r = read_geometry_json(c.json);
    ASSERT_FALSE(r.ok()) << c.json;
    // Compares only the start, so the message may go on with more detail after the expected words.
    EXPECT_TRUE(r.error().message.starts_with(c.message_start)) << r.error().message;
  }
  // Failures of the JSON text itself: a repeated key, trailing content.
  for (const char* json : {R"([{"slide": 1, "slide": 2, "elements": []}])",
                           R"([{"slide": 1, "elements": []}] x)", "[", ""}) {
    const auto r = read_geometry_json(json);
    ASSERT_FALSE(r.ok()) << json;
    // Only asks for some message here; the wording for broken JSON text is not fixed by this test.
    EXPECT_FALSE(r.error().message.empty());
  }
}

TEST(Similarity, NormalisedEditDistance) {
  EXPECT_DOUBLE_EQ(similarity(U"", U""), 1.0);
  EXPECT_DOUBLE_EQ(similarity(U"zoom", U"zoom"), 1.0);
  // One insertion over the longer length of 4 gives 1 - 1/4 = 0.75.
  EXPECT_DOUBLE_EQ(similarity(U"zom", U"zoom"), 0.75);
  // Lengths count code points, not bytes: two insertions over 4 characters give 1 - 2/4 = 0.5.
  EXPECT_DOUBLE_EQ(similarity(U"营收", U"营业收入"), 0.5);
  EXPECT_DOUBLE_EQ(similarity(U"abc", U""), 0.0);
}

TEST(ResolveElement, AliasThenIdThenClosestText) {
  // chart_2 stands before chart_1 on purpose: both texts have the same match form, so picking the
  // first in the list would give the wrong id.
  const std::vector<Element> els = {el("chart_2", "Revenue by region"),
                                    el("pic_2", ""),
                                    el("chart_1", "revenue BY region!"),
                                    el("shape_3", "logo"),
                                    el("Sales", "unrelated"),
                                    el("shape_5", "Quarterly costs overview")};
  const AliasMap aliases = {{"logo", "pic_2"}, {"ghost", "missing_9"}, {"Sales", "shape_5"}};
  const struct {
    const char* name;
    const char* id;
  } cases[] = {
      {"logo", "pic_2"},              // the alias wins over the text "logo"
      {"Logo", "shape_3"},            // aliases match byte for byte only
      {"Sales", "shape_5"},           // the alias wins over the id
      {"chart_2", "chart_2"},         // an id
      {"Revenue by Region", "chart_1"},  // equal similarity 1.0: the smaller id
      {"ghost", "<none>"},            // alias to a missing id, then nothing matches
      {"Quarterly cost overview", "shape_5"},  // one edit in 22 characters
      {"Quarterly overview", "<none>"},        // too far
      {"?!  ", "<none>"},             // empty match form
      {"", "<none>"},
  };
  // The match form drops case, blanks and punctuation. "Quarterly costs overview" becomes 22
  // characters, so "Quarterly cost overview" scores 1 - 1/22, about 0.95, while "Quarterly
  // overview" needs five edits and scores about 0.77, below the 0.85 limit.
  for (const auto& c : cases) EXPECT_EQ(resolved_id(c.name, els, aliases), c.id) << c.name;
}

TEST(ResolveElement, MissingAliasTargetFallsThroughWithTheName) {
  const std::vector<Element> els = {el("shape_1", "Logo"), el("logo", "x")};
  // With the alias target absent, the search goes on with the name itself, not with "pic_9". The
  // exact id "logo" then beats the equal text "Logo" of shape_1.
  EXPECT_EQ(resolved_id("logo", els, {{"logo", "pic_9"}}), "logo");
  // Ids are compared with case, so "LOGO" is not the id "logo" and the text step finds shape_1.
  EXPECT_EQ(resolved_id("LOGO", els, {{"LOGO", "pic_9"}}), "shape_1");
}

TEST(ResolveElement, ThresholdAndIdOrder) {
  // Twenty characters: three edits score 0.85 and are in, four edits are out.
  const std::string key = "abcdefghijklmnopqrst";
  const std::vector<Element> els = {el("b", "abcdefghijklmnopqXYZ"), el("a", "abcdefghijklmnopWXYZ")};
  EXPECT_EQ(resolved_id(key, els), "b");
  // Element "a" is tried alone, so its score of 1 - 4/20 = 0.8 is refused by the threshold and not
  // merely beaten by "b".
  EXPECT_EQ(resolved_id(key, {els[1]}), "<none>");
  // Ties go to the smaller id, a prefix before a longer id.
  const std::vector<Element> tie = {el("chart_1", "Sales"), el("chart", "sales"),
                                    el("chart_10", "SALES")};
  EXPECT_EQ(resolved_id("sales", tie), "chart");
}

}  // namespace
}  // namespace tvrl_binder::bind
