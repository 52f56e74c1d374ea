// Whole-file reads, atomic whole-file replacement, free space and temporary folders.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "tvrl_base/result.hpp"

namespace tvrl_base {

struct IoError {
  std::string message;  // "<what> <path>: <strerror>"
  int code = 0;         // errno, 0 when not from the system
};

// The whole content of a regular file. Anything else (FIFO, socket, device,
// folder) is refused before reading, with code 0 and "not a regular file";
// opening never waits for a FIFO's writer.
Result<std::string, IoError> read_file(const std::filesystem::path& path);

// Writes bytes to a temporary file in the same folder, flushes it and renames
// it over path, so readers see the old or the new content, never a mix.
Result<void, IoError> write_file_atomic(const std::filesystem::path& path, std::string_view bytes);

// Bytes free for a writer without privileges on the file system of a folder
// (statvfs: its available blocks by their size, saturated); Io naming the
// folder when it cannot be asked.
Result<std::uint64_t, IoError> free_space(const std::filesystem::path& dir);

// The folders of rel (relative, without "." or "..") inside root, made where
// missing; root itself is never made (Io ENOENT when it is gone). No symbolic
// link is followed: a link where one of the folders should be is removed as
// a link (its target untouched) and a real folder made in its place. Io
// naming the place when it holds another kind of file or cannot be made.
Result<void, IoError> make_folders_within(const std::filesystem::path& root,
                                          const std::filesystem::path& rel);

// Whether every folder of rel (as above) inside root is a real folder, none
// of them a symbolic link; false too when one is missing.
bool plain_folders_within(const std::filesystem::path& root, const std::filesystem::path& rel);

// A fresh private folder, removed with its content when the object dies.
class TempDir {
 public:
  static Result<TempDir, IoError> create(std::string_view prefix = "tvrl-");
  static Result<TempDir, IoError> create_in(const std::filesystem::path& parent,
                                            std::string_view prefix = "tvrl-");
  TempDir(TempDir&& other) noexcept;
  TempDir& operator=(TempDir&& other) noexcept;
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  ~TempDir();

  const std::filesystem::path& path() const { return path_; }
  // Keeps the folder on disk after destruction.
  std::filesystem::path release();

 private:
  explicit TempDir(std::filesystem::path p) : path_(std::move(p)) {}
  std::filesystem::path path_;
};

}  // namespace tvrl_base
