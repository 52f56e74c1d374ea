/*
 * Checks reading of voice style vectors from a ZIP archive of .npy files. Voices::open lists the
 * names once, and get() later opens the archive again to load one voice, parse it and keep it for
 * the next call. Tests therefore change or delete the archive between the two calls to see which
 * step touches it. The ParseNpy tests run the array parser alone on bytes in memory, where errors
 * carry no path or voice name.
 */
#include "tvrl_tts/voices.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <thread>

#include "support/npy_zip.hpp"
#include "tvrl_base/fs.hpp"

namespace tvrl_tts::voices {
namespace {

using testing::Entry;
using testing::npy;
using testing::npy_raw;
using testing::ramp;
using testing::write_zip;

class VoicesTest : public ::testing::Test {
 protected:
  // Sets only the path: no file exists there until a test writes one, which OpenFailures relies on
  // for its first case.
  void SetUp() override {
    auto dir = tvrl_base::TempDir::create("tvrl-voices-");
    ASSERT_TRUE(dir.ok());
    dir_.emplace(std::move(dir).value());
    path_ = dir_->path() / "voices.bin";
  }
  // Uses EXPECT because gtest's ASSERT macros return without a value and so cannot stand in a
  // function that returns one. The error text is read only when there is an error.
  Voices open_ok(const std::vector<Entry>& entries) {
    write_zip(path_, entries);
    auto v = Voices::open(path_);
    EXPECT_TRUE(v.ok()) << (v ? "" : v.error().display());
    return std::move(v).value();
  }
  std::string prefix() const { return "voices: " + path_.string() + ": "; }

  std::optional<tvrl_base::TempDir> dir_;
  std::filesystem::path path_;
};

TEST_F(VoicesTest, ListsNpyEntriesSorted) {
  const std::string one = npy("(256,)", ramp(256));
  Voices v = open_ok({{"am_adam.npy", one, false},
                      {"README", "text", false},
                      {"af_heart.npy", one, true},
                      {"en/af_bella.npy", one, true},
                      {"voix_\x82.npy", one, false},
                      {"Zed.npy", one, false},
                      {"notes.npy.txt", one, false}});
  // Only names that end in .npy are listed, without that suffix, so README and notes.npy.txt drop
  // out. The order is by byte value, which puts "Z" before "a". The raw byte 0x82 is é in code
  // page 437 and comes back as UTF-8.
  EXPECT_EQ(v.names(), (std::vector<std::string>{"Zed", "af_heart", "am_adam", "en/af_bella",
                                                 "voix_\xc3\xa9"}));
  for (const std::string& name : v.names()) {
    SCOPED_TRACE(name);
    // Looks up by the listed name, so the converted one must still lead to its entry, and both
    // stored and deflated entries must give the same floats.
    auto got = v.get(name);
    ASSERT_TRUE(got.ok()) << got.error().display();
    EXPECT_EQ(**got, ramp(256));
  }
}

TEST_F(VoicesTest, OpenFailures) {
  {
    auto v = Voices::open(path_);
    ASSERT_FALSE(v.ok());
    EXPECT_EQ(v.error().display(), prefix() + "No such file or directory");
  }
  // A FIFO has no writer here, so an open that waits for one would hang the test.
  ASSERT_EQ(::mkfifo(path_.c_str(), 0600), 0);
  {
    auto v = Voices::open(path_);  // returns at once
    ASSERT_FALSE(v.ok());
    EXPECT_EQ(v.error().display(), prefix() + "not a regular file");
  }
  std::filesystem::remove(path_);
  ASSERT_TRUE(tvrl_base::write_file_atomic(path_, "this is not a zip archive").ok());
  auto v = Voices::open(path_);
  ASSERT_FALSE(v.ok());
  EXPECT_TRUE(v.error().is<VoiceFile>());
  EXPECT_EQ(v.error().display(), prefix() + "Not a zip archive");
}

TEST_F(VoicesTest, UnknownVoiceDoesNotOpenTheArchive) {
  Voices v = open_ok({{"af_heart.npy", npy("(256,)", ramp(256)), false}});
  // With the archive deleted, the plain "unknown voice" answer can only come from the list made at
  // open.
  std::filesystem::remove(path_);
  auto got = v.get("x");
  ASSERT_FALSE(got.ok());
  EXPECT_TRUE(got.error().is<UnknownVoice>());
  EXPECT_EQ(got.error().display(), "unknown voice x");
  // A listed voice needs the archive, which is gone now.
  auto listed = v.get("af_heart");
  ASSERT_FALSE(listed.ok());
  EXPECT_EQ(listed.error().display(), prefix() + "No such file or directory");
}

TEST_F(VoicesTest, ArrayErrorsNameThePathAndVoice) {
  // The second entry is 65 MiB of zeros, which deflate shrinks to a small fraction. The limit thus
  // applies to the unpacked size, not to the space taken in the archive.
  Voices v = open_ok({{"v.npy", npy("(510, 1, 128)", ramp(510 * 128)), true},
                      {"big.npy", std::string((std::size_t{65} << 20), '\0'), true}});
  auto got = v.get("v");
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().display(), prefix() + "v: expected (\u2026, 256) styles, got [510, 1, 128]");
  auto big = v.get("big");
  ASSERT_FALSE(big.ok());
  EXPECT_EQ(big.error().display(), prefix() + "big: entry larger than 64 MiB");
}

TEST_F(VoicesTest, MissingEntryAfterArchiveChanged) {
  Voices v = open_ok({{"a.npy", npy("(256,)", ramp(256)), false}});
  // The name list still holds "a", so get() passes the name check and fails at the archive itself.
  // This error has no voice name after the path, unlike the array errors.
  write_zip(path_, {{"b.npy", npy("(256,)", ramp(256)), false}});
  auto got = v.get("a");
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().display(), prefix() + "No such file");
}

TEST_F(VoicesTest, CacheKeepsVectorsAndSkipsFailures) {
  const std::string good = npy("(510, 1, 256)", ramp(510 * 256));
  Voices v = open_ok({{"a.npy", good, true}, {"b.npy", "broken", false}, {"c.npy", good, false}});
  auto a = v.get("a");
  ASSERT_TRUE(a.ok());
  // A raw pointer to the first vector, used to show that loading "c" neither moves nor frees it
  // and that a second get("a") returns the same object.
  const std::vector<float>* held = a->get();
  auto c = v.get("c");
  ASSERT_TRUE(c.ok());
  EXPECT_EQ(held->size(), 510u * 256u);
  EXPECT_EQ((*held)[510 * 256 - 1], ramp(510 * 256).back());
  auto again = v.get("a");
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(again->get(), held);  // cached, not reloaded

  auto b = v.get("b");
  ASSERT_FALSE(b.ok());
  EXPECT_EQ(b.error().display(), prefix() + "b: not an .npy array");
  // Repairing the archive makes a later call succeed: the failure was not cached.
  write_zip(path_, {{"a.npy", good, true}, {"b.npy", good, false}, {"c.npy", good, false}});
  auto repaired = v.get("b");
  ASSERT_TRUE(repaired.ok()) << repaired.error().display();
  EXPECT_EQ(**repaired, ramp(510 * 256));
}

TEST_F(VoicesTest, ThreadsLoadingOneVoiceGetEqualData) {
  Voices v = open_ok({{"a.npy", npy("(510, 1, 256)", ramp(510 * 256, 1.0f)), true}});
  // Sized before the threads start, so each one writes its own slot and the vector never
  // reallocates under them.
  std::vector<StyleVector> got(8);
  std::vector<std::thread> threads;
  for (std::size_t i = 0; i < got.size(); ++i)
    threads.emplace_back([&, i] {
      auto r = v.get("a");
      // A failed load leaves the slot null, which the check after the joins reports on the main
      // thread.
      if (r) got[i] = *r;
    });
  for (auto& t : threads) t.join();
  for (const StyleVector& s : got) {
    ASSERT_NE(s, nullptr);
    // Compares contents, not pointers: threads that miss the cache at the same time may each load
    // their own copy.
    EXPECT_EQ(*s, ramp(510 * 256, 1.0f));
  }
}

TEST(ParseNpy, Arrays) {
  struct Case {
    const char* name;
    std::string bytes;
    std::size_t count;
  };
  // The count is what the shape asks for, not what the file holds: 300 floats with shape (256,)
  // give 256. The last dimension text is 2^64, too big for 64 bits, and skipping it leaves (256).
  const Case cases[] = {
      {"510 rows", npy("(510, 1, 256)", ramp(510 * 256)), 510 * 256},
      {"one row", npy("(256,)", ramp(256)), 256},
      {"plus sign and spaces", npy("( +2 ,256 )", ramp(512)), 512},
      {"version 2", npy("(3, 256)", ramp(768), 2), 768},
      {"version 3", npy("(3, 256)", ramp(768), 3), 768},
      {"bytes after the data", npy("(256,)", ramp(300)), 256},
      {"unreadable dimension skipped", npy("(18446744073709551616, 256)", ramp(256)), 256},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = parse_npy_f32(c.bytes);
    ASSERT_TRUE(r.ok()) << r.error();
    // A ramp value depends only on its index, so a shorter ramp equals the start of a longer one.
    EXPECT_EQ(*r, ramp(c.count));
  }
}

TEST(ParseNpy, Refusals) {
  const std::string f8 = "{'descr': '<f8', 'fortran_order': False, 'shape': (256,), }\n";
  const std::string fortran = "{'descr': '<f4', 'fortran_order': True, 'shape': (256,), }\n";
  // The header is padded to 128 bytes in total, so a cut at 40 falls inside it, and dropping the
  // final byte leaves the last float incomplete.
  const std::string whole = npy("(2, 256)", ramp(512));
  struct Case {
    const char* name;
    std::string bytes;
    std::string message;
  };
  // Rows with a bad shape carry no data, which shows that the shape is checked before the data
  // length. In the overflow row the product is 2^32 * 2^32 * 256 = 2^72, which wraps to 0 in 64
  // bits; a plain multiplication would then find enough data. The 10-byte version 2 row holds just
  // two of its four length bytes.
  const Case cases[] = {
      {"short", "\x93NUMPY\x01", "not an .npy array"},
      {"bad magic", "\x93NUMPXabcdefgh", "not an .npy array"},
      {"version 4", npy_raw("{}", "", 4), "unsupported .npy version 4"},
      {"version 2 without a 32-bit length", std::string("\x93NUMPY\x02\x00\x00\x00", 10),
       "unsupported .npy version 2"},
      {"float64", npy_raw(f8, ""), "expected little-endian float32 in C order, got " + f8},
      {"fortran order", npy_raw(fortran, ""), "expected little-endian float32 in C order, got " + fortran},
      {"not UTF-8", npy_raw("{'descr': '<f4', \xff}", ""), "header is not valid UTF-8"},
      {"no shape", npy_raw("{'descr': '<f4', 'fortran_order': False, }", ""), "no shape"},
      {"wrong last dimension", npy("(510, 1, 128)", {}), "expected (\u2026, 256) styles, got [510, 1, 128]"},
      {"zero rows", npy("(0, 256)", {}), "expected (\u2026, 256) styles, got [0, 256]"},
      {"no dimension", npy("()", {}), "expected (\u2026, 256) styles, got []"},
      {"cut in the header", whole.substr(0, 40), "truncated header"},
      {"cut in the data", whole.substr(0, whole.size() - 1), "truncated data"},
      {"overflowing shape", npy("(4294967296, 4294967296, 256)", ramp(256)), "truncated data"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = parse_npy_f32(c.bytes);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), c.message);
  }
}

}  // namespace
}  // namespace tvrl_tts::voices
