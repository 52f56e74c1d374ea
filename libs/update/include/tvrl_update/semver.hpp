// Semantic Versioning 2.0.0: parsing and precedence.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "tvrl_base/result.hpp"

namespace tavrel::updater {

struct SemverError {
  std::string message;  // e.g. "invalid semantic version \"01.1.0\": leading zero in major"
};

struct Version {
  std::uint64_t major = 0;
  std::uint64_t minor = 0;
  std::uint64_t patch = 0;
  std::vector<std::string> prerelease;  // dot-separated identifiers after "-"
  std::string build;                    // after "+"; ignored by precedence
  std::string text;                     // the parsed text, unchanged

  // Refuses anything but the strict grammar: no "v" prefix, no blanks, no
  // missing or leading-zero numbers, no empty identifiers.
  static tvrl_base::Result<Version, SemverError> parse(std::string_view text);
};

// Precedence: negative when a < b, zero when equal (build metadata ignored), positive when a > b.
int compare(const Version& a, const Version& b);

}  // namespace tavrel::updater
