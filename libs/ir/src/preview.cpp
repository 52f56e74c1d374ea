// Synthesis input, slide preview and audio fingerprints of a document.
#include "tvrl_ir/preview.hpp"

#include <cmath>
#include <cstdio>
#include <limits>

#include "tvrl_binder/bind_hash.hpp"
#include "tvrl_binder/estimate.hpp"
#include "tvrl_binder/timeline.hpp"
#include "tvrl_ir/export.hpp"
#include "tvrl_ir/project.hpp"

namespace tavrel::ir {

namespace {

namespace model = tvrl_binder::model;
namespace story = tvrl_binder::story;

// Stands in for a hash of 64 hex digits, as for the audio hash of an estimated timeline, which has
// no recording behind it.
const std::string kZeroHash(64, '0');

// JSON has no form for NaN or infinity, so these become null.
Json number(double d) { return std::isfinite(d) ? Json(d) : Json(nullptr); }

AppError slide_not_found(std::uint32_t slide) {
  return AppError::make("E402", "error.ir.slide_not_found", "slide=" + std::to_string(slide));
}

// The width pads but does not cut: 7 gives slide_007.wav and 1234 gives slide_1234.wav. Even a
// ten-digit number fits the buffer.
std::string audio_file(std::uint32_t slide) {
  char buf[48];
  std::snprintf(buf, sizeof buf, "cache/audio/slide_%03u.wav", slide);
  return buf;
}

}  // namespace

// Counts 30 frames a second and rounds down: frame 1 gives 33 and frame 45 gives 1500. The product
// is taken in 64 bits because it leaves 32 bits above frame 4294967, and a result too large for
// the return type is capped rather than wrapped.
std::uint32_t frame_ms(std::uint32_t frame) {
  const std::uint64_t ms = std::uint64_t{frame} * 1000 / 30;
  return ms > std::numeric_limits<std::uint32_t>::max() ? std::numeric_limits<std::uint32_t>::max()
                                                        : static_cast<std::uint32_t>(ms);
}

Json to_json(const PreviewAction& a) {
  Json j = Json::object();
  j["action_index"] = a.action_index;
  j["type"] = tvrl_binder::wire_name(a.type);
  j["start_ms"] = a.start_ms;
  j["end_ms"] = a.end_ms;
  if (a.bbox) {
    Json box = Json::array();
    for (double x : *a.bbox) box.push_back(number(x));
    j["bbox"] = std::move(box);
  } else {
    j["bbox"] = nullptr;
  }
  j["scale"] = number(a.scale);
  j["highlight"] = a.highlight ? Json(tvrl_binder::wire_name(*a.highlight)) : Json(nullptr);
  j["trigger_word"] = a.trigger_word ? Json(*a.trigger_word) : Json(nullptr);
  return j;
}

// A missing audio_url is written as null, while content_rect, previous and next are left out when
// absent.
Json to_json(const Preview& p) {
  Json j = Json::object();
  j["slide"] = p.slide;
  j["lang"] = tvrl_binder::wire_name(p.lang);
  j["estimated"] = p.estimated;
  j["audio_url"] = p.audio_url ? Json(*p.audio_url) : Json(nullptr);
  j["timeline"] = p.timeline.to_json_value();
  Json actions = Json::array();
  for (const auto& a : p.actions) actions.push_back(to_json(a));
  j["actions"] = std::move(actions);
  Json render = Json::array();
  for (const auto& a : p.render_actions) render.push_back(tvrl_renderd::model::to_json(a));
  j["render_actions"] = std::move(render);
  if (p.content_rect) {
    const tvrl_renderd::model::ContentRect& c = *p.content_rect;
    j["content_rect"] = Json::array({c[0], c[1], c[2], c[3]});
  }
  j["template"] = tvrl_renderd::model::to_json(p.template_);
  // The neighbours go through this same function, so their own neighbours are written too and the
  // links must not form a cycle.
  if (p.previous) j["previous"] = to_json(*p.previous);
  if (p.next) j["next"] = to_json(*p.next);
  return j;
}

std::string response(Preview record) { return tvrl_base::json::compact(to_json(record)); }

// Gathers what voicing a slide needs. The plan comes from storyboard_ and so includes overrides,
// while the spoken text comes from the compile result and the language from the script.
tvrl_base::Result<SynthesisInput, AppError> Project::synthesis_input(std::uint32_t slide) const {
  const auto& plans = storyboard_.slides;
  std::size_t at = plans.size();
  for (std::size_t i = 0; i < plans.size(); ++i) {
    if (plans[i].slide_index == slide) {
      at = i;
      break;
    }
  }
  if (at == plans.size()) {
    // A section with errors is left out of the storyboard: answer its errors, and
    // those of the whole script, rather than a missing slide.
    std::vector<Problem> errors;
    for (const auto& d : compiled_.diagnostics) {
      // An error without a slide number counts for whichever slide was asked for; errors tied to
      // another slide are passed over.
      if (d.severity != story::Severity::Error || (d.slide && *d.slide != slide)) continue;
      errors.push_back(Problem::story(d));
    }
    if (!errors.empty()) return tvrl_base::err(AppError::story_invalid(std::move(errors)));
    return tvrl_base::err(slide_not_found(slide));
  }

  SynthesisInput in;
  in.slide = slide;
  in.plan = plans[at];
  in.story_hash = kZeroHash;
  for (const auto& s : story::parse(story_md_).sections) {
    if (s.front.slide != slide) continue;
    in.lang = s.front.lang;
    in.story_hash = tvrl_binder::bind::section_hash(s);
    break;
  }
  if (const auto sp = compiled_.spoken.find(slide); sp != compiled_.spoken.end()) in.spoken = sp->second;
  // The transition into the next slide is stored on that next plan, next meaning its place in the
  // storyboard, not its number. Half of its length is kept, so 500 ms gives 250; preview_with()
  // hands it on as the shortest tail.
  if (at + 1 < plans.size() && plans[at + 1].transition.effect != model::TransitionEffect::None) {
    in.next_transition_half_ms = plans[at + 1].transition.duration_ms / 2;
  }
  // Overrides that alter the plan's YAML alter this hash, while the speech hash is taken from the
  // spoken text and language alone.
  in.storyboard_hash = sha256_hex(in.plan.to_yaml());
  in.speech_hash = tvrl_binder::bind::speech_hash(in.spoken, in.lang);
  return in;
}

// Uses the stored timeline if there is one and builds an estimated one otherwise. Actions and
// render actions come from the current plan in both cases. previous, next and content_rect are not
// filled here.
tvrl_base::Result<Preview, AppError> Project::preview_with(std::uint32_t slide, bool subtitles,
                                                           std::optional<StoredTimeline> stored) const {
  auto input = synthesis_input(slide);
  if (!input) return tvrl_base::err(std::move(input).error());
  Preview p;
  p.slide = slide;
  p.lang = input->lang;
  // A stored timeline is taken as it is, so the subtitles flag matters only for an estimate.
  if (stored) {
    p.estimated = false;
    p.audio_url = std::move(stored->audio_url);
    p.timeline = std::move(stored->timeline);
  } else {
    const auto estimate = tvrl_binder::estimate::estimated_speech(input->spoken, input->lang);
    tvrl_binder::timeline::TimelineOptions o;
    o.engine_version = "estimate";
    o.audio_file = audio_file(slide);
    o.audio_hash = kZeroHash;
    o.story_hash = input->story_hash;
    o.storyboard_hash = input->storyboard_hash;
    o.speech_hash = input->speech_hash;
    o.max_lines = 2;
    // Has to agree with frame_ms(), which turns event frames back into milliseconds at 30 a
    // second.
    o.fps = 30;
    o.lead_in_ms = 300;
    o.tail_ms = 700;
    o.min_tail_ms = input->next_transition_half_ms;
    o.trigger_preroll_ms = 0;
    o.synthesis_revision = 2;
    o.subtitles_enabled = subtitles;
    o.subtitle_mode = model::SubtitleMode::Line;
    o.tts_engine = input->lang == story::Lang::Ja ? model::TtsEngine::Voicevox : model::TtsEngine::Kokoro;
    o.speech_confidence = model::Confidence::Low;
    p.timeline = tvrl_binder::timeline::build_timeline(input->plan, input->spoken, estimate.sentences,
                                                       tvrl_binder::estimate::shown_ms(estimate), input->lang,
                                                       std::move(o));
  }
  const auto& actions = input->plan.actions;
  for (const auto& e : p.timeline.events) {
    // Events name actions by position. A stored timeline may have been built from a plan with more
    // actions, so an index past the end is skipped instead of read.
    if (e.action_index >= actions.size()) continue;
    const model::Action& a = actions[e.action_index];
    PreviewAction pa;
    pa.action_index = e.action_index;
    pa.type = a.type;
    pa.start_ms = frame_ms(e.start_frame);
    pa.end_ms = frame_ms(e.end_frame);
    pa.bbox = a.target_bbox;
    // An action without a scale of its own is reported at 1.0.
    pa.scale = a.scale.value_or(1.0);
    if (a.highlight) pa.highlight = a.highlight->style;
    pa.trigger_word = a.trigger_word;
    p.actions.push_back(std::move(pa));
  }
  auto render = export_::render_actions(input->plan);
  if (!render) return tvrl_base::err(std::move(render).error());
  p.render_actions = std::move(*render);
  auto tokens = tvrl_renderd::model::template_tokens(template_);
  if (!tokens) return tvrl_base::err(export_::render_error(tokens.error()));
  p.template_ = std::move(*tokens);
  return p;
}

// Follows the order of the storyboard and leaves out a slide whose input fails. Each round parses
// the script again through synthesis_input(), so the cost grows with slides times script length.
std::vector<tvrl_project::store::AudioEntry> Project::audio_hashes() const {
  std::vector<tvrl_project::store::AudioEntry> out;
  for (const auto& plan : storyboard_.slides) {
    auto in = synthesis_input(plan.slide_index);
    if (!in) continue;
    out.push_back(tvrl_project::store::AudioEntry{plan.slide_index, in->story_hash, in->speech_hash});
  }
  return out;
}

}  // namespace tavrel::ir
