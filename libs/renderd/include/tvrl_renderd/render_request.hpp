// What a render is asked and what it answers: the request (the job, its
// output and work folder, the helpers, how it reports, stops and writes),
// the step reports it makes on the way and its summary. The render's steps
// take these; the entry that runs them is pipeline.hpp.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "tvrl_renderd/capture.hpp"
#include "tvrl_renderd/model.hpp"

namespace tvrl_renderd::pipeline {

struct RenderSummary {
  std::uint32_t frames = 0;
  std::uint32_t captured = 0;
  std::uint32_t reused = 0;
  std::uint32_t resumed = 0;
  unsigned workers = 0;
  std::string frame_hash;
  std::vector<std::string> external_requests;
  std::string output;
  bool operator==(const RenderSummary&) const = default;
};

// Where a render is: the step, its count, the time since the render began and
// an estimate of the time the step still takes once it can be told.
struct StepReport {
  std::string step;  // "capturing", "encoding", "joining" or "writing"
  // Frames for capturing and encoding (the encoder's own count), milliseconds
  // of video for joining, bytes for writing.
  std::uint64_t done = 0;
  std::uint64_t total = 0;
  std::uint64_t elapsed_ms = 0;
  std::optional<std::uint64_t> left_ms;
  // While capturing: the encoders' own count beside it (progress.hpp weighs both).
  std::uint64_t encoded = 0;
  std::uint64_t encode_total = 0;
  // While capturing: of its frames, the screenshots taken and to take, and the
  // copies of the frame before made and to make (zero until the capture knows them).
  std::uint64_t shots = 0;
  std::uint64_t shot_total = 0;
  std::uint64_t copies = 0;
  std::uint64_t copy_total = 0;
  // While capturing and encoding: the milliseconds of the soundtrack encoded
  // beside them and to encode (zero when not known); the join counts the rest.
  std::uint64_t sound = 0;
  std::uint64_t sound_total = 0;
  // While joining: the bytes of the pieces it joins (zero when not known).
  std::uint64_t bytes = 0;
  bool operator==(const StepReport&) const = default;
};
// Called from the render's own threads, one call at a time, at least every
// 250 ms while a step runs and once when it changes.
using StepProgress = std::function<void(const StepReport&)>;

// Asked once right before a finished MP4 replaces the output: false ends the
// render Cancelled with the output as it was. Once it has answered true the
// render no longer stops for the cancel check.
using CommitCheck = std::function<bool()>;

// How a render treats its work folder.
struct WorkRules {
  // The application's own cache folder: files the renderer did not write
  // there stay and the render goes on. Otherwise such a folder is refused.
  bool own_cache = false;
  // Asked before each write into the work folder (fingerprint, frames,
  // records) and before the video replaces output: false ends the render
  // Cancelled with nothing more written. Empty: always true. Called from
  // several threads.
  std::function<bool()> may_write;
  // The project's slide numbers, when known: pieces kept for another language
  // whose slide is not among them are removed after a finished render.
  std::optional<std::vector<std::uint32_t>> slides;
  // The outside record (leftovers.hpp) of the temporary MP4 beside output:
  // a file of the user's own, never one in the work folder; what it names is
  // removed first. Empty: the temporary MP4 is recorded nowhere.
  std::filesystem::path outside_record;
};

// What a render is asked to do: the job, where its MP4 goes and its work
// folder, where the helpers are, and how it reports, stops and writes.
struct RenderRequest {
  model::RenderJob job{};
  std::filesystem::path output{};
  std::filesystem::path work{};
  // Location hints; none: found as Chrome::executable and Ffmpeg::executable do.
  std::optional<std::filesystem::path> chrome{};
  std::optional<std::filesystem::path> ffmpeg{};
  Progress progress{};  // counts captured frames
  CancelCheck cancel{};
  CaptureOptions capture{};
  CommitCheck commit{};
  WorkRules rules{};
  StepProgress steps{};  // every step (see StepReport)
};

}  // namespace tvrl_renderd::pipeline
