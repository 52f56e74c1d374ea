/*
 * Estimates free memory and usable CPU count by reading what the operating system reports as text.
 * The parsers take that text as an argument and touch no system state; two small wrappers fetch
 * it, from vm_stat and memory_pressure on Apple systems and from /proc/meminfo elsewhere, and hand
 * it on. Memory figures that are missing, malformed or would overflow come back as none, while the
 * core count falls back to 1.
 */
#include "tvrl_renderd/resources.hpp"

#include <sched.h>
#include <string>
#include <vector>

#include "tvrl_base/decimal.hpp"
#include "tvrl_base/fs.hpp"
#include "tvrl_base/process.hpp"
#include "tvrl_base/unicode.hpp"
#include "tvrl_base/utf8.hpp"

namespace tvrl_renderd::resources {

namespace {

// The views point into text, which must outlive them. A final newline yields one more empty line:
// "a\n" gives "a" and "". Empty text gives a single empty line.
std::vector<std::string_view> lines_of(std::string_view text) {
  std::vector<std::string_view> out;
  std::size_t start = 0;
  while (start <= text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(start, end - start);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    out.push_back(line);
    if (end == text.size()) break;
    start = end + 1;
  }
  return out;
}

// Unsigned decimal with an optional leading "+"; none on overflow.
std::optional<std::uint64_t> parse_u64(std::string_view s) {
  return tvrl_base::decimal<std::uint64_t>(s, tvrl_base::Sign::Plus);
}

// The kB value of a /proc/meminfo line "Label:   123 kB".
std::optional<std::uint64_t> meminfo_kib(std::string_view meminfo, std::string_view label) {
  for (std::string_view line : lines_of(meminfo)) {
    if (line.substr(0, label.size()) != label) continue;
    std::string_view rest = tvrl_base::trim_utf8(line.substr(label.size()));
    if (rest.size() >= 2 && rest.substr(rest.size() - 2) == "kB") {
      rest = tvrl_base::trim_utf8(rest.substr(0, rest.size() - 2));
    }
    // The first line with the label decides: if its number is malformed the result is none, and
    // later lines are not tried.
    return parse_u64(rest);
  }
  return std::nullopt;
}

std::optional<std::string> meminfo() {
  auto text = tvrl_base::read_file("/proc/meminfo");
  if (!text) return std::nullopt;
  return std::move(*text);
}

// Gives none if the program can't be run, exits unsuccessfully or prints invalid UTF-8. Only the
// Apple branches call it, hence maybe_unused.
[[maybe_unused]] std::optional<std::string> program_output(const char* program,
                                                           std::vector<std::string> args) {
  tvrl_base::Command cmd;
  cmd.program = program;
  cmd.args = std::move(args);
  auto run = tvrl_base::run(cmd);
  if (!run || !run->status.success() || !tvrl_base::is_valid_utf8(run->out)) return std::nullopt;
  return std::move(run->out);
}

}  // namespace

std::optional<std::uint64_t> meminfo_available_bytes(std::string_view text) {
  const auto kib = meminfo_kib(text, "MemAvailable:");
  // Checked before multiplying, since unsigned overflow would wrap to a small, plausible figure.
  // 2048 kB becomes 2097152 bytes.
  if (!kib || *kib > UINT64_MAX / 1024) return std::nullopt;
  return *kib * 1024;
}

// Integer division rounds down: 1999 kB available of 8000 kB gives 199900 / 8000 = 24. A zero
// total is refused before it can divide.
std::optional<std::uint8_t> meminfo_free_percent(std::string_view text) {
  const auto total = meminfo_kib(text, "MemTotal:");
  const auto avail = meminfo_kib(text, "MemAvailable:");
  if (!total || !avail || *total == 0 || *avail > UINT64_MAX / 100) return std::nullopt;
  const std::uint64_t percent = *avail * 100 / *total;
  if (percent > 100) return std::nullopt;
  return static_cast<std::uint8_t>(percent);
}

// Adds the free, inactive and speculative page counts and multiplies by the page size named in the
// first line. With 4096-byte pages and counts of 100, 50 and 10, the result is 160 * 4096 =
// 655360. A count that is absent or unreadable adds nothing, but a missing page size gives none.
std::optional<std::uint64_t> vm_stat_available_bytes(std::string_view text) {
  const std::vector<std::string_view> lines = lines_of(text);
  if (lines.empty()) return std::nullopt;
  const std::string_view first = lines[0];
  constexpr std::string_view kPageSize = "page size of ";
  const std::size_t at = first.find(kPageSize);
  if (at == std::string_view::npos) return std::nullopt;
  const std::string_view after = first.substr(at + kPageSize.size());
  const std::size_t bytes_at = after.find(" bytes");
  if (bytes_at == std::string_view::npos) return std::nullopt;
  const auto page_size = parse_u64(after.substr(0, bytes_at));
  if (!page_size) return std::nullopt;
  std::uint64_t pages = 0;
  for (std::string_view label : {"Pages free:", "Pages inactive:", "Pages speculative:"}) {
    for (std::string_view line : lines) {
      const std::string_view trimmed = tvrl_base::trim_utf8(line);
      if (trimmed.substr(0, label.size()) != label) continue;
      std::string_view rest = tvrl_base::trim_utf8(trimmed.substr(label.size()));
      while (!rest.empty() && rest.back() == '.') rest.remove_suffix(1);
      if (const auto n = parse_u64(rest)) {
        if (pages > UINT64_MAX - *n) return std::nullopt;
        pages += *n;
      }
      break;
    }
  }
  // The zero test keeps the division valid; a page size of 0 simply yields 0 bytes.
  if (*page_size != 0 && pages > UINT64_MAX / *page_size) return std::nullopt;
  return *page_size * pages;
}

std::optional<std::uint8_t> memory_pressure_percent(std::string_view text) {
  constexpr std::string_view kLabel = "System-wide memory free percentage:";
  for (std::string_view line : lines_of(text)) {
    if (line.substr(0, kLabel.size()) != kLabel) continue;
    std::string_view rest = tvrl_base::trim_utf8(line.substr(kLabel.size()));
    if (rest.size() < 2 || rest.back() != '%') continue;
    const auto n = parse_u64(rest.substr(0, rest.size() - 1));
    // An unreadable number or one above 255 moves on to later lines, while 101 to 255 ends the
    // search with none.
    if (!n || *n > 255) continue;
    if (*n > 100) return std::nullopt;
    return static_cast<std::uint8_t>(*n);
  }
  return std::nullopt;
}

std::optional<std::uint64_t> available_memory_bytes() {
#ifdef __APPLE__
  const auto out = program_output("vm_stat", {});
  return out ? vm_stat_available_bytes(*out) : std::nullopt;
#else
  const auto text = meminfo();
  return text ? meminfo_available_bytes(*text) : std::nullopt;
#endif
}

std::optional<std::uint8_t> memory_pressure_free_percent() {
#ifdef __APPLE__
  const auto out = program_output("memory_pressure", {"-Q"});
  return out ? memory_pressure_percent(*out) : std::nullopt;
#else
  const auto text = meminfo();
  return text ? meminfo_free_percent(*text) : std::nullopt;
#endif
}

// Counts the CPUs in the calling thread's affinity mask, so pinning the process to two cores gives
// 2 even on a larger machine. The result is at least 1, also when the query fails.
unsigned available_cores() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof set, &set) != 0) return 1;
  const int n = CPU_COUNT(&set);
  return n > 0 ? static_cast<unsigned>(n) : 1;
}

}  // namespace tvrl_renderd::resources
