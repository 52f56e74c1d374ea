// Editing single sections of a narration script, and healing pasted script
// text into the script grammar. Every operation is pure and all or nothing.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "tvrl_base/result.hpp"
#include "tvrl_binder/story.hpp"

namespace tvrl_binder::edit {

struct Edit {
  std::string text;  // the whole new script
  std::string hash;  // section hash of the edited slide in text; empty when not found
  std::vector<story::Diagnostic> warnings;
};

struct Conflict {
  std::string current_hash;
  bool operator==(const Conflict&) const = default;
};
struct NotFound {
  std::uint32_t slide = 0;
  bool operator==(const NotFound&) const = default;
};
struct Invalid {
  std::vector<story::Diagnostic> diagnostics;
  bool operator==(const Invalid&) const = default;
};
using EditError = std::variant<Conflict, NotFound, Invalid>;

// `Conflict { current_hash: "..." }`, `NotFound { slide: 3 }`,
// `Invalid([Diagnostic { ... }, ...])`.
std::string debug_text(const EditError& e);

using EditResult = tvrl_base::Result<Edit, EditError>;

// Replaces the body of the first section with this slide number. A base hash,
// when given, must equal the section's current hash exactly.
EditResult update_body(std::string_view script, std::uint32_t slide,
                       std::optional<std::string_view> base_hash, std::string_view new_body);

// Replaces the front matter lines of the section; front.slide is ignored.
EditResult update_front(std::string_view script, std::uint32_t slide,
                        std::optional<std::string_view> base_hash, const story::FrontMatter& front);

// Removes every [transition] directive of a body and, with a specification,
// puts "[transition: <spec>] " at its start.
std::string set_transition(std::string_view body, std::optional<std::string_view> spec);

// The front matter lines in written form, without line ends.
std::vector<std::string> serialize_front(const story::FrontMatter& front);

// Drops byte-order marks at the start and turns CR LF and lone CR into LF.
// Invalid UTF-8 is replaced with U+FFFD.
std::string normalize_newlines(std::string_view text);

std::string_view enum_str(story::VoiceStyle v);
std::string_view enum_str(story::Lang v);

// Parses the new script: any error refuses the edit, else the edit result.
EditResult finish(std::string text, std::uint32_t slide, std::vector<story::Diagnostic> warnings);

// One change made by healing.
struct Repair {
  std::string message;
  std::optional<std::uint32_t> slide;
  bool operator==(const Repair&) const = default;
};

struct HealDefaults {
  story::Lang lang = story::Lang::Zh;
  story::VoiceStyle voice_style = story::VoiceStyle::ProfessionalCalm;
};

struct Healed {
  std::string text;  // always ends with a line feed
  std::vector<Repair> repairs;
};

// Rewrites pasted script text into the grammar; sections without a usable
// slide number are numbered from first_slide on.
Healed heal_from(std::string_view text, HealDefaults defaults, std::uint32_t first_slide);
Healed heal(std::string_view text, HealDefaults defaults);
// first_slide below 1 counts as 1.
Healed heal_with_hint(std::string_view text, HealDefaults defaults, std::uint32_t first_slide);

}  // namespace tvrl_binder::edit
