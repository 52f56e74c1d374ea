// Adding and removing narration languages, and the translation worker's bookkeeping.
#include "tvrl_base/utf8.hpp"
#include "tvrl_binder/bind_hash.hpp"
#include "tvrl_binder/edit.hpp"
#include "tvrl_ir/workspace.hpp"

namespace tavrel::workspace {

namespace {

namespace story = tvrl_binder::story;
namespace edit = tvrl_binder::edit;

// Puts the language name in the detail, as the errors of the operations below promise.
AppError lang_error(const char* code, const char* key, Lang lang) {
  return AppError::make(code, key, lang_name(lang));
}

}  // namespace

tvrl_base::Result<ir::IrSnapshot, AppError> Workspace::add_language(Lang lang, bool translate) {
  if (variants.count(lang) != 0) return tvrl_base::err(lang_error("E402", "error.lang.exists", lang));
  std::string text = primary_variant().project.story_md();
  // The sections come from a single parse of the primary script, while each pass replaces text
  // with the rewritten script. Sections are addressed by slide number, so text that moved in an
  // earlier pass does not matter.
  for (const auto& s : story::parse(text).sections) {
    story::FrontMatter front{s.front.slide, s.front.title, s.front.voice_style, lang, std::nullopt, s.front.notes_ref};
    auto r = edit::update_front(text, s.front.slide, std::nullopt, front);
    if (!r) return tvrl_base::err(AppError::make("E401", "error.ir.story_invalid", edit::debug_text(r.error())));
    text = std::move(r->text);
  }
  // Inserted only after every front matter was rewritten, so a failing rewrite leaves the
  // workspace without the language.
  variants.emplace(lang, variant_from_story(std::move(text)));
  if (translate) {
    // The active language stays as it was on this path, so the snapshot returned below shows the
    // document already in use and not the new copy.
    if (auto q = queue_translation(lang); !q) return tvrl_base::err(q.error());
  } else {
    active = lang;
  }
  return decorate(active_variant().project.snapshot());
}

tvrl_base::Result<ir::IrSnapshot, AppError> Workspace::remove_language(Lang lang) {
  if (lang == primary) return tvrl_base::err(lang_error("E402", "error.lang.primary", lang));
  const auto it = variants.find(lang);
  if (it == variants.end()) return tvrl_base::err(lang_error("E402", "error.lang.missing", lang));
  if (it->second.job) it->second.job->cancel->store(true);
  variants.erase(it);
  // The active language must name an existing variant, because active_variant looks it up with
  // at(), which throws otherwise. The primary one was refused above, so it is still there.
  if (active == lang) active = primary;
  return decorate(active_variant().project.snapshot());
}

tvrl_base::Result<void, AppError> Workspace::queue_translation(Lang lang) {
  if (lang == primary) return tvrl_base::err(lang_error("E402", "error.lang.primary", lang));
  // Asked before the language is known to exist, which works because pending answers an empty list
  // for a missing one. The count is provisional: translation_todo sets the total again when the
  // job starts.
  const std::size_t n = pending(lang).size();
  const auto it = variants.find(lang);
  if (it == variants.end()) return tvrl_base::err(lang_error("E402", "error.lang.missing", lang));
  if (it->second.job) return tvrl_base::err(lang_error("E702", "error.lang.translating", lang));
  translate::Job job;
  job.total = static_cast<std::uint32_t>(n);
  // The id ties later calls to this job. A worker finishing an older job of the same language does
  // not match it and leaves the new one alone.
  job.id = translate::NEXT_JOB.fetch_add(1);
  it->second.job = std::move(job);
  if (active == lang) active = primary;
  return {};
}

tvrl_base::Result<ir::IrSnapshot, AppError> Workspace::cancel_translation(Lang lang) {
  const auto it = variants.find(lang);
  if (it == variants.end()) return tvrl_base::err(lang_error("E402", "error.lang.missing", lang));
  auto& job = it->second.job;
  if (!job) return tvrl_base::err(lang_error("E402", "error.lang.not_translating", lang));
  // A queued job can simply go, since translation_todo will find no job with its id. A loading or
  // running one stays until end_translation removes it, and until then queue_translation keeps
  // answering E702.
  if (job->state == translate::JobState::Queued) {
    job.reset();
  } else {
    job->cancel->store(true);
  }
  return decorate(active_variant().project.snapshot());
}

std::vector<std::size_t> Workspace::translation_size(Lang lang) const {
  std::vector<std::size_t> out;
  if (variants.count(lang) != 0) {
    // Counts code points, not bytes: a body of two Chinese characters counts 2, although it takes
    // six bytes in UTF-8.
    for (const auto& [slide, text] : pending(lang)) out.push_back(tvrl_base::count_code_points(text.body));
    return out;
  }
  for (const auto& s : story::parse(primary_variant().project.story_md()).sections) {
    out.push_back(tvrl_base::count_code_points(s.body));
  }
  return out;
}

std::optional<TranslationTodo> Workspace::translation_todo(Lang lang, std::uint64_t job) {
  std::vector<PendingSlide> slides = pending(lang);
  const auto it = variants.find(lang);
  // Also turns away a worker whose job was cancelled and replaced by a newer one while it waited.
  if (it == variants.end() || !it->second.job || it->second.job->id != job) return std::nullopt;
  it->second.job->total = static_cast<std::uint32_t>(slides.size());
  it->second.job->sources.clear();
  it->second.job->sections.clear();
  // Fingerprints the very text handed to the worker. If the primary section is edited during the
  // job, apply_translation can still record what was really translated.
  for (const auto& [slide, text] : slides) it->second.job->sources[slide] = source_fingerprint(text);
  for (const auto& s : story::parse(it->second.project.story_md()).sections) {
    // With two sections for one slide the first one's hash is kept, which matches
    // apply_translation, where the first matching section decides.
    if (it->second.job->sources.count(s.front.slide) != 0 && it->second.job->sections.count(s.front.slide) == 0)
      it->second.job->sections[s.front.slide] = tvrl_binder::bind::section_hash(s);
  }
  return TranslationTodo{std::move(slides), primary, it->second.job->cancel};
}

tvrl_base::Result<bool, std::string> Workspace::apply_translation(Lang lang, std::uint32_t slide,
                                                                  std::string_view title, std::string_view body) {
  const auto it = variants.find(lang);
  if (it == variants.end()) return tvrl_base::err(std::string("language removed"));
  Variant& v = it->second;
  for (const auto& s : story::parse(v.project.story_md()).sections) {
    if (s.front.slide != slide) continue;
    // Untouched since the job collected it, else (no record of the job)
    // still the untranslated copy.
    const std::string current = tvrl_binder::bind::section_hash(s);
    // Example: the job collected slide 3 with hash A; the user then edits it, its hash is now B,
    // and the translation is refused so the edit survives.
    const bool collected = v.job && v.job->sections.count(slide) != 0;
    if (collected && v.job->sections.at(slide) != current) return false;
    if (!collected) {
      const auto recorded = v.source_hashes.find(slide);
      if (recorded == v.source_hashes.end() || recorded->second != current) return false;
    }
    // Holds even when the hash still matches: a section marked as a person's is not overwritten.
    if (v.by_person.count(slide) != 0) return false;
    // The text is written before the bookkeeping below, so a failed edit leaves the recorded
    // hashes and sources untouched.
    if (auto r = v.project.set_title_and_body(slide, title, body); !r) return tvrl_base::err(r.error().detail);
    // Translated now, whatever the text: no longer the untranslated copy.
    v.source_hashes.erase(slide);
    // Translated from the text the job collected, else from the primary text now.
    if (v.job && v.job->sources.count(slide) != 0) {
      // May be older than the primary text of this moment. Keeping the older fingerprint is what
      // lets the section show up as outdated later.
      v.sources[slide] = v.job->sources.at(slide);
    } else if (auto now = source_text(slide)) {
      v.sources[slide] = source_fingerprint(*now);
    }
    return true;
  }
  return false;
}

void Workspace::written_by_person(Lang lang, const std::vector<std::uint32_t>& slides) {
  const auto it = variants.find(lang);
  if (it == variants.end()) return;
  // Done before the primary check because the primary language can hold text drafts too; by_person
  // matters only for languages that get translated.
  for (const std::uint32_t slide : slides) it->second.text_drafts.erase(slide);
  if (lang == primary) return;
  it->second.by_person.insert(slides.begin(), slides.end());
}

void Workspace::drafted(Lang lang, std::uint32_t slide, std::optional<std::string> reason) {
  const auto it = variants.find(lang);
  if (it == variants.end()) return;
  if (reason) {
    it->second.text_drafts[slide] = std::move(*reason);
  } else {
    it->second.text_drafts.erase(slide);
  }
}

// Does nothing when the language is gone or its job has another id, so a worker may call it late.
void Workspace::end_translation(Lang lang, std::uint64_t job) {
  const auto it = variants.find(lang);
  if (it != variants.end() && it->second.job && it->second.job->id == job) it->second.job.reset();
}

}  // namespace tavrel::workspace
