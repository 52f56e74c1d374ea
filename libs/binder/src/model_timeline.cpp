/*
 * Converts Timeline records to JSON and back, with strict checks on the way in. Writing goes
 * through a set of to_json overloads that build an ordered tree from the leaf records up to
 * Timeline::to_json_value. Reading goes through Reader, where record walks an object's keys and a
 * get overload chosen by the target's C++ type reads the value, recursing into nested records. An
 * empty Fail means success, and the first message found stops the read and becomes the
 * TimelineError. A field therefore lives in several places that must change together: the writer,
 * the reader's name lists and the reader's key comparison.
 */
#include "tvrl_binder/model_timeline.hpp"

#include <functional>
#include <initializer_list>
#include <limits>

#include "tvrl_base/json.hpp"

namespace tvrl_binder::model {

// ---- writing ----

namespace {

using OJson = nlohmann::ordered_json;

// Enums are written by wire name rather than by number, so reordering the enumerators does not
// change the output. get_enum does the reverse through from_wire.
template <class E>
OJson wire_json(E e) {
  return OJson(std::string(wire_name(e)));
}

// Keys come out in the order they are assigned, because ordered_json keeps insertion order. Moving
// a line here changes the text produced, and with it any byte comparison of that text.
OJson to_json(const TimelineTransition& t) {
  OJson j = OJson::object();
  j["effect"] = wire_json(t.effect);
  // An unset param leaves the key out instead of writing null. The reader takes both forms as
  // unset, so a null that is read in disappears when the record is written again.
  if (t.param) j["param"] = wire_json(*t.param);
  j["duration_ms"] = t.duration_ms;
  j["before_ms"] = t.before_ms;
  j["after_ms"] = t.after_ms;
  return j;
}

// silence_trimmed has three states: true, false and not recorded. The last is expressed by leaving
// out the key, so testing the optional and testing its value are different things here.
OJson to_json(const AudioInfo& a) {
  OJson j = OJson::object();
  j["file"] = a.file;
  j["duration_ms"] = a.duration_ms;
  j["timing_confidence"] = wire_json(a.timing_confidence);
  if (a.silence_trimmed) j["silence_trimmed"] = *a.silence_trimmed;
  return j;
}

// shifted is tested for presence, not for truth: a stored false is still written, and an unset
// value gives no key.
OJson to_json(const FrameEvent& e) {
  OJson j = OJson::object();
  j["action_index"] = e.action_index;
  j["type"] = wire_json(e.type);
  j["start_frame"] = e.start_frame;
  j["end_frame"] = e.end_frame;
  j["track"] = e.track;
  j["group"] = e.group;
  j["resolved_from"] = wire_json(e.resolved_from);
  if (e.shifted) j["shifted"] = *e.shifted;
  return j;
}

OJson to_json(const Word& w) {
  OJson j = OJson::object();
  j["text"] = w.text;
  j["start_ms"] = w.start_ms;
  j["end_ms"] = w.end_ms;
  return j;
}

// The word list is written even when empty, as [], because the reader lists words among the
// required keys of a sentence.
OJson to_json(const Sentence& s) {
  OJson j = OJson::object();
  j["start_ms"] = s.start_ms;
  j["end_ms"] = s.end_ms;
  j["text"] = s.text;
  OJson words = OJson::array();
  for (const auto& w : s.words) words.push_back(to_json(w));
  j["words"] = std::move(words);
  return j;
}

// Lines are required and appear even as an empty array, while emphasis is optional. An emphasis
// list that is set but empty is written as [], which keeps it distinct from an unset one.
OJson to_json(const Cue& c) {
  OJson j = OJson::object();
  j["start_ms"] = c.start_ms;
  j["end_ms"] = c.end_ms;
  OJson lines = OJson::array();
  for (const auto& l : c.lines) lines.push_back(l);
  j["lines"] = std::move(lines);
  if (c.emphasis) {
    OJson pairs = OJson::array();
    // Each pair becomes a two-element array, the exact length that the EmphasisPair reader
    // accepts.
    for (const auto& p : *c.emphasis) pairs.push_back(OJson::array({p[0], p[1]}));
    j["emphasis"] = std::move(pairs);
  }
  return j;
}

// The cues are written whatever the value of enabled, so switching subtitles off does not drop
// their content from the JSON.
OJson to_json(const Subtitles& s) {
  OJson j = OJson::object();
  j["enabled"] = s.enabled;
  j["mode"] = wire_json(s.mode);
  OJson cues = OJson::array();
  for (const auto& c : s.cues) cues.push_back(to_json(c));
  j["cues"] = std::move(cues);
  return j;
}

// Hashes and revisions are copied as stored; nothing is computed from the timeline here, so the
// caller must have filled them in before writing.
OJson to_json(const TimelineInputs& in) {
  OJson j = OJson::object();
  j["story_hash"] = in.story_hash;
  j["speech_hash"] = in.speech_hash;
  j["speech_confidence"] = wire_json(in.speech_confidence);
  j["storyboard_hash"] = in.storyboard_hash;
  j["audio_hash"] = in.audio_hash;
  j["tts_engine"] = wire_json(in.tts_engine);
  j["engine_version"] = in.engine_version;
  j["synthesis_revision"] = in.synthesis_revision;
  j["timeline_revision"] = in.timeline_revision;
  return j;
}

}  // namespace

// Builds the tree that both text forms share. The assignment order below fixes the top-level key
// order, and the nested records add their own keys through the to_json overloads above.
nlohmann::ordered_json Timeline::to_json_value() const {
  OJson j = OJson::object();
  j["schema_version"] = schema_version;
  j["slide_index"] = slide_index;
  j["fps"] = fps;
  j["duration_ms"] = duration_ms;
  j["duration_frames"] = duration_frames;
  j["lead_in_ms"] = lead_in_ms;
  j["tail_ms"] = tail_ms;
  // The only optional top-level key. The reader's required list leaves it out to match, so a
  // timeline without a transition can be read back.
  if (transition) j["transition"] = to_json(*transition);
  j["audio"] = to_json(audio);
  OJson ev = OJson::array();
  for (const auto& e : events) ev.push_back(to_json(e));
  j["events"] = std::move(ev);
  OJson sp = OJson::array();
  for (const auto& s : speech) sp.push_back(to_json(s));
  j["speech"] = std::move(sp);
  j["subtitles"] = to_json(subtitles);
  j["inputs"] = to_json(inputs);
  return j;
}

// Differs from the compact form in the final formatting call alone; both start from to_json_value,
// so keys and values agree.
std::string Timeline::to_json_pretty() const { return tvrl_base::json::pretty(to_json_value()); }

std::string Timeline::to_json_compact() const { return tvrl_base::json::compact(to_json_value()); }

// ---- reading ----

namespace {

using Fail = std::optional<std::string>;
using Names = std::initializer_list<std::string_view>;

// Words the expected names by count: one gives `a`, two give `a` or `b`, and three give "one of
// `a`, `b`, `c`". The post-increment in the loop skips the separator before the first name.
std::string name_list(Names names) {
  std::string out = names.size() > 2 ? "one of " : "";
  std::size_t i = 0;
  for (std::string_view n : names) {
    if (i++ > 0) out += names.size() == 2 ? " or " : ", ";
    out += '`';
    out += n;
    out += '`';
  }
  return out;
}

// Same wording as name_list, but taken from the enum's wire table, so a name added to that table
// shows up in the error text without a change here.
template <class E>
std::string enum_names() {
  const auto& w = EnumNames<E>::wire;
  std::string out = w.size() > 2 ? "one of " : "";
  for (std::size_t i = 0; i < w.size(); ++i) {
    if (i > 0) out += w.size() == 2 ? " or " : ", ";
    out += '`';
    out += w[i];
    out += '`';
  }
  return out;
}

// Names a JSON value for an error message. Scalars show their content, such as integer `7`, while
// containers give just their kind, which keeps a large object out of the message.
template <class J>
std::string describe(const J& v) {
  switch (v.type()) {
    case J::value_t::null: return "null";
    case J::value_t::boolean: return v.template get<bool>() ? "boolean `true`" : "boolean `false`";
    case J::value_t::string:
      // The replace handler matters because dump throws on invalid UTF-8 by default; with it, a
      // badly encoded string still yields a message instead of an exception.
      return "string " + v.dump(-1, ' ', false, J::error_handler_t::replace);
    case J::value_t::number_integer:
    case J::value_t::number_unsigned: return "integer `" + v.dump() + "`";
    case J::value_t::number_float: return "floating point `" + v.dump() + "`";
    case J::value_t::object: return "map";
    case J::value_t::array: return "sequence";
    default: return "value";
  }
}

// Reads timeline records from a parsed JSON value. With a document (reading
// from text) messages end with the place of the offending value.
template <class J>
class Reader {
 public:
  // The document is borrowed, not owned, so it must outlive the reader. Null means the value did
  // not come from text and messages carry no place.
  explicit Reader(const tvrl_base::json::Document* doc) : doc_(doc) {}

  // Starts at the empty JSON pointer, which denotes the root. The first list names the accepted
  // keys for error text and the second the mandatory ones; transition is in the first alone.
  Fail timeline(const J& v, Timeline& t) {
    return record(v, "", "Timeline",
                  {"schema_version", "slide_index", "fps", "duration_ms", "duration_frames",
                   "lead_in_ms", "tail_ms", "transition", "audio", "events", "speech",
                   "subtitles", "inputs"},
                  {"schema_version", "slide_index", "fps", "duration_ms", "duration_frames",
                   "lead_in_ms", "tail_ms", "audio", "events", "speech", "subtitles", "inputs"},
                  [&](const std::string& k, const J& x, const std::string& p) -> std::optional<Fail> {
                    // The result has two layers. An outer nullopt says the key is unknown, while a
                    // get result, even an empty one, is wrapped and says the key was recognised.
                    // Returning a bare nullopt for a successful read would be reported as an
                    // unknown field.
                    if (k == "schema_version") return get(x, p, t.schema_version);
                    if (k == "slide_index") return get(x, p, t.slide_index);
                    if (k == "fps") return get(x, p, t.fps);
                    if (k == "duration_ms") return get(x, p, t.duration_ms);
                    if (k == "duration_frames") return get(x, p, t.duration_frames);
                    if (k == "lead_in_ms") return get(x, p, t.lead_in_ms);
                    if (k == "tail_ms") return get(x, p, t.tail_ms);
                    if (k == "transition") return get(x, p, t.transition);
                    if (k == "audio") return get(x, p, t.audio);
                    if (k == "events") return get(x, p, t.events);
                    if (k == "speech") return get(x, p, t.speech);
                    if (k == "subtitles") return get(x, p, t.subtitles);
                    if (k == "inputs") return get(x, p, t.inputs);
                    return std::nullopt;
                  });
  }

  // Entry point for a bare sentence list outside a timeline; the vector overload of get does the
  // work, with the list itself as the root.
  Fail sentences(const J& v, std::vector<Sentence>& out) { return get(v, "", out); }

 private:
  using FieldFn = std::function<std::optional<Fail>(const std::string&, const J&, const std::string&)>;

  // Adds the position text when there is a document to look it up in; otherwise the message passes
  // through unchanged.
  std::string at(std::string message, const std::string& pointer) const {
    return doc_ ? message + doc_->where(pointer) : message;
  }

  Fail invalid_type(const J& v, const std::string& p, std::string_view expected) const {
    return at("invalid type: " + describe(v) + ", expected " + std::string(expected), p);
  }

  // Shared walk for the record types. Keys are visited in the container's order and the first bad
  // one ends the read, so an unknown key or a bad value is reported ahead of a missing field. The
  // fields list feeds the message, but acceptance is decided by the callback, so the two must name
  // the same keys.
  Fail record(const J& v, const std::string& p, std::string_view name, Names fields,
              Names required, const FieldFn& field) {
    if (!v.is_object()) return invalid_type(v, p, "struct " + std::string(name));
    for (auto it = v.begin(); it != v.end(); ++it) {
      const std::string key = it.key();
      const std::string child = tvrl_base::json::child(p, key);
      // Reading happens inside this call, writing straight into the target record. A later failure
      // leaves that record partly filled, so callers must discard it on error.
      std::optional<Fail> r = field(key, it.value(), child);
      if (!r) return at("unknown field `" + key + "`, expected " + name_list(fields), child);
      if (*r) return *r;
    }
    // Runs after the loop, so presence is all that is left to test. A missing key is located at
    // the enclosing object, since it has no place of its own.
    for (std::string_view req : required) {
      if (!v.contains(std::string(req))) return at("missing field `" + std::string(req) + "`", p);
    }
    return {};
  }

  Fail get(const J& v, const std::string& p, std::string& out) {
    if (!v.is_string()) return invalid_type(v, p, "a string");
    out = v.template get<std::string>();
    return {};
  }

  Fail get(const J& v, const std::string& p, bool& out) {
    if (!v.is_boolean()) return invalid_type(v, p, "a boolean");
    out = v.template get<bool>();
    return {};
  }

  // Accepts whole numbers from 0 to 4294967295; 4294967296 and -1 give "invalid value". A float
  // such as 30.0 is refused as a wrong type, even though it has no fraction.
  Fail get(const J& v, const std::string& p, std::uint32_t& out) {
    constexpr std::uint64_t kMax = std::numeric_limits<std::uint32_t>::max();
    if (v.is_number_unsigned()) {
      const auto u = v.template get<std::uint64_t>();
      if (u > kMax) return at("invalid value: " + describe(v) + ", expected u32", p);
      out = static_cast<std::uint32_t>(u);
      return {};
    }
    // Reached by numbers held as signed, which a tree built in C++ from plain ints contains even
    // when they are positive. Without this branch a valid 30 stored that way would be refused.
    if (v.is_number_integer()) {
      const auto i = v.template get<std::int64_t>();
      if (i < 0 || static_cast<std::uint64_t>(i) > kMax) {
        return at("invalid value: " + describe(v) + ", expected u32", p);
      }
      out = static_cast<std::uint32_t>(i);
      return {};
    }
    return invalid_type(v, p, "u32");
  }

  // Takes an enum either as a string or as a map with one key and a null value, so "high" and
  // {"high": null} read the same. The target is assigned after the checks pass and stays untouched
  // on failure.
  template <class E>
  Fail get_enum(const J& v, const std::string& p, E& out) {
    std::string name;
    const J* unit = nullptr;
    if (v.is_string()) {
      name = v.template get<std::string>();
    } else if (v.is_object()) {
      // Covers the empty map as well as one with several keys; the begin() calls below rely on
      // there being exactly one entry.
      if (v.size() != 1) return at("invalid value: map, expected map with a single key", p);
      name = v.begin().key();
      unit = &v.begin().value();
    } else if (doc_) {
      // The wording depends on the source: for text, a number in place of an enum gives "expected
      // value" plus its place, while a ready-made tree gives the type found.
      return at("expected value", p);
    } else {
      return invalid_type(v, p, "string or map");
    }
    const auto e = from_wire<E>(name);
    if (!e) return at("unknown variant `" + name + "`, expected " + enum_names<E>(), p);
    // The name is checked before the payload, so {"bogus": 1} is reported as an unknown variant
    // and a known name with a non-null payload as an invalid type.
    if (unit && !unit->is_null()) return invalid_type(*unit, p, "unit variant");
    out = *e;
    return {};
  }

  // These forwarders put the enums into the get overload set, which lets the record callbacks and
  // the optional template call get without knowing the kind of type. A new enum field needs its
  // own line here.
  Fail get(const J& v, const std::string& p, TransitionEffect& o) { return get_enum(v, p, o); }
  Fail get(const J& v, const std::string& p, TransitionParam& o) { return get_enum(v, p, o); }
  Fail get(const J& v, const std::string& p, Confidence& o) { return get_enum(v, p, o); }
  Fail get(const J& v, const std::string& p, ActionType& o) { return get_enum(v, p, o); }
  Fail get(const J& v, const std::string& p, ResolvedFrom& o) { return get_enum(v, p, o); }
  Fail get(const J& v, const std::string& p, SubtitleMode& o) { return get_enum(v, p, o); }
  Fail get(const J& v, const std::string& p, TtsEngine& o) { return get_enum(v, p, o); }

  // Reads elements before judging the length, so a wrong type in the first element is reported
  // ahead of a wrong count. One element gives "invalid length 1", and an empty array gives
  // "invalid length 0".
  Fail get(const J& v, const std::string& p, EmphasisPair& out) {
    if (!v.is_array()) return invalid_type(v, p, "an array of length 2");
    for (std::size_t i = 0; i < 2; ++i) {
      if (i >= v.size()) {
        return at("invalid length " + std::to_string(v.size()) + ", expected an array of length 2",
                  p);
      }
      if (Fail f = get(v[i], tvrl_base::json::child(p, i), out[i])) return f;
    }
    // Surplus elements are found after the first two have been read. With a document the message
    // points at index 2, the first extra one; without a document it gives the total length
    // instead.
    if (v.size() > 2) {
      if (doc_) return at("trailing characters", tvrl_base::json::child(p, std::size_t{2}));
      return "invalid length " + std::to_string(v.size()) + ", expected fewer elements in array";
    }
    return {};
  }

  // Replaces the previous content of the target. An empty array is valid and yields an empty
  // vector; a failure leaves the items read so far, and its message is located by the index of the
  // bad element.
  template <class T>
  Fail get(const J& v, const std::string& p, std::vector<T>& out) {
    if (!v.is_array()) return invalid_type(v, p, "a sequence");
    out.clear();
    for (std::size_t i = 0; i < v.size(); ++i) {
      T item{};
      if (Fail f = get(v[i], tvrl_base::json::child(p, i), item)) return f;
      out.push_back(std::move(item));
    }
    return {};
  }

  // An explicit null clears the target and counts as unset. Anything else goes to the overload for
  // the inner type, so errors read as they would for a plain field.
  template <class T>
  Fail get(const J& v, const std::string& p, std::optional<T>& out) {
    if (v.is_null()) {
      out.reset();
      return {};
    }
    T item{};
    if (Fail f = get(v, p, item)) return f;
    out = std::move(item);
    return {};
  }

  // param can be absent or null, but an unrecognised name in it still fails the whole read.
  // Whether param suits the effect is not tested here.
  Fail get(const J& v, const std::string& p, TimelineTransition& t) {
    return record(v, p, "TimelineTransition",
                  {"effect", "param", "duration_ms", "before_ms", "after_ms"},
                  {"effect", "duration_ms", "before_ms", "after_ms"},
                  [&](const std::string& k, const J& x, const std::string& c) -> std::optional<Fail> {
                    if (k == "effect") return get(x, c, t.effect);
                    if (k == "param") return get(x, c, t.param);
                    if (k == "duration_ms") return get(x, c, t.duration_ms);
                    if (k == "before_ms") return get(x, c, t.before_ms);
                    if (k == "after_ms") return get(x, c, t.after_ms);
                    return std::nullopt;
                  });
  }

  // silence_trimmed is accepted but not required, matching the writer, which leaves it out when
  // unset.
  Fail get(const J& v, const std::string& p, AudioInfo& a) {
    return record(v, p, "AudioInfo", {"file", "duration_ms", "timing_confidence", "silence_trimmed"},
                  {"file", "duration_ms", "timing_confidence"},
                  [&](const std::string& k, const J& x, const std::string& c) -> std::optional<Fail> {
                    if (k == "file") return get(x, c, a.file);
                    if (k == "duration_ms") return get(x, c, a.duration_ms);
                    if (k == "timing_confidence") return get(x, c, a.timing_confidence);
                    if (k == "silence_trimmed") return get(x, c, a.silence_trimmed);
                    return std::nullopt;
                  });
  }

  // shifted is the one key missing from the required list. Frame numbers are stored as read,
  // without comparing start_frame to end_frame, so callers needing an order must test it
  // themselves.
  Fail get(const J& v, const std::string& p, FrameEvent& e) {
    return record(v, p, "FrameEvent",
                  {"action_index", "type", "start_frame", "end_frame", "track", "group",
                   "resolved_from", "shifted"},
                  {"action_index", "type", "start_frame", "end_frame", "track", "group",
                   "resolved_from"},
                  [&](const std::string& k, const J& x, const std::string& c) -> std::optional<Fail> {
                    if (k == "action_index") return get(x, c, e.action_index);
                    if (k == "type") return get(x, c, e.type);
                    if (k == "start_frame") return get(x, c, e.start_frame);
                    if (k == "end_frame") return get(x, c, e.end_frame);
                    if (k == "track") return get(x, c, e.track);
                    if (k == "group") return get(x, c, e.group);
                    if (k == "resolved_from") return get(x, c, e.resolved_from);
                    if (k == "shifted") return get(x, c, e.shifted);
                    return std::nullopt;
                  });
  }

  Fail get(const J& v, const std::string& p, Word& w) {
    return record(v, p, "Word", {"text", "start_ms", "end_ms"}, {"text", "start_ms", "end_ms"},
                  [&](const std::string& k, const J& x, const std::string& c) -> std::optional<Fail> {
                    if (k == "text") return get(x, c, w.text);
                    if (k == "start_ms") return get(x, c, w.start_ms);
                    if (k == "end_ms") return get(x, c, w.end_ms);
                    return std::nullopt;
                  });
  }

  // words recurses through the vector template into the Word overload, so an error inside a word
  // carries a pointer such as /speech/0/words/2/start_ms when the read started at a timeline.
  Fail get(const J& v, const std::string& p, Sentence& s) {
    return record(v, p, "Sentence", {"start_ms", "end_ms", "text", "words"},
                  {"start_ms", "end_ms", "text", "words"},
                  [&](const std::string& k, const J& x, const std::string& c) -> std::optional<Fail> {
                    if (k == "start_ms") return get(x, c, s.start_ms);
                    if (k == "end_ms") return get(x, c, s.end_ms);
                    if (k == "text") return get(x, c, s.text);
                    if (k == "words") return get(x, c, s.words);
                    return std::nullopt;
                  });
  }

  // emphasis passes through the optional template first, so leaving it out and giving null both
  // end as unset, while [] ends as a set but empty list.
  Fail get(const J& v, const std::string& p, Cue& cue) {
    return record(v, p, "Cue", {"start_ms", "end_ms", "lines", "emphasis"},
                  {"start_ms", "end_ms", "lines"},
                  [&](const std::string& k, const J& x, const std::string& c) -> std::optional<Fail> {
                    if (k == "start_ms") return get(x, c, cue.start_ms);
                    if (k == "end_ms") return get(x, c, cue.end_ms);
                    if (k == "lines") return get(x, c, cue.lines);
                    if (k == "emphasis") return get(x, c, cue.emphasis);
                    return std::nullopt;
                  });
  }

  // The three keys are mandatory even when enabled is false; a disabled block still needs a mode
  // and a cues array.
  Fail get(const J& v, const std::string& p, Subtitles& s) {
    return record(v, p, "Subtitles", {"enabled", "mode", "cues"}, {"enabled", "mode", "cues"},
                  [&](const std::string& k, const J& x, const std::string& c) -> std::optional<Fail> {
                    if (k == "enabled") return get(x, c, s.enabled);
                    if (k == "mode") return get(x, c, s.mode);
                    if (k == "cues") return get(x, c, s.cues);
                    return std::nullopt;
                  });
  }

  // Both lists are the same because no key here is optional. The hashes are checked for being
  // present and of the right type, not compared with any content.
  Fail get(const J& v, const std::string& p, TimelineInputs& in) {
    return record(v, p, "TimelineInputs",
                  {"story_hash", "speech_hash", "speech_confidence", "storyboard_hash",
                   "audio_hash", "tts_engine", "engine_version", "synthesis_revision",
                   "timeline_revision"},
                  {"story_hash", "speech_hash", "speech_confidence", "storyboard_hash",
                   "audio_hash", "tts_engine", "engine_version", "synthesis_revision",
                   "timeline_revision"},
                  [&](const std::string& k, const J& x, const std::string& c) -> std::optional<Fail> {
                    if (k == "story_hash") return get(x, c, in.story_hash);
                    if (k == "speech_hash") return get(x, c, in.speech_hash);
                    if (k == "speech_confidence") return get(x, c, in.speech_confidence);
                    if (k == "storyboard_hash") return get(x, c, in.storyboard_hash);
                    if (k == "audio_hash") return get(x, c, in.audio_hash);
                    if (k == "tts_engine") return get(x, c, in.tts_engine);
                    if (k == "engine_version") return get(x, c, in.engine_version);
                    if (k == "synthesis_revision") return get(x, c, in.synthesis_revision);
                    if (k == "timeline_revision") return get(x, c, in.timeline_revision);
                    return std::nullopt;
                  });
  }

  // Besides supplying positions, a null value here switches some wording in get_enum and the
  // EmphasisPair overload.
  const tvrl_base::json::Document* doc_;
};

// Fills a local Timeline and returns it on success alone, so the partly filled record of a failed
// read never reaches the caller.
template <class J>
tvrl_base::Result<Timeline, TimelineError> read_with(const J& value,
                                                     const tvrl_base::json::Document* doc) {
  Timeline t;
  if (Fail f = Reader<J>(doc).timeline(value, t)) return tvrl_base::err(TimelineError{*f});
  return t;
}

// The JSON reader reports text after the value as "parse error at line L,
// column C: ... expected end of input"; name it as the record reader does.
std::string text_error(const std::string& message) {
  constexpr std::string_view kPrefix = "parse error";
  const std::size_t colon = message.find(':');
  if (!message.starts_with(kPrefix) || colon == std::string::npos ||
      message.find("expected end of input") == std::string::npos) {
    return message;
  }
  // The slice keeps its leading space, which is why the return below can join the two parts
  // without adding one. The prefix contains no colon, so the length cannot go negative.
  std::string place = message.substr(kPrefix.size(), colon - kPrefix.size());
  const std::size_t comma = place.find(", column");
  if (comma != std::string::npos) place.erase(comma, 1);
  return "trailing characters" + place;
}

// Passes a null document, so sentence errors describe the problem without saying where it is.
template <class J>
tvrl_base::Result<std::vector<Sentence>, TimelineError> read_sentences_with(const J& value) {
  std::vector<Sentence> out;
  if (Fail f = Reader<J>(nullptr).sentences(value, out)) return tvrl_base::err(TimelineError{*f});
  return out;
}

}  // namespace

// Plain json keeps object keys sorted, whereas ordered_json keeps insertion order. With several
// mistakes in one object, the two overloads may therefore report different ones first.
tvrl_base::Result<std::vector<Sentence>, TimelineError> read_sentences_value(const nlohmann::json& value) {
  return read_sentences_with(value);
}

tvrl_base::Result<std::vector<Sentence>, TimelineError> read_sentences_value(
    const nlohmann::ordered_json& value) {
  return read_sentences_with(value);
}

// Syntax errors from the parser and structure errors from the reader both come back as
// TimelineError. The parsed document stays alive in doc for the whole read, as the reader needs it
// to turn pointers into positions.
tvrl_base::Result<Timeline, TimelineError> read_timeline(std::string_view text) {
  auto doc = tvrl_base::json::parse(text);
  if (!doc) return tvrl_base::err(TimelineError{text_error(doc.error().message)});
  return read_with(doc->value, &*doc);
}

// For trees already in memory: the same checks as for text, but without positions in the messages.
tvrl_base::Result<Timeline, TimelineError> read_timeline_value(const nlohmann::json& value) {
  return read_with(value, nullptr);
}

// Takes the tree type that to_json_value returns, so a written timeline can be read back without
// going through text.
tvrl_base::Result<Timeline, TimelineError> read_timeline_value(const nlohmann::ordered_json& value) {
  return read_with(value, nullptr);
}

}  // namespace tvrl_binder::model
