#include "tvrl_ir/workspace.hpp"

#include <utility>

#include "tvrl_base/unicode.hpp"
#include "tvrl_base/utf8.hpp"

namespace tavrel::workspace {

namespace {

namespace story = tvrl_binder::story;

bool untranslated(const std::map<std::uint32_t, std::string>& hashes, std::uint32_t slide,
                  const std::string& current) {
  const auto it = hashes.find(slide);
  return it != hashes.end() && it->second == current;
}

}  // namespace

std::string lang_name(Lang lang) { return std::string(tvrl_binder::variant_name(lang)); }

Workspace::Workspace(ir::Project primary_project, Lang primary_lang)
    : project_id(primary_project.project_id()), primary(primary_lang), active(primary_lang) {
  variants.emplace(primary_lang, Variant{std::move(primary_project), std::nullopt, {}});
}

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

tvrl_base::Result<void, AppError> Workspace::persist_to(const tvrl_project::store::ProjectStore& store) const {
  for (const auto& [lang, variant] : variants) {
    if (auto r = store.write_story(lang, variant.project.story_md()); !r) {
      return tvrl_base::err(commands::app_error(r.error()));
    }
    if (auto r = store.write_storyboard(lang, variant.project.storyboard().to_yaml()); !r) {
      return tvrl_base::err(commands::app_error(r.error()));
    }
  }
  return {};
}

tvrl_base::Result<ir::IrSnapshot, AppError> Workspace::set_language(Lang lang) {
  const auto it = variants.find(lang);
  if (it == variants.end()) return tvrl_base::err(AppError::make("E402", "error.lang.missing", lang_name(lang)));
  if (it->second.job) return tvrl_base::err(AppError::make("E702", "error.lang.translating", lang_name(lang)));
  active = lang;
  return decorate(it->second.project.snapshot());
}

tvrl_base::Result<ir::UpdateStoryResult, AppError> Workspace::update_story(
    std::uint32_t slide, std::string_view body, std::optional<std::string_view> base_hash) {
  auto r = active_variant().project.update_story(slide, body, base_hash);
  if (!r) return r;
  r->ir = decorate(std::move(r->ir));
  return r;
}

tvrl_base::Result<ir::IrSnapshot, AppError> Workspace::set_transition(std::optional<std::uint32_t> slide,
                                                                      std::optional<std::string_view> transition) {
  std::vector<std::uint32_t> slides;
  if (slide) {
    slides.push_back(*slide);
  } else {
    for (const auto& plan : active_variant().project.storyboard().slides) slides.push_back(plan.slide_index);
  }
  if (auto r = active_variant().project.set_transition(slides, transition); !r) return tvrl_base::err(r.error());
  for (auto& [lang, variant] : variants) {
    if (lang == active) continue;
    if (auto r = variant.project.set_transition(slides, transition); !r) return tvrl_base::err(r.error());
  }
  return decorate(active_variant().project.snapshot());
}

tvrl_base::Result<ir::UpdateStoryboardResult, AppError> Workspace::update_storyboard(
    const ir::StoryboardPatch& patch) {
  auto r = active_variant().project.update_storyboard(patch);
  if (!r) return r;
  if (const auto* set = std::get_if<ir::SetMotion>(&patch)) {
    for (auto& [lang, variant] : variants) {
      if (lang != active) variant.project.set_shared_motion(set->slide, set->motion);
    }
  }
  r->ir = decorate(std::move(r->ir));
  return r;
}

ir::PasteResult Workspace::paste_story(std::string_view text, bool replace, std::optional<std::uint32_t> slide) {
  ir::PasteResult r = active_variant().project.paste_story(text, replace, slide);
  r.ir = decorate(std::move(r.ir));
  return r;
}

Variant Workspace::variant_from_story(std::string story_md) const {
  Variant v{primary_variant().project.fork(std::move(story_md)), std::nullopt, {}};
  for (const auto& s : story::parse(v.project.story_md()).sections) {
    v.source_hashes[s.front.slide] = tvrl_binder::bind::section_hash(s);
  }
  return v;
}

std::vector<PendingSlide> Workspace::pending(Lang lang) const {
  std::vector<PendingSlide> out;
  const auto it = variants.find(lang);
  if (it == variants.end()) return out;
  const story::ParsedStory source = story::parse(primary_variant().project.story_md());
  const story::ParsedStory target = story::parse(it->second.project.story_md());
  for (const auto& s : target.sections) {
    if (!untranslated(it->second.source_hashes, s.front.slide, tvrl_binder::bind::section_hash(s))) continue;
    for (const auto& p : source.sections) {
      if (p.front.slide != s.front.slide) continue;
      const std::u32string body = tvrl_base::decode_utf8(p.body);
      const std::string trimmed = tvrl_base::encode_utf8(tvrl_base::trim_end(body));
      out.emplace_back(s.front.slide, translate::SlideText{p.front.title, trimmed});
      break;
    }
  }
  return out;
}

ir::IrSnapshot Workspace::decorate(ir::IrSnapshot snapshot) {
  const auto& hashes = active_variant().source_hashes;
  for (auto& v : snapshot.slides) {
    v.needs_translation = v.section_hash && untranslated(hashes, v.slide, *v.section_hash);
  }
  snapshot.active_lang = active;
  snapshot.languages = languages();
  snapshot.languages_rev = next_languages_rev();
  return snapshot;
}

std::vector<ir::LanguageInfo> Workspace::languages() const {
  std::vector<ir::LanguageInfo> out;
  for (const auto& [lang, variant] : variants) {
    ir::LanguageInfo info;
    info.lang = lang;
    info.primary = lang == primary;
    const story::ParsedStory parsed = story::parse(variant.project.story_md());
    info.slides = static_cast<std::uint32_t>(parsed.sections.size());
    for (const auto& s : parsed.sections) {
      if (untranslated(variant.source_hashes, s.front.slide, tvrl_binder::bind::section_hash(s))) {
        ++info.untranslated;
      }
    }
    if (variant.job) info.job = translate::JobView::of(*variant.job);
    out.push_back(std::move(info));
  }
  return out;
}

std::uint64_t Workspace::next_languages_rev() { return languages_rev.fetch_add(1) + 1; }

}  // namespace tavrel::workspace
