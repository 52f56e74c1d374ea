// A mount namespace of the test process's own, so that the file systems a
// test mounts go with it and are seen only by it and the children it starts.
#pragma once

#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <cerrno>
#include <cstring>
#include <string>

namespace tavrel::testing {

// Why this process cannot mount file systems of its own; empty when it can. The first call
// gives the calling thread (and so every thread and child it starts later: the test's main
// thread starts the process runner's forker) a mount namespace whose mounts are private.
inline const std::string& mount_refusal() {
  static const std::string why = []() -> std::string {
    if (::unshare(CLONE_NEWNS) != 0) return std::string("unshare(CLONE_NEWNS): ") + std::strerror(errno);
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
      return std::string("making the mounts private: ") + std::strerror(errno);
    }
    return "";
  }();
  return why;
}

// Registered by a test file (AddGlobalTestEnvironment) so that the namespace is made before
// any test starts a child.
class PrivateMounts : public ::testing::Environment {
 public:
  void SetUp() override { (void)mount_refusal(); }
};

}  // namespace tavrel::testing
