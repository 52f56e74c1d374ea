// Drafting a slide's narration: the records passed between the steps, the
// text helpers, the focus markers and their placement, and the text-only draft.
//
// Texts are UTF-8; positions are byte offsets that fall on character
// boundaries; lengths count Unicode scalar values; white space is the Unicode
// White_Space property. Nothing here fails or throws.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tvrl_base/json.hpp"
#include "tvrl_base/result.hpp"
#include "tvrl_binder/story.hpp"
#include "tvrl_host/model_slot.hpp"
#include "tvrl_ir/error.hpp"
#include "tvrl_llm/llm_server.hpp"
#include "tvrl_pptx/geometry.hpp"
#include "tvrl_project/error.hpp"
#include "tvrl_project/store.hpp"

namespace tavrel::draft {

using tvrl_pptx::geometry::Element;
using tvrl_pptx::geometry::Slide;

// alias -> element id, ordered by alias.
using AliasMap = std::map<std::string, std::string>;
// (alias, phrase) focus entries, in order.
using FocusEntries = std::vector<std::pair<std::string, std::string>>;

struct SlideAnalysis {
  std::vector<std::string> related_notes;
  std::string visual_summary;
  std::vector<std::string> decorative_words;
  std::map<std::string, std::string> pictures;  // informative picture alias -> label
};

// The model's narration draft, or the text-only draft (no focus entries).
struct Draft {
  std::string title;
  std::string narration;
  FocusEntries focus;
  bool operator==(const Draft&) const = default;
};

// Why a narration was read from the slide's own text, not written by the model.
enum class TextReason {
  None,         // the model wrote it
  NoModel,      // no model was running
  NoImage,      // the slide has no page image to show the model
  ModelFailed,  // the model gave no usable draft for this slide
};

// One drafted slide: front-matter title, finished body, its focus aliases.
struct SlideDraft {
  std::string title;
  std::string body;
  AliasMap aliases;
  TextReason from_text = TextReason::None;
  std::string failure{};  // the model's rejection, for ModelFailed
  bool operator==(const SlideDraft&) const = default;
};

// Why the language-model server is not running.
struct ModelProblem {
  // NotInstalled: no model file, and the language-model pack was never in place here.
  enum class Kind { NoModel, NotInstalled, NoServer, NoProjector, StartFailed };
  Kind kind = Kind::StartFailed;
  std::string message;
  bool operator==(const ModelProblem&) const = default;
};
// "error.llm.model_missing", "model_not_installed", "server_missing", "projector_missing" or
// "server_failed".
std::string_view problem_key(ModelProblem::Kind kind);

// A focusable element of a slide and its alias.
struct FocusCandidate {
  std::string id;
  std::string alias;
  bool operator==(const FocusCandidate&) const = default;
};

struct SlideDrafter {
  tvrl_pptx::geometry::Deck deck;
  std::map<std::uint32_t, std::string> images;  // slide number -> PNG data URL
  std::string template_id;                      // the project's default template
  tvrl_binder::story::Lang lang = tvrl_binder::story::Lang::Zh;

  // A narration read from the slide's own texts, one line per element, with a
  // marker before the texts of elements in the alias map; the title is the
  // first non-blank first line (60 characters), else the page heading.
  static Draft text_draft(tvrl_binder::story::Lang lang, const Slide& slide, const AliasMap& aliases);

  // The drafter of a project: its deck, page images, default template and
  // primary language. Fails with the mapped store error when the deck cannot
  // be read; unreadable page images print one line and leave `images` empty.
  static tvrl_base::Result<SlideDrafter, tavrel::error::AppError> create(
      const tvrl_project::store::ProjectStore& store);

  // The language-model server started with its vision projector, or nothing
  // (after a "model unavailable" line on standard error). `stopped` (empty:
  // never) is asked while the server loads; true stops it and answers nothing.
  static std::optional<tavrel::translate::LlamaTranslator> open_model(
      const std::function<bool()>& stopped = {});
  // The same, answering why the server is not running instead of printing it.
  static tvrl_base::Result<tavrel::translate::LlamaTranslator, ModelProblem> start_model(
      const std::function<bool()>& stopped = {});
  // What start_model would miss before starting anything: the model file, the
  // server program or the vision projector; nothing when all are there.
  static std::optional<ModelProblem> missing_model_files();

  // The finished draft of a visible slide, with the slide analysis when a
  // model and the page image are there. Fails with E204 "slide <n> not found".
  tvrl_base::Result<SlideDraft, tavrel::error::AppError> draft(tavrel::translate::JsonModel* model,
                                                               std::uint32_t slide) const;

  // Writes the draft into the slide's story section (body always, placed
  // around the directives of a body without words; title when not blank) and
  // its alias entry into the project. Fails with E204 when the
  // story or its section is missing or an edit fails, or a mapped store error.
  tvrl_base::Result<void, tavrel::error::AppError> apply(tvrl_project::store::ProjectStore& store,
                                                         std::uint32_t slide, const SlideDraft& draft) const;
  // The script text with the draft written into the slide's section, as
  // apply writes it; the same E204 failures, nothing stored.
  tvrl_base::Result<std::string, tavrel::error::AppError> drafted_story(std::string_view story,
                                                                        std::uint32_t slide,
                                                                        const SlideDraft& draft) const;

  // The numbers of the deck's slides that are not hidden, in deck order.
  std::vector<std::uint32_t> slide_numbers() const;

  // The slide's finished section: the model's narration when a model and a
  // page image are given (the text-only draft when the call fails, with a
  // "model failed" line on standard error, or without them), the recap cut,
  // the focus markers and the transition directive. Never fails.
  SlideDraft finish_draft(const Slide& slide, tavrel::translate::JsonModel* model,
                          const std::optional<std::string>& image,
                          const std::optional<SlideAnalysis>& analysis,
                          const std::vector<FocusCandidate>& candidates) const;
};

// ---- text helpers

// Slices covering the text, each ending right after a sentence mark: ".", "!",
// "?" before white space or at the end; "。", "！", "？" anywhere.
std::vector<std::string_view> sentences(std::string_view text);
// The draft with repeated sentences (15 characters or more) and a trailing
// fragment that repeats the start of a kept sentence removed.
Draft without_repeats(Draft draft);
// The words of the text joined with single spaces.
std::string collapse_whitespace(std::string_view text);

// ---- focus markers

// "el_" + the first 28 ASCII letters and digits of the id, else "el_el<position>".
std::string alias(std::string_view id, std::size_t position);
// "[focus: <alias>] ".
std::string marker(std::string_view alias);
bool is_page_number(std::string_view text);
// The slide's focusable elements in slide order, with their aliases.
std::vector<FocusCandidate> candidates(const Slide& slide);
bool in_title_band(const Element& element, std::string_view trimmed_text);
bool has_focus(std::string_view narration, std::string_view alias);
std::vector<std::size_t> focus_marker_positions(std::string_view text);
// First case-insensitive whole-word match of the phrase, outside directives.
std::optional<std::size_t> anchor_position_ci(std::string_view text, std::string_view phrase);
std::optional<std::size_t> anchor_at(std::string_view text, std::size_t position);
bool inside_marker_phrase(std::string_view text, std::size_t position);
std::vector<std::size_t> focus_anchors(std::string_view text, std::size_t wanted);
// Inserts the texts at their positions (clamped to the length); equal
// positions keep list order.
void insert_markers(std::string& narration, std::vector<std::pair<std::size_t, std::string>> markers);

// The placement steps, in the order the finishing step runs them.
// A: the model's focus entries.
void insert_model_focus(std::string& narration, const Slide& slide, const AliasMap& aliases,
                        const FocusEntries& focus);
// B: markers where a candidate's text is found.
void place_text_matches(std::string& narration, const Slide& slide,
                        const std::vector<FocusCandidate>& candidates);
// C: one marker at 0 for the longest text when the narration has none.
void fallback_alias(std::string& narration, const Slide& slide,
                    const std::vector<FocusCandidate>& candidates);
// D: a marker for every text element still without one (not under "corporate_clean_v1").
void ensure_all_object_focus(std::string& narration, const Slide& slide,
                             const std::vector<FocusCandidate>& candidates, std::string_view template_id);
// E: a marker for the largest informative picture when none has one.
void place_main_picture(std::string& narration, const Slide& slide, const AliasMap& aliases,
                        const SlideAnalysis& analysis);
// F: the template's focus effects on plain markers.
void apply_focus_effects(std::string& narration, const Slide& slide, const AliasMap& aliases,
                         std::string_view template_id);

// ---- speaker notes

// Segments of at most 1000 characters that give back the text, cut after the
// last white space or sentence mark when that leaves at least 500.
std::vector<std::string_view> notes_chunks(std::string_view text);
// Long notes condensed by the model: a verbatim selection per segment, then,
// when that is over 2000 characters, a rolling summary of at most 1000.
// Fails with "notes segment <k>: <reason>" after two rejected attempts.
tvrl_base::Result<std::string, std::string> condense_long_notes(tavrel::translate::JsonModel& model,
                                                                std::string_view notes);

// ---- narration request

// One brief per candidate: alias, bbox (or null), id, kind, text (trimmed,
// 400 characters; left out when empty).
tvrl_base::json::Json element_brief(const Slide& slide, const std::vector<FocusCandidate>& candidates);

// The model's narration for one slide from its page image and analysis,
// checked and retried once. Fails with E204 "error.project.draft_failed" and
// the last rejection when neither attempt gave a readable draft.
tvrl_base::Result<Draft, tavrel::error::AppError> call(tavrel::translate::JsonModel& model,
                                                       std::string_view image, const Slide& slide,
                                                       std::size_t visible_slides,
                                                       const std::vector<FocusCandidate>& candidates,
                                                       tvrl_binder::story::Lang lang,
                                                       const SlideAnalysis& analysis);

// ---- finishing

// The narration without a description of the screen appended after a sentence end.
std::string recap_cut(std::string narration);
// The narration opened with the slide's transition directive, when it gets one.
std::string with_transition(std::string narration, std::uint32_t slide, std::size_t visible_slides,
                            std::string_view template_id);

// Whether a section body has nothing to speak (empty, or directives only).
bool has_no_words(std::string_view body, std::uint32_t slide);

// A drafted body placed around the directives of a body that has no words
// to speak: the directive lines stay in their order, a transition first and
// the others spread over the draft's sentences, each before a sentence so it
// has words to start on; the draft's own transition gives way to a kept one.
std::string around_directives(std::string_view directives, std::string_view drafted);
// The same, with a [reveal] or [hide] line whose element (one of `elements`)
// has its words in the draft put right before those words, ahead of any
// directive standing there; the other lines keep their sentence, in order.
std::string around_directives(std::string_view directives, std::string_view drafted,
                              const std::vector<Element>& elements);

// ---- slide analysis

// The notes' sentences, line by line, trimmed, empty ones dropped.
std::vector<std::string> note_sentences(std::string_view notes);
// "n" followed by the index (from 1).
std::string note_key(std::size_t index);
// The answer schema for these picture aliases and note count.
tvrl_base::json::Json analysis_schema(const std::vector<std::string>& picture_aliases, std::size_t notes);
// The analysis of a parsed answer, or the first rejection message.
tvrl_base::Result<SlideAnalysis, std::string> validate_analysis(
    const tvrl_base::json::Json& answer, const std::vector<std::string>& notes,
    const std::vector<std::string>& picture_aliases, std::string_view slide_text);
// The analysis of the slide from its page image and notes, two attempts;
// nothing (after an "analysis failed" line) when both are rejected.
std::optional<SlideAnalysis> analyze(tavrel::translate::JsonModel& model, std::string_view image,
                                     const Slide& slide, std::string_view notes,
                                     const std::vector<FocusCandidate>& candidates);

// ---- drafting run

// The record of a project-store error (code, key, message as detail).
tavrel::error::AppError app_error(const tvrl_project::error::ProjectError& e);

// Drafts every visible slide of the project and writes each draft, sections a
// person wrote included (an explicit request: they count as drafted again); answers the
// sum of the bodies' byte lengths. `slot` must hold tavrel::translate::MODEL_GATE (taken by the
// caller before the project lock). The first failing slide ends the run with
// its error; slides written before stay written.
tvrl_base::Result<std::uint64_t, tavrel::error::AppError> generate(tvrl_project::store::ProjectStore& store,
                                                                   const tavrel::translate::ModelGuard& slot);

}  // namespace tavrel::draft
