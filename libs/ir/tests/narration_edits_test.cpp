/*
 * Checks how changed script sections are found and how the origin of each slide's narration is
 * kept in the project journal. Edits, drafts and text origins are appended as events, and the
 * readers replay them so that the latest event for a slide and language decides. The two journal
 * tests write through one store, let it go, and read through a second one opened on the same
 * folder. Damaged or malformed journal lines must be passed over without losing the good ones.
 */
#include "tvrl_ir/narration_edits.hpp"

#include <gtest/gtest.h>
#include <fstream>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "tvrl_base/fs.hpp"

#include "support/deck_builder.hpp"

namespace tavrel::narration_edits {
namespace {

namespace fs = std::filesystem;
namespace t = tvrl_pptx::testing;
using tvrl_project::store::ProjectStore;

std::string section(std::uint32_t slide, const std::string& title, const std::string& body) {
  return "---\nslide: " + std::to_string(slide) + "\ntitle: " + title + "\nvoice_style: warm\nlang: en\n---\n" + body +
         "\n\n";
}

// Sections are matched by slide number, not by position: removing slide 3 and adding slide 5 would
// report both. Bodies are compared without the white space around them, so reindenting alone is no
// change, while emptying a body is.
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
  // An added section counts as changed even when its body is empty.
  EXPECT_EQ(changed_sections("", section(5, "E", "")), (std::vector<std::uint32_t>{5}));
}

TEST(EditedSlides, TheLatestRecordPerSlideAndLanguageSurvivesReopening) {
  auto tmp = tvrl_base::TempDir::create().value();
  t::DeckBuilder d;
  // The deck has a single slide, yet the records below name others; slide numbers are not checked
  // against the deck.
  d.slide({t::shape(2, t::xfrm(0, 0, 100, 100), "", "Words"), "", "", "", "", ""});
  d.write(tmp.path() / "deck.pptx");
  fs::path root;
  {
    // The store lives in this block alone, so it is destroyed before the reopening and the later
    // reads depend on what reached the disk.
    auto made = ProjectStore::create(tmp.path() / "deck.pptx", tmp.path());
    ASSERT_TRUE(made.ok()) << made.error().display();
    ProjectStore store = std::move(made).value();
    root = store.root();
    EXPECT_TRUE(edited_slides(store, Lang::En).value().empty());
    EXPECT_TRUE(record(store, kEdited, Lang::En, {2, 5, 7}).ok());
    EXPECT_TRUE(record(store, kEdited, Lang::Ja, {1}).ok());
    EXPECT_TRUE(record(store, kDrafted, Lang::En, {5}).ok());
    // An empty list is accepted and leaves the earlier edits standing.
    EXPECT_TRUE(record(store, kEdited, Lang::En, {}).ok());
    // A torn last line, as a crash mid-write would leave it.
    std::ofstream(store.layout().journal(), std::ios::app) << "{\"event\":\"narration_edited\",\"detail\":\"en:9";
  }
  auto opened = ProjectStore::open(root);
  ASSERT_TRUE(opened.ok()) << opened.error().display();
  // Slide 5 was edited and then drafted, so it drops out, and slide 9 appears only in the torn
  // line. Slides 2 and 7 remain.
  EXPECT_EQ(edited_slides(*opened, Lang::En).value(), (std::set<std::uint32_t>{2, 7}));
  EXPECT_EQ(edited_slides(*opened, Lang::Ja).value(), (std::set<std::uint32_t>{1}));
  EXPECT_TRUE(edited_slides(*opened, Lang::Zh).value().empty());
  // The torn line has no line end, so this record can be read back only if it does not get joined
  // to that tail. A new edit after a draft makes slide 5 edited again.
  EXPECT_TRUE(record(*opened, kEdited, Lang::En, {5}).ok());
  EXPECT_EQ(edited_slides(*opened, Lang::En).value(), (std::set<std::uint32_t>{2, 5, 7}));
}

TEST(TextDrafts, TheLatestOriginPerSlideSurvivesReopeningUntilAnEditAModelDraftOrAClearing) {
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
    // A project from before origins were kept: a journal without them.
    EXPECT_TRUE(text_drafts(store, Lang::En).value().empty());
    for (const std::uint32_t slide : {1u, 2u, 3u, 4u}) {
      EXPECT_TRUE(record_origin(store, Lang::En, slide, "error.llm.server_missing").ok());
    }
    // A second reason for the same slide replaces the first.
    EXPECT_TRUE(record_origin(store, Lang::En, 4, "error.llm.no_image").ok());
    EXPECT_TRUE(record_origin(store, Lang::Ja, 1, "error.llm.slide_failed").ok());
    EXPECT_TRUE(record(store, kEdited, Lang::En, {2}).ok());
    const std::string before = tvrl_base::read_file(store.layout().journal()).value();
    // The model's draft of a slide not read from its text writes nothing.
    EXPECT_TRUE(record_origin(store, Lang::En, 5, std::nullopt).ok());
    EXPECT_EQ(tvrl_base::read_file(store.layout().journal()).value(), before);
    // Slide 3 does have an origin, so here the model's draft must write a record that cancels it,
    // in contrast to slide 5 above.
    EXPECT_TRUE(record_origin(store, Lang::En, 3, std::nullopt).ok());
    // A reason that is not a message key is refused and not written.
    const auto bad = record_origin(store, Lang::En, 6, "x:7\n");
    ASSERT_FALSE(bad.ok());
    EXPECT_EQ(bad.error().code, "E204");
    // These lines are valid JSON with unusable details: one has no slide number, the other no
    // reason. Reading skips both rather than failing.
    std::ofstream(store.layout().journal(), std::ios::app)
        << "{\"event\":\"narration_from_text\",\"detail\":\"en:x:error.llm.no_image\"}\n"
        << "{\"event\":\"narration_from_text\",\"detail\":\"en:8\"}\n";
  }
  auto opened = ProjectStore::open(root);
  ASSERT_TRUE(opened.ok()) << opened.error().display();
  using Origins = std::map<std::uint32_t, std::string>;
  // Slide 1 keeps its origin and slide 4 its later one; the edit ended slide 2's and the model's
  // draft slide 3's.
  EXPECT_EQ(text_drafts(*opened, Lang::En).value(),
            (Origins{{1, "error.llm.server_missing"}, {4, "error.llm.no_image"}}));
  EXPECT_EQ(text_drafts(*opened, Lang::Ja).value(), (Origins{{1, "error.llm.slide_failed"}}));
  // The edit record stays what it was: an origin is not an edit.
  EXPECT_EQ(edited_slides(*opened, Lang::En).value(), (std::set<std::uint32_t>{2}));
  // Clearing applies to one language, so the Japanese origin survives it.
  EXPECT_TRUE(clear(*opened, Lang::En).ok());
  EXPECT_TRUE(text_drafts(*opened, Lang::En).value().empty());
  EXPECT_EQ(text_drafts(*opened, Lang::Ja).value().size(), 1u);
}

}  // namespace
}  // namespace tavrel::narration_edits
