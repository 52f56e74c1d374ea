/*
 * Rewrites text so that addresses, symbols, dates, times, units and number ranges are spelled out
 * for speech. Six passes work on UTF-32 text, and normalize feeds the output of one into the next.
 * A pass is a series of scans: a shared compiled pattern finds candidates, and a callback gives
 * the replacement or declines, which leaves the text to later patterns. The order carries meaning:
 * the time pass turns "9:30-10:30" into "9 30-10 30", and the range pass makes "9 30 to 10 30" of
 * that.
 */
#include "tvrl_g2p/en/normalize.hpp"

#include <array>
#include <functional>
#include <optional>
#include <vector>

#include "text.hpp"
#include "tvrl_g2p/data.hpp"
#include "tvrl_g2p/icu.hpp"
#include "tvrl_g2p/regex.hpp"

namespace tvrl_g2p::en::normalize {
namespace {

using std::u32string;
using std::u32string_view;

// Sentence punctuation that an address pattern can swallow at its end; trim_tail hands it back to
// the sentence.
constexpr u32string_view kTrimmed = U".,;:!?)\"'”’";
// Y counts as a vowel, so "fly" stays a word inside an address while "www" is put in capitals.
constexpr u32string_view kVowelLetters = U"aeiouyAEIOUY";
// Alternatives of the domain pattern. A closed list keeps dotted text such as "end.Next" from
// being taken for a domain.
constexpr std::string_view kTlds =
    "com|org|net|io|ai|dev|app|edu|gov|world|jp|cn|uk|eu|me|co|info|biz|tv|us|de|fr|cloud|"
    "tech|ly|gg|int";
// A regex fragment, not a plain list: jpe?g covers jpg and jpeg, and ya?ml covers yml and yaml.
constexpr std::string_view kExtensions =
    "pptx|ppt|docx|doc|xlsx|xls|pdf|txt|csv|json|md|html|css|js|ts|py|png|jpe?g|gif|svg|mp4|"
    "mp3|wav|zip|exe|ya?ml|xml|sql|log";
constexpr std::array<std::string_view, 12> kMonths = {
    "January", "February", "March",     "April",   "May",      "June",
    "July",    "August",   "September", "October", "November", "December"};

// The abbreviation is compared exactly, case included, and is also the source of the unit pattern,
// so a new row needs no change there.
struct Unit {
  std::string_view abbreviation;
  std::string_view singular;
  std::string_view plural;
};
constexpr Unit kUnits[] = {
    {"km/h", "kilometer per hour", "kilometers per hour"},
    {"kph", "kilometer per hour", "kilometers per hour"},
    {"mph", "mile per hour", "miles per hour"},
    {"kWh", "kilowatt hour", "kilowatt hours"},
    {"kW", "kilowatt", "kilowatts"},
    {"ms", "millisecond", "milliseconds"},
    {"µs", "microsecond", "microseconds"},
    {"ns", "nanosecond", "nanoseconds"},
    {"sec", "second", "seconds"},
    {"secs", "second", "seconds"},
    {"min", "minute", "minutes"},
    {"mins", "minute", "minutes"},
    {"hr", "hour", "hours"},
    {"hrs", "hour", "hours"},
    {"Hz", "hertz", "hertz"},
    {"kHz", "kilohertz", "kilohertz"},
    {"MHz", "megahertz", "megahertz"},
    {"GHz", "gigahertz", "gigahertz"},
    {"kg", "kilogram", "kilograms"},
    {"mg", "milligram", "milligrams"},
    {"km", "kilometer", "kilometers"},
    {"cm", "centimeter", "centimeters"},
    {"mm", "millimeter", "millimeters"},
    {"nm", "nanometer", "nanometers"},
};
// Kept apart from kUnits because these letters need a space before them: "5 m" becomes "5 meters"
// while "5m" is left alone.
constexpr Unit kLetterUnits[] = {
    {"s", "second", "seconds"},
    {"m", "meter", "meters"},
    {"h", "hour", "hours"},
    {"g", "gram", "grams"},
};
// Words accepted after a slash, with their short forms: "/hr" and "/hour" both read as "per hour".
constexpr std::pair<std::string_view, std::string_view> kPerUnits[] = {
    {"h", "hour"},     {"hr", "hour"},     {"hour", "hour"},   {"s", "second"},
    {"sec", "second"}, {"second", "second"}, {"min", "minute"}, {"minute", "minute"},
    {"day", "day"},    {"week", "week"},   {"wk", "week"},     {"month", "month"},
    {"mo", "month"},   {"year", "year"},   {"yr", "year"},     {"person", "person"},
};

// The patterns come from constants, so one that does not compile is a mistake in a literal or
// table. It is reported as fatal instead of being returned.
Regex re(const std::string& pattern) {
  auto r = Regex::compile(pattern, RegexOptions{.dollar_endonly = true, .ascii_word_boundary = true});
  if (!r) data::fatal("normalizer pattern");
  return std::move(r).value();
}

// Puts a backslash before regex metacharacters so that a unit matches literally, as in "km\/h".
std::string escape(std::string_view s) {
  std::string out;
  for (char c : s) {
    if (std::string_view("\\^$.|?*+()[]{}/-").find(c) != std::string_view::npos) out += '\\';
    out += c;
  }
  return out;
}

// Longest first, because alternation takes the first branch that fits. In "5 km/h" a leading "km"
// would already satisfy the word boundary before the slash.
std::string unit_alternation() {
  std::vector<std::string_view> abbreviations;
  for (const auto& u : kUnits) abbreviations.push_back(u.abbreviation);
  std::stable_sort(abbreviations.begin(), abbreviations.end(),
                   [](std::string_view a, std::string_view b) { return a.size() > b.size(); });
  std::string out;
  for (auto a : abbreviations) {
    if (!out.empty()) out += '|';
    out += escape(a);
  }
  return out;
}

// Needs no sorting, unlike the units: the \b after the group makes the regex move on from "h" to
// "hour" when more letters follow.
std::string per_unit_keys() {
  std::string out;
  for (const auto& [key, word] : kPerUnits) {
    if (!out.empty()) out += '|';
    out += key;
  }
  return out;
}

// A long text of joined words must not be searched again from every word
// start to the end of its run. The e-mail and file-name patterns take their
// run whole and, when what follows fails, go on after it ((*SKIP)): every
// later start inside that run would reach the same end and fail the same way,
// so the matches are those of the plain patterns. Domain names keep their
// backtracking over labels, bounded by what a name can hold (labels of 63
// characters, 127 labels).
struct Patterns {
  Regex url = re(R"(\bhttps?://[^\s<>]+)");
  Regex email = re(R"(\b[A-Za-z0-9][A-Za-z0-9._+-]*+(*SKIP)@[A-Za-z0-9-]+(?:\.[A-Za-z0-9-]+)+)");
  Regex domain =
      re(R"(\b(?:[A-Za-z0-9-]{1,63}\.){1,127}(?:)" + std::string(kTlds) + R"()\b(?:/[^\s<>]*)?)");
  Regex file = re(R"(\b([A-Za-z0-9_-]++)(*SKIP)\.()" + std::string(kExtensions) + R"()\b)");
  Regex dotnet = re(R"((^|[\s(])\.(NET|net)\b)");
  Regex sharp = re(R"(\b([A-G])#)");
  Regex number_sign = re(R"((^|[\s(])#(\d))");
  Regex underscores = re(R"(([A-Za-z0-9])_+([A-Za-z0-9]))");
  Regex iso_date = re(R"(\b(\d{4})-(\d{1,2})-(\d{1,2})\b)");
  Regex slash_date = re(R"(\b(\d{1,2})/(\d{1,2})/(\d{4})\b)");
  Regex clock = re(R"(\b(\d{1,2}):(\d{2})(?::(\d{2}))?(?:\s?([AaPp]\.?\s?[Mm])\b)?)");
  Regex ratio = re(R"(\b(\d+):(\d+)\b)");
  Regex hour_meridiem = re(R"(\b(\d{1,2})\s?([AaPp]\.?[Mm])\b)");
  Regex temperature = re(R"((\d)\s?°\s?([CF])\b)");
  Regex degrees = re(R"((\d)\s?°)");
  Regex unit = re(R"((\d+(?:[.,]\d+)?)\s?()" + unit_alternation() + R"()(?:\b|$))");
  Regex letter_unit = re(R"((\d+(?:\.\d+)?) ([smhg])\b)");
  Regex per_unit = re(R"(([A-Za-z$€£¥]+|\d)/()" + per_unit_keys() + R"()\b)");
  Regex range = re(R"(\b(\d+(?:\.\d+)?)\s?[-–]\s?(\d+(?:\.\d+)?)\b)");
};

// Compiled on the first call and shared from then on. C++ runs the initialisation of a local
// static once, even with concurrent callers.
const Patterns& patterns() {
  static const Patterns p;
  return p;
}

// Returns the replacement of a match, or none to keep it; may move `end`
// forward to take more of the text into the replacement.
using Replacer =
    std::function<std::optional<u32string>(u32string_view text, const Match& m, std::size_t& end)>;

// Replaces matches from left to right. A replacement is not searched again by the same pattern,
// and a declined match is still passed over, so candidates that begin inside it are not tried.
u32string scan(const Regex& pattern, u32string_view text, const Replacer& fn) {
  u32string out;
  out.reserve(text.size());
  std::size_t copied = 0;
  std::size_t pos = 0;
  Regex::Cursor cursor;
  while (pos <= text.size()) {
    // Only the first search checks the text's encoding.
    auto m = pattern.search(text, pos, pos > 0, cursor);
    if (!m) break;
    std::size_t end = m->end();
    // Whatever the callback adds to end counts as part of the match, both for copying and for
    // where the next search begins.
    auto replacement = fn(text, *m, end);
    out.append(text.substr(copied, m->start() - copied));
    if (replacement) {
      out += *replacement;
    } else {
      out.append(text.substr(m->start(), end - m->start()));
    }
    copied = end;
    // An empty match must step one character on, or the loop would find it again forever. That
    // character is not lost, because copied stays at end.
    pos = end > m->start() ? end : end + 1;
  }
  if (copied < text.size()) out.append(text.substr(copied));
  return out;
}

// A group that took no part in the match gives an empty string.
u32string group(u32string_view text, const Match& m, std::size_t g) {
  return m.has(g) ? u32string(m.str(text, g)) : u32string();
}

u32string u32(std::string_view s) { return text::chars(s); }

// None at the start of the text; comparing that with a character is simply false, so callers may
// use == directly.
std::optional<char32_t> before(u32string_view text, const Match& m) {
  if (m.start() == 0) return std::nullopt;
  return text[m.start() - 1];
}

std::optional<char32_t> after(u32string_view text, std::size_t end) {
  if (end >= text.size()) return std::nullopt;
  return text[end];
}

bool ascii_digit(char32_t c) { return c >= U'0' && c <= U'9'; }
// Unicode-aware, unlike the ASCII \b of the patterns. It lets callers reject "5 kmé", where \b
// sees a word end after "km".
bool alnum(char32_t c) { return icu::is_alphabetic(c) || icu::is_number(c); }
bool one_of(u32string_view set, char32_t c) { return set.find(c) != u32string_view::npos; }

// ASCII digits as an unsigned number; none for anything else or overflow.
std::optional<unsigned long> parse_number(u32string_view s) {
  // Nine digits make at most 999,999,999, which fits even a 32-bit unsigned long, so the loop
  // cannot overflow.
  if (s.empty() || s.size() > 9) return std::nullopt;
  unsigned long v = 0;
  for (char32_t c : s) {
    if (!ascii_digit(c)) return std::nullopt;
    v = v * 10 + (c - U'0');
  }
  return v;
}

u32string number_text(unsigned long n) { return u32(std::to_string(n)); }

// Cuts the trailing punctuation off an address: (address, tail).
std::pair<u32string, u32string> trim_tail(u32string_view s) {
  // Splits "example.com)." into "example.com" and ").". The two parts joined give the input again,
  // so callers append the tail unchanged.
  std::size_t end = s.size();
  while (end > 0 && one_of(kTrimmed, s[end - 1])) --end;
  return {u32string(s.substr(0, end)), u32string(s.substr(end))};
}

void strip_trailing_slashes(u32string& s) {
  while (!s.empty() && s.back() == U'/') s.pop_back();
}

u32string speak(u32string_view s) { return u32(speak_address(text::encode(s))); }

// 11, 12 and 13 keep "th" whatever their last digit: 11 gives "11th", 21 gives "21st".
u32string ordinal_day(unsigned long day) {
  std::string_view suffix = "th";
  if (day % 100 < 11 || day % 100 > 13) {
    if (day % 10 == 1) suffix = "st";
    if (day % 10 == 2) suffix = "nd";
    if (day % 10 == 3) suffix = "rd";
  }
  return u32(std::to_string(day) + std::string(suffix));
}

// Turns "2024", "03", "05" into "March 5th, 2024", with the year passed through as written. None
// makes the calling scan keep the original text.
std::optional<u32string> spoken_date(u32string_view year, u32string_view month,
                                     u32string_view day) {
  auto mo = parse_number(month);
  auto d = parse_number(day);
  // Must come before the table lookup: month 0 minus 1 would wrap round to a huge index.
  if (!mo || !d || *mo < 1 || *mo > 12 || *d < 1 || *d > 31) return std::nullopt;
  return u32(kMonths[*mo - 1]) + U" " + ordinal_day(*d) + U", " + u32string(year);
}

// The am/pm word of a clock-time match and the end of the text it covers:
// a dot after "a.m"/"p.m" is taken in unless it ends a sentence.
std::optional<std::string_view> meridiem(const Match& m, std::size_t g, u32string_view text,
                                         std::size_t& end) {
  if (!m.has(g)) return std::nullopt;
  u32string_view am_pm = m.str(text, g);
  std::string_view word = (am_pm[0] == U'a' || am_pm[0] == U'A') ? "AM" : "PM";
  // Just an abbreviation written with dots can own a following one, so "5 pm." keeps its full
  // stop.
  if (am_pm.find(U'.') != u32string_view::npos && end < text.size() && text[end] == U'.') {
    std::size_t i = end + 1;
    bool sentence_end = i == text.size();
    if (!sentence_end && icu::is_white_space(text[i])) {
      while (i < text.size() && icu::is_white_space(text[i])) ++i;
      // A capital after the space marks a new sentence: "5 p.m. Then" keeps its dot, while "5 p.m.
      // today" gives it up to the match.
      sentence_end = i < text.size() && icu::is_uppercase(text[i]);
    }
    if (!sentence_end) ++end;
  }
  return word;
}

// Spoken addresses contain no dots or at signs, so the later patterns here pass over them. Domains
// go before file names because a path can end in one: "example.com/report.pdf" is taken whole.
u32string addresses32(u32string_view in) {
  const Patterns& p = patterns();
  u32string s = scan(p.url, in, [](u32string_view text, const Match& m, std::size_t&) {
    auto [address, tail] = trim_tail(m.str(text));
    std::size_t scheme = address.find(U"://");
    if (scheme != u32string::npos) address.erase(0, scheme + 3);
    std::size_t cut = address.find_first_of(U"?#");
    if (cut != u32string::npos) address.resize(cut);
    // Done after the cut, since dropping a query or fragment can expose a slash at the end.
    strip_trailing_slashes(address);
    return std::optional<u32string>(speak(address) + tail);
  });
  s = scan(p.email, s, [](u32string_view text, const Match& m, std::size_t&) {
    auto [address, tail] = trim_tail(m.str(text));
    return std::optional<u32string>(speak(address) + tail);
  });
  s = scan(p.domain, s, [](u32string_view text, const Match& m, std::size_t&) {
    auto prev = before(text, m);
    // A name right after a dot or an at sign belongs to something the e-mail scan did not take,
    // such as "@example.com", and stays as written.
    if (prev == U'.' || prev == U'@') return std::optional<u32string>();
    auto [address, tail] = trim_tail(m.str(text));
    strip_trailing_slashes(address);
    return std::optional<u32string>(speak(address) + tail);
  });
  s = scan(p.file, s, [](u32string_view text, const Match& m, std::size_t&) {
    // The extension is put in capitals whatever its vowels: "report.pdf" becomes "report dot PDF".
    std::string ext = icu::to_upper(text::encode(m.str(text, 2)));
    return std::optional<u32string>(speak(m.str(text, 1)) + U" dot " + u32(ext));
  });
  return scan(p.dotnet, s, [](u32string_view text, const Match& m, std::size_t&) {
    // Group 1 is the space or bracket matched before the dot, or empty at the start of the text;
    // it has to be put back.
    return std::optional<u32string>(group(text, m, 1) + U"dot NET");
  });
}

u32string symbols32(u32string_view in) {
  const Patterns& p = patterns();
  u32string s;
  s.reserve(in.size());
  // Asterisks go first because they would hide a symbol from the patterns: "**#5**" must become
  // "#5" before the number sign can follow the start of the text.
  for (char32_t c : in) {
    if (c != U'*') s += c;
  }
  s = scan(p.sharp, s, [](u32string_view text, const Match& m, std::size_t&) {
    return std::optional<u32string>(group(text, m, 1) + U" sharp");
  });
  // One digit is enough to recognise a number; the others are copied by scan, so "#42" becomes
  // "number 42".
  s = scan(p.number_sign, s, [](u32string_view text, const Match& m, std::size_t&) {
    return std::optional<u32string>(group(text, m, 1) + U"number " + group(text, m, 2));
  });
  // Has to run after the address pass, which speaks the underscores of e-mail and file names.
  return scan(p.underscores, s, [](u32string_view text, const Match& m, std::size_t&) {
    return std::optional<u32string>(group(text, m, 1) + U" " + group(text, m, 2));
  });
}

u32string dates32(u32string_view in) {
  const Patterns& p = patterns();
  u32string s = scan(p.iso_date, in, [](u32string_view text, const Match& m, std::size_t&) {
    return spoken_date(m.str(text, 1), m.str(text, 2), m.str(text, 3));
  });
  return scan(p.slash_date, s, [](u32string_view text, const Match& m, std::size_t&) {
    auto a = parse_number(m.str(text, 1));
    auto b = parse_number(m.str(text, 2));
    if (!a || !b) return std::optional<u32string>();
    // A first number above 12 cannot be a month, so 25/12/2024 is read day first. Otherwise the
    // month leads, and 03/04/2024 is March 4th. With both above 12, spoken_date declines.
    if (*a > 12) return spoken_date(m.str(text, 3), m.str(text, 2), m.str(text, 1));
    return spoken_date(m.str(text, 3), m.str(text, 1), m.str(text, 2));
  });
}

// Declined clock times go on to the ratio scan: "25:30" is no time of day and becomes "25 to 30".
u32string times32(u32string_view in) {
  const Patterns& p = patterns();
  u32string s = scan(p.clock, in, [](u32string_view text, const Match& m, std::size_t& end) {
    auto next = after(text, end);
    // Another digit or colon means that the match is a piece of something longer, such as
    // "12:345".
    if (next && (ascii_digit(*next) || *next == U':')) return std::optional<u32string>();
    // A number that cannot be read becomes 99, which the check below rejects for the hour and the
    // minute alike.
    unsigned long hour = parse_number(m.str(text, 1)).value_or(99);
    unsigned long minute = parse_number(m.str(text, 2)).value_or(99);
    if (hour > 24 || minute >= 60) return std::optional<u32string>();
    if (m.has(4) && (hour < 1 || hour > 12)) return std::optional<u32string>();
    // Stays empty for a full hour. Minutes below ten get an "oh", so 15:07 becomes "15 oh 7".
    u32string minutes;
    if (minute >= 1 && minute <= 9) minutes = U" oh " + number_text(minute);
    if (minute >= 10) minutes = U" " + number_text(minute);
    u32string out;
    // With am or pm, "9:00 am" is just "9 AM". The other branches serve times without it: 0:00 and
    // 24:00 are "midnight", 0:05 is "zero oh 5", 9:00 is "9 o'clock" and 15:00 is "15 hundred".
    if (auto word = meridiem(m, 4, text, end)) {
      out = number_text(hour) + minutes + U" " + u32(*word);
    } else if (minute == 0 && (hour == 0 || hour == 24)) {
      out = U"midnight";
    } else if (hour == 0) {
      out = U"zero" + minutes;
    } else if (minute == 0 && hour <= 12) {
      out = number_text(hour) + U" o'clock";
    } else if (minute == 0) {
      out = number_text(hour) + U" hundred";
    } else {
      out = number_text(hour) + minutes;
    }
    // Seconds follow the am/pm word, and zero seconds are left unspoken: "9:05:30 pm" becomes "9
    // oh 5 PM and 30 seconds".
    if (m.has(3)) {
      auto seconds = parse_number(m.str(text, 3));
      if (seconds && *seconds != 0) out += U" and " + number_text(*seconds) + U" seconds";
    }
    return std::optional<u32string>(out);
  });
  s = scan(p.ratio, s, [](u32string_view text, const Match& m, std::size_t& end) {
    if (after(text, end) == U':') return std::optional<u32string>();
    return std::optional<u32string>(group(text, m, 1) + U" to " + group(text, m, 2));
  });
  // Must follow the clock scan, or the "05 pm" of "9:05 pm" would be taken for an hour. A "5 PM"
  // left by that scan matches here again and comes out the same.
  return scan(p.hour_meridiem, s, [](u32string_view text, const Match& m, std::size_t& end) {
    unsigned long hour = parse_number(m.str(text, 1)).value_or(99);
    if (hour < 1 || hour > 12) return std::optional<u32string>();
    auto prev = before(text, m);
    // Passes over the end of a decimal, such as the 5 in "1.5 pm".
    if (prev && (*prev == U'.' || ascii_digit(*prev))) return std::optional<u32string>();
    auto word = meridiem(m, 2, text, end);
    // The am/pm group is not optional in this pattern, so word holds a value.
    return std::optional<u32string>(number_text(hour) + U" " + u32(*word));
  });
}

u32string units32(u32string_view in) {
  const Patterns& p = patterns();
  // Goes before the bare degree sign, which would take the sign out of "20°C" and leave the C
  // behind. Earlier digits of the number lie outside the match and are copied by scan.
  u32string s = scan(p.temperature, in, [](u32string_view text, const Match& m, std::size_t&) {
    u32string scale = m.str(text, 2) == U"C" ? U"Celsius" : U"Fahrenheit";
    return std::optional<u32string>(group(text, m, 1) + U" degrees " + scale);
  });
  s = scan(p.degrees, s, [](u32string_view text, const Match& m, std::size_t&) {
    return std::optional<u32string>(group(text, m, 1) + U" degrees");
  });
  s = scan(p.unit, s, [](u32string_view text, const Match& m, std::size_t& end) {
    auto next = after(text, end);
    // Declining at a slash leaves "5 km/s" to the last scan of this pass, which knows how to read
    // the part after it.
    if (next && (alnum(*next) || *next == U'/')) return std::optional<u32string>();
    std::string abbreviation = text::encode(m.str(text, 2));
    for (const auto& u : kUnits) {
      if (u.abbreviation != abbreviation) continue;
      u32string number = group(text, m, 1);
      // The number is compared as text, so "1 km" is singular while "1.0 km" is plural.
      return std::optional<u32string>(number + U" " + u32(number == U"1" ? u.singular : u.plural));
    }
    return std::optional<u32string>();
  });
  s = scan(p.letter_unit, s, [](u32string_view text, const Match& m, std::size_t& end) {
    auto next = after(text, end);
    // An apostrophe or slash shows that the letter is not a unit on its own; "3 s's" is left as it
    // is.
    if (next && (alnum(*next) || *next == U'\'' || *next == U'/' || *next == U'’')) {
      return std::optional<u32string>();
    }
    std::string letter = text::encode(m.str(text, 2));
    for (const auto& u : kLetterUnits) {
      if (u.abbreviation != letter) continue;
      u32string number = group(text, m, 1);
      return std::optional<u32string>(number + U" " + u32(number == U"1" ? u.singular : u.plural));
    }
    return std::optional<u32string>();
  });
  // The left side is a run of letters or currency signs, or the last digit of a number: "100/day"
  // becomes "100 per day". A known unit turns plural, so "km/s" becomes "kilometers per second";
  // other text is kept.
  return scan(p.per_unit, s, [](u32string_view text, const Match& m, std::size_t&) {
    u32string first = group(text, m, 1);
    std::string first_utf8 = text::encode(first);
    for (const auto& u : kUnits) {
      if (u.abbreviation == first_utf8) {
        first = u32(u.plural);
        break;
      }
    }
    std::string key = text::encode(m.str(text, 2));
    for (const auto& [k, word] : kPerUnits) {
      if (k == key) return std::optional<u32string>(first + U" per " + u32(word));
    }
    return std::optional<u32string>();
  });
}

u32string ranges32(u32string_view in) {
  return scan(patterns().range, in, [](u32string_view text, const Match& m, std::size_t& end) {
    auto prev = before(text, m);
    // Neighbouring characters that suggest a sign, a fraction or a longer chain stop the match, so
    // "1/2-3" and "1-2-3" stay as they are.
    if (prev && (alnum(*prev) || one_of(U"+-./", *prev))) return std::optional<u32string>();
    auto next = after(text, end);
    if (next && (alnum(*next) || *next == U'-' || *next == U'/')) return std::optional<u32string>();
    u32string a = group(text, m, 1);
    u32string b = group(text, m, 2);
    // Three digits and then four are read as a phone number: "555-1234" becomes "5 5 5, 1 2 3 4".
    // The sizes count a dot too, so "1.5-2.55" also has 3 and 4 characters and needs the dot test
    // to remain a range.
    bool phone = text::encode(a).size() == 3 && text::encode(b).size() == 4 &&
                 a.find(U'.') == u32string::npos && b.find(U'.') == u32string::npos;
    if (!phone) return std::optional<u32string>(a + U" to " + b);
    auto spaced = [](u32string_view digits) {
      u32string out;
      for (std::size_t i = 0; i < digits.size(); ++i) {
        if (i > 0) out += U' ';
        out += digits[i];
      }
      return out;
    };
    return std::optional<u32string>(spaced(a) + U", " + spaced(b));
  });
}

// Converts around a single pass, for callers that want one kind of rewriting; normalize converts
// once for the whole chain.
std::string run(std::string_view text, u32string (*pass)(u32string_view)) {
  return text::encode(pass(text::chars(text)));
}

}  // namespace

std::string normalize(std::string_view text) {
  u32string s = text::chars(text);
  // Units must precede ranges: the letters in "10-20km" would stop the range match, but "10-20
  // kilometers" becomes "10 to 20 kilometers".
  for (auto pass : {addresses32, symbols32, dates32, times32, units32, ranges32}) s = pass(s);
  return text::encode(s);
}

std::string addresses(std::string_view text) { return run(text, addresses32); }
std::string symbols(std::string_view text) { return run(text, symbols32); }
std::string dates(std::string_view text) { return run(text, dates32); }
std::string times(std::string_view text) { return run(text, times32); }
std::string units(std::string_view text) { return run(text, units32); }
std::string ranges(std::string_view text) { return run(text, ranges32); }

// Cuts the fragment at its separators, names them, and joins the pieces with spaces: "my-site.ai"
// becomes "MY dash site dot AI".
std::string speak_address(std::string_view fragment) {
  std::vector<std::string> pieces;
  std::string current;
  auto end_piece = [&] {
    // Separators in a row, or one at either end, add no empty piece.
    if (current.empty()) return;
    bool letters_only = true;
    bool has_vowel = false;
    for (char c : current) {
      bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
      letters_only = letters_only && letter;
      // The cast maps the bytes of a non-ASCII character to 128 to 255, none of which is in the
      // vowel list.
      has_vowel = has_vowel || one_of(kVowelLetters, static_cast<unsigned char>(c));
    }
    // Pieces of one or two letters, or without a vowel, go to capitals: "ai" becomes "AI". A digit
    // turns this off, so "mp3" keeps its case.
    if (letters_only && (current.size() <= 2 || !has_vowel)) current = text::upper(current);
    pieces.push_back(std::move(current));
    // A moved-from string has unspecified content, so it must be emptied before the next piece is
    // collected.
    current.clear();
  };
  for (char32_t c : text::chars(fragment)) {
    std::string_view word;
    switch (c) {
      case U'+': word = "plus"; break;
      case U'-': word = "dash"; break;
      case U'.': word = "dot"; break;
      case U'/': word = "slash"; break;
      case U'@': word = "at"; break;
      case U'_': word = "underscore"; break;
      // A colon splits without a word of its own: "localhost:8080" becomes "localhost 8080".
      case U':': break;
      default:
        tvrl_base::append_utf8(current, c);
        // This continues the for loop, so an ordinary character skips the end_piece call after the
        // switch.
        continue;
    }
    end_piece();
    if (!word.empty()) pieces.emplace_back(word);
  }
  end_piece();
  std::string out;
  for (const auto& piece : pieces) {
    if (!out.empty()) out += ' ';
    out += piece;
  }
  return out;
}

}  // namespace tvrl_g2p::en::normalize
