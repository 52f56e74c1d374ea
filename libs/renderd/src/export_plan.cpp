/*
 * Turns a render job into an ExportPlan and compares that plan with the record of earlier exports.
 * plan_export runs its steps in a fixed order, since each builds on earlier results: the token
 * goes into the browser job, the job yields the timings, and the timings yield the pieces and the
 * video identity. The first failing step ends it, except for the audio digest. Identities tie the
 * plan to the record: choose_pieces uses them to find pieces it can keep, and drop_superseded to
 * find entries to discard. Both work on the record in memory and leave writing it to the caller.
 */
#include "export_plan.hpp"

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <limits>

#include "tvrl_base/hash.hpp"
#include "tvrl_base/json.hpp"
#include "tvrl_base/random.hpp"
#include "tvrl_renderd/html.hpp"
#include "tvrl_renderd/output_file.hpp"

#include "piece_picture.hpp"
#include "step_reporter.hpp"

namespace tvrl_renderd::pipeline {

namespace {

namespace fs = std::filesystem;
using tvrl_base::err;
using tvrl_base::json::Json;

// An integer written without fraction or exponent, below 2^32.
std::optional<std::uint32_t> plain_u32(const Json* v) {
  // Null is accepted so that the result of a member lookup can be passed in directly; a missing
  // key and a wrong type then look the same.
  if (v == nullptr || !v->is_number_unsigned()) return std::nullopt;
  const auto n = v->get<std::uint64_t>();
  if (n > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
  return static_cast<std::uint32_t>(n);
}

// The video's identity: the join, the audio and every piece in order.
std::string video_identity(const std::string& join, const std::string& audio,
                           const std::vector<PiecePlan>& plans) {
  // Each field ends in a newline and pieces are added in plan order, so swapping two pieces gives
  // another identity. Changing the leading text would change every identity, and no recorded video
  // would match any more.
  tvrl_base::Sha256 digest;
  digest.update("video 1\n" + join + "\n" + audio + "\n");
  for (const PiecePlan& p : plans) digest.update(p.identity + "\n");
  return digest.finish_hex();
}

// The recorded piece of this identity when its file is intact.
std::optional<PieceRecord> intact_piece(const ExportRecord& record, const fs::path& work,
                                        const PiecePlan& plan, const CancelCheck& cancel) {
  // The first entry that matches in both identity and frame count decides. If its file fails a
  // check below, later entries are not tried.
  for (const PieceRecord& p : record.pieces) {
    if (p.identity != plan.identity || p.frames != plan.frames) continue;
    const fs::path file = work / piece_file_name(p.identity);
    std::error_code ec;
    // symlink_status does not follow links, so a symbolic link is refused even when it points to a
    // regular file. Comparing sizes first avoids hashing a file that cannot match.
    if (!fs::is_regular_file(fs::symlink_status(file, ec)) || fs::file_size(file, ec) != p.file.size || ec) {
      return std::nullopt;
    }
    auto digest = output::digest_file(file, cancel);
    if (!digest || *digest != p.file) return std::nullopt;
    // A piece whose pictures are not the video's size is made again.
    if (piece_picture_size(file) != kVideoSize) return std::nullopt;
    return p;
  }
  return std::nullopt;
}

}  // namespace

Result<SlideTiming, RenderError> slide_timing(const Json& v, const fs::path& path, std::uint32_t fps) {
  // A timeline that is not an object yields null for every key, so a JSON array ends up reported
  // as an fps mismatch.
  const auto member = [&](const char* key) -> const Json* {
    if (!v.is_object()) return nullptr;
    const auto it = v.find(key);
    return it == v.end() ? nullptr : &*it;
  };
  const auto timeline_fps = plain_u32(member("fps"));
  if (!timeline_fps || *timeline_fps != fps) {
    return err(RenderError::invalid(path, "timeline fps differs from the job fps"));
  }
  const auto frames = plain_u32(member("duration_frames"));
  // Zero is refused like a missing value, so every slide in a plan has at least one frame.
  if (!frames || *frames == 0) return err(RenderError::invalid(path, "duration_frames missing (timeline 1.1)"));
  return SlideTiming{*frames, plain_u32(member("lead_in_ms")).value_or(0)};
}

Result<std::string, RenderError> page_token() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(since).count();
  // The longest text is 8 hex digits for the process id, 16 for the clock and two dashes, 26
  // characters plus the terminator.
  char head[64];
  std::snprintf(head, sizeof head, "%x-%llx-", static_cast<unsigned>(::getpid()),
                static_cast<unsigned long long>(nanos < 0 ? 0 : nanos));
  auto random = tvrl_base::random_bytes(16);
  if (!random) return err(RenderError::cdp(random.error().message));
  return std::string(head) + tvrl_base::hex_lower(*random);
}

Result<ExportPlan, RenderError> plan_export(const model::RenderJob& job,
                                            const std::optional<fs::path>& ffmpeg_hint) {
  ExportPlan plan;
  auto token = page_token();
  if (!token) return err(std::move(token).error());
  auto browser = model::browser_job(job, *token);
  if (!browser) return err(std::move(browser).error());
  plan.browser = std::move(*browser);
  auto fingerprint = html::renderer_fingerprint(job, plan.browser);
  if (!fingerprint) return err(std::move(fingerprint).error());
  plan.fingerprint = std::move(*fingerprint);
  auto document = html::renderer_document(plan.browser);
  if (!document) return err(std::move(document).error());
  // The token may be moved only here, after browser_job has used it.
  plan.page = RendererPage{std::move(*token), std::move(*document)};

  std::vector<std::uint32_t> slide_frames;
  // Summed in 64 bits so the limit check sees the real total: two slides of 3000000000 frames give
  // 6000000000 and are refused, where 32 bits would wrap to 1705032704.
  std::uint64_t total = 0;
  for (std::size_t i = 0; i < job.slides.size(); ++i) {
    // The path only names the file in errors. The timeline itself comes from the browser job,
    // whose slides are indexed in step with the job's.
    auto path = model::resolve_asset(job.root, job.slides[i].timeline);
    if (!path) return err(std::move(path).error());
    auto timing = slide_timing(plan.browser.slides[i].timeline, *path, job.fps);
    if (!timing) return err(std::move(timing).error());
    // The WAV path stays empty until the next loop fills it in by index, so a bad timeline in any
    // slide is reported before a bad audio path.
    plan.inputs.push_back({fs::path(), timing->lead_in_ms, timing->duration_frames});
    slide_frames.push_back(timing->duration_frames);
    total += timing->duration_frames;
  }
  if (total > std::numeric_limits<std::uint32_t>::max()) {
    return err(RenderError::invalid(job.root, "the video has more than 4294967295 frames"));
  }
  plan.total = static_cast<std::uint32_t>(total);
  for (std::size_t i = 0; i < job.slides.size(); ++i) {
    auto audio = model::resolve_asset(job.root, job.slides[i].audio);
    if (!audio) return err(std::move(audio).error());
    plan.inputs[i].wav = *audio;
  }

  auto exe = ffmpeg::Ffmpeg::executable(ffmpeg_hint);
  if (!exe) return err(std::move(exe).error());
  plan.ffmpeg = *exe;
  // This may start ffmpeg to probe the encoder, unless the environment names one or an earlier
  // probe of the same executable succeeded.
  auto piece_encoder = ffmpeg::piece_identity(job.fps, *exe);
  if (!piece_encoder) return err(std::move(piece_encoder).error());
  auto pieces = plan_pieces(job, plan.browser, slide_frames, *piece_encoder);
  if (!pieces) return err(std::move(pieces).error());
  plan.pieces = std::move(*pieces);
  // An unreadable WAV only rules out the copy; the join then reports it.
  if (auto digest = audio_digest(plan.inputs, job.fps)) {
    // join_identity replaces the WAV paths with numbered placeholders, so moving a file keeps the
    // identity while changing its content alters it through the digest.
    plan.video_identity =
        video_identity(ffmpeg::join_identity(job.fps, plan.inputs, *exe), *digest, plan.pieces);
  }
  return plan;
}

Result<PieceChoice, RenderError> choose_pieces(const ExportPlan& plan, const ExportRecord& record,
                                               const fs::path& work, const CancelCheck& cancel) {
  PieceChoice choice;
  for (const PiecePlan& piece : plan.pieces) {
    if (cancelled(cancel)) return err(RenderError::cancelled());
    if (auto kept = intact_piece(record, work, piece, cancel)) {
      choice.ready[piece.identity] = *kept;
      continue;
    }
    // Pieces with equal identities share one file, so a repeat of one already queued adds neither
    // a second job nor its frames.
    if (std::any_of(choice.todo.begin(), choice.todo.end(),
                    [&](const PiecePlan& t) { return t.identity == piece.identity; })) {
      continue;
    }
    choice.todo.push_back(piece);
    // Frame numbers count from the start of the video: a piece with first 120 and 3 frames adds
    // 120, 121 and 122.
    for (std::uint32_t k = 0; k < piece.frames; ++k) choice.needed.push_back(piece.first + k);
  }
  return choice;
}

void drop_superseded(ExportRecord& record, const std::string& lang, const ExportPlan& plan) {
  auto& list = record.pieces;
  // Only list entries go; files in the work folder, the video entry and other languages' pieces
  // stay as they are.
  list.erase(std::remove_if(list.begin(), list.end(),
                            [&](const PieceRecord& p) {
                              return p.lang == lang && std::none_of(plan.pieces.begin(), plan.pieces.end(),
                                                                    [&](const PiecePlan& q) {
                                                                      return q.identity == p.identity;
                                                                    });
                            }),
             list.end());
}

}  // namespace tvrl_renderd::pipeline
