/*
 * Checks that the machine name is usable text and that the executable path is absolute and leads
 * to this very test program.
 */
#include "tvrl_base/system.hpp"

#include <gtest/gtest.h>
#include <unistd.h>
#include <filesystem>

namespace tvrl_base {
namespace {

TEST(System, NamesTheMachine) {
  const auto machine = machine_name();
  ASSERT_TRUE(machine);
  EXPECT_FALSE(machine->empty());
  EXPECT_EQ(machine->find('\0'), std::string::npos);
}

TEST(System, FindsTheRunningExecutable) {
  const auto exe = running_executable();
  ASSERT_TRUE(exe);
  EXPECT_TRUE(exe->is_absolute());
  // Tied to the name the test binary is built under; renaming it breaks this line.
  EXPECT_EQ(exe->filename(), "tvrl_base_system_test");
  EXPECT_TRUE(std::filesystem::equivalent(*exe, "/proc/self/exe"));
}

}  // namespace
}  // namespace tvrl_base
