/*
 * Checks what Store::mark does with a file that already lies in a pack folder: it records the file
 * in the pack's marker and, when the spec names a folder, unpacks the archive into it. Most tests
 * write an archive through archive_spec, so that size and digest fit the bytes on disk, and then
 * call mark. Afterwards they compare the folder listing, the marker and, where one is passed, the
 * log of things moved aside. A refused archive must leave the marker empty.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <set>

#include "support/fixture.hpp"
#include "tvrl_base/fs.hpp"
#include "tvrl_base/hash.hpp"
#include "tvrl_models/store.hpp"

namespace {
namespace fs = std::filesystem;
using tvrl_models::FileSpec;
using tvrl_models::Pack;
using tvrl_models::store::Store;
using tvrl_models::testing::TarEntry;
using Kind = TarEntry::Kind;

// Gives the path of each entry below dir, relative to dir. Links are listed but not followed, so
// what a link leads to does not show up. A set makes comparisons independent of the order in which
// the directory is read.
std::set<std::string> listing(const fs::path& dir) {
  std::set<std::string> names;
  for (auto it = fs::recursive_directory_iterator(dir); it != fs::recursive_directory_iterator(); ++it) {
    names.insert(it->path().lexically_relative(dir).string());
  }
  return names;
}

class MarkTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // base/outside.txt lies beside the pack folder base/models/voicevox.
    fs::create_directories(dir());
    // A canary for HostileArchivesWriteNothingOutside, which reads it back after each refused
    // archive. The temporary stream closes at the end of the statement, so the bytes are on disk
    // before the next step.
    std::ofstream(base() / "outside.txt") << "keep";
  }
  fs::path base() const { return tmp_.path(); }
  fs::path dir() const { return base() / "models" / "voicevox"; }
  fs::path archive() const { return dir() / "dic.tar.gz"; }

  // Writes the archive and a file spec matching its bytes.
  FileSpec archive_spec(const std::vector<TarEntry>& entries) {
    // The file name is fixed, so a second call in the same test overwrites the earlier archive.
    // The bytes are read back because the spec describes the compressed file, not the entries in
    // it.
    tvrl_models::testing::write_tar_gz(archive(), entries);
    const std::string bytes = tvrl_base::read_file(archive()).value();
    return FileSpec{"dic.tar.gz", bytes.size(), tvrl_base::sha256_hex(bytes), {}, "dic"};
  }

  tvrl_base::TempDir tmp_ = std::move(tvrl_base::TempDir::create("models-mark-").value());
  // The pack lists no files. mark gets the file spec as its own argument, so each test can pass a
  // different one with the same pack.
  Pack pack_{"voicevox-ja", "voicevox", "v9", "tts-ja", "", "", {}};
};

TEST_F(MarkTest, GoodArchiveReplacesOlderFolder) {
  // An earlier unpack's folder, stamped with the digest of the archive it came from.
  fs::create_directories(dir() / "dic" / "old");
  std::ofstream(dir() / "dic" / "stale.txt") << "old";
  // The 64 hex digits have the form of a SHA-256 digest, which marks the folder as the product of
  // an earlier unpack. They need not match the new archive.
  std::ofstream(dir() / "dic" / ".tvrl-unpacked") << std::string(64, 'e');
  // Covers the accepted shapes: a leading "./", a file whose parent "sub" has no entry of its own,
  // and relative links that stay inside. From dic/sub, "../sys.dic" leads to dic/sys.dic.
  const FileSpec spec = archive_spec({{Kind::Dir, "dic", ""},
                                      {Kind::File, "dic/sys.dic", "dictionary"},
                                      {Kind::File, "./dic/sub/matrix.bin", "m"},
                                      {Kind::Symlink, "dic/alias", "sub/matrix.bin"},
                                      {Kind::Symlink, "dic/sub/up", "../sys.dic"}});
  tvrl_models::store::SetAsideLog aside;
  ASSERT_TRUE(Store::mark(dir(), pack_, spec, &aside));
  // Replacing the store's own earlier folder is not reported, since nothing of a person's was
  // moved.
  EXPECT_TRUE(aside.empty());

  // Comparing the whole set also proves that "old" and "stale.txt" are gone: the new folder
  // replaces the older one and is not merged into it.
  EXPECT_EQ(listing(dir() / "dic"),
            (std::set<std::string>{".tvrl-unpacked", "alias", "sub", "sub/matrix.bin", "sub/up", "sys.dic"}));
  EXPECT_EQ(listing(dir()).count("dic.rejected"), 0u);
  // Reads through the link at its final place, so the link must still resolve after the scratch
  // folder's content has been moved.
  EXPECT_EQ(tvrl_base::read_file(dir() / "dic" / "sub" / "up").value(), "dictionary");
  EXPECT_EQ(tvrl_base::read_file(dir() / "dic" / ".tvrl-unpacked").value(), spec.sha256);
  EXPECT_EQ(tvrl_base::read_file(dir() / "dic" / "sys.dic").value(), "dictionary");
  EXPECT_FALSE(fs::exists(dir() / ".unpack-dic"));
  const auto m = Store::marker(dir());
  EXPECT_EQ(m.version, "v9");
  ASSERT_EQ(m.files.count("dic.tar.gz"), 1u);
  EXPECT_EQ(m.files.at("dic.tar.gz").sha256, spec.sha256);
  EXPECT_EQ(m.files.at("dic.tar.gz").bytes, spec.bytes);
  // The marker keeps the archive's modification time, so a later rewrite of the file can be told
  // from the one that was recorded.
  EXPECT_EQ(m.files.at("dic.tar.gz").modified_ns, tvrl_models::store::modified_ns(archive()));

  // A new Store with the spec in its manifest has only the disk to go by, so Ready here shows that
  // the marker and the folder written by mark are enough.
  Store store(base() / "models", tvrl_models::Manifest{1, {Pack{pack_.id, pack_.dir, pack_.version, "", "", "", {spec}}}});
  EXPECT_EQ(store.status("voicevox-ja")->state, tvrl_models::store::PackState::Ready);
}

// Whatever stands where the archive's folder goes and is not an earlier unpack's own
// folder is kept as it is under a free ".rejected" name, and said so.
TEST_F(MarkTest, WhatIsNotAnEarlierUnpackIsMovedAsideWithItsContent) {
  // Made once, outside dir(), because each round of the loop wipes dir() only.
  fs::create_directories(base() / "elsewhere");
  std::ofstream(base() / "elsewhere" / "mine.txt") << "outside";
  struct Case {
    const char* name;
    std::function<void()> make;  // what stands at dir/dic
    bool folder;
    const char* aside;
    const char* kept;  // a file inside what was moved aside, with "note" in it
  };
  // An empty stamp means that no stamp file is written at all. Any other text becomes the content
  // of .tvrl-unpacked.
  const auto person_folder = [this](const std::string& stamp) {
    fs::create_directories(dir() / "dic" / "sub");
    std::ofstream(dir() / "dic" / "note.txt") << "note";
    std::ofstream(dir() / "dic" / "sub" / "sys.dic") << "my own dictionary";
    if (!stamp.empty()) std::ofstream(dir() / "dic" / ".tvrl-unpacked") << stamp;
  };
  const Case cases[] = {
      {"a folder unpacked by hand", [&] { person_folder(""); }, true, "dic.rejected", "note.txt"},
      {"a stamp that is no digest", [&] { person_folder("mine"); }, true, "dic.rejected", "note.txt"},
      {"a digest with a line end", [&] { person_folder(std::string(64, 'a') + "\n"); }, true, "dic.rejected", "note.txt"},
      {"a stamp that is a link",
       [&] {
         // The file behind this link holds a well-formed digest, so the only thing that
         // disqualifies the stamp is that it is a link.
         person_folder("");
         std::ofstream(base() / "digest") << std::string(64, 'a');
         fs::create_symlink(base() / "digest", dir() / "dic" / ".tvrl-unpacked");
       },
       true, "dic.rejected", "note.txt"},
      {"a file", [&] { std::ofstream(dir() / "dic") << "note"; }, false, "dic.rejected", nullptr},
      {"a link to a folder elsewhere", [&] { fs::create_directory_symlink(base() / "elsewhere", dir() / "dic"); }, false,
       "dic.rejected", nullptr},
      {"the first name taken",
       [&] {
         // With dic.rejected taken, the next free name is dic.rejected-2, and the older folder
         // must keep its content.
         person_folder("");
         fs::create_directories(dir() / "dic.rejected");
         std::ofstream(dir() / "dic.rejected" / "older.txt") << "older";
       },
       true, "dic.rejected-2", "note.txt"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // remove_all deletes a link itself and not its target, so the round with the link to
    // "elsewhere" does not harm that folder.
    fs::remove_all(dir());
    fs::create_directories(dir());
    // The archive has to be written before make() runs but after the wipe, which would otherwise
    // delete it.
    const FileSpec spec = archive_spec({{Kind::File, "dic/sys.dic", "dictionary"}});
    c.make();
    tvrl_models::store::SetAsideLog aside;
    ASSERT_TRUE(Store::mark(dir(), pack_, spec, &aside));
    ASSERT_EQ(aside.size(), 1u);
    EXPECT_EQ(aside[0].name, "dic");
    EXPECT_EQ(aside[0].aside, c.aside);
    EXPECT_EQ(aside[0].folder, c.folder);
    // A null "kept" belongs to the cases where a file or a link was moved, as these have no
    // content of their own to look into.
    if (c.kept != nullptr) {
      EXPECT_EQ(tvrl_base::read_file(dir() / c.aside / c.kept).value(), "note");
      EXPECT_EQ(tvrl_base::read_file(dir() / c.aside / "sub" / "sys.dic").value(), "my own dictionary");
    }
    if (std::string_view(c.aside) == "dic.rejected-2") {
      EXPECT_EQ(tvrl_base::read_file(dir() / "dic.rejected" / "older.txt").value(), "older");
    }
    // The new folder holds only the archive's file and the stamp; "note.txt" and "sub" must not
    // leak into it from what stood there before.
    EXPECT_EQ(listing(dir() / "dic"), (std::set<std::string>{".tvrl-unpacked", "sys.dic"}));
    EXPECT_EQ(tvrl_base::read_file(dir() / "dic" / "sys.dic").value(), "dictionary");
    // In the link case, unpacking or clearing through the link would have touched this file.
    EXPECT_EQ(tvrl_base::read_file(base() / "elsewhere" / "mine.txt").value(), "outside");
    EXPECT_EQ(Store::marker(dir()).files.count("dic.tar.gz"), 1u);
  }
}

TEST_F(MarkTest, PlainFileIsRecordedNextToEarlierEntries) {
  std::ofstream(dir() / "0.vvm") << "vvm";
  // Without an unpack folder the file is only recorded. The sizes 3 and 4 are the lengths of "vvm"
  // and "vvm1".
  const FileSpec first{"0.vvm", 3, tvrl_base::sha256_hex("vvm"), {}, std::nullopt};
  std::ofstream(dir() / "1.vvm") << "vvm1";
  const FileSpec second{"1.vvm", 4, tvrl_base::sha256_hex("vvm1"), {}, std::nullopt};
  ASSERT_TRUE(Store::mark(dir(), pack_, first));
  ASSERT_TRUE(Store::mark(dir(), pack_, second));
  // The second call must add to the marker already on disk; writing a new one would leave a count
  // of 1.
  EXPECT_EQ(Store::marker(dir()).files.size(), 2u);
}

TEST_F(MarkTest, ArchiveWithoutItsFolder) {
  const FileSpec spec = archive_spec({{Kind::File, "other/sys.dic", "x"}});
  auto marked = Store::mark(dir(), pack_, spec);
  ASSERT_FALSE(marked);
  EXPECT_TRUE(marked.error().is<tvrl_models::Archive>());
  EXPECT_EQ(marked.error().display(), "dic.tar.gz is not the expected archive: it does not contain dic/");
  EXPECT_FALSE(fs::exists(dir() / ".unpack-dic"));
  EXPECT_TRUE(Store::marker(dir()).files.empty());
}

TEST_F(MarkTest, DamagedArchiveLeavesNoScratch) {
  std::ofstream(archive()) << "not a gzip file at all";
  // 22 is the true length of the text above. "x" is no digest of it, and still the expected error
  // is the one about the archive.
  const FileSpec spec{"dic.tar.gz", 22, "x", {}, "dic"};
  auto marked = Store::mark(dir(), pack_, spec);
  ASSERT_FALSE(marked);
  EXPECT_TRUE(marked.error().is<tvrl_models::Archive>());
  // A result of 0 from find means "starts with", so the wording after the colon is left open.
  EXPECT_EQ(marked.error().display().find("dic.tar.gz is not the expected archive: "), 0u) << marked.error().display();
  EXPECT_TRUE(Store::marker(dir()).files.empty());
  EXPECT_FALSE(fs::exists(dir() / ".unpack-dic"));
  EXPECT_TRUE(fs::exists(archive()));
  // A scratch folder left by an older run: the next attempt starts afresh.
  fs::create_directories(dir() / ".unpack-dic");
  std::ofstream(dir() / ".unpack-dic" / "junk") << "j";
  const FileSpec good = archive_spec({{Kind::File, "dic/a", "a"}});
  ASSERT_TRUE(Store::mark(dir(), pack_, good));
  // "junk" is missing from the result, so the leftover scratch folder was emptied before it was
  // used again.
  EXPECT_EQ(listing(dir() / "dic"), (std::set<std::string>{".tvrl-unpacked", "a"}));
}

TEST_F(MarkTest, UnpackedBytesAreCappedByTheManifestSize) {
  // 8 MiB of zeros packs into a few kilobytes: far past 16 times the archive.
  const FileSpec bomb = archive_spec({{Kind::Dir, "dic", ""}, {Kind::File, "dic/sys.dic", std::string(8 << 20, '\0')}});
  // Guards the premise of the test: 8 MiB is 8388608 bytes, so the archive must be smaller than
  // 524288 bytes for the cap of 16 times its size to be exceeded.
  ASSERT_LT(bomb.bytes * 16, std::uint64_t{8} << 20);
  auto marked = Store::mark(dir(), pack_, bomb);
  ASSERT_FALSE(marked);
  EXPECT_TRUE(marked.error().is<tvrl_models::Archive>());
  EXPECT_EQ(marked.error().display().find("dic.tar.gz is not the expected archive: unpacks to more than " + std::to_string(bomb.bytes * 16) +
                                          " bytes (16 times its size in the manifest)"),
            0u)
      << marked.error().display();
  EXPECT_TRUE(Store::marker(dir()).files.empty());
  EXPECT_FALSE(fs::exists(dir() / "dic"));
  // What the refused unpack wrote is removed, and nothing else in the folder.
  EXPECT_FALSE(fs::exists(dir() / ".unpack-dic"));
  EXPECT_EQ(listing(dir()), (std::set<std::string>{"dic.tar.gz"}));

  // Text that compresses well, but within the cap, unpacks.
  std::string text;
  // The varying numbers (0, 7919, 5831 and so on) keep the text from shrinking too far. Both files
  // together hold about 39900 bytes, so the archive must not fall below roughly 2500 bytes.
  for (int i = 0; text.size() < 20000; ++i) text += "entry " + std::to_string(i * 7919 % 10007) + ",";
  const FileSpec fits = archive_spec({{Kind::File, "dic/a", text}, {Kind::File, "dic/b", text.substr(100)}});
  ASSERT_TRUE(Store::mark(dir(), pack_, fits));
  EXPECT_EQ(tvrl_base::read_file(dir() / "dic" / "a").value(), text);
}

TEST_F(MarkTest, HostileArchivesWriteNothingOutside) {
  const std::string outside = (base() / "outside.txt").string();
  struct Case {
    const char* name;
    std::vector<TarEntry> entries;
    const char* reason;
  };
  // Each reason is searched for as a part of the message. In the link chain, "b/../.." looks as if
  // it ended at the scratch folder, but b itself leads there already, so following it ends two
  // levels higher, in base/models.
  const std::vector<Case> cases = {
      {"dot-dot", {{Kind::File, "dic/../../../evil", "x"}}, "\"..\" in the path"},
      {"absolute path", {{Kind::File, (base() / "evil").string(), "x"}}, "absolute path"},
      {"link leading out", {{Kind::Dir, "dic", ""}, {Kind::Symlink, "dic/l", "../../x"}}, "outside the folder"},
      {"absolute link", {{Kind::Symlink, "dic/l", outside}}, "outside the folder"},
      {"file through a link",
       {{Kind::Symlink, "dic/l", ".."}, {Kind::File, "dic/l/evil", "x"}},
       "path goes through a link"},
      {"link chain leading out",
       {{Kind::Symlink, "dic/a", "b/../.."}, {Kind::Symlink, "dic/b", ".."}},
       "link leads outside the folder"},
      {"hard link to a file outside", {{Kind::Hardlink, "dic/h", outside}}, "hard link"},
      {"hard link up", {{Kind::Hardlink, "dic/h", "../../outside.txt"}}, "hard link"},
      {"fifo", {{Kind::Fifo, "dic/pipe", ""}}, "not a file, folder or link"},
      // Inside the scratch folder, but once moved these would name the pack's own files.
      {"link to the pack marker",
       {{Kind::Dir, "dic", ""}, {Kind::Symlink, "dic/m", "../.tvrl-pack.json"}},
       "link leads outside the folder"},
      {"link into a sibling folder of the archive",
       {{Kind::File, "other/f", "x"}, {Kind::Symlink, "dic/m", "../other/f"}},
       "link leads outside the folder"},
      {"link to the unpack stamp",
       {{Kind::Dir, "dic", ""}, {Kind::Symlink, "dic/m", "./.tvrl-unpacked"}},
       "link to a file that is not in the archive"},
  };
  // Taken before the first archive is written, which is why the archive has to be filtered out of
  // the later listing.
  const std::set<std::string> before = listing(base());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const FileSpec spec = archive_spec(c.entries);
    auto marked = Store::mark(dir(), pack_, spec);
    ASSERT_FALSE(marked);
    EXPECT_TRUE(marked.error().is<tvrl_models::Archive>());
    EXPECT_NE(marked.error().display().find(c.reason), std::string::npos) << marked.error().display();
    EXPECT_NE(marked.error().display().find("dic.tar.gz is not the expected archive: unsafe archive entry"),
              std::string::npos);
    EXPECT_TRUE(Store::marker(dir()).files.empty());
    EXPECT_FALSE(fs::exists(dir() / "dic"));
    // Only the scratch folder (left for the next attempt) and the archive are new.
    std::set<std::string> after = listing(base());
    for (auto it = after.begin(); it != after.end();) {
      // rfind with position 0 tests for a prefix, so the scratch folder and everything below it
      // are skipped. A file such as models/evil would stay in the set and fail the comparison.
      const bool expected_new = it->rfind("models/voicevox/.unpack-dic", 0) == 0 ||
                                *it == "models/voicevox/dic.tar.gz";
      it = expected_new ? after.erase(it) : std::next(it);
    }
    EXPECT_EQ(after, before);
    // The listings compare names only, so a write into the existing file would show up only here.
    EXPECT_EQ(tvrl_base::read_file(outside).value(), "keep");
    // Restores the starting state, so that no case runs on the leftovers of the one before.
    fs::remove_all(dir() / ".unpack-dic");
  }
}

}  // namespace
