#include <gtest/gtest.h>

#include <string>

#include "tvrl_binder/bind.hpp"

namespace tvrl_binder::bind {
namespace {

std::string shown(const std::optional<Trigger>& t) {
  if (!t) return "<none>";
  return "'" + t->word + "'" + (t->occurrence ? "#" + std::to_string(*t->occurrence) : "");
}

TEST(DeriveTrigger, StepsInOrder) {
  const struct {
    const char32_t* chars;
    std::size_t start;
    std::size_t end;
    const char32_t* title;
    const char* want;
  } cases[] = {
      // The window head: up to a clause break, at most 12, trailing blanks off.
      {U"营收同比增长12%，利润持平。", 0, 100, U"", "'营收同比增长12%'"},
      {U"  Revenue grew strongly this year", 0, 33, U"", "'Revenue grew'"},
      {U"Costs fell; margins rose", 12, 24, U"", "'margins rose'"},
      {U"ab cd, ef", 0, 4, U"", "'ab c'"},  // the window end cuts the word
      // An empty window: the title when it is spoken ...
      {U"Overall, the sum of Q3", 16, 16, U"Q3", "'Q3'"},
      {U"Overall, the sum of Q3", 16, 16, U"Q4", "' the sum'"},
      // ... else the clause before it, a leading blank kept ...
      {U"Overall, the sum", 16, 16, U"", "' the sum'"},
      {U"First, revenue grew fast.  ", 27, 27, U"", "'ue grew fast'"},
      // ... else, with only blanks and breaks before, the next clause.
      {U"。  Hello world", 3, 3, U"", "'Hello world'"},
      {U"  ,Hi", 2, 2, U"", "<none>"},
      {U"   ", 0, 3, U"", "<none>"},
      {U"", 0, 0, U"", "<none>"},
      // A title longer than the text is not looked for.
      {U"ab", 2, 2, U"abc", "'ab'"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(shown(derive_trigger(c.chars, c.start, c.end, c.title)), c.want)
        << std::u32string(c.chars).size() << " " << c.start;
  }
}

TEST(Anchor, OccurrenceOnlyWhenRepeated) {
  const std::u32string chars = U"revenue up, revenue down";
  EXPECT_EQ(shown(anchor(chars, U"revenue", 0)), "'revenue'#1");
  EXPECT_EQ(shown(anchor(chars, U"revenue", 12)), "'revenue'#2");
  EXPECT_EQ(shown(anchor(chars, U"revenue", 5)), "'revenue'");  // not one of its positions
  EXPECT_EQ(shown(anchor(chars, U"down", 20)), "'down'");
  EXPECT_EQ(shown(derive_trigger(chars, 12, 24, U"")), "'revenue down'");
  // Overlapping occurrences count.
  EXPECT_EQ(shown(anchor(U"aaa", U"aa", 1)), "'aa'#2");
}

TEST(ClauseBreak, Set) {
  for (char32_t c : std::u32string(U"\n!,.:;?！，：；？、。")) EXPECT_TRUE(is_clause_break(c)) << static_cast<std::uint32_t>(c);
  for (char32_t c : std::u32string(U" -'\"%（）…")) EXPECT_FALSE(is_clause_break(c)) << static_cast<std::uint32_t>(c);
}

}  // namespace
}  // namespace tvrl_binder::bind
