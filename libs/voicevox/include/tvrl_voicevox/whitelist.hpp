// The embedded list of VOICEVOX voice characters, their credit lines, terms
// and whether the application may use them for narration.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "tvrl_base/json.hpp"
#include "tvrl_base/result.hpp"

namespace tvrl_voicevox {

struct Character {
  std::string uuid;       // speaker UUID, matched against a model's `speaker_uuid`
  std::string name;       // display name
  std::string voice;      // "female", "male" or "other"
  std::string credit;     // credit line to show
  std::string terms_url;  // the character's terms page
  bool allowed = false;   // only allowed characters are ever exposed
  std::string note;       // short summary of the terms
  std::vector<std::string> models;  // model files holding the character

  bool operator==(const Character&) const = default;
};

struct Whitelist {
  std::vector<Character> characters;  // in document order

  bool operator==(const Whitelist&) const = default;
};

// Reads a whitelist document strictly: `characters` and the eight keys of
// each entry are required with their types, repeated keys are refused, other
// keys are ignored. The error names the field and its place.
tvrl_base::Result<Whitelist, tvrl_base::json::JsonError> parse_whitelist(std::string_view text);

// The embedded document's bytes.
std::string_view embedded_whitelist();

// The embedded list, allowed or not, parsed once on first use (thread-safe)
// and kept for the life of the process. A document that does not parse
// writes "embedded voice whitelist" to standard error and aborts.
const std::vector<Character>& characters();

}  // namespace tvrl_voicevox
