/*
 * Runs the installation checks one after another and gathers their outcomes into a report that can
 * be written as JSON text. The work folder is created first, then the checks fill a list in fixed
 * order, because the CJK check is derived from the stored LibreOffice result. The overall verdict
 * and the paths are filled in afterwards, and the JSON keys are inserted in the order in which
 * readers of the text see them.
 */
#include "tvrl_probe/probe.hpp"

#include <cstdlib>
#include <system_error>

#include "tvrl_base/system.hpp"
#include "tvrl_base/utf8.hpp"

namespace tvrl_probe {
namespace fs = std::filesystem;
using tvrl_base::json::Json;

namespace {

// Uses the steady clock, so a wall clock change cannot distort ms; the cast truncates, so 1.9 ms
// is stored as 1.
template <class F>
Check timed(F&& check) {
  const auto start = std::chrono::steady_clock::now();
  Check c = check();
  c.ms = static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start)
          .count());
  return c;
}

}  // namespace

Json to_json(const Check& check) {
  Json j = Json::object();
  j["name"] = check.name;
  j["ok"] = check.ok;
  j["ms"] = check.ms;
  j["binary"] = check.binary ? Json(*check.binary) : Json(nullptr);
  j["detail"] = check.detail;
  return j;
}

Json to_json(const Report& report) {
  Json j = Json::object();
  j["ok"] = report.ok;
  j["os"] = report.os;
  j["exe"] = report.exe;
  j["sidecars"] = report.sidecars;
  j["work"] = report.work;
  j["temp"] = report.temp;
  j["local_app_data"] = report.local_app_data ? Json(*report.local_app_data) : Json(nullptr);
  Json checks = Json::array();
  for (const Check& c : report.checks) checks.push_back(to_json(c));
  j["checks"] = std::move(checks);
  return j;
}

std::string report_text(const Report& report) { return tvrl_base::json::pretty(to_json(report)); }

Report run(const ProbeConfig& config) {
  std::error_code ec;
  fs::create_directories(config.work, ec);

  Report report;
  report.checks.push_back(timed([&] { return check_libreoffice(config); }));
  // Takes checks[0] as input, so the LibreOffice check has to stay the first entry.
  report.checks.push_back(check_libreoffice_cjk(report.checks[0]));
  report.checks.push_back(timed([&] { return check_chrome(config); }));
  report.checks.push_back(timed([&] { return check_llama_server(config); }));
  report.checks.push_back(timed([&] { return check_voicevox(config); }));
  report.checks.push_back(timed([&] { return check_ffmpeg(config); }));

  report.ok = true;
  for (const Check& c : report.checks) report.ok = report.ok && c.ok;
  report.exe = tvrl_base::running_executable().value_or(fs::path()).string();
  report.sidecars = config.sidecars.string();
  report.work = config.work.string();
  const fs::path temp = fs::temp_directory_path(ec);
  report.temp = ec ? "/tmp" : temp.string();
  // A value that is not valid UTF-8 is treated like an unset variable and ends up as null in the
  // JSON.
  if (const char* v = std::getenv("LOCALAPPDATA"); v != nullptr && tvrl_base::is_valid_utf8(v)) {
    report.local_app_data = std::string(v);
  }
  return report;
}

}  // namespace tvrl_probe
