// Read-only views of one slide: what speech synthesis voices, and the
// preview the UI plays with the export's own render actions and colours.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "tvrl_base/json.hpp"
#include "tvrl_binder/model.hpp"
#include "tvrl_binder/model_timeline.hpp"
#include "tvrl_binder/story.hpp"
#include "tvrl_renderd/model.hpp"

namespace tavrel::ir {

using tvrl_base::json::Json;

struct SynthesisInput {
  tvrl_binder::story::Spoken spoken;  // empty without compiled text for the slide
  tvrl_binder::model::SlidePlan plan;
  std::string story_hash;       // the section hash, or 64 "0" without a section
  std::string storyboard_hash;  // SHA-256 of plan.to_yaml()
  std::string speech_hash;
  std::uint32_t slide = 0;
  // Half the next plan's transition (rounded down); 0 for "none" or the last slide.
  std::uint32_t next_transition_half_ms = 0;
  tvrl_binder::story::Lang lang = tvrl_binder::story::Lang::Zh;
  bool operator==(const SynthesisInput&) const = default;
};

// One timed camera action of the preview.
struct PreviewAction {
  std::uint32_t action_index = 0;
  tvrl_binder::model::ActionType type = tvrl_binder::model::ActionType::CameraOverview;
  std::uint32_t start_ms = 0;
  std::uint32_t end_ms = 0;
  std::optional<tvrl_binder::model::Box> bbox;
  double scale = 1.0;
  std::optional<tvrl_binder::model::HighlightStyle> highlight;
  std::optional<std::string> trigger_word;
  bool operator==(const PreviewAction&) const = default;
};

// A frame at 30 fps in milliseconds, rounded down; formed in 64 bits and
// saturated, so no frame number wraps.
std::uint32_t frame_ms(std::uint32_t frame);

// A stored, fresh timeline of the slide with its audio as a data URL.
struct StoredTimeline {
  tvrl_binder::model::Timeline timeline;
  std::string audio_url;
};

struct Preview {
  std::uint32_t slide = 0;
  tvrl_binder::story::Lang lang = tvrl_binder::story::Lang::Zh;
  bool estimated = true;
  std::optional<std::string> audio_url;  // null for an estimate
  tvrl_binder::model::Timeline timeline;
  std::vector<PreviewAction> actions;
  std::vector<tvrl_renderd::model::RenderAction> render_actions;
  // Where the slide image holds the slide; none for the whole canvas.
  std::optional<tvrl_renderd::model::ContentRect> content_rect;
  tvrl_renderd::model::TemplateTokens template_;  // written as "template"
  std::unique_ptr<Preview> previous;  // filled by the preview command
  std::unique_ptr<Preview> next;
};

// Keys action_index, type, start_ms, end_ms, bbox, scale, highlight, trigger_word.
Json to_json(const PreviewAction& a);
// Keys slide, lang, estimated, audio_url, timeline, actions, render_actions,
// content_rect only when present, template, then previous and next only when present.
Json to_json(const Preview& p);
std::string response(Preview record);

}  // namespace tavrel::ir
