// The record of what a render makes outside its frames, and the removal of
// what it names: only entries of the kind recorded, never anything else.
#include "tvrl_renderd/leftovers.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <set>
#include <string>

#include "tvrl_base/fs.hpp"

namespace tvrl_renderd::pipeline {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

void put(const fs::path& p, const std::string& bytes) {
  fs::create_directories(p.parent_path());
  ASSERT_TRUE(tvrl_base::write_file_atomic(p, bytes).ok()) << p;
}

std::set<std::string> names_in(const fs::path& dir) {
  std::set<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.insert(e.path().filename().string());
  return out;
}

struct LeftoversFixture : ::testing::Test {
  tvrl_base::TempDir dir = std::move(*tvrl_base::TempDir::create("renderd-leftovers-"));
  fs::path work = dir.path() / "work";
  fs::path videos = dir.path() / "videos";
  void SetUp() override {
    fs::create_directories(work);
    fs::create_directories(videos);
  }
};

TEST_F(LeftoversFixture, TheRecordKeepsAnyPathAndForgetsOne) {
  const fs::path odd = videos / ".line\nbreak 100%25 %0A.mp4.tmp-Ab12Cd";
  const fs::path plain = videos / ".talk.mp4.tmp-Zz99Yy";
  ASSERT_TRUE(record_leftover(work, odd).ok());
  ASSERT_TRUE(record_leftover(work, plain).ok());
  ASSERT_TRUE(record_leftover(work, plain).ok());  // once only
  EXPECT_EQ(recorded_leftovers(work), (std::vector<fs::path>{odd, plain}));
  forget_leftover(work, odd);
  EXPECT_EQ(recorded_leftovers(work), (std::vector<fs::path>{plain}));
  forget_leftover(work, plain);
  EXPECT_TRUE(recorded_leftovers(work).empty());
  EXPECT_FALSE(fs::exists(work / kLeftoversFile));
}

TEST_F(LeftoversFixture, OnlyRecordedEntriesOfTheirKindAreRemoved) {
  // What a killed process left, as a fresh process finds it: the record is
  // written by hand, since this process's own entries count as in use.
  const fs::path partial = videos / ".talk.mp4.tmp-Kill01";
  const fs::path unrecorded = videos / ".talk.mp4.tmp-User01";
  const fs::path mine = videos / "talk.mp4";
  const fs::path drop = work / ".renderer.drop-Ab12Cd";
  const fs::path drop_elsewhere = videos / ".renderer.drop-Ab12Cd";
  const fs::path folder_as_temp = videos / ".notes.tmp-Fold01";
  const fs::path gone = videos / ".talk.mp4.tmp-Gone01";
  put(partial, "half a video");
  put(unrecorded, "not ours");
  put(mine, "the person's video");
  put(drop / "frame_000000.jpg", "j");
  put(drop_elsewhere / "keep", "k");
  put(folder_as_temp / "keep", "k");
  std::string record;
  for (const fs::path& p : {partial, mine, drop, drop_elsewhere, folder_as_temp, gone}) record += p.string() + "\n";
  put(work / kLeftoversFile, record);

  remove_leftovers(work);
  ASSERT_TRUE(wait_for_removals(60s));
  EXPECT_EQ(names_in(videos), (std::set<std::string>{".talk.mp4.tmp-User01", "talk.mp4", ".renderer.drop-Ab12Cd",
                                                     ".notes.tmp-Fold01"}));
  EXPECT_EQ(names_in(work), (std::set<std::string>{std::string(kLeftoversFile)}));
  // What was not removed stays named; what is gone leaves the record.
  EXPECT_EQ(recorded_leftovers(work), (std::vector<fs::path>{mine, drop_elsewhere, folder_as_temp}));
}

TEST_F(LeftoversFixture, ThisProcessesOwnEntriesAreInUse) {
  const fs::path pending = videos / ".talk.mp4.tmp-Live01";
  ASSERT_TRUE(record_leftover(work, pending).ok());
  put(pending, "being written");
  remove_leftovers(work);
  EXPECT_TRUE(fs::exists(pending));
  forget_leftover(work, pending);
}

TEST_F(LeftoversFixture, DroppedFramesGoAndEverythingElseStays) {
  for (const char* name : {"frame_000000.jpg", "frame_000000.key", "frame_000001.jpg", ".frame_000002.jpg.tmp-Ab12Cd",
                           "renderer.fingerprint", "renderer.export.json"}) {
    put(work / name, "x");
  }
  drop_frames(work);
  ASSERT_TRUE(wait_for_removals(60s));
  EXPECT_EQ(names_in(work), (std::set<std::string>{"renderer.fingerprint", "renderer.export.json"}));
  EXPECT_EQ(names_in(dir.path()), (std::set<std::string>{"work", "videos"}));
}

TEST(LeftoverNames, TellTheRenderersOwnNames) {
  const struct {
    std::string name;
    bool drop, frame, temp;
  } cases[] = {
      {".renderer.drop-Ab12Cd", true, false, false},
      {".renderer.drop-Ab12C", false, false, false},
      {".renderer.drop-Ab12C!", false, false, false},
      {"frame_000000.jpg", false, true, false},
      {"frame_12.key", false, true, false},
      {".frame_000001.jpg.tmp-Ab12Cd", false, true, true},
      {"frame_x.jpg", false, false, false},
      {".talk.mp4.tmp-Ab12Cd", false, false, true},
      {".tmp-Ab12Cd", false, false, false},
      {"talk.mp4.tmp-Ab12Cd", false, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(drop_folder_name(c.name), c.drop);
    EXPECT_EQ(frame_file_name(c.name), c.frame);
    EXPECT_EQ(temp_file_name(c.name), c.temp);
  }
}

}  // namespace
}  // namespace tvrl_renderd::pipeline
