/*
 * Checks the UTF-8 codec, white-space trimming, hash and text encoders and file helpers against
 * literal results. Each file test works in its own TempDir and puts links, FIFOs or missing
 * folders in the way, then looks at both the returned error and what is left on disk. ASSERT ends
 * a test where later steps depend on the result.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <cerrno>
#include <filesystem>

#include "tvrl_base/fs.hpp"
#include "tvrl_base/hash.hpp"
#include "tvrl_base/unicode.hpp"
#include "tvrl_base/utf8.hpp"

namespace tvrl_base {
namespace {

// E4 BD before x costs one replacement, since both bytes could begin a character. ED A0 80 costs
// three: A0 cannot follow ED, so each byte is judged alone. The count must match the decoded
// length for faulty input too.
TEST(Utf8, ReplacesEachMaximalIllFormedSubpart) {
  struct Case {
    std::string in;
    std::u32string out;
  };
  const Case cases[] = {
      {"a\xC3\xA9z", U"a\u00E9z"},
      {"\xE4\xBD\xA0\xE5\xA5\xBD", U"\u4F60\u597D"},
      {"\xF0\x9F\x98\x80", U"\U0001F600"},
      {"\xFF", U"\uFFFD"},
      {"\xC3", U"\uFFFD"},
      {"\xE4\xBD", U"\uFFFD"},            // truncated sequence: one replacement
      {"\xE4\xBDx", U"\uFFFDx"},
      {"\xED\xA0\x80", U"\uFFFD\uFFFD\uFFFD"},  // surrogate: each byte
      {"\xC0\xAF", U"\uFFFD\uFFFD"},      // overlong
      {"\xF4\x90\x80\x80", U"\uFFFD\uFFFD\uFFFD\uFFFD"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(decode_utf8(c.in), c.out) << c.in;
    EXPECT_EQ(count_code_points(c.in), c.out.size());
  }
  EXPECT_TRUE(is_valid_utf8("ok \xEF\xBF\xBD"));
  EXPECT_FALSE(is_valid_utf8("bad \xFF"));
  EXPECT_EQ(sanitize_utf8("a\xFF"), "a\xEF\xBF\xBD");
  EXPECT_EQ(encode_utf8(std::u32string(U"\U0001F600\u00E9")), "\xF0\x9F\x98\x80\xC3\xA9");
  EXPECT_EQ(encode_utf8(char32_t{0xD800}), "\xEF\xBF\xBD");
}

TEST(Unicode, TrimsWhiteSpaceProperty) {
  EXPECT_EQ(trim(U"\u3000\u00A0 x y\u2029\n"), U"x y");
  EXPECT_EQ(trim(U"\u200B"), U"\u200B");  // zero-width space is not White_Space
  EXPECT_EQ(trim_utf8("\xE3\x80\x80hi\t"), "hi");
  EXPECT_EQ(trim_utf8(" \t "), "");
  // 0x1C is a control character that some space tests accept, but it lacks the White_Space
  // property.
  EXPECT_FALSE(is_white_space(0x1C));
}

TEST(Hash, Sha256AndEncodings) {
  EXPECT_EQ(sha256_hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(sha256_hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(base64_encode(""), "");
  EXPECT_EQ(base64_encode("f"), "Zg==");
  EXPECT_EQ(base64_encode("fo"), "Zm8=");
  EXPECT_EQ(base64_encode("foobar"), "Zm9vYmFy");
  // The length is given because the literal begins with a NUL, which would otherwise end the view
  // at once.
  EXPECT_EQ(hex_lower(std::string_view("\x00\xff", 2)), "00ff");
}

TEST(Fs, AtomicWriteReplacesAndLeavesNoTemp) {
  auto dir = TempDir::create();
  ASSERT_TRUE(dir.ok());
  const auto file = dir->path() / "a.json";
  ASSERT_TRUE(write_file_atomic(file, "one").ok());
  ASSERT_TRUE(write_file_atomic(file, "two").ok());
  auto back = read_file(file);
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(*back, "two");
  // A single entry after two writes shows that no temporary file stayed beside the target.
  int entries = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(dir->path())) ++entries;
  EXPECT_EQ(entries, 1);
  // The parent folder is missing, so the write has to fail and name the path in its message.
  auto missing = write_file_atomic(dir->path() / "no" / "x", "y");
  ASSERT_FALSE(missing.ok());
  EXPECT_NE(missing.error().message.find("no/x"), std::string::npos);
  EXPECT_FALSE(read_file(dir->path() / "nothing").ok());
}

// Links made here point to theirs, a folder outside root; its notes.txt must keep its content
// whatever is done below root.
TEST(Fs, FoldersWithinARootFollowNoLinkAndNeverMakeTheRoot) {
  namespace fs = std::filesystem;
  auto dir = TempDir::create();
  ASSERT_TRUE(dir.ok());
  const fs::path root = dir->path() / "root";
  const fs::path theirs = dir->path() / "theirs";
  fs::create_directories(root);
  fs::create_directories(theirs);
  ASSERT_TRUE(write_file_atomic(theirs / "notes.txt", "kept").ok());

  EXPECT_FALSE(plain_folders_within(root, "cache/audio"));
  ASSERT_TRUE(make_folders_within(root, "cache/audio/").ok());
  EXPECT_TRUE(fs::is_directory(fs::symlink_status(root / "cache" / "audio")));
  EXPECT_TRUE(plain_folders_within(root, "cache/audio"));

  // A link at either level is removed as a link and a folder made there.
  for (const fs::path& link : {root / "cache" / "audio", root / "cache"}) {
    SCOPED_TRACE(link.string());
    // The old folder has to go first, or creating the link would fail. The inner level is tried
    // before the outer, while cache is still a real folder.
    fs::remove_all(link);
    fs::create_directory_symlink(theirs, link);
    EXPECT_FALSE(plain_folders_within(root, "cache/audio"));
    ASSERT_TRUE(make_folders_within(root, "cache/audio").ok());
    EXPECT_TRUE(fs::is_directory(fs::symlink_status(link)));
    EXPECT_TRUE(plain_folders_within(root, "cache/audio"));
    EXPECT_EQ(*read_file(theirs / "notes.txt"), "kept");
    // With cache linked to theirs, a call that followed the link would have made this folder.
    EXPECT_FALSE(fs::exists(theirs / "audio"));
  }

  ASSERT_TRUE(write_file_atomic(root / "file", "x").ok());
  // Refusals for a missing root, a file where a folder is needed, a climb out through .. and an
  // absolute path.
  const struct {
    fs::path root;
    fs::path rel;
    int code;
  } refused[] = {{dir->path() / "gone", "cache", ENOENT},
                 {root, "file/audio", ENOTDIR},
                 {root, "../theirs", EINVAL},
                 {root, "/abs", EINVAL}};
  for (const auto& r : refused) {
    SCOPED_TRACE(r.rel.string());
    auto made = make_folders_within(r.root, r.rel);
    ASSERT_FALSE(made.ok());
    EXPECT_EQ(made.error().code, r.code) << made.error().message;
  }
  // A missing root must stay missing, not be created on the way to cache.
  EXPECT_FALSE(fs::exists(dir->path() / "gone"));
}

TEST(Fs, ReadFileRefusesWhatIsNotARegularFile) {
  auto dir = TempDir::create();
  ASSERT_TRUE(dir.ok());
  const auto fifo = dir->path() / "project.json";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // Read as plain files, /dev/null would pass for an empty one and /dev/zero would never end.
  const std::filesystem::path cases[] = {fifo, dir->path(), "/dev/null", "/dev/zero"};
  for (const auto& path : cases) {
    SCOPED_TRACE(path.string());
    auto r = read_file(path);  // a FIFO without a writer must not block
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message, "cannot read " + path.string() + ": not a regular file");
    // The file type is the reason for the refusal, so no errno goes with it.
    EXPECT_EQ(r.error().code, 0);
  }
  // lstat shows that the refused read left the FIFO itself in place.
  struct stat st {};
  ASSERT_EQ(::lstat(fifo.c_str(), &st), 0);
  EXPECT_TRUE(S_ISFIFO(st.st_mode));
}

}  // namespace
}  // namespace tvrl_base
