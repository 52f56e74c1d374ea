// Speech synthesis for slides: the synthesis session over the model slot and
// one speech engine, voice resolution inside an engine, and voicing a slide
// into its stored WAV and timeline with reuse of unchanged ones.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "tvrl_base/json.hpp"
#include "tvrl_base/result.hpp"
#include "tvrl_binder/estimate.hpp"
#include "tvrl_binder/model_enums.hpp"
#include "tvrl_binder/model_timeline.hpp"
#include "tvrl_binder/story.hpp"
#include "tvrl_g2p/segments.hpp"
#include "tvrl_host/model_slot.hpp"
#include "tvrl_ir/error.hpp"
#include "tvrl_ir/preview.hpp"
#include "tvrl_project/error.hpp"
#include "tvrl_project/store.hpp"
#include "tvrl_tts/kokoro.hpp"
#include "tvrl_voicevox/voicevox.hpp"

namespace tavrel::synthesize {

using Lang = tvrl_binder::story::Lang;
using tavrel::error::AppError;
using tavrel::ir::SynthesisInput;
using tvrl_binder::model::Confidence;
using tvrl_binder::model::TtsEngine;

// How long opening a session waits for the model slot.
inline constexpr std::chrono::seconds kModelWait{120};
// The synthesis revision of stored audio and timelines.
inline constexpr std::uint32_t kSynthesisRevision = 2;
// The message key of a text with words of which the voice can speak none
// (their script is not the voice's); its detail names those scripts.
inline constexpr std::string_view kUnspeakableKey = "warning.tts.unspeakable";
// The longest audio of one slide, speech and pauses together (10 minutes);
// a longer slide fails "E403" / "error.tts.failed" with a detail naming it.
inline constexpr std::uint32_t kMaxSlideAudioMs = tvrl_binder::estimate::kMaxSlideAudioMs;

// ---- voices ----

// A VOICEVOX style and its label "speaker name:style name".
struct VoicevoxStyle {
  std::uint32_t id = 0;
  std::string label;
  bool operator==(const VoicevoxStyle&) const = default;
};

// The Kokoro voice name for a voice id: the named voice when the engine has
// it, else the automatic voice of the input's language for the slide's spoken
// text, else the engine's first voice. Fails with "E403" / "error.tts.voice"
// (empty detail) only when the engine has no voice.
tvrl_base::Result<std::string, AppError> kokoro_voice(const tvrl_tts::kokoro::Kokoro& engine,
                                                      const SynthesisInput& input, std::string_view voice_id);
// The same over the engine's voice names (sorted byte-wise).
tvrl_base::Result<std::string, AppError> kokoro_voice(const std::vector<std::string>& names,
                                                      const SynthesisInput& input, std::string_view voice_id);

// The VOICEVOX style for a voice id ("vv:" and a style id or a speaker UUID):
// an exposed style id, else the calm style of the named speaker (of the
// automatic speaker for a style id that is not exposed), else of the first
// exposed speaker. Fails with "E403" / "error.tts.voice" (empty detail) only
// when no speaker is exposed or the first one has no style.
tvrl_base::Result<VoicevoxStyle, AppError> voicevox_style(const tvrl_voicevox::Voicevox& engine,
                                                          const SynthesisInput& input,
                                                          std::string_view voice_id);
// The same over the engine's exposed speakers.
tvrl_base::Result<VoicevoxStyle, AppError> voicevox_style(const std::vector<tvrl_voicevox::Speaker>& speakers,
                                                          const SynthesisInput& input,
                                                          std::string_view voice_id);

// ---- engines and sessions ----

// What speaking one text produced.
struct Synthesis {
  // Kokoro's phoneme timings or VOICEVOX's moras.
  std::variant<std::vector<tvrl_tts::Timing>, std::vector<tvrl_voicevox::MoraTiming>> timings;
  std::string wav;                       // 24000 Hz mono 16-bit
  tvrl_g2p::SegmentedPhonemes phonemes;  // Kokoro only
  std::string voice;                     // Kokoro voice name or VOICEVOX style label
};

// One opened speech engine. Not shared between threads.
class Engine {
 public:
  static Engine kokoro(tvrl_tts::kokoro::Kokoro engine);
  static Engine voicevox(tvrl_voicevox::Voicevox engine, std::string core_version);

  TtsEngine kind() const;
  // "kokoro-v1", or the VOICEVOX core's version text read at open.
  const std::string& version() const { return version_; }
  // Nothing for the other kind.
  const tvrl_tts::kokoro::Kokoro* kokoro_engine() const;
  const tvrl_voicevox::Voicevox* voicevox_engine() const;

  // Speaks the input's text (pronunciations applied; pause directives never
  // reach the engine) with the voice the id resolves to, each stretch of a
  // [speed] at its rate and the rest at 1.0; the stretches' audio is joined
  // with the engine's pause for the punctuation ending each one. Fails with "error.tts.voice", "error.tts.language" / "ja" (a
  // Japanese input on Kokoro, before phonemising), kUnspeakableKey with the
  // text's scripts (Kokoro's phonemiser made no sound of a text that is not
  // blank: none at all, or punctuation alone from letters; VOICEVOX's query
  // held no accent phrase) or
  // "error.tts.failed" with the engine's message, all "E403"; a stop check
  // that answers true between two stretches or model runs ends it with
  // "error.tts.failed" / "stopped". The engine stays usable after a failure.
  tvrl_base::Result<Synthesis, AppError> synthesize(const SynthesisInput& input, std::string_view voice_id,
                                                    const std::function<bool()>& stopped = {});

 private:
  template <class T>
  Engine(T engine, std::string version)
      : engine_(std::in_place_type<T>, std::move(engine)), version_(std::move(version)) {}

  std::variant<tvrl_tts::kokoro::Kokoro, tvrl_voicevox::Voicevox> engine_;
  std::string version_;
};

// The engine of a language: VOICEVOX for Japanese (its libraries found by the
// helper lookup, its models in <models>/voicevox), Kokoro otherwise (English
// for every language but Chinese). Fails "E403" / "error.models.missing" /
// "voicevox runtime" without the VOICEVOX libraries, or "E403" /
// "error.tts.failed" with the engine's message.
tvrl_base::Result<Engine, AppError> open_engine(Lang lang, const std::filesystem::path& models);

// What naming a slide's audio needs of a language's engine, read without
// opening it: the engine's kind, its version text and the voices it speaks.
struct EngineVoices {
  TtsEngine kind = TtsEngine::Kokoro;
  std::string version;                           // "kokoro-v1", or the VOICEVOX core's version text
  std::vector<std::string> kokoro;               // Kokoro's voice names, sorted byte-wise
  std::vector<tvrl_voicevox::Speaker> speakers;  // VOICEVOX's exposed speakers
};

// The voices of the engine open_engine would open for the language: the
// Kokoro voices file's listing, or the VOICEVOX core's version and its model
// files' metas; no model is loaded. Fails "E403" / "error.models.missing" /
// "voicevox runtime" without the VOICEVOX libraries, or "E403" /
// "error.tts.failed" with the reader's message.
tvrl_base::Result<EngineVoices, AppError> engine_voices(Lang lang, const std::filesystem::path& models);

// The voice a voice id resolves to among the voices: the Kokoro voice name or
// the VOICEVOX style label. Fails as kokoro_voice and voicevox_style.
tvrl_base::Result<std::string, AppError> resolve_voice(const EngineVoices& voices,
                                                       const SynthesisInput& input,
                                                       std::string_view voice_id);

struct AudioPreview;

// The model slot and the voices of one language's engine; the engine itself
// opens at the first slide that must be synthesised, so a slide whose stored
// audio is reused costs no engine. Dropping it closes the engine (when one
// was opened), then frees the slot. Used by one thread at a time.
class SynthesisSession {
 public:
  // Takes the model slot (trying every 100 ms for `wait`), finds the models
  // folder and reads the engine's voices (engine_voices). Fails "E404" /
  // "error.tts.busy" / "model slot", "E403" / "error.models.missing" (empty
  // detail) or as engine_voices; the slot is free again after every failure.
  static tvrl_base::Result<SynthesisSession, AppError> open(
      const SynthesisInput& input, std::chrono::steady_clock::duration wait = kModelWait);
  // The same with a slot the caller already holds, kept for the session's
  // life. Fails "E404" / "error.tts.busy" / "model slot" when `slot` does not
  // own tavrel::translate::MODEL_GATE, else as above; the slot is released after every failure.
  static tvrl_base::Result<SynthesisSession, AppError> open(const SynthesisInput& input,
                                                            tavrel::translate::ModelGuard slot);

  TtsEngine engine_kind() const { return voices_.kind; }
  const std::string& engine_version() const { return voices_.version; }
  const EngineVoices& voices() const { return voices_; }
  // The engine, opened (open_engine) the first time it is asked for; a failed
  // open is tried again at the next call. Fails as open_engine.
  tvrl_base::Result<Engine*, AppError> engine();
  // Whether the engine has been opened.
  bool engine_open() const { return engine_.has_value(); }
  Lang lang() const { return lang_; }
  // A check asked between the model runs of every later synthesis; true ends
  // it with "E403" / "error.tts.failed" / "stopped".
  void stop_when(std::function<bool()> stopped) { stopped_ = std::move(stopped); }

  // Voices one slide (a silent input as silent_slide, the engine unused; an
  // input whose words the engine cannot speak as silent_slide too, with the
  // engine's kUnspeakableKey error as the preview's warning). Each [pause]
  // becomes that much silence at the word boundary where the estimate counts
  // it, every later word moving with it; a slide past kMaxSlideAudioMs fails.
  // Reuses the stored WAV and timeline when they were made from the same
  // inputs, re-times the stored WAV when only the timing inputs changed (both
  // decided from the voices, without the engine), else opens the engine if it
  // is not yet open, synthesises and writes the WAV, then the timeline. Fails "E403" /
  // "error.tts.language" with "Zh", "Ja" or "En" for an input of another language, with a project-store error
  // mapped by app_error, or as engine(), Engine::synthesize and slide_timeline.
  tvrl_base::Result<AudioPreview, AppError> synthesize_slide(const tvrl_project::store::ProjectStore& store,
                                                             const SynthesisInput& input);

 private:
  SynthesisSession(tavrel::translate::ModelGuard guard, std::filesystem::path models, EngineVoices voices,
                   Lang lang)
      : guard_(std::move(guard)), models_(std::move(models)), voices_(std::move(voices)), lang_(lang) {}

  tavrel::translate::ModelGuard guard_;  // released after the engine closes
  std::filesystem::path models_;
  EngineVoices voices_;
  std::optional<Engine> engine_;
  Lang lang_;
  std::function<bool()> stopped_;
};

// Closes the session off the caller's path and returns at once: an opened
// engine closes on a thread of its own (ending a speech runtime's threads
// takes seconds on a busy machine) and the model slot stays held until it
// has closed; a session without an engine frees the slot here.
void close_beside(SynthesisSession session);

// Waits until every session handed to close_beside has closed, at most
// `limit`; false when one still closes. The application's exit waits here,
// and so does the process's exit (at most 30 s) should it come first.
bool wait_for_closing(std::chrono::milliseconds limit);

// The WAV and the resolved voice of one text, with a session of its own.
struct WavVoice {
  std::string wav;
  std::string voice;
};

// Opens a session for the input, speaks it with the voice id and closes
// everything again. Fails as SynthesisSession::open and Engine::synthesize.
tvrl_base::Result<WavVoice, AppError> synthesize_wav(const SynthesisInput& input, std::string_view voice_id,
                                                     std::chrono::steady_clock::duration wait = kModelWait);

// ---- voicing one slide ----

// "data:audio/wav;base64," and the WAV bytes in base64: the audio address the page plays.
std::string wav_data_url(std::string_view wav);

// The result of voicing one slide.
struct AudioPreview {
  std::uint32_t slide = 0;
  Lang lang = Lang::Zh;
  std::string audio_url;  // "data:audio/wav;base64,..."
  tvrl_binder::model::Timeline timeline;
  std::uint32_t synth_ms = 0;
  std::string voice;
  // Why a slide with words was voiced as silence; not part of the JSON.
  std::optional<AppError> warning;
};

// Keys slide, lang, audio_url, timeline, synth_ms, voice, in that order.
tvrl_base::json::Json to_json(const AudioPreview& preview);
// The compact JSON text of to_json.
std::string to_json_text(const AudioPreview& preview);

// Opens a session for the input, voices the slide and closes the session; a
// silent input is voiced by silent_slide without a session or the slot.
// The caller holds the project's lock. Fails as open and synthesize_slide.
tvrl_base::Result<AudioPreview, AppError> synthesize_slide(const tvrl_project::store::ProjectStore& store,
                                                           const SynthesisInput& input);
// The same with a model slot the caller already holds (taken before the
// project's lock); it is released when the call returns. Fails as the
// held-slot open and synthesize_slide.
tvrl_base::Result<AudioPreview, AppError> synthesize_slide(const tvrl_project::store::ProjectStore& store,
                                                           const SynthesisInput& input,
                                                           tavrel::translate::ModelGuard slot);

// Whether the input has nothing to speak: its synthesis text is empty or
// white space (an empty body, or one of directives only).
bool is_silent(const SynthesisInput& input);

// Voices a slide with nothing to speak without any speech engine: a silent
// WAV as long as the estimate of the input (its pauses, for a text without
// words), at least tvrl_binder::estimate::kSilentMinMs, and its timeline, so
// the slide's actions and transitions play as estimated and it stays on
// screen long enough to read. Past kMaxSlideAudioMs it fails "E403" /
// "error.tts.failed" naming the slide. A stored pair made the
// same way for the same inputs is reused. The voice is empty. Fails with a
// project-store error mapped by app_error, or as slide_timeline.
tvrl_base::Result<AudioPreview, AppError> silent_slide(const tvrl_project::store::ProjectStore& store,
                                                       const SynthesisInput& input);

// The kUnspeakableKey error of an input in a Kokoro language whose words the
// phonemiser reads nothing of, found without an engine; nothing for a
// Japanese, silent or speakable input.
std::optional<AppError> kokoro_unspeakable(const SynthesisInput& input);

// The audio and timeline silent_slide would store for the input, for a
// preview; nothing is written. Nothing when the slide is past kMaxSlideAudioMs.
std::optional<tavrel::ir::StoredTimeline> silent_preview(const tvrl_project::store::ProjectStore& store,
                                                         const SynthesisInput& input);

// Whether a stored timeline still fits the input: schema "1.1", the slide,
// the three hashes, synthesis revision 2, timeline revision 3 and the tail
// max(700, half transition).
bool timeline_fresh(const tvrl_binder::model::Timeline& timeline, const SynthesisInput& input);

// "<0 VOICEVOX | 1 Kokoro>-r2-<engine version>-<resolved voice>".
std::string engine_version_text(TtsEngine kind, std::string_view engine_version, std::string_view voice);

// The slide's timeline for the WAV and the timed sentences. Fails only as wav_ms.
tvrl_base::Result<tvrl_binder::model::Timeline, AppError> slide_timeline(
    const tvrl_project::store::ProjectStore& store, const SynthesisInput& input, TtsEngine kind,
    std::string_view engine_version, std::string_view wav,
    const std::vector<tvrl_binder::model::Sentence>& sentences, Confidence confidence);

// The WAV's length in milliseconds from its 44-byte header and byte count,
// saturated at 4294967295. Fails "E403" / "error.tts.output" with "short WAV"
// (under 44 bytes) or "bad WAV header" (bits per sample 0 or not whole bytes,
// block align 0 or rate 0).
tvrl_base::Result<std::uint32_t, AppError> wav_ms(std::string_view wav);

AudioPreview audio_preview(std::uint32_t slide, Lang lang, std::string_view wav,
                           tvrl_binder::model::Timeline timeline, std::chrono::steady_clock::duration elapsed,
                           std::string voice);

// The error record of a project-store failure (the shell's mapping).
AppError app_error(const tvrl_project::error::ProjectError& e);

}  // namespace tavrel::synthesize
