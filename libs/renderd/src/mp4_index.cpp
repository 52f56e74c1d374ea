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

namespace tvrl_renderd::mp4 {

namespace {

namespace fs = std::filesystem;
using tvrl_base::err;

constexpr std::uint64_t kMaxIndex = std::uint64_t{64} << 20;
// ffmpeg writes four or five; anything near this is not its file.
constexpr int kMaxTopLevelBoxes = 1024;

struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

std::uint64_t be(const unsigned char* p, int bytes) {
  std::uint64_t v = 0;
  for (int i = 0; i < bytes; ++i) v = v << 8 | p[i];
  return v;
}

std::uint64_t be_at(std::string_view s, std::size_t at, int bytes) {
  return be(reinterpret_cast<const unsigned char*>(s.data()) + at, bytes);
}

// All of count bytes at offset; false on a short read or an error (errno set).
bool read_at(int fd, std::uint64_t offset, char* out, std::size_t count) {
  while (count > 0) {
    const ssize_t n = ::pread(fd, out, count, static_cast<off_t>(offset));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      if (n == 0) errno = 0;
      return false;
    }
    out += n;
    count -= static_cast<std::size_t>(n);
    offset += static_cast<std::uint64_t>(n);
  }
  return true;
}

std::string system_text(int code) { return std::error_code(code, std::generic_category()).message(); }

std::string read_failure() {
  if (errno == 0) return "the file ends early";
  return system_text(errno);
}

// A box inside a payload held in memory.
struct Child {
  std::string_view type;
  std::string_view payload;
};

// The boxes of a container's payload; none when one does not fit in it.
std::optional<std::vector<Child>> children(std::string_view payload) {
  std::vector<Child> out;
  std::size_t at = 0;
  while (at < payload.size()) {
    const std::size_t left = payload.size() - at;
    if (left < 8) return std::nullopt;
    std::uint64_t size = be_at(payload, at, 4);
    std::size_t header = 8;
    if (size == 1) {
      if (left < 16) return std::nullopt;
      size = be_at(payload, at + 8, 8);
      header = 16;
    } else if (size == 0) {
      size = left;
    }
    if (size < header || size > left) return std::nullopt;
    out.push_back(Child{payload.substr(at + 4, 4), payload.substr(at + header, size - header)});
    at += size;
  }
  return out;
}

const Child* find(const std::vector<Child>& boxes, std::string_view type) {
  for (const Child& c : boxes) {
    if (c.type == type) return &c;
  }
  return nullptr;
}

// The payload of the box at this path below the container; none when a box
// is missing or does not fit.
std::optional<std::string_view> descend(std::string_view payload,
                                        std::initializer_list<std::string_view> path) {
  for (std::string_view type : path) {
    auto boxes = children(payload);
    if (!boxes) return std::nullopt;
    const Child* c = find(*boxes, type);
    if (c == nullptr) return std::nullopt;
    payload = c->payload;
  }
  return payload;
}

// [begin, end) of each mdat's payload, in file order.
using Ranges = std::vector<std::pair<std::uint64_t, std::uint64_t>>;

bool inside(const Ranges& media, std::uint64_t offset) {
  auto it = std::upper_bound(media.begin(), media.end(), offset,
                             [](std::uint64_t v, const auto& r) { return v < r.first; });
  if (it == media.begin()) return false;
  --it;
  return offset < it->second;
}

// The sample count of an stsz or stz2 payload whose table fits it.
std::optional<std::uint64_t> sample_count(std::string_view stbl) {
  auto boxes = children(stbl);
  if (!boxes) return std::nullopt;
  if (const Child* stsz = find(*boxes, "stsz")) {
    const std::string_view p = stsz->payload;
    if (p.size() < 12) return std::nullopt;
    const std::uint64_t count = be_at(p, 8, 4);
    if (be_at(p, 4, 4) == 0 && (p.size() - 12) / 4 < count) return std::nullopt;
    return count;
  }
  if (const Child* stz2 = find(*boxes, "stz2")) {
    const std::string_view p = stz2->payload;
    if (p.size() < 12) return std::nullopt;
    const std::uint64_t bits = be_at(p, 7, 1);
    const std::uint64_t count = be_at(p, 8, 4);
    if (bits != 4 && bits != 8 && bits != 16) return std::nullopt;
    if ((count * bits + 7) / 8 > p.size() - 12) return std::nullopt;
    return count;
  }
  return std::nullopt;
}

// Whether every chunk of the stbl's stco or co64 lies inside the media data.
std::optional<bool> chunks_inside(std::string_view stbl, const Ranges& media) {
  auto boxes = children(stbl);
  if (!boxes) return std::nullopt;
  const Child* table = find(*boxes, "stco");
  std::size_t width = 4;
  if (table == nullptr) {
    table = find(*boxes, "co64");
    width = 8;
  }
  if (table == nullptr || table->payload.size() < 8) return std::nullopt;
  const std::string_view p = table->payload;
  const std::uint64_t count = be_at(p, 4, 4);
  if ((p.size() - 8) / width < count) return std::nullopt;
  for (std::uint64_t i = 0; i < count; ++i) {
    if (!inside(media, be_at(p, 8 + i * width, static_cast<int>(width)))) return false;
  }
  return true;
}

// The video track of the index.
Result<VideoTrack, std::string> video_of(std::string_view moov, const Ranges& media) {
  auto boxes = children(moov);
  if (!boxes) return err(std::string("a damaged index"));
  for (const Child& trak : *boxes) {
    if (trak.type != "trak") continue;
    auto hdlr = descend(trak.payload, {"mdia", "hdlr"});
    if (!hdlr) return err(std::string("a damaged track"));
    if (hdlr->size() < 12 || hdlr->substr(8, 4) != "vide") continue;
    auto mdhd = descend(trak.payload, {"mdia", "mdhd"});
    auto stbl = descend(trak.payload, {"mdia", "minf", "stbl"});
    if (!mdhd || !stbl || mdhd->empty()) return err(std::string("a damaged video track"));
    VideoTrack out;
    const bool wide = be_at(*mdhd, 0, 1) == 1;
    if (mdhd->size() < (wide ? 32u : 20u)) return err(std::string("a damaged video track"));
    out.timescale = static_cast<std::uint32_t>(be_at(*mdhd, wide ? 20 : 12, 4));
    out.duration = be_at(*mdhd, wide ? 24 : 16, wide ? 8 : 4);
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
  Fd in{::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW)};
  if (in.fd < 0) return err(system_text(errno));
  struct stat st {};
  if (::fstat(in.fd, &st) != 0) return err(system_text(errno));
  if (!S_ISREG(st.st_mode)) return err(std::string("not a regular file"));
  const auto file_size = static_cast<std::uint64_t>(st.st_size);

  Ranges media;
  std::optional<std::pair<std::uint64_t, std::uint64_t>> index;  // the moov's payload
  std::uint64_t at = 0;
  // Before the index a broken box means the index is missing (what a failed
  // rewrite that moves it to the front leaves).
  const auto broken = [&index] {
    return std::string(index ? "a box runs past the end of the file" : "no index (moov)");
  };
  for (int n = 0; at < file_size; ++n) {
    if (n >= kMaxTopLevelBoxes) return err(std::string("too many top-level boxes"));
    if (file_size - at < 8) return err(broken());
    unsigned char head[16];
    const std::size_t want = file_size - at >= 16 ? 16 : 8;
    if (!read_at(in.fd, at, reinterpret_cast<char*>(head), want)) return err(read_failure());
    std::uint64_t size = be(head, 4);
    std::uint64_t header = 8;
    if (size == 1) {
      if (want < 16) return err(broken());
      size = be(head + 8, 8);
      header = 16;
    } else if (size == 0) {
      size = file_size - at;
    }
    if (size < header || size > file_size - at) return err(broken());
    const std::string_view type(reinterpret_cast<const char*>(head + 4), 4);
    if (n == 0 && type != "ftyp") return err(std::string("no file type (ftyp) first"));
    if (type == "moov") {
      if (index) return err(std::string("two indexes (moov)"));
      if (!media.empty()) return err(std::string("the index (moov) after the media data"));
      index = std::pair{at + header, at + size};
    } else if (type == "mdat") {
      media.emplace_back(at + header, at + size);
    }
    at += size;
  }
  if (!index) return err(std::string("no index (moov)"));
  if (media.empty()) return err(std::string("no media data (mdat)"));
  const std::uint64_t index_size = index->second - index->first;
  if (index_size > kMaxIndex) return err(std::string("an index (moov) larger than 64 MiB"));
  std::string moov(static_cast<std::size_t>(index_size), '\0');
  if (!read_at(in.fd, index->first, moov.data(), moov.size())) return err(read_failure());
  return video_of(moov, media);
}

Result<void, std::string> expect_video(const fs::path& path, std::uint64_t frames, std::uint32_t fps) {
  auto track = read_video_track(path);
  if (!track) return err(std::move(track).error());
  if (track->samples != frames) {
    return err(std::to_string(track->samples) + " frames where " + std::to_string(frames) + " were joined");
  }
  // duration / timescale == frames / fps, compared without rounding; no real video overflows.
  std::uint64_t lasts = 0;
  std::uint64_t joined = 0;
  const bool overflow = __builtin_mul_overflow(track->duration, std::uint64_t{fps}, &lasts) ||
                        __builtin_mul_overflow(frames, std::uint64_t{track->timescale}, &joined);
  if (track->timescale == 0 || fps == 0 || overflow || lasts != joined) {
    return err("a video of " + std::to_string(track->duration) + " ticks of 1/" +
               std::to_string(track->timescale) + " s where " + std::to_string(frames) + " frames at " +
               std::to_string(fps) + " fps were joined");
  }
  return {};
}

}  // namespace tvrl_renderd::mp4
