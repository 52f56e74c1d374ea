/*
 * Checks how a narration draft is cut into sentences, cleaned of repeats, built from a slide's own
 * text and merged with directives that have to stay. Each function is called directly on strings
 * or on slides built in memory. The larger tests walk a table and name the running row with
 * SCOPED_TRACE, so a failure points at its case. Results are compared whole, which makes spaces
 * and line breaks part of what the tests hold fixed.
 */
#include "tvrl_llm/draft.hpp"

#include <gtest/gtest.h>
#include <string>
#include <vector>

#include "support/deck_builders.hpp"

namespace tavrel::draft {
namespace {

using tavrel::translate::testing::element;
using tavrel::translate::testing::slide;
using tvrl_binder::story::Lang;

// A full stop cuts only when white space or the end of the text follows, so "2.5" and "e.g.this"
// stay whole, while the full-width marks cut with nothing after them. A run such as "?!" or "..."
// counts as one mark. White space after a cut belongs to the next slice, and a line break left
// over at the end becomes a slice of its own.
TEST(Sentences, SlicesCoverTheTextAndCutAfterMarks) {
  struct Case {
    std::string text;
    std::vector<std::string> slices;
  };
  const Case cases[] = {
      {"Version 2.5 is out. Next one", {"Version 2.5 is out.", " Next one"}},
      {"你好。再见！好吗？是", {"你好。", "再见！", "好吗？", "是"}},
      {"Wait... what?! Yes", {"Wait...", " what?!", " Yes"}},
      {"e.g.this stays", {"e.g.this stays"}},
      {"Done.", {"Done."}},
      {"Line one.\nLine two.\n", {"Line one.", "\nLine two.", "\n"}},
      {"", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const auto got = sentences(c.text);
    std::vector<std::string> texts(got.begin(), got.end());
    EXPECT_EQ(texts, c.slices);
    // Joining the slices has to give back the input byte for byte, so a cut may not swallow a
    // space: "Wait..." + " what?!" + " Yes".
    std::string joined;
    for (auto s : got) joined += s;
    EXPECT_EQ(joined, c.text);
  }
}

// A repeated full sentence goes when it is long enough: "Revenue grew strongly." has 22
// characters, "Short one." only 10. The unfinished tail "Revenue gr" goes despite its length
// because an earlier sentence starts with it. With a full stop it is a sentence of its own and
// stays, as does the tail "Costs were", which echoes nothing.
TEST(WithoutRepeats, DropsLongRepeatsAndEchoedFragmentsOnly) {
  struct Case {
    std::string narration;
    std::string expected;
  };
  const Case cases[] = {
      {"Revenue grew strongly. Revenue grew strongly. Costs fell.", "Revenue grew strongly. Costs fell."},
      {"Short one. Short one.", "Short one. Short one."},  // under 15 characters: kept
      {"Revenue grew strongly. Revenue gr", "Revenue grew strongly."},
      {"Revenue grew strongly. Costs were", "Revenue grew strongly. Costs were"},
      {"Revenue grew strongly. Revenue gr.", "Revenue grew strongly. Revenue gr."},
      {"营收增长了百分之二十，利润也增长了。营收增长了百分之二十，利润也增长了。",
       "营收增长了百分之二十，利润也增长了。"},
      {"  Only this.  ", "Only this."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.narration);
    Draft d{"T", c.narration, {{"el_a", "x"}}};
    const Draft got = without_repeats(d);
    EXPECT_EQ(got.narration, c.expected);
    // Only the narration may change; title and focus list have to come through as they were.
    EXPECT_EQ(got.title, "T");
    EXPECT_EQ(got.focus, d.focus);
  }
}

// The ideographic space and the no-break space take several bytes in UTF-8, so looking at single
// ASCII bytes would miss them. Text made of white space alone collapses to nothing.
TEST(CollapseWhitespace, JoinsWordsWithSingleSpaces) {
  EXPECT_EQ(collapse_whitespace(" \t\n\u3000 "), "");
  EXPECT_EQ(collapse_whitespace("  a  b\n\tc "), "a b c");
  EXPECT_EQ(collapse_whitespace("x\u3000y\u00a0z"), "x y z");
  EXPECT_EQ(collapse_whitespace(""), "");
}

TEST(TextDraft, ReadsEveryTextWithMarkersForAliasedElements) {
  const auto s =
      slide(3, {element("title_1", "shape", "Quarterly results", {{0.05, 0.04, 0.9, 0.1}}, "title"),
                element("body_1", "shape", "  Revenue grew\nin Q3  "),
                element("num_1", "shape", "3", std::nullopt, "slide_number")});
  // The map goes from alias to element id, and the marker in the narration shows the alias.
  // Elements without an alias are read without a marker, the slide number included.
  const Draft d = SlideDrafter::text_draft(Lang::En, s, {{"el_body1", "body_1"}});
  EXPECT_EQ(d.title, "Quarterly results");
  // Each text loses the white space at its ends and gets one line break after it, but a break
  // inside the text stays.
  EXPECT_EQ(d.narration, "Quarterly results\n[focus: el_body1] Revenue grew\nin Q3\n3\n");
  EXPECT_TRUE(d.focus.empty());
}

// The picture has an empty text, so there is nothing to read and the heading in the slide's
// language, with its page number, serves as both title and narration. It has no line break at the
// end, unlike narration built from texts.
TEST(TextDraft, EmptySlideUsesThePageHeading) {
  struct Case {
    Lang lang;
    std::string heading;
  };
  for (const Case& c : {Case{Lang::En, "Page 7"}, Case{Lang::Ja, "ページ 7"}, Case{Lang::Zh, "第 7 页"}}) {
    SCOPED_TRACE(c.heading);
    const Draft d = SlideDrafter::text_draft(c.lang, slide(7, {element("pic_1", "pic", "")}), {});
    EXPECT_EQ(d.title, c.heading);
    EXPECT_EQ(d.narration, c.heading);
  }
}

TEST(TextDraft, TitleRules) {
  const std::string long_line(100, 'x');
  {
    const Draft d = SlideDrafter::text_draft(Lang::En, slide(1, {element("a", "shape", long_line)}), {});
    // The limit of 60 characters applies to the title only; the narration keeps all 100.
    EXPECT_EQ(d.title, std::string(60, 'x'));
    EXPECT_EQ(d.narration, long_line + "\n");
  }
  {
    // A first line that is blank gives no title; later texts still count.
    const Draft d = SlideDrafter::text_draft(
        Lang::En, slide(2, {element("a", "shape", "\nHello"), element("b", "shape", "World\r\nmore")}), {});
    // The title stops before the "\r" of the line end, while the narration below keeps "\r\n" as
    // it was.
    EXPECT_EQ(d.title, "World");
    EXPECT_EQ(d.narration, "Hello\nWorld\r\nmore\n");
  }
  {
    const Draft d = SlideDrafter::text_draft(Lang::En, slide(4, {element("a", "shape", "\nHello")}), {});
    // With no later text to offer a title, the page heading steps in, yet the narration still
    // comes from the slide.
    EXPECT_EQ(d.title, "Page 4");
    EXPECT_EQ(d.narration, "Hello\n");
  }
  {
    // Sixty characters, not bytes.
    const std::string cjk = [] {
      std::string s;
      for (int i = 0; i < 70; ++i) s += "字";
      return s;
    }();
    const Draft d = SlideDrafter::text_draft(Lang::Zh, slide(1, {element("a", "shape", cjk)}), {});
    // Each character takes 3 bytes in UTF-8, so 60 of them are 180 bytes. A cut at 60 bytes would
    // leave only 20 characters.
    EXPECT_EQ(d.title.size(), 60u * 3);
  }
}

// Without elements, directives are spread evenly: four over four sentences gives one before each,
// and three over one sentence puts all three in front, so that none ends up after the last words.
// Blank lines between directives disappear, and sentences with no directive between them stay on
// one line.
TEST(AroundDirectives, KeepsTheDirectivesAndPutsEachBeforeWords) {
  struct Case {
    const char* name;
    std::string directives;
    std::string drafted;
    std::string body;
  } cases[] = {
      {"one reveal before the draft", "[reveal: Chart | fade]", "Sales rose. Costs fell.",
       "[reveal: Chart | fade]\nSales rose. Costs fell."},
      {"builds spread over the sentences", "[next]\n\n[reveal: A | fade]\n\n[next]\n\n[reveal: B | fade]",
       "One. Two. Three. Four.",
       "[next]\nOne.\n[reveal: A | fade]\nTwo.\n[next]\nThree.\n[reveal: B | fade]\nFour."},
      {"more directives than sentences: all before words", "[reveal: A]\n[reveal: B]\n[reveal: C]",
       "Only one.", "[reveal: A]\n[reveal: B]\n[reveal: C]\nOnly one."},
      {"the kept transition wins over the draft's", "[transition: push left 800ms]\n\n[reveal: A | fade]",
       "[transition: dip 900ms] Look here. And here.",
       "[transition: push left 800ms]\n[reveal: A | fade]\nLook here. And here."},
      {"the draft's transition stays when none is kept", "[reveal: A | fade]",
       "[transition: dip 900ms] Look.", "[reveal: A | fade]\n[transition: dip 900ms] Look."},
      {"a draft without sentences keeps the directives", "[reveal: A | fade]", "  ", "[reveal: A | fade]"},
      {"text lines of the text-only draft", "[reveal: pic_4 | fade]", "[focus: el_t] Results\nRevenue up\n",
       "[reveal: pic_4 | fade]\n[focus: el_t] Results\nRevenue up"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(around_directives(c.directives, c.drafted), c.body);
  }
}

// With elements given, a reveal or hide names its target by id or by text and goes right before
// the sentence holding that text, ahead of a focus marker there. Directives keep their order, so
// the search only moves forward.
TEST(AroundDirectives, PutsARevealBeforeTheWordsOfItsElement) {
  // pic_1 has no text to look for, and shape_2 has a line break where the directive that names it
  // by text has a space.
  const std::vector<tvrl_pptx::geometry::Element> elements = {
      element("shape_1", "shape", "Quarterly results"),
      element("pic_1", "pic", ""),
      element("shape_2", "shape", "Revenue grew in every region\nCosts fell"),
      element("shape_3", "shape", "Margins rose"),
      element("shape_4", "shape", "营收在每个地区都有所增长"),
  };
  struct Case {
    const char* name;
    std::string directives;
    std::string drafted;
    std::string body;
  } cases[] = {
      {"the reported slide: a picture, a step, a two-paragraph box",
       "[reveal: pic_1 | fade]\n\n[next]\n\n[reveal: Revenue grew in every region Costs fell | fade]",
       "Quarterly results\nRevenue grew in every region\nCosts fell\n",
       "[reveal: pic_1 | fade]\n[next]\nQuarterly results\n[reveal: Revenue grew in every region Costs fell "
       "| fade]\n"
       "Revenue grew in every region\nCosts fell"},
      {"by id, before the focus marker on its words", "[next]\n\n[reveal: shape_2 | fade]",
       "[focus: el_a] Quarterly results\n[focus: el_b] Revenue grew in every region\nCosts fell",
       "[next]\n[focus: el_a] Quarterly results\n[reveal: shape_2 | fade]\n[focus: el_b] Revenue grew in "
       "every region\nCosts fell"},
      {"a text without spaces, before the focus marker", "[reveal: shape_4 | fade]",
       "[focus: el_a] 营收在每个地区都有所增长今年也是",
       "[reveal: shape_4 | fade]\n[focus: el_a] 营收在每个地区都有所增长今年也是"},
      {"two boxes in order, a hide by its text", "[reveal: Margins rose | fade]\n\n[hide: shape_2]",
       "Quarterly results. Margins rose this year. Revenue grew in every region.",
       "Quarterly results.\n[reveal: Margins rose | fade]\nMargins rose this year.\n[hide: shape_2]\n"
       "Revenue grew in every region."},
      {"words that come before an earlier reveal's are not searched back",
       "[reveal: Margins rose | fade]\n\n[reveal: shape_2 | fade]",
       "Revenue grew in every region. Margins rose.",
       "Revenue grew in every region.\n[reveal: Margins rose | fade]\n[reveal: shape_2 | fade]\nMargins "
       "rose."},
      {"words not in the draft: spread as before", "[reveal: shape_3 | fade]\n\n[next]",
       "One thing. Another.", "[reveal: shape_3 | fade]\nOne thing.\n[next]\nAnother."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(around_directives(c.directives, c.drafted, elements), c.body);
  }
}

TEST(HasNoWords, EmptyOrDirectivesOnly) {
  EXPECT_TRUE(has_no_words("", 1));
  EXPECT_TRUE(has_no_words(" \n ", 1));
  // Several directives on one line still leave no words to speak.
  EXPECT_TRUE(has_no_words("[transition: dip 900ms]\n\n[reveal: pic_4 | fade]\n[next] [pause: 2s]", 1));
  EXPECT_FALSE(has_no_words("[reveal: pic_4 | fade] Here it is.", 1));
  EXPECT_FALSE(has_no_words("我们", 1));
}

}  // namespace
}  // namespace tavrel::draft
