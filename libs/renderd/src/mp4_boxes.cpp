#include "mp4_boxes.hpp"

#include <unistd.h>

#include <cerrno>

namespace tvrl_renderd::mp4 {

namespace {

using tvrl_base::err;

// All of count bytes at offset, again after a signal.
Result<void, FileError> read_at(int fd, std::uint64_t offset, char* out, std::size_t count) {
  while (count > 0) {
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

}  // namespace

std::uint64_t be(std::string_view s, std::size_t at, int bytes) {
  std::uint64_t v = 0;
  for (int i = 0; i < bytes; ++i) v = v << 8 | static_cast<unsigned char>(s[at + static_cast<std::size_t>(i)]);
  return v;
}

std::optional<std::vector<Box>> boxes(std::string_view payload) {
  std::vector<Box> out;
  std::size_t at = 0;
  while (at < payload.size()) {
    const std::size_t left = payload.size() - at;
    if (left < 8) return std::nullopt;
    std::uint64_t size = be(payload, at, 4);
    std::size_t header = 8;
    if (size == 1) {
      if (left < 16) return std::nullopt;
      size = be(payload, at + 8, 8);
      header = 16;
    } else if (size == 0) {
      size = left;
    }
    if (size < header || size > left) return std::nullopt;
    out.push_back(Box{payload.substr(at + 4, 4), payload.substr(at + header, static_cast<std::size_t>(size) - header)});
    at += static_cast<std::size_t>(size);
  }
  return out;
}

const Box* first(const std::vector<Box>& boxes, std::string_view type) {
  for (const Box& b : boxes) {
    if (b.type == type) return &b;
  }
  return nullptr;
}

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
  const std::uint64_t left = file_size_ - at_;
  if (left < 8) return err(FileError{FileError::Kind::broken});
  char head[16];
  const std::size_t want = left >= 16 ? 16 : 8;
  if (auto read = read_at(fd_, at_, head, want); !read) return err(read.error());
  const std::string_view h(head, want);
  FileBox box;
  box.offset = at_;
  box.size = be(h, 0, 4);
  box.header = 8;
  if (box.size == 1) {
    if (want < 16) return err(FileError{FileError::Kind::broken});
    box.size = be(h, 8, 8);
    box.header = 16;
  } else if (box.size == 0) {
    box.size = left;
  }
  if (box.size < box.header || box.size > left) return err(FileError{FileError::Kind::broken});
  for (std::size_t i = 0; i < 4; ++i) box.type_chars[i] = head[4 + i];
  at_ += box.size;
  return box;
}

Result<std::string, FileError> read_bounded(int fd, std::uint64_t offset, std::uint64_t count, std::uint64_t bound) {
  if (count > bound) return err(FileError{FileError::Kind::too_large});
  std::string out(static_cast<std::size_t>(count), '\0');
  if (auto read = read_at(fd, offset, out.data(), out.size()); !read) return err(read.error());
  return out;
}

}  // namespace tvrl_renderd::mp4
