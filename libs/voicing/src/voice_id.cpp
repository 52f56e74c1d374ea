/*
 * Chooses the voice that narrates a slide. effective_voice tries the slide's own setting first,
 * then the project-wide one, and last a default that auto_voice_id derives from the language and
 * from whether is_business_text finds a business keyword in the deck text. deck_source_text yields
 * text to judge, from the stored deck or else from the story script.
 */
#include "tvrl_voicing/voice_id.hpp"

#include <array>

#include "tvrl_base/unicode.hpp"
#include "tvrl_base/utf8.hpp"
#include "tvrl_g2p/icu.hpp"

namespace tavrel::voice {

namespace {

constexpr std::size_t kDeckTextMin = 40;
constexpr std::size_t kScriptTextMin = 100;

constexpr std::array<std::string_view, 21> kBusinessKeywords = {
    "revenue", "customer", "profit", "cost", "quarter", "growth", "plan", "売上", "顧客", "利益", "費用",
    "四半期",  "営業",     "成長",   "营收", "利润",    "客户",   "成本", "季度", "增长", "计划",
};

}  // namespace

bool is_business_text(std::string_view text) {
  // Only the text is lowered, so the English keywords must stay in lower case. The search also
  // matches inside words: "plan" is found in "planet".
  const std::string lower = tvrl_g2p::icu::to_lower(text);
  for (std::string_view keyword : kBusinessKeywords) {
    if (lower.find(keyword) != std::string::npos) return true;
  }
  return false;
}

std::string_view auto_voice_id(Lang lang, bool business) {
  switch (lang) {
    case Lang::Zh: return business ? "kokoro:zm_009" : "kokoro:zf_001";
    case Lang::En: return business ? "kokoro:am_adam" : "kokoro:af_heart";
    case Lang::Ja: break;
  }
  return "vv:c30dc15a-0992-4f8d-8bb8-ad3b314e6a6f";
}

std::string deck_source_text(const tvrl_project::store::ProjectStore& store, Lang lang) {
  // A deck with 39 visible characters falls through to the script, which needs 100; failing both,
  // the answer is empty.
  if (auto deck = store.deck_text(); deck && visible_chars(*deck) >= kDeckTextMin) {
    return std::move(deck).value();
  }
  auto story = store.read_story(lang);
  if (story && story->has_value() && visible_chars(**story) >= kScriptTextMin) return std::move(**story);
  return {};
}

std::string effective_voice(const tvrl_project::model::Settings& settings, Lang lang,
                            std::string_view deck_text, std::uint32_t slide) {
  if (auto it = settings.slide_voices.find(std::to_string(slide));
      it != settings.slide_voices.end() && !it->second.empty()) {
    return it->second;
  }
  if (!settings.voice_id.empty()) return settings.voice_id;
  return std::string(auto_voice_id(lang, is_business_text(deck_text)));
}

}  // namespace tavrel::voice
