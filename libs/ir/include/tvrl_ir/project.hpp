// The editable document of one narration language: the script beside its
// compiled storyboard and the user's overrides. Every successful edit
// recompiles the whole script and lays the overrides over it again. A failed
// operation leaves the document as it was (set_transition keeps the slides
// changed before the failing one). No locks: callers serialise access.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tvrl_base/result.hpp"
#include "tvrl_binder/bind.hpp"
#include "tvrl_binder/edit.hpp"
#include "tvrl_ir/args.hpp"
#include "tvrl_ir/error.hpp"
#include "tvrl_ir/overrides.hpp"
#include "tvrl_ir/paste.hpp"
#include "tvrl_ir/preview.hpp"
#include "tvrl_ir/records.hpp"
#include "tvrl_ir/storyboard.hpp"
#include "tvrl_project/store.hpp"

namespace tavrel::ir {

using error::AppError;
using Aliases = std::map<std::uint32_t, tvrl_binder::bind::AliasMap>;

class Project {
 public:
  // Takes the script, geometry and aliases, and compiles.
  Project(std::string project_id, std::string project_name, std::string story_md,
          std::vector<tvrl_binder::bind::SlideGeometry> geometry, Aliases aliases, std::string template_id);

  // A document of another script with this one's id, name, template,
  // geometry, aliases and motion overrides; no plan overrides.
  Project fork(std::string story_md) const;

  // Compiles story_md at 30 fps and applies the overrides (which may drop stale plan overrides).
  void recompile();

  // All slides of the geometry, or only the given one (possibly none).
  IrSnapshot snapshot(std::optional<std::uint32_t> slide = std::nullopt) const;

  // Replaces the slide's narration body. Fails by the edit-error table:
  // E702 conflict (base hash stale), E402 slide not found, E401 invalid.
  tvrl_base::Result<UpdateStoryResult, AppError> update_story(std::uint32_t slide, std::string_view body,
                                                              std::optional<std::string_view> base_hash);
  // Replaces the body, and the title unless it is blank after trimming.
  tvrl_base::Result<void, AppError> set_title_and_body(std::uint32_t slide, std::string_view title,
                                                       std::string_view body);
  // Rewrites the transition directive of each listed slide that has a section.
  tvrl_base::Result<void, AppError> set_transition(const std::vector<std::uint32_t>& slides,
                                                   std::optional<std::string_view> transition);
  // A new template drops every plan override and recompiles; the same one does nothing.
  void set_template(std::string template_id);
  // Sets or clears the slide's motion, drops its plan override, recompiles.
  void set_shared_motion(std::uint32_t slide, std::optional<MotionOverride> motion);
  // Takes a whole script and alias table (a draft written in elsewhere),
  // keeps the overrides and recompiles.
  void replace_story(std::string story_md, Aliases aliases);

  // ---- storyboard edits (the script never changes here) ----

  // "set_motion": E402 "error.ir.slide_not_found" for a slide the compiled
  // storyboard lacks. "replace_yaml": a refused text is data (applied false,
  // errors) and changes nothing; an accepted one becomes plan overrides.
  tvrl_base::Result<UpdateStoryboardResult, AppError> update_storyboard(const StoryboardPatch& patch);
  // The answer of a storyboard edit; with applied and no warnings given, the
  // warnings are the last recompile's notices.
  UpdateStoryboardResult storyboard_result(bool applied, std::vector<RepairView> repairs,
                                           std::vector<Notice> warnings, std::vector<Problem> errors) const;
  // Checks a script text (default: the document's) and a storyboard text
  // (default: the effective storyboard's) without changing anything. With a
  // slide, findings naming another slide are left out.
  ValidateResult validate(std::optional<std::uint32_t> slide, std::optional<std::string_view> story,
                          std::optional<std::string_view> storyboard) const;

  // Heals the pasted text and merges it into the script (or, with replace,
  // takes it as the script) once it compiles without error. Never fails:
  // a refusal is applied false with the problems, and nothing changes. A
  // merge into a script with an error diagnostic is refused with those.
  PasteResult paste_story(std::string_view text, bool replace, std::optional<std::uint32_t> slide);

  // ---- read-only views of one slide ----

  // E402 "error.ir.slide_not_found" for a slide without plan in the effective
  // storyboard; E401 "error.ir.story_invalid" with the script's errors when
  // the slide's section (or the script as a whole) has errors.
  tvrl_base::Result<SynthesisInput, AppError> synthesis_input(std::uint32_t slide) const;
  // The stored timeline when given, else one built from the speech estimate;
  // render-action and template failures map through export_::render_error.
  tvrl_base::Result<Preview, AppError> preview_with(std::uint32_t slide, bool subtitles,
                                                    std::optional<StoredTimeline> stored) const;
  // Slide, story hash and speech hash of every plan, in storyboard order.
  std::vector<tvrl_project::store::AudioEntry> audio_hashes() const;

  const std::string& project_id() const { return project_id_; }
  const std::string& project_name() const { return project_name_; }
  const std::string& story_md() const { return story_md_; }
  const std::vector<tvrl_binder::bind::SlideGeometry>& geometry() const { return geometry_; }
  const std::string& template_id() const { return template_; }
  const tvrl_binder::bind::CompileOutput& compiled() const { return compiled_; }
  const tvrl_binder::model::Storyboard& storyboard() const { return storyboard_; }
  const std::vector<Notice>& notices() const { return notices_; }
  const Aliases& aliases() const { return aliases_; }
  const MotionOverrides& motions() const { return motions_; }
  const PlanOverrides& plans() const { return plans_; }

 private:
  tvrl_binder::bind::CompileOutput compile(std::string story) const;

  std::string project_id_;
  std::string project_name_;
  std::string story_md_;
  std::vector<tvrl_binder::bind::SlideGeometry> geometry_;
  std::string template_;
  tvrl_binder::bind::CompileOutput compiled_;
  tvrl_binder::model::Storyboard storyboard_;
  std::vector<Notice> notices_;
  std::vector<Problem> length_warnings_;  // over_length_warnings of the script
  Aliases aliases_;
  MotionOverrides motions_;
  PlanOverrides plans_;
};

// A warning "E403" on the first body line of each section whose estimated
// speech and pauses last longer than one slide's audio can (voicing refuses
// such a slide), in section order.
std::vector<Problem> over_length_warnings(std::string_view story_md,
                                          const tvrl_binder::bind::CompileOutput& out);

// The record of a failed section edit of the given slide.
AppError edit_error(const tvrl_binder::edit::EditError& e, std::uint32_t slide);

// Lower-case hexadecimal SHA-256 of the text's bytes.
std::string sha256_hex(std::string_view text);

// The slide position (from 0) of a JSON pointer "/slides/<n>...": decimal
// with one optional "+"; none for any other path or an overflow.
std::optional<std::size_t> slide_pos(std::string_view path);

}  // namespace tavrel::ir
