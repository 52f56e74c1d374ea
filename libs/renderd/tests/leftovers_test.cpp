// The records of what a render makes besides its frames, and the removal of
// what they name: only what the renderer made, never anything else, and
// nothing outside a work folder on the word of that folder's record.
#include "tvrl_renderd/leftovers.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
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
  fs::path record = dir.path() / "state" / "renders" / "a.leftovers";
  void SetUp() override {
    fs::create_directories(work);
    fs::create_directories(videos);
  }
};

TEST_F(LeftoversFixture, TheOutsideRecordKeepsAnyPathAndForgetsOne) {
  const fs::path odd = videos / ".line\nbreak\t100%25 %0A.mp4.tmp-Ab12Cd";
  const fs::path plain = videos / ".talk.mp4.tmp-Zz99Yy";
  ASSERT_TRUE(record_outside(record, odd).ok());
  ASSERT_TRUE(record_outside(record, plain).ok());
  ASSERT_TRUE(record_outside(record, plain).ok());  // once only
  EXPECT_EQ(recorded_outside(record), (std::vector<fs::path>{odd, plain}));
  put(odd, "");
  ASSERT_TRUE(identify_outside(record, odd).ok());
  EXPECT_EQ(recorded_outside(record), (std::vector<fs::path>{odd, plain}));
  forget_outside(record, odd);
  EXPECT_EQ(recorded_outside(record), (std::vector<fs::path>{plain}));
  forget_outside(record, plain);
  EXPECT_TRUE(recorded_outside(record).empty());
  EXPECT_FALSE(fs::exists(record));
  // The work folder's record names drop folders inside it, nothing else.
  EXPECT_FALSE(record_leftover(work, plain).ok());
  EXPECT_FALSE(record_leftover(work, videos / ".renderer.drop-Ab12Cd").ok());
  EXPECT_FALSE(fs::exists(work / kLeftoversFile));
}

TEST_F(LeftoversFixture, AnOutsideEntryRemovesOnlyTheFileItMade) {
  // What a killed process left, as a fresh process finds it: the record is
  // written by hand, since this process's own entries count as in use.
  const fs::path partial = videos / ".talk.mp4.tmp-Kill01";   // ours, identified
  const fs::path fresh = videos / ".talk.mp4.tmp-Made01";     // ours, killed before it was identified
  const fs::path replaced = videos / ".talk.mp4.tmp-Repl01";  // ours once, now another file
  const fs::path started = videos / ".notes.txt.tmp-Save01";  // another program's, not identified
  const fs::path unrecorded = videos / ".talk.mp4.tmp-User01";
  const fs::path mine = videos / "talk.mp4";
  const fs::path folder_as_temp = videos / ".notes.tmp-Fold01";
  const fs::path link = videos / ".link.mp4.tmp-Link01";
  const fs::path outside = dir.path() / "elsewhere" / "notes.txt";
  const fs::path gone = videos / ".talk.mp4.tmp-Gone01";
  const std::string mp4 = std::string("\0\0\0\x18", 4) + "ftypisom half a video";
  put(partial, mp4);
  put(fresh, "");
  put(replaced, mp4);
  put(started, "a save just begun");
  put(unrecorded, "");
  put(mine, mp4);
  put(folder_as_temp / "keep", "k");
  put(outside, "notes");
  fs::create_symlink(outside, link);
  const auto id = [](const fs::path& p) {
    struct stat st {};
    EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
    return "\t" + std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino);
  };
  std::string text = partial.string() + id(partial) + "\n" + fresh.string() + "\n" + replaced.string() +
                     id(replaced) + "\n" + started.string() + "\n" + mine.string() + id(mine) + "\n" +
                     folder_as_temp.string() + id(folder_as_temp) + "\n" + link.string() + id(link) + "\n" +
                     gone.string() + "\t1:2\n";
  put(replaced, mp4);  // replaced through a rename: the same name and content, another file
  put(record, text);

  remove_outside_leftovers(record);
  EXPECT_EQ(names_in(videos),
            (std::set<std::string>{".talk.mp4.tmp-Repl01", ".notes.txt.tmp-Save01", ".talk.mp4.tmp-User01",
                                   "talk.mp4", ".notes.tmp-Fold01", ".link.mp4.tmp-Link01"}));
  EXPECT_EQ(text_of(started), "a save just begun");
  EXPECT_EQ(text_of(outside), "notes");
  // What was not removed stays named; what is gone leaves the record.
  EXPECT_EQ(recorded_outside(record), (std::vector<fs::path>{replaced, started, mine, folder_as_temp, link}));
}

TEST_F(LeftoversFixture, AWorkFoldersRecordAuthorisesNothingOutsideIt) {
  // A record from elsewhere (a project folder received from someone): an
  // editor's save in progress, an empty file and a video elsewhere, a video
  // another render still writes, and drop folders recorded under the path
  // the project had before it moved, outside it and through "..".
  const fs::path editors = videos / ".report.docx.tmp-Ab12Cd";
  const fs::path outside = dir.path() / "elsewhere" / ".holiday.mp4.tmp-Vd1Vd1";
  const fs::path empty = videos / ".notes.txt.tmp-Em0000";
  const fs::path moved_drop = work / ".renderer.drop-Moved1";
  const fs::path stray_drop = videos / ".renderer.drop-Stray1";
  put(editors, "PK\x03\x04 a document being saved");
  put(outside, (std::string("\0\0\0\x18", 4) + "ftypisom") + std::string(900, 'v'));
  put(empty, "");
  put(moved_drop / "frame_000000.jpg", "j");
  put(stray_drop / "frame_000000.jpg", "j");
  put(work / kLeftoversFile,
      editors.string() + "\n" + outside.string() + "\n" + empty.string() + "\n" +
          (dir.path() / "elsewhere" / ".." / "videos" / ".notes.txt.tmp-Em0000").string() + "\n" +
          (dir.path() / "old" / ".renderer.drop-Moved1").string() + "\n" +
          ".renderer.drop-Stray1/../../videos\n../videos/.renderer.drop-Stray1\n");

  remove_leftovers(work);
  ASSERT_TRUE(wait_for_removals(60s));
  EXPECT_EQ(text_of(editors), "PK\x03\x04 a document being saved");
  EXPECT_EQ(text_of(outside).size(), 912u);
  EXPECT_TRUE(fs::exists(empty));
  EXPECT_TRUE(fs::exists(stray_drop / "frame_000000.jpg"));
  EXPECT_FALSE(fs::exists(moved_drop));
  // The outside lines are dropped from the record.
  EXPECT_TRUE(recorded_leftovers(work).empty());
}

TEST_F(LeftoversFixture, AFileARenderStillWritesStaysUntilItsWriterEnds) {
  auto writing = output::PendingOutput::create_named(videos / "busy.mp4", videos / ".busy.mp4.tmp-Busy01");
  ASSERT_TRUE(writing.ok());
  struct stat st {};
  ASSERT_EQ(::lstat(writing->path().c_str(), &st), 0);
  put(record,
      writing->path().string() + "\t" + std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino) + "\n");
  remove_outside_leftovers(record);
  EXPECT_TRUE(fs::exists(writing->path())) << "a file another render holds was removed";
  EXPECT_EQ(recorded_outside(record).size(), 1u);
  const fs::path busy = writing->path();
  { output::PendingOutput ended = std::move(*writing); }
  EXPECT_FALSE(fs::exists(busy));
  remove_outside_leftovers(record);
  EXPECT_FALSE(fs::exists(record));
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
  ASSERT_TRUE(record_outside(record, pending).ok());
  put(pending, "");
  ASSERT_TRUE(identify_outside(record, pending).ok());
  remove_outside_leftovers(record);
  EXPECT_TRUE(fs::exists(pending));
  forget_outside(record, pending);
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

TEST_F(LeftoversFixture, AnOutsideRecordThatCannotBeKeptIsToldBeforeAnyRender) {
  const fs::path data = dir.path() / "data";
  const fs::path kept = data / "Tavrel" / "renders" / "key.leftovers";
  // A folder made where none was, and nothing left in it but the lock.
  ASSERT_TRUE(try_outside_record(kept));
  EXPECT_EQ(names_in(kept.parent_path()), (std::set<std::string>{".lock"}));
  fs::remove_all(data / "Tavrel");

  const auto io_of = [&]() -> error::Io {
    auto tried = try_outside_record(kept);
    if (tried) return {};
    const error::Io* io = tried.error().get<error::Io>();
    return io != nullptr ? *io : error::Io{"not an I/O error", {}, tried.error().display()};
  };
  // A file where the data folder should be.
  put(data / "Tavrel", "a file");
  EXPECT_EQ(io_of().path, kept.parent_path());
  EXPECT_EQ(text_of(data / "Tavrel"), "a file");
  fs::remove(data / "Tavrel");

  // A link that leads nowhere is named itself, not by the "file exists" of the folder's making.
  fs::create_directory_symlink(dir.path() / "gone", data / "Tavrel");
  const error::Io link = io_of();
  EXPECT_EQ(link.path, data / "Tavrel");
  EXPECT_EQ(link.source, "a link to " + (dir.path() / "gone").string() + ", which does not exist");
  EXPECT_FALSE(fs::exists(dir.path() / "gone"));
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
