/*
 * Follows an MP4's boxes down to the sample entry of its video track and compares the size written
 * there with the one its H.264 parameter sets decode to. The path overload loads only the moov box
 * and hands it to the in-memory overload, which descends through index_size, entry_size and
 * sps_size. Each level gives none for input it cannot accept, and none passes up unchanged, so a
 * caller cannot tell which check failed. No state outlives a call.
 */
#include "piece_picture.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "mp4_boxes.hpp"
#include "unique_fd.hpp"

namespace tvrl_renderd::pipeline {

namespace {

using ffmpeg::FrameSize;
using mp4::be16;
using mp4::be32;
using mp4::Box;
using mp4::boxes;
using mp4::only;

constexpr std::uint64_t kIndexBytes = std::uint64_t{16} << 20;
// Bytes of a visual sample entry before its own boxes (ISO/IEC 14496-12).
constexpr std::size_t kVisualEntry = 78;
constexpr std::uint64_t kMaxMacroblocks = 1024;  // per side: 16384 pixels

// Reads the bits of an RBSP (emulation prevention bytes removed).
class Bits {
 public:
  explicit Bits(std::string rbsp) : bytes_(std::move(rbsp)) {}
  // Takes the highest bit of a byte first, and gives none past the end without moving on.
  std::optional<std::uint32_t> bit() {
    if (at_ >= bytes_.size() * 8) return std::nullopt;
    const auto byte = static_cast<unsigned char>(bytes_[at_ / 8]);
    const std::uint32_t out = (byte >> (7 - at_ % 8)) & 1u;
    ++at_;
    return out;
  }
  // n may be at most 32, the width of the result. Zero bits give 0 without reading, which ue needs
  // for its shortest code.
  std::optional<std::uint32_t> bits(unsigned n) {
    std::uint32_t out = 0;
    for (unsigned i = 0; i < n; ++i) {
      const auto b = bit();
      if (!b) return std::nullopt;
      out = out << 1 | *b;
    }
    return out;
  }
  // Exp-Golomb, unsigned.
  std::optional<std::uint32_t> ue() {
    // Counts the zeros before the first 1, then reads as many bits again: 00101 has two zeros and
    // the rest 01, so it gives 4 - 1 + 1 = 4.
    unsigned zeros = 0;
    for (;;) {
      const auto b = bit();
      if (!b) return std::nullopt;
      if (*b == 1) break;
      // With 31 zeros the largest value is 2^32 - 2, which still fits the result; a longer run is
      // refused.
      if (++zeros > 31) return std::nullopt;
    }
    const auto rest = bits(zeros);
    if (!rest) return std::nullopt;
    return static_cast<std::uint32_t>((std::uint64_t{1} << zeros) - 1 + *rest);
  }
  // Odd codes are positive and even ones negative or zero: 1, 2, 3, 4 become 1, -1, 2, -2.
  std::optional<std::int64_t> se() {
    const auto k = ue();
    if (!k) return std::nullopt;
    const std::int64_t v = (static_cast<std::int64_t>(*k) + 1) / 2;
    return (*k % 2 == 1) ? v : -v;
  }

 private:
  std::string bytes_;
  std::size_t at_ = 0;
};

// Moves past a list whose values are not needed. Once next is 0 the stream holds no more deltas
// for this list, so reading on would eat the fields after it.
bool skip_scaling_list(Bits& bits, unsigned size) {
  std::int64_t last = 8;
  std::int64_t next = 8;
  for (unsigned j = 0; j < size; ++j) {
    if (next != 0) {
      const auto delta = bits.se();
      if (!delta) return false;
      // The remainder of a negative number is negative in C++, hence the second step: 8 with a
      // delta of -10 gives -2, then 254.
      next = ((last + *delta) % 256 + 256) % 256;
    }
    if (next != 0) last = next;
  }
  return true;
}

// The size a sequence parameter set NAL unit decodes to (H.264 7.3.2.1.1).
std::optional<FrameSize> sps_size(std::string_view nal) {
  // The low five bits of the first byte are the NAL unit type, 7 for a sequence parameter set:
  // 0x67 gives 7.
  if (nal.empty() || (static_cast<unsigned char>(nal[0]) & 0x1F) != 7) return std::nullopt;
  std::string rbsp;
  unsigned zeros = 0;
  for (std::size_t i = 1; i < nal.size(); ++i) {
    const auto c = static_cast<unsigned char>(nal[i]);
    // A 3 after two zeros is only padding: 00 00 03 01 becomes 00 00 01. Left in, it would shift
    // every later field.
    if (zeros >= 2 && c == 3) {
      zeros = 0;
      continue;
    }
    zeros = c == 0 ? zeros + 1 : 0;
    rbsp.push_back(static_cast<char>(c));
  }
  Bits b(std::move(rbsp));
  const auto profile = b.bits(8);
  // Constraint flags, level and the set's id are read only to reach what follows; the fields have
  // no fixed positions, so none can be left out.
  if (!profile || !b.bits(16) || !b.ue()) return std::nullopt;
  // 4:2:0, which holds for profiles that do not carry the field.
  std::uint32_t chroma = 1;
  bool separate_planes = false;
  // Only these profiles carry the chroma format, bit depths and scaling lists at this point.
  switch (*profile) {
    case 100: case 110: case 122: case 244: case 44: case 83: case 86: case 118: case 128: case 138: case 139:
    case 134: case 135: {
      const auto c = b.ue();
      if (!c || *c > 3) return std::nullopt;
      chroma = *c;
      if (chroma == 3) {
        const auto s = b.bit();
        if (!s) return std::nullopt;
        separate_planes = *s == 1;
      }
      if (!b.ue() || !b.ue() || !b.bit()) return std::nullopt;
      const auto matrix = b.bit();
      if (!matrix) return std::nullopt;
      if (*matrix == 1) {
        // Eight lists, or twelve for 4:4:4; the first six have 16 entries and the others 64.
        for (unsigned i = 0; i < (chroma != 3 ? 8u : 12u); ++i) {
          const auto present = b.bit();
          if (!present) return std::nullopt;
          if (*present == 1 && !skip_scaling_list(b, i < 6 ? 16 : 64)) return std::nullopt;
        }
      }
      break;
    }
    default:
      break;
  }
  if (!b.ue()) return std::nullopt;  // log2_max_frame_num_minus4
  const auto poc_type = b.ue();
  if (!poc_type) return std::nullopt;
  // Type 0 adds one field and type 1 a list of offsets; type 2 adds nothing.
  if (*poc_type == 0) {
    if (!b.ue()) return std::nullopt;
  } else if (*poc_type == 1) {
    if (!b.bit() || !b.se() || !b.se()) return std::nullopt;
    const auto cycle = b.ue();
    if (!cycle || *cycle > 255) return std::nullopt;
    for (std::uint32_t i = 0; i < *cycle; ++i) {
      if (!b.se()) return std::nullopt;
    }
  }
  if (!b.ue() || !b.bit()) return std::nullopt;  // max_num_ref_frames, gaps_in_frame_num_allowed
  const auto width_mbs = b.ue();
  const auto height_units = b.ue();
  const auto frame_mbs_only = b.bit();
  if (!width_mbs || !height_units || !frame_mbs_only) return std::nullopt;
  // Both fields are stored less one, so 1023 is the largest that passes, and the products below
  // stay small.
  if (*width_mbs >= kMaxMacroblocks || *height_units >= kMaxMacroblocks) return std::nullopt;
  if (*frame_mbs_only == 0 && !b.bit()) return std::nullopt;  // mb_adaptive_frame_field
  if (!b.bit()) return std::nullopt;                          // direct_8x8_inference
  // Heights count pairs of macroblock rows when pictures may be coded as fields, so the factor is
  // then 2. A 1080-line progressive video stores 67, which gives 68 * 16 = 1088 before cropping.
  const std::uint64_t field = 2 - *frame_mbs_only;
  std::uint64_t width = (std::uint64_t{*width_mbs} + 1) * 16;
  std::uint64_t height = field * (std::uint64_t{*height_units} + 1) * 16;
  const auto cropping = b.bit();
  if (!cropping) return std::nullopt;
  if (*cropping == 1) {
    std::uint64_t crop[4];
    for (std::uint64_t& c : crop) {
      const auto v = b.ue();
      if (!v) return std::nullopt;
      c = *v;
    }
    const bool no_chroma = separate_planes || chroma == 0;
    // Cropping is counted in chroma samples: 2 by 2 pixels for 4:2:0, 2 by 1 for 4:2:2, single
    // pixels otherwise, with rows doubled for field coding. A bottom crop of 4 in progressive
    // 4:2:0 cuts 8 rows, so 1088 becomes 1080.
    const std::uint64_t unit_x = no_chroma || chroma == 3 ? 1 : 2;
    const std::uint64_t unit_y = (no_chroma || chroma != 1 ? 1 : 2) * field;
    const std::uint64_t cut_x = unit_x * (crop[0] + crop[1]);
    const std::uint64_t cut_y = unit_y * (crop[2] + crop[3]);
    // Keeps the unsigned subtractions from wrapping and the size above zero.
    if (cut_x >= width || cut_y >= height) return std::nullopt;
    width -= cut_x;
    height -= cut_y;
  }
  return FrameSize{static_cast<std::uint32_t>(width), static_cast<std::uint32_t>(height)};
}

// The size of a video sample entry (avc1 or avc3) and of each SPS in its avcC.
std::optional<FrameSize> entry_size(const Box& entry) {
  // The length test must come before the reads at 24 and 26 and the substr below.
  if ((entry.type != "avc1" && entry.type != "avc3") || entry.payload.size() < kVisualEntry) return std::nullopt;
  const FrameSize declared{be16(entry.payload, 24), be16(entry.payload, 26)};
  const auto config = only(entry.payload.substr(kVisualEntry), "avcC");
  if (!config || config->size() < 6 || (*config)[0] != 1) return std::nullopt;
  // The count is in the low five bits: 0xE1 means one set.
  const unsigned sets = static_cast<unsigned char>((*config)[5]) & 0x1F;
  if (sets == 0) return std::nullopt;
  std::size_t at = 6;
  for (unsigned i = 0; i < sets; ++i) {
    // at never passes the end, so this difference cannot wrap, whereas the data's own length is
    // checked before it is used.
    if (config->size() - at < 2) return std::nullopt;
    const std::size_t length = be16(*config, at);
    at += 2;
    if (config->size() - at < length) return std::nullopt;
    const auto decoded = sps_size(config->substr(at, length));
    if (!decoded || *decoded != declared) return std::nullopt;
    at += length;
  }
  return declared;
}

// The size of the one video track of a moov box's body.
std::optional<FrameSize> index_size(std::string_view moov) {
  const auto children = boxes(moov);
  if (!children) return std::nullopt;
  std::optional<FrameSize> out;
  for (const Box& trak : *children) {
    if (trak.type != "trak") continue;
    const auto mdia = only(trak.payload, "mdia");
    const auto hdlr = mdia ? only(*mdia, "hdlr") : std::nullopt;
    // Tracks with another handler, such as sound, are passed over rather than refused.
    if (!hdlr || hdlr->size() < 12 || hdlr->substr(8, 4) != "vide") continue;
    if (out) return std::nullopt;  // a second video track
    const auto minf = only(*mdia, "minf");
    const auto stbl = minf ? only(*minf, "stbl") : std::nullopt;
    const auto stsd = stbl ? only(*stbl, "stsd") : std::nullopt;
    if (!stsd || stsd->size() < 8) return std::nullopt;
    // Four bytes of version and flags and a four-byte count precede the entries; the count must
    // agree with the one entry found.
    const auto entries = boxes(stsd->substr(8));
    if (!entries || entries->size() != 1 || be32(*stsd, 4) != 1) return std::nullopt;
    out = entry_size(entries->front());
    if (!out) return std::nullopt;
  }
  return out;
}

}  // namespace

std::optional<FrameSize> piece_picture_size(std::string_view mp4) {
  const auto moov = only(mp4, "moov");
  if (!moov) return std::nullopt;
  return index_size(*moov);
}

std::optional<FrameSize> piece_picture_size(const std::filesystem::path& file) {
  // O_NOFOLLOW refuses a symbolic link as the last part of the path, and O_NONBLOCK keeps the open
  // of a FIFO from waiting before fstat can rule it out.
  const Fd in{::open(file.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC)};
  struct stat st {};
  if (in.fd < 0 || ::fstat(in.fd, &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  const auto size = static_cast<std::uint64_t>(st.st_size);
  std::optional<std::string> moov;
  mp4::TopLevelBoxes walk(in.fd, size);
  while (!walk.done()) {
    const auto box = walk.next();
    if (!box) return std::nullopt;
    if (box->type() != "moov") continue;
    // The walk goes on after the first moov so that a second one is noticed and refused.
    if (moov) return std::nullopt;
    auto read = mp4::read_bounded(in.fd, box->offset, box->size, kIndexBytes);
    if (!read) return std::nullopt;
    moov = std::move(*read);
  }
  if (!moov) return std::nullopt;
  return piece_picture_size(std::string_view(*moov));
}

}  // namespace tvrl_renderd::pipeline
