// Section and speech hashes: lower-case hexadecimal SHA-256 over fixed text
// layouts that stored projects depend on character for character.
#pragma once

#include <string>
#include <string_view>

#include "tvrl_binder/story.hpp"

namespace tvrl_binder::bind {

// Seven lines: slide, title, voice style, language, voice id, notes_ref, body.
std::string section_hash_input(const story::Section& section);
std::string section_hash(const story::Section& section);

// Language, synthesis text, spoken text, then "pos:kind" for every pause,
// speed, say, break and language directive; each line ends with a line feed.
std::string speech_hash_input(const story::Spoken& spoken, story::Lang lang);
std::string speech_hash(const story::Spoken& spoken, story::Lang lang);

// Two lower-case hexadecimal digits per byte.
std::string hex(std::string_view bytes);

// `Transition { effect: Push, param: Some(Left), duration_ms: Some(800) }`
std::string debug_text(const story::DirectiveKind& kind);

}  // namespace tvrl_binder::bind
