// The record of what a render makes outside its frames, and the removal of
// what it names: only entries of the kind recorded, never anything else.
#include "tvrl_renderd/leftovers.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <set>
#include <string>

#include "tvrl_base/fs.hpp"
#include "tvrl_renderd/output_file.hpp"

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

std::string text_of(const fs::path& p) {
  auto text = tvrl_base::read_file(p);
  return text ? *text : std::string();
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
  put(partial, std::string("\0\0\0\x18" "ftypisom half a video", 25));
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

TEST_F(LeftoversFixture, AnEntryRemovesOnlyWhatTheRendererMakesThere) {
  // A record from elsewhere (a project folder received from someone): an
  // editor's save in progress, a file outside every video folder, a video
  // another render still writes, and a drop folder recorded under the path
  // the project had before it moved.
  const fs::path editors = videos / ".report.docx.tmp-Ab12Cd";
  const fs::path outside = dir.path() / "elsewhere" / ".notes.txt.tmp-Zz99Yy";
  const fs::path link = videos / ".link.mp4.tmp-Link01";
  const fs::path empty = videos / ".talk.mp4.tmp-Empty1";
  const fs::path moved_drop = work / ".renderer.drop-Moved1";
  const fs::path stray_drop = videos / ".renderer.drop-Stray1";
  put(editors, "PK\x03\x04 a document being saved");
  put(outside, "notes");
  put(empty, "");
  put(moved_drop / "frame_000000.jpg", "j");
  put(stray_drop / "frame_000000.jpg", "j");
  fs::create_symlink(outside, link);
  auto writing = output::PendingOutput::create_named(videos / "busy.mp4", videos / ".busy.mp4.tmp-Busy01");
  ASSERT_TRUE(writing.ok());
  put(work / kLeftoversFile, editors.string() + "\n" + outside.string() + "\n" + link.string() + "\n" +
                                 empty.string() + "\n" + writing->path().string() + "\n" +
                                 (dir.path() / "old" / ".renderer.drop-Moved1").string() + "\n" +
                                 ".renderer.drop-Stray1/../../videos\n../videos/.renderer.drop-Stray1\n");

  remove_leftovers(work);
  ASSERT_TRUE(wait_for_removals(60s));
  EXPECT_EQ(text_of(editors), "PK\x03\x04 a document being saved");
  EXPECT_EQ(text_of(outside), "notes");
  EXPECT_TRUE(fs::is_symlink(link));
  EXPECT_TRUE(fs::exists(writing->path())) << "a file another render holds was removed";
  EXPECT_TRUE(fs::exists(stray_drop / "frame_000000.jpg"));
  EXPECT_FALSE(fs::exists(empty));
  EXPECT_FALSE(fs::exists(moved_drop));

  // Once its writer is gone the same entry removes it.
  const fs::path busy = writing->path();
  { output::PendingOutput ended = std::move(*writing); }
  EXPECT_FALSE(fs::exists(busy));
}

TEST_F(LeftoversFixture, DropFoldersAreRecordedByNameAndFoundAfterAMove) {
  const fs::path drop = work / ".renderer.drop-Ab12Cd";
  ASSERT_TRUE(record_leftover(work, drop).ok());
  EXPECT_EQ(text_of(work / kLeftoversFile), ".renderer.drop-Ab12Cd\n");
  forget_leftover(work, drop);
  put(work / kLeftoversFile, ".renderer.drop-Ab12Cd\n");
  put(drop / "frame_000000.jpg", "j");
  const fs::path moved = dir.path() / "moved";
  fs::rename(work, moved);
  EXPECT_EQ(recorded_drop_folders(moved), (std::set<std::string>{".renderer.drop-Ab12Cd"}));
  remove_leftovers(moved);
  ASSERT_TRUE(wait_for_removals(60s));
  EXPECT_EQ(names_in(moved), (std::set<std::string>{}));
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
