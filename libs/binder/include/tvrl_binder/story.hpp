// The narration script: sections with YAML front matter, parsed into sections
// and diagnostics, and section bodies analysed into spoken text and directives.
// Positions and spans count Unicode scalar values, never bytes.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "tvrl_base/debug.hpp"
#include "tvrl_base/result.hpp"
#include "tvrl_binder/model_enums.hpp"

namespace tvrl_binder::story {

enum class Lang : std::uint8_t { Zh, Ja, En };
enum class VoiceStyle : std::uint8_t { ProfessionalCalm, Energetic, Warm, Narration };
enum class Severity : std::uint8_t { Error, Warning };

// The trimmed text "zh", "ja" or "en" (case-sensitive); anything else is none.
std::optional<Lang> parse_lang(std::string_view text);

struct FrontMatter {
  std::uint32_t slide = 0;
  std::string title;
  VoiceStyle voice_style = VoiceStyle::ProfessionalCalm;
  Lang lang = Lang::Zh;
  std::optional<std::string> voice_id;
  std::optional<bool> notes_ref;

  bool operator==(const FrontMatter&) const = default;
};

struct Section {
  FrontMatter front;
  std::string body;
  std::size_t fence_line = 0;  // 1-based line of the opening "---"
  std::size_t body_line = 0;   // 1-based line after the closing "---"

  bool operator==(const Section&) const = default;
};

struct Diagnostic {
  std::string code;  // "STORY001" .. "STORY008"
  Severity severity = Severity::Error;
  std::size_t line = 0;  // 1-based line in the whole script
  std::optional<std::uint32_t> slide;
  std::string message;

  bool operator==(const Diagnostic&) const = default;
};

struct ParsedStory {
  std::vector<Section> sections;
  std::vector<Diagnostic> diagnostics;

  bool has_errors() const;
};

// The largest script, in bytes, that is parsed or accepted by an edit: 4 MiB,
// far above the narration of any real deck. A larger script yields only the
// diagnostic of `oversized`, before any parsing.
inline constexpr std::size_t kMaxScriptBytes = std::size_t{4} << 20;

// The STORY001 error for a script of `bytes` bytes above kMaxScriptBytes.
Diagnostic oversized(std::size_t bytes);

// Cuts a script into sections and diagnostics. Never fails. Invalid UTF-8 is
// replaced with U+FFFD first.
ParsedStory parse(std::string_view text);

// Reads one front matter text (the lines between two fences). The error is a
// description of the problem; line numbers count the lines of front_text.
tvrl_base::Result<FrontMatter, std::string> read_front_matter(std::string_view front_text);

using tvrl_base::debug_quoted;
// `Diagnostic { code: "STORY001", severity: Error, line: 1, slide: None, message: "..." }`
std::string debug_text(const Diagnostic& d);

// Directive kinds, in their fixed order.
namespace kind {
struct Pause {
  std::uint32_t ms = 0;
  bool operator==(const Pause&) const = default;
};
struct Focus {
  std::string target;
  std::optional<std::string> effect;
  std::string value;
  bool operator==(const Focus&) const = default;
};
struct Reveal {
  std::string target;
  std::optional<std::string> effect;
  bool operator==(const Reveal&) const = default;
};
struct Hide {
  std::string target;
  bool operator==(const Hide&) const = default;
};
struct Next {
  bool operator==(const Next&) const = default;
};
struct Transition {
  model::TransitionEffect effect = model::TransitionEffect::None;
  std::optional<model::TransitionParam> param;
  std::optional<std::uint32_t> duration_ms;
  bool operator==(const Transition&) const = default;
};
struct EmphStart {
  bool operator==(const EmphStart&) const = default;
};
struct EmphEnd {
  bool operator==(const EmphEnd&) const = default;
};
struct Speed {
  float rate = 1.0f;
  bool operator==(const Speed&) const = default;
};
struct Say {
  std::string reading;
  bool operator==(const Say&) const = default;
};
struct Break {
  bool operator==(const Break&) const = default;
};
struct Lang {
  story::Lang lang = story::Lang::Zh;
  bool operator==(const Lang&) const = default;
};
}  // namespace kind

using DirectiveKind = std::variant<kind::Pause, kind::Focus, kind::Reveal, kind::Hide, kind::Next,
                                   kind::Transition, kind::EmphStart, kind::EmphEnd, kind::Speed,
                                   kind::Say, kind::Break, kind::Lang>;

struct Directive {
  DirectiveKind kind;
  std::size_t pos = 0;   // character index into Spoken::text where it takes effect
  std::size_t line = 0;  // script line of the body line holding it

  bool operator==(const Directive&) const = default;
};

struct Spoken {
  std::string text;
  std::vector<Directive> directives;  // in body order; positions never decrease

  // The text for speech synthesis: each [say] reading replaces the run of
  // characters before its position back to the previous reading boundary.
  std::string tts_text() const;

  bool operator==(const Spoken&) const = default;
};

struct BodyAnalysis {
  Spoken spoken;
  std::vector<Diagnostic> diagnostics;
  std::size_t directive_count = 0;  // directive-shaped stretches met, valid or not
};

// The most directive-shaped stretches a script may hold, its sections
// together: far above any real narration, and what keeps the documents of a
// script at the size cap within a few hundred MiB.
inline constexpr std::size_t kMaxScriptDirectives = 20000;

// Strips Markdown decoration and directives from a section body. Body line k
// (from 0) is script line first_line + k; slide goes into every diagnostic.
// Past `budget` directives nothing more is recorded or checked, and the
// analysis ends with one STORY001 error.
BodyAnalysis analyse_body(std::string_view body, std::size_t first_line,
                          std::optional<std::uint32_t> slide, std::size_t budget = kMaxScriptDirectives);

// Character ranges [start, end) of every [transition] directive of a raw body.
std::vector<std::pair<std::size_t, std::size_t>> transition_spans(std::string_view body);

struct ScannedDirective {
  std::string name;
  std::optional<std::string> value;  // trimmed; present when the inner text has ":"
  std::size_t end = 0;               // index just after the "]"
};

// Recognises a directive whose "[" stands at chars[start].
std::optional<ScannedDirective> scan_directive(std::u32string_view chars, std::size_t start);

// "1.5s", "1500", "1500 MS" -> 1500; nothing when the text is not a duration.
std::optional<double> parse_duration_ms(std::string_view text);

}  // namespace tvrl_binder::story

namespace tvrl_binder {

template <>
struct EnumNames<story::Lang> {
  static constexpr std::array<std::string_view, 3> wire = {"zh", "ja", "en"};
  static constexpr std::array<std::string_view, 3> variant = {"Zh", "Ja", "En"};
};

template <>
struct EnumNames<story::VoiceStyle> {
  static constexpr std::array<std::string_view, 4> wire = {"professional_calm", "energetic",
                                                           "warm", "narration"};
  static constexpr std::array<std::string_view, 4> variant = {"ProfessionalCalm", "Energetic",
                                                              "Warm", "Narration"};
};

template <>
struct EnumNames<story::Severity> {
  static constexpr std::array<std::string_view, 2> wire = {"error", "warning"};
  static constexpr std::array<std::string_view, 2> variant = {"Error", "Warning"};
};

}  // namespace tvrl_binder
