#include "support/voice_fixture.hpp"

#include <gtest/gtest.h>
#include <fstream>
#include <nlohmann/json.hpp>

#include "tvrl_base/hash.hpp"
#include "tvrl_base/utf8.hpp"
#include "tvrl_tts/kokoro.hpp"

#include "support/deck_builder.hpp"

namespace tavrel::synthesize::testing {

namespace fs = std::filesystem;
namespace t = tvrl_pptx::testing;

namespace {

// Runs in SpeechEnv's initialiser list, so core_ has to be declared before models_. The voicevox
// folder made here must exist before set_speakers, whose directory_iterator throws on a missing
// folder.
fs::path make_models(const tvrl_voicevox::testing::Standin& core) {
  const fs::path models = core.dir() / "models";
  fs::create_directories(models / "kokoro");
  fs::create_directories(models / "voicevox" / "open_jtalk_dic_utf_8-1.11");
  const fs::path standin = fs::path(TVRL_TTS_STANDIN_DIR) / "models" / "kokoro";
  for (const char* name :
       {"kokoro-v1.0.onnx", "voices-v1.0.bin", "kokoro-v1.1-zh.onnx", "voices-v1.1-zh.bin"}) {
    fs::copy_file(standin / name, models / "kokoro" / name);
  }
  return models;
}

}  // namespace

std::vector<SpeakerDef> narrator_speakers() {
  return {
      {kDefaultSpeaker, {{2, "ノーマル", "talk"}, {3, "喜び", "talk"}}},
      {"1a17ca16-7ee5-4ea5-b191-2f02ace24d21", {{12, "ノーマル", "talk"}}},
      {"8eaad775-3119-417e-8cf4-2a10bfd592c8", {{14, "ノーマル", "talk"}}},
      {"67d5d8da-acd7-4207-bb10-b5542d3a663b", {{22, "ノーマル", "talk"}}},
      {"0acebdee-a4a5-4e12-a695-e19609728e30", {{32, "ノーマル", "talk"}}},
      {"7d1e7ba7-f957-40e5-a3fc-da49f769ab65", {{42, "ノーマル", "talk"}}},
  };
}

SpeechEnv::SpeechEnv(const std::vector<SpeakerDef>& speakers)
    : models_(make_models(core_)),
      models_env_("TVRL_MODELS", models_.string()),
      libs_env_(
          std::make_unique<ScopedEnv>("TVRL_VOICEVOX_LIBS", tvrl_voicevox::testing::core_dir().string())) {
  set_speakers(speakers);
}

// Old .vvm files are removed first, so a shorter list leaves no earlier speaker behind. Files are
// named by position: the first speaker becomes 0.vvm.
void SpeechEnv::set_speakers(const std::vector<SpeakerDef>& speakers) const {
  const fs::path dir = models_ / "voicevox";
  for (const auto& entry : fs::directory_iterator(dir)) {
    if (entry.path().extension() == ".vvm") fs::remove(entry.path());
  }
  for (std::size_t i = 0; i < speakers.size(); ++i) {
    std::ofstream(dir / (std::to_string(i) + ".vvm"))
        << tvrl_voicevox::testing::metas(speakers[i].uuid, speakers[i].styles);
  }
}

void SpeechEnv::write_chinese_vocab(const std::string& phonemes, bool slash) const {
  auto vocab = tvrl_tts::kokoro::parse_vocab(tvrl_tts::kokoro::builtin_vocab_json());
  ASSERT_TRUE(vocab);
  // Ids for characters the built-in vocabulary lacks count up from here: ten new ones get 178 to
  // 187, and next ends at 188.
  std::int64_t next = 178;
  for (char32_t c : tvrl_base::decode_utf8(phonemes)) {
    if (c == U'/' && !slash) continue;
    if (!vocab->contains(c)) (*vocab)[c] = next++;
  }
  if (slash && !vocab->contains(U'/')) (*vocab)[U'/'] = next++;
  ASSERT_LT(next, 256);  // the stand-in's duration table
  nlohmann::json j = nlohmann::json::object();
  for (const auto& [c, id] : *vocab) j[tvrl_base::encode_utf8(c)] = id;
  std::ofstream(models_ / "kokoro" / "config-v1.1-zh.json") << nlohmann::json{{"vocab", j}}.dump();
}

void SpeechEnv::drop_voicevox_libs() {
  // Without this reset the assignment below would build the new ScopedEnv while the old one is
  // alive and destroy the old one last, so the old destructor would have the final say on the
  // variable.
  libs_env_.reset();
  libs_env_ = std::make_unique<ScopedEnv>("TVRL_VOICEVOX_LIBS", std::nullopt);
}

void SpeechEnv::break_voicevox_libs() {
  libs_env_.reset();
  libs_env_ = std::make_unique<ScopedEnv>("TVRL_VOICEVOX_LIBS", (core_.dir() / "no-core").string());
}

TempProject::TempProject(const std::vector<SlideDef>& slides, const std::string& template_id)
    : tmp_(std::move(tvrl_base::TempDir::create("tvrl-voice-").value())) {
  t::DeckBuilder deck;
  deck.slide_size = "<p:sldSz cx=\"12192000\" cy=\"6858000\"/>";
  for (const SlideDef& s : slides) {
    std::string shapes;
    int id = 2;
    // Each text box is 900000 high and the next starts 1000000 lower, so the third sits at 2274638
    // and boxes do not overlap.
    long long y = 274638;
    for (const auto& [role, text] : s.texts) {
      const std::string ph = role.empty() ? "" : "<p:ph type=\"" + role + "\"/>";
      shapes += t::shape(id++, t::xfrm(457200, y, 8229600, 900000), ph, text);
      y += 1000000;
    }
    if (s.picture) {
      shapes += "<p:pic><p:nvPicPr><p:cNvPr id=\"" + std::to_string(id++) +
                "\" name=\"Picture\"/><p:cNvPicPr/><p:nvPr/></p:nvPicPr><p:blipFill/><p:spPr>" +
                t::xfrm(457200, 4000000, 3000000, 2000000) + "</p:spPr></p:pic>";
    }
    deck.slide({shapes, s.hidden ? "show=\"0\"" : "", "", "", "", ""});
  }
  const fs::path path = tmp_.path() / "Deck.pptx";
  deck.write(path);
  auto store = template_id.empty() ? tvrl_project::store::ProjectStore::create(path, tmp_.path() / "out")
                                   : tvrl_project::store::ProjectStore::create_with_template(
                                         path, tmp_.path() / "out", template_id);
  if (!store) {
    // A constructor cannot return an error: the failure is recorded and store_ stays empty, so
    // store() and root() must not be used afterwards.
    ADD_FAILURE() << store.error().display();
    return;
  }
  store_.emplace(std::move(store).value());
}

std::vector<SlideDef> plain_slides(std::size_t count, const std::string& body) {
  std::vector<SlideDef> out;
  for (std::size_t i = 0; i < count; ++i) {
    out.push_back({{{"title", "Slide " + std::to_string(i + 1)}, {"", body}}});
  }
  return out;
}

tavrel::ir::SynthesisInput slide_input(tvrl_binder::story::Lang lang, std::uint32_t slide,
                                       const std::string& body, std::uint32_t half_transition) {
  tavrel::ir::SynthesisInput in;
  in.spoken = tvrl_binder::story::analyse_body(body, 1, slide).spoken;
  in.plan.slide_index = slide;
  in.plan.template_ = "data_focus_v1";
  in.story_hash = tvrl_base::sha256_hex("story " + body);
  // The plan is hashed as it stands here, so its fields must be set before this line.
  // half_transition enters none of the three hashes: inputs that differ only in it count as the
  // same narration.
  in.storyboard_hash = tvrl_base::sha256_hex(in.plan.to_yaml());
  in.speech_hash = tvrl_base::sha256_hex("speech " + body + std::string(tvrl_binder::wire_name(lang)));
  in.slide = slide;
  in.next_transition_half_ms = half_transition;
  in.lang = lang;
  return in;
}

}  // namespace tavrel::synthesize::testing
