// What the application says about itself: the credit lines owed to the
// VOICEVOX characters whose voices an export used.
#pragma once

#include <string>
#include <vector>

namespace tavrel::about {

// The credit lines of the allowed VOICEVOX characters named by the voice texts
// ("speaker name:style name", the part before the first ':' compared exactly),
// each once, in ascending byte order. Other texts add nothing. Never fails.
std::vector<std::string> credits_for_voices(const std::vector<std::string>& voices);

}  // namespace tavrel::about
