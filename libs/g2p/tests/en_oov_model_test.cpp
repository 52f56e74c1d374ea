/*
 * Checks the model that guesses phonemes for words from their letters, from reading its binary
 * file to the final stressed result. A small hand-made model is serialised here and parsed back,
 * so the trie arrays, probabilities and beam scores can be worked out by hand. Damaged variants of
 * the same bytes check the refusals. The last test loads the real model and pins its sizes and one
 * prediction.
 */
#include "tvrl_g2p/en/oov_model.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <numeric>

namespace tvrl_g2p::en::oov {
namespace {

// One trie record as stored in a level. The field children says how many records of the next level
// belong to this one; they follow each other there in the order of their parents.
struct Entry {
  std::uint64_t id, count, children;
};

// Writes seven bits per byte, lowest first, with the high bit set on each byte except the last.
// For example 300 gives 0xAC, then 0x02. The do loop makes zero come out as one byte rather than
// none.
void varint(std::string& out, std::uint64_t v) {
  do {
    const auto byte = static_cast<char>(v & 0x7F);
    v >>= 7;
    out += v ? static_cast<char>(byte | 0x80) : byte;
  } while (v);
}

// Lays out the uncompressed file: magic, two-byte order, four-byte graphone count, the graphones,
// then the levels. The fixed-width numbers are written low byte first by shifting, so the bytes do
// not depend on the machine. Nothing is checked, which lets the tests build malformed files with
// it.
std::string model_file(std::uint16_t order, const std::vector<std::pair<char, std::string>>& g,
                       const std::vector<std::vector<Entry>>& levels,
                       std::string_view magic = "VGR1") {
  std::string out(magic);
  out += static_cast<char>(order & 0xFF);
  out += static_cast<char>(order >> 8);
  const auto n = static_cast<std::uint32_t>(g.size());
  for (int b = 0; b < 4; ++b) out += static_cast<char>(n >> (8 * b));
  for (const auto& [letter, ph] : g) {
    out += letter;
    // The length is a single byte and counts bytes, not characters: "æ" has length 2. Phonemes
    // above 255 bytes cannot be written.
    out += static_cast<char>(ph.size());
    out += ph;
  }
  for (const auto& level : levels) {
    varint(out, level.size());
    for (const Entry& e : level) {
      varint(out, e.id);
      varint(out, e.count);
      varint(out, e.children);
    }
  }
  return out;
}

// Ids: 2 a:"æ", 3 a:"ə", 4 b:"b", 5 d:"d", 6 d:"t", 7 c:"k". Unigram total 12.
const std::vector<std::pair<char, std::string>> kGraphones = {
    {'a', "æ"}, {'a', "ə"}, {'b', "b"}, {'d', "d"}, {'d', "t"}, {'c', "k"}};
// The children of the first level add up to 2 + 0 + 2 + 1 + 2 = 7, exactly the records of the
// second. Ids 0 and 1 are the word start and word end. Id 7 is left out on purpose, so the letter
// c has a graphone that was never counted. Changing a count here changes the expected fractions
// below.
const std::vector<std::vector<Entry>> kLevels = {
    {{0, 0, 2}, {1, 2, 0}, {2, 3, 2}, {3, 1, 1}, {4, 4, 2}, {5, 1, 0}, {6, 1, 0}},
    {{2, 2, 0}, {4, 1, 0},   // after the word start
     {1, 1, 0}, {4, 2, 0},   // after 2
     {2, 0, 0},              // after 3: only a zero count
     {1, 1, 0}, {3, 0, 0}},  // after 4
};

// Uses EXPECT because the fatal ASSERT macros need a function returning void.
Model small_model() {
  auto m = Model::parse_raw(model_file(2, kGraphones, kLevels));
  EXPECT_TRUE(m.ok()) << m.error();
  return std::move(m).value();
}

TEST(OovModelParse, FillsTheTrie) {
  const Model m = small_model();
  EXPECT_EQ(m.order, 2);
  EXPECT_EQ(m.total, 12.0);
  // The six graphones follow two reserved ids, which is why the first real one has id 2.
  EXPECT_EQ(m.graphones.size(), 8u);
  EXPECT_EQ(m.graphones[0], "");
  EXPECT_EQ(m.graphones[3], "ə");
  EXPECT_EQ(m.by_letter['a'], (std::vector<std::uint16_t>{2, 3}));
  EXPECT_EQ(m.by_letter['d'], (std::vector<std::uint16_t>{5, 6}));
  ASSERT_EQ(m.levels.size(), 2u);
  // Running sums of the children counts, with one extra element at the end, so the children of
  // record i lie from child_start[i] up to but not including child_start[i + 1]. Equal neighbours
  // mean no children.
  EXPECT_EQ(m.levels[0].child_start, (std::vector<std::uint32_t>{0, 2, 2, 4, 5, 7, 7, 7}));
  // Sums of the children's counts: 2 + 1 for id 0, 1 + 2 for id 2 and 1 + 0 for id 4.
  EXPECT_EQ(m.levels[0].child_total, (std::vector<std::uint32_t>{3, 0, 3, 0, 1, 0, 0}));
  // Counts only children seen at least once, so id 3 has 0 and id 4 has 1 although it holds two
  // records.
  EXPECT_EQ(m.levels[0].child_types, (std::vector<std::uint32_t>{2, 0, 2, 0, 1, 0, 0}));
  EXPECT_TRUE(m.levels[1].child_total.empty());
  const std::uint16_t path[] = {4, 3};
  // The children of 4 start at index 5, and 3 is the second of them, giving 6. A record with a
  // zero count is still found.
  EXPECT_EQ(Model::node(m.levels, path), 6u);
  const std::uint16_t missing[] = {4, 2};
  EXPECT_FALSE(Model::node(m.levels, missing));
  const std::uint16_t absent[] = {9};
  EXPECT_FALSE(Model::node(m.levels, absent));
}

TEST(OovModelParse, RefusesMalformedFiles) {
  const std::string good = model_file(2, kGraphones, kLevels);
  auto bad_levels = kLevels;
  bad_levels[0][0].children = 3;  // claims more children than the next level holds
  std::string long_varint = good.substr(0, good.size() - 1);
  // Ten bytes that all promise another byte replace the final zero, so the number never ends and
  // the reader must stop by itself.
  long_varint += std::string(10, '\x80');
  // The cut points matter. 16 bytes are the 10 of the header, 4 for the first graphone, and the
  // letter and length of the second, whose phonemes are then absent. Cutting two bytes from the
  // end leaves only the id of the last record.
  const struct {
    std::string name, bytes, message;
  } cases[] = {
      {"empty", "", "OOV model is truncated"},
      {"magic", model_file(2, kGraphones, kLevels, "VGR2"), "OOV model magic"},
      {"no header", "VGR1\x02", "OOV model is truncated"},
      {"order 1", model_file(1, kGraphones, {kLevels[0]}), "OOV model order"},
      {"phonemes", model_file(2, {{'a', "\xC3"}}, kLevels), "UTF-8 phonemes"},
      {"cut record", good.substr(0, 16), "OOV model is truncated"},
      {"cut level", good.substr(0, good.size() - 2), "OOV model is truncated"},
      {"endless varint", long_varint, "OOV model is truncated"},
      {"id above 16 bits", model_file(2, kGraphones, {{{70000, 1, 0}}, {}}), "OOV model is truncated"},
      {"children", model_file(2, kGraphones, bad_levels), "OOV model trie"},
      {"last level children", model_file(2, kGraphones, {kLevels[0], {{2, 2, 1}, {4, 1, 0},
          {1, 1, 0}, {4, 2, 0}, {2, 0, 0}, {1, 1, 0}, {3, 0, 0}}}), "OOV model trie"},
  };
  for (const auto& c : cases) {
    auto m = Model::parse_raw(c.bytes);
    // An accepted file yields "ok", which matches no expected message, so wrongly accepting one
    // fails as well.
    EXPECT_EQ(m.ok() ? "ok" : m.error(), c.message) << c.name;
  }
  auto gz = Model::parse("not gzip");
  EXPECT_EQ(gz.ok() ? "ok" : gz.error(), "embedded OOV model is valid gzip");
}

// The expected values follow (types * unigram + count) / (types + total), with types and total
// taken from the context's children. For context 0 and id 2 that is (2 * 3/12 + 2) / 5 = 0.5. A
// context without counted children would divide by zero, hence the fallback to the unigram.
TEST(OovModel, InterpolatedProbabilities) {
  const Model m = small_model();
  const struct {
    std::uint16_t history, w;
    double p;
  } cases[] = {
      {0, 2, (2 * 3.0 / 12 + 2) / 5},  // 0.5
      {0, 3, (2 * 1.0 / 12 + 0) / 5},  // seen in level 0 only
      {0, 4, (2 * 4.0 / 12 + 1) / 5},
      {2, 4, (2 * 4.0 / 12 + 2) / 5},
      {4, 1, (1 * 2.0 / 12 + 1) / 2},
      {4, 3, (1 * 1.0 / 12 + 0) / 2},  // a zero-count child adds no type
      {3, 2, 3.0 / 12},                // children all zero: stays at the unigram
      {9, 2, 3.0 / 12},                // unknown context: the unigram
      {0, 7, 0.0},                     // never seen
  };
  for (const auto& c : cases) {
    const std::uint16_t h[] = {c.history};
    EXPECT_DOUBLE_EQ(m.prob(h, c.w), c.p) << c.history << " " << c.w;
  }
}

TEST(OovModel, BeamSearch) {
  const Model m = small_model();
  const auto ab = m.beam("ab");
  ASSERT_EQ(ab.size(), 2u);
  EXPECT_EQ(ab[0].phonemes, "æb");
  // One factor per step: id 2 after the word start, id 4 after id 2, and the word end after id 4.
  // Leaving out the end would give another score.
  EXPECT_DOUBLE_EQ(ab[0].score, std::log(0.5) + std::log(8.0 / 15) + std::log(7.0 / 12));
  EXPECT_EQ(ab[1].phonemes, "əb");
  EXPECT_DOUBLE_EQ(ab[1].score, std::log(1.0 / 30) + std::log(1.0 / 3) + std::log(7.0 / 12));
  // Only the last order - 1 = 1 ids are kept, as no more can influence the next step; the word end
  // is not recorded.
  EXPECT_EQ(ab[0].history, (std::vector<std::uint16_t>{4}));
  EXPECT_EQ(m.predict("ab"), "ˈæb");

  // Equal scores keep the graphones' file order.
  const auto d = m.beam("d");
  ASSERT_EQ(d.size(), 2u);
  EXPECT_EQ(d[0].phonemes, "d");
  EXPECT_EQ(d[1].phonemes, "t");
  // Both graphones have the same unigram count and no children, so the tie is exact and only a
  // stable order decides it.
  EXPECT_EQ(d[0].score, d[1].score);
  EXPECT_EQ(m.predict("d"), "d");

  EXPECT_EQ(m.beam("aaaaaa").size(), kBeam);  // 64 paths, 16 kept
  // The letter c fails although it has a graphone, because its probability is zero; the other
  // letters that fail have no graphone at all. One such letter makes the whole word unreadable.
  for (std::string_view none : {"", "c", "Ab", "a-b", "naïve", "abc"}) {
    EXPECT_FALSE(m.predict(none)) << none;
  }
}

// The result has one primary stress if there is a vowel. The first primary mark wins and later
// ones become secondary; without one, the first secondary is promoted. With no mark at all, the
// first vowel other than ə is stressed, and ə only when nothing else is there, as in "bət".
TEST(OovModel, FixStress) {
  const struct {
    std::string in, out;
  } cases[] = {
      {"ˈaˈb", "ˈaˌb"}, {"kˌæt", "kˈæt"}, {"kæt", "kˈæt"}, {"bət", "bˈət"},
      {"st", "st"},     {"", ""},         {"ˌaˌb", "ˈaˌb"}, {"ˌaˈbˈc", "ˌaˈbˌc"},
      {"əbæ", "əbˈæ"},  {"ᵻz", "ˈᵻz"},
  };
  for (const auto& c : cases) EXPECT_EQ(fix_stress(c.in), c.out) << c.in;
}

TEST(OovModel, ShippedModel) {
  const Model& m = model();
  EXPECT_EQ(m.order, 5);
  EXPECT_EQ(m.graphones.size(), 691u + 2);
  const std::size_t sizes[] = {693, 10'959, 74'115, 210'323, 359'927};
  ASSERT_EQ(m.levels.size(), 5u);
  for (std::size_t l = 0; l < 5; ++l) {
    EXPECT_EQ(m.levels[l].ids.size(), sizes[l]);
    // The 64-bit start value sets the type of the sum, which a plain 0 would make an int.
    const auto sum = std::accumulate(m.levels[l].counts.begin(), m.levels[l].counts.end(),
                                     std::uint64_t{0});
    // The counts of each level add up to the same number, so a level read at a wrong offset would
    // be noticed.
    EXPECT_EQ(sum, 1'719'746u);
  }
  EXPECT_EQ(m.predict("zorblax"), "zˈɔɹblˌæks");
  for (std::string_view none : {"", "Abc", "naïve"}) EXPECT_FALSE(m.predict(none)) << none;
}

}  // namespace
}  // namespace tvrl_g2p::en::oov
