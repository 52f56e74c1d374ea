/*
 * Checks that an MP4 file has a usable video track and that it lasts as long as the frames joined
 * into it. read_video_track walks the top-level boxes, noting where the index (moov) and the media
 * data (mdat) lie, then loads the index alone and has video_of read the track from it. Media data
 * is never read; its ranges serve to check chunk offsets. expect_video compares the result with
 * the expected frame count and rate.
 */
#include "tvrl_renderd/mp4_index.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <algorithm>
#include <cerrno>
#include <optional>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include "mp4_boxes.hpp"
#include "unique_fd.hpp"

namespace tvrl_renderd::mp4 {

namespace {

namespace fs = std::filesystem;
using tvrl_base::err;

// 67108864 bytes, the most of an index that is held in memory.
constexpr std::uint64_t kMaxIndex = std::uint64_t{64} << 20;
// ffmpeg writes four or five; anything near this is not its file.
constexpr int kMaxTopLevelBoxes = 1024;

std::string system_text(int code) { return std::error_code(code, std::generic_category()).message(); }

// Callers handle broken and too_large themselves before coming here, which leaves a system error
// or an early end.
std::string read_failure(const FileError& e) {
  if (e.kind == FileError::Kind::system) return system_text(e.code);
  return "the file ends early";
}

// The payload of the box at this path below the container; none when a box
// is missing or does not fit.
std::optional<std::string_view> descend(std::string_view payload,
                                        std::initializer_list<std::string_view> path) {
  for (std::string_view type : path) {
    auto all = boxes(payload);
    if (!all) return std::nullopt;
    const Box* c = first(*all, type);
    if (c == nullptr) return std::nullopt;
    payload = c->payload;
  }
  return payload;
}

// [begin, end) of each mdat's payload, in file order.
using Ranges = std::vector<std::pair<std::uint64_t, std::uint64_t>>;

// Needs the ranges in ascending order, which the file walk provides. With [100, 200) and [300,
// 400), offset 250 finds the second, steps back to the first and fails as 250 is not below 200.
bool inside(const Ranges& media, std::uint64_t offset) {
  auto it = std::upper_bound(media.begin(), media.end(), offset,
                             [](std::uint64_t v, const auto& r) { return v < r.first; });
  if (it == media.begin()) return false;
  --it;
  return offset < it->second;
}

// The sample count of an stsz or stz2 payload whose table fits it.
std::optional<std::uint64_t> sample_count(std::string_view stbl) {
  auto all = boxes(stbl);
  if (!all) return std::nullopt;
  if (const Box* stsz = first(*all, "stsz")) {
    const std::string_view p = stsz->payload;
    if (p.size() < 12) return std::nullopt;
    const std::uint64_t count = be(p, 8, 4);
    // A non-zero sample size applies to all samples and no table follows, so the fit is tested
    // only for 0. A payload of 20 bytes has room for (20 - 12) / 4 = 2 entries.
    if (be(p, 4, 4) == 0 && (p.size() - 12) / 4 < count) return std::nullopt;
    return count;
  }
  if (const Box* stz2 = first(*all, "stz2")) {
    const std::string_view p = stz2->payload;
    if (p.size() < 12) return std::nullopt;
    const std::uint64_t bits = be(p, 7, 1);
    const std::uint64_t count = be(p, 8, 4);
    if (bits != 4 && bits != 8 && bits != 16) return std::nullopt;
    // Entries may be half a byte, so the total is rounded up: 3 entries of 4 bits need (12 + 7) /
    // 8 = 2 bytes.
    if ((count * bits + 7) / 8 > p.size() - 12) return std::nullopt;
    return count;
  }
  return std::nullopt;
}

// Whether every chunk of the stbl's stco or co64 lies inside the media data.
std::optional<bool> chunks_inside(std::string_view stbl, const Ranges& media) {
  auto all = boxes(stbl);
  if (!all) return std::nullopt;
  const Box* table = first(*all, "stco");
  std::size_t width = 4;
  if (table == nullptr) {
    table = first(*all, "co64");
    width = 8;
  }
  if (table == nullptr || table->payload.size() < 8) return std::nullopt;
  const std::string_view p = table->payload;
  const std::uint64_t count = be(p, 4, 4);
  if ((p.size() - 8) / width < count) return std::nullopt;
  for (std::uint64_t i = 0; i < count; ++i) {
    // Chunk offsets count from the start of the file, as the media ranges do, so they compare
    // directly.
    if (!inside(media, be(p, 8 + i * width, static_cast<int>(width)))) return false;
  }
  return true;
}

// The video track of the index.
Result<VideoTrack, std::string> video_of(std::string_view moov, const Ranges& media) {
  auto all = boxes(moov);
  if (!all) return err(std::string("a damaged index"));
  for (const Box& trak : *all) {
    if (trak.type != "trak") continue;
    auto hdlr = descend(trak.payload, {"mdia", "hdlr"});
    if (!hdlr) return err(std::string("a damaged track"));
    // Tracks of other kinds are skipped; the first video track decides the result.
    if (hdlr->size() < 12 || hdlr->substr(8, 4) != "vide") continue;
    auto mdhd = descend(trak.payload, {"mdia", "mdhd"});
    auto stbl = descend(trak.payload, {"mdia", "minf", "stbl"});
    if (!mdhd || !stbl || mdhd->empty()) return err(std::string("a damaged video track"));
    VideoTrack out;
    // Version 1 stores its times in 64 bits, which moves the timescale from byte 12 to 20 and
    // widens the duration from 4 bytes to 8.
    const bool wide = be(*mdhd, 0, 1) == 1;
    if (mdhd->size() < (wide ? 32u : 20u)) return err(std::string("a damaged video track"));
    out.timescale = static_cast<std::uint32_t>(be(*mdhd, wide ? 20 : 12, 4));
    out.duration = be(*mdhd, wide ? 24 : 16, wide ? 8 : 4);
    auto samples = sample_count(*stbl);
    if (!samples) return err(std::string("a damaged video track"));
    out.samples = *samples;
    auto placed = chunks_inside(*stbl, media);
    if (!placed) return err(std::string("a damaged video track"));
    if (!*placed) return err(std::string("video chunks outside the media data"));
    return out;
  }
  return err(std::string("no video track"));
}

}  // namespace

Result<VideoTrack, std::string> read_video_track(const fs::path& path) {
  // O_NOFOLLOW makes the open fail when the last component is a link. The kind and size are then
  // taken from the open descriptor, so they describe the very file being read.
  Fd in{::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW)};
  if (in.fd < 0) return err(system_text(errno));
  struct stat st {};
  if (::fstat(in.fd, &st) != 0) return err(system_text(errno));
  if (!S_ISREG(st.st_mode)) return err(std::string("not a regular file"));
  const auto file_size = static_cast<std::uint64_t>(st.st_size);

  Ranges media;
  std::optional<std::pair<std::uint64_t, std::uint64_t>> index;  // the moov's payload
  // Before the index a broken box means the index is missing (what a failed
  // rewrite that moves it to the front leaves).
  const auto broken = [&index] {
    return std::string(index ? "a box runs past the end of the file" : "no index (moov)");
  };
  TopLevelBoxes walk(in.fd, file_size);
  for (int n = 0; !walk.done(); ++n) {
    if (n >= kMaxTopLevelBoxes) return err(std::string("too many top-level boxes"));
    auto box = walk.next();
    if (!box) return err(box.error().kind == FileError::Kind::broken ? broken() : read_failure(box.error()));
    const std::string_view type = box->type();
    if (n == 0 && type != "ftyp") return err(std::string("no file type (ftyp) first"));
    if (type == "moov") {
      if (index) return err(std::string("two indexes (moov)"));
      // Requiring the index ahead of the media data lets a player start before it has the whole
      // file.
      if (!media.empty()) return err(std::string("the index (moov) after the media data"));
      index = std::pair{box->offset + box->header, box->offset + box->size};
    } else if (type == "mdat") {
      media.emplace_back(box->offset + box->header, box->offset + box->size);
    }
  }
  if (!index) return err(std::string("no index (moov)"));
  if (media.empty()) return err(std::string("no media data (mdat)"));
  auto moov = read_bounded(in.fd, index->first, index->second - index->first, kMaxIndex);
  if (!moov) {
    if (moov.error().kind == FileError::Kind::too_large) return err(std::string("an index (moov) larger than 64 MiB"));
    return err(read_failure(moov.error()));
  }
  return video_of(*moov, media);
}

Result<void, std::string> expect_video(const fs::path& path, std::uint64_t frames, std::uint32_t fps) {
  auto track = read_video_track(path);
  if (!track) return err(std::move(track).error());
  if (track->samples != frames) {
    return err(std::to_string(track->samples) + " frames where " + std::to_string(frames) + " were joined");
  }
  // duration / timescale == frames / fps, compared without rounding; no real video overflows.
  std::uint64_t lasts = 0;
  // For 90 frames at 30 fps and a timescale of 15360, a duration of 46080 gives 46080 * 30 = 90 *
  // 15360 = 1382400.
  std::uint64_t joined = 0;
  const bool overflow = __builtin_mul_overflow(track->duration, std::uint64_t{fps}, &lasts) ||
                        __builtin_mul_overflow(frames, std::uint64_t{track->timescale}, &joined);
  // The zero tests are needed because a zero timescale with a zero duration would make both
  // products 0 and so equal.
  if (track->timescale == 0 || fps == 0 || overflow || lasts != joined) {
    return err("a video of " + std::to_string(track->duration) + " ticks of 1/" +
               std::to_string(track->timescale) + " s where " + std::to_string(frames) + " frames at " +
               std::to_string(fps) + " fps were joined");
  }
  return {};
}

}  // namespace tvrl_renderd::mp4
