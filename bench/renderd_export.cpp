// Exports of real decks (made by the office converter and PDFium, as stage 1
// makes them; slides with titles, text, blocks, camera moves and subtitles):
// - BM_EditOneSlide: a 10-slide deck exported in full, then again after one
//   slide's image changed; ratio = edit / full (goal at most 0.25), with the
//   full export's tail from the last captured frame to the MP4 (goal under 3 s).
// - BM_UnchangedAgainstCopy: an unchanged re-export to another file against a
//   cp of the video.
// - BM_EncoderSetting/<n>: the frames captured for a 30-slide deck encoded one
//   piece per slide with a candidate setting and joined: SSIM against the
//   captured frames and size, against one whole-video encode with the former
//   setting (libx264 default preset, -b:v 8M); encode_fps is the pieces' rate.
// - BM_LongSoundtrackTail: the tail's parts that grow with a 10-minute export
//   (the join and the MP4's digest), with the soundtrack encoded beforehand.
// Needs soffice (TVRL_SOFFICE or PATH), PDFium (TVRL_PDFIUM or the library
// fetched by scripts/install-deps), Chromium and ffmpeg. TVRL_BENCH_SLIDE_MS
// shortens the 10-slide decks' slides.
#include <benchmark/benchmark.h>
#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "tvrl_base/fs.hpp"
#include "tvrl_base/process.hpp"
#include "tvrl_pptx/render.hpp"
#include "tvrl_renderd/capture.hpp"
#include "tvrl_renderd/ffmpeg.hpp"
#include "tvrl_renderd/leftovers.hpp"
#include "tvrl_renderd/output_file.hpp"
#include "tvrl_renderd/pipeline.hpp"

#include "../libs/pptx/tests/render_decks.hpp"

namespace {

namespace fs = std::filesystem;
using namespace tvrl_renderd;
using Clock = std::chrono::steady_clock;

const fs::path kFfmpeg = "/usr/bin/ffmpeg";

std::optional<fs::path> pdfium_location() {
  if (const char* env = std::getenv("TVRL_PDFIUM"); env != nullptr && *env != '\0') return fs::path(env);
  return fs::path(TVRL_BENCH_PDFIUM);
}

// A slide's length in the 10-slide benchmarks: TVRL_BENCH_SLIDE_MS, else 3 s.
int slide_ms() {
  const char* s = std::getenv("TVRL_BENCH_SLIDE_MS");
  return s != nullptr && std::atoi(s) >= 1000 ? std::atoi(s) : 3000;
}

double seconds_since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

// 24000 Hz mono 16-bit silence of the given length.
std::string silent_wav(std::uint32_t ms) {
  const auto le = [](std::uint32_t v, int bytes) {
    std::string out;
    for (int i = 0; i < bytes; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
    return out;
  };
  const std::uint32_t size = ms * 48;
  return "RIFF" + le(36 + size, 4) + "WAVE" + "fmt " + le(16, 4) + le(1, 2) + le(1, 2) + le(24000, 4) +
         le(48000, 4) + le(2, 2) + le(16, 2) + "data" + le(size, 4) + std::string(size, '\0');
}

std::string stem(std::size_t n) {
  char text[32];
  std::snprintf(text, sizeof text, "slide_%03zu", n);
  return text;
}

// Slide n's timeline: every other slide moves the camera onto its body and
// back; each shows one subtitle cue.
std::string timeline(std::size_t n, int ms) {
  const int frames = ms * 30 / 1000;
  const std::string hash(64, 'a');
  std::string events = "[]";
  if (n % 2 == 1) {
    events =
        R"([{"start_frame":5,"end_frame":)" + std::to_string(frames - 10) +
        R"(,"track":"camera","action_index":0,"type":"zoom_and_highlight","group":0,"resolved_from":"trigger_word"}])";
  }
  return R"({"schema_version":"1.1","slide_index":)" + std::to_string(n) + R"(,"fps":30,"duration_ms":)" +
         std::to_string(ms) + R"(,"duration_frames":)" + std::to_string(frames) +
         R"(,"lead_in_ms":0,"tail_ms":0,"audio":{"file":"cache/audio/en/)" + stem(n) +
         R"(.wav","duration_ms":)" + std::to_string(ms) +
         R"(,"timing_confidence":"high"},"speech":[],"inputs":{"story_hash":")" + hash +
         R"(","storyboard_hash":")" + hash + R"(","audio_hash":")" + hash +
         R"(","tts_engine":"kokoro","engine_version":"1","timeline_revision":3},"events":)" + events +
         R"(,"subtitles":{"enabled":true,"mode":"line","cues":[{"start_ms":0,"end_ms":)" +
         std::to_string(ms - 100) + R"(,"lines":["Slide )" + std::to_string(n) +
         R"( explains the quarter's results"]}]}})";
}

struct Deck {
  std::unique_ptr<tvrl_base::TempDir> dir;
  model::RenderJob job;
  std::vector<std::uint32_t> frames;  // per slide
  std::string error;
};

// A deck of `slides` slides, `ms` each, drawn by the office converter and
// PDFium, as a render job.
Deck make_deck(std::size_t slides, int ms) {
  Deck out;
  auto dir = tvrl_base::TempDir::create("renderd-bench-export-");
  if (!dir) {
    out.error = dir.error().message;
    return out;
  }
  out.dir = std::make_unique<tvrl_base::TempDir>(std::move(dir).value());
  const fs::path base = out.dir->path();
  std::vector<render_decks::Slide> texts;
  std::vector<render_decks::Block> blocks;
  for (std::size_t i = 0; i < slides; ++i) {
    texts.push_back({"Quarter " + std::to_string(i + 1) + ": results by region",
                     "Revenue grew in every region; margins held at " + std::to_string(20 + i) +
                         "% while costs fell. \u6536\u5165\u589E\u957F"});
    const char* colors[] = {"#1f77b4", "#ff7f0e", "#2ca02c", "#d62728"};
    for (std::size_t b = 0; b < 4; ++b) {
      const double h = 0.1 + 0.05 * static_cast<double>((i + b) % 5);
      blocks.push_back({i, 0.55 + 0.09 * static_cast<double>(b), 0.85 - h, 0.07, h, colors[b]});
    }
  }
  const fs::path fodp = base / "deck.fodp";
  if (!tvrl_base::write_file_atomic(fodp, render_decks::fodp(33.867, 19.05, texts, blocks))) {
    out.error = "cannot write the deck";
    return out;
  }
  auto pdf = tvrl_pptx::render::convert_to_pdf(render_decks::soffice(), fodp, base / "pdf", std::nullopt,
                                               std::chrono::seconds(300));
  if (!pdf) {
    out.error = pdf.error().display();
    return out;
  }
  auto pages = tvrl_pptx::render::rasterize(*pdf, base / "png", 1920, 1080, pdfium_location());
  if (!pages || pages->size() != slides) {
    out.error = pages ? "page count differs" : pages.error().display();
    return out;
  }
  model::RenderJob& job = out.job;
  job.root = base / "deck.tavpro";
  job.template_id = "data_focus_v1";
  job.lang = "en";
  for (std::size_t i = 0; i < slides; ++i) {
    const std::size_t n = i + 1;
    model::RenderSlide s;
    s.slide = static_cast<std::uint32_t>(n);
    s.png = "source/slides_png/" + stem(n) + ".png";
    s.timeline = "cache/timeline/en/" + stem(n) + ".json";
    s.audio = "cache/audio/en/" + stem(n) + ".wav";
    if (n % 2 == 1) {
      s.actions.push_back(model::RenderAction{"zoom_and_highlight",
                                              std::array<double, 4>{0.05, 0.3, 0.5, 0.4}, 1.4, "glow_amber",
                                              std::nullopt, std::nullopt, std::nullopt});
    }
    std::error_code ec;
    fs::create_directories((job.root / s.png).parent_path(), ec);
    fs::copy_file((*pages)[i].png_path, job.root / s.png, fs::copy_options::overwrite_existing, ec);
    fs::create_directories((job.root / s.timeline).parent_path(), ec);
    fs::create_directories((job.root / s.audio).parent_path(), ec);
    if (ec || !tvrl_base::write_file_atomic(job.root / s.timeline, timeline(n, ms)) ||
        !tvrl_base::write_file_atomic(job.root / s.audio, silent_wav(static_cast<std::uint32_t>(ms)))) {
      out.error = "cannot write slide " + std::to_string(n);
      return out;
    }
    job.slides.push_back(s);
    out.frames.push_back(static_cast<std::uint32_t>(ms * 30 / 1000));
  }
  return out;
}

struct Timed {
  double seconds = 0;
  double tail = 0;  // from the last captured frame to the end
  // The tail's parts: the encoders finishing, the join, writing the MP4 and the record.
  double tail_encode = 0;
  double tail_join = 0;
  double tail_write = 0;
  double first_frame = 0;  // from the start to the first captured frame (within 250 ms)
  std::optional<pipeline::RenderSummary> summary;
  std::string error;
};

Timed export_once(const model::RenderJob& job, const fs::path& output, const fs::path& work,
                  const pipeline::Progress& also = {}) {
  Timed out;
  const auto start = Clock::now();
  Clock::time_point last_capture = start;
  std::optional<Clock::time_point> first, joining, writing;
  const pipeline::Progress progress = [&](std::uint32_t done, std::uint32_t total) {
    if (also) also(done, total);
    if (done == total) last_capture = Clock::now();
  };
  const pipeline::StepProgress steps = [&](const pipeline::StepReport& r) {
    if (r.step == "capturing" && r.done > 0 && !first) first = Clock::now();
    if (r.step == "joining" && !joining) joining = Clock::now();
    if (r.step == "writing" && !writing) writing = Clock::now();
  };
  // The user's own records (where an unchanged export finds the video to copy) beside the work folder.
  pipeline::WorkRules rules;
  rules.outside_record = work.parent_path() / "user-renders" / "bench.leftovers";
  auto summary = pipeline::render(
      {.job = job, .output = output, .work = work, .progress = progress, .rules = rules, .steps = steps});
  const auto end = Clock::now();
  out.seconds = std::chrono::duration<double>(end - start).count();
  out.tail = std::chrono::duration<double>(end - last_capture).count();
  const auto span = [](Clock::time_point a, Clock::time_point b) {
    return std::max(0.0, std::chrono::duration<double>(b - a).count());
  };
  if (first) out.first_frame = span(start, *first);
  if (joining && writing) {
    out.tail_encode = span(last_capture, *joining);
    out.tail_join = span(*joining, *writing);
    out.tail_write = span(*writing, end);
  }
  if (!summary) {
    out.error = summary.error().display();
    return out;
  }
  out.summary = *summary;
  (void)pipeline::wait_for_removals(std::chrono::minutes(10));
  return out;
}

void BM_EditOneSlide(benchmark::State& state) {
  for (auto _ : state) {
    Deck deck = make_deck(10, slide_ms());
    if (!deck.error.empty()) return state.SkipWithError(deck.error.c_str());
    const fs::path base = deck.dir->path();
    const Timed full = export_once(deck.job, base / "video.mp4", base / "work");
    if (!full.summary) return state.SkipWithError(full.error.c_str());
    // Slide 5 shows slide 6's picture now.
    std::error_code ec;
    fs::copy_file(deck.job.root / deck.job.slides[5].png, deck.job.root / deck.job.slides[4].png,
                  fs::copy_options::overwrite_existing, ec);
    const Timed edit = export_once(deck.job, base / "video.mp4", base / "work");
    if (!edit.summary) return state.SkipWithError(edit.error.c_str());
    state.counters["frames"] = full.summary->frames;
    state.counters["full_s"] = full.seconds;
    state.counters["tail_s"] = full.tail;
    state.counters["tail_encode_s"] = full.tail_encode;
    state.counters["tail_join_s"] = full.tail_join;
    state.counters["tail_write_s"] = full.tail_write;
    state.counters["edit_s"] = edit.seconds;
    state.counters["edit_first_frame_s"] = edit.first_frame;
    state.counters["edit_tail_s"] = edit.tail;
    state.counters["edit_captured"] = edit.summary->captured + edit.summary->reused;
    state.counters["ratio"] = edit.seconds / full.seconds;
  }
}
BENCHMARK(BM_EditOneSlide)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

void BM_UnchangedAgainstCopy(benchmark::State& state) {
  for (auto _ : state) {
    Deck deck = make_deck(10, slide_ms());
    if (!deck.error.empty()) return state.SkipWithError(deck.error.c_str());
    const fs::path base = deck.dir->path();
    const Timed full = export_once(deck.job, base / "video.mp4", base / "work");
    if (!full.summary) return state.SkipWithError(full.error.c_str());
    const Timed again = export_once(deck.job, base / "again.mp4", base / "work");
    if (!again.summary || again.summary->captured != 0) {
      return state.SkipWithError(again.summary ? "the unchanged export captured frames"
                                               : again.error.c_str());
    }
    tvrl_base::Command cp;
    cp.program = "/bin/cp";
    cp.args = {(base / "video.mp4").native(), (base / "copy.mp4").native()};
    const auto start = Clock::now();
    auto copied = tvrl_base::run(cp);
    const double copy_s = seconds_since(start);
    if (!copied || !copied->status.success()) return state.SkipWithError("cp failed");
    state.counters["unchanged_s"] = again.seconds;
    state.counters["cp_s"] = copy_s;
    state.counters["ratio"] = again.seconds / copy_s;
    state.counters["video_bytes"] = static_cast<double>(fs::file_size(base / "video.mp4"));
  }
}
BENCHMARK(BM_UnchangedAgainstCopy)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

// ---- Encoder settings ----

struct Candidate {
  const char* name;
  std::vector<std::string> args;  // after -c:v libx264
};

const std::vector<Candidate>& candidates() {
  static const std::vector<Candidate> list = {
      {"medium_b8M", {"-b:v", "8M"}},  // the former whole-video setting, per piece
      {"medium_still_crf18_cap8M",
       {"-preset", "medium", "-tune", "stillimage", "-crf", "18", "-maxrate", "8M", "-bufsize", "16M"}},
      {"faster_still_crf18_cap8M",
       {"-preset", "faster", "-tune", "stillimage", "-crf", "18", "-maxrate", "8M", "-bufsize", "16M"}},
      {"veryfast_still_crf18_cap8M",
       {"-preset", "veryfast", "-tune", "stillimage", "-crf", "18", "-maxrate", "8M", "-bufsize", "16M"}},
      {"veryfast_still_crf20_cap8M",
       {"-preset", "veryfast", "-tune", "stillimage", "-crf", "20", "-maxrate", "8M", "-bufsize", "16M"}},
      {"superfast_still_crf18_cap8M",
       {"-preset", "superfast", "-tune", "stillimage", "-crf", "18", "-maxrate", "8M", "-bufsize", "16M"}},
      {"ultrafast_crf18_cap8M", {"-preset", "ultrafast", "-crf", "18", "-maxrate", "8M", "-bufsize", "16M"}},
  };
  return list;
}

bool run_ffmpeg(std::vector<std::string> args, std::string* err = nullptr) {
  tvrl_base::Command cmd;
  cmd.program = kFfmpeg;
  cmd.args = std::move(args);
  cmd.err = tvrl_base::Stdio::pipe();
  auto run = tvrl_base::run(cmd, tvrl_base::RunOptions{std::chrono::minutes(30)});
  if (err != nullptr && run) *err = run->err;
  return run && run->status.success();
}

// SSIM "All" of the video against the frames; 0 when ffmpeg failed.
double ssim(const fs::path& video, const fs::path& frames) {
  std::string err;
  if (!run_ffmpeg({"-hide_banner", "-nostats", "-i", video.native(), "-framerate", "30", "-start_number", "0",
                   "-i", (frames / "frame_%06d.jpg").native(), "-lavfi", "[0:v][1:v]ssim", "-f", "null", "-"},
                  &err)) {
    return 0;
  }
  const std::size_t at = err.rfind("All:");
  return at == std::string::npos ? 0 : std::atof(err.c_str() + at + 4);
}

struct Frames {
  Deck deck;
  fs::path frames;
  std::uint32_t total = 0;
  double baseline_ssim = 0;
  double baseline_bytes = 0;
  std::string error;
};

// The 30-slide deck's captured frames, and the former whole-video encode of them.
const Frames& captured() {
  static const Frames f = [] {
    Frames out;
    out.deck = make_deck(30, 2000);
    if (!out.deck.error.empty()) {
      out.error = out.deck.error;
      return out;
    }
    const fs::path base = out.deck.dir->path();
    out.frames = base / "frames";
    fs::create_directories(out.frames);
    const fs::path work = base / "work";
    // Every frame is present at the last capture report: linked aside before they are dropped.
    const Timed made =
        export_once(out.deck.job, base / "video.mp4", work, [&](std::uint32_t done, std::uint32_t total) {
          if (done != total) return;
          for (const auto& e : fs::directory_iterator(work)) {
            const std::string name = e.path().filename().native();
            std::error_code ec;
            if (name.size() > 4 && name.substr(name.size() - 4) == ".jpg" && name[0] == 'f') {
              fs::create_hard_link(e.path(), out.frames / name, ec);
            }
          }
        });
    if (!made.summary) {
      out.error = made.error;
      return out;
    }
    out.total = made.summary->frames;
    const fs::path whole = base / "baseline.mp4";
    if (!run_ffmpeg({"-y", "-loglevel", "error", "-framerate", "30", "-start_number", "0", "-i",
                     (out.frames / "frame_%06d.jpg").native(), "-c:v", "libx264", "-b:v", "8M", "-pix_fmt",
                     "yuv420p", whole.native()})) {
      out.error = "the baseline encode failed";
      return out;
    }
    out.baseline_ssim = ssim(whole, out.frames);
    out.baseline_bytes = static_cast<double>(fs::file_size(whole));
    return out;
  }();
  return f;
}

void BM_EncoderSetting(benchmark::State& state) {
  const Frames& f = captured();
  if (!f.error.empty()) return state.SkipWithError(f.error.c_str());
  const Candidate& c = candidates()[static_cast<std::size_t>(state.range(0))];
  state.SetLabel(c.name);
  const fs::path dir = f.deck.dir->path() / c.name;
  for (auto _ : state) {
    fs::remove_all(dir);
    fs::create_directories(dir);
    std::string list = "ffconcat version 1.0\n";
    double encode_s = 0;
    std::uint32_t first = 0;
    for (std::size_t i = 0; i < f.deck.frames.size(); ++i) {
      const std::string piece = "piece_" + std::to_string(i) + ".mp4";
      std::vector<std::string> args = {"-y",
                                       "-loglevel",
                                       "error",
                                       "-framerate",
                                       "30",
                                       "-start_number",
                                       std::to_string(first),
                                       "-i",
                                       (f.frames / "frame_%06d.jpg").native(),
                                       "-frames:v",
                                       std::to_string(f.deck.frames[i]),
                                       "-c:v",
                                       "libx264"};
      args.insert(args.end(), c.args.begin(), c.args.end());
      for (const char* a : {"-threads", "4", "-flags", "+cgop", "-pix_fmt", "yuv420p", "-an", "-f", "mp4"}) {
        args.emplace_back(a);
      }
      args.push_back((dir / piece).native());
      const auto start = Clock::now();
      if (!run_ffmpeg(args)) return state.SkipWithError("a piece encode failed");
      encode_s += seconds_since(start);
      list += "file '" + piece + "'\n";
      first += f.deck.frames[i];
    }
    (void)tvrl_base::write_file_atomic(dir / "list", list);
    const fs::path joined = dir / "joined.mp4";
    if (!run_ffmpeg({"-y", "-loglevel", "error", "-f", "concat", "-i", (dir / "list").native(), "-c", "copy",
                     joined.native()})) {
      return state.SkipWithError("the join failed");
    }
    const double s = ssim(joined, f.frames);
    const double bytes = static_cast<double>(fs::file_size(joined));
    state.counters["ssim"] = s;
    state.counters["ssim_delta"] = s - f.baseline_ssim;
    state.counters["size_ratio"] = bytes / f.baseline_bytes;
    state.counters["encode_fps"] = f.total / encode_s;
    state.counters["baseline_ssim"] = f.baseline_ssim;
  }
}
BENCHMARK(BM_EncoderSetting)->DenseRange(0, 6)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

// ---- A long soundtrack ----

// The parts of a 10-minute export's tail that grow with its length, without
// capturing 18000 frames: three 200 s slides of pink noise and one 200 s piece
// joined three times, the piece encoded at 1080p with the piece settings from
// a still pattern (/0: fewer bytes than a slide video) or a moving one (/1: at
// the bitrate cap, more bytes than a slide video).
// soundtrack_s is the encode the export runs while capturing; join_s and
// write_s (the MP4's digest) follow the last piece; former_join_s is the join
// that encoded the soundtrack itself.
void BM_LongSoundtrackTail(benchmark::State& state) {
  for (auto _ : state) {
    auto dir = tvrl_base::TempDir::create("renderd-bench-sound-");
    if (!dir) return state.SkipWithError(dir.error().message.c_str());
    const fs::path base = dir->path();
    constexpr std::uint32_t kSlideFrames = 200 * 30;
    std::vector<ffmpeg::EncoderInput> inputs;
    for (int i = 0; i < 3; ++i) {
      const fs::path wav = base / ("slide_" + std::to_string(i) + ".wav");
      if (!run_ffmpeg({"-y", "-loglevel", "error", "-f", "lavfi", "-i",
                       "anoisesrc=d=200:c=pink:r=24000:a=0.3:seed=" + std::to_string(i + 1), "-ac", "1",
                       "-c:a", "pcm_s16le", wav.native()})) {
        return state.SkipWithError("cannot make a WAV");
      }
      inputs.push_back({wav, 0, kSlideFrames});
    }
    // The piece arguments with the test pattern in place of the frame pipe:
    // its input options, from the first "-f" to "-i pipe:0", replaced.
    std::vector<std::string> piece;
    bool in_input = false;
    bool replaced = false;
    for (const std::string& a : ffmpeg::piece_args(30, "1920x1080", base / "piece.mp4", "libx264")) {
      if (!replaced && a == "-f") in_input = true;
      if (!in_input) {
        piece.push_back(a);
      } else if (a == "pipe:0") {
        in_input = false;
        replaced = true;
        for (const char* lavfi : {"-f", "lavfi", "-i"}) piece.emplace_back(lavfi);
        piece.emplace_back(state.range(0) == 0 ? "smptehdbars=s=1920x1080:r=30:d=200"
                                               : "testsrc2=s=1920x1080:r=30:d=200");
      }
    }
    if (!run_ffmpeg(piece)) return state.SkipWithError("cannot make the piece");
    const fs::path list = base / "list";
    if (!tvrl_base::write_file_atomic(list, ffmpeg::concat_list({"piece.mp4", "piece.mp4", "piece.mp4"}))) {
      return state.SkipWithError("cannot write the list");
    }
    auto start = Clock::now();
    auto sound = ffmpeg::Ffmpeg::start_soundtrack(30, inputs, base / "sound.m4a", kFfmpeg);
    if (!sound) return state.SkipWithError(sound.error().display().c_str());
    if (auto done = sound->finish(); !done) return state.SkipWithError(done.error().display().c_str());
    const double sound_s = seconds_since(start);
    start = Clock::now();
    auto join = ffmpeg::Ffmpeg::start_join(list, base / "sound.m4a", base / "video.mp4", kFfmpeg);
    if (!join) return state.SkipWithError(join.error().display().c_str());
    if (auto done = join->finish(); !done) return state.SkipWithError(done.error().display().c_str());
    const double join_s = seconds_since(start);
    start = Clock::now();
    if (!output::digest_file(base / "video.mp4", {})) return state.SkipWithError("digest failed");
    const double write_s = seconds_since(start);
    std::vector<std::string> former = {"-y", "-loglevel", "error", "-f", "concat", "-i", list.native()};
    for (const auto& in : inputs) {
      former.emplace_back("-i");
      former.push_back(in.wav.native());
    }
    for (const std::string& a :
         {std::string("-filter_complex"), ffmpeg::audio_filter(inputs, 30), std::string("-map"),
          std::string("0:v:0"), std::string("-map"), std::string("[aout]"), std::string("-c:v"),
          std::string("copy"), std::string("-c:a"), std::string("aac"), std::string("-b:a"),
          std::string("160k"), std::string("-max_interleave_delta"), std::string("0"), std::string("-f"),
          std::string("mp4"), (base / "former.mp4").native()}) {
      former.push_back(a);
    }
    start = Clock::now();
    if (!run_ffmpeg(former)) return state.SkipWithError("former join failed");
    const double former_s = seconds_since(start);
    state.counters["soundtrack_s"] = sound_s;
    state.counters["join_s"] = join_s;
    state.counters["write_s"] = write_s;
    state.counters["tail_part_s"] = join_s + write_s;
    state.counters["former_join_s"] = former_s;
    state.counters["video_bytes"] = static_cast<double>(fs::file_size(base / "video.mp4"));
  }
}
BENCHMARK(BM_LongSoundtrackTail)->DenseRange(0, 1)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace
