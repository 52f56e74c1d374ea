/*
 * Checks how Package opens a deck, finds parts by name, parses them and resolves their
 * relationships, and which error each bad input gives. Most tests build an archive in memory with
 * ZipBuilder, write it to the fixture's temporary folder and read it back through Package. Two
 * kinds of limit are covered: a cap on the inflated size of one part, and a budget for all parts
 * read from one package, which is used up as reads go on. The path helpers resolve_target and
 * split_dir are tested directly, without an archive.
 */
#include "tvrl_pptx/package.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdio>

#include "support/deck_builder.hpp"
#include "tvrl_base/fs.hpp"

using tvrl_pptx::package::Package;
using tvrl_pptx::package::Rel;
using tvrl_pptx::testing::ZipBuilder;
using tvrl_pptx::testing::ZipEntry;

namespace {

class PackageTest : public ::testing::Test {
 protected:
  void SetUp() override { dir_ = std::make_unique<tvrl_base::TempDir>(std::move(tvrl_base::TempDir::create().value())); }

  // Writes the archive as deck.pptx and opens it. EXPECT is used because ASSERT needs a function
  // that returns void.
  Package open(const ZipBuilder& zip) {
    auto path = dir_->path() / "deck.pptx";
    zip.write(path);
    auto p = Package::open(path);
    EXPECT_TRUE(p.ok()) << (p.ok() ? "" : p.error().display());
    return std::move(p).value();
  }
  // Folds the three outcomes of xml() into one string: "error: ..." for a failed read or parse,
  // "none" for a part that is not there, otherwise the root element's name. Tables can then
  // compare a single value.
  std::string root_name(Package& p, std::string_view part) {
    auto t = p.xml(part);
    if (!t.ok()) return "error: " + t.error().display();
    if (!*t) return "none";
    return std::string((*t)->root().name());
  }

  std::unique_ptr<tvrl_base::TempDir> dir_;
};

// Each entry differs in one respect: rId1 climbs out of its folder, rId2 is external with an
// upper-case mode, rId3 has an escaped space, rId4 has no Target and rId5 has no Type but an
// absolute target.
constexpr const char* kRels =
    "<Relationships xmlns=\"http://schemas.openxmlformats.org/package/2006/relationships\">"
    "<Relationship Id=\"rId1\" Type=\"http://x/officeDocument/2006/relationships/slideLayout\" "
    "Target=\"../slideLayouts/slideLayout1.xml\"/>"
    "<Relationship Id=\"rId2\" Type=\"http://x/relationships/hyperlink\" "
    "Target=\"../a/../b.html\" TargetMode=\"EXTERNAL\"/>"
    "<Relationship Id=\"rId3\" Type=\"http://x/relationships/image\" "
    "Target=\"../media/image%201.png\" TargetMode=\"Internal\"/>"
    "<Relationship Id=\"rId4\" Type=\"image\"/>"
    "<Relationship Id=\"rId5\" Target=\"/ppt/charts/chart3.xml\"/>"
    "</Relationships>";

}  // namespace

TEST_F(PackageTest, NotAZipArchive) {
  auto path = dir_->path() / "deck.pptx";
  ASSERT_TRUE(tvrl_base::write_file_atomic(path, "plain text, no archive").ok());
  auto p = Package::open(path);
  ASSERT_FALSE(p.ok());
  EXPECT_EQ(p.error().display().rfind("E101 corrupt or unsupported pptx: not a zip archive: ", 0), 0u)
      << p.error().display();
}

TEST_F(PackageTest, CompoundDocumentNamesWhatTheFileIs) {
  // Eight bytes are the whole signature: the bare-signature case shows they are enough, and the
  // seven-byte case falls back to the general zip error.
  const std::string ole("\xD0\xCF\x11\xE0\xA1\xB1\x1A\xE1", 8);
  const std::string zip = ZipBuilder().add("ppt/presentation.xml", "<p/>").bytes();
  struct Case {
    const char* name;
    std::string bytes;
    const char* detail_prefix;
  } cases[] = {
      {"compound document", ole + std::string(504, '\0'), "the file is password-protected or is a legacy .ppt, not a .pptx"},
      {"bare signature", ole, "the file is password-protected or is a legacy .ppt, not a .pptx"},
      {"truncated zip", zip.substr(0, zip.size() / 2), "not a zip archive: "},
      {"signature cut short", ole.substr(0, 7), "not a zip archive: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto path = dir_->path() / "deck.pptx";
    ASSERT_TRUE(tvrl_base::write_file_atomic(path, c.bytes).ok());
    auto p = Package::open(path);
    ASSERT_FALSE(p.ok());
    const std::string prefix = std::string("E101 corrupt or unsupported pptx: ") + c.detail_prefix;
    EXPECT_EQ(p.error().display().rfind(prefix, 0), 0u) << p.error().display();
  }
  // The signature only words an error: a zip archive still opens.
  auto path = dir_->path() / "deck.pptx";
  ASSERT_TRUE(tvrl_base::write_file_atomic(path, zip).ok());
  EXPECT_TRUE(Package::open(path).ok());
}

TEST_F(PackageTest, MissingFileIsAnIoError) {
  auto p = Package::open(dir_->path() / "absent.pptx");
  ASSERT_FALSE(p.ok());
  EXPECT_EQ(p.error().display(),
            "E701 io error at " + (dir_->path() / "absent.pptx").string() + ": No such file or directory");
}

TEST_F(PackageTest, NamesFoldCaseAndLeadingSlashLaterEntryWins) {
  ZipBuilder zip;
  zip.add("ppt/presentation.xml", "<first/>")
      .add("/ppt/slides/slide1.xml", "<slide/>")
      .add("ppt/dup.xml", "<early/>")
      .add("PPT/DUP.xml", "<late/>")
      .add("ppt/same.xml", "<early/>")
      .add("ppt/same.xml", "<late/>")
      .add(ZipEntry{"ppt/\x81.xml", "<cp437/>", false, std::nullopt})
      .add("ppt/\xC3\x9C" "BER.xml", "<unicode/>");
  Package p = open(zip);
  struct Case {
    const char* ask;
    const char* root;
  } cases[] = {
      {"PPT/Presentation.XML", "first"}, {"ppt/slides/slide1.xml", "slide"},
      {"ppt/dup.xml", "late"},           {"ppt/same.xml", "late"},
      {"ppt/\xC3\xBC.xml", "cp437"},     {"ppt/\xC3\xBC" "ber.xml", "unicode"},
      {"ppt/missing.xml", "none"},
  };
  for (const auto& c : cases) EXPECT_EQ(root_name(p, c.ask), c.root) << c.ask;
}

// The message repeats the spelling of the request, not the name stored in the archive.
TEST_F(PackageTest, ParseErrorsNameThePartAsAsked) {
  Package p = open(ZipBuilder().add("ppt/slides/slide1.xml", "<p:sld><a>"));
  EXPECT_EQ(root_name(p, "PPT/slides/slide1.xml"),
            "error: E101 corrupt or unsupported pptx: PPT/slides/slide1.xml: unexpected end of document");
  // The package stays usable.
  EXPECT_EQ(root_name(p, "ppt/slides/slide2.xml"), "none");
}

TEST_F(PackageTest, Utf16PartParsesLikeUtf8) {
  Package p = open(ZipBuilder().add("a.xml", tvrl_pptx::testing::utf16_with_bom("<r>\xE6\xBC\xA2</r>")));
  auto t = p.xml("a.xml");
  ASSERT_TRUE(t.ok() && *t);
  // The text comes back as UTF-8 whatever encoding the part was stored in.
  EXPECT_EQ((*t)->root().text(), "\xE6\xBC\xA2");
}

TEST_F(PackageTest, InflateCapIsExact) {
  const std::size_t cap = tvrl_pptx::package::kMaxPartBytes;
  auto part = [](std::size_t size) {
    std::string s = "<a>";
    // Three bytes of "<a>" are already in the string, so padding to size - 4 and adding the four
    // bytes of "</a>" gives exactly the requested size.
    s.resize(size - 4, ' ');
    s += "</a>";
    return s;
  };
  ZipBuilder zip;
  zip.add("exact.xml", part(cap)).add("over.xml", part(cap + 1));
  // The header claims a tiny size; the reader must not rely on it.
  zip.add(ZipEntry{"lying.xml", part(cap + 1), true, 100});
  Package p = open(zip);
  EXPECT_EQ(root_name(p, "exact.xml"), "a");
  EXPECT_EQ(root_name(p, "over.xml"),
            "error: E101 corrupt or unsupported pptx: over.xml: part exceeds 134217728 bytes");
  // Only the start of the message is fixed, because the false size may be noticed before the cap
  // is reached.
  std::string lying = root_name(p, "lying.xml");
  EXPECT_NE(lying, "a");
  EXPECT_EQ(lying.rfind("error: E101 corrupt or unsupported pptx: lying.xml: ", 0), 0u) << lying;
}

TEST_F(PackageTest, Relationships) {
  Package p = open(ZipBuilder()
                       .add("ppt/slides/_rels/slide1.xml.rels", kRels)
                       .add("_rels/.rels", kRels)
                       .add("ppt/slides/_rels/slide2.xml.rels", "<broken>"));
  // The caller names the part itself; its relationships are found in the _rels folder beside it,
  // under the part's name plus ".rels".
  std::vector<Rel> rels = p.rels("ppt/slides/slide1.xml");
  // Five are declared, but rId4 has no Target and is dropped, which moves rId5 to index 3.
  ASSERT_EQ(rels.size(), 4u);
  EXPECT_EQ(rels[0].id, "rId1");
  EXPECT_EQ(rels[0].rel_type, "slideLayout");
  EXPECT_EQ(rels[0].target, "ppt/slideLayouts/slideLayout1.xml");
  EXPECT_FALSE(rels[0].external);
  EXPECT_TRUE(rels[1].external);
  // An external target is kept exactly as written: neither its ".." steps nor its escapes are
  // resolved.
  EXPECT_EQ(rels[1].target, "../a/../b.html");
  // An internal target is joined to the folder of the source part and its %20 becomes a space.
  EXPECT_EQ(rels[2].target, "ppt/media/image 1.png");
  EXPECT_FALSE(rels[2].external);
  EXPECT_EQ(rels[3].id, "rId5");
  EXPECT_EQ(rels[3].rel_type, "");
  EXPECT_EQ(rels[3].target, "ppt/charts/chart3.xml");
  // The empty name stands for the package itself, so this reads _rels/.rels.
  EXPECT_EQ(p.rels("").size(), 4u);
  // The base folder is now the root, and a ".." that would climb above it is ignored.
  EXPECT_EQ(p.rels("")[0].target, "slideLayouts/slideLayout1.xml");
  // A part without relationships and one whose relationships do not parse both give an empty list,
  // not an error.
  EXPECT_TRUE(p.rels("ppt/slides/slide9.xml").empty());
  EXPECT_TRUE(p.rels("ppt/slides/slide2.xml").empty());
}

// Climbing stops at the root, "." and empty segments vanish, and a leading slash discards the
// folder. Escapes are decoded only when they are complete and the result is valid UTF-8: %C3%BC
// becomes one letter, while "%zz", "%4" and a lone %C3 stay as written.
TEST(ResolveTarget, PathRules) {
  struct Case {
    const char* folder;
    const char* target;
    const char* part;
  } cases[] = {
      {"ppt/slides", "../../../x.xml", "x.xml"},
      {"ppt", "./a//b/./c.xml", "ppt/a/b/c.xml"},
      {"ppt/slides", "", "ppt/slides"},
      {"ppt/slides", "../media/image%201.png", "ppt/media/image 1.png"},
      {"ppt/slides", "/ppt/charts/chart3.xml", "ppt/charts/chart3.xml"},
      {"ppt", "a%zzb%4", "ppt/a%zzb%4"},
      {"ppt", "a%C3x.png", "ppt/a%C3x.png"},
      {"ppt", "%C3%BC.png", "ppt/\xC3\xBC.png"},
      {"", "x.xml", "x.xml"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(tvrl_pptx::package::resolve_target(c.folder, c.target), c.part) << c.target;
}

// The split is at the last slash. Leading slashes are dropped, and a name without a folder gives
// an empty first half.
TEST(SplitDir, FolderAndFile) {
  using tvrl_pptx::package::split_dir;
  EXPECT_EQ(split_dir("//a/b/c.xml"), (std::pair<std::string_view, std::string_view>{"a/b", "c.xml"}));
  EXPECT_EQ(split_dir("c.xml"), (std::pair<std::string_view, std::string_view>{"", "c.xml"}));
  EXPECT_EQ(split_dir(""), (std::pair<std::string_view, std::string_view>{"", ""}));
}

namespace {

// Reads a little-endian value, the byte order of zip records. The cast to unsigned char keeps a
// byte such as 0xFF from being sign-extended over the higher bits. The caller must leave four
// bytes from the given position.
std::uint32_t get32(const std::string& b, std::size_t at) {
  std::uint32_t v = 0;
  for (std::size_t i = 0; i < 4; ++i) v |= static_cast<std::uint32_t>(static_cast<unsigned char>(b[at + i])) << (8 * i);
  return v;
}
void put32(std::string& b, std::size_t at, std::uint32_t v) {
  for (std::size_t i = 0; i < 4; ++i) b[at + i] = static_cast<char>((v >> (8 * i)) & 0xFF);
}
// Stores the low 16 bits only, so a count must stay below 65536.
void put16(std::string& b, std::size_t at, std::uint32_t v) {
  b[at] = static_cast<char>(v & 0xFF);
  b[at + 1] = static_cast<char>((v >> 8) & 0xFF);
}

// One deflated record of `size` bytes named by `count` central-directory
// entries ("p/000.xml", ...), all pointing at it: a small file that inflates
// to count * size bytes.
std::string overlap_bomb(std::size_t size, int count) {
  const std::string one = ZipBuilder().add("p/000.xml", std::string(size, ' ')).bytes();
  // The end record is 22 bytes long when the archive has no comment.
  const std::size_t eocd = one.size() - 22;
  // The field at offset 16 of the end record holds the start of the central directory.
  const std::size_t cd = get32(one, eocd + 16);
  // With a single entry, the whole directory is that one entry.
  const std::string entry = one.substr(cd, eocd - cd);
  std::string out = one.substr(0, cd);
  for (int i = 0; i < count; ++i) {
    // The copy keeps the offset of the local record, which is why every name leads to the same
    // data.
    std::string e = entry;
    char name[32];
    std::snprintf(name, sizeof name, "p/%03d.xml", i);
    // The name follows the 46 fixed bytes of a directory entry. Each new name is also nine
    // characters, so the length field stays right; that holds for up to 1000 entries, 000 to 999.
    e.replace(46, 9, name, 9);
    out += e;
  }
  std::string end = one.substr(eocd);
  // The end record carries the entry count twice, for this disk and in total, followed by the
  // directory size. The directory's start has not moved, so its offset is left alone.
  put16(end, 8, static_cast<std::uint32_t>(count));
  put16(end, 10, static_cast<std::uint32_t>(count));
  put32(end, 12, static_cast<std::uint32_t>(entry.size() * static_cast<std::size_t>(count)));
  return out + end;
}

}  // namespace

TEST_F(PackageTest, OverlappingEntriesStopAtThePackageBudget) {
  // 100 MiB is below the 128 MiB cap on one part, so only the package budget can stop the reads.
  constexpr std::size_t kRecord = std::size_t{100} << 20;
  const std::string bomb = overlap_bomb(kRecord, 100);
  // Confirms that the file is under 1 MiB although its entries together claim about 10000 MiB.
  ASSERT_LT(bomb.size(), std::size_t{1} << 20);
  auto path = dir_->path() / "bomb.pptx";
  ASSERT_TRUE(tvrl_base::write_file_atomic(path, bomb).ok());
  auto p = Package::open(path);
  // Opening succeeds: the budget is charged when parts are read, not when the directory is listed.
  ASSERT_TRUE(p.ok()) << p.error().display();
  const auto start = std::chrono::steady_clock::now();
  int read = 0;
  std::string failure;
  for (int i = 0; i < 100 && failure.empty(); ++i) {
    char name[32];
    std::snprintf(name, sizeof name, "p/%03d.xml", i);
    auto b = p->bytes(name);
    if (!b.ok()) {
      failure = b.error().display();
      break;
    }
    ASSERT_TRUE(*b);
    // Each read returns the full record, so shared data is charged again for every name that
    // reaches it.
    ASSERT_EQ((*b)->size(), kRecord);
    ++read;
  }
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(120));  // about 3 s in a release build
  EXPECT_EQ(read, 10);  // 10 x 100 MiB fit in 1 GiB; the eleventh does not
  EXPECT_EQ(failure, "E101 corrupt or unsupported pptx: p/010.xml: the parts read from the package inflate to more "
                     "than 1073741824 bytes");
  // The budget is spent: even a tiny part is refused now, and a missing one is still none.
  EXPECT_FALSE(p->bytes("p/011.xml").ok());
  auto missing = p->bytes("p/none.xml");
  ASSERT_TRUE(missing.ok());
  EXPECT_FALSE(*missing);
}

// Covers a pipe and a folder. Opening a pipe for reading normally blocks until a writer appears,
// so a reader that did not guard against this would hang here.
TEST_F(PackageTest, NotARegularFileIsAnIoError) {
  const auto fifo = dir_->path() / "deck.pptx";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  for (const std::filesystem::path& path : {fifo, dir_->path()}) {
    SCOPED_TRACE(path.string());
    auto p = Package::open(path);  // returns at once: no writer is waited for
    ASSERT_FALSE(p.ok());
    EXPECT_EQ(p.error().display(), "E701 io error at " + path.string() + ": not a regular file");
  }
}
