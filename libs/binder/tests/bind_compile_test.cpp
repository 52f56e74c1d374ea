/*
 * Runs whole story scripts through compile() and compares the storyboard, the spoken text and the
 * diagnostics with exact expected values. The helpers build a script section by section, pair it
 * with slide geometry and hand both over as one CompileInput; most single-slide cases go through
 * compile_one. Many tests then pass the result to expect_clean, which validates it and feeds its
 * YAML through repair. Expected durations, boxes, scales and line numbers follow from the literal
 * inputs, so changing a script string usually means working its numbers out again. The tests share
 * only constants and can run in any order.
 */
#include <gtest/gtest.h>

#include <string>
#include <tuple>

#include "tvrl_base/hash.hpp"
#include "tvrl_base/unicode.hpp"
#include "tvrl_base/utf8.hpp"
#include "tvrl_binder/bind.hpp"
#include "tvrl_binder/repair.hpp"

namespace tvrl_binder::bind {
namespace {

using model::ActionType;
using story::Diagnostic;
using story::Severity;

std::string section(int slide, const std::string& title, const std::string& body) {
  return "---\nslide: " + std::to_string(slide) + "\ntitle: " + title +
         "\nvoice_style: warm\nlang: en\n---\n" + body + "\n";
}

// Table rows have no parameter here; a test that needs them sets rows on the returned element. An
// element built without a spid can still be focused, but a reveal of it is refused with a warning.
Element element(std::string id, std::string kind, std::string text,
                std::optional<model::Box> bbox, std::optional<std::uint32_t> spid = std::nullopt) {
  Element e;
  e.id = std::move(id);
  e.kind = std::move(kind);
  e.text = std::move(text);
  e.bbox = bbox;
  e.spid = spid;
  return e;
}

// A story of the given sections on the given slides, under data_focus_v1.
CompileInput input(std::string story, std::vector<SlideGeometry> geometry,
                   std::string template_id = "data_focus_v1") {
  // Leaves fps and aliases at their defaults; tests that need other values set them on the result
  // before compiling.
  CompileInput in;
  in.story = std::move(story);
  in.geometry = std::move(geometry);
  in.project_name = "Quarterly Review";
  in.template_id = std::move(template_id);
  return in;
}

// Checks what every compiled storyboard must satisfy: the schema, and a
// repair that has nothing to change.
void expect_clean(const CompileOutput& out) {
  // A failed ASSERT_TRUE leaves only this helper, not the calling test, so the caller's later
  // checks still run.
  EXPECT_EQ(out.storyboard.schema_errors(), std::vector<std::string>{});
  repair::SpokenBySlide spoken;
  // Repair gets the spoken text that compile produced, not the script, so triggers are checked
  // against words with the directives already taken out.
  for (const auto& [slide, s] : out.spoken) spoken[slide] = s.text;
  auto r = repair::repair_storyboard(out.storyboard.to_yaml(), spoken);
  ASSERT_TRUE(r.ok()) << (r.ok() || r.error().messages.empty() ? "" : r.error().messages[0]);
  EXPECT_EQ(r->notes, std::vector<repair::Repair>{});
  EXPECT_EQ(r->storyboard, out.storyboard);
}

// Compared as one exact string, so key order, number formatting and the absence of unset keys all
// count. The first slide shows how the values arise: "Our brand stays strong" has 19 characters
// without blanks, at 90 ms each 1710 ms, and the trigger is its first 12 characters with blanks,
// "Our brand st". The chart's scale is 0.8 / 0.64 = 1.25 times 1.12, printed as 1.4000000000000001
// because the double is written in full.
const char* const kCompositeYaml = R"(schema_version: '1.0'
project:
  name: Quarterly Review
  fps: 30
  resolution: 1920x1080
  template_registry_version: '1'
slides:
- slide_index: 1
  template: data_focus_v1
  transition:
    effect: none
    duration_ms: 0
  source_hash: cc39148d513135445bd30f0c68c1d478db95bb2afc330bdae148dccb2bfa9f5a
  actions:
  - type: zoom_and_highlight
    trigger_word: Our brand st
    duration_ms: 1710
    target_bbox:
    - 0.58
    - 0.38
    - 0.34
    - 0.44
    scale: 1.8
    easing: ease_in_out
    highlight:
      style: glow_amber
    timing_confidence: high
- slide_index: 2
  template: data_focus_v1
  transition:
    effect: fade_cross
    duration_ms: 700
  source_hash: f0e5971eecc02d70428a5ef1862c2504dcb2fa2aaa14ac07f61daa26cda949d4
  actions:
  - type: zoom_and_highlight
    trigger_word: Revenue grew
    duration_ms: 3330
    target_bbox:
    - 0.03
    - 0.18
    - 0.54
    - 0.64
    scale: 1.4000000000000001
    easing: ease_in_out
    highlight:
      style: glow_amber
    timing_confidence: high
  - type: step_reveal
    trigger_word: North
    duration_ms: 870
    target_bbox:
    - 0.53
    - 0.18
    - 0.44
    - 0.19
    scale: 1.8
    easing: ease_in_out
    highlight:
      style: glow_amber
    timing_confidence: high
  - type: step_reveal
    trigger_word: and West all
    duration_ms: 870
    target_bbox:
    - 0.53
    - 0.33
    - 0.44
    - 0.19
    scale: 1.8
    easing: ease_in_out
    highlight:
      style: glow_amber
    timing_confidence: high
  - type: step_reveal
    trigger_word: l improved
    duration_ms: 870
    target_bbox:
    - 0.53
    - 0.48
    - 0.44
    - 0.19
    scale: 1.8
    easing: ease_in_out
    highlight:
      style: glow_amber
    timing_confidence: high
  - type: reveal
    trigger_word: Details foll
    duration_ms: 600
    element_spid: 6
    scale: 1.8
    easing: ease_in_out
    highlight:
      style: pulse_border_teal
    timing_confidence: high
  - type: hide
    trigger_word: Revenue
    duration_ms: 600
    element_spid: 4
    easing: ease_in_out
    timing_confidence: high
- slide_index: 3
  template: data_focus_v1
  transition:
    effect: dip
    param: black
    duration_ms: 700
  source_hash: 57805deffb31bb7e4af32b4aa4d2f3b1c2a2dcaf996d2ddedfced1bd2debc857
  actions:
  - type: camera_overview
    trigger_word: We stay care
    duration_ms: 1200
    easing: ease_in_out
    timing_confidence: high
    degraded: true
  - type: callout_arrow
    trigger_word: Costs fell
    occurrence: 2
    duration_ms: 1200
    target_bbox:
    - 0.0
    - 0.0
    - 1.0
    - 1.0
    scale: 1.12
    easing: ease_in_out
    timing_confidence: high
)";

// One script that mixes three ways to name an element (alias, text and id), a split table, a
// missing target and a callout. The hide on slide 2 stands after all the words, so its window is
// empty and it falls back on the title. The quotes and the pause are gone from that title by then,
// which leaves "Revenue", a word the slide does speak.
TEST(Compile, Composite) {
  std::vector<SlideGeometry> geometry = {
      {1,
       {element("shape_1", "shape", "Quarterly Review", model::Box{0.1, 0.05, 0.8, 0.15}, 2),
        element("pic_2", "pic", "", model::Box{0.6, 0.4, 0.3, 0.4}, 3)}},
      {2,
       {element("chart_1", "chart", "Revenue by region", model::Box{0.05, 0.2, 0.5, 0.6}, 4),
        element("table_1", "table", "Region growth", model::Box{0.55, 0.2, 0.4, 0.45}, 5),
        element("shape_3", "shape", "Footnote", std::nullopt, 6)}},
      {3, {element("shape_1", "shape", "Outlook banner", model::Box{0.0, 0.0, 1.0, 1.0}, 2)}},
  };
  // Three rows turn the one table focus into three step_reveal actions. Its 29 counted characters
  // give 2610 ms, or 870 ms a row. The text is shared out by character position and not by word,
  // which is why the third trigger is "l improved", starting inside "all".
  geometry[1].elements[1].rows = std::vector<std::vector<std::string>>{{"North"}, {"South"}, {"West"}};
  CompileInput in = input(
      section(1, "Quarterly Review", "[transition: push left] Welcome to the Quarterly Review. [focus: logo] Our brand stays strong.") +
      section(2, "'Revenue [pause: 300]'", "[focus: Revenue by region | glow] Revenue grew 12% this quarter, margins held. [focus: table_1 | rows] North, South and West all improved. [reveal: Footnote] Details follow. [hide: chart_1]") +
      section(3, "Outlook", "[transition: dip] Next year looks bright. [focus: Missing thing] We stay careful. Costs fell.\n[focus: Outlook banner | callout] Costs fell."),
      geometry);
  // Aliases are keyed by slide number, so "logo" is given here for slide 1 alone.
  in.aliases[1] = {{"logo", "pic_2"}};
  const CompileOutput out = compile(in);
  EXPECT_EQ(out.storyboard.to_yaml(), kCompositeYaml);
  ASSERT_EQ(out.storyboard.slides.size(), 3u);
  // Pins the YAML of one slide serialized by itself. A deliberate change to the slide format needs
  // both this digest and the full text above updated.
  EXPECT_EQ(tvrl_base::sha256_hex(out.storyboard.slides[1].to_yaml()),
            "50f4d1420bb93a7beb9032afc016842ade94bfb880df84939ba2fc0b38f79546");
  EXPECT_EQ(out.diagnostics,
            (std::vector<Diagnostic>{
                {"STORY004", Severity::Warning, 7, 1u, "第一页没有可转场的前一页，[transition] 已忽略"},
                {"STORY006", Severity::Warning, 21, 3u,
                 "[focus: Missing thing] 引用的元素不存在，已降级为全景镜头"}}));
  ASSERT_EQ(out.spoken.size(), 3u);
  EXPECT_EQ(out.spoken.at(2).text,
            "Revenue grew 12% this quarter, margins held. North, South and West all improved. "
            "Details follow.");
  // Counts focus directives, not actions: one on slide 1 and two each on slides 2 and 3. The table
  // focus counts once although it yields three actions, and only the missing element is degraded.
  EXPECT_EQ(out.focus_total, 5u);
  EXPECT_EQ(out.focus_bound, 4u);
  EXPECT_EQ(out.focus_degraded, 1u);
  expect_clean(out);
}


// Slides 1..n without elements.
std::vector<SlideGeometry> empty_deck(std::uint32_t n) {
  std::vector<SlideGeometry> deck;
  for (std::uint32_t k = 1; k <= n; ++k) deck.push_back({k, {}});
  return deck;
}

// One section on one slide with the given elements; the slide's actions.
struct One {
  CompileOutput out;
  // Returns a copy, and an empty vector when the slide got no plan. Callers that keep an action
  // must copy it out of the result: a reference to actions()[0] would dangle once the statement
  // ends and the temporary vector is destroyed.
  std::vector<model::Action> actions() const {
    return out.storyboard.slides.empty() ? std::vector<model::Action>{}
                                         : out.storyboard.slides[0].actions;
  }
};

// The geometry holds just this one slide under the same number as the section, so the slide is
// always inside the deck. The title "T" matters when a focus has no words of its own, since a
// title that is spoken becomes the trigger.
One compile_one(const std::string& body, std::vector<Element> elements,
                std::string template_id = "data_focus_v1", std::uint32_t slide = 1,
                const std::string& title = "T") {
  One one;
  one.out = compile(input(section(static_cast<int>(slide), title, body),
                          {{slide, std::move(elements)}}, std::move(template_id)));
  return one;
}

// Drops line, slide and severity; tests that care about those compare the Diagnostic values
// themselves.
std::vector<std::string> messages(const CompileOutput& out) {
  std::vector<std::string> m;
  for (const auto& d : out.diagnostics) m.push_back(d.code + " " + d.message);
  return m;
}

// With 0.02 of padding on each side the box becomes 0.24 by 0.14, far below half the slide, so a
// focus on it is a zoom_and_highlight.
const Element kRevenue = element("shape_1", "shape", "Revenue", model::Box{0.3, 0.3, 0.2, 0.1}, 2);

// A slide with hundreds of reveals and focuses, their words repeated so that
// occurrences count: each trigger is the one derived for its window alone.
TEST(Compile, ManyDirectivesAnchorAsEachAlone) {
  // The empty entry puts directives directly next to each other, which exercises the windows
  // without words. Every third directive is a focus, so two focuses are never adjacent and no text
  // is shared out between them.
  const char* const words[] = {"revenue grew, ", "costs fell. ", "Results ", "", "revenue grew, "};
  std::string body = "Results first. ";
  for (int k = 0; k < 400; ++k) {
    body += k % 3 == 0 ? "[focus: Chart]" : "[reveal: Chart | fade]";
    body += words[k % 5];
    // The numbered items break up the repetition, so some triggers are unique while many others
    // need an occurrence.
    if (k % 7 == 0) body += "item " + std::to_string(k) + "; ";
  }
  const CompileOutput out =
      compile(input(section(1, "Results", body),
                    {{1, {element("chart_1", "chart", "Chart", model::Box{0.1, 0.1, 0.3, 0.3}, 5)}}}));
  ASSERT_EQ(out.storyboard.slides.size(), 1u);
  const story::Spoken& spoken = out.spoken.at(1);
  // Directive positions index code points, so the text is decoded before any window is cut from
  // it.
  const std::u32string chars = tvrl_base::decode_utf8(spoken.text);
  std::vector<Trigger> want_focus;
  std::vector<Trigger> want_reveal;
  const auto& ds = spoken.directives;
  for (std::size_t k = 0; k < ds.size(); ++k) {
    const bool focus = std::holds_alternative<story::kind::Focus>(ds[k].kind);
    // A window runs from its directive to the next one, or to the end of the text for the last
    // directive.
    std::size_t end = k + 1 < ds.size() ? ds[k + 1].pos : chars.size();
    // A reveal with no words before the next directive starts on the words after both.
    std::size_t f = ds[k].pos;
    while (f < end && tvrl_base::is_white_space(chars[f])) ++f;
    // Only reveals are widened. A focus with an empty window keeps it and so takes its fallback
    // trigger. For a reveal the search skips directives standing at or before f, since these share
    // the same gap, and stops at the first one beyond the words that follow.
    if (!focus && f >= end) {
      end = chars.size();
      for (std::size_t j = k + 1; j < ds.size(); ++j) {
        if (ds[j].pos > f) {
          end = ds[j].pos;
          break;
        }
      }
    }
    // The title is passed because it is a possible fallback for an empty window, just as in the
    // compiled slide.
    const auto t = derive_trigger(chars, ds[k].pos, end, U"Results");
    ASSERT_TRUE(t.has_value());
    (focus ? want_focus : want_reveal).push_back(*t);
  }
  std::vector<Trigger> got;
  std::size_t repeated = 0;
  // An action without a trigger word is recorded as an empty string, so it would show up as a
  // mismatch instead of being skipped.
  for (const auto& a : out.storyboard.slides[0].actions) {
    got.push_back({a.trigger_word.value_or(""), a.occurrence});
    if (a.occurrence.value_or(0) > 1) ++repeated;
  }
  // A plan lists its focus actions before the reveals, each group in script order, so the expected
  // lists are joined the same way.
  std::vector<Trigger> want = want_focus;
  want.insert(want.end(), want_reveal.begin(), want_reveal.end());
  EXPECT_EQ(got, want);
  // Guards the test itself: if the generated text stopped repeating, the occurrence logic would
  // hardly be exercised and the comparison above could pass without proving much.
  EXPECT_GT(repeated, 100u);
  expect_clean(out);
}

TEST(Compile, SlidesOutsideTheDeckAndBodyErrorsYieldNoPlan) {
  const std::string story = section(1, "A", "One.") + section(7, "B", "Seven.") +
                            section(2, "C", "Wait [pause: soon] here.") + section(3, "D", "Three.");
  const CompileOutput out = compile(input(story, empty_deck(5)));
  // The section for slide 7 is reported on its opening line, 8, while the bad pause is reported on
  // the body line where it stands, 21.
  EXPECT_EQ(out.diagnostics,
            (std::vector<Diagnostic>{{"STORY002", Severity::Error, 8, 7u, "slide 7 超出 PPT 页数"},
                                     {"STORY003", Severity::Error, 21, 2u,
                                      "[pause: soon] 不是合法时长"}}));
  // Slides 4 and 5 are in the deck but have no section, so they get no plan either. The two
  // remaining plans keep their own slide numbers and are not renumbered.
  ASSERT_EQ(out.storyboard.slides.size(), 2u);
  EXPECT_EQ(out.storyboard.slides[0].slide_index, 1u);
  EXPECT_EQ(out.storyboard.slides[1].slide_index, 3u);
  EXPECT_EQ(out.spoken.size(), 2u);
  EXPECT_EQ(out.spoken.count(2), 0u);
  expect_clean(out);
}

// A section refused for an error still has its targets checked: the one check
// names every finding of the section, and the slide gets no plan.
TEST(Compile, ASectionWithAnErrorStillReportsItsUnknownTargets) {
  const std::string story =
      section(1, "A", "One.") + section(2, "B", "Wait [pause: soon] for [focus: el_nothere] the chart.");
  const CompileOutput out = compile(input(story, empty_deck(2)));
  ASSERT_EQ(out.diagnostics.size(), 2u);
  // The parse error comes first even though both findings stand on the same line. The second is a
  // warning, so the unknown target alone would not have refused the section.
  EXPECT_EQ(out.diagnostics[0],
            (Diagnostic{"STORY003", Severity::Error, 14, 2u, "[pause: soon] 不是合法时长"}));
  EXPECT_EQ(out.diagnostics[1].severity, Severity::Warning);
  EXPECT_EQ(out.diagnostics[1].slide, 2u);
  EXPECT_NE(out.diagnostics[1].message.find("[focus: el_nothere]"), std::string::npos)
      << out.diagnostics[1].message;
  ASSERT_EQ(out.storyboard.slides.size(), 1u);
  EXPECT_EQ(out.spoken.count(2), 0u);
}

// The script's directives are counted across its sections: the section that
// goes past the budget is refused with one error, whatever its directives are,
// and so is every later section holding a directive; one without stays.
TEST(Compile, DirectivesPastTheScriptBudgetRefuseTheirSection) {
  // Two halves reach the limit exactly only while it is even. With an odd limit one directive
  // would remain, and slide 3 would still go past it with its 1001.
  const std::size_t half = story::kMaxScriptDirectives / 2;
  const auto repeated = [](const std::string& text, std::size_t n) {
    std::string out;
    for (std::size_t k = 0; k < n; ++k) out += text;
    return out;
  };
  // Slides 1 and 2 use the budget up exactly; slide 3 goes one past it, with
  // directives that would each give an error of their own.
  const std::string story = section(1, "A", "One " + repeated("[focus: Chart] a, ", half)) +
                            section(2, "B", "Two " + repeated("[pause: 200ms] b, ", half)) +
                            section(3, "C", "Three [pause: soon] " + repeated("[nope] ", 1000)) +
                            section(4, "D", "Four.") + section(5, "E", "Five [next] words.");
  const CompileOutput out = compile(
      input(story, {{1, {element("chart_1", "chart", "Chart", model::Box{0.1, 0.1, 0.3, 0.3}, 5)}},
                    {2, {}}, {3, {}}, {4, {}}, {5, {}}}));
  std::vector<std::uint32_t> planned;
  for (const auto& plan : out.storyboard.slides) planned.push_back(plan.slide_index);
  // Slide 4 comes after the refused section and is still planned because it holds no directive,
  // while slide 5 is refused for a single one.
  EXPECT_EQ(planned, (std::vector<std::uint32_t>{1, 2, 4}));
  EXPECT_EQ(out.spoken.at(1).directives.size(), half);
  EXPECT_EQ(out.spoken.at(2).directives.size(), half);
  std::vector<std::pair<std::string, std::uint32_t>> errors;
  for (const Diagnostic& d : out.diagnostics) {
    if (d.severity == Severity::Error) errors.emplace_back(d.code, d.slide.value_or(0));
  }
  // The full list shows that the bad pause and the unknown directives on slide 3 add no errors of
  // their own: a section over the budget gets this one error in their place.
  EXPECT_EQ(errors, (std::vector<std::pair<std::string, std::uint32_t>>{{"STORY001", 3}, {"STORY001", 5}}));
  for (const Diagnostic& d : out.diagnostics) {
    if (d.code == "STORY001") {
      EXPECT_EQ(d.message, "脚本指令过多：上限 " + std::to_string(story::kMaxScriptDirectives) + " 个");
    }
  }
}

TEST(Compile, ParseDiagnosticsComeFirstAndLaterGeometryWins) {
  // A repeated slide number is a parse error; the repeated section is dropped.
  const std::string story = section(2, "A", "[focus: shape_1] Two.") + section(2, "B", "Again.");
  // Both entries describe slide 2 with the same element id, but only the later one has a box. Had
  // the first entry won, the focus would have been degraded for lack of coordinates, with a
  // STORY006 message.
  CompileInput in = input(story, {{2, {element("shape_1", "shape", "", std::nullopt, 1)}},
                                  {2, {kRevenue}}});
  const CompileOutput out = compile(in);
  EXPECT_EQ(messages(out), std::vector<std::string>{"STORY002 slide 2 重复"});
  ASSERT_EQ(out.storyboard.slides.size(), 1u);
  EXPECT_EQ(out.storyboard.slides[0].actions[0].type, ActionType::ZoomAndHighlight);
}

TEST(Compile, Transitions) {
  // The section for slide 9 is written first but lies outside the deck of five. Slide 1 is still
  // treated as the first slide, although its section comes second in the script.
  const std::string story = section(9, "Gone", "Not in the deck.") +
                            section(1, "A", "[transition: push left] Hello.") +
                            section(2, "B", "Plain.") + section(3, "C", "[transition: none] Quiet.") +
                            section(4, "D", "[transition: dip] Dark.") +
                            section(5, "E", "[transition: wipe up 900] Go.");
  const CompileOutput out = compile(input(story, empty_deck(5)));
  using model::TransitionEffect;
  using model::TransitionParam;
  // Entry k belongs to slide k + 1. Plain slides after the first get a 700 ms cross-fade, a dip
  // without a parameter goes through black, and a number written in the directive replaces the
  // default duration.
  const std::vector<model::SlideTransition> want = {
      {TransitionEffect::None, std::nullopt, 0},
      {TransitionEffect::FadeCross, std::nullopt, 700},
      {TransitionEffect::None, std::nullopt, 0},
      {TransitionEffect::Dip, TransitionParam::Black, 700},
      {TransitionEffect::Wipe, TransitionParam::Up, 900},
  };
  ASSERT_EQ(out.storyboard.slides.size(), want.size());
  for (std::size_t k = 0; k < want.size(); ++k) {
    EXPECT_EQ(out.storyboard.slides[k].transition, want[k]) << k;
  }
  EXPECT_EQ(out.diagnostics,
            (std::vector<Diagnostic>{
                {"STORY002", Severity::Error, 1, 9u, "slide 9 超出 PPT 页数"},
                {"STORY004", Severity::Warning, 14, 1u,
                 "第一页没有可转场的前一页，[transition] 已忽略"}}));
  expect_clean(out);

  // A first slide that asks for no transition draws no warning.
  EXPECT_EQ(compile_one("[transition: none] Hi.", {}).out.diagnostics, std::vector<Diagnostic>{});
}

TEST(Compile, FocusTriggerAndDuration) {
  // The duration is 90 ms for each non-blank character up to the end of the sentence, held between
  // 1200 and 20000 ms. "Up: strongly, again" has 17 characters, so 1530 ms: the semicolon ends the
  // sentence, the colon and comma do not. The trigger ends sooner, at the first clause mark or
  // after 12 characters. The 300 letters would give 27000 ms and are capped; their trigger is
  // found more than once in the text, so it carries an occurrence.
  const struct {
    std::string body;
    const char* trigger;
    std::optional<std::uint32_t> occurrence;
    std::uint32_t duration;
  } cases[] = {
      // The full-width comma does not end the count: 14 characters.
      {"[focus: Revenue] 营收同比增长12%，利润持平。", "营收同比增长12%", std::nullopt, 1260},
      {"[focus: Revenue] Short. And then a longer sentence follows.", "Short", std::nullopt, 1200},
      // A "." inside a number does not end the sentence.
      {"[focus: Revenue] Sales rose 3.5 percent. Then more.", "Sales rose 3", std::nullopt, 1710},
      {"[focus: Revenue] Up: strongly, again; done", "Up", std::nullopt, 1530},
      {"[focus: Revenue] " + std::string(300, 'a'), "aaaaaaaaaaaa", 1, 20000},
      // At the very end: an empty window, the trigger from the clause before.
      {"Revenue went up a lot this year.[focus: Revenue]", "ot this year", std::nullopt, 1200},
  };
  for (const auto& c : cases) {
    const One one = compile_one(c.body, {kRevenue});
    ASSERT_EQ(one.actions().size(), 1u) << c.body;
    const model::Action a = one.actions()[0];
    EXPECT_EQ(a.type, ActionType::ZoomAndHighlight) << c.body;
    EXPECT_EQ(a.trigger_word, c.trigger) << c.body;
    EXPECT_EQ(a.occurrence, c.occurrence) << c.body;
    EXPECT_EQ(a.duration_ms, c.duration) << c.body;
    expect_clean(one.out);
  }
}

TEST(Compile, FocusRunsAtTheStartShareTheText) {
  const std::vector<Element> els = {element("a", "shape", "", model::Box{0.1, 0.1, 0.2, 0.2}, 1),
                                    element("b", "shape", "", model::Box{0.5, 0.5, 0.2, 0.2}, 2)};
  // The text of the first case is 27 characters long, so its middle is 13. The first share,
  // "Revenue grew and", has 14 counted characters and lasts 1260 ms; "costs fell" has 9 and is
  // raised to 1200. In the second case the clause before starts right after the comma, so its
  // trigger keeps the leading blank.
  const struct {
    std::string body;
    std::string title;
    std::vector<std::pair<std::string, std::uint32_t>> want;  // trigger, duration
  } cases[] = {
      // Cut at 13 ("a" of "and"), moved on to the blank at 16.
      {"[focus: a][focus: b] Revenue grew and costs fell", "T",
       {{"Revenue grew", 1260}, {"costs fell", 1200}}},
      // Text before the run: no split; the first window is empty and takes
      // the end of the clause before, or the title when it is spoken.
      {"Intro text here, and then. [focus: a][focus: b] Revenue grew", "T",
       {{" and then", 1200}, {"Revenue grew", 1200}}},
      {"Intro. [focus: a][focus: b] Revenue grew", "Revenue", {{"Revenue", 1200}, {"Revenue grew", 1200}}},
  };
  for (const auto& c : cases) {
    const One one = compile_one(c.body, els, "data_focus_v1", 1, c.title);
    std::vector<std::pair<std::string, std::uint32_t>> got;
    for (const auto& a : one.actions()) got.emplace_back(a.trigger_word.value_or("-"), a.duration_ms);
    EXPECT_EQ(got, c.want) << c.body;
    expect_clean(one.out);
  }
}

TEST(Compile, BoxesTypesAndScales) {
  // A box is padded by 0.02 on each side and cut to the slide: {0.01, 0.5, 0.98, 0.6} reaches past
  // the left, right and bottom edges and becomes {0, 0.48, 1.0, 0.52}. Its area of 0.52 makes it a
  // pan. The scale is 0.8 over the longer side, kept at 1 or more, times a template factor of
  // 1.12, 1.22 or 1.0, and at most 1.8.
  const struct {
    model::Box box;
    const char* template_id;
    model::Box target;
    ActionType type;
    double scale;
  } cases[] = {
      {{0.01, 0.5, 0.98, 0.6}, "data_focus_v1", {0, 0.48, 1.0, 0.52}, ActionType::PanAndZoom, 1.12},
      {{0.01, 0.5, 0.98, 0.6}, "corporate_clean_v1", {0, 0.48, 1.0, 0.52}, ActionType::PanAndZoom, 1.0},
      {{0.3, 0.3, 0.2, 0.1}, "data_focus_v1", {0.28, 0.28, 0.24, 0.14}, ActionType::ZoomAndHighlight, 1.8},
      {{0.3, 0.3, 0.2, 0.1}, "education_warm_v1", {0.28, 0.28, 0.24, 0.14}, ActionType::ZoomAndHighlight, 1.8},
      // No width: 0.09.
      {{0.5, 0.5, 0.0, 0.2}, "corporate_clean_v1", {0.48, 0.48, 0.09, 0.24}, ActionType::ZoomAndHighlight, 1.8},
      // An area of exactly 0.5 is not below it.
      {{0.02, 0.02, 0.96, 0.46}, "corporate_clean_v1", {0, 0, 1.0, 0.5}, ActionType::PanAndZoom, 1.0},
      // 0.8 / 0.65 is rounded to 1.23 before the factor, not after it.
      {{0.1, 0.1, 0.61, 0.2}, "data_focus_v1", {0.08, 0.08, 0.65, 0.24}, ActionType::ZoomAndHighlight, 1.23 * 1.12},
      {{0.1, 0.1, 0.6, 0.3}, "education_warm_v1", {0.08, 0.08, 0.64, 0.34}, ActionType::ZoomAndHighlight, 1.25 * 1.22},
      {{0.1, 0.1, 0.6, 0.3}, "corporate_clean_v1", {0.08, 0.08, 0.64, 0.34}, ActionType::ZoomAndHighlight, 1.25},
  };
  for (const auto& c : cases) {
    const One one = compile_one("[focus: box] Look here.",
                                {element("box", "shape", "", c.box, 1)}, c.template_id);
    ASSERT_EQ(one.actions().size(), 1u);
    const model::Action a = one.actions()[0];
    EXPECT_EQ(a.target_bbox, c.target) << c.template_id << " " << c.box[0];
    EXPECT_EQ(a.type, c.type) << c.template_id << " " << c.box[0];
    // The comparison is exact, so the table writes products such as 1.23 * 1.12 to reach the same
    // double as the compiled value; a rounded literal could fail.
    EXPECT_EQ(a.scale, c.scale) << c.template_id << " " << c.box[0];
    expect_clean(one.out);
  }
}

TEST(Compile, TableRows) {
  Element table = element("table_1", "table", "", model::Box{0.1, 0.2, 0.8, 0.4}, 5);
  // Four rows share a height of 0.4, so each is 0.1 high, and the padding makes that 0.14. The
  // tops therefore start at 0.18 and go down in steps of 0.1.
  table.rows = std::vector<std::vector<std::string>>(4, std::vector<std::string>{"cell"});
  // 40 counted characters: 3600 ms, 900 per row.
  const One one = compile_one("[focus: table_1 | rows] abcdefghij abcdefghij abcdefghij abcdefghij.",
                              {table});
  const std::vector<model::Action> actions = one.actions();
  ASSERT_EQ(actions.size(), 4u);
  // Each row's share of the 44 characters is 11, yet a trigger may run on into the next share,
  // hence "abcdefghij a". The last row stops at the full stop, and its shorter "abcdefghij" is
  // found four times in the text, so it is the fourth occurrence.
  const std::optional<std::uint32_t> occurrences[] = {1, 2, 3, 4};
  const char* triggers[] = {"abcdefghij a", "abcdefghij a", "abcdefghij a", "abcdefghij"};
  const double tops[] = {0.18, 0.28, 0.38, 0.48};
  for (std::size_t k = 0; k < 4; ++k) {
    const model::Action& a = actions[k];
    EXPECT_EQ(a.type, ActionType::StepReveal);
    EXPECT_EQ(a.trigger_word, triggers[k]) << k;
    EXPECT_EQ(a.occurrence, occurrences[k]) << k;
    EXPECT_EQ(a.duration_ms, 900u);
    EXPECT_EQ(a.target_bbox, (model::Box{0.08, tops[k], 0.84, 0.14})) << k;
    EXPECT_EQ(a.scale, 1.12);
    EXPECT_EQ(a.highlight, (model::Highlight{model::HighlightStyle::GlowAmber, std::nullopt}));
  }
  expect_clean(one.out);

  // A short text: the rows keep the least step duration.
  const One brief = compile_one("[focus: table_1 | rows] Rows one two three.", {table});
  // The text has 15 counted characters, 1350 ms in all. A quarter of that is about 337 ms, so
  // every row is lifted to 800 and together they last longer than the text alone would give.
  ASSERT_EQ(brief.actions().size(), 4u);
  for (const auto& a : brief.actions()) EXPECT_EQ(a.duration_ms, 800u);
  expect_clean(brief.out);

  // One row, a picture, or rows chosen without the directive: one focus.
  Element single = table;
  single.rows->resize(1);
  Element picture = table;
  picture.kind = "pic";
  // The single-row table and the picture still ask for rows and get the amber glow. The table
  // focused without an effect gets the automatic choice instead, so its style differs.
  for (const auto& [el, body, style] :
       {std::tuple{single, "[focus: table_1 | rows] Totals.", model::HighlightStyle::GlowAmber},
        std::tuple{picture, "[focus: table_1 | rows] Totals.", model::HighlightStyle::GlowAmber},
        std::tuple{table, "[focus: table_1] Totals.", model::HighlightStyle::ShadowFocus}}) {
    const One o = compile_one(body, {el});
    ASSERT_EQ(o.actions().size(), 1u) << body;
    EXPECT_EQ(o.actions()[0].type, ActionType::ZoomAndHighlight);
    EXPECT_EQ(o.actions()[0].highlight->style, style) << body;
  }
}

TEST(Compile, AutomaticEffects) {
  using model::HighlightStyle;
  // All three focuses name the same element, so only their place on the slide can make the styles
  // differ.
  const std::string body = "[focus: box] One. [focus: box] Two. [focus: box] Three.";
  const struct {
    const char* template_id;
    const char* kind;
    std::uint32_t slide;
    std::vector<HighlightStyle> styles;
  } cases[] = {
      // glow, pulse, spotlight shifted by one: pulse, spotlight, glow.
      {"data_focus_v1", "shape", 5,
       {HighlightStyle::PulseBorderTeal, HighlightStyle::ShadowFocus, HighlightStyle::GlowAmber}},
      {"data_focus_v1", "shape", 4,
       {HighlightStyle::GlowAmber, HighlightStyle::PulseBorderTeal, HighlightStyle::ShadowFocus}},
      {"data_focus_v1", "chart", 1,
       {HighlightStyle::ShadowFocus, HighlightStyle::GlowAmber, HighlightStyle::PulseBorderTeal}},
      // spotlight, glow, spotlight shifted by one: glow, spotlight, spotlight.
      {"education_warm_v1", "pic", 4,
       {HighlightStyle::GlowAmber, HighlightStyle::ShadowFocus, HighlightStyle::ShadowFocus}},
      {"education_warm_v1", "media", 3,
       {HighlightStyle::ShadowFocus, HighlightStyle::GlowAmber, HighlightStyle::ShadowFocus}},
      {"corporate_clean_v1", "pic", 5,
       {HighlightStyle::PulseBorderTeal, HighlightStyle::PulseBorderTeal, HighlightStyle::PulseBorderTeal}},
  };
  for (const auto& c : cases) {
    const One one = compile_one(body, {element("box", c.kind, "", model::Box{0.3, 0.3, 0.2, 0.2}, 1)},
                                c.template_id, c.slide);
    std::vector<HighlightStyle> got;
    for (const auto& a : one.actions()) got.push_back(a.highlight->style);
    EXPECT_EQ(got, c.styles) << c.template_id << " " << c.kind << " " << c.slide;
  }
}

TEST(Compile, ElementFoundThroughTheWholeValueTakesTheAutomaticEffect) {
  CompileInput in = input(section(1, "T", "[focus: Sales | glow] Sales are up."),
                          {{1, {element("shape_1", "shape", "", model::Box{0.3, 0.3, 0.2, 0.2}, 1)}}},
                          "corporate_clean_v1");
  // The alias key contains the separator itself, so the whole value matches before it can be split
  // and "glow" is never read as an effect. The corporate template suits this check because its
  // automatic style is a pulse, which cannot be mistaken for a requested glow.
  in.aliases[1] = {{"Sales | glow", "shape_1"}};
  const CompileOutput out = compile(in);
  ASSERT_EQ(out.storyboard.slides.size(), 1u);
  const model::Action& a = out.storyboard.slides[0].actions[0];
  EXPECT_EQ(a.type, ActionType::ZoomAndHighlight);
  EXPECT_EQ(a.highlight->style, model::HighlightStyle::PulseBorderTeal);
}

TEST(Compile, FocusDegradesWithItsReason) {
  const std::vector<Element> els = {
      element("shape_1", "shape", "Logo", model::Box{0.3, 0.3, 0.2, 0.2}, 1),
      element("shape_2", "shape", "Footnote", std::nullopt, 2)};
  // The order of the checks shows in the third case: with both a missing element and a misspelled
  // effect, only the element is reported. In "glw now" just the first word is named as the effect.
  const struct {
    const char* body;
    const char* message;
  } cases[] = {
      {"[focus: Logo | zom] Our logo.", "[focus: Logo | zom] 效果名“zom”未知（最接近：zoom），已降级为全景镜头"},
      {"[focus: Logo | glw now] Our logo.", "[focus: Logo | glw now] 效果名“glw”未知（最接近：glow），已降级为全景镜头"},
      {"[focus: Ghost | zom] Our logo.", "[focus: Ghost | zom] 引用的元素不存在，已降级为全景镜头"},
      {"[focus: Ghost] Our logo.", "[focus: Ghost] 引用的元素不存在，已降级为全景镜头"},
      {"[focus: Footnote] Our logo.", "[focus: Footnote] 元素没有坐标，已降级为全景镜头"},
  };
  for (const auto& c : cases) {
    const One one = compile_one(c.body, els);
    EXPECT_EQ(messages(one.out), std::vector<std::string>{std::string("STORY006 ") + c.message});
    ASSERT_EQ(one.actions().size(), 1u);
    // A degraded focus keeps its place and trigger but loses box, scale and highlight. Comparing
    // the whole action proves that these stay unset.
    model::Action want;
    want.type = ActionType::CameraOverview;
    want.trigger_word = "Our logo";
    want.duration_ms = 1200;
    want.easing = model::Easing::EaseInOut;
    want.timing_confidence = model::Confidence::High;
    want.degraded = true;
    EXPECT_EQ(one.actions()[0], want) << c.body;
    EXPECT_EQ(one.out.focus_degraded, 1u);
    EXPECT_EQ(one.out.focus_bound, 0u);
    expect_clean(one.out);
  }

  // Nothing spoken: no trigger at all.
  const One silent = compile_one("[focus: Logo]", els);
  // Logo exists and has a box, so the only reason to degrade is that the slide has no text to hold
  // a trigger. The silent page itself is reported first.
  EXPECT_EQ(messages(silent.out),
            (std::vector<std::string>{"STORY005 正文为空（静音页）",
                                      "STORY006 [focus: Logo] 触发词无法在本页文本中定位，已降级为全景镜头"}));
  ASSERT_EQ(silent.actions().size(), 1u);
  EXPECT_EQ(silent.actions()[0].trigger_word, std::nullopt);
  EXPECT_EQ(silent.actions()[0].degraded, true);
}

TEST(MisspelledEffect, ClosestWordLaterOnTies) {
  // The comparison respects case: "ZOOM" needs four changes to become "zoom" and also four to
  // become "rows", and on a tie the later word wins. The empty word and "xyz" end on "rows" in the
  // same way.
  const struct {
    const char* word;
    const char* want;
  } cases[] = {{"zom", "zoom"},       {"glw", "glow"},       {"spotlite", "spotlight"},
               {"calout", "callout"}, {"row", "rows"},       {"puls", "pulse"},
               {"", "rows"},          {"ZOOM", "rows"},      {"xyz", "rows"}};
  for (const auto& c : cases) EXPECT_EQ(misspelled_effect(c.word), c.want) << c.word;
}

TEST(Compile, RevealAndHide) {
  const std::vector<Element> els = {
      element("badge", "shape", "", model::Box{0.1, 0.1, 0.7, 0.5}, 9),
      element("logo", "pic", "", model::Box{0.3, 0.3, 0.2, 0.2})};
  const One one = compile_one(
      "[reveal: badge | fade] It appears. [focus: badge] Look. [reveal: logo] Logo. "
      "[hide: badge] Gone. [hide: Ghost] Never.",
      els);
  EXPECT_EQ(messages(one.out), (std::vector<std::string>{"STORY006 [reveal: logo] 元素没有 spid",
                                                          "STORY006 [hide: Ghost] 引用的元素不存在"}));
  // Five directives give three actions. The reveal without a spid and the hide of an unknown
  // element leave only a warning, unlike a failed focus, which still yields an overview shot.
  const std::vector<model::Action> actions = one.actions();
  ASSERT_EQ(actions.size(), 3u);
  EXPECT_EQ(actions[0].type, ActionType::ZoomAndHighlight);  // focus actions first
  model::Action reveal;
  reveal.type = ActionType::Reveal;
  reveal.trigger_word = "It appears";
  reveal.duration_ms = 600;
  reveal.target_bbox = model::Box{0.1, 0.1, 0.7, 0.5};  // unchanged
  reveal.element_spid = 9;
  reveal.effect = "fade";
  // The scale is worked out from the padded width, 0.7 + 0.04 = 0.74, even though the target box
  // itself stays unpadded. The quotient 1.081 is rounded to 1.08.
  reveal.scale = 1.08;  // 0.8 / 0.74, no template factor
  reveal.easing = model::Easing::EaseInOut;
  reveal.highlight = model::Highlight{model::HighlightStyle::PulseBorderTeal, std::nullopt};
  reveal.timing_confidence = model::Confidence::High;
  EXPECT_EQ(actions[1], reveal);
  // A hide carries no box, scale or highlight, although the badge has a box; the whole-action
  // comparison checks that they stay unset.
  model::Action hide;
  hide.type = ActionType::Hide;
  hide.trigger_word = "Gone";
  hide.duration_ms = 600;
  hide.element_spid = 9;
  hide.easing = model::Easing::EaseInOut;
  hide.timing_confidence = model::Confidence::High;
  EXPECT_EQ(actions[2], hide);
  expect_clean(one.out);

  // Without a box the scale is 1.8; without a trigger the reveal's word is
  // empty and the hide has none.
  const One bare = compile_one("[reveal: mark][hide: mark]",
                               {element("mark", "shape", "", std::nullopt, 4)});
  ASSERT_EQ(bare.actions().size(), 2u);
  EXPECT_EQ(bare.actions()[0].trigger_word, "");
  EXPECT_EQ(bare.actions()[0].target_bbox, std::nullopt);
  EXPECT_EQ(bare.actions()[0].scale, 1.8);
  EXPECT_EQ(bare.actions()[1].trigger_word, std::nullopt);
}

// A reveal or hide written right before a focus marker (or another reveal)
// on an element's words starts on those words, like the focus does; one
// that stands after all the words keeps the clause before it.
TEST(Compile, RevealBeforeAnotherDirectiveStartsOnTheWordsAfter) {
  const std::vector<Element> els = {element("badge", "shape", "Badge", model::Box{0.1, 0.1, 0.3, 0.2}, 9),
                                     element("logo", "pic", "", model::Box{0.5, 0.5, 0.2, 0.2}, 7)};
  struct Case {
    const char* body;
    // The trigger is "Badge grows", with 11 characters, because the cut at 12 falls on the blank
    // after it and that blank is dropped. In the second case both reveals look past each other and
    // the focus to reach the same words.
    std::vector<std::optional<std::string>> words;  // focus actions first, then reveals and hides
  } cases[] = {
      {"Intro here. [reveal: badge | fade][focus: badge] Badge grows fast. Done.",
       {"Badge grows", "Badge grows"}},
      {"Intro here. [reveal: badge | fade] [reveal: logo] [focus: badge] Badge grows fast.",
       {"Badge grows", "Badge grows", "Badge grows"}},
      {"Intro here. [hide: badge][focus: logo] Logo next.", {"Logo next", "Logo next"}},
      {"Intro here. [reveal: badge][hide: logo]", {"Intro here", "Intro here"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    const One one = compile_one(c.body, els);
    std::vector<std::optional<std::string>> got;
    for (const auto& a : one.actions()) got.push_back(a.trigger_word);
    EXPECT_EQ(got, c.words);
  }
}

TEST(Compile, FallbackOverview) {
  const One spoken = compile_one("Hello. Hello again, everyone.", {});
  // With no directive on the slide, compile adds one overview shot of 1500 ms that starts on the
  // first clause. It is not marked degraded, since nothing was asked for that failed.
  model::Action want;
  want.type = ActionType::CameraOverview;
  want.trigger_word = "Hello";  // repeated, yet without occurrence
  want.duration_ms = 1500;
  want.easing = model::Easing::EaseInOut;
  want.timing_confidence = model::Confidence::High;
  EXPECT_EQ(spoken.actions(), std::vector<model::Action>{want});
  expect_clean(spoken.out);

  EXPECT_EQ(compile_one("Welcome everyone to the review", {}).actions()[0].trigger_word,
            "Welcome ever");

  const One silent = compile_one("", {});
  want.trigger_word.reset();
  // Without words there is nothing to anchor to, so the shot is pinned to the start of the slide
  // and its timing confidence drops to low.
  want.start_ms_override = 0;
  want.timing_confidence = model::Confidence::Low;
  EXPECT_EQ(silent.actions(), std::vector<model::Action>{want});
  EXPECT_EQ(messages(silent.out), std::vector<std::string>{"STORY005 正文为空（静音页）"});
  expect_clean(silent.out);
}

TEST(Compile, ProjectInfo) {
  std::string name;
  for (int k = 0; k < 130; ++k) name += "名";
  CompileInput in = input(section(1, "T", "Hi."), empty_deck(1));
  in.project_name = name;
  in.fps = 60;
  const model::ProjectInfo p = compile(in).storyboard.project;
  // The name is cut to 120 characters, not bytes. Each character here takes three bytes in UTF-8,
  // so 360 of the 390 bytes remain; a cut at 120 bytes would leave only 40 characters.
  EXPECT_EQ(p.name, name.substr(0, 120 * 3));
  EXPECT_EQ(p.fps, 60u);
  EXPECT_EQ(p.resolution, "1920x1080");
  EXPECT_EQ(p.template_registry_version, "1");

  // Nothing compilable: a storyboard without slides.
  const CompileOutput none = compile(input("", empty_deck(1)));
  // The deck still has a slide, but plans come from script sections, so an empty script gives
  // none. The schema version is filled in all the same.
  EXPECT_TRUE(none.storyboard.slides.empty());
  EXPECT_EQ(none.storyboard.schema_version, "1.0");
}

}  // namespace
}  // namespace tvrl_binder::bind
