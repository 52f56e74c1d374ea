// Deck generation: drafting and voicing every visible slide of an open
// project with progress events, whole-deck drafting under the model slot, the
// test whether a slide still needs narration, and the forward walk of phases.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tvrl_base/json.hpp"
#include "tvrl_base/result.hpp"
#include "tvrl_binder/story.hpp"
#include "tvrl_host/model_slot.hpp"
#include "tvrl_ir/error.hpp"
#include "tvrl_ir/preview.hpp"
#include "tvrl_llm/draft.hpp"
#include "tvrl_llm/llm_server.hpp"
#include "tvrl_project/state.hpp"
#include "tvrl_project/store.hpp"

#include "state/app_state.hpp"

namespace tavrel::commands::project_commands {

using error::AppError;
using tvrl_binder::story::Lang;
using tvrl_project::state::ProjectState;
using tvrl_project::store::ProjectStore;

// One slide whose voicing step failed, or whose words were voiced as silence.
struct GenerateWarning {
  std::optional<std::uint32_t> slide;
  std::string message_key;
  std::optional<std::string> detail;  // null when the error's detail is empty
  bool operator==(const GenerateWarning&) const = default;
};

// The answer of project_generate.
struct GenerateSummary {
  std::uint32_t slides = 0;
  std::uint32_t voiced = 0;
  std::vector<GenerateWarning> warnings;  // slide order
  // Slides of this run whose narration was read from their own text, with why
  // ("error.llm.*") and the model's or server's message; slide order.
  std::vector<GenerateWarning> text_drafts{};
  bool operator==(const GenerateSummary&) const = default;
};

// Keys slide, message_key, detail.
tvrl_base::json::Json to_json(const GenerateWarning& w);
// Keys slides, voiced, warnings, and text_drafts when there are any.
tvrl_base::json::Json to_json(const GenerateSummary& s);

// Why a draft was read from the slide's text, or nothing when the model wrote
// it: "error.llm.server_missing", "model_missing", "projector_missing" or
// "server_failed" after `problem` (no model running), "no_image" or
// "slide_failed", with the message as detail.
std::optional<GenerateWarning> text_draft_note(std::uint32_t slide, const tavrel::draft::SlideDraft& draft,
                                               const std::optional<tavrel::draft::ModelProblem>& problem);

// The warning of a slide: the error's key, its detail or null; code and
// diagnostics are dropped.
GenerateWarning warning(std::uint32_t slide, AppError e);

// The drafting and voicing steps of generation; tests replace them.
struct GenerateSteps {
  // Starts the language-model server, or says why not (drafts then use slide
  // text); the start ends when `stopped` answers true.
  std::function<tvrl_base::Result<tavrel::translate::LlamaTranslator, tavrel::draft::ModelProblem>(
      const std::function<bool()>& stopped)>
      open_model;
  // Runs without any lock.
  std::function<tvrl_base::Result<tavrel::draft::SlideDraft, AppError>(
      const tavrel::draft::SlideDrafter&, tavrel::translate::JsonModel*, std::uint32_t slide)>
      draft;
  // The script with the draft written in; runs under the project lock and the workspace map.
  std::function<tvrl_base::Result<std::string, AppError>(const tavrel::draft::SlideDrafter&,
                                                         std::string_view story, std::uint32_t slide,
                                                         const tavrel::draft::SlideDraft&)>
      apply;
  // Voices the slide on a snapshot of the store (no lock held) with the
  // model slot already held; answers why the slide was voiced as silence, if it was.
  std::function<tvrl_base::Result<std::optional<AppError>, AppError>(
      const ProjectStore&, const ir::SynthesisInput&, tavrel::translate::ModelGuard slot)>
      synthesize;
  // How long voicing waits for the model slot.
  std::chrono::steady_clock::duration slot_wait = std::chrono::seconds(120);

  // SlideDrafter::start_model, draft and drafted_story, and tavrel::synthesize::synthesize_slide.
  static GenerateSteps standard();
};

// "E505" / "error.project.generation_cancelled" with an empty detail: a
// generation or drafting run stopped by its project's close.
AppError generation_cancelled();

// The body of project_generate, a job of the project (a close ends it at its
// next step cancelled, generation_cancelled(), whatever that step met of the
// closed project; the exit with "E204" /
// "error.project.draft_failed" / "the application is closing", so the next
// open resumes it): drafts every visible slide that needs it,
// voices each one and sends "project:progress" for every step. A draft goes
// into the open documents and the files are written from them (apply_draft);
// a draft of a section a person wrote meanwhile is dropped. Fails with the
// error of the drafter, needs_draft, drafting, apply_draft or the deck-voice
// choice (no further event, no final phase move); voicing failures become
// warnings. The language-model server is stopped on return. The slides of
// `redraft` are drafted again unless a person wrote their section.
tvrl_base::Result<GenerateSummary, AppError> generate_project(
    Shared& shared, std::string_view project_id, const GenerateSteps& steps = GenerateSteps::standard(),
    const std::vector<std::uint32_t>& redraft = {});

// Whether the slide's narration in the language still has to be drafted.
// Fails only with a mapped store error (the story or the deck unreadable).
tvrl_base::Result<bool, AppError> needs_draft(const ProjectStore& store, Lang lang, std::uint32_t slide);

// Moves the project forward one checked transition at a time until it
// reaches the target or a phase from "timeline_ready" on. A refused move
// prints "failed to advance project state to <phase>: <message>" and ends
// the walk. Never fails.
void advance(ProjectStore& store, ProjectState target);

// Writes a slide's draft, under the project lock: dropped (nothing changes)
// when the journal marks the section as written by a person; else the
// drafted script goes into the open workspace, the files are written from
// it, and the alias entry into the project; without a workspace the store's
// script is drafted instead. The draft's origin (read from the slide text
// for `text_reason`, else by the model) goes into the workspace and the
// journal. Then the phase advances to "storyboarding". Fails as
// with_project, the journal read, steps.apply and the writes.
tvrl_base::Result<void, AppError> apply_draft(Shared& shared, std::string_view project_id,
                                              const tavrel::draft::SlideDrafter& drafter, std::uint32_t slide,
                                              const tavrel::draft::SlideDraft& draft,
                                              const std::optional<std::string>& text_reason,
                                              const GenerateSteps& steps);

// The voicing step of one slide: the synthesis input of the active language
// (workspace-map lock), the model slot (steps.slot_wait), a snapshot of the
// store (project lock), then the synthesis with no lock held. The warning on failure: no workspace gives
// "error.project.not_found" with the bare id; no slot "error.tts.busy" /
// "model slot"; else the failure's key and detail. A slide voiced as silence
// for words the voice cannot speak answers that warning beside its success.
tvrl_base::Result<std::optional<GenerateWarning>, GenerateWarning> voice_page(
    Shared& shared, std::string_view project_id, std::uint32_t slide,
    const GenerateSteps& steps = GenerateSteps::standard());

// The body of project_draft, a job of the project: takes the model slot
// (waiting until the project is closed), moves to "scripting", then drafts
// every visible slide as tavrel::draft::generate does (sections a person
// wrote included, recorded as drafted again), the model running with no lock
// held and each draft going into the open workspace and its files under the
// project lock, and moves to "storyboarding". Answers the sum of the bodies'
// byte lengths. A drafting failure or a stop moves the project to "failed"
// and answers the error; stopped by the project's close,
// generation_cancelled(), as project_generate.
tvrl_base::Result<std::uint64_t, AppError> project_draft(Shared& shared, std::string_view project_id);

}  // namespace tavrel::commands::project_commands
