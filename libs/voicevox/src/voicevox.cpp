/*
 * Turns text into speech through the VOICEVOX core library. Opening loads the core, ONNX Runtime,
 * the dictionary, a synthesizer and the models, in that order, and keeps from the model metas just
 * the talk styles of whitelisted characters. Speech takes two steps: audio_query() makes an
 * AudioQuery from text, and synthesize() makes samples and mora timings from that query. Both use
 * one synthesizer under a mutex, and an exception there poisons the engine for good.
 */
#include "tvrl_voicevox/voicevox.hpp"

#include <algorithm>
#include <system_error>

namespace tvrl_voicevox {

Paths Paths::in_dir(const std::filesystem::path& library_dir,
                    const std::filesystem::path& dictionary_dir,
                    std::vector<std::filesystem::path> model_files) {
  Paths p;
  p.core_library = library_dir / "libvoicevox_core.so";
  p.onnxruntime_library = library_dir / "libvoicevox_onnxruntime.so";
  p.dictionary_dir = dictionary_dir;
  p.model_files = std::move(model_files);
  return p;
}

// Lists the models instead of taking them from the caller. A missing or unreadable folder is no
// error here; it gives an empty model list.
Paths Paths::product(const std::filesystem::path& library_dir,
                     const std::filesystem::path& models_dir) {
  const std::filesystem::path folder = models_dir / "voicevox";
  std::vector<std::filesystem::path> models;
  std::error_code ec;
  std::filesystem::directory_iterator it(folder, ec);
  const std::filesystem::directory_iterator end;
  // The error_code overloads keep the listing from throwing; the first error ends the loop with
  // the entries found so far.
  while (!ec && it != end) {
    const std::filesystem::path& entry = it->path();
    if (entry.extension().native() == ".vvm") models.push_back(entry);
    it.increment(ec);
  }
  // Directory order is unspecified, yet file order decides the order of speakers and which copy of
  // a repeated style is kept. The order is textual, so 10.vvm comes before 2.vvm.
  std::sort(models.begin(), models.end(),
            [](const std::filesystem::path& a, const std::filesystem::path& b) {
              return a.compare(b) < 0;
            });
  return in_dir(library_dir, folder / "open_jtalk_dic_utf_8-1.11", std::move(models));
}

}  // namespace tvrl_voicevox

namespace tvrl_voicevox {
namespace {

namespace json = tvrl_base::json;
using tvrl_base::err;

constexpr std::string_view kWavPrefix = "unexpected WAV from VOICEVOX: ";

// Stops at the first missing or mistyped field. Only type may be absent, and talking() then counts
// the style as speech.
tvrl_base::Result<MetaStyle, json::JsonError> read_style(const json::Document& doc,
                                                         const std::string& pointer) {
  auto rec = json::Record::open(doc, pointer, {}, false, "struct MetaStyle");
  if (!rec) return err(std::move(rec).error());
  MetaStyle s;
  auto name = rec->string("name");
  if (!name) return err(std::move(name).error());
  s.name = std::move(*name);
  auto id = rec->u32("id");
  if (!id) return err(std::move(id).error());
  s.id = *id;
  auto type = rec->opt_string("type");
  if (!type) return err(std::move(type).error());
  s.type = std::move(*type);
  return s;
}

tvrl_base::Result<MetaSpeaker, json::JsonError> read_speaker(const json::Document& doc,
                                                             const std::string& pointer) {
  auto rec = json::Record::open(doc, pointer, {}, false, "struct MetaSpeaker");
  if (!rec) return err(std::move(rec).error());
  MetaSpeaker sp;
  auto name = rec->string("name");
  if (!name) return err(std::move(name).error());
  sp.name = std::move(*name);
  auto uuid = rec->string("speaker_uuid");
  if (!uuid) return err(std::move(uuid).error());
  sp.speaker_uuid = std::move(*uuid);
  const json::Json* styles = rec->find("styles");
  if (styles == nullptr) return err(rec->missing("styles"));
  if (!styles->is_array()) return err(rec->invalid_type("styles", "a sequence"));
  for (std::size_t i = 0; i < styles->size(); ++i) {
    auto s = read_style(doc, json::child(rec->pointer_of("styles"), i));
    if (!s) return err(std::move(s).error());
    sp.styles.push_back(std::move(*s));
  }
  return sp;
}

// A style without a type counts as talk; one with a type other than these two is not exposed.
bool talking(const MetaStyle& s) {
  return !s.type || *s.type == "talk" || *s.type == "streaming_talk";
}

// Adds one model file's speakers to the exposed ones.
void expose(const std::vector<MetaSpeaker>& metas, std::vector<Speaker>& speakers) {
  // Runs once per model file on the same speakers list, so a character spread over several files
  // becomes one entry with the styles of each.
  const std::vector<Character>& whitelist = characters();
  for (const MetaSpeaker& meta : metas) {
    const Character* allowed = nullptr;
    for (const Character& c : whitelist) {
      if (c.uuid == meta.speaker_uuid && c.allowed) {
        allowed = &c;
        break;
      }
    }
    if (allowed == nullptr) continue;
    Speaker* speaker = nullptr;
    for (Speaker& s : speakers) {
      if (s.character.uuid == allowed->uuid) {
        speaker = &s;
        break;
      }
    }
    if (speaker == nullptr) {
      speakers.push_back(Speaker{*allowed, {}});
      // Taken after push_back, because growth can move the elements.
      speaker = &speakers.back();
    }
    for (const MetaStyle& style : meta.styles) {
      if (!talking(style)) continue;
      // The first style with an id wins within a speaker: if two files both give id 3, the name
      // from the earlier file stays.
      bool seen = false;
      for (const Style& s : speaker->styles) seen = seen || s.id == style.id;
      if (!seen) speaker->styles.push_back(Style{style.id, style.name});
    }
  }
}

// Each speaker's styles by id, equal ids in their order of appearance.
void sort_styles(std::vector<Speaker>& speakers) {
  for (Speaker& s : speakers) {
    std::stable_sort(s.styles.begin(), s.styles.end(),
                     [](const Style& a, const Style& b) { return a.id < b.id; });
  }
}

// Releases the core objects in the drop order: model files in opening order,
// the synthesizer, the dictionary.
void release(const ffi::Api& api, Handles& h) {
  for (ffi::VoiceModelFile* model : h.voice_models) api.voicevox_voice_model_file_delete(model);
  // Clearing the list here and the pointers below makes a second release() of the same handles do
  // nothing.
  h.voice_models.clear();
  if (h.synthesizer != nullptr) {
    api.voicevox_synthesizer_delete(h.synthesizer);
    h.synthesizer = nullptr;
  }
  if (h.dictionary != nullptr) {
    api.voicevox_open_jtalk_rc_delete(h.dictionary);
    h.dictionary = nullptr;
  }
}

// Releases what an unfinished open() created unless disarmed.
class OpenGuard {
 public:
  OpenGuard(const ffi::Api& api, Handles& handles) : api_(api), handles_(handles) {}
  ~OpenGuard() {
    if (armed_) release(api_, handles_);
  }
  OpenGuard(const OpenGuard&) = delete;
  OpenGuard& operator=(const OpenGuard&) = delete;
  void disarm() { armed_ = false; }

 private:
  const ffi::Api& api_;
  Handles& handles_;
  bool armed_ = true;
};

// Reads four bytes, lowest first, whatever the host's byte order or alignment. The caller checks
// that at + 4 stays within b. Bytes C0 5D 00 00 give 0xC0 + 0x5D * 256 = 24000.
std::uint32_t le32(std::string_view b, std::uint64_t at) {
  const auto* p = reinterpret_cast<const unsigned char*>(b.data() + at);
  return static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8 |
         static_cast<std::uint32_t>(p[2]) << 16 | static_cast<std::uint32_t>(p[3]) << 24;
}

// Needs at + 2 within b. Bytes 00 80 give 32768, which decode_wav() turns into the sample -32768.
std::uint16_t le16(std::string_view b, std::uint64_t at) {
  const auto* p = reinterpret_cast<const unsigned char*>(b.data() + at);
  return static_cast<std::uint16_t>(p[0] | p[1] << 8);
}

Error wav_error(std::string_view reason) {
  return Error::input(std::string(kWavPrefix) + std::string(reason));
}

}  // namespace

tvrl_base::Result<std::vector<MetaSpeaker>, json::JsonError> parse_metas(std::string_view text) {
  json::ParseOptions options;
  options.last_key_wins = [](std::string_view) { return true; };
  auto doc = json::parse(text, options);
  if (!doc) return err(std::move(doc).error());
  if (!doc->value.is_array()) {
    return err(json::JsonError{"invalid type: " + json::describe(doc->value) +
                               ", expected a sequence" + doc->where("")});
  }
  std::vector<MetaSpeaker> out;
  for (std::size_t i = 0; i < doc->value.size(); ++i) {
    auto sp = read_speaker(*doc, json::child("", i));
    if (!sp) return err(std::move(sp).error());
    out.push_back(std::move(*sp));
  }
  return out;
}

// Walks the chunks until it meets data after a valid fmt. The size stored in the RIFF header is
// not consulted; bounds come from b itself. An empty data chunk gives an empty vector, not an
// error.
tvrl_base::Result<std::vector<float>, Error> decode_wav(std::string_view b) {
  const std::uint64_t size = b.size();
  if (size < 12 || b.substr(0, 4) != "RIFF" || b.substr(8, 4) != "WAVE") {
    return err(wav_error("not RIFF/WAVE"));
  }
  bool format_seen = false;
  std::uint64_t pos = 12;
  // A chunk header takes 8 bytes, so 1 to 7 stray bytes at the end are ignored rather than
  // reported as truncated.
  while (pos + 8 <= size) {
    const std::string_view id = b.substr(pos, 4);
    // Held in 64 bits so that body + length cannot wrap, even for a stored length of 0xFFFFFFFF.
    const std::uint64_t length = le32(b, pos + 4);
    const std::uint64_t body = pos + 8;
    if (body + length > size) return err(wav_error("truncated chunk"));
    if (id == "fmt ") {
      // The length test comes first because the reads after it reach up to offset 16. The fields
      // are format tag (1 is PCM), channels, sample rate and bits per sample.
      if (length < 16 || le16(b, body) != 1 || le16(b, body + 2) != 1 ||
          le32(b, body + 4) != 24000 || le16(b, body + 14) != 16) {
        return err(wav_error("expected PCM s16 mono 24 kHz"));
      }
      // Until this is set, a data chunk is skipped like an unknown one, since its sample layout is
      // not yet known.
      format_seen = true;
    } else if (id == "data" && format_seen) {
      // Two bytes make a sample; an odd last byte is dropped, so a length of 5 gives 2 samples.
      std::vector<float> samples(length / 2);
      for (std::uint64_t i = 0; i < samples.size(); ++i) {
        const auto v = static_cast<std::int16_t>(le16(b, body + 2 * i));
        // Maps -32768 to -1.0, 16384 to 0.5 and 32767 to just below 1.0.
        samples[i] = static_cast<float>(v) / 32768.0f;
      }
      return samples;
    }
    // RIFF pads odd chunks to an even size without counting the pad byte: a length of 5 moves on
    // by 6.
    pos = body + length + (length & 1);
  }
  return err(wav_error("no data chunk"));
}

namespace {

// Reads an opened model's metas and adds the speakers they expose.
tvrl_base::Result<void, Error> add_speakers(const ffi::Api& api, ffi::VoiceModelFile* model,
                                            std::vector<Speaker>& speakers) {
  // take_json() frees the core's text after copying it. A null becomes an empty string, which is
  // not valid JSON and so ends in the error below.
  const std::string metas_text = api.take_json(api.voicevox_voice_model_file_create_metas_json(model));
  auto metas = parse_metas(metas_text);
  if (!metas) return err(Error::library("model metas: " + metas.error().message));
  expose(*metas, speakers);
  return {};
}

}  // namespace

// The core objects sit with the mutex and the poisoned flag in a heap block, so a Voicevox can be
// moved although a mutex cannot. Moving leaves handles_ null, which the destructor checks for.
Voicevox::Voicevox(std::vector<Speaker> speakers, ffi::Api api, Handles handles)
    : speakers_(std::move(speakers)), api_(std::move(api)), handles_(std::make_unique<Guarded>()) {
  handles_->handles = std::move(handles);
}

// The order follows the dependencies: the synthesizer needs the runtime and the dictionary, and
// models load into the synthesizer. The caller gets a complete engine or just an error.
tvrl_base::Result<Voicevox, Error> Voicevox::open(const Paths& paths, std::uint16_t cpu_threads) {
  auto loaded = ffi::Api::load(paths.core_library);
  if (!loaded) return err(std::move(loaded).error());
  ffi::Api api = std::move(*loaded);
  Handles h;
  // Declared after api and h so that it is destroyed before them, while the library is still
  // loaded.
  OpenGuard guard(api, h);

  auto ort_path = ffi::cpath(paths.onnxruntime_library);
  if (!ort_path) return err(std::move(ort_path).error());
  (void)api.voicevox_make_default_load_onnxruntime_options();
  const ffi::OnnxRuntime* ort = nullptr;
  auto checked = api.check("load ONNX Runtime", api.voicevox_onnxruntime_load_once(
                                                    ffi::LoadOnnxruntimeOptions{ort_path->c_str()}, &ort));
  if (!checked) return err(std::move(checked).error());

  auto dict_path = ffi::cpath(paths.dictionary_dir);
  if (!dict_path) return err(std::move(dict_path).error());
  checked = api.check("open dictionary",
                      api.voicevox_open_jtalk_rc_new(dict_path->c_str(), &h.dictionary));
  if (!checked) return err(std::move(checked).error());

  (void)api.voicevox_make_default_initialize_options();
  checked = api.check("create synthesizer",
                      api.voicevox_synthesizer_new(ort, h.dictionary,
                                                   ffi::InitializeOptions{1, cpu_threads},
                                                   &h.synthesizer));
  if (!checked) return err(std::move(checked).error());

  std::vector<Speaker> speakers;
  for (const std::filesystem::path& file : paths.model_files) {
    auto model_path = ffi::cpath(file);
    if (!model_path) return err(std::move(model_path).error());
    ffi::VoiceModelFile* model = nullptr;
    checked = api.check("open " + *model_path,
                        api.voicevox_voice_model_file_open(model_path->c_str(), &model));
    if (!checked) return err(std::move(checked).error());
    // Stored before the load is checked, so the guard also deletes a model that opens but then
    // fails to load or has bad metas.
    h.voice_models.push_back(model);
    checked = api.check("load voice model",
                        api.voicevox_synthesizer_load_voice_model(
                            h.synthesizer, model, ffi::LoadVoiceModelOptions{2}));
    if (!checked) return err(std::move(checked).error());
    auto added = add_speakers(api, model, speakers);
    if (!added) return err(std::move(added).error());
  }
  sort_styles(speakers);
  // From here the returned object owns the handles; an armed guard would delete them as open()
  // returns.
  guard.disarm();
  return Voicevox(std::move(speakers), std::move(api), std::move(h));
}

// Needs neither ONNX Runtime nor the dictionary. Each model is opened, read and deleted in turn,
// and the first failure discards what was gathered.
tvrl_base::Result<Catalog, Error> Voicevox::catalog(const Paths& paths) {
  auto loaded = ffi::Api::load(paths.core_library);
  if (!loaded) return err(std::move(loaded).error());
  const ffi::Api api = std::move(*loaded);
  Catalog out;
  for (const std::filesystem::path& file : paths.model_files) {
    auto model_path = ffi::cpath(file);
    if (!model_path) return err(std::move(model_path).error());
    ffi::VoiceModelFile* model = nullptr;
    auto checked =
        api.check("open " + *model_path, api.voicevox_voice_model_file_open(model_path->c_str(), &model));
    if (!checked) return err(std::move(checked).error());
    auto added = add_speakers(api, model, out.speakers);
    // Deleted before the result is checked, so a metas error does not leave the model open.
    api.voicevox_voice_model_file_delete(model);
    if (!added) return err(std::move(added).error());
  }
  sort_styles(out.speakers);
  out.core_version = api.version();
  return out;
}

// Does nothing for a moved-from object. A poisoned engine leaves its core objects unreleased,
// since an exception may have interrupted work on them.
Voicevox::~Voicevox() {
  if (!handles_) return;
  std::lock_guard<std::mutex> lock(handles_->mu);
  if (!handles_->poisoned) release(api_, handles_->handles);
}

// Checked ahead of the core calls, so a style that was filtered out is refused even if a loaded
// model contains it.
bool Voicevox::exposes(std::uint32_t style_id) const {
  for (const Speaker& sp : speakers_) {
    for (const Style& s : sp.styles) {
      if (s.id == style_id) return true;
    }
  }
  return false;
}

std::optional<Character> Voicevox::character(std::uint32_t style_id) const {
  for (const Speaker& sp : speakers_) {
    for (const Style& s : sp.styles) {
      if (s.id == style_id) return sp.character;
    }
  }
  return std::nullopt;
}

void Voicevox::poison_for_testing() {
  std::lock_guard<std::mutex> lock(handles_->mu);
  handles_->poisoned = true;
}

// Calls the core function that the member pointer selects and labels errors with context. Style
// and text are checked before locking, so bad input neither waits nor reaches the core.
tvrl_base::Result<AudioQuery, Error> Voicevox::query(QueryFunction function,
                                                     std::string_view context,
                                                     std::string_view text,
                                                     std::uint32_t style_id) {
  if (!exposes(style_id)) return err(Error::style_unavailable(style_id));
  auto ctext = ffi::cstring(text);
  if (!ctext) return err(std::move(ctext).error());
  std::lock_guard<std::mutex> lock(handles_->mu);
  if (handles_->poisoned) return err(Error::library("poisoned"));
  try {
    char* out = nullptr;
    const ffi::ResultCode code =
        (api_.*function)(handles_->handles.synthesizer, ctext->c_str(), style_id, &out);
    auto checked = api_.check(context, code);
    if (!checked) return err(std::move(checked).error());
    auto parsed = AudioQuery::parse(api_.take_json(out));
    if (!parsed) {
      return err(Error::library(std::string(context) + " JSON: " + parsed.error().message));
    }
    return std::move(*parsed);
  } catch (...) {
    // Exceptions from parsing land here too, not just those from the call. Later calls are refused
    // because the synthesizer's state is then uncertain.
    handles_->poisoned = true;
    return err(Error::library("poisoned"));
  }
}

tvrl_base::Result<AudioQuery, Error> Voicevox::audio_query(std::string_view text,
                                                           std::uint32_t style_id) {
  return query(&ffi::Api::voicevox_synthesizer_create_audio_query, "audio query", text, style_id);
}

tvrl_base::Result<Synthesis, Error> Voicevox::synthesize(const AudioQuery& query,
                                                         std::uint32_t style_id) {
  if (!exposes(style_id)) return err(Error::style_unavailable(style_id));
  auto ctext = ffi::cstring(query.to_json());
  if (!ctext) return err(std::move(ctext).error());

  // Declared outside the locked block because interrogative_upspeak is needed again below: the
  // timings must assume the upspeak setting the audio was made with.
  ffi::SynthesisOptions options{};
  std::uintptr_t length = 0;
  std::uint8_t* wav = nullptr;
  {
    std::lock_guard<std::mutex> lock(handles_->mu);
    if (handles_->poisoned) return err(Error::library("poisoned"));
    try {
      options = api_.voicevox_make_default_synthesis_options();
      const ffi::ResultCode code = api_.voicevox_synthesizer_synthesis(
          handles_->handles.synthesizer, ctext->c_str(), style_id, options, &length, &wav);
      auto checked = api_.check("synthesis", code);
      if (!checked) return err(std::move(checked).error());
    } catch (...) {
      handles_->poisoned = true;
      return err(Error::library("poisoned"));
    }
  }
  std::string bytes;
  // Copied and freed before decoding, so the early returns below cannot leak the buffer. With a
  // null wav, bytes stays empty and decode_wav() answers "not RIFF/WAVE".
  if (wav != nullptr) {
    bytes.assign(reinterpret_cast<const char*>(wav), length);
    api_.voicevox_wav_free(wav);
  }
  auto samples = decode_wav(bytes);
  if (!samples) return err(std::move(samples).error());
  auto timings = mora_timings(query, options.interrogative_upspeak);
  if (!timings) return err(std::move(timings).error());
  return Synthesis{std::move(*samples), std::move(*timings)};
}

}  // namespace tvrl_voicevox
