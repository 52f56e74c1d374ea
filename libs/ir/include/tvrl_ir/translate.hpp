// Records of a narration language's translation job, as the workspace stores
// them and the translation worker updates them. The worker lives elsewhere.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tvrl_base/json.hpp"
#include "tvrl_binder/model_enums.hpp"

namespace tavrel::translate {

enum class JobState : std::uint8_t { Queued, Loading, Running };

struct Job {
  JobState state = JobState::Queued;
  std::uint32_t done = 0;
  std::uint32_t total = 0;
  std::vector<std::uint32_t> failed;  // slide numbers
  std::optional<std::uint32_t> eta_s;
  // Shared with the worker thread; only ever raised.
  std::shared_ptr<std::atomic<bool>> cancel = std::make_shared<std::atomic<bool>>(false);
  std::uint64_t id = 0;
  // Per slide, the source fingerprint of the primary text collected for the job.
  std::map<std::uint32_t, std::string> sources;
  // Per slide, the section hash of the language's section when it was collected.
  std::map<std::uint32_t, std::string> sections;
};

// Process-wide source of job ids: starts at 1, advanced with fetch_add, so
// ids never repeat within a process.
extern std::atomic<std::uint64_t> NEXT_JOB;

// The job as the language list shows it.
struct JobView {
  JobState state = JobState::Queued;
  std::uint32_t done = 0;
  std::uint32_t total = 0;
  std::vector<std::uint32_t> failed;
  std::optional<std::uint32_t> eta_s;

  bool operator==(const JobView&) const = default;

  static JobView of(const Job& job);
};

// Keys state, done, total, failed, eta_s (null without an estimate).
tvrl_base::json::Json to_json(const JobView& view);

// One section handed to the translator.
struct SlideText {
  std::string title;
  std::string body;
  bool operator==(const SlideText&) const = default;
};

}  // namespace tavrel::translate

namespace tvrl_binder {

template <>
struct EnumNames<tavrel::translate::JobState> {
  static constexpr std::array<std::string_view, 3> wire = {"queued", "loading", "running"};
  static constexpr std::array<std::string_view, 3> variant = {"Queued", "Loading", "Running"};
};

}  // namespace tvrl_binder
