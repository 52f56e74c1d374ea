/*
 * Parses audio query JSON, writes it back with sorted keys and works out the mora timings. A query
 * holds a plain nlohmann::json value that set changes and to_json dumps; read_view parses that
 * dump again into typed fields, which mora_timings turns into frame counts. Positions are summed
 * as whole frames and converted to seconds only when an entry is written, so rounding errors do
 * not build up and each entry starts exactly where the previous one ended.
 */
#include "tvrl_voicevox/query.hpp"

#include <cmath>
#include <cstdint>
#include <limits>

namespace tvrl_voicevox {
namespace {

namespace json = tvrl_base::json;
using tvrl_base::err;

// Rebuilds the value level by level, because nlohmann::json keeps object members in a map ordered
// by key; array order is kept.
nlohmann::json sorted(const json::Json& v) {
  if (v.is_object()) {
    nlohmann::json out = nlohmann::json::object();
    for (const auto& [key, value] : v.items()) out[key] = sorted(value);
    return out;
  }
  if (v.is_array()) {
    nlohmann::json out = nlohmann::json::array();
    for (const auto& value : v) out.push_back(sorted(value));
    return out;
  }
  switch (v.type()) {
    case json::Json::value_t::null: return nullptr;
    case json::Json::value_t::boolean: return v.get<bool>();
    case json::Json::value_t::string: return v.get<std::string>();
    // Integers keep their own types, since going through double would lose digits above 2^53.
    case json::Json::value_t::number_integer: return v.get<std::int64_t>();
    case json::Json::value_t::number_unsigned: return v.get<std::uint64_t>();
    case json::Json::value_t::number_float: return v.get<double>();
    default: return nullptr;
  }
}

// Takes integers as well as floats, so 1 and 1.0 read the same, while a string holding a number is
// a type error.
tvrl_base::Result<float, json::JsonError> f32(const json::Record& rec, std::string_view key) {
  const json::Json* v = rec.find(key);
  if (v == nullptr) return err(rec.missing(key));
  if (!v->is_number()) return err(rec.invalid_type(key, "f32"));
  return static_cast<float>(v->get<double>());
}

tvrl_base::Result<QMora, json::JsonError> read_mora(const json::Document& doc,
                                                    const std::string& pointer) {
  auto rec = json::Record::open(doc, pointer, {}, false, "struct QMora");
  if (!rec) return err(std::move(rec).error());
  QMora m;
  auto text = rec->string("text");
  if (!text) return err(std::move(text).error());
  m.text = std::move(*text);
  if (rec->has("consonant_length")) {
    auto c = f32(*rec, "consonant_length");
    if (!c) return err(std::move(c).error());
    m.consonant_length = *c;
  }
  auto vowel = f32(*rec, "vowel_length");
  if (!vowel) return err(std::move(vowel).error());
  m.vowel_length = *vowel;
  auto pitch = f32(*rec, "pitch");
  if (!pitch) return err(std::move(pitch).error());
  m.pitch = *pitch;
  return m;
}

tvrl_base::Result<QPhrase, json::JsonError> read_phrase(const json::Document& doc,
                                                        const std::string& pointer) {
  auto rec = json::Record::open(doc, pointer, {}, false, "struct QPhrase");
  if (!rec) return err(std::move(rec).error());
  QPhrase p;
  const json::Json* moras = rec->find("moras");
  if (moras == nullptr) return err(rec->missing("moras"));
  if (!moras->is_array()) return err(rec->invalid_type("moras", "a sequence"));
  for (std::size_t i = 0; i < moras->size(); ++i) {
    // The element's pointer extends that of its phrase, so an error deep in the query can still
    // name its exact place.
    auto m = read_mora(doc, json::child(rec->pointer_of("moras"), i));
    if (!m) return err(std::move(m).error());
    p.moras.push_back(std::move(*m));
  }
  if (rec->has("pause_mora")) {
    auto m = read_mora(doc, rec->pointer_of("pause_mora"));
    if (!m) return err(std::move(m).error());
    p.pause_mora = std::move(*m);
  }
  if (rec->has("is_interrogative")) {
    auto b = rec->boolean("is_interrogative");
    if (!b) return err(std::move(b).error());
    p.is_interrogative = *b;
  }
  return p;
}

// A rounded float count as an unsigned integer: NaN and negatives 0, huge values the maximum.
std::uint64_t to_count(float v) {
  // Comparisons with NaN are false, so the negated form sends NaN down this path together with
  // zero and negatives; v < 0 would let it reach the cast, which is undefined for NaN.
  if (!(v > 0.0f)) return 0;
  // The literal is 2^64, the first float above the range; casting it or infinity would be
  // undefined.
  if (v >= 18446744073709551616.0f) return std::numeric_limits<std::uint64_t>::max();
  return static_cast<std::uint64_t>(v);
}

// Unsigned addition wraps, so a sum below an operand means overflow. Staying at the maximum keeps
// positions from jumping backwards.
std::uint64_t add(std::uint64_t a, std::uint64_t b) {
  const std::uint64_t s = a + b;
  return s < a ? std::numeric_limits<std::uint64_t>::max() : s;
}

// R(R(x * 93.75) / speed), in float, ties to even.
std::uint64_t frames(float seconds, float speed) {
  const float at_one = std::nearbyint(seconds * kFramesPerSecond);
  return to_count(std::nearbyint(at_one / speed));
}

// Seconds at frame position n: n * 256 / 24000 from the integer n * 256.
double seconds(std::uint64_t n) {
  const std::uint64_t max = std::numeric_limits<std::uint64_t>::max();
  // Comparing with max / 256 first keeps the product from wrapping. For example, 9 frames are 2304
  // samples, or 0.096 s.
  const std::uint64_t samples = n > max / 256 ? max : n * 256;
  return static_cast<double>(samples) / 24000.0;
}

}  // namespace

tvrl_base::Result<AudioQuery, json::JsonError> AudioQuery::parse(std::string_view text) {
  json::ParseOptions options;
  options.last_key_wins = [](std::string_view) { return true; };
  auto doc = json::parse(text, options);
  if (!doc) return err(std::move(doc).error());
  return AudioQuery(sorted(doc->value));
}

void AudioQuery::set(std::string_view key, float v) {
  if (!value_.is_object()) return;
  // Widening is exact, so f32 later narrows the number back to the same float; 1.1f is therefore
  // written as 1.100000023841858.
  value_[std::string(key)] = static_cast<double>(v);
}

std::string AudioQuery::to_json() const {
  try {
    // Invalid UTF-8 in a string comes out as U+FFFD; the default strict handler would throw, and
    // the whole query would end as the null below.
    return value_.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  } catch (...) {
    return "null";
  }
}

tvrl_base::Result<QView, json::JsonError> read_view(const AudioQuery& query) {
  // Read from the written text, so messages can name line and column.
  auto doc = json::parse(query.to_json());
  if (!doc) return err(std::move(doc).error());
  auto rec = json::Record::open(*doc, "", {}, false, "struct QView");
  if (!rec) return err(std::move(rec).error());
  QView view;
  const json::Json* phrases = rec->find("accent_phrases");
  if (phrases == nullptr) return err(rec->missing("accent_phrases"));
  if (!phrases->is_array()) return err(rec->invalid_type("accent_phrases", "a sequence"));
  for (std::size_t i = 0; i < phrases->size(); ++i) {
    auto p = read_phrase(*doc, json::child("/accent_phrases", i));
    if (!p) return err(std::move(p).error());
    view.accent_phrases.push_back(std::move(*p));
  }
  struct Number {
    const char* key;
    float* out;
  };
  const Number numbers[] = {{"speedScale", &view.speed_scale},
                            {"prePhonemeLength", &view.pre_phoneme_length},
                            {"postPhonemeLength", &view.post_phoneme_length}};
  // The table order decides which error is reported when several of these fields are bad.
  for (const Number& n : numbers) {
    auto v = f32(*rec, n.key);
    if (!v) return err(std::move(v).error());
    *n.out = *v;
  }
  return view;
}

tvrl_base::Result<std::vector<MoraTiming>, Error> mora_timings(const AudioQuery& query,
                                                               bool upspeak) {
  auto read = read_view(query);
  if (!read) return err(Error::input("audio query: " + read.error().message));
  const QView& q = *read;
  const float speed = q.speed_scale;
  // The extra length is already in whole frames, so it is rounded only after the division: at
  // speed 1.5, 14 frames become 9.33 and then 9.
  const std::uint64_t up = to_count(std::nearbyint(kUpspeakFrames / speed));

  std::vector<MoraTiming> out;
  // n is the running position in frames. A lead of 0.1 s at speed 1 makes it 9, so the first mora
  // starts at 0.096 s, not 0.1.
  std::uint64_t n = frames(q.pre_phoneme_length, speed);
  out.push_back({"", 0.0, seconds(n), true});
  for (const QPhrase& phrase : q.accent_phrases) {
    for (std::size_t i = 0; i < phrase.moras.size(); ++i) {
      const QMora& m = phrase.moras[i];
      // Consonant and vowel are rounded separately: at speed 1, two lengths of 0.05 s give 5 + 5 =
      // 10 frames, while their sum of 0.1 s would give 9.
      std::uint64_t d = m.consonant_length ? frames(*m.consonant_length, speed) : 0;
      d = add(d, frames(m.vowel_length, speed));
      const bool last = i + 1 == phrase.moras.size();
      // The extra frames lengthen the last entry of moras, not the pause mora, and push everything
      // after it back by the same count.
      if (upspeak && phrase.is_interrogative && last && m.pitch != 0.0f) d = add(d, up);
      const std::uint64_t end = add(n, d);
      out.push_back({m.text, seconds(n), seconds(end), false});
      n = end;
    }
    if (phrase.pause_mora) {
      const QMora& p = *phrase.pause_mora;
      std::uint64_t d = p.consonant_length ? frames(*p.consonant_length, speed) : 0;
      d = add(d, frames(p.vowel_length, speed));
      const std::uint64_t end = add(n, d);
      out.push_back({p.text, seconds(n), seconds(end), true});
      n = end;
    }
  }
  // Written even when there are no phrases, so a successful result has at least two entries,
  // either of which may have zero length.
  out.push_back({"", seconds(n), seconds(add(n, frames(q.post_phoneme_length, speed))), true});
  return out;
}

}  // namespace tvrl_voicevox
