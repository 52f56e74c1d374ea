// The documents of one open project: one Project per narration language, the
// primary and the active language, and per language the translation
// bookkeeping. Edits go to the active language and answer snapshots
// decorated with the language list. No locks: every operation runs under the
// caller's workspace-map mutex; only languages_rev is shared across threads.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tvrl_base/result.hpp"
#include "tvrl_ir/error.hpp"
#include "tvrl_ir/project.hpp"
#include "tvrl_ir/records.hpp"
#include "tvrl_ir/translate.hpp"
#include "tvrl_project/store.hpp"

namespace tavrel::workspace {

using error::AppError;
using tvrl_binder::story::Lang;

struct Variant {
  ir::Project project;
  std::optional<translate::Job> job;
  // Section hash of each section when the variant's text was taken; a
  // section still holding its recorded hash counts as untranslated.
  std::map<std::uint32_t, std::string> source_hashes;
  // Per slide, the source fingerprint of the primary section the variant's
  // section was last taken or translated from.
  std::map<std::uint32_t, std::string> sources;
  // The slides whose section a person wrote in this language (the journal's
  // record, kept up by the edits): never due for an automatic translation.
  std::set<std::uint32_t> by_person;
  // Per slide, why its drafted section was read from the slide text rather
  // than written by the model (an "error.llm.*" key): the journal's record,
  // until the slide is edited or drafted by the model.
  std::map<std::uint32_t, std::string> text_drafts;
};

// A section of a language other than the primary one is due for translation
// while it still holds its recorded untranslated copy, or, unless a person
// wrote it, when the primary text it was taken or translated from has
// changed since; the same rule in the session and after a reopen.

// What a section is translated from: lower-case hexadecimal SHA-256 of the
// title, a line feed and the body.
std::string source_fingerprint(const translate::SlideText& text);

// One section still to translate: the primary language's title and body.
using PendingSlide = std::pair<std::uint32_t, translate::SlideText>;

// What the translation worker needs at the start of a job.
struct TranslationTodo {
  std::vector<PendingSlide> slides;
  Lang source = Lang::Zh;
  std::shared_ptr<std::atomic<bool>> cancel;
};

// The files of a save, copied from the documents: per language, in language
// order, its script, its storyboard and (other than the primary language)
// its translation record.
struct SavedFiles {
  struct Language {
    Lang lang = Lang::Zh;
    std::string story_md;
    std::string storyboard_yaml;
    std::optional<std::string> translation;
  };
  std::vector<Language> languages;

  // Writes them in that order. The first store error ends the save, mapped
  // by app_error; files written before it stay written.
  tvrl_base::Result<void, AppError> write_to(const tvrl_project::store::ProjectStore& store) const;
};

class Workspace {
 public:
  // A workspace of one language, primary and active.
  Workspace(ir::Project primary_project, Lang primary_lang);
  // Moves carry the revision counter's value; not for a workspace in use by other threads.
  Workspace(Workspace&& other) noexcept;
  Workspace& operator=(Workspace&& other) noexcept;

  std::string project_id;
  std::map<Lang, Variant> variants;  // zh, ja, en
  std::atomic<std::uint64_t> languages_rev{0};
  Lang primary = Lang::Zh;
  Lang active = Lang::Zh;

  Variant& active_variant() { return variants.at(active); }
  const Variant& active_variant() const { return variants.at(active); }
  const Variant& primary_variant() const { return variants.at(primary); }

  // Writes each language's script, then its storyboard, then (other than
  // the primary language) its translation record, in language order. The
  // first store error ends the save, mapped by app_error; files written
  // before it stay written and nothing in memory changes.
  tvrl_base::Result<void, AppError> persist_to(const tvrl_project::store::ProjectStore& store) const;
  // What persist_to writes, for a save made after the caller's lock is released.
  SavedFiles saved_files() const;

  // E402 "error.lang.missing" or E702 "error.lang.translating" (detail "Zh",
  // "Ja" or "En"); nothing changes then.
  tvrl_base::Result<ir::IrSnapshot, AppError> set_language(Lang lang);

  // The active language's narration edit, decorated.
  tvrl_base::Result<ir::UpdateStoryResult, AppError> update_story(std::uint32_t slide, std::string_view body,
                                                                  std::optional<std::string_view> base_hash);

  // The transition of one slide, or of every slide of the active storyboard,
  // in every language (active first); a failing language ends the operation
  // and keeps the languages changed before it.
  tvrl_base::Result<ir::IrSnapshot, AppError> set_transition(std::optional<std::uint32_t> slide,
                                                             std::optional<std::string_view> transition);

  // The active language's storyboard edit; a motion is also set (or
  // cleared) in every other language, dropping their plan override of the
  // slide. A "replace_yaml" stays with the active language.
  tvrl_base::Result<ir::UpdateStoryboardResult, AppError> update_storyboard(const ir::StoryboardPatch& patch);

  // A drafted script of the language and the project's new alias table: that
  // language's document takes both, every other one the aliases; overrides
  // and translation state stay. False (nothing changed) without that language.
  bool take_draft(Lang lang, std::string story_md, const ir::Aliases& aliases);

  // The active language's paste, decorated whether applied or not.
  ir::PasteResult paste_story(std::string_view text, bool replace, std::optional<std::uint32_t> slide);

  // A fork of the primary document holding the script, with every section
  // recorded as untranslated and as taken from the primary section of its
  // slide. Not inserted.
  Variant variant_from_story(std::string story_md) const;

  // What the translator gets of the slide: the title and the body without
  // trailing white space of the first primary section of that slide.
  std::optional<translate::SlideText> source_text(std::uint32_t slide) const;

  // The language's translation record: per section its recorded copy hash
  // and source fingerprint (null when none), as pretty JSON.
  std::string translation_record(Lang lang) const;
  // Sets a reopened language's translation state from its record (none, or
  // unreadable: no entry) and the slides the journal marks as written by a
  // person (kept as by_person). A section still equal to its recorded copy is untranslated; a
  // changed one stays translated unless its source changed since and no
  // person wrote it; a section without entry is untranslated unless a person
  // wrote it. Nothing for a language without variant or the primary one.
  void restore_translation(Lang lang, std::optional<std::string_view> record,
                           const std::set<std::uint32_t>& by_person);

  // The sections of the language due for translation that the primary script
  // also has, in script order; empty for a language without variant.
  std::vector<PendingSlide> pending(Lang lang) const;

  // Sets needs_translation, the text drafts of the snapshot's slides, the
  // active language, the language list and a new languages_rev.
  ir::IrSnapshot decorate(ir::IrSnapshot snapshot);

  // ---- narration languages and translation bookkeeping ----
  // Errors carry the language name ("Zh", "Ja", "En") as detail, and a
  // failed operation leaves the workspace as it was.

  // A copy of the primary script with every front matter set to the
  // language (no voice id). E402 "error.lang.exists"; E401 with the edit
  // error's debug text when a rewrite fails. Without translate the language
  // becomes active; with it, it is queued (a queueing error is answered, the
  // language stays added).
  tvrl_base::Result<ir::IrSnapshot, AppError> add_language(Lang lang, bool translate);
  // Only the open workspace (the command removes the language's files and
  // journal marks). Raises a running job's cancel flag.
  // E402 "error.lang.primary" or "error.lang.missing".
  tvrl_base::Result<ir::IrSnapshot, AppError> remove_language(Lang lang);
  // A queued job over the pending sections, id from NEXT_JOB; the primary
  // language becomes active if this one was. E402 "error.lang.primary",
  // "error.lang.missing"; E702 "error.lang.translating".
  tvrl_base::Result<void, AppError> queue_translation(Lang lang);
  // Removes a queued job; a loading or running one only gets its flag
  // raised. E402 "error.lang.missing", "error.lang.not_translating".
  tvrl_base::Result<ir::IrSnapshot, AppError> cancel_translation(Lang lang);
  // Code points of each pending body; for a language not yet added, of each
  // primary section's body.
  std::vector<std::size_t> translation_size(Lang lang) const;
  // The pending sections of job `job` (setting its total), or none when the
  // language or that job is gone.
  std::optional<TranslationTodo> translation_todo(Lang lang, std::uint64_t job);
  // Writes a translated section while it is still untouched since its job
  // collected it; false when the user changed it (or it is gone). A section
  // written counts as translated, even when its text did not change. Fails
  // with "language removed", or the edit error's detail.
  tvrl_base::Result<bool, std::string> apply_translation(Lang lang, std::uint32_t slide,
                                                         std::string_view title, std::string_view body);
  // Removes the language's job if it is still job `job`.
  void end_translation(Lang lang, std::uint64_t job);

  // Notes that a person wrote these sections of the language (an edit).
  // Notes that a person wrote these sections of the language (an edit); they
  // are no longer drafts read from the slide text.
  void written_by_person(Lang lang, const std::vector<std::uint32_t>& slides);

  // Notes how the language's section of the slide was just drafted: from the
  // slide text for `reason`, or by the model without one.
  void drafted(Lang lang, std::uint32_t slide, std::optional<std::string> reason);

  // One entry per language, in language order.
  std::vector<ir::LanguageInfo> languages() const;
  // Advances languages_rev and answers the new value.
  std::uint64_t next_languages_rev();
};

// "Zh", "Ja" or "En".
std::string lang_name(Lang lang);

}  // namespace tavrel::workspace
