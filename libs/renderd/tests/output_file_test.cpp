// Where an output may go: inside a folder or not once links and ".." are
// resolved, whether its folder takes the temporary file beside it, and
// whether a folder's disk has room. The small disks are file systems
// mounted in a mount namespace of the test's own.
#include "tvrl_renderd/output_file.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <unistd.h>
#include <cerrno>
#include <filesystem>
#include <string>

#include "tvrl_base/fs.hpp"

#include "support/private_mounts.hpp"

namespace tvrl_renderd::output {
namespace {

namespace fs = std::filesystem;

// Before any test starts a child.
[[maybe_unused]] ::testing::Environment* const kPrivateMounts =
    ::testing::AddGlobalTestEnvironment(new tvrl_renderd::testing::PrivateMounts);

std::size_t entries(const fs::path& dir) {
  std::size_t n = 0;
  for (auto it = fs::directory_iterator(dir); it != fs::directory_iterator(); ++it) ++n;
  return n;
}

TEST(WithinFolder, TellsPathsInTheFolderHoweverSpelled) {
  auto tmp = tvrl_base::TempDir::create("renderd-within-");
  ASSERT_TRUE(tmp);
  const fs::path dir = tmp->path();
  const fs::path project = dir / "Talk.tavpro";
  fs::create_directories(project / "cache" / "render_frames");
  fs::create_directories(dir / "videos");
  ASSERT_TRUE(tvrl_base::write_file_atomic(project / "project.json", "{}"));
  fs::create_directory_symlink(project / "cache", dir / "videos" / "into");
  fs::create_symlink(project / "project.json", dir / "videos" / "talk.mp4");
  fs::create_directory_symlink(dir / "videos", project / "out");

  const struct {
    fs::path path;
    bool inside;
  } cases[] = {
      {project / "project.json", true},
      {project / "cache" / "render_frames" / "renderer.export.json", true},
      {project / "cache" / "render_frames" / "a-new-name.mp4", true},
      {project / "new" / "folders" / "video.mp4", true},
      {project, true},
      {dir / "videos" / ".." / "Talk.tavpro" / "project.json", true},
      {dir / "videos" / "into" / "render_frames" / "x.mp4", true},
      {dir / "videos" / "talk.mp4", true},  // a link to the project's file
      {dir / "videos" / "video.mp4", false},
      {dir / "Talk.tavpro.mp4", false},        // a name that only begins like the folder
      {project / "out" / "video.mp4", false},  // the link leads out of the folder
      {project / ".." / "video.mp4", false},
      {dir, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path.string());
    EXPECT_EQ(within_folder(c.path, project), c.inside);
  }
  // Relative spellings resolve from the working folder.
  const fs::path here = fs::current_path();
  fs::current_path(dir / "videos");
  EXPECT_TRUE(within_folder("../Talk.tavpro/story.mp4", project));
  EXPECT_FALSE(within_folder("story.mp4", project));
  fs::current_path(here);
}

TEST(TryBeside, AWritableFolderIsLeftAsItWasAndOthersAreNamed) {
  auto tmp = tvrl_base::TempDir::create("renderd-beside-");
  ASSERT_TRUE(tmp);
  const fs::path dir = tmp->path();
  ASSERT_TRUE(try_beside(dir / "video.mp4"));
  EXPECT_EQ(entries(dir), 0u);

  auto missing = try_beside(dir / "nowhere" / "video.mp4");
  ASSERT_FALSE(missing);
  ASSERT_TRUE(missing.error().is<error::Io>());
  EXPECT_EQ(missing.error().get<error::Io>()->path, dir / "nowhere");
  EXPECT_EQ(missing.error().get<error::Io>()->code, std::errc::no_such_file_or_directory);

  // A read-only file system, where this machine lets the test mount one.
  const fs::path ro = dir / "ro";
  fs::create_directories(ro);
  if (::mount("tmpfs", ro.c_str(), "tmpfs", MS_RDONLY, "size=64k") != 0) {
    GTEST_SKIP() << "no read-only file system can be mounted here";
  }
  auto refused = try_beside(ro / "video.mp4");
  ::umount(ro.c_str());
  ASSERT_FALSE(refused);
  ASSERT_TRUE(refused.error().is<error::Io>());
  EXPECT_EQ(refused.error().get<error::Io>()->path, ro);
  EXPECT_EQ(refused.error().get<error::Io>()->code, std::errc::read_only_file_system);
}

bool fill(const fs::path& dir) { return tvrl_renderd::testing::fill_disk(dir / "filler"); }

// The room is what the disk has free, and a full disk refuses the block the
// check writes even when nothing more is asked: a check that took no block
// would pass there.
TEST(TryRoom, AFolderWithoutRoomIsADiskFullAtTheFolder) {
  auto tmp = tvrl_base::TempDir::create("renderd-room-");
  ASSERT_TRUE(tmp);
  const fs::path disk = tmp->path() / "disk";
  tvrl_renderd::testing::TmpfsMount mount(disk, MS_NOSUID | MS_NODEV, "size=1m,mode=0700");
  if (!mount.mounted()) GTEST_SKIP() << "no file system can be mounted here: " << mount.why();

  EXPECT_TRUE(try_room(disk, 256 << 10));
  auto short_of = try_room(disk, 2 << 20);
  ASSERT_FALSE(short_of);
  EXPECT_TRUE(short_of.error().disk_full());
  ASSERT_TRUE(short_of.error().is<error::Io>());
  EXPECT_EQ(short_of.error().get<error::Io>()->path, disk);
  const auto free = tvrl_base::free_space(disk);
  ASSERT_TRUE(free);
  EXPECT_EQ(short_of.error().display(),
            "I/O on " + disk.string() + ": No space left on device (os error 28): " + std::to_string(*free) +
                " bytes free, 2097152 needed");
  EXPECT_EQ(entries(disk), 0u);

  ASSERT_TRUE(fill(disk));
  auto full = try_room(disk, 0);
  ASSERT_FALSE(full);
  EXPECT_TRUE(full.error().disk_full()) << full.error().display();
  EXPECT_EQ(full.error().get<error::Io>()->path, disk);
  EXPECT_EQ(entries(disk), 1u);  // the filler alone

  auto missing = try_room(tmp->path() / "nowhere", 0);
  ASSERT_FALSE(missing);
  EXPECT_FALSE(missing.error().disk_full());
  EXPECT_EQ(missing.error().get<error::Io>()->code, std::errc::no_such_file_or_directory);
}

}  // namespace
}  // namespace tvrl_renderd::output
