/*
 * Wraps ICU case mapping, normalisation and character properties for UTF-8 and UTF-32 callers.
 * String work passes through ICU's UTF-16 string: UTF-8 is sanitised and converted, processed, and
 * converted back. The UTF-32 overloads encode to UTF-8 and reuse the same path, whereas the
 * character tests query ICU directly.
 */
#include "tvrl_g2p/icu.hpp"

#include <unicode/locid.h>
#include <unicode/normalizer2.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>

#include "tvrl_base/utf8.hpp"

namespace tvrl_g2p::icu {

namespace {

::icu::UnicodeString to_ustring(std::string_view utf8) {
  // StringPiece only points at these bytes, so the copy must live until fromUTF8 has read them.
  // The length is narrowed to 32 bits, which limits the input to 2^31 - 1 bytes.
  const std::string valid = tvrl_base::sanitize_utf8(utf8);
  return ::icu::UnicodeString::fromUTF8(::icu::StringPiece(valid.data(), static_cast<int32_t>(valid.size())));
}

std::string to_utf8(const ::icu::UnicodeString& s) {
  std::string out;
  s.toUTF8String(out);
  return out;
}

// Falls back to the unchanged input when ICU reports a failure. Both forms turn the ligature "ﬁ"
// into "fi"; composing joins "e" and U+0301 into "é", and decomposing separates them. ICU owns the
// normalizer instance, so it is not deleted here.
std::string normalize(std::string_view utf8, bool compose) {
  UErrorCode status = U_ZERO_ERROR;
  const ::icu::Normalizer2* n =
      compose ? ::icu::Normalizer2::getNFKCInstance(status) : ::icu::Normalizer2::getNFKDInstance(status);
  if (U_FAILURE(status) || n == nullptr) return std::string(utf8);
  ::icu::UnicodeString out = n->normalize(to_ustring(utf8), status);
  if (U_FAILURE(status)) return std::string(utf8);
  return to_utf8(out);
}

}  // namespace

std::string to_lower(std::string_view utf8) {
  ::icu::UnicodeString s = to_ustring(utf8);
  // The root locale keeps the result independent of the system's language; Turkish rules would map
  // "I" to a dotless "ı".
  s.toLower(::icu::Locale::getRoot());
  return to_utf8(s);
}

std::string to_upper(std::string_view utf8) {
  ::icu::UnicodeString s = to_ustring(utf8);
  // Upper case can be longer than the input: "ß" becomes "SS".
  s.toUpper(::icu::Locale::getRoot());
  return to_utf8(s);
}

// Because lengths can change, positions in the input need not hold in the result.
std::u32string to_lower(std::u32string_view text) {
  return tvrl_base::decode_utf8(to_lower(tvrl_base::encode_utf8(text)));
}

std::u32string to_upper(std::u32string_view text) {
  return tvrl_base::decode_utf8(to_upper(tvrl_base::encode_utf8(text)));
}

std::string nfkc(std::string_view utf8) { return normalize(utf8, true); }
std::string nfkd(std::string_view utf8) { return normalize(utf8, false); }

std::u32string nfkc(std::u32string_view text) {
  return tvrl_base::decode_utf8(nfkc(tvrl_base::encode_utf8(text)));
}

std::u32string nfkd(std::u32string_view text) {
  return tvrl_base::decode_utf8(nfkd(tvrl_base::encode_utf8(text)));
}

// The Alphabetic property is wider than the letter categories: the Roman numeral "Ⅷ" has it,
// though its category is "Nl".
bool is_alphabetic(char32_t c) { return u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_ALPHABETIC); }
bool is_uppercase(char32_t c) { return u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_UPPERCASE); }
bool is_lowercase(char32_t c) { return u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_LOWERCASE); }
bool is_white_space(char32_t c) { return u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_WHITE_SPACE); }

// The views refer to string literals and stay valid. Unassigned and out-of-range values end in
// "Cn".
std::string_view general_category(char32_t c) {
  switch (u_charType(static_cast<UChar32>(c))) {
    case U_UPPERCASE_LETTER: return "Lu";
    case U_LOWERCASE_LETTER: return "Ll";
    case U_TITLECASE_LETTER: return "Lt";
    case U_MODIFIER_LETTER: return "Lm";
    case U_OTHER_LETTER: return "Lo";
    case U_NON_SPACING_MARK: return "Mn";
    case U_COMBINING_SPACING_MARK: return "Mc";
    case U_ENCLOSING_MARK: return "Me";
    case U_DECIMAL_DIGIT_NUMBER: return "Nd";
    case U_LETTER_NUMBER: return "Nl";
    case U_OTHER_NUMBER: return "No";
    case U_CONNECTOR_PUNCTUATION: return "Pc";
    case U_DASH_PUNCTUATION: return "Pd";
    case U_START_PUNCTUATION: return "Ps";
    case U_END_PUNCTUATION: return "Pe";
    case U_INITIAL_PUNCTUATION: return "Pi";
    case U_FINAL_PUNCTUATION: return "Pf";
    case U_OTHER_PUNCTUATION: return "Po";
    case U_MATH_SYMBOL: return "Sm";
    case U_CURRENCY_SYMBOL: return "Sc";
    case U_MODIFIER_SYMBOL: return "Sk";
    case U_OTHER_SYMBOL: return "So";
    case U_SPACE_SEPARATOR: return "Zs";
    case U_LINE_SEPARATOR: return "Zl";
    case U_PARAGRAPH_SEPARATOR: return "Zp";
    case U_CONTROL_CHAR: return "Cc";
    case U_FORMAT_CHAR: return "Cf";
    case U_PRIVATE_USE_CHAR: return "Co";
    case U_SURROGATE: return "Cs";
    default: return "Cn";
  }
}

// Accepts "5" but not "²", whose category is "No"; is_number accepts both.
bool is_decimal_digit(char32_t c) {
  return u_charType(static_cast<UChar32>(c)) == U_DECIMAL_DIGIT_NUMBER;
}

bool is_number(char32_t c) {
  const auto t = u_charType(static_cast<UChar32>(c));
  return t == U_DECIMAL_DIGIT_NUMBER || t == U_LETTER_NUMBER || t == U_OTHER_NUMBER;
}

bool is_mark(char32_t c) {
  const auto t = u_charType(static_cast<UChar32>(c));
  return t == U_NON_SPACING_MARK || t == U_COMBINING_SPACING_MARK || t == U_ENCLOSING_MARK;
}

}  // namespace tvrl_g2p::icu
