/*
 * Drives drafting for a whole project and writes the results into its store. generate builds a
 * SlideDrafter from the store, tries to open the model, then drafts and applies the slides one
 * after another; a model that cannot be opened leaves a null pointer instead of ending the run.
 * start_model and missing_model_files share one lookup of model, server program and projector, so
 * both report the same kinds of missing file. apply writes the edited story before it records the
 * slide's aliases.
 */
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <system_error>

#include "tvrl_base/utf8.hpp"
#include "tvrl_binder/edit.hpp"
#include "tvrl_ir/narration_edits.hpp"
#include "tvrl_host/sidecars.hpp"
#include "tvrl_llm/draft.hpp"
#include "tvrl_models/store.hpp"

#include "draft_chars.hpp"

namespace tavrel::draft {

namespace {

using tvrl_base::err;
namespace fs = std::filesystem;

void print_line(const std::string& text) {
  const std::string line = "TVRL draft: " + text + "\n";
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
}

tavrel::error::AppError draft_failed(std::string detail) {
  return tavrel::error::AppError::make("E204", "error.project.draft_failed", std::move(detail));
}

// TVRL_MMPROJ wins outright and is returned unchecked; model_files tests that the file exists.
// Otherwise the projector is expected beside the model: a file name containing E2B selects the E2B
// projector, and any other name gets the E4B one.
tvrl_base::Result<fs::path, std::string> projector_for(const fs::path& model) {
  if (const char* env = std::getenv("TVRL_MMPROJ")) return fs::path(env);
  if (!model.has_parent_path()) return err(std::string("model has no parent directory"));
  const std::string name = tvrl_base::sanitize_utf8(model.filename().string());
  const char* file = name.find("E2B") != std::string::npos ? "mmproj-gemma-4-E2B-it-Q8_0.gguf"
                                                           : "mmproj-gemma-4-E4B-it-Q8_0.gguf";
  return model.parent_path() / file;
}

}  // namespace

tavrel::error::AppError app_error(const tvrl_project::error::ProjectError& e) {
  return tavrel::commands::app_error(e);
}

// Only an unreadable deck stops creation. Missing thumbnails are logged and leave images empty.
tvrl_base::Result<SlideDrafter, tavrel::error::AppError> SlideDrafter::create(
    const tvrl_project::store::ProjectStore& store) {
  auto deck = store.deck();
  if (!deck) return err(app_error(deck.error()));
  SlideDrafter out;
  // Footers, dates and slide numbers are neither narrated nor titles nor focus targets.
  out.deck = tvrl_pptx::geometry::without_furniture(std::move(deck).value());
  auto thumbs = store.thumbnails();
  if (thumbs) {
    for (auto& t : *thumbs) out.images[t.slide] = std::move(t.data_url);
  } else {
    print_line("slide images unavailable (" + app_error(thumbs.error()).detail + "); using slide text");
  }
  out.template_id = store.meta().settings.template_default;
  out.lang = store.meta().settings.lang;
  return out;
}

namespace {

struct ModelFiles {
  tavrel::translate::LlmPaths paths;
  fs::path projector;
};

// Whether the language-model pack was ever in place: its folder holds the marker a verified
// file leaves. A model file named by TVRL_LLM_MODEL is not the pack's, so it counts as once there.
bool pack_once_present() {
  const tavrel::sidecars::Host host = tavrel::sidecars::Host::system();
  if (host.env("TVRL_LLM_MODEL")) return true;
  const auto models = tavrel::sidecars::models_dir(host);
  std::error_code ec;
  // The error_code overload turns a file-system failure into false instead of an exception; an
  // unknown models folder gives false as well.
  return models && fs::exists(*models / "gemma4" / tvrl_models::store::kMarkerName, ec);
}

// Checks in a fixed order and reports the first problem: model file, server program, projector.
// With both server and projector absent, the caller hears of the server only.
tvrl_base::Result<ModelFiles, ModelProblem> model_files() {
  using Kind = ModelProblem::Kind;
  auto paths = tavrel::translate::locate();
  if (!paths) {
    // locate names the server program only once the model file is found.
    Kind kind = paths.error().starts_with("llama-server") ? Kind::NoServer : Kind::NoModel;
    // With no model file and no marker the kind becomes NotInstalled; if the marker is there, or
    // TVRL_LLM_MODEL is set, it stays NoModel.
    if (kind == Kind::NoModel && !pack_once_present()) kind = Kind::NotInstalled;
    return err(ModelProblem{kind, paths.error()});
  }
  auto projector = projector_for(paths->model);
  if (!projector) return err(ModelProblem{Kind::NoProjector, projector.error()});
  std::error_code ec;
  if (!fs::is_regular_file(*projector, ec)) {
    return err(ModelProblem{Kind::NoProjector, "mmproj not found: " + projector->string()});
  }
  return ModelFiles{std::move(paths).value(), std::move(projector).value()};
}

}  // namespace

std::string_view problem_key(ModelProblem::Kind kind) {
  switch (kind) {
    case ModelProblem::Kind::NoModel: return "error.llm.model_missing";
    case ModelProblem::Kind::NotInstalled: return "error.llm.model_not_installed";
    case ModelProblem::Kind::NoServer: return "error.llm.server_missing";
    case ModelProblem::Kind::NoProjector: return "error.llm.projector_missing";
    case ModelProblem::Kind::StartFailed: break;
  }
  return "error.llm.server_failed";
}

// Looks for the files without starting anything; an empty result means they were found, not that
// the server will start.
std::optional<ModelProblem> SlideDrafter::missing_model_files() {
  auto files = model_files();
  if (!files) return std::move(files).error();
  return std::nullopt;
}

tvrl_base::Result<tavrel::translate::LlamaTranslator, ModelProblem> SlideDrafter::start_model(
    const std::function<bool()>& stopped) {
  auto files = model_files();
  if (!files) return err(std::move(files).error());
  tavrel::translate::Waits waits;
  waits.stopped = stopped;
  auto started = tavrel::translate::LlamaTranslator::start_inner(files->paths, files->projector, waits);
  if (!started) return err(ModelProblem{ModelProblem::Kind::StartFailed, started.error()});
  return std::move(started).value();
}

// Reduces a start failure to a log line and an empty result, for callers that go on without a
// model; start_model keeps the reason.
std::optional<tavrel::translate::LlamaTranslator> SlideDrafter::open_model(
    const std::function<bool()>& stopped) {
  auto started = start_model(stopped);
  if (!started) {
    print_line("model unavailable (" + started.error().message + "); using slide text");
    return std::nullopt;
  }
  return std::move(started).value();
}

// Returns the edited story text and writes nothing; apply stores it. The story must already have a
// section for the slide, as none is created.
tvrl_base::Result<std::string, tavrel::error::AppError> SlideDrafter::drafted_story(
    std::string_view text, std::uint32_t slide, const SlideDraft& d) const {
  const tvrl_binder::story::ParsedStory parsed = tvrl_binder::story::parse(text);
  const tvrl_binder::story::Section* section = nullptr;
  for (const auto& s : parsed.sections) {
    if (s.front.slide == slide) {
      section = &s;
      break;
    }
  }
  if (section == nullptr)
    return err(draft_failed("slide " + std::to_string(slide) + " has no story section"));
  tvrl_binder::story::FrontMatter front = section->front;
  if (!detail::trimmed(d.title).empty()) front.title = d.title;

  const std::string held = detail::trimmed(section->body);
  std::vector<Element> elements;
  for (const Slide& s : deck.slides) {
    if (s.slide == slide) elements = s.elements;
  }
  const std::string drafted =
      !held.empty() && has_no_words(held, slide) ? around_directives(held, d.body, elements) : d.body;
  auto body = tvrl_binder::edit::update_body(text, slide, std::nullopt, drafted);
  if (!body) return err(draft_failed(tvrl_binder::edit::debug_text(body.error())));
  // Works on the text returned by the body edit; passing the original text here would lose the new
  // body.
  auto edited = tvrl_binder::edit::update_front(body->text, slide, std::nullopt, front);
  if (!edited) return err(draft_failed(tvrl_binder::edit::debug_text(edited.error())));
  return std::move(edited->text);
}

tvrl_base::Result<void, tavrel::error::AppError> SlideDrafter::apply(tvrl_project::store::ProjectStore& store,
                                                                     std::uint32_t slide,
                                                                     const SlideDraft& d) const {
  auto story = store.read_story(lang);
  if (!story) return err(app_error(story.error()));
  // The read can succeed and still hold no story; that is reported as an error, not filled with a
  // new one.
  if (!*story) return err(draft_failed("missing " + std::string(tvrl_binder::variant_name(lang)) + " story"));
  auto text = drafted_story(**story, slide, d);
  if (!text) return err(std::move(text).error());
  if (auto written = store.write_story(lang, *text); !written) return err(app_error(written.error()));

  // set_aliases takes the whole table, so the current one is copied and just this slide's entry
  // replaced; the other slides keep theirs.
  tvrl_project::model::Aliases table = store.meta().aliases;
  table[slide] = std::map<std::string, std::string>(d.aliases.begin(), d.aliases.end());
  if (auto stored = store.set_aliases(std::move(table)); !stored) return err(app_error(stored.error()));
  return {};
}

tvrl_base::Result<std::uint64_t, tavrel::error::AppError> generate(
    tvrl_project::store::ProjectStore& store, const tavrel::translate::ModelGuard& slot) {
  // Needs a lock that is both on MODEL_GATE and held now: a guard for another mutex, or one
  // already released, is refused before the store is read.
  if (slot.mutex() != &tavrel::translate::MODEL_GATE || !slot.owns_lock()) {
    return err(draft_failed("the model slot is not held"));
  }
  auto drafter = SlideDrafter::create(store);
  if (!drafter) return err(std::move(drafter).error());
  std::optional<tavrel::translate::LlamaTranslator> client = SlideDrafter::open_model();
  tavrel::translate::JsonModel* model = client ? &*client : nullptr;
  // Read before the loop, so it describes the story as it was before these drafts were applied.
  auto edited = tavrel::narration_edits::edited_slides(store, drafter->lang);
  if (!edited) return err(std::move(edited).error());
  std::uint64_t total = 0;
  for (const std::uint32_t number : drafter->slide_numbers()) {
    auto d = drafter->draft(model, number);
    // The first failure ends the run; slides applied before it remain written.
    if (!d) return err(std::move(d).error());
    if (auto applied = drafter->apply(store, number, *d); !applied) return err(std::move(applied).error());
    // Asked for by the user: a section a person wrote counts as drafted again.
    if (edited->count(number) != 0) {
      if (auto noted = tavrel::narration_edits::record(store, tavrel::narration_edits::kDrafted,
                                                       drafter->lang, {number});
          !noted) {
        return err(std::move(noted).error());
      }
    }
    total += d->body.size();
  }
  return total;
}

}  // namespace tavrel::draft
