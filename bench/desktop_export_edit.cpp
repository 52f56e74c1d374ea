// The export edit loop through the application's export job: a project
// imported from an office-made deck (the office converter and PDFium), every
// join with the binder's default transition, voiced by the speech stand-in
// models and rendered with Chromium and ffmpeg; the capture's first browser
// starts while the slides are voiced when the export expects to capture, as
// the export command does it.
// - BM_EditAgainstFull/<slides>: the full export, then one slide's words
//   changed and exported again: ratio = edit / full (goals: at most 0.2 on 10
//   slides, 0.1 on 30); first_frame_ratio = the edit's time from its start to
//   its first captured frame against a bare start of the full browser
//   (`chromium --headless=new`) to its first screenshot of a one-image page
//   (the median of three; goal at most 1.2); capture_ratio = the edit's
//   capture (its first "capturing" event to its first "encoding" event)
//   against its screenshots' bare cost, screenshots x one bare screenshot /
//   browsers (bare_shot_s: the median of 20 screenshots of the one-image page
//   moved by a pixel before each, in the browser the capture uses; goal at
//   most 1.3); floor_ratio = the full export's wall time against its CPU
//   floor, the CPU-seconds of this process and every process below it
//   divided by the cores it may use (goal at most 1.1). The edit's parts:
//   voiced_s (to its last voicing event), render_s (to the "rendering" event
//   that starts the render), capture_s (to the first "capturing" event),
//   first_frame_s, captured_s (to the first "encoding" event: the capture is
//   over), joining_s (to the first "joining" event: every piece is encoded),
//   screenshots and copies (the frames it shot and the frames it copied from
//   an equal one before), edit_workers (browsers) and edit_shots_1,
//   edit_shots_2, ... (the screenshots of each browser started, in the order
//   they started); the full export's full_voiced_s, full_capture_s,
//   full_first_frame_s, full_captured_s, full_joining_s and full_shots_1,
//   ... the same way. The browser is the one the application
//   finds (TVRL_CHROME, else Chromium's headless shell, else chromium).
// - BM_EncoderRepeatedFrames: the piece encoder's CPU per frame, as the
//   export runs it (ffmpeg::PieceFeed: the JPEGs decoded in this process and
//   the ffmpeg child), on one 4:2:0 JPEG repeated against JPEGs of a camera
//   moving over a slide; the CPU is this process's and its children's, with
//   nothing else running (goal: a repeated frame at most 0.5 of a changed
//   one).
// TVRL_BENCH_SLIDES caps the decks' slides (the smoke entry uses 3).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sched.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "tvrl_base/fs.hpp"
#include "tvrl_base/hash.hpp"
#include "tvrl_base/json.hpp"
#include "tvrl_base/process.hpp"
#include "tvrl_host/sidecars.hpp"
#include "tvrl_ir/project.hpp"
#include "tvrl_renderd/capture.hpp"
#include "tvrl_renderd/cdp.hpp"
#include "tvrl_renderd/chrome.hpp"
#include "tvrl_renderd/ffmpeg.hpp"
#include "tvrl_renderd/leftovers.hpp"
#include "tvrl_renderd/piece_feed.hpp"
#include "tvrl_renderd/progress.hpp"

#include "jobs/export.hpp"
#include "render_decks.hpp"
#include "support/e2e.hpp"
#include "support/voice_fixture.hpp"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using tavrel::export_::Lang;

// The full browser of the bare start; the capture's browser is the application's.
const fs::path kChromium = "/usr/bin/chromium";
const fs::path kFfmpeg = "/usr/bin/ffmpeg";

// The browser the application's export finds.
fs::path capture_browser() {
  return tavrel::sidecars::locate(tavrel::sidecars::Helper::Chrome).value_or(kChromium);
}

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

std::size_t slide_cap(std::size_t wanted) {
  const char* s = std::getenv("TVRL_BENCH_SLIDES");
  const int cap = s != nullptr ? std::atoi(s) : 0;
  return cap >= 2 ? std::min<std::size_t>(wanted, static_cast<std::size_t>(cap)) : wanted;
}

unsigned cores() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof set, &set) != 0) return std::max(1u, std::thread::hardware_concurrency());
  return static_cast<unsigned>(std::max(1, CPU_COUNT(&set)));
}

// This process's CPU seconds and those of every ended process below it. The
// benchmark is the subreaper of its tree, so the orphans of a killed browser
// are reaped here and counted too.
double tree_cpu() {
  while (::waitpid(-1, nullptr, WNOHANG) > 0) {
  }
  const auto sum = [](int who) {
    rusage u{};
    ::getrusage(who, &u);
    return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
           static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
  };
  return sum(RUSAGE_SELF) + sum(RUSAGE_CHILDREN);
}

// The export's events with the time each arrived.
class TimedEvents final : public tavrel::AppHandle {
 public:
  explicit TimedEvents(Clock::time_point start) : start_(start) {}
  void emit(std::string_view name, const tvrl_base::json::Json& payload) override {
    if (name != "export:progress") return;
    const std::string stage = payload.value("stage", "");
    const std::string step = payload.value("step", "");
    const double at = seconds(Clock::now() - start_);
    std::lock_guard<std::mutex> lock(mu_);
    if (step == "voicing") voiced_ = at;
    if (stage == "rendering" && step.empty() && !render_) render_ = at;
    if (step == "capturing" && !capture_) capture_ = at;
    if (step == "encoding" && !encode_) encode_ = at;
    if (step == "joining" && !join_) join_ = at;
  }
  double voiced() const { return voiced_; }
  double render() const { return render_.value_or(0); }
  double capture() const { return capture_.value_or(0); }
  double encode() const { return encode_.value_or(0); }
  double join() const { return join_.value_or(0); }

 private:
  Clock::time_point start_;
  std::mutex mu_;
  double voiced_ = 0;
  std::optional<double> render_;
  std::optional<double> capture_;
  std::optional<double> encode_;
  std::optional<double> join_;
};

// The time the first frame file appears in the work folder, polled every 5 ms.
class FirstFrame {
 public:
  FirstFrame(fs::path work, Clock::time_point start)
      : thread_([this, work = std::move(work), start] {
          while (!over_.load()) {
            std::error_code ec;
            for (fs::directory_iterator it(work, ec), end; !ec && it != end; it.increment(ec)) {
              const std::string name = it->path().filename().native();
              if (name.rfind("frame_", 0) == 0 && name.size() > 4 && name.substr(name.size() - 4) == ".jpg") {
                at_ = seconds(Clock::now() - start);
                return;
              }
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
          }
        }) {}
  ~FirstFrame() { stop(); }
  double stop() {
    over_ = true;
    if (thread_.joinable()) thread_.join();
    return at_;
  }

 private:
  std::atomic<bool> over_{false};
  double at_ = 0;
  std::thread thread_;
};

// The screenshots each browser of a capture took, in the order the browsers started.
struct BrowserShots {
  std::mutex mu;
  std::vector<std::uint32_t> by_browser;
};

// A browser counting its screenshots into `shots`.
class CountedBrowser final : public tvrl_renderd::pipeline::Browser {
 public:
  template <class T>
  using Result = tvrl_base::Result<T, tvrl_renderd::error::RenderError>;
  CountedBrowser(std::unique_ptr<tvrl_renderd::pipeline::Browser> inner, std::shared_ptr<BrowserShots> shots)
      : inner_(std::move(inner)), shots_(std::move(shots)) {
    std::lock_guard<std::mutex> lock(shots_->mu);
    index_ = shots_->by_browser.size();
    shots_->by_browser.push_back(0);
  }
  Result<void> open(const std::string& url) override { return inner_->open(url); }
  Result<std::string> render_at(std::uint32_t ms) override { return inner_->render_at(ms); }
  Result<std::vector<std::string>> render_keys(const std::vector<std::uint32_t>& ms) override {
    return inner_->render_keys(ms);
  }
  Result<std::string> capture_jpeg(std::uint8_t quality) override {
    auto jpeg = inner_->capture_jpeg(quality);
    if (jpeg) {
      std::lock_guard<std::mutex> lock(shots_->mu);
      ++shots_->by_browser[index_];
    }
    return jpeg;
  }
  std::vector<std::string> requested_urls() const override { return inner_->requested_urls(); }
  std::string log_tail() const override { return inner_->log_tail(); }
  void interrupt() override { inner_->interrupt(); }

 private:
  std::unique_ptr<tvrl_renderd::pipeline::Browser> inner_;
  std::shared_ptr<BrowserShots> shots_;
  std::size_t index_ = 0;
};

// The capture's browsers as the export command starts them: the first one
// before the voicing when the export expects to capture, each counting its
// screenshots into `shots`.
tvrl_renderd::pipeline::LaunchBrowser export_browsers(const tvrl_project::store::ProjectStore& store,
                                                      const std::vector<tavrel::ir::SynthesisInput>& inputs,
                                                      std::shared_ptr<BrowserShots> shots) {
  const tvrl_renderd::pipeline::LaunchBrowser inner =
      tavrel::export_::expects_capture(store, inputs, Lang::En)
          ? tvrl_renderd::pipeline::early_chrome_browser(capture_browser())
          : tvrl_renderd::pipeline::chrome_browser();
  return [inner, shots = std::move(shots)](const fs::path& exe)
             -> tvrl_base::Result<std::unique_ptr<tvrl_renderd::pipeline::Browser>,
                                  tvrl_renderd::error::RenderError> {
    auto browser = inner(exe);
    if (!browser) return tvrl_base::err(std::move(browser).error());
    return std::unique_ptr<tvrl_renderd::pipeline::Browser>(
        std::make_unique<CountedBrowser>(std::move(*browser), shots));
  };
}

struct Project {
  std::unique_ptr<tvrl_base::TempDir> dir;  // none for a project another process made
  fs::path base;                            // the deck, the project folder and the video
  std::optional<tvrl_project::store::ProjectStore> store;
  std::vector<tvrl_binder::bind::SlideGeometry> geometry;
  std::string error;
};

std::string sentence(std::size_t n, int version) {
  return "Slide " + std::to_string(n) + " shows how revenue grew in every region while costs fell" +
         (version == 0 ? ", and the teams kept every promise they made this quarter. "
                       : ", although the second half brought new hires and a larger travel budget. ");
}

std::string story(std::size_t slides, std::size_t edited) {
  std::string out;
  for (std::size_t n = 1; n <= slides; ++n) {
    out += "---\nslide: " + std::to_string(n) + "\ntitle: Slide " + std::to_string(n) +
           "\nvoice_style: warm\nlang: en\n---\n" + sentence(n, n == edited ? 1 : 0) + "\n\n";
  }
  return out;
}

Project make_project(std::size_t slides) {
  Project out;
  auto dir = tvrl_base::TempDir::create("bench-export-edit-");
  if (!dir) {
    out.error = dir.error().message;
    return out;
  }
  out.dir = std::make_unique<tvrl_base::TempDir>(std::move(dir).value());
  out.base = out.dir->path();
  const fs::path base = out.base;
  std::vector<render_decks::Slide> texts;
  std::vector<render_decks::Block> blocks;
  for (std::size_t i = 0; i < slides; ++i) {
    texts.push_back({"Quarter " + std::to_string(i + 1) + ": results by region",
                     "Revenue grew in every region; margins held at " + std::to_string(20 + i) + "%"});
    blocks.push_back({i, 0.1, 0.7, 0.35, 0.2, i % 2 == 0 ? "#2a6f97" : "#c8553d"});
  }
  if (const std::string made =
          render_decks::make_pptx(base, {{"Deck", render_decks::fodp(25.4, 14.2875, texts, blocks)}});
      !made.empty()) {
    out.error = made;
    return out;
  }
  auto store = tvrl_project::store::ProjectStore::create(base / "Deck.pptx", base / "out");
  if (!store) {
    out.error = store.error().display();
    return out;
  }
  if (!store->transition(tvrl_project::state::ProjectState::Importing)) {
    out.error = "cannot start the import";
    return out;
  }
  auto stage1 =
      store->import_stage1(render_decks::soffice(), tavrel::testing::pdfium_library(), std::nullopt);
  if (!stage1) {
    out.error = stage1.error().display();
    return out;
  }
  auto geometry = store->binder_geometry();
  if (!geometry) {
    out.error = geometry.error().display();
    return out;
  }
  out.geometry = *geometry;
  out.store.emplace(std::move(*store));
  return out;
}

struct Run {
  double seconds = 0;
  double cpu = 0;
  double voiced = 0;
  double render = 0;
  double capture = 0;
  double first_frame = 0;
  double encode = 0;
  double join = 0;
  unsigned workers = 0;
  std::uint32_t frames = 0;
  std::uint32_t screenshots = 0;
  std::uint32_t copies = 0;
  std::vector<std::uint32_t> browser_shots;  // by browser, in the order they started
  std::string error;
};

// One export of the story through the export job, the capture's first browser
// started before the voicing when the export expects to capture.
Run export_once(Project& p, std::size_t slides, std::size_t edited) {
  Run out;
  const tavrel::ir::Project doc(p.store->meta().project_id, "Deck", story(slides, edited), p.geometry, {},
                        "data_focus_v1");
  std::vector<tavrel::ir::SynthesisInput> inputs;
  for (std::size_t n = 1; n <= slides; ++n) {
    auto in = doc.synthesis_input(static_cast<std::uint32_t>(n));
    if (!in) {
      out.error = in.error().text();
      return out;
    }
    inputs.push_back(std::move(*in));
  }
  const fs::path work = p.store->root() / "cache" / "render_frames";
  const double cpu_before = tree_cpu();
  const auto start = Clock::now();
  TimedEvents events(start);
  FirstFrame first(work, start);
  const auto shots = std::make_shared<BrowserShots>();
  const tvrl_renderd::pipeline::LaunchBrowser launch = export_browsers(*p.store, inputs, shots);
  auto prepared = tavrel::export_::prepare_project(events, *p.store, inputs, Lang::En, p.base / "video.mp4",
                                                   "data_focus_v1", {});
  if (!prepared) {
    out.error = prepared.error().text();
    return out;
  }
  auto result = tavrel::export_::run_prepared(events, std::move(*prepared), {}, {}, {}, {}, {}, launch);
  out.seconds = seconds(Clock::now() - start);
  out.first_frame = first.stop();
  (void)tvrl_renderd::pipeline::wait_for_removals(std::chrono::minutes(10));
  out.cpu = tree_cpu() - cpu_before;
  if (!result) {
    out.error = result.error().text();
    return out;
  }
  out.voiced = events.voiced();
  out.render = events.render();
  out.capture = events.capture();
  out.encode = events.encode();
  out.join = events.join();
  out.workers = result->workers;
  out.frames = result->frames;
  out.screenshots = result->captured;
  out.copies = result->reused;
  std::lock_guard<std::mutex> lock(shots->mu);
  out.browser_shots = shots->by_browser;
  return out;
}

double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// A page showing one slide image, ready once it is decoded.
std::string one_image_page(const std::string& png) {
  return "data:text/html,<body style='margin:0;overflow:hidden'><img id=i style='display:block' "
         "onload='window.__ready=true' src='data:image/png;base64," +
         tvrl_base::base64_encode(png) + "'></body>";
}

// A browser started, to its first screenshot of the page: the seconds, or 0 when it failed.
double first_screenshot(const fs::path& chrome, const std::string& page) {
  const auto start = Clock::now();
  auto browser = tvrl_renderd::chrome::Chrome::launch(chrome);
  if (!browser) return 0;
  auto client = tvrl_renderd::cdp::Cdp::connect(browser->take_pipe());
  if (!client || !client->navigate(page)) return 0;
  if (!client->capture_jpeg(95)) return 0;
  return seconds(Clock::now() - start);
}

// The median of 20 screenshots of the page, each after the image moved by a
// pixel (so that each one is painted anew), in a browser already up.
double one_screenshot(const fs::path& chrome, const std::string& page) {
  auto browser = tvrl_renderd::chrome::Chrome::launch(chrome);
  if (!browser) return 0;
  auto client = tvrl_renderd::cdp::Cdp::connect(browser->take_pipe());
  if (!client || !client->navigate(page) || !client->capture_jpeg(95)) return 0;
  std::vector<double> took;
  for (int i = 1; i <= 20; ++i) {
    const auto start = Clock::now();
    const std::string move =
        "document.getElementById('i').style.transform='translateX(" + std::to_string(i % 2) + "px)'";
    if (!client->evaluate_with(move, false) || !client->capture_jpeg(95)) return 0;
    took.push_back(seconds(Clock::now() - start));
  }
  return median(std::move(took));
}

void BM_EditAgainstFull(benchmark::State& state) {
  ::prctl(PR_SET_CHILD_SUBREAPER, 1);
  tavrel::synthesize::testing::SpeechEnv speech;
  const std::size_t slides = slide_cap(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) {
    Project p = make_project(slides);
    if (!p.error.empty()) return state.SkipWithError(p.error.c_str());
    const Run full = export_once(p, slides, 0);
    if (!full.error.empty()) return state.SkipWithError(full.error.c_str());
    const std::size_t edited = slides / 2 + 1;
    const Run edit = export_once(p, slides, edited);
    if (!edit.error.empty()) return state.SkipWithError(edit.error.c_str());
    const auto png = tvrl_base::read_file(p.store->root() / "source" / "slides_png" / "slide_001.png");
    if (!png) return state.SkipWithError("cannot read a slide image");
    const std::string page = one_image_page(*png);
    std::vector<double> starts;
    for (int i = 0; i < 3; ++i) starts.push_back(first_screenshot(kChromium, page));
    const double bare = median(starts);
    const double shot = one_screenshot(capture_browser(), page);
    if (bare <= 0 || shot <= 0) return state.SkipWithError("a bare browser did not take its screenshot");
    const double capture = edit.encode - edit.capture;
    const double shots_cost = edit.screenshots * shot / std::max(1u, edit.workers);
    const unsigned n = cores();
    state.counters["slides"] = static_cast<double>(slides);
    state.counters["frames"] = full.frames;
    state.counters["full_s"] = full.seconds;
    state.counters["edit_s"] = edit.seconds;
    state.counters["ratio"] = edit.seconds / full.seconds;
    state.counters["screenshots"] = edit.screenshots;
    state.counters["copies"] = edit.copies;
    state.counters["full_screenshots"] = full.screenshots;
    state.counters["full_copies"] = full.copies;
    state.counters["voiced_s"] = edit.voiced;
    state.counters["render_s"] = edit.render;
    state.counters["capture_s"] = edit.capture;
    state.counters["first_frame_s"] = edit.first_frame;
    state.counters["captured_s"] = edit.encode;
    state.counters["joining_s"] = edit.join;
    state.counters["edit_workers"] = edit.workers;
    state.counters["full_workers"] = full.workers;
    state.counters["full_voiced_s"] = full.voiced;
    state.counters["full_capture_s"] = full.capture;
    state.counters["full_first_frame_s"] = full.first_frame;
    state.counters["full_captured_s"] = full.encode;
    state.counters["full_joining_s"] = full.join;
    state.counters["bare_first_shot_s"] = bare;
    state.counters["first_frame_ratio"] = edit.first_frame / bare;
    state.counters["bare_shot_s"] = shot;
    state.counters["edit_capture_s"] = capture;
    state.counters["capture_ratio"] = shots_cost > 0 ? capture / shots_cost : 0;
    for (std::size_t b = 0; b < edit.browser_shots.size(); ++b) {
      state.counters["edit_shots_" + std::to_string(b + 1)] = edit.browser_shots[b];
    }
    for (std::size_t b = 0; b < full.browser_shots.size(); ++b) {
      state.counters["full_shots_" + std::to_string(b + 1)] = full.browser_shots[b];
    }
    state.counters["cores"] = n;
    state.counters["full_cpu_s"] = full.cpu;
    state.counters["floor_ratio"] = full.cpu > 0 ? full.seconds / (full.cpu / n) : 0;
  }
}
BENCHMARK(BM_EditAgainstFull)->Arg(10)->Arg(30)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

// ---- The encoder on repeated frames ----

bool run_ffmpeg(const std::vector<std::string>& args) {
  tvrl_base::Command cmd;
  cmd.program = kFfmpeg;
  cmd.args = args;
  auto run = tvrl_base::run(cmd, tvrl_base::RunOptions{std::chrono::minutes(10)});
  return run && run->status.success();
}

// The piece encoder's CPU seconds for the frames in order: the feed's decode
// and writes in this thread, its pipe readers and the ffmpeg child.
std::optional<double> encode_cpu(const std::vector<std::string>& frames, const fs::path& out) {
  const double before = tree_cpu();
  {
    tvrl_renderd::ffmpeg::PieceFeed encoder(30, out, kFfmpeg);
    for (const std::string& f : frames) {
      if (!encoder.add(f, out)) return std::nullopt;
    }
    if (!encoder.finish()) return std::nullopt;
  }
  return tree_cpu() - before;
}

void BM_EncoderRepeatedFrames(benchmark::State& state) {
  constexpr int kFrames = 90;
  for (auto _ : state) {
    auto dir = tvrl_base::TempDir::create("bench-encoder-repeat-");
    if (!dir) return state.SkipWithError(dir.error().message.c_str());
    const fs::path base = dir->path();
    // A slide-like picture, and a camera moving slowly over it, as capture JPEGs
    // (4:2:0, as the browser's).
    if (!run_ffmpeg({"-y", "-loglevel", "error", "-f", "lavfi", "-i",
                     "smptehdbars=s=1920x1080,drawgrid=w=96:h=54:t=2:c=white@0.5", "-frames:v", "1",
                     (base / "slide.png").native()}) ||
        !run_ffmpeg({"-y", "-loglevel", "error", "-loop", "1", "-i", (base / "slide.png").native(), "-vf",
                     "zoompan=z='1+0.003*on':x='iw/2-(iw/zoom/2)':y='ih/2-(ih/zoom/2)':d=" +
                         std::to_string(kFrames) + ":s=1920x1080:fps=30",
                     "-frames:v", std::to_string(kFrames), "-pix_fmt", "yuvj420p", "-q:v", "2",
                     (base / "moving_%03d.jpg").native()})) {
      return state.SkipWithError("cannot make the frames");
    }
    std::vector<std::string> moving;
    for (int i = 1; i <= kFrames; ++i) {
      char name[32];
      std::snprintf(name, sizeof name, "moving_%03d.jpg", i);
      auto bytes = tvrl_base::read_file(base / name);
      if (!bytes) return state.SkipWithError("cannot read a frame");
      moving.push_back(std::move(*bytes));
    }
    const std::vector<std::string> repeated(kFrames, moving.front());
    // The encoder probe runs once per process, outside the measures.
    if (!tvrl_renderd::ffmpeg::select_encoder(kFfmpeg)) return state.SkipWithError("no encoder");
    const auto changed_cpu = encode_cpu(moving, base / "moving.mp4");
    const auto repeated_cpu = encode_cpu(repeated, base / "repeated.mp4");
    if (!changed_cpu || !repeated_cpu) return state.SkipWithError("an encode failed");
    state.counters["changed_cpu_ms_per_frame"] = *changed_cpu * 1000 / kFrames;
    state.counters["repeated_cpu_ms_per_frame"] = *repeated_cpu * 1000 / kFrames;
    state.counters["ratio"] = *changed_cpu > 0 ? *repeated_cpu / *changed_cpu : 0;
  }
}
BENCHMARK(BM_EncoderRepeatedFrames)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

// ---- The time left against the time really left ----
// BM_TimeLeftAgainstTruth/<slides>/<busy loops>/<cores>: a full export of the
// deck and then an edit's (one slide's words changed), this process and
// everything it starts pinned to that many cores (all it may use when fewer;
// counter cores), that many busy loops of this process pinned beside them
// (threads at its own priority). The full export's estimate starts from
// default costs, as the first export of the application on a new machine
// does (each case has a data folder of its own: XDG_DATA_HOME), the edit's
// from the paces the full export measured. For each export, of the step
// events past a quarter of its time: full_low/full_high and
// edit_low/edit_high, the least and greatest ratio of the time left told to
// the time really left (the last event's time less the event's) while a
// tenth of the export or more is left; full_end_off/edit_end_off, the
// farthest told from really left in the last tenth, as a share of the
// export; full_untold and edit_untold, the events with no time told (goals:
// ratios within 0.67-1.5, end_off at most 0.1, untold 0); full_shots/
// full_copies and edit_shots/edit_copies, the screenshots and copies each
// captured. TVRL_BENCH_TRACE_DIR set: each export's reports to its estimate
// are written there as a trace (progress.hpp),
// <full|edit><slides>-<idle|busyN>[-coresC].jsonl (cores only when not 4).
// BM_TimeLeftOutranked/<slides>/<busy loops>: the same on 4 cores beside busy
// loops that outrank the application: processes in a session of their own
// (so an autogroup of their own: the kernel shares the cores between
// sessions first) whose autogroup has nice -5 against this one's 0;
// traces <full|edit><slides>-outrankedN.
// BM_TimeLeftAfterStart/<slides>: the full export in this process, then the
// edit by a fresh process of this program that shares its data folder, as
// the first export after the application starts: its estimate starts from
// the paces the full export kept there; on 4 idle cores, traces
// <full|edit><slides>-fresh.

// Every thread of this process, as /proc/self/task lists them.
std::vector<pid_t> own_threads() {
  std::vector<pid_t> out;
  std::error_code ec;
  for (fs::directory_iterator it("/proc/self/task", ec), end; !ec && it != end; it.increment(ec)) {
    out.push_back(static_cast<pid_t>(std::atoi(it->path().filename().c_str())));
  }
  return out;
}

// Pins every thread of this process (the one that starts children among them)
// to the last `n` cores it may use (all of them when it may use fewer) and
// runs busy loops there; threads and processes started later inherit the
// pinning.
class PinnedLoad {
 public:
  PinnedLoad(unsigned n, unsigned loops) {
    cpu_set_t allowed;
    CPU_ZERO(&allowed);
    if (::sched_getaffinity(0, sizeof allowed, &allowed) != 0) return;
    CPU_ZERO(&picked_);
    unsigned count = 0;
    for (int cpu = CPU_SETSIZE - 1; cpu >= 0 && count < n; --cpu) {
      if (!CPU_ISSET(cpu, &allowed)) continue;
      CPU_SET(cpu, &picked_);
      ++count;
    }
    if (count == 0) return;
    cores_ = count;
    old_ = allowed;
    for (pid_t tid : own_threads()) {
      if (::sched_setaffinity(tid, sizeof picked_, &picked_) != 0) return;
    }
    pinned_ = true;
    for (unsigned i = 0; i < loops; ++i) {
      loops_.emplace_back([this] {
        std::uint64_t x = 0;
        while (!stop_.load(std::memory_order_relaxed)) x = x * 6364136223846793005ULL + 1;
        sink_.fetch_add(x, std::memory_order_relaxed);
      });
    }
  }
  PinnedLoad(const PinnedLoad&) = delete;
  PinnedLoad& operator=(const PinnedLoad&) = delete;
  ~PinnedLoad() {
    stop_ = true;
    for (auto& t : loops_) t.join();
    for (pid_t tid : own_threads()) ::sched_setaffinity(tid, sizeof old_, &old_);
  }
  bool pinned() const { return pinned_; }
  unsigned cores() const { return cores_; }
  const cpu_set_t& picked() const { return picked_; }

 private:
  std::atomic<bool> stop_{false};
  std::atomic<std::uint64_t> sink_{0};
  std::vector<std::thread> loops_;
  cpu_set_t picked_{};
  cpu_set_t old_{};
  bool pinned_ = false;
  unsigned cores_ = 0;
};

// Busy loops that outrank this process on the given cores: one process, the
// leader of a session of its own (an autogroup of its own) with that
// autogroup's nice set to `nice`, and its loops forked from it. Killed with
// their session when the object dies.
class OutrankingLoad {
 public:
  OutrankingLoad(const cpu_set_t& cores, unsigned loops, int nice) {
    const std::string level = std::to_string(nice);
    leader_ = ::fork();
    if (leader_ != 0) return;
    // The child of a threaded process: system calls only.
    ::setsid();
    const int fd = ::open("/proc/self/autogroup", O_WRONLY | O_CLOEXEC);
    const bool set = fd >= 0 && ::write(fd, level.data(), level.size()) == static_cast<ssize_t>(level.size());
    if (fd >= 0) ::close(fd);
    if (!set || ::setpriority(PRIO_PROCESS, 0, nice) != 0 ||
        ::sched_setaffinity(0, sizeof cores, &cores) != 0) {
      ::_exit(1);
    }
    for (unsigned i = 1; i < loops; ++i) {
      if (::fork() == 0) break;
    }
    volatile std::uint64_t x = 0;
    for (;;) x = x * 6364136223846793005ULL + 1;
  }
  OutrankingLoad(const OutrankingLoad&) = delete;
  OutrankingLoad& operator=(const OutrankingLoad&) = delete;
  ~OutrankingLoad() {
    if (leader_ <= 0) return;
    ::kill(-leader_, SIGKILL);
    // The leader, then its loops, which this process (their subreaper) inherits as it dies.
    while (::waitpid(-leader_, nullptr, 0) > 0) {
    }
  }
  // Whether the loops run at their priority (the leader did not give up).
  bool running() const {
    if (leader_ <= 0) return false;
    int status = 0;
    return ::waitpid(leader_, &status, WNOHANG) == 0;
  }

 private:
  pid_t leader_ = -1;
};

// A data folder of the case's own (XDG_DATA_HOME), for this process and its children.
struct DataFolder {
  std::optional<tvrl_base::TempDir> dir;
  std::optional<tavrel::sidecars::testing::ScopedEnv> env;
  DataFolder() {
    auto made = tvrl_base::TempDir::create("bench-export-data-");
    if (!made) return;
    dir.emplace(std::move(made).value());
    env.emplace("XDG_DATA_HOME", dir->path().string());
  }
  bool ok() const { return dir.has_value(); }
};

// The step events of an export: when each came (elapsed_ms) and the time left it told.
class StepEvents final : public tavrel::AppHandle {
 public:
  struct Told {
    std::uint64_t at_ms = 0;
    std::optional<std::uint64_t> left_ms;
    std::string step;
    std::uint64_t done = 0;
    std::uint64_t total = 0;
  };
  void emit(std::string_view name, const tvrl_base::json::Json& payload) override {
    if (name != "export:progress" || !payload.contains("step")) return;
    Told t;
    t.at_ms = payload.value("elapsed_ms", std::uint64_t{0});
    if (payload["remaining_ms"].is_number_unsigned()) {
      t.left_ms = payload["remaining_ms"].get<std::uint64_t>();
    }
    t.step = payload.value("step", "");
    t.done = payload.value("done", std::uint64_t{0});
    t.total = payload.value("total", std::uint64_t{0});
    std::lock_guard<std::mutex> lock(mu_);
    told_.push_back(std::move(t));
  }
  std::vector<Told> told() {
    std::lock_guard<std::mutex> lock(mu_);
    return told_;
  }

 private:
  std::mutex mu_;
  std::vector<Told> told_;
};

struct Recorded {
  std::vector<StepEvents::Told> told;
  std::vector<tvrl_renderd::progress::Report> trace;
  std::uint32_t shots = 0;
  std::uint32_t copies = 0;
  std::string error;
};

// duration_frames of a slide's timeline file; none when it cannot be read.
std::optional<std::uint64_t> timeline_frames(const fs::path& timeline) {
  auto text = tvrl_base::read_file(timeline);
  if (!text) return std::nullopt;
  auto doc = tvrl_base::json::parse(*text);
  if (!doc) return std::nullopt;
  const auto it = doc->value.find("duration_frames");
  if (it == doc->value.end() || !it->is_number_unsigned()) return std::nullopt;
  return it->get<std::uint64_t>();
}

// One export of the story through the export job, recording its step events and
// the reports its estimate takes (the voicing's from its events and the slides'
// timelines, as the estimate is made by the preparation).
Recorded recorded_export(Project& p, std::size_t slides, std::size_t edited) {
  Recorded out;
  const tavrel::ir::Project doc(p.store->meta().project_id, "Deck", story(slides, edited), p.geometry, {},
                                "data_focus_v1");
  std::vector<tavrel::ir::SynthesisInput> inputs;
  for (std::size_t n = 1; n <= slides; ++n) {
    auto in = doc.synthesis_input(static_cast<std::uint32_t>(n));
    if (!in) {
      out.error = in.error().text();
      return out;
    }
    inputs.push_back(std::move(*in));
  }
  StepEvents events;
  const tvrl_renderd::pipeline::LaunchBrowser launch =
      export_browsers(*p.store, inputs, std::make_shared<BrowserShots>());
  auto prepared = tavrel::export_::prepare_project(events, *p.store, inputs, Lang::En, p.base / "video.mp4",
                                                   "data_focus_v1", {});
  if (!prepared) {
    out.error = prepared.error().text();
    return out;
  }
  std::vector<std::uint64_t> frames_after;  // the frames of slides 1..n voiced
  std::uint64_t frames = 0;
  for (std::size_t n = 1; n <= slides; ++n) {
    char name[32];
    std::snprintf(name, sizeof name, "slide_%03zu.json", n);
    const fs::path timeline = p.store->root() / "cache" / "timeline" / "en" / name;
    const auto slide_frames = timeline_frames(timeline);
    if (!slide_frames) {
      out.error = "no duration_frames in " + timeline.string();
      return out;
    }
    frames += *slide_frames;
    frames_after.push_back(frames);
  }
  for (const StepEvents::Told& t : events.told()) {
    if (t.step != "voicing" || t.done == 0 || t.done > slides) continue;
    tvrl_renderd::progress::Report r{t.at_ms, {}, frames_after[t.done - 1]};
    r.step.step = "voicing";
    r.step.done = t.done;
    r.step.total = t.total;
    out.trace.push_back(r);
  }
  std::mutex mu;
  prepared->estimate->listen_for_testing([&](const tvrl_renderd::progress::Report& r) {
    std::lock_guard<std::mutex> lock(mu);
    out.trace.push_back(r);
  });
  auto result = tavrel::export_::run_prepared(events, std::move(*prepared), {}, {}, {}, {}, {}, launch);
  (void)tvrl_renderd::pipeline::wait_for_removals(std::chrono::minutes(10));
  if (!result) {
    out.error = result.error().text();
    return out;
  }
  out.told = events.told();
  out.shots = result->captured;
  out.copies = result->reused;
  return out;
}

struct Bounds {
  double low = 0;
  double high = 0;
  double end_off = 0;
  double untold = 0;
};

// The time left told past a quarter of the export against the time really left.
Bounds bounds(const std::vector<StepEvents::Told>& told) {
  Bounds out;
  if (told.empty()) return out;
  const double end = static_cast<double>(told.back().at_ms);
  bool first = true;
  for (const StepEvents::Told& t : told) {
    const double at = static_cast<double>(t.at_ms);
    if (at < end / 4 || t.at_ms == told.back().at_ms) continue;
    if (!t.left_ms) {
      ++out.untold;
      continue;
    }
    const double left = end - at;
    const double said = static_cast<double>(*t.left_ms);
    if (left >= end / 10) {
      const double ratio = said / left;
      out.low = first ? ratio : std::min(out.low, ratio);
      out.high = first ? ratio : std::max(out.high, ratio);
      first = false;
    } else {
      out.end_off = std::max(out.end_off, std::abs(said - left) / end);
    }
  }
  return out;
}

bool write_trace(const std::string& name, const std::vector<tvrl_renderd::progress::Report>& trace) {
  const char* dir = std::getenv("TVRL_BENCH_TRACE_DIR");
  if (dir == nullptr || *dir == '\0') return true;
  std::string text;
  for (const auto& r : trace) text += tvrl_renderd::progress::trace_line(r) + "\n";
  return tvrl_base::write_file_atomic(fs::path(dir) / (name + ".jsonl"), text).ok();
}

// An export's counters, named <name>_low ... <name>_copies.
tvrl_base::json::Json counters_of(const Recorded& run) {
  const Bounds b = bounds(run.told);
  return {{"low", b.low},
          {"high", b.high},
          {"end_off", b.end_off},
          {"untold", b.untold},
          {"s", run.told.empty() ? 0 : static_cast<double>(run.told.back().at_ms) / 1000},
          {"shots", run.shots},
          {"copies", run.copies}};
}

void set_counters(benchmark::State& state, const std::string& name, const tvrl_base::json::Json& counters) {
  for (const auto& [key, value] : counters.items()) {
    if (value.is_number()) state.counters[name + "_" + key] = value.get<double>();
  }
}

// The full export from default costs and then the edit from its paces, in this process; traces
// full<suffix> and edit<suffix>.
void full_then_edit(benchmark::State& state, Project& p, std::size_t slides, const std::string& suffix) {
  tavrel::export_::forget_paces();
  const Recorded full = recorded_export(p, slides, 0);
  if (!full.error.empty()) return state.SkipWithError(full.error.c_str());
  const Recorded edit = recorded_export(p, slides, slides / 2 + 1);
  if (!edit.error.empty()) return state.SkipWithError(edit.error.c_str());
  if (!write_trace("full" + suffix, full.trace) || !write_trace("edit" + suffix, edit.trace)) {
    return state.SkipWithError("cannot write a trace");
  }
  set_counters(state, "full", counters_of(full));
  set_counters(state, "edit", counters_of(edit));
}

void BM_TimeLeftAgainstTruth(benchmark::State& state) {
  ::prctl(PR_SET_CHILD_SUBREAPER, 1);
  tavrel::synthesize::testing::SpeechEnv speech;
  const std::size_t slides = slide_cap(static_cast<std::size_t>(state.range(0)));
  const auto loops = static_cast<unsigned>(state.range(1));
  const auto cores = static_cast<unsigned>(state.range(2));
  for (auto _ : state) {
    DataFolder data;
    if (!data.ok()) return state.SkipWithError("cannot make a data folder");
    Project p = make_project(slides);
    if (!p.error.empty()) return state.SkipWithError(p.error.c_str());
    PinnedLoad load(cores, loops);
    if (!load.pinned()) return state.SkipWithError("cannot pin the export to its cores");
    const std::string suffix = std::to_string(slides) + "-" +
                               (loops == 0 ? std::string("idle") : "busy" + std::to_string(loops)) +
                               (cores == 4 ? std::string() : "-cores" + std::to_string(cores));
    full_then_edit(state, p, slides, suffix);
    state.counters["cores"] = load.cores();
  }
}
BENCHMARK(BM_TimeLeftAgainstTruth)
    ->Args({10, 0, 4})
    ->Args({10, 4, 4})
    ->Args({10, 4, 3})
    ->Args({30, 0, 4})
    ->Args({30, 4, 4})
    ->Iterations(1)
    ->Unit(benchmark::kSecond)
    ->UseRealTime();

void BM_TimeLeftOutranked(benchmark::State& state) {
  ::prctl(PR_SET_CHILD_SUBREAPER, 1);
  tavrel::synthesize::testing::SpeechEnv speech;
  const std::size_t slides = slide_cap(static_cast<std::size_t>(state.range(0)));
  const auto loops = static_cast<unsigned>(state.range(1));
  for (auto _ : state) {
    DataFolder data;
    if (!data.ok()) return state.SkipWithError("cannot make a data folder");
    Project p = make_project(slides);
    if (!p.error.empty()) return state.SkipWithError(p.error.c_str());
    PinnedLoad load(4, 0);
    if (!load.pinned()) return state.SkipWithError("cannot pin the export to its cores");
    OutrankingLoad outranking(load.picked(), loops, -5);
    if (!outranking.running()) return state.SkipWithError("cannot start loops that outrank the export");
    full_then_edit(state, p, slides, std::to_string(slides) + "-outranked" + std::to_string(loops));
    if (!outranking.running()) return state.SkipWithError("the loops ended before the exports");
    state.counters["cores"] = load.cores();
  }
}
BENCHMARK(BM_TimeLeftOutranked)->Args({10, 4})->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

// The fresh process's part of BM_TimeLeftAfterStart: the edit's export of the project the first
// process made, its counters written to a file as JSON.
void fresh_edit(benchmark::State& state, std::size_t slides, const char* base) {
  const char* result = std::getenv("TVRL_BENCH_FRESH_RESULT");
  if (result == nullptr) return state.SkipWithError("no TVRL_BENCH_FRESH_RESULT");
  Project p;
  p.base = base;
  auto store = tvrl_project::store::ProjectStore::open(p.base / "out" / "Deck.tavpro");
  if (!store) return state.SkipWithError(store.error().display().c_str());
  auto geometry = store->binder_geometry();
  if (!geometry) return state.SkipWithError(geometry.error().display().c_str());
  p.geometry = *geometry;
  p.store.emplace(std::move(*store));
  PinnedLoad load(4, 0);
  if (!load.pinned()) return state.SkipWithError("cannot pin the export to its cores");
  const Recorded edit = recorded_export(p, slides, slides / 2 + 1);
  if (!edit.error.empty()) return state.SkipWithError(edit.error.c_str());
  if (!write_trace("edit" + std::to_string(slides) + "-fresh", edit.trace)) {
    return state.SkipWithError("cannot write a trace");
  }
  if (!tvrl_base::write_file_atomic(result, tvrl_base::json::compact(counters_of(edit)))) {
    return state.SkipWithError("cannot write the counters");
  }
}

void BM_TimeLeftAfterStart(benchmark::State& state) {
  ::prctl(PR_SET_CHILD_SUBREAPER, 1);
  tavrel::synthesize::testing::SpeechEnv speech;
  const std::size_t slides = slide_cap(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) {
    if (const char* base = std::getenv("TVRL_BENCH_FRESH_BASE")) return fresh_edit(state, slides, base);
    DataFolder data;
    if (!data.ok()) return state.SkipWithError("cannot make a data folder");
    Project p = make_project(slides);
    if (!p.error.empty()) return state.SkipWithError(p.error.c_str());
    PinnedLoad load(4, 0);
    if (!load.pinned()) return state.SkipWithError("cannot pin the export to its cores");
    tavrel::export_::forget_paces();
    const Recorded full = recorded_export(p, slides, 0);
    if (!full.error.empty()) return state.SkipWithError(full.error.c_str());
    if (!write_trace("full" + std::to_string(slides) + "-fresh", full.trace)) {
      return state.SkipWithError("cannot write a trace");
    }
    // The project's lock goes with this process's store; the fresh one opens it.
    p.store.reset();
    std::error_code ec;
    tvrl_base::Command fresh;
    fresh.program = fs::read_symlink("/proc/self/exe", ec);
    if (ec) return state.SkipWithError("cannot find this program");
    const fs::path counters = p.base / "fresh.json";
    fresh.args = {"--benchmark_filter=^BM_TimeLeftAfterStart/" + std::to_string(state.range(0)) + "/"};
    fresh.env = {{"TVRL_BENCH_FRESH_BASE", p.base.string()}, {"TVRL_BENCH_FRESH_RESULT", counters.string()}};
    auto ran = tvrl_base::run(fresh, tvrl_base::RunOptions{std::chrono::minutes(10)});
    std::optional<tvrl_base::json::Json> edit;
    if (auto text = tvrl_base::read_file(counters)) {
      if (auto doc = tvrl_base::json::parse(*text); doc && doc->value.is_object()) edit = doc->value;
    }
    if (!edit) {
      const std::string why =
          "the fresh process's edit failed: " + (ran ? ran->out + ran->err : std::string());
      return state.SkipWithError(why.c_str());
    }
    set_counters(state, "full", counters_of(full));
    set_counters(state, "edit", *edit);
    state.counters["cores"] = load.cores();
  }
}
BENCHMARK(BM_TimeLeftAfterStart)->Arg(10)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace
