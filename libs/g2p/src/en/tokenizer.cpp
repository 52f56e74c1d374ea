/*
 * Splits English text into tokens with rules, regular expressions and norms read from JSON.
 * Loading compiles the expressions first and then runs the affix pass over rule keys to learn how
 * they would be split, so that order matters. Tokenizing cuts the text at whitespace, strips
 * prefixes and suffixes from a span, splits the rest at infixes, and finally replaces runs of
 * tokens that together spell a rule key. Positions are counted in code points, while token texts
 * and rule keys are UTF-8. A shared instance is built on first use and read through const methods.
 */
#include "tvrl_g2p/en/tokenizer.hpp"

#include <sys/mman.h>
#include <unistd.h>
#include <algorithm>
#include <cstdint>
#include <nlohmann/json.hpp>

#include "tvrl_base/decimal.hpp"
#include "tvrl_g2p/data.hpp"
#include "tvrl_g2p/py.hpp"

#include "text.hpp"

namespace tvrl_g2p::en::tokenizer {
namespace {

using nlohmann::json;

// A malformed data file: the message names the file and the problem.
struct ReadError {
  std::string message;
};

// The result refers into doc and is valid only while doc lives. A missing key or a wrong type
// throws ReadError, which from_json turns into a fatal message.
const json& required(const json& doc, const char* key, json::value_t type) {
  auto it = doc.find(key);
  if (it == doc.end()) throw ReadError{std::string("missing key \"") + key + "\""};
  bool ok = it->type() == type || (type == json::value_t::number_unsigned && it->is_number_unsigned());
  if (!ok) throw ReadError{std::string("key \"") + key + "\" has the wrong type"};
  return *it;
}

std::string string_field(const json& v, const char* what) {
  if (!v.is_string()) throw ReadError{std::string(what) + " is not a string"};
  return v.get<std::string>();
}

// With dollar_endonly a "$" matches at the very end only, not before a final newline. Suffix
// matches are used as lengths counted back from the end, so they depend on this.
Regex compile(const std::string& pattern) {
  auto r = Regex::compile(pattern, RegexOptions{.dollar_endonly = true});
  if (!r) data::fatal("spaCy pattern does not compile: " + r.error().message);
  return std::move(r).value();
}

// JSON object keys are strings, so the 64-bit hashes arrive as decimal text.
std::optional<std::uint64_t> parse_hash_key(std::string_view s) {
  return tvrl_base::decimal<std::uint64_t>(s, tvrl_base::Sign::Plus);
}

// Building the value byte by byte gives the same number on any byte order and needs no alignment:
// bytes 01 02 give 0x0201. n must not exceed 8, or the shift would pass the width of the result.
std::uint64_t read_le(const unsigned char* p, std::size_t n) {
  std::uint64_t v = 0;
  for (std::size_t i = 0; i < n; ++i) v |= static_cast<std::uint64_t>(p[i]) << (8 * i);
  return v;
}

}  // namespace

// Full 8-byte blocks are mixed first, then the remaining 1 to 7 bytes as one short number: 19
// bytes make two blocks and a tail of 3 read from offset 16. The length goes into the starting
// value, so a tail and the same tail followed by zero bytes start from different states.
std::uint64_t murmurhash64a(std::string_view bytes, std::uint64_t seed) {
  constexpr std::uint64_t m = 0xc6a4a7935bd1e995ULL;
  constexpr int r = 47;
  const auto* data = reinterpret_cast<const unsigned char*>(bytes.data());
  const std::size_t len = bytes.size();
  std::uint64_t h = seed ^ (static_cast<std::uint64_t>(len) * m);
  const std::size_t blocks = len / 8;
  for (std::size_t i = 0; i < blocks; ++i) {
    std::uint64_t k = read_le(data + 8 * i, 8);
    k *= m;
    k ^= k >> r;
    k *= m;
    h ^= k;
    h *= m;
  }
  const std::size_t tail = len & 7;
  if (tail != 0) {
    h ^= read_le(data + 8 * blocks, tail);
    h *= m;
  }
  h ^= h >> r;
  h *= m;
  h ^= h >> r;
  return h;
}

Tokenizer Tokenizer::load() { return from_json(data::gunzip(data::stored(data::Member::SpacyTokenizer))); }

// Reads the whole document before compiling anything. Parse errors and ReadError both end in
// data::fatal with the file name in front, so callers get no error value to check.
Tokenizer Tokenizer::from_json(std::string_view json_text) {
  Tokenizer t;
  std::vector<std::pair<std::string, std::string>> raw_norms;
  std::string prefix, suffix, infix;
  std::optional<std::string> url;
  bool faster_heuristics = false;
  try {
    json doc = json::parse(json_text);
    if (!doc.is_object()) throw ReadError{"the top level is not an object"};
    for (const auto& [key, tokens] : required(doc, "rules", json::value_t::object).items()) {
      if (!tokens.is_array()) throw ReadError{"rule \"" + key + "\" is not an array"};
      std::vector<RuleToken> rule;
      for (const auto& attrs : tokens) {
        if (!attrs.is_object()) throw ReadError{"rule \"" + key + "\" has a non-object token"};
        RuleToken rt;
        if (auto it = attrs.find("ORTH"); it != attrs.end()) rt.text = string_field(*it, "ORTH");
        if (auto it = attrs.find("NORM"); it != attrs.end()) rt.norm = string_field(*it, "NORM");
        rule.push_back(std::move(rt));
      }
      // Measured in code points, not bytes, because rule() compares it with the size of a UTF-32
      // view.
      t.longest_rule_ = std::max(t.longest_rule_, text::chars(key).size());
      t.rules_.emplace(key, std::move(rule));
    }
    prefix = required(doc, "prefix", json::value_t::string).get<std::string>();
    suffix = required(doc, "suffix", json::value_t::string).get<std::string>();
    infix = required(doc, "infix", json::value_t::string).get<std::string>();
    // A missing or null url_match leaves url_ unset, and tokenize_span then goes straight to the
    // infix split.
    if (auto it = doc.find("url_match"); it != doc.end() && !it->is_null()) {
      url = string_field(*it, "url_match");
    }
    faster_heuristics = required(doc, "faster_heuristics", json::value_t::boolean).get<bool>();
    for (const auto& [key, norm] : required(doc, "lexeme_norm", json::value_t::object).items()) {
      raw_norms.emplace_back(key, string_field(norm, "a lexeme norm"));
    }
    for (const auto& [key, norm] : required(doc, "base_norms", json::value_t::object).items()) {
      t.base_norms_.emplace(key, string_field(norm, "a base norm"));
    }
    for (const auto& tag : required(doc, "tags", json::value_t::array)) {
      t.tags_.push_back(string_field(tag, "a tag"));
    }
    for (const auto& [key, id] : required(doc, "symbols", json::value_t::object).items()) {
      if (!id.is_number_unsigned()) throw ReadError{"symbol \"" + key + "\" is not an unsigned"};
      t.symbols_.emplace(key, id.get<std::uint64_t>());
    }
  } catch (const json::exception& e) {
    data::fatal(std::string("spacy_tokenizer.json: ") + e.what());
  } catch (const ReadError& e) {
    data::fatal("spacy_tokenizer.json: " + e.message);
  }

  for (const auto& [key, norm] : raw_norms) {
    auto hash = parse_hash_key(key);
    if (!hash) data::fatal("hash key is not an unsigned 64-bit number: " + key);
    t.lexeme_norms_.emplace(*hash, norm);
  }

  t.prefix_ = compile(prefix);
  t.suffix_ = compile(suffix);
  t.infix_ = compile(infix);
  if (url) t.url_ = compile(*url);

  std::vector<std::string> keys;
  keys.reserve(t.rules_.size());
  for (const auto& [key, rule] : t.rules_) keys.push_back(key);
  // Sorting makes the order of special_patterns_, and so the indices stored in patterns_by_first_,
  // independent of the map's iteration order.
  std::sort(keys.begin(), keys.end());
  for (const auto& key : keys) {
    std::u32string k = text::chars(key);
    // With this flag a pattern is stored only for keys that an affix, an infix or a space could
    // break up. The others are left to the direct rule lookup in tokenize_span.
    if (faster_heuristics) {
      bool split = t.find_prefix(k) != 0 || !t.find_infix(k).empty() || t.find_suffix(k) != 0 ||
                   k.find(U' ') != std::u32string::npos;
      if (!split) continue;
    }
    SpecialPattern p;
    // Rules must be off here: with them on, the key would match itself and yield its replacement
    // tokens instead of the pieces that apply_special_cases has to recognise.
    for (auto& token : t.tokenize_affixes(k, false)) p.texts.push_back(std::move(token.text));
    p.key = key;
    t.special_patterns_.push_back(std::move(p));
  }
  // Indexing by first text lets apply_special_cases try only the patterns that can start at a
  // token. A pattern without texts has no first one and is never tried.
  for (std::size_t i = 0; i < t.special_patterns_.size(); ++i) {
    const auto& p = t.special_patterns_[i];
    if (!p.texts.empty()) t.patterns_by_first_[p.texts.front()].push_back(i);
  }
  return t;
}

// The local static is initialised once, even when several threads make the first call together.
const Tokenizer& get() {
  static const Tokenizer tokenizer = Tokenizer::load();
  return tokenizer;
}

// The length test spares long spans the UTF-8 encoding and the lookup. A null result means no
// rule, which differs from a rule whose token list is empty; the pointer refers into rules_.
const std::vector<RuleToken>* Tokenizer::rule(std::u32string_view text) const {
  if (text.size() > longest_rule_) return nullptr;
  auto it = rules_.find(text::encode(text));
  return it == rules_.end() ? nullptr : &it->second;
}

namespace {

// glibc maps every block above 32 MiB afresh and unmaps it when freed, so a
// token vector that large costs a page fault per 4 KiB on each call, many
// times the tokenizing itself where faults are slow (virtual machines). On
// Linux such a block is asked to use huge pages: one fault per 2 MiB. The
// advice only changes how the pages are backed.
constexpr std::size_t kHugeAdvice = std::size_t{32} << 20;

void advise_huge_pages([[maybe_unused]] const void* data, [[maybe_unused]] std::size_t bytes) {
#if defined(__linux__) && defined(MADV_HUGEPAGE)
  if (bytes < kHugeAdvice) return;
  const auto page = static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE));
  const auto at = reinterpret_cast<std::uintptr_t>(data);
  // madvise needs a page-aligned start, and the neighbouring pages may hold other data, so the
  // start is rounded up and the end down. With 4 KiB pages, data at 0x1010 gives a first page at
  // 0x2000.
  const std::uintptr_t first = (at + page - 1) / page * page;
  const std::uintptr_t last = (at + bytes) / page * page;
  if (last > first) (void)::madvise(reinterpret_cast<void*>(first), last - first, MADV_HUGEPAGE);
#endif
}

// The advice has to follow the reserve, since only then does the new block exist. Nothing happens
// when the capacity already suffices.
void reserve_tokens(std::vector<Token>& out, std::size_t n) {
  if (n <= out.capacity()) return;
  out.reserve(n);
  advise_huge_pages(out.data(), out.capacity() * sizeof(Token));
}

// Room for `more` tokens, growing geometrically: a long span's tokens are
// placed once instead of being moved at every doubling of the vector.
void make_room(std::vector<Token>& out, std::size_t more) {
  const std::size_t need = out.size() + more;
  // Reserving only the exact need would move all tokens again for nearly every span. With size 10,
  // capacity 16 and 8 more, the need is 18 and the new capacity request is 32.
  if (need > out.capacity()) reserve_tokens(out, std::max(need, 2 * out.capacity()));
}

}  // namespace

// The tokens start without a trailing space; the caller sets that flag on the last one where the
// text has a space. An empty rule adds nothing.
void Tokenizer::push_special(const std::vector<RuleToken>& rule, std::vector<Token>& out) const {
  for (const auto& rt : rule) out.push_back(Token{rt.text, rt.norm, false});
}

// Affix searches on a long text look at a window of it: the engine's cost
// per search then no longer grows with the text, so stripping a long run of
// affix characters is linear. Every affix alternative is short, or (like
// "\.\.+") also matches a part of its match that the window holds; a match
// that reaches the window's edge is looked up in the whole text again.
constexpr std::size_t kAffixWindow = 64;
constexpr std::size_t kAffixMargin = 16;  // room for look-ahead past a prefix match

// Returns the length of the match, 0 for none. The caller cuts that many characters off the front,
// so the expression has to match at the start of the text.
std::size_t Tokenizer::find_prefix(std::u32string_view text) const {
  if (text.size() > kAffixWindow) {
    auto head = prefix_->search(text.substr(0, kAffixWindow));
    if (!head) return 0;
    // A match ending at 48 or earlier leaves the full margin of 16 in the window and is accepted;
    // one ending at 49 is searched again in the whole text.
    if (head->end() + kAffixMargin <= kAffixWindow) return head->end() - head->start();
  }
  auto m = prefix_->search(text);
  return m ? m->end() - m->start() : 0;
}

std::size_t Tokenizer::find_suffix(std::u32string_view text) const {
  // Suffix alternatives end at the end of the text: search the last
  // kAffixWindow characters, with enough before them for every look-behind.
  if (text.size() > kAffixWindow) {
    const std::size_t edge = text.size() - kAffixWindow;
    // For 100 characters and a longest look-behind of 3, edge is 36 and context is 4: the view
    // starts at 32 and the search at offset 4 within it.
    const std::size_t context = std::min(edge, suffix_->max_lookbehind() + 1);
    auto tail = suffix_->search(text.substr(edge - context), context);
    if (!tail) return 0;
    // A match starting exactly at the window's edge might begin earlier in the full text, so only
    // a later start is accepted.
    if (tail->start() > context) return tail->end() - tail->start();
  }
  auto m = suffix_->search(text);
  return m ? m->end() - m->start() : 0;
}

std::vector<std::pair<std::size_t, std::size_t>> Tokenizer::find_infix(std::u32string_view text) const {
  const std::vector<Span> spans = infix_->find_all_spans(text);
  std::vector<std::pair<std::size_t, std::size_t>> out;
  out.reserve(spans.size());
  for (const Span& m : spans) out.emplace_back(m.start, m.end);
  return out;
}

// The order matters: the second pass works on finished tokens and finds rule keys that the first
// one split, including keys that contain spaces.
std::vector<Token> Tokenizer::tokenize(std::string_view text) const {
  return apply_special_cases(tokenize_affixes(text::chars(text), true));
}

// Cuts wherever whitespace and other characters meet. One plain space after a span becomes the
// space flag of the token before it, and further whitespace forms its own token: "a  b" with two
// spaces gives "a" with the flag, " " and "b".
std::vector<Token> Tokenizer::tokenize_affixes(std::u32string_view text, bool special) const {
  std::vector<Token> out;
  if (text.empty()) return out;
  std::size_t start = 0;
  bool in_space = py::is_space(text[0]);
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (py::is_space(text[i]) == in_space) continue;
    // After a single space start already equals i, so there is no span to add.
    if (start < i) tokenize_span(text.substr(start, i - start), out, special);
    if (text[i] == U' ') {
      // A leading span whose rule has no tokens leaves out empty, hence the check.
      if (!out.empty()) out.back().space = true;
      start = i + 1;
    } else {
      start = i;
    }
    in_space = !in_space;
  }
  if (start < text.size()) {
    tokenize_span(text.substr(start), out, special);
    if (!out.empty()) out.back().space = false;
  }
  return out;
}

// Strips affixes from the outside in, then handles the core that is left. The pieces are views
// into span and are encoded only when emitted, so the text behind span must stay alive throughout.
void Tokenizer::tokenize_span(std::u32string_view span, std::vector<Token>& out, bool special) const {
  auto rule_of = [&](std::u32string_view s) { return special ? rule(s) : nullptr; };
  if (const auto* r = rule_of(span)) {
    push_special(*r, out);
    return;
  }
  std::u32string_view s = span;
  std::vector<std::u32string_view> prefixes;
  std::vector<std::u32string_view> suffixes;
  // A round removes at most one prefix and one suffix. It ends at a rule match, at an empty core,
  // or when nothing was removed.
  while (true) {
    if (rule_of(s) != nullptr) break;
    const std::size_t before = s.size();
    std::size_t p = find_prefix(s);
    if (p > 0) {
      std::u32string_view rest = s.substr(p);
      // The rest is tested before any suffix is cut: if "e.g." is a rule, "(e.g." gives "(" and
      // keeps the final period inside the rule.
      if (!rest.empty() && rule_of(rest) != nullptr) {
        prefixes.push_back(s.substr(0, p));
        s = rest;
        break;
      }
    }
    // Searching only behind the prefix keeps the two from overlapping.
    std::size_t q = find_suffix(s.substr(p));
    if (q > 0) {
      // The remainder still includes the prefix just found. If "'em" is a rule, "'em," loses its
      // comma and the apostrophe stays with the word.
      std::u32string_view remainder = s.substr(0, s.size() - q);
      if (!remainder.empty() && rule_of(remainder) != nullptr) {
        suffixes.push_back(s.substr(s.size() - q));
        s = remainder;
        break;
      }
    }
    if (p > 0 && q > 0 && p + q <= s.size()) {
      prefixes.push_back(s.substr(0, p));
      suffixes.push_back(s.substr(s.size() - q));
      s = s.substr(p, s.size() - p - q);
    } else if (p > 0) {
      prefixes.push_back(s.substr(0, p));
      s = s.substr(p);
    } else if (q > 0) {
      suffixes.push_back(s.substr(s.size() - q));
      s = s.substr(0, s.size() - q);
    }
    if (s.empty() || s.size() == before) break;
  }

  auto emit = [&](std::u32string_view piece) {
    out.push_back(Token{text::encode(piece), std::nullopt, false});
  };
  make_room(out, prefixes.size() + suffixes.size() + 1);
  for (auto piece : prefixes) emit(piece);
  if (!s.empty()) {
    if (const auto* r = rule_of(s)) {
      push_special(*r, out);
    } else if (url_ && url_->search(s)) {
      emit(s);
    } else {
      const std::vector<Span> matches = infix_->find_all_spans(s);
      if (matches.empty()) {
        emit(s);
      } else {
        // A match yields at most the text before it and the match itself, and one last piece may
        // follow.
        make_room(out, 2 * matches.size() + 1 + suffixes.size());
        std::size_t start = 0;
        // With a hyphen matched at 4 to 5, "well-known" gives "well", "-" and "known". A match at
        // 0 is skipped with start unchanged, so its characters stay in the next piece; an empty
        // match splits without adding a token of its own.
        for (auto [a, b] : matches) {
          if (a == 0) continue;
          if (a != start) emit(s.substr(start, a - start));
          if (a != b) emit(s.substr(a, b - a));
          start = b;
        }
        if (start < s.size()) emit(s.substr(start));
      }
    }
  }
  // Suffixes were collected from the outermost inwards, so reverse order restores the text: "hi!)"
  // collects ")" then "!", and emits "!" before ")".
  for (auto it = suffixes.rbegin(); it != suffixes.rend(); ++it) emit(*it);
}

// Finds runs of tokens whose texts equal a stored pattern, settles overlaps, and replaces the
// chosen runs by their rules. Spacing is ignored while matching and checked later through the
// joined text.
std::vector<Token> Tokenizer::apply_special_cases(std::vector<Token> tokens) const {
  if (special_patterns_.empty() || tokens.empty()) return tokens;
  const std::size_t n = tokens.size();
  std::vector<std::pair<std::size_t, std::size_t>> spans;
  for (std::size_t k = 0; k < n; ++k) {
    auto it = patterns_by_first_.find(tokens[k].text);
    if (it == patterns_by_first_.end()) continue;
    for (std::size_t index : it->second) {
      const auto& texts = special_patterns_[index].texts;
      const std::size_t m = texts.size();
      if (k + m > n) continue;
      bool equal = true;
      for (std::size_t j = 1; j < m && equal; ++j) equal = tokens[k + j].text == texts[j];
      if (equal) spans.emplace_back(k, k + m);
    }
  }
  if (spans.empty()) return tokens;

  // Keys that differ only in spacing can split into the same texts and report one span twice.
  std::sort(spans.begin(), spans.end());
  spans.erase(std::unique(spans.begin(), spans.end()), spans.end());
  // The list is read backwards below, so this order puts the longest span first and, among equals,
  // the leftmost. From (0,2), (1,3) and (2,5), the last is kept first, then (0,2), while (1,3) is
  // dropped.
  std::stable_sort(spans.begin(), spans.end(), [](const auto& a, const auto& b) {
    std::size_t la = a.second - a.first;
    std::size_t lb = b.second - b.first;
    if (la != lb) return la < lb;
    return a.first > b.first;
  });
  std::vector<bool> covered(n, false);
  std::vector<std::pair<std::size_t, std::size_t>> kept;
  for (auto it = spans.rbegin(); it != spans.rend(); ++it) {
    auto [start, end] = *it;
    // Testing both ends is enough: spans visited earlier are at least as long, so an overlapping
    // one must cover an end. Dropped spans are marked too and block later ones.
    if (!covered[start] && !covered[end - 1]) kept.push_back(*it);
    for (std::size_t i = start; i < end; ++i) covered[i] = true;
  }
  // The output loop below walks tokens from left to right and expects the spans in that order.
  std::sort(kept.begin(), kept.end());

  std::vector<Token> out;
  reserve_tokens(out, n);
  std::size_t next = 0;
  for (std::size_t i = 0; i < n;) {
    if (next < kept.size() && kept[next].first == i) {
      auto [start, end] = kept[next++];
      std::string joined;
      for (std::size_t j = start; j < end; ++j) {
        joined += tokens[j].text;
        // The space after the last token is left out, because it belongs to the text behind the
        // key.
        if (j + 1 < end && tokens[j].space) joined += ' ';
      }
      auto r = rules_.find(joined);
      // The replacement inherits the space flag of the last original token. If the joined text is
      // no key, the originals are kept; a key with an empty rule emits nothing for the run.
      if (r != rules_.end() && !r->second.empty()) {
        push_special(r->second, out);
        out.back().space = tokens[end - 1].space;
      } else if (r == rules_.end()) {
        for (std::size_t j = start; j < end; ++j) out.push_back(std::move(tokens[j]));
      }
      i = end;
      continue;
    }
    out.push_back(std::move(tokens[i]));
    ++i;
  }
  return out;
}

// The hashed table wins over base_norms_, and lower case is the fallback. The seed 1 has to agree
// with the one behind the table's keys, or no lookup would hit.
std::string Tokenizer::lexeme_norm(std::string_view text) const {
  if (auto it = lexeme_norms_.find(murmurhash64a(text, 1)); it != lexeme_norms_.end()) {
    return it->second;
  }
  if (auto it = base_norms_.find(text); it != base_norms_.end()) return it->second;
  return text::lower(text);
}

// Listed symbols keep their fixed numbers; other strings get the same seed-1 hash that lexeme_norm
// uses.
std::uint64_t Tokenizer::string_id(std::string_view text) const {
  if (auto it = symbols_.find(text); it != symbols_.end()) return it->second;
  return murmurhash64a(text, 1);
}

}  // namespace tvrl_g2p::en::tokenizer
