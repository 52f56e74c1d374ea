// The AI-device preference kept in the per-user hardware.json, and the device
// view the UI shows (device choice is not supported on this platform).
#pragma once

#include <array>
#include <atomic>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tvrl_base/json.hpp"
#include "tvrl_base/result.hpp"
#include "tvrl_host/sidecars.hpp"

namespace tavrel::llm_backend {

enum class Preference { Auto, Gpu, Cpu };

// "auto", "gpu", "cpu".
std::string_view to_string(Preference p);
// Nothing for any other text.
std::optional<Preference> parse_preference(std::string_view text);

struct Benchmark {
  std::string device;
  double cpu_secs = 0;
  double gpu_secs = 0;
  bool operator==(const Benchmark&) const = default;
};

struct HardwareRecord {
  Preference preference = Preference::Auto;
  std::optional<Benchmark> benchmark;
  bool operator==(const HardwareRecord&) const = default;
};

// Reported to the UI; cleared whenever a preference is stored; never set here.
inline std::atomic<bool> SESSION_CPU_ONLY{false};

// <per-user data folder>/hardware.json, or nothing without one.
std::optional<std::filesystem::path> record_path();
std::optional<std::filesystem::path> record_path(const tavrel::sidecars::Host& host);

// The stored record; the defaults (auto, no benchmark) when there is no path,
// no readable file, or the file is not a valid record. Never fails.
HardwareRecord load_record();
HardwareRecord load_record(const tavrel::sidecars::Host& host);

// Stores the preference (dropping the benchmark when rebench), clears
// SESSION_CPU_ONLY, creates the folder and replaces the file atomically.
// Fails with "no application data directory" or the system's error text.
tvrl_base::Result<void, std::string> set_preference(Preference p, bool rebench);
tvrl_base::Result<void, std::string> set_preference(Preference p, bool rebench,
                                                    const tavrel::sidecars::Host& host);

struct Device {
  std::string id;
  std::string name;
  bool discrete = false;
};

struct BackendView {
  bool supported = false;
  Preference preference = Preference::Auto;
  std::vector<Device> devices;
  std::optional<Benchmark> benchmark;
  bool session_cpu_only = false;

  // From load_record and SESSION_CPU_ONLY now.
  static BackendView current();
  static BackendView current(const tavrel::sidecars::Host& host);
};

// Keys supported, preference, devices, benchmark, session_cpu_only, in order.
tvrl_base::json::Json to_json(const BackendView& view);

// The device arguments every server start gets, whatever the preference says.
std::array<std::string_view, 2> args();

}  // namespace tavrel::llm_backend
