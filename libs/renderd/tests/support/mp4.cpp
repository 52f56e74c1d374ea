/*
 * Writes an MP4 whose index describes H.264 video but which holds no media. sps_nal codes the
 * picture size bit by bit through BitWriter, and index_mp4 puts the result into an avcC box in the
 * avc1 sample entry, which track nests up to trak. The sample entry and the parameter set take
 * their sizes from separate fields, so a caller can make them disagree.
 */
#include "support/mp4.hpp"

#include <vector>

namespace tvrl_renderd::testing {

namespace {

std::string be32(std::uint32_t v) {
  return std::string{static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8),
                     static_cast<char>(v)};
}
std::string be16(std::uint32_t v) { return std::string{static_cast<char>(v >> 8), static_cast<char>(v)}; }

std::string box(const std::string& type, const std::string& body) {
  return be32(static_cast<std::uint32_t>(body.size() + 8)) + type + body;
}

// Collects bits, most significant first, and packs them at the end. bytes() adds the stop bit and
// padding to the stored bits themselves, so call it once, after the last field.
class BitWriter {
 public:
  void bit(unsigned b) { bits_.push_back(b != 0); }
  void bits(std::uint32_t v, unsigned n) {
    for (unsigned i = n; i-- > 0;) bit((v >> i) & 1u);
  }
  // Exp-Golomb code: v + 1 in binary, after as many zeros as it has bits below its leading one. 0
  // gives 1 and 2 gives 011. The sum is 64-bit so that the largest v does not wrap to 0.
  void ue(std::uint32_t v) {
    const std::uint64_t x = std::uint64_t{v} + 1;
    unsigned len = 0;
    while ((x >> len) > 1) ++len;
    bits(0, len);
    for (unsigned i = len + 1; i-- > 0;) bit(static_cast<unsigned>((x >> i) & 1u));
  }
  // The RBSP with its stop bit, emulation prevention bytes inserted.
  std::string bytes() {
    bit(1);
    while (bits_.size() % 8 != 0) bit(0);
    std::string raw;
    for (std::size_t i = 0; i < bits_.size(); i += 8) {
      unsigned char c = 0;
      for (std::size_t j = 0; j < 8; ++j) c = static_cast<unsigned char>(c << 1 | (bits_[i + j] ? 1 : 0));
      raw.push_back(static_cast<char>(c));
    }
    std::string out;
    unsigned zeros = 0;
    for (char c : raw) {
      // Two zero bytes followed by 0 to 3 could be read as a start code or an escape, so 00 00 01
      // is written as 00 00 03 01. The count starts afresh after the inserted byte.
      if (zeros >= 2 && static_cast<unsigned char>(c) <= 3) {
        out.push_back('\x03');
        zeros = 0;
      }
      out.push_back(c);
      zeros = c == 0 ? zeros + 1 : 0;
    }
    return out;
  }

 private:
  std::vector<bool> bits_;
};

std::string track(const std::string& handler, const std::string& stsd_body) {
  const std::string hdlr = box("hdlr", std::string(4, '\0') + std::string(4, '\0') + handler + std::string(12, '\0') +
                                           std::string("name\0", 5));
  const std::string stbl = box("stbl", box("stsd", stsd_body) + box("stts", std::string(8, '\0')));
  const std::string minf = box("minf", box("vmhd", std::string(12, '\0')) + stbl);
  const std::string mdia = box("mdia", box("mdhd", std::string(24, '\0')) + hdlr + minf);
  return box("trak", box("tkhd", std::string(84, '\0')) + mdia);
}

}  // namespace

std::string sps_nal(std::uint32_t width, std::uint32_t height) {
  // Rounded up to whole 16-pixel macroblocks: 1080 gives 68, which covers 1088 lines. Both sizes
  // must be at least 1, as the count less one is coded below.
  const std::uint32_t mbs_w = (width + 15) / 16;
  const std::uint32_t mbs_h = (height + 15) / 16;
  BitWriter w;
  w.bits(66, 8);  // baseline
  w.bits(0, 8);
  w.bits(40, 8);
  w.ue(0);  // seq_parameter_set_id
  w.ue(0);  // log2_max_frame_num_minus4
  // Type 2 has no further fields of its own; types 0 and 1 would need more written here.
  w.ue(2);  // pic_order_cnt_type
  w.ue(1);  // max_num_ref_frames
  w.bit(0);
  w.ue(mbs_w - 1);
  w.ue(mbs_h - 1);
  w.bit(1);  // frame_mbs_only
  w.bit(1);  // direct_8x8_inference
  const bool crop = mbs_w * 16 != width || mbs_h * 16 != height;
  w.bit(crop ? 1 : 0);
  // Offsets go left, right, top, bottom in steps of 2 pixels, as chroma is halved: 1080 crops
  // (1088 - 1080) / 2 = 4. An odd size therefore decodes to the next even one.
  if (crop) {
    w.ue(0);
    w.ue((mbs_w * 16 - width) / 2);
    w.ue(0);
    w.ue((mbs_h * 16 - height) / 2);
  }
  w.bit(0);  // no VUI
  // The NAL header byte (type 7) goes in front, outside the escaped payload.
  return "\x67" + w.bytes();
}

std::string index_mp4(const Mp4Index& index) {
  const std::string sps = sps_nal(index.sps_width, index.sps_height);
  // Bytes 66, 0 and 40 after the version repeat the start of the parameter set; change them
  // together with sps_nal.
  const std::string avcc = box("avcC", std::string("\x01\x42\x00\x28\xFF\xE1", 6) + be16(static_cast<std::uint32_t>(sps.size())) + sps +
                                           std::string("\x01\x00\x04\x68\xCE\x38\x80", 7));
  // The sample entry's fixed 78 bytes, which must keep their length so that a reader finds avcC
  // right behind them. be16 keeps only the low 16 bits of the width and height.
  std::string visual = std::string(6, '\0') + be16(1) + std::string(16, '\0') + be16(index.width) +
                       be16(index.height) + be32(0x00480000) + be32(0x00480000) + be32(0) + be16(1) +
                       std::string(32, '\0') + be16(24) + be16(0xFFFF);
  const std::string stsd = be32(0) + be32(1) + box("avc1", visual + avcc);
  std::string moov = box("mvhd", std::string(100, '\0'));
  for (unsigned i = 0; i < index.video_tracks; ++i) moov += track("vide", stsd);
  moov += track("soun", be32(0) + be32(1) + box("mp4a", std::string(28, '\0')));
  return box("ftyp", "isom" + be32(512) + "isomavc1") + box("moov", moov) + box("mdat", "");
}

}  // namespace tvrl_renderd::testing
