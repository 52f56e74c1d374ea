// Test helpers around the minisign tool: run it, and read the files it writes.
#pragma once

#include <gtest/gtest.h>
#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "tvrl_base/fs.hpp"
#include "tvrl_base/process.hpp"

namespace tavrel::updater::minisign_tool {

// The file's bytes; an unreadable file fails the test and answers "".
inline std::string read(const std::filesystem::path& p) {
  auto r = tvrl_base::read_file(p);
  EXPECT_TRUE(r.ok()) << p;
  return r.ok() ? *r : std::string();
}

// Runs `minisign args...` and fails the test unless it exits 0.
inline void run_minisign(std::vector<std::string> args) {
  tvrl_base::Command cmd;
  cmd.program = "minisign";
  cmd.args = std::move(args);
  auto r = tvrl_base::run(cmd, {std::chrono::seconds(30)});
  ASSERT_TRUE(r.ok()) << r.error().message;
  ASSERT_TRUE(r->status.success()) << r->out << r->err;
}

}  // namespace tavrel::updater::minisign_tool
