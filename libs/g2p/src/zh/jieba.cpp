/*
 * Splits Chinese text into words, with or without part-of-speech tags, by combining a frequency
 * dictionary with two hidden Markov models. Text is first cut into runs by character class; inside
 * a class run, dag lists the dictionary words that start at each character and route picks the
 * most probable chain of them. Characters that the route leaves as single-character words are
 * buffered and passed to a flush method, which lets a Viterbi decoder regroup the Han ones and
 * applies simple rules to letters and digits. The dictionary and both models are parsed before any
 * cutting and are only read afterwards.
 */
#include "tvrl_g2p/zh/jieba.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <map>
#include <nlohmann/json.hpp>

#include "tvrl_base/decimal.hpp"
#include "tvrl_base/unicode.hpp"
#include "tvrl_base/utf8.hpp"
#include "tvrl_g2p/data.hpp"
#include "tvrl_g2p/py.hpp"

#include "../strings.hpp"

namespace tvrl_g2p::zh::jieba {
namespace {

using nlohmann::json;
using tvrl_base::encode_utf8;

// Score of a tag transition that the model does not list. Any finite score beats it, yet Best
// still accepts it when nothing better is offered.
constexpr double kNegInf = -std::numeric_limits<double>::infinity();
// Indices into the tables and score arrays of FinalSeg. Their numeric order matters because Best
// gives a tie to the larger index, so S wins over E and M over B.
constexpr std::size_t kB = 0, kE = 1, kM = 2, kS = 3;

bool is_ascii_alnum(char32_t c) {
  return (c >= U'0' && c <= U'9') || (c >= U'a' && c <= U'z') || (c >= U'A' && c <= U'Z');
}
bool is_ascii_digit(char32_t c) { return c >= U'0' && c <= U'9'; }
bool is_ascii_letter(char32_t c) { return (c >= U'a' && c <= U'z') || (c >= U'A' && c <= U'Z'); }

// Accepts "%" and "-" on top of what in_pos_class accepts. The "%" has to stay in the run for the
// number rule in flush to see it; posseg instead emits both characters as separate "x" tokens.
bool in_cut_class(char32_t c) {
  return py::is_jieba_han(c) || is_ascii_alnum(c) ||
         std::u32string_view(U"+#&._%-").find(c) != std::u32string_view::npos;
}
bool in_pos_class(char32_t c) {
  return py::is_jieba_han(c) || is_ascii_alnum(c) ||
         std::u32string_view(U"+#&._").find(c) != std::u32string_view::npos;
}

// Frequency field: optional "+", then decimal digits; anything else is 0.
std::uint64_t parse_freq(std::string_view s) {
  return tvrl_base::decimal<std::uint64_t>(s, tvrl_base::Sign::Plus).value_or(0);
}

// First code point of a key, or 0 for an empty key.
char32_t first_char(const std::string& key) {
  if (key.empty()) return 0;
  std::size_t i = 0;
  return tvrl_base::next_code_point(key, i);
}

using Err = std::string;

Err type_error(const char* expected) { return Err("jieba_hmm.json: invalid type: expected ") + expected; }

// Returns a pointer into obj rather than a copy, so the result is valid only while the parsed
// document is alive. The record name serves the error text alone.
tvrl_base::Result<const json*, Err> member(const json& obj, const char* name, const char* record) {
  if (!obj.is_object()) return tvrl_base::err(type_error(record));
  auto it = obj.find(name);
  if (it == obj.end()) {
    return tvrl_base::err(Err("jieba_hmm.json: missing field `") + name + "` in " + record);
  }
  return &*it;
}

// Accepts integers as well as floating-point values. The type check comes first because
// get<double> throws on a non-number, while errors here travel as Result values.
tvrl_base::Result<double, Err> number(const json& v) {
  if (!v.is_number()) return tvrl_base::err(type_error("f64"));
  return v.get<double>();
}

// Only the first byte decides, so "B" and "Bx" both map to kB.
tvrl_base::Result<std::size_t, Err> bems(const std::string& key) {
  if (key.empty()) return tvrl_base::err(Err("non-empty key"));
  switch (key[0]) {
    case 'B': return kB;
    case 'E': return kE;
    case 'M': return kM;
    case 'S': return kS;
    default: return tvrl_base::err(Err("B/E/M/S"));
  }
}

tvrl_base::Result<std::unordered_map<char32_t, double>, Err> char_map(const json& obj) {
  if (!obj.is_object()) return tvrl_base::err(type_error("a map"));
  std::unordered_map<char32_t, double> out;
  out.reserve(obj.size());
  for (auto it = obj.begin(); it != obj.end(); ++it) {
    char32_t c = first_char(it.key());
    // A key holding U+0000 also yields 0, so the key itself is tested to tell that legal case from
    // an empty key.
    if (c == 0 && it.key().empty()) return tvrl_base::err(Err("non-empty key"));
    auto v = number(it.value());
    if (!v) return tvrl_base::err(v.error());
    out[c] = *v;
  }
  return out;
}

// The tables are filled with kMinProb before reading, so entries absent from the JSON stay
// improbable rather than becoming 0, which as a log probability would mean certainty. An unknown
// state letter or a non-number fails the whole parse.
tvrl_base::Result<FinalSeg, Err> parse_finalseg(const json& fs) {
  FinalSeg m;
  m.start.fill(kMinProb);
  for (auto& row : m.trans) row.fill(kMinProb);
  auto start = member(fs, "start", "struct FinalSegFile");
  if (!start) return tvrl_base::err(start.error());
  auto trans = member(fs, "trans", "struct FinalSegFile");
  if (!trans) return tvrl_base::err(trans.error());
  auto emit = member(fs, "emit", "struct FinalSegFile");
  if (!emit) return tvrl_base::err(emit.error());
  // Checked before the loops because key() throws on an iterator over anything but an object.
  if (!(*start)->is_object() || !(*trans)->is_object() || !(*emit)->is_object()) {
    return tvrl_base::err(type_error("a map"));
  }
  for (auto it = (*start)->begin(); it != (*start)->end(); ++it) {
    auto s = bems(it.key());
    if (!s) return tvrl_base::err(s.error());
    auto v = number(it.value());
    if (!v) return tvrl_base::err(v.error());
    m.start[*s] = *v;
  }
  for (auto it = (*trans)->begin(); it != (*trans)->end(); ++it) {
    auto from = bems(it.key());
    if (!from) return tvrl_base::err(from.error());
    if (!it.value().is_object()) return tvrl_base::err(type_error("a map"));
    for (auto jt = it.value().begin(); jt != it.value().end(); ++jt) {
      auto to = bems(jt.key());
      if (!to) return tvrl_base::err(to.error());
      auto v = number(jt.value());
      if (!v) return tvrl_base::err(v.error());
      m.trans[*from][*to] = *v;
    }
  }
  for (auto it = (*emit)->begin(); it != (*emit)->end(); ++it) {
    auto s = bems(it.key());
    if (!s) return tvrl_base::err(s.error());
    auto map = char_map(it.value());
    if (!map) return tvrl_base::err(map.error());
    m.emit[*s] = std::move(*map);
  }
  return m;
}

// Splits at the first comma: "B,n" gives letter B and tag "n". Only the first code point before
// the comma is kept.
tvrl_base::Result<PosHmm::State, Err> parse_state(const std::string& key) {
  auto comma = key.find(',');
  if (comma == std::string::npos) return tvrl_base::err(Err("state key"));
  if (comma == 0) return tvrl_base::err(Err("non-empty key"));
  return PosHmm::State{first_char(key.substr(0, comma)), key.substr(comma + 1)};
}

// This order fixes the state numbers, and Best settles equal scores by the larger number. Changing
// it can therefore change the tags chosen on a tie.
bool state_less(const PosHmm::State& a, const PosHmm::State& b) {
  if (a.letter != b.letter) return a.letter < b.letter;
  return a.tag < b.tag;
}

// States are numbered from the keys of trans alone, so that table is walked first. A state without
// outgoing transitions still needs an empty object there; if start, emit or char_states names a
// state that has no key in trans, the parse fails.
tvrl_base::Result<PosHmm, Err> parse_posseg(const json& ps) {
  const char* rec = "struct PosFile";
  auto start = member(ps, "start", rec);
  if (!start) return tvrl_base::err(start.error());
  auto trans = member(ps, "trans", rec);
  if (!trans) return tvrl_base::err(trans.error());
  auto emit = member(ps, "emit", rec);
  if (!emit) return tvrl_base::err(emit.error());
  auto cs = member(ps, "char_states", rec);
  if (!cs) return tvrl_base::err(cs.error());
  for (const json* j : {*start, *trans, *emit, *cs}) {
    if (!j->is_object()) return tvrl_base::err(type_error("a map"));
  }

  PosHmm m;
  std::map<std::string, std::uint32_t> index;  // state name -> index
  {
    std::vector<std::pair<PosHmm::State, std::string>> named;
    for (auto it = (*trans)->begin(); it != (*trans)->end(); ++it) {
      auto st = parse_state(it.key());
      if (!st) return tvrl_base::err(st.error());
      named.emplace_back(std::move(*st), it.key());
    }
    std::stable_sort(named.begin(), named.end(),
                     [](const auto& a, const auto& b) { return state_less(a.first, b.first); });
    for (auto& [st, name] : named) {
      index[name] = static_cast<std::uint32_t>(m.states.size());
      m.states.push_back(st);
    }
  }
  const std::size_t n = m.states.size();
  // Parsing the name first separates two errors: a malformed name, and a well-formed one that has
  // no number.
  auto lookup = [&](const std::string& name) -> tvrl_base::Result<std::uint32_t, Err> {
    auto st = parse_state(name);
    if (!st) return tvrl_base::err(st.error());
    auto it = index.find(name);
    if (it == index.end()) return tvrl_base::err(Err("no entry found for key"));
    return it->second;
  };

  m.start.assign(n, kMinProb);
  for (auto it = (*start)->begin(); it != (*start)->end(); ++it) {
    auto i = lookup(it.key());
    if (!i) return tvrl_base::err(i.error());
    auto v = number(it.value());
    if (!v) return tvrl_base::err(v.error());
    m.start[*i] = *v;
  }
  // A flat n by n table, with the row as source and the column as target: with n = 3, the step
  // from state 1 to state 2 sits at 1 * 3 + 2 = 5. Unlisted steps get negative infinity, whereas
  // unlisted start scores get kMinProb.
  m.trans.assign(n * n, kNegInf);
  m.successors.assign(n, {});
  for (auto it = (*trans)->begin(); it != (*trans)->end(); ++it) {
    auto from = lookup(it.key());
    if (!from) return tvrl_base::err(from.error());
    if (!it.value().is_object()) return tvrl_base::err(type_error("a map"));
    for (auto jt = it.value().begin(); jt != it.value().end(); ++jt) {
      auto to = lookup(jt.key());
      if (!to) return tvrl_base::err(to.error());
      auto v = number(jt.value());
      if (!v) return tvrl_base::err(v.error());
      m.trans[*from * n + *to] = *v;
      // Kept in step with trans so that the decoder can find the reachable states without scanning
      // a whole row.
      m.successors[*from].push_back(*to);
    }
  }
  m.emit.assign(n, {});
  for (auto it = (*emit)->begin(); it != (*emit)->end(); ++it) {
    auto i = lookup(it.key());
    if (!i) return tvrl_base::err(i.error());
    auto map = char_map(it.value());
    if (!map) return tvrl_base::err(map.error());
    m.emit[*i] = std::move(*map);
  }
  m.char_states.reserve((*cs)->size());
  for (auto it = (*cs)->begin(); it != (*cs)->end(); ++it) {
    if (it.key().empty()) return tvrl_base::err(Err("non-empty key"));
    if (!it.value().is_array()) return tvrl_base::err(type_error("a sequence"));
    std::vector<std::uint32_t> list;
    for (const auto& name : it.value()) {
      if (!name.is_string()) return tvrl_base::err(type_error("a string"));
      auto i = lookup(name.get<std::string>());
      if (!i) return tvrl_base::err(i.error());
      list.push_back(*i);
    }
    // Only the first code point of the key counts, so a later key with the same first character
    // replaces the earlier list.
    m.char_states[first_char(it.key())] = std::move(list);
  }
  // Candidate list for characters that have no entry in char_states.
  m.all_states.resize(n);
  for (std::size_t i = 0; i < n; ++i) m.all_states[i] = static_cast<std::uint32_t>(i);
  return m;
}

// For conditions the algorithms rely on, such as a non-empty graph entry. Bad model data is
// reported through Result instead.
[[noreturn]] void die(const char* msg) { data::fatal(msg); }

// The highest of the scores offered; a tie goes to the larger key.
template <class Key>
struct Best {
  double score = 0;
  Key key = 0;
  // Lets the first offer in whatever its score is. Log probabilities are normally negative and
  // would lose against the initial 0.
  bool any = false;

  void offer(double s, Key k) {
    if (!any || s > score || (s == score && k > key)) {
      score = s;
      key = k;
      any = true;
    }
  }
};

// Walks the best route over run. Words of one character gather in a buffer
// that flush takes before each longer word (given to word) and at the end.
template <class Flush, class Word>
void walk_route(const Jieba& jieba, std::u32string_view run, Flush flush, Word word) {
  const auto r = jieba.route(run, jieba.dag(run));
  std::u32string buf;
  std::size_t idx = 0;
  while (idx < run.size()) {
    // The route stores the inclusive index of a word's last character. If r[0].second is 2, then y
    // is 3: characters 0 to 2 form the word and the walk resumes at 3.
    std::size_t y = r[idx].second + 1;
    if (y == idx + 1) {
      buf.push_back(run[idx]);
    } else {
      // The buffered characters stand before this word in the text, so they must go out first.
      // flush has to leave buf empty, because the same buffer goes on collecting and old
      // characters would otherwise be emitted twice.
      flush(buf);
      word(run.substr(idx, y - idx));
    }
    idx = y;
  }
  flush(buf);
}

}  // namespace

// Finds the best-scoring B/E/M/S labelling of o and cuts after each E and S. Scores are log
// probabilities, so they are added. For four characters labelled B M E S the result is one word of
// three characters and one of a single character.
std::vector<std::u32string> FinalSeg::viterbi(std::u32string_view o) const {
  // The two states that may precede each state, indexed by B, E, M, S. A word can begin only after
  // E or S, and M or E can follow only B or M, so an impossible sequence is never scored.
  static constexpr std::array<std::array<std::size_t, 2>, 4> kPrev = {
      {{kE, kS}, {kB, kM}, {kM, kB}, {kS, kE}}};
  const std::size_t T = o.size();
  std::vector<std::u32string> words;
  if (T == 0) return words;
  auto em = [&](std::size_t y, char32_t ch) {
    auto it = emit[y].find(ch);
    return it == emit[y].end() ? kMinProb : it->second;
  };
  std::array<double, 4> v{};
  std::vector<std::array<std::uint8_t, 4>> back(T);
  for (std::size_t y = 0; y < 4; ++y) v[y] = start[y] + em(y, o[0]);
  for (std::size_t t = 1; t < T; ++t) {
    std::array<double, 4> next{};
    for (std::size_t y = 0; y < 4; ++y) {
      Best<std::size_t> best;
      for (std::size_t p : kPrev[y]) best.offer((v[p] + trans[p][y]) + em(y, o[t]), p);
      next[y] = best.score;
      back[t][y] = static_cast<std::uint8_t>(best.key);
    }
    v = next;
  }
  std::vector<std::size_t> path(T);
  // The last character must close a word, so only E and S compete here, even if B or M scored
  // higher. A tie goes to S, in line with Best.
  path[T - 1] = v[kS] >= v[kE] ? kS : kE;
  // back[t] holds the best predecessor at t - 1, so the path is recovered from the end.
  for (std::size_t t = T - 1; t > 0; --t) path[t - 1] = back[t][path[t]];

  std::size_t begin = 0, next = 0;
  for (std::size_t i = 0; i < T; ++i) {
    if (path[i] == kB) {
      begin = i;
    } else if (path[i] == kE) {
      words.emplace_back(o.substr(begin, i + 1 - begin));
      next = i + 1;
    } else if (path[i] == kS) {
      words.emplace_back(o.substr(i, 1));
      next = i + 1;
    }
  }
  if (next < T) words.emplace_back(o.substr(next));
  return words;
}

// Same idea as FinalSeg::viterbi, but a state is a position letter plus a tag, so words and tags
// are decided together. Each step considers only states that the character allows and the previous
// step can reach, which keeps the work far below n squared per character when the lists are short.
std::vector<std::pair<std::string, std::string>> PosHmm::viterbi(std::u32string_view o) const {
  std::vector<std::pair<std::string, std::string>> out;
  const std::size_t T = o.size();
  const std::size_t n = size();
  if (T == 0 || n == 0) return out;
  auto em = [&](std::uint32_t y, char32_t ch) {
    auto it = emit[y].find(ch);
    return it == emit[y].end() ? kMinProb : it->second;
  };
  auto candidates = [&](char32_t ch) -> const std::vector<std::uint32_t>& {
    auto it = char_states.find(ch);
    return it == char_states.end() ? all_states : it->second;
  };

  // Both arrays are reused between steps, so prev_v holds current scores only for the states in
  // prev_list; other slots may be stale.
  std::vector<double> prev_v(n, 0.0), cur_v(n, 0.0);
  std::vector<std::uint32_t> back(T * n, 0);
  std::vector<std::uint32_t> prev_list, cur_list;
  std::vector<char> flag(n, 0), reach(n, 0);

  for (std::uint32_t y : candidates(o[0])) {
    // A state listed twice for the character must enter prev_list once.
    if (flag[y]) continue;
    flag[y] = 1;
    prev_v[y] = start[y] + em(y, o[0]);
    prev_list.push_back(y);
  }
  std::vector<std::uint32_t> ps;
  for (std::size_t t = 1; t < T; ++t) {
    ps.clear();
    // States without successors are dead ends once another character follows, so they are dropped
    // as predecessors.
    for (std::uint32_t p : prev_list) {
      if (!successors[p].empty()) ps.push_back(p);
    }
    if (ps.empty()) die("prev states");
    // Marks the union of all successors of the kept states; it is cleared at every step because
    // reachability depends on the previous character.
    std::fill(reach.begin(), reach.end(), 0);
    for (std::uint32_t p : ps) {
      for (std::uint32_t s : successors[p]) reach[s] = 1;
    }
    std::fill(flag.begin(), flag.end(), 0);
    cur_list.clear();
    for (std::uint32_t y : candidates(o[t])) {
      if (reach[y] && !flag[y]) {
        flag[y] = 1;
        cur_list.push_back(y);
      }
    }
    // The character's own states and the reachable ones do not overlap, so the model's transitions
    // win and the character's list is ignored for this step.
    if (cur_list.empty()) {
      for (std::uint32_t y = 0; y < n; ++y) {
        if (reach[y]) cur_list.push_back(y);
      }
      if (cur_list.empty()) cur_list = all_states;
    }
    for (std::uint32_t y : cur_list) {
      const double e = em(y, o[t]);
      Best<std::uint32_t> best;
      // Every kept predecessor is offered, including those with no listed transition to y; these
      // score negative infinity and win only if all the others do too.
      for (std::uint32_t p : ps) best.offer(e + (prev_v[p] + trans[p * n + y]), p);
      cur_v[y] = best.score;
      back[t * n + y] = best.key;
    }
    std::swap(prev_v, cur_v);
    std::swap(prev_list, cur_list);
  }
  if (prev_list.empty()) die("states");
  Best<std::uint32_t> last;
  for (std::uint32_t y : prev_list) last.offer(prev_v[y], y);
  std::vector<std::uint32_t> path(T);
  path[T - 1] = last.key;
  for (std::size_t t = T - 1; t > 0; --t) path[t - 1] = back[t * n + path[t]];

  std::size_t begin = 0, next = 0;
  for (std::size_t i = 0; i < T; ++i) {
    // The tag of a finished word comes from its E or S state; the tag on B is not used.
    const State& st = states[path[i]];
    if (st.letter == U'B') {
      begin = i;
    } else if (st.letter == U'E') {
      out.emplace_back(encode_utf8(o.substr(begin, i + 1 - begin)), st.tag);
      next = i + 1;
    } else if (st.letter == U'S') {
      out.emplace_back(encode_utf8(o.substr(i, 1)), st.tag);
      next = i + 1;
    }
  }
  // Unlike FinalSeg, the last state may be B or M, which leaves an unclosed word. With a path of S
  // B M, next is 1, so the last two characters form one word tagged by the B state.
  if (next < T) out.emplace_back(encode_utf8(o.substr(next)), states[path[next]].tag);
  return out;
}

// Reads one "word frequency tag" entry per line, then the HMM JSON. A missing frequency becomes 0
// and a missing tag "x". A repeated word keeps its last frequency and tag, though total still adds
// every line. Broken JSON yields an error, while odd dictionary lines do not.
tvrl_base::Result<Jieba, std::string> Jieba::parse(std::string_view dict_text, std::string_view hmm_json) {
  Jieba j;
  j.word_freq_.reserve(360000);
  j.word_tags_.reserve(360000);
  std::uint64_t total = 0;
  std::size_t pos = 0;
  while (pos < dict_text.size()) {
    const std::string_view line = tvrl_base::trim_utf8(strings::next_line(dict_text, pos));
    if (line.empty()) continue;
    const std::vector<std::string_view> fields = strings::split(line, ' ');
    std::uint64_t freq = fields.size() > 1 ? parse_freq(fields[1]) : 0;
    std::string tag = fields.size() > 2 ? std::string(fields[2]) : std::string("x");
    std::string word(fields[0]);
    j.word_freq_[word] = freq;
    j.word_tags_[word] = std::move(tag);
    total += freq;
  }
  // has_prefix runs a binary search over this list, so it must be sorted and must hold every key
  // of word_freq_.
  j.sorted_words_.reserve(j.word_freq_.size());
  for (const auto& kv : j.word_freq_) j.sorted_words_.push_back(kv.first);
  std::sort(j.sorted_words_.begin(), j.sorted_words_.end());

  // The last argument turns exceptions off; a syntax error then shows up as a discarded value.
  json doc = json::parse(hmm_json.begin(), hmm_json.end(), nullptr, false);
  if (doc.is_discarded()) return tvrl_base::err(Err("jieba_hmm.json: invalid JSON"));
  if (!doc.is_object()) {
    return tvrl_base::err(type_error("struct HmmFile"));
  }
  auto fs = member(doc, "finalseg", "struct HmmFile");
  if (!fs) return tvrl_base::err(fs.error());
  auto ps = member(doc, "posseg", "struct HmmFile");
  if (!ps) return tvrl_base::err(ps.error());
  auto finalseg = parse_finalseg(**fs);
  if (!finalseg) return tvrl_base::err(finalseg.error());
  j.finalseg_ = std::move(*finalseg);
  auto pos_hmm = parse_posseg(**ps);
  if (!pos_hmm) return tvrl_base::err(pos_hmm.error());
  j.pos_hmm_ = std::move(*pos_hmm);
  j.log_total_ = std::log(static_cast<double>(total));
  return j;
}

Jieba Jieba::load() {
  const std::string dict = data::gunzip(data::stored(data::Member::JiebaDict));
  const std::string hmm = data::gunzip(data::stored(data::Member::JiebaHmm));
  auto j = parse(dict, hmm);
  if (!j) data::fatal(j.error());
  return std::move(*j);
}

// The dictionary is loaded on the first call, which is therefore slow. Initialisation of a local
// static is thread-safe, and callers share the one const instance.
const Jieba& get() {
  static const Jieba instance = Jieba::load();
  return instance;
}

std::uint64_t Jieba::freq(std::string_view word) const {
  auto it = word_freq_.find(word);
  return it == word_freq_.end() ? 0 : it->second;
}

std::string Jieba::tag_of(std::string_view word) const {
  auto it = word_tags_.find(word);
  return it == word_tags_.end() ? std::string("x") : it->second;
}

// Words starting with frag sort at or after frag itself and stand together, so testing the first
// word not less than frag is enough.
bool Jieba::has_prefix(std::string_view frag) const {
  auto it = std::lower_bound(sorted_words_.begin(), sorted_words_.end(), frag,
                             [](const std::string& a, std::string_view b) { return a < b; });
  return it != sorted_words_.end() && std::string_view(*it).starts_with(frag);
}

// For each start k, collects the inclusive end index of every dictionary word beginning there, in
// ascending order. The fragment grows by one character as long as some word starts with it.
std::vector<std::vector<std::size_t>> Jieba::dag(std::u32string_view c) const {
  const std::size_t n = c.size();
  std::vector<std::vector<std::size_t>> graph(n);
  std::string frag;
  for (std::size_t k = 0; k < n; ++k) {
    frag.clear();
    tvrl_base::append_utf8(frag, c[k]);
    std::size_t i = k;
    while (has_prefix(frag)) {
      // A fragment that is only a prefix, or a word of frequency 0, adds no edge, but the search
      // goes on because a longer word may follow.
      if (freq(frag) > 0) graph[k].push_back(i);
      ++i;
      if (i == n) break;
      tvrl_base::append_utf8(frag, c[i]);
    }
    // Gives each character at least itself as an edge, which route requires.
    if (graph[k].empty()) graph[k].push_back(k);
  }
  return graph;
}

// Works from the end so that the best score of the remaining text is known before each start is
// decided. Entry idx holds that score and the inclusive end of the word to take at idx.
std::vector<std::pair<double, std::size_t>> Jieba::route(
    std::u32string_view c, const std::vector<std::vector<std::size_t>>& graph) const {
  const std::size_t n = c.size();
  // The extra entry at n scores 0 for the empty remainder, so r[x + 1] is valid for a word that
  // reaches the end.
  std::vector<std::pair<double, std::size_t>> r(n + 1, {0.0, 0});
  std::string word;
  for (std::size_t idx = n; idx-- > 0;) {
    if (graph[idx].empty()) die("non-empty DAG entry");
    Best<std::size_t> best;
    word.clear();
    std::size_t built = idx;  // characters c[idx..built) are in `word`
    // The word is extended rather than rebuilt for each end, which is correct only because dag
    // lists the ends in ascending order.
    for (std::size_t x : graph[idx]) {
      while (built <= x) tvrl_base::append_utf8(word, c[built++]);
      auto it = word_freq_.find(std::string_view(word));
      // Absent words and words of frequency 0 count as frequency 1, whose logarithm is 0; this
      // avoids log(0).
      double w = it == word_freq_.end()
                     ? 0.0
                     : std::log(static_cast<double>(std::max<std::uint64_t>(it->second, 1)));
      // With a total of 1000, a word of frequency 100 adds 4.605 - 6.908 = -2.303 and an absent
      // one -6.908. Each extra word costs log_total_, so longer words tend to win; an exact tie
      // goes to the longer one.
      best.offer((w - log_total_) + r[x + 1].first, x);
    }
    r[idx] = {best.score, best.key};
  }
  return r;
}

// Handles the single characters gathered between two longer words. One character goes out as it
// is; otherwise the Han parts go to the HMM, which can find words the dictionary lacks.
void Jieba::flush(std::u32string& buf, std::vector<std::string>& out) const {
  if (buf.empty()) return;
  if (buf.size() == 1) {
    out.push_back(encode_utf8(buf));
  } else if (std::string whole = encode_utf8(buf); freq(whole) > 0) {
    // The dictionary knows the whole buffer, yet the route scored the split higher, so that choice
    // stands and the HMM is not asked.
    for (char32_t ch : buf) out.push_back(encode_utf8(ch));
  } else {
    for (const auto& [run, han] : runs(buf, py::is_jieba_han)) {
      if (han) {
        for (const auto& w : finalseg_.viterbi(run)) out.push_back(encode_utf8(w));
        continue;
      }
      // Number-word rule: letters and digits, then ".digits", then "%".
      std::size_t i = 0, gap = 0;
      const std::size_t m = run.size();
      while (i < m) {
        if (!is_ascii_alnum(run[i])) {
          ++i;
          continue;
        }
        if (gap < i) out.push_back(encode_utf8(run.substr(gap, i - gap)));
        std::size_t j = i;
        while (j < m && is_ascii_alnum(run[j])) ++j;
        // The dot joins only if a digit follows. "3.14%" becomes one token, while "1.2.3" becomes
        // "1.2", "." and "3", since only one fraction is taken.
        if (j + 1 < m && run[j] == U'.' && is_ascii_digit(run[j + 1])) {
          ++j;
          while (j < m && is_ascii_digit(run[j])) ++j;
        }
        if (j < m && run[j] == U'%') ++j;
        out.push_back(encode_utf8(run.substr(i, j - i)));
        i = j;
        gap = j;
      }
      // Symbols after the last number or word leave as one token.
      if (gap < m) out.push_back(encode_utf8(run.substr(gap)));
    }
  }
  buf.clear();
}

void Jieba::cut_class_run(std::u32string_view run, std::vector<std::string>& out) const {
  walk_route(
      *this, run, [&](std::u32string& buf) { flush(buf, out); },
      [&](std::u32string_view word) { out.push_back(encode_utf8(word)); });
}

// Runs in the cut class go through the dictionary route. Elsewhere each whitespace character is
// its own token and the characters between are kept together, so "!? " gives "!?" and " ". Nothing
// is dropped: the tokens joined give back the decoded text.
std::vector<std::string> Jieba::cut(std::string_view text) const {
  std::vector<std::string> out;
  const std::u32string chars = tvrl_base::decode_utf8(text);
  for (const auto& [run, cls] : runs(chars, in_cut_class)) {
    if (cls) {
      cut_class_run(run, out);
    } else {
      std::u32string pending;
      for (std::size_t k = 0; k < run.size(); ++k) {
        const char32_t ch = run[k];
        const bool crlf = ch == U'\r' && k + 1 < run.size() && run[k + 1] == U'\n';
        if (crlf || py::is_space(ch)) {
          if (!pending.empty()) out.push_back(encode_utf8(pending));
          pending.clear();
          out.push_back(crlf ? std::string("\r\n") : encode_utf8(ch));
          if (crlf) ++k;
        } else {
          pending.push_back(ch);
        }
      }
      if (!pending.empty()) out.push_back(encode_utf8(pending));
    }
  }
  return out;
}

// Puts the dictionary words of two and then three characters found inside a word before the word
// itself. A four-character word is probed with three pairs and two triples; a two-character word
// yields only itself, since parts must be shorter than the whole.
std::vector<std::string> Jieba::cut_for_search(std::string_view text) const {
  std::vector<std::string> out;
  for (auto& w : cut(text)) {
    const std::u32string c = tvrl_base::decode_utf8(w);
    const std::size_t n = c.size();
    for (std::size_t len : {std::size_t{2}, std::size_t{3}}) {
      if (n <= len) continue;
      for (std::size_t i = 0; i + len <= n; ++i) {
        std::string sub = encode_utf8(std::u32string_view(c).substr(i, len));
        if (freq(sub) > 0) out.push_back(std::move(sub));
      }
    }
    out.push_back(std::move(w));
  }
  return out;
}

// The tagged counterpart of flush, with its own rule for non-Han text: digits and dots in any mix
// are "m", a letter followed by letters or digits is "eng", and the rest is "x". So "a1+2.5" gives
// "a1" eng, "+" x and "2.5" m.
void Jieba::pos_flush(std::u32string& buf, Tagged& out) const {
  if (buf.empty()) return;
  auto single = [&](char32_t ch) {
    std::string s = encode_utf8(ch);
    std::string tag = tag_of(s);
    out.emplace_back(std::move(s), std::move(tag));
  };
  if (buf.size() == 1) {
    single(buf[0]);
  } else if (freq(encode_utf8(buf)) > 0) {
    for (char32_t ch : buf) single(ch);
  } else {
    for (const auto& [run, han] : runs(buf, py::is_jieba_han)) {
      if (han) {
        for (auto& p : pos_hmm_.viterbi(run)) out.push_back(std::move(p));
        continue;
      }
      std::size_t i = 0, gap = 0;
      const std::size_t m = run.size();
      // Sends out the symbols skipped since the last token; it does not move gap, which the loop
      // sets after each token.
      auto emit_gap = [&](std::size_t upto) {
        if (gap < upto) out.emplace_back(encode_utf8(run.substr(gap, upto - gap)), "x");
      };
      while (i < m) {
        std::size_t j = i;
        const char* tag = nullptr;
        if (run[i] == U'.' || is_ascii_digit(run[i])) {
          while (j < m && (run[j] == U'.' || is_ascii_digit(run[j]))) ++j;
          tag = "m";
        } else if (is_ascii_letter(run[i])) {
          while (j < m && is_ascii_alnum(run[j])) ++j;
          tag = "eng";
        } else {
          ++i;
          continue;
        }
        emit_gap(i);
        out.emplace_back(encode_utf8(run.substr(i, j - i)), tag);
        i = j;
        gap = j;
      }
      emit_gap(m);
    }
  }
  buf.clear();
}

void Jieba::pos_class_run(std::u32string_view run, Tagged& out) const {
  walk_route(
      *this, run, [&](std::u32string& buf) { pos_flush(buf, out); },
      [&](std::u32string_view word) {
        std::string w = encode_utf8(word);
        std::string tag = tag_of(w);
        out.emplace_back(std::move(w), std::move(tag));
      });
}

// Outside the class runs every character becomes its own "x" token, where cut would group
// punctuation. Only "\r\n" stays together.
Tagged Jieba::posseg(std::string_view text) const {
  Tagged out;
  const std::u32string chars = tvrl_base::decode_utf8(text);
  for (const auto& [run, cls] : runs(chars, in_pos_class)) {
    if (cls) {
      pos_class_run(run, out);
    } else {
      for (std::size_t k = 0; k < run.size(); ++k) {
        if (run[k] == U'\r' && k + 1 < run.size() && run[k + 1] == U'\n') {
          out.emplace_back("\r\n", "x");
          ++k;
        } else {
          out.emplace_back(encode_utf8(run[k]), "x");
        }
      }
    }
  }
  return out;
}

// Splits chars into maximal stretches on which pred gives one answer, so neighbouring runs differ
// in their flag and empty input gives none. Each run owns a copy of its text, which lets the flush
// methods clear their buffer afterwards.
std::vector<std::pair<std::u32string, bool>> runs(std::u32string_view chars, bool (*pred)(char32_t)) {
  std::vector<std::pair<std::u32string, bool>> out;
  std::size_t i = 0;
  while (i < chars.size()) {
    const bool v = pred(chars[i]);
    std::size_t j = i;
    while (j < chars.size() && pred(chars[j]) == v) ++j;
    out.emplace_back(std::u32string(chars.substr(i, j - i)), v);
    i = j;
  }
  return out;
}

}  // namespace tvrl_g2p::zh::jieba
