/*
 * Holds a project's script, overrides and template, and keeps the storyboard, notices and length
 * warnings derived from them. Each edit changes the source fields first and then calls
 * recompile(), which rebuilds the derived ones; snapshot() only reads, joining script, plans and
 * geometry into one view per slide. Code that changes the script or an override without
 * recompiling would leave the views out of step.
 */
#include "tvrl_ir/project.hpp"

#include <utility>

#include "tvrl_base/decimal.hpp"
#include "tvrl_base/hash.hpp"
#include "tvrl_base/unicode.hpp"
#include "tvrl_binder/estimate.hpp"

namespace tavrel::ir {

namespace {

namespace story = tvrl_binder::story;
namespace model = tvrl_binder::model;
namespace edit = tvrl_binder::edit;

std::vector<Problem> story_problems(const std::vector<story::Diagnostic>& diagnostics) {
  std::vector<Problem> out;
  out.reserve(diagnostics.size());
  for (const auto& d : diagnostics) out.push_back(Problem::story(d));
  return out;
}

// Returns a pointer into parsed, which must outlive it. The first section wins when a number
// occurs twice.
const story::Section* first_section(const story::ParsedStory& parsed, std::uint32_t slide) {
  for (const auto& s : parsed.sections) {
    if (s.front.slide == slide) return &s;
  }
  return nullptr;
}

// Later entries win on equal numbers.
std::map<std::uint32_t, const model::SlidePlan*> plans_by_slide(const model::Storyboard& sb) {
  // The pointers lead into sb, so the map is good only while sb stays alive and its slides are not
  // changed.
  std::map<std::uint32_t, const model::SlidePlan*> out;
  for (const auto& p : sb.slides) out[p.slide_index] = &p;
  return out;
}

template <class T>
const T* lookup(const std::map<std::uint32_t, const T*>& m, std::uint32_t key) {
  const auto it = m.find(key);
  return it == m.end() ? nullptr : it->second;
}

// The effective type is that of the first action with a target box, or of the first action if none
// has one. can_focus is read from the compiled plan instead, because an overview override clears
// the boxes and the slide would then seem to have nothing to focus on.
MotionView motion_view(std::uint32_t m, const model::SlidePlan* plan, const model::SlidePlan* compiled,
                       const MotionOverrides& motions, const PlanOverrides& plans) {
  MotionView v;
  if (plan != nullptr && !plan->actions.empty()) {
    const model::Action* chosen = &plan->actions.front();
    for (const auto& a : plan->actions) {
      if (a.target_bbox) {
        chosen = &a;
        break;
      }
    }
    v.effective = chosen->type;
    if (chosen->highlight) v.highlight = chosen->highlight->style;
  }
  const auto mo = motions.find(m);
  // Follows the precedence of apply_overrides(): a plan beats a motion. The motion is still
  // reported in override_ when a plan hides it.
  v.source = plans.count(m) != 0   ? MotionSource::Yaml
             : mo != motions.end() ? MotionSource::Motion
                                   : MotionSource::Auto;
  if (compiled != nullptr) {
    for (const auto& a : compiled->actions) v.can_focus = v.can_focus || a.target_bbox.has_value();
  }
  if (mo != motions.end()) v.override_ = mo->second;
  return v;
}

}  // namespace

Project::Project(std::string project_id, std::string project_name, std::string story_md,
                 std::vector<tvrl_binder::bind::SlideGeometry> geometry, Aliases aliases,
                 std::string template_id)
    : project_id_(std::move(project_id)),
      project_name_(std::move(project_name)),
      story_md_(std::move(story_md)),
      geometry_(std::move(geometry)),
      template_(std::move(template_id)),
      aliases_(std::move(aliases)) {
  recompile();
}

// Copies the project around another script and leaves this one alone. Motions are carried over,
// plan overrides are not. The constructor has compiled without the motions, so a second
// recompile() is needed to apply them.
Project Project::fork(std::string story_md) const {
  Project p(project_id_, project_name_, std::move(story_md), geometry_, aliases_, template_);
  p.motions_ = motions_;
  p.recompile();
  return p;
}

// The order matters: length warnings need the fresh compiled_, and overrides go onto a copy of its
// storyboard, so compiled_ keeps the plans as they were before overrides. Stale entries of plans_
// are erased on the way; since notices_ is replaced each time, a stale plan is reported by one run
// and gone in the next.
void Project::recompile() {
  compiled_ = compile(story_md_);
  length_warnings_ = over_length_warnings(story_md_, compiled_);
  Applied applied = apply_overrides(compiled_.storyboard, motions_, plans_);
  storyboard_ = std::move(applied.storyboard);
  notices_ = std::move(applied.notices);
}

// Goes by the geometry, so a slide without a section still gets a view, while a section without
// geometry gets none. The slide argument narrows only the list of views; script, diagnostics and
// storyboard stay whole.
IrSnapshot Project::snapshot(std::optional<std::uint32_t> slide) const {
  const story::ParsedStory parsed = story::parse(story_md_);
  std::map<std::uint32_t, const story::Section*> sections;
  // These pointers lead into parsed, which has to live as long as the map. On equal numbers the
  // later section wins.
  for (const auto& s : parsed.sections) sections[s.front.slide] = &s;
  const auto effective = plans_by_slide(storyboard_);
  const auto compiled = plans_by_slide(compiled_.storyboard);

  IrSnapshot snap;
  snap.project_id = project_id_;
  snap.project_name = project_name_;
  snap.story_md = story_md_;
  snap.diagnostics = story_problems(compiled_.diagnostics);
  snap.diagnostics.insert(snap.diagnostics.end(), length_warnings_.begin(), length_warnings_.end());
  snap.notices = notices_;
  for (const auto& g : geometry_) {
    const std::uint32_t m = g.slide;
    if (slide && *slide != m) continue;
    const story::Section* section = lookup(sections, m);
    const model::SlidePlan* plan = lookup(effective, m);
    SlideView v;
    v.slide = m;
    v.has_section = section != nullptr;
    if (section != nullptr) {
      v.title = section->front.title;
      v.voice_style = section->front.voice_style;
      v.lang = section->front.lang;
      v.line = section->fence_line;
      v.body_line = section->body_line;
      v.body = section->body;
      v.section_hash = tvrl_binder::bind::section_hash(*section);
      v.transition_explicit = !story::transition_spans(section->body).empty();
    }
    if (const auto sp = compiled_.spoken.find(m); sp != compiled_.spoken.end())
      v.spoken_text = sp->second.text;
    if (plan != nullptr) {
      v.actions = plan->actions;
      v.yaml = plan->to_yaml();
      v.transition = plan->transition;
    }
    v.motion = motion_view(m, plan, lookup(compiled, m), motions_, plans_);
    const auto al = aliases_.find(m);
    for (const auto& e : g.elements) {
      ElementView ev{e.id, e.kind, e.bbox, e.text, {}};
      if (al != aliases_.end()) {
        // The table runs from name to element id, so it is searched for each element, and several
        // names may belong to one.
        for (const auto& [name, id] : al->second) {
          if (id == e.id) ev.aliases.push_back(name);
        }
      }
      v.elements.push_back(std::move(ev));
    }
    for (const auto& p : snap.diagnostics) {
      // A problem without a slide number equals no slide, so it shows up only in the list for the
      // whole project.
      if (p.slide == m) v.diagnostics.push_back(p);
    }
    snap.slides.push_back(std::move(v));
  }
  snap.storyboard_yaml = storyboard_.to_yaml();
  snap.storyboard_hash = sha256_hex(snap.storyboard_yaml);
  return snap;
}

// Swaps one slide's body and answers with the new section hash, the slide's problems and a full
// snapshot. A failed edit returns before story_md_ is touched.
tvrl_base::Result<UpdateStoryResult, AppError> Project::update_story(
    std::uint32_t slide, std::string_view body, std::optional<std::string_view> base_hash) {
  auto edited = edit::update_body(story_md_, slide, base_hash, body);
  if (!edited) return tvrl_base::err(edit_error(edited.error(), slide));
  story_md_ = std::move(edited->text);
  recompile();
  UpdateStoryResult out;
  out.new_hash = std::move(edited->hash);
  // Takes the slide's diagnostics of any severity, so errors in the new body arrive here as well
  // and do not undo the edit.
  for (const auto& d : compiled_.diagnostics) {
    if (d.slide == slide) out.warnings.push_back(Problem::story(d));
  }
  for (const Problem& p : length_warnings_) {
    if (p.slide == slide) out.warnings.push_back(p);
  }
  out.ir = snapshot();
  return out;
}

// Both edits are made on a local text and stored together, so a failed title change drops the new
// body too. A title that is blank after trimming leaves the old one in place.
tvrl_base::Result<void, AppError> Project::set_title_and_body(std::uint32_t slide, std::string_view title,
                                                              std::string_view body) {
  auto edited = edit::update_body(story_md_, slide, std::nullopt, body);
  if (!edited) return tvrl_base::err(edit_error(edited.error(), slide));
  std::string text = std::move(edited->text);
  const std::string_view trimmed = tvrl_base::trim_utf8(title);
  if (!trimmed.empty()) {
    const story::ParsedStory parsed = story::parse(text);
    if (const story::Section* s = first_section(parsed, slide)) {
      // Starting from the present front matter keeps its other fields; only the title is changed.
      story::FrontMatter front = s->front;
      front.title = std::string(trimmed);
      auto retitled = edit::update_front(text, slide, std::nullopt, front);
      if (!retitled) return tvrl_base::err(edit_error(retitled.error(), slide));
      text = std::move(retitled->text);
    }
  }
  story_md_ = std::move(text);
  recompile();
  return {};
}

// The script is stored whatever its errors, which then appear among the diagnostics. Motions stay;
// recompile() drops the plans whose slide is gone or whose source hash has changed.
void Project::replace_story(std::string story_md, Aliases aliases) {
  story_md_ = std::move(story_md);
  aliases_ = std::move(aliases);
  recompile();
}

// Works slide by slide and stores each success at once, so after an error the earlier slides keep
// their new transition. Numbers without a section are skipped.
tvrl_base::Result<void, AppError> Project::set_transition(const std::vector<std::uint32_t>& slides,
                                                          std::optional<std::string_view> transition) {
  for (std::uint32_t n : slides) {
    // Parsed anew in each round, because update_story() replaces the script the previous sections
    // were read from.
    const story::ParsedStory parsed = story::parse(story_md_);
    const story::Section* s = first_section(parsed, n);
    if (s == nullptr) continue;
    const std::string body = edit::set_transition(s->body, transition);
    // An unchanged body would cost a recompile and a snapshot for nothing.
    if (body == s->body) continue;
    auto r = update_story(n, body, std::nullopt);
    if (!r) return tvrl_base::err(std::move(r).error());
  }
  return {};
}

void Project::set_template(std::string template_id) {
  // Setting the same template again must not reach the clear below, which would lose the plan
  // overrides. Motions survive a change of template.
  if (template_id == template_) return;
  template_ = std::move(template_id);
  plans_.clear();
  recompile();
}

void Project::set_shared_motion(std::uint32_t slide, std::optional<MotionOverride> motion) {
  if (motion) {
    motions_[slide] = *motion;
  } else {
    motions_.erase(slide);
  }
  // A plan override takes precedence, so leaving it would hide the motion just set or cleared.
  plans_.erase(slide);
  recompile();
}

// Judges by the estimated length, so no audio has to exist. A slide exactly at the limit gets no
// warning, and sections without spoken text in the compile result are skipped.
std::vector<Problem> over_length_warnings(std::string_view story_md,
                                          const tvrl_binder::bind::CompileOutput& out) {
  std::vector<Problem> warnings;
  for (const auto& s : story::parse(story_md).sections) {
    const auto spoken = out.spoken.find(s.front.slide);
    if (spoken == out.spoken.end()) continue;
    const std::uint32_t ms = tvrl_binder::estimate::estimated_speech(spoken->second, s.front.lang).total_ms;
    if (ms <= tvrl_binder::estimate::kMaxSlideAudioMs) continue;
    warnings.push_back(Problem{
        ProblemSource::Story, "E403", story::Severity::Warning, s.body_line, s.front.slide,
        "slide " + std::to_string(s.front.slide) + ": its speech and pauses last about " +
            std::to_string(ms) + " ms, more than one slide's audio can hold (" +
            std::to_string(tvrl_binder::estimate::kMaxSlideAudioMs) + " ms); voicing will refuse it"});
  }
  return warnings;
}

AppError edit_error(const tvrl_binder::edit::EditError& e, std::uint32_t slide) {
  if (const auto* c = std::get_if<edit::Conflict>(&e)) {
    return AppError::make("E702", "error.ir.conflict",
                          "slide=" + std::to_string(slide) + " current_hash=" + c->current_hash);
  }
  if (std::holds_alternative<edit::NotFound>(e)) {
    return AppError::make("E402", "error.ir.slide_not_found", "slide=" + std::to_string(slide));
  }
  // Once the two cases above are ruled out, Invalid is what remains. std::get throws on anything
  // else, so a new kind of edit error needs its own branch before this line.
  return AppError::story_invalid(story_problems(std::get<edit::Invalid>(e).diagnostics));
}

std::string sha256_hex(std::string_view text) { return tvrl_base::sha256_hex(text); }

// Reads the number after the prefix up to the next slash: "/slides/12/body" gives 12. Without a
// further slash the whole rest is read, and a path with another prefix gives nullopt.
std::optional<std::size_t> slide_pos(std::string_view path) {
  constexpr std::string_view kPrefix = "/slides/";
  if (path.substr(0, kPrefix.size()) != kPrefix) return std::nullopt;
  std::string_view seg = path.substr(kPrefix.size());
  seg = seg.substr(0, seg.find('/'));
  return tvrl_base::decimal<std::size_t>(seg, tvrl_base::Sign::Plus);
}

}  // namespace tavrel::ir
