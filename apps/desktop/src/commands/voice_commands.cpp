/*
 * Serves the voice and audio requests of an open project. Commands given a language parse it
 * before anything else, then reach the project store through with_project callbacks and the slide
 * text through with_workspace. Building the catalogue and running a synthesis happen after those
 * callbacks have returned, on copies or a snapshot taken inside them. voice_rows ties each
 * function to its command name and to the arguments it reads.
 */
#include "commands/voice_commands.hpp"

#include <algorithm>
#include <mutex>
#include <utility>

#include "tvrl_host/model_slot.hpp"

namespace tavrel::commands {

namespace {

using tvrl_base::err;
using tvrl_project::store::ProjectStore;
using Lang = tvrl_binder::story::Lang;

tvrl_base::Result<Lang, AppError> read_lang(std::string_view text) {
  auto lang = tvrl_binder::story::parse_lang(text);
  if (!lang) return err(AppError::make("E402", "error.lang.missing", std::string(text)));
  return *lang;
}

// The synthesis input of the slide in the workspace's active language.
tvrl_base::Result<ir::SynthesisInput, AppError> active_input(const AppState& state,
                                                             std::string_view project_id,
                                                             std::uint32_t slide) {
  // with_workspace reports only whether the project was open, so the slide's own result travels
  // out through this captured optional. The two failures stay apart: a project that is not open
  // becomes project_not_found, while an error from synthesis_input is returned unchanged. The
  // dereference at the end relies on the callback having run whenever open is true.
  std::optional<tvrl_base::Result<ir::SynthesisInput, AppError>> input;
  const bool open = state->with_workspace(project_id, [&](workspace::Workspace& ws) {
    input.emplace(ws.active_variant().project.synthesis_input(slide));
  });
  if (!open) return err(project_not_found(project_id));
  return std::move(*input);
}

}  // namespace

tvrl_base::Result<tavrel::voice::VoiceCatalog, AppError> voice_catalog(const AppState& state,
                                                                       std::string_view project_id,
                                                                       std::string_view lang_text) {
  auto lang = read_lang(lang_text);
  if (!lang) return err(std::move(lang).error());
  // Owns its text and settings, so nothing handed to the catalogue below refers back into the
  // store once the callback has ended.
  struct Copied {
    std::string text;
    tvrl_project::model::Settings settings;
  };
  auto copied =
      state->with_project(project_id, [&](ProjectStore& store) -> tvrl_base::Result<Copied, AppError> {
        return Copied{tavrel::voice::deck_source_text(store, *lang), store.meta().settings};
      });
  if (!copied) return err(std::move(copied).error());
  return tavrel::voice::catalog(*lang, copied->settings, copied->text);
}

tvrl_base::Result<void, AppError> voice_set(const AppState& state, std::string_view project_id,
                                            std::string_view lang_text, const std::string& voice_id,
                                            std::optional<std::uint32_t> slide) {
  auto lang = read_lang(lang_text);
  if (!lang) return err(std::move(lang).error());
  return state->with_project(project_id, [&](ProjectStore& store) -> tvrl_base::Result<void, AppError> {
    // Only an absent slide means the deck. Slide 0 is a present value, so it takes this branch and
    // is left to the store to accept or refuse.
    if (slide) {
      // The voice is set before the audio is cleared, so a refused voice leaves the stored audio
      // alone. In the opposite order a refusal would already have cost the slide its audio.
      if (auto set = store.set_slide_voice(*slide, voice_id); !set) return err(app_error(set.error()));
      if (auto cleared = store.clear_slide_voice_cache(*lang, *slide); !cleared) {
        return err(app_error(cleared.error()));
      }
      return {};
    }
    if (auto set = store.set_voice_id(voice_id); !set) return err(app_error(set.error()));
    if (auto cleared = store.clear_slide_cache(*lang); !cleared) return err(app_error(cleared.error()));
    return {};
  });
}

tvrl_base::Result<void, AppError> voice_set_all(const AppState& state, std::string_view project_id,
                                                std::string_view lang_text, const std::string& voice_id) {
  auto lang = read_lang(lang_text);
  if (!lang) return err(std::move(lang).error());
  return state->with_project(project_id, [&](ProjectStore& store) -> tvrl_base::Result<void, AppError> {
    // All three steps run in one callback, and the order matters: the audio goes last, so a
    // failure in either voice step returns before any of it is deleted. Removing the per-slide
    // voices is what sets this apart from voice_set without a slide, which leaves them in place.
    if (auto set = store.set_voice_id(voice_id); !set) return err(app_error(set.error()));
    if (auto cleared = store.clear_slide_voices(); !cleared) return err(app_error(cleared.error()));
    if (auto cleared = store.clear_slide_cache(*lang); !cleared) return err(app_error(cleared.error()));
    return {};
  });
}

tvrl_base::Result<tavrel::voice::VoiceAudition, AppError> voice_audition(const AppState& state,
                                                                         std::string_view project_id,
                                                                         std::string_view lang_text,
                                                                         const std::string& voice_id,
                                                                         std::optional<std::uint32_t> slide) {
  auto lang = read_lang(lang_text);
  if (!lang) return err(std::move(lang).error());
  std::string voice_used = voice_id;
  // A given id skips the store entirely. With an empty id and no slide, the voice is the one slide
  // 1 would use and the text is the sample sentence; with an empty id and slide 4, both the voice
  // and the text are those of slide 4.
  if (voice_used.empty()) {
    auto chosen =
        state->with_project(project_id, [&](ProjectStore& store) -> tvrl_base::Result<std::string, AppError> {
          return tavrel::voice::effective_voice(
              store.meta().settings, *lang, tavrel::voice::deck_source_text(store, *lang), slide.value_or(1));
        });
    if (!chosen) return err(std::move(chosen).error());
    voice_used = std::move(*chosen);
  }
  ir::SynthesisInput input;
  if (slide) {
    // The slide's text comes from the workspace's active variant. The lang argument has no part in
    // this branch; it only steers the choice of voice above and the sample sentence below.
    auto made = active_input(state, project_id, *slide);
    if (!made) return err(std::move(made).error());
    input = std::move(*made);
  } else {
    input = tavrel::voice::sample_input(*lang);
  }
  return tavrel::voice::audition(input, voice_used);
}

tvrl_base::Result<tavrel::synthesize::AudioPreview, AppError> project_synthesize(const AppState& state,
                                                                                 std::string_view project_id,
                                                                                 std::uint32_t slide) {
  auto input = active_input(state, project_id, slide);
  if (!input) return err(std::move(input).error());
  // A silent slide is answered before the model slot is requested, so it never waits behind
  // another synthesis and cannot fail as busy.
  if (tavrel::synthesize::is_silent(*input)) {
    return state->with_project(
        project_id, [&](ProjectStore& store) { return tavrel::synthesize::silent_slide(store, *input); });
  }
  // The wait happens outside any with_project callback, so other commands can still use the
  // project meanwhile. Errors below return with the slot still in this local, which gives it up on
  // the way out.
  auto slot = tavrel::translate::model_guard_within(tavrel::synthesize::kModelWait);
  if (!slot) return err(AppError::make("E404", "error.tts.busy", "model slot"));
  // The deck voice under the lock; the synthesis on a snapshot of the store, with no lock held.
  auto snapshot =
      state->with_project(project_id, [&](ProjectStore& store) -> tvrl_base::Result<ProjectStore, AppError> {
        // Pinning comes before detaching so that the snapshot already carries the chosen deck
        // voice. A snapshot taken first would miss a voice pinned afterwards.
        if (auto pinned = tavrel::voice::pin_deck_voice(store, input->lang); !pinned)
          return err(std::move(pinned).error());
        return store.detached();
      });
  if (!snapshot) return err(std::move(snapshot).error());
  // The slot moves into the synthesis, which holds it from here on; this function must not use it
  // again.
  return tavrel::synthesize::synthesize_slide(*snapshot, *input, std::move(*slot));
}

tvrl_base::Result<std::vector<std::uint32_t>, AppError> project_audio_state(
    const AppState& state, std::string_view project_id,
    const std::optional<std::vector<std::uint32_t>>& slides) {
  std::vector<tvrl_project::store::AudioEntry> entries;
  Lang lang = Lang::Zh;
  // Entries and language are read in the same callback, so they belong to the same variant even if
  // the active language is switched right after. The initial Zh is only a starting value,
  // overwritten whenever the workspace is open.
  const bool open = state->with_workspace(project_id, [&](workspace::Workspace& ws) {
    entries = ws.active_variant().project.audio_hashes();
    lang = ws.active;
  });
  if (!open) return err(project_not_found(project_id));
  // No list keeps every entry, while an empty list removes them all. The filter keeps the order of
  // the entries and ignores unknown numbers: entries 1, 2, 3 with the list 3, 1, 9 leave 1, 3.
  if (slides) {
    std::erase_if(entries, [&](const tvrl_project::store::AudioEntry& e) {
      return std::find(slides->begin(), slides->end(), e.slide) == slides->end();
    });
  }
  if (!state->project_handle(project_id)) return std::vector<std::uint32_t>{};
  auto stale = state->with_project(project_id, [&](ProjectStore& store) {
    return store.stale_audio(lang, entries, tavrel::synthesize::kSynthesisRevision);
  });
  // Closed since the lookup: as not open.
  if (!stale && stale.error() == project_not_found(project_id)) return std::vector<std::uint32_t>{};
  // Any other store error still reaches the caller; only the not-found one is turned into an empty
  // list above.
  return stale;
}

// Each handler captures its own AppState, so the rows do not depend on the caller's reference
// staying alive. The types given to read pair with the names by position and must stay in the same
// order as the structured binding below them. A read that fails is answered before the command
// runs.
CommandRows voice_rows(const AppState& state) {
  using TC = ThreadClass;
  using Slide = std::optional<std::uint32_t>;
  return {
      {"voice_catalog", TC::Task,
       [state](const ArgReader& a) -> Outcome {
         auto args = a.read<std::string, std::string>("project_id", "lang");
         if (!args) return err(args.error());
         const auto& [id, lang] = *args;
         return answer(voice_catalog(state, id, lang));
       }},
      {"voice_set", TC::Task,
       [state](const ArgReader& a) -> Outcome {
         auto args =
             a.read<std::string, std::string, std::string, Slide>("project_id", "lang", "voice_id", "slide");
         if (!args) return err(args.error());
         const auto& [id, lang, voice_id, slide] = *args;
         // The two commands that change the chosen voices pass true to answer; the other four
         // leave that argument at its default.
         return answer(voice_set(state, id, lang, voice_id, slide), true);
       }},
      {"voice_set_all", TC::Task,
       [state](const ArgReader& a) -> Outcome {
         auto args = a.read<std::string, std::string, std::string>("project_id", "lang", "voice_id");
         if (!args) return err(args.error());
         const auto& [id, lang, voice_id] = *args;
         return answer(voice_set_all(state, id, lang, voice_id), true);
       }},
      {"voice_audition", TC::Task,
       [state](const ArgReader& a) -> Outcome {
         auto args =
             a.read<std::string, std::string, std::string, Slide>("project_id", "lang", "voice_id", "slide");
         if (!args) return err(args.error());
         const auto& [id, lang, voice_id, slide] = *args;
         return answer(voice_audition(state, id, lang, voice_id, slide));
       }},
      {"project_synthesize", TC::Task,
       [state](const ArgReader& a) -> Outcome {
         auto args = a.read<std::string, std::uint32_t>("project_id", "slide");
         if (!args) return err(args.error());
         const auto& [id, slide] = *args;
         return answer(project_synthesize(state, id, slide));
       }},
      {"project_audio_state", TC::Task,
       [state](const ArgReader& a) -> Outcome {
         auto args = a.read<std::string, std::optional<std::vector<std::uint32_t>>>("project_id", "slides");
         if (!args) return err(args.error());
         const auto& [id, slides] = *args;
         return answer(project_audio_state(state, id, slides));
       }},
  };
}

}  // namespace tavrel::commands
