/*
 * Checks a storyboard against its JSON schema, and the small schema validator underneath on values
 * of its own. The storyboard tests take a valid document, change it through a lambda and compare
 * the whole list of messages, wording and order included. The later tests compile a schema from
 * text first and then validate values with it, or expect the compile step itself to refuse. A
 * message starts with the JSON pointer of the value at fault, which is empty for the root.
 */
#include "tvrl_binder/model_schema.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>

#include "tvrl_binder/model.hpp"

namespace tvrl_binder::model {
namespace {

using Strings = std::vector<std::string>;

// Satisfies the schema in full, so that what a test changes is the sole source of the errors it
// sees. A new required field has to be filled in here, or the message tests fail together.
Storyboard valid() {
  Action a;
  a.type = ActionType::ZoomAndHighlight;
  a.trigger_word = "revenue";
  a.duration_ms = 1500;
  a.target_bbox = Box{0.1, 0.2, 0.5, 0.25};
  a.scale = 1.6;
  // Mixed case is deliberate: the colour pattern takes both, unlike the hash pattern, which takes
  // lower case only.
  a.highlight = Highlight{HighlightStyle::GlowAmber, "#1a2B3c"};
  SlidePlan plan;
  plan.template_ = "data_focus_v1";
  plan.transition = SlideTransition{TransitionEffect::Push, TransitionParam::Left, 700};
  plan.source_hash = std::string(64, 'f');
  plan.actions = {a};
  Storyboard sb;
  sb.schema_version = "1.0";
  sb.project = ProjectInfo{"Quarterly review", 30, "1920x1080", "1"};
  sb.slides = {plan};
  return sb;
}

// The reference points into the storyboard's vectors, so it needs at least one slide with one
// action and must not be kept across a change to either list.
Action& first(Storyboard& sb) { return sb.slides[0].actions[0]; }

TEST(StoryboardSchema, ValidStoryboardHasNoErrors) {
  EXPECT_EQ(valid().schema_errors(), Strings{});
  Storyboard sb = valid();
  std::string forty;  // lengths count characters, not bytes
  // The character takes three bytes in UTF-8, so the text has 120 bytes but 40 characters, exactly
  // the limit for a trigger word. Counting bytes would refuse it.
  for (int i = 0; i < 40; ++i) forty += "营";
  first(sb).trigger_word = forty;
  EXPECT_EQ(sb.schema_errors(), Strings{});
}

TEST(StoryboardSchema, Messages) {
  struct Case {
    std::function<void(Storyboard&)> edit;
    Strings errors;
  };
  const std::string q = "\"";
  // The pointer counts list items from 0, so slide index 0 is the first slide. Numeric limits are
  // tried just outside or well outside their range. NaN has no JSON form and is checked as null,
  // hence the type message. A hash with a trailing LF is refused too, so the end of the pattern
  // matches only the true end of the text.
  const Case cases[] = {
      {[](Storyboard& s) { s.slides.clear(); }, {"/slides: [] has less than 1 item"}},
      {[](Storyboard& s) { s.slides[0].actions.clear(); },
       {"/slides/0/actions: [] has less than 1 item"}},
      {[](Storyboard& s) { s.project.fps = 45; }, {"/project/fps: 45 is not one of 30 or 60"}},
      {[](Storyboard& s) { s.project.resolution = "800x600"; },
       {"/project/resolution: \"800x600\" is not one of \"1920x1080\" or \"1280x720\""}},
      {[](Storyboard& s) { s.project.name = ""; },
       {"/project/name: \"\" is shorter than 1 character"}},
      {[](Storyboard& s) { s.project.name = std::string(121, 'n'); },
       {"/project/name: \"" + std::string(121, 'n') + "\" is longer than 120 characters"}},
      {[](Storyboard& s) { first(s).duration_ms = 250; },
       {"/slides/0/actions/0/duration_ms: 250 is less than the minimum of 300"}},
      {[](Storyboard& s) { s.slides[0].transition.duration_ms = 3500; },
       {"/slides/0/transition/duration_ms: 3500 is greater than the maximum of 3000"}},
      {[](Storyboard& s) { first(s).scale = 3.5; },
       {"/slides/0/actions/0/scale: 3.5 is greater than the maximum of 3.0"}},
      {[](Storyboard& s) { first(s).scale = 0.5; },
       {"/slides/0/actions/0/scale: 0.5 is less than the minimum of 1.0"}},
      {[](Storyboard& s) { first(s).scale = std::nan(""); },
       {"/slides/0/actions/0/scale: null is not of type \"number\""}},
      {[](Storyboard& s) { (*first(s).target_bbox)[2] = 1.2; },
       {"/slides/0/actions/0/target_bbox/2: 1.2 is greater than the maximum of 1"}},
      {[](Storyboard& s) { (*first(s).target_bbox)[0] = -0.5; },
       {"/slides/0/actions/0/target_bbox/0: -0.5 is less than the minimum of 0"}},
      {[](Storyboard& s) { first(s).target_bbox.reset(); },
       {"/slides/0/actions/0: \"target_bbox\" is a required property"}},
      {[](Storyboard& s) {
         // A step_reveal needs at least 800 ms, on top of the general minimum of 300. With 500
         // only the stricter rule fails.
         first(s).type = ActionType::StepReveal;
         first(s).duration_ms = 500;
       },
       {"/slides/0/actions/0/duration_ms: 500 is less than the minimum of 800"}},
      {[](Storyboard& s) {
         // 250 breaks both rules and gives two messages for the same path, the general one first.
         first(s).type = ActionType::StepReveal;
         first(s).duration_ms = 250;
       },
       {"/slides/0/actions/0/duration_ms: 250 is less than the minimum of 300",
        "/slides/0/actions/0/duration_ms: 250 is less than the minimum of 800"}},
      {[](Storyboard& s) {
         first(s).type = ActionType::StepReveal;
         first(s).target_bbox.reset();
       },
       {"/slides/0/actions/0: \"target_bbox\" is a required property"}},
      {[](Storyboard& s) {
         // The box is optional for this type, although the zoom_and_highlight and step_reveal
         // cases require it.
         first(s).type = ActionType::CameraOverview;
         first(s).target_bbox.reset();
       },
       {}},
      {[](Storyboard& s) {
         // A bare action has neither a trigger word nor a start override, and the schema wants at
         // least one. The message quotes the whole action as JSON, with its keys sorted.
         first(s) = Action{};
         first(s).duration_ms = 1500;
       },
       {"/slides/0/actions/0: {\"duration_ms\":1500,\"type\":\"camera_overview\"} is not valid "
        "under any of the schemas listed in the 'anyOf' keyword"}},
      {[](Storyboard& s) {
         // An override of 0 still counts as given, so it replaces the trigger word. Testing the
         // value instead of its presence would break this case.
         first(s).trigger_word.reset();
         first(s).start_ms_override = 0;
       },
       {}},
      {[](Storyboard& s) { first(s).occurrence = 0; },
       {"/slides/0/actions/0/occurrence: 0 is less than the minimum of 1"}},
      {[](Storyboard& s) { first(s).element_spid = 0; },
       {"/slides/0/actions/0/element_spid: 0 is less than the minimum of 1"}},
      {[](Storyboard& s) { first(s).trigger_word = std::string(41, 'w'); },
       {"/slides/0/actions/0/trigger_word: \"" + std::string(41, 'w') +
        "\" is longer than 40 characters"}},
      {[](Storyboard& s) { first(s).trigger_word = ""; },
       {"/slides/0/actions/0/trigger_word: \"\" is shorter than 1 character"}},
      {[](Storyboard& s) { s.slides[0].source_hash = std::string(64, 'F'); },
       {"/slides/0/source_hash: \"" + std::string(64, 'F') +
        "\" does not match \"^[a-f0-9]{64}$\""}},
      {[](Storyboard& s) { s.slides[0].source_hash = std::string(64, 'f') + "\n"; },
       {"/slides/0/source_hash: \"" + std::string(64, 'f') +
        "\\n\" does not match \"^[a-f0-9]{64}$\""}},
      {[](Storyboard& s) { first(s).highlight->color = "#abc"; },
       {"/slides/0/actions/0/highlight/color: \"#abc\" does not match \"^#[0-9a-fA-F]{6}$\""}},
      {[](Storyboard& s) { s.schema_version = "2.0"; },
       {"/schema_version: \"2.0\" does not match \"^1\\.[0-9]+$\""}},
      {[](Storyboard& s) { s.slides[0].template_ = "Data"; },
       {"/slides/0/template: \"Data\" does not match \"^[a-z0-9_]+$\""}},
      {[](Storyboard& s) { s.slides[0].slide_index = 0; },
       {"/slides/0/slide_index: 0 is less than the minimum of 1"}},
      {[](Storyboard& s) { first(s).effect = std::string(33, 'e'); },
       {"/slides/0/actions/0/effect: \"" + std::string(33, 'e') +
        "\" is longer than 32 characters"}},
      {[](Storyboard& s) { first(s).notes = std::string(501, 'n'); },
       {"/slides/0/actions/0/notes: \"" + std::string(501, 'n') +
        "\" is longer than 500 characters"}},
  };
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(i);
    // Built anew for every case, since the edits are destructive and would otherwise add up.
    Storyboard sb = valid();
    cases[i].edit(sb);
    // The full list is compared, so an extra message fails a case just as a missing one does.
    EXPECT_EQ(sb.schema_errors(), cases[i].errors);
  }
}

TEST(SchemaValidator, KeywordsOnGeneralValues) {
  // Mixes keywords in one schema to show their wording side by side. The key "e~/f" holds both
  // characters that a JSON pointer must escape, which is why its path reads /e~0~1f.
  auto v = compile(R"({"type": "object", "additionalProperties": false,
      "properties": {"a": {"type": "integer"}, "b": {"enum": ["w", "x", "y", "z"]},
                     "c": {"const": "k"}, "d": {"type": "array", "maxItems": 1},
                     "e~/f": {"enum": [1, 2, 3]}}})");
  ASSERT_TRUE(v.ok()) << v.error().message;
  Value::Map m;
  m["a"] = Value::real(2.5);
  m["b"] = Value::string("q");
  m["c"] = Value::string("j");
  m["d"] = Value::list({Value::uint(1), Value::uint(2)});
  m["e~/f"] = Value::real(4.0);
  m["zeta"] = Value();
  m["Alpha"] = Value();
  // An enum of four names two values and counts the remaining two, while one of three lists them
  // all. Unexpected keys are gathered into one message at the end, in byte order, so "Alpha"
  // stands before "zeta".
  EXPECT_EQ(validate(*v, Value::map(m)),
            (Strings{
                "/a: 2.5 is not of type \"integer\"",
                "/b: \"q\" is not one of \"w\", \"x\" or 2 other candidates",
                "/c: \"k\" was expected",
                "/d: [1,2] has more than 1 item",
                "/e~0~1f: 4.0 is not one of 1, 2 or 3",
                ": Additional properties are not allowed ('Alpha', 'zeta' were unexpected)",
            }));
  // With one unexpected key left, the wording changes from "were" to "was".
  m.erase("Alpha");
  m["a"] = Value::real(2.0);  // a whole float counts as an integer
  m["b"] = Value::string("w");
  m["c"] = Value::string("k");
  m["d"] = Value::list();
  // 2.0 also matches the integer 2 in the enum, so numbers are compared by value and not by how
  // they are stored.
  m["e~/f"] = Value::real(2.0);
  EXPECT_EQ(validate(*v, Value::map(m)),
            Strings{": Additional properties are not allowed ('zeta' was unexpected)"});
}

TEST(SchemaValidator, CompileRefusesWhatItCannotCheck) {
  // In turn: two keywords the validator does not implement, a reference without a target, a broken
  // pattern, an unknown type and a negative length. Refusing them when compiling keeps a rule from
  // being skipped silently later.
  const char* const bad[] = {
      R"({"type": "object", "patternProperties": {}})",
      R"({"properties": {"a": {"format": "email"}}})",
      R"({"$ref": "#/$defs/missing"})",
      R"({"pattern": "("})",
      R"({"type": "float"})",
      R"({"minLength": -1})",
  };
  for (const char* text : bad) {
    auto v = compile(text);
    ASSERT_FALSE(v.ok()) << text;
    EXPECT_EQ(v.error().kind, SchemaError::Kind::Compile) << text;
  }
  auto not_json = compile("{\"type\": ");
  ASSERT_FALSE(not_json.ok());
  // Text that is not JSON is told apart from a schema that parses but cannot be used.
  EXPECT_EQ(not_json.error().kind, SchemaError::Kind::Json);
  // The built-in schema has to stay within the supported keywords, so adding one to it may need
  // work in the validator first.
  EXPECT_TRUE(compile(kStoryboardSchema).ok());
}

}  // namespace
}  // namespace tvrl_binder::model
