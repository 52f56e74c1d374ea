#include <gtest/gtest.h>

#include <string>

#include "tvrl_base/hash.hpp"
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
  EXPECT_EQ(out.storyboard.schema_errors(), std::vector<std::string>{});
  repair::SpokenBySlide spoken;
  for (const auto& [slide, s] : out.spoken) spoken[slide] = s.text;
  auto r = repair::repair_storyboard(out.storyboard.to_yaml(), spoken);
  ASSERT_TRUE(r.ok()) << (r.ok() || r.error().messages.empty() ? "" : r.error().messages[0]);
  EXPECT_EQ(r->notes, std::vector<repair::Repair>{});
  EXPECT_EQ(r->storyboard, out.storyboard);
}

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
  geometry[1].elements[1].rows = std::vector<std::vector<std::string>>{{"North"}, {"South"}, {"West"}};
  CompileInput in = input(
      section(1, "Quarterly Review", "[transition: push left] Welcome to the Quarterly Review. [focus: logo] Our brand stays strong.") +
      section(2, "'Revenue [pause: 300]'", "[focus: Revenue by region | glow] Revenue grew 12% this quarter, margins held. [focus: table_1 | rows] North, South and West all improved. [reveal: Footnote] Details follow. [hide: chart_1]") +
      section(3, "Outlook", "[transition: dip] Next year looks bright. [focus: Missing thing] We stay careful. Costs fell.\n[focus: Outlook banner | callout] Costs fell."),
      geometry);
  in.aliases[1] = {{"logo", "pic_2"}};
  const CompileOutput out = compile(in);
  EXPECT_EQ(out.storyboard.to_yaml(), kCompositeYaml);
  ASSERT_EQ(out.storyboard.slides.size(), 3u);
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
  EXPECT_EQ(out.focus_total, 5u);
  EXPECT_EQ(out.focus_bound, 4u);
  EXPECT_EQ(out.focus_degraded, 1u);
  expect_clean(out);
}

}  // namespace
}  // namespace tvrl_binder::bind
