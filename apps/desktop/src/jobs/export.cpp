#include "jobs/export.hpp"

#include <sys/stat.h>
#include <algorithm>
#include <cerrno>
#include <limits>
#include <mutex>
#include <optional>
#include <system_error>
#include <utility>

#include "tvrl_base/fs.hpp"
#include "tvrl_base/hash.hpp"
#include "tvrl_base/utf8.hpp"
#include "tvrl_binder/model_enums.hpp"
#include "tvrl_binder/model_timeline.hpp"
#include "tvrl_project/layout.hpp"
#include "tvrl_renderd/export_record.hpp"
#include "tvrl_renderd/leftovers.hpp"
#include "tvrl_renderd/output_file.hpp"
#include "tvrl_renderd/steps.hpp"
#include "tvrl_voicing/synthesize.hpp"
#include "tvrl_voicing/voice.hpp"

#include "jobs/import.hpp"
#include "shell/about.hpp"
#include "state/app_state.hpp"

namespace tavrel {
namespace {

// A folder's device and inode; none when it cannot be read.
std::optional<std::pair<dev_t, ino_t>> folder_identity(const std::filesystem::path& folder) {
  struct stat st {};
  if (::stat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return std::nullopt;
  return std::make_pair(st.st_dev, st.st_ino);
}

}  // namespace
}  // namespace tavrel

namespace tavrel::export_ {

namespace fs = std::filesystem;
using tvrl_base::err;
using tvrl_base::json::Json;

namespace {

constexpr const char* kEvent = "export:progress";

// What the last finished export measured on this machine, for the next one's estimate: read from
// the user's data folder by the first export of a run, kept there by every export that measured.
std::mutex paces_mutex;
std::optional<tvrl_renderd::progress::Paces> last_paces;  // none until read
std::mutex paces_file_mutex;                              // one write of the file at a time

fs::path paces_file() {
  const auto data = tavrel::sidecars::user_data_dir();
  return data ? *data / "renders" / "paces.json" : fs::path();
}

tvrl_renderd::progress::Paces known_paces() {
  {
    std::lock_guard<std::mutex> lock(paces_mutex);
    if (last_paces) return *last_paces;
  }
  const auto kept = tvrl_renderd::progress::read_paces(paces_file());
  std::lock_guard<std::mutex> lock(paces_mutex);
  if (!last_paces) last_paces = kept;
  return *last_paces;
}

// A file that cannot be written only leaves the next run its defaults.
void keep_paces(const tvrl_renderd::progress::Paces& paces) {
  {
    std::lock_guard<std::mutex> lock(paces_mutex);
    if (last_paces == paces) return;
    last_paces = paces;
  }
  const fs::path file = paces_file();
  if (file.empty()) return;
  std::lock_guard<std::mutex> writing(paces_file_mutex);
  std::optional<tvrl_renderd::progress::Paces> latest;
  {
    std::lock_guard<std::mutex> lock(paces_mutex);
    latest = last_paces;
  }
  if (latest) (void)tvrl_renderd::progress::write_paces(file, *latest);
}

void emit(AppHandle& app, const std::string& project_id, std::uint32_t done, std::uint32_t total,
          const char* stage) {
  app.emit(kEvent, to_json(ExportProgress{project_id, done, total, stage, {}, 0, std::nullopt}));
}

std::uint64_t ms_since(std::chrono::steady_clock::time_point t) {
  const auto ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t).count();
  return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

std::uint32_t saturated(std::size_t n) {
  return n > std::numeric_limits<std::uint32_t>::max() ? std::numeric_limits<std::uint32_t>::max()
                                                       : static_cast<std::uint32_t>(n);
}

// What the first files of an export need free before any work begins: in the
// project folder its render job, the first slides' audio and frames; beside
// the output the video's first blocks; in the data folder its records.
constexpr std::uint64_t kProjectRoom = std::uint64_t{16} << 20;
constexpr std::uint64_t kOutputRoom = std::uint64_t{256} << 10;
constexpr std::uint64_t kDataRoom = std::uint64_t{64} << 10;

// The folders an export writes in, told apart when one's disk is full.
enum class Place { Project, Output, Data };

// "E503" with the key that names the place whose disk is full, the folder as
// its param and the writer's words as detail.
AppError disk_full(Place place, const fs::path& folder, std::string detail) {
  const char* key = place == Place::Project  ? "error.export.project_disk_full"
                    : place == Place::Output ? "error.export.output_disk_full"
                                             : "error.export.data_disk_full";
  AppError e = AppError::make("E503", key, std::move(detail));
  e.params["folder"] = tvrl_base::sanitize_utf8(folder.native());
  return e;
}

bool full_disk_code(int code) { return code == ENOSPC || code == EDQUOT; }

// A slide's files that could not be written (E701) while the project's disk
// has no room for an export's first files: the project's full disk, with the
// voicing's words as detail. Any other failure stays as it is.
AppError voicing_error(AppError e, const fs::path& project) {
  if (e.code != "E701") return e;
  std::error_code ec;
  const fs::path root = fs::absolute(project, ec);
  if (ec) return e;
  auto room = tvrl_renderd::output::try_room(root, kProjectRoom);
  if (room || !room.error().disk_full()) return e;
  return disk_full(Place::Project, root, std::move(e.detail));
}

// A render's full-disk error by the folder of the file it could not write:
// the project folder, else the output's folder, else the data folder; none
// for another error or another place.
std::optional<AppError> render_disk_full(const tvrl_renderd::error::RenderError& e, const fs::path& root,
                                         const fs::path& output) {
  if (!e.disk_full()) return std::nullopt;
  const fs::path& at = e.get<tvrl_renderd::error::Io>()->path;
  std::error_code ec;
  const fs::path output_folder = fs::absolute(output, ec).parent_path();
  const auto data = tavrel::sidecars::user_data_dir();
  if (tvrl_renderd::output::within_folder(at, root)) return disk_full(Place::Project, root, e.display());
  if (!ec && tvrl_renderd::output::within_folder(at, output_folder)) {
    return disk_full(Place::Output, output_folder, e.display());
  }
  if (data && tvrl_renderd::output::within_folder(at, *data))
    return disk_full(Place::Data, *data, e.display());
  return std::nullopt;
}

AppError folder_error(const fs::path& folder, const std::error_code& ec) {
  return io_error({"create folder " + folder.string() + ": " + ec.message(), ec.value()});
}

// Creates the folder with its missing parents.
tvrl_base::Result<void, AppError> make_folder(const fs::path& folder) {
  if (folder.empty()) return {};
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec) return err(folder_error(folder, ec));
  return {};
}

tvrl_renderd::model::RenderSlide render_slide(std::uint32_t slide, std::string_view lang,
                                              std::vector<tvrl_renderd::model::RenderAction> actions) {
  const std::string stem = tvrl_project::layout::slide_stem(slide);
  const std::string code(lang);
  tvrl_renderd::model::RenderSlide out;
  out.slide = slide;
  out.png = "source/slides_png/" + stem + ".png";
  out.timeline = "cache/timeline/" + code + "/" + stem + ".json";
  out.audio = "cache/audio/" + code + "/" + stem + ".wav";
  out.actions = std::move(actions);
  return out;
}

// The elements a slide's actions can hide at some frame: those a hide hides,
// or a reveal (other than an emphasis, "pulse") or build step shows later.
std::vector<std::uint32_t> hideable_elements(const std::vector<tvrl_renderd::model::RenderAction>& actions) {
  std::vector<std::uint32_t> out;
  for (const auto& a : actions) {
    if (!a.element_spid) continue;
    const bool hides =
        a.type == "hide" || a.type == "build_step" || (a.type == "reveal" && a.effect != "pulse");
    if (hides && std::find(out.begin(), out.end(), *a.element_spid) == out.end())
      out.push_back(*a.element_spid);
  }
  return out;
}

// The converter as the import runs it, located when a base image has to be made.
tvrl_base::Result<tvrl_pptx::render::Stage1Options, tvrl_project::error::ProjectError> base_converter() {
  const tavrel::sidecars::Host host = tavrel::sidecars::Host::system();
  auto soffice = tavrel::sidecars::locate(tavrel::sidecars::Helper::Soffice, host);
  if (!soffice) {
    return err(tvrl_project::error::ProjectError::import(
        tvrl_pptx::error::PptxError::conversion("the office converter was not found")));
  }
  tvrl_pptx::render::Stage1Options options;
  options.soffice = *soffice;
  options.pdfium_location = tavrel::sidecars::locate(tavrel::sidecars::Helper::Pdfium, host);
  options.fonts_dir = commands::project_commands::fonts_dir(host);
  return options;
}

// Gives a slide with a base image the images of those of its build steps
// that the base image with the visible parts over it would not show exactly:
// where a visible element's rectangle meets a hidden one's.
tvrl_base::Result<void, AppError> add_step_images(const tvrl_project::store::ProjectStore& store,
                                                  std::vector<tvrl_renderd::model::RenderSlide>& slides,
                                                  const CancelCheck& cancel) {
  std::vector<tvrl_pptx::render::BaseSlide> requests;
  std::vector<std::pair<std::size_t, std::vector<std::uint32_t>>> wanted;  // slide index, hidden set
  for (std::size_t i = 0; i < slides.size(); ++i) {
    const auto& slide = slides[i];
    if (!slide.base) continue;
    auto text = tvrl_base::read_file(store.root() / slide.timeline);
    if (!text) return err(io_error(text.error()));
    auto timeline = tvrl_base::json::parse(*text);
    if (!timeline) return err(AppError::make("E501", "error.render.failed", timeline.error().message));
    // The job's first slide opens the video, which fades in.
    const std::uint32_t entrance = tvrl_renderd::steps::entry_ms(timeline->value, i == 0);
    for (auto& hidden : tvrl_renderd::steps::hidden_sets(slide.actions, timeline->value, entrance)) {
      if (!tvrl_renderd::steps::shows_hidden(slide.parts, hidden)) continue;
      std::vector<std::uint32_t> drawn;
      for (const auto& part : slide.parts) {
        if (std::find(hidden.begin(), hidden.end(), part.spid) != hidden.end()) drawn.push_back(part.spid);
      }
      requests.push_back({slide.slide, std::move(drawn)});
      wanted.emplace_back(i, std::move(hidden));
    }
  }
  if (requests.empty()) return {};
  auto images = store.step_images(requests, [&cancel]() {
    auto options = base_converter();
    if (options && cancel) options->stopped = cancel;
    return options;
  });
  if (!images && cancel && cancel()) return err(AppError::make("E505", "error.export.cancelled"));
  if (!images) return err(AppError::make("E501", "error.render.failed", images.error().display()));
  for (std::size_t k = 0; k < wanted.size(); ++k) {
    if ((*images)[k].empty()) continue;
    slides[wanted[k].first].steps.push_back({std::move(wanted[k].second), (*images)[k]});
  }
  return {};
}

// Gives each slide whose actions hide an element at some frame its base image
// and the parts painted over it.
tvrl_base::Result<void, AppError> add_base_images(const tvrl_project::store::ProjectStore& store,
                                                  std::vector<tvrl_renderd::model::RenderSlide>& slides,
                                                  const CancelCheck& cancel) {
  std::vector<tvrl_pptx::render::BaseSlide> requests;
  for (const auto& slide : slides) {
    std::vector<std::uint32_t> spids = hideable_elements(slide.actions);
    if (!spids.empty()) requests.push_back({slide.slide, std::move(spids)});
  }
  if (requests.empty()) return {};
  // A cancel stops the conversion too.
  auto images = store.base_images(requests, [&cancel]() {
    auto options = base_converter();
    if (options && cancel) options->stopped = cancel;
    return options;
  });
  if (!images && cancel && cancel()) return err(AppError::make("E505", "error.export.cancelled"));
  if (!images) return err(AppError::make("E501", "error.render.failed", images.error().display()));
  for (auto& slide : slides) {
    const auto image =
        std::find_if(images->begin(), images->end(),
                     [&](const tvrl_project::store::BaseImage& b) { return b.slide == slide.slide; });
    if (image == images->end()) continue;
    slide.base = image->png;
    for (const auto& part : image->parts) slide.parts.push_back({part.spid, part.rect});
  }
  return add_step_images(store, slides, cancel);
}

using SessionOpener = std::function<tvrl_base::Result<tavrel::synthesize::SynthesisSession, AppError>()>;

// The export's session, handed to the closer on every way out: its engine's
// close (the speech runtime's threads ending) runs beside the render.
struct ClosedBeside {
  std::optional<tavrel::synthesize::SynthesisSession> session;
  ClosedBeside() = default;
  ClosedBeside(const ClosedBeside&) = delete;
  ClosedBeside& operator=(const ClosedBeside&) = delete;
  ~ClosedBeside() { close(); }
  void close() {
    if (session) tavrel::synthesize::close_beside(std::move(*session));
    session.reset();
  }
};

tvrl_base::Result<PreparedExport, AppError> prepare(AppHandle& app,
                                                    const tvrl_project::store::ProjectStore& store,
                                                    const std::vector<ir::SynthesisInput>& inputs, Lang lang,
                                                    const fs::path& output, const std::string& template_id,
                                                    const CancelCheck& cancel, const SessionOpener& open,
                                                    const FolderCheck& folder) {
  if (inputs.empty()) return err(AppError::make("E501", "error.export.no_slides"));
  const auto started = std::chrono::steady_clock::now();
  auto estimate = std::make_shared<tvrl_renderd::progress::ExportEstimate>(started, known_paces());
  std::uint64_t voiced_frames = 0;
  const std::string project_id = store.meta().project_id;
  const std::string_view code = tvrl_binder::wire_name(lang);
  const std::uint32_t total = saturated(inputs.size());

  // Where stage 1 drew slides that fill only part of their images (not 16:9); a job of
  // 16:9 slides names no rectangle and stays as it was.
  auto drawn = store.content_rect();
  if (!drawn) return err(tavrel::commands::app_error(drawn.error()));
  std::optional<tvrl_renderd::model::ContentRect> rect;
  if (*drawn != tvrl_renderd::model::kFullCanvas) rect = *drawn;

  std::vector<tvrl_renderd::model::RenderSlide> slides;
  std::vector<std::string> voices;
  {
    // Opened at the first slide with words: a silent slide needs no session.
    ClosedBeside open_session;
    std::optional<tavrel::synthesize::SynthesisSession>& session = open_session.session;
    for (std::size_t i = 0; i < inputs.size(); ++i) {
      const ir::SynthesisInput& input = inputs[i];
      if (cancel && cancel()) return err(AppError::make("E505", "error.export.cancelled"));
      if (folder) {
        if (auto gone = folder()) return err(std::move(*gone));
      }
      auto actions = render_actions(input.plan);
      if (!actions) return err(std::move(actions).error());
      if (!session && !tavrel::synthesize::is_silent(input)) {
        auto opened = open();
        if (!opened) return err(std::move(opened).error());
        session.emplace(std::move(opened).value());
        // A cancel ends the slide being voiced too, between two model runs.
        if (cancel) session->stop_when(cancel);
      }
      auto voiced =
          session ? session->synthesize_slide(store, input) : tavrel::synthesize::silent_slide(store, input);
      if (!voiced && cancel && cancel()) return err(AppError::make("E505", "error.export.cancelled"));
      if (!voiced && folder) {
        if (auto gone = folder()) return err(std::move(*gone));
      }
      if (!voiced) return err(voicing_error(std::move(voiced).error(), store.root()));
      if (voiced->warning) {
        // The slide plays silent: the person learns it here as from a generation.
        commands::ProjectProgress warned;
        warned.project_id = project_id;
        warned.slide = input.slide;
        warned.total = total;
        warned.stage = "ready";
        warned.voicing = true;
        warned.message_key = voiced->warning->message_key;
        if (!voiced->warning->detail.empty()) warned.detail = voiced->warning->detail;
        app.emit("project:progress", to_json(warned));
      }
      voices.push_back(std::move(voiced->voice));
      // Voicing slide i + 1 of n; the time left is told once the render has a pace.
      voiced_frames += voiced->timeline.duration_frames;
      if (i + 1 == inputs.size()) open_session.close();  // the slot is freed once the engine has closed
      const auto overall = estimate->voiced(i + 1, inputs.size(), voiced_frames);
      app.emit(kEvent, to_json(ExportProgress{project_id, saturated(i + 1), total, "synthesizing", "voicing",
                                              ms_since(started), overall.remaining_ms, overall.share}));
      slides.push_back(render_slide(input.slide, code, std::move(*actions)));
      slides.back().content_rect = rect;
    }
  }

  if (auto based = add_base_images(store, slides, cancel); !based) {
    if (folder) {
      if (auto gone = folder()) return err(std::move(*gone));
    }
    return err(std::move(based).error());
  }
  if (auto made = make_folder(output.parent_path()); !made) return err(std::move(made).error());

  std::error_code ec;
  fs::path root = fs::absolute(store.root(), ec);
  if (ec)
    return err(io_error({"absolute path of " + store.root().string() + ": " + ec.message(), ec.value()}));

  tvrl_renderd::model::RenderJob job;
  job.schema_version = "1.0";
  job.root = root;
  job.fps = 30;
  job.subtitles = store.meta().settings.subtitles.enabled;
  job.template_id = template_id;
  job.lang = std::string(code);
  job.slides = std::move(slides);
  const std::string text = tvrl_renderd::model::to_pretty(job);

  // The folders inside the project are made without following a link, and
  // never the project folder itself.
  if (folder) {
    if (auto gone = folder()) return err(std::move(*gone));
  }
  for (const char* inside : {"cache", "cache/render_frames"}) {
    if (auto made = tvrl_base::make_folders_within(root, inside); !made) return err(io_error(made.error()));
  }
  const fs::path job_file = root / "cache" / "render_job.json";
  if (auto written = tvrl_base::write_file_atomic(job_file, text); !written) {
    if (full_disk_code(written.error().code))
      return err(disk_full(Place::Project, root, written.error().message));
    return err(io_error(written.error()));
  }

  PreparedExport out;
  out.job = std::move(job);
  out.output = output;
  out.work = root / "cache" / "render_frames";
  out.project_id = project_id;
  out.voices = std::move(voices);
  out.slide_count = total;
  out.started = started;
  out.estimate = std::move(estimate);
  if (auto deck = store.deck()) {
    out.project_slides.emplace();
    for (const auto& slide : deck->slides) out.project_slides->push_back(slide.slide);
  }
  return out;
}

}  // namespace

Json to_json(const ExportProgress& progress) {
  Json out = Json::object();
  out["project_id"] = progress.project_id;
  out["done"] = progress.done;
  out["total"] = progress.total;
  out["stage"] = progress.stage;
  if (progress.step.empty()) return out;
  out["step"] = progress.step;
  out["elapsed_ms"] = progress.elapsed_ms;
  out["remaining_ms"] = progress.remaining_ms ? Json(*progress.remaining_ms) : Json(nullptr);
  out["overall"] = progress.overall;
  return out;
}

Json to_json(const ExportResult& result) {
  Json out = Json::object();
  out["output"] = result.output;
  out["frames"] = result.frames;
  out["captured"] = result.captured;
  out["reused"] = result.reused;
  out["workers"] = result.workers;
  out["credits"] = result.credits;
  return out;
}

AppError io_error(const tvrl_base::IoError& e) {
  return AppError::make("E701", "error.project.io", e.message);
}

tvrl_base::Result<PreparedExport, AppError> prepare_project(
    AppHandle& app, const tvrl_project::store::ProjectStore& store,
    const std::vector<ir::SynthesisInput>& inputs, Lang lang, const fs::path& output,
    const std::string& template_id, const CancelCheck& cancel, const FolderCheck& folder) {
  return prepare(
      app, store, inputs, lang, output, template_id, cancel,
      [&] { return tavrel::synthesize::SynthesisSession::open(inputs.front()); }, folder);
}

tvrl_base::Result<PreparedExport, AppError> prepare_project(
    AppHandle& app, const tvrl_project::store::ProjectStore& store,
    const std::vector<ir::SynthesisInput>& inputs, Lang lang, const fs::path& output,
    const std::string& template_id, const CancelCheck& cancel, tavrel::translate::ModelGuard slot,
    const FolderCheck& folder) {
  return prepare(
      app, store, inputs, lang, output, template_id, cancel,
      [&] { return tavrel::synthesize::SynthesisSession::open(inputs.front(), std::move(slot)); }, folder);
}

tvrl_base::Result<ExportResult, AppError> run_prepared(AppHandle& app, PreparedExport prepared,
                                                       const CancelCheck& cancel, const HelperLookup& locate,
                                                       const Renderer& render, const CommitCheck& commit,
                                                       const FolderCheck& folder,
                                                       const tvrl_renderd::pipeline::LaunchBrowser& launch) {
  const std::string project_id = prepared.project_id;
  emit(app, project_id, 0, 0, "rendering");

  const auto find = [&](tavrel::sidecars::Helper helper) {
    return locate ? locate(helper) : tavrel::sidecars::locate(helper);
  };
  const auto chrome = find(tavrel::sidecars::Helper::Chrome);
  if (!chrome) return err(AppError::make("E506", "error.export.helper_missing", "Chrome"));
  const auto ffmpeg = find(tavrel::sidecars::Helper::Ffmpeg);
  if (!ffmpeg) return err(AppError::make("E506", "error.export.helper_missing", "Ffmpeg"));

  const tvrl_renderd::pipeline::Progress progress = [&app, project_id](std::uint32_t done,
                                                                       std::uint32_t total) {
    emit(app, project_id, done, total, "rendering");
  };
  // The first folder error, kept for the answer; the render asks from several threads.
  std::mutex gone_mutex;
  std::optional<AppError> gone;
  tvrl_renderd::pipeline::WorkRules rules;
  rules.own_cache = true;
  rules.outside_record = project_outside_record(project_id);
  rules.may_write = [&]() -> bool {
    std::lock_guard<std::mutex> lock(gone_mutex);
    if (!gone && folder) gone = folder();
    return !gone;
  };
  rules.slides = prepared.project_slides;
  // Each step of the render with its count, the time since the export began and the whole export's
  // share and time left.
  const auto started = prepared.started;
  const auto estimate = prepared.estimate ? prepared.estimate
                                          : std::make_shared<tvrl_renderd::progress::ExportEstimate>(
                                                started, known_paces());
  const tvrl_renderd::pipeline::StepProgress steps = [&app, project_id, started,
                                                      estimate](const tvrl_renderd::pipeline::StepReport& r) {
    const auto overall = estimate->step(r);
    app.emit(kEvent, to_json(ExportProgress{project_id, r.done, r.total, "rendering", r.step,
                                            ms_since(started), overall.remaining_ms, overall.share}));
  };
  tvrl_renderd::pipeline::CaptureOptions capture;
  if (launch) capture.launch = launch;
  auto summary =
      render ? render(prepared.job, prepared.output, prepared.work, *chrome, *ffmpeg, progress, cancel)
             : tvrl_renderd::pipeline::render({.job = prepared.job,
                                               .output = prepared.output,
                                               .work = prepared.work,
                                               .chrome = *chrome,
                                               .ffmpeg = *ffmpeg,
                                               .cancel = cancel,
                                               .capture = capture,
                                               .commit = commit,
                                               .rules = rules,
                                               .steps = steps});
  if (!summary) {
    // A failure by a folder moved away under the render is the folder's error.
    std::lock_guard<std::mutex> lock(gone_mutex);
    if (!gone && folder) gone = folder();
    if (gone) return err(*gone);
    // A render stopped by a cancel or a close ends cancelled, whatever it met on its way out.
    if (cancel && cancel()) return err(AppError::make("E505", "error.export.cancelled"));
    // A full disk is one failure whichever writer met it first.
    if (auto full = render_disk_full(summary.error(), prepared.job.root, prepared.output)) return err(*full);
    return err(render_error(summary.error()));
  }
  // A render that wrote nothing (the output already held the video) asked no commit check.
  if (commit && !commit()) return err(AppError::make("E505", "error.export.cancelled"));

  emit(app, project_id, prepared.slide_count, prepared.slide_count, "done");
  keep_paces(estimate->paces());
  ExportResult out;
  out.output = summary->output;
  out.frames = summary->frames;
  out.captured = summary->captured;
  out.reused = summary->reused;
  out.workers = summary->workers;
  out.credits = about::credits_for_voices(prepared.voices);
  return out;
}

namespace {

// The path itself when something is there (a link included), else its nearest parent that is.
fs::path nearest_existing(fs::path at) {
  std::error_code ec;
  while (!fs::exists(fs::symlink_status(at, ec)) && at.has_parent_path() && at != at.parent_path()) {
    at = at.parent_path();
  }
  return at;
}

// Whether the folder `root` (by device and inode) lies on the way to `path`:
// the path itself when it exists, else its nearest existing parent, and
// every parent of that up to "/", links and ".." resolved. A second mount of
// the project folder names it by another path but is the same folder.
bool reaches_folder(const fs::path& path, const fs::path& root) {
  const auto project = folder_identity(root);
  if (!project) return false;
  const fs::path at = nearest_existing(path);
  std::error_code ec;
  fs::path real = fs::canonical(at, ec);
  if (ec) real = at;
  for (fs::path p = real;; p = p.parent_path()) {
    if (folder_identity(p) == project) return true;
    if (!p.has_parent_path() || p == p.parent_path()) return false;
  }
}

}  // namespace

void forget_paces() {
  std::lock_guard<std::mutex> lock(paces_mutex);
  last_paces.reset();
}

std::optional<AppError> check_target(const fs::path& root, const fs::path& output, const fs::path& record) {
  const auto text = [](const fs::path& p) { return tvrl_base::sanitize_utf8(p.native()); };
  const auto named = [&text](AppError e, const fs::path& folder) {
    e.params["folder"] = text(folder);
    return e;
  };
  std::error_code ec;
  const fs::path whole = fs::absolute(output, ec);
  if (ec) return io_error({"absolute path of " + text(output) + ": " + ec.message(), 0});
  const bool by_path = tvrl_renderd::output::within_folder(whole, root);
  if (by_path || reaches_folder(whole, root)) {
    std::string detail = "output " + text(whole) + " is inside the project folder " + text(root);
    if (!by_path) detail += ", reached by another path (the same device and inode)";
    return named(AppError::make("E402", "error.export.output_in_project", detail), root);
  }
  // A folder is never replaced by the video: the error the commit would meet, before any work.
  if (fs::is_directory(fs::status(whole, ec))) {
    const auto refused =
        tvrl_renderd::error::RenderError::io(whole, std::error_code(EISDIR, std::generic_category()));
    return named(AppError::make("E503", "error.render.failed", refused.display()), whole);
  }
  // The folder the video is written in; one still to be made is made in its nearest parent.
  const fs::path folder = nearest_existing(whole.parent_path());
  auto tried = tvrl_renderd::output::try_beside(folder / whole.filename());
  if (tried) tried = tvrl_renderd::output::try_room(folder, kOutputRoom);
  if (!tried && tried.error().disk_full())
    return disk_full(Place::Output, whole.parent_path(), tried.error().display());
  if (!tried) {
    return named(AppError::make("E503", "error.export.output_folder_unwritable", tried.error().display()),
                 whole.parent_path());
  }
  // A project folder that cannot be asked (gone, unreadable) is the export's own to tell.
  if (auto room = tvrl_renderd::output::try_room(root, kProjectRoom); !room && room.error().disk_full()) {
    return disk_full(Place::Project, root, room.error().display());
  }
  if (record.empty()) return std::nullopt;
  auto kept = tvrl_renderd::pipeline::try_outside_record(record);
  if (kept) kept = tvrl_renderd::output::try_room(record.parent_path(), kDataRoom);
  if (!kept && kept.error().disk_full()) {
    return disk_full(Place::Data, tavrel::sidecars::user_data_dir().value_or(record.parent_path()),
                     kept.error().display());
  }
  if (kept) return std::nullopt;
  const auto* io = kept.error().get<tvrl_renderd::error::Io>();
  const bool link = io != nullptr && !io->code && io->source.rfind("a link to ", 0) == 0;
  fs::path at = io != nullptr ? io->path : record.parent_path();
  if (!link && !fs::is_directory(fs::symlink_status(at, ec))) at = at.parent_path();
  const char* key = link ? "error.export.data_folder_link" : "error.export.data_folder_unwritable";
  return named(AppError::make("E503", key, kept.error().display()), at);
}

bool expects_capture(const tvrl_project::store::ProjectStore& store,
                     const std::vector<ir::SynthesisInput>& inputs, Lang lang) {
  const std::string code(tvrl_binder::wire_name(lang));
  const auto record =
      tvrl_renderd::pipeline::read_export_record(store.root() / "cache" / "render_frames", inputs.size());
  if (!record || std::none_of(record->pieces.begin(), record->pieces.end(),
                              [&](const tvrl_renderd::pipeline::PieceRecord& p) { return p.lang == code; })) {
    return true;
  }
  for (const ir::SynthesisInput& input : inputs) {
    auto text = store.read_slide_timeline(lang, input.slide);
    if (!text || !text->has_value()) return true;
    auto timeline = tvrl_binder::model::read_timeline(**text);
    if (!timeline || !tavrel::synthesize::timeline_fresh(*timeline, input)) return true;
  }
  return false;
}

fs::path outside_record(std::string_view key) {
  const auto data = tavrel::sidecars::user_data_dir();
  if (!data) return {};
  return *data / "renders" / (tvrl_base::sha256_hex(key) + ".leftovers");
}

fs::path project_outside_record(std::string_view project_id) {
  return outside_record("project " + std::string(project_id));
}

void remove_render_leftovers(const fs::path& root, std::string_view project_id) {
  if (const fs::path record = project_outside_record(project_id); !record.empty()) {
    tvrl_renderd::pipeline::remove_outside_leftovers(record);
  }
  const fs::path cache = root / "cache";
  if (!tvrl_base::plain_folders_within(root, "cache")) return;
  if (tvrl_base::plain_folders_within(root, "cache/render_frames")) {
    tvrl_renderd::pipeline::remove_leftovers(cache / "render_frames");
  }
  std::error_code ec;
  std::vector<fs::path> old;
  for (fs::directory_iterator it(cache, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().native();
    std::error_code kind;
    if (name.rfind(".render_frames.tmp-", 0) == 0 && tvrl_renderd::pipeline::temp_file_name(name) &&
        it->symlink_status(kind).type() == fs::file_type::directory) {
      old.push_back(it->path());
    }
  }
  for (const fs::path& p : old) fs::remove_all(p, ec);
}

}  // namespace tavrel::export_

namespace tavrel::commands {

namespace {

namespace fs = std::filesystem;
using tvrl_base::err;
using tvrl_project::store::ProjectStore;
using Lang = tvrl_binder::story::Lang;

// The project folder and its cache folder as the export found them under the
// project lock: the render may write into them while both are still those.
struct ExportFolders {
  fs::path root;
  std::optional<std::pair<dev_t, ino_t>> root_id;
  std::optional<std::pair<dev_t, ino_t>> cache_id;

  static ExportFolders of(const fs::path& root) {
    return ExportFolders{root, folder_identity(root), folder_identity(root / "cache")};
  }
  bool unchanged() const {
    return root_id && cache_id && folder_identity(root) == root_id &&
           folder_identity(root / "cache") == cache_id;
  }
};

// None while the folders are unchanged; else the error of the project whose
// folder is gone (closing it), or, where the project folder still holds it,
// the error of its replaced cache.
export_::FolderCheck folder_check(const AppState& state, const std::string& id, ExportFolders folders) {
  return [state, id, folders]() -> std::optional<AppError> {
    if (folders.unchanged()) return std::nullopt;
    auto held =
        state->with_project(id, [](ProjectStore&) -> tvrl_base::Result<void, AppError> { return {}; });
    if (!held) return std::move(held).error();
    return export_::io_error({"the project's cache folder was moved or replaced: " +
                                  tvrl_base::sanitize_utf8((folders.root / "cache").native()),
                              0});
  };
}

}  // namespace

ExportGuard::~ExportGuard() { shared_->exports.remove(project_id_, flag_); }

bool begin_commit(Shared& shared, const ExportFlag& flag) { return shared.exports.begin_commit(flag); }

tvrl_base::Result<export_::ExportResult, AppError> export_render(
    AppHandle& app, const AppState& state, std::string_view project_id, const std::string& output_path,
    const std::optional<std::string>& template_id, const ExportSeams& seams) {
  const std::string id(project_id);
  ExportFlag flag = state->exports.insert(id);
  if (!flag) return err(AppError::make("E507", "error.export.in_progress", id));
  const ExportGuard guard(state.shared(), id, flag);
  // The project's close raises the same flag and waits for this job.
  const auto ticket = state->project_jobs.start(id, flag);
  if (!ticket) return err(project_not_found(id));
  // The job's events, none of which goes out once the project's close has stopped it.
  ProjectJobs::JobEvents events(app, *ticket);
  // An export that could not finish ends before any work.
  auto root = state->with_project(
      id, [](ProjectStore& store) -> tvrl_base::Result<fs::path, AppError> { return store.root(); });
  if (!root) return err(std::move(root).error());
  if (auto refused = export_::check_target(*root, output_path, export_::project_outside_record(id))) {
    return err(std::move(*refused));
  }
  const export_::CancelCheck cancel = [flag] { return flag->load(std::memory_order_relaxed); };
  // Decided under the flag map's lock, so a cancel answered true always wins.
  const export_::CommitCheck commit = [shared = state.shared(), flag] { return begin_commit(*shared, flag); };

  auto deck = state->with_project(id, [](ProjectStore& store) { return store.deck(); });
  if (!deck) return err(std::move(deck).error());

  std::vector<ir::SynthesisInput> inputs;
  Lang lang = Lang::Zh;
  std::optional<AppError> failed;
  const bool open = state->with_workspace(id, [&](workspace::Workspace& ws) {
    lang = ws.active;
    const ir::Project& doc = ws.active_variant().project;
    for (const auto& slide : deck->slides) {
      if (slide.hidden) continue;
      auto input = doc.synthesis_input(slide.slide);
      if (!input) {
        failed = std::move(input).error();
        return;
      }
      inputs.push_back(std::move(*input));
    }
  });
  if (!open) return err(project_not_found(id));
  if (failed) return err(std::move(*failed));
  if (inputs.empty()) return err(AppError::make("E501", "error.export.no_slides"));

  // The slot first, so that the snapshot is taken just before the voicing.
  auto slot = tavrel::translate::model_guard_within(tavrel::synthesize::kModelWait, cancel);
  if (!slot && cancel()) return err(AppError::make("E505", "error.export.cancelled"));
  if (!slot) return err(AppError::make("E404", "error.tts.busy", "model slot"));
  // What the export starts from, read under the lock; the long work runs on a snapshot.
  struct Start {
    ProjectStore store;
    std::string template_id;
    ExportFolders folders;
  };
  auto started = state->with_project(id, [&](ProjectStore& store) -> tvrl_base::Result<Start, AppError> {
    if (auto pinned = tavrel::voice::pin_deck_voice(store, lang); !pinned)
      return err(std::move(pinned).error());
    std::string chosen = template_id ? *template_id : store.meta().settings.template_default;
    // Real folders where links stood, before their identities are taken.
    for (const char* inside : {"cache", "cache/render_frames"}) {
      if (auto made = tvrl_base::make_folders_within(store.root(), inside); !made) {
        return err(export_::io_error(made.error()));
      }
    }
    return Start{store.detached(), std::move(chosen), ExportFolders::of(store.root())};
  });
  if (!started) return err(std::move(started).error());
  if (cancel()) return err(AppError::make("E505", "error.export.cancelled"));

  const export_::FolderCheck folder = folder_check(state, id, started->folders);
  // An export that will capture starts its first browser while the slides are voiced; unused, it
  // stops with the job. Any other starts one only once its render finds frames to capture.
  tvrl_renderd::pipeline::LaunchBrowser first_browser;
  if (!seams.render && export_::expects_capture(started->store, inputs, lang)) {
    const auto chrome = seams.locate ? seams.locate(tavrel::sidecars::Helper::Chrome)
                                     : tavrel::sidecars::locate(tavrel::sidecars::Helper::Chrome);
    if (chrome) {
      first_browser = seams.start_browser ? seams.start_browser(*chrome)
                                          : tvrl_renderd::pipeline::early_chrome_browser(*chrome);
    }
  }
  auto prepared = export_::prepare_project(events, started->store, inputs, lang, output_path,
                                           started->template_id, cancel, std::move(*slot), folder);
  slot.reset();
  if (!prepared) return err(std::move(prepared).error());
  return export_::run_prepared(events, std::move(*prepared), cancel, seams.locate, seams.render, commit,
                               folder, first_browser);
}

}  // namespace tavrel::commands
