// The frame files of a render's work folder, each reached inside the folder's
// descriptor (so a frame lands in the folder the render began in even when
// that folder moves meanwhile) and none through a link: per frame f,
// frame_path's ".jpg", its JPEG, and ".key", the render key the page gave
// for it, always written after the JPEG. Thread-safe.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tvrl_renderd/capture.hpp"

namespace tvrl_renderd::pipeline {

// The largest frame JPEG read, far above a 1920x1080 one at quality 95
// (about 0.3 MB), and the largest render key.
inline constexpr std::uint64_t kFrameBytes = std::uint64_t{16} << 20;
inline constexpr std::uint64_t kKeyBytes = std::uint64_t{64} << 10;

class FrameStore {
 public:
  // Io at work when it cannot be opened as a folder.
  static Result<FrameStore, RenderError> open(const std::filesystem::path& work);
  FrameStore(FrameStore&& other) noexcept : work_(std::move(other.work_)), fd_(other.fd_) { other.fd_ = -1; }
  FrameStore& operator=(FrameStore&&) = delete;
  ~FrameStore();

  const std::filesystem::path& work() const { return work_; }
  int fd() const { return fd_; }
  std::filesystem::path path(std::uint32_t frame, const char* ext) const { return frame_path(work_, frame, ext); }
  // Both files of the frame are regular files.
  bool present(std::uint32_t frame) const;
  // A frame file (".jpg" at most kFrameBytes, ".key" at most kKeyBytes),
  // only as a regular file of its own; Io at its path.
  Result<std::string, RenderError> read(std::uint32_t frame, const char* ext) const;
  // Replaces the file whole by renaming a temporary file over it. Without a
  // flush: two per frame would cost more than many screenshots, and what a
  // crash leaves of a frame is a kept frame that cannot be used, made again.
  // A folder in the frame's place is removed when empty, else moved aside
  // to the first free name of "<name>.rejected", "<name>.rejected-2", ...
  // Io at the path.
  Result<void, RenderError> write(std::uint32_t frame, const char* ext, std::string_view bytes) const;

 private:
  FrameStore(std::filesystem::path work, int fd) : work_(std::move(work)), fd_(fd) {}
  std::filesystem::path work_;
  int fd_ = -1;
};

// Checks kept frames: a JPEG can be used when it is a 1920x1080 YCbCr or
// greyscale JPEG that decodes (at an eighth of its size, which still reads
// every coefficient) without so much as a warning: a truncated file fails.
// Not thread-safe.
class FrameCheck {
 public:
  FrameCheck();
  ~FrameCheck();
  FrameCheck(const FrameCheck&) = delete;
  FrameCheck& operator=(const FrameCheck&) = delete;
  bool usable(std::string_view jpeg);

 private:
  bool check(std::string_view jpeg);
  void* handle_;  // tjhandle
  std::string scaled_;
};

// Of the frames needed (ascending), those to capture: the frames not
// present, and the kept ones whose key is unreadable or whose JPEG cannot
// be used. A kept JPEG equal to the one checked just before is not decoded
// again. Cancelled when the check says so.
Result<std::vector<std::uint32_t>, RenderError> frames_to_capture(const FrameStore& store,
                                                                  const std::vector<std::uint32_t>& needed,
                                                                  const CancelCheck& cancel);

// The JPEG of a kept frame whose key reads equal to `key`, when `check` finds it usable.
std::optional<std::string> kept_source(const FrameStore& store, std::uint32_t frame, const std::string& key,
                                       FrameCheck& check);

}  // namespace tvrl_renderd::pipeline
