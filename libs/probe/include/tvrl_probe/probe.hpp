// The environment probe: tries every outside helper on a tiny scale and reports
// what it found. Blocking, single-threaded; never fails as a whole.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "tvrl_base/json.hpp"
#include "tvrl_base/result.hpp"

namespace tvrl_probe {

// Time limits of the checks; the defaults are the product's.
struct Timeouts {
  std::uint64_t libreoffice_secs = 120;
  std::uint64_t chrome_secs = 60;
  std::uint64_t llama_version_secs = 30;
  std::uint64_t ffmpeg_secs = 60;
  std::uint64_t server_ready_secs = 180;
  std::chrono::milliseconds server_poll{500};
};

// What one synthesis of the voicevox check produced.
struct Speech {
  std::string core_version;
  std::vector<float> samples;  // mono, 24000 Hz
};
// Opens the engine of the runtime and models folders and speaks the text with the
// first style of the first exposed speaker; the error is the check's detail text.
using SpeakFn = std::function<tvrl_base::Result<Speech, std::string>(
    const std::filesystem::path& runtime_dir, const std::filesystem::path& models_dir,
    const std::string& text)>;

struct ProbeConfig {
  std::filesystem::path sidecars;
  std::filesystem::path work;
  std::optional<std::filesystem::path> models;
  // The language-model file and its vision projector.
  std::optional<std::pair<std::filesystem::path, std::filesystem::path>> model;
  // "libreoffice", "chrome", "llama", "ffmpeg", "fonts", "voicevox".
  std::map<std::string, std::filesystem::path> overrides;

  Timeouts timeouts;
  std::vector<std::string> encoders = {"libx264"};
  SpeakFn speak;  // VOICEVOX through tvrl_voicevox when empty
};

struct Check {
  std::string name;
  bool ok = false;
  std::uint64_t ms = 0;
  std::optional<std::string> binary;
  std::string detail;
};

struct Report {
  bool ok = false;
  std::string os = "linux";
  std::string exe;
  std::string sidecars;
  std::string work;
  std::string temp;
  std::optional<std::string> local_app_data;
  std::vector<Check> checks;
};

tvrl_base::json::Json to_json(const Check& check);
tvrl_base::json::Json to_json(const Report& report);
// The text of probe-report.json (two-space indentation, no final line end).
std::string report_text(const Report& report);

// Creates the work folder and runs the six checks in order.
Report run(const ProbeConfig& config);

// The checks one by one ("libreoffice-cjk" reads the libreoffice result).
Check check_libreoffice(const ProbeConfig& config);
Check check_libreoffice_cjk(const Check& libreoffice);
Check check_chrome(const ProbeConfig& config);
Check check_llama_server(const ProbeConfig& config);
Check check_voicevox(const ProbeConfig& config);
Check check_ffmpeg(const ProbeConfig& config);

// The embedded test deck "probe.pptx".
std::string_view probe_deck();
// "fonts.conf" for a fonts folder and a font-cache folder.
std::string fonts_conf(const std::filesystem::path& fonts, const std::filesystem::path& cache);
// The font names after each "/BaseFont" of a PDF, subset tags dropped, first-seen order.
std::vector<std::string> pdf_base_fonts(std::string_view pdf);
// "[" + each item quoted + "]", items separated by ", ".
std::string bracket_list(const std::vector<std::string>& items);
// Judges a synthesis: the check's detail, and whether it passed.
std::pair<bool, std::string> judge_speech(const Speech& speech);

}  // namespace tvrl_probe
