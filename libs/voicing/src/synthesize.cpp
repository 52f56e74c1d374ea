/*
 * Turns a slide's spoken text into a WAV and a timeline kept in the project store, with Kokoro or
 * VOICEVOX as the engine. A session holds the model slot and the list of voices, and opens the
 * engine when stored audio cannot be reused. Speech is made in stretches of one rate and aligned
 * to words. The written pauses are then cut into the audio while the word times move with them,
 * and the timeline is built around the result. Text with nothing to speak, or nothing the voice
 * can read, becomes silence of its estimated length. Hashes and a version text decide what is
 * reused.
 */
#include "tvrl_voicing/synthesize.hpp"

#include <unicode/uchar.h>
#include <unicode/uscript.h>
#include <algorithm>
#include <condition_variable>
#include <cstdlib>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>

#include "tvrl_base/decimal.hpp"
#include "tvrl_base/hash.hpp"
#include "tvrl_base/unicode.hpp"
#include "tvrl_base/utf8.hpp"
#include "tvrl_base/wav_header.hpp"
#include "tvrl_binder/estimate.hpp"
#include "tvrl_binder/timeline.hpp"
#include "tvrl_g2p/en/pipeline.hpp"
#include "tvrl_g2p/zh/phonemize.hpp"
#include "tvrl_host/sidecars.hpp"
#include "tvrl_timing/timing.hpp"
#include "tvrl_tts/voices.hpp"
#include "tvrl_tts/wav.hpp"
#include "tvrl_voicing/voice_id.hpp"

namespace tavrel::synthesize {

namespace {

using tvrl_base::err;
namespace model = tvrl_binder::model;

constexpr std::string_view kKokoroPrefix = "kokoro:";
constexpr std::string_view kVoicevoxPrefix = "vv:";
constexpr std::string_view kKokoroVersion = "kokoro-v1";
// Sample positions, offsets and gap lengths below are computed at this rate, so audio from both
// engines must come at 24000 samples a second, which is 24 samples per millisecond.
constexpr std::uint32_t kSampleRate = 24000;
// Used by slide_timeline to build the tail and by timeline_fresh to check it; if the two differed,
// stored timelines would be rebuilt on every call.
constexpr std::uint32_t kShortestTailMs = 700;
// Checked by timeline_fresh but not by stored_inputs_match, so a stored timeline of another
// revision is rebuilt around its old audio without speaking again. It must agree with the revision
// build_timeline writes.
constexpr std::uint32_t kTimelineRevision = 3;
constexpr std::uint32_t kVoicevoxPrerollMs = 180;
constexpr std::uint32_t kMaxU32 = std::numeric_limits<std::uint32_t>::max();
// The engine version of the silent audio of a slide with nothing to speak.
constexpr std::string_view kSilentVersion = "silent";

AppError voice_error() { return AppError::make("E403", "error.tts.voice"); }
AppError failed(std::string message) {
  return AppError::make("E403", "error.tts.failed", std::move(message));
}
AppError output_error(std::string detail) {
  return AppError::make("E403", "error.tts.output", std::move(detail));
}

// The writing systems of the text's letters (not the common or inherited
// ones), by their English names in first appearance order, joined by ", ".
std::string scripts_of(std::string_view text) {
  // Kept as a vector because the order of first appearance is the order of the output. "Hello,
  // Привет" gives "Latin, Cyrillic": the comma and the blank are common characters and add
  // nothing.
  std::vector<UScriptCode> seen;
  std::string out;
  for (char32_t c : tvrl_base::decode_utf8(text)) {
    // Set anew for each character, because ICU functions return at once when handed a status that
    // already holds a failure.
    UErrorCode status = U_ZERO_ERROR;
    const UScriptCode code = uscript_getScript(static_cast<UChar32>(c), &status);
    if (U_FAILURE(status) || code == USCRIPT_COMMON || code == USCRIPT_INHERITED || code == USCRIPT_UNKNOWN)
      continue;
    if (std::find(seen.begin(), seen.end(), code) != seen.end()) continue;
    seen.push_back(code);
    const char* name = uscript_getName(code);
    if (name == nullptr) continue;
    if (!out.empty()) out += ", ";
    out += name;
  }
  return out;
}

// Whether a phoneme string holds a sound, not only punctuation and blanks.
bool has_sounds(std::string_view phonemes) {
  // One alphabetic character is enough; punctuation and blanks lack that Unicode property.
  for (char32_t c : tvrl_base::decode_utf8(phonemes)) {
    if (u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_ALPHABETIC)) return true;
  }
  return false;
}

// The rest of the id after the prefix, or empty when the id does not begin with it.
std::string_view after_prefix(std::string_view id, std::string_view prefix) {
  // An id that is just the prefix also gives empty, so callers cannot tell it from an id of the
  // other engine. Both then take the fallback path.
  if (!id.starts_with(prefix)) return {};
  return id.substr(prefix.size());
}

// Decimal digits with one optional leading "+", within 32 bits.
std::optional<std::uint32_t> parse_style_id(std::string_view text) {
  // A speaker UUID does not parse, which is how voicevox_style tells a style number from a
  // speaker.
  return tvrl_base::decimal<std::uint32_t>(text, tvrl_base::Sign::Plus);
}

bool has_style(const tvrl_voicevox::Speaker& speaker, std::uint32_t id) {
  return std::any_of(speaker.styles.begin(), speaker.styles.end(),
                     [id](const tvrl_voicevox::Style& s) { return s.id == id; });
}

// Runs the business test on this slide's own text, whereas effective_voice runs it on the deck
// text. It is therefore the fallback for a voice id the engine does not offer, and may differ from
// the deck's automatic voice.
std::string_view auto_id_for(const SynthesisInput& input) {
  return voice::auto_voice_id(input.lang, voice::is_business_text(input.spoken.text));
}

// Clamps instead of wrapping, so an overlong time stays the largest value and does not turn into a
// small one.
std::uint32_t saturate(std::uint64_t v) { return v > kMaxU32 ? kMaxU32 : static_cast<std::uint32_t>(v); }

// Reads up to four little-endian bytes; the caller must have checked that they lie inside the
// text. The bytes C0 5D 00 00 give 0x5DC0, which is 24000.
std::uint32_t le(std::string_view b, std::size_t at, std::size_t bytes) {
  std::uint32_t v = 0;
  for (std::size_t i = 0; i < bytes; ++i) {
    // Where char is signed, a byte of 0x80 or more would extend its sign into the higher bits,
    // hence the cast to unsigned char first.
    v |= static_cast<std::uint32_t>(static_cast<unsigned char>(b[at + i])) << (8 * i);
  }
  return v;
}

// The parts of a stored timeline the reuse check reads before anything else.
const tvrl_base::json::Json* member(const tvrl_base::json::Json& object, const char* key) {
  // The pointer leads into the given object and lives no longer than it. A value that is not an
  // object counts as lacking the key.
  if (!object.is_object()) return nullptr;
  auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

// A missing key or a value of another type counts as a mismatch, so a damaged timeline leads to
// new audio and not to an exception.
bool text_equals(const tvrl_base::json::Json* v, std::string_view expected) {
  return v && v->is_string() && v->get_ref<const std::string&>() == expected;
}

// A wire name, or a map with that single key and a null value, as the record reader takes it.
template <class E>
std::optional<E> read_enum(const tvrl_base::json::Json* v) {
  if (!v) return std::nullopt;
  if (v->is_string()) return tvrl_binder::from_wire<E>(v->get_ref<const std::string&>());
  if (v->is_object() && v->size() == 1 && v->begin().value().is_null()) {
    return tvrl_binder::from_wire<E>(v->begin().key());
  }
  return std::nullopt;
}

// The hash and identity tests of a stored timeline (every one must pass).
bool stored_inputs_match(const tvrl_base::json::Json& stored, const SynthesisInput& input, TtsEngine kind,
                         std::string_view engine_version) {
  // Decides whether the stored audio still says the right thing. The storyboard hash and the
  // revisions are left to timeline_fresh, since a change there calls for a new timeline but not
  // for new speech.
  const auto* inputs = member(stored, "inputs");
  if (!inputs || !inputs->is_object()) return false;
  const auto* speech_hash = member(*inputs, "speech_hash");
  // The speech hash decides alone when there is one: a story whose hash changed while its speech
  // hash did not keeps its audio. The story hash is asked only for records without a speech hash
  // string.
  if (speech_hash && speech_hash->is_string()) {
    if (!text_equals(speech_hash, input.speech_hash)) return false;
  } else if (!text_equals(member(*inputs, "story_hash"), input.story_hash)) {
    return false;
  }
  const auto* slide = member(stored, "slide_index");
  if (!slide || !(slide->is_number_unsigned() || slide->is_number_integer())) return false;
  // Refused before the unsigned read below, where -1 would turn into a huge index.
  if (slide->is_number_integer() && slide->get<std::int64_t>() < 0) return false;
  if (slide->get<std::uint64_t>() != input.slide) return false;
  if (read_enum<TtsEngine>(member(*inputs, "tts_engine")) != kind) return false;
  return text_equals(member(*inputs, "engine_version"), engine_version);
}

Confidence stored_confidence(const tvrl_base::json::Json& stored) {
  // Looks in the inputs first, then in the audio section, and takes Low when neither holds a known
  // value, so a rebuilt timeline does not claim more than was stored.
  if (const auto* inputs = member(stored, "inputs")) {
    if (auto c = read_enum<Confidence>(member(*inputs, "speech_confidence"))) return *c;
  }
  if (const auto* audio = member(stored, "audio")) {
    if (auto c = read_enum<Confidence>(member(*audio, "timing_confidence"))) return *c;
  }
  return Confidence::Low;
}

// The kUnspeakableKey error of a text that is not blank and of which the
// phonemiser read nothing. Punctuation alone still goes to the engine, which
// pauses on it.
std::optional<AppError> unspeakable_phonemes(std::string_view text, std::string_view phonemes) {
  // Shared by Engine::synthesize and kokoro_unspeakable, so a check made without an engine gives
  // the same answer as speaking.
  if (has_sounds(phonemes) || tvrl_base::trim_utf8(text).empty()) return std::nullopt;
  std::string scripts = scripts_of(text);
  // A text without letters, such as "...", passes when the phonemiser kept something of it for the
  // engine to pause on. If the phonemes are blank too, the error goes out with an empty detail.
  if (scripts.empty() && !tvrl_base::trim_utf8(phonemes).empty()) return std::nullopt;
  return AppError::make("E403", std::string(kUnspeakableKey), std::move(scripts));
}

// ---- the stretches of a text and the pauses between words ----

namespace story = tvrl_binder::story;

// One stretch of the text for the engine and the rate it is spoken at.
struct Piece {
  std::string text;  // pronunciations applied
  float rate = 1.0f;
};

// The spoken record of the characters [start, end): the text and the
// pronunciations whose word lies inside.
story::Spoken part_of(const story::Spoken& spoken, const std::u32string& chars, std::size_t start,
                      std::size_t end) {
  // Positions count characters, not bytes, and start must not lie past the end of the text, or
  // substr throws. Pauses and rates are dropped here: the rate travels in the Piece and the pauses
  // are inserted later by with_pauses.
  story::Spoken part;
  part.text = tvrl_base::encode_utf8(std::u32string_view(chars).substr(start, end - start));
  for (const auto& d : spoken.directives) {
    // A pronunciation stands at the end of its word, so the range is open at the start and closed
    // at the end. For the stretch [10, 20) a position of 10 belongs to the stretch before, while
    // 20 belongs here and becomes 10.
    if (!std::holds_alternative<story::kind::Say>(d.kind) || d.pos <= start || d.pos > end) continue;
    story::Directive moved = d;
    moved.pos = d.pos - start;
    part.directives.push_back(std::move(moved));
  }
  return part;
}

// The text cut where its rate changes; the whole synthesis text at 1.0
// without [speed]. Blank stretches are left out.
std::vector<Piece> pieces_of(const story::Spoken& spoken) {
  const auto spans = tvrl_binder::estimate::rate_spans(spoken);
  // This path returns exactly one piece, even for blank text. The path below drops blank stretches
  // and can return an empty list, which the engine code must cope with.
  if (spans.size() <= 1) {
    return {Piece{spoken.tts_text(), spans.empty() ? 1.0f : spans.front().rate}};
  }
  // The spans are cut by character, so the text is decoded once here and shared by the calls to
  // part_of.
  const std::u32string chars = tvrl_base::decode_utf8(spoken.text);
  std::vector<Piece> out;
  for (const auto& span : spans) {
    std::string text = part_of(spoken, chars, span.start, span.end).tts_text();
    if (tvrl_base::trim_utf8(text).empty()) continue;
    out.push_back(Piece{std::move(text), span.rate});
  }
  return out;
}

// Kokoro's pause after a stretch that ends with sentence or clause punctuation.
double join_pause(std::string_view text) {
  // Looks at the last character after trimming. The two lengths repeat sentence_pause and
  // clause_pause in Engine::synthesize and must change with them, or a rate change would alter the
  // rhythm at the join.
  const std::u32string c = tvrl_base::decode_utf8(tvrl_base::trim_utf8(text));
  if (c.empty()) return 0.0;
  if (std::u32string_view(U".!?\u2026").find(c.back()) != std::u32string_view::npos) return 0.25;
  if (std::u32string_view(U",;:").find(c.back()) != std::u32string_view::npos) return 0.10;
  return 0.0;
}

// Whether the audio of the input is shaped beyond its text: a pause or a rate
// other than 1.0.
bool paced(const SynthesisInput& input) {
  // Decides the "-paced" ending of the version text in synthesize_slide. A pause of 0 ms or a rate
  // of exactly 1.0 leaves the audio as it would be without it, so neither counts.
  for (const auto& d : input.spoken.directives) {
    if (const auto* p = std::get_if<story::kind::Pause>(&d.kind); p && p->ms > 0) return true;
    if (const auto* r = std::get_if<story::kind::Speed>(&d.kind); r && r->rate != 1.0f) return true;
  }
  return false;
}

AppError too_long(std::uint32_t slide, std::string what, std::uint64_t ms) {
  return failed("slide " + std::to_string(slide) + ": " + std::move(what) + " " + std::to_string(ms) +
                " ms, more than one slide's audio can hold (" + std::to_string(kMaxSlideAudioMs) + " ms)");
}

// Adds in 64 bits, so that many long pauses cannot wrap around and slip under the length limit.
std::uint64_t sum(const std::vector<std::uint32_t>& v) {
  std::uint64_t total = 0;
  for (auto x : v) total += x;
  return total;
}

// Inserts the estimate's pauses (one before each word, then one after the
// last) into speech timed by `sentences`: each in the middle of the quiet
// between its word and the one before (at the start for the first word, at
// the end for the trailing one), every later time moved by it.
std::string with_pauses(std::string_view wav, std::vector<model::Sentence>& sentences,
                        const std::vector<std::uint32_t>& pauses) {
  // Gap positions count samples of the audio as it came in, while word times are moved by the
  // pauses so far. With words at 0-300 and 500-900 ms and pauses 0, 200, 0, the gap goes in at 400
  // ms (sample 9600, 4800 long) and the second word becomes 700-1100.
  std::vector<tvrl_tts::wav::Gap> gaps;
  const std::uint64_t per_ms = kSampleRate / 1000;
  std::uint64_t shift = 0;
  std::size_t index = 0;
  std::optional<std::uint32_t> previous_end;
  // Reads the current shift at each call, so the order of calls matters: a pause must be added to
  // the shift before its own word is moved.
  auto shifted = [&](std::uint32_t v) { return saturate(v + shift); };
  for (auto& sentence : sentences) {
    std::optional<std::uint32_t> first_start;
    for (auto& word : sentence.words) {
      // The index runs on across sentences, because the pauses form one list for the whole slide.
      // Words beyond the end of the list get no pause.
      const std::uint32_t p = index < pauses.size() ? pauses[index] : 0;
      ++index;
      if (p > 0) {
        // Stays 0 for the first word, so its pause goes ahead of any quiet the recording starts
        // with.
        std::uint32_t at = 0;
        // When the word starts before the previous one ends there is no quiet to halve, and the
        // cut goes to the start of the word.
        if (previous_end) {
          at = word.start_ms >= *previous_end ? *previous_end + (word.start_ms - *previous_end) / 2
                                              : word.start_ms;
        }
        gaps.push_back({at * per_ms, p * per_ms});
        shift += p;
      }
      // Must be taken before the times below are moved: the next gap is placed in the incoming
      // audio, and a shifted end would put it too late.
      previous_end = word.end_ms;
      word.start_ms = shifted(word.start_ms);
      word.end_ms = shifted(word.end_ms);
      if (!first_start) first_start = word.start_ms;
    }
    // The shift now holds the pauses before all of this sentence's words. That is right for its
    // end but too much for its start, so the start is copied from the moved first word.
    sentence.end_ms = shifted(sentence.end_ms);
    sentence.start_ms = first_start ? *first_start : shifted(sentence.start_ms);
  }
  // An entry is left over only when there are more pauses than words; the last one is then the
  // trailing pause. The largest position stands for the end of the audio, whose length is not
  // known here.
  if (!pauses.empty() && pauses.back() > 0 && index < pauses.size()) {
    gaps.push_back({std::numeric_limits<std::uint64_t>::max(), pauses.back() * per_ms});
  }
  // Without a pause the bytes are returned unchanged.
  if (gaps.empty()) return std::string(wav);
  return tvrl_tts::wav::with_gaps(wav, gaps);
}

}  // namespace

// ---- voices ----

tvrl_base::Result<std::string, AppError> kokoro_voice(const tvrl_tts::kokoro::Kokoro& engine,
                                                      const SynthesisInput& input,
                                                      std::string_view voice_id) {
  return kokoro_voice(engine.voice_names(), input, voice_id);
}

// Tries the requested voice, then the automatic one, then the first listed, so an id that is not
// installed still speaks. The single failure is an empty list.
tvrl_base::Result<std::string, AppError> kokoro_voice(const std::vector<std::string>& names,
                                                      const SynthesisInput& input,
                                                      std::string_view voice_id) {
  if (names.empty()) return err(voice_error());
  const std::string_view requested = after_prefix(voice_id, kKokoroPrefix);
  const std::string_view fallback = after_prefix(auto_id_for(input), kKokoroPrefix);
  // A "vv:" id leaves the requested name empty, which matches no named voice, and the search moves
  // on to the automatic voice.
  for (std::string_view wanted : {requested, fallback}) {
    if (auto it = std::find(names.begin(), names.end(), wanted); it != names.end()) return *it;
  }
  return names.front();
}

tvrl_base::Result<VoicevoxStyle, AppError> voicevox_style(const tvrl_voicevox::Voicevox& engine,
                                                          const SynthesisInput& input,
                                                          std::string_view voice_id) {
  return voicevox_style(engine.speakers(), input, voice_id);
}

// Accepts "vv:" followed by a style number or a speaker UUID. A known number is taken as it is,
// and an unknown one leads to the automatic speaker. A UUID leads to its speaker, or to the first
// speaker when none matches.
tvrl_base::Result<VoicevoxStyle, AppError> voicevox_style(const std::vector<tvrl_voicevox::Speaker>& speakers,
                                                          const SynthesisInput& input,
                                                          std::string_view voice_id) {
  const std::string_view requested = after_prefix(voice_id, kVoicevoxPrefix);
  const std::optional<std::uint32_t> number = parse_style_id(requested);

  std::optional<std::uint32_t> chosen;
  if (number &&
      std::any_of(speakers.begin(), speakers.end(), [&](const auto& s) { return has_style(s, *number); })) {
    chosen = *number;
  } else {
    const std::string_view uuid = number ? after_prefix(auto_id_for(input), kVoicevoxPrefix) : requested;
    const tvrl_voicevox::Speaker* speaker = nullptr;
    for (const auto& s : speakers) {
      // A speaker without styles is passed over, because there would be nothing to choose from.
      if (s.character.uuid == uuid && !s.styles.empty()) {
        speaker = &s;
        break;
      }
    }
    // If this first speaker has no styles either, the call fails, even when a later speaker has
    // some.
    if (!speaker && !speakers.empty()) speaker = &speakers.front();
    if (!speaker || speaker->styles.empty()) return err(voice_error());
    const tvrl_voicevox::Style* style = &speaker->styles.front();
    // The two words are Japanese for "normal"; the first style whose name contains one of them
    // wins, else the speaker's first style stays.
    for (const auto& st : speaker->styles) {
      if (st.name.find("ノーマル") != std::string::npos || st.name.find("通常") != std::string::npos) {
        style = &st;
        break;
      }
    }
    chosen = style->id;
  }
  // Searches again by number because the branch for a known number did not keep the speaker. The
  // label joins speaker and style with a colon; should two speakers share a number, the first
  // gives the name.
  for (const auto& s : speakers) {
    for (const auto& st : s.styles) {
      if (st.id == *chosen) return VoicevoxStyle{st.id, s.character.name + ":" + st.name};
    }
  }
  return err(voice_error());
}

// ---- engines and sessions ----

Engine Engine::kokoro(tvrl_tts::kokoro::Kokoro engine) {
  return Engine(std::move(engine), std::string(kKokoroVersion));
}

// The core version becomes part of the version text of stored audio, so audio made with another
// core version is not reused. Kokoro uses a fixed text instead.
Engine Engine::voicevox(tvrl_voicevox::Voicevox engine, std::string core_version) {
  return Engine(std::move(engine), std::move(core_version));
}

TtsEngine Engine::kind() const {
  return std::holds_alternative<tvrl_voicevox::Voicevox>(engine_) ? TtsEngine::Voicevox : TtsEngine::Kokoro;
}

const tvrl_tts::kokoro::Kokoro* Engine::kokoro_engine() const {
  // Null when the other engine is held.
  return std::get_if<tvrl_tts::kokoro::Kokoro>(&engine_);
}

const tvrl_voicevox::Voicevox* Engine::voicevox_engine() const {
  return std::get_if<tvrl_voicevox::Voicevox>(&engine_);
}

// Speaks the pieces one after another and returns audio with timings in seconds from its start.
// Pauses written in the text are not in the result: synthesize_slide adds them afterwards. A stop
// request is looked at between pieces and fails with "stopped".
tvrl_base::Result<Synthesis, AppError> Engine::synthesize(const SynthesisInput& input,
                                                          std::string_view voice_id,
                                                          const std::function<bool()>& stopped) {
  // The callback may be left out; calling an empty std::function would throw.
  const auto stop_asked = [&] { return stopped && stopped(); };
  const std::string text = input.spoken.tts_text();
  const std::vector<Piece> pieces = pieces_of(input.spoken);
  if (auto* vv = std::get_if<tvrl_voicevox::Voicevox>(&engine_)) {
    auto style = voicevox_style(*vv, input, voice_id);
    if (!style) return err(std::move(style).error());
    std::vector<float> samples;
    std::vector<tvrl_voicevox::MoraTiming> timings;
    bool phrases = false;
    for (const Piece& piece : pieces) {
      if (stop_asked()) return err(failed("stopped"));
      auto query = vv->audio_query(piece.text, style->id);
      if (!query) return err(failed(query.error().display()));
      // A text the dictionary reads nothing of (another script) has no accent phrase.
      auto view = tvrl_voicevox::read_view(*query);
      // Skips this stretch but remembers nothing, so an unreadable stretch beside readable ones is
      // simply not heard. A query whose view cannot be read is still sent to the engine.
      if (view && view->accent_phrases.empty()) continue;
      phrases = true;
      query->set_speed(piece.rate);
      auto spoken = vv->synthesize(*query, style->id);
      if (!spoken) return err(failed(spoken.error().display()));
      // A single piece starts at zero, so its samples and timings are taken over without an offset
      // or a copy.
      if (pieces.size() == 1) {
        samples = std::move(spoken->samples);
        timings = std::move(spoken->timings);
        break;
      }
      // The length of the audio so far is the start of this stretch: after 36000 samples its
      // timings move by 1.5 seconds. It must be computed before the new samples are appended.
      const double offset = static_cast<double>(samples.size()) / kSampleRate;
      for (auto& t : spoken->timings) {
        t.start += offset;
        t.end += offset;
        timings.push_back(std::move(t));
      }
      samples.insert(samples.end(), spoken->samples.begin(), spoken->samples.end());
    }
    // Reached without a phrase when no stretch could be read. Blank text is let through and ends
    // as a WAV without samples.
    if (!phrases && !tvrl_base::trim_utf8(text).empty()) {
      return err(AppError::make("E403", std::string(kUnspeakableKey), scripts_of(text)));
    }
    Synthesis out;
    out.wav = tvrl_tts::wav::encode(samples, kSampleRate);
    out.timings = std::move(timings);
    out.voice = std::move(style->label);
    return out;
  }
  const auto& kokoro = std::get<tvrl_tts::kokoro::Kokoro>(engine_);
  auto name = kokoro_voice(kokoro, input, voice_id);
  if (!name) return err(std::move(name).error());
  // Kokoro speaks no Japanese here. The voice is resolved first, so an empty voice list is
  // reported before the language.
  if (input.lang == Lang::Ja) return err(AppError::make("E403", "error.tts.language", "ja"));
  auto phonemize = [&](const std::string& t) {
    return input.lang == Lang::Zh ? tvrl_g2p::zh::phonemize_segments(t) : tvrl_g2p::en::phonemize_segments(t);
  };
  // The whole text is phonemised even when there are several pieces, because the test for
  // unreadable text has to judge the slide as a whole. One unreadable stretch alone is not an
  // error.
  tvrl_g2p::SegmentedPhonemes phonemes = phonemize(text);
  tvrl_tts::kokoro::CreateOptions options;
  options.sentence_pause = 0.25;
  options.clause_pause = 0.10;
  options.speed = 1.0f;
  options.trim = true;
  // Passed on so that Kokoro can stop within a stretch, not just between two of them.
  options.stopped = stopped;
  if (auto unreadable = unspeakable_phonemes(text, phonemes.phonemes)) return err(std::move(*unreadable));
  if (pieces.size() == 1) {
    options.speed = pieces.front().rate;
    auto spoken = kokoro.create(phonemes.phonemes, *name, options);
    if (!spoken) return err(failed(spoken.error().display()));
    Synthesis out;
    out.wav = tvrl_tts::wav::encode(spoken->samples, kSampleRate);
    out.timings = std::move(spoken->timings);
    out.phonemes = std::move(phonemes);
    out.voice = std::move(name).value();
    return out;
  }
  // Each stretch at its own rate, joined with the pause its punctuation asks for.
  std::vector<float> samples;
  std::vector<tvrl_tts::Timing> timings;
  tvrl_g2p::SegmentedPhonemes all;
  // Views the text of the last stretch that was heard. The pieces stay unchanged until the
  // function returns, so the view remains valid.
  std::string_view before;
  for (const Piece& piece : pieces) {
    if (stop_asked()) return err(failed("stopped"));
    tvrl_g2p::SegmentedPhonemes part = phonemize(piece.text);
    // A skipped stretch leaves the text in "before" as it was, so the next pause follows the
    // punctuation of the last stretch that was spoken.
    if (tvrl_base::trim_utf8(part.phonemes).empty()) continue;
    options.speed = piece.rate;
    auto spoken = kokoro.create(part.phonemes, *name, options);
    if (!spoken) return err(failed(spoken.error().display()));
    if (!samples.empty()) {
      // A full stop gives 0.25 * 24000 = 6000 silent samples, a comma 2400. There is no gap before
      // the first audible stretch.
      const auto gap = static_cast<std::size_t>(std::llround(join_pause(before) * kSampleRate));
      samples.insert(samples.end(), gap, 0.0f);
    }
    before = piece.text;
    // Taken after the gap was added, so that the timings of this stretch include it.
    const double offset = static_cast<double>(samples.size()) / kSampleRate;
    for (auto& t : spoken->timings) {
      t.start += offset;
      t.end += offset;
      timings.push_back(t);
    }
    samples.insert(samples.end(), spoken->samples.begin(), spoken->samples.end());
    // The blank keeps the last word of one stretch apart from the first word of the next.
    if (!all.phonemes.empty()) all.phonemes += ' ';
    all.phonemes += part.phonemes;
    for (auto& w : part.unknown) all.unknown.push_back(std::move(w));
    // Segments are appended in the same order as the timings, since real_speech receives both to
    // match sounds to words.
    for (auto& seg : part.segments) all.segments.push_back(std::move(seg));
  }
  // Reached when the whole text passed the test above but none of its stretches gave phonemes.
  if (all.phonemes.empty()) return err(failed("nothing to synthesize"));
  // The same unknown word can come from more than one stretch, so the merged list is cleared of
  // repeats.
  all.unknown = tvrl_g2p::dedup_words(std::move(all.unknown));
  Synthesis out;
  out.wav = tvrl_tts::wav::encode(samples, kSampleRate);
  out.timings = std::move(timings);
  out.phonemes = std::move(all);
  out.voice = std::move(name).value();
  return out;
}

// Loads the engine itself, unlike engine_voices, which lists the voices. Both must be given the
// same language and folder, or the resolved voice may not be the one that speaks.
tvrl_base::Result<Engine, AppError> open_engine(Lang lang, const std::filesystem::path& models) {
  if (lang == Lang::Ja) {
    const auto libs = tavrel::sidecars::locate(tavrel::sidecars::Helper::VoicevoxLibs);
    if (!libs) return err(AppError::make("E403", "error.models.missing", "voicevox runtime"));
    auto engine = tvrl_voicevox::Voicevox::open(tvrl_voicevox::Paths::product(*libs, models), 0);
    if (!engine) return err(failed(engine.error().display()));
    // Read out before the engine is moved: within one call the order in which arguments are
    // evaluated is not fixed, and the version could be read from an engine already emptied.
    std::string version = engine->core_version();
    return Engine::voicevox(std::move(engine).value(), std::move(version));
  }
  auto engine = tvrl_tts::kokoro::Kokoro::open(lang != Lang::Zh, models, std::nullopt);
  if (!engine) return err(failed(engine.error().display()));
  return Engine::kokoro(std::move(engine).value());
}

// Lists what can be spoken without opening an engine, which lets a session name a voice and reuse
// stored audio cheaply.
tvrl_base::Result<EngineVoices, AppError> engine_voices(Lang lang, const std::filesystem::path& models) {
  EngineVoices out;
  if (lang == Lang::Ja) {
    const auto libs = tavrel::sidecars::locate(tavrel::sidecars::Helper::VoicevoxLibs);
    if (!libs) return err(AppError::make("E403", "error.models.missing", "voicevox runtime"));
    auto catalog = tvrl_voicevox::Voicevox::catalog(tvrl_voicevox::Paths::product(*libs, models));
    if (!catalog) return err(failed(catalog.error().display()));
    out.kind = TtsEngine::Voicevox;
    out.version = std::move(catalog->core_version);
    out.speakers = std::move(catalog->speakers);
    return out;
  }
  // The flag must be the one open_engine passes to Kokoro, so that the names come from the voice
  // file of the same language.
  auto listed = tvrl_tts::voices::Voices::open(tvrl_tts::kokoro::voices_file(lang != Lang::Zh, models));
  if (!listed) return err(failed(listed.error().display()));
  out.kind = TtsEngine::Kokoro;
  out.version = std::string(kKokoroVersion);
  out.kokoro = listed->names();
  return out;
}

// Goes through the same choice as Engine::synthesize and must give the same name, because that
// name is part of the version text by which stored audio is recognised.
tvrl_base::Result<std::string, AppError> resolve_voice(const EngineVoices& voices,
                                                       const SynthesisInput& input,
                                                       std::string_view voice_id) {
  if (voices.kind == TtsEngine::Kokoro) return kokoro_voice(voices.kokoro, input, voice_id);
  auto style = voicevox_style(voices.speakers, input, voice_id);
  if (!style) return err(std::move(style).error());
  return std::move(style->label);
}

namespace {

// Carries the held slot along with what was read under it, so the slot passes to the session
// without being released in between.
struct Opened {
  tavrel::translate::ModelGuard guard;
  std::filesystem::path models;
  EngineVoices voices;
};

AppError busy() { return AppError::make("E404", "error.tts.busy", "model slot"); }

// The models folder and the engine's voices under a held slot; the guard is dropped on failure.
tvrl_base::Result<Opened, AppError> open_held(Lang lang, tavrel::translate::ModelGuard guard) {
  // A guard of some other mutex, or one that does not hold its lock, would let two models load at
  // once; it is answered as a busy slot.
  if (guard.mutex() != &tavrel::translate::MODEL_GATE || !guard.owns_lock()) return err(busy());
  auto models = tavrel::sidecars::models_dir();
  if (!models) return err(AppError::make("E403", "error.models.missing"));
  auto voices = engine_voices(lang, *models);
  if (!voices) return err(std::move(voices).error());
  return Opened{std::move(guard), std::move(*models), std::move(voices).value()};
}

// The slot, the models folder and the engine; the guard is dropped on failure.
tvrl_base::Result<Opened, AppError> open_parts(Lang lang, std::chrono::steady_clock::duration wait) {
  // Waits at most the given time for the slot, and reports it as busy after that.
  auto guard = tavrel::translate::model_guard_within(wait);
  if (!guard) return err(busy());
  return open_held(lang, std::move(*guard));
}

}  // namespace

tvrl_base::Result<SynthesisSession, AppError> SynthesisSession::open(
    const SynthesisInput& input, std::chrono::steady_clock::duration wait) {
  auto parts = open_parts(input.lang, wait);
  if (!parts) return err(std::move(parts).error());
  return SynthesisSession(std::move(parts->guard), std::move(parts->models), std::move(parts->voices),
                          input.lang);
}

// Takes over a slot the caller already holds, for good: on failure it is released here and does
// not go back to the caller.
tvrl_base::Result<SynthesisSession, AppError> SynthesisSession::open(const SynthesisInput& input,
                                                                     tavrel::translate::ModelGuard slot) {
  auto parts = open_held(input.lang, std::move(slot));
  if (!parts) return err(std::move(parts).error());
  return SynthesisSession(std::move(parts->guard), std::move(parts->models), std::move(parts->voices),
                          input.lang);
}

// Opens the engine on first use and keeps it for later slides. A failed opening leaves the field
// empty, so the next call tries again. The pointer leads into the session and must not outlive it
// or be used after the session is moved.
tvrl_base::Result<Engine*, AppError> SynthesisSession::engine() {
  if (!engine_) {
    auto opened = open_engine(lang_, models_);
    if (!opened) return err(std::move(opened).error());
    engine_.emplace(std::move(opened).value());
  }
  return &*engine_;
}

namespace {

// The sessions being closed beside their callers. Never destroyed: a closer
// may still run while the process ends.
struct Closing {
  // Guards the count below; the condition is signalled each time a session has finished closing.
  std::mutex mu;
  std::condition_variable done;
  std::size_t running = 0;
};

Closing& closing() {
  static auto* c = new Closing;
  return *c;
}

// The longest the end of the process is held up by sessions that are still closing.
constexpr std::chrono::seconds kExitWait{30};

}  // namespace

// Takes the session over and destroys it on a detached thread, so the caller does not wait for the
// engine to unload. The model slot stays taken until that thread is done with it.
void close_beside(SynthesisSession session) {
  if (!session.engine_open()) return;  // only the slot: freed here
  Closing& c = closing();
  static std::once_flag at_exit;
  // Registered once per process. At exit it waits for open closers, so that an engine is not cut
  // off halfway through its unloading.
  std::call_once(at_exit, [] { std::atexit([] { (void)wait_for_closing(kExitWait); }); });
  {
    // Counted before the thread starts; otherwise a wait_for_closing called right afterwards could
    // find zero and return too early.
    std::lock_guard<std::mutex> lock(c.mu);
    ++c.running;
  }
  // Shared between the thread and this function, because starting the thread can throw after the
  // lambda was built. The session is then still reachable for the catch branch.
  auto held = std::make_shared<std::optional<SynthesisSession>>(std::move(session));
  const auto close = [&c](std::optional<SynthesisSession>& s) {
    // Engine and slot are released before the count goes down, so a count of zero means they are
    // really gone.
    s.reset();
    {
      std::lock_guard<std::mutex> lock(c.mu);
      --c.running;
    }
    c.done.notify_all();
  };
  try {
    std::thread([held, close] { close(*held); }).detach();
  } catch (const std::system_error&) {
    close(*held);  // no thread to be had: the session closes here
  }
}

// True once no session is closing, at once if there was none; false when the time ran out first.
// The condition is checked again after each wake-up, so a spurious one does no harm.
bool wait_for_closing(std::chrono::milliseconds limit) {
  Closing& c = closing();
  std::unique_lock<std::mutex> lock(c.mu);
  return c.done.wait_for(lock, limit, [&] { return c.running == 0; });
}

// Speaks with exactly the voice id given and stores nothing. The project settings are not asked,
// and pauses written in the text are not inserted.
tvrl_base::Result<WavVoice, AppError> synthesize_wav(const SynthesisInput& input, std::string_view voice_id,
                                                     std::chrono::steady_clock::duration wait) {
  auto session = SynthesisSession::open(input, wait);
  if (!session) return err(std::move(session).error());
  auto engine = session->engine();
  if (!engine) return err(std::move(engine).error());
  auto spoken = (*engine)->synthesize(input, voice_id);
  if (!spoken) return err(std::move(spoken).error());
  return WavVoice{std::move(spoken->wav), std::move(spoken->voice)};
}

// ---- voicing one slide ----

bool is_silent(const SynthesisInput& input) { return tvrl_base::trim_utf8(input.spoken.tts_text()).empty(); }

namespace {

// The estimate of a text without words is the sum of its pauses; a silent
// slide lasts at least long enough to be read.
std::uint32_t silent_ms(const SynthesisInput& input) {
  // Applies the lower bound of kSilentMinMs when there are no pauses or just short ones.
  return std::max(tvrl_binder::estimate::estimated_speech(input.spoken, input.lang).total_ms,
                  tvrl_binder::estimate::kSilentMinMs);
}

// The silent WAV of the input and its timeline, nothing written.
tvrl_base::Result<std::pair<std::string, model::Timeline>, AppError> silent_audio(
    const tvrl_project::store::ProjectStore& store, const SynthesisInput& input) {
  // Works out audio and timeline in memory, so silent_preview can show them without touching the
  // store. The timeline gets no sentences and Low confidence.
  const std::uint32_t ms = silent_ms(input);
  if (ms > kMaxSlideAudioMs) return err(too_long(input.slide, "its pauses add up to", ms));
  // No engine runs, yet the timeline has to name one, so the language decides.
  const TtsEngine kind = input.lang == Lang::Ja ? TtsEngine::Voicevox : TtsEngine::Kokoro;
  // Multiplied in 64 bits: in 32 bits the product would wrap from 178957 ms on. 2000 ms give 48000
  // samples.
  std::string wav = tvrl_tts::wav::silence(std::uint64_t{ms} * kSampleRate / 1000, kSampleRate);
  auto timeline = slide_timeline(store, input, kind, kSilentVersion, wav, {}, Confidence::Low);
  if (!timeline) return err(std::move(timeline).error());
  return std::pair<std::string, model::Timeline>(std::move(wav), std::move(timeline).value());
}

}  // namespace

std::optional<AppError> kokoro_unspeakable(const SynthesisInput& input) {
  // VOICEVOX reads Japanese with its own dictionary, so this check has no answer there; whether
  // the text is readable shows when it is spoken.
  if (input.lang == Lang::Ja || is_silent(input)) return std::nullopt;
  const std::string text = input.spoken.tts_text();
  const auto phonemes =
      input.lang == Lang::Zh ? tvrl_g2p::zh::phonemize_segments(text) : tvrl_g2p::en::phonemize_segments(text);
  return unspeakable_phonemes(text, phonemes.phonemes);
}

std::optional<tavrel::ir::StoredTimeline> silent_preview(const tvrl_project::store::ProjectStore& store,
                                                         const SynthesisInput& input) {
  // A failure becomes an empty answer and its reason is dropped.
  auto made = silent_audio(store, input);
  if (!made) return std::nullopt;
  return tavrel::ir::StoredTimeline{std::move(made->second), wav_data_url(made->first)};
}

// Returns the stored silence when it still fits, else makes and stores a new one. It needs neither
// an engine nor the model slot.
tvrl_base::Result<AudioPreview, AppError> silent_slide(const tvrl_project::store::ProjectStore& store,
                                                       const SynthesisInput& input) {
  const auto started = std::chrono::steady_clock::now();

  const std::uint32_t ms = silent_ms(input);
  if (ms > kMaxSlideAudioMs) return err(too_long(input.slide, "its pauses add up to", ms));

  auto stored_text = store.read_slide_timeline(input.lang, input.slide);
  if (!stored_text) return err(app_error(stored_text.error()));
  if (stored_text->has_value()) {
    auto record = model::read_timeline(**stored_text);
    // The duration is compared as well as the hashes, because it comes from the estimate, which
    // can change while the text stays the same.
    if (record && record->inputs.engine_version == kSilentVersion && timeline_fresh(*record, input) &&
        record->audio.duration_ms == ms) {
      auto audio = store.read_slide_audio(input.lang, input.slide);
      if (!audio) return err(app_error(audio.error()));
      // The stored hash ties the timeline to its audio; a WAV that was cut short or replaced is
      // made again.
      if (audio->has_value() && tvrl_base::wav::intact(**audio) &&
          record->inputs.audio_hash == tvrl_base::sha256_hex(**audio)) {
        return audio_preview(input.slide, input.lang, **audio, std::move(record).value(),
                             std::chrono::steady_clock::now() - started, "");
      }
    }
  }

  auto made = silent_audio(store, input);
  if (!made) return err(std::move(made).error());
  const std::string& wav = made->first;
  auto& timeline = made->second;
  // Audio goes first and the timeline, which holds its hash, second. If the second write fails, an
  // older timeline beside different audio fails the hash test and is not reused.
  if (auto w = store.write_slide_audio(input.lang, input.slide, wav); !w) return err(app_error(w.error()));
  if (auto w = store.write_slide_timeline(input.lang, input.slide, timeline); !w)
    return err(app_error(w.error()));
  return audio_preview(input.slide, input.lang, wav, std::move(timeline),
                       std::chrono::steady_clock::now() - started, "");
}

// Tries three ways in turn: return the stored audio and timeline, build a new timeline around the
// stored audio, or speak anew. The engine is opened for the third alone.
tvrl_base::Result<AudioPreview, AppError> SynthesisSession::synthesize_slide(
    const tvrl_project::store::ProjectStore& store, const SynthesisInput& input) {
  // The voices were listed for the session's language, so a slide in another language cannot be
  // named or spoken with them.
  if (input.lang != lang_) {
    return err(
        AppError::make("E403", "error.tts.language", std::string(tvrl_binder::variant_name(input.lang))));
  }
  // Comes before the voice is resolved, so a silent slide works even when the engine offers no
  // voice.
  if (is_silent(input)) return silent_slide(store, input);
  const std::string deck_text = voice::deck_source_text(store, input.lang);
  const std::string voice_id =
      voice::effective_voice(store.meta().settings, input.lang, deck_text, input.slide);
  const auto started = std::chrono::steady_clock::now();

  // What the audio is named by comes from the voices: no engine is needed to reuse it.
  auto resolved = resolve_voice(voices_, input, voice_id);
  if (!resolved) return err(std::move(resolved).error());
  std::string voice = std::move(resolved).value();
  const TtsEngine kind = voices_.kind;
  // Audio shaped by pauses or rates is told from audio made before they were heard.
  const std::string_view pace = paced(input) ? "-paced" : "";
  // Must be built just as it is after speaking, further down, or the audio stored now would not be
  // recognised on the next call.
  std::string version = engine_version_text(kind, voices_.version, voice) + std::string(pace);
  const auto estimate = tvrl_binder::estimate::estimated_speech(input.spoken, input.lang);
  // Refused before the store is read or an engine opened, since the pauses alone already exceed
  // the limit.
  if (const std::uint64_t pauses = sum(estimate.pauses); pauses > kMaxSlideAudioMs) {
    return err(too_long(input.slide, "its pauses add up to", pauses));
  }

  auto stored_text = store.read_slide_timeline(input.lang, input.slide);
  if (!stored_text) return err(app_error(stored_text.error()));
  if (stored_text->has_value()) {
    // Parsed as plain JSON and not as a full record, so that audio can still be reused when the
    // record reader rejects the rest of the timeline.
    auto stored = tvrl_base::json::parse(**stored_text);
    if (stored && stored_inputs_match(stored->value, input, kind, version)) {
      auto audio = store.read_slide_audio(input.lang, input.slide);
      if (!audio) return err(app_error(audio.error()));
      // The inner lookup may be dereferenced, because stored_inputs_match has already found
      // "inputs" to be an object.
      if (audio->has_value() && tvrl_base::wav::intact(**audio) &&
          text_equals(member(*member(stored->value, "inputs"), "audio_hash"),
                      tvrl_base::sha256_hex(**audio))) {
        auto record = model::read_timeline_value(stored->value);
        if (record && timeline_fresh(*record, input)) {
          return audio_preview(input.slide, input.lang, **audio, std::move(record).value(),
                               std::chrono::steady_clock::now() - started, std::move(voice));
        }
        // The speech is right but the timeline is out of date. The stored word times already
        // include the pauses, so with_pauses must not run on them again. Sentences that cannot be
        // read lead to new speech below.
        const auto* speech = member(stored->value, "speech");
        auto sentences = speech ? model::read_sentences_value(*speech)
                                : tvrl_base::Result<std::vector<model::Sentence>, model::TimelineError>(
                                      err(model::TimelineError{"no speech"}));
        if (sentences) {
          auto timeline = slide_timeline(store, input, kind, version, **audio, *sentences,
                                         stored_confidence(stored->value));
          if (!timeline) return err(std::move(timeline).error());
          if (auto w = store.write_slide_timeline(input.lang, input.slide, *timeline); !w) {
            return err(app_error(w.error()));
          }
          return audio_preview(input.slide, input.lang, **audio, std::move(timeline).value(),
                               std::chrono::steady_clock::now() - started, std::move(voice));
        }
      }
    }
  }

  auto engine = this->engine();
  if (!engine) return err(std::move(engine).error());
  // Receives the id from the settings, not the resolved name; the engine makes the choice itself
  // with its own list of voices.
  auto spoken = (*engine)->synthesize(input, voice_id, stopped_);
  // The silence is stored under the version "silent", which does not match the version text built
  // above. Later calls therefore ask the engine again and then reuse the stored silence if it
  // still fits.
  if (!spoken && spoken.error().message_key == kUnspeakableKey) {
    // Words the voice cannot read play as silence of their estimated length.
    auto silent = silent_slide(store, input);
    if (!silent) return silent;
    silent->warning = std::move(spoken).error();
    return silent;
  }
  if (!spoken) return err(std::move(spoken).error());
  // Named by the engine that spoke, should its files have changed since the voices were read.
  voice = spoken->voice;
  version = engine_version_text(kind, (*engine)->version(), voice) + std::string(pace);
  std::optional<tvrl_timing::RealSpeech> timed;
  // VOICEVOX times moras and Kokoro times phonemes, and each has its own alignment to words. The
  // phoneme alignment also needs the segments; the mora one is given an empty set.
  if (const auto* moras = std::get_if<std::vector<tvrl_voicevox::MoraTiming>>(&spoken->timings)) {
    timed =
        tvrl_timing::real_speech(input.spoken, input.lang, std::span<const tvrl_voicevox::MoraTiming>(*moras),
                                 tvrl_g2p::SegmentedPhonemes{});
  } else {
    const auto& phonemes = std::get<std::vector<tvrl_tts::Timing>>(spoken->timings);
    timed = tvrl_timing::real_speech(input.spoken, input.lang, std::span<const tvrl_tts::Timing>(phonemes),
                                     spoken->phonemes);
  }
  std::vector<model::Sentence> sentences;
  Confidence confidence = Confidence::High;
  auto speech_ms = wav_ms(spoken->wav);
  if (timed) {
    sentences = std::move(timed->sentences);
    confidence = timed->confidence;
  } else {
    // The estimate's words without its pauses, spread over the speech alone.
    story::Spoken unpaused = input.spoken;
    // Pauses are taken out here because with_pauses inserts them below; left in, they would be
    // counted twice in the word times.
    std::erase_if(unpaused.directives,
                  [](const story::Directive& d) { return std::holds_alternative<story::kind::Pause>(d.kind); });
    sentences = tvrl_binder::estimate::estimated_speech(unpaused, input.lang).sentences;
    if (speech_ms) tvrl_binder::estimate::fit_to_audio(sentences, *speech_ms);
    confidence = Confidence::Low;
  }
  if (speech_ms) {
    // Checked before the pauses are inserted, so an overlong slide is refused without building its
    // audio.
    if (const std::uint64_t total = *speech_ms + sum(estimate.pauses); total > kMaxSlideAudioMs) {
      return err(too_long(input.slide, "its speech and pauses last", total));
    }
  }
  // Also moves the times inside the sentences, so the timeline must be built after this call and
  // from the same audio.
  const std::string wav = with_pauses(spoken->wav, sentences, estimate.pauses);
  auto timeline = slide_timeline(store, input, kind, version, wav, sentences, confidence);
  if (!timeline) return err(std::move(timeline).error());
  if (auto w = store.write_slide_audio(input.lang, input.slide, wav); !w) return err(app_error(w.error()));
  if (auto w = store.write_slide_timeline(input.lang, input.slide, *timeline); !w)
    return err(app_error(w.error()));
  return audio_preview(input.slide, input.lang, wav, std::move(timeline).value(),
                       std::chrono::steady_clock::now() - started, std::move(voice));
}

// A silent slide is answered first, so it does not wait for the model slot.
tvrl_base::Result<AudioPreview, AppError> synthesize_slide(const tvrl_project::store::ProjectStore& store,
                                                           const SynthesisInput& input) {
  if (is_silent(input)) return silent_slide(store, input);
  auto session = SynthesisSession::open(input);
  if (!session) return err(std::move(session).error());
  return session->synthesize_slide(store, input);
}

// Takes over a slot the caller already holds; it is released when the call ends, on the silent
// path too.
tvrl_base::Result<AudioPreview, AppError> synthesize_slide(const tvrl_project::store::ProjectStore& store,
                                                           const SynthesisInput& input,
                                                           tavrel::translate::ModelGuard slot) {
  if (is_silent(input)) return silent_slide(store, input);
  auto session = SynthesisSession::open(input, std::move(slot));
  if (!session) return err(std::move(session).error());
  return session->synthesize_slide(store, input);
}

// Compares the record with the input alone. The engine version and the audio hash are not looked
// at, so callers have to check those themselves.
bool timeline_fresh(const model::Timeline& t, const SynthesisInput& input) {
  return t.schema_version == "1.1" && t.slide_index == input.slide &&
         t.inputs.story_hash == input.story_hash && t.inputs.storyboard_hash == input.storyboard_hash &&
         t.inputs.speech_hash == input.speech_hash && t.inputs.synthesis_revision == kSynthesisRevision &&
         t.inputs.timeline_revision == kTimelineRevision &&
         t.tail_ms == std::max(input.next_transition_half_ms, kShortestTailMs);
}

std::string engine_version_text(TtsEngine kind, std::string_view engine_version, std::string_view voice) {
  // Compared as one text, so a change in its form makes stored speech count as outdated. With N as
  // the synthesis revision, the voice af_heart gives "1-rN-kokoro-v1-af_heart".
  std::string out = kind == TtsEngine::Voicevox ? "0" : "1";
  out += "-r" + std::to_string(kSynthesisRevision) + "-";
  out += engine_version;
  out += '-';
  out += voice;
  return out;
}

tvrl_base::Result<model::Timeline, AppError> slide_timeline(const tvrl_project::store::ProjectStore& store,
                                                            const SynthesisInput& input, TtsEngine kind,
                                                            std::string_view engine_version,
                                                            std::string_view wav,
                                                            const std::vector<model::Sentence>& sentences,
                                                            Confidence confidence) {
  // The audio must already hold its pauses, because its measured length and its hash go into the
  // timeline. Nothing is written here.
  auto ms = wav_ms(wav);
  if (!ms) return err(std::move(ms).error());
  tvrl_binder::timeline::TimelineOptions o;
  o.engine_version = std::string(engine_version);
  o.audio_file = store.slide_audio_url(input.lang, input.slide);
  o.audio_hash = tvrl_base::sha256_hex(wav);
  o.story_hash = input.story_hash;
  o.storyboard_hash = input.storyboard_hash;
  o.speech_hash = input.speech_hash;
  o.max_lines = 2;
  o.fps = 30;
  o.lead_in_ms = 300;
  // The two tail settings belong together: timeline_fresh expects the larger of them in the stored
  // record.
  o.tail_ms = kShortestTailMs;
  o.min_tail_ms = input.next_transition_half_ms;
  o.trigger_preroll_ms = kind == TtsEngine::Voicevox ? kVoicevoxPrerollMs : 0;
  o.synthesis_revision = kSynthesisRevision;
  o.subtitles_enabled = true;
  o.subtitle_mode = model::SubtitleMode::Line;
  o.tts_engine = kind;
  o.speech_confidence = confidence;
  return tvrl_binder::timeline::build_timeline(input.plan, input.spoken, sentences, *ms, input.lang,
                                               std::move(o));
}

tvrl_base::Result<std::uint32_t, AppError> wav_ms(std::string_view wav) {
  // The fields are read at the fixed offsets of a plain 44-byte header, so a shorter text is
  // turned away before le reads from it.
  if (wav.size() < 44) return err(output_error("short WAV"));
  const std::uint32_t rate = le(wav, 24, 4);
  const std::uint32_t align = le(wav, 32, 2);
  const std::uint32_t bits = le(wav, 34, 2);
  // Excludes the zeros that would be divisors below. The test for a multiple of 8 also keeps bits
  // / 8 from becoming zero for small values.
  if (bits == 0 || bits % 8 != 0 || align == 0 || rate == 0) return err(output_error("bad WAV header"));
  // Everything after the header counts as audio, and single samples are counted, so the WAV has to
  // be mono. At 16 bits and 24000 a second, 96000 bytes are 48000 samples or 2000 ms.
  const std::uint64_t samples = (wav.size() - 44) / (bits / 8);
  std::uint64_t scaled = 0;
  // A product beyond 64 bits is answered with the largest length instead of a wrapped, short one.
  if (__builtin_mul_overflow(samples, std::uint64_t{1000}, &scaled)) return kMaxU32;
  return saturate(scaled / rate);
}

std::string wav_data_url(std::string_view wav) {
  constexpr std::string_view kPrefix = "data:audio/wav;base64,";
  const std::string encoded = tvrl_base::base64_encode(wav);
  std::string url;
  // Reserved in advance, as the text is about a third longer than the audio and would otherwise be
  // copied while it grows.
  url.reserve(kPrefix.size() + encoded.size());
  url += kPrefix;
  url += encoded;
  return url;
}

AudioPreview audio_preview(std::uint32_t slide, Lang lang, std::string_view wav, model::Timeline timeline,
                           std::chrono::steady_clock::duration elapsed, std::string voice) {
  AudioPreview p;
  p.slide = slide;
  p.lang = lang;
  p.audio_url = wav_data_url(wav);
  p.timeline = std::move(timeline);
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count();
  // A negative time becomes 0 before the cast, which would otherwise turn it into a huge value.
  p.synth_ms = ms < 0 ? 0 : saturate(static_cast<std::uint64_t>(ms));
  p.voice = std::move(voice);
  return p;
}

tvrl_base::json::Json to_json(const AudioPreview& p) {
  tvrl_base::json::Json j = tvrl_base::json::Json::object();
  j["slide"] = p.slide;
  j["lang"] = std::string(tvrl_binder::wire_name(p.lang));
  j["audio_url"] = p.audio_url;
  j["timeline"] = p.timeline.to_json_value();
  j["synth_ms"] = p.synth_ms;
  j["voice"] = p.voice;
  return j;
}

std::string to_json_text(const AudioPreview& p) { return tvrl_base::json::compact(to_json(p)); }

AppError app_error(const tvrl_project::error::ProjectError& e) { return tavrel::commands::app_error(e); }

}  // namespace tavrel::synthesize
