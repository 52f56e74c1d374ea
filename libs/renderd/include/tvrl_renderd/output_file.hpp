// Output files written under a temporary name in the output's own folder and
// renamed over the final name only once complete; digests and copies of them.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "tvrl_base/result.hpp"
#include "tvrl_renderd/error.hpp"

namespace tvrl_renderd::output {

using tvrl_base::Result;
using tvrl_renderd::error::RenderError;

// A temporary file "." + output name + ".tmp-" + six random characters beside
// the output, mode 0644. It is removed when the object dies uncommitted.
// While the object lives it holds an exclusive flock on the file (taken
// before the file has its name), so a clean-up in any process that finds it
// locked knows it is still written.
class PendingOutput {
 public:
  // Io at the output path when the file cannot be made.
  static Result<PendingOutput, RenderError> create(const std::filesystem::path& output);
  // The same under a name chosen by the caller, which must not exist yet (Io
  // with "file exists" when it does).
  static Result<PendingOutput, RenderError> create_named(const std::filesystem::path& output,
                                                         const std::filesystem::path& temp);
  PendingOutput(PendingOutput&& other) noexcept;
  PendingOutput& operator=(PendingOutput&&) = delete;
  PendingOutput(const PendingOutput&) = delete;
  PendingOutput& operator=(const PendingOutput&) = delete;
  ~PendingOutput();

  const std::filesystem::path& path() const { return temp_; }
  // Flushes the temporary file to disk and renames it over the output; Io at
  // the output path. Once committed nothing is removed.
  Result<void, RenderError> commit();

 private:
  PendingOutput(std::filesystem::path output, std::filesystem::path temp, int lock)
      : output_(std::move(output)), temp_(std::move(temp)), lock_(lock) {}
  std::filesystem::path output_;
  std::filesystem::path temp_;  // empty once committed or moved from
  int lock_ = -1;               // the locked descriptor, -1 once closed or moved from
};

// Whether path lies in folder or is folder itself, once the links and ".."
// of both are resolved: its folder's, and its own when it is a link. Paths
// that do not exist yet are resolved as far as they exist.
bool within_folder(const std::filesystem::path& path, const std::filesystem::path& folder);

// Makes a temporary file beside output as PendingOutput does and removes it
// again: whether the output's folder takes the video. Io at that folder.
Result<void, RenderError> try_beside(const std::filesystem::path& output);

// Whether the folder's file system has room for `bytes` more: as much free
// for a writer without privileges (tvrl_base::free_space), and a block
// written into an unnamed file there (a used-up quota refuses it; not tried
// where the file system has no unnamed files). Io at the folder:
// RenderError::no_space with what is free and what is needed, or the
// system's error. Writes nothing that stays.
Result<void, RenderError> try_room(const std::filesystem::path& folder, std::uint64_t bytes);

struct FileDigest {
  std::uint64_t size = 0;
  std::string sha256;  // 64 lower-case hexadecimal digits
  bool operator==(const FileDigest&) const = default;
};

using CancelCheck = std::function<bool()>;

// A file's device and inode.
struct FileId {
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  bool operator==(const FileId&) const = default;
};

// The device and inode of the regular file at path, a link not followed; none otherwise.
std::optional<FileId> identify(const std::filesystem::path& path);

// Size and SHA-256 of a file, read in blocks. Io at the path; Cancelled when
// the check (asked before every block) returns true.
Result<FileDigest, RenderError> digest_file(const std::filesystem::path& path, const CancelCheck& cancel);
// The same only while path is that file: a link is not followed, and another
// file there is Io (invalid argument) before any byte is read.
Result<FileDigest, RenderError> digest_file(const std::filesystem::path& path, const CancelCheck& cancel,
                                            const FileId& expected);

// Copies from into the existing file to (truncated first) and returns the
// digest of the bytes copied. Io at the failing path; Cancelled as above.
Result<FileDigest, RenderError> copy_file(const std::filesystem::path& from, const std::filesystem::path& to,
                                          const CancelCheck& cancel);
// The same from the file `expected` only, as digest_file.
Result<FileDigest, RenderError> copy_file(const std::filesystem::path& from, const std::filesystem::path& to,
                                          const CancelCheck& cancel, const FileId& expected);

}  // namespace tvrl_renderd::output
