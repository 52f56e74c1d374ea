/*
 * Keeps the choice between GPU, CPU and automatic, with an optional benchmark, in hardware.json
 * under the user data folder, and builds the view that reports it. load_record turns the file into
 * a HardwareRecord, set_preference reads, changes and rewrites it, and BackendView::current joins
 * it with SESSION_CPU_ONLY, a flag that is not part of the saved record. Overloads without a Host
 * argument forward to the one that takes it, using Host::system().
 */
#include "tvrl_llm/llm_backend.hpp"

#include <system_error>

#include "tvrl_base/fs.hpp"

namespace tavrel::llm_backend {

namespace {

namespace fs = std::filesystem;
using tvrl_base::json::Json;

// The member of an object, or nullptr.
const Json* member(const Json& object, const char* key) {
  // object must really be a JSON object, as get_ref throws otherwise; read_record checks this
  // before it calls.
  const auto& members = object.get_ref<const Json::object_t&>();
  const auto it = members.find(key);
  return it == members.end() ? nullptr : &it->second;
}

// All or nothing: one known member of the wrong type discards the whole record. An absent
// preference keeps its default and a null benchmark means none, so
// {"preference":"cpu","benchmark":null} gives Cpu without a benchmark.
std::optional<HardwareRecord> read_record(const std::string& text) {
  auto doc = tvrl_base::json::parse(text);  // a repeated member anywhere is refused
  if (!doc || !doc->value.is_object()) return std::nullopt;
  const Json& v = doc->value;
  HardwareRecord record;
  if (const Json* p = member(v, "preference")) {
    if (!p->is_string()) return std::nullopt;
    const auto pref = parse_preference(p->get_ref<const std::string&>());
    if (!pref) return std::nullopt;
    record.preference = *pref;
  }
  if (const Json* b = member(v, "benchmark"); b != nullptr && !b->is_null()) {
    if (!b->is_object()) return std::nullopt;
    const Json* device = member(*b, "device");
    const Json* cpu = member(*b, "cpu_secs");
    const Json* gpu = member(*b, "gpu_secs");
    if (device == nullptr || !device->is_string() || cpu == nullptr || !cpu->is_number() || gpu == nullptr ||
        !gpu->is_number()) {
      return std::nullopt;
    }
    record.benchmark = Benchmark{device->get<std::string>(), cpu->get<double>(), gpu->get<double>()};
  }
  return record;
}

Json benchmark_json(const std::optional<Benchmark>& b) {
  // Null is what read_record takes as no benchmark, so a record without one can be written and
  // read back.
  if (!b) return nullptr;
  Json out = Json::object();
  out["device"] = b->device;
  out["cpu_secs"] = b->cpu_secs;
  out["gpu_secs"] = b->gpu_secs;
  return out;
}

}  // namespace

std::string_view to_string(Preference p) {
  switch (p) {
    case Preference::Gpu: return "gpu";
    case Preference::Cpu: return "cpu";
    case Preference::Auto: break;
  }
  return "auto";
}

// Compares with the output of to_string, so the two stay inverse. The match is exact: "gpu" is
// accepted, "GPU" is not.
std::optional<Preference> parse_preference(std::string_view text) {
  for (Preference p : {Preference::Auto, Preference::Gpu, Preference::Cpu}) {
    if (to_string(p) == text) return p;
  }
  return std::nullopt;
}

std::optional<fs::path> record_path() { return record_path(tavrel::sidecars::Host::system()); }

std::optional<fs::path> record_path(const tavrel::sidecars::Host& host) {
  auto dir = tavrel::sidecars::user_data_dir(host);
  if (!dir) return std::nullopt;
  return *dir / "hardware.json";
}

HardwareRecord load_record() { return load_record(tavrel::sidecars::Host::system()); }

// Reports no failure to the caller: with no data folder, an unreadable file or invalid content,
// the result is a default record.
HardwareRecord load_record(const tavrel::sidecars::Host& host) {
  const auto path = record_path(host);
  if (!path) return {};
  auto text = tvrl_base::read_file(*path);
  if (!text) return {};
  return read_record(*text).value_or(HardwareRecord{});
}

tvrl_base::Result<void, std::string> set_preference(Preference p, bool rebench) {
  return set_preference(p, rebench, tavrel::sidecars::Host::system());
}

tvrl_base::Result<void, std::string> set_preference(Preference p, bool rebench,
                                                    const tavrel::sidecars::Host& host) {
  // Loads first so that a stored benchmark survives a change of preference, unless rebench clears
  // it.
  HardwareRecord record = load_record(host);
  record.preference = p;
  if (rebench) record.benchmark.reset();
  // Comes before the path and write checks, so the session flag is cleared even when saving fails.
  SESSION_CPU_ONLY.store(false);
  const auto path = record_path(host);
  if (!path) return tvrl_base::err(std::string("no application data directory"));
  std::error_code ec;
  fs::create_directories(path->parent_path(), ec);
  if (ec) return tvrl_base::err(ec.message());
  Json out = Json::object();
  out["preference"] = std::string(to_string(record.preference));
  out["benchmark"] = benchmark_json(record.benchmark);
  auto written = tvrl_base::write_file_atomic(*path, tvrl_base::json::pretty(out));
  if (!written) return tvrl_base::err(std::move(written).error().message);
  return {};
}

BackendView BackendView::current() { return current(tavrel::sidecars::Host::system()); }

BackendView BackendView::current(const tavrel::sidecars::Host& host) {
  const HardwareRecord record = load_record(host);
  // supported and devices are not set here and keep the values a new view starts with.
  BackendView view;
  view.preference = record.preference;
  view.benchmark = record.benchmark;
  view.session_cpu_only = SESSION_CPU_ONLY.load();
  return view;
}

Json to_json(const BackendView& view) {
  Json out = Json::object();
  out["supported"] = view.supported;
  out["preference"] = std::string(to_string(view.preference));
  out["devices"] = Json::array();
  for (const Device& d : view.devices) {
    Json device = Json::object();
    device["id"] = d.id;
    device["name"] = d.name;
    device["discrete"] = d.discrete;
    out["devices"].push_back(std::move(device));
  }
  out["benchmark"] = benchmark_json(view.benchmark);
  out["session_cpu_only"] = view.session_cpu_only;
  return out;
}

std::array<std::string_view, 2> args() { return {"-ngl", "99"}; }

}  // namespace tavrel::llm_backend
