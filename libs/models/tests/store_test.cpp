/*
 * Checks how a model pack's folder on disk is read back as a state and a byte count, how the
 * marker file is written and parsed, and how errors are worded. The pack tests share a fixture
 * class holding a temporary folder, a two-pack manifest and a store over both. Most cases first
 * lay out a ready folder through the support helper, then damage a single thing and ask the store
 * again. The status, marker and error checks are table-driven or compare exact text, so a change
 * in wording or layout shows up here.
 */
#include "tvrl_models/store.hpp"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <fstream>
#include <functional>

#include "support/fixture.hpp"
#include "tvrl_base/fs.hpp"
#include "tvrl_base/hash.hpp"

namespace {
namespace fs = std::filesystem;
using tvrl_models::FileSpec;
using tvrl_models::Manifest;
using tvrl_models::Pack;
using tvrl_models::store::FileState;
using tvrl_models::store::Marker;
using tvrl_models::store::PackState;
using tvrl_models::store::Store;
using tvrl_models::store::Verified;

// Creates the parent folders first, since some cases start with no pack folder. An existing file
// is replaced, and the temporary stream closes at the end of the statement, so the new size is
// visible to the next check.
void write(const fs::path& p, const std::string& bytes) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << bytes;
}

// Sets only the modification time; UTIME_OMIT leaves the access time alone. The ASSERT here ends
// this helper, not the test that called it.
void set_mtime(const fs::path& p, std::int64_t sec, long nsec) {
  const struct timespec times[2] = {{0, UTIME_OMIT}, {static_cast<time_t>(sec), nsec}};
  ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, 0), 0);
}

// Pack "p" in folder "pd": a.bin ("abc"), b.bin ("hello"), and dic.tar.gz unpacking to "dic".
Manifest small_manifest() {
  // The sizes are the lengths of the hashed strings: 3, 5 and 7. The ready helper writes zero
  // bytes instead of these strings, so Ready results show that a status check does not hash the
  // content again.
  Pack p{"p", "pd", "v2", "tts", "", "", {}};
  p.files.push_back(FileSpec{"a.bin", 3, tvrl_base::sha256_hex("abc"), {}, std::nullopt});
  p.files.push_back(FileSpec{"b.bin", 5, tvrl_base::sha256_hex("hello"), {}, std::nullopt});
  p.files.push_back(FileSpec{"dic.tar.gz", 7, tvrl_base::sha256_hex("archive"), {}, "dic"});
  Pack empty{"empty", "e", "1", "fonts", "", "", {}};
  return Manifest{1, {p, empty}};
}

// The members are public because the case lambdas reach them through a StoreStatusTest reference,
// which a derived test class may not do with protected ones.
class StoreStatusTest : public ::testing::Test {
 public:
  // The temporary folder exists from the start, but "models" inside it does not until a case
  // creates it. The check that inspecting creates nothing relies on this.
  fs::path root() const { return tmp_.path() / "models"; }
  fs::path pd() const { return root() / "pd"; }
  const Pack& pack() const { return manifest_.packs[0]; }
  // Every file of "p" verified and recorded, as a finished download leaves it.
  void make_ready() { ASSERT_TRUE(tvrl_models::testing::make_ready(root(), manifest_, {"p"})); }

  // Declaration order matters: store_ is built from root(), which reads tmp_, and from manifest_,
  // so both must be initialised before it.
  tvrl_base::TempDir tmp_ = std::move(tvrl_base::TempDir::create("models-store-").value());
  Manifest manifest_ = small_manifest();
  Store store_{root(), manifest_};
};

TEST_F(StoreStatusTest, PackStatesFromDisk) {
  // 3 + 5 + 7, the manifest sizes of the three files in "p".
  const std::uint64_t total = 15;
  struct Case {
    const char* name;
    std::function<void(StoreStatusTest&)> arrange;
    std::uint64_t present;
    PackState state;
  };
  const std::vector<Case> cases = {
      {"no folder", [](StoreStatusTest&) {}, 0, PackState::Missing},
      {"ready", [](StoreStatusTest& t) { t.make_ready(); }, total, PackState::Ready},
      {"complete files without a marker",
       [](StoreStatusTest& t) {
         t.make_ready();
         // All bytes are still there, so the count stays 15, but without a marker nothing records
         // them as verified.
         fs::remove(t.pd() / ".tvrl-pack.json");
       },
       total, PackState::Partial},
      {"corrupt marker",
       [](StoreStatusTest& t) {
         t.make_ready();
         write(t.pd() / ".tvrl-pack.json", "{\"version\": \"v2\", \"files\": ");
       },
       total, PackState::Partial},
      {"marker without files member",
       [](StoreStatusTest& t) {
         t.make_ready();
         write(t.pd() / ".tvrl-pack.json", "{\"version\": \"v2\"}");
       },
       total, PackState::Partial},
      {"touched file",
       [](StoreStatusTest& t) {
         t.make_ready();
         // The size stays 3, so only the recorded modification time stops matching; the bytes
         // still count in full.
         set_mtime(t.pd() / "a.bin", 1000, 1);
       },
       total, PackState::Partial},
      {"wrong size counted at most at the manifest size",
       [](StoreStatusTest& t) {
         t.make_ready();
         // 11 bytes where the manifest says 5: the file adds 5, not 11, and the sum stays 15.
         write(t.pd() / "b.bin", "hello world");
       },
       total, PackState::Partial},
      {"shorter file counts its size",
       [](StoreStatusTest& t) {
         t.make_ready();
         // 2 of 5 bytes are present, so the sum is 3 + 2 + 7 = 12.
         write(t.pd() / "b.bin", "he");
       },
       total - 3, PackState::Partial},
      {".part longer than the file",
       [](StoreStatusTest&t) { write(t.pd() / "b.bin.part", "0123456789"); }, 5, PackState::Partial},
      {".part shorter", [](StoreStatusTest& t) { write(t.pd() / "a.bin.part", "x"); }, 1,
       PackState::Partial},
      {"file beats its .part",
       [](StoreStatusTest& t) {
         // The 2 bytes of the file count and the 1 byte of the .part does not, so the result is 2
         // rather than 3.
         write(t.pd() / "a.bin", "ab");
         write(t.pd() / "a.bin.part", "x");
       },
       2, PackState::Partial},
      {"unpacked folder deleted",
       [](StoreStatusTest& t) {
         t.make_ready();
         // The archive itself is untouched and still counts, yet the pack needs its unpacked
         // folder to be Ready.
         fs::remove_all(t.pd() / "dic");
       },
       total, PackState::Partial},
      {"unpack marker with a line end",
       [](StoreStatusTest& t) {
         t.make_ready();
         // The unpack marker must equal the archive's digest exactly; one trailing line end is
         // enough to fail it.
         write(t.pd() / "dic" / ".tvrl-unpacked", t.pack().files[2].sha256 + "\n");
       },
       total, PackState::Partial},
      {"marker of an older version",
       [](StoreStatusTest& t) {
         t.make_ready();
         Marker m = Store::marker(t.pd());
         // The manifest says "v2", but the version alone does not decide the state: the recorded
         // files still match, so the pack stays Ready.
         m.version = "v0";
         ASSERT_TRUE(Store::save_marker(t.pd(), m));
       },
       total, PackState::Ready},
      {"digest in the marker differs",
       [](StoreStatusTest& t) {
         t.make_ready();
         Marker m = Store::marker(t.pd());
         // Swaps the first hex digit for one that is sure to differ: '0' becomes '1', anything
         // else becomes '0'. Size and time still match, which leaves the digest as the only cause.
         m.files["a.bin"].sha256[0] = m.files["a.bin"].sha256[0] == '0' ? '1' : '0';
         ASSERT_TRUE(Store::save_marker(t.pd(), m));
       },
       total, PackState::Partial},
      {"modification time beyond 64 bits in the marker",
       [](StoreStatusTest& t) {
         t.make_ready();
         auto text = tvrl_base::read_file(t.pd() / ".tvrl-pack.json").value();
         Marker m = Store::marker(t.pd());
         // The number is 2^128 - 1, so it is spliced into the text instead of passing through a
         // 64-bit integer. If the marker's spelling changed, find would return npos and replace
         // would throw, so the case cannot pass on an unedited marker.
         const std::string from = "\"modified_ns\": " + std::to_string(m.files["a.bin"].modified_ns);
         text.replace(text.find(from), from.size(), "\"modified_ns\": 340282366920938463463374607431768211455");
         write(t.pd() / ".tvrl-pack.json", text);
       },
       total, PackState::Partial},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // All cases run in one test with one fixture, so each must start without the folder the
    // previous one left. The same store_ serves them all, which means status has to look at the
    // disk on each call.
    fs::remove_all(root());
    c.arrange(*this);
    auto st = store_.status("p");
    ASSERT_TRUE(st);
    EXPECT_EQ(st->bytes_present, c.present);
    EXPECT_EQ(st->bytes_total, total);
    EXPECT_EQ(st->state, c.state);
  }
}

TEST_F(StoreStatusTest, FileStates) {
  make_ready();
  // A copy in memory, so the checks below can pair the same records with a file that has since
  // gone.
  const Marker m = Store::marker(pd());
  ASSERT_EQ(m.files.size(), 3u);
  EXPECT_EQ(Store::file_state(pd(), m, pack().files[0]), std::make_pair(FileState::Ready, std::uint64_t{3}));
  // With the right size but no record in the marker, the file is Present, not Ready.
  EXPECT_EQ(Store::file_state(pd(), Marker{}, pack().files[0]),
            std::make_pair(FileState::Present, std::uint64_t{3}));
  // The marker still lists a.bin, but a record does not stand in for the file: the result is
  // Missing with 0 bytes.
  fs::remove(pd() / "a.bin");
  EXPECT_EQ(Store::file_state(pd(), m, pack().files[0]), std::make_pair(FileState::Missing, std::uint64_t{0}));
  EXPECT_TRUE(Store::unpacked_ok(pd(), pack().files[0]));  // no unpack: passes
  EXPECT_TRUE(Store::unpacked_ok(pd(), pack().files[2]));
}

TEST_F(StoreStatusTest, UnknownAndEmptyPacks) {
  // An id outside the manifest is an error, unlike a known pack without a folder, which is
  // Missing.
  auto unknown = store_.status("x");
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().display(), "unknown model pack x");
  EXPECT_FALSE(store_.status("P"));  // exact comparison
  auto empty = store_.status("empty");
  ASSERT_TRUE(empty);
  // With no files to check, the pack is Ready although it has neither a folder nor a marker.
  EXPECT_EQ(empty->state, PackState::Ready);
  EXPECT_EQ(empty->bytes_present, 0u);
  EXPECT_EQ(empty->bytes_total, 0u);
  EXPECT_FALSE(fs::exists(root()));  // inspecting creates nothing
}

// Pins the marker's layout, key order and number format, then reads it back. "b.bin" is inserted
// first but "B.bin" is written first, because the names are ordered by byte value and capitals
// come before small letters.
TEST_F(StoreStatusTest, MarkerBytesAreExact) {
  Marker m;
  m.version = "v2";
  m.files["b.bin"] = Verified{"bb", 5, 1700000000123456789ULL};
  // The largest unsigned 64-bit value must survive unchanged; a signed or floating-point path
  // would alter it.
  m.files["B.bin"] = Verified{"cc", 18446744073709551615ULL, 0};
  fs::create_directories(pd());
  ASSERT_TRUE(Store::save_marker(pd(), m));
  EXPECT_EQ(tvrl_base::read_file(pd() / ".tvrl-pack.json").value(),
            "{\n"
            "  \"version\": \"v2\",\n"
            "  \"files\": {\n"
            "    \"B.bin\": {\n"
            "      \"sha256\": \"cc\",\n"
            "      \"bytes\": 18446744073709551615,\n"
            "      \"modified_ns\": 0\n"
            "    },\n"
            "    \"b.bin\": {\n"
            "      \"sha256\": \"bb\",\n"
            "      \"bytes\": 5,\n"
            "      \"modified_ns\": 1700000000123456789\n"
            "    }\n"
            "  }\n"
            "}");
  EXPECT_FALSE(fs::exists(pd() / ".tvrl-pack.json.tmp"));
  const Marker back = Store::marker(pd());
  EXPECT_EQ(back.version, "v2");
  ASSERT_EQ(back.files.size(), 2u);
  EXPECT_EQ(back.files.at("b.bin").modified_ns, 1700000000123456789ULL);

  // A missing member, a wrong top-level type or a numeric version must give a wholly empty marker,
  // not a half-filled one.
  for (const char* text : {"{\"files\": {}}", "{\"version\": \"v\"}", "[]", "", "{\"version\": 1, \"files\": {}}"}) {
    SCOPED_TRACE(text);
    write(pd() / ".tvrl-pack.json", text);
    const Marker empty = Store::marker(pd());
    EXPECT_EQ(empty.version, "");
    EXPECT_TRUE(empty.files.empty());
  }
}

// Saving does not create the pack folder, so callers have to make it first. The failure is an Io
// error that carries the system's message.
TEST_F(StoreStatusTest, SaveMarkerFailsInMissingFolder) {
  auto saved = Store::save_marker(root() / "nope", Marker{});
  ASSERT_FALSE(saved);
  EXPECT_TRUE(saved.error().is<tvrl_models::Io>());
  EXPECT_NE(saved.error().display().find("No such file or directory"), std::string::npos);
}

// The result is seconds times 1,000,000,000 plus nanoseconds: 1700000000 and 123456789 give
// 1700000000123456789. A time before 1970 and a missing file both give 0, so 0 cannot be told
// apart from "unknown".
TEST(ModifiedNs, FullNanosecondsAndZeroWhenUnknown) {
  auto tmp = std::move(tvrl_base::TempDir::create("models-mtime-").value());
  const fs::path f = tmp.path() / "f";
  write(f, "x");
  set_mtime(f, 1700000000, 123456789);
  EXPECT_EQ(tvrl_models::store::modified_ns(f), 1700000000123456789ULL);
  set_mtime(f, -5, 0);
  EXPECT_EQ(tvrl_models::store::modified_ns(f), 0u);
  EXPECT_EQ(tvrl_models::store::modified_ns(tmp.path() / "missing"), 0u);
}

// Compares complete messages, so rewording any error listed here means changing its case too.
TEST(ModelsError, Texts) {
  using tvrl_models::Error;
  struct Case {
    Error error;
    const char* text;
  };
  const Case cases[] = {
      {Error(tvrl_models::UnknownPack{"x"}), "unknown model pack x"},
      {Error(tvrl_models::NoSpace{100, 7}), "not enough disk space: need 100 bytes, 7 available"},
      {tvrl_models::store::net("https://a/b", "HTTP 404 Not Found"), "download failed (https://a/b): HTTP 404 Not Found"},
      {Error(tvrl_models::Checksum{"0.vvm"}), "0.vvm does not match its checksum"},
      {Error(tvrl_models::Rejected{"f.otf", 5, "", 9, "ab", "", "f.otf.rejected", ""}),
       "f.otf as found does not match its checksum (5 bytes; expected 9 bytes, sha256 ab); moved aside as f.otf.rejected"},
      {Error(tvrl_models::Archive{"d.tar.gz", "it does not contain d/"}),
       "d.tar.gz is not the expected archive: it does not contain d/"},
      {Error(tvrl_models::Busy{}), "another download of this pack is running"},
      {Error(tvrl_models::Cancelled{}), "cancelled"},
      {Error::io("disk on fire"), "disk on fire"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.error.display(), c.text);
}

}  // namespace

namespace {

TEST(ReadyFixture, BuiltInPacksReadAsReady) {
  auto tmp = std::move(tvrl_base::TempDir::create("models-ready-").value());
  const Manifest& m = tvrl_models::manifest();
  ASSERT_TRUE(tvrl_models::testing::make_ready(tmp.path(), m, {"fonts", "voicevox-ja"}));
  // No manifest is passed, so the store must know the built-in packs by itself for the ids below
  // to resolve.
  Store store(tmp.path());
  struct Case {
    const char* id;
    PackState state;
  };
  const Case cases[] = {{"fonts", PackState::Ready},
                        {"kokoro", PackState::Missing},
                        {"voicevox-ja", PackState::Ready},
                        {"gemma4", PackState::Missing}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id);
    auto st = store.status(c.id);
    ASSERT_TRUE(st);
    EXPECT_EQ(st->state, c.state);
    // The packs that were not requested have no folder, so they must report 0 bytes as well as
    // Missing.
    EXPECT_EQ(st->bytes_present, c.state == PackState::Ready ? st->bytes_total : 0u);
  }
  // Depends on manifest order: the first file of the pack at index 2 must be the archive that
  // unpacks into this folder.
  EXPECT_EQ(tvrl_base::read_file(tmp.path() / "voicevox" / "open_jtalk_dic_utf_8-1.11" / ".tvrl-unpacked").value(),
            m.packs[2].files[0].sha256);
}

}  // namespace
