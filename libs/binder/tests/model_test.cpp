/*
 * Checks how storyboard records are written and read: to YAML, to a generic document value with
 * sorted keys, to JSON with keys in field order, and back from YAML. The writing tests look for
 * exact text, and many then pass it through yaml::read_value and read_storyboard to show that
 * nothing changed on the way. The reading tests go the other way, from YAML text to a record or to
 * one exact error message. Reading checks the shape and types of the data but not the limits of
 * the schema, so short texts such as a resolution of "r" are enough here.
 */
#include "tvrl_binder/model.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "tvrl_base/json.hpp"
#include "tvrl_binder/yaml_value.hpp"

namespace tvrl_binder::model {
namespace {

const std::string kHash(64, 'a');

// Shared starting point for the writing tests. Several optional fields are left unset on purpose,
// and the tests rely on these values: a change here alters the expected YAML below.
Storyboard quarterly() {
  Action zoom;
  zoom.type = ActionType::ZoomAndHighlight;
  zoom.trigger_word = "revenue";
  zoom.duration_ms = 1500;
  zoom.target_bbox = Box{0.1, 0.2, 0.5, 0.25};
  zoom.scale = 1.6;
  zoom.highlight = Highlight{HighlightStyle::GlowAmber, std::nullopt};
  SlidePlan plan;
  plan.slide_index = 1;
  plan.template_ = "data_focus_v1";
  plan.transition = SlideTransition{TransitionEffect::FadeCross, std::nullopt, 700};
  plan.source_hash = kHash;
  plan.actions = {zoom};
  Storyboard sb;
  sb.schema_version = "1.0";
  sb.project = ProjectInfo{"Quarterly review", 30, "1920x1080", "1"};
  sb.slides = {plan};
  return sb;
}

// Pins the whole text, since any change in order, indentation or quoting shows up as a difference
// in stored documents. List items stand at the column of their key, unset fields such as the
// highlight colour are left out, and '1.0' and '1' are quoted so that they read back as text.
TEST(StoryboardYaml, WritesTheDocumentedLayout) {
  const std::string expected =
      "schema_version: '1.0'\n"
      "project:\n"
      "  name: Quarterly review\n"
      "  fps: 30\n"
      "  resolution: 1920x1080\n"
      "  template_registry_version: '1'\n"
      "slides:\n"
      "- slide_index: 1\n"
      "  template: data_focus_v1\n"
      "  transition:\n"
      "    effect: fade_cross\n"
      "    duration_ms: 700\n"
      "  source_hash: " + kHash + "\n"
      "  actions:\n"
      "  - type: zoom_and_highlight\n"
      "    trigger_word: revenue\n"
      "    duration_ms: 1500\n"
      "    target_bbox:\n"
      "    - 0.1\n"
      "    - 0.2\n"
      "    - 0.5\n"
      "    - 0.25\n"
      "    scale: 1.6\n"
      "    highlight:\n"
      "      style: glow_amber\n";
  EXPECT_EQ(quarterly().to_yaml(), expected);
}

// A plan written alone must not keep the indentation it has inside a storyboard.
TEST(StoryboardYaml, SlidePlanAloneStartsAtColumnZero) {
  SlidePlan plan = quarterly().slides[0];
  plan.source_hash.reset();
  // A default transition is still written, as effect none with 0 ms; unlike an unset optional it
  // is not left out.
  plan.transition = SlideTransition{};
  Action overview;
  overview.duration_ms = 1500;
  plan.actions = {overview};
  EXPECT_EQ(plan.to_yaml(),
            "slide_index: 1\n"
            "template: data_focus_v1\n"
            "transition:\n"
            "  effect: none\n"
            "  duration_ms: 0\n"
            "actions:\n"
            "- type: camera_overview\n"
            "  duration_ms: 1500\n");
}

TEST(StoryboardYaml, EmptyListsAndOptionalFields) {
  Storyboard sb = quarterly();
  // An empty list needs the form "slides: []", because a key with nothing after it would read back
  // as null.
  sb.slides.clear();
  sb.project.template_registry_version.reset();
  EXPECT_EQ(sb.to_yaml(),
            "schema_version: '1.0'\nproject:\n  name: Quarterly review\n  fps: 30\n"
            "  resolution: 1920x1080\nslides: []\n");

  SlidePlan plan = quarterly().slides[0];
  plan.actions.clear();
  plan.transition.param = TransitionParam::Left;
  // The optional parameter has its place between effect and duration_ms, and the search text
  // includes its neighbours to prove that.
  EXPECT_NE(plan.to_yaml().find("\n  param: left\n  duration_ms: 700\n"), std::string::npos);
  EXPECT_NE(plan.to_yaml().find("\nactions: []\n"), std::string::npos);
}

TEST(StoryboardYaml, ScalarQuoting) {
  struct Case {
    std::string text;
    std::string written;
  };
  // Text stays plain unless it would read back as something else. Quotes are needed for what looks
  // like a number, boolean or null, for blanks at either end, for a leading indicator character,
  // and for a colon or hash that YAML would take as syntax: "a:b" is plain, "ends:" and "a #b" are
  // not. Words such as "yes", "1:30" and "Infinity" are plain text to this reader. Single quotes
  // inside are doubled, and control characters force double quotes with escapes.
  const Case cases[] = {
      {"1.0", "'1.0'"},
      {"1", "'1'"},
      {"#1A2B3C", "'#1A2B3C'"},
      {"007", "'007'"},
      {"Q3: revenue", "'Q3: revenue'"},
      {"1920x1080", "1920x1080"},
      {"data_focus_v1", "data_focus_v1"},
      {"营收增长", "营收增长"},
      {"", "''"},
      {"~", "'~'"},
      {"null", "'null'"},
      {"NULL", "'NULL'"},
      {"True", "'True'"},
      {"false", "'false'"},
      {"yes", "yes"},
      {"1:30", "1:30"},
      {"-12", "'-12'"},
      {"+0x1F", "'+0x1F'"},
      {"0o17", "'0o17'"},
      {"0b101", "'0b101'"},
      {"-007", "'-007'"},
      {"1e3", "'1e3'"},
      {".5", "'.5'"},
      {"-.inf", "'-.inf'"},
      {".NaN", "'.NaN'"},
      {"Infinity", "Infinity"},
      {" lead", "' lead'"},
      {"trail ", "'trail '"},
      {"it's", "it's"},
      {"'quoted'", "'''quoted'''"},
      {"- item", "'- item'"},
      {"-", "'-'"},
      {"-x", "-x"},
      {"?", "'?'"},
      {": x", "': x'"},
      {"a:b", "a:b"},
      {"ends:", "'ends:'"},
      {"a #b", "'a #b'"},
      {"a#b", "a#b"},
      {"---x", "'---x'"},
      {"...", "'...'"},
      {"@x", "'@x'"},
      {"`x", "'`x'"},
      {"[x", "'[x'"},
      {"{x", "'{x'"},
      {"!x", "'!x'"},
      {"&x", "'&x'"},
      {"*x", "'*x'"},
      {"|x", "'|x'"},
      {">x", "'>x'"},
      {"%x", "'%x'"},
      {"\"x", "'\"x'"},
      {",x", "',x'"},
      {"a\tb", "\"a\\tb\""},
      {"bell\x07", "\"bell\\a\""},
      {"nel\xC2\x85", "\"nel\\N\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    Storyboard sb = quarterly();
    sb.project.name = c.text;
    const std::string yaml = sb.to_yaml();
    // Searching from the LF before the key to the LF after the value makes sure the written form
    // is complete, not just a part of a longer one.
    EXPECT_NE(yaml.find("\n  name: " + c.written + "\n"), std::string::npos) << yaml;
    // Whatever the form, the text reads back unchanged.
    auto v = yaml::read_value(yaml);
    ASSERT_TRUE(v.ok()) << v.error().message;
    // The pointer is tested before its use, since a missing key and a value of another type both
    // have to fail here.
    const Value* name = v->find("project")->find("name");
    ASSERT_TRUE(name && name->is_string());
    EXPECT_EQ(name->as_string(), c.text);
  }
}

TEST(StoryboardYaml, MultiLineTexts) {
  struct Case {
    std::string text;
    std::string written;
  };
  // The mark after the bar records the final line ends: "|-" for none, "|" for one, "|+" for more.
  // Lines are indented by six, blank ones stay empty, and deeper indentation is kept on top. A
  // text that starts with a blank or an LF, or contains a tab, falls back to one double-quoted
  // line.
  const Case cases[] = {
      {"line one\nline two", "    notes: |-\n      line one\n      line two\n"},
      {"one\n", "    notes: |\n      one\n"},
      {"one\n\n", "    notes: |+\n      one\n\n"},
      {"a\n\nb", "    notes: |-\n      a\n\n      b\n"},
      {"a\n  indented\n#hash: x", "    notes: |-\n      a\n        indented\n      #hash: x\n"},
      {" lead\nx", "    notes: \" lead\\nx\"\n"},
      {"\nx", "    notes: \"\\nx\"\n"},
      {"a\tb\nc", "    notes: \"a\\tb\\nc\"\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    Storyboard sb = quarterly();
    sb.slides[0].actions[0].notes = c.text;
    const std::string yaml = sb.to_yaml();
    EXPECT_NE(yaml.find(c.written), std::string::npos) << yaml;
    auto v = yaml::read_value(yaml);
    ASSERT_TRUE(v.ok()) << v.error().message;
    auto back = read_storyboard(*v);
    ASSERT_TRUE(back.ok()) << back.error();
    // The notes must come back byte for byte, including the number of LFs at the end, which is
    // where a wrong mark would show.
    EXPECT_EQ(back->slides[0].actions[0].notes, c.text);
  }
}

TEST(StoryboardYaml, Floats) {
  struct Case {
    double v;
    const char* written;
  };
  // A whole number keeps its ".0", without which it would read back as an integer. Very large and
  // very small values switch to an exponent, so 1e16 and 1e-7 are written that way while 0.00001
  // is spelled out. The three non-finite values use YAML's own dotted words.
  const Case cases[] = {
      {2.0, "2.0"},   {0.0, "0.0"},     {1.12, "1.12"}, {0.25, "0.25"},
      {1e-7, "1e-7"}, {1e16, "1e16"},   {0.00001, "0.00001"},
      {std::numeric_limits<double>::quiet_NaN(), ".nan"},
      {std::numeric_limits<double>::infinity(), ".inf"},
      {-std::numeric_limits<double>::infinity(), "-.inf"},
  };
  for (const auto& c : cases) {
    Storyboard sb = quarterly();
    sb.slides[0].actions[0].scale = c.v;
    EXPECT_NE(sb.to_yaml().find(std::string("    scale: ") + c.written + "\n"), std::string::npos)
        << c.written;
  }
  Storyboard sb = quarterly();
  // The integers 0 and 1 become doubles in the box and must be written as 0.0 and 1.0.
  sb.slides[0].actions[0].target_bbox = Box{0, 0.5, 1, 0.25};
  EXPECT_NE(sb.to_yaml().find("    target_bbox:\n    - 0.0\n    - 0.5\n    - 1.0\n    - 0.25\n"),
            std::string::npos);
}

TEST(StoryboardYaml, AllFieldsRoundTripAndPlansDiffer) {
  Storyboard sb = quarterly();
  // The reference is valid only until the push_back below, which may move the actions in memory,
  // so all changes through it come first.
  Action& a = sb.slides[0].actions[0];
  a.occurrence = 2;
  // Zero is a set value here and has to survive the trip; writing it only when non-zero would turn
  // it into an unset field.
  a.start_ms_override = 0;
  a.element_spid = 7;
  a.effect = "spotlight";
  a.easing = Easing::EaseOutCubic;
  a.highlight->color = "#1A2B3C";
  a.timing_confidence = Confidence::Low;
  a.degraded = true;
  a.notes = "why";
  Action second;
  second.type = ActionType::Reveal;
  // The text "null" must be quoted when written, or it would come back as a missing trigger word.
  second.trigger_word = "null";
  second.duration_ms = 800;
  sb.slides[0].actions.push_back(second);
  // Pushing a vector's own element is allowed by the standard, even when the vector has to grow.
  // The copy then gets its own slide index.
  sb.slides.push_back(sb.slides[0]);
  sb.slides[1].slide_index = 2;

  auto v = yaml::read_value(sb.to_yaml());
  ASSERT_TRUE(v.ok()) << v.error().message;
  auto back = read_storyboard(*v);
  ASSERT_TRUE(back.ok()) << back.error();
  EXPECT_EQ(*back, sb);
  // Writing the record that was read gives the same text again, so loading and saving does not
  // alter a document.
  EXPECT_EQ(back->to_yaml(), sb.to_yaml());

  SlidePlan swapped = sb.slides[0];
  // The same two actions in another order must give different text, so anything that compares the
  // YAML notices a reordering.
  std::swap(swapped.actions[0], swapped.actions[1]);
  EXPECT_NE(swapped.to_yaml(), sb.slides[0].to_yaml());
  // A copy writes the same text, so the output depends on the field values alone.
  EXPECT_EQ(SlidePlan(sb.slides[0]).to_yaml(), sb.slides[0].to_yaml());
}

TEST(DocumentValue, KeysInByteOrderAndNonFiniteAsNull) {
  Action a;
  a.type = ActionType::ZoomAndHighlight;
  a.trigger_word = "x";
  a.duration_ms = 1500;
  a.target_bbox = Box{0, 0.5, 1, 0.25};
  // Keys come sorted here, with duration_ms first, although the record puts type first; ActionJson
  // below covers the other order. Unset fields are absent, not null.
  EXPECT_EQ(to_json(to_value(a)),
            R"({"duration_ms":1500,"target_bbox":[0.0,0.5,1.0,0.25],"trigger_word":"x",)"
            R"("type":"zoom_and_highlight"})");
  a.scale = std::nan("");
  // JSON has no NaN, so a set but non-finite scale is kept as a key with the value null.
  EXPECT_TRUE(to_value(a).find("scale")->is_null());
  EXPECT_TRUE(to_value(std::vector<Action>{a, a}).is_list());

  Value::Map m;
  m["b"] = Value();
  m["B"] = Value();
  m["a"] = Value();
  // Byte order puts upper case before lower case: "B" is 0x42 and "a" is 0x61.
  EXPECT_EQ(to_json(Value::map(m)), R"({"B":null,"a":null,"b":null})");
}

// to_json_value writes the keys in the same order as the YAML, not sorted as to_value does. The
// cases go from no optional field to all of them.
TEST(ActionJson, KeysInWrittenOrder) {
  Action zoom;
  zoom.type = ActionType::ZoomAndHighlight;
  zoom.trigger_word = "营收";
  zoom.duration_ms = 1500;
  zoom.target_bbox = Box{0.1, 0.2, 0.3, 0.4};
  zoom.scale = 1.4;
  zoom.highlight = Highlight{HighlightStyle::GlowAmber, std::nullopt};
  zoom.timing_confidence = Confidence::High;

  Action full = zoom;
  full.occurrence = 2;
  full.start_ms_override = 300;
  full.element_spid = 7;
  full.effect = "fade";
  full.scale = 1.0;
  full.easing = Easing::EaseInOut;
  full.highlight->color = "#0F766E";
  full.timing_confidence = Confidence::Low;
  // False is written because the field is set; only an unset one is left out.
  full.degraded = false;
  full.notes = "n";

  // Mixes finite and non-finite numbers, so the box shows that just the affected entries become
  // null and the list keeps its four places.
  Action odd;
  odd.type = ActionType::Reveal;
  odd.target_bbox = Box{std::nan(""), 0.5, std::numeric_limits<double>::infinity(), 1};
  odd.scale = -std::numeric_limits<double>::infinity();

  struct Case {
    const char* name;
    Action action;
    // The bare case shows that type and duration_ms are written even with their default values.
    const char* json;
  } cases[] = {
      {"bare", Action{}, R"({"type":"camera_overview","duration_ms":0})"},
      {"zoom", zoom,
       R"({"type":"zoom_and_highlight","trigger_word":"营收","duration_ms":1500,)"
       R"("target_bbox":[0.1,0.2,0.3,0.4],"scale":1.4,"highlight":{"style":"glow_amber"},)"
       R"("timing_confidence":"high"})"},
      {"every key", full,
       R"({"type":"zoom_and_highlight","trigger_word":"营收","occurrence":2,)"
       R"("start_ms_override":300,"duration_ms":1500,"target_bbox":[0.1,0.2,0.3,0.4],)"
       R"("element_spid":7,"effect":"fade","scale":1.0,"easing":"ease_in_out",)"
       R"("highlight":{"style":"glow_amber","color":"#0F766E"},"timing_confidence":"low",)"
       R"("degraded":false,"notes":"n"})"},
      {"non-finite", odd,
       R"({"type":"reveal","duration_ms":0,"target_bbox":[null,0.5,null,1.0],"scale":null})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Compares the compact text and not a parsed value, because a parsed comparison could miss a
    // change in key order.
    EXPECT_EQ(tvrl_base::json::compact(to_json_value(c.action)), c.json);
  }
}

// ---- reading records ----

Value parse(const std::string& yaml) {
  // A parse failure is recorded without ending the test, and the null value returned then lets the
  // reader under test give its own error as well.
  auto v = yaml::read_value(yaml);
  EXPECT_TRUE(v.ok()) << v.error().message;
  return v.ok() ? *v : Value();
}

// The "%s" marks where a test adds fields inside the braces of the only action. It is replaced as
// plain text and never passed to printf.
const char* const kMinimal =
    "schema_version: '1.0'\n"
    "project: {name: n, fps: 30, resolution: 1920x1080}\n"
    "slides:\n"
    "- slide_index: 1\n"
    "  template: t\n"
    "  actions:\n"
    "  - {type: camera_overview, duration_ms: 1500%s}\n";

// Extra text has to bring its own leading comma, as in ", easing: {spring: null}"; an empty text
// gives the shortest document that can be read.
std::string minimal(const std::string& extra) {
  std::string s = kMinimal;
  // The 2 is the length of the mark. The mark must be present in kMinimal, since
  // std::string::replace throws when find returns npos.
  s.replace(s.find("%s"), 2, extra);
  return s;
}

TEST(ReadStoryboard, RequiredFieldsOnly) {
  auto sb = read_storyboard(parse(minimal("")));
  ASSERT_TRUE(sb.ok()) << sb.error();
  // A slide without a transition gets the default one, so callers need no check for a missing
  // value.
  EXPECT_EQ(sb->slides[0].transition, SlideTransition{});
  const Action& a = sb->slides[0].actions[0];
  // Each name stands for whether the optional holds a value. That matters for degraded, where a
  // stored false would still count as present.
  EXPECT_FALSE(a.trigger_word || a.occurrence || a.start_ms_override || a.target_bbox ||
               a.element_spid || a.effect || a.scale || a.easing || a.highlight ||
               a.timing_confidence || a.degraded || a.notes);
  EXPECT_FALSE(sb->project.template_registry_version);

  // An explicit null on an optional field means the same as leaving the key out.
  auto with_null = read_storyboard(parse(minimal(", trigger_word: null")));
  ASSERT_TRUE(with_null.ok());
  EXPECT_FALSE(with_null->slides[0].actions[0].trigger_word);
}

TEST(ReadStoryboard, Messages) {
  // The variants are listed in a fixed order that is part of the message, so a new action type
  // changes this text as well.
  const std::string kTypes =
      "one of `camera_overview`, `zoom_and_highlight`, `pan_and_zoom`, `callout_arrow`, "
      "`step_reveal`, `reveal`, `hide`, `build_step`, `transition_only`";
  struct Case {
    std::string yaml;
    std::string message;
  };
  // Wraps a single action in a document that is valid otherwise, so the message can come only from
  // the part given.
  auto action = [](const std::string& body) {
    return std::string("schema_version: '1.0'\nproject: {name: n, fps: 30, resolution: r}\n"
                       "slides:\n- {slide_index: 1, template: t, actions: [") +
           body + "]}\n";
  };
  // Integers must be whole and in range: 1500.0 is refused as a float, and 4294967296 is one more
  // than an unsigned 32-bit value can hold. A null is fine for an optional field but not for a
  // required one. List items are read before the length is judged, so [0.1, x, 0.3] reports the
  // text "x" and not the missing fourth number. Unknown keys are errors and name the accepted
  // ones: two are joined by "or", three or more follow "one of".
  const Case cases[] = {
      {action("{type: camera_overview, duration_ms: 1500.0}"),
       "invalid type: floating point `1500.0`, expected u32"},
      {action("{type: camera_overview, duration_ms: null}"), "invalid type: null, expected u32"},
      {action("{type: camera_overview, duration_ms: -5}"),
       "invalid value: integer `-5`, expected u32"},
      {action("{type: camera_overview, duration_ms: 4294967296}"),
       "invalid value: integer `4294967296`, expected u32"},
      {action("{type: camera_overview, duration_ms: '1500'}"),
       "invalid type: string \"1500\", expected u32"},
      {action("{type: camera_overview}"), "missing field `duration_ms`"},
      {action("{duration_ms: 1500}"), "missing field `type`"},
      {action("{type: Camera_overview, duration_ms: 1500}"),
       "unknown variant `Camera_overview`, expected " + kTypes},
      {action("{type: 3, duration_ms: 1500}"), "invalid type: integer `3`, expected string or map"},
      {action("{type: {hide: 1}, duration_ms: 1500}"),
       "invalid type: integer `1`, expected unit variant"},
      {action("{type: {}, duration_ms: 1500}"), "invalid value: map, expected map with a single key"},
      {action("{type: hide, duration_ms: 1500, target_bbox: [0.1, 0.2, 0.3]}"),
       "invalid length 3, expected an array of length 4"},
      {action("{type: hide, duration_ms: 1500, target_bbox: [0.1, 0.2, 0.3, 0.4, 0.5]}"),
       "invalid length 5, expected fewer elements in array"},
      {action("{type: hide, duration_ms: 1500, target_bbox: [0.1, x, 0.3]}"),
       "invalid type: string \"x\", expected f64"},
      {action("{type: hide, duration_ms: 1500, scale: big}"),
       "invalid type: string \"big\", expected f64"},
      {action("{type: hide, duration_ms: 1500, degraded: 1}"),
       "invalid type: integer `1`, expected a boolean"},
      {action("{type: hide, duration_ms: 1500, notes: [a]}"),
       "invalid type: sequence, expected a string"},
      {action("{type: hide, duration_ms: 1500, highlight: glow}"),
       "invalid type: string \"glow\", expected struct Highlight"},
      {action("{type: hide, duration_ms: 1500, highlight: {style: glow_amber, size: 2}}"),
       "unknown field `size`, expected `style` or `color`"},
      {action("{type: hide, duration_ms: 1500, zeta: 1}"),
       "unknown field `zeta`, expected one of `type`, `trigger_word`, `occurrence`, "
       "`start_ms_override`, `duration_ms`, `target_bbox`, `element_spid`, `effect`, `scale`, "
       "`easing`, `highlight`, `timing_confidence`, `degraded`, `notes`"},
      {action("{type: hide, duration_ms: 1500, easing: true}"),
       "invalid type: boolean `true`, expected string or map"},
      {"schema_version: '1.0'\nproject: {name: n, fps: 30, resolution: r}\nslides:\n"
       "- {slide_index: 1, template: t, transition: {effect: none, duration_ms: 0, speed: 1},"
       " actions: []}\n",
       "unknown field `speed`, expected one of `effect`, `param`, `duration_ms`"},
      {"schema_version: '1.0'\nproject: {name: n, fps: 30, resolution: r}\nslides: x\n",
       "invalid type: string \"x\", expected a sequence"},
      {"schema_version: '1.0'\nproject: {name: n, fps: 30, resolution: r}\nslides: [x]\n",
       "invalid type: string \"x\", expected struct SlidePlan"},
      {"schema_version: 1.0\nproject: {name: n, fps: 30, resolution: r}\nslides: []\n",
       "invalid type: floating point `1.0`, expected a string"},
      {"project: {name: n, resolution: r}\nslides: []\n", "missing field `fps`"},
      // Keys are read in byte order; missing fields come after all present keys.
      {"slides: 5\nproject: {}\n", "missing field `name`"},
      {"zeta: 1\nproject: {}\n", "missing field `name`"},
      {"slides: []\nproject: {name: n, fps: 30, resolution: r}\n",
       "missing field `schema_version`"},
      {"- 1\n", "invalid type: sequence, expected struct Storyboard"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.yaml);
    // Reading stops at the first problem and returns a single message. In the case with "slides:
    // 5" and an empty project, "project" sorts first, so its missing name is reported and the
    // wrong type of slides is not.
    auto r = read_storyboard(parse(c.yaml));
    // Stops the test at the first text that is accepted by mistake, because there would be no
    // error to compare.
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), c.message);
  }
}

TEST(ReadStoryboard, NullTransitionIsTheEmptyTransition) {
  // The record's transition is not optional, yet null is accepted and gives the default, as a
  // missing key does. The empty actions list also passes, although the schema check would refuse
  // it.
  auto sb = read_storyboard(parse(
      "schema_version: '1.0'\nproject: {name: n, fps: 30, resolution: r}\nslides:\n"
      "- {slide_index: 1, template: t, transition: null, actions: []}\n"));
  ASSERT_TRUE(sb.ok()) << sb.error();
  EXPECT_EQ(sb->slides[0].transition, SlideTransition{});
}

TEST(ReadStoryboard, EnumAsSingleKeyMapWithNull) {
  // An enum value may be written as its name or as a map with that name as its only key. The value
  // in the map has to be null; the table above shows 1 being refused there, and an empty map as
  // well.
  auto sb = read_storyboard(parse(minimal(", easing: {spring: null}")));
  ASSERT_TRUE(sb.ok()) << sb.error();
  EXPECT_EQ(sb->slides[0].actions[0].easing, Easing::Spring);
}

}  // namespace
}  // namespace tvrl_binder::model
