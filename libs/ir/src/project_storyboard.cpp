// Storyboard patches and validation of a document.
#include <algorithm>
#include <set>

#include "tvrl_ir/project.hpp"

namespace tavrel::ir {

namespace {

namespace model = tvrl_binder::model;

// Reduces the compile output to one text per slide, the form check_yaml takes.
tvrl_binder::repair::SpokenBySlide spoken_texts(const tvrl_binder::bind::CompileOutput& out) {
  tvrl_binder::repair::SpokenBySlide spoken;
  for (const auto& [slide, s] : out.spoken) spoken[slide] = s.text;
  return spoken;
}

// The last plan wins if a slide index occurs twice, and null means no plan has it. The pointer
// refers into sb and is good only while sb.slides stays unchanged.
const model::SlidePlan* find_plan(const model::Storyboard& sb, std::uint32_t slide) {
  const model::SlidePlan* found = nullptr;
  for (const auto& p : sb.slides) {
    if (p.slide_index == slide) found = &p;
  }
  return found;
}

}  // namespace

// Takes the story as an argument and leaves the project's state alone, so validate can try a text
// that is not the stored one.
tvrl_binder::bind::CompileOutput Project::compile(std::string story) const {
  return tvrl_binder::bind::compile(
      tvrl_binder::bind::CompileInput{std::move(story), geometry_, aliases_, project_name_, template_, 30});
}

// Hash and snapshot are read from the project as it stands, so a caller must finish its changes
// before calling this.
UpdateStoryboardResult Project::storyboard_result(bool applied, std::vector<RepairView> repairs,
                                                  std::vector<Notice> warnings, std::vector<Problem> errors) const {
  UpdateStoryboardResult r;
  r.applied = applied;
  r.new_hash = sha256_hex(storyboard_.to_yaml());
  r.repairs = std::move(repairs);
  // An applied change that brings no warnings of its own reports the project's notices. The YAML
  // path appends notices_ itself, so they are not doubled here.
  r.warnings = applied && warnings.empty() ? notices_ : std::move(warnings);
  r.errors = std::move(errors);
  r.ir = snapshot();
  return r;
}

tvrl_base::Result<UpdateStoryboardResult, AppError> Project::update_storyboard(const StoryboardPatch& patch) {
  if (const auto* set = std::get_if<SetMotion>(&patch)) {
    if (find_plan(compiled_.storyboard, set->slide) == nullptr) {
      return tvrl_base::err(AppError::make("E402", "error.ir.slide_not_found", "slide=" + std::to_string(set->slide)));
    }
    set_shared_motion(set->slide, set->motion);
    return storyboard_result(true, {}, {}, {});
  }

  const auto& text = std::get<ReplaceYaml>(patch).yaml;
  auto checked = check_yaml(text, spoken_texts(compiled_));
  // Rejected YAML is a normal result with applied=false, not an error result, and it returns
  // before plans_ is touched.
  if (!checked) return storyboard_result(false, {}, {}, std::move(checked).error());

  PlanOverrides none;
  // The baseline has the motions applied but no plan overrides, so whatever differs from it is
  // what the YAML itself changes.
  const model::Storyboard expected = apply_overrides(compiled_.storyboard, motions_, none).storyboard;
  std::vector<Notice> warnings;
  // Differences in the project fields are reported but not stored; only slide plans are taken
  // over.
  if (!(checked->storyboard.project == expected.project)) {
    warnings.push_back(Notice{std::nullopt, "notice.project_fields_ignored", "/project"});
  }
  std::set<std::uint32_t> seen;
  for (const model::SlidePlan& p : checked->storyboard.slides) {
    const std::uint32_t k = p.slide_index;
    const model::SlidePlan* e = find_plan(expected, k);
    if (e == nullptr) {
      warnings.push_back(Notice{k, "notice.slide_unknown_in_yaml", ""});
      continue;
    }
    seen.insert(k);
    model::SlidePlan c = p;
    // The hash is taken from the baseline before comparing, so an outdated source_hash in the YAML
    // does not count as an edit.
    c.source_hash = e->source_hash;
    if (c == *e) {
      // A plan equal to the baseline drops its override, so putting the generated text back undoes
      // an earlier edit.
      plans_.erase(k);
    } else {
      plans_[k] = PlanOverride{std::move(c), e->source_hash};
    }
  }
  // Slides left out of the YAML only get a notice; an override they already have is not erased
  // here.
  std::vector<std::uint32_t> missing;
  for (const auto& e : expected.slides) {
    if (seen.count(e.slide_index) == 0) missing.push_back(e.slide_index);
  }
  // Sorting must come before unique, which drops only adjacent repeats: 5, 2, 5 becomes 2, 5.
  std::sort(missing.begin(), missing.end());
  missing.erase(std::unique(missing.begin(), missing.end()), missing.end());
  for (std::uint32_t k : missing) warnings.push_back(Notice{k, "notice.slide_missing_in_yaml", ""});

  // Has to follow the last change to plans_ and precede the reading of notices_ and the hashing in
  // storyboard_result.
  recompile();
  warnings.insert(warnings.end(), notices_.begin(), notices_.end());
  return storyboard_result(true, std::move(checked->repairs), std::move(warnings), {});
}

// Checks the given story and storyboard, using the project's own for whichever is absent, and
// changes nothing in the project.
ValidateResult Project::validate(std::optional<std::uint32_t> slide, std::optional<std::string_view> story,
                                 std::optional<std::string_view> storyboard) const {
  std::optional<tvrl_binder::bind::CompileOutput> own;
  if (story) own = compile(std::string(*story));
  // Refers to own when a story was given, so own has to live as long as out is used.
  const tvrl_binder::bind::CompileOutput& out = own ? *own : compiled_;

  std::vector<Problem> problems;
  for (const auto& d : out.diagnostics) problems.push_back(Problem::story(d));
  for (Problem& p : over_length_warnings(story ? *story : std::string_view(story_md_), out)) {
    problems.push_back(std::move(p));
  }
  std::vector<RepairView> repairs;
  // With a story but no storyboard, the current storyboard is checked against the spoken texts of
  // the new story.
  const std::string text = storyboard ? std::string(*storyboard) : storyboard_.to_yaml();
  auto checked = check_yaml(text, spoken_texts(out));
  if (checked) {
    repairs = std::move(checked->repairs);
  } else {
    for (auto& p : checked.error()) problems.push_back(std::move(p));
  }

  ValidateResult r;
  for (auto& p : problems) {
    // A problem without a slide passes every filter: with slide 3 asked for, problems of slide 3
    // and those of no slide stay, and one of slide 2 is dropped.
    if (slide && p.slide && *p.slide != *slide) continue;
    (p.is_error() ? r.errors : r.warnings).push_back(std::move(p));
  }
  for (auto& rep : repairs) {
    if (slide && rep.slide && *rep.slide != *slide) continue;
    r.repairs.push_back(std::move(rep));
  }
  return r;
}

}  // namespace tavrel::ir
