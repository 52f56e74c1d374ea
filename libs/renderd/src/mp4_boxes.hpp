// The boxes of an MP4 (ISO/IEC 14496-12): those of a payload held in memory,
// and the top-level boxes of a file read with pread, header by header.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tvrl_base/result.hpp"

namespace tvrl_renderd::mp4 {

using tvrl_base::Result;

// The big-endian number in `bytes` (at most 8) bytes of s from `at`; the
// caller has checked they are there.
std::uint64_t be(std::string_view s, std::size_t at, int bytes);
inline std::uint16_t be16(std::string_view s, std::size_t at) { return static_cast<std::uint16_t>(be(s, at, 2)); }
inline std::uint32_t be32(std::string_view s, std::size_t at) { return static_cast<std::uint32_t>(be(s, at, 4)); }

struct Box {
  std::string_view type;     // four characters
  std::string_view payload;  // after the header
};

// The boxes laid out in `payload`, in order: a 32-bit size, 1 for a 64-bit
// size after the type, 0 for the rest of the payload. None when one does not fit.
std::optional<std::vector<Box>> boxes(std::string_view payload);

// The first box of this type; nullptr when there is none.
const Box* first(const std::vector<Box>& boxes, std::string_view type);

// The payload of the one box of this type among `payload`'s boxes; none when
// a box does not fit, or there is no such box or more than one.
std::optional<std::string_view> only(std::string_view payload, std::string_view type);

// Why a file's boxes could not be read.
struct FileError {
  enum class Kind {
    broken,      // a box's header or size does not fit in the file
    ends_early,  // the file is shorter than its size said
    system,      // the read failed: code is errno
    too_large,   // more than the bound asked to be read
  };
  Kind kind = Kind::broken;
  int code = 0;
};

// A top-level box of a file.
struct FileBox {
  std::array<char, 4> type_chars{};
  std::uint64_t offset = 0;  // of its header
  std::uint64_t header = 0;  // 8 or 16 bytes
  std::uint64_t size = 0;    // the header included
  std::string_view type() const { return {type_chars.data(), type_chars.size()}; }
};

// The top-level boxes of the file the caller opened at fd, `file_size` bytes
// long, walked in order; each next() reads one header. After an error the
// walk is over.
class TopLevelBoxes {
 public:
  TopLevelBoxes(int fd, std::uint64_t file_size) : fd_(fd), file_size_(file_size) {}
  // The boxes so far end at the file's end.
  bool done() const { return at_ >= file_size_; }
  Result<FileBox, FileError> next();

 private:
  int fd_;
  std::uint64_t file_size_;
  std::uint64_t at_ = 0;
};

// `count` bytes of the file at fd from `offset`, when count is at most `bound`.
Result<std::string, FileError> read_bounded(int fd, std::uint64_t offset, std::uint64_t count, std::uint64_t bound);

}  // namespace tvrl_renderd::mp4
