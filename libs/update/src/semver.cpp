/*
 * Parses version texts under the strict grammar and orders them by precedence. Parsing cuts from
 * the outside in: build metadata at the first "+", then the pre-release at the first "-", and what
 * remains must be three numbers. The helpers return an empty string for success or a reason, which
 * parse wraps with the offending text. compare relies on identifiers having passed parse, above
 * all on numeric ones having no leading zeros.
 */
#include "tvrl_update/semver.hpp"

#include <limits>

namespace tavrel::updater {
namespace {

using tvrl_base::err;

bool is_digit(char c) { return c >= '0' && c <= '9'; }

bool is_ident_char(char c) {
  return is_digit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
}

bool all_digits(std::string_view s) {
  for (char c : s) {
    if (!is_digit(c)) return false;
  }
  // An empty text is not a number, so "1..0" fails in read_number as a bad minor.
  return !s.empty();
}

// Keeps empty parts, and an empty text gives one empty part. That is how "1.0.0-" and "1.0.0-a..b"
// come to be refused for an empty identifier.
std::vector<std::string_view> split_dots(std::string_view s) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  while (true) {
    std::size_t dot = s.find('.', start);
    if (dot == std::string_view::npos) {
      parts.push_back(s.substr(start));
      return parts;
    }
    parts.push_back(s.substr(start, dot - start));
    start = dot + 1;
  }
}

// An empty text on success, else the reason.
std::string read_number(std::string_view s, const char* what, std::uint64_t& out) {
  if (!all_digits(s)) return std::string("bad ") + what;
  if (s.size() > 1 && s[0] == '0') return std::string("leading zero in ") + what;
  std::uint64_t v = 0;
  for (char c : s) {
    auto d = static_cast<std::uint64_t>(c - '0');
    // Tests v * 10 + d for overflow without computing it. With v at 1844674407370955161 a next
    // digit of 5 just reaches the 64-bit maximum, while 6 is refused.
    if (v > (std::numeric_limits<std::uint64_t>::max() - d) / 10) {
      return std::string(what) + " too large";
    }
    v = v * 10 + d;
  }
  out = v;
  return {};
}

std::string check_identifiers(std::string_view s, bool numeric_rule, const char* what) {
  for (std::string_view id : split_dots(s)) {
    if (id.empty()) return std::string("empty ") + what + " identifier";
    for (char c : id) {
      if (!is_ident_char(c)) return std::string("bad character in ") + what;
    }
    // Applies to pre-releases only: "1.0.0-01" is refused, but "1.0.0-0", "1.0.0-01a" and
    // "1.0.0+01" pass.
    if (numeric_rule && all_digits(id) && id.size() > 1 && id[0] == '0') {
      return std::string("leading zero in ") + what;
    }
  }
  return {};
}

// Numeric identifiers without leading zeros compare by length, then by digits.
int compare_identifier(const std::string& a, const std::string& b) {
  bool an = all_digits(a);
  bool bn = all_digits(b);
  if (an && bn) {
    // Working on the text lets identifiers of any length compare without overflow: "9" is below
    // "10" because it is shorter.
    if (a.size() != b.size()) return a.size() < b.size() ? -1 : 1;
    return a.compare(b) < 0 ? -1 : (a == b ? 0 : 1);
  }
  // A numeric identifier ranks below one with letters or hyphens.
  if (an != bn) return an ? -1 : 1;
  int c = a.compare(b);
  return c < 0 ? -1 : (c == 0 ? 0 : 1);
}

}  // namespace

tvrl_base::Result<Version, SemverError> Version::parse(std::string_view text) {
  auto fail = [&](const std::string& why) {
    return err(SemverError{"invalid semantic version \"" + std::string(text) + "\": " + why});
  };
  if (text.empty()) return fail("empty");
  Version v;
  v.text = std::string(text);
  std::string_view rest = text;
  // The "+" must be looked for before the "-", because build metadata may itself hold hyphens:
  // "1.0.0+a-b" has no pre-release.
  if (std::size_t plus = rest.find('+'); plus != std::string_view::npos) {
    std::string_view build = rest.substr(plus + 1);
    if (std::string why = check_identifiers(build, false, "build metadata"); !why.empty()) {
      return fail(why);
    }
    v.build = std::string(build);
    rest = rest.substr(0, plus);
  }
  std::string_view core = rest;
  if (std::size_t dash = rest.find('-'); dash != std::string_view::npos) {
    std::string_view pre = rest.substr(dash + 1);
    if (std::string why = check_identifiers(pre, true, "pre-release"); !why.empty()) {
      return fail(why);
    }
    for (std::string_view id : split_dots(pre)) v.prerelease.emplace_back(id);
    core = rest.substr(0, dash);
  }
  std::vector<std::string_view> nums = split_dots(core);
  if (nums.size() != 3) return fail("expected major.minor.patch");
  const char* names[] = {"major", "minor", "patch"};
  std::uint64_t* fields[] = {&v.major, &v.minor, &v.patch};
  for (std::size_t i = 0; i < 3; ++i) {
    if (std::string why = read_number(nums[i], names[i], *fields[i]); !why.empty()) {
      return fail(why);
    }
  }
  return v;
}

int compare(const Version& a, const Version& b) {
  if (a.major != b.major) return a.major < b.major ? -1 : 1;
  if (a.minor != b.minor) return a.minor < b.minor ? -1 : 1;
  if (a.patch != b.patch) return a.patch < b.patch ? -1 : 1;
  // A release ranks above its own pre-releases: 1.0.0-rc.1 is below 1.0.0.
  if (a.prerelease.empty() || b.prerelease.empty()) {
    if (a.prerelease.empty() == b.prerelease.empty()) return 0;
    return a.prerelease.empty() ? 1 : -1;
  }
  std::size_t n = std::min(a.prerelease.size(), b.prerelease.size());
  for (std::size_t i = 0; i < n; ++i) {
    if (int c = compare_identifier(a.prerelease[i], b.prerelease[i]); c != 0) return c;
  }
  // With all shared identifiers equal the longer list wins, so 1.0.0-alpha is below 1.0.0-alpha.1.
  if (a.prerelease.size() == b.prerelease.size()) return 0;
  return a.prerelease.size() < b.prerelease.size() ? -1 : 1;
}

}  // namespace tavrel::updater
