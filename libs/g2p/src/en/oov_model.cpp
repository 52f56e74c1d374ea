/*
 * Loads an n-gram model over graphones, units that each pair one letter with phonemes, and uses it
 * to guess how a lower-case word sounds. Parsing unpacks the data into a trie with one level per
 * context length and checks the child ranges, because the lookups index from one level into the
 * next without further checks. A beam search then extends its hypotheses by one graphone per
 * letter, scoring each with smoothed probabilities from the trie. The best one gets its stress
 * marks normalised before it is returned. A single shared model is built on first use.
 */
#include "tvrl_g2p/en/oov_model.hpp"

#include <algorithm>
#include <bit>
#include <cmath>

#include "tvrl_base/utf8.hpp"
#include "tvrl_g2p/data.hpp"

namespace tvrl_g2p::en::oov {

namespace {

const std::string kTruncated = "OOV model is truncated";

// A forward cursor over borrowed bytes, which must outlive it. A read past the end returns false,
// and a failed multi-byte read may already have advanced, so callers stop at the first failure.
class Reader {
 public:
  explicit Reader(std::string_view b) : b_(b) {}
  bool bytes(std::size_t n, std::string_view& out) {
    // The position never exceeds the size, so this subtraction cannot wrap, whereas adding n to
    // the position could.
    if (b_.size() - pos_ < n) return false;
    out = b_.substr(pos_, n);
    pos_ += n;
    return true;
  }
  bool u8(std::uint8_t& v) {
    std::string_view s;
    if (!bytes(1, s)) return false;
    v = static_cast<std::uint8_t>(s[0]);
    return true;
  }
  template <class T>
  bool le(T& v) {
    std::string_view s;
    if (!bytes(sizeof(T), s)) return false;
    std::uint64_t x = 0;
    // Builds the value from the last byte down, so the data is little-endian on any host: bytes 34
    // 12 give 0x1234.
    for (std::size_t i = sizeof(T); i > 0; --i) x = (x << 8) | static_cast<std::uint8_t>(s[i - 1]);
    v = static_cast<T>(x);
    return true;
  }
  // Unsigned LEB128 that must fit in `max`.
  bool varint(std::uint64_t max, std::uint64_t& v) {
    v = 0;
    for (int shift = 0; shift < 64; shift += 7) {
      std::uint8_t byte = 0;
      if (!u8(byte)) return false;
      // Seven bits per byte, lowest first: AC 02 gives 0x2C + (2 << 7) = 44 + 256 = 300.
      v |= static_cast<std::uint64_t>(byte & 0x7F) << shift;
      if ((byte & 0x80) == 0) return v <= max;
    }
    // Reached after ten bytes that all ask for another one.
    return false;
  }

 private:
  std::string_view b_;
  std::size_t pos_ = 0;
};

// Index of id among ids[lo, hi), which are sorted.
std::optional<std::size_t> find_id(const std::vector<std::uint16_t>& ids, std::size_t lo,
                                   std::size_t hi, std::uint16_t id) {
  const auto begin = ids.begin() + static_cast<std::ptrdiff_t>(lo);
  const auto end = ids.begin() + static_cast<std::ptrdiff_t>(hi);
  const auto it = std::lower_bound(begin, end, id);
  if (it == end || *it != id) return std::nullopt;
  // Counted from the start of the vector, not from lo, so it indexes counts and child_start
  // directly.
  return static_cast<std::size_t>(it - ids.begin());
}

// Orders doubles totally (-NaN < -inf < ... < -0 < +0 < ... < +inf < +NaN).
std::int64_t total_key(double d) {
  const auto b = std::bit_cast<std::int64_t>(d);
  // For a negative number the mask is all ones but the sign bit, which reverses the order of
  // magnitudes; for others it is zero. Comparing integers keeps the sort's ordering valid even
  // with NaN.
  return b ^ static_cast<std::int64_t>(static_cast<std::uint64_t>(b >> 63) >> 1);
}

// Stability keeps equal scores in beam order, so results are reproducible.
void sort_best_first(std::vector<Hypothesis>& hyps) {
  std::stable_sort(hyps.begin(), hyps.end(), [](const Hypothesis& a, const Hypothesis& b) {
    return total_key(a.score) > total_key(b.score);
  });
}

}  // namespace

tvrl_base::Result<Model, std::string> Model::parse(std::string_view gz_bytes) {
  std::optional<std::string> bytes = data::inflate(gz_bytes);
  if (!bytes) return tvrl_base::err(std::string("embedded OOV model is valid gzip"));
  return parse_raw(*bytes);
}

// Reads the magic, the order and the graphone count, then the graphone records, then one level per
// order. Each level is a count followed by triples of id, occurrence count and number of children.
tvrl_base::Result<Model, std::string> Model::parse_raw(std::string_view bytes) {
  using tvrl_base::err;
  Reader r(bytes);
  std::string_view magic;
  if (!r.bytes(4, magic)) return err(kTruncated);
  if (magic != "VGR1") return err(std::string("OOV model magic"));
  Model m;
  std::uint32_t count = 0;
  if (!r.le(m.order) || !r.le(count)) return err(kTruncated);
  // The history holds order - 1 ids and beam drops the oldest at each step, so it must not be
  // empty.
  if (m.order < 2) return err(std::string("OOV model order"));
  // Ids have 16 bits and are shifted by two, so the largest possible one is 0xFFFE.
  if (count > 0xFFFF - 2) return err(std::string("OOV model graphone count"));

  // The first two ids belong to entries without phonemes; record k of the data gets id k + 2.
  m.graphones = {"", ""};
  for (std::uint32_t k = 0; k < count; ++k) {
    std::uint8_t letter = 0;
    std::uint8_t len = 0;
    std::string_view ph;
    if (!r.u8(letter) || !r.u8(len) || !r.bytes(len, ph)) return err(kTruncated);
    if (!tvrl_base::is_valid_utf8(ph)) return err(std::string("UTF-8 phonemes"));
    m.graphones.emplace_back(ph);
    // The mask keeps the index below 128.
    m.by_letter[letter & 0x7F].push_back(static_cast<std::uint16_t>(k + 2));
  }

  for (std::uint16_t l = 0; l < m.order; ++l) {
    Level level;
    std::uint64_t n = 0;
    if (!r.varint(0xFFFFFFFFu, n)) return err(kTruncated);
    // Every entry takes at least three bytes: a count beyond the data is a defect.
    if (n > bytes.size()) return err(kTruncated);
    level.ids.reserve(n);
    level.counts.reserve(n);
    level.child_start.reserve(n + 1);
    // Running totals with one more element than there are entries: the children of e are
    // [child_start[e], child_start[e + 1]) in the next level. Child counts 2, 0, 3 give 0, 2, 2,
    // 5.
    level.child_start.push_back(0);
    std::uint64_t children = 0;
    for (std::uint64_t e = 0; e < n; ++e) {
      std::uint64_t id = 0, c = 0, kids = 0;
      if (!r.varint(0xFFFF, id) || !r.varint(0xFFFFFFFFu, c) || !r.varint(0xFFFFFFFFu, kids)) {
        return err(kTruncated);
      }
      children += kids;
      // Checked before the narrowing below, which would otherwise cut the offset silently.
      if (children > 0xFFFFFFFFu) return err(std::string("OOV model trie"));
      level.ids.push_back(static_cast<std::uint16_t>(id));
      level.counts.push_back(static_cast<std::uint32_t>(c));
      level.child_start.push_back(static_cast<std::uint32_t>(children));
    }
    m.levels.push_back(std::move(level));
  }
  // The child ranges of each level must cover the next level exactly.
  for (std::size_t l = 0; l < m.levels.size(); ++l) {
    const std::uint32_t kids = m.levels[l].child_start.back();
    // The last level has no successor, so its entries must have no children.
    const std::size_t next = l + 1 < m.levels.size() ? m.levels[l + 1].ids.size() : 0;
    if (kids != next) return err(std::string("OOV model trie"));
  }
  // The last level gets no totals; contexts are shorter than the order and never reach it.
  for (std::size_t l = 0; l + 1 < m.levels.size(); ++l) {
    Level& level = m.levels[l];
    const Level& next = m.levels[l + 1];
    level.child_total.resize(level.ids.size());
    level.child_types.resize(level.ids.size());
    for (std::size_t e = 0; e < level.ids.size(); ++e) {
      std::uint32_t sum = 0;
      std::uint32_t types = 0;
      for (std::uint32_t c = level.child_start[e]; c < level.child_start[e + 1]; ++c) {
        sum += next.counts[c];  // wraps, as specified
        // Counts distinct continuations seen at least once, which interpolate uses as the weight
        // of the shorter context.
        types += next.counts[c] != 0 ? 1 : 0;
      }
      level.child_total[e] = sum;
      level.child_types[e] = types;
    }
  }
  for (std::uint32_t c : m.levels[0].counts) m.total += static_cast<double>(c);
  return m;
}

// Follows one id per level and searches just the children of the entry found before. An empty
// sequence, one longer than the trie is deep or a missing id gives no result.
std::optional<std::size_t> Model::node(const std::vector<Level>& levels,
                                       std::span<const std::uint16_t> ids) {
  if (ids.empty() || ids.size() > levels.size()) return std::nullopt;
  std::optional<std::size_t> at = find_id(levels[0].ids, 0, levels[0].ids.size(), ids[0]);
  for (std::size_t k = 1; k < ids.size() && at; ++k) {
    const Level& parent = levels[k - 1];
    at = find_id(levels[k].ids, parent.child_start[*at], parent.child_start[*at + 1], ids[k]);
  }
  return at;
}

namespace {

// The trie entries of a history's suffixes (last 1, 2, ... ids) that take
// part in the interpolation: up to the first that is absent or has no
// counted children. They do not depend on the predicted id.
struct Contexts {
  std::vector<std::size_t> index;  // entry in level k for context length k + 1
};

Contexts contexts(const Model& m, std::span<const std::uint16_t> history) {
  Contexts ctx;
  for (std::size_t i = 1; i < m.order && i <= history.size(); ++i) {
    const auto at = Model::node(m.levels, history.subspan(history.size() - i));
    // Stopping instead of skipping keeps index[k] in step with level k, and a nonzero total keeps
    // the divisor in interpolate above zero.
    if (!at || m.levels[i - 1].child_total[*at] == 0) break;
    ctx.index.push_back(*at);
  }
  return ctx;
}

// Witten-Bell smoothing: starts from the unigram share and refines it with each longer context.
// With p = 0.1, c = 8, t = 2 and a = 3 the result is (0.2 + 3) / 10 = 0.32; an unseen child gives
// 0.02, so it keeps a chance.
double interpolate(const Model& m, const Contexts& ctx, std::uint16_t w) {
  const Level& top = m.levels[0];
  const auto uni = find_id(top.ids, 0, top.ids.size(), w);
  double p = uni ? static_cast<double>(top.counts[*uni]) / m.total : 0.0;
  for (std::size_t k = 0; k < ctx.index.size(); ++k) {
    const Level& level = m.levels[k];
    const Level& next = m.levels[k + 1];
    const std::size_t at = ctx.index[k];
    const double c = static_cast<double>(level.child_total[at]);
    const double t = static_cast<double>(level.child_types[at]);
    const auto child = find_id(next.ids, level.child_start[at], level.child_start[at + 1], w);
    const double a = child ? static_cast<double>(next.counts[*child]) : 0.0;
    p = (t * p + a) / (c + t);
  }
  return p;
}

// Holds indices instead of copies, so histories and phonemes are built just for the candidates
// that survive.
struct Candidate {
  double score;
  std::size_t from;  // hypothesis in the current beam
  std::uint16_t id;
};

}  // namespace

// Does the context lookup for a single id; beam does it once per hypothesis and shares it among
// all graphones of the letter.
double Model::prob(std::span<const std::uint16_t> history, std::uint16_t w) const {
  return interpolate(*this, contexts(*this, history), w);
}

// Returns at most kBeam hypotheses, best first. The result is empty for an empty word, a character
// outside a to z, or a letter no graphone can continue.
std::vector<Hypothesis> Model::beam(std::string_view word) const {
  if (word.empty()) return {};
  for (char ch : word) {
    if (ch < 'a' || ch > 'z') return {};
  }
  std::vector<Hypothesis> hyps(1);
  // Filling the history with start ids gives the first letter a context of full length.
  hyps[0].history.assign(order - 1u, kStartId);
  std::vector<Candidate> candidates;
  for (char ch : word) {
    candidates.clear();
    const auto& ids = by_letter[static_cast<unsigned char>(ch)];
    for (std::size_t h = 0; h < hyps.size(); ++h) {
      const Contexts ctx = contexts(*this, hyps[h].history);
      for (std::uint16_t g : ids) {
        const double p = interpolate(*this, ctx, g);
        // Leaves out impossible graphones, whose logarithm would be minus infinity.
        if (p > 0) candidates.push_back({hyps[h].score + std::log(p), h, g});
      }
    }
    if (candidates.empty()) return {};
    // Highest first in a total order; ties keep candidate order.
    std::stable_sort(candidates.begin(), candidates.end(),
                     [](const Candidate& a, const Candidate& b) {
                       return total_key(a.score) > total_key(b.score);
                     });
    std::vector<Hypothesis> next;
    for (std::size_t k = 0; k < candidates.size() && k < kBeam; ++k) {
      const Candidate& c = candidates[k];
      const Hypothesis& from = hyps[c.from];
      Hypothesis n;
      // The window slides by one: the oldest id goes and the new one comes in, so the length stays
      // order - 1.
      n.history.assign(from.history.begin() + 1, from.history.end());
      n.history.push_back(c.id);
      n.score = c.score;
      n.phonemes = from.phonemes + graphones[c.id];
      next.push_back(std::move(n));
    }
    // Replaced after the loop, since the candidates refer to the old beam by index.
    hyps = std::move(next);
  }
  // Adds the chance that the word ends here. The floor limits the penalty to about -27.6, and the
  // new scores can change the ranking, hence the second sort.
  for (Hypothesis& h : hyps) h.score += std::log(std::fmax(prob(h.history, kEndId), 1e-12));
  sort_best_first(hyps);
  return hyps;
}

std::optional<std::string> Model::predict(std::string_view word) const {
  const std::vector<Hypothesis> hyps = beam(word);
  // With no result here, read_piece falls back to spelling.
  if (hyps.empty()) return std::nullopt;
  return fix_stress(hyps.front().phonemes);
}

const Model& model() {
  // Initialised once, on the first call, even with several threads. Embedded data that does not
  // parse is treated as fatal.
  static const Model m = [] {
    auto parsed = Model::parse(data::stored(data::Member::EnOovGraphones));
    if (!parsed.ok()) data::fatal(parsed.error());
    return std::move(parsed).value();
  }();
  return m;
}

// Leaves one primary stress: the first is kept and later ones become secondary; without any, the
// first secondary is promoted; without marks, one is set before a vowel. Text with neither marks
// nor listed vowels comes back unchanged.
std::string fix_stress(std::string_view phonemes) {
  constexpr std::string_view kPrimary = "ˈ";
  constexpr std::string_view kSecondary = "ˌ";
  const std::string s(phonemes);
  if (const auto first = s.find(kPrimary); first != std::string::npos) {
    // Each mark takes several bytes in UTF-8, so offsets advance by its size.
    std::string out = s.substr(0, first + kPrimary.size());
    std::string_view rest = std::string_view(s).substr(first + kPrimary.size());
    for (std::size_t at; (at = rest.find(kPrimary)) != std::string_view::npos;) {
      out.append(rest.substr(0, at));
      out.append(kSecondary);
      rest.remove_prefix(at + kPrimary.size());
    }
    out.append(rest);
    return out;
  }
  if (const auto second = s.find(kSecondary); second != std::string::npos) {
    return s.substr(0, second) + std::string(kPrimary) + s.substr(second + kSecondary.size());
  }
  const std::u32string chars = tvrl_base::decode_utf8(s);
  // The first pass leaves out ə, ɪ and ᵻ, so that a fuller vowel gets the stress: "kəmpjut"
  // becomes "kəmpjˈut". The second pass admits them for words with nothing else, as in "bɪt" to
  // "bˈɪt".
  for (std::u32string_view vowels : {std::u32string_view(U"AIOQWYaiuæɑɒɔɛɜʊʌ"),
                                     std::u32string_view(U"AIOQWYaiuæɑɒɔəɛɜɪʊʌᵻ")}) {
    for (std::size_t i = 0; i < chars.size(); ++i) {
      if (vowels.find(chars[i]) == std::u32string_view::npos) continue;
      return tvrl_base::encode_utf8(std::u32string_view(chars).substr(0, i)) + std::string(kPrimary) +
             tvrl_base::encode_utf8(std::u32string_view(chars).substr(i));
    }
  }
  return s;
}

}  // namespace tvrl_g2p::en::oov
