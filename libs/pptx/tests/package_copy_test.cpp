/*
 * Checks how Package::write_copy rewrites chosen parts of a deck while carrying the others over
 * unchanged. Each test builds an archive with ZipBuilder, opens it as a Package and passes two
 * callbacks: the first picks parts by name, the second receives the bytes of a picked part and
 * returns new content, or nullopt to keep it. Results are read back through entries(), which uses
 * libzip directly, so the checks on a copy do not depend on the reader under test. Failure cases
 * also look at what is left in the target folder.
 */
#include <gtest/gtest.h>
#include <zip.h>

#include <string>
#include <vector>

#include "support/deck_builder.hpp"
#include "tvrl_base/fs.hpp"
#include "tvrl_pptx/package.hpp"

using tvrl_pptx::package::Package;
using tvrl_pptx::testing::ZipBuilder;
using tvrl_pptx::testing::ZipEntry;

namespace {

// One archive entry as stored. The method and compressed size show whether an entry was carried
// over or packed again, which equal data alone would not reveal.
struct Entry {
  std::string name;
  std::uint16_t method = 0;
  std::uint64_t compressed = 0;
  std::string data;
};

// Every entry of an archive in its order, read with libzip directly.
std::vector<Entry> entries(const std::filesystem::path& path) {
  std::vector<Entry> out;
  int code = 0;
  zip_t* z = zip_open(path.c_str(), ZIP_RDONLY, &code);
  if (!z) {
    ADD_FAILURE() << "cannot open " << path << ": " << code;
    return out;
  }
  // Index order is the archive's own order, so tests can compare two archives position by
  // position.
  for (zip_int64_t i = 0; i < zip_get_num_entries(z, 0); ++i) {
    zip_stat_t st;
    zip_stat_init(&st);
    zip_stat_index(z, static_cast<zip_uint64_t>(i), 0, &st);
    // The buffer gets its full inflated size here because zip_fread fills existing memory and does
    // not grow the string.
    Entry e{st.name, st.comp_method, st.comp_size, std::string(st.size, '\0')};
    zip_file_t* f = zip_fopen_index(z, static_cast<zip_uint64_t>(i), 0);
    if (f) {
      const zip_int64_t got = zip_fread(f, e.data.data(), e.data.size());
      EXPECT_EQ(static_cast<std::uint64_t>(got), st.size) << st.name;
      zip_fclose(f);
    }
    out.push_back(std::move(e));
  }
  // Closes the handle without writing anything, which suits an archive opened only for reading.
  zip_discard(z);
  return out;
}

// Gives each test its own temporary folder. The folder is held by pointer because it is created in
// SetUp, after the fixture is constructed.
class PackageCopyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::make_unique<tvrl_base::TempDir>(std::move(tvrl_base::TempDir::create().value()));
  }
  std::filesystem::path path(const char* name) const { return dir_->path() / name; }
  std::unique_ptr<tvrl_base::TempDir> dir_;
};

// The order matters: the tests address slide1 as entry 2 and the image as entry 3. The leading
// slash on the image name and the folder entry "ppt/" are there to show that both survive a copy.
// The image is 5000 equal bytes held uncompressed, so packing it again would visibly change its
// size.
ZipBuilder sample() {
  ZipBuilder zip;
  zip.add("[Content_Types].xml", "<Types/>")
      .add("ppt/", "")
      .add(ZipEntry{"ppt/slides/slide1.xml", "<p:sld>old one</p:sld>", true, std::nullopt})
      .add(ZipEntry{"/ppt/media/image1.png", std::string(5000, 'x'), false, std::nullopt})
      .add(ZipEntry{"ppt/slides/slide2.xml", "<p:sld>kept</p:sld>", false, std::nullopt});
  return zip;
}

}  // namespace

TEST_F(PackageCopyTest, RewritesOfferedPartsAndCopiesTheRestAsItIs) {
  sample().write(path("deck.pptx"));
  auto p = Package::open(path("deck.pptx"));
  ASSERT_TRUE(p.ok()) << p.error().display();
  std::vector<std::string> offered;
  std::vector<std::string> rewritten;
  auto copied = p->write_copy(
      path("copy.pptx"),
      [&](std::string_view part) {
        // Records each name as the callback sees it: the image arrives without its leading slash,
        // and the folder entry is offered too.
        offered.emplace_back(part);
        return part.starts_with("ppt/slides/");
      },
      [&](std::string_view part, std::string_view bytes) -> std::optional<std::string> {
        rewritten.push_back(std::string(part) + "=" + std::string(bytes));
        if (part == "ppt/slides/slide1.xml") return std::string("<p:sld>new</p:sld>");
        // Slide2 is picked but declined, so it must come out with the same data, method and
        // compressed size as an entry that was never picked.
        return std::nullopt;
      });
  ASSERT_TRUE(copied.ok()) << copied.error().display();
  EXPECT_EQ(offered, (std::vector<std::string>{"[Content_Types].xml", "ppt/", "ppt/slides/slide1.xml",
                                               "ppt/media/image1.png", "ppt/slides/slide2.xml"}));
  EXPECT_EQ(rewritten, (std::vector<std::string>{"ppt/slides/slide1.xml=<p:sld>old one</p:sld>",
                                                 "ppt/slides/slide2.xml=<p:sld>kept</p:sld>"}));

  const auto before = entries(path("deck.pptx"));
  const auto after = entries(path("copy.pptx"));
  ASSERT_EQ(after.size(), before.size());
  for (std::size_t i = 0; i < after.size(); ++i) {
    EXPECT_EQ(after[i].name, before[i].name) << i;  // names as stored, leading "/" included
    // Entry 2 is the rewritten slide; its data and method are checked separately below.
    if (i == 2) continue;
    EXPECT_EQ(after[i].data, before[i].data) << after[i].name;
    EXPECT_EQ(after[i].method, before[i].method) << after[i].name;
    EXPECT_EQ(after[i].compressed, before[i].compressed) << after[i].name;
  }
  EXPECT_EQ(after[2].data, "<p:sld>new</p:sld>");
  EXPECT_EQ(after[2].method, ZIP_CM_DEFLATE);
  EXPECT_EQ(after[3].method, ZIP_CM_STORE);  // a stored entry stays stored

  // The copy reads like any deck.
  auto q = Package::open(path("copy.pptx"));
  ASSERT_TRUE(q.ok()) << q.error().display();
  // Asks in a different case from the stored name, since part lookup ignores case.
  auto slide = q->bytes("PPT/Slides/Slide1.xml");
  ASSERT_TRUE(slide.ok() && *slide);
  EXPECT_EQ(**slide, "<p:sld>new</p:sld>");
}

// The target must hold either the complete new copy or what was there before, never something in
// between.
TEST_F(PackageCopyTest, ReplacesAnExistingCopyWholeAndLeavesItOnFailure) {
  sample().write(path("deck.pptx"));
  ASSERT_TRUE(tvrl_base::write_file_atomic(path("copy.pptx"), "an earlier copy").ok());
  auto p = Package::open(path("deck.pptx"));
  ASSERT_TRUE(p.ok());
  auto all = [](std::string_view) { return true; };
  auto none = [](std::string_view, std::string_view) -> std::optional<std::string> { return std::nullopt; };
  ASSERT_TRUE(p->write_copy(path("copy.pptx"), all, none).ok());
  // Five readable entries show that the earlier plain text is gone.
  EXPECT_EQ(entries(path("copy.pptx")).size(), 5u);

  // A part whose deflated data is broken cannot be read: nothing is written.
  ZipBuilder bad = sample();
  bad.add("ppt/slides/slide3.xml", std::string(4096, 'y'));
  std::string bytes = bad.bytes();
  // The first match is the name in the entry's local header, because the central directory that
  // repeats it comes at the end of the archive.
  const std::size_t header = bytes.find("ppt/slides/slide3.xml");
  ASSERT_NE(header, std::string::npos);
  // The name is 21 characters long, so the deflated data starts 21 bytes after the match. In 0xFF
  // the low bit marks a final block and the next two bits, 11, are the block type that deflate
  // reserves, so inflating fails at once.
  for (std::size_t i = 0; i < 4; ++i) bytes[header + 21 + i] = static_cast<char>(0xFF);  // a reserved block type
  ASSERT_TRUE(tvrl_base::write_file_atomic(path("bad.pptx"), bytes).ok());
  ASSERT_TRUE(tvrl_base::write_file_atomic(path("copy.pptx"), "an earlier copy").ok());
  auto b = Package::open(path("bad.pptx"));
  ASSERT_TRUE(b.ok());
  auto failed = b->write_copy(path("copy.pptx"), all, none);
  ASSERT_FALSE(failed.ok());
  // rfind with position 0 is a prefix test: the text after the part name comes from the failing
  // read and is left open.
  EXPECT_EQ(failed.error().display().rfind("E101 corrupt or unsupported pptx: ppt/slides/slide3.xml: ", 0), 0u)
      << failed.error().display();
  EXPECT_EQ(tvrl_base::read_file(path("copy.pptx")).value(), "an earlier copy");
  std::size_t files = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(dir_->path())) ++files;
  EXPECT_EQ(files, 3u);  // deck, bad deck, the earlier copy: no temporary file left

  // A folder that does not exist is an Io error naming the target.
  auto nowhere = p->write_copy(path("missing") / "copy.pptx", all, none);
  ASSERT_FALSE(nowhere.ok());
  EXPECT_TRUE(nowhere.error().is<tvrl_pptx::error::Io>()) << nowhere.error().display();
}

TEST_F(PackageCopyTest, OfferedPartsAreReadUnderThePartCapOthersAreNotInflated) {
  ZipBuilder zip;
  // The media part is one byte over the cap on a single part.
  zip.add("ppt/slides/slide1.xml", "<p:sld/>").add("ppt/media/big.bin", std::string(tvrl_pptx::package::kMaxPartBytes + 1, ' '));
  zip.write(path("deck.pptx"));
  auto p = Package::open(path("deck.pptx"));
  ASSERT_TRUE(p.ok());
  auto none = [](std::string_view, std::string_view) -> std::optional<std::string> { return std::nullopt; };
  // The predicate turns down the .bin part, so its size does not matter and the copy succeeds.
  auto slides_only = p->write_copy(
      path("copy.pptx"), [](std::string_view part) { return part.ends_with(".xml"); }, none);
  ASSERT_TRUE(slides_only.ok()) << slides_only.error().display();
  EXPECT_EQ(entries(path("copy.pptx")).size(), 2u);

  // Picking every part forces the large one to be read, and the cap then fails the whole copy.
  auto everything = p->write_copy(path("again.pptx"), [](std::string_view) { return true; }, none);
  ASSERT_FALSE(everything.ok());
  EXPECT_EQ(everything.error().display(),
            "E101 corrupt or unsupported pptx: ppt/media/big.bin: part exceeds 134217728 bytes");
  EXPECT_FALSE(std::filesystem::exists(path("again.pptx")));
}
