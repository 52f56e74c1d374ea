/*
 * Rewrites symbols in Chinese text as words that can be read aloud, and reduces text to a limited
 * character set. One function applies a fixed series of pattern rewrites for dates, times, ratios,
 * money and units; the other goes character by character, spelling out or blanking what it does
 * not keep. Both take and return UTF-8 but work on code points. When both are applied to one text,
 * the rewrites must come first, because the character pass removes the digits and symbols that
 * their patterns look for.
 */
#include "tvrl_g2p/zh/normalize.hpp"

#include <array>
#include <optional>

#include "tvrl_base/unicode.hpp"
#include "tvrl_base/utf8.hpp"
#include "tvrl_g2p/data.hpp"
#include "tvrl_g2p/en/normalize.hpp"
#include "tvrl_g2p/regex.hpp"

namespace tvrl_g2p::zh::normalize {
namespace {

using tvrl_base::decode_utf8;
using tvrl_base::encode_utf8;

constexpr std::array<std::u32string_view, 10> kDigitChars = {U"零", U"一", U"二", U"三", U"四",
                                                             U"五", U"六", U"七", U"八", U"九"};
constexpr std::u32string_view kPhonemePunct = U";:,.!?—…\"()“”";
constexpr std::u32string_view kFullWidthPunct = U"、，。．！：；？«»《》「」【】（）";

struct Patterns {
  Regex iso_date, clock, ratio, money, per_unit, model, unit;
};

Regex compile(std::string_view pattern, bool dollar_endonly = false) {
  RegexOptions opts;
  // Makes a Han character beside a digit or Latin letter count as a word boundary, so a date
  // written directly after Chinese text still matches.
  opts.ascii_word_boundary = true;
  opts.dollar_endonly = dollar_endonly;
  auto r = Regex::compile(pattern, opts);
  if (!r) data::fatal("normalizer pattern");
  return std::move(*r);
}

// Compiled once, on first use. In the unit pattern "km/h" must stand before "km", or "60km/h"
// would match as "60km" and leave "/h" behind.
const Patterns& patterns() {
  static const Patterns p{
      compile(R"(\b(\d{4})-(\d{1,2})-(\d{1,2})\b)"),
      compile(R"((^|[^\d:])(\d{1,2}):(\d{2})(?::(\d{2}))?($|[^\d:]))", true),
      compile(R"((\d+):(\d+))"),
      compile(R"(([¥$€£])\s?(\d[\d,]*(?:\.\d+)?)\s?(万|亿)?(元)?)"),
      compile(R"(/(周|天|日|月|年|小时|分钟|秒|人|次|个|件|台|页|张))"),
      compile(R"(\b(\d{4})(版|款|型|系列))"),
      compile(R"((\d)\s?(km/h|km|kg|cm|mm|ms)\b)"),
  };
  return p;
}

// Reads ASCII digits (at most two here) as an unsigned number.
std::optional<unsigned> parse_unsigned(std::u32string_view s) {
  // Nine digits are at most 999999999, which fits in 32 bits, so the loop cannot overflow.
  if (s.empty() || s.size() > 9) return std::nullopt;
  unsigned v = 0;
  for (char32_t c : s) {
    if (c < U'0' || c > U'9') return std::nullopt;
    v = v * 10 + static_cast<unsigned>(c - U'0');
  }
  return v;
}

std::u32string num(unsigned v) { return decode_utf8(std::to_string(v)); }

// Reads "8:05" as 8点零5分, "8:00" as 8点 and "8:00:05" as 8点零5秒. The pattern consumes the characters
// on both sides of the time, so they are put back around the result.
std::u32string clock_time(std::u32string_view t, const Match& m) {
  const std::u32string lead(m.str(t, 1));
  const std::u32string trail(m.str(t, 5));
  // Digits outside ASCII match the pattern but do not parse; 99 then fails the range test, and the
  // text is read as a ratio.
  const unsigned hour = parse_unsigned(m.str(t, 2)).value_or(99);
  const unsigned minute = parse_unsigned(m.str(t, 3)).value_or(99);
  if (hour > 24 || minute > 59) {
    return lead + std::u32string(m.str(t, 2)) + U"比" + std::u32string(m.str(t, 3)) + trail;
  }
  std::u32string r = num(hour) + U"点";
  if (minute >= 1 && minute <= 9) {
    r += U"零" + num(minute) + U"分";
  } else if (minute >= 10) {
    r += num(minute) + U"分";
  }
  if (m.has(4)) {
    const auto seconds = parse_unsigned(m.str(t, 4));
    if (seconds && *seconds != 0) {
      if (minute == 0) r += U"零";
      r += num(*seconds) + U"秒";
    }
  }
  return lead + r + trail;
}

std::u32string currency(char32_t symbol) {
  switch (symbol) {
    case U'¥': return U"元";
    case U'$': return U"美元";
    case U'€': return U"欧元";
    // The money pattern admits four symbols, so only the pound sign arrives here. A symbol added
    // there needs a case here.
    default: return U"英镑";
  }
}

std::u32string unit_word(std::u32string_view unit) {
  if (unit == U"km/h") return U"公里每小时";
  if (unit == U"km") return U"公里";
  if (unit == U"kg") return U"公斤";
  if (unit == U"cm") return U"厘米";
  if (unit == U"mm") return U"毫米";
  return U"毫秒";
}

bool ascii_letter(char32_t c) { return (c >= U'a' && c <= U'z') || (c >= U'A' && c <= U'Z'); }

}  // namespace

std::string normalize(std::string_view text) {
  const Patterns& p = patterns();
  std::string starless;
  starless.reserve(text.size());
  for (char ch : text) {
    // Dropping single bytes cannot damage a character, since every byte of a multi-byte UTF-8
    // sequence is 0x80 or above.
    if (ch != '*') starless.push_back(ch);
  }
  std::u32string s = decode_utf8(en::normalize::addresses(starless));

  // The callbacks read s while replace runs; it is assigned only after replace returns, so the
  // match positions still fit the old text.
  s = p.iso_date.replace(s, [&](const Match& m) {
    return std::u32string(m.str(s, 1)) + U"年" + std::u32string(m.str(s, 2)) + U"月" +
           std::u32string(m.str(s, 3)) + U"日";
  });
  // Must run before the ratio rule, which would turn "12:30" into 12比30.
  s = p.clock.replace(s, [&](const Match& m) { return clock_time(s, m); });
  s = p.ratio.replace(s, [&](const Match& m) {
    return std::u32string(m.str(s, 1)) + U"比" + std::u32string(m.str(s, 2));
  });
  // Moves the currency behind the amount and drops the grouping commas: "$1,200万" becomes 1200万美元.
  // A written 元 is consumed by the match, so "¥5元" does not end in two.
  s = p.money.replace(s, [&](const Match& m) {
    std::u32string amount;
    for (char32_t c : m.str(s, 2)) {
      if (c != U',') amount.push_back(c);
    }
    if (m.has(3)) amount += m.str(s, 3);
    return amount + currency(m.str(s, 1)[0]);
  });
  s = p.per_unit.replace(s, [&](const Match& m) { return U"每" + std::u32string(m.str(s, 1)); });
  // Years of versions and models are read digit by digit: "2024款" becomes 二零二四款.
  s = p.model.replace(s, [&](const Match& m) {
    const std::u32string_view digits = m.str(s, 1);
    std::u32string r;
    for (char32_t c : digits) {
      // Other decimal digits also match \d; such a match is left as written.
      if (c < U'0' || c > U'9') return std::u32string(m.str(s));
      r += kDigitChars[c - U'0'];
    }
    return r + std::u32string(m.str(s, 2));
  });
  s = p.unit.replace(s, [&](const Match& m) {
    return std::u32string(m.str(s, 1)) + unit_word(m.str(s, 2));
  });
  return encode_utf8(s);
}

// Looks at neighbours in the input, never in the output, so earlier replacements do not affect
// later decisions. Anything not recognised becomes a space, which keeps the text on both sides
// apart.
std::string cleanup(std::string_view text) {
  const std::u32string c = decode_utf8(text);
  std::u32string out;
  out.reserve(c.size());
  auto letter_at = [&](std::size_t i, std::ptrdiff_t off) {
    // Signed arithmetic keeps an offset before the first character negative, so it is rejected
    // instead of wrapping round.
    const std::ptrdiff_t k = static_cast<std::ptrdiff_t>(i) + off;
    return k >= 0 && static_cast<std::size_t>(k) < c.size() &&
           ascii_letter(c[static_cast<std::size_t>(k)]);
  };
  for (std::size_t i = 0; i < c.size(); ++i) {
    const char32_t ch = c[i];
    if ((ch >= 0x3400 && ch <= 0x9FFF) || (ch >= 0xF900 && ch <= 0xFAFF) || ascii_letter(ch) ||
        tvrl_base::is_white_space(ch) || kPhonemePunct.find(ch) != std::u32string_view::npos ||
        kFullWidthPunct.find(ch) != std::u32string_view::npos) {
      out.push_back(ch);
    } else if (ch >= U'0' && ch <= U'9') {
      out += kDigitChars[ch - U'0'];
    } else if (ch == U'&') {
      out += U" and ";
    } else if (ch == U'+') {
      out += U" plus ";
    } else if (ch == U'=') {
      out += U" equals ";
    } else if (ch == U'@') {
      out += U" at ";
    } else if (ch == U'\'' || ch == U'-') {
      // Kept inside a word, as in "don't" or "well-known", and blanked elsewhere.
      out += letter_at(i, -1) && letter_at(i, 1) ? std::u32string(1, ch) : U" ";
    } else if (ch == U'/') {
      const bool before = letter_at(i, -1);
      const bool after = letter_at(i, 1);
      if (!before && !after) {
        out += U"、";
      } else if (before != after) {
        out += U" slash ";
      } else {
        // Two lone letters are just separated, so "A/B" becomes "A B", while "and/or" becomes "and
        // slash or".
        out += !letter_at(i, -2) && !letter_at(i, 2) ? U" " : U" slash ";
      }
    } else if (ch == U'‘') {
      out += U"“";
    } else if (ch == U'’') {
      out += U"”";
    } else if (ch == U'〇') {
      out += U"零";  // a written zero, as in 二〇二四年
    } else {
      out += U" ";
    }
  }
  return encode_utf8(out);
}

}  // namespace tvrl_g2p::zh::normalize
