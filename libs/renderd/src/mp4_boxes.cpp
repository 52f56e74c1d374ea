/*
 * Splits MP4 data into boxes, from a payload in memory or along the top level of a file. Both ways
 * use header_of, which refuses a box that does not fit its container, so each step moves forward
 * by at least 8 bytes and stays within bounds. The in-memory boxes are views into the caller's
 * buffer, which must outlive them.
 */
#include "mp4_boxes.hpp"

#include <unistd.h>

#include <cerrno>

namespace tvrl_renderd::mp4 {

namespace {

using tvrl_base::err;

// All of count bytes at offset, again after a signal.
Result<void, FileError> read_at(int fd, std::uint64_t offset, char* out, std::size_t count) {
  while (count > 0) {
    // pread may deliver less than asked, so the loop carries on from where it stopped; it also
    // leaves the descriptor's own position untouched.
    const ssize_t n = ::pread(fd, out, count, static_cast<off_t>(offset));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return err(FileError{FileError::Kind::system, errno});
    if (n == 0) return err(FileError{FileError::Kind::ends_early});
    out += n;
    count -= static_cast<std::size_t>(n);
    offset += static_cast<std::uint64_t>(n);
  }
  return {};
}

struct Header {
  std::uint64_t size = 0;
  std::size_t length = 0;
};

// The size and header length of the box whose first bytes are `head` (8, or
// 16 when that many are there) with `left` bytes from its start to the end of
// what holds it; none when it does not fit.
std::optional<Header> header_of(std::string_view head, std::uint64_t left) {
  Header h{be(head, 0, 4), 8};
  if (h.size == 1) {
    if (head.size() < 16) return std::nullopt;
    h.size = be(head, 8, 8);
    h.length = 16;
  } else if (h.size == 0) {
    h.size = left;
  }
  // A size below the header length would make the payload length wrap around in boxes. For
  // example, a size field of 4 is refused against a header of 8.
  if (h.size < h.length || h.size > left) return std::nullopt;
  return h;
}

}  // namespace

std::uint64_t be(std::string_view s, std::size_t at, int bytes) {
  std::uint64_t v = 0;
  // The cast keeps bytes above 127 from being sign-extended: 0x01 0x80 gives 384.
  for (int i = 0; i < bytes; ++i) v = v << 8 | static_cast<unsigned char>(s[at + static_cast<std::size_t>(i)]);
  return v;
}

std::optional<std::vector<Box>> boxes(std::string_view payload) {
  std::vector<Box> out;
  std::size_t at = 0;
  while (at < payload.size()) {
    const std::size_t left = payload.size() - at;
    if (left < 8) return std::nullopt;
    const auto h = header_of(payload.substr(at, 16), left);
    if (!h) return std::nullopt;
    const auto size = static_cast<std::size_t>(h->size);
    out.push_back(Box{payload.substr(at + 4, 4), payload.substr(at + h->length, size - h->length)});
    at += size;
  }
  return out;
}

const Box* first(const std::vector<Box>& boxes, std::string_view type) {
  for (const Box& b : boxes) {
    if (b.type == type) return &b;
  }
  return nullptr;
}

// Returns none for a duplicate instead of picking one, unlike first.
std::optional<std::string_view> only(std::string_view payload, std::string_view type) {
  const auto all = boxes(payload);
  if (!all) return std::nullopt;
  std::optional<std::string_view> found;
  for (const Box& b : *all) {
    if (b.type != type) continue;
    if (found) return std::nullopt;
    found = b.payload;
  }
  return found;
}

Result<FileBox, FileError> TopLevelBoxes::next() {
  // Cannot wrap, because header_of never lets at_ pass the file size. Called when done, it finds 0
  // bytes left and reports broken.
  const std::uint64_t left = file_size_ - at_;
  if (left < 8) return err(FileError{FileError::Kind::broken});
  char head[16];
  const std::size_t want = left >= 16 ? 16 : 8;
  if (auto read = read_at(fd_, at_, head, want); !read) return err(read.error());
  const auto h = header_of(std::string_view(head, want), left);
  if (!h) return err(FileError{FileError::Kind::broken});
  FileBox box;
  box.offset = at_;
  box.size = h->size;
  box.header = h->length;
  for (std::size_t i = 0; i < 4; ++i) box.type_chars[i] = head[4 + i];
  at_ += box.size;
  return box;
}

Result<std::string, FileError> read_bounded(int fd, std::uint64_t offset, std::uint64_t count, std::uint64_t bound) {
  // Tested before the allocation, so a huge size in a file cannot claim that much memory.
  if (count > bound) return err(FileError{FileError::Kind::too_large});
  std::string out(static_cast<std::size_t>(count), '\0');
  if (auto read = read_at(fd, offset, out.data(), out.size()); !read) return err(read.error());
  return out;
}

}  // namespace tvrl_renderd::mp4
