/*
 * Checks how "[focus: alias]" markers get into a slide's narration, as literal input and output
 * pairs. Slide elements are filtered into candidates with an alias; phrase search turns text into
 * byte positions, and steps A to E insert markers there, in the same string. Later steps read the
 * markers that earlier ones left, so the order of calls matters. Step F adds effects to markers
 * already placed. The last test chains the steps over random slides and checks that the text
 * around the markers is unchanged.
 */
#include <gtest/gtest.h>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "tvrl_base/utf8.hpp"
#include "tvrl_llm/draft.hpp"

#include "support/deck_builders.hpp"

namespace tavrel::draft {
namespace {

using tavrel::translate::testing::Box;
using tavrel::translate::testing::element;
using tavrel::translate::testing::slide;

constexpr Box kBody{0.1, 0.3, 0.8, 0.5};
constexpr Box kTitleBand{0.05, 0.04, 0.9, 0.12};

TEST(Alias, FromIdOrPosition) {
  struct Case {
    std::string id;
    std::size_t position;
    std::string alias;
  };
  // An alias is "el_" plus the ASCII letters and digits of the id, cut to 28 characters. The
  // position comes in when none are left: "—" at 4 becomes el_el4, and "形状_" falls back as well
  // because the underscore is dropped too. "1.shape_3" keeps 1shape3 and ignores its position 2.
  const Case cases[] = {
      {"title_1", 0, "el_title1"}, {std::string(40, 'a'), 0, "el_" + std::string(28, 'a')},
      {"—", 4, "el_el4"},          {"1.shape_3", 2, "el_1shape3"},
      {"Pic_2", 0, "el_Pic2"},     {"形状_", 1, "el_el1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id);
    EXPECT_EQ(alias(c.id, c.position), c.alias);
  }
}

TEST(PageNumber, Texts) {
  struct Case {
    std::string text;
    bool page_number;
  };
  // A digit is required, and beside it page words, slashes and spaces are allowed: "page" has no
  // digit, and the extra letter in "3a" or word in "Q3 revenue" makes it ordinary text.
  const Case cases[] = {
      {"Page 3 of 12", true}, {"3/12", true},     {"p. 7", true},     {"第 3 页", true},     {"3 / 12", true},
      {" 12 ", true},         {"ページ 5", true}, {"共 12 页", true}, {"Q3 revenue", false}, {"", false},
      {"page", false},        {"3a", false},      {"２", false},  // full-width digits are no ASCII digits
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(is_page_number(c.text), c.page_number);
  }
}

TEST(Candidates, TestOfEachElement) {
  struct Case {
    const char* name;
    tvrl_pptx::geometry::Element element;
    bool candidate;
  };
  // The two boxed links differ in width alone: 0.25 x 0.2 covers 0.05 of the slide and passes,
  // 0.15 x 0.2 covers 0.03 and does not. "a b c" fails with three characters besides its spaces,
  // although a blank shape passes, and the picture passes with neither text nor box.
  const Case cases[] = {
      {"page of", element("a", "shape", "Page 3 of 12", kBody), false},
      {"slash", element("a", "shape", "3/12", kBody), false},
      {"Q3 revenue", element("a", "shape", "Q3 revenue", kBody), true},
      {"link in a large box", element("a", "shape", "www.example.com", Box{0.1, 0.3, 0.25, 0.2}), true},
      {"link in a small box", element("a", "shape", "www.example.com", Box{0.1, 0.3, 0.15, 0.2}), false},
      {"link without a box", element("a", "shape", "mail@example.com"), false},
      {"address with spaces is no link", element("a", "shape", "write to a @ b", Box{0.1, 0.3, 0.1, 0.1}),
       true},
      {"subtitle picture", element("a", "pic", "", kBody, "subtitle"), false},
      {"title placeholder", element("a", "shape", "Revenue", kTitleBand, "title"), false},
      {"footer band", element("a", "shape", "Confidential", Box{0.1, 0.9, 0.5, 0.05}), false},
      {"three characters", element("a", "shape", "a b c", kBody), false},
      {"no letters", element("a", "shape", "12 345 678", kBody), false},
      {"kana", element("a", "shape", "売上高の推移", kBody), true},
      {"empty shape", element("a", "shape", "  ", kBody), true},
      {"picture", element("a", "pic", "", std::nullopt), true},
      {"chart", element("a", "chart", "x"), true},
      {"group with text", element("a", "group", "Team overview"), true},
      {"other kind", element("a", "connector", "Team overview"), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(candidates(slide(1, {c.element})).size(), c.candidate ? 1u : 0u);
  }
  // Fallback aliases count candidates only.
  const auto got = candidates(slide(1, {element("—", "shape", "Page 1", kBody), element("—", "pic", ""),
                                        element("x_1", "pic", ""), element("—", "chart", "")}));
  // The page-number shape is dropped before counting, so the first picture has position 0. x_1
  // holds position 1 without showing it, which is why the chart gets el_el2 and not el_el1.
  EXPECT_EQ(got, (std::vector<FocusCandidate>{{"—", "el_el0"}, {"x_1", "el_x1"}, {"—", "el_el2"}}));
}

TEST(Anchors, PhraseSearch) {
  struct Case {
    std::string text;
    std::string phrase;
    std::optional<std::size_t> position;
  };
  // Positions are bytes: 売上は takes three bytes a character, so 大きく starts at 9. In Latin text the
  // match must begin and end at a word edge, so "rev" and "otal" fail, while the Japanese phrase
  // matches amid running text. The marker takes 13 bytes and a space follows, which puts the word
  // after it at 14.
  const Case cases[] = {
      {"Total revenue grew", "Revenue", 6},
      {"Total revenue grew", "rev", std::nullopt},
      {"Total revenue grew", "otal", std::nullopt},
      {"売上は大きく伸びた", "大きく", 9},
      {"Über alles", "über", 0},
      {"abc", "", std::nullopt},
      {"ab", "abc", std::nullopt},
      {"[focus: el_a] Focus areas", "Focus", 14},  // never inside a directive
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text + " / " + c.phrase);
    EXPECT_EQ(anchor_position_ci(c.text, c.phrase), c.position);
  }
}

TEST(Anchors, AnchorAtAndMarkerPhrase) {
  const std::string t = "[focus: el_a] Hello world. More text follows here";
  EXPECT_EQ(anchor_at(t, 3), std::nullopt);  // inside the marker
  EXPECT_EQ(anchor_at(t, 0), std::nullopt);  // at "["
  // A position on white space moves forward to the next character, here from 13 to 14; where
  // nothing but spaces follow, as in "x   ", there is no anchor.
  EXPECT_EQ(anchor_at(t, 13), 14u);          // the space before Hello
  EXPECT_EQ(anchor_at(t, t.size()), std::nullopt);
  EXPECT_EQ(anchor_at("x   ", 1), std::nullopt);
  EXPECT_TRUE(inside_marker_phrase(t, 5));
  EXPECT_TRUE(inside_marker_phrase(t, 20));   // "Hello" is the marker's phrase
  EXPECT_FALSE(inside_marker_phrase(t, 27));  // after a full stop
  EXPECT_FALSE(inside_marker_phrase("plain text", 5));
  // With no punctuation to end it the phrase still stops: 38 is the start of "six", the sixth word
  // after the marker.
  EXPECT_FALSE(inside_marker_phrase("[focus: el_a] one two three four five six", 38));
  EXPECT_EQ(focus_marker_positions("a [focus: x] b [focus: y | glow] c"), (std::vector<std::size_t>{2, 15}));
  EXPECT_TRUE(has_focus("[focus: el_a | rows] x", "el_a"));
  EXPECT_FALSE(has_focus("[focus: el_ab] x", "el_a"));
}

TEST(Anchors, FocusAnchorsPreferSentencesAndClausesThenWords) {
  // The count is a minimum, not a limit: one anchor is asked for, yet the sentence and clause
  // starts at 0, 5, 10 and 17 come back together. Word starts fill in when these are too few, as
  // in the next two calls.
  EXPECT_EQ(focus_anchors("One. Two, three; four", 1), (std::vector<std::size_t>{0, 5, 10, 17}));
  EXPECT_EQ(focus_anchors("Alpha beta gamma", 2), (std::vector<std::size_t>{0, 6}));
  EXPECT_EQ(focus_anchors("Alpha beta gamma", 3), (std::vector<std::size_t>{0, 6, 11}));
  EXPECT_EQ(focus_anchors("Revenue", 2), (std::vector<std::size_t>{0}));
  // Words within a marker's phrase are not offered.
  EXPECT_EQ(focus_anchors("[focus: el_a] Sales grew.", 2), (std::vector<std::size_t>{}));
}

TEST(InsertMarkers, StableAtEqualPositionsAndClamped) {
  std::string n = "abc";
  // Positions refer to the text before any insertion, so the entry for 0, given third, does not
  // shift the two for 1. Those keep their order in the list, and 99 is cut to the length, 3.
  insert_markers(n, {{1, "[2]"}, {1, "[3]"}, {0, "[1]"}, {99, "[end]"}});
  EXPECT_EQ(n, "[1]a[2][3]bc[end]");
}

TEST(StepA, ModelFocusEntries) {
  // t2 lies to the right of t1 but higher, 0.02 against 0.05, so the case with both in the title
  // band shows that the top edge decides the order before the left edge.
  const auto s = slide(1, {element("t1", "shape", "Results", Box{0.05, 0.05, 0.9, 0.1}),
                           element("t2", "shape", "Overview", Box{0.3, 0.02, 0.6, 0.1}),
                           element("b1", "shape", "Revenue grew 20% in Q3", kBody),
                           element("b2", "chart", "", Box{0.5, 0.6, 0.3, 0.3})});
  const AliasMap aliases{{"el_t1", "t1"}, {"el_t2", "t2"}, {"el_b1", "b1"}, {"el_b2", "b2"}};
  struct Case {
    const char* name;
    std::string narration;
    FocusEntries focus;
    std::string expected;
  };
  // An entry's phrase is searched first. If it is missing, the start of the element's own text
  // serves: "Revenue grew 20% in Q3" is not spoken as a whole, but its first two words are.
  // Title-band elements go to 0 instead, one at most, and none when a marker already stands there.
  // Of two entries for one alias the first in the list counts, even if the second would match
  // earlier.
  const Case cases[] = {
      {"phrase missing, element text prefix found",
       "Our revenue grew strongly.",
       {{"el_b1", "nowhere"}},
       "Our [focus: el_b1] revenue grew strongly."},
      {"phrase before the prefix",
       "The chart shows that revenue grew.",
       {{"el_b1", "the chart"}},
       "[focus: el_b1] The chart shows that revenue grew."},
      {"two entries for one alias",
       "First the chart, then the trend.",
       {{"el_b2", "the trend"}, {"el_b2", "First"}},
       "First the chart, then [focus: el_b2] the trend."},
      {"two title-band entries: smaller key at 0",
       "Here we go.",
       {{"el_t1", "x"}, {"el_t2", "y"}},
       "[focus: el_t2] Here we go."},
      {"narration already begins with a marker",
       " [focus: el_b2] Here we go.",
       {{"el_t1", "x"}},
       " [focus: el_b2] Here we go."},
      {"unknown alias searched by phrase",
       "Look at this.",
       {{"el_zz", "this"}},
       "Look at [focus: el_zz] this."},
      {"same position ordered by key",
       "Go.",
       {{"el_b2", "Go"}, {"el_b1", "Go"}},
       "[focus: el_b1] [focus: el_b2] Go."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string n = c.narration;
    insert_model_focus(n, s, aliases, c.focus);
    EXPECT_EQ(n, c.expected);
  }
}

TEST(StepsBToD, TextMatchFallbackAndEveryTextElement) {
  const auto s = slide(1, {element("t1", "shape", "Results", kTitleBand),
                           element("b1", "shape", "Costs fell", Box{0.1, 0.5, 0.4, 0.2}),
                           element("b2", "shape", "Revenue grew a lot this year", Box{0.1, 0.3, 0.4, 0.2})});
  const auto cands = candidates(s);
  {
    // b2's full text is not spoken, so its first words "Revenue grew" give the position; "Results"
    // is not in the narration, and t1 gets no marker.
    std::string n = "This year revenue grew and costs fell.";
    place_text_matches(n, s, cands);
    EXPECT_EQ(n, "This year [focus: el_b2] revenue grew and [focus: el_b1] costs fell.");
  }
  {
    std::string n = "Nothing matches here.";
    fallback_alias(n, s, cands);
    EXPECT_EQ(n, "[focus: el_b2] Nothing matches here.");  // the longest body text
    fallback_alias(n, s, cands);                           // a marker exists: nothing more
    EXPECT_EQ(n, "[focus: el_b2] Nothing matches here.");
  }
  {
    // Title-band marker at 0, body elements in key order on the anchors.
    std::string n = "Sales were strong. Costs were low.";
    ensure_all_object_focus(n, s, cands, "data_focus_v1");
    // Anchors: the second sentence, then the first word start after it that
    // lies outside a marker's phrase.
    EXPECT_EQ(n, "[focus: el_t1] Sales were strong. [focus: el_b2] Costs [focus: el_b1] were low.");
  }
  {
    const auto two = slide(1, {element("b1", "shape", "Costs fell", Box{0.1, 0.5, 0.4, 0.2}),
                               element("b2", "shape", "Revenue grew", Box{0.1, 0.3, 0.4, 0.2})});
    // A single word has a single anchor, 0, so both markers share it, still ordered from the top
    // of the slide down.
    std::string n = "Revenue";
    ensure_all_object_focus(n, two, candidates(two), "data_focus_v1");
    EXPECT_EQ(n, "[focus: el_b2] [focus: el_b1] Revenue");
    std::string clean = "Revenue";
    ensure_all_object_focus(clean, two, candidates(two), "corporate_clean_v1");
    EXPECT_EQ(clean, "Revenue");
    std::string blank = "  ";
    ensure_all_object_focus(blank, two, candidates(two), "data_focus_v1");
    EXPECT_EQ(blank, "  ");
  }
  {
    std::string n = "[focus: el_b1] Sales.";
    const auto title_only =
        slide(1, {element("t1", "shape", "Results", kTitleBand), element("b1", "shape", "Sales", kBody)});
    ensure_all_object_focus(n, title_only, candidates(title_only), "data_focus_v1");
    EXPECT_EQ(n, "[focus: el_b1] Sales.");  // no second marker at 0
  }
}

TEST(StepE, MainPicture) {
  // The areas are 0.04, 0.25 and 0.25, so p2 and p3 tie as the largest and the later one, p3, is
  // chosen.
  const auto s = slide(1, {element("p1", "pic", "", Box{0.1, 0.1, 0.2, 0.2}),
                           element("p2", "pic", "", Box{0.4, 0.1, 0.5, 0.5}),
                           element("p3", "pic", "", Box{0.0, 0.0, 0.5, 0.5})});
  const AliasMap aliases{{"el_p1", "p1"}, {"el_p2", "p2"}, {"el_p3", "p3"}};
  SlideAnalysis analysis;
  analysis.pictures = {{"el_p1", ""}, {"el_p2", "a"}, {"el_p3", "b"}};
  struct Case {
    std::string narration;
    std::string expected;
  };
  // A marker at 0 pushes the picture to the next sentence; with no second sentence it goes in
  // front of that marker after all. In the last case el_p1 is already marked, and a marker for one
  // analysed picture is enough, even for the smallest.
  const Case cases[] = {
      {"Sales grew. Costs fell.", "[focus: el_p3] Sales grew. Costs fell."},  // equal areas: last
      {"[focus: el_x] Sales grew. Costs fell.", "[focus: el_x] Sales grew. [focus: el_p3] Costs fell."},
      {"[focus: el_x] Sales grew.", "[focus: el_p3] [focus: el_x] Sales grew."},
      {"[focus: el_p1] Sales grew.", "[focus: el_p1] Sales grew."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.narration);
    std::string n = c.narration;
    place_main_picture(n, s, aliases, analysis);
    EXPECT_EQ(n, c.expected);
  }
  std::string n = "Text.";
  place_main_picture(n, s, {}, analysis);  // no picture in the alias map
  EXPECT_EQ(n, "Text.");
}

TEST(StepF, EffectsByTemplate) {
  const auto s = slide(1, {element("c1", "chart", ""), element("t1", "table", ""), element("p1", "pic", ""),
                           element("s1", "shape", "x")});
  const AliasMap aliases{{"el_c1", "c1"}, {"el_p1", "p1"}, {"el_s1", "s1"}, {"el_t1", "t1"}};
  const std::string n =
      "[focus: el_c1] a [focus: el_t1] b [focus: el_p1] c [focus: el_s1] d [focus: el_t1] e";
  struct Case {
    std::string template_id;
    std::string expected;
  };
  // The effect follows from the element's kind: spotlight for a chart, rows for a table, glow for
  // a picture, none for a shape. Under data_focus_v1 the table's rows alone remain. el_t1 is
  // marked twice and gets its effect both times.
  const Case cases[] = {
      {"corporate_clean_v1",
       "[focus: el_c1 | spotlight] a [focus: el_t1 | rows] b [focus: el_p1 | glow] c [focus: el_s1] d "
       "[focus: el_t1 | rows] e"},
      {"data_focus_v1",
       "[focus: el_c1] a [focus: el_t1 | rows] b [focus: el_p1] c [focus: el_s1] d [focus: el_t1 | rows] e"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.template_id);
    std::string got = n;
    apply_focus_effects(got, s, aliases, c.template_id);
    EXPECT_EQ(got, c.expected);
    apply_focus_effects(got, s, aliases, c.template_id);  // effects are never doubled
    EXPECT_EQ(got, c.expected);
  }
}

// True when `result` is `original` with whole markers from `markers` inserted.
bool only_inserted(const std::string& result, const std::string& original,
                   const std::vector<std::string>& markers) {
  // Pairs of offsets from which no match was found, i in the result and j in the original. The
  // original can itself contain marker text, so a wrong choice must be undone and the other one
  // tried; remembering failures keeps this from growing exponentially.
  std::set<std::pair<std::size_t, std::size_t>> failed;
  std::function<bool(std::size_t, std::size_t)> can = [&](std::size_t i, std::size_t j) {
    if (i == result.size() && j == original.size()) return true;
    if (failed.count({i, j})) return false;
    if (j < original.size() && i < result.size() && result[i] == original[j] && can(i + 1, j + 1)) {
      return true;
    }
    for (const auto& m : markers) {
      // compare throws if i is beyond the end, which cannot happen because i grows only by
      // characters that matched. A marker must not be empty, or the call would repeat with the
      // same pair for ever.
      if (result.compare(i, m.size(), m) == 0 && can(i + m.size(), j)) return true;
    }
    failed.insert({i, j});
    return false;
  };
  return can(0, 0);
}

TEST(Placement, InsertsOnlyWholeMarkersOnCharacterBoundaries) {
  // The pieces collide with the rules: lone brackets, a marker that may name a real element, page
  // numbers, and multi-byte characters that a wrong offset would split.
  const std::vector<std::string> pieces = {
      "Revenue",         " grew",   "売上",     "增长了", "😀",  "e\u0301", "[",  "]",
      "[focus: el_b1] ", ". ",      "。",       ", ",     "Q3", "Page 3",  "\n", " ",
      "costs",           "Ünïcode", "[say: x]", "！",     "…",  "el_b1"};
  const std::vector<std::string> kinds = {"shape", "pic", "chart", "table", "group"};
  std::mt19937 rng(20261216);
  auto pick = [&](const std::vector<std::string>& v) { return v[rng() % v.size()]; };
  auto text = [&](int max_pieces) {
    std::string t;
    const int n = static_cast<int>(rng() % static_cast<unsigned>(max_pieces + 1));
    for (int i = 0; i < n; ++i) t += pick(pieces);
    return t;
  };
  for (int round = 0; round < 400; ++round) {
    std::vector<tvrl_pptx::geometry::Element> elements;
    const int count = 1 + static_cast<int>(rng() % 5);
    for (int i = 0; i < count; ++i) {
      std::optional<Box> box;
      switch (rng() % 3) {
        case 0: box = kTitleBand; break;
        case 1:
          box = Box{0.1 * static_cast<double>(rng() % 5), 0.1 * static_cast<double>(rng() % 8), 0.5, 0.2};
          break;
        default: break;
      }
      elements.push_back(
          element(i % 2 ? "b" + std::to_string(i) : "—" + std::to_string(i), pick(kinds), text(4), box));
    }
    const auto s = slide(1, elements);
    const auto cands = candidates(s);
    AliasMap aliases;
    for (const auto& c : cands) aliases.emplace(c.alias, c.id);
    FocusEntries focus;
    SlideAnalysis analysis;
    for (const auto& c : cands) {
      if (rng() % 2) focus.emplace_back(c.alias, text(2));
      if (rng() % 3 == 0) analysis.pictures.emplace(c.alias, "");
    }
    const std::string original = text(8);
    std::string n = original;
    insert_model_focus(n, s, aliases, focus);
    place_text_matches(n, s, cands);
    fallback_alias(n, s, cands);
    ensure_all_object_focus(n, s, cands, round % 2 ? "corporate_clean_v1" : "data_focus_v1");
    place_main_picture(n, s, aliases, analysis);
    SCOPED_TRACE("narration: " + original + "\nresult: " + n);
    // The pieces are valid UTF-8, so a marker placed inside a multi-byte character would turn the
    // result invalid.
    ASSERT_EQ(tvrl_base::is_valid_utf8(original), tvrl_base::is_valid_utf8(n));
    std::vector<std::string> markers;
    for (const auto& [a, id] : aliases) markers.push_back(marker(a));
    ASSERT_TRUE(only_inserted(n, original, markers));

    std::string effects = n;
    apply_focus_effects(effects, s, aliases, round % 2 ? "corporate_clean_v1" : "data_focus_v1");
    for (const std::string e : {" | glow]", " | spotlight]", " | rows]"}) {
      // The search resumes at p because the replacement shortens the string. No piece contains a
      // bar, so the effects removed here were not part of the original narration.
      for (auto p = effects.find(e); p != std::string::npos; p = effects.find(e, p)) {
        effects.replace(p, e.size(), "]");
      }
    }
    ASSERT_EQ(effects, n);
  }
}

}  // namespace
}  // namespace tavrel::draft
