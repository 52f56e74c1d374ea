#include "tvrl_ir/narration_edits.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "support/deck_builder.hpp"
#include "tvrl_base/fs.hpp"

namespace tavrel::narration_edits {
namespace {

namespace fs = std::filesystem;
namespace t = tvrl_pptx::testing;
using tvrl_project::store::ProjectStore;

std::string section(std::uint32_t slide, const std::string& title, const std::string& body) {
  return "---\nslide: " + std::to_string(slide) + "\ntitle: " + title + "\nvoice_style: warm\nlang: en\n---\n" + body +
         "\n\n";
}

TEST(ChangedSections, TitleOrBodyChangesAdditionsAndRemovals) {
  const std::string base = section(1, "A", "One.") + section(2, "B", "Two.") + section(3, "C", "Three.");
  struct Case {
    const char* name;
    std::string after;
    std::vector<std::uint32_t> changed;
  } cases[] = {
      {"the same script", base, {}},
      {"only white space around a body", section(1, "A", "\n One. \n") + section(2, "B", "Two.") +
                                             section(3, "C", "Three."),
       {}},
      {"a body", section(1, "A", "One.") + section(2, "B", "Second.") + section(3, "C", "Three."), {2}},
      {"a body emptied", section(1, "A", "") + section(2, "B", "Two.") + section(3, "C", "Three."), {1}},
      {"a title", section(1, "A", "One.") + section(2, "B", "Two.") + section(3, "New", "Three."), {3}},
      {"a section removed and one added", section(1, "A", "One.") + section(3, "C", "Three.") +
                                              section(4, "D", "Four."),
       {2, 4}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(changed_sections(base, c.after), c.changed);
  }
  EXPECT_EQ(changed_sections("", section(5, "E", "")), (std::vector<std::uint32_t>{5}));
}

TEST(EditedSlides, TheLatestRecordPerSlideAndLanguageSurvivesReopening) {
  auto tmp = tvrl_base::TempDir::create().value();
  t::DeckBuilder d;
  d.slide({t::shape(2, t::xfrm(0, 0, 100, 100), "", "Words"), "", "", "", "", ""});
  d.write(tmp.path() / "deck.pptx");
  fs::path root;
  {
    auto made = ProjectStore::create(tmp.path() / "deck.pptx", tmp.path());
    ASSERT_TRUE(made.ok()) << made.error().display();
    ProjectStore store = std::move(made).value();
    root = store.root();
    EXPECT_TRUE(edited_slides(store, Lang::En).value().empty());
    EXPECT_TRUE(record(store, kEdited, Lang::En, {2, 5, 7}).ok());
    EXPECT_TRUE(record(store, kEdited, Lang::Ja, {1}).ok());
    EXPECT_TRUE(record(store, kDrafted, Lang::En, {5}).ok());
    EXPECT_TRUE(record(store, kEdited, Lang::En, {}).ok());
    // A torn last line, as a crash mid-write would leave it.
    std::ofstream(store.layout().journal(), std::ios::app) << "{\"event\":\"narration_edited\",\"detail\":\"en:9";
  }
  auto opened = ProjectStore::open(root);
  ASSERT_TRUE(opened.ok()) << opened.error().display();
  EXPECT_EQ(edited_slides(*opened, Lang::En).value(), (std::set<std::uint32_t>{2, 7}));
  EXPECT_EQ(edited_slides(*opened, Lang::Ja).value(), (std::set<std::uint32_t>{1}));
  EXPECT_TRUE(edited_slides(*opened, Lang::Zh).value().empty());
  EXPECT_TRUE(record(*opened, kEdited, Lang::En, {5}).ok());
  EXPECT_EQ(edited_slides(*opened, Lang::En).value(), (std::set<std::uint32_t>{2, 5, 7}));
}

}  // namespace
}  // namespace tavrel::narration_edits
