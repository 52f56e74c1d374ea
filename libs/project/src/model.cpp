/*
 * Converts project metadata, hardware data and lock records between their structs and JSON, and
 * probes the machine for memory, cores and architecture. Readers open a record by its JSON
 * pointer, read the fields one by one and stop at the first error, whose text names the place in
 * the document; the public parsers reduce that error to a plain message. Writers leave out unset
 * optional values, which the readers accept as missing. Time stamps pass through format_time() and
 * parse_time() in both directions, and enumerations through name tables whose order must match the
 * enum values.
 */
#include "tvrl_project/model.hpp"

#include <sched.h>
#include <unistd.h>
#include <array>
#include <charconv>
#include <limits>
#include <thread>

#include "tvrl_base/decimal.hpp"
#include "tvrl_base/fs.hpp"
#include "tvrl_base/system.hpp"
#include "tvrl_base/unicode.hpp"
#include "tvrl_base/utf8.hpp"

namespace tvrl_project::model {

namespace chr = std::chrono;
using tvrl_base::err;
using tvrl_base::Result;
using tvrl_base::json::Document;
using tvrl_base::json::JsonError;
using tvrl_base::json::Record;

namespace {

// ---- time stamps ----

bool digits(std::string_view s, std::size_t pos, std::size_t n, int& out) {
  // Must come first, because substr() throws when pos lies beyond the end. It lets parse_time()
  // ask for fields of a text that is too short.
  if (pos + n > s.size()) return false;
  // No sign is allowed, so "+1" isn't taken for a two-digit month.
  const auto v = tvrl_base::decimal<unsigned>(s.substr(pos, n), tvrl_base::Sign::None);
  if (!v) return false;
  out = static_cast<int>(*v);
  return true;
}

// ---- enumerations ----

constexpr std::array<std::string_view, 2> kModeNames = {"line", "word"};
// As with the other tables here, the position of a name is the value of its enumerator. A new
// enumerator needs its name at the same index, or both reading and writing pick the wrong one.
constexpr std::array<std::string_view, 2> kPositionNames = {"bottom", "top"};
constexpr std::array<std::string_view, 1> kEngineNames = {"libreoffice"};
constexpr std::array<std::string_view, 4> kTierNames = {"a", "b", "c", "d"};
constexpr std::array<std::string_view, 3> kPlatformNames = {"macos", "windows", "linux"};
constexpr std::array<std::string_view, 3> kArchNames = {"arm64", "x86_64", "aarch64"};

// Uses the enum value as an index without a range check, so it must be one the table covers.
template <class E, std::size_t N>
std::string_view name_of(E e, const std::array<std::string_view, N>& names) {
  return names[static_cast<std::size_t>(e)];
}

// Builds the list of choices for an error message. One name gives `libreoffice`, two give `line`
// or `word`, and three or more give one of `macos`, `windows`, `linux`.
template <std::size_t N>
std::string expected_variants(const std::array<std::string_view, N>& names) {
  std::string out;
  if (N == 1) return "`" + std::string(names[0]) + "`";
  if (N == 2) return "`" + std::string(names[0]) + "` or `" + std::string(names[1]) + "`";
  out = "one of ";
  for (std::size_t i = 0; i < N; ++i) {
    if (i) out += ", ";
    out += "`" + std::string(names[i]) + "`";
  }
  return out;
}

// Compares the text with the table exactly, including case, and casts the index of the match to
// the enum. This is the reverse of name_of(), so both must be given the same table.
template <class E, std::size_t N>
Result<E, JsonError> enum_field(const Record& rec, std::string_view key,
                                const std::array<std::string_view, N>& names) {
  auto text = rec.string(key);
  if (!text) return err(std::move(text).error());
  for (std::size_t i = 0; i < N; ++i) {
    if (names[i] == *text) return static_cast<E>(i);
  }
  return err(rec.error(key, "unknown variant `" + *text + "`, expected " + expected_variants(names)));
}

// Does the same for enums whose names are kept by tvrl_binder, so that their spelling has a single
// source.
template <class E>
Result<E, JsonError> binder_enum_field(const Record& rec, std::string_view key) {
  auto text = rec.string(key);
  if (!text) return err(std::move(text).error());
  if (auto v = tvrl_binder::from_wire<E>(*text)) return *v;
  return err(rec.error(key, "unknown variant `" + *text + "`, expected " +
                                expected_variants(tvrl_binder::EnumNames<E>::wire)));
}

// Puts the rejected text in front of the parser's reason, and rec.error() ties it to the field.
Result<Timestamp, JsonError> time_field(const Record& rec, std::string_view key) {
  auto text = rec.string(key);
  if (!text) return err(std::move(text).error());
  auto t = parse_time(*text);
  if (!t) return err(rec.error(key, "invalid date-time " + *text + ": " + t.error()));
  return *t;
}

// A field that isn't there gives an empty value, but one that is there and malformed is still an
// error.
Result<std::optional<Timestamp>, JsonError> opt_time_field(const Record& rec, std::string_view key) {
  if (!rec.has(key)) return std::optional<Timestamp>{};
  auto t = time_field(rec, key);
  if (!t) return err(std::move(t).error());
  return std::optional<Timestamp>(*t);
}

// Unwraps a Result into `var`, or returns its error from the enclosing function.
#define TVRL_TRY(var, expr)                             \
  auto var##_r = (expr);                                \
  if (!var##_r) return err(std::move(var##_r).error()); \
  auto var = std::move(*var##_r)

// Also serves as the item reader for lists of numbers, which is why it takes the value together
// with its pointer. The pointer is used for the error text alone.
Result<std::uint32_t, JsonError> u32_value(const Document& doc, const Json& v, const std::string& pointer) {
  // The value is compared as 64 bits before it is narrowed; 4294967296 would otherwise become 0.
  if (v.is_number_unsigned() && v.get<std::uint64_t>() <= std::numeric_limits<std::uint32_t>::max()) {
    return static_cast<std::uint32_t>(v.get<std::uint64_t>());
  }
  // A whole number outside the range, such as -1 or 4294967296, has the right type but an invalid
  // value. A fraction or a string has the wrong type.
  const char* kind = (v.is_number_unsigned() || v.is_number_integer()) ? "invalid value: " : "invalid type: ";
  return err(JsonError{kind + tvrl_base::json::describe(v) + ", expected u32" + doc.where(pointer)});
}

// Reads an object whose values must be strings; one other value fails the whole map, and the error
// points to that entry. An empty object gives an empty map.
Result<std::map<std::string, std::string>, JsonError> string_map(const Document& doc,
                                                                 const std::string& pointer) {
  const Json* v = tvrl_base::json::at(doc, pointer);
  // The pointer may lead nowhere, so null is tested before the type and described as "nothing".
  if (v == nullptr || !v->is_object()) {
    return err(JsonError{"invalid type: " + (v ? tvrl_base::json::describe(*v) : std::string("nothing")) +
                         ", expected a map" + doc.where(pointer)});
  }
  std::map<std::string, std::string> out;
  for (const auto& [k, item] : v->items()) {
    if (!item.is_string()) {
      const std::string p = tvrl_base::json::child(pointer, k);
      return err(JsonError{"invalid type: " + tvrl_base::json::describe(item) + ", expected a string" +
                           doc.where(p)});
    }
    out[k] = item.get<std::string>();
  }
  return out;
}

// A map key holding a u32 in decimal: digits only, no leading zeros.
std::optional<std::uint32_t> decimal_u32_key(std::string_view k) {
  // "0" passes but "07" doesn't. Otherwise "7" and "07" would be two JSON keys for one slide, and
  // one would silently replace the other.
  if (k.size() > 1 && k[0] == '0') return std::nullopt;
  return tvrl_base::decimal<std::uint32_t>(k, tvrl_base::Sign::None);
}

// Reads the fields in a fixed order, so with several faults the first in this order is reported.
// The struct is filled after the last read and never leaves the function half read.
Result<Subtitles, JsonError> read_subtitles(const Document& doc, const std::string& p) {
  TVRL_TRY(rec, Record::open(doc, p,
                             {"enabled", "mode", "position", "max_lines", "font_scale", "background",
                              "export_srt", "style_override"},
                             true, "struct Subtitles"));
  Subtitles s;
  TVRL_TRY(enabled, rec.boolean("enabled"));
  // The extra parentheses keep the comma of the template arguments from splitting the macro's
  // arguments.
  TVRL_TRY(mode, (enum_field<SubtitleMode>(rec, "mode", kModeNames)));
  TVRL_TRY(position, (enum_field<SubtitlePosition>(rec, "position", kPositionNames)));
  TVRL_TRY(max_lines, rec.u8("max_lines"));
  TVRL_TRY(font_scale, rec.f64("font_scale"));
  TVRL_TRY(background, rec.boolean("background"));
  TVRL_TRY(export_srt, rec.boolean("export_srt"));
  // The one field here that may be left out, matching to_json(), which writes it only when it is
  // set.
  TVRL_TRY(style_override, rec.opt_string("style_override"));
  s.enabled = enabled;
  s.mode = mode;
  s.position = position;
  s.max_lines = max_lines;
  s.font_scale = font_scale;
  s.background = background;
  s.export_srt = export_srt;
  s.style_override = std::move(style_override);
  return s;
}

Result<Settings, JsonError> read_settings(const Document& doc, const std::string& p) {
  TVRL_TRY(rec, Record::open(doc, p,
                             {"lang", "voice_id", "slide_voices", "voice_style", "fps", "resolution",
                              "template_default", "subtitles"},
                             true, "struct Settings"));
  Settings s;
  TVRL_TRY(lang, binder_enum_field<Lang>(rec, "lang"));
  TVRL_TRY(voice_id, rec.string("voice_id"));
  // The voices per slide may be absent, and the map then stays empty. The names are moved inside
  // this block because the macro's variables end with it.
  if (rec.find("slide_voices") != nullptr) {
    TVRL_TRY(voices, string_map(doc, rec.pointer_of("slide_voices")));
    s.slide_voices = std::move(voices);
  }
  TVRL_TRY(style, binder_enum_field<VoiceStyle>(rec, "voice_style"));
  TVRL_TRY(fps, rec.u32("fps"));
  TVRL_TRY(resolution, rec.string("resolution"));
  TVRL_TRY(tmpl, rec.string("template_default"));
  // Checked first, so that an absent object is reported as a missing field of the settings and not
  // as a fault inside the subtitles.
  if (rec.find("subtitles") == nullptr) return err(rec.missing("subtitles"));
  TVRL_TRY(subs, read_subtitles(doc, rec.pointer_of("subtitles")));
  s.lang = lang;
  s.voice_id = std::move(voice_id);
  s.voice_style = style;
  s.fps = fps;
  s.resolution = std::move(resolution);
  s.template_default = std::move(tmpl);
  s.subtitles = std::move(subs);
  return s;
}

// Name, hash and slide count of the presentation are required. What belongs to the conversion (PDF
// hash, time and converter) is optional, each part on its own.
Result<SourceInfo, JsonError> read_source(const Document& doc, const std::string& p) {
  TVRL_TRY(rec,
           Record::open(
               doc, p, {"pptx_name", "pptx_sha256", "slide_count", "pdf_sha256", "converted_at", "converter"},
               true, "struct SourceInfo"));
  SourceInfo s;
  TVRL_TRY(name, rec.string("pptx_name"));
  TVRL_TRY(sha, rec.string("pptx_sha256"));
  TVRL_TRY(count, rec.u32("slide_count"));
  TVRL_TRY(pdf, rec.opt_string("pdf_sha256"));
  TVRL_TRY(converted, opt_time_field(rec, "converted_at"));
  s.pptx_name = std::move(name);
  s.pptx_sha256 = std::move(sha);
  s.slide_count = count;
  s.pdf_sha256 = std::move(pdf);
  s.converted_at = converted;
  // The converter may be absent as a whole, but once it is there, it needs both engine and
  // version.
  if (rec.has("converter")) {
    TVRL_TRY(crec,
             Record::open(doc, rec.pointer_of("converter"), {"engine", "version"}, true, "struct Converter"));
    TVRL_TRY(engine, (enum_field<ConverterEngine>(crec, "engine", kEngineNames)));
    TVRL_TRY(version, crec.string("version"));
    s.converter = Converter{engine, std::move(version)};
  }
  return s;
}

// Reads what to_json(const HardwareInfo&) writes. Core count and GPU are optional, because probe()
// may find no core count and sets no GPU.
Result<HardwareInfo, JsonError> read_hardware(const Document& doc, const std::string& p) {
  TVRL_TRY(rec,
           Record::open(doc, p,
                        {"tier", "platform", "arch", "ram_gb", "cpu_cores", "gpu", "model_id", "probed_at"},
                        true, "struct HardwareInfo"));
  HardwareInfo h;
  TVRL_TRY(tier, (enum_field<HardwareTier>(rec, "tier", kTierNames)));
  TVRL_TRY(platform, (enum_field<Platform>(rec, "platform", kPlatformNames)));
  TVRL_TRY(arch, (enum_field<Arch>(rec, "arch", kArchNames)));
  TVRL_TRY(ram, rec.f64("ram_gb"));
  TVRL_TRY(cores, rec.opt_u32("cpu_cores"));
  TVRL_TRY(gpu, rec.opt_string("gpu"));
  TVRL_TRY(model_id, rec.string("model_id"));
  TVRL_TRY(probed, time_field(rec, "probed_at"));
  h.tier = tier;
  h.platform = platform;
  h.arch = arch;
  h.ram_gb = ram;
  h.cpu_cores = cores;
  h.gpu = std::move(gpu);
  h.model_id = std::move(model_id);
  h.probed_at = probed;
  return h;
}

// Code and severity are kept as free text and not checked against a list, so unknown ones survive
// a read and a write. A warning without a slide number is valid.
Result<RenderWarning, JsonError> read_render_warning(const Document& doc, const std::string& p) {
  TVRL_TRY(rec, Record::open(doc, p, {"code", "severity", "slide", "message"}, true, "struct RenderWarning"));
  TVRL_TRY(code, rec.string("code"));
  TVRL_TRY(severity, rec.string("severity"));
  TVRL_TRY(slide, rec.opt_u32("slide"));
  TVRL_TRY(message, rec.string("message"));
  return RenderWarning{std::move(code), std::move(severity), slide, std::move(message)};
}

// Reads a map from slide number to that slide's own map of strings. The pointer must lead to an
// existing value, as it is followed without a null test; parse_project_meta() checks for the field
// before the call.
Result<Aliases, JsonError> read_aliases(const Document& doc, const std::string& p) {
  const Json* v = tvrl_base::json::at(doc, p);
  if (!v->is_object()) {
    return err(
        JsonError{"invalid type: " + tvrl_base::json::describe(*v) + ", expected a map" + doc.where(p)});
  }
  Aliases out;
  for (const auto& [k, item] : v->items()) {
    const std::string ip = tvrl_base::json::child(p, k);
    // JSON keys are strings, so the number is parsed from the key. A bad key is an error and isn't
    // skipped.
    const auto slide = decimal_u32_key(k);
    if (!slide) {
      return err(JsonError{"invalid slide key \"" + k + "\", expected a decimal u32" + doc.where(ip)});
    }
    TVRL_TRY(names, string_map(doc, ip));
    out[*slide] = std::move(names);
  }
  return out;
}

// Reads an array by calling read_item(doc, value, pointer) for each element, in order. The first
// element that fails ends the read with its error, so no partial list is returned. As in
// read_aliases(), the caller makes sure that the pointer leads to a value.
template <class T, class F>
Result<std::vector<T>, JsonError> read_list(const Document& doc, const std::string& p, F read_item) {
  const Json* v = tvrl_base::json::at(doc, p);
  if (!v->is_array()) {
    return err(
        JsonError{"invalid type: " + tvrl_base::json::describe(*v) + ", expected a sequence" + doc.where(p)});
  }
  std::vector<T> out;
  for (std::size_t i = 0; i < v->size(); ++i) {
    // The index becomes part of the pointer, such as /degraded_slides/2, so an error names the
    // exact element.
    const std::string ip = tvrl_base::json::child(p, i);
    TVRL_TRY(item, read_item(doc, (*v)[i], ip));
    out.push_back(std::move(item));
  }
  return out;
}

// Accepts the aliases object and the objects directly below it: "/aliases" and "/aliases/3" match.
// "/aliases/3/x" is too deep, and "/aliases_x" merely shares the prefix.
bool is_aliases_object(std::string_view pointer) {
  constexpr std::string_view kPrefix = "/aliases";
  if (pointer.substr(0, kPrefix.size()) != kPrefix) return false;
  const std::string_view rest = pointer.substr(kPrefix.size());
  return rest.empty() || (rest[0] == '/' && rest.find('/', 1) == std::string_view::npos);
}

}  // namespace

// ---- time stamps ----

Timestamp now_utc() { return chr::time_point_cast<chr::nanoseconds>(chr::system_clock::now()); }

// Writes UTC as YYYY-MM-DDTHH:MM:SS, then a fraction if there is one, then Z. The form is one that
// parse_time() reads back to the same value.
std::string format_time(Timestamp t) {
  // floor() rounds towards the past, so the rest is never negative, even before 1970. One
  // nanosecond before the epoch gives 1969-12-31T23:59:59.999999999Z; plain truncation would put
  // it on the wrong day.
  const auto days = chr::floor<chr::days>(t);
  const chr::year_month_day ymd{days};
  const chr::hh_mm_ss hms{chr::floor<chr::seconds>(t - days)};
  const auto nanos = (t - chr::floor<chr::seconds>(t)).count();
  char buf[64];
  int n = std::snprintf(buf, sizeof buf, "%04d-%02u-%02uT%02d:%02d:%02d", static_cast<int>(ymd.year()),
                        static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                        static_cast<int>(hms.hours().count()), static_cast<int>(hms.minutes().count()),
                        static_cast<int>(hms.seconds().count()));
  std::string out(buf, static_cast<std::size_t>(n));
  if (nanos != 0) {
    char frac[16];
    std::snprintf(frac, sizeof frac, "%09lld", static_cast<long long>(nanos));
    std::size_t len = 9;
    // The fraction has 3, 6 or 9 digits, whichever is the shortest that loses nothing. 500000000
    // gives .500, 1500000 gives .001500, and 1 needs all nine digits.
    if (nanos % 1000000 == 0) {
      len = 3;
    } else if (nanos % 1000 == 0) {
      len = 6;
    }
    out += '.';
    out.append(frac, len);
  }
  out += 'Z';
  return out;
}

// Reads a date, a time and a mandatory offset at fixed positions and returns the instant in UTC.
// The shape is checked first and the ranges afterwards, so "2024-13-01" followed by a well-formed
// time fails as a date out of range and not as bad syntax.
Result<Timestamp, std::string> parse_time(std::string_view s) {
  int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
  // The order of the tests matters: each size check stands before the index it protects, and ||
  // stops at the first failure.
  if (!digits(s, 0, 4, year) || s.size() < 5 || s[4] != '-' || !digits(s, 5, 2, month) || s.size() < 8 ||
      s[7] != '-' || !digits(s, 8, 2, day)) {
    return err(std::string("expected a date YYYY-MM-DD"));
  }
  // A small "t" or a space is accepted in place of "T", though format_time() always writes "T".
  if (s.size() < 11 || (s[10] != 'T' && s[10] != 't' && s[10] != ' ')) {
    return err(std::string("expected \"T\" after the date"));
  }
  if (!digits(s, 11, 2, hour) || s.size() < 14 || s[13] != ':' || !digits(s, 14, 2, minute) ||
      s.size() < 17 || s[16] != ':' || !digits(s, 17, 2, second)) {
    return err(std::string("expected a time HH:MM:SS"));
  }
  // "YYYY-MM-DDTHH:MM:SS" is 19 characters long, so a fraction or the offset starts here.
  std::size_t i = 19;
  std::int64_t nanos = 0;
  if (i < s.size() && s[i] == '.') {
    ++i;
    const std::size_t start = i;
    // The weight of the first decimal in nanoseconds. ".25" gives 2 * 100000000 + 5 * 10000000 =
    // 250000000. After nine digits the weight has fallen to 0, so further digits are read but add
    // nothing: the value is cut, not rounded.
    int scale = 100000000;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
      nanos += (s[i] - '0') * static_cast<std::int64_t>(scale);
      scale /= 10;
      ++i;
    }
    // A point needs at least one digit after it, so "12:00:00.Z" is refused.
    if (i == start) return err(std::string("expected digits after \".\""));
  }
  int offset_minutes = 0;
  if (i < s.size() && (s[i] == 'Z' || s[i] == 'z')) {
    ++i;
  } else if (i < s.size() && (s[i] == '+' || s[i] == '-')) {
    int oh = 0, om = 0;
    if (!digits(s, i + 1, 2, oh) || s.size() < i + 4 || s[i + 3] != ':' || !digits(s, i + 4, 2, om) ||
        oh > 23 || om > 59) {
      return err(std::string("invalid offset"));
    }
    // Both parts share the sign: "-05:30" gives -(5 * 60 + 30) = -330.
    offset_minutes = (oh * 60 + om) * (s[i] == '-' ? -1 : 1);
    // Skips the sign and "HH:MM", six characters together.
    i += 6;
  } else {
    // A time without a zone is refused, because its instant would be ambiguous.
    return err(std::string("expected \"Z\" or an offset"));
  }
  if (i != s.size()) return err(std::string("trailing input"));
  const chr::year_month_day ymd{chr::year{year}, chr::month{static_cast<unsigned>(month)},
                                chr::day{static_cast<unsigned>(day)}};
  // Catches month 13 as well as 30 February. It must precede the conversion to sys_days, which
  // gives no defined result for a date that doesn't exist.
  if (!ymd.ok()) return err(std::string("date out of range"));
  // Second 60 is refused as well, so a leap second can't be read.
  if (hour > 23 || minute > 59 || second > 59) return err(std::string("time out of range"));
  Timestamp t = Timestamp(chr::sys_days{ymd}) + chr::hours{hour} + chr::minutes{minute} +
                chr::seconds{second} + chr::nanoseconds{nanos};
  // Local time is ahead of UTC by the offset, so it is taken off: 10:00 at -05:30 becomes 15:30Z.
  t -= chr::minutes{offset_minutes};
  // In UTC it must still be a year of four digits, or it could not be written back.
  const Timestamp first = Timestamp(chr::sys_days{chr::year{0} / 1 / 1});
  const Timestamp past_last = Timestamp(chr::sys_days{chr::year{10000} / 1 / 1});
  // Checked after the offset is applied, since that can move the instant into a neighbouring year.
  // The upper bound itself is already outside.
  if (t < first || t >= past_last) return err(std::string("date out of range"));
  return t;
}

std::string_view lang_code(Lang l) { return tvrl_binder::wire_name(l); }

// ---- hardware ----

Result<std::uint64_t, error::ProjectError> parse_memory_bytes(std::string_view text) {
  // White space around the number, such as a final line break, is removed first, and a leading
  // plus is accepted.
  auto v = tvrl_base::parse_decimal<std::uint64_t>(tvrl_base::trim_utf8(text), tvrl_base::Sign::Plus);
  if (v) return *v;
  switch (v.error()) {
    case tvrl_base::DecimalError::Empty:
      return err(error::ProjectError::hardware("RAM: cannot parse integer from empty string"));
    case tvrl_base::DecimalError::InvalidDigit:
      return err(error::ProjectError::hardware("RAM: invalid digit found in string"));
    // Leaves the switch for the return below, which reports the overflow.
    case tvrl_base::DecimalError::Overflow: break;
  }
  return err(error::ProjectError::hardware("RAM: number too large to fit in target type"));
}

// Goes through the text line by line and lets the first line that starts with "MemTotal:" decide.
// A malformed number there is an error; later lines aren't tried.
Result<std::uint64_t, error::ProjectError> parse_meminfo_total(std::string_view text) {
  constexpr std::string_view kKey = "MemTotal:";
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t end = text.find('\n', pos);
    // The last line may lack its line break and then ends with the text.
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(pos, end - pos);
    pos = end + 1;
    if (line.substr(0, kKey.size()) != kKey) continue;
    std::string_view rest = tvrl_base::trim_utf8(line.substr(kKey.size()));
    std::uint64_t multiplier = 1;
    // The kernel's "kB" means 1024 bytes, so "16384 kB" gives 16777216. A number without the unit
    // is taken as bytes.
    if (rest.size() >= 2 && rest.substr(rest.size() - 2) == "kB") {
      multiplier = 1024;
      rest = tvrl_base::trim_utf8(rest.substr(0, rest.size() - 2));
    }
    auto kb = parse_memory_bytes(rest);
    if (!kb) return err(std::move(kb).error());
    // Compares by division, because the product itself could wrap around and look valid.
    if (*kb > std::numeric_limits<std::uint64_t>::max() / multiplier) {
      return err(error::ProjectError::hardware("RAM: number too large to fit in target type"));
    }
    return *kb * multiplier;
  }
  return err(error::ProjectError::hardware("RAM: no MemTotal line in /proc/meminfo"));
}

// The match is exact. "arm64" and "aarch64" stay separate values, each written back under its own
// name, and an unknown machine is an error with no default.
Result<Arch, error::ProjectError> arch_from_machine(std::string_view machine) {
  if (machine == "x86_64") return Arch::X86_64;
  if (machine == "aarch64") return Arch::Aarch64;
  if (machine == "arm64") return Arch::Arm64;
  return err(error::ProjectError::hardware("arch: unsupported machine " + std::string(machine)));
}

Result<HardwareInfo, error::ProjectError> HardwareInfo::from_memory(std::uint64_t bytes,
                                                                    std::optional<std::uint32_t> cores,
                                                                    Platform platform, Arch arch,
                                                                    Timestamp now) {
  // Shifting by 30 bits gives whole GiB, rounded down: 16500000000 bytes are 15.
  const std::uint64_t gib = bytes >> 30;
  if (gib > std::numeric_limits<std::uint32_t>::max()) {
    return err(error::ProjectError::hardware("RAM: out of range integral type conversion attempted"));
  }
  HardwareInfo h;
  h.ram_gb = static_cast<double>(gib);
  h.cpu_cores = cores;
  h.platform = platform;
  h.arch = arch;
  // The limit is 2^34 bytes, or 16 GiB, compared with the exact byte count. A machine sold with 16
  // GB often reports a little less and then gets tier D; exactly 17179869184 gives tier A. Tiers B
  // and C aren't assigned here.
  if (bytes < (std::uint64_t{1} << 34)) {
    h.tier = HardwareTier::D;
    h.model_id = "gemma-4-e2b-it-q4_0";
  } else {
    h.tier = HardwareTier::A;
    h.model_id = "gemma-4-e4b-it-q4_0";
  }
  h.probed_at = now;
  return h;
}

// Collects memory, cores and architecture and leaves the judgement to from_memory(). Memory and
// architecture are required, while an unknown core count is left empty.
Result<HardwareInfo, error::ProjectError> HardwareInfo::probe() {
  std::uint64_t bytes = 0;
  auto meminfo = tvrl_base::read_file("/proc/meminfo");
  // sysconf() stands in only when the file can't be read. If it was read but can't be understood,
  // the parser's error is returned.
  if (meminfo) {
    auto total = parse_meminfo_total(*meminfo);
    if (!total) return err(std::move(total).error());
    bytes = *total;
  } else {
    const long pages = ::sysconf(_SC_PHYS_PAGES);
    const long page_size = ::sysconf(_SC_PAGE_SIZE);
    // sysconf() returns -1 on failure, which would turn into a huge number when cast. The reported
    // cause is the failed read of /proc/meminfo, the preferred source.
    if (pages <= 0 || page_size <= 0)
      return err(error::ProjectError::hardware("RAM: " + meminfo.error().message));
    bytes = static_cast<std::uint64_t>(pages) * static_cast<std::uint64_t>(page_size);
  }
  std::optional<std::uint32_t> cores;
  cpu_set_t set;
  CPU_ZERO(&set);
  // Counts the processors this process may run on, so with an affinity of 4 out of 16 the result
  // is 4. The call can fail where the machine has more processors than the fixed-size set can
  // hold, and then the general count is used.
  if (::sched_getaffinity(0, sizeof set, &set) == 0 && CPU_COUNT(&set) > 0) {
    cores = static_cast<std::uint32_t>(CPU_COUNT(&set));
  } else if (const unsigned n = std::thread::hardware_concurrency(); n > 0) {
    cores = n;
  }
  const auto machine = tvrl_base::machine_name();
  if (!machine) return err(error::ProjectError::hardware("arch: uname failed"));
  auto arch = arch_from_machine(*machine);
  if (!arch) return err(std::move(arch).error());
  return from_memory(bytes, cores, Platform::Linux, *arch, now_utc());
}

// ---- JSON forms ----

Json to_json(const Settings& s) {
  Json subs = Json::object();
  subs["enabled"] = s.subtitles.enabled;
  subs["mode"] = name_of(s.subtitles.mode, kModeNames);
  subs["position"] = name_of(s.subtitles.position, kPositionNames);
  subs["max_lines"] = s.subtitles.max_lines;
  subs["font_scale"] = s.subtitles.font_scale;
  subs["background"] = s.subtitles.background;
  subs["export_srt"] = s.subtitles.export_srt;
  // An unset value is left out and not written as null; the same holds for the optional fields of
  // the other writers here.
  if (s.subtitles.style_override) subs["style_override"] = *s.subtitles.style_override;

  // Written even when empty, unlike the aliases of the project, so the settings show the field as
  // {}.
  Json voices = Json::object();
  for (const auto& [k, v] : s.slide_voices) voices[k] = v;

  Json j = Json::object();
  j["lang"] = lang_code(s.lang);
  j["voice_id"] = s.voice_id;
  j["slide_voices"] = std::move(voices);
  j["voice_style"] = tvrl_binder::wire_name(s.voice_style);
  j["fps"] = s.fps;
  j["resolution"] = s.resolution;
  j["template_default"] = s.template_default;
  j["subtitles"] = std::move(subs);
  return j;
}

Json to_json(const HardwareInfo& h) {
  Json j = Json::object();
  j["tier"] = name_of(h.tier, kTierNames);
  j["platform"] = name_of(h.platform, kPlatformNames);
  j["arch"] = name_of(h.arch, kArchNames);
  j["ram_gb"] = h.ram_gb;
  if (h.cpu_cores) j["cpu_cores"] = *h.cpu_cores;
  if (h.gpu) j["gpu"] = *h.gpu;
  j["model_id"] = h.model_id;
  j["probed_at"] = format_time(h.probed_at);
  return j;
}

// The counterpart of parse_project_meta(). A new field has to be added both here and to that
// reader's list of names.
Json to_json(const ProjectMeta& m) {
  Json source = Json::object();
  source["pptx_name"] = m.source.pptx_name;
  source["pptx_sha256"] = m.source.pptx_sha256;
  source["slide_count"] = m.source.slide_count;
  if (m.source.pdf_sha256) source["pdf_sha256"] = *m.source.pdf_sha256;
  if (m.source.converted_at) source["converted_at"] = format_time(*m.source.converted_at);
  // Engine and version are written together, because read_source() refuses a converter that lacks
  // one of them.
  if (m.source.converter) {
    source["converter"] = Json::object({{"engine", name_of(m.source.converter->engine, kEngineNames)},
                                        {"version", m.source.converter->version}});
  }

  Json j = Json::object();
  j["schema_version"] = m.schema_version;
  j["project_id"] = m.project_id;
  j["name"] = m.name;
  j["created_at"] = format_time(m.created_at);
  j["updated_at"] = format_time(m.updated_at);
  if (m.app_version) j["app_version"] = *m.app_version;
  j["state"] = state::name(m.state);
  j["source"] = std::move(source);
  j["hardware"] = to_json(m.hardware);
  j["settings"] = to_json(m.settings);
  // Aliases, warnings and degraded slides are left out when empty. The reader leaves its
  // containers empty when the field is absent, so the round trip keeps the meaning.
  if (!m.aliases.empty()) {
    Json aliases = Json::object();
    for (const auto& [slide, names] : m.aliases) {
      Json inner = Json::object();
      for (const auto& [alias, id] : names) inner[alias] = id;
      // to_string() gives plain decimals without leading zeros, the one form that
      // decimal_u32_key() accepts.
      aliases[std::to_string(slide)] = std::move(inner);
    }
    j["aliases"] = std::move(aliases);
  }
  if (!m.render_warnings.empty()) {
    Json list = Json::array();
    for (const auto& w : m.render_warnings) {
      Json item = Json::object();
      item["code"] = w.code;
      item["severity"] = w.severity;
      if (w.slide) item["slide"] = *w.slide;
      item["message"] = w.message;
      list.push_back(std::move(item));
    }
    j["render_warnings"] = std::move(list);
  }
  if (!m.degraded_slides.empty()) j["degraded_slides"] = m.degraded_slides;
  return j;
}

// Parses the text and builds the struct, or returns a message for the first fault. Nothing partial
// is handed out: the struct leaves the inner function only after the last field was read.
Result<ProjectMeta, std::string> parse_project_meta(std::string_view text) {
  tvrl_base::json::ParseOptions opts;
  // A repeated key is settled in favour of the last one inside the aliases object and its direct
  // children, as chosen by the predicate.
  opts.last_key_wins = is_aliases_object;
  auto parsed = tvrl_base::json::parse(text, opts);
  if (!parsed) return err(std::move(parsed).error().message);
  const Document& doc = *parsed;

  // A lambda, because TVRL_TRY returns a JsonError from the function around it, while the outer
  // function returns a string.
  auto read = [&]() -> Result<ProjectMeta, JsonError> {
    TVRL_TRY(rec, Record::open(doc, "",
                               {"schema_version", "project_id", "name", "created_at", "updated_at",
                                "app_version", "state", "source", "hardware", "settings", "aliases",
                                "render_warnings", "degraded_slides"},
                               true, "struct ProjectMeta"));
    ProjectMeta m;
    TVRL_TRY(schema, rec.string("schema_version"));
    TVRL_TRY(id, rec.string("project_id"));
    TVRL_TRY(name, rec.string("name"));
    TVRL_TRY(created, time_field(rec, "created_at"));
    TVRL_TRY(updated, time_field(rec, "updated_at"));
    TVRL_TRY(app, rec.opt_string("app_version"));
    TVRL_TRY(state_name, rec.string("state"));
    // The name must be one that state::from_name() knows. The list in the message is written out
    // by hand, so a new state has to be added there too.
    const auto st = state::from_name(state_name);
    if (!st) {
      return err(rec.error("state", "unknown variant `" + state_name +
                                        "`, expected one of `created`, `importing`, `analyzing`, "
                                        "`scripting`, `storyboarding`, `voicing`, `timeline_ready`, "
                                        "`rendering`, `done`, `failed`, `cancelled`"));
    }
    // All three are looked for before the first is read, so a missing "settings" is reported ahead
    // of a fault inside "source".
    for (std::string_view key : {"source", "hardware", "settings"}) {
      if (rec.find(key) == nullptr) return err(rec.missing(key));
    }
    TVRL_TRY(source, read_source(doc, rec.pointer_of("source")));
    TVRL_TRY(hardware, read_hardware(doc, rec.pointer_of("hardware")));
    TVRL_TRY(settings, read_settings(doc, rec.pointer_of("settings")));
    if (rec.find("aliases") != nullptr) {
      TVRL_TRY(aliases, read_aliases(doc, rec.pointer_of("aliases")));
      m.aliases = std::move(aliases);
    }
    if (rec.find("render_warnings") != nullptr) {
      // The value is dropped, because read_render_warning() opens the record again by its pointer.
      TVRL_TRY(warnings, read_list<RenderWarning>(doc, rec.pointer_of("render_warnings"),
                                                  [](const Document& d, const Json&, const std::string& p) {
                                                    return read_render_warning(d, p);
                                                  }));
      m.render_warnings = std::move(warnings);
    }
    if (rec.find("degraded_slides") != nullptr) {
      // u32_value() already has the signature that read_list() expects, so it is passed as it is.
      TVRL_TRY(degraded, read_list<std::uint32_t>(doc, rec.pointer_of("degraded_slides"), u32_value));
      m.degraded_slides = std::move(degraded);
    }
    m.schema_version = std::move(schema);
    m.project_id = std::move(id);
    m.name = std::move(name);
    m.created_at = created;
    m.updated_at = updated;
    m.app_version = std::move(app);
    m.state = *st;
    m.source = std::move(source);
    m.hardware = std::move(hardware);
    m.settings = std::move(settings);
    return m;
  };
  auto m = read();
  if (!m) return err(std::move(m).error().message);
  return std::move(*m);
}

Json to_json(const Thumbnail& t) {
  Json j = Json::object({{"slide", t.slide}, {"data_url", t.data_url}});
  if (t.content_rect) j["content_rect"] = *t.content_rect;
  return j;
}

// ---- lock file ----

Json to_json(const LockInfo& l) {
  Json j = Json::object();
  j["pid"] = l.pid;
  // A lock without a boot id stays valid; same_boot() then treats the boot as unchanged.
  if (l.boot_id) j["boot_id"] = *l.boot_id;
  j["host"] = l.host;
  j["started_at"] = format_time(l.started_at);
  if (l.app_version) j["app_version"] = *l.app_version;
  return j;
}

// Accepts the record in two shapes: an object with named fields, as to_json() writes it, or an
// array with the five values in fixed order. Both apply the same types, so a caller can't tell
// which one was stored.
Result<LockInfo, std::string> parse_lock_info(std::string_view text) {
  auto parsed = tvrl_base::json::parse(text);
  if (!parsed) return err(std::move(parsed).error().message);
  const Document& doc = *parsed;
  const Json& v = doc.value;

  auto optional_string = [&](const Json& item,
                             const std::string& p) -> Result<std::optional<std::string>, JsonError> {
    // In the array form a place can't be left out, so null marks an unset value.
    if (item.is_null()) return std::optional<std::string>{};
    if (!item.is_string()) {
      return err(JsonError{"invalid type: " + tvrl_base::json::describe(item) + ", expected a string" +
                           doc.where(p)});
    }
    return std::optional<std::string>(item.get<std::string>());
  };

  auto read = [&]() -> Result<LockInfo, JsonError> {
    LockInfo l;
    if (v.is_array()) {
      // The order is pid, boot id, host, start time and application version. The length is checked
      // before any index is used, and null counts as an element.
      if (v.size() != 5) {
        return err(JsonError{"invalid length " + std::to_string(v.size()) +
                             ", expected struct LockInfo with 5 elements" + doc.where("")});
      }
      TVRL_TRY(pid, u32_value(doc, v[0], "/0"));
      TVRL_TRY(boot, optional_string(v[1], "/1"));
      if (!v[2].is_string()) {
        return err(JsonError{"invalid type: " + tvrl_base::json::describe(v[2]) + ", expected a string" +
                             doc.where("/2")});
      }
      if (!v[3].is_string()) {
        return err(JsonError{"invalid type: " + tvrl_base::json::describe(v[3]) + ", expected a string" +
                             doc.where("/3")});
      }
      // The type was tested just before, so get() can't throw here. The text must also be a full
      // date-time with an offset.
      auto started = parse_time(v[3].get<std::string>());
      if (!started) return err(JsonError{"invalid date-time: " + started.error() + doc.where("/3")});
      TVRL_TRY(app, optional_string(v[4], "/4"));
      l.pid = pid;
      l.boot_id = std::move(boot);
      l.host = v[2].get<std::string>();
      l.started_at = *started;
      l.app_version = std::move(app);
      return l;
    }
    // Anything but an array goes this way, and Record::open() deals with a value that is no
    // object.
    TVRL_TRY(rec, Record::open(doc, "", {"pid", "boot_id", "host", "started_at", "app_version"}, false,
                               "struct LockInfo"));
    TVRL_TRY(pid, rec.u32("pid"));
    TVRL_TRY(boot, rec.opt_string("boot_id"));
    TVRL_TRY(host, rec.string("host"));
    TVRL_TRY(started, time_field(rec, "started_at"));
    TVRL_TRY(app, rec.opt_string("app_version"));
    l.pid = pid;
    l.boot_id = std::move(boot);
    l.host = std::move(host);
    l.started_at = started;
    l.app_version = std::move(app);
    return l;
  };
  auto l = read();
  if (!l) return err(std::move(l).error().message);
  return std::move(*l);
}

#undef TVRL_TRY

}  // namespace tvrl_project::model
