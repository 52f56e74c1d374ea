// What the application says about itself: the about view (version, VOICEVOX
// credits, outside components, licence folder) and the credit lines owed to
// the VOICEVOX characters whose voices an export used.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "tvrl_base/json.hpp"

namespace tavrel::about {

struct VoiceCredit {
  std::string name;
  std::string credit;
  std::string terms_url;
};

struct Component {
  std::string name;
  std::string license;
  std::string url;
};

struct AboutView {
  std::string version;
  std::vector<VoiceCredit> voicevox;
  std::vector<Component> components;
  std::optional<std::string> licenses_dir;
};

// {"name", "credit", "terms_url"}; {"name", "license", "url"};
// {"version", "voicevox", "components", "licenses_dir"} (null when absent).
tvrl_base::json::Json to_json(const VoiceCredit& credit);
tvrl_base::json::Json to_json(const Component& component);
tvrl_base::json::Json to_json(const AboutView& view);

// The 14 outside components, in their fixed order.
const std::vector<Component>& components();

// The licence folder of an executable in folder D: D + "/../share/tavrel/licenses",
// else D + "/licenses", the first that is a folder, exactly as joined; nothing
// when neither is (or the path has no parent).
std::optional<std::string> licenses_dir(const std::filesystem::path& executable);

// about_view: the build's version, the allowed whitelist characters in order, the
// components, and the licence folder of the running executable. Never fails.
AboutView about_view();

// The credit lines of the allowed VOICEVOX characters named by the voice texts
// ("speaker name:style name", the part before the first ':' compared exactly),
// each once, in ascending byte order. Other texts add nothing. Never fails.
std::vector<std::string> credits_for_voices(const std::vector<std::string>& voices);

}  // namespace tavrel::about
