/*
 * Turns a token into phonemes by trying the most reliable source first and guessing last. Control
 * enters at fallback, which returns a whole-token table match at once or else cuts the text into
 * letter, digit and symbol runs, reads them one by one and joins the readings with spaces. A
 * letter run is cut again at changes of case, and each piece passes through ordered steps:
 * lexicon, table, known endings, known prefixes, the graphone model and finally spelling. Pieces
 * read by the model are collected in a list that travels down by reference and comes back in the
 * Guess.
 */
#include "tvrl_g2p/en/oov.hpp"

#include <algorithm>
#include <array>
#include <span>
#include <utility>

#include "tvrl_base/unicode.hpp"
#include "tvrl_base/utf8.hpp"
#include "tvrl_g2p/icu.hpp"

namespace tvrl_g2p::en::oov {

namespace {

struct Pair {
  std::string_view key;
  std::string_view phonemes;
};

// Keys must be lower case, because extra lowers the text before an exact comparison. Keep the
// array size equal to the number of rows: a spare row would have an empty key and so match empty
// text.
constexpr std::array<Pair, 29> kExtra = {{
    {"ansible", "ˈænsəbᵊl"},    {"api", "ˌApˌiˈI"},         {"config", "kˈɑnfɪɡ"},
    {"dev", "dˈɛv"},            {"devops", "dˈɛvˌɑps"},     {"figma", "fˈɪɡmə"},
    {"gemma", "ʤˈɛmə"},         {"github", "ɡˈɪthˌʌb"},     {"gitlab", "ɡˈɪtlˌæb"},
    {"grafana", "ɡɹəfˈɑnə"},    {"jenkins", "ʤˈɛŋkɪnz"},    {"jira", "ʤˈɪɹə"},
    {"json", "ʤˈAsᵊn"},         {"kafka", "kˈɑfkə"},        {"kubernetes", "kˌubəɹnˈɛtiz"},
    {"llama", "lˈɑmə"},         {"mysql", "mˌIˌɛskjuˈɛl"},  {"nginx", "ˈɛnʤɪnˌɛks"},
    {"oauth", "ˈOˌɔθ"},         {"okta", "ˈɑktə"},          {"ollama", "Olˈɑmə"},
    {"postgres", "pˈOstɡɹˌɛs"}, {"redis", "ɹˈɛdɪs"},        {"saas", "sˈæs"},
    {"signup", "sˈInˌʌp"},      {"tauri", "tˈWɹi"},         {"terraform", "tˈɛɹəfˌɔɹm"},
    {"wifi", "wˈIfˌI"},         {"yaml", "jˈæməl"},
}};

// The second field holds a lexicon word here, not phonemes; fallback looks it up with lex.word. A
// symbol without a row adds nothing to the reading.
constexpr std::array<Pair, 9> kSymbols = {{
    {"%", "percent"}, {"&", "and"}, {"+", "plus"}, {".", "dot"}, {"/", "slash"},
    {"\\", "slash"}, {"=", "equals"}, {"@", "at"}, {"°", "degrees"},
}};

// Searched in this order.
constexpr std::array<Pair, 28> kHeavyPrefixes = {{
    {"micro", "mˈIkɹO"}, {"macro", "mˈækɹO"}, {"multi", "mˈʌlti"}, {"cyber", "sˈIbəɹ"},
    {"hyper", "hˈIpəɹ"}, {"ultra", "ˈʌltɹə"}, {"infra", "ˈɪnfɹə"}, {"intra", "ˈɪntɹə"},
    {"inter", "ˈɪntəɹ"}, {"neuro", "nˈʊɹO"},  {"anti", "ˈænti"},   {"mega", "mˈɛɡə"},
    {"meta", "mˈɛɾə"},   {"nano", "nˈænO"},   {"poly", "pˈɑli"},   {"semi", "sˈɛmi"},
    {"tele", "tˈɛlə"},   {"bio", "bˈIO"},     {"eco", "ˈikO"},     {"geo", "ʤˈiO"},
    {"giga", "ɡˈɪɡə"},   {"kilo", "kˈɪlə"},   {"milli", "mˈɪlə"},  {"sub", "sˈʌb"},
    {"off", "ˈɔf"},      {"out", "ˈWt"},      {"on", "ˈɔn"},       {"up", "ˈʌp"},
}};

// Unlike the heavy prefixes, these leave the stress of what follows unchanged, need at least four
// letters after them and take no part in three-part splits.
constexpr std::array<Pair, 8> kLightPrefixes = {{
    {"re", "ɹˌi"}, {"un", "ˌʌn"}, {"de", "dˌi"}, {"co", "kˌO"},
    {"pre", "pɹˌi"}, {"non", "nˌɑn"}, {"dis", "dˌɪs"}, {"mis", "mˌɪs"},
}};

enum class Ending { Ed, Append, Ent };

struct EndingRow {
  std::string_view ending;
  std::size_t min_stem;
  std::string_view added;  // to the stem for the lexicon word
  Ending kind;
  std::string_view suffix;  // appended phonemes
};

// The stem plus the added letters must be a lexicon word: "carriers" gives "carr" + "y", and the
// reading of "carry" gets "əɹz". No word can match two of these endings, so the row order has no
// effect.
constexpr std::array<EndingRow, 8> kEndings = {{
    {"ied", 2, "y", Ending::Ed, ""},
    {"iers", 2, "y", Ending::Append, "əɹz"},
    {"ier", 2, "y", Ending::Append, "əɹ"},
    {"iest", 2, "y", Ending::Append, "əst"},
    {"ily", 2, "y", Ending::Append, "li"},
    {"iness", 2, "y", Ending::Append, "nəs"},
    {"ency", 0, "ent", Ending::Ent, "si"},
    {"ancy", 0, "ant", Ending::Ent, "si"},
}};

constexpr std::string_view kVowelLetters = "aeiouy";

const g2p::TokenContext kNoContext{};

// The returned view points into a static table, so it stays valid after the call.
std::optional<std::string_view> find(std::span<const Pair> table, std::string_view key) {
  for (const Pair& p : table) {
    if (p.key == key) return p.phonemes;
  }
  return std::nullopt;
}

// These tests cover ASCII alone and ignore the locale; bytes of multi-byte UTF-8 characters count
// as neither case.
bool is_lower(char c) { return c >= 'a' && c <= 'z'; }
bool is_upper(char c) { return c >= 'A' && c <= 'Z'; }
bool is_ascii_letter(char32_t c) { return (c >= U'a' && c <= U'z') || (c >= U'A' && c <= U'Z'); }
bool is_ascii_digit(char32_t c) { return c >= U'0' && c <= U'9'; }

std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (is_upper(c)) c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

std::string ascii_upper(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (is_lower(c)) c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

bool ends_with(std::string_view s, std::string_view end) {
  // The size test must come first, since the unsigned subtraction would wrap for a short string.
  return s.size() >= end.size() && s.substr(s.size() - end.size()) == end;
}

// A failed stress change gives an empty string, so that part drops out of the joined word instead
// of failing the whole reading.
std::string demote(const std::string& phonemes) {
  return lexicon::apply_stress(phonemes, -0.5).value_or(std::string());
}

// Letter-by-letter reading; empty when the lexicon cannot complete it.
std::string spell(const lexicon::Lexicon& lex, std::string_view letters) {
  return lex.get_nnp(ascii_upper(letters)).phonemes.value_or(std::string());
}

std::optional<std::string> call(const lexicon::Lexicon& lex, std::string text,
                                std::string tag) {
  return lex.call(token(std::move(text), std::move(tag)), kNoContext).phonemes;
}

}  // namespace

// Cuts at ASCII case changes without losing a byte: the pieces put together give the input again.
// Empty input yields one empty piece, so the result has at least one element.
std::vector<std::string> split_case(std::string_view s) {
  if (s.size() < 2) return {std::string(s)};
  std::vector<std::string> pieces;
  std::size_t start = 0;
  for (std::size_t j = 1; j < s.size(); ++j) {
    const char p = s[j - 1];
    const char c = s[j];
    // "gitHub" is cut here into "git" and "Hub".
    bool cut = is_lower(p) && is_upper(c);
    // The last capital before a lower-case word belongs to that word: "JSONParser" gives "JSON"
    // and "Parser". Two lower-case letters are required, or "APIs" would be cut into "AP" and
    // "Is".
    if (!cut && is_upper(p) && is_upper(c) && j + 1 < s.size()) {
      cut = j + 2 < s.size() && is_lower(s[j + 1]) && is_lower(s[j + 2]);
    }
    // A single lower-case letter after capitals stands apart, so "APIs" gives "API" and "s".
    if (!cut && j >= 2 && is_upper(s[j - 2]) && is_upper(p) && is_lower(c)) {
      cut = j + 1 == s.size() || !is_lower(s[j + 1]);
    }
    if (cut) {
      pieces.emplace_back(s.substr(start, j - start));
      start = j;
    }
  }
  pieces.emplace_back(s.substr(start));
  return pieces;
}

namespace {

// Expects a lower-case word without apostrophes, as read_piece prepares it. A row that matches but
// yields no reading does not end the search.
std::optional<std::string> by_ending(const lexicon::Lexicon& lex, const std::string& w) {
  for (const EndingRow& row : kEndings) {
    if (!ends_with(w, row.ending)) continue;
    const std::string stem = w.substr(0, w.size() - row.ending.size());
    // Keeps short words such as "tied" out, whose stem "t" is below the minimum of two letters.
    if (stem.size() < row.min_stem) continue;
    const std::optional<std::string> base = lex.word(stem + std::string(row.added));
    if (!base) continue;
    switch (row.kind) {
      case Ending::Ed:
        if (auto ed = lexicon::suffix_ed(base); ed && !ed->empty()) return ed;
        break;
      case Ending::Append:
        return *base + std::string(row.suffix);
      case Ending::Ent:
        // The final "t" of the base gives way to the suffix: "frequency" finds "frequent", and an
        // ending "nt" becomes "nsi".
        if (ends_with(*base, "t")) return base->substr(0, base->size() - 1) + std::string(row.suffix);
        break;
    }
  }
  return std::nullopt;
}

struct Split {
  std::string phonemes;
  bool two_parts = false;
  // Letter count of the shortest part, so balanced splits win: ten letters cut 5+5 score 5, cut
  // 3+7 score 3.
  std::size_t score = 0;
  std::size_t prefix_len = 0;
};

// Whether a candidate result replaces the best so far.
bool better(const Split& c, const std::optional<Split>& best) {
  if (!best) return true;
  // Two parts beat three whatever their scores.
  if (c.two_parts != best->two_parts) return c.two_parts;
  if (c.score != best->score) return c.score > best->score;
  // The comparison is strict, so on a full tie the candidate offered first stays.
  return c.prefix_len > best->prefix_len;
}

// Tries each cut position and keeps the best split instead of stopping at the first.
// "microservice" cut at 5 gives "micro" + "service" with score min(5, 7) = 5.
std::optional<std::string> by_prefix(const lexicon::Lexicon& lex, const std::string& w) {
  std::optional<Split> best;
  const auto offer = [&](Split s) {
    if (better(s, best)) best = std::move(s);
  };
  // At least three letters must remain, the shortest tail last_piece accepts. Written as a sum,
  // the bound cannot wrap for short words.
  for (std::size_t i = 2; i + 3 <= w.size(); ++i) {
    const std::string head = w.substr(0, i);
    std::vector<std::pair<std::string, bool>> candidates;  // phonemes, heavy
    if (auto h = find(kHeavyPrefixes, head)) candidates.emplace_back(std::string(*h), true);
    // Heads of up to three letters come from the tables alone; longer ones may also be gold
    // lexicon words. A head found in both gives two candidates, and the table reading comes first
    // and so wins the tie.
    if (i <= 3) {
      if (auto l = find(kLightPrefixes, head)) candidates.emplace_back(std::string(*l), false);
    } else if (lex.in_gold(head)) {
      if (auto g = lex.word(head)) candidates.emplace_back(*g, true);
    }
    const std::string rest = w.substr(i);
    for (const auto& [prefix, heavy] : candidates) {
      // A heavy prefix may stand before three letters, a light one may not: "pre" + "fab" is
      // refused here.
      if (rest.size() > 3 || heavy) {
        if (auto tail = last_piece(lex, rest)) {
          offer({join(prefix, {*tail}, heavy), true, std::min(i, rest.size()), i});
        }
      }
      if (!heavy || rest.size() < 6) continue;
      for (std::size_t m = 3; m + 3 <= rest.size(); ++m) {
        if (m < 4) continue;
        // Middle parts reaching this point have four letters or more and must be in gold as they
        // stand; inflected forms are accepted in the last part. "micro" + "data" + "base" scores
        // min(5, 4, 4) = 4.
        const std::string middle = rest.substr(0, m);
        const std::string last = rest.substr(m);
        if (!lex.in_gold(middle)) continue;
        const auto mid = lex.word(middle);
        if (!mid) continue;
        const auto tail = last_piece(lex, last);
        if (!tail) continue;
        // The prefix takes the main stress and both later parts are demoted.
        offer({fix_stress(prefix) + demote(*mid) + demote(*tail), false,
               std::min({i, m, last.size()}), i});
      }
    }
  }
  if (!best) return std::nullopt;
  return best->phonemes;
}

std::string join_spaced(const std::vector<std::string>& parts) {
  std::string out;
  for (const std::string& p : parts) {
    // Skipping empty parts keeps a run without a reading from leaving a double space.
    if (p.empty()) continue;
    if (!out.empty()) out += ' ';
    out += p;
  }
  return out;
}

}  // namespace

g2p::MToken token(std::string text, std::string tag) {
  return g2p::make_token(std::move(text), std::move(tag), false);
}

// Matches the whole text regardless of case, never a part of it.
std::optional<std::string> extra(std::string_view text) {
  if (auto p = find(kExtra, icu::to_lower(text))) return std::string(*p);
  return std::nullopt;
}

// Splits "v2.0-beta" into letters "v", digits "2.0", other "-" and letters "beta". White space
// separates runs and produces none; letters outside ASCII that survive decomposition become Other
// runs.
std::vector<Run> runs(std::string_view text) {
  std::u32string chars;
  // Decomposition parts a letter from its accent and the mark is dropped, so "café" is read as
  // "cafe".
  for (char32_t c : icu::nfkd(tvrl_base::decode_utf8(text))) {
    if (!icu::is_mark(c)) chars += c;
  }
  std::vector<Run> out;
  std::size_t i = 0;
  while (i < chars.size()) {
    const char32_t c = chars[i];
    if (is_ascii_letter(c)) {
      std::string run;
      while (i < chars.size()) {
        if (is_ascii_letter(chars[i])) {
          run += static_cast<char>(chars[i]);
        } else if ((chars[i] == U'\'' || chars[i] == U'’') && i + 1 < chars.size() &&
                   is_ascii_letter(chars[i + 1])) {
          // A curly apostrophe becomes a straight one. It joins the run just when a letter
          // follows, so the one ending "dogs'" becomes an Other run.
          run += '\'';
        } else {
          break;
        }
        ++i;
      }
      out.push_back({Run::Kind::Letters, std::move(run)});
    } else if (is_ascii_digit(c)) {
      std::string run;
      while (i < chars.size()) {
        const bool digit = is_ascii_digit(chars[i]);
        // A point or comma counts as part of the number between digits: "1,000.5" is one run,
        // while "3." leaves the point to an Other run.
        const bool inner = (chars[i] == U'.' || chars[i] == U',') && i + 1 < chars.size() &&
                           is_ascii_digit(chars[i + 1]);
        if (!digit && !inner) break;
        run += static_cast<char>(chars[i]);
        ++i;
      }
      out.push_back({Run::Kind::Digits, std::move(run)});
    } else if (tvrl_base::is_white_space(c)) {
      ++i;
    } else {
      // One code point per run, so that it can equal a key of kSymbols.
      out.push_back({Run::Kind::Other, tvrl_base::encode_utf8(c)});
      ++i;
    }
  }
  return out;
}

// Accepts the text if it or a simple stem of it is in gold. The stems serve as evidence alone: the
// reading comes from looking up the full text, which can still fail.
std::optional<std::string> last_piece(const lexicon::Lexicon& lex, std::string_view text_in) {
  const std::string text(text_in);
  if (text.size() <= 2) return std::nullopt;
  std::vector<std::string> candidates = {text};
  const auto derive = [&](std::string_view end, std::string_view add = {}) {
    if (!ends_with(text, end)) return;
    std::string c = text.substr(0, text.size() - end.size()) + std::string(add);
    if (c.size() > 2) candidates.push_back(std::move(c));
  };
  derive("s");
  derive("es");
  derive("ed");
  derive("d");
  derive("ing");
  // Restores a dropped "e": "caching" gives "cach" above and "cache" here.
  derive("ing", "e");
  // Doubled consonants; a stem of two letters is no candidate.
  if (text.size() > 6 && ends_with(text, "ing")) candidates.push_back(text.substr(0, text.size() - 4));
  // "planned" has seven letters and loses three, leaving "plan".
  if (text.size() > 5 && ends_with(text, "ed")) candidates.push_back(text.substr(0, text.size() - 3));
  const bool known = std::any_of(candidates.begin(), candidates.end(),
                                 [&](const std::string& c) { return lex.in_gold(c); });
  if (!known) return std::nullopt;
  return lex.word(text);
}

// With heavy set, the main stress stays on the first part and the others are demoted; otherwise
// they are appended unchanged.
std::string join(std::string_view first, const std::vector<std::string>& further, bool heavy) {
  std::string out = fix_stress(first);
  for (const std::string& f : further) out += heavy ? demote(f) : f;
  return out;
}

namespace {

struct PieceReading {
  std::string phonemes;
  // Tells letters to set this piece off with spaces.
  bool spelled = false;
};

// One piece of a letter run, by the first step that settles it.
PieceReading read_piece(const lexicon::Lexicon& lex, const std::string& piece, bool several,
                        std::string_view tag, std::vector<std::string>& guessed) {
  // Short pieces of a split run are spelled before the lexicon is asked: "iOS" gives "i" and "OS",
  // both spelled.
  if (several && piece.size() <= 2 && !extra(piece)) return {spell(lex, piece), true};
  // Uses the original case and tag; an empty reading counts as a miss.
  if (auto p = call(lex, piece, std::string(tag)); p && !p->empty()) return {*p};
  if (auto p = extra(piece)) return {*p};
  // Apostrophes go because the model rejects words with characters outside a to z.
  std::string w;
  for (char c : ascii_lower(piece)) {
    if (c != '\'') w += c;
  }
  const bool has_lower = std::any_of(piece.begin(), piece.end(), is_lower);
  const bool has_vowel = w.find_first_of(kVowelLetters) != std::string::npos;
  // Spells single letters, capitals shorter than six letters such as "HTTP", and words without a
  // vowel, where "y" counts as one. Six or more capitals go on as a word.
  if (w.size() == 1 || (w.size() < 6 && !has_lower) || !has_vowel) return {spell(lex, w), true};
  if (w.size() >= 3) {
    if (auto p = by_ending(lex, w)) return {*p};
  }
  if (w.size() > 5) {
    if (auto p = by_prefix(lex, w)) return {*p};
  }
  if (auto p = model().predict(w)) {
    // Records the piece in its original case, so the caller can tell guesses from known readings.
    guessed.push_back(piece);
    return {*p};
  }
  return {spell(lex, w), true};
}

}  // namespace

std::string letters(const lexicon::Lexicon& lex, std::string_view run, std::string_view tag,
                    std::vector<std::string>& guessed) {
  const std::vector<std::string> pieces = split_case(run);
  std::string out;
  bool have = false;
  bool previous_spelled = false;
  for (const std::string& piece : pieces) {
    const PieceReading r = read_piece(lex, piece, pieces.size() > 1, tag, guessed);
    if (r.phonemes.empty()) continue;
    // The first piece with a reading keeps its stress. Later ones are demoted and attached as in a
    // compound, unless they or their predecessor were spelled; then a space separates them and the
    // stress stays.
    if (!have) {
      out = r.phonemes;
    } else if (r.spelled || previous_spelled) {
      out += ' ' + r.phonemes;
    } else {
      out += demote(r.phonemes);
    }
    have = true;
    previous_spelled = r.spelled;
  }
  return out;
}

std::string digits(const lexicon::Lexicon& lex, std::string_view run) {
  std::vector<std::string> kept;
  for (char c : run) {
    // Separators inside the run go through the same call, and a character without a reading is
    // left out.
    if (auto p = call(lex, std::string(1, c), "CD")) kept.push_back(*p);
  }
  std::string out;
  for (std::size_t i = 0; i < kept.size(); ++i) out += (i ? " " : "") + kept[i];
  return out;
}

Guess fallback(const lexicon::Lexicon& lex, const g2p::MToken& tok) {
  // Must precede the split into runs, so that a listed token is read as a whole; no guesses are
  // reported for it.
  if (auto p = extra(tok.text)) return {*p, {}};
  Guess g;
  std::vector<std::string> parts;
  for (const Run& run : runs(tok.text)) {
    switch (run.kind) {
      case Run::Kind::Letters:
        parts.push_back(letters(lex, run.text, tok.tag, g.guessed));
        break;
      case Run::Kind::Digits: {
        auto p = call(lex, run.text, "CD");
        // The number is tried as a whole first and digit by digit if that gives nothing.
        parts.push_back(p && !p->empty() ? *p : digits(lex, run.text));
        break;
      }
      case Run::Kind::Other:
        if (auto word = find(kSymbols, run.text)) parts.push_back(lex.word(*word).value_or(""));
        break;
    }
  }
  g.phonemes = join_spaced(parts);
  return g;
}

}  // namespace tvrl_g2p::en::oov
