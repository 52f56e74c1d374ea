// Speech test fixtures: a models folder with the Kokoro stand-in models and
// VOICEVOX voice metas, the variables that point the application at it and at
// the stand-in core, temporary projects made from generated decks, and
// synthesis inputs.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "tvrl_base/fs.hpp"
#include "tvrl_ir/preview.hpp"
#include "tvrl_project/store.hpp"

#include "support/scoped_env.hpp"
#include "support/standin.hpp"

namespace tavrel::synthesize::testing {

using tavrel::sidecars::testing::ScopedEnv;

inline constexpr const char* kDefaultSpeaker = "c30dc15a-0992-4f8d-8bb8-ad3b314e6a6f";

// One VOICEVOX speaker as a .vvm file of the models folder.
struct SpeakerDef {
  std::string uuid;
  std::vector<tvrl_voicevox::testing::StyleDef> styles;
};

// The narrator speakers with a "ノーマル" style each (ids 2, 12, 14, 22, 32, 42),
// the first one with a second style 3.
std::vector<SpeakerDef> narrator_speakers();

// TVRL_MODELS at a fresh models folder ("kokoro/" with the stand-in files,
// "voicevox/" with one .vvm per speaker and the dictionary folder) and
// TVRL_VOICEVOX_LIBS at the stand-in core; the stand-in's log is on.
class SpeechEnv {
 public:
  explicit SpeechEnv(const std::vector<SpeakerDef>& speakers = narrator_speakers());

  const std::filesystem::path& models() const { return models_; }
  const tvrl_voicevox::testing::Standin& core() const { return core_; }
  // Replaces the .vvm files.
  void set_speakers(const std::vector<SpeakerDef>& speakers) const;
  // Writes kokoro/config-v1.1-zh.json with every character of `phonemes`
  // (and "/" when asked) beside the built-in vocabulary.
  void write_chinese_vocab(const std::string& phonemes, bool slash) const;
  // Unsets TVRL_VOICEVOX_LIBS: no VOICEVOX libraries are found.
  void drop_voicevox_libs();
  // Points TVRL_VOICEVOX_LIBS at a folder without a core: the core does not load.
  void break_voicevox_libs();

 private:
  tvrl_voicevox::testing::Standin core_;
  std::filesystem::path models_;
  ScopedEnv models_env_;
  std::unique_ptr<ScopedEnv> libs_env_;
};

// One slide of a generated deck: element texts, each (placeholder role or
// empty, text); `picture` adds a picture element; `hidden` hides the slide.
struct SlideDef {
  std::vector<std::pair<std::string, std::string>> texts;
  bool picture = false;
  bool hidden = false;
};

// A project created from a generated deck in a temporary folder.
class TempProject {
 public:
  explicit TempProject(const std::vector<SlideDef>& slides, const std::string& template_id = "");

  tvrl_project::store::ProjectStore& store() { return *store_; }
  const std::filesystem::path& root() const { return store_->root(); }

 private:
  tvrl_base::TempDir tmp_;
  std::optional<tvrl_project::store::ProjectStore> store_;
};

// A deck of `count` slides, each with a title and a body of its own.
std::vector<SlideDef> plain_slides(std::size_t count, const std::string& body = "Body text");

// The synthesis input of one slide narrating `body` on a data_focus_v1 plan,
// its hashes made from the body and the language.
tavrel::ir::SynthesisInput slide_input(tvrl_binder::story::Lang lang, std::uint32_t slide,
                                       const std::string& body, std::uint32_t half_transition = 0);

}  // namespace tavrel::synthesize::testing
