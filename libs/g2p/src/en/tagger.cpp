/*
 * Gives each token the index of its best-scoring class, using a small neural network read from one
 * binary blob. Each token yields six keys, which are hashed into embedding tables; layer 0 reduces
 * them to one row per token, four residual blocks mix each row with its neighbours, and a linear
 * layer scores the classes. Tagger::parse checks the sizes of the arrays it uses, so later code
 * indexes without checks, and then prepares the tiled weights and padding results. All scoring
 * runs through score_rows, and the sums kernel does the multiplications in doubles.
 */
#include "tvrl_g2p/en/tagger.hpp"

#include <nlohmann/json.hpp>

#include <cmath>
#include <bit>
#include <cstring>
#include <limits>
#include <optional>
#include <unordered_map>

#include "tvrl_base/utf8.hpp"
#include "tvrl_g2p/data.hpp"
#include "tvrl_g2p/icu.hpp"
#include "tvrl_g2p/en/tokenizer.hpp"
#include "tvrl_g2p/py.hpp"

namespace tvrl_g2p::en::tagger {

namespace {

// Tagger::parse copies the raw bytes straight into float vectors, which gives the right values
// only on a little-endian machine.
static_assert(std::endian::native == std::endian::little, "weights are read in place");

// Must be a multiple of kTile: maxout_ln_rows sums kUnits / kTile whole tiles and would leave out
// a remainder.
constexpr std::size_t kUnits = kWidth * kPieces;
// Also sizes the row buffers of maxout_ln_rows and score_rows, so no call there may pass more rows
// than this to sums.
constexpr std::size_t kRowTile = 6;  // rows summed together
constexpr std::size_t kTile = 32;    // outputs per weight tile

// r must lie in 1 to 63, as a shift by 64 is undefined.
std::uint64_t rotl64(std::uint64_t x, int r) { return (x << r) | (x >> (64 - r)); }

std::uint64_t fmix64(std::uint64_t k) {
  k ^= k >> 33;
  k *= 0xff51afd7ed558ccdULL;
  k ^= k >> 33;
  k *= 0xc4ceb9fe1a85ec53ULL;
  k ^= k >> 33;
  return k;
}

// Built byte by byte, so p needs no alignment and the byte order of the machine does not matter.
std::uint64_t load_le64(const unsigned char* p) {
  std::uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = (v << 8) | p[i];
  return v;
}

std::uint32_t load_le32(const unsigned char* p) {
  return static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8 |
         static_cast<std::uint32_t>(p[2]) << 16 | static_cast<std::uint32_t>(p[3]) << 24;
}

struct Manifest {
  std::vector<std::uint32_t> seeds;
  std::vector<std::vector<std::uint64_t>> shapes;
};

// Rejects the whole list if one entry is negative, fractional, not a number or above max.
std::optional<std::vector<std::uint64_t>> unsigned_list(const nlohmann::json& j,
                                                        std::uint64_t max) {
  if (!j.is_array()) return std::nullopt;
  std::vector<std::uint64_t> out;
  for (const auto& v : j) {
    if (!v.is_number_unsigned()) return std::nullopt;
    const auto n = v.get<std::uint64_t>();
    if (n > max) return std::nullopt;
    out.push_back(n);
  }
  return out;
}

std::optional<Manifest> parse_manifest(std::string_view text) {
  // With exceptions switched off, malformed JSON comes back as a discarded value.
  const nlohmann::json j = nlohmann::json::parse(text, nullptr, false);
  if (j.is_discarded()) return std::nullopt;
  const nlohmann::json* seeds = nullptr;
  const nlohmann::json* shapes = nullptr;
  // Two layouts are accepted: an object with the keys "seeds" and "shapes", or an array of the two
  // in that order.
  if (j.is_object()) {
    const auto s = j.find("seeds");
    const auto h = j.find("shapes");
    if (s == j.end() || h == j.end()) return std::nullopt;
    seeds = &*s;
    shapes = &*h;
  } else if (j.is_array() && j.size() == 2) {
    seeds = &j[0];
    shapes = &j[1];
  } else {
    return std::nullopt;
  }
  Manifest m;
  // The limit makes the narrowing cast to 32 bits below lossless.
  auto s = unsigned_list(*seeds, 0xFFFFFFFFu);
  if (!s || !shapes->is_array()) return std::nullopt;
  for (std::uint64_t v : *s) m.seeds.push_back(static_cast<std::uint32_t>(v));
  for (const auto& shape : *shapes) {
    auto dims = unsigned_list(shape, UINT64_MAX);
    if (!dims) return std::nullopt;
    m.shapes.push_back(std::move(*dims));
  }
  return m;
}

// Element count of a shape, or none when it overflows.
std::optional<std::uint64_t> element_count(const std::vector<std::uint64_t>& shape) {
  // An empty shape therefore counts as one element.
  std::uint64_t n = 1;
  for (std::uint64_t d : shape) {
    // Tested before multiplying, because the product would wrap unnoticed: for {2^63, 2}, n is
    // 2^63 and the limit 2^63 - 1, so there is no count. The test for zero avoids a division by
    // zero.
    if (d != 0 && n > UINT64_MAX / d) return std::nullopt;
    n *= d;
  }
  return n;
}

// Hands out the arrays of the weights file in manifest order.
class Arrays {
 public:
  Arrays(std::vector<std::vector<float>> arrays, std::vector<std::vector<std::uint64_t>> shapes)
      : arrays_(std::move(arrays)), shapes_(std::move(shapes)) {}
  // Moves the next array and its shape out, so each can be taken only once; returns false when
  // none is left. Both lists must have the same length, which holds because parse adds one array
  // per shape.
  bool next(std::vector<float>& values, std::vector<std::uint64_t>& shape) {
    if (at_ == arrays_.size()) return false;
    values = std::move(arrays_[at_]);
    shape = std::move(shapes_[at_]);
    ++at_;
    return true;
  }

 private:
  std::vector<std::vector<float>> arrays_;
  std::vector<std::vector<std::uint64_t>> shapes_;
  std::size_t at_ = 0;
};

// Sums over inputs [begin, end) of weights tiled as tiles x n_in x kTile:
// acc[r][c] (+)= sum of wt[c / kTile][i][c % kTile] * x[r][i - begin].
struct SumArgs {
  const double* wt;
  std::size_t tiles;
  std::size_t n_in;
  std::size_t begin;
  std::size_t end;
  const double* x;
  std::size_t x_stride;
  double* acc;
  std::size_t acc_stride;
  // Lets block 1 continue from sums computed earlier for its first kWidth inputs.
  bool resume;  // go on from the sums in acc instead of from zero
};

// The sums of Rows rows, each formed in 64-bit from input `begin` upwards.
// Every vector lane holds its own sum, so the order of additions per sum is
// unchanged.
template <typename Vec, std::size_t Lanes, std::size_t Rows, std::size_t Vecs>
[[gnu::always_inline]] inline void tile_sums(const SumArgs& s) {
  // The tile is worked through in slices of Lanes * Vecs outputs: one slice of 32 with AVX-512,
  // two of 16 with AVX2, four of 8 with SSE2.
  static_assert(kTile % (Lanes * Vecs) == 0);
  const std::size_t count = s.end - s.begin;
  for (std::size_t t = 0; t < s.tiles; ++t) {
    for (std::size_t c0 = 0; c0 < kTile; c0 += Lanes * Vecs) {
      // The sums stay in local vectors for the whole loop over the inputs and go back to acc only
      // at the end of the slice.
      Vec a[Rows][Vecs];
#pragma GCC unroll 32
      for (std::size_t r = 0; r < Rows; ++r) {
        const double* from = s.acc + r * s.acc_stride + t * kTile + c0;
#pragma GCC unroll 32
        for (std::size_t v = 0; v < Vecs; ++v) {
          a[r][v] = Vec{};
          // memcpy allows addresses that are not aligned to the vector size.
          if (s.resume) std::memcpy(&a[r][v], from + v * Lanes, sizeof(Vec));
        }
      }
      const double* w = s.wt + (t * s.n_in + s.begin) * kTile + c0;
      // Weights are input-major within a tile, so the same slice for the next input lies kTile
      // doubles further on.
      for (std::size_t i = 0; i < count; ++i, w += kTile) {
        Vec wv[Vecs];
#pragma GCC unroll 32
        for (std::size_t v = 0; v < Vecs; ++v) std::memcpy(&wv[v], w + v * Lanes, sizeof(Vec));
#pragma GCC unroll 32
        for (std::size_t r = 0; r < Rows; ++r) {
          const double xi = s.x[r * s.x_stride + i];
#pragma GCC unroll 32
          for (std::size_t v = 0; v < Vecs; ++v) a[r][v] += wv[v] * xi;
        }
      }
#pragma GCC unroll 32
      for (std::size_t r = 0; r < Rows; ++r) {
        double* out = s.acc + r * s.acc_stride + t * kTile + c0;
#pragma GCC unroll 32
        for (std::size_t v = 0; v < Vecs; ++v) std::memcpy(out + v * Lanes, &a[r][v], sizeof(Vec));
      }
    }
  }
}

// tile_sums over any number of rows: Rows at a time, then the rest with fewer.
template <typename Vec, std::size_t Lanes, std::size_t Rows, std::size_t Vecs>
[[gnu::always_inline]] inline void row_sums(SumArgs s, std::size_t rows) {
  // s is a copy, so advancing its pointers leaves the caller's untouched. With Rows at 3, eight
  // rows run as 3, 3 and 2, the last through the instance for Rows - 1.
  std::size_t r0 = 0;
  for (; r0 + Rows <= rows; r0 += Rows) {
    tile_sums<Vec, Lanes, Rows, Vecs>(s);
    s.x += Rows * s.x_stride;
    s.acc += Rows * s.acc_stride;
  }
  if constexpr (Rows > 1) {
    if (r0 < rows) row_sums<Vec, Lanes, Rows - 1, Vecs>(s, rows - r0);
  }
}

using V8 = double __attribute__((vector_size(64)));
using V4 = double __attribute__((vector_size(32)));
using V2 = double __attribute__((vector_size(16)));

// row_sums and tile_sums are always inlined, so their loops are compiled here for this instruction
// set. Six rows of four vectors make 24 sums, which together with four weight vectors fit into the
// 32 registers of AVX-512.
[[gnu::target("avx512f")]] void sums_avx512(const SumArgs& s, std::size_t rows) {
  row_sums<V8, 8, 6, 4>(s, rows);
}

// Three rows here, as AVX2 has 16 vector registers: 12 hold sums and 4 hold weights.
[[gnu::target("avx2")]] void sums_avx2(const SumArgs& s, std::size_t rows) {
  row_sums<V4, 4, 3, 4>(s, rows);
}

void sums_sse2(const SumArgs& s, std::size_t rows) { row_sums<V2, 2, 2, 4>(s, rows); }

using SumsFn = void (*)(const SumArgs&, std::size_t);

// The widest kernel this processor runs, chosen on first use.
void sums(const SumArgs& s, std::size_t rows) {
  static const SumsFn best = [] {
    // Keeps the checks below valid even if the first call comes from a static initialiser.
    __builtin_cpu_init();
    if (__builtin_cpu_supports("avx512f")) return sums_avx512;
    if (__builtin_cpu_supports("avx2")) return sums_avx2;
    return sums_sse2;
  }();
  best(s, rows);
}

// Folds the keys in one after another, so their order matters. A collision costs only time, since
// the map still compares the keys themselves.
struct KeysHash {
  std::size_t operator()(const FeatureKeys& keys) const {
    std::uint64_t h = 0;
    for (std::uint64_t k : keys) h = fmix64(h ^ k);
    return static_cast<std::size_t>(h);
  }
};

// Weights of `units` outputs (row-major by output, n_in inputs each) as
// doubles in tiles of kTile outputs, input-major inside a tile; the outputs
// past `units` in the last tile are zero.
std::vector<double> tile_weights(const std::vector<float>& w, std::size_t units,
                                 std::size_t n_in) {
  // Rounded up, so that a last, partly filled tile is still allocated in full.
  const std::size_t tiles = (units + kTile - 1) / kTile;
  std::vector<double> out(tiles * kTile * n_in, 0.0);
  for (std::size_t u = 0; u < units; ++u) {
    const std::size_t t = u / kTile;
    for (std::size_t i = 0; i < n_in; ++i) {
      // For output 40 and input 3 the tile is 1 and the place inside it 8, so the weight goes to
      // (n_in + 3) * 32 + 8.
      out[(t * n_in + i) * kTile + u % kTile] = static_cast<double>(w[u * n_in + i]);
    }
  }
  return out;
}

}  // namespace

// MurmurHash3 in its 128-bit x64 form. The result picks the embedding rows, so any change to a
// constant or step would pair keys with the wrong weights.
std::array<std::uint64_t, 2> murmurhash3_x64_128(std::string_view bytes, std::uint32_t seed) {
  const auto* data = reinterpret_cast<const unsigned char*>(bytes.data());
  const std::size_t len = bytes.size();
  const std::size_t nblocks = len / 16;
  std::uint64_t h1 = seed;
  std::uint64_t h2 = seed;
  constexpr std::uint64_t c1 = 0x87c37b91114253d5ULL;
  constexpr std::uint64_t c2 = 0x4cf5ad432745937fULL;
  for (std::size_t i = 0; i < nblocks; ++i) {
    std::uint64_t k1 = load_le64(data + i * 16);
    std::uint64_t k2 = load_le64(data + i * 16 + 8);
    k1 *= c1; k1 = rotl64(k1, 31); k1 *= c2; h1 ^= k1;
    h1 = rotl64(h1, 27); h1 += h2; h1 = h1 * 5 + 0x52dce729;
    k2 *= c2; k2 = rotl64(k2, 33); k2 *= c1; h2 ^= k2;
    h2 = rotl64(h2, 31); h2 += h1; h2 = h2 * 5 + 0x38495ab5;
  }
  const unsigned char* tail = data + nblocks * 16;
  const std::size_t rest = len & 15;
  std::uint64_t k1 = 0;
  std::uint64_t k2 = 0;
  // Of the up to 15 bytes left over, those from the ninth on go into k2 and the first eight into
  // k1, lowest byte first. The 8-byte keys from embed have no full block and use k1 alone.
  for (std::size_t i = rest; i > 8; --i) k2 ^= static_cast<std::uint64_t>(tail[i - 1]) << (8 * (i - 9));
  if (rest > 8) {
    k2 *= c2; k2 = rotl64(k2, 33); k2 *= c1; h2 ^= k2;
  }
  for (std::size_t i = std::min<std::size_t>(rest, 8); i > 0; --i)
    k1 ^= static_cast<std::uint64_t>(tail[i - 1]) << (8 * (i - 1));
  if (rest > 0) {
    k1 *= c1; k1 = rotl64(k1, 31); k1 *= c2; h1 ^= k1;
  }
  h1 ^= len;
  h2 ^= len;
  h1 += h2;
  h2 += h1;
  h1 = fmix64(h1);
  h2 = fmix64(h2);
  h1 += h2;
  h2 += h1;
  return {h1, h2};
}

// Maps letters to "X" or "x" and digits to "d", keeps other characters, and cuts a run of one
// shape to four: "Hello12345" becomes "Xxxxxdddd". Texts of 100 or more characters all share one
// shape.
std::string word_shape(std::string_view text) {
  const std::u32string chars = tvrl_base::decode_utf8(text);
  if (chars.size() >= 100) return "LONG";
  std::string out;
  char32_t last = 0;
  int seq = 0;
  // Needed so that a leading NUL character is not taken for a repeat of the initial value of last.
  bool first = true;
  for (char32_t c : chars) {
    char32_t shape = c;
    if (icu::is_alphabetic(c)) {
      const bool upper = (c >= U'A' && c <= U'Z') || (c >= 0xC0 && icu::is_uppercase(c));
      shape = upper ? U'X' : U'x';
    } else if ((c >= U'0' && c <= U'9') || (c >= 0xFF10 && c <= 0xFF19)) {
      shape = U'd';
    }
    if (!first && shape == last) {
      ++seq;
    } else {
      seq = 0;
    }
    first = false;
    last = shape;
    // seq is 0 for the first character of a run, so exactly four are written.
    if (seq < 4) tvrl_base::append_utf8(out, shape);
  }
  return out;
}

// Reads a 4-byte little-endian length, a JSON manifest of that length, and then the float arrays
// back to back in the order of the manifest's shapes. Any mismatch in size is returned as an
// error; no partly filled Tagger leaves this function.
tvrl_base::Result<Tagger, std::string> Tagger::parse(std::string_view bytes) {
  using tvrl_base::err;
  const std::string truncated = "tagger weights are truncated";
  const std::string shape_error = "tagger array shape";
  const auto* raw = reinterpret_cast<const unsigned char*>(bytes.data());
  if (bytes.size() < 4) return err(truncated);
  const std::uint64_t m = load_le32(raw);
  // Subtracting on the left, after the check for at least 4 bytes, keeps the comparison free of
  // wrap-around.
  if (bytes.size() - 4 < m) return err(truncated);
  std::optional<Manifest> manifest = parse_manifest(bytes.substr(4, m));
  if (!manifest) return err(std::string("tagger manifest"));

  std::vector<std::vector<float>> arrays;
  std::uint64_t offset = 4 + m;
  for (const auto& shape : manifest->shapes) {
    const auto count = element_count(shape);
    // offset never exceeds bytes.size(), so the subtraction cannot wrap, and dividing by 4 keeps
    // *count * 4 within range below.
    if (!count || *count > (bytes.size() - offset) / 4) return err(truncated);
    std::vector<float> values(*count);
    if (*count > 0) std::memcpy(values.data(), raw + offset, *count * 4);  // data() may be null when empty
    offset += *count * 4;
    arrays.push_back(std::move(values));
  }
  Arrays next(std::move(arrays), manifest->shapes);
  std::vector<float> values;
  std::vector<std::uint64_t> shape;

  Tagger t;
  // The order of the reads is the file format: kFeatures embedding tables, five pairs of maxout W
  // and b, five pairs of layer norm G and b, then the output W and b. Arrays beyond these are
  // ignored.
  for (std::size_t k = 0; k < kFeatures; ++k) {
    if (!next.next(values, shape)) return err(std::string("embed"));
    if (shape.empty()) return err(shape_error);
    // embed takes hash words modulo the row count, so an empty table would divide by zero.
    if (shape[0] == 0) return err(std::string("tagger table rows"));
    if (values.size() != shape[0] * kWidth) return err(shape_error);
    t.tables_.push_back(Table{std::move(values), shape[0]});
  }
  if (manifest->seeds.size() < kFeatures) return err(std::string("tagger manifest"));
  t.seeds_ = manifest->seeds;
  for (std::size_t l = 0; l < 5; ++l) {
    Maxout mo;
    if (!next.next(mo.W, shape)) return err(std::string("maxout W"));
    if (shape.size() < 3) return err(shape_error);
    mo.n_in = shape[2];
    // Layer 0 sees all of a token's embeddings side by side; the later layers see a window of
    // three rows.
    const std::size_t want_in = l == 0 ? kWidth * kFeatures : kWidth * 3;
    if (mo.n_in != want_in || mo.W.size() != kUnits * mo.n_in) return err(shape_error);
    if (!next.next(mo.b, shape)) return err(std::string("maxout b"));
    if (mo.b.size() != kUnits) return err(shape_error);
    t.maxouts_.push_back(std::move(mo));
  }
  for (std::size_t l = 0; l < 5; ++l) {
    Norm n;
    if (!next.next(n.G, shape)) return err(std::string("layernorm G"));
    if (n.G.size() != kWidth) return err(shape_error);
    if (!next.next(n.b, shape)) return err(std::string("layernorm b"));
    if (n.b.size() != kWidth) return err(shape_error);
    t.norms_.push_back(std::move(n));
  }
  if (!next.next(t.out_W_, shape)) return err(std::string("softmax W"));
  if (shape.empty()) return err(shape_error);
  t.classes_ = shape[0];
  if (t.out_W_.size() != t.classes_ * kWidth) return err(shape_error);
  if (!next.next(t.out_b_, shape)) return err(std::string("softmax b"));
  if (t.out_b_.size() != t.classes_) return err(shape_error);

  // The tiled copies have to exist before compute_pads, which already runs layers 1 to 3 with
  // them.
  for (const Maxout& mo : t.maxouts_) t.tiled_.push_back(tile_weights(mo.W, kUnits, mo.n_in));
  t.out_tiled_ = tile_weights(t.out_W_, t.classes_, kWidth);
  t.compute_pads();
  return t;
}

Tagger Tagger::load() {
  auto t = parse(data::spacy_tagger());
  if (!t.ok()) data::fatal(t.error());
  return std::move(t).value();
}

namespace {

// `count` rows of one layer's maxout and layer norm into out (count x kWidth).
// fill(r, x) writes inputs begin to n_in - 1 of row r as doubles; when begin
// is not 0, start(r, acc) writes row r's sums over the inputs before it.
template <typename Fill, typename Start>
void maxout_ln_rows(const Maxout& mo, const Norm& norm, const std::vector<double>& tiled,
                    std::size_t count, std::size_t begin, const Fill& fill, const Start& start,
                    float* out) {
  const std::size_t n_in = mo.n_in;
  // Holds only inputs from begin on, so fill must write its first value at x[0], not at x[begin].
  std::vector<double> x(kRowTile * (n_in - begin));
  std::vector<double> acc(kRowTile * kUnits);
  const SumArgs args{tiled.data(), kUnits / kTile, n_in,    begin, n_in,
                     x.data(),     n_in - begin,   acc.data(), kUnits, begin > 0};
  for (std::size_t r0 = 0; r0 < count; r0 += kRowTile) {
    // The last group may be smaller: 14 rows run as 6, 6 and 2.
    const std::size_t group = std::min(kRowTile, count - r0);
    for (std::size_t r = 0; r < group; ++r) {
      fill(r0 + r, x.data() + r * (n_in - begin));
      // sums will resume from acc for every output, so start has to set all kUnits values;
      // leftovers of the previous group would otherwise be added in.
      if (begin > 0) start(r0 + r, acc.data() + r * kUnits);
    }
    sums(args, group);
    float y[kRowTile][kWidth];
    for (std::size_t r = 0; r < group; ++r) {
      const double* a = acc.data() + r * kUnits;
      for (std::size_t u = 0; u < kWidth; ++u) {
        // The double sum is rounded to float before the bias is added. Each output is the largest
        // of its kPieces candidates.
        float best = static_cast<float>(a[u * kPieces]) + mo.b[u * kPieces];
        for (std::size_t p = 1; p < kPieces; ++p) {
          const float z = static_cast<float>(a[u * kPieces + p]) + mo.b[u * kPieces + p];
          if (z > best) best = z;
        }
        y[r][u] = best;
      }
    }
    // The rows' layer norm sums side by side; each row's order is unchanged.
    double sum[kRowTile] = {};
    for (std::size_t u = 0; u < kWidth; ++u) {
      for (std::size_t r = 0; r < group; ++r) sum[r] += static_cast<double>(y[r][u]);
    }
    double mean[kRowTile];
    for (std::size_t r = 0; r < group; ++r) mean[r] = sum[r] / static_cast<double>(kWidth);
    double sq[kRowTile] = {};
    for (std::size_t u = 0; u < kWidth; ++u) {
      for (std::size_t r = 0; r < group; ++r) {
        const double d = static_cast<double>(y[r][u]) - mean[r];
        sq[r] += d * d;
      }
    }
    for (std::size_t r = 0; r < group; ++r) {
      const double var = sq[r] / static_cast<double>(kWidth);
      // The small constant keeps the division finite when all outputs of a row are equal.
      const double inv = 1.0 / std::sqrt(var + 1e-8);
      float* o = out + (r0 + r) * kWidth;
      for (std::size_t u = 0; u < kWidth; ++u) {
        const float normed = static_cast<float>(inv * (static_cast<double>(y[r][u]) - mean[r]));
        o[u] = norm.b[u] + norm.G[u] * normed;
      }
    }
  }
}

// All n_in inputs of each row, no sums to start from.
template <typename Fill>
void maxout_ln_rows(const Maxout& mo, const Norm& norm, const std::vector<double>& tiled,
                    std::size_t count, const Fill& fill, float* out) {
  // Never called, because begin is 0 here.
  const auto none = [](std::size_t, double*) {};
  maxout_ln_rows(mo, norm, tiled, count, 0, fill, none, out);
}

// Window input of row r of a block from part `from` on: rows r - 1, r and
// r + 1 of p (`rows` rows of kWidth), zeros past either end.
void window_row(const float* p, std::size_t rows, std::size_t r, double* x,
                std::size_t from = 0) {
  // Part k is row r + k - 1. The tests are made on r + k so that nothing goes below zero in
  // unsigned arithmetic: with four rows, r = 0 and k = 0 gives zeros, and so does r = 3 with k =
  // 2.
  for (std::size_t k = from; k < 3; ++k, x += kWidth) {
    if (r + k == 0 || r + k > rows) {
      std::fill_n(x, kWidth, 0.0);
      continue;
    }
    const float* row = p + (r + k - 1) * kWidth;
    for (std::size_t j = 0; j < kWidth; ++j) x[j] = static_cast<double>(row[j]);
  }
}

}  // namespace

std::vector<float> Tagger::maxout_ln(const std::vector<float>& input, std::size_t rows,
                                     std::size_t layer) const {
  const std::size_t n_in = maxouts_[layer].n_in;
  std::vector<float> out(rows * kWidth);
  const auto fill = [&](std::size_t r, double* x) {
    for (std::size_t i = 0; i < n_in; ++i) x[i] = static_cast<double>(input[r * n_in + i]);
  };
  maxout_ln_rows(maxouts_[layer], norms_[layer], tiled_[layer], rows, fill, out.data());
  return out;
}

// Before block l, the 4 - l outer padding rows on each side (and their
// neighbours) hold the same values for every text: their block outputs are
// computed here once. pads_[l - 1] holds rows 0 to 3 of the left padding,
// then rows 0 to 3 of the right one.
void Tagger::compute_pads() {
  pads_.assign(3, std::vector<float>(8 * kWidth, 0.0f));
  for (std::size_t side = 0; side < 2; ++side) {
    std::vector<float> p(4 * kWidth, 0.0f);
    for (std::size_t l = 1; l <= 3; ++l) {
      const std::size_t count = 4 - l;
      // Each block lets the texts' influence reach one padding row further out. On the left, rows
      // 0 to 3 - l are still fixed; on the right, where row 0 touches the last token, rows l to 3
      // are.
      const std::size_t first = side == 0 ? 0 : l;
      float* o = pads_[l - 1].data() + (side * 4 + first) * kWidth;
      const auto fill = [&](std::size_t r, double* x) { window_row(p.data(), 4, first + r, x); };
      maxout_ln_rows(maxouts_[l], norms_[l], tiled_[l], count, fill, o);
      // The next block reads the updated rows, as in score_rows, while pads_ keeps the block's own
      // output without the row it is added to.
      for (std::size_t i = 0; i < count * kWidth; ++i) p[first * kWidth + i] += o[i];
    }
  }
}

// Lays out each token's features one after another, kWidth values each, which is the input row
// that layer 0 expects. A feature's vector is the sum of four rows of its table, chosen by the
// four 32-bit words of the hash; a row hit twice is added twice.
std::vector<float> Tagger::embed(const std::vector<FeatureKeys>& keys) const {
  std::vector<float> input(keys.size() * kWidth * kFeatures, 0.0f);
  for (std::size_t t = 0; t < keys.size(); ++t) {
    for (std::size_t k = 0; k < kFeatures; ++k) {
      unsigned char key[8];
      // The key is hashed as its eight bytes, lowest first, whatever the machine's order.
      for (int b = 0; b < 8; ++b) key[b] = static_cast<unsigned char>(keys[t][k] >> (8 * b));
      const auto h = murmurhash3_x64_128(
          std::string_view(reinterpret_cast<const char*>(key), 8), seeds_[k]);
      const std::uint32_t words[4] = {
          static_cast<std::uint32_t>(h[0]), static_cast<std::uint32_t>(h[0] >> 32),
          static_cast<std::uint32_t>(h[1]), static_cast<std::uint32_t>(h[1] >> 32)};
      const Table& table = tables_[k];
      float* v = input.data() + (t * kFeatures + k) * kWidth;
      for (std::uint32_t word : words) {
        const float* row = table.values.data() + (word % table.rows) * kWidth;
        for (std::size_t j = 0; j < kWidth; ++j) v[j] += row[j];
      }
    }
  }
  return input;
}

// Returns the scores row by row, classes_ values per token, and an empty vector for no keys. Each
// stage reads what the one before it wrote, so the stages cannot be reordered.
std::vector<float> Tagger::score_rows(const std::vector<FeatureKeys>& keys) const {
  const std::size_t n = keys.size();
  if (n == 0) return {};
  // The reduction depends on a token's keys alone: run it once per distinct keys.
  std::vector<FeatureKeys> distinct;
  std::vector<std::size_t> which(n);
  std::unordered_map<FeatureKeys, std::size_t, KeysHash> seen;
  for (std::size_t i = 0; i < n; ++i) {
    // For keys A, B, A, distinct becomes A, B and which becomes 0, 1, 0.
    const auto [at, added] = seen.try_emplace(keys[i], distinct.size());
    if (added) distinct.push_back(keys[i]);
    which[i] = at->second;
  }
  const std::vector<float> h = maxout_ln(embed(distinct), distinct.size(), 0);
  // Four padding rows on each side, one for each block, since a block looks one row to either
  // side.
  const std::size_t rows = n + 8;
  std::vector<float> p(rows * kWidth, 0.0f);
  for (std::size_t i = 0; i < n; ++i) {
    std::copy_n(h.data() + which[i] * kWidth, kWidth, p.data() + (i + 4) * kWidth);
  }
  // Block 1 sums over the first kWidth inputs for each reduction row and
  // for a zero row (index `zero`).
  const std::size_t zero = distinct.size();
  // The extra last row stays zero and stands for a padding row.
  std::vector<double> lead_x((zero + 1) * kWidth, 0.0);
  for (std::size_t j = 0; j < zero * kWidth; ++j) lead_x[j] = static_cast<double>(h[j]);
  std::vector<double> lead((zero + 1) * kUnits);
  const SumArgs lead_args{tiled_[1].data(), kUnits / kTile, maxouts_[1].n_in, 0,      kWidth,
                          lead_x.data(),    kWidth,         lead.data(),      kUnits, false};
  sums(lead_args, zero + 1);
  std::vector<float> o(rows * kWidth);
  for (std::size_t l = 1; l <= 4; ++l) {
    // The lo outer rows on each side see padding only: their outputs are fixed.
    const std::size_t lo = 4 - l;
    if (lo > 0) {
      const float* fixed = pads_[l - 1].data();
      std::copy_n(fixed, lo * kWidth, o.data());
      // The right half of pads_ starts at row 4 and its fixed rows at l, which matches row n + 4 +
      // l of the padded text.
      std::copy_n(fixed + (4 + l) * kWidth, lo * kWidth, o.data() + (n + 4 + l) * kWidth);
    }
    if (l == 1) {
      // The first third of a block 1 window is one reduction row: its sums
      // come from `lead`, the sums for it are formed once per distinct keys.
      const auto fill = [&](std::size_t r, double* x) {
        // Starts at part 1, because the sums for part 0 come from start; this matches the begin of
        // kWidth passed below.
        window_row(p.data(), rows, lo + r, x, 1);
      };
      const auto start = [&](std::size_t r, double* acc) {
        const std::size_t before = lo + r;  // row lo + r - 1 of p, plus one
        // Tokens occupy rows 4 to n + 3, so before runs from 5 to n + 4 for them. With lo at 3, r
        // = 0 looks at row 2, which is padding, and r = 2 at row 4, which is token 0. This works
        // in block 1 only, while p still holds the plain reduction rows.
        const std::size_t d = before >= 5 && before <= n + 4 ? which[before - 5] : zero;
        std::copy_n(lead.data() + d * kUnits, kUnits, acc);
      };
      maxout_ln_rows(maxouts_[l], norms_[l], tiled_[l], rows - 2 * lo, kWidth, fill, start,
                     o.data() + lo * kWidth);
    } else {
      const auto fill = [&](std::size_t r, double* x) { window_row(p.data(), rows, lo + r, x); };
      maxout_ln_rows(maxouts_[l], norms_[l], tiled_[l], rows - 2 * lo, fill,
                     o.data() + lo * kWidth);
    }
    // The block's output is added to its input. This has to wait until the whole block is done,
    // since the windows read neighbouring rows of p.
    float* to = p.data();
    const float* from = o.data();
    for (std::size_t i = 0; i < rows * kWidth; ++i) to[i] += from[i];
  }
  // Output layer: the encoding of token i is row i + 4 of p.
  const std::size_t tiles = out_tiled_.size() / (kTile * kWidth);
  std::vector<double> x(kRowTile * kWidth);
  std::vector<double> acc(kRowTile * tiles * kTile);
  std::vector<float> scores(n * classes_);
  for (std::size_t i0 = 0; i0 < n; i0 += kRowTile) {
    const std::size_t count = std::min(kRowTile, n - i0);
    const float* enc = p.data() + (i0 + 4) * kWidth;
    for (std::size_t j = 0; j < count * kWidth; ++j) x[j] = static_cast<double>(enc[j]);
    const SumArgs args{out_tiled_.data(), tiles,  kWidth,     0,           kWidth,
                       x.data(),          kWidth, acc.data(), tiles * kTile, false};
    sums(args, count);
    for (std::size_t r = 0; r < count; ++r) {
      for (std::size_t c = 0; c < classes_; ++c) {
        scores[(i0 + r) * classes_ + c] =
            out_b_[c] + static_cast<float>(acc[r * tiles * kTile + c]);
      }
    }
  }
  return scores;
}

std::vector<std::vector<float>> Tagger::scores_from_keys(
    const std::vector<FeatureKeys>& keys) const {
  const std::vector<float> flat = score_rows(keys);
  std::vector<std::vector<float>> out;
  for (std::size_t i = 0; i < keys.size(); ++i) {
    const auto row = flat.begin() + static_cast<std::ptrdiff_t>(i * classes_);
    out.emplace_back(row, row + static_cast<std::ptrdiff_t>(classes_));
  }
  return out;
}

namespace {

// The first of equal scores wins. A NaN never compares greater, so it is passed over; with no
// usable score the result is 0.
std::size_t first_max(const float* scores, std::size_t count) {
  std::size_t best = 0;
  float best_score = -std::numeric_limits<float>::infinity();
  for (std::size_t c = 0; c < count; ++c) {
    if (scores[c] > best_score) {
      best = c;
      best_score = scores[c];
    }
  }
  return best;
}

}  // namespace

std::size_t Tagger::argmax(const std::vector<float>& scores) {
  return first_max(scores.data(), scores.size());
}

std::vector<std::size_t> Tagger::tag_from_keys(const std::vector<FeatureKeys>& keys) const {
  const std::vector<float> flat = score_rows(keys);
  std::vector<std::size_t> out;
  for (std::size_t i = 0; i < keys.size(); ++i) {
    out.push_back(first_max(flat.data() + i * classes_, classes_));
  }
  return out;
}

// The position of a key decides which seed and table it uses, so the order here must match that of
// the weights. For "running" the prefix is "r" and the suffix "ing"; texts of up to three
// characters are their own suffix.
FeatureKeys features(const tokenizer::Token& token, const tokenizer::Tokenizer& tok) {
  const std::u32string chars = tvrl_base::decode_utf8(token.text);
  const std::string norm = token.norm ? *token.norm : tok.lexeme_norm(token.text);
  const std::string prefix = tvrl_base::encode_utf8(std::u32string_view(chars).substr(0, 1));
  const std::size_t from = chars.size() > 3 ? chars.size() - 3 : 0;
  const std::string suffix = tvrl_base::encode_utf8(std::u32string_view(chars).substr(from));
  // An empty text does not count as whitespace.
  bool all_space = !chars.empty();
  for (char32_t c : chars) all_space = all_space && py::is_space(c);
  return {tok.string_id(norm), tok.string_id(prefix), tok.string_id(suffix),
          tok.string_id(word_shape(token.text)), token.space ? 1u : 0u, all_space ? 1u : 0u};
}

namespace {

std::vector<FeatureKeys> token_keys(const std::vector<tokenizer::Token>& tokens) {
  std::vector<FeatureKeys> keys;
  // Without tokens the tokenizer is not requested at all.
  if (tokens.empty()) return keys;
  const tokenizer::Tokenizer& tok = tokenizer::get();
  keys.reserve(tokens.size());
  for (const auto& t : tokens) keys.push_back(features(t, tok));
  return keys;
}

}  // namespace

std::vector<std::vector<float>> Tagger::scores(const std::vector<tokenizer::Token>& tokens) const {
  return scores_from_keys(token_keys(tokens));
}

std::vector<std::size_t> Tagger::tag(const std::vector<tokenizer::Token>& tokens) const {
  return tag_from_keys(token_keys(tokens));
}

// The weights are parsed on the first call, and every caller shares that one Tagger; if parsing
// fails, the error is fatal.
const Tagger& get() {
  static const Tagger tagger = Tagger::load();
  return tagger;
}

}  // namespace tvrl_g2p::en::tagger
