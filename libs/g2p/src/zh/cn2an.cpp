/*
 * Rewrites numbers in digits inside a text as Chinese numerals. transform runs six passes, from
 * ranges and dates down to bare numbers, and each hands its matches to sub_util, which builds the
 * wording around numerals from an2cn. integer does the reading by place value. A failed conversion
 * yields no value, and sub_util then returns the match as it was. Each pass works on the text the
 * one before it left, so their order matters.
 */
#include "tvrl_g2p/zh/cn2an.hpp"

#include <array>
#include <vector>

#include "tvrl_base/utf8.hpp"
#include "tvrl_g2p/data.hpp"
#include "tvrl_g2p/regex.hpp"
#include "../strings.hpp"

namespace tvrl_g2p::zh::cn2an {
namespace {

using tvrl_base::decode_utf8;
using tvrl_base::encode_utf8;
using strings::replace_all;
using strings::split;

constexpr std::array<std::string_view, 10> kDigits = {"零", "一", "二", "三", "四",
                                                      "五", "六", "七", "八", "九"};
// Indexed by a digit's place from the right: place 4 is 万, 8 is 亿, 12 is 万 again. The size is also
// the limit on digits in integer.
constexpr std::array<std::string_view, 16> kUnits = {"",   "十", "百", "千", "万", "十",
                                                     "百", "千", "亿", "十", "百", "千",
                                                     "万", "十", "百", "千"};

// The initialisers in patterns() follow the order of these fields, so a new field needs its
// pattern at the same position.
struct Patterns {
  Regex range, date, fraction, percent, celsius, number, year, digits, zero_fix;
};

Regex compile(std::string_view pattern) {
  auto r = Regex::compile(pattern);
  if (!r) data::fatal("cn2an pattern: " + r.error().message);
  return std::move(*r);
}

// Compiled once, on the first call, and then shared by all threads.
const Patterns& patterns() {
  static const Patterns p{
      compile("\\d+(\\.\\d+)?-\\d+(\\.\\d+)?(?=(斤|克|千克|公斤|吨|米|厘米|毫米|公里|升|毫升|元|角|分|"
              "个|只|条|张|块|瓶|杯|份|本|辆|台|匹|头|位|亩|小时|分钟|秒|天|半))"),
      compile("(\\d{2,4}年)?(\\d{1,2}月)?(\\d{1,2}日)?"),
      compile("\\d+/\\d+"),
      compile("-?(\\d+\\.)?\\d+%"),
      compile("\\d+℃"),
      compile("-?(\\d+\\.)?\\d+"),
      compile("\\d+(?=年)"),
      compile("\\d+"),
      compile("([万亿])零([一二三四五六七八九壹贰叁肆伍陆柒捌玖][千仟])"),
  };
  return p;
}

// Replaces every match of `re` in `text` by what `fn` returns for its text.
template <class Fn>
std::string substitute(const Regex& re, std::string_view text, Fn fn) {
  return re.replace_utf8(text, [&](std::u32string_view t, const Match& m) {
    return fn(encode_utf8(m.str(t)));
  });
}

std::string_view strip_suffix(std::string_view s, std::string_view suffix) {
  return s.ends_with(suffix) ? s.substr(0, s.size() - suffix.size()) : s;
}

}  // namespace

// Needed because \d in the patterns also matches full-width digits, while integer takes only ASCII
// ones.
std::string half_width(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    char32_t c = tvrl_base::next_code_point(text, i);
    if (c >= 0xFF10 && c <= 0xFF19) {
      out.push_back(static_cast<char>('0' + (c - 0xFF10)));
    } else if (c == 0xFF0D) {
      out.push_back('-');
    } else if (c == 0xFF0E) {
      out.push_back('.');
    } else {
      tvrl_base::append_utf8(out, c);
    }
  }
  return out;
}

// Returns nothing for empty input, a non-digit, or more than 16 digits after leading zeros are
// dropped. 10050 is built as 一万零五十零, and the trimming makes it 一万零五十.
std::optional<std::string> integer(std::string_view digits) {
  if (digits.empty()) return std::nullopt;
  for (char ch : digits) {
    if (ch < '0' || ch > '9') return std::nullopt;
  }
  while (!digits.empty() && digits.front() == '0') digits.remove_prefix(1);
  if (digits.size() > kUnits.size()) return std::nullopt;
  if (digits.empty()) digits = "0";
  const std::size_t n = digits.size();
  std::string s;
  for (std::size_t j = 0; j < n; ++j) {
    const std::size_t i = n - 1 - j;
    const int d = digits[j] - '0';
    if (d != 0) {
      s += kDigits[static_cast<std::size_t>(d)];
      s += kUnits[i];
      continue;
    }
    // A zero in place 0, 4, 8 or 12 still writes its unit, or 万 and 亿 would be lost: 100000 is
    // built as 一十零万零零 and ends as 十万.
    if (i % 4 == 0) {
      s += kDigits[0];
      s += kUnits[i];
    }
    if (j > 0 && !std::string_view(s).ends_with(kDigits[0])) s += kDigits[0];
  }
  // The order of these steps counts. 100000000 is built as 一亿零零万零零 and becomes 一亿零万零, 一亿万零 and
  // 一亿零; the trimming leaves 一亿.
  replace_all(s, "零零", "零");
  replace_all(s, "零万", "万");
  replace_all(s, "零亿", "亿");
  replace_all(s, "亿万", "亿");
  while (std::string_view(s).starts_with(kDigits[0])) s.erase(0, kDigits[0].size());
  while (std::string_view(s).ends_with(kDigits[0])) s.erase(s.size() - kDigits[0].size());
  // Drops 零 after 万 or 亿 when a thousands digit follows: 1005000 goes from 一百万零五千 to 一百万五千.
  s = patterns().zero_fix.replace_utf8(s, [](std::u32string_view t, const Match& m) {
    return encode_utf8(m.str(t, 1)) + encode_utf8(m.str(t, 2));
  });
  // Only at the start: 12 gives 十二, but 112 keeps 一百一十二.
  if (std::string_view(s).starts_with("一十")) s.erase(0, std::string_view("一").size());
  // The trimming has removed everything when the number is 0.
  if (s.empty()) s = kDigits[0];
  return s;
}

std::optional<std::string> an2cn(std::string_view text, bool direct) {
  if (text.empty()) return std::nullopt;
  const std::string half = half_width(text);
  for (char ch : half) {
    if (!((ch >= '0' && ch <= '9') || ch == '-' || ch == '.')) return std::nullopt;
  }
  std::string_view rest(half);
  std::string out;
  if (rest.starts_with('-')) {
    rest.remove_prefix(1);
    out = "负";
  }
  if (direct) {
    for (char ch : rest) {
      if (ch == '.') {
        out += "点";
      } else if (ch >= '0' && ch <= '9') {
        out += kDigits[static_cast<std::size_t>(ch - '0')];
      } else {
        return std::nullopt;
      }
    }
    return out;
  }
  const auto parts = split(rest, '.');
  if (parts.size() > 2) return std::nullopt;
  auto whole = integer(parts[0]);
  if (!whole) return std::nullopt;
  out += *whole;
  if (parts.size() == 2 && !parts[1].empty()) {
    out += "点";
    // Decimals after the 16th are dropped, not rounded.
    const std::string_view dec = parts[1].substr(0, 16);
    for (char ch : dec) {
      const char d = ch < '0' ? '0' : ch > '9' ? '9' : ch;
      out += kDigits[static_cast<std::size_t>(d - '0')];
    }
  }
  return out;
}

// One failed number discards the whole result, so a text is converted fully or not at all.
std::optional<std::string> sub_all(std::string_view text) {
  bool failed = false;
  std::string out = substitute(patterns().digits, text, [&](const std::string& m) {
    auto r = an2cn(m);
    if (!r) failed = true;
    return r ? *r : m;
  });
  if (failed) return std::nullopt;
  return out;
}

std::string sub_util(std::string_view match, SubMode mode) {
  const std::string unchanged(match);
  switch (mode) {
    case SubMode::Range: {
      const auto parts = split(match, '-');
      if (parts.size() != 2) return unchanged;
      auto a = an2cn(parts[0]);
      auto b = an2cn(parts[1]);
      if (!a || !b) return unchanged;
      return *a + "到" + *b;
    }
    // The parts of the date pattern are all optional, so empty matches arrive here too and come
    // back empty.
    case SubMode::Date: {
      bool failed = false;
      // Years go first, digit by digit; what digits remain are then read by value. 2024年10月 gives
      // 二零二四年十月.
      std::string years = substitute(patterns().year, match, [&](const std::string& m) {
        auto r = an2cn(m, true);
        if (!r) failed = true;
        return r ? *r : m;
      });
      if (failed) return unchanged;
      auto r = sub_all(years);
      return r ? *r : unchanged;
    }
    // The denominator is spoken first: 3/4 becomes 三/四 and then 四分之三.
    case SubMode::Fraction: {
      auto r = sub_all(match);
      if (!r) return unchanged;
      const auto parts = split(*r, '/');
      if (parts.size() != 2) return unchanged;
      return std::string(parts[1]) + "分之" + std::string(parts[0]);
    }
    case SubMode::Percent: {
      auto r = an2cn(strip_suffix(match, "%"));
      return r ? "百分之" + *r : unchanged;
    }
    case SubMode::Celsius: {
      auto r = an2cn(strip_suffix(match, "℃"));
      return r ? *r + "摄氏度" : unchanged;
    }
    case SubMode::Number: {
      auto r = an2cn(match);
      return r ? *r : unchanged;
    }
  }
  return unchanged;
}

std::string transform(std::string_view text) {
  const Patterns& p = patterns();
  // The bare number comes last because it would take the 50 out of 50% and leave the sign behind
  // for no later pass to read.
  const std::pair<const Regex*, SubMode> passes[] = {
      {&p.range, SubMode::Range},     {&p.date, SubMode::Date},
      {&p.fraction, SubMode::Fraction}, {&p.percent, SubMode::Percent},
      {&p.celsius, SubMode::Celsius}, {&p.number, SubMode::Number},
  };
  std::string s(text);
  for (const auto& [re, mode] : passes) {
    s = substitute(*re, s, [mode = mode](const std::string& m) { return sub_util(m, mode); });
  }
  return s;
}

}  // namespace tvrl_g2p::zh::cn2an
