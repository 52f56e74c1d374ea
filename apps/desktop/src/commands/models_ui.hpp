// The model-pack commands: pack views for the UI, downloads with "models:progress"
// events and a cancel registry, and the error record of a model-pack error.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tvrl_base/json.hpp"
#include "tvrl_base/result.hpp"
#include "tvrl_ir/error.hpp"
#include "tvrl_models/error.hpp"

#include "commands/dispatch.hpp"
#include "state/app_handle.hpp"
#include "state/cancel_flags.hpp"

namespace tavrel::models_ui {

using tavrel::error::AppError;

inline constexpr std::string_view kProgressEvent = "models:progress";

// One file of a pack as a person placing it by hand needs it.
struct PackFileView {
  std::string name;
  std::uint64_t bytes = 0;
  std::vector<std::string> urls;  // where to get it, in the order the download tries them
  // "ready", "present" (not yet checked), "partial", "missing" (an empty .part too), or
  // "rejected": missing, with a copy that did not match kept aside as NAME.rejected.
  std::string state;
};

// A file or folder a download found in a pack folder that was not the pack's own, moved
// aside and kept there under its new name.
struct SetAsideView {
  std::string pack;
  std::string name;
  std::string aside;
  bool folder = false;
};

struct ModelStatusView {
  std::string id;
  std::string purpose;
  std::string state;  // "ready", "partial", "missing"
  std::uint64_t bytes_present = 0;
  std::uint64_t bytes_total = 0;
  // A ready language-model pack whose server cannot start: "error.llm.*" and its message.
  std::optional<std::string> problem{};
  std::optional<std::string> problem_detail{};
  // The pack's folder, where its files go, and its files in manifest order.
  std::string dir{};
  std::vector<PackFileView> files{};
  // A download's answer: the files and folders it moved aside, also when it succeeded.
  std::vector<SetAsideView> set_aside{};
};

// The payload of "models:progress".
struct ModelProgress {
  std::string id;
  std::string file;   // empty in the final event, except a failure's: the file that failed
  std::string phase;  // "checking", "downloading"; finally "done", "cancelled", "failed"
  std::uint64_t done = 0;
  std::uint64_t total = 0;
  std::uint64_t file_done = 0;
  std::uint64_t file_total = 0;
  double bytes_per_sec = 0;
  std::optional<double> eta_secs;
  std::string state;  // "downloading" while running; finally the pack's state or "failed"
  // A failure's file found in the folder that did not match: its size and the name it was
  // moved aside as (file_total is the size expected).
  std::optional<std::uint64_t> rejected_bytes{};
  std::optional<std::string> rejected_as{};
  // A failure's error record, as the download answers it.
  std::optional<AppError> error{};
  // A final event's files and folders this download moved aside.
  std::vector<SetAsideView> set_aside{};
};

// Keys id, purpose, state, bytes_present, bytes_total, and problem with
// problem_detail only when set, dir, files, and set_aside only when not empty; a
// progress's rejected_bytes, rejected_as, error and set_aside only when set.
tvrl_base::json::Json to_json(const ModelStatusView& view);
tvrl_base::json::Json to_json(const ModelProgress& progress);
tvrl_base::json::Json to_json(const SetAsideView& entry);

// Running downloads of this process by pack id, each with its cancel flag:
// the registry the exports use too.
using Registry = commands::CancelFlags;

// The process-wide registry of running downloads.
Registry& CANCEL();

// Broadcasts an event to every listener; failures are the broadcaster's to ignore.
using Emit = std::function<void(std::string_view event, const tvrl_base::json::Json& payload)>;

// Every manifest pack in order. "E201" "error.models.missing" without a models
// folder; "E209" "error.models.failed" naming the file and the fault when the
// manifest TVRL_MODELS_MANIFEST names cannot be used (download fails so too,
// before any event).
tvrl_base::Result<std::vector<ModelStatusView>, AppError> status();
// One pack's view; "E201" "error.models.missing" with the id as detail when unknown.
tvrl_base::Result<ModelStatusView, AppError> item(std::string_view id);
// Downloads the pack on this thread, broadcasting progress and exactly one final
// event. A second call for a pack already downloading sends no events: it waits for
// that download and answers its outcome. A cancelled download answers the view;
// other failures model_error, after a final "failed" event that carries the bytes
// the pack still holds and the error record.
tvrl_base::Result<ModelStatusView, AppError> download(const Emit& emit, std::string_view id);
// The same, broadcasting through the application handle.
tvrl_base::Result<ModelStatusView, AppError> download(AppHandle& handle, std::string_view id);
// Asks the running download of the pack to stop; false when none runs. Never fails.
bool cancel(std::string_view id);
// The last "models:progress" event of each pack's downloads in this process, in the
// order the packs were first downloaded; only those sent after the `since`-th event.
std::vector<ModelProgress> last_progress(std::uint64_t since = 0);
// How many "models:progress" events have been sent in this process.
std::uint64_t progress_seq();
// Calls waiting for a running download of the pack to end.
std::size_t download_waiters_for_testing(std::string_view id);

// "error.models.failed" ("error.models.offline" for a download whose host could not be
// resolved or connected to, "error.models.rejected" for a file found in the folder that did
// not match, "error.models.archive" for an archive that is not the expected one), the
// error's text as detail, "E201".."E211" by kind.
AppError model_error(const tvrl_models::Error& error);

}  // namespace tavrel::models_ui

namespace tavrel::commands {

// The rows of models_status, models_cancel and models_first_status (inline),
// models_download and models_first_run (blocking; events broadcast through the
// handle), llm_backend_status and llm_backend_set (tasks).
CommandRows models_rows(std::shared_ptr<AppHandle> handle);

}  // namespace tavrel::commands
