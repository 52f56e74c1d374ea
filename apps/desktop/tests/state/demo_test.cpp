/*
 * Checks the built-in demo project from its embedded parts up to the state the application starts
 * with. The script text, the geometry JSON, the alias table and the thumbnails are each tested
 * through the function that hands them out. The compiled project is then compared with a fork of
 * itself whose script names element ids instead of aliases, and the last test expects the embedded
 * script inside the start state's one workspace. The tests share no state, but the expected values
 * are written out here, so a change to the demo's content has to be repeated in this file.
 */
#include "state/demo.hpp"

#include <gtest/gtest.h>
#include <algorithm>
#include <string>
#include <vector>

#include "tvrl_base/hash.hpp"

#include "state/app_state.hpp"
#include "support/image_size.hpp"

namespace tavrel::demo {
namespace {

using tvrl_binder::story::Lang;

TEST(Demo, EmbeddedScriptIsTheExactText) {
  const std::string_view story = story_md();
  // The digest below pins every byte; the size and newline checks only make a failure easier to
  // read, since they say what kind of change happened.
  EXPECT_EQ(story.size(), 1227u);
  ASSERT_FALSE(story.empty());
  EXPECT_EQ(story.back(), '\n');
  // The byte before the last one must not be a newline too, so the text ends in exactly one. With
  // a one-byte text, size() - 2 would wrap around and substr would throw.
  EXPECT_NE(story.substr(story.size() - 2, 1), "\n");
  EXPECT_EQ(tvrl_base::sha256_hex(story), "d7fd17ae19ef3c308aca006a7608d7a2ba42db8c2f98af93ce721c01a40003fa");
}

// The table is flat while the geometry is nested by slide, so the order of the rows matters:
// slides in order, and inside a slide the elements in the order the JSON lists them. In slide 2,
// for example, chart_1 stands between shape_2 and shape_3.
TEST(Demo, GeometryHoldsTheSlidesBoxesAndTexts) {
  struct Case {
    std::uint32_t slide;
    const char* id;
    const char* kind;
    tvrl_binder::model::Box box;
    const char* text;
  };
  const Case cases[] = {
      {1, "shape_1", "shape", {0, 0, 0.0263, 1}, ""},
      {1, "shape_2", "shape", {0.0863, 0.1933, 0.7975, 0.0467}, "Tavrel Sample Deck · Charts"},
      {1, "shape_3", "shape", {0.0863, 0.2667, 0.7675, 0.32}, "2026 Business Review"},
      {1,
       "shape_4",
       "shape",
       {0.0863, 0.6067, 0.7675, 0.08},
       "Management Meeting · Data as of September 2026"},
      {1, "shape_5", "shape", {0.0863, 0.7267, 0.165, 0.0053}, ""},
      {1, "shape_6", "shape", {0.0863, 0.8733, 0.8725, 0.04}, "Sample data · Not real business figures"},
      {2, "shape_1", "shape", {0.0638, 0.096, 0.8725, 0.1}, "Quarterly Revenue & Profit · Group"},
      {2, "shape_2", "shape", {0.0638, 0.2067, 0.0825, 0.0067}, ""},
      {2, "chart_1", "chart", {0.0638, 0.3267, 0.8725, 0.5733}, ""},
      {2, "shape_3", "shape", {0.0638, 0.9307, 0.805, 0.04}, "2026 Business Review"},
      {2, "shape_4", "shape", {0.8687, 0.9307, 0.0675, 0.04}, "02 / 03"},
      {3, "shape_1", "shape", {0.0638, 0.096, 0.8725, 0.1}, "Key Takeaways"},
      {3, "shape_2", "shape", {0.0638, 0.2067, 0.0825, 0.0067}, ""},
      {3,
       "shape_3",
       "shape",
       {0.0638, 0.26, 0.825, 0.1067},
       "This review answers three questions: where growth came from, what weighed on profit, and where we "
       "are "
       "placing our bets next year."},
      {3,
       "shape_4",
       "shape",
       {0.0638, 0.3867, 0.8425, 0.4933},
       "Growth came from subscriptions and the Japan market\n"
       "Channel costs and support headcount weighed on profit\n"
       "Next year: template ecosystem and offline deployment\n"
       "We also need to add a customer success lead"},
      {3, "shape_5", "shape", {0.0638, 0.9307, 0.805, 0.04}, "2026 Business Review"},
      {3, "shape_6", "shape", {0.8687, 0.9307, 0.0675, 0.04}, "03 / 03"},
  };
  auto geometry = tvrl_binder::bind::read_geometry_json(geometry_json());
  ASSERT_TRUE(geometry.ok());
  ASSERT_EQ(geometry->size(), 3u);
  // Runs on across slides and is not reset for the next one, which is what ties the nested loops
  // to the flat table.
  std::size_t at = 0;
  for (const auto& slide : *geometry) {
    for (const auto& element : slide.elements) {
      // Stops before reading past the table when the geometry has more elements than rows.
      ASSERT_LT(at, std::size(cases));
      const Case& c = cases[at++];
      SCOPED_TRACE(std::to_string(c.slide) + " " + c.id);
      EXPECT_EQ(slide.slide, c.slide);
      EXPECT_EQ(element.id, c.id);
      EXPECT_EQ(element.kind, c.kind);
      // An assertion, because the next line dereferences the optional.
      ASSERT_TRUE(element.bbox.has_value());
      EXPECT_EQ(*element.bbox, c.box);
      EXPECT_EQ(element.text, c.text);
    }
  }
  // Catches the opposite case, a geometry with fewer elements than rows, which the loops alone
  // would pass.
  EXPECT_EQ(at, std::size(cases));
}

TEST(Demo, AliasKeysAreUnsignedDecimalSlideNumbers) {
  struct Case {
    const char* key;
    // Empty when the key must be dropped.
    std::optional<std::uint32_t> slide;
  };
  // A leading plus or zero is accepted, so "+3" and "03" both give slide 3. 4294967295 is the
  // largest 32-bit value and is kept, while one more is dropped instead of wrapping to 0. Spaces
  // on either side, a minus sign and a plus without digits are refused.
  const Case cases[] = {
      {"2", 2},   {"+3", 3},          {"03", 3},  {"4294967295", 4294967295u},
      {"-1", {}}, {"4294967296", {}}, {"", {}},   {" 2", {}},
      {"x", {}},  {"+", {}},          {"2 ", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string("key '") + c.key + "'");
    const auto table = deck({{c.key, {{"alias", "shape_1"}}}});
    // A bad key is left out without an error, so the table comes back empty.
    if (!c.slide) {
      EXPECT_TRUE(table.empty());
      continue;
    }
    ASSERT_EQ(table.size(), 1u);
    EXPECT_EQ(table.begin()->first, *c.slide);
    EXPECT_EQ(table.begin()->second.at("alias"), "shape_1");
  }
}

// The focus directives bind through their aliases exactly as through the element ids.
TEST(Demo, CompiledDemoFocusesTheAliasedElements) {
  const ir::Project demo = app_demo_project();
  EXPECT_EQ(demo.project_id(), "demo");
  const auto snapshot = demo.snapshot();
  EXPECT_EQ(snapshot.project_name, "2026 Business Review");
  EXPECT_TRUE(std::none_of(snapshot.diagnostics.begin(), snapshot.diagnostics.end(),
                           [](const ir::Problem& p) { return p.is_error(); }));
  // Both directives have to be bound; a bound count below the total would mean that an alias found
  // no element.
  EXPECT_EQ(demo.compiled().focus_total, 2u);
  EXPECT_EQ(demo.compiled().focus_bound, 2u);

  // The same script with the aliases swapped for the ids they stand for. Only the first occurrence
  // of an alias is replaced, and an alias missing from the script makes replace throw, because
  // find then returns npos.
  std::string direct(story_md());
  for (auto [alias, id] : {std::pair<std::string, std::string>{"quarterly_revenue_profit_chart", "chart_1"},
                           {"three_key_takeaways", "shape_4"}}) {
    direct.replace(direct.find(alias), alias.size(), id);
  }
  const ir::Project by_id = demo.fork(direct);
  const auto& plans = demo.storyboard().slides;
  const auto& expected = by_id.storyboard().slides;
  ASSERT_EQ(plans.size(), 3u);
  ASSERT_EQ(expected.size(), 3u);
  for (std::size_t i = 0; i < plans.size(); ++i) {
    SCOPED_TRACE("slide " + std::to_string(i + 1));
    EXPECT_EQ(plans[i].actions, expected[i].actions);
    // An action counts as focused when it has a target box and is not degraded; an unset degraded
    // flag counts as not degraded.
    const bool focused = std::any_of(plans[i].actions.begin(), plans[i].actions.end(), [](const auto& a) {
      return a.target_bbox.has_value() && !a.degraded.value_or(false);
    });
    // The index starts at 0, so slide 1 has no focus while slides 2 and 3 have one each way,
    // matching the two directives above.
    EXPECT_EQ(focused, i != 0);
  }
}

// The inputs cover each remainder of the length by three: one byte over gives two padding signs,
// two over give one, none over gives no padding.
TEST(Demo, Base64PadsAndMatchesTheStandardVectors) {
  struct Case {
    const char* in;
    const char* out;
  };
  const Case cases[] = {{"", ""},
                        {"f", "Zg=="},
                        {"fo", "Zm8="},
                        {"foo", "Zm9v"},
                        {"foob", "Zm9vYg=="},
                        {"fooba", "Zm9vYmE="},
                        {"foobar", "Zm9vYmFy"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(base64(c.in), c.out);
  }
  // The length is passed because the literal holds a zero byte, where a plain C string would end.
  // The high bytes also show that chars are not sign-extended: ff fe 00 splits into 63, 63, 56 and
  // 0, which is "//4A".
  EXPECT_EQ(base64(std::string("\xff\xfe\x00", 3)), "//4A");
}

TEST(Demo, ThumbnailsAreThreeJpegsOnlyForDemo) {
  auto thumbnails = demo_thumbnails("demo");
  ASSERT_TRUE(thumbnails.ok());
  ASSERT_EQ(thumbnails->size(), 3u);
  const std::string prefix = "data:image/jpeg;base64,";
  for (std::uint32_t i = 0; i < 3; ++i) {
    const Thumbnail& t = (*thumbnails)[i];
    SCOPED_TRACE(t.slide);
    EXPECT_EQ(t.slide, i + 1);
    // Searching backwards from position 0 can match only at the start, so this is a prefix test.
    ASSERT_EQ(t.data_url.rfind(prefix, 0), 0u);
    auto bytes = tvrl_base::base64_decode(std::string_view(t.data_url).substr(prefix.size()));
    ASSERT_TRUE(bytes.ok());
    // Decodes the payload and reads the size from the image itself, so a wrong label or damaged
    // base64 fails here.
    EXPECT_EQ(testing::jpeg_size(*bytes), std::make_pair(480u, 270u));
  }
  // Compares the dumped text and not the parsed values, so it also pins the key order, slide
  // before data_url.
  EXPECT_EQ(to_json((*thumbnails)[0]).dump().rfind("{\"slide\":1,\"data_url\":\"data:image/jpeg;base64,", 0),
            0u);

  // The id must match exactly: a capital letter, a trailing space or an empty id is refused, with
  // the id as given in the error's detail.
  for (const char* id : {"Demo", "demo ", "", "3f1c"}) {
    SCOPED_TRACE(id);
    auto refused = demo_thumbnails(id);
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error(),
              error::AppError::make("E402", "error.project.not_found", std::string("project_id=") + id));
  }
}

TEST(Demo, StateStartsWithTheDemoWorkspaceOnly) {
  const commands::AppState state = commands::AppState::with_demo();
  ASSERT_EQ(state->workspaces.size(), 1u);
  const auto& ws = state->workspaces.at("demo");
  EXPECT_EQ(ws.primary, Lang::En);
  EXPECT_EQ(ws.active, Lang::En);
  ASSERT_EQ(ws.variants.size(), 1u);
  EXPECT_EQ(ws.variants.begin()->first, Lang::En);
  // The workspace's project still carries the embedded script unchanged.
  EXPECT_EQ(ws.primary_variant().project.story_md(), story_md());
  EXPECT_TRUE(state->registry.empty());
  EXPECT_TRUE(state->exports.empty());
  EXPECT_TRUE(state->translation.pending.empty());
  EXPECT_FALSE(state->translation.running);
  // The start state has no handle attached yet.
  EXPECT_EQ(state->app_handle(), nullptr);
}

}  // namespace
}  // namespace tavrel::demo
