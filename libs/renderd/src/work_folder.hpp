// The render's work folder: what the renderer writes there, the lock that
// makes it one render's at a time, and opening it for a render.
#pragma once

#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "tvrl_renderd/render_request.hpp"

namespace tvrl_renderd::pipeline {

inline constexpr const char* kFingerprintFile = "renderer.fingerprint";
inline constexpr const char* kConcatFile = "renderer.concat";
inline constexpr const char* kSoundtrackFile = "renderer.soundtrack";

// "." + a piece's name (or the soundtrack's) + ".tmp-" + six characters: a
// piece or the soundtrack being encoded.
bool piece_temp_name(std::string_view name);

// What the renderer itself writes into a work folder: the fingerprint, the
// export record, the leftovers record, the concat list, frame files, pieces,
// and the temporary files of all of them.
bool renderer_file(const std::string& name);

// An exclusive flock on the work folder itself, held while it lives.
class WorkLock {
 public:
  // Waits while another render holds the folder; Cancelled when the check
  // says so meanwhile, Io when the folder cannot be opened or locked.
  static Result<WorkLock, RenderError> take(const std::filesystem::path& work, const CancelCheck& cancel);
  WorkLock(WorkLock&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
  WorkLock& operator=(WorkLock&&) = delete;
  ~WorkLock();

 private:
  explicit WorkLock(int fd) : fd_(fd) {}
  int fd_ = -1;
};

// Makes the work folder (only its last level for the application's own
// cache), takes its lock, removes what an interrupted render left (the
// outside record's files too), refuses a folder that is not the renderer's
// own (unless rules.own_cache), keeps or resets the frames by the job's
// fingerprint and removes unfinished pieces. Cancelled when may_write says so.
Result<WorkLock, RenderError> open_work_folder(const RenderRequest& request, const std::string& fingerprint,
                                               const std::function<bool()>& may_write);

// Keeps the folder when renderer.fingerprint holds the fingerprint (blanks
// around it ignored); otherwise removes the old fingerprint, the frame files
// and the renderer's temporary files, and writes the new fingerprint last.
// Every other file and folder stays: the export record and the pieces (they
// have identities of their own) and the leftovers record included.
Result<void, RenderError> prepare_work(const std::filesystem::path& work, const std::string& fingerprint);

}  // namespace tvrl_renderd::pipeline
