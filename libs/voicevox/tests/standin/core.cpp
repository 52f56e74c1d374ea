// A stand-in for the VOICEVOX CORE library, built from this file as
// libvoicevox_core.so for the binding's tests. It declares the 19 functions
// from their documented behaviour, answers deterministic audio queries and
// audio, writes every call to a log and fails on request.
//
// Environment, read at every call:
//   TVRL_VVCORE_LOG       file the call log is appended to (no log when unset)
//   TVRL_VVCORE_FAIL      comma-separated "function=code" or "function#k=code"
//                         (fail the k-th call, counted from 1 since loading)
//   TVRL_VVCORE_WAV       WAV variant: 22050, stereo, 8bit, list, odd, data_first,
//                         truncated, short_fmt, not_wave, odd_data
//   TVRL_VVCORE_VERSION   version text (default "0.16.2-standin")
//   TVRL_VVCORE_UPSPEAK   "0" makes the default synthesis options leave upspeak off
//   TVRL_VVCORE_DELAY_US  microseconds every synthesizer call waits while marked busy
//   TVRL_VVCORE_QUERY     text answered as every audio query ("(null)": a null pointer)

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cmath>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <limits>
#include <map>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <vector>

#include <nlohmann/json.hpp>

#define EXPORT extern "C" __attribute__((visibility("default")))

namespace {

// The option structs cross the C boundary by value, so their field order and widths have to match
// what the caller declares.
struct LoadOnnxruntimeOptions {
  const char* filename;
};
struct InitializeOptions {
  int32_t acceleration_mode;
  uint16_t cpu_num_threads;
};
struct LoadVoiceModelOptions {
  uint32_t value;
};
struct SynthesisOptions {
  bool interrogative_upspeak;
};

// The address of this object shows that voicevox_onnxruntime_load_once ran:
// voicevox_synthesizer_new compares the pointer it gets with g_ort.
struct Ort {
  std::string path;
};
struct Dict {
  std::string dir;
};
// mu guards styles, while busy is a bare counter that blocks nobody. Overlapping calls can
// therefore happen and show up in the log instead of being serialised here.
struct Synth {
  std::mutex mu;
  std::set<uint32_t> styles;
  std::atomic<int> busy{0};
};
// metas is the whole file text as read at open time. It is parsed only when the model is loaded
// into a synthesizer, so a file with broken JSON still opens.
struct Model {
  std::string path;
  std::string metas;
};

// The values index kMessages, so a new code needs its text at the same position. kCodeCount is the
// size of that table and not a result; positions 9 to 31 have no text.
enum Code : int32_t {
  kOk = 0,
  kOnnxruntimeLoad = 1,
  kDictionary = 2,
  kBadObject = 3,
  kModelOpen = 4,
  kStyleNotFound = 5,
  kInvalidQuery = 6,
  kInjected = 7,
  kModelLoad = 8,
  kCodeCount = 32,
};

// The objects handed out and not deleted yet.
struct Live {
  std::set<Dict*> dictionaries;
  std::set<Synth*> synthesizers;
  std::set<Model*> models;
};

Ort* g_ort = nullptr;
std::mutex g_mu;  // g_ort, g_live and the call counters
std::map<std::string, int> g_calls;
Live* g_live = nullptr;  // on the heap: freed at unload, after the static objects may be gone

// The member pointer picks the set, so one body serves the three kinds of object, as in
// track(&Live::models, m). The first tracked object creates Live.
template <class T>
void track(std::set<T*> Live::*objects, T* object) {
  std::lock_guard<std::mutex> lock(g_mu);
  if (g_live == nullptr) g_live = new Live;
  (g_live->*objects).insert(object);
}

// Runs before the object is freed: afterwards its address could be handed out again, and this
// would erase the new object's entry. A null or unknown pointer erases nothing.
template <class T>
void untrack(std::set<T*> Live::*objects, T* object) {
  std::lock_guard<std::mutex> lock(g_mu);
  if (g_live != nullptr) (g_live->*objects).erase(object);
}

// An unset variable and an empty one both give an empty string; code that must tell them apart
// calls getenv itself.
std::string env(const char* name) {
  const char* v = std::getenv(name);
  return v == nullptr ? std::string() : std::string(v);
}

// Appends one line with a single write, so lines of several threads never mix.
void log_line(const char* fmt, ...) {
  const std::string path = env("TVRL_VVCORE_LOG");
  if (path.empty()) return;
  va_list args;
  va_start(args, fmt);
  // The first vsnprintf uses up its argument list, so measuring works on a copy and the original
  // is kept for the real formatting.
  va_list copy;
  va_copy(copy, args);
  const int n = std::vsnprintf(nullptr, 0, fmt, copy);
  va_end(copy);
  std::string line(n > 0 ? static_cast<std::size_t>(n) : 0, '\0');
  // The terminator lands on the string's own one, so size() + 1 stays in bounds. For "unload" n is
  // 6 and up to 7 bytes are written.
  if (n > 0) std::vsnprintf(line.data(), line.size() + 1, fmt, args);
  va_end(args);
  line += '\n';
  // O_APPEND puts each write at the current end of the file, and O_CREAT brings back a log that
  // was removed between two calls. A log that cannot be opened loses the line but does not change
  // the call's result.
  const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) return;
  const ssize_t written = ::write(fd, line.data(), line.size());
  (void)written;
  ::close(fd);
}

// Counts the call and answers the code it should fail with, 0 for none.
int32_t injected(const char* function) {
  int count = 0;
  {
    std::lock_guard<std::mutex> lock(g_mu);
    // A call counts with or without a rule, so k in "function#k" refers to calls since loading and
    // not since the rule was set.
    count = ++g_calls[function];
  }
  // Rules are tried in order and the first match wins. With "f#3=4" the first two calls of f pass,
  // the third gets 4 and later ones pass again; "f=4" fails each call of f.
  std::stringstream rules(env("TVRL_VVCORE_FAIL"));
  std::string item;
  while (std::getline(rules, item, ',')) {
    const auto eq = item.find('=');
    if (eq == std::string::npos) continue;
    std::string name = item.substr(0, eq);
    int nth = 0;
    const auto hash = name.find('#');
    if (hash != std::string::npos) {
      // atoi gives 0 for a missing or unreadable number, and 0 means no restriction, so "f#=7"
      // acts like "f=7".
      nth = std::atoi(name.c_str() + hash + 1);
      name.resize(hash);
    }
    if (name != function || (nth != 0 && nth != count)) continue;
    const int32_t code = static_cast<int32_t>(std::atoi(item.c_str() + eq + 1));
    log_line("%s fail=%d", function, code);
    return code;
  }
  return 0;
}

// The block comes from malloc because voicevox_json_free releases it with std::free. The result is
// null when memory runs out.
char* copy_text(const std::string& s) {
  char* p = static_cast<char*>(std::malloc(s.size() + 1));
  if (p != nullptr) std::memcpy(p, s.c_str(), s.size() + 1);
  return p;
}

// Marks a synthesizer busy for one call and logs calls that overlap.
class Busy {
 public:
  // fetch_add returns the count before this call, so the first of two callers sees 0 and the
  // second sees 1 and logs the overlap. The wait comes after the increment, which stretches the
  // time in which another call can be caught. A null synthesizer is skipped, as the callers check
  // for it later.
  Busy(Synth* s, const char* function) : s_(s) {
    if (s_ == nullptr) return;
    if (s_->busy.fetch_add(1) > 0) log_line("overlap %s", function);
    const long delay = std::atol(env("TVRL_VVCORE_DELAY_US").c_str());
    if (delay > 0) ::usleep(static_cast<useconds_t>(delay));
  }
  // Runs on early error returns too, so a failed call does not leave the synthesizer marked busy.
  ~Busy() {
    if (s_ != nullptr) s_->busy.fetch_sub(1);
  }
  Busy(const Busy&) = delete;
  Busy& operator=(const Busy&) = delete;

 private:
  Synth* s_;
};

// Code points of UTF-8 text, each as its own UTF-8 substring.
std::vector<std::string> characters(const std::string& text) {
  std::vector<std::string> out;
  std::size_t i = 0;
  while (i < text.size()) {
    const auto b = static_cast<unsigned char>(text[i]);
    // The lead byte gives the length: あ starts with 0xE3, which is not below 0xE0 but below 0xF0,
    // so it takes 3 bytes. The next line trims a sequence that is cut off at the end of the text.
    std::size_t len = b < 0x80 ? 1 : b < 0xE0 ? 2 : b < 0xF0 ? 3 : 4;
    if (i + len > text.size()) len = text.size() - i;
    out.push_back(text.substr(i, len));
    i += len;
  }
  return out;
}

// Whether the dictionary reads nothing of a character: Hebrew, Arabic and
// Hangul letters, as the real dictionary drops them.
bool unread(const std::string& c) {
  // Single bytes count as read, and so do 4-byte characters, which leave cp at 0. For 가 (EA B0 80)
  // the parts are 0xA000, 0xC00 and 0, giving 0xAC00, the start of the Hangul range.
  if (c.size() < 2) return false;
  const auto b0 = static_cast<unsigned char>(c[0]);
  char32_t cp = 0;
  if (c.size() == 2) {
    cp = (char32_t{b0} & 0x1Fu) << 6 | (static_cast<unsigned char>(c[1]) & 0x3Fu);
  } else if (c.size() == 3) {
    cp = (char32_t{b0} & 0x0Fu) << 12 | (static_cast<unsigned char>(c[1]) & 0x3Fu) << 6 |
         (static_cast<unsigned char>(c[2]) & 0x3Fu);
  }
  return (cp >= 0x0590 && cp <= 0x06FF) || (cp >= 0xAC00 && cp <= 0xD7A3);
}

using Ordered = nlohmann::ordered_json;

// Builds the query in one pass: ordinary characters collect in moras, and 、, 。 or ？ closes the
// phrase. "あ、い" gives two phrases, the first with a pause mora, the second closed by the flush
// after the loop. Keys keep their insertion order, so the caller receives them unsorted.
Ordered make_query(const std::string& text) {
  Ordered phrases = Ordered::array();
  Ordered moras = Ordered::array();
  std::size_t index = 0;
  // Copies the collected moras into a phrase and empties the list for the next one. Punctuation
  // calls this without checking for moras, so a leading 、 yields a phrase with an empty mora list.
  auto finish = [&](Ordered pause, bool interrogative) {
    Ordered phrase = Ordered::object();
    phrase["moras"] = moras;
    phrase["accent"] = 1;
    phrase["pause_mora"] = std::move(pause);
    phrase["is_interrogative"] = interrogative;
    phrases.push_back(std::move(phrase));
    moras = Ordered::array();
  };
  for (const std::string& c : characters(text)) {
    if (unread(c)) continue;
    if (c == "、" || c == "。") {
      Ordered pause = Ordered::object();
      pause["text"] = c;
      pause["consonant"] = nullptr;
      pause["consonant_length"] = nullptr;
      pause["vowel"] = "pau";
      pause["vowel_length"] = 0.25;
      pause["pitch"] = 0.0;
      finish(std::move(pause), false);
      continue;
    }
    if (c == "？") {
      finish(nullptr, true);
      continue;
    }
    Ordered mora = Ordered::object();
    mora["text"] = c;
    // index counts moras across the whole text and does not restart per phrase. The shapes rotate:
    // a consonant with a length, explicit nulls, then missing keys, so three letters are enough to
    // produce each of them.
    switch (index % 3) {
      case 0:
        mora["consonant"] = "k";
        mora["consonant_length"] = 0.05;
        break;
      case 1:
        mora["consonant"] = nullptr;
        mora["consonant_length"] = nullptr;
        break;
      default:
        break;  // no consonant keys at all
    }
    mora["vowel"] = "a";
    mora["vowel_length"] = 0.1;
    // A pitch of 0 keeps the mora out of the upspeak lengthening in stretches, so a question
    // ending in ー keeps its plain length.
    mora["pitch"] = c == "ー" ? 0.0 : 5.0;
    moras.push_back(std::move(mora));
    ++index;
  }
  // Closes text that ends without punctuation. The check keeps "あ。" from getting a second, empty
  // phrase.
  if (!moras.empty()) finish(nullptr, false);
  Ordered q = Ordered::object();
  q["accent_phrases"] = std::move(phrases);
  q["speedScale"] = 1.0;
  q["pitchScale"] = 0.0;
  q["intonationScale"] = 1.0;
  q["volumeScale"] = 1.0;
  q["prePhonemeLength"] = 0.1;
  q["postPhonemeLength"] = 0.1;
  q["outputSamplingRate"] = 24000;
  q["outputStereo"] = false;
  q["kana"] = text;
  return q;
}

uint64_t to_frames(float v) {
  // The negated test also catches NaN, for which a plain v <= 0 would be false.
  if (!(v > 0.0f)) return 0;
  // Converting a float beyond the uint64_t range is undefined, so values from 1.8e19 on, a little
  // under 2^64, give the maximum. The infinity from dividing by a zero speed ends here too.
  if (v >= 1.8e19f) return std::numeric_limits<uint64_t>::max();
  return static_cast<uint64_t>(v);
}

// Missing, null and non-numeric values count as 0, so the moras without a consonant need no case
// of their own in stretches.
float number(const nlohmann::json& object, const char* key) {
  const auto it = object.find(key);
  if (it == object.end() || !it->is_number()) return 0.0f;
  return it->get<float>();
}

// Rounds twice: to whole frames at speed 1, then again after dividing. 0.1 s is 9.375 frames, so
// 9; at speed 2 that is 4.5 and, with ties going to even, 4. Rounding once would turn 4.6875 into
// 5.
uint64_t frames(float seconds, float speed) {
  const float at_one = std::nearbyint(seconds * 93.75f);
  return to_frames(std::nearbyint(at_one / speed));
}

// Each stretch of the query in frames, true for spoken moras.
std::vector<std::pair<uint64_t, bool>> stretches(const nlohmann::json& q, bool upspeak) {
  std::vector<std::pair<uint64_t, bool>> out;
  const float speed = number(q, "speedScale");
  // The extra length of a question scales with speed like the other lengths: 14 frames at speed 1,
  // 7 at speed 2.
  const uint64_t up = to_frames(std::nearbyint(14.0f / speed));
  out.emplace_back(frames(number(q, "prePhonemeLength"), speed), false);
  // at() throws when accent_phrases or moras is missing, which voicevox_synthesizer_synthesis
  // turns into kInvalidQuery.
  for (const auto& phrase : q.at("accent_phrases")) {
    const auto& moras = phrase.at("moras");
    const bool interrogative = phrase.value("is_interrogative", false);
    for (std::size_t i = 0; i < moras.size(); ++i) {
      const auto& m = moras[i];
      uint64_t d = frames(number(m, "consonant_length"), speed) +
                   frames(number(m, "vowel_length"), speed);
      // Only the last mora of a question is lengthened, and only with a non-zero pitch: 9 frames
      // become 23 at speed 1.
      if (upspeak && interrogative && i + 1 == moras.size() && number(m, "pitch") != 0.0f) d += up;
      out.emplace_back(d, true);
    }
    const auto pause = phrase.find("pause_mora");
    // A null or missing pause adds no entry, unlike the silences at both ends, which are listed
    // even with length 0.
    if (pause != phrase.end() && pause->is_object()) {
      out.emplace_back(frames(number(*pause, "consonant_length"), speed) +
                           frames(number(*pause, "vowel_length"), speed),
                       false);
    }
  }
  out.emplace_back(frames(number(q, "postPhonemeLength"), speed), false);
  return out;
}

// Low byte first, as WAV requires: 24000 is 0x5DC0 and is written as C0 5D.
void put16(std::string& s, uint16_t v) {
  s += static_cast<char>(v & 0xff);
  s += static_cast<char>(v >> 8);
}
void put32(std::string& s, uint32_t v) {
  put16(s, static_cast<uint16_t>(v & 0xffff));
  put16(s, static_cast<uint16_t>(v >> 16));
}
// The size field holds the unpadded length, while the zero byte keeps the next chunk on an even
// offset: "abc" is stored with size 3 and takes 4 bytes. id must have at least four characters.
void chunk(std::string& s, const char* id, const std::string& body) {
  s.append(id, 4);
  put32(s, static_cast<uint32_t>(body.size()));
  s += body;
  if (body.size() % 2 == 1) s += '\0';
}

// Builds a mono 16-bit WAV in which the variant changes one aspect. For "stereo" and "8bit" only a
// header field differs and the sample bytes stay as they are. An empty or unknown name gives the
// plain file.
std::string make_wav(const std::vector<int16_t>& samples, const std::string& variant) {
  std::string fmt;
  put16(fmt, 1);
  put16(fmt, variant == "stereo" ? 2 : 1);
  const uint32_t rate = variant == "22050" ? 22050 : 24000;
  put32(fmt, rate);
  put32(fmt, rate * 2);
  put16(fmt, 2);
  put16(fmt, variant == "8bit" ? 8 : 16);
  // Cuts off the bits-per-sample field, the last two of the 16 bytes; the chunk size then says 14.
  if (variant == "short_fmt") fmt.resize(14);
  std::string data;
  for (int16_t v : samples) put16(data, static_cast<uint16_t>(v));
  if (variant == "odd_data") data += '\x7f';

  std::string body = "WAVE";
  // The length is spelled out because the literal contains NUL bytes, at which the plain
  // constructor would stop.
  if (variant == "list") chunk(body, "LIST", std::string("INFOISFT\x06\0\0\0stand\0", 18));
  // Three bytes force a pad byte, so a reader that ignores padding looks for the next chunk one
  // byte too early.
  if (variant == "odd") chunk(body, "junk", "abc");
  if (variant == "data_first") {
    chunk(body, "data", data);
    chunk(body, "fmt ", fmt);
  } else {
    chunk(body, "fmt ", fmt);
    // Written by hand because chunk would add a pad byte; here the file ends on the odd byte
    // itself.
    if (variant == "odd_data") {
      body += "data";
      put32(body, static_cast<uint32_t>(data.size()));
      body += data;
    } else {
      chunk(body, "data", data);
    }
  }
  std::string wav = "RIFF";
  put32(wav, static_cast<uint32_t>(body.size()));
  wav += body;
  // The sizes were written before the cut, so the RIFF header claims 10 bytes more than the file
  // holds.
  if (variant == "truncated") wav.resize(wav.size() - 10);
  if (variant == "not_wave") wav = std::string("RIFF\x04\0\0\0WAVX", 12);
  return wav;
}

const char* const kMessages[kCodeCount] = {
    "no error",
    "failed to load ONNX Runtime",
    "failed to open the dictionary",
    "invalid object",
    "failed to open the voice model file",
    "style not loaded",
    "invalid audio query",
    "injected failure",
    "failed to load the voice model",
};

// Logs and frees what the caller never deleted, so a leak shows in the log.
__attribute__((destructor)) void on_unload() {
  // Runs at dlclose or process exit and reads the log path only then, so the variable has to stay
  // set until the library is gone.
  log_line("unload");
  if (g_live != nullptr) {
    if (!g_live->dictionaries.empty() || !g_live->synthesizers.empty() || !g_live->models.empty()) {
      log_line("unload kept dictionaries=%zu synthesizers=%zu models=%zu", g_live->dictionaries.size(),
               g_live->synthesizers.size(), g_live->models.size());
    }
    for (Model* m : g_live->models) delete m;
    for (Synth* s : g_live->synthesizers) delete s;
    for (Dict* d : g_live->dictionaries) delete d;
    delete g_live;
    g_live = nullptr;
  }
  // No exported function deletes the Ort, so it is freed here and not reported as kept.
  delete g_ort;
  g_ort = nullptr;
}

}  // namespace

EXPORT const char* voicevox_get_version() {
  log_line("voicevox_get_version");
  // The pointer leads into the environment or to a literal, so the caller must not free it.
  const char* v = std::getenv("TVRL_VVCORE_VERSION");
  return v != nullptr ? v : "0.16.2-standin";
}

EXPORT const char* voicevox_error_result_to_message(int32_t code) {
  log_line("voicevox_error_result_to_message code=%d", code);
  // Code 99 fails the range check and code 20 finds a null entry; both end in "unknown error".
  if (code >= 0 && code < kCodeCount && kMessages[code] != nullptr) return kMessages[code];
  return "unknown error";
}

EXPORT LoadOnnxruntimeOptions voicevox_make_default_load_onnxruntime_options() {
  log_line("voicevox_make_default_load_onnxruntime_options");
  return {"libvoicevox_onnxruntime.so"};
}

EXPORT int32_t voicevox_onnxruntime_load_once(LoadOnnxruntimeOptions options, const Ort** out) {
  const char* path = options.filename != nullptr ? options.filename : "(null)";
  log_line("voicevox_onnxruntime_load_once filename=%s", path);
  if (const int32_t code = injected(__func__)) return code;
  struct stat st{};
  // Only checks that a regular file exists at the path. On failure out is left unwritten.
  if (options.filename == nullptr || ::stat(options.filename, &st) != 0 || !S_ISREG(st.st_mode)) {
    return kOnnxruntimeLoad;
  }
  std::lock_guard<std::mutex> lock(g_mu);
  // A second call answers the same object with its first path, though the file it names must exist
  // too.
  if (g_ort == nullptr) g_ort = new Ort{path};
  *out = g_ort;
  log_line("voicevox_onnxruntime_load_once onnxruntime=%p", static_cast<const void*>(g_ort));
  return kOk;
}

EXPORT int32_t voicevox_open_jtalk_rc_new(const char* dir, Dict** out) {
  log_line("voicevox_open_jtalk_rc_new dir=%s", dir);
  if (const int32_t code = injected(__func__)) return code;
  struct stat st{};
  // An existing folder is enough; nothing in it is read.
  if (::stat(dir, &st) != 0 || !S_ISDIR(st.st_mode)) return kDictionary;
  *out = new Dict{dir};
  track(&Live::dictionaries, *out);
  log_line("voicevox_open_jtalk_rc_new dictionary=%p", static_cast<void*>(*out));
  return kOk;
}

EXPORT void voicevox_open_jtalk_rc_delete(Dict* dict) {
  log_line("voicevox_open_jtalk_rc_delete dictionary=%p", static_cast<void*>(dict));
  untrack(&Live::dictionaries, dict);
  delete dict;
}

EXPORT InitializeOptions voicevox_make_default_initialize_options() {
  log_line("voicevox_make_default_initialize_options");
  return {0, 0};
}

EXPORT int32_t voicevox_synthesizer_new(const Ort* ort, const Dict* dict,
                                        InitializeOptions options, Synth** out) {
  log_line("voicevox_synthesizer_new acceleration_mode=%d cpu_num_threads=%u",
           options.acceleration_mode, static_cast<unsigned>(options.cpu_num_threads));
  if (const int32_t code = injected(__func__)) return code;
  // The Ort must be the one from voicevox_onnxruntime_load_once; the dictionary is only checked
  // for null.
  if (ort == nullptr || ort != g_ort || dict == nullptr) return kBadObject;
  *out = new Synth;
  track(&Live::synthesizers, *out);
  log_line("voicevox_synthesizer_new synthesizer=%p", static_cast<void*>(*out));
  return kOk;
}

EXPORT void voicevox_synthesizer_delete(Synth* synth) {
  {
    // The inner block ends the busy mark before the delete, since Busy's destructor would
    // otherwise write to freed memory. Deleting during another call is still logged as an overlap.
    Busy busy(synth, __func__);
    log_line("voicevox_synthesizer_delete synthesizer=%p", static_cast<void*>(synth));
  }
  untrack(&Live::synthesizers, synth);
  delete synth;
}

EXPORT int32_t voicevox_voice_model_file_open(const char* path, Model** out) {
  log_line("voicevox_voice_model_file_open path=%s", path);
  if (const int32_t code = injected(__func__)) return code;
  std::ifstream in(path, std::ios::binary);
  if (!in) return kModelOpen;
  std::ostringstream text;
  text << in.rdbuf();
  *out = new Model{path, text.str()};
  track(&Live::models, *out);
  log_line("voicevox_voice_model_file_open model=%p", static_cast<void*>(*out));
  return kOk;
}

EXPORT void voicevox_voice_model_file_delete(Model* model) {
  // The path has to be read before the delete. The tests use it to tell which model was released.
  log_line("voicevox_voice_model_file_delete model=%p path=%s", static_cast<void*>(model),
           model != nullptr ? model->path.c_str() : "(null)");
  untrack(&Live::models, model);
  delete model;
}

EXPORT char* voicevox_voice_model_file_create_metas_json(const Model* model) {
  // Each call makes a new copy, which the caller gives back through voicevox_json_free. The model
  // must not be null.
  char* json = copy_text(model->metas);
  log_line("voicevox_voice_model_file_create_metas_json model=%p json=%p",
           static_cast<const void*>(model), static_cast<void*>(json));
  return json;
}

EXPORT int32_t voicevox_synthesizer_load_voice_model(Synth* synth, const Model* model,
                                                     LoadVoiceModelOptions options) {
  Busy busy(synth, __func__);
  log_line("voicevox_synthesizer_load_voice_model model=%p value=%u",
           static_cast<const void*>(model), options.value);
  if (const int32_t code = injected(__func__)) return code;
  if (synth == nullptr || model == nullptr) return kBadObject;
  // With exceptions switched off, bad JSON gives a discarded value, which is not an array.
  const auto metas = nlohmann::json::parse(model->metas, nullptr, false);
  if (!metas.is_array()) return kOk;  // malformed metas load nothing
  std::lock_guard<std::mutex> lock(synth->mu);
  for (const auto& speaker : metas) {
    if (!speaker.is_object() || !speaker.contains("styles") || !speaker["styles"].is_array()) {
      continue;
    }
    for (const auto& style : speaker["styles"]) {
      // Negative and fractional ids are skipped. The type key is not looked at, so singing styles
      // are registered as well and it is up to the caller to refuse them.
      if (style.is_object() && style.contains("id") && style["id"].is_number_unsigned()) {
        synth->styles.insert(style["id"].get<uint32_t>());
      }
    }
  }
  return kOk;
}

namespace {

// Shared by both query functions; the name passed in is the log prefix and the name that failure
// rules match. Checks run in a fixed order: injected failure, null synthesizer, unknown style,
// then the query. The const is cast away because busy and mu have to change.
int32_t audio_query(const char* function, const Synth* synth, const char* text, uint32_t style,
                    char** out) {
  Busy busy(const_cast<Synth*>(synth), function);
  log_line("%s style=%u text=%s", function, style, text);
  if (const int32_t code = injected(function)) return code;
  if (synth == nullptr) return kBadObject;
  {
    std::lock_guard<std::mutex> lock(const_cast<Synth*>(synth)->mu);
    if (synth->styles.count(style) == 0) return kStyleNotFound;
  }
  try {
    // getenv is called directly because an empty value is a valid answer here, unlike an unset
    // one. "(null)" reports success together with a null pointer.
    const char* fixed = std::getenv("TVRL_VVCORE_QUERY");
    if (fixed == nullptr) {
      *out = copy_text(make_query(text).dump());
    } else {
      *out = std::strcmp(fixed, "(null)") == 0 ? nullptr : copy_text(fixed);
    }
  } catch (...) {
    // Exceptions must not cross the C boundary. dump throws, for example, on text that is not
    // valid UTF-8.
    return kInvalidQuery;
  }
  log_line("%s json=%p", function, static_cast<void*>(*out));
  return kOk;
}

}  // namespace

EXPORT int32_t voicevox_synthesizer_create_audio_query(const Synth* synth, const char* text,
                                                       uint32_t style, char** out) {
  return audio_query(__func__, synth, text, style, out);
}

#ifndef TVRL_VVCORE_NO_KANA
EXPORT int32_t voicevox_synthesizer_create_audio_query_from_kana(const Synth* synth,
                                                                 const char* kana, uint32_t style,
                                                                 char** out) {
  return audio_query(__func__, synth, kana, style, out);
}
#endif

EXPORT SynthesisOptions voicevox_make_default_synthesis_options() {
  log_line("voicevox_make_default_synthesis_options");
  // An unset variable leaves upspeak on, as does any value but "0".
  return {env("TVRL_VVCORE_UPSPEAK") != "0"};
}

EXPORT int32_t voicevox_synthesizer_synthesis(const Synth* synth, const char* query,
                                              uint32_t style, SynthesisOptions options,
                                              uintptr_t* out_length, uint8_t** out_wav) {
  Busy busy(const_cast<Synth*>(synth), __func__);
  log_line("voicevox_synthesizer_synthesis style=%u upspeak=%d query=%s", style,
           options.interrogative_upspeak ? 1 : 0, query);
  if (const int32_t code = injected(__func__)) return code;
  if (synth == nullptr) return kBadObject;
  {
    std::lock_guard<std::mutex> lock(const_cast<Synth*>(synth)->mu);
    if (synth->styles.count(style) == 0) return kStyleNotFound;
  }
  std::string wav;
  try {
    const auto q = nlohmann::json::parse(query);
    std::vector<int16_t> samples;
    for (const auto& [count, spoken] : stretches(q, options.interrogative_upspeak)) {
      // One frame is 256 samples, as 24000 / 93.75 = 256, so a mora of 9 frames lasts 2304
      // samples.
      for (uint64_t i = 0; i < count * 256; ++i) {
        // Time follows the position in the whole output, so the tone's phase does not restart at
        // each mora.
        const double t = static_cast<double>(samples.size()) / 24000.0;
        const double v = spoken ? 0.3 * std::sin(2.0 * 3.14159265358979 * 440.0 * t) : 0.0;
        samples.push_back(static_cast<int16_t>(std::lround(v * 32767.0)));
      }
    }
    wav = make_wav(samples, env("TVRL_VVCORE_WAV"));
  } catch (...) {
    return kInvalidQuery;
  }
  // malloc(0) may return null, which the next line would take for a failure.
  auto* buffer = static_cast<uint8_t*>(std::malloc(wav.size() == 0 ? 1 : wav.size()));
  if (buffer == nullptr) return kInvalidQuery;
  std::memcpy(buffer, wav.data(), wav.size());
  *out_length = wav.size();
  *out_wav = buffer;
  log_line("voicevox_synthesizer_synthesis wav=%p bytes=%zu", static_cast<void*>(buffer),
           wav.size());
  return kOk;
}

EXPORT void voicevox_json_free(char* json) {
  log_line("voicevox_json_free json=%p", static_cast<void*>(json));
  std::free(json);
}

EXPORT void voicevox_wav_free(uint8_t* wav) {
  log_line("voicevox_wav_free wav=%p", static_cast<void*>(wav));
  std::free(wav);
}
