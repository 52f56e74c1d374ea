/*
 * Builds the text forms that identify a script section and its spoken part, and hashes them with
 * SHA-256. Each hash function passes the output of its matching input builder to sha256_hex, so
 * the builder decides which edits count as a change. Directives enter the speech form through
 * debug_text, so altering a label, a space or the field order there changes digests. The edit
 * functions compare a caller's base hash with section_hash, so a new section form turns hashes
 * that callers hold into conflicts.
 */
#include "tvrl_binder/bind_hash.hpp"

#include <type_traits>

#include "tvrl_base/floatfmt.hpp"
#include "tvrl_base/hash.hpp"

namespace tvrl_binder::bind {
namespace {

namespace kind = story::kind;

// Keeps an absent value apart from a present one: u32_opt turns 300 into Some(300) and a missing
// value into None.
std::string some_or_none(const std::optional<std::string>& debug) {
  return debug ? "Some(" + *debug + ")" : std::string("None");
}

std::string quoted_opt(const std::optional<std::string>& s) {
  return some_or_none(s ? std::optional<std::string>(story::debug_quoted(*s)) : std::nullopt);
}

template <class E>
std::string variant_opt(const std::optional<E>& e) {
  return some_or_none(e ? std::optional<std::string>(std::string(variant_name(*e)))
                        : std::nullopt);
}

std::string u32_opt(const std::optional<std::uint32_t>& v) {
  return some_or_none(v ? std::optional<std::string>(std::to_string(*v)) : std::nullopt);
}

// Decides which directives can change the speech hash. Editing a Reveal, Focus or Transition adds
// nothing there, while a new Pause length does.
bool enters_speech_hash(const story::DirectiveKind& k) {
  return std::holds_alternative<kind::Pause>(k) || std::holds_alternative<kind::Speed>(k) ||
         std::holds_alternative<kind::Say>(k) || std::holds_alternative<kind::Break>(k) ||
         std::holds_alternative<kind::Lang>(k);
}

}  // namespace

std::string hex(std::string_view bytes) { return tvrl_base::hex_lower(bytes); }

std::string debug_text(const story::DirectiveKind& k) {
  return std::visit(
      [](const auto& d) -> std::string {
        using T = std::decay_t<decltype(d)>;
        using story::debug_quoted;
        if constexpr (std::is_same_v<T, kind::Pause>) {
          return "Pause { ms: " + std::to_string(d.ms) + " }";
        } else if constexpr (std::is_same_v<T, kind::Focus>) {
          return "Focus { target: " + debug_quoted(d.target) + ", effect: " + quoted_opt(d.effect) +
                 ", value: " + debug_quoted(d.value) + " }";
        } else if constexpr (std::is_same_v<T, kind::Reveal>) {
          return "Reveal { target: " + debug_quoted(d.target) + ", effect: " + quoted_opt(d.effect) +
                 " }";
        } else if constexpr (std::is_same_v<T, kind::Hide>) {
          return "Hide { target: " + debug_quoted(d.target) + " }";
        } else if constexpr (std::is_same_v<T, kind::Next>) {
          return "Next";
        } else if constexpr (std::is_same_v<T, kind::Transition>) {
          return "Transition { effect: " + std::string(variant_name(d.effect)) +
                 ", param: " + variant_opt(d.param) + ", duration_ms: " + u32_opt(d.duration_ms) +
                 " }";
        } else if constexpr (std::is_same_v<T, kind::EmphStart>) {
          return "EmphStart";
        } else if constexpr (std::is_same_v<T, kind::EmphEnd>) {
          return "EmphEnd";
        } else if constexpr (std::is_same_v<T, kind::Speed>) {
          return "Speed { rate: " + tvrl_base::format_debug(d.rate) + " }";
        } else if constexpr (std::is_same_v<T, kind::Say>) {
          return "Say { reading: " + debug_quoted(d.reading) + " }";
        } else if constexpr (std::is_same_v<T, kind::Break>) {
          return "Break";
        } else {
          // A new alternative in DirectiveKind stops the build here until it gets its own branch,
          // so it cannot be printed as Lang.
          static_assert(std::is_same_v<T, kind::Lang>);
          return "Lang { lang: " + std::string(variant_name(d.lang)) + " }";
        }
      },
      k);
}

// Fields are joined by LF in a fixed order, body last. A missing voice_id gives the same empty
// line as an empty one, while notes_ref has three distinct forms.
std::string section_hash_input(const story::Section& section) {
  const story::FrontMatter& f = section.front;
  std::string in = std::to_string(f.slide);
  in += '\n';
  in += f.title;
  in += '\n';
  in += variant_name(f.voice_style);
  in += '\n';
  in += variant_name(f.lang);
  in += '\n';
  in += f.voice_id.value_or("");
  in += '\n';
  in += f.notes_ref ? (*f.notes_ref ? "Some(true)" : "Some(false)") : "None";
  in += '\n';
  in += section.body;
  return in;
}

std::string section_hash(const story::Section& section) {
  return tvrl_base::sha256_hex(section_hash_input(section));
}

std::string speech_hash_input(const story::Spoken& spoken, story::Lang lang) {
  std::string in(variant_name(lang));
  in += '\n';
  in += spoken.tts_text();
  in += '\n';
  in += spoken.text;
  in += '\n';
  for (const story::Directive& d : spoken.directives) {
    if (!enters_speech_hash(d.kind)) continue;
    in += std::to_string(d.pos);
    in += ':';
    in += debug_text(d.kind);
    in += '\n';
  }
  return in;
}

std::string speech_hash(const story::Spoken& spoken, story::Lang lang) {
  return tvrl_base::sha256_hex(speech_hash_input(spoken, lang));
}

}  // namespace tvrl_binder::bind
