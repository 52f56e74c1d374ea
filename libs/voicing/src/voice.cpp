/*
 * Offers the voices of a language, speaks a sample with one of them, and gives a deck its
 * narrators. Japanese goes through VOICEVOX, with ids that start with "vv:", and the other
 * languages through Kokoro, with ids that start with "kokoro:". Pinning runs as a chain: the deck
 * text decides calm or business, the catalogue filters the preferred voices, and the sections are
 * cut into consecutive groups with one narrator each. The outcome lives in the project store, as
 * one deck voice plus overrides per slide. Errors from the engines and the store are passed on as
 * AppError values.
 */
#include "tvrl_voicing/voice.hpp"

#include <algorithm>
#include <array>
#include <set>

#include "tvrl_base/decimal.hpp"
#include "tvrl_base/hash.hpp"
#include "tvrl_base/unicode.hpp"
#include "tvrl_base/utf8.hpp"
#include "tvrl_host/sidecars.hpp"
#include "tvrl_tts/kokoro.hpp"
#include "tvrl_voicevox/voicevox.hpp"
#include "tvrl_voicing/synthesize.hpp"

namespace tavrel::voice {

// ---- catalogue and audition ----

using tavrel::error::AppError;

tvrl_base::json::Json to_json(const VoiceOption& o) {
  tvrl_base::json::Json j = tvrl_base::json::Json::object();
  j["id"] = o.id;
  j["label"] = o.label;
  // A missing credit is written as an explicit null, so the key is present for both engines.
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

// Opens the engine just to list its voices, so missing models or an engine that fails to open
// yield E403 and no partial list. The text serves only to pick the automatic voice.
tvrl_base::Result<VoiceCatalog, AppError> catalog(Lang lang, const tvrl_project::model::Settings& settings,
                                                  std::string_view text) {
  const auto models = tavrel::sidecars::models_dir();
  if (!models) return tvrl_base::err(AppError::make("E403", "error.models.missing"));
  VoiceCatalog out;
  if (lang == Lang::Ja) {
    const auto libs = tavrel::sidecars::locate(tavrel::sidecars::Helper::VoicevoxLibs);
    if (!libs) return tvrl_base::err(AppError::make("E403", "error.models.missing", "voicevox runtime"));
    auto engine = tvrl_voicevox::Voicevox::open(tvrl_voicevox::Paths::product(*libs, *models), 0);
    if (!engine) return tvrl_base::err(AppError::make("E403", "error.tts.failed", engine.error().display()));
    for (const auto& speaker : engine->speakers()) {
      for (const auto& style : speaker.styles) {
        // Each style becomes its own option, so one speaker can appear several times.
        // speaker_candidate matches on this "name · style" label, so the two formats must change
        // together.
        out.options.push_back({"vv:" + std::to_string(style.id),
                               speaker.character.name + " \u00b7 " + style.name, speaker.character.credit});
      }
    }
  } else {
    auto engine = tvrl_tts::kokoro::Kokoro::open(lang == Lang::En, *models, std::nullopt);
    if (!engine) return tvrl_base::err(AppError::make("E403", "error.tts.failed", engine.error().display()));
    for (const auto& name : engine->voice_names())
      out.options.push_back({"kokoro:" + name, name, std::nullopt});
  }
  // May be empty when no voice is pinned; the automatic id is filled in either way.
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
  // Reached for English, and for any value outside the listed cases.
  return "Quarterly revenue grew steadily and customer retention reached ninety percent.";
}

tavrel::ir::SynthesisInput sample_input(Lang lang) {
  tavrel::ir::SynthesisInput in;
  in.spoken.text = std::string(sample_sentence(lang));
  in.plan.template_ = "data_focus_v1";
  // The sentence comes from sample_sentence and not from a stored story, so all three hash fields
  // share one filler string.
  in.story_hash = in.storyboard_hash = in.speech_hash = std::string(64, '0');
  in.slide = 0;
  in.next_transition_half_ms = 0;
  in.lang = lang;
  return in;
}

tvrl_base::Result<VoiceAudition, AppError> audition(const tavrel::ir::SynthesisInput& input,
                                                    std::string_view voice_id) {
  auto spoken = synthesize::synthesize_wav(input, voice_id);
  if (!spoken) return tvrl_base::err(std::move(spoken).error());
  VoiceAudition out;
  out.audio_url = synthesize::wav_data_url(spoken->wav);
  // Reports the voice that synthesis returned, not the id that was asked for.
  out.voice = std::move(spoken->voice);
  out.sample_text = input.spoken.text;
  return out;
}

// ---- narrator groups ----

std::vector<std::size_t> group_boundaries(std::size_t sections, std::size_t narrators,
                                          const std::vector<std::size_t>& chapters) {
  // Returns the edges of the groups: group j covers sections b[j] up to, but not including, b[j +
  // 1]. There are at most five groups, and never more than there are narrators or full triples of
  // sections. With k of 0 or 1 everything is one group, which also keeps the division below from
  // seeing zero.
  const std::size_t k = std::min({narrators, sections / 3, std::size_t{5}});
  if (k <= 1) return {0, sections};
  const std::size_t q = sections / k;
  const std::size_t r = sections % k;
  std::vector<std::size_t> b{0};
  std::size_t ideal = 0;
  for (std::size_t j = 1; j < k; ++j) {
    // The first r groups take one extra section. Ten sections and three narrators give q = 3 and r
    // = 1, so the ideal edges are 4 and 7.
    ideal += q + (j - 1 < r ? 1 : 0);
    std::optional<std::size_t> best;
    for (std::size_t c : chapters) {
      const std::size_t distance = c > ideal ? c - ideal : ideal - c;
      // An edge may move by one section to meet a chapter, but only if at least three sections
      // stay in this group and three remain for each later one. With ten sections, three narrators
      // and chapters at 4 and 6, the edge at 4 is taken; 6 is refused because it would leave a
      // group of two, so the result is 0, 4, 7, 10.
      if (distance > 1 || c < b.back() + 3 || c + 3 * (k - j) > sections) continue;
      const std::size_t best_distance = best ? (*best > ideal ? *best - ideal : ideal - *best) : 2;
      // On equal distance the earlier chapter wins, whatever the order of the input.
      if (distance < best_distance || (distance == best_distance && c < *best)) best = c;
    }
    b.push_back(best ? *best : ideal);
  }
  b.push_back(sections);
  return b;
}

namespace {

using Names = std::vector<std::string_view>;
// Order is preference: narrators() appends these after the automatic voice, and earlier entries
// speak earlier groups. The names lack the "kokoro:" prefix, which is added there.
const Names kZhCalm = {"zf_001", "zm_009"};
const Names kZhBusiness = {"zm_009", "zf_001"};
const Names kEnCalm = {"af_heart", "am_michael", "af_nicole"};
const Names kEnBusiness = {"am_adam", "am_michael", "af_heart"};
// These are speaker uuids, not option ids; speaker_candidate turns each one into the id of a
// style.
constexpr std::array<std::string_view, 4> kJaCalm = {
    "c30dc15a-0992-4f8d-8bb8-ad3b314e6a6f", "1a17ca16-7ee5-4ea5-b191-2f02ace24d21",
    "8eaad775-3119-417e-8cf4-2a10bfd592c8", "67d5d8da-acd7-4207-bb10-b5542d3a663b"};
constexpr std::array<std::string_view, 4> kJaBusiness = {
    "c30dc15a-0992-4f8d-8bb8-ad3b314e6a6f", "1a17ca16-7ee5-4ea5-b191-2f02ace24d21",
    "0acebdee-a4a5-4e12-a695-e19609728e30", "7d1e7ba7-f957-40e5-a3fc-da49f769ab65"};

// The id of the first option of the speaker whose style contains "ノーマル".
std::optional<std::string> speaker_candidate(std::string_view uuid, const VoiceCatalog& catalog) {
  for (const auto& c : tvrl_voicevox::characters()) {
    if (c.uuid != uuid) continue;
    // The separator is part of the prefix, so a speaker whose name merely begins with this one
    // does not match. The style search starts after it, so the name itself cannot satisfy it.
    const std::string prefix = c.name + " \u00b7 ";
    for (const auto& o : catalog.options) {
      if (o.id.starts_with("vv:") && o.label.starts_with(prefix) &&
          o.label.find("ノーマル", prefix.size()) != std::string::npos) {
        return o.id;
      }
    }
    return std::nullopt;
  }
  return std::nullopt;
}

std::optional<std::uint32_t> slide_number(std::string_view key) {
  return tvrl_base::decimal<std::uint32_t>(key, tvrl_base::Sign::None);
}

tvrl_base::Result<std::optional<std::string>, AppError> store_auto(tvrl_project::store::ProjectStore& store,
                                                                   Lang lang, bool business) {
  // An empty optional means nothing was written, because a voice that is already set is kept.
  if (!store.meta().settings.voice_id.empty()) return std::optional<std::string>{};
  std::string id(auto_voice_id(lang, business));
  if (auto w = store.set_voice_id(id); !w) return tvrl_base::err(tavrel::commands::app_error(w.error()));
  return std::optional<std::string>(std::move(id));
}

}  // namespace

std::vector<std::string> narrators(Lang lang, bool business, const VoiceCatalog& catalog) {
  // The automatic voice goes in first without a check against the catalogue, so the list is never
  // empty and callers may use its first entry. The others must be offered and not already present.
  std::vector<std::string> out{std::string(auto_voice_id(lang, business))};
  auto add = [&](std::optional<std::string> id) {
    if (!id) return;
    const bool offered = std::any_of(catalog.options.begin(), catalog.options.end(),
                                     [&](const VoiceOption& o) { return o.id == *id; });
    if (offered && std::find(out.begin(), out.end(), *id) == out.end()) out.push_back(std::move(*id));
  };
  if (lang == Lang::Ja) {
    for (std::string_view uuid : business ? kJaBusiness : kJaCalm) add(speaker_candidate(uuid, catalog));
    return out;
  }
  const Names& names =
      lang == Lang::Zh ? (business ? kZhBusiness : kZhCalm) : (business ? kEnBusiness : kEnCalm);
  for (std::string_view n : names) add("kokoro:" + std::string(n));
  return out;
}

// Finds slides that look like chapter titles and returns the indexes of the sections that follow
// them, in ascending order. group_boundaries treats these as hints, so an empty result simply
// gives an even split.
std::vector<std::size_t> chapter_starts(const tvrl_project::store::ProjectStore& store,
                                        const std::vector<tvrl_binder::story::Section>& sections) {
  const std::size_t s = sections.size();
  std::size_t narrated = 0;
  for (const auto& sec : sections) narrated += tvrl_base::trim_utf8(sec.body).empty() ? 0 : 1;
  std::set<std::uint32_t> titles;
  // With fewer than half the sections narrated, the scripts say too little and the slides are
  // judged instead. Four of ten use the deck, five of ten use the scripts. A deck that cannot be
  // read leaves no titles.
  if (narrated * 2 < s) {
    if (auto deck = store.deck()) {
      for (const auto& slide : deck->slides) {
        if (slide.hidden) continue;
        bool media = false;
        std::size_t visible = 0;
        for (const auto& e : slide.elements) {
          if (e.kind == "pic" || e.kind == "chart" || e.kind == "table" || e.kind == "media") media = true;
          const std::string role = e.placeholder.value_or("");
          if (role != "title" && role != "center_title" && role != "subtitle")
            visible += visible_chars(e.text);
        }
        // A title slide is empty, or has no media and under 25 visible characters outside its
        // title and subtitle.
        if (slide.elements.empty() || (!media && visible < 25)) titles.insert(slide.slide);
      }
    }
  } else {
    for (const auto& sec : sections) {
      const auto body = tvrl_binder::story::analyse_body(sec.body, 1, sec.front.slide);
      const std::size_t n = visible_chars(body.spoken.text);
      const bool focus = std::any_of(
          body.spoken.directives.begin(), body.spoken.directives.end(),
          [](const auto& d) { return std::holds_alternative<tvrl_binder::story::kind::Focus>(d.kind); });
      // A short script of 1 to 40 characters without a focus directive marks a title; an empty one
      // does not count.
      if (n >= 1 && n <= 40 && !focus) titles.insert(sec.front.slide);
    }
  }
  std::set<std::uint32_t> next;
  // Written as i + 1 < s because s - 1 would wrap around when there are no sections.
  for (std::size_t i = 0; i + 1 < s; ++i) {
    if (titles.contains(sections[i].front.slide)) next.insert(sections[i + 1].front.slide);
  }
  std::vector<std::size_t> out;
  for (std::size_t i = 0; i < s; ++i) {
    if (next.contains(sections[i].front.slide)) out.push_back(i);
  }
  return out;
}

tvrl_base::Result<std::optional<std::string>, AppError> pin_deck_voice(
    tvrl_project::store::ProjectStore& store, Lang lang) {
  // A copy, so the loop over slide_voices below is not disturbed while the store is being changed.
  const tvrl_project::model::Settings settings = store.meta().settings;
  const bool warm = settings.template_default == "education_warm_v1";
  // A pinned voice ends the work, except in the warm template with overrides, which may need
  // regrouping.
  if (!settings.voice_id.empty() && (settings.slide_voices.empty() || !warm))
    return std::optional<std::string>{};
  const std::string text = deck_source_text(store, lang);
  // Without text nothing is pinned, so a later call can still choose.
  if (text.empty()) return std::optional<std::string>{};
  const bool business = is_business_text(text);
  if (!warm) return store_auto(store, lang, business);

  auto story = store.read_story(lang);
  if (!story || !story->has_value()) return store_auto(store, lang, business);
  const auto parsed = tvrl_binder::story::parse(**story);
  const std::vector<tvrl_binder::story::Section>& sections = parsed.sections;
  const std::size_t s = sections.size();
  if (!settings.slide_voices.empty()) {
    std::set<std::string> distinct;
    for (const auto& [slide, id] : settings.slide_voices) {
      if (!id.empty()) distinct.insert(id);
    }
    // Existing overrides stay if the deck is long enough for that many voices. Ten sections allow
    // three, so four distinct voices are cleared and regrouped. Empty ids are not counted.
    if (std::min<std::size_t>(s / 3, 5) >= distinct.size()) {
      if (!settings.voice_id.empty()) return std::optional<std::string>{};
      return store_auto(store, lang, business);
    }
    for (const auto& [key, id] : settings.slide_voices) {
      const auto n = slide_number(key);
      if (!n) continue;
      if (auto w = store.set_slide_voice(*n, ""); !w)
        return tvrl_base::err(tavrel::commands::app_error(w.error()));
    }
  }

  auto offered = catalog(lang, store.meta().settings, text);
  if (!offered) return store_auto(store, lang, business);
  const std::vector<std::string> list = narrators(lang, business, *offered);
  const std::vector<std::size_t> b = group_boundaries(s, list.size(), chapter_starts(store, sections));
  // Starts at 1 because the first group needs no overrides: it speaks with the deck voice. The
  // group count never exceeds the list size when there is more than one group, so list[j] is in
  // range.
  for (std::size_t j = 1; j + 1 < b.size(); ++j) {
    if (list[j] == list[0]) continue;
    for (std::size_t i = b[j]; i < b[j + 1]; ++i) {
      if (auto w = store.set_slide_voice(sections[i].front.slide, list[j]); !w) {
        return tvrl_base::err(tavrel::commands::app_error(w.error()));
      }
    }
  }
  // Written last, so a failed slide write returns before the deck voice changes. After a
  // regrouping this replaces a voice that was already set.
  if (auto w = store.set_voice_id(list[0]); !w) return tvrl_base::err(tavrel::commands::app_error(w.error()));
  return std::optional<std::string>(list[0]);
}

}  // namespace tavrel::voice
