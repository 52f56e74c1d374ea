// A mount namespace of the test process's own, so that the file systems a
// test mounts go with it and are seen only by it and the children it starts.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

namespace tvrl_renderd::testing {

// Why this process cannot mount file systems of its own; empty when it can. The first call
// gives the calling thread (and so every thread and child it starts later: the test's main
// thread starts the process runner's forker) a mount namespace whose mounts are private.
const std::string& mount_refusal();

// Registered by a test file (AddGlobalTestEnvironment) so that the namespace is made before
// any test starts a thread or a child.
class PrivateMounts : public ::testing::Environment {
 public:
  void SetUp() override { (void)mount_refusal(); }
};

// A tmpfs mounted at a folder (made when missing) with these mount flags (MS_*) and options
// ("size=64m,mode=0755"), in the private namespace; unmounted when this goes.
class TmpfsMount {
 public:
  TmpfsMount(std::filesystem::path at, unsigned long flags, const std::string& options);
  ~TmpfsMount();
  TmpfsMount(const TmpfsMount&) = delete;
  TmpfsMount& operator=(const TmpfsMount&) = delete;

  bool mounted() const { return mounted_; }
  // Why it is not mounted; empty when it is.
  const std::string& why() const { return why_; }

 private:
  std::filesystem::path at_;
  std::string why_;
  bool mounted_ = false;
};

// Writes the file `filler` (made when missing, else added to) until its file system refuses a
// write, the last pages a byte at a time at the end: true when the refusal was for want of room.
bool fill_disk(const std::filesystem::path& filler);

}  // namespace tvrl_renderd::testing
