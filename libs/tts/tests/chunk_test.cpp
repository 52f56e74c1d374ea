/*
 * Pins down how phoneme text is cut into chunks of limited length and how long a pause follows a
 * chunk. Most expectations go through split_phonemes, while pack, atoms and pause_after are also
 * tested on their own. Lengths are counted in code points, so the expected numbers hold for text
 * outside ASCII too.
 */
#include "tvrl_tts/chunk.hpp"

#include <gtest/gtest.h>

#include "tvrl_base/utf8.hpp"

namespace tvrl_tts::chunk {
namespace {

std::string repeat(std::string_view s, std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out += s;
  return out;
}

std::vector<std::size_t> lengths_of(const std::vector<std::string>& chunks) {
  std::vector<std::size_t> out;
  for (const auto& c : chunks) out.push_back(tvrl_base::count_code_points(c));
  return out;
}

TEST(Chunk, ShortTextIsUnchangedInside) {
  // White space is stripped at the ends but kept as it stands inside; the blank case below
  // includes U+3000 and U+00A0.
  EXPECT_EQ(split_phonemes("  ab  c.\t d \n", 510), (std::vector<std::string>{"ab  c.\t d"}));
  EXPECT_TRUE(split_phonemes("", 510).empty());
  EXPECT_TRUE(split_phonemes(" \u3000\n\u00a0", 510).empty());
}

TEST(Chunk, SentenceCutDropsWhiteSpace) {
  const std::string first = repeat("a", 299) + ".";
  const std::string second = repeat("b", 298);
  // 300 + 3 + 298 characters exceed 510, so the text is cut at the sentence end.
  const auto chunks = split_phonemes(first + " \u2003 " + second, 510);
  EXPECT_EQ(chunks, (std::vector<std::string>{first, second}));
}

TEST(Chunk, CommaTextIsCutOnlyAfterCommas) {
  // Seven clauses of 99 letters and a comma, with spaces between: 706 characters.
  std::string text;
  for (int i = 0; i < 7; ++i) {
    if (i) text += ' ';
    text += std::string(99, static_cast<char>('a' + i)) + ",";
  }
  const auto chunks = split_phonemes(text, 510);
  ASSERT_EQ(chunks.size(), 2u);
  EXPECT_EQ(chunks[0].back(), ',');
  EXPECT_EQ(chunks[0] + " " + chunks[1], text);
  // Four clauses take 4 * 100 + 3 = 403 characters and three take 302. Five would fit in 510 with
  // 504, but would leave the chunks less even.
  EXPECT_EQ(lengths_of(chunks), (std::vector<std::size_t>{403, 302}));
}

// Sentence ends are tried before clause marks, and those before spaces; a word with none of them
// is cut at the size itself. In "aaaa, bb. c" with size 6 the first sentence has 9 characters, so
// it is cut at the comma, and "bb. c" is joined again because its 5 fit.
TEST(Chunk, OverLongWordAndCutLevels) {
  struct Case {
    const char* name;
    std::string text;
    std::size_t size;
    std::vector<std::string> chunks;
  };
  const Case cases[] = {
      {"word runs", repeat("x", 520), 510, {repeat("x", 510), repeat("x", 10)}},
      {"period before a letter is no cut", "aa.bb cc", 5, {"aa.bb", "cc"}},
      {"period before a space is", "aa. bbbb", 5, {"aa.", "bbbb"}},
      {"sentence before clause", "a, b. c, d", 9, {"a, b.", "c, d"}},
      {"clause before space", "ab cd, ef gh", 11, {"ab cd,", "ef gh"}},
      {"sentence too long falls to clause", "aaaa, bb. c", 6, {"aaaa,", "bb. c"}},
      {"beyond the plane counts one", repeat("\U0001F600", 6) + " " + repeat("\U0001F600", 3), 6,
       {repeat("\U0001F600", 6), repeat("\U0001F600", 3)}},
      {"ellipsis is a sentence mark", "ab\u2026 cd, ef", 6, {"ab\u2026", "cd, ef"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(split_phonemes(c.text, c.size), c.chunks);
  }
}

TEST(Chunk, NarrowestWidthEvensChunksOut) {
  const std::vector<std::size_t> lengths{300, 100, 100, 300};
  // pack fills ranges from the left and counts one separator between pieces: 300 + 1 + 100 is 401,
  // so width 401 takes two pieces at a time and 400 needs a third range.
  EXPECT_EQ(pack(lengths, 510), (std::vector<Range>{{0, 3}, {3, 4}}));
  EXPECT_EQ(pack(lengths, 401), (std::vector<Range>{{0, 2}, {2, 4}}));
  EXPECT_EQ(pack(lengths, 400).size(), 3u);
  EXPECT_TRUE(pack({}, 10).empty());
  // A piece wider than the limit still gets a range of its own.
  EXPECT_EQ(pack({20}, 10), (std::vector<Range>{{0, 1}}));

  const std::string text = repeat("a", 299) + ". " + repeat("b", 99) + ". " + repeat("c", 99) +
                           ". " + repeat("d", 300);
  // The same four lengths as above. At width 510 pack would give 502 and 300, so split_phonemes
  // must have narrowed the width to 401, which still needs two chunks.
  EXPECT_EQ(lengths_of(split_phonemes(text, 510)), (std::vector<std::size_t>{401, 401}));
}

TEST(Chunk, AtomsAreViewsOfPieces) {
  // The results are views into text, so it has to outlive out.
  const std::u32string text = U"ab. cd.  ef";
  std::vector<std::u32string_view> out;
  atoms(text, 4, kSentenceCut, out);
  EXPECT_EQ(out, (std::vector<std::u32string_view>{U"ab.", U"cd.", U"ef"}));
  out.clear();
  atoms(text, 4, kSpaceCut + 1, out);  // beyond the last level: plain runs
  EXPECT_EQ(out, (std::vector<std::u32string_view>{U"ab. ", U"cd. ", U" ef"}));
}

TEST(ChunkDeathTest, ZeroSizeStops) {
  EXPECT_DEATH(split_phonemes("abc", 0), "chunk size must be non-zero");
  // Blank text yields no chunks even with size 0, without reaching the fatal check.
  EXPECT_TRUE(split_phonemes("  ", 0).empty());
}

TEST(Chunk, PauseAfter) {
  struct Case {
    const char* chunk;
    double pause;
  };
  const Case cases[] = {
      {"ab\u2026", 0.25}, {"ab?  ", 0.25}, {"ab.", 0.25}, {"ab!\n", 0.25}, {"ab:", 0.1},
      {"ab,", 0.1},       {"ab;", 0.1},    {"ab", 0.0},   {"  \t", 0.0},   {"", 0.0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.chunk);
    // 0.25 is the sentence pause and 0.1 the clause pause. White space after the mark is ignored,
    // and a chunk without a mark gets 0.
    EXPECT_EQ(pause_after(c.chunk, 0.25, 0.1), c.pause);
  }
}

}  // namespace
}  // namespace tvrl_tts::chunk
