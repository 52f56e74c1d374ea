// Part-of-speech tagger: hashed feature embeddings, a maxout reduction with
// layer norm, four residual window blocks and a linear output layer.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "tvrl_base/result.hpp"

namespace tvrl_g2p::en::tokenizer {
struct Token;
class Tokenizer;
}  // namespace tvrl_g2p::en::tokenizer

namespace tvrl_g2p::en::tagger {

inline constexpr std::size_t kWidth = 96;   // hidden and table row width
inline constexpr std::size_t kPieces = 3;   // maxout pieces
inline constexpr std::size_t kFeatures = 6;

// Keys of norm, prefix, suffix, shape, trailing space and all-white-space.
using FeatureKeys = std::array<std::uint64_t, kFeatures>;

struct Maxout {
  std::vector<float> W;  // output unit, piece, input
  std::vector<float> b;  // output unit, piece
  std::size_t n_in = 0;
};

struct Norm {
  std::vector<float> G;
  std::vector<float> b;
};

struct Table {
  std::vector<float> values;  // rows x kWidth
  std::uint64_t rows = 0;
};

// MurmurHash3, x64 variant with a 128-bit result: {first half, second half}.
std::array<std::uint64_t, 2> murmurhash3_x64_128(std::string_view bytes, std::uint32_t seed);

// "LONG" from 100 characters on; else letters become X/x, digits d, runs of
// an equal mapped character are cut after the fourth.
std::string word_shape(std::string_view text);

// The six feature keys of a token, with the tokenizer's norm and string ids.
FeatureKeys features(const tokenizer::Token& token, const tokenizer::Tokenizer& tok);

class Tagger {
 public:
  // From the embedded weights; a defect stops the process with its message.
  static Tagger load();
  // From given weight bytes; a defect gives its message.
  static tvrl_base::Result<Tagger, std::string> parse(std::string_view bytes);

  // One class index per token; uses the process-wide tokenizer.
  std::vector<std::size_t> tag(const std::vector<tokenizer::Token>& tokens) const;
  std::vector<std::vector<float>> scores(const std::vector<tokenizer::Token>& tokens) const;

  std::vector<std::vector<float>> scores_from_keys(const std::vector<FeatureKeys>& keys) const;
  std::vector<std::size_t> tag_from_keys(const std::vector<FeatureKeys>& keys) const;
  // Layer `layer`'s maxout and layer norm over `rows` rows of n_in floats.
  std::vector<float> maxout_ln(const std::vector<float>& input, std::size_t rows,
                               std::size_t layer) const;

  // Index of the first largest score, replacing only on a strictly larger
  // one from a -inf start: a row of NaN or -inf gives 0.
  static std::size_t argmax(const std::vector<float>& scores);

  std::size_t classes() const { return classes_; }

 private:
  Tagger() = default;
  std::vector<float> embed(const std::vector<FeatureKeys>& keys) const;
  void compute_pads();
  std::vector<float> score_rows(const std::vector<FeatureKeys>& keys) const;  // n x classes

  std::vector<Table> tables_;
  std::vector<std::uint32_t> seeds_;
  std::vector<Maxout> maxouts_;
  std::vector<std::vector<double>> tiled_;  // per maxout: W as doubles, tiled for the sums
  std::vector<Norm> norms_;
  std::vector<std::vector<float>> pads_;  // per block 1 to 3: outputs of fixed padding rows
  std::vector<float> out_W_;
  std::vector<float> out_b_;
  std::vector<double> out_tiled_;  // out_W_ as doubles, tiled like tiled_
  std::size_t classes_ = 0;
};

// The process-wide tagger, built on first use.
const Tagger& get();

}  // namespace tvrl_g2p::en::tagger
