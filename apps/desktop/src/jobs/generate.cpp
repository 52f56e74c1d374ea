/*
 * Turns a project's slides into narration: decides which sections need a new draft, has a language
 * model or the slide's own text supply the words, stores them, and synthesizes speech. Both public
 * runs first take a job ticket, and stop_or then maps a failure after a stop to the stop's own
 * error. The full run drafts and voices slide by slide, reporting progress as it goes; the draft
 * run replaces the text of the slides and voices nothing. A draft goes into the open workspace
 * when that holds the language, otherwise into the story file, and its aliases and origin are
 * recorded under the same project lock. Model work and synthesis happen between the locked
 * sections, so state read earlier is checked again before it is overwritten.
 */
#include "jobs/generate.hpp"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <limits>
#include <map>
#include <mutex>
#include <set>
#include <utility>

#include "tvrl_base/unicode.hpp"
#include "tvrl_binder/model_enums.hpp"
#include "tvrl_ir/narration_edits.hpp"
#include "tvrl_ir/project_commands.hpp"
#include "tvrl_voicing/synthesize.hpp"
#include "tvrl_voicing/voice.hpp"

namespace tavrel::commands::project_commands {

namespace {

using tvrl_base::err;
using tvrl_base::json::Json;

// The text and its newline go out in one write, so output from another thread does not land
// between them. Write errors are ignored.
void print_line(const std::string& text) {
  const std::string line = text + "\n";
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
}

// Bracketed spans (nested ones included) removed; an unopened "]" is kept.
std::string spoken_text(std::string_view body) {
  std::string out;
  // Counts the open brackets around the current character. "a [x [y] z] b]" goes 1, 2, 1, 0 and
  // yields "a  b]"; a "[" that is not closed drops the rest of the text.
  std::size_t depth = 0;
  for (char c : body) {
    if (c == '[') {
      ++depth;
    } else if (c == ']' && depth > 0) {
      --depth;
    } else if (depth == 0) {
      out += c;
    }
  }
  return out;
}

// Plain ASCII ranges keep the answer free of the locale and defined for negative char values.
// Bytes of non-ASCII UTF-8 characters fall outside them and so end a word.
bool word_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

// A run of ASCII letters, digits and "_" of at least 4 characters starting with "el_".
bool has_element_word(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size()) {
    if (!word_char(text[i])) {
      ++i;
      continue;
    }
    // Takes the whole run before testing it, so the prefix counts at the start of a word alone:
    // "label_1" contains "el_1" but does not match. "el_" is too short at 3 characters, "el_7"
    // matches.
    std::size_t end = i;
    while (end < text.size() && word_char(text[end])) ++end;
    const std::string_view word = text.substr(i, end - i);
    if (word.size() >= 4 && word.starts_with("el_")) return true;
    i = end;
  }
  return false;
}

// An empty slide marks an event about the whole run. Voicing result, text draft key and message
// are left at their defaults for the caller to fill in.
ProjectProgress progress(std::string_view project_id, std::optional<std::uint32_t> slide, std::uint32_t total,
                         const char* stage) {
  ProjectProgress p;
  p.project_id = std::string(project_id);
  p.slide = slide;
  p.total = total;
  p.stage = stage;
  return p;
}

}  // namespace

Json to_json(const GenerateWarning& w) {
  Json j = Json::object();
  // An absent slide or detail is written as null, so the keys are present in the object either
  // way.
  j["slide"] = w.slide ? Json(*w.slide) : Json(nullptr);
  j["message_key"] = w.message_key;
  j["detail"] = w.detail ? Json(*w.detail) : Json(nullptr);
  return j;
}

Json to_json(const GenerateSummary& s) {
  Json j = Json::object();
  j["slides"] = s.slides;
  j["voiced"] = s.voiced;
  Json list = Json::array();
  for (const auto& w : s.warnings) list.push_back(to_json(w));
  j["warnings"] = std::move(list);
  // Unlike "warnings", which is written even as an empty list, "text_drafts" is left out when
  // there is nothing to tell. A reader has to accept its absence.
  if (s.text_drafts.empty()) return j;
  Json texts = Json::array();
  for (const auto& w : s.text_drafts) texts.push_back(to_json(w));
  j["text_drafts"] = std::move(texts);
  return j;
}

// Explains why a draft was made from the slide's text, or returns nothing when the draft gives no
// such reason. Both runs also store the note's message key as the origin of the section, so the
// keys chosen here end up in the project's records.
std::optional<GenerateWarning> text_draft_note(std::uint32_t slide, const tavrel::draft::SlideDraft& draft,
                                               const std::optional<tavrel::draft::ModelProblem>& problem) {
  using tavrel::draft::ModelProblem;
  using tavrel::draft::TextReason;
  GenerateWarning w;
  w.slide = slide;
  switch (draft.from_text) {
    case TextReason::None: return std::nullopt;
    case TextReason::NoImage: w.message_key = "error.llm.no_image"; break;
    case TextReason::ModelFailed:
      w.message_key = "error.llm.slide_failed";
      if (!draft.failure.empty()) w.detail = draft.failure;
      break;
    case TextReason::NoModel:
      // Without a known problem the key for a failed start is used. The draft run relies on this,
      // as it passes no problem.
      w.message_key =
          std::string(tavrel::draft::problem_key(problem ? problem->kind : ModelProblem::Kind::StartFailed));
      if (problem && !problem->message.empty()) w.detail = problem->message;
      break;
  }
  return w;
}

AppError generation_cancelled() { return AppError::make("E505", "error.project.generation_cancelled"); }

// Keeps the message key and detail of the error but not its code. An empty detail stays unset, so
// it reaches the JSON as null and not as "".
GenerateWarning warning(std::uint32_t slide, AppError e) {
  GenerateWarning w;
  w.slide = slide;
  w.message_key = std::move(e.message_key);
  if (!e.detail.empty()) w.detail = std::move(e.detail);
  return w;
}

// Binds the steps to the real model, drafter and synthesis. The slot wait is not set here and
// keeps the default of the type.
GenerateSteps GenerateSteps::standard() {
  GenerateSteps s;
  s.open_model = [](const std::function<bool()>& stopped) {
    return tavrel::draft::SlideDrafter::start_model(stopped);
  };
  s.draft = [](const tavrel::draft::SlideDrafter& d, tavrel::translate::JsonModel* model,
               std::uint32_t slide) { return d.draft(model, slide); };
  s.apply = [](const tavrel::draft::SlideDrafter& d, std::string_view story, std::uint32_t slide,
               const tavrel::draft::SlideDraft& sd) { return d.drafted_story(story, slide, sd); };
  // Reduces a voiced slide to its optional warning: an empty value means it was voiced with
  // nothing to report, an error means it was not voiced.
  s.synthesize =
      [](const ProjectStore& store, const ir::SynthesisInput& input,
         tavrel::translate::ModelGuard slot) -> tvrl_base::Result<std::optional<AppError>, AppError> {
    auto voiced = tavrel::synthesize::synthesize_slide(store, input, std::move(slot));
    if (!voiced) return err(std::move(voiced).error());
    return std::move(voiced->warning);
  };
  return s;
}

namespace {

// Whether the slide's section still holds what a drafting run should replace
// (the edit record aside).
tvrl_base::Result<bool, AppError> draft_wanted(const ProjectStore& store, Lang lang, std::uint32_t slide) {
  auto story = store.read_story(lang);
  if (!story) return err(app_error(story.error()));
  // A story that does not exist is parsed as empty text, so no section is found and a draft is
  // wanted.
  const tvrl_binder::story::ParsedStory parsed = tvrl_binder::story::parse(story->value_or(""));
  const tvrl_binder::story::Section* section = nullptr;
  // The first section whose front matter names the slide decides; later ones with the same number
  // are not looked at.
  for (const auto& s : parsed.sections) {
    if (s.front.slide == slide) {
      section = &s;
      break;
    }
  }
  if (section == nullptr) return true;
  const std::string body = std::string(tvrl_base::trim_utf8(section->body));
  if (body.empty()) return true;
  // Directives without a word to speak: the draft's words go around them.
  if (tavrel::draft::has_no_words(body, slide)) return true;
  // The name checks below look at the spoken part alone, so an alias or id inside a bracketed
  // directive does not trigger a new draft.
  const std::string spoken = spoken_text(body);

  const auto& aliases = store.meta().aliases;
  const auto entry = aliases.find(slide);
  if (entry != aliases.end()) {
    for (const auto& [alias, id] : entry->second) {
      // An element's alias or id among the spoken words would be narrated as a name, so the
      // section is to be replaced.
      if (spoken.find(alias) != std::string::npos || spoken.find(id) != std::string::npos) return true;
    }
  }
  if (has_element_word(spoken)) return true;
  // A focus directive shows that the section already points at elements, so it is kept. This comes
  // after the name checks: a section with both a focus and a spoken "el_7" is still redrafted.
  if (body.find("[focus:") != std::string::npos) return false;
  // With no aliases for the slide, the section has no elements to be tied to, and its words stay
  // as they are.
  if (entry == aliases.end() || entry->second.empty()) return false;

  // What remains is a section with words, no focus, and aliases on record. It is redrafted if at
  // least one aliased element has visible text on the slide; an aliased picture with blank text is
  // no reason to.
  auto deck = store.deck();
  if (!deck) return err(app_error(deck.error()));
  for (const auto& s : deck->slides) {
    if (s.slide != slide) continue;
    for (const auto& element : s.elements) {
      if (tvrl_base::trim_utf8(element.text).empty()) continue;
      for (const auto& [alias, id] : entry->second) {
        if (id == element.id) return true;
      }
    }
    return false;
  }
  // The deck does not contain the slide, so the existing words are kept.
  return false;
}

tvrl_base::Result<bool, AppError> edited(const ProjectStore& store, Lang lang, std::uint32_t slide) {
  auto slides = narration_edits::edited_slides(store, lang);
  if (!slides) return err(std::move(slides).error());
  return slides->count(slide) != 0;
}

}  // namespace

// Returns early both on an error and on a plain "no", so the edit record is read only when the
// content calls for a draft. A section edited by a person is then kept, even if it is empty or
// speaks element names.
tvrl_base::Result<bool, AppError> needs_draft(const ProjectStore& store, Lang lang, std::uint32_t slide) {
  auto wanted = draft_wanted(store, lang, slide);
  if (!wanted || !*wanted) return wanted;
  auto by_person = edited(store, lang, slide);
  if (!by_person) return err(std::move(by_person).error());
  return !*by_person;
}

// Moves one state at a time up to the target: from Analyzing to Storyboarding it passes through
// Scripting. A state without a successor here, such as TimelineReady or Failed, ends the walk
// unchanged. A refused transition is logged and not returned, so callers carry on and must not
// assume that the target was reached.
void advance(ProjectStore& store, ProjectState target) {
  using S = ProjectState;
  while (store.meta().state != target) {
    S next;
    switch (store.meta().state) {
      case S::Created: next = S::Importing; break;
      case S::Importing: next = S::Analyzing; break;
      case S::Analyzing: next = S::Scripting; break;
      case S::Scripting: next = S::Storyboarding; break;
      case S::Storyboarding: next = S::Voicing; break;
      case S::Voicing: next = S::TimelineReady; break;
      default: return;
    }
    if (auto moved = store.transition(next); !moved) {
      print_line("failed to advance project state to " + std::string(tvrl_project::state::name(next)) + ": " +
                 moved.error().display());
      return;
    }
  }
}

namespace {

// The alias table of the project with the slide's entry replaced by the draft's.
tvrl_project::model::Aliases with_draft_aliases(const ProjectStore& store, std::uint32_t slide,
                                                const tavrel::draft::SlideDraft& draft) {
  // Changes a copy; the store keeps its old table until the caller hands this one to set_aliases.
  // Other slides' entries are carried over, while old aliases of this slide that the draft lacks
  // disappear.
  tvrl_project::model::Aliases table = store.meta().aliases;
  table[slide] = std::map<std::string, std::string>(draft.aliases.begin(), draft.aliases.end());
  return table;
}

// The draft into the open documents and from them into the files (written
// once the workspace map is released); false when the project has no
// workspace holding the language. The caller holds the project's lock.
tvrl_base::Result<bool, AppError> draft_into_workspace(
    Shared& shared, std::string_view project_id, ProjectStore& store,
    const tavrel::draft::SlideDrafter& drafter, std::uint32_t slide, const tavrel::draft::SlideDraft& draft,
    const std::optional<std::string>& text_reason, const GenerateSteps& steps) {
  // Set once the draft is in the workspace. It stays false if the callback does not run or finds
  // no variant for the language, which tells the caller to take the file path instead.
  bool held = false;
  auto written = shared.write_workspace(
      project_id, store, [&](workspace::Workspace& ws) -> tvrl_base::Result<bool, AppError> {
        const auto variant = ws.variants.find(drafter.lang);
        if (variant == ws.variants.end()) return false;
        // The new story is built from the text of the open document, not from the file, so what
        // the workspace holds for the other sections is the base.
        auto text = steps.apply(drafter, variant->second.project.story_md(), slide, draft);
        if (!text) return err(std::move(text).error());
        ws.take_draft(drafter.lang, std::move(text).value(), with_draft_aliases(store, slide, draft));
        ws.drafted(drafter.lang, slide, text_reason);
        held = true;
        return true;
      });
  if (!written) return err(std::move(written).error());
  return held;
}

}  // namespace

// Checks, text, aliases, origin and state change run inside one with_project call, so they act on
// the same store. An error part way returns at once and leaves the steps already done in place.
tvrl_base::Result<void, AppError> apply_draft(Shared& shared, std::string_view project_id,
                                              const tavrel::draft::SlideDrafter& drafter, std::uint32_t slide,
                                              const tavrel::draft::SlideDraft& draft,
                                              const std::optional<std::string>& text_reason,
                                              const GenerateSteps& steps) {
  return shared.with_project(project_id, [&](ProjectStore& store) -> tvrl_base::Result<void, AppError> {
    // A person may have written the section while the model was drafting it.
    auto by_person = edited(store, drafter.lang, slide);
    if (!by_person) return err(std::move(by_person).error());
    // Keeping the person's text counts as success: the draft is dropped and neither aliases nor
    // origin are touched.
    if (*by_person) return {};
    auto in_memory =
        draft_into_workspace(shared, project_id, store, drafter, slide, draft, text_reason, steps);
    if (!in_memory) return err(std::move(in_memory).error());
    if (!*in_memory) {
      auto story = store.read_story(drafter.lang);
      if (!story) return err(app_error(story.error()));
      // The draft is placed into an existing story, so without a file for this language there is
      // nothing to put it in.
      if (!*story) {
        return err(
            AppError::make("E204", "error.project.draft_failed",
                           "missing " + std::string(tvrl_binder::variant_name(drafter.lang)) + " story"));
      }
      auto text = steps.apply(drafter, **story, slide, draft);
      if (!text) return err(std::move(text).error());
      if (auto written = store.write_story(drafter.lang, *text); !written)
        return err(app_error(written.error()));
    }
    // Needed on both paths, since the new text may refer to elements by the aliases of this draft.
    if (auto stored = store.set_aliases(with_draft_aliases(store, slide, draft)); !stored) {
      return err(app_error(stored.error()));
    }
    std::optional<std::string_view> reason;
    // The view points into text_reason, which outlives the call. No reason means the draft did not
    // fall back to the slide's text.
    if (text_reason) reason = *text_reason;
    if (auto noted = narration_edits::record_origin(store, drafter.lang, slide, reason); !noted) return noted;
    advance(store, ProjectState::Storyboarding);
    return {};
  });
}

// Has three outcomes: success with no value, success with a warning, and an error that is itself a
// warning. The last lets the run report the slide and go on to the next one.
tvrl_base::Result<std::optional<GenerateWarning>, GenerateWarning> voice_page(Shared& shared,
                                                                              std::string_view project_id,
                                                                              std::uint32_t slide,
                                                                              const GenerateSteps& steps) {
  // Filled in by the callback, which runs only if the workspace is open. It must not be read
  // before the check of "open" below.
  std::optional<tvrl_base::Result<ir::SynthesisInput, AppError>> found;
  const bool open = shared.with_workspace(project_id, [&](workspace::Workspace& ws) {
    found.emplace(ws.active_variant().project.synthesis_input(slide));
  });
  if (!open) return err(GenerateWarning{slide, "error.project.not_found", std::string(project_id)});
  if (!*found) return err(warning(slide, std::move(*found).error()));
  std::optional<ir::SynthesisInput> input = std::move(*found).value();
  // A silent slide needs no voice model, so it is finished under the project lock without waiting
  // for a slot.
  if (tavrel::synthesize::is_silent(*input)) {
    auto silent =
        shared.with_project(project_id, [&](ProjectStore& store) -> tvrl_base::Result<void, AppError> {
          auto made = tavrel::synthesize::silent_slide(store, *input);
          if (!made) return err(std::move(made).error());
          return {};
        });
    if (!silent) return err(warning(slide, std::move(silent).error()));
    return std::optional<GenerateWarning>();
  }
  // Waits for the model slot for a limited time, then reports the slide as busy. The slot is taken
  // before the project lock, as in the draft run, so nobody waits for it while holding the
  // project.
  auto slot = tavrel::translate::model_guard_within(steps.slot_wait);
  if (!slot) return err(warning(slide, AppError::make("E404", "error.tts.busy", "model slot")));
  // The synthesis runs on a snapshot of the store taken now, with no lock held.
  auto snapshot = shared.with_project(
      project_id,
      [](ProjectStore& store) -> tvrl_base::Result<ProjectStore, AppError> { return store.detached(); });
  if (!snapshot) return err(warning(slide, std::move(snapshot).error()));
  // The slot is moved into the step, which owns it from here on; this function cannot release it
  // or use it again.
  auto voiced = steps.synthesize(*snapshot, *input, std::move(*slot));
  if (!voiced) return err(warning(slide, std::move(voiced).error()));
  if (!*voiced) return std::optional<GenerateWarning>();
  return std::optional<GenerateWarning>(warning(slide, std::move(**voiced)));
}

namespace {

// The run goes on until its project's close (answered cancelled) or the exit
// stops it.
tvrl_base::Result<void, AppError> keep_running(const Shared& shared, const ProjectJobs::Ticket& ticket) {
  // Both kinds of stop look the same on the ticket. If the job registry is ending, the application
  // is closing and the answer is E204; otherwise the project was closed and the answer is E505.
  if (!ticket.stopped()) return {};
  if (!shared.project_jobs.ending()) return err(generation_cancelled());
  return err(AppError::make("E204", "error.project.draft_failed", "the application is closing"));
}

// The answer of a run that failed: a stopped run's failure (a step that found
// the project closed included) is the stop's.
template <class T>
tvrl_base::Result<T, AppError> stop_or(const Shared& shared, const ProjectJobs::Ticket& ticket,
                                       tvrl_base::Result<T, AppError> done) {
  // A result that was completed stays valid even if a stop arrived just afterwards; only failures
  // are replaced.
  if (done) return done;
  if (auto running = keep_running(shared, ticket); !running) return err(std::move(running).error());
  return done;
}

tvrl_base::Result<GenerateSummary, AppError> generate_run(Shared& shared, std::string_view project_id,
                                                          const ProjectJobs::Ticket& ticket,
                                                          const GenerateSteps& steps,
                                                          const std::vector<std::uint32_t>& redraft);
tvrl_base::Result<std::uint64_t, AppError> draft_run(Shared& shared, std::string_view project_id,
                                                     const ProjectJobs::Ticket& ticket);

}  // namespace

tvrl_base::Result<GenerateSummary, AppError> generate_project(Shared& shared, std::string_view project_id,
                                                              const GenerateSteps& steps,
                                                              const std::vector<std::uint32_t>& redraft) {
  // The ticket lives until this function returns, so it covers the whole run and the check after
  // it.
  const auto ticket = shared.project_jobs.start(std::string(project_id));
  if (!ticket) return err(project_not_found(project_id));
  return stop_or(shared, *ticket, generate_run(shared, project_id, *ticket, steps, redraft));
}

tvrl_base::Result<std::uint64_t, AppError> project_draft(Shared& shared, std::string_view project_id) {
  const auto ticket = shared.project_jobs.start(std::string(project_id));
  if (!ticket) return err(project_not_found(project_id));
  // The run is an argument and has finished before stop_or looks at the ticket, so a stop during
  // the run is seen.
  return stop_or(shared, *ticket, draft_run(shared, project_id, *ticket));
}

namespace {

tvrl_base::Result<GenerateSummary, AppError> generate_run(Shared& shared, std::string_view project_id,
                                                          const ProjectJobs::Ticket& ticket,
                                                          const GenerateSteps& steps,
                                                          const std::vector<std::uint32_t>& redraft) {
  const auto still_running = [&] { return keep_running(shared, ticket); };
  // The drafter is created under the project lock and then used without it, so the language and
  // slide list are those of this moment.
  auto made = shared.with_project(
      project_id, [](ProjectStore& store) { return tavrel::draft::SlideDrafter::create(store); });
  if (!made) return err(std::move(made).error());
  const tavrel::draft::SlideDrafter drafter = std::move(made).value();
  const std::vector<std::uint32_t> slides = drafter.slide_numbers();
  constexpr std::size_t kMax = std::numeric_limits<std::uint32_t>::max();
  // Guards the narrowing to 32 bits: a larger count is reported as the maximum and does not wrap
  // round to a small number.
  const auto total = static_cast<std::uint32_t>(slides.size() > kMax ? kMax : slides.size());
  const Lang lang = drafter.lang;

  // Owns the server until this function returns, whatever the outcome; a
  // stop while it loads ends the start and the server.
  std::optional<tavrel::translate::LlamaTranslator> server;
  std::optional<tavrel::draft::ModelProblem> problem;
  // A model that does not start does not end the run; the drafts then come from the slide text.
  // The stop is checked first because stopping also makes the start fail, and that must not be
  // reported as a model problem.
  if (auto started = steps.open_model([&] { return ticket.stopped(); }); started) {
    server.emplace(std::move(started).value());
  } else {
    if (auto running = still_running(); !running) return err(std::move(running).error());
    problem = std::move(started).error();
    print_line("TVRL draft: model unavailable (" + problem->message + "); using slide text");
  }
  // Points into "server", so it is valid as long as that object is. Null tells the draft step that
  // there is no model.
  tavrel::translate::JsonModel* model = server ? &*server : nullptr;
  // A stopped run's project is closing or closed: nothing more is told of it.
  const auto emit = [&](const ProjectProgress& p) {
    if (ticket.stopped()) return;
    shared.work.generation_progress(std::string(project_id), to_json(p));
    shared.emit_project(p);
  };

  GenerateSummary summary;
  summary.slides = total;
  bool voice_pinned = false;
  if (auto running = still_running(); !running) return err(std::move(running).error());
  emit(progress(project_id, std::nullopt, total, "scripting"));

  for (const std::uint32_t slide : slides) {
    if (auto running = still_running(); !running) return err(std::move(running).error());
    emit(progress(project_id, slide, total, "scripting"));
    // A slide named in redraft skips the test of its content, but not the test for a person's
    // edit. With redraft {3}, slide 3 is drafted again even if its section is complete, unless
    // somebody edited it.
    const bool again = std::find(redraft.begin(), redraft.end(), slide) != redraft.end();
    auto needed =
        shared.with_project(project_id, [&](ProjectStore& store) -> tvrl_base::Result<bool, AppError> {
          if (!again) return needs_draft(store, lang, slide);
          auto by_person = edited(store, lang, slide);
          if (!by_person) return err(std::move(by_person).error());
          return !*by_person;
        });
    if (!needed) return err(std::move(needed).error());

    std::optional<GenerateWarning> from_text;
    if (*needed) {
      auto drafted = steps.draft(drafter, model, slide);
      if (!drafted) return err(std::move(drafted).error());
      from_text = text_draft_note(slide, *drafted, problem);
      // A draft made while the server was being stopped is not the model's.
      if (auto running = still_running(); !running) return err(std::move(running).error());
      std::optional<std::string> reason;
      if (from_text) reason = from_text->message_key;
      // A failed draft ends the run, while a failed voicing further down becomes a warning for
      // that slide.
      if (auto applied = apply_draft(shared, project_id, drafter, slide, *drafted, reason, steps); !applied) {
        return err(std::move(applied).error());
      }
    }

    // Runs after the draft and before the first voicing, and is tried again on later slides until
    // a voice is chosen or the settings already name one.
    if (!voice_pinned) {
      auto pinned =
          shared.with_project(project_id, [&](ProjectStore& store) -> tvrl_base::Result<bool, AppError> {
            auto chosen = tavrel::voice::pin_deck_voice(store, lang);
            if (!chosen) return err(std::move(chosen).error());
            return chosen->has_value() || !store.meta().settings.voice_id.empty();
          });
      if (!pinned) return err(std::move(pinned).error());
      voice_pinned = *pinned;
    }

    emit(progress(project_id, slide, total, "voicing"));
    auto voiced = voice_page(shared, project_id, slide, steps);
    ProjectProgress ready = progress(project_id, slide, total, "ready");
    // "ready" is sent for a slide that could not be voiced too; this flag tells the two apart.
    ready.voicing = voiced.ok();
    if (from_text) {
      // The key is copied before the note is moved into the summary, as the move may leave it
      // empty. The warnings below follow the same order.
      ready.text_draft = from_text->message_key;
      summary.text_drafts.push_back(std::move(*from_text));
    }
    if (voiced) {
      // Counts slides voiced with a warning as well. Of three slides, one fine, one with a warning
      // and one failed, voiced is 2 and there are 2 warnings.
      ++summary.voiced;
      if (*voiced) {
        ready.message_key = (*voiced)->message_key;
        ready.detail = (*voiced)->detail;
        summary.warnings.push_back(std::move(**voiced));
      }
    } else {
      ready.message_key = voiced.error().message_key;
      ready.detail = voiced.error().detail;
      summary.warnings.push_back(std::move(voiced).error());
    }
    emit(ready);
  }

  if (auto running = still_running(); !running) return err(std::move(running).error());
  // Reached even when some slides were not voiced; those show up in the summary and do not hold
  // back the state.
  shared.with_open_project(project_id, [](OpenProject& p) { advance(p.store, ProjectState::TimelineReady); });
  return summary;
}

tvrl_base::Result<std::uint64_t, AppError> draft_run(Shared& shared, std::string_view project_id,
                                                     const ProjectJobs::Ticket& ticket) {
  // The slot before the project lock; a drafting run waits for it until its project closes.
  std::optional<tavrel::translate::ModelGuard> slot;
  // Waits in turns of one second, so that a stop is noticed between them instead of after an
  // open-ended wait.
  while (!slot) {
    if (auto running = keep_running(shared, ticket); !running) return err(std::move(running).error());
    slot = tavrel::translate::model_guard_within(std::chrono::seconds(1));
  }
  // Both parts are read under one lock. The edit set is the one from the start of the run and
  // decides later which sections are marked as drafted again.
  struct Start {
    tavrel::draft::SlideDrafter drafter;
    std::set<std::uint32_t> edited;
  };
  auto started =
      shared.with_project(project_id, [&](ProjectStore& store) -> tvrl_base::Result<Start, AppError> {
        if (auto moved = store.transition(ProjectState::Scripting); !moved)
          return err(app_error(moved.error()));
        auto drafter = tavrel::draft::SlideDrafter::create(store);
        if (!drafter) return err(std::move(drafter).error());
        auto edited = narration_edits::edited_slides(store, drafter->lang);
        if (!edited) return err(std::move(edited).error());
        return Start{std::move(drafter).value(), std::move(edited).value()};
      });
  if (!started) return err(std::move(started).error());
  const tavrel::draft::SlideDrafter& drafter = started->drafter;
  // Records the Failed state if the project is still open, then returns the error it was given.
  // Trouble with recording is only logged, so it does not hide the real cause.
  const auto failed = [&](AppError e) -> tvrl_base::Result<std::uint64_t, AppError> {
    shared.with_open_project(project_id, [](OpenProject& p) {
      if (auto moved = p.store.transition(ProjectState::Failed); !moved) {
        print_line("failed to record draft failure: " + moved.error().display());
      }
    });
    return err(std::move(e));
  };

  // The model runs with no lock held; each draft goes into the open documents under the lock.
  std::optional<tavrel::translate::LlamaTranslator> client =
      tavrel::draft::SlideDrafter::open_model([&] { return ticket.stopped(); });
  tavrel::translate::JsonModel* model = client ? &*client : nullptr;
  // Only the apply step is used from this set, through draft_into_workspace; opening and drafting
  // are called directly.
  const GenerateSteps steps = GenerateSteps::standard();
  std::uint64_t total = 0;
  for (const std::uint32_t slide : drafter.slide_numbers()) {
    if (auto running = keep_running(shared, ticket); !running) return failed(std::move(running).error());
    auto d = drafter.draft(model, slide);
    if (!d) return failed(std::move(d).error());
    std::optional<std::string> reason;
    if (auto note = text_draft_note(slide, *d, std::nullopt)) reason = std::move(note->message_key);
    // Unlike apply_draft, this does not stop at a section edited by a person: the draft replaces
    // it.
    auto applied =
        shared.with_project(project_id, [&](ProjectStore& store) -> tvrl_base::Result<void, AppError> {
          auto in_memory = draft_into_workspace(shared, project_id, store, drafter, slide, *d, reason, steps);
          if (!in_memory) return err(std::move(in_memory).error());
          if (!*in_memory) {
            // On the file path the drafter stores the draft itself; the alias table is set here
            // for the workspace path alone.
            if (auto written = drafter.apply(store, slide, *d); !written) return written;
          } else if (auto stored = store.set_aliases(with_draft_aliases(store, slide, *d)); !stored) {
            return err(app_error(stored.error()));
          }
          std::optional<std::string_view> origin;
          if (reason) origin = *reason;
          if (auto noted = narration_edits::record_origin(store, drafter.lang, slide, origin); !noted)
            return noted;
          // Asked for by the user: a section a person wrote counts as drafted again.
          if (started->edited.count(slide) == 0) return {};
          return narration_edits::record(store, narration_edits::kDrafted, drafter.lang, {slide});
        });
    if (!applied) return failed(std::move(applied).error());
    // The result is the summed size of the draft bodies, not a number of slides: bodies of 120 and
    // 80 give 200.
    total += d->body.size();
  }
  // The model server ends before the slot is given back, so the next holder of the slot does not
  // start while this server is still running.
  client.reset();
  slot.reset();
  auto done = shared.with_project(project_id, [](ProjectStore& store) -> tvrl_base::Result<void, AppError> {
    // Comes after the last slide, so Storyboarding means that the loop went through without an
    // error.
    if (auto moved = store.transition(ProjectState::Storyboarding); !moved)
      return err(app_error(moved.error()));
    return {};
  });
  if (!done) return err(std::move(done).error());
  return total;
}

}  // namespace

}  // namespace tavrel::commands::project_commands
