/*
 * Spells numbers as English words and turns written number tokens into phonemes. The first half
 * works on plain text: integers are built from three-digit groups, and ordinals, years and
 * decimals are derived from those cardinals. The second half, Lexicon::get_number, splits a token
 * into sign, number and ending and chooses a reading by its shape, position and currency. The
 * chosen words are looked up one at a time and gathered in a NumberReading, whose finish joins the
 * phonemes and applies the ending last.
 */
#include "tvrl_g2p/en/numbers.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <system_error>
#include <vector>

#include "tvrl_base/decimal.hpp"
#include "tvrl_g2p/en/lexicon.hpp"

#include "../strings.hpp"

namespace tvrl_g2p::en::numbers {
namespace {

constexpr std::array<std::string_view, 20> kOnes = {
    "zero",     "one",     "two",     "three",     "four",     "five",    "six",
    "seven",    "eight",   "nine",    "ten",       "eleven",   "twelve",  "thirteen",
    "fourteen", "fifteen", "sixteen", "seventeen", "eighteen", "nineteen"};

// The first two entries are empty because below_100 takes numbers under 20 from kOnes.
constexpr std::array<std::string_view, 10> kTens = {"",      "",      "twenty",  "thirty", "forty",
                                                    "fifty", "sixty", "seventy", "eighty", "ninety"};

// Index i names 1000^i; the table runs past the largest 128-bit value.
constexpr std::array<std::string_view, 14> kScales = {
    "",           "thousand",   "million",   "billion",   "trillion",  "quadrillion", "quintillion",
    "sextillion", "septillion", "octillion", "nonillion", "decillion", "undecillion", "duodecillion"};

// Compares a single word, so the caller passes the last word of a cardinal. None means that the
// regular ending rules apply.
std::optional<std::string_view> irregular_ordinal(std::string_view w) {
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 8> kTable = {{
      {"one", "first"},
      {"two", "second"},
      {"three", "third"},
      {"five", "fifth"},
      {"eight", "eighth"},
      {"nine", "ninth"},
      {"twelve", "twelfth"},
      {"zero", "zeroth"},
  }};
  for (const auto& [plain, ord] : kTable) {
    if (plain == w) return ord;
  }
  return std::nullopt;
}

// Expects 1 to 999, as cardinal skips groups of zero. 342 gives "three hundred and forty-two".
std::string group_words(unsigned g) {
  if (g < 100) return below_100(g);
  std::string out(kOnes[g / 100]);
  unsigned r = g % 100;
  if (r == 0) return out + " hundred";
  return out + " hundred and " + below_100(r);
}

}  // namespace

// Callers must deal with an empty result: some here go on with zero, others give up the whole
// reading.
std::optional<u128> parse(std::string_view digits) {
  return tvrl_base::decimal<u128>(digits, tvrl_base::Sign::Plus);
}

// n must be below 100, because n / 10 indexes the ten entries of kTens. 42 gives "forty-two".
std::string below_100(unsigned n) {
  if (n < 20) return std::string(kOnes[n]);
  if (n % 10 == 0) return std::string(kTens[n / 10]);
  return std::string(kTens[n / 10]) + "-" + std::string(kOnes[n % 10]);
}

// Names the three-digit groups from the highest down: 1234 gives "one thousand, two hundred and
// thirty-four".
std::string cardinal(u128 n) {
  // Zero would produce no groups below and come out as an empty string.
  if (n == 0) return "zero";
  std::vector<unsigned> groups;  // least significant first
  while (n > 0) {
    groups.push_back(static_cast<unsigned>(n % 1000));
    n /= 1000;
  }
  std::vector<std::string> written;
  for (std::size_t i = groups.size(); i-- > 0;) {
    if (groups[i] == 0) continue;
    std::string w = group_words(groups[i]);
    if (i >= 1) {
      w += ' ';
      if (i < kScales.size()) w += kScales[i];
    }
    written.push_back(std::move(w));
  }
  // A last group of 1 to 99 is joined by "and" in place of a comma: 1000005 gives "one million and
  // five". Being nonzero, that group is also sure to be the last entry in written.
  bool and_last = written.size() >= 2 && groups[0] >= 1 && groups[0] <= 99;
  std::string out;
  for (std::size_t i = 0; i < written.size(); ++i) {
    if (i > 0) out += (and_last && i + 1 == written.size()) ? " and " : ", ";
    out += written[i];
  }
  return out;
}

// Changes just the last word, found after the last space or hyphen: 21 goes from "twenty-one" to
// "twenty-first", 20 becomes "twentieth" and 100 "one hundredth".
std::string ordinal(u128 n) {
  std::string w = cardinal(n);
  std::size_t cut = w.find_last_of(" -");
  std::size_t start = cut == std::string::npos ? 0 : cut + 1;
  std::string head = w.substr(0, start);
  std::string last = w.substr(start);
  if (auto irregular = irregular_ordinal(last)) {
    last = std::string(*irregular);
  } else if (!last.empty() && last.back() == 'y') {
    last.pop_back();
    last += "ieth";
  } else {
    last += "th";
  }
  return head + last;
}

// Reads 100 to 9999 in two halves: 1984 is "nineteen eighty-four", 1905 "nineteen oh-five" and
// 1900 "nineteen hundred". If the first half is a multiple of ten, a second half below ten gives
// the plain cardinal: 2005 is "two thousand and five", but 2024 is "twenty twenty-four".
std::string year(u128 n) {
  if (n < 100 || n >= 10000) return cardinal(n);
  u128 hi = n / 100;
  u128 lo = n % 100;
  std::string second;
  if (hi % 10 != 0) {
    if (lo == 0) {
      second = "hundred";
    } else if (lo >= 10) {
      second = cardinal(lo);
    } else {
      second = "oh-" + cardinal(lo);
    }
  } else {
    if (lo < 10) return cardinal(n);
    second = cardinal(lo);
  }
  return cardinal(hi) + " " + second;
}

// Goes through a double, which forgets trailing zeros: "2.50" gives "two point five".
std::optional<std::string> decimal(std::string_view text) {
  std::string_view body = text;
  if (!body.empty() && body.front() == '+') body.remove_prefix(1);
  // from_chars accepts a minus but no plus, so signs are settled first: one plus is dropped, and a
  // minus or a second sign refuses the text.
  if (body.empty() || body.front() == '-' || body.front() == '+') return std::nullopt;
  double value = 0;
  auto [end, ec] = std::from_chars(body.data(), body.data() + body.size(), value);
  if (ec != std::errc() || end != body.data() + body.size()) return std::nullopt;
  // from_chars also reads "inf" and "nan", which have no digits to speak.
  if (!std::isfinite(value) || value < 0) return std::nullopt;

  // Fixed notation, shortest digits that read back to the same value.
  std::array<char, 400> buf{};
  // The largest double takes 309 digits in this notation, which the buffer can hold.
  auto printed = std::to_chars(buf.data(), buf.data() + buf.size(), value, std::chars_format::fixed);
  if (printed.ec != std::errc()) return std::nullopt;
  std::string_view shown(buf.data(), static_cast<std::size_t>(printed.ptr - buf.data()));

  std::size_t dot = shown.find('.');
  std::string_view int_part = shown.substr(0, dot);
  std::string_view frac = dot == std::string_view::npos ? std::string_view() : shown.substr(dot + 1);
  auto whole = parse(int_part);
  // A double can exceed 128 bits, so a whole part may be finite and still have no words.
  if (!whole) return std::nullopt;
  while (!frac.empty() && frac.back() == '0') frac.remove_suffix(1);
  std::string out = cardinal(*whole);
  if (frac.empty()) return out;
  out += " point";
  for (char c : frac) {
    out += ' ';
    out += (c >= '0' && c <= '9') ? kOnes[static_cast<std::size_t>(c - '0')] : kOnes[0];
  }
  return out;
}

}  // namespace tvrl_g2p::en::numbers

namespace tvrl_g2p::en::lexicon {
namespace {

// False for an empty string, so get_number can pass a token without digits on to its later
// branches.
bool all_digits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

std::string without(std::string_view s, char drop) {
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    if (c != drop) out += c;
  }
  return out;
}

// The pieces of a number reading and how they are added.
class NumberReading {
 public:
  // Keeps a reference and a view, so the lexicon and the flags text must outlive this object.
  NumberReading(const Lexicon& lex, std::string_view flags) : lex_(lex), flags_(flags) {}

  void add(Reading r) { pieces_.push_back(std::move(r)); }
  void add_word(std::string_view w) { add(lex_.lookup(w, std::nullopt, std::nullopt, std::nullopt)); }

  // Looks up every word of an English text (split at non-letters).
  void add_words(std::string_view text, bool first) {
    // Expects lower-case text as the numbers functions write it; hyphens, commas and spaces all
    // separate words, so "forty-two" needs two lookups.
    auto letter = [&](std::size_t k) { return text[k] >= 'a' && text[k] <= 'z'; };
    std::vector<std::string_view> words;
    std::size_t start = 0;
    std::size_t i = 0;
    while (i < text.size()) {
      if (letter(i)) {
        ++i;
        continue;
      }
      words.push_back(text.substr(start, i - start));
      while (i < text.size() && !letter(i)) ++i;
      start = i;
    }
    words.push_back(text.substr(start));
    for (std::size_t j = 0; j < words.size(); ++j) {
      std::string_view w = words[j];
      // The word "and" is looked up just when the '&' flag is set. Otherwise it is dropped, or
      // with 'n' its short form is attached to the previous piece without a space.
      if (w == "and" && !has_flag('&')) {
        if (has_flag('n') && !pieces_.empty() && pieces_.back().phonemes) {
          *pieces_.back().phonemes += "ən";
        }
        continue;
      }
      // With the 'a' flag, a leading "one" becomes the article when more words follow, as in "a
      // hundred". A lone "one" is looked up as usual.
      if (w == "one" && j == 0 && first && words.size() > 1 && has_flag('a')) {
        add(Reading{"ə", 4});
        continue;
      }
      Stress stress;
      if (w == "point") stress = -2.0;
      add(lex_.lookup(w, std::nullopt, stress, std::nullopt));
    }
  }

  void add_cardinal_text(std::string_view digits, bool first) {
    auto n = numbers::parse(digits);
    add_words(n ? numbers::cardinal(*n) : std::string(), first);
  }

  void add_each_digit(std::string_view digits) {
    // The view of c has to last just for this call, since the words are built and looked up before
    // it returns.
    for (char c : digits) add_cardinal_text(std::string_view(&c, 1), false);
  }

  bool empty() const { return pieces_.empty(); }

  // The result takes the lowest rating found; pieces without one do not count. With no pieces the
  // reading is empty.
  Reading finish(std::string_view ending) const {
    if (pieces_.empty()) return Reading{};
    std::optional<std::int32_t> rating;
    std::string phonemes;
    for (std::size_t i = 0; i < pieces_.size(); ++i) {
      const Reading& p = pieces_[i];
      if (p.rating && (!rating || *p.rating < *rating)) rating = p.rating;
      if (i > 0) phonemes += ' ';
      if (p.phonemes) phonemes += *p.phonemes;
    }
    std::optional<std::string> out = phonemes;
    // Suffixes go on the joined phonemes, so in "1980s" the last word carries the s. Ordinal
    // endings match no branch here because the ordinal words already contain them.
    if (ending == "s" || ending == "'s") {
      out = suffix_s(out);
    } else if (ending == "ed" || ending == "'d") {
      out = suffix_ed(out);
    } else if (ending == "ing") {
      out = suffix_ing(out);
    }
    return Reading{out, rating};
  }

 private:
  bool has_flag(char f) const { return flags_.find(f) != std::string_view::npos; }

  const Lexicon& lex_;
  std::string_view flags_;
  std::vector<Reading> pieces_;
};

// unit is singular; get_number adds the "s" where the amount calls for it.
struct Currency {
  std::string_view symbol;
  std::string_view unit;
  std::string_view sub_unit;
};
constexpr Currency kCurrencies[] = {{"$", "dollar", "cent"}, {"£", "pound", "pence"}, {"€", "euro", "cent"}};

}  // namespace

Reading Lexicon::get_number(std::string_view word, std::optional<std::string_view> currency_text,
                            bool word_start, std::string_view flags) const {
  std::size_t cut = word.size();
  // Lower-case letters and apostrophes at the end form the ending: "1980s" splits into "1980" and
  // "s", "21st" into "21" and "st".
  while (cut > 0 && ((word[cut - 1] >= 'a' && word[cut - 1] <= 'z') || word[cut - 1] == '\'')) {
    --cut;
  }
  std::string_view ending = word.substr(cut);
  std::string_view number = word.substr(0, cut);

  NumberReading reading(*this, flags);
  if (number.starts_with('-')) {
    // This piece also makes reading.empty() false below, which keeps "-1984" from being read as a
    // year.
    reading.add_word("minus");
    number.remove_prefix(1);
  }
  const Currency* currency = nullptr;
  for (const auto& c : kCurrencies) {
    // An unknown symbol leaves currency null, and the number is then read without a unit.
    if (currency_text && *currency_text == c.symbol) currency = &c;
  }
  const bool ordinal_ending = ending == "st" || ending == "nd" || ending == "rd" || ending == "th";
  const bool has_dot = number.find('.') != std::string_view::npos;
  const std::size_t dots = static_cast<std::size_t>(std::count(number.begin(), number.end(), '.'));

  // The branches overlap and the first that fits wins, so their order is part of the rules.
  if (all_digits(number) && ordinal_ending) {
    reading.add_words(numbers::ordinal(numbers::parse(number).value_or(0)), true);
  } else if (reading.empty() && number.size() == 4 && all_digits(number) && currency == nullptr) {
    // Four digits fit in a u128, so the result is used unchecked. "1,984" has a comma, fails
    // all_digits and at a word start becomes a cardinal.
    reading.add_words(numbers::year(*numbers::parse(number)), true);
  } else if (!word_start && !has_dot) {
    // Away from a word start, "0123" and "12345" are read digit by digit, "747" as "seven
    // forty-seven", "305" as "three", the letter O and "five", and "300" as a cardinal.
    std::string num = without(number, ',');
    if (num.starts_with('0') || num.size() > 3) {
      reading.add_each_digit(num);
    } else if (num.size() == 3 && !num.ends_with("00")) {
      reading.add_cardinal_text(num.substr(0, 1), true);
      if (num[1] != '0') {
        reading.add_cardinal_text(num.substr(1), false);
      } else {
        reading.add(lookup("O", std::nullopt, -2.0, std::nullopt));
        reading.add_cardinal_text(num.substr(2), false);
      }
    } else {
      reading.add_cardinal_text(num, true);
    }
  } else if (dots > 1 || !word_start) {
    // The parts are views, so the string they came from needs a name that lives through the loop.
    std::string plain = without(number, ',');
    std::vector<std::string_view> parts = strings::split(plain, '.');
    for (std::size_t i = 0; i < parts.size(); ++i) {
      std::string_view part = parts[i];
      if (part.empty()) continue;
      // Digits are read singly after a leading zero, or when a part not two digits long has a
      // nonzero digit after its first: "192" becomes "one nine two", but "3", "10" and "100" are
      // cardinals.
      bool digitwise = part.starts_with('0') ||
                       (part.size() != 2 && part.substr(1).find_first_not_of('0') != std::string_view::npos);
      if (digitwise) {
        reading.add_each_digit(part);
      } else {
        reading.add_cardinal_text(part, i == 0);
      }
    }
  } else if (currency != nullptr && (dots == 0 || number.size() - number.find('.') - 1 <= 2)) {
    // No more than two digits after the dot reach this branch; longer fractions fall through to
    // the decimal reading.
    std::string plain = without(number, ',');
    std::vector<std::string_view> parts = strings::split(plain, '.');
    struct Pair {
      numbers::u128 amount;
      std::string_view unit;
    };
    std::vector<Pair> pairs;
    pairs.push_back({numbers::parse(parts[0]).value_or(0), currency->unit});
    if (parts.size() > 1) {
      // A single minor digit is tenths: "5.5" is fifty cents.
      numbers::u128 minor = numbers::parse(parts[1]).value_or(0);
      if (parts[1].size() == 1) minor *= 10;
      pairs.push_back({minor, currency->sub_unit});
      // Testing the minor part first leaves one pair at least: 5.00 gives "five dollars", 0.50
      // "fifty cents" and 0.00 "zero dollars".
      if (pairs[1].amount == 0) {
        pairs.pop_back();
      } else if (pairs[0].amount == 0) {
        pairs.erase(pairs.begin());
      }
    }
    for (std::size_t i = 0; i < pairs.size(); ++i) {
      if (i > 0) reading.add_word("and");
      reading.add_words(numbers::cardinal(pairs[i].amount), i == 0);
      // An amount of 1 takes the singular, and "pence" is already plural and gets no "s".
      if (pairs[i].amount == 1 || pairs[i].unit == "pence") {
        reading.add_word(pairs[i].unit);
      } else {
        reading.add(stem_s(std::string(pairs[i].unit) + "s", std::nullopt, std::nullopt, std::nullopt));
      }
    }
  } else if (all_digits(number)) {
    auto n = numbers::parse(number);
    // A value that does not parse gives an empty reading, which also discards a "minus" added
    // earlier.
    if (!n) return Reading{};
    reading.add_words(numbers::cardinal(*n), true);
  } else if (!has_dot) {
    auto n = numbers::parse(without(number, ','));
    if (!n) return Reading{};
    // Ordinals such as "1,234th" arrive here, since the first branch accepts digits without
    // commas.
    reading.add_words(ordinal_ending ? numbers::ordinal(*n) : numbers::cardinal(*n), true);
  } else {
    std::string plain = without(number, ',');
    if (plain.starts_with('.')) {
      // Digits are taken as written, so ".50" keeps its zero as "point five zero", which
      // numbers::decimal would drop.
      std::string text = "point";
      for (char c : std::string_view(plain).substr(1)) {
        if (c < '0' || c > '9') continue;
        text += ' ';
        text += numbers::kOnes[static_cast<std::size_t>(c - '0')];
      }
      reading.add_words(text, true);
    } else {
      auto words = numbers::decimal(plain);
      if (!words) return Reading{};
      reading.add_words(*words, true);
    }
  }
  return reading.finish(ending);
}

}  // namespace tvrl_g2p::en::lexicon
