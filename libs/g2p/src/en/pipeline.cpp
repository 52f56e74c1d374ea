/*
 * Turns English text into phonemes. The text is normalised, tagged, split into sub-tokens and
 * regrouped into words, and each word is looked up in the lexicon. Words are read from last to
 * first, because a reading may depend on the sound that follows, which a TokenContext carries
 * leftwards. A word that the lexicon cannot read goes to the optional fallback, and what still has
 * no phonemes comes out as a marker. The output string and its segments are then built front to
 * back, and phonemize_segments also gathers the pieces that the fallback had to guess.
 */
#include "tvrl_g2p/en/pipeline.hpp"

#include <algorithm>
#include <set>
#include <tuple>

#include "text.hpp"
#include "tvrl_g2p/data.hpp"
#include "tvrl_g2p/en/lexicon.hpp"
#include "tvrl_g2p/en/normalize.hpp"
#include "tvrl_g2p/en/oov.hpp"
#include "tvrl_g2p/en/tagger.hpp"
#include "tvrl_g2p/py.hpp"
#include "tvrl_g2p/regex.hpp"

namespace tvrl_g2p::en {
namespace g2p {
namespace {

// Written for a token or piece that got no phonemes at all; an empty phoneme string instead means
// that it is silent.
constexpr std::string_view kMarker = "❓";
constexpr std::size_t kMaxCandidatePieces = 64;
constexpr std::u32string_view kPunctuationMarks = U";:,.!?—…\"“”";
constexpr std::u32string_view kStopPunctuation = U";:,.!?—…";
constexpr std::u32string_view kSeparators = U"',-._‘’/";
// Looked up by token_context; characters in neither this set nor kConsonants, such as stress
// marks, decide nothing there.
constexpr std::u32string_view kVowels = U"AIOQWYaiuæɑɒɔəɛɜɪʊʌᵻ";
constexpr std::u32string_view kConsonants = U"bdfhjklmnpstvwzðŋɡɹɾʃʒʤʧθ";
constexpr std::u32string_view kHeavy = U"AIOQWYʤʧ";

bool one_of(std::u32string_view set, char32_t c) { return set.find(c) != std::u32string_view::npos; }

bool all_separators(std::string_view s) {
  for (char32_t c : text::chars(s)) {
    if (!one_of(kSeparators, c)) return false;
  }
  return true;
}

// Alternatives are tried in order at each position, so the special cases stand before the plain
// run of letters: "camelCase" gives "camel" and "Case", "well-known" gives "well", "-" and
// "known", while "1,000" and "don't" stay whole. The pattern is compiled once, on first use, and a
// failure to compile is fatal.
const Regex& subtoken_re() {
  static const Regex re = [] {
    auto r = Regex::compile(
        "^['‘’]+|\\p{Lu}(?=\\p{Lu}\\p{Ll})|(?:^-)?(?:\\d?[,.]?\\d)+|[-_]+|['‘’]{2,}|"
        "\\p{L}*?(?:['‘’]\\p{L})*?\\p{Ll}(?=\\p{Lu})|\\p{L}+(?:['‘’]\\p{L})*|[^-_\\p{L}'‘’\\d]|"
        "['‘’]+$",
        RegexOptions{.dollar_endonly = true});
    if (!r) data::fatal("subtoken pattern");
    return std::move(r).value();
  }();
  return re;
}

bool is_currency(std::string_view s) { return s == "$" || s == "£" || s == "€"; }

std::optional<std::string_view> punctuation_phonemes(std::string_view tag) {
  if (tag == "-LRB-") return "(";
  if (tag == "-RRB-") return ")";
  if (tag == "``") return "“";
  if (tag == "''" || tag == "\"\"") return "”";
  return std::nullopt;
}

bool is_punctuation_tag(std::string_view tag) {
  return tag == "-LRB-" || tag == "-RRB-" || tag == "``" || tag == "''" || tag == "\"\"" ||
         tag == "." || tag == "," || tag == ":" || tag == "$" || tag == "#" || tag == "NFP";
}

// Every character lower-cases into a..z (the empty text passes).
bool only_ascii_letters(std::string_view s) {
  for (char32_t c : text::chars(s)) {
    std::u32string low = icu::to_lower(std::u32string_view(&c, 1));
    if (low.size() != 1 || low[0] < U'a' || low[0] > U'z') return false;
  }
  return true;
}

// A tag with a fixed phoneme wins. Otherwise the characters found in kPunctuationMarks are kept
// and the rest dropped, so "?!" stays as it is and "*" becomes the empty, silent string.
std::string tag_phonemes(std::string_view tag, std::string_view token_text) {
  if (auto fixed = punctuation_phonemes(tag)) return std::string(*fixed);
  std::string out;
  for (char32_t c : text::chars(token_text)) {
    if (one_of(kPunctuationMarks, c)) tvrl_base::append_utf8(out, c);
  }
  return out;
}

// Counts a capital as 2 and any other character as 1: "US" weighs 4 and "the" 3. Outside ASCII, a
// character that lower-casing changes counts as a capital.
std::size_t case_weight(std::string_view s) {
  std::size_t w = 0;
  for (char32_t c : text::chars(s)) {
    if (c < 0x80) {
      w += (c >= U'A' && c <= U'Z') ? 2 : 1;
      continue;
    }
    std::u32string low = icu::to_lower(std::u32string_view(&c, 1));
    w += (low.size() == 1 && low[0] == c) ? 1 : 2;
  }
  return w;
}

// Leaves out the whitespace after the last token; merge_tokens stores that separately.
std::string joined_text(const std::vector<MToken>& run, std::size_t begin, std::size_t end) {
  std::string out;
  for (std::size_t i = begin; i < end; ++i) {
    out += run[i].text;
    if (i + 1 < end) out += run[i].whitespace;
  }
  return out;
}

// When list is false, tokens holds exactly one entry, and run_segments reads only that one.
struct Word {
  std::vector<MToken> tokens;
  bool list = false;
};

// Splits each token that has neither alias nor phonemes, settles punctuation and currency signs at
// once and gathers the rest into words. Pieces with no whitespace between them join one list, even
// across token borders; whitespace or a settled piece ends it.
std::vector<Word> retokenize(std::vector<MToken> tokens) {
  // Outlives the loop over one token, because a currency sign and its amount are usually separate
  // tokens.
  std::optional<std::string> currency;
  std::vector<Word> words;
  for (std::size_t i = 0; i < tokens.size(); ++i) {
    MToken& token = tokens[i];
    std::vector<MToken> subs;
    if (!token.alias && !token.phonemes) {
      for (auto& piece : subtokenize(token.text)) {
        MToken sub;
        sub.text = std::move(piece);
        sub.tag = token.tag;
        sub.stress = token.stress;
        sub.number_flags = token.number_flags;
        subs.push_back(std::move(sub));
      }
      if (subs.empty()) continue;
      // Only the last piece gets the token's whitespace, so the gap is neither lost nor repeated.
      subs.back().whitespace = token.whitespace;
    } else {
      subs.push_back(token);
    }
    const std::size_t n = subs.size();
    std::vector<std::u32string> texts;
    for (const auto& sub : subs) texts.push_back(text::chars(sub.text));
    for (std::size_t j = 0; j < n; ++j) {
      MToken& sub = subs[j];
      if (sub.alias || sub.phonemes) {
      } else if (sub.tag == "$" && is_currency(sub.text)) {
        currency = sub.text;
        sub.phonemes = "";
        sub.rating = 4;
      } else if (sub.tag == ":" && (sub.text == "-" || sub.text == "–")) {
        sub.phonemes = "—";
        sub.rating = 3;
      } else if (is_punctuation_tag(sub.tag) && !only_ascii_letters(sub.text)) {
        sub.phonemes = tag_phonemes(sub.tag, sub.text);
        sub.rating = 4;
      } else if (currency) {
        // Any piece not tagged CD drops the pending sign. Otherwise only the last piece of the
        // last CD token in a row takes it: in "$3 million", with both "3" and "million" tagged CD,
        // "million" gets the "$".
        if (sub.tag != "CD") {
          currency.reset();
        } else if (j + 1 == n && (i + 1 == tokens.size() || tokens[i + 1].tag != "CD")) {
          sub.currency = currency;
        }
      } else if (j > 0 && j + 1 < n && sub.text == "2") {
        // A "2" between letters is read as "to": "B2B" splits into "B", "2" and "B", and the alias
        // makes the middle piece a word of its own.
        const std::u32string& prev = texts[j - 1];
        const std::u32string& next = texts[j + 1];
        if (!prev.empty() && !next.empty() && icu::is_alphabetic(prev.back()) &&
            icu::is_alphabetic(next.front())) {
          sub.alias = "to";
        }
      }

      if (sub.alias || sub.phonemes) {
        words.push_back(Word{{std::move(sub)}, false});
      } else if (!words.empty() && words.back().list && words.back().tokens.back().whitespace.empty()) {
        sub.word_start = false;
        words.back().tokens.push_back(std::move(sub));
      } else {
        // Must be read before sub is moved from. Whitespace after the piece closes the word;
        // without it the word stays open for the next piece.
        bool single = !sub.whitespace.empty();
        words.push_back(Word{{std::move(sub)}, !single});
      }
    }
  }
  // A list that nothing joined is handled as a single token from here on.
  for (auto& w : words) {
    if (w.list && w.tokens.size() == 1) w.list = false;
  }
  return words;
}

// Finishes a list word once its pieces have been looked up. It fills in final punctuation and
// silent separators, then either asks for spaces between the pieces or evens out their stress.
// Spaces are chosen when the text holds a space or a slash, or mixes letters, digits and other
// characters, as "3D" does.
void resolve_tokens(std::vector<MToken>& tokens) {
  const std::string joined = joined_text(tokens, 0, tokens.size());
  bool spaced = joined.find(' ') != std::string::npos || joined.find('/') != std::string::npos;
  if (!spaced) {
    std::set<int> classes;
    for (char32_t c : text::chars(joined)) {
      if (one_of(kSeparators, c)) continue;
      if (icu::is_alphabetic(c)) {
        classes.insert(0);
      } else if (c >= U'0' && c <= U'9') {
        classes.insert(1);
      } else {
        classes.insert(2);
      }
    }
    spaced = classes.size() > 1;
  }
  for (std::size_t i = 0; i < tokens.size(); ++i) {
    MToken& t = tokens[i];
    if (!t.phonemes) {
      std::u32string cps = text::chars(t.text);
      if (i + 1 == tokens.size() && cps.size() == 1 && one_of(kStopPunctuation, cps[0])) {
        t.phonemes = t.text;
        t.rating = 3;
      } else if (all_separators(t.text)) {
        t.phonemes = "";
        t.rating = 3;
      }
    } else if (i > 0) {
      t.space_before = spaced;
    }
  }
  if (spaced) return;

  std::vector<std::tuple<bool, std::size_t, std::size_t>> stressed;
  for (std::size_t i = 0; i < tokens.size(); ++i) {
    const auto& p = tokens[i].phonemes;
    if (!p || p->empty()) continue;
    stressed.emplace_back(p->find("ˈ") != std::string::npos, stress_weight(*p), i);
  }
  auto demote = [&](std::size_t i) { tokens[i].phonemes = lexicon::apply_stress(tokens[i].phonemes, -0.5); };
  // After a one-character piece the second piece gives way, whatever the weights and marks are.
  if (stressed.size() == 2 && text::length(tokens[std::get<2>(stressed[0])].text) == 1) {
    demote(std::get<2>(stressed[1]));
    return;
  }
  std::size_t primaries = 0;
  for (const auto& e : stressed) primaries += std::get<0>(e) ? 1 : 0;
  // Stress is lowered only when more than half of the pieces, rounded up, bear a primary mark: two
  // of two or three of three, but not two of three.
  if (stressed.size() < 2 || primaries <= stressed.size() - stressed.size() / 2) return;
  // Pieces without a primary mark sort first, then lighter ones, then earlier ones, and the first
  // half, rounded down, is demoted. Of three marked pieces weighing 5, 3 and 4, only the one
  // weighing 3 changes.
  std::sort(stressed.begin(), stressed.end());
  for (std::size_t k = 0; k < stressed.size() / 2; ++k) demote(std::get<2>(stressed[k]));
}

// Applied to the output only: token_context has to see the symbols before this replacement, since
// "T" is in neither of its sound sets.
std::string output_phonemes(const std::optional<std::string>& phonemes) {
  if (!phonemes) return std::string(kMarker);
  std::string p = *phonemes;
  text::replace_all(p, "ɾ", "T");
  text::replace_all(p, "ʔ", "t");
  return p;
}

}  // namespace

// Combines tokens [begin, end), which must not be empty, into one. The tag comes from the piece
// with the greatest case weight, the first one on a tie. Without a marker the result has no
// phonemes, which is what a lexicon lookup needs; with one, the pieces' phonemes are joined and
// the marker replaces missing ones.
MToken merge_tokens(const std::vector<MToken>& run, std::size_t begin, std::size_t end,
                    std::optional<std::string_view> marker) {
  MToken m;
  m.text = joined_text(run, begin, end);
  std::size_t best = begin;
  std::size_t best_weight = 0;
  for (std::size_t i = begin; i < end; ++i) {
    std::size_t w = case_weight(run[i].text);
    if (i == begin || w > best_weight) {
      best = i;
      best_weight = w;
    }
  }
  m.tag = run[best].tag;
  m.whitespace = run[end - 1].whitespace;
  if (marker) {
    std::string p;
    for (std::size_t i = begin; i < end; ++i) {
      const MToken& t = run[i];
      bool has = t.phonemes && !t.phonemes->empty();
      // A silent piece gets no space, and neither does one at the start or after whitespace, so
      // spaces never double.
      if (t.space_before && !p.empty() && has) {
        std::u32string tail = text::chars(p);
        if (!py::is_space(tail.back())) p += ' ';
      }
      p += t.phonemes ? *t.phonemes : std::string(*marker);
    }
    m.phonemes = std::move(p);
  }
  std::set<double> stresses;
  for (std::size_t i = begin; i < end; ++i) {
    if (run[i].stress) stresses.insert(*run[i].stress);
  }
  // Pieces without a stress value are ignored, but two different values cancel each other.
  if (stresses.size() == 1) m.stress = *stresses.begin();
  for (std::size_t i = begin; i < end; ++i) {
    if (run[i].currency && (!m.currency || *run[i].currency > *m.currency)) {
      m.currency = run[i].currency;
    }
  }
  // The set removes repeated flags and puts them in code point order.
  std::set<char32_t> flags;
  for (std::size_t i = begin; i < end; ++i) {
    for (char32_t c : text::chars(run[i].number_flags)) flags.insert(c);
  }
  for (char32_t c : flags) tvrl_base::append_utf8(m.number_flags, c);
  bool all_rated = true;
  for (std::size_t i = begin; i < end; ++i) {
    if (!run[i].rating) {
      all_rated = false;
      break;
    }
    if (!m.rating || *run[i].rating < *m.rating) m.rating = run[i].rating;
  }
  // The lowest rating counts, and a single unrated piece leaves the whole unrated.
  if (!all_rated) m.rating.reset();
  m.word_start = run[begin].word_start;
  m.space_before = run[begin].space_before;
  return m;
}

// Builds the context for the word to the left of this token. The first stop mark, vowel or
// consonant decides: a stop mark makes next_vowel unknown, the others set it to true or false. If
// none occurs, as in a silent token, the old value is passed on.
TokenContext token_context(const TokenContext& ctx, const std::optional<std::string>& phonemes,
                           const MToken& token) {
  TokenContext next{ctx.next_vowel, false};
  if (phonemes && !phonemes->empty()) {
    for (char32_t c : text::chars(*phonemes)) {
      if (one_of(kStopPunctuation, c)) {
        next.next_vowel.reset();
        break;
      }
      if (one_of(kVowels, c)) {
        next.next_vowel = true;
        break;
      }
      if (one_of(kConsonants, c)) {
        next.next_vowel = false;
        break;
      }
    }
  }
  next.next_is_to = token.text == "to" || token.text == "To" ||
                    (token.text == "TO" && (token.tag == "TO" || token.tag == "IN"));
  return next;
}

// Symbols in kHeavy count twice and all others once, stress marks included: "kˈAk" weighs 5.
std::size_t stress_weight(std::string_view phonemes) {
  std::size_t w = 0;
  for (char32_t c : text::chars(phonemes)) w += one_of(kHeavy, c) ? 2 : 1;
  return w;
}

std::vector<std::string> subtokenize(std::string_view token_text) {
  std::vector<std::string> out;
  std::u32string cps = text::chars(token_text);
  for (const auto& m : subtoken_re().find_all(cps)) out.push_back(text::encode(m.str(cps)));
  return out;
}

std::pair<std::string, std::vector<PhonemeSegment>> run_segments(std::string_view input,
                                                                 const Fallback* fallback) {
  const lexicon::Lexicon& lex = lexicon::get();
  std::size_t skip = 0;
  // The code point is decoded through a copy of the position, so skip moves on only once the
  // character proves to be whitespace.
  while (skip < input.size()) {
    std::size_t i = skip;
    char32_t c = tvrl_base::next_code_point(input, i);
    if (!py::is_space(c)) break;
    skip = i;
  }
  std::vector<MToken> tokens;
  for (auto& [token, tag_name] : en::tag(input.substr(skip))) {
    tokens.push_back(make_token(std::move(token.text), std::move(tag_name), token.space));
  }
  std::vector<Word> words = retokenize(std::move(tokens));

  TokenContext ctx;
  // From right to left, since ctx describes what follows the word being read.
  for (auto w = words.rbegin(); w != words.rend(); ++w) {
    std::vector<MToken>& ts = w->tokens;
    if (!w->list) {
      MToken& t = ts[0];
      if (!t.phonemes) {
        lexicon::Reading r = lex.call(t, ctx);
        t.phonemes = r.phonemes;
        t.rating = r.rating;
        if (!t.phonemes && fallback != nullptr) {
          t.phonemes = (*fallback)(t);
          t.rating = 1;
        }
      }
      ctx = token_context(ctx, t.phonemes, t);
      continue;
    }
    std::size_t left = 0;
    std::size_t right = ts.size();
    bool to_fallback = false;
    // Tries the longest span that ends at right, then shorter ones by moving left up. After a hit
    // the search restarts on what lies before the span. If only the single parts of "well-known"
    // have readings, it tries "well-known", "-known", "known", then "well-", "-" and at last
    // "well".
    while (left < right) {
      // No dictionary reading spans this many pieces; skipping longer runs
      // keeps words of thousands of pieces from taking cubic time.
      if (right - left > kMaxCandidatePieces) left = right - kMaxCandidatePieces;
      bool blocked = false;
      for (std::size_t k = left; k < right; ++k) blocked = blocked || ts[k].alias || ts[k].phonemes;
      std::optional<lexicon::Reading> r;
      std::optional<MToken> candidate;
      if (!blocked) {
        candidate = merge_tokens(ts, left, right, std::nullopt);
        r = lex.call(*candidate, ctx);
      }
      if (r && r->phonemes) {
        ts[left].phonemes = r->phonemes;
        ts[left].rating = r->rating;
        // The first piece holds the reading of the whole span; the others are silent, so joining
        // them does not repeat it.
        for (std::size_t k = left + 1; k < right; ++k) {
          ts[k].phonemes = "";
          ts[k].rating = r->rating;
        }
        ctx = token_context(ctx, r->phonemes, *candidate);
        right = left;
        left = 0;
      } else if (left + 1 < right) {
        ++left;
      } else {
        // Not even the single piece has a reading. A separator becomes silent and the search goes
        // on; anything else sends the whole word to the fallback, if there is one, or else stays
        // without phonemes.
        --right;
        MToken& t = ts[right];
        if (!t.phonemes) {
          if (all_separators(t.text)) {
            t.phonemes = "";
            t.rating = 3;
          } else if (fallback != nullptr) {
            to_fallback = true;
            break;
          }
        }
        left = 0;
      }
    }
    // The fallback reads the word in one go, so readings already found for its later pieces are
    // overwritten.
    if (to_fallback) {
      MToken whole = merge_tokens(ts, 0, ts.size(), std::nullopt);
      ts[0].phonemes = (*fallback)(whole);
      ts[0].rating = 1;
      for (std::size_t k = 1; k < ts.size(); ++k) {
        ts[k].phonemes = "";
        ts[k].rating = 1;
      }
      continue;
    }
    resolve_tokens(ts);
  }

  std::string phonemes;
  std::vector<PhonemeSegment> segments;
  segments.reserve(words.size());
  for (auto& w : words) {
    MToken t = w.list ? merge_tokens(w.tokens, 0, w.tokens.size(), kMarker) : std::move(w.tokens[0]);
    std::string p = output_phonemes(t.phonemes);
    // The full string is exactly the segments' phonemes and whitespace in order.
    phonemes += p;
    phonemes += t.whitespace;
    PhonemeSegment seg;
    seg.text = t.text;
    seg.phonemes = p;
    seg.units.push_back(PhonemeUnit{t.text, p});
    seg.whitespace = t.whitespace;
    segments.push_back(std::move(seg));
  }
  return {std::move(phonemes), std::move(segments)};
}

}  // namespace g2p

// Pairs each token with its tag name. The tagger must return a valid class for every token; a
// missing or out-of-range index is fatal.
std::vector<std::pair<tokenizer::Token, std::string>> tag(std::string_view text) {
  const tokenizer::Tokenizer& tok = tokenizer::get();
  std::vector<tokenizer::Token> tokens = tok.tokenize(text);
  std::vector<std::size_t> classes = tagger::get().tag(tokens);
  std::vector<std::pair<tokenizer::Token, std::string>> out;
  out.reserve(tokens.size());
  for (std::size_t i = 0; i < tokens.size(); ++i) {
    if (i >= classes.size() || classes[i] >= tok.tags().size()) data::fatal("tag index");
    out.emplace_back(std::move(tokens[i]), tok.tags()[classes[i]]);
  }
  return out;
}

SegmentedPhonemes phonemize_segments(std::string_view text) {
  const lexicon::Lexicon& lex = lexicon::get();
  const std::string normalized = normalize::normalize(text);
  std::vector<std::vector<std::string>> guessed;
  // Records the guessed pieces as a side effect of each call; it refers to locals, so it must not
  // outlive this function.
  g2p::Fallback fallback = [&](const g2p::MToken& token) -> std::optional<std::string> {
    oov::Guess guess = oov::fallback(lex, token);
    guessed.push_back(std::move(guess.guessed));
    return std::move(guess.phonemes);
  };
  auto [phonemes, segments] = g2p::run_segments(normalized, &fallback);
  for (auto& seg : segments) seg.units = {PhonemeUnit{seg.text, seg.phonemes}};
  std::vector<std::string> unknown;
  // The fallback was called from the last word to the first, so the calls are reversed to restore
  // text order; pieces within one call already stand in the order the guess gave them.
  for (auto it = guessed.rbegin(); it != guessed.rend(); ++it) {
    for (auto& piece : *it) unknown.push_back(std::move(piece));
  }
  return SegmentedPhonemes{std::move(phonemes), dedup_words(std::move(unknown)),
                           std::move(segments)};
}

std::pair<std::string, std::vector<std::string>> phonemize(std::string_view text) {
  SegmentedPhonemes r = phonemize_segments(text);
  return {std::move(r.phonemes), std::move(r.unknown)};
}

}  // namespace tvrl_g2p::en
