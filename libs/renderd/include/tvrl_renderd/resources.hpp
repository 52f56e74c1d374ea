// Memory and core probes that decide how many capture workers may run.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace tvrl_renderd::resources {

// Bytes the system can hand out without swapping; none when unknown.
// Linux: MemAvailable of /proc/meminfo; macOS: free, inactive and speculative pages of vm_stat.
std::optional<std::uint64_t> available_memory_bytes();

// Free memory as a whole percentage (0 to 100); none when unknown.
// Linux: 100 x MemAvailable / MemTotal, rounded down; macOS: memory_pressure -Q.
std::optional<std::uint8_t> memory_pressure_free_percent();

// The CPUs in this process's affinity mask; 1 when unknown.
unsigned available_cores();

// Parsers of the probes' texts; none on a missing line, a bad number or overflow.
std::optional<std::uint64_t> meminfo_available_bytes(std::string_view meminfo);
std::optional<std::uint8_t> meminfo_free_percent(std::string_view meminfo);
std::optional<std::uint64_t> vm_stat_available_bytes(std::string_view vm_stat_output);
std::optional<std::uint8_t> memory_pressure_percent(std::string_view output);

}  // namespace tvrl_renderd::resources
