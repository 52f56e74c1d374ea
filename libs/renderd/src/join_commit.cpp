#include "join_commit.hpp"

#include <algorithm>
#include <set>
#include <vector>

#include "tvrl_base/fs.hpp"
#include "tvrl_base/hash.hpp"
#include "tvrl_base/unicode.hpp"
#include "tvrl_base/utf8.hpp"
#include "tvrl_renderd/leftovers.hpp"
#include "tvrl_renderd/mp4_index.hpp"
#include "tvrl_renderd/output_file.hpp"
#include "tvrl_renderd/own_video.hpp"
#include "tvrl_renderd/pieces.hpp"

#include "work_folder.hpp"

namespace tvrl_renderd::pipeline {

namespace {

namespace fs = std::filesystem;
using tvrl_base::err;

// The temporary MP4 beside output, recorded in the outside record (none:
// unrecorded) before it is made and identified right after, and forgotten
// once it is committed or gone.
class RecordedOutput {
 public:
  static Result<RecordedOutput, RenderError> create(const fs::path& output, const fs::path& record,
                                                    const std::function<bool()>& may_write) {
    const fs::path dir = output.has_parent_path() ? output.parent_path() : fs::path(".");
    for (int attempt = 0;; ++attempt) {
      auto suffix = random_suffix();
      if (!suffix) return err(std::move(suffix).error());
      const fs::path temp = dir / ("." + output.filename().string() + ".tmp-" + *suffix);
      if (!may_write()) return err(RenderError::cancelled());
      if (!record.empty()) {
        if (auto noted = record_outside(record, temp); !noted) return err(std::move(noted).error());
      }
      auto made = output::PendingOutput::create_named(output, temp);
      if (made) {
        RecordedOutput out(record, std::move(*made));
        if (!record.empty()) {
          if (auto known = identify_outside(record, temp); !known) return err(std::move(known).error());
        }
        return out;
      }
      if (!record.empty()) forget_outside(record, temp);
      const auto* io = made.error().get<error::Io>();
      if (io == nullptr || io->code != std::errc::file_exists || attempt >= 16)
        return err(std::move(made).error());
    }
  }
  RecordedOutput(RecordedOutput&&) = default;
  RecordedOutput& operator=(RecordedOutput&&) = delete;
  ~RecordedOutput() {
    if (!file_) return;
    const fs::path temp = file_->path();
    file_.reset();
    if (!temp.empty() && !record_.empty()) forget_outside(record_, temp);
  }

  const fs::path& path() const { return file_->path(); }
  Result<void, RenderError> commit() {
    const fs::path temp = file_->path();
    auto committed = file_->commit();
    if (committed && !record_.empty()) forget_outside(record_, temp);
    return committed;
  }

 private:
  RecordedOutput(fs::path record, output::PendingOutput file)
      : record_(std::move(record)), file_(std::move(file)) {}
  fs::path record_;
  std::optional<output::PendingOutput> file_;
};

// "wrote an incomplete video in <the output's folder> (<reason>)", then what
// ffmpeg said after ": ".
RenderError incomplete_video(const fs::path& output, const std::string& reason, const std::string& said) {
  const fs::path folder = output.has_parent_path() ? output.parent_path() : fs::path(".");
  std::string text = "wrote an incomplete video in " + absolute_text(folder) + " (" + reason + ")";
  if (!said.empty()) text += ": " + tvrl_base::sanitize_utf8(said);
  return RenderError::ffmpeg(std::move(text));
}

// False when the commit check says the render must not replace the output.
bool may_commit(const CommitCheck& commit) { return !commit || commit(); }

// The user's own last video copied to output (or found there already). False
// when that file is gone, replaced or differs from its record; then nothing
// was written. copied counts the bytes written so far.
Result<bool, RenderError> reuse_video(const OwnVideo& own, const fs::path& output, const fs::path& outside,
                                      const CancelCheck& cancel, const CommitCheck& commit,
                                      const std::function<bool()>& may_write,
                                      std::atomic<std::uint64_t>& copied_bytes) {
  const fs::path recorded(own.path);
  if (output::identify(recorded) != own.id) return false;
  // The copy counts its blocks through the check asked before each of them.
  constexpr std::uint64_t kBlock = 1 << 20;
  const CancelCheck counting = [&] {
    if (cancelled(cancel)) return true;
    copied_bytes.store(std::min<std::uint64_t>(own.file.size, copied_bytes.load() + kBlock));
    return false;
  };
  if (output::identify(output) == own.id) {
    auto digest = output::digest_file(recorded, counting, own.id);
    if (!digest) {
      if (digest.error().is<error::Cancelled>()) return err(std::move(digest).error());
      return false;
    }
    return *digest == own.file;
  }
  auto pending = RecordedOutput::create(output, outside, may_write);
  if (!pending) return err(std::move(pending).error());
  auto copied = output::copy_file(recorded, pending->path(), counting, own.id);
  if (!copied) {
    // An unreadable source only means joining; a failing target is the export's error.
    if (copied.error().is<error::Cancelled>()) return err(std::move(copied).error());
    const auto* io = copied.error().get<error::Io>();
    if (io != nullptr && io->path == recorded) return false;
    return err(std::move(copied).error());
  }
  if (*copied != own.file) return false;
  if (!may_write() || !may_commit(commit)) return err(RenderError::cancelled());
  if (auto committed = pending->commit(); !committed) return err(std::move(committed).error());
  return true;
}

// The video's file name alone, for the work folder's record: older versions
// read it as the place of the video; it names no folder.
std::string output_name(const fs::path& output) {
  const std::string name = tvrl_base::sanitize_utf8(output.filename().native());
  return name.empty() ? std::string("video.mp4") : name;
}

// Notes the video now at output as the user's own last video of this key
// (nothing without an outside record; the note goes when output is no regular file).
void note_own_video(const RenderRequest& request, const std::string& identity, const std::string& frame_hash,
                    const output::FileDigest& video) {
  const fs::path own = own_video_record(request.rules.outside_record);
  if (own.empty()) return;
  const auto id = output::identify(request.output);
  if (!id) return forget_own_video(own);
  (void)write_own_video(own, OwnVideo{identity, frame_hash, absolute_text(request.output), *id, video});
}

// Keeps this render's pieces for its language and, for other languages,
// those of slides still in the project (when known): a language's entries
// are always pieces of one plan of it (drop_superseded). The record is
// written first; then every piece file it does not name is removed.
void bound_pieces(ExportRecord& record, const fs::path& work, const std::string& lang,
                  const std::vector<PiecePlan>& plans, const WorkRules& rules) {
  std::set<std::string> current;
  for (const PiecePlan& p : plans) current.insert(p.identity);
  std::vector<PieceRecord> kept;
  for (auto it = record.pieces.rbegin(); it != record.pieces.rend(); ++it) {
    const PieceRecord& p = *it;
    if (p.lang == lang) {
      if (current.count(p.identity) == 0) continue;
    } else {
      if (rules.slides &&
          std::find(rules.slides->begin(), rules.slides->end(), p.slide) == rules.slides->end()) {
        continue;
      }
    }
    // One entry per identity.
    if (std::any_of(kept.begin(), kept.end(),
                    [&](const PieceRecord& k) { return k.identity == p.identity; })) {
      continue;
    }
    kept.push_back(p);
  }
  std::reverse(kept.begin(), kept.end());
  record.pieces = std::move(kept);
  if (!write_export_record(work, record)) return;
  std::set<std::string> named;
  for (const PieceRecord& p : record.pieces) named.insert(piece_file_name(p.identity));
  std::error_code ec;
  std::vector<fs::path> unnamed;
  for (fs::directory_iterator it(work, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().native();
    std::error_code kind;
    if (piece_file_name_valid(name) && named.count(name) == 0 &&
        fs::is_regular_file(it->symlink_status(kind))) {
      unnamed.push_back(it->path());
    }
  }
  for (const fs::path& p : unnamed) fs::remove(p, ec);
}

}  // namespace

std::string absolute_text(const fs::path& p) {
  std::error_code ec;
  const fs::path a = fs::absolute(p, ec);
  return tvrl_base::sanitize_utf8((ec ? p : a).lexically_normal().native());
}

Result<std::optional<RenderSummary>, RenderError> copy_unchanged(const RenderRequest& request,
                                                                 const ExportPlan& plan, ExportRecord& record,
                                                                 StepReporter& reporter,
                                                                 const std::function<bool()>& may_write,
                                                                 RenderSummary summary) {
  // The work folder's record tells only which video it last made; the user's own record alone
  // names a file to copy.
  if (!record.video || !plan.video_identity || record.video->identity != *plan.video_identity) {
    return std::optional<RenderSummary>{};
  }
  const auto own = read_own_video(own_video_record(request.rules.outside_record));
  if (!own || own->identity != *plan.video_identity) return std::optional<RenderSummary>{};
  std::atomic<std::uint64_t> copied{0};
  const std::uint64_t size = own->file.size;
  std::optional<Ticker> ticker;
  // The last byte counts once the video is in place: a whole count tells the estimate it is written.
  if (reporter.wanted()) {
    ticker.emplace(
        [&] { reporter.report("writing", std::min(copied.load(), size > 0 ? size - 1 : 0), size); });
  }
  auto reused = reuse_video(*own, request.output, request.rules.outside_record, request.cancel,
                            request.commit, may_write, copied);
  ticker.reset();
  if (!reused) return err(std::move(reused).error());
  if (!*reused) return std::optional<RenderSummary>{};
  reporter.report("writing", size, size);
  if (request.progress) request.progress(plan.total, plan.total);
  summary.resumed = plan.total;
  summary.frame_hash = own->frame_hash;
  note_own_video(request, own->identity, own->frame_hash, own->file);
  const VideoRecord written{own->identity, own->frame_hash, output_name(request.output), own->file};
  if (record.video != written) {
    record.video = written;
    if (!may_write() || !write_export_record(request.work, record)) return std::optional(summary);
  }
  if (may_write()) drop_frames(request.work);
  return std::optional(summary);
}

Result<std::optional<output::FileDigest>, RenderError> join_and_commit(
    const RenderRequest& request, const ExportPlan& plan, const std::map<std::string, PieceRecord>& ready,
    std::unique_ptr<Soundtrack>& soundtrack, StepReporter& reporter, const std::function<bool()>& may_write,
    RenderSummary& summary) {
  const fs::path& work = request.work;
  const CancelCheck& cancel = request.cancel;
  std::vector<std::string> names;
  tvrl_base::Sha256 frame_hashes;
  std::uint64_t piece_bytes = 0;
  for (const PiecePlan& piece : plan.pieces) {
    const auto it = ready.find(piece.identity);
    if (it == ready.end())
      return err(RenderError::io(work / piece_file_name(piece.identity),
                                 std::make_error_code(std::errc::no_such_file_or_directory)));
    names.push_back(piece_file_name(piece.identity));
    frame_hashes.update(it->second.frame_hash + "\n");
    piece_bytes += it->second.file.size;
  }
  summary.frame_hash = frame_hashes.finish_hex();
  if (cancelled(cancel)) return err(RenderError::cancelled());
  if (!may_write()) return err(RenderError::cancelled());
  const fs::path list = work / kConcatFile;
  if (auto w = tvrl_base::write_file_atomic(list, ffmpeg::concat_list(names)); !w) {
    return err(RenderError::io(list, w.error()));
  }
  auto pending = RecordedOutput::create(request.output, request.rules.outside_record, may_write);
  if (!pending) return err(std::move(pending).error());
  // Joining counts the soundtrack's milliseconds still being encoded, then those joined.
  const std::uint64_t video_ms =
      std::uint64_t{plan.total} * 1000 / std::max<std::uint32_t>(1, request.job.fps);
  std::atomic<std::uint64_t> joined_ms{0};
  {
    std::optional<Ticker> ticker;
    if (reporter.wanted()) {
      ticker.emplace([&] {
        const std::uint64_t sound = std::min(soundtrack->encoded_ms(), video_ms);
        reporter.report_join(sound + std::min(joined_ms.load(), video_ms), 2 * video_ms, piece_bytes);
      });
    }
    if (auto sound = soundtrack->finish(cancel); !sound) return err(std::move(sound).error());
    if (!may_write()) return err(RenderError::cancelled());
    auto joiner = ffmpeg::Ffmpeg::start_join(list, soundtrack->path(), pending->path(), plan.ffmpeg,
                                             [&](std::uint64_t ms) { joined_ms.store(ms); });
    if (!joiner) return err(std::move(joiner).error());
    CancelWatch watch(cancel, *joiner);
    auto finished = joiner->finish();
    if (watch.end() || cancelled(cancel)) return err(RenderError::cancelled());
    if (!finished) return err(std::move(finished).error());
    // ffmpeg exits 0 when it cannot move the index to the front (a full disk):
    // the file itself tells whether it holds every frame joined.
    if (auto whole = mp4::expect_video(pending->path(), plan.total, request.job.fps); !whole) {
      return err(incomplete_video(request.output, whole.error(), joiner->standard_error()));
    }
  }
  reporter.report_join(2 * video_ms, 2 * video_ms, piece_bytes);
  soundtrack.reset();

  std::error_code ec;
  std::uint64_t size = 0;
  if (auto sz = fs::file_size(pending->path(), ec); !ec) size = sz;
  reporter.report("writing", 0, size);
  auto video = output::digest_file(pending->path(), {});
  if (!may_write() || !may_commit(request.commit)) return err(RenderError::cancelled());
  if (auto committed = pending->commit(); !committed) return err(std::move(committed).error());
  reporter.report("writing", size, size);
  if (!video) return std::optional<output::FileDigest>{};
  return std::optional<output::FileDigest>{*video};
}

void record_video(const RenderRequest& request, const ExportPlan& plan, ExportRecord& record,
                  const std::optional<output::FileDigest>& video, const RenderSummary& summary) {
  if (video && plan.video_identity) {
    record.video = VideoRecord{*plan.video_identity, summary.frame_hash, output_name(request.output), *video};
    note_own_video(request, *plan.video_identity, summary.frame_hash, *video);
  } else {
    record.video.reset();
    forget_own_video(own_video_record(request.rules.outside_record));
  }
  bound_pieces(record, request.work, request.job.lang, plan.pieces, request.rules);
}

}  // namespace tvrl_renderd::pipeline
