/*
 * Tests the tagger in the order its data flows: feature hashing and word shapes, reading the
 * weights, scoring, and choosing a tag. Small weights files are built in memory from a list of
 * array shapes, so one shape or manifest can be spoilt at a time. The arithmetic is checked
 * against a Python script that writes both the weights and the expected scores into a temporary
 * directory. The last tests use the shared tagger from get(), whose tag indices are turned into
 * names through the tokenizer's tag list.
 */
#include "tvrl_g2p/en/tagger.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <sstream>

#include "tvrl_base/fs.hpp"
#include "tvrl_base/process.hpp"
#include "tvrl_g2p/en/tokenizer.hpp"

namespace tvrl_g2p::en::tagger {
namespace {

using Shapes = std::vector<std::vector<std::uint64_t>>;

// Lists 28 arrays in the order the parser wants them: six tables (0-5), maxout W and b (6-7), four
// more such pairs (8-15), five layernorm pairs (16-25), then softmax W and b (26-27). The first W
// takes 576 = 6 x 96 inputs, the later ones 288 = 3 x 96. The error cases below index into this
// order.
Shapes small_shapes(std::uint64_t classes = 5) {
  Shapes s = {{7, 96}, {5, 96}, {3, 96}, {11, 96}, {2, 96}, {2, 96}, {96, 3, 576}, {96, 3}};
  for (int i = 0; i < 4; ++i) {
    s.push_back({96, 3, 288});
    s.push_back({96, 3});
  }
  for (int i = 0; i < 10; ++i) s.push_back({96});
  s.push_back({classes, 96});
  s.push_back({classes});
  return s;
}

// Seeds are pasted in as raw text, so a case can pass too few or oversized values. With as_array
// the same two values are written as a two-element array without keys.
std::string manifest_json(const Shapes& shapes, const std::string& seeds = "[8, 9, 10, 11, 12, 13]",
                          bool as_array = false) {
  std::string m = as_array ? "[" + seeds + ", [" : R"({"seeds": )" + seeds + R"(, "shapes": [)";
  for (std::size_t i = 0; i < shapes.size(); ++i) {
    m += i ? ", [" : "[";
    for (std::size_t d = 0; d < shapes[i].size(); ++d) {
      m += (d ? ", " : "") + std::to_string(shapes[i][d]);
    }
    m += "]";
  }
  return m + (as_array ? "]]" : "]}");
}

// A weights file whose arrays are all zero, cut `cut` bytes short.
std::string weights_file(const std::string& manifest, const Shapes& shapes, std::size_t cut = 0) {
  std::uint64_t floats = 0;
  for (const auto& s : shapes) {
    // Starting at 1 makes an empty shape count as one float.
    std::uint64_t n = 1;
    // The product wraps in 64 bits: the overflow case multiplies 2^62 by 2^62, which gives 0 here,
    // so the test file stays small although its manifest claims a huge array.
    for (auto d : s) n *= d;
    floats += n;
  }
  std::string out(4, '\0');
  const auto m = static_cast<std::uint32_t>(manifest.size());
  // The manifest length goes in front as four bytes, lowest first: 289 (0x121) becomes 21 01 00
  // 00.
  for (int b = 0; b < 4; ++b) out[b] = static_cast<char>(m >> (8 * b));
  out += manifest;
  out.append(floats * 4, '\0');
  out.resize(out.size() - cut);
  return out;
}

// Success is turned into the text "ok", so good and bad files are compared in the same way.
std::string parse_error(const std::string& bytes) {
  auto t = Tagger::parse(bytes);
  return t.ok() ? "ok" : t.error();
}

// Fixes the order of the two 64-bit halves as well as their values. "hello" is shorter than one
// 16-byte block, while the 43-byte sentence has two full blocks and an 11-byte tail.
TEST(MurmurHash3, PublishedVectors) {
  EXPECT_EQ(murmurhash3_x64_128("", 0), (std::array<std::uint64_t, 2>{0, 0}));
  EXPECT_EQ(murmurhash3_x64_128("hello", 0),
            (std::array<std::uint64_t, 2>{0xcbd8a7b341bd9b02ULL, 0x5b1e906a48ae1d19ULL}));
  EXPECT_EQ(murmurhash3_x64_128("The quick brown fox jumps over the lazy dog", 0),
            (std::array<std::uint64_t, 2>{0xe34bbc7bbc071b6cULL, 0x7a433ca9c49a9347ULL}));
}

// Letters turn into X or x by case, ASCII and full-width digits into d, and other characters stay,
// among them Arabic-Indic digits and the superscript two. A run of the same shape character stops
// at four: "Mississippi" gives X, then xxxx for its ten small letters. At 100 characters the
// answer becomes LONG, whatever the letters; 99 still gives xxxx.
TEST(WordShape, Examples) {
  const struct {
    std::string in, out;
  } cases[] = {
      {"Mississippi", "Xxxxx"}, {"1234567", "dddd"},      {"U.S.", "X.X."},
      {"", ""},                 {"C3PO", "XdXX"},         {"Ünïcode", "Xxxxx"},
      {"１２３", "ddd"},        {"٣٤٥", "٣٤٥"},           {"x²", "x²"},
      {"....", "...."},         {".....", "...."},        {"don't", "xxx'x"},
      {std::string(99, 'a'), "xxxx"}, {std::string(100, 'a'), "LONG"},
      {std::string(50, 'a') + std::string(50, 'B'), "LONG"},
  };
  for (const auto& c : cases) EXPECT_EQ(word_shape(c.in), c.out) << c.in;
}

TEST(TaggerParse, RefusesMalformedWeights) {
  const Shapes good = small_shapes();
  const std::string manifest = manifest_json(good);
  // The unspoilt file has to parse first; otherwise the refusals below could come from the builder
  // and not from the change under test.
  ASSERT_EQ(parse_error(weights_file(manifest, good)), "ok");

  // Drops arrays from the manifest and the data alike, so the file agrees with itself and the
  // parser gets as far as the first array it misses. Dropping 22 of 28 leaves the six tables, and
  // maxout W is reported.
  const auto without_last = [&](std::size_t n) {
    Shapes s(good.begin(), good.end() - static_cast<std::ptrdiff_t>(n));
    return weights_file(manifest_json(s), s);
  };
  // The data is rebuilt to fit the changed shape, so the shape check answers and not the length
  // check.
  const auto with_shape = [&](std::size_t index, std::vector<std::uint64_t> shape) {
    Shapes s = good;
    s[index] = std::move(shape);
    return weights_file(manifest_json(s), s);
  };
  std::string long_m = weights_file(manifest, good);
  // The manifest is 289 bytes long (0x121), so this raises the stated length to 511 (0x1FF). 222
  // bytes of array data then count as manifest, and the arrays no longer fit in what is left.
  long_m[0] = static_cast<char>(0xFF);

  // The expected messages also fix which check speaks first: an empty seed list without arrays
  // reports the missing tables, while five seeds beside complete arrays report the manifest.
  // 4294967296 is 2^32, the first value too large for a 32-bit seed.
  const struct {
    std::string name, bytes, message;
  } cases[] = {
      {"short", "abc", "tagger weights are truncated"},
      {"manifest past end", long_m, "tagger weights are truncated"},
      {"array past end", weights_file(manifest, good, 1), "tagger weights are truncated"},
      {"overflowing shape", with_shape(0, {1ULL << 62, 1ULL << 62}), "tagger weights are truncated"},
      {"not json", weights_file("{seeds", {}), "tagger manifest"},
      {"trailing text", weights_file(manifest + " x", good), "tagger manifest"},
      {"missing key", weights_file(R"({"shapes": []})", {}), "tagger manifest"},
      {"negative seed", weights_file(R"({"seeds": [-1], "shapes": []})", {}), "tagger manifest"},
      {"too few seeds", weights_file(manifest_json(good, "[1, 2, 3, 4, 5]"), good),
       "tagger manifest"},
      {"seed above 32 bits", weights_file(manifest_json(good, "[1, 2, 3, 4, 5, 4294967296]"), good),
       "tagger manifest"},
      {"no arrays", weights_file(R"({"seeds": [], "shapes": []})", {}), "embed"},
      {"five tables", without_last(23), "embed"},
      {"no maxout W", without_last(22), "maxout W"},
      {"no maxout b", without_last(21), "maxout b"},
      {"no layernorm G", without_last(12), "layernorm G"},
      {"no layernorm b", without_last(11), "layernorm b"},
      {"no softmax W", without_last(2), "softmax W"},
      {"no softmax b", without_last(1), "softmax b"},
      {"empty table shape", with_shape(2, {}), "tagger array shape"},
      {"zero rows", with_shape(1, {0, 96}), "tagger table rows"},
      {"narrow table", with_shape(1, {5, 95}), "tagger array shape"},
      {"2-d maxout W", with_shape(6, {96, 1728}), "tagger array shape"},
      {"wrong block inputs", with_shape(8, {96, 3, 576}), "tagger array shape"},
      {"empty output shape", with_shape(26, {}), "tagger array shape"},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_error(c.bytes), c.message) << c.name;

  // The manifest may also be an array of the two values, with white space after it.
  const std::string as_array = manifest_json(good, "[8, 9, 10, 11, 12, 13]", true);
  EXPECT_EQ(parse_error(weights_file(as_array + "\n ", good)), "ok");
  EXPECT_EQ(parse_error(weights_file(manifest + "\t", good)), "ok");
  // Bytes after the last array are ignored.
  EXPECT_EQ(parse_error(weights_file(manifest, good) + "tail"), "ok");
}

// Copies the float's bytes, so scores are compared exactly: 0 and -0 differ, and a NaN can equal
// itself.
std::uint32_t bits(float f) {
  std::uint32_t b;
  std::memcpy(&b, &f, 4);
  return b;
}

TEST(TaggerArithmetic, MatchesIndependentReference) {
  auto dir = tvrl_base::TempDir::create("tvrl-tagger-");
  ASSERT_TRUE(dir.ok());
  tvrl_base::Command cmd;
  cmd.program = "/usr/bin/python3";
  cmd.args = {"fixtures/tagger_reference.py", dir->path().string()};
  auto run = tvrl_base::run(cmd);
  // A script that started but failed shows its error output; one that could not be started has no
  // output, so the run error is shown.
  ASSERT_TRUE(run.ok() && run->status.success()) << (run.ok() ? run->err : run.error().message);

  auto weights = tvrl_base::read_file(dir->path() / "weights.bin");
  auto expected = tvrl_base::read_file(dir->path() / "expected.txt");
  ASSERT_TRUE(weights.ok() && expected.ok());
  auto tagger = Tagger::parse(*weights);
  ASSERT_TRUE(tagger.ok()) << tagger.error();
  EXPECT_EQ(tagger->classes(), 5u);

  std::istringstream lines(*expected);
  std::string line;
  std::size_t cases = 0;
  // A case is one line starting with "case ", holding tokens split by spaces, each a
  // comma-separated list of feature keys. After it comes one line per token with five scores as
  // hexadecimal float bits.
  while (std::getline(lines, line)) {
    // Stops as soon as the reader falls out of step with the file, before score lines are taken
    // for keys.
    ASSERT_EQ(line.rfind("case ", 0), 0u);
    std::vector<FeatureKeys> keys;
    std::istringstream tokens(line.substr(5));
    std::string token;
    while (tokens >> token) {
      // Zeroed, so a token with fewer than kFeatures parts leaves its remaining keys at 0.
      FeatureKeys k{};
      std::istringstream parts(token);
      std::string part;
      for (std::size_t i = 0; i < kFeatures && std::getline(parts, part, ','); ++i) {
        k[i] = std::stoull(part);
      }
      keys.push_back(k);
    }
    const auto scores = tagger->scores_from_keys(keys);
    ASSERT_EQ(scores.size(), keys.size());
    for (std::size_t t = 0; t < keys.size(); ++t) {
      // Reads from the same stream as the outer loop; taking exactly one line per token leaves it
      // at the next case.
      ASSERT_TRUE(std::getline(lines, line));
      std::istringstream want(line);
      for (std::size_t c = 0; c < 5; ++c) {
        std::string hex;
        want >> hex;
        EXPECT_EQ(bits(scores[t][c]), std::stoul(hex, nullptr, 16))
            << "case " << cases << " token " << t << " class " << c;
      }
    }
    // Classes 1 and 4 have equal weights: the lower index wins.
    for (std::size_t tag : tagger->tag_from_keys(keys)) EXPECT_NE(tag, 4u);
    ++cases;
  }
  // Without this count an empty expected.txt would pass with nothing compared.
  EXPECT_EQ(cases, 4u);
  EXPECT_TRUE(tagger->scores_from_keys({}).empty());
  EXPECT_TRUE(tagger->tag_from_keys({}).empty());
}

// The results are those of a scan that begins with index 0 and a best score of minus infinity and
// moves only on a strictly greater value. So {1, 3, 3, 2} gives 1, a leading NaN does not block
// the 1 after it, and with nothing greater, as in {} or {-inf, -inf}, the answer stays 0.
TEST(TaggerArgmax, FirstStrictMaximum) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  const struct {
    std::vector<float> scores;
    std::size_t best;
  } cases[] = {
      {{1, 3, 3, 2}, 1}, {{5}, 0},       {{nan, nan}, 0}, {{-inf, -inf}, 0},
      {{nan, 1}, 1},     {{-inf, -2}, 1}, {{}, 0},        {{0, -0.0f}, 0},
  };
  for (const auto& c : cases) EXPECT_EQ(Tagger::argmax(c.scores), c.best);
}

// Tag indices are positions in the tokenizer's tag list, so weights and list must keep the same
// order. at() throws on an index beyond the list.
std::string tag_names(const std::vector<tokenizer::Token>& tokens) {
  const auto& names = tokenizer::get().tags();
  std::string out;
  for (std::size_t c : get().tag(tokens)) out += (out.empty() ? "" : " ") + names.at(c);
  return out;
}

// Tokens split at single spaces, each but the last followed by a space.
std::vector<tokenizer::Token> split_at_spaces(std::string_view text) {
  std::vector<tokenizer::Token> tokens;
  std::istringstream in{std::string(text)};
  std::string word;
  while (in >> word) tokens.push_back({word, std::nullopt, true});
  // The text must hold at least one word, as back() needs a non-empty vector.
  tokens.back().space = false;
  return tokens;
}

TEST(TaggerShippedWeights, ReferenceSentences) {
  // Tags our trained weights give; where the original weights differ, the
  // original tags are noted.
  EXPECT_EQ(tag_names(split_at_spaces("The quick brown fox jumps over the lazy dog .")),
            "DT JJ JJ NN VBZ IN DT JJ NN .");
  // Originally the first "read" is VBP.
  EXPECT_EQ(tag_names(split_at_spaces("I read the book yesterday , and I will read it again .")),
            "PRP VBD DT NN NN , CC PRP MD VB PRP RB .");
  // These texts pass through the real tokenizer, unlike the two sentences above. White space that
  // becomes a token is tagged too: in "One  two\nthree" the second space and the newline each get
  // _SP.
  const struct {
    std::string text, tags;
  } texts[] = {
      {"It costs $5.", "PRP VBZ $ CD ."},
      {"Wait - what?", "VB : WP ."},
      {"I see...", "PRP VBP :"},  // originally "..." is "."
      {"He said \u201chello\u201d (twice).", "PRP VBD `` UH '' -LRB- RB -RRB- ."},
      {"One  two\nthree", "CD _SP CD _SP CD"},
      {"I have read that book.", "PRP VBP VBN DT NN ."},
      {"The wind blew. Wind the clock.", "DT NN VBD . VB DT NN ."},
      {"I used to live there.", "PRP VBD TO VB RB ."},
      {"CAT scans are useful.", "NN NNS VBP JJ ."},  // originally CAT is NNP
  };
  for (const auto& t : texts) {
    EXPECT_EQ(tag_names(tokenizer::get().tokenize(t.text)), t.tags) << t.text;
  }
}

TEST(TaggerShippedWeights, ContextAndTrailingSpaceMatter) {
  EXPECT_TRUE(get().tag({}).empty());
  const auto one = get().tag({{"Hello", std::nullopt, false}});
  EXPECT_EQ(one.size(), 1u);
  // The same text gets its scores from its neighbours and its trailing space too.
  const auto alone = get().scores({{"read", std::nullopt, false}});
  const auto spaced = get().scores({{"read", std::nullopt, true}});
  // Here "read" is the last token and has no trailing space, just as in alone, so a difference in
  // its scores can come only from the "I" before it.
  const auto in_text = get().scores(split_at_spaces("I read"));
  EXPECT_NE(alone[0], spaced[0]);
  EXPECT_NE(alone[0], in_text[1]);
}

}  // namespace
}  // namespace tvrl_g2p::en::tagger
