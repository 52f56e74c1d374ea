#include "tvrl_pptx/package.hpp"

#include <gtest/gtest.h>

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

  Package open(const ZipBuilder& zip) {
    auto path = dir_->path() / "deck.pptx";
    zip.write(path);
    auto p = Package::open(path);
    EXPECT_TRUE(p.ok()) << (p.ok() ? "" : p.error().display());
    return std::move(p).value();
  }
  std::string root_name(Package& p, std::string_view part) {
    auto t = p.xml(part);
    if (!t.ok()) return "error: " + t.error().display();
    if (!*t) return "none";
    return std::string((*t)->root().name());
  }

  std::unique_ptr<tvrl_base::TempDir> dir_;
};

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
  EXPECT_EQ((*t)->root().text(), "\xE6\xBC\xA2");
}

TEST_F(PackageTest, InflateCapIsExact) {
  const std::size_t cap = tvrl_pptx::package::kMaxPartBytes;
  auto part = [](std::size_t size) {
    std::string s = "<a>";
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
  std::string lying = root_name(p, "lying.xml");
  EXPECT_NE(lying, "a");
  EXPECT_EQ(lying.rfind("error: E101 corrupt or unsupported pptx: lying.xml: ", 0), 0u) << lying;
}

TEST_F(PackageTest, Relationships) {
  Package p = open(ZipBuilder()
                       .add("ppt/slides/_rels/slide1.xml.rels", kRels)
                       .add("_rels/.rels", kRels)
                       .add("ppt/slides/_rels/slide2.xml.rels", "<broken>"));
  std::vector<Rel> rels = p.rels("ppt/slides/slide1.xml");
  ASSERT_EQ(rels.size(), 4u);
  EXPECT_EQ(rels[0].id, "rId1");
  EXPECT_EQ(rels[0].rel_type, "slideLayout");
  EXPECT_EQ(rels[0].target, "ppt/slideLayouts/slideLayout1.xml");
  EXPECT_FALSE(rels[0].external);
  EXPECT_TRUE(rels[1].external);
  EXPECT_EQ(rels[1].target, "../a/../b.html");
  EXPECT_EQ(rels[2].target, "ppt/media/image 1.png");
  EXPECT_FALSE(rels[2].external);
  EXPECT_EQ(rels[3].id, "rId5");
  EXPECT_EQ(rels[3].rel_type, "");
  EXPECT_EQ(rels[3].target, "ppt/charts/chart3.xml");
  EXPECT_EQ(p.rels("").size(), 4u);
  EXPECT_EQ(p.rels("")[0].target, "slideLayouts/slideLayout1.xml");
  EXPECT_TRUE(p.rels("ppt/slides/slide9.xml").empty());
  EXPECT_TRUE(p.rels("ppt/slides/slide2.xml").empty());
}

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

TEST(SplitDir, FolderAndFile) {
  using tvrl_pptx::package::split_dir;
  EXPECT_EQ(split_dir("//a/b/c.xml"), (std::pair<std::string_view, std::string_view>{"a/b", "c.xml"}));
  EXPECT_EQ(split_dir("c.xml"), (std::pair<std::string_view, std::string_view>{"", "c.xml"}));
  EXPECT_EQ(split_dir(""), (std::pair<std::string_view, std::string_view>{"", ""}));
}
