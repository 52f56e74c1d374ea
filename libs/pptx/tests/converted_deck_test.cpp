// A deck written by the office suite's own exporter (from a generated flat
// presentation document) extracts cleanly.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>

#include "tvrl_base/fs.hpp"
#include "tvrl_base/json.hpp"
#include "tvrl_base/process.hpp"
#include "tvrl_pptx/geometry.hpp"

using namespace tvrl_pptx::geometry;

namespace {

// The flat form keeps the whole presentation in one XML file, so the test can write it without
// building a zip. Page one has a text box; page two has a two by two table and then a custom
// shape, which lets the test check both kinds on one slide.
constexpr const char* kFlatDeck = R"(<?xml version="1.0" encoding="UTF-8"?>
<office:document xmlns:office="urn:oasis:names:tc:opendocument:xmlns:office:1.0"
 xmlns:draw="urn:oasis:names:tc:opendocument:xmlns:drawing:1.0"
 xmlns:text="urn:oasis:names:tc:opendocument:xmlns:text:1.0"
 xmlns:svg="urn:oasis:names:tc:opendocument:xmlns:svg-compatible:1.0"
 xmlns:table="urn:oasis:names:tc:opendocument:xmlns:table:1.0"
 xmlns:presentation="urn:oasis:names:tc:opendocument:xmlns:presentation:1.0"
 office:version="1.3" office:mimetype="application/vnd.oasis.opendocument.presentation">
<office:body><office:presentation>
<draw:page draw:name="page1">
<draw:frame svg:x="2cm" svg:y="2cm" svg:width="10cm" svg:height="3cm"><draw:text-box><text:p>Hello from the first slide</text:p></draw:text-box></draw:frame>
</draw:page>
<draw:page draw:name="page2">
<draw:frame svg:x="2cm" svg:y="8cm" svg:width="10cm" svg:height="3cm"><table:table>
<table:table-column table:number-columns-repeated="2"/>
<table:table-row><table:table-cell><text:p>A1</text:p></table:table-cell><table:table-cell><text:p>B1</text:p></table:table-cell></table:table-row>
<table:table-row><table:table-cell><text:p>A2</text:p></table:table-cell><table:table-cell><text:p>B2</text:p></table:table-cell></table:table-row>
</table:table></draw:frame>
<draw:custom-shape svg:x="1cm" svg:y="5cm" svg:width="5cm" svg:height="5cm"><text:p>Second slide shape</text:p><draw:enhanced-geometry draw:type="rectangle"/></draw:custom-shape>
</draw:page>
</office:presentation></office:body></office:document>
)";

// Returns the first path that exists, or nullopt when neither does; the test then skips instead of
// failing.
std::optional<std::filesystem::path> find_office() {
  for (const char* p : {"/usr/bin/soffice", "/usr/lib/libreoffice/program/soffice"})
    if (std::filesystem::exists(p)) return std::filesystem::path(p);
  return std::nullopt;
}

// Needs an exact match of the whole text and returns the first one, or null. The pointer goes into
// s.elements, so it is valid only while that slide lives and its elements are not changed.
const Element* with_text(const Slide& s, std::string_view text) {
  for (const Element& e : s.elements)
    if (e.text == text) return &e;
  return nullptr;
}

}  // namespace

TEST(ConvertedDeck, ExtractsWithoutErrors) {
  auto office = find_office();
  if (!office) GTEST_SKIP() << "office converter not installed";
  // The source, the converter's user profile and its output share this directory. A profile of its
  // own keeps the run apart from an office instance that holds the user's normal profile.
  auto dir = tvrl_base::TempDir::create();
  ASSERT_TRUE(dir.ok());
  auto src = dir->path() / "deck.fodp";
  ASSERT_TRUE(tvrl_base::write_file_atomic(src, kFlatDeck).ok());
  tvrl_base::Command cmd;
  cmd.program = *office;
  // The converter keeps the stem of the source name, so deck.fodp becomes deck.pptx in the output
  // directory, the path that is extracted below.
  cmd.args = {"-env:UserInstallation=file://" + (dir->path() / "profile").string(), "--headless",
              "--convert-to", "pptx", "--outdir", dir->path().string(), src.string()};
  // The soffice launcher starts further processes; a separate group keeps them together and apart
  // from the test's own.
  cmd.own_process_group = true;
  tvrl_base::RunOptions opts;
  opts.timeout = std::chrono::seconds(600);  // a cold start on a loaded two-core machine
  auto run = tvrl_base::run(cmd, opts);
  ASSERT_TRUE(run.ok()) << run.error().message;
  // A run can succeed as a call and still end with a failing exit status, so both are checked, the
  // second with the converter's error output.
  ASSERT_TRUE(run->status.success()) << run->status.describe() << "\n" << run->err;

  auto deck = extract_geometry(dir->path() / "deck.pptx");
  ASSERT_TRUE(deck.ok()) << deck.error().display();
  // The whole deck as JSON goes into the failure messages, since the converter's exact output is
  // not fixed here.
  std::string dump = tvrl_base::json::pretty(to_json(*deck));
  ASSERT_EQ(deck->slides.size(), 2u) << dump;
  EXPECT_TRUE(deck->warnings.empty()) << dump;
  EXPECT_EQ(deck->lang, "en");
  // Looking elements up by text keeps the checks free of the order and the number of shapes that
  // the converter writes.
  const Element* first = with_text(deck->slides[0], "Hello from the first slide");
  ASSERT_NE(first, nullptr) << dump;
  EXPECT_EQ(first->kind, "shape");
  ASSERT_TRUE(first->bbox) << dump;
  // A box holds left, top, width and height as fractions of the slide, so index 2 is the width.
  EXPECT_GT((*first->bbox)[2], 0.0);
  EXPECT_EQ(deck->slides[0].notes, "");
  const Element* second = with_text(deck->slides[1], "Second slide shape");
  ASSERT_NE(second, nullptr) << dump;
  EXPECT_TRUE(second->bbox) << dump;
  EXPECT_EQ(deck->slides[1].slide, 2u);
  const Element* table = with_text(deck->slides[1], "A1 / B1 | A2 / B2");
  ASSERT_NE(table, nullptr) << dump;
  EXPECT_EQ(table->kind, "table");
  EXPECT_EQ(table->rows, (std::vector<std::vector<std::string>>{{"A1", "B1"}, {"A2", "B2"}}));
  // Ids count per kind, so the custom shape on the same slide does not affect the table's number.
  EXPECT_EQ(table->id, "table_1");
  // Two extractions of one file give equal decks.
  auto again = extract_geometry(dir->path() / "deck.pptx");
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(*again, *deck);
}
