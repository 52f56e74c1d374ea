// The records of project.json and of the lock file, their JSON forms, UTC
// time stamps, and the hardware probe.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tvrl_base/json.hpp"
#include "tvrl_base/result.hpp"
#include "tvrl_base/version.hpp"
#include "tvrl_binder/story.hpp"
#include "tvrl_project/error.hpp"
#include "tvrl_project/state.hpp"

namespace tvrl_project::model {

using Lang = tvrl_binder::story::Lang;
using VoiceStyle = tvrl_binder::story::VoiceStyle;
using Json = tvrl_base::json::Json;

// Nanoseconds since the Unix epoch in 128 bits: years 0001-9999 (and far
// beyond) without overflow in any sum or difference of two time stamps.
__extension__ using TimeCount = __int128;
// A UTC instant with nanosecond resolution. Convert a coarser time point to
// it before adding nanoseconds, so the sum is formed in 128 bits.
using Timestamp =
    std::chrono::time_point<std::chrono::system_clock, std::chrono::duration<TimeCount, std::nano>>;

Timestamp now_utc();
// RFC 3339 in UTC ending in "Z"; a fraction only when not zero, with 3, 6 or 9 digits.
std::string format_time(Timestamp t);
// Any RFC 3339 date-time with any offset (a space may stand for the "T").
tvrl_base::Result<Timestamp, std::string> parse_time(std::string_view text);

enum class SubtitleMode : std::uint8_t { Line, Word };
enum class SubtitlePosition : std::uint8_t { Bottom, Top };

struct Subtitles {
  bool enabled = true;
  SubtitleMode mode = SubtitleMode::Line;
  SubtitlePosition position = SubtitlePosition::Bottom;
  std::uint8_t max_lines = 2;
  double font_scale = 0.042;
  bool background = true;
  bool export_srt = true;
  std::optional<std::string> style_override;

  bool operator==(const Subtitles&) const = default;
};

struct Settings {
  Lang lang = Lang::Zh;
  std::string voice_id;
  std::map<std::string, std::string> slide_voices;  // byte order of the keys
  VoiceStyle voice_style = VoiceStyle::ProfessionalCalm;
  std::uint32_t fps = 30;
  std::string resolution = "1920x1080";
  std::string template_default = "data_focus_v1";
  Subtitles subtitles;

  static Settings defaults() { return Settings{}; }
  bool operator==(const Settings&) const = default;
};

enum class ConverterEngine : std::uint8_t { Libreoffice };

struct Converter {
  ConverterEngine engine = ConverterEngine::Libreoffice;
  std::string version;
  bool operator==(const Converter&) const = default;
};

struct SourceInfo {
  std::string pptx_name;
  std::string pptx_sha256;
  std::uint32_t slide_count = 0;
  std::optional<std::string> pdf_sha256;
  std::optional<Timestamp> converted_at;
  std::optional<Converter> converter;
  bool operator==(const SourceInfo&) const = default;
};

enum class HardwareTier : std::uint8_t { A, B, C, D };
enum class Platform : std::uint8_t { Macos, Windows, Linux };
enum class Arch : std::uint8_t { Arm64, X86_64, Aarch64 };

struct HardwareInfo {
  HardwareTier tier = HardwareTier::D;
  Platform platform = Platform::Linux;
  Arch arch = Arch::X86_64;
  double ram_gb = 0;
  std::optional<std::uint32_t> cpu_cores;
  std::optional<std::string> gpu;
  std::string model_id;
  Timestamp probed_at{};

  // Probes this machine: memory from /proc/meminfo (else sysconf), processors,
  // platform and architecture. Fails with Hardware.
  static tvrl_base::Result<HardwareInfo, error::ProjectError> probe();
  // The profile for a memory size in bytes: tier and model by the 16 GiB rule.
  static tvrl_base::Result<HardwareInfo, error::ProjectError> from_memory(
      std::uint64_t bytes, std::optional<std::uint32_t> cpu_cores, Platform platform, Arch arch,
      Timestamp now);
  bool operator==(const HardwareInfo&) const = default;
};

// A memory size in bytes as a program prints it: trimmed, one optional "+",
// decimal digits within 64 bits. Errors begin with "RAM: ".
tvrl_base::Result<std::uint64_t, error::ProjectError> parse_memory_bytes(std::string_view text);
// The "MemTotal:" line of /proc/meminfo, in bytes. Errors begin with "RAM: ".
tvrl_base::Result<std::uint64_t, error::ProjectError> parse_meminfo_total(std::string_view text);
// The architecture named by uname's machine field.
tvrl_base::Result<Arch, error::ProjectError> arch_from_machine(std::string_view machine);

struct RenderWarning {
  std::string code;
  std::string severity;
  std::optional<std::uint32_t> slide;
  std::string message;
  bool operator==(const RenderWarning&) const = default;
};

// slide number -> alias -> element id
using Aliases = std::map<std::uint32_t, std::map<std::string, std::string>>;

struct ProjectMeta {
  std::string schema_version = "1.0";
  std::string project_id;
  std::string name;
  Timestamp created_at{};
  Timestamp updated_at{};
  std::optional<std::string> app_version;
  state::ProjectState state = state::ProjectState::Created;
  SourceInfo source;
  HardwareInfo hardware;
  Settings settings;
  Aliases aliases;
  std::vector<RenderWarning> render_warnings;
  std::vector<std::uint32_t> degraded_slides;
  bool operator==(const ProjectMeta&) const = default;
};

Json to_json(const Settings& s);
Json to_json(const HardwareInfo& h);
Json to_json(const ProjectMeta& m);

// Reads project.json's text. The error names the problem, line and column.
tvrl_base::Result<ProjectMeta, std::string> parse_project_meta(std::string_view text);

// The content of a project's lock file.
struct LockInfo {
  std::uint32_t pid = 0;
  std::optional<std::string> boot_id;
  std::string host;
  Timestamp started_at{};
  std::optional<std::string> app_version;
  bool operator==(const LockInfo&) const = default;
};

Json to_json(const LockInfo& l);
// Accepts the object form (unknown keys ignored) and the five-value array form.
tvrl_base::Result<LockInfo, std::string> parse_lock_info(std::string_view text);

// One page image for the user interface.
struct Thumbnail {
  std::uint32_t slide = 0;
  std::string data_url;  // "data:image/png;base64,..."
  // Where the image holds the slide (x, y, width, height in pixels of its 1920x1080 canvas);
  // none when the slide fills the canvas.
  std::optional<std::array<std::uint32_t, 4>> content_rect = std::nullopt;
  bool operator==(const Thumbnail&) const = default;
};

// {"slide", "data_url"}, and "content_rect" when there is one
Json to_json(const Thumbnail& t);

// The application's version text recorded in new projects and locks.
inline constexpr std::string_view kAppVersion = tvrl_base::kAppVersion;

std::string_view lang_code(Lang l);

}  // namespace tvrl_project::model
