/*
 * Chooses the narration voice of a slide, lists the voices a language offers, renders a spoken
 * sample and splits a deck's sections among narrators. The automatic choice rests on the language
 * and on whether the deck's text holds a business keyword. That text comes from the deck itself
 * or, when it is too short, from the stored story. The catalogue reports the same automatic choice
 * next to the project's own settings.
 */
#include "tavrel/voice.hpp"

#include <algorithm>
#include <array>

#include "tavrel/sidecars.hpp"
#include "tavrel/synthesize.hpp"
#include "tvrl_base/hash.hpp"
#include "tvrl_tts/kokoro.hpp"
#include "tvrl_voicevox/voicevox.hpp"

#include "tvrl_base/unicode.hpp"
#include "tvrl_base/utf8.hpp"
#include "tvrl_g2p/icu.hpp"

namespace tavrel::voice {

namespace {

// Least number of visible characters for a text to be used in the automatic choice; the story
// needs more than the deck's own text.
constexpr std::size_t kDeckTextMin = 40;
constexpr std::size_t kScriptTextMin = 100;

// Entries must be lower case, because only the searched text is lowered before the comparison.
constexpr std::array<std::string_view, 21> kBusinessKeywords = {
    "revenue", "customer", "profit", "cost", "quarter", "growth", "plan",
    "売上",    "顧客",     "利益",   "費用", "四半期",  "営業",   "成長",
    "营收",    "利润",     "客户",   "成本", "季度",    "增长",   "计划",
};

}  // namespace

// Counts code points that are not white space, so padding and line breaks do not help a text reach
// the minimum lengths.
std::size_t visible_chars(std::string_view text) {
  std::size_t n = 0;
  for (char32_t c : tvrl_base::decode_utf8(text)) n += tvrl_base::is_white_space(c) ? 0 : 1;
  return n;
}

// Matches substrings without word boundaries, which Chinese and Japanese text lacks; "customers"
// therefore matches "customer". An empty text is never business text.
bool is_business_text(std::string_view text) {
  const std::string lower = tvrl_g2p::icu::to_lower(text);
  for (std::string_view keyword : kBusinessKeywords) {
    if (lower.find(keyword) != std::string::npos) return true;
  }
  return false;
}

// Japanese has a single voice, whatever the business flag says.
std::string_view auto_voice_id(Lang lang, bool business) {
  switch (lang) {
    case Lang::Zh: return business ? "kokoro:zm_009" : "kokoro:zf_001";
    case Lang::En: return business ? "kokoro:am_adam" : "kokoro:af_heart";
    case Lang::Ja: break;
  }
  return "vv:c30dc15a-0992-4f8d-8bb8-ad3b314e6a6f";
}

// Falls back from the deck's text to the story and then to an empty string. A story that cannot be
// read counts as absent, so the caller sees no error and the automatic choice treats the deck as
// not business.
std::string deck_source_text(const tvrl_project::store::ProjectStore& store, Lang lang) {
  if (auto deck = store.deck_text(); deck && visible_chars(*deck) >= kDeckTextMin) {
    return std::move(deck).value();
  }
  auto story = store.read_story(lang);
  if (story && story->has_value() && visible_chars(**story) >= kScriptTextMin) return std::move(**story);
  return {};
}

// The slide's own voice wins over the project's voice, which wins over the automatic one.
// Overrides are keyed by the decimal slide number, so slide 3 looks up "3". An empty override
// counts as none and falls through.
std::string effective_voice(const tvrl_project::model::Settings& settings, Lang lang,
                            std::string_view deck_text, std::uint32_t slide) {
  if (auto it = settings.slide_voices.find(std::to_string(slide));
      it != settings.slide_voices.end() && !it->second.empty()) {
    return it->second;
  }
  if (!settings.voice_id.empty()) return settings.voice_id;
  return std::string(auto_voice_id(lang, is_business_text(deck_text)));
}

// ---- catalogue and audition ----

using error::AppError;

tvrl_base::json::Json to_json(const VoiceOption& o) {
  tvrl_base::json::Json j = tvrl_base::json::Json::object();
  j["id"] = o.id;
  j["label"] = o.label;
  j["credit"] = o.credit ? tvrl_base::json::Json(*o.credit) : tvrl_base::json::Json(nullptr);
  return j;
}

tvrl_base::json::Json to_json(const VoiceCatalog& c) {
  tvrl_base::json::Json j = tvrl_base::json::Json::object();
  tvrl_base::json::Json options = tvrl_base::json::Json::array();
  for (const auto& o : c.options) options.push_back(to_json(o));
  j["options"] = std::move(options);
  j["current"] = c.current;
  j["auto"] = c.auto_id;
  tvrl_base::json::Json overrides = tvrl_base::json::Json::object();
  for (const auto& [slide, id] : c.overrides) overrides[slide] = id;
  j["overrides"] = std::move(overrides);
  return j;
}

tvrl_base::json::Json to_json(const VoiceAudition& a) {
  tvrl_base::json::Json j = tvrl_base::json::Json::object();
  j["audio_url"] = a.audio_url;
  j["voice"] = a.voice;
  j["sample_text"] = a.sample_text;
  return j;
}

// Opens the language's speech engine on each call to read its voice list, so missing models or an
// engine that will not open give an E403 error instead of an empty list.
tvrl_base::Result<VoiceCatalog, AppError> catalog(Lang lang, const tvrl_project::model::Settings& settings,
                                                  std::string_view text) {
  const auto models = sidecars::models_dir();
  if (!models) return tvrl_base::err(AppError::make("E403", "error.models.missing"));
  VoiceCatalog out;
  if (lang == Lang::Ja) {
    const auto libs = sidecars::locate(sidecars::Helper::VoicevoxLibs);
    if (!libs) return tvrl_base::err(AppError::make("E403", "error.models.missing", "voicevox runtime"));
    auto engine = tvrl_voicevox::Voicevox::open(tvrl_voicevox::Paths::product(*libs, *models), 0);
    if (!engine) return tvrl_base::err(AppError::make("E403", "error.tts.failed", engine.error().display()));
    for (const auto& speaker : engine->speakers()) {
      // Every style becomes an option of its own, with the speaker's credit repeated on each.
      for (const auto& style : speaker.styles) {
        out.options.push_back({"vv:" + std::to_string(style.id),
                               speaker.character.name + " \u00b7 " + style.name, speaker.character.credit});
      }
    }
  } else {
    auto engine = tvrl_tts::kokoro::Kokoro::open(lang == Lang::En, *models, std::nullopt);
    if (!engine) return tvrl_base::err(AppError::make("E403", "error.tts.failed", engine.error().display()));
    for (const auto& name : engine->voice_names()) out.options.push_back({"kokoro:" + name, name, std::nullopt});
  }
  // Left empty when the project has no fixed voice; the automatic id is filled in either way.
  out.current = settings.voice_id;
  out.auto_id = std::string(auto_voice_id(lang, is_business_text(text)));
  out.overrides = settings.slide_voices;
  return out;
}

std::string_view sample_sentence(Lang lang) {
  switch (lang) {
    case Lang::Zh: return "本季度营收稳步增长，客户续约率达到百分之九十。";
    case Lang::Ja: return "今期の売上は着実に増加し、顧客の継約率は九十パーセントに達しました。";
    case Lang::En: break;
  }
  return "Quarterly revenue grew steadily and customer retention reached ninety percent.";
}

// Only the text and the language depend on the argument; the other fields are fixed values that
// belong to no slide of a project.
ir::SynthesisInput sample_input(Lang lang) {
  ir::SynthesisInput in;
  in.spoken.text = std::string(sample_sentence(lang));
  in.plan.template_ = "data_focus_v1";
  in.story_hash = in.storyboard_hash = in.speech_hash = std::string(64, '0');
  in.slide = 0;
  in.next_transition_half_ms = 0;
  in.lang = lang;
  return in;
}

// The sound travels inside the URL as base64, so no audio file has to be served. The voice
// reported is the one the synthesis returned, not the requested id.
tvrl_base::Result<VoiceAudition, AppError> audition(const ir::SynthesisInput& input, std::string_view voice_id) {
  auto spoken = synthesize::synthesize_wav(input, voice_id);
  if (!spoken) return tvrl_base::err(std::move(spoken).error());
  VoiceAudition out;
  out.audio_url = "data:audio/wav;base64,";
  out.audio_url += tvrl_base::base64_encode(spoken->wav);
  out.voice = std::move(spoken->voice);
  out.sample_text = input.spoken.text;
  return out;
}

// ---- narrator groups ----

std::vector<std::size_t> group_boundaries(std::size_t sections, std::size_t narrators,
                                          const std::vector<std::size_t>& chapters) {
  // At most five groups, and no more than leave three sections for each. Five sections or fewer,
  // or fewer than two narrators, give one group; returning early also keeps a k of zero out of the
  // divisions below.
  const std::size_t k = std::min({narrators, sections / 3, std::size_t{5}});
  if (k <= 1) return {0, sections};
  const std::size_t q = sections / k;
  const std::size_t r = sections % k;
  std::vector<std::size_t> b{0};
  std::size_t ideal = 0;
  for (std::size_t j = 1; j < k; ++j) {
    // The first r groups take one extra section: 11 sections for 3 narrators give q = 3 and r = 2,
    // so the ideal boundaries are 4 and 8. The ideal advances independently of the boundary
    // chosen, so shifts do not add up.
    ideal += q + (j - 1 < r ? 1 : 0);
    std::optional<std::size_t> best;
    for (std::size_t c : chapters) {
      const std::size_t distance = c > ideal ? c - ideal : ideal - c;
      // A chapter start may replace the ideal boundary if it is at most one section away, leaves
      // three sections in the group before it and three for each group still to come. With 11
      // sections, 3 narrators and chapters at 5 and 8, the result is 0, 5, 8, 11.
      if (distance > 1 || c < b.back() + 3 || c + 3 * (k - j) > sections) continue;
      // The 2 stands for no candidate yet and loses to any admitted distance; on a tie the earlier
      // chapter wins, whatever the order of the list.
      const std::size_t best_distance = best ? (*best > ideal ? *best - ideal : ideal - *best) : 2;
      if (distance < best_distance || (distance == best_distance && c < *best)) best = c;
    }
    b.push_back(best ? *best : ideal);
  }
  b.push_back(sections);
  return b;
}

}  // namespace tavrel::voice
