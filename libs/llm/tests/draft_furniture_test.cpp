// Footer, date and slide-number placeholders are drawn on the slide image but
// never narrated, made the title or offered as focus targets.
#include <gtest/gtest.h>
#include <string>

#include "tvrl_base/fs.hpp"
#include "tvrl_llm/draft.hpp"

#include "support/deck_builder.hpp"
#include "support/llama_standin.hpp"

namespace tavrel::draft {
namespace {

namespace t = tvrl_pptx::testing;
using tavrel::translate::testing::ScopedEnv;
using tvrl_project::store::ProjectStore;

TEST(Furniture, TextDraftLeavesFooterDateAndSlideNumberOut) {
  // No server can start from this path, and draft() below gets a null model, so the drafts come
  // from the slide text alone.
  ScopedEnv server{"TVRL_LLAMA_SERVER", "/nonexistent/llama-server"};
  ScopedEnv mmproj{"TVRL_MMPROJ", std::nullopt};
  auto tmp = tvrl_base::TempDir::create();
  ASSERT_TRUE(tmp.ok());
  // The date, footer and slide number share this one box near the lower edge. Offsets and sizes
  // are in EMU, 914400 to the inch, so it begins 6.75 inches down.
  const std::string band = t::xfrm(457200, 6172200, 2133600, 365125);
  t::DeckBuilder d;
  // The date comes first in the shape tree, as in many decks; slide 2 has no title.
  d.slide({t::shape(2, band, "<p:ph type=\"dt\" idx=\"10\"/>", "1/1/2024") +
               t::shape(3, t::xfrm(457200, 274638, 8229600, 1143000), "<p:ph type=\"title\"/>",
                        "Quarterly results") +
               t::shape(4, t::xfrm(457200, 1600200, 8229600, 4525963), "", "Revenue grew in every region") +
               t::shape(5, band, "<p:ph type=\"ftr\" idx=\"11\"/>", "Company confidential") +
               t::shape(6, band, "<p:ph type=\"sldNum\" idx=\"12\"/>", "1"),
           "", "", "", "", ""});
  d.slide({t::shape(2, band, "<p:ph type=\"dt\" idx=\"10\"/>", "1/1/2024") +
               t::shape(3, t::xfrm(457200, 1600200, 8229600, 4525963), "", "Costs fell while margins rose") +
               t::shape(4, band, "<p:ph type=\"sldNum\" idx=\"12\"/>", "2"),
           "", "", "", "", ""});
  d.write(tmp->path() / "deck.pptx");
  auto store = ProjectStore::create(tmp->path() / "deck.pptx", tmp->path());
  ASSERT_TRUE(store.ok()) << store.error().display();

  ::testing::internal::CaptureStderr();
  auto drafter = SlideDrafter::create(*store);
  ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(drafter.ok());
  struct Case {
    std::uint32_t slide;
    const char* title;
    const char* spoken;
  };
  // Slide 2 has no title placeholder, so its title is taken from the body text and not from the
  // date, although the date comes first.
  const Case cases[] = {{1, "Quarterly results", "Revenue grew in every region"},
                        {2, "Costs fell while margins rose", "Costs fell while margins rose"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.slide);
    auto draft = drafter->draft(nullptr, c.slide);
    ASSERT_TRUE(draft.ok());
    EXPECT_EQ(draft->title, c.title);
    EXPECT_NE(draft->body.find(c.spoken), std::string::npos) << draft->body;
    for (const char* furniture : {"1/1/2024", "Company confidential"}) {
      EXPECT_EQ(draft->body.find(furniture), std::string::npos) << draft->body;
    }
    // The date is the first shape on both slides; the id barred here must not become a focus
    // target.
    for (const auto& [alias, id] : draft->aliases) EXPECT_NE(id, "shape_1") << alias;
  }
  // The stored model keeps them: the project's layout is unchanged.
  auto deck = store->deck();
  ASSERT_TRUE(deck.ok());
  // Date, title, body, footer and number are still in the stored deck, so they are left out while
  // drafting and not while the deck is read.
  EXPECT_EQ(deck->slides[0].elements.size(), 5u);
  // The dt placeholder type is stored under the name date, at index 0 as in the shape tree.
  EXPECT_EQ(deck->slides[0].elements[0].placeholder, std::optional<std::string>("date"));
}

}  // namespace
}  // namespace tavrel::draft
