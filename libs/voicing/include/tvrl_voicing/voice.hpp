// Voices that open an engine: the catalogue of the installed voices, the
// audition, narrator groups and the deck voice pinned on first use.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tvrl_base/json.hpp"
#include "tvrl_base/result.hpp"
#include "tvrl_binder/story.hpp"
#include "tvrl_ir/error.hpp"
#include "tvrl_ir/preview.hpp"
#include "tvrl_project/model.hpp"
#include "tvrl_project/store.hpp"
#include "tvrl_voicing/voice_id.hpp"

namespace tavrel::voice {

// ---- catalogue and audition ----

// One selectable voice; the credit is VOICEVOX's only.
struct VoiceOption {
  std::string id;
  std::string label;
  std::optional<std::string> credit;
  bool operator==(const VoiceOption&) const = default;
};

struct VoiceCatalog {
  std::vector<VoiceOption> options;
  std::string current;                           // the deck voice, empty when none
  std::string auto_id;                           // written as "auto"
  std::map<std::string, std::string> overrides;  // slide number -> voice id
};

struct VoiceAudition {
  std::string audio_url;  // "data:audio/wav;base64,..."
  std::string voice;      // the resolved voice
  std::string sample_text;
};

// Keys id, label, credit (null for Kokoro).
tvrl_base::json::Json to_json(const VoiceOption& option);
// Keys options, current, auto, overrides.
tvrl_base::json::Json to_json(const VoiceCatalog& catalog);
// Keys audio_url, voice, sample_text.
tvrl_base::json::Json to_json(const VoiceAudition& audition);

// Every voice the installed engine of the language speaks: Kokoro voices in
// the voice file's order, VOICEVOX styles per exposed speaker in id order.
// The engine is opened and closed here, without the model slot. Fails "E403"
// with "error.models.missing" (empty detail, or "voicevox runtime") or
// "error.tts.failed" and the engine's message.
tvrl_base::Result<VoiceCatalog, tavrel::error::AppError> catalog(
    Lang lang, const tvrl_project::model::Settings& settings, std::string_view text);

// The language's sample sentence.
std::string_view sample_sentence(Lang lang);

// A one-sentence slide 0 of the sample sentence, with an empty plan of the
// "data_focus_v1" template and zero hashes.
tavrel::ir::SynthesisInput sample_input(Lang lang);

// Speaks the input with the voice id through synthesize_wav; fails as it does.
tvrl_base::Result<VoiceAudition, tavrel::error::AppError> audition(const tavrel::ir::SynthesisInput& input,
                                                                   std::string_view voice_id);

// ---- narrator groups ----

// Boundaries b0 = 0 < b1 < ... < bk = sections of k = min(narrators,
// sections / 3, 5) groups (one group when k <= 1): the ideal even split,
// each inner boundary moved to the closest chapter section within 1 of it
// (the earliest of equally close ones) that leaves 3 sections before it and
// 3 per later group after it.
std::vector<std::size_t> group_boundaries(std::size_t sections, std::size_t narrators,
                                          const std::vector<std::size_t>& chapters);

// The automatic id, then the language's candidates the catalogue offers, without repeats.
std::vector<std::string> narrators(Lang lang, bool business, const VoiceCatalog& catalog);

// The indices of the sections that open a chapter (the section after a
// chapter's title slide), in script order. Title slides come from the deck
// when fewer than half the sections are narrated, else from the script.
std::vector<std::size_t> chapter_starts(const tvrl_project::store::ProjectStore& store,
                                        const std::vector<tvrl_binder::story::Section>& sections);

// Chooses the deck voice the first time one is needed and stores it; decks
// of the "education_warm_v1" template also get up to five narrator groups as
// slide voices. Answers the stored deck voice, or nothing when the settings
// were left unchanged. Fails only when a store write fails (mapped by the
// project-store table); slide voices written before stay.
tvrl_base::Result<std::optional<std::string>, tavrel::error::AppError> pin_deck_voice(
    tvrl_project::store::ProjectStore& store, Lang lang);

}  // namespace tavrel::voice
