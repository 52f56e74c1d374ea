/*
 * Reads, edits and previews a project's narration script and storyboard, and binds these
 * operations to the ir_ command rows. A row's body reads the arguments, calls the matching
 * function with the shared application state and converts its result. Story and storyboard edits
 * pass through on_edit, which compares the scripts before and after the change to find the
 * sections to mark and journal. Plain reads and the transition change go straight to on_workspace.
 * A preview is assembled from separate single-slide previews supplied by the caller.
 */
#include "commands/edit_commands.hpp"

#include <map>
#include <mutex>

#include "tvrl_ir/narration_edits.hpp"

namespace tavrel::commands {

using tvrl_base::err;
using workspace::Workspace;

// ---------------------------------------------------------------- readers

tvrl_base::Result<ir::StoryboardPatch, std::string> ArgRead<ir::StoryboardPatch>::read(const Json& value) {
  tvrl_base::json::Document doc;
  doc.value = value;
  auto patch = ir::read_storyboard_patch(doc);
  // Only the message is kept, since ArgReader adds the key and the command name around it.
  if (!patch) return err(std::move(patch).error().message);
  return std::move(patch).value();
}

tvrl_base::Result<ir::PasteMode, std::string> ArgRead<ir::PasteMode>::read(const Json& value) {
  tvrl_base::json::Document doc;
  // The mode reader looks a value up by its path in a document, so the bare argument is wrapped:
  // "x" becomes {"mode": "x"} and is found at "/mode".
  doc.value = Json::object({{"mode", value}});
  auto mode = ir::read_paste_mode(doc, "/mode");
  if (!mode) return err(std::move(mode).error().message);
  return *mode;
}

// ---------------------------------------------------------------- bodies

namespace {

using Scripts = std::map<tvrl_binder::story::Lang, std::string>;

// Copies the script of every language, so that the texts stay as they were while an edit changes
// the workspace.
Scripts scripts_of(const Workspace& ws) {
  Scripts out;
  for (const auto& [lang, variant] : ws.variants) out.emplace(lang, variant.project.story_md());
  return out;
}

// The answer with what the workspace now holds of each draft's origin: a
// section the edit changed is no longer one read from its slide text.
void refresh_origins(ir::IrSnapshot& snapshot, const Workspace& ws) {
  const auto& origins = ws.active_variant().text_drafts;
  // Entries are only removed, never added: with drafts 2 and 3 in the snapshot and only 3 left in
  // the workspace, 2 is dropped.
  std::erase_if(snapshot.text_drafts, [&](const auto& entry) { return origins.count(entry.first) == 0; });
}

// An edit that saves: under the project lock, the change, the journal
// record of the sections it changed (written by a person, so no drafting run
// takes them) and the files, one writer at a time.
template <class T>
AppResult<T> on_edit(const AppState& state, std::string_view project_id,
                     const std::function<AppResult<T>(Workspace&)>& op) {
  // The demo project takes the change with Saves::No and skips the comparison, the marks and the
  // journal.
  if (project_id == "demo") return on_workspace<T>(state, project_id, Saves::No, op);
  // A starting value that the first callback replaces with the operation's own result.
  AppResult<T> out = err(project_not_found(project_id));
  // Carries the changed sections from the first callback to the second, which is given the store
  // but not the workspace.
  std::vector<std::pair<tvrl_binder::story::Lang, std::vector<std::uint32_t>>> changes;
  auto written = state->write_locked(
      project_id,
      [&](Workspace& ws, tvrl_project::store::ProjectStore&) -> AppResult<bool> {
        // Has to be taken before the operation runs, or there would be no difference to find.
        const Scripts before = scripts_of(ws);
        out = op(ws);
        // The operation's error stays in out and is returned at the end; false only tells
        // write_locked how the change went.
        if (!out) return false;
        // All languages are compared, not just the active one. A language the edit added has no
        // earlier text and is compared with an empty one; a language it removed is not visited.
        for (const auto& [lang, text] : scripts_of(ws)) {
          const auto old = before.find(lang);
          auto changed = narration_edits::changed_sections(old == before.end() ? "" : old->second, text);
          ws.written_by_person(lang, changed);
          // The list is moved away here, so the marking above has to come first.
          changes.emplace_back(lang, std::move(changed));
        }
        // Only result types with an ir member have a snapshot to correct. It runs after the
        // marking, so it sees the origins as the marks left them.
        if constexpr (requires { out->ir; }) refresh_origins(out->ir, ws);
        return true;
      },
      [&](tvrl_project::store::ProjectStore& store) -> tvrl_base::Result<void, AppError> {
        for (const auto& [lang, changed] : changes) {
          // The first record that fails ends the loop, and its error goes back through
          // write_locked.
          if (auto r = narration_edits::record(store, narration_edits::kEdited, lang, changed); !r) {
            return err(std::move(r).error());
          }
        }
        return {};
      });
  // This error takes precedence over out, so an edit whose operation succeeded is still answered
  // as failed when write_locked fails.
  if (!written) return err(std::move(written).error());
  return out;
}

}  // namespace

AppResult<ir::IrSnapshot> ir_get(const AppState& state, std::string_view project_id,
                                 std::optional<std::uint32_t> slide) {
  return on_workspace<ir::IrSnapshot>(state, project_id, Saves::No,
                                      [&](Workspace& ws) -> AppResult<ir::IrSnapshot> {
                                        return ws.decorate(ws.active_variant().project.snapshot(slide));
                                      });
}

AppResult<ir::ValidateResult> ir_validate(const AppState& state, std::string_view project_id,
                                          std::optional<std::uint32_t> slide,
                                          std::optional<std::string> story_md,
                                          std::optional<std::string> storyboard_yaml) {
  return on_workspace<ir::ValidateResult>(
      state, project_id, Saves::No, [&](Workspace& ws) -> AppResult<ir::ValidateResult> {
        // An absent text stays none, which differs from a text that is present but empty. The
        // views point into the function's own parameters, so they must not be kept beyond the
        // call.
        std::optional<std::string_view> story;
        if (story_md) story = *story_md;
        std::optional<std::string_view> storyboard;
        if (storyboard_yaml) storyboard = *storyboard_yaml;
        return ws.active_variant().project.validate(slide, story, storyboard);
      });
}

AppResult<ir::UpdateStoryResult> ir_update_story(const AppState& state, std::string_view project_id,
                                                 std::uint32_t slide, const std::string& text,
                                                 std::optional<std::string> base_hash) {
  return on_edit<ir::UpdateStoryResult>(state, project_id, [&](Workspace& ws) {
    std::optional<std::string_view> base;
    if (base_hash) base = *base_hash;
    return ws.update_story(slide, text, base);
  });
}

AppResult<ir::PasteResult> ir_paste_story(const AppState& state, std::string_view project_id,
                                          const std::string& text, ir::PasteMode mode,
                                          std::optional<std::uint32_t> slide) {
  return on_edit<ir::PasteResult>(state, project_id, [&](Workspace& ws) -> AppResult<ir::PasteResult> {
    // Only Replace gives true; any other mode is passed on as false.
    return ws.paste_story(text, mode == ir::PasteMode::Replace, slide);
  });
}

AppResult<ir::UpdateStoryboardResult> ir_update_storyboard(const AppState& state, std::string_view project_id,
                                                           const ir::StoryboardPatch& patch) {
  return on_edit<ir::UpdateStoryboardResult>(state, project_id,
                                             [&](Workspace& ws) { return ws.update_storyboard(patch); });
}

AppResult<ir::IrSnapshot> ir_set_transition(const AppState& state, std::string_view project_id,
                                            std::optional<std::uint32_t> slide,
                                            std::optional<std::string> transition) {
  // Saves without on_edit, so no sections are compared, marked or journaled for a transition.
  return on_workspace<ir::IrSnapshot>(state, project_id, Saves::Yes, [&](Workspace& ws) {
    std::optional<std::string_view> text;
    if (transition) text = *transition;
    return ws.set_transition(slide, text);
  });
}

namespace {

// The slide numbers on either side of one plan; none at the start or end of the storyboard, and
// both none when the slide has no plan.
struct Neighbours {
  std::optional<std::uint32_t> previous;
  std::optional<std::uint32_t> next;
};

// The slides of the plans around the slide's plan, in storyboard order.
Neighbours neighbours_of(const AppState& state, std::string_view project_id, std::uint32_t slide) {
  Neighbours n;
  // The result of the call is not looked at: if the callback does not run, both neighbours simply
  // stay none.
  state->with_workspace(project_id, [&](workspace::Workspace& ws) {
    const auto& plans = ws.active_variant().project.storyboard().slides;
    for (std::size_t i = 0; i < plans.size(); ++i) {
      // Neighbours follow position, not number: with plans for slides 4, 2, 7, slide 2 has
      // previous 4 and next 7.
      if (plans[i].slide_index != slide) continue;
      if (i > 0) n.previous = plans[i - 1].slide_index;
      if (i + 1 < plans.size()) n.next = plans[i + 1].slide_index;
      return;
    }
  });
  return n;
}

// A neighbour's preview, stripped of neighbours of its own.
std::unique_ptr<ir::Preview> alone(ir::Preview p) {
  // Keeps the answer one level deep, so a neighbour does not bring along neighbours of its own.
  p.previous.reset();
  p.next.reset();
  return std::make_unique<ir::Preview>(std::move(p));
}

}  // namespace

AppResult<ir::Preview> preview(const AppState& state, std::string_view project_id, std::uint32_t slide,
                               const SlidePreview& slide_preview) {
  auto main = slide_preview(state, project_id, slide);
  if (!main) return main;
  ir::Preview out = std::move(main).value();
  // Whatever neighbours the supplied preview came with are dropped, and only the rules below fill
  // them.
  out.previous.reset();
  out.next.reset();
  const Neighbours n = neighbours_of(state, project_id, slide);
  // A transition belongs to the slide it leads into, so the previous slide is needed only when
  // this one has a transition. With slides 1, 2, 3 and a transition on 3 alone, previewing 3 adds
  // 2 as previous, while previewing 2 adds no previous but 3 as next.
  if (n.previous && out.timeline.transition) {
    auto p = slide_preview(state, project_id, *n.previous);
    if (!p) return err(std::move(p).error());
    out.previous = alone(std::move(p).value());
  }
  if (n.next) {
    // The next slide's transition is known only once its preview is built, so a failure here fails
    // the whole answer even if that preview would not have been used.
    auto p = slide_preview(state, project_id, *n.next);
    if (!p) return err(std::move(p).error());
    if (p->timeline.transition) out.next = alone(std::move(p).value());
  }
  return out;
}

// ---------------------------------------------------------------- binding

CommandRows edit_rows(const AppState& state, SlidePreview slide_preview) {
  using TC = ThreadClass;
  using Slide = std::optional<std::uint32_t>;
  using Text = std::optional<std::string>;
  // The rows outlive this call, so each body captures its own copy of state instead of the
  // reference. Reads run inline, edits as tasks and the preview, which may build three slides, on
  // the blocking pool.
  return {
      {"ir_get", TC::Inline,
       [state](const ArgReader& a) -> Outcome {
         auto args = a.read<std::string, Slide>("project_id", "slide");
         if (!args) return err(args.error());
         const auto& [id, slide] = *args;
         return answer(ir_get(state, id, slide));
       }},
      {"ir_validate", TC::Inline,
       [state](const ArgReader& a) -> Outcome {
         auto args =
             a.read<std::string, Slide, Text, Text>("project_id", "slide", "story_md", "storyboard_yaml");
         if (!args) return err(args.error());
         const auto& [id, slide, story, storyboard] = *args;
         return answer(ir_validate(state, id, slide, story, storyboard));
       }},
      {"ir_update_story", TC::Task,
       [state](const ArgReader& a) -> Outcome {
         // Unlike the reads, this edit requires a slide number; only base_hash may be left out.
         auto args = a.read<std::string, std::uint32_t, std::string, Text>("project_id", "slide", "text",
                                                                           "base_hash");
         if (!args) return err(args.error());
         const auto& [id, slide, text, base] = *args;
         return answer(ir_update_story(state, id, slide, text, base));
       }},
      {"ir_paste_story", TC::Task,
       [state](const ArgReader& a) -> Outcome {
         auto args = a.read<std::string, std::string, std::optional<ir::PasteMode>, Slide>(
             "project_id", "text", "mode", "slide");
         if (!args) return err(args.error());
         const auto& [id, text, mode, slide] = *args;
         // A call without a mode merges, so replacing has to be asked for explicitly.
         return answer(ir_paste_story(state, id, text, mode.value_or(ir::PasteMode::Merge), slide));
       }},
      {"ir_update_storyboard", TC::Task,
       [state](const ArgReader& a) -> Outcome {
         auto args = a.read<std::string, ir::StoryboardPatch>("project_id", "patch");
         if (!args) return err(args.error());
         const auto& [id, patch] = *args;
         return answer(ir_update_storyboard(state, id, patch));
       }},
      {"ir_set_transition", TC::Task,
       [state](const ArgReader& a) -> Outcome {
         // Only project_id is required; a null transition arrives as none, just like one left out,
         // and both reach set_transition that way.
         auto args = a.read<std::string, Slide, Text>("project_id", "slide", "transition");
         if (!args) return err(args.error());
         const auto& [id, slide, transition] = *args;
         return answer(ir_set_transition(state, id, slide, transition));
       }},
      {"ir_preview", TC::Blocking,
       [state, slide_preview = std::move(slide_preview)](const ArgReader& a) -> Outcome {
         auto args = a.read<std::string, std::uint32_t>("project_id", "slide");
         if (!args) return err(args.error());
         const auto& [id, slide] = *args;
         return answer(preview(state, id, slide, slide_preview));
       }},
  };
}

}  // namespace tavrel::commands
