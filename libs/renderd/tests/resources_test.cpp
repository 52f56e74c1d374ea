/*
 * Runs the readers of meminfo, vm_stat and memory_pressure text over tables of literal inputs and
 * compares each optional result, so those rows do not depend on the machine. An empty optional
 * means that no figure can be given, which the tables keep apart from a real zero. The end of the
 * first test alone asks the live system, and checks only that an answer exists and that there is a
 * core to use.
 */
#include "tvrl_renderd/resources.hpp"

#include <gtest/gtest.h>

#include <string>

namespace tvrl_renderd::resources {
namespace {

// Bytes and percent are compared separately because one can exist without the other: with no
// total, a zero total or a total below the available figure, the bytes are still expected and the
// percent is empty. The percent is cut, not rounded: 999 of 1000 kB gives 99.
TEST(Meminfo, AvailableBytesAndFreePercent) {
  const struct {
    const char* name;
    std::string text;
    // The figure in kB times 1024. The "huge" row holds the largest 64-bit value, so the product
    // cannot fit and no value is expected instead of a wrapped one.
    std::optional<std::uint64_t> bytes;
    std::optional<std::uint8_t> percent;
  } cases[] = {
      {"normal", "MemTotal:       16318192 kB\nMemFree:         1000000 kB\nMemAvailable:    8159096 kB\n",
       8159096ull * 1024, 50},
      {"no available line", "MemTotal:       16318192 kB\nMemFree:         1000000 kB\n", std::nullopt,
       std::nullopt},
      {"no total line", "MemAvailable:    1024 kB\n", 1024ull * 1024, std::nullopt},
      {"total zero", "MemTotal: 0 kB\nMemAvailable: 10 kB\n", 10240, std::nullopt},
      {"almost all free", "MemTotal: 1000 kB\nMemAvailable: 999 kB\n", 999 * 1024, 99},
      {"bad number", "MemTotal: 1000 kB\nMemAvailable: 9x9 kB\n", std::nullopt, std::nullopt},
      {"huge", "MemTotal: 18446744073709551615 kB\nMemAvailable: 18446744073709551615 kB\n", std::nullopt,
       std::nullopt},
      {"more available than total", "MemTotal: 10 kB\nMemAvailable: 20 kB\n", 20480, std::nullopt},
      {"empty", "", std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(meminfo_available_bytes(c.text), c.bytes);
    EXPECT_EQ(meminfo_free_percent(c.text), c.percent);
  }
  // This machine answers.
  EXPECT_TRUE(available_memory_bytes().has_value());
  EXPECT_TRUE(memory_pressure_free_percent().has_value());
  EXPECT_GE(available_cores(), 1u);
}

// Active pages stay out of the sum: the sample gives 12345 + 200000 + 1000 = 213345 pages, times
// 16384 is 3495444480 bytes.
TEST(VmStat, SumsFreeInactiveAndSpeculativePages) {
  const std::string sample =
      "Mach Virtual Memory Statistics: (page size of 16384 bytes)\n"
      "Pages free:                               12345.\n"
      "Pages active:                            500000.\n"
      "Pages inactive:                          200000.\n"
      "Pages speculative:                         1000.\n"
      "Pages throttled:                              0.\n";
  const struct {
    const char* name;
    std::string text;
    // Without a readable page size no value is expected, but an unreadable count merely adds 0:
    // "ten" free and 3 inactive pages of 10 bytes give 30. When a label comes twice the first line
    // counts, so 1 and then 100 free pages give 10.
    std::optional<std::uint64_t> bytes;
  } cases[] = {
      {"sample", sample, 16384ull * (12345 + 200000 + 1000)},
      {"CRLF and plus", "Mach (page size of 4096 bytes)\r\nPages free: +10.\r\nPages inactive: 5..\r\n", 4096ull * 15},
      {"no page size", "Mach Virtual Memory Statistics:\nPages free: 10.\n", std::nullopt},
      {"bad page size", "x (page size of many bytes)\nPages free: 10.\n", std::nullopt},
      {"bad count adds nothing", "x (page size of 10 bytes)\nPages free: ten.\nPages inactive: 3.\n", 30},
      {"first line only counts", "x (page size of 10 bytes)\nPages free: 1.\nPages free: 100.\n", 10},
      {"overflow", "x (page size of 18446744073709551615 bytes)\nPages free: 2.\n", std::nullopt},
      {"no pages", "x (page size of 10 bytes)\n", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(vm_stat_available_bytes(c.text), c.bytes);
  }
}

// The label must open the line and the number must end in a percent sign. A line that breaks this
// or exceeds 100 is passed over, so the search goes on past "%", "300%" and "x%" to reach 40.
TEST(MemoryPressure, ReadsTheFreePercentageLine) {
  const struct {
    const char* name;
    std::string text;
    std::optional<std::uint8_t> percent;
  } cases[] = {
      {"sample", "The system has 17179869184 (1048576 pages with a page size of 16384).\n"
                 "System-wide memory free percentage: 62%\n", 62},
      {"plus", "System-wide memory free percentage: +7%\n", 7},
      {"above 100", "System-wide memory free percentage: 101%\n", std::nullopt},
      {"skips bad lines", "System-wide memory free percentage: %\nSystem-wide memory free percentage: 300%\n"
                          "System-wide memory free percentage: x%\nSystem-wide memory free percentage: 40%\n", 40},
      {"no percent sign", "System-wide memory free percentage: 40\n", std::nullopt},
      {"indented label", "  System-wide memory free percentage: 40%\n", std::nullopt},
      {"none", "nothing here\n", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(memory_pressure_percent(c.text), c.percent);
  }
}

}  // namespace
}  // namespace tvrl_renderd::resources
