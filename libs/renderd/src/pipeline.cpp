#include "tvrl_renderd/pipeline.hpp"

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <limits>

#include "tvrl_base/fs.hpp"
#include "tvrl_base/hash.hpp"
#include "tvrl_base/random.hpp"
#include "tvrl_base/unicode.hpp"
#include "tvrl_base/utf8.hpp"
#include "tvrl_renderd/browser_job.hpp"
#include "tvrl_renderd/chrome.hpp"
#include "tvrl_renderd/ffmpeg.hpp"
#include "tvrl_renderd/html.hpp"
#include "tvrl_renderd/server.hpp"

namespace tvrl_renderd::pipeline {

namespace {

namespace fs = std::filesystem;
using tvrl_base::err;
using tvrl_base::json::Json;

constexpr const char* kFingerprintFile = "renderer.fingerprint";

// An integer written without fraction or exponent, below 2^32.
std::optional<std::uint32_t> plain_u32(const Json* v) {
  if (v == nullptr || !v->is_number_unsigned()) return std::nullopt;
  const auto n = v->get<std::uint64_t>();
  if (n > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
  return static_cast<std::uint32_t>(n);
}

bool all_digits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// What the renderer itself writes into a work folder: the fingerprint, frame
// files, and the temporary files of both.
bool renderer_file(const std::string& name) {
  if (name == kFingerprintFile) return true;
  std::string_view n = name;
  if (!n.empty() && n.front() == '.') {
    const std::size_t tmp = n.find(".tmp-");
    if (tmp == std::string_view::npos) return false;
    n = n.substr(1, tmp - 1);
    if (n == kFingerprintFile) return true;
  }
  if (n.substr(0, 6) != "frame_") return false;
  n.remove_prefix(6);
  if (n.size() < 5) return false;
  const std::string_view ext = n.substr(n.size() - 4);
  return (ext == ".jpg" || ext == ".key") && all_digits(n.substr(0, n.size() - 4));
}

bool cancelled(const CancelCheck& cancel) { return cancel && cancel(); }

}  // namespace

Json to_json(const RenderSummary& s) {
  Json out = Json::object();
  out["frames"] = s.frames;
  out["captured"] = s.captured;
  out["reused"] = s.reused;
  out["resumed"] = s.resumed;
  out["workers"] = s.workers;
  out["frame_hash"] = s.frame_hash;
  out["external_requests"] = s.external_requests;
  out["output"] = s.output;
  return out;
}

std::string to_compact(const RenderSummary& s) { return tvrl_base::json::compact(to_json(s)); }

Result<SlideTiming, RenderError> read_timing(const fs::path& timeline, std::uint32_t fps) {
  auto text = tvrl_base::read_file(timeline);
  if (!text) return err(RenderError::io(timeline, text.error()));
  tvrl_base::json::ParseOptions options;
  options.last_key_wins = [](std::string_view) { return true; };
  auto doc = tvrl_base::json::parse(*text, options);
  if (!doc) return err(RenderError::json(timeline, doc.error().message));
  const Json& v = doc->value;
  const auto member = [&](const char* key) -> const Json* {
    if (!v.is_object()) return nullptr;
    const auto it = v.find(key);
    return it == v.end() ? nullptr : &*it;
  };
  const auto timeline_fps = plain_u32(member("fps"));
  if (!timeline_fps || *timeline_fps != fps) {
    return err(RenderError::invalid(timeline, "timeline fps differs from the job fps"));
  }
  const auto frames = plain_u32(member("duration_frames"));
  if (!frames || *frames == 0) return err(RenderError::invalid(timeline, "duration_frames missing (timeline 1.1)"));
  return SlideTiming{*frames, plain_u32(member("lead_in_ms")).value_or(0)};
}

Result<void, RenderError> prepare_work(const fs::path& work, const std::string& fingerprint) {
  std::error_code ec;
  fs::create_directories(work, ec);
  if (ec) return err(RenderError::io(work, ec));
  const fs::path file = work / kFingerprintFile;
  if (auto text = tvrl_base::read_file(file); text && tvrl_base::is_valid_utf8(*text)) {
    if (tvrl_base::trim_utf8(*text) == fingerprint) return {};
  }
  // The old fingerprint goes first and the new one comes last, so a crash in
  // between never pairs old frames with the new fingerprint.
  if (fs::remove(file, ec); ec) return err(RenderError::io(file, ec));
  for (fs::directory_iterator it(work, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().native();
    if (!renderer_file(name) || it->is_directory(ec)) continue;
    std::error_code rm;
    fs::remove(it->path(), rm);
    if (rm) return err(RenderError::io(it->path(), rm));
  }
  if (ec) return err(RenderError::io(work, ec));
  if (auto w = tvrl_base::write_file_atomic(file, fingerprint + "\n"); !w) return err(RenderError::io(file, w.error()));
  return {};
}

Result<std::string, RenderError> page_token() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(since).count();
  char head[64];
  std::snprintf(head, sizeof head, "%x-%llx-", static_cast<unsigned>(::getpid()),
                static_cast<unsigned long long>(nanos < 0 ? 0 : nanos));
  auto random = tvrl_base::random_bytes(16);
  if (!random) return err(RenderError::cdp(random.error().message));
  return std::string(head) + tvrl_base::hex_lower(*random);
}

std::optional<std::string> external_requests(const std::vector<std::string>& urls, std::uint16_t port) {
  const std::string own = "http://127.0.0.1:" + std::to_string(port) + "/";
  std::string joined;
  for (const std::string& url : urls) {
    bool allowed = false;
    for (const std::string& prefix : {own, std::string("data:"), std::string("blob:"), std::string("about:")}) {
      allowed = allowed || url.rfind(prefix, 0) == 0;
    }
    if (allowed) continue;
    if (!joined.empty()) joined += ", ";
    joined += url;
  }
  if (joined.empty()) return std::nullopt;
  return joined;
}

Result<RenderSummary, RenderError> render(const model::RenderJob& job, const fs::path& output, const fs::path& work,
                                          const std::optional<fs::path>& chrome_hint,
                                          const std::optional<fs::path>& ffmpeg_hint, const Progress& progress,
                                          const CancelCheck& cancel, const CaptureOptions& capture) {
  std::error_code ec;
  fs::create_directories(work, ec);
  if (ec) return err(RenderError::io(work, ec));
  auto fingerprint = html::renderer_fingerprint(job);
  if (!fingerprint) return err(std::move(fingerprint).error());
  if (auto prepared = prepare_work(work, *fingerprint); !prepared) return err(std::move(prepared).error());

  auto token = page_token();
  if (!token) return err(std::move(token).error());
  auto browser_job = model::browser_job(job, *token);
  if (!browser_job) return err(std::move(browser_job).error());
  auto document = html::renderer_document(*browser_job);
  if (!document) return err(std::move(document).error());

  std::vector<SlideTiming> timings;
  std::uint64_t total64 = 0;
  for (const model::RenderSlide& slide : job.slides) {
    auto path = model::resolve_asset(job.root, slide.timeline);
    if (!path) return err(std::move(path).error());
    auto timing = read_timing(*path, job.fps);
    if (!timing) return err(std::move(timing).error());
    timings.push_back(*timing);
    total64 += timing->duration_frames;
  }
  const auto total = static_cast<std::uint32_t>(std::min<std::uint64_t>(total64, UINT32_MAX));

  RenderSummary summary;
  summary.frames = total;
  std::uint32_t present = 0;
  while (present < total && frame_present(work, present)) ++present;
  if (present == total) {
    if (progress) progress(total, total);
    summary.resumed = total;
  } else {
    auto server = server::StaticServer::start(job.root, *token, *document);
    if (!server) return err(std::move(server).error());
    auto chrome = chrome::Chrome::executable(chrome_hint);
    if (!chrome) return err(std::move(chrome).error());
    CaptureState state;
    const std::string url =
        "http://127.0.0.1:" + std::to_string(server->port()) + "/renderer.html?token=" + *token;
    auto captured = capture_frames(job.fps, work, url, *chrome, total, state, progress, cancel, capture);
    const std::uint16_t port = server->port();
    { server::StaticServer stopped = std::move(*server); }
    if (!captured) return err(std::move(captured).error());
    if (auto external = external_requests(captured->urls, port)) {
      return err(RenderError::external_network(*external));
    }
    summary.captured = state.captured;
    summary.reused = state.reused;
    summary.resumed = state.resumed;
    summary.workers = captured->workers;
  }

  tvrl_base::Sha256 hash;
  for (std::uint32_t f = 0; f < total; ++f) {
    if (cancelled(cancel)) return err(RenderError::cancelled());
    const fs::path jpg = frame_path(work, f, ".jpg");
    auto bytes = tvrl_base::read_file(jpg);
    if (!bytes) return err(RenderError::io(jpg, bytes.error()));
    hash.update(*bytes);
  }
  if (cancelled(cancel)) return err(RenderError::cancelled());
  summary.frame_hash = hash.finish_hex();

  std::vector<ffmpeg::EncoderInput> inputs;
  for (std::size_t i = 0; i < job.slides.size(); ++i) {
    auto audio = model::resolve_asset(job.root, job.slides[i].audio);
    if (!audio) return err(std::move(audio).error());
    inputs.push_back({*audio, timings[i].lead_in_ms, timings[i].duration_frames});
  }
  auto exe = ffmpeg::Ffmpeg::executable(ffmpeg_hint);
  if (!exe) return err(std::move(exe).error());
  auto encoder = ffmpeg::Ffmpeg::start(job.fps, inputs, output, *exe);
  if (!encoder) return err(std::move(encoder).error());
  for (std::uint32_t f = 0; f < total; ++f) {
    if (cancelled(cancel)) {
      { ffmpeg::Ffmpeg abandoned = std::move(*encoder); }
      fs::remove(output, ec);
      return err(RenderError::cancelled());
    }
    if (auto piped = ffmpeg::pipe_frames(frame_path(work, f, ".jpg"), *encoder); !piped) {
      return err(std::move(piped).error());
    }
  }
  if (auto finished = encoder->finish(); !finished) return err(std::move(finished).error());
  summary.output = tvrl_base::sanitize_utf8(output.native());
  return summary;
}

}  // namespace tvrl_renderd::pipeline
