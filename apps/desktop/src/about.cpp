/*
 * Looks up the speaker part of each voice text in the VOICEVOX character table and gathers the
 * credits in a set, which gives the result both its uniqueness and its order.
 */
#include "tavrel/about.hpp"

#include <set>
#include <string_view>

#include "tvrl_voicevox/whitelist.hpp"

namespace tavrel::about {

std::vector<std::string> credits_for_voices(const std::vector<std::string>& voices) {
  std::set<std::string> lines;
  for (const std::string& voice : voices) {
    const auto colon = voice.find(':');
    // A text without ':' names no speaker, so it is skipped.
    if (colon == std::string::npos) continue;
    const std::string_view speaker = std::string_view(voice).substr(0, colon);
    for (const tvrl_voicevox::Character& c : tvrl_voicevox::characters()) {
      if (c.allowed && c.name == speaker) {
        lines.insert(c.credit);
        break;
      }
    }
  }
  return {lines.begin(), lines.end()};
}

}  // namespace tavrel::about
