// Voice ids: the voice of a slide from the project settings, the automatic
// calm or business voice, and the deck text the business test reads. Opens no engine.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "tvrl_base/unicode.hpp"
#include "tvrl_binder/story.hpp"
#include "tvrl_project/model.hpp"
#include "tvrl_project/store.hpp"

namespace tavrel::voice {

using Lang = tvrl_binder::story::Lang;

// The characters of the text that are not Unicode White_Space.
using tvrl_base::visible_chars;

// True when the lower-cased text holds one of the business keywords.
bool is_business_text(std::string_view text);

// "kokoro:zf_001" / "kokoro:zm_009", "kokoro:af_heart" / "kokoro:am_adam", or
// the Japanese default speaker "vv:c30dc15a-0992-4f8d-8bb8-ad3b314e6a6f".
std::string_view auto_voice_id(Lang lang, bool business);

// The deck's element texts when they have at least 40 visible characters,
// else the language's script when it has at least 100, else empty. Store
// failures and a missing script count as empty text; never fails.
std::string deck_source_text(const tvrl_project::store::ProjectStore& store, Lang lang);

// The slide's own non-empty voice, else the non-empty deck voice, else the
// automatic voice of the language for the deck text.
std::string effective_voice(const tvrl_project::model::Settings& settings, Lang lang,
                            std::string_view deck_text, std::uint32_t slide);

}  // namespace tavrel::voice
