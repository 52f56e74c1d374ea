// The voice and audio commands: choose narration voices (one slide, the deck
// or all), hear a voice, voice one slide, and list the slides whose stored
// audio no longer matches their narration.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tvrl_base/result.hpp"
#include "tvrl_ir/error.hpp"
#include "tvrl_voicing/synthesize.hpp"
#include "tvrl_voicing/voice.hpp"

#include "commands/dispatch.hpp"
#include "state/app_state.hpp"

namespace tavrel::commands {

// The four commands with a "lang" text refuse one that is not "zh", "ja" or
// "en" (blanks around it ignored) first, with "E402" / "error.lang.missing"
// and the text unchanged. A project that is not open (or closed) answers
// project_not_found; store errors map through app_error.

// The catalogue of the language, built without any lock; fails as tavrel::voice::catalog.
tvrl_base::Result<tavrel::voice::VoiceCatalog, AppError> voice_catalog(const AppState& state,
                                                                       std::string_view project_id,
                                                                       std::string_view lang);

// With a slide: its voice (an empty id removes it), then its audio in the
// language is deleted. Without: the deck voice, then every slide's audio in
// the language is deleted. A failing step leaves the earlier one done.
tvrl_base::Result<void, AppError> voice_set(const AppState& state, std::string_view project_id,
                                            std::string_view lang, const std::string& voice_id,
                                            std::optional<std::uint32_t> slide);

// The deck voice, no per-slide voices, then every slide's audio in the
// language deleted; a failing step leaves the earlier ones done.
tvrl_base::Result<void, AppError> voice_set_all(const AppState& state, std::string_view project_id,
                                                std::string_view lang, const std::string& voice_id);

// Speaks the slide's text in the active language (or the language's sample
// sentence without a slide) with the voice id, or with the effective voice
// of the slide (slide 1 without one) when the id is empty. Writes nothing;
// only an empty id needs the project open. Fails as the steps and synthesis.
tvrl_base::Result<tavrel::voice::VoiceAudition, AppError> voice_audition(const AppState& state,
                                                                         std::string_view project_id,
                                                                         std::string_view lang,
                                                                         const std::string& voice_id,
                                                                         std::optional<std::uint32_t> slide);

// Voices the slide in the active language, reusing fresh stored audio. The
// model slot is taken (120 s) first; no slot in time is "E404" /
// "error.tts.busy" / "model slot". The deck voice is chosen under the
// project's lock, the slide voiced on a snapshot of the store without it.
tvrl_base::Result<tavrel::synthesize::AudioPreview, AppError> project_synthesize(const AppState& state,
                                                                                 std::string_view project_id,
                                                                                 std::uint32_t slide);

// The stale slides of the active language in storyboard order, optionally
// only those listed; empty for a project with a workspace that is not open.
tvrl_base::Result<std::vector<std::uint32_t>, AppError> project_audio_state(
    const AppState& state, std::string_view project_id,
    const std::optional<std::vector<std::uint32_t>>& slides);

// The rows of the six commands above (tasks).
CommandRows voice_rows(const AppState& state);

}  // namespace tavrel::commands
