/*
 * Checks what repair_storyboard changes in loosely written storyboard YAML, which notes it leaves,
 * and which error it returns when the result still cannot be accepted. with_actions() wraps action
 * lines in a valid storyboard, ok() and fails() call the repair and expect one outcome, and run()
 * checks one row of the action table. Trigger words are looked up in the spoken text for their
 * slide, by default kSpoken, so many expected results depend on that sentence. Notes are compared
 * as ordered lists, which makes the order of the repair steps part of the contract.
 */
#include "tvrl_binder/repair.hpp"

#include <gtest/gtest.h>

#include "tvrl_binder/yaml_value.hpp"

namespace tvrl_binder::repair {
namespace {

using model::Value;
using Notes = std::vector<Repair>;

// The key is the slide_index. The sentence is chosen for its matches: "aaa" holds "aa" twice if
// matches may overlap, and "revenue" is present only in lower case.
const SpokenBySlide kSpoken = {{1, "revenue grew aaa and revenue fell"}};

// A storyboard text whose first slide holds the given action lines, indented
// as list entries of `actions`.
std::string with_actions(const std::string& actions, const std::string& head = "") {
  // `head` comes before schema_version, so a test can add top-level keys there. The action lines
  // need a two-space indent and a newline at the end.
  return head +
         "schema_version: '1.0'\n"
         "project:\n  name: Review\n  fps: 30\n  resolution: 1920x1080\n"
         "slides:\n- slide_index: 1\n  template: data_focus_v1\n  actions:\n" +
         actions;
}

Repaired ok(const std::string& text, const SpokenBySlide& spoken = kSpoken) {
  auto r = repair_storyboard(text, spoken);
  EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error().text) << " "
                      << (r.ok() || r.error().messages.empty() ? "" : r.error().messages[0]);
  // On failure the caller gets an empty Repaired and carries on, which is why run() checks that
  // there are slides before it indexes them.
  return r.ok() ? std::move(r).value() : Repaired{};
}

RepairError fails(const std::string& text, const SpokenBySlide& spoken = kSpoken) {
  auto r = repair_storyboard(text, spoken);
  EXPECT_FALSE(r.ok());
  return r.ok() ? RepairError{} : std::move(r).error();
}

TEST(RepairStoryboard, CleanTextHasNoNotesAndRoundTrips) {
  model::Storyboard sb;
  sb.schema_version = "1.0";
  sb.project = {"Review", 30, "1920x1080", "1"};
  model::SlidePlan plan;
  plan.template_ = "data_focus_v1";
  plan.source_hash = std::string(64, '0');
  // Written without quotes, words such as null and 007 can be read as something other than
  // strings. They must come back unchanged, and the spoken text below contains all five so that
  // none of the actions is degraded.
  for (const char* word : {"yes", "1:30", "null", "007", "revenue"}) {
    model::Action a;
    a.type = model::ActionType::ZoomAndHighlight;
    a.trigger_word = word;
    a.duration_ms = 1500;
    a.target_bbox = model::Box{0.1, 0.2, 0.3, 0.4};
    a.highlight = model::Highlight{model::HighlightStyle::UnderlineRed, "#A0b1C2"};
    plan.actions.push_back(a);
  }
  sb.slides = {plan};
  const std::string yaml = sb.to_yaml();
  Repaired r = ok(yaml, {{1, "yes 1:30 null 007 revenue"}});
  EXPECT_EQ(r.notes, Notes{});
  EXPECT_EQ(r.storyboard.to_yaml(), yaml);
}

TEST(RepairStoryboard, IndentationFix) {
  const std::string actions = "  - type: camera_overview\n    start_ms_override: 0\n"
                              "    duration_ms: 1500\n";
  std::string crlf = with_actions(actions);
  // After the insert, the newline sits at at + 1, so the search resumes at at + 2. Starting one
  // earlier would find the same newline forever.
  for (std::size_t at = crlf.find('\n'); at != std::string::npos; at = crlf.find('\n', at + 2)) {
    crlf.insert(at, "\r");
  }
  // Windows line endings alone are not worth a note.
  EXPECT_EQ(ok(crlf).notes, Notes{});

  std::string tabbed = with_actions(actions);
  // YAML does not allow tabs as indentation, so this text needs the repair. The + 1 in the next
  // two lines skips the newline, so that only the two spaces are replaced.
  tabbed.replace(tabbed.find("  name"), 2, "\t");
  tabbed.replace(tabbed.find("\n  fps") + 1, 2, "\t");
  tabbed.replace(tabbed.find("\n  resolution") + 1, 2, "\t");
  tabbed.replace(tabbed.find("Review"), 6, "Review \t");
  Repaired r = ok(tabbed);
  ASSERT_FALSE(r.notes.empty());
  // Three tabbed lines and the trailing blanks share a single note, and its path is empty because
  // it concerns the whole text.
  EXPECT_EQ(r.notes[0], (Repair{"", "缩进已归一化（制表符 → 空格）"}));
  EXPECT_EQ(r.notes.size(), 1u);
  EXPECT_EQ(r.storyboard.project.name, "Review");

  // A tab becomes two spaces wherever it stands in the indent, with no tab stops: space plus tab
  // gives three spaces. Trailing spaces, tabs and the wide space U+3000 are removed, and empty
  // lines stay.
  EXPECT_EQ(normalize_indentation("\t- a \t\n \tb\u3000\n\n"), "  - a\n   b\n\n");
  // A byte that is not valid UTF-8 is kept as content, while the blank and the carriage return
  // after it go.
  EXPECT_EQ(normalize_indentation("\tk: \xFF \r\n"), "  k: \xFF\n");
}

TEST(RepairStoryboard, UnreadableTextReportsTheFirstReading) {
  // The open bracket keeps this text unreadable even once its tab and line endings are normalized.
  // The error must then be the one for the text as given, so that it matches what the user wrote.
  const std::string text = "schema_version: '1.0'\r\nproject: [\r\n\tname: x\n";
  const auto first = yaml::read_value(text);
  ASSERT_FALSE(first.ok());
  RepairError e = fails(text);
  EXPECT_EQ(e.kind, RepairError::Kind::Yaml);
  EXPECT_EQ(e.text, first.error().message);

  // Deep nesting must come back as an ordinary YAML error instead of exhausting the stack.
  const std::string deep = "a: " + std::string(50000, '[') + "\n";
  EXPECT_EQ(fails(deep).kind, RepairError::Kind::Yaml);
}

TEST(RepairStoryboard, SchemaVersion) {
  // The single action has a start time and a valid duration, so it adds no notes and the version
  // line alone decides the expected list.
  const std::string rest = "project: {name: n, fps: 30, resolution: 1920x1080}\n"
                           "slides: [{slide_index: 1, template: t, actions: "
                           "[{type: camera_overview, start_ms_override: 0, duration_ms: 1500}]}]\n";
  struct Case {
    std::string version_line;
    Notes notes;
  };
  // The float 1.0 passes silently, but the integer 1 is noted. Other 1.x versions are lowered to
  // 1.0, and null or a list counts as a missing version.
  const Case good[] = {
      {"schema_version: '1.0'\n", {}},
      {"schema_version: 1.0\n", {}},
      {"schema_version: 1\n", {{"/schema_version", "1 → 1.0"}}},
      {"schema_version: '1.2'\n", {{"/schema_version", "1.2 → 1.0"}}},
      {"schema_version: 1.5\n", {{"/schema_version", "1.5 → 1.0"}}},
      {"", {{"/schema_version", "缺少 schema_version，补为 1.0"}}},
      {"schema_version: null\n", {{"/schema_version", "缺少 schema_version，补为 1.0"}}},
      {"schema_version: [1]\n", {{"/schema_version", "缺少 schema_version，补为 1.0"}}},
  };
  for (const auto& c : good) {
    SCOPED_TRACE(c.version_line);
    Repaired r = ok(c.version_line + rest);
    EXPECT_EQ(r.notes, c.notes);
    EXPECT_EQ(r.storyboard.schema_version, "1.0");
  }
  // The whole major number counts, so 10 is refused although it begins with 1. An empty string is
  // refused as well, unlike null, which is filled in.
  for (const char* bad : {"'2.0'", "10", "0.9", "abc", "''", "2.0"}) {
    RepairError e = fails(std::string("schema_version: ") + bad + "\n" + rest);
    EXPECT_EQ(e.kind, RepairError::Kind::Version) << bad;
  }
  // The error text is the version as read; the unquoted 2.0 keeps its decimal.
  EXPECT_EQ(fails("schema_version: 2.0\n" + rest).text, "2.0");
  EXPECT_EQ(fails("schema_version: ''\n" + rest).text, "");
}

TEST(RepairStoryboard, TopLevelMustBeAMapping) {
  // Empty text is readable YAML without a mapping, so its kind is Invalid and not Yaml.
  for (const char* text : {"- slide_index: 1\n  template: t\n", "just text\n", "3\n", ""}) {
    RepairError e = fails(text);
    EXPECT_EQ(e.kind, RepairError::Kind::Invalid) << text;
    EXPECT_EQ(e.messages, std::vector<std::string>{"顶层必须是映射"}) << text;
  }
}

TEST(RepairStoryboard, UnknownKeysInByteOrder) {
  Repaired r = ok(with_actions("  - type: camera_overview\n    start_ms_override: 0\n"
                               "    duration_ms: 1500\n    element_spid: 4\n    effect: glow\n"
                               "    zeta: 1\n    Alpha: 2\n",
                               "zeta: 1\nAlpha: 2\n"));
  // Upper case sorts before lower case in byte order, so Alpha comes first although zeta is
  // written first. Top-level notes precede those of the actions. element_spid and effect are known
  // fields and stay without a note.
  EXPECT_EQ(r.notes, (Notes{{"/Alpha", "丢弃未知字段 Alpha"},
                            {"/zeta", "丢弃未知字段 zeta"},
                            {"/slides/0/actions/0/Alpha", "丢弃未知字段 Alpha"},
                            {"/slides/0/actions/0/zeta", "丢弃未知字段 zeta"}}));
  EXPECT_EQ(r.storyboard.slides[0].actions[0].element_spid, 4u);
  EXPECT_EQ(r.storyboard.slides[0].actions[0].effect, "glow");

  // Unknown keys are dropped at the top level and in an action, but not inside highlight, where
  // one makes the whole storyboard fail.
  std::string text = with_actions("  - {type: camera_overview, start_ms_override: 0, "
                                  "duration_ms: 1500, highlight: {style: glow_amber, size: 1}}\n");
  RepairError e = fails(text);
  EXPECT_EQ(e.kind, RepairError::Kind::Invalid);
  ASSERT_EQ(e.messages.size(), 1u);
  EXPECT_EQ(e.messages[0], "unknown field `size`, expected `style` or `color`");
}

struct ActionCase {
  std::string action;  // flow mapping of the one action of slide 1
  Notes notes;         // paths relative to the action
  std::string written;  // expected action YAML in the repaired storyboard ("" = not checked)
};

// Wraps the action as the only entry of slide 1, then compares the notes after adding the full
// path to each.
void run(const ActionCase& c, const SpokenBySlide& spoken = kSpoken) {
  SCOPED_TRACE(c.action);
  Repaired r = ok(with_actions("  - " + c.action + "\n"), spoken);
  Notes expected;
  for (const auto& n : c.notes) {
    expected.push_back({"/slides/0/actions/0" + n.path, n.message});
  }
  EXPECT_EQ(r.notes, expected);
  if (!c.written.empty() && !r.storyboard.slides.empty()) {
    model::SlidePlan plan = r.storyboard.slides[0];
    const std::string yaml = plan.to_yaml();
    // 9 is the length of "actions:\n". The comparison runs to the end of the text, so actions must
    // be the last member written for a slide.
    EXPECT_EQ(yaml.substr(yaml.find("actions:\n") + 9), c.written);
  }
}

TEST(RepairStoryboard, ActionSteps) {
  // Begins with the quote that closes the trigger word, so a case writes the opening part and the
  // word and then appends this. A degraded action becomes camera_overview, loses its box, scale
  // and highlight, and keeps its trigger and occurrence. If it had no trigger, it gets start 0 and
  // low confidence.
  const std::string degrade_tail =
      "' 不在本页文本中 → 降级为全景；如需精确时间请填写 start_ms_override";
  // Box sizes are first limited to 0.05–1, then each corner to 0 up to 1 minus the size: 0.9 with
  // size 0.5 becomes 0.5. With height 2 cut to 1, y 0.2 becomes 0. Non-numbers in the list are
  // skipped and missing sizes become 0.05, which leaves a note even when both sides print the
  // same. Durations round halves up, 2500.5 to 2501, and stay within 300–20000; null and NaN count
  // as missing and give 1500. A set start_ms_override skips the trigger lookup, but a null one
  // does not.
  const ActionCase cases[] = {
      {"{type: Zoom, trigger_word: revenue, duration_ms: 1500}",
       {{"/type", "未知类型 'Zoom' → transition_only"}},
       "- type: transition_only\n  trigger_word: revenue\n  duration_ms: 1500\n"},
      {"{trigger_word: revenue, duration_ms: 1500}",
       {{"/type", "未知类型 '' → transition_only"}}, ""},
      {"{type: zoom_and_highlight, trigger_word: revenue, duration_ms: 1500, "
       "target_bbox: [0.9, 0.9, 0.5, 0.5]}",
       {{"/target_bbox", "越界或无效坐标 [0.9, 0.9, 0.5, 0.5] → [0.5, 0.5, 0.5, 0.5]"}}, ""},
      {"{type: zoom_and_highlight, trigger_word: revenue, duration_ms: 1500, "
       "target_bbox: [-0.1, 0.2, 0.5, 0.5]}",
       {{"/target_bbox", "越界或无效坐标 [-0.1, 0.2, 0.5, 0.5] → [0.0, 0.2, 0.5, 0.5]"}}, ""},
      {"{type: zoom_and_highlight, trigger_word: revenue, duration_ms: 1500, "
       "target_bbox: [0.1, 0.1]}",
       {{"/target_bbox", "越界或无效坐标 [0.1, 0.1, 0.05, 0.05] → [0.1, 0.1, 0.05, 0.05]"}}, ""},
      {"{type: zoom_and_highlight, trigger_word: revenue, duration_ms: 1500, "
       "target_bbox: [0.1, x, 0.2, 0.3, 0.4]}",
       {{"/target_bbox", "越界或无效坐标 [0.1, 0.2, 0.3, 0.4] → [0.1, 0.2, 0.3, 0.4]"}}, ""},
      {"{type: zoom_and_highlight, trigger_word: revenue, duration_ms: 1500, "
       "target_bbox: [.nan, 0.2, 0, 2]}",
       {{"/target_bbox", "越界或无效坐标 [NaN, 0.2, 0.0, 2.0] → [0.0, 0.0, 0.05, 1.0]"}}, ""},
      {"{type: zoom_and_highlight, trigger_word: revenue, duration_ms: 1500, "
       "target_bbox: [0.1, 0.2, 0.3, 0.4]}",
       {}, ""},
      {"{type: hide, trigger_word: revenue, duration_ms: 25000}",
       {{"/duration_ms", "25000 → 20000（钳制到 300–20000）"}}, ""},
      {"{type: hide, trigger_word: revenue, duration_ms: -5}",
       {{"/duration_ms", "-5 → 300（钳制到 300–20000）"}}, ""},
      {"{type: hide, trigger_word: revenue, duration_ms: 100}",
       {{"/duration_ms", "100 → 300（钳制到 300–20000）"}}, ""},
      {"{type: hide, trigger_word: revenue, duration_ms: 2500.5}",
       {{"/duration_ms", "2500.5 → 2501（钳制到 300–20000）"}}, ""},
      {"{type: hide, trigger_word: revenue}", {{"/duration_ms", "缺失 → 1500"}}, ""},
      {"{type: hide, trigger_word: revenue, duration_ms: null}",
       {{"/duration_ms", "缺失 → 1500"}}, ""},
      {"{type: hide, trigger_word: revenue, duration_ms: .nan}",
       {{"/duration_ms", "缺失 → 1500"}}, ""},
      {"{type: hide, trigger_word: revenue, duration_ms: .inf}",
       {{"/duration_ms", "inf → 20000（钳制到 300–20000）"}}, ""},
      {"{type: hide, trigger_word: revenue, duration_ms: 1500, scale: 5}",
       {{"/scale", "5 → 3"}}, ""},
      {"{type: hide, trigger_word: revenue, duration_ms: 1500, scale: 0.5}",
       {{"/scale", "0.5 → 1"}},
       "- type: hide\n  trigger_word: revenue\n  duration_ms: 1500\n  scale: 1.0\n"},
      {"{type: hide, trigger_word: aa, occurrence: 2, duration_ms: 1500}", {}, ""},
      {"{type: zoom_and_highlight, trigger_word: aa, occurrence: 3, duration_ms: 1500, "
       "target_bbox: [0.1, 0.2, 0.3, 0.4], scale: 2, highlight: {style: glow_amber}}",
       {{"/trigger_word", "触发词 'aa" + degrade_tail}},
       "- type: camera_overview\n  trigger_word: aa\n  occurrence: 3\n  duration_ms: 1500\n"
       "  degraded: true\n"},
      {"{type: hide, trigger_word: Revenue, duration_ms: 1500}",
       {{"/trigger_word", "触发词 'Revenue" + degrade_tail}}, ""},
      {"{type: hide, trigger_word: revenue, start_ms_override: null, duration_ms: 1500}", {}, ""},
      {"{type: hide, trigger_word: missing, start_ms_override: 10, duration_ms: 1500}", {}, ""},
      {"{type: hide, duration_ms: 1500}",
       {{"/trigger_word", "触发词 '" + degrade_tail}},
       "- type: camera_overview\n  start_ms_override: 0\n  duration_ms: 1500\n"
       "  timing_confidence: low\n  degraded: true\n"},
      {"{type: zoom_and_highlight, trigger_word: revenue, duration_ms: 1500}",
       {{"/type", "zoom_and_highlight 缺少 target_bbox → camera_overview"}},
       "- type: camera_overview\n  trigger_word: revenue\n  duration_ms: 1500\n"
       "  degraded: true\n"},
      // All steps on one action, in their order.
      {"{zeta: 1, type: step_reveal, trigger_word: nowhere, duration_ms: 50, scale: 9, "
       "target_bbox: [2, 2, 2, 2]}",
       {{"/zeta", "丢弃未知字段 zeta"},
        {"/target_bbox", "越界或无效坐标 [2.0, 2.0, 2.0, 2.0] → [0.0, 0.0, 1.0, 1.0]"},
        {"/duration_ms", "50 → 300（钳制到 300–20000）"},
        {"/scale", "9 → 3"},
        {"/trigger_word", "触发词 'nowhere" + degrade_tail}},
       ""},
  };
  // The last case fixes the order of steps: unknown fields, box, duration, scale, trigger. The box
  // is therefore repaired and noted even though degrading the action follows.
  for (const auto& c : cases) run(c);
}

TEST(RepairStoryboard, SlidesWithoutSpokenTextKeepStringTriggers) {
  // With no spoken text for the slide there is nothing to search, so a string trigger is kept as
  // it is.
  run({"{type: hide, trigger_word: anything, duration_ms: 1500}", {}, ""}, {});
  const std::string head =
      "schema_version: '1.0'\nproject: {name: n, fps: 30, resolution: 1920x1080}\nslides:\n";
  Repaired r = ok(head + "- {slide_index: 2, template: t, actions: [{type: hide, "
                         "trigger_word: x, duration_ms: 1500}]}\n");
  EXPECT_EQ(r.notes, Notes{});
  // Without a slide_index no text can be looked up either, so the trigger brings no complaint and
  // the typed reading reports the missing field.
  RepairError e = fails(head + "- {template: t, actions: [{type: hide, trigger_word: x, "
                               "duration_ms: 1500}]}\n");
  EXPECT_EQ(e.messages, std::vector<std::string>{"missing field `slide_index`"});
  // The missing spoken text excuses only a trigger that is present; an action with neither trigger
  // nor start time is still degraded to start at 0.
  r = ok(with_actions("  - {type: hide, duration_ms: 1500}\n"), {});
  EXPECT_EQ(r.storyboard.slides[0].actions[0].start_ms_override, 0u);
  EXPECT_EQ(r.storyboard.slides[0].actions[0].degraded, true);
}

TEST(RepairStoryboard, EmptyOrMissingActions) {
  const std::string head =
      "schema_version: '1.0'\nproject: {name: n, fps: 30, resolution: 1920x1080}\nslides:\n";
  // An empty list and a missing key are treated alike. The valid slide in front shows that the
  // note path uses the position in the list, 1, and not the slide_index, which is 1 for both
  // slides here and is accepted twice.
  for (const char* slide : {"- {slide_index: 1, template: t, actions: []}\n",
                            "- {slide_index: 1, template: t}\n"}) {
    Repaired r = ok(head + "- {slide_index: 1, template: t, actions: [{type: hide, "
                           "trigger_word: revenue, duration_ms: 1500}]}\n" + slide);
    EXPECT_EQ(r.notes, (Notes{{"/slides/1/actions",
                               "actions 为空，补一个静态全景（导出为静态页 + 音频）"}}));
    ASSERT_EQ(r.storyboard.slides[1].actions.size(), 1u);
    const model::Action& a = r.storyboard.slides[1].actions[0];
    EXPECT_EQ(a.type, model::ActionType::CameraOverview);
    EXPECT_EQ(a.start_ms_override, 0u);
    EXPECT_EQ(a.duration_ms, 1500u);
    EXPECT_EQ(a.timing_confidence, model::Confidence::Low);
  }
}

// Two checks follow the repair. Typed reading stops at its first error and gives one message
// without a path; the schema check can list several, each starting with the path of the value.
TEST(RepairStoryboard, FailuresAfterRepair) {
  const std::string head =
      "schema_version: '1.0'\nproject: {name: n, fps: 30, resolution: 1920x1080}\nslides:\n";
  struct Case {
    std::string text;
    std::vector<std::string> messages;
  };
  // A duration of 1500.0 is whole and in range, so the repair leaves it alone and the typed
  // reading refuses the float. A target_bbox of null still counts as present, so the action stays
  // zoom_and_highlight and fails the schema, whereas a missing key turns it into camera_overview.
  // A NaN scale is not limited like other numbers and reaches the schema as null.
  const Case cases[] = {
      {with_actions("  - {type: hide, trigger_word: revenue, duration_ms: 1500.0}\n"),
       {"invalid type: floating point `1500.0`, expected u32"}},
      {with_actions("  - {type: hide, trigger_word: revenue, duration_ms: 1500, scale: big}\n"),
       {"invalid type: string \"big\", expected f64"}},
      {with_actions("  - {type: zoom_and_highlight, trigger_word: revenue, duration_ms: 1500, "
                    "target_bbox: null}\n"),
       {"/slides/0/actions/0: \"target_bbox\" is a required property"}},
      {with_actions("  - {type: hide, trigger_word: revenue, duration_ms: 1500, scale: .nan}\n"),
       {"/slides/0/actions/0/scale: null is not of type \"number\""}},
      {head + "- {slide_index: 1, template: t, actions: text}\n",
       {"invalid type: string \"text\", expected a sequence"}},
      {head + "- slide as text\n- {slide_index: 2, template: t, zeta: 1}\n",
       {"invalid type: string \"slide as text\", expected struct SlidePlan"}},
      {head + "- {slide_index: 1, template: T, source_hash: abc, actions: []}\n",
       {"/slides/0/source_hash: \"abc\" does not match \"^[a-f0-9]{64}$\"",
        "/slides/0/template: \"T\" does not match \"^[a-z0-9_]+$\""}},
      // An occurrence of 0 always counts as found; the schema refuses it.
      {with_actions("  - {type: hide, trigger_word: zz, occurrence: 0, duration_ms: 1500}\n"),
       {"/slides/0/actions/0/occurrence: 0 is less than the minimum of 1"}},
      {"schema_version: '1.0'\nproject: {name: n, fps: 45, resolution: 1920x1080}\nslides: []\n",
       {"/project/fps: 45 is not one of 30 or 60", "/slides: [] has less than 1 item"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    RepairError e = fails(c.text);
    EXPECT_EQ(e.kind, RepairError::Kind::Invalid);
    EXPECT_EQ(e.messages, c.messages);
  }
}

}  // namespace
}  // namespace tvrl_binder::repair
