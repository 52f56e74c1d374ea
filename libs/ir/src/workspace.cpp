/*
 * Keeps one project per language, a primary and its translations, and sends edits to the active
 * one, while transitions, single motions and aliases reach every language. Whether a section needs
 * translation is not stored as a flag; it is worked out from section hashes, fingerprints of the
 * primary text and the set of slides a person wrote. Snapshots handed out pass through decorate,
 * which adds this state and a new revision. Saving writes the same hashes to a translation record,
 * and restore_translation compares them with the texts after a load.
 */
#include "tvrl_ir/workspace.hpp"

#include <utility>

#include "tvrl_base/hash.hpp"
#include "tvrl_base/json.hpp"
#include "tvrl_base/unicode.hpp"
#include "tvrl_base/utf8.hpp"

namespace tavrel::workspace {

namespace {

namespace story = tvrl_binder::story;

// The map holds the hash a section had as a plain copy; an equal hash now means that nobody has
// changed it. A slide without an entry counts as translated.
bool untranslated(const std::map<std::uint32_t, std::string>& hashes, std::uint32_t slide,
                  const std::string& current) {
  const auto it = hashes.find(slide);
  return it != hashes.end() && it->second == current;
}

// The translator's text of the first primary section of the slide: its title
// and its body without trailing white space.
std::optional<translate::SlideText> first_source_text(const story::ParsedStory& primary,
                                                      std::uint32_t slide) {
  for (const auto& p : primary.sections) {
    if (p.front.slide != slide) continue;
    const std::u32string body = tvrl_base::decode_utf8(p.body);
    return translate::SlideText{p.front.title, tvrl_base::encode_utf8(tvrl_base::trim_end(body))};
  }
  return std::nullopt;
}

// Whether a section of the variant is due for translation: never one a
// person wrote; else still the untranslated copy, or translated from a
// primary text that has changed since.
bool due(const Variant& v, const story::ParsedStory& primary, std::uint32_t slide, const std::string& current) {
  if (v.by_person.count(slide) != 0) return false;
  if (untranslated(v.source_hashes, slide, current)) return true;
  const auto from = v.sources.find(slide);
  // With no fingerprint on file there is nothing to compare, so the section is left as it is.
  if (from == v.sources.end()) return false;
  // A slide that is gone from the primary story gives no text here and is not due on this ground.
  const auto now = first_source_text(primary, slide);
  return now && source_fingerprint(*now) != from->second;
}

// One slide of a translation record: the hash of its untranslated copy and the fingerprint of the
// primary text it came from. Either may be absent.
struct RecordEntry {
  std::optional<std::string> copy_hash;
  std::optional<std::string> source;
};

// Missing and null are accepted as absent; any other type clears ok. Since ok is never set to true
// here, one flag can cover several reads if it starts out true.
std::optional<std::string> text_or_null(const tvrl_base::json::Json& entry, const char* key, bool& ok) {
  const auto it = entry.find(key);
  if (it == entry.end() || it->is_null()) return std::nullopt;
  if (!it->is_string()) {
    ok = false;
    return std::nullopt;
  }
  return it->get<std::string>();
}

// The entries of a translation record by slide; an unreadable record or
// entry gives nothing for it.
std::map<std::uint32_t, RecordEntry> read_record(std::string_view text) {
  std::map<std::uint32_t, RecordEntry> out;
  auto doc = tvrl_base::json::parse(text);
  if (!doc || !doc->value.is_object()) return out;
  const auto slides = doc->value.find("slides");
  if (slides == doc->value.end() || !slides->is_array()) return out;
  for (const auto& entry : *slides) {
    if (!entry.is_object()) continue;
    const auto slide = entry.find("slide");
    // The type check refuses negative and fractional numbers, and the limit keeps the cast below
    // from wrapping, which would turn 4294967296 into slide 0.
    if (slide == entry.end() || !slide->is_number_unsigned() || slide->get<std::uint64_t>() > 0xFFFFFFFFull)
      continue;
    bool ok = true;
    RecordEntry e{text_or_null(entry, "copy_hash", ok), text_or_null(entry, "source", ok)};
    // One bad field discards the whole entry. If a slide is listed twice, the later valid entry
    // wins.
    if (ok) out[static_cast<std::uint32_t>(slide->get<std::uint64_t>())] = std::move(e);
  }
  return out;
}

// The writing side of the reader above: a slide without a value is written as null, which is read
// back as absent.
tvrl_base::json::Json text_or_null(const std::map<std::uint32_t, std::string>& map, std::uint32_t slide) {
  const auto it = map.find(slide);
  if (it == map.end()) return nullptr;
  return it->second;
}

}  // namespace

// The result is stored in translation records, so a change to how the text is joined or hashed
// would make saved translations look outdated.
std::string source_fingerprint(const translate::SlideText& text) {
  return tvrl_base::sha256_hex(text.title + "\n" + text.body);
}

std::string lang_name(Lang lang) { return std::string(tvrl_binder::variant_name(lang)); }

// The id is read in the initializer list, before the body moves the project into the map.
Workspace::Workspace(ir::Project primary_project, Lang primary_lang)
    : project_id(primary_project.project_id()), primary(primary_lang), active(primary_lang) {
  variants.emplace(primary_lang, Variant{std::move(primary_project), std::nullopt, {}, {}, {}, {}});
}

// An atomic cannot be moved, so the move is written by hand and carries over the counter's value.
Workspace::Workspace(Workspace&& other) noexcept
    : project_id(std::move(other.project_id)),
      variants(std::move(other.variants)),
      languages_rev(other.languages_rev.load()),
      primary(other.primary),
      active(other.active) {}

Workspace& Workspace::operator=(Workspace&& other) noexcept {
  project_id = std::move(other.project_id);
  variants = std::move(other.variants);
  languages_rev.store(other.languages_rev.load());
  primary = other.primary;
  active = other.active;
  return *this;
}

// Stops at the first failed write; files written before it stay written.
tvrl_base::Result<void, AppError> SavedFiles::write_to(const tvrl_project::store::ProjectStore& store) const {
  for (const Language& language : languages) {
    if (auto r = store.write_story(language.lang, language.story_md); !r) {
      return tvrl_base::err(commands::app_error(r.error()));
    }
    if (auto r = store.write_storyboard(language.lang, language.storyboard_yaml); !r) {
      return tvrl_base::err(commands::app_error(r.error()));
    }
    // The primary has no translation record, as saved_files leaves it empty.
    if (!language.translation) continue;
    if (auto r = store.write_translation(language.lang, *language.translation); !r) {
      return tvrl_base::err(commands::app_error(r.error()));
    }
  }
  return {};
}

SavedFiles Workspace::saved_files() const {
  SavedFiles files;
  for (const auto& [lang, variant] : variants) {
    SavedFiles::Language language{
        lang, variant.project.story_md(), variant.project.storyboard().to_yaml(), {}};
    if (lang != primary) language.translation = translation_record(lang);
    files.languages.push_back(std::move(language));
  }
  return files;
}

tvrl_base::Result<void, AppError> Workspace::persist_to(
    const tvrl_project::store::ProjectStore& store) const {
  return saved_files().write_to(store);
}

tvrl_base::Result<ir::IrSnapshot, AppError> Workspace::set_language(Lang lang) {
  const auto it = variants.find(lang);
  if (it == variants.end())
    return tvrl_base::err(AppError::make("E402", "error.lang.missing", lang_name(lang)));
  // A language with a job cannot be made active; the refusal comes before active changes, so the
  // old language stays in place.
  if (it->second.job)
    return tvrl_base::err(AppError::make("E702", "error.lang.translating", lang_name(lang)));
  // Must be set before decorate, which reads the active language.
  active = lang;
  return decorate(it->second.project.snapshot());
}

tvrl_base::Result<ir::UpdateStoryResult, AppError> Workspace::update_story(
    std::uint32_t slide, std::string_view body, std::optional<std::string_view> base_hash) {
  // Only the active language is edited. If that is the primary, translations of the slide become
  // due by themselves, because their stored fingerprint no longer matches.
  auto r = active_variant().project.update_story(slide, body, base_hash);
  if (!r) return r;
  r->ir = decorate(std::move(r->ir));
  return r;
}

tvrl_base::Result<ir::IrSnapshot, AppError> Workspace::set_transition(
    std::optional<std::uint32_t> slide, std::optional<std::string_view> transition) {
  std::vector<std::uint32_t> slides;
  if (slide) {
    slides.push_back(*slide);
  } else {
    // Without a slide, the transition goes to every slide in the active storyboard.
    for (const auto& plan : active_variant().project.storyboard().slides) slides.push_back(plan.slide_index);
  }
  // The transition reaches every language alike: a section translated from
  // the primary text before stays translated from it after.
  std::map<std::uint32_t, std::string> before;
  // The fingerprints have to be taken before the projects change, as the old primary text cannot
  // be read afterwards.
  const story::ParsedStory old_primary = story::parse(primary_variant().project.story_md());
  for (const std::uint32_t n : slides) {
    if (auto text = first_source_text(old_primary, n)) before[n] = source_fingerprint(*text);
  }
  // The active language goes first, so that if it refuses, the others have not been touched.
  if (auto r = active_variant().project.set_transition(slides, transition); !r)
    return tvrl_base::err(r.error());
  for (auto& [lang, variant] : variants) {
    if (lang == active) continue;
    if (auto r = variant.project.set_transition(slides, transition); !r) return tvrl_base::err(r.error());
  }
  const story::ParsedStory new_primary = story::parse(primary_variant().project.story_md());
  // Moves up only translations that were current. If the primary's fingerprint goes from A to B, a
  // variant holding A now gets B, while one holding an older Z keeps it and stays due.
  for (const auto& [n, fingerprint] : before) {
    const auto text = first_source_text(new_primary, n);
    if (!text) continue;
    for (auto& [lang, variant] : variants) {
      const auto from = variant.sources.find(n);
      if (lang != primary && from != variant.sources.end() && from->second == fingerprint)
        from->second = source_fingerprint(*text);
    }
  }
  return decorate(active_variant().project.snapshot());
}

tvrl_base::Result<ir::UpdateStoryboardResult, AppError> Workspace::update_storyboard(
    const ir::StoryboardPatch& patch) {
  auto r = active_variant().project.update_storyboard(patch);
  if (!r) return r;
  // A single motion is shared with the other languages, while replaced YAML stays with the active
  // one.
  if (const auto* set = std::get_if<ir::SetMotion>(&patch)) {
    for (auto& [lang, variant] : variants) {
      if (lang != active) variant.project.set_shared_motion(set->slide, set->motion);
    }
  }
  r->ir = decorate(std::move(r->ir));
  return r;
}

ir::PasteResult Workspace::paste_story(std::string_view text, bool replace,
                                       std::optional<std::uint32_t> slide) {
  ir::PasteResult r = active_variant().project.paste_story(text, replace, slide);
  r.ir = decorate(std::move(r.ir));
  return r;
}

bool Workspace::take_draft(Lang lang, std::string story_md, const ir::Aliases& aliases) {
  const auto drafted = variants.find(lang);
  // An unknown language changes nothing, the aliases included.
  if (drafted == variants.end()) return false;
  drafted->second.project.replace_story(std::move(story_md), aliases);
  for (auto& [other, variant] : variants) {
    // The other languages get their own text again, so that the new aliases take effect in them
    // too.
    if (other != lang) variant.project.replace_story(variant.project.story_md(), aliases);
  }
  return true;
}

// Forks the primary with the given text and marks each section as an untranslated copy of the
// present primary text. A story loaded from disk may hold real translations, so
// restore_translation has to correct these marks afterwards.
Variant Workspace::variant_from_story(std::string story_md) const {
  Variant v{primary_variant().project.fork(std::move(story_md)), std::nullopt, {}, {}, {}, {}};
  const story::ParsedStory source = story::parse(primary_variant().project.story_md());
  for (const auto& s : story::parse(v.project.story_md()).sections) {
    // Hashing the section as it is now makes it count as untranslated until its text changes.
    v.source_hashes[s.front.slide] = tvrl_binder::bind::section_hash(s);
    if (auto text = first_source_text(source, s.front.slide))
      v.sources[s.front.slide] = source_fingerprint(*text);
  }
  return v;
}

std::optional<translate::SlideText> Workspace::source_text(std::uint32_t slide) const {
  return first_source_text(story::parse(primary_variant().project.story_md()), slide);
}

std::string Workspace::translation_record(Lang lang) const {
  tvrl_base::json::Json slides = tvrl_base::json::Json::array();
  // An unknown language still gives a valid record, with an empty list of slides.
  const auto it = variants.find(lang);
  if (it != variants.end()) {
    std::set<std::uint32_t> seen;
    for (const auto& s : story::parse(it->second.project.story_md()).sections) {
      // The hashes are kept per slide, so a second section of the same slide would only repeat the
      // entry.
      if (!seen.insert(s.front.slide).second) continue;
      tvrl_base::json::Json entry = tvrl_base::json::Json::object();
      entry["slide"] = s.front.slide;
      entry["copy_hash"] = text_or_null(it->second.source_hashes, s.front.slide);
      entry["source"] = text_or_null(it->second.sources, s.front.slide);
      slides.push_back(std::move(entry));
    }
  }
  tvrl_base::json::Json out = tvrl_base::json::Json::object();
  out["slides"] = std::move(slides);
  return tvrl_base::json::pretty(out);
}

// Expects a variant fresh from variant_from_story, with its sections marked as copies, and lifts
// the mark where the record or a person's edit shows a translation. A missing record and an
// unreadable one are treated alike.
void Workspace::restore_translation(Lang lang, std::optional<std::string_view> record,
                                    const std::set<std::uint32_t>& by_person) {
  if (lang == primary) return;
  const auto it = variants.find(lang);
  if (it == variants.end()) return;
  Variant& v = it->second;
  v.by_person = by_person;
  const auto entries = record ? read_record(*record) : std::map<std::uint32_t, RecordEntry>{};
  const story::ParsedStory source = story::parse(primary_variant().project.story_md());
  for (const auto& s : story::parse(v.project.story_md()).sections) {
    const std::uint32_t slide = s.front.slide;
    const std::string current = tvrl_binder::bind::section_hash(s);
    const bool person = by_person.count(slide) != 0;
    const auto entry = entries.find(slide);
    if (entry == entries.end()) {
      // No record of it: only a person's text counts as translated.
      if (person) v.source_hashes.erase(slide);
      continue;
    }
    if (entry->second.source) {
      v.sources[slide] = *entry->second.source;
    } else {
      v.sources.erase(slide);
    }
    const std::optional<std::string>& copy = entry->second.copy_hash;
    if (copy && *copy == current) continue;  // still the untranslated copy
    const auto now = first_source_text(source, slide);
    // An entry without a source compares unequal to any fingerprint, so it counts as changed
    // whenever the primary has the slide.
    const bool source_changed = now && entry->second.source != source_fingerprint(*now);
    if (source_changed && !person) continue;  // to be translated again
    if (copy) {
      // Reached with a hash that differs from the current text. With copy "aa", current "bb" and
      // an unchanged source, "aa" replaces the mark "bb", and the section counts as translated.
      v.source_hashes[slide] = *copy;
    } else {
      v.source_hashes.erase(slide);
    }
  }
}

// Lists the due sections in the order of the target story, each with the primary text to
// translate. A section whose slide the primary lacks is left out even if due, as there is nothing
// to send.
std::vector<PendingSlide> Workspace::pending(Lang lang) const {
  std::vector<PendingSlide> out;
  const auto it = variants.find(lang);
  if (it == variants.end()) return out;
  const story::ParsedStory source = story::parse(primary_variant().project.story_md());
  const story::ParsedStory target = story::parse(it->second.project.story_md());
  for (const auto& s : target.sections) {
    if (!due(it->second, source, s.front.slide, tvrl_binder::bind::section_hash(s))) continue;
    if (auto text = first_source_text(source, s.front.slide))
      out.emplace_back(s.front.slide, std::move(*text));
  }
  return out;
}

// Expects a snapshot of the active language, since hashes and drafts are looked up in the active
// variant.
ir::IrSnapshot Workspace::decorate(ir::IrSnapshot snapshot) {
  const Variant& variant = active_variant();
  const bool translated = active != primary;
  // The primary is parsed only for a translation; for the primary itself the condition below stops
  // before source is used.
  const story::ParsedStory source =
      translated ? story::parse(primary_variant().project.story_md()) : story::ParsedStory{};
  for (auto& v : snapshot.slides) {
    v.needs_translation = translated && v.section_hash && due(variant, source, v.slide, *v.section_hash);
  }
  // Rebuilt from the variant, so that only drafts of slides present in this snapshot are shown.
  snapshot.text_drafts.clear();
  for (const auto& v : snapshot.slides) {
    const auto origin = variant.text_drafts.find(v.slide);
    if (origin != variant.text_drafts.end()) snapshot.text_drafts.emplace(v.slide, origin->second);
  }
  snapshot.active_lang = active;
  snapshot.languages = languages();
  // Each call takes a new number, even when nothing about the languages has changed.
  snapshot.languages_rev = next_languages_rev();
  return snapshot;
}

std::vector<ir::LanguageInfo> Workspace::languages() const {
  std::vector<ir::LanguageInfo> out;
  const story::ParsedStory source = story::parse(primary_variant().project.story_md());
  for (const auto& [lang, variant] : variants) {
    ir::LanguageInfo info;
    info.lang = lang;
    info.primary = lang == primary;
    const story::ParsedStory parsed = story::parse(variant.project.story_md());
    // Counts sections, so a slide with two sections adds two, here and in untranslated.
    info.slides = static_cast<std::uint32_t>(parsed.sections.size());
    for (const auto& s : parsed.sections) {
      if (lang != primary && due(variant, source, s.front.slide, tvrl_binder::bind::section_hash(s))) {
        ++info.untranslated;
      }
    }
    if (variant.job) info.job = translate::JobView::of(*variant.job);
    out.push_back(std::move(info));
  }
  return out;
}

// fetch_add returns the value before the step, hence the + 1: a counter at 4 goes to 5 and 5 is
// returned. Being one atomic step, it gives two callers different numbers.
std::uint64_t Workspace::next_languages_rev() { return languages_rev.fetch_add(1) + 1; }

}  // namespace tavrel::workspace
