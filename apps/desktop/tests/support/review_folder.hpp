// A temporary folder with a two-slide deck "Review.pptx" drawn by the office
// converter, the speech stand-in models, a home and a folder for the videos:
// what the export tests over the socket start from.
#pragma once

#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "tvrl_base/fs.hpp"

#include "render_decks.hpp"
#include "support/socket_project.hpp"
#include "support/voice_fixture.hpp"

namespace tavrel::testing {

struct ReviewFolder {
  explicit ReviewFolder(const char* prefix) : tmp(std::move(tvrl_base::TempDir::create(prefix).value())) {
    std::filesystem::create_directories(home);
    std::filesystem::create_directories(videos);
    made = render_decks::make_pptx(
        dir, {{"Review", render_decks::fodp(25.4, 14.2875,
                                            {{"Quarterly results", "Revenue grew in every region"},
                                             {"Outlook", "We expect steady growth next year"}})}});
  }

  // The application's variables; another user's home (a folder below dir) when `other_home` is given.
  std::vector<std::pair<std::string, std::string>> env(const std::string& other_home = "") const {
    auto out = office_env(dir);
    if (other_home.empty()) return out;
    for (auto& [name, value] : out) {
      if (name == "HOME") value = (dir / other_home).string();
      if (name == "XDG_DATA_HOME") value = (dir / other_home / "data").string();
    }
    return out;
  }

  tvrl_base::TempDir tmp;
  tavrel::synthesize::testing::SpeechEnv speech;
  std::filesystem::path dir = tmp.path();
  std::filesystem::path home = dir / "home";
  std::filesystem::path videos = dir / "videos";
  std::string made;  // what went wrong making the deck; empty when it was made
};

}  // namespace tavrel::testing
