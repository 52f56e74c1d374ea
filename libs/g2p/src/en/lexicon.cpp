/*
 * Finds the phonemes of English words, with a rating, in two dictionaries: gold (rating 4) first,
 * then silver (rating 3). call() takes a token through get_word(), which tries the
 * context-dependent words of special(), then lookup(), then the stems left after removing -s, -ed
 * or -ing, and call() turns to get_number() only when all that yields nothing. lookup() picks a
 * reading by tag and falls back to get_nnp(), which spells the word letter by letter. Stress is
 * adjusted on the finished phoneme string by apply_stress() and restress(). An absent phoneme
 * string means failure and lets the next step try.
 */
#include "tvrl_g2p/en/lexicon.hpp"

#include <algorithm>

#include <nlohmann/json.hpp>

#include "text.hpp"
#include "tvrl_g2p/data.hpp"

namespace tvrl_g2p::en::lexicon {
namespace {

using text::alphabetic;
using text::chars;
using text::ends_with;
using text::lower;
using text::upper;

// Symbols that can carry stress: apply_stress() adds no mark to a string without one of them, and
// restress() moves marks to just before one.
constexpr std::u32string_view kVowels = U"AIOQWYaiuæɑɒɔəɛɜɪʊʌᵻ";
// Symbols after which a final t becomes ɾ when -ed or -ing is added. ɹ is included although it is
// not in kVowels.
constexpr std::u32string_view kFlapVowels = U"AIOWYiuæɑəɛɪɹʊʌ";
constexpr char32_t kPrimary = U'ˈ';
constexpr char32_t kSecondary = U'ˌ';

[[noreturn]] void die(const std::string& message) { data::fatal(message); }

bool contains(std::u32string_view set, char32_t c) {
  return set.find(c) != std::u32string_view::npos;
}

// Hard-coded readings get the same rating as gold entries.
Reading fixed(std::string_view phonemes) { return Reading{std::string(phonemes), 4}; }

// A value is either one reading or an object from tag to reading. Any other shape, or invalid
// JSON, stops the process.
Map parse_map(std::string_view json_text) {
  nlohmann::json doc;
  try {
    doc = nlohmann::json::parse(json_text);
  } catch (const nlohmann::json::exception& e) {
    die(std::string("misaki lexicon: ") + e.what());
  }
  if (!doc.is_object()) die("object");
  Map map;
  map.reserve(doc.size() * 2);
  for (auto& [key, value] : doc.items()) {
    if (value.is_string()) {
      map.emplace(key, Entry(value.get<std::string>()));
    } else if (value.is_object()) {
      TaggedReadings tagged;
      for (auto& [tag, reading] : value.items()) {
        if (reading.is_string()) {
          tagged.by_tag.emplace_back(tag, reading.get<std::string>());
        } else {
          // A non-string reading is kept as a tag without phonemes, which is not the same as an
          // absent tag: lookup() then does not fall back to "DEFAULT".
          tagged.by_tag.emplace_back(tag, std::nullopt);
        }
      }
      map.emplace(key, Entry(std::move(tagged)));
    } else {
      die("lexicon value");
    }
  }
  return map;
}

// Adds the capitalised form of every lower-case key and the lower-case form
// of every capitalised key; the file's own keys win.
Map grow(Map read) {
  Map grown;
  grown.reserve(read.size() * 2);
  for (const auto& [key, entry] : read) {
    // One-character keys get no second form, so an entry for "a" does not also become one for "A".
    if (text::length(key) < 2) continue;
    std::string low = lower(key);
    // "hello" adds "Hello" and "Paris" adds "paris". "NASA" adds nothing, because capitalising
    // "nasa" gives "Nasa", not the key.
    if (key == low) {
      std::string cap = capitalize(key);
      if (cap != key) grown.insert_or_assign(std::move(cap), entry);
    } else if (capitalize(low) == key) {
      grown.insert_or_assign(std::move(low), entry);
    }
  }
  // The original keys go in last so that they overwrite derived ones: with both "polish" and
  // "Polish" in the file, each keeps its own entry. Moving is fine here because the derived copies
  // have already been made.
  for (auto& [key, entry] : read) grown.insert_or_assign(key, std::move(entry));
  return grown;
}

// Text without cased letters, such as "123", passes both this test and the next one.
bool is_upper_form(std::string_view s) { return upper(s) == s; }
bool is_lower_form(std::string_view s) { return lower(s) == s; }

bool tag_is(Tag tag, std::string_view name) { return tag && *tag == name; }
bool tag_starts(Tag tag, std::string_view prefix) { return tag && tag->starts_with(prefix); }

bool has_primary(std::string_view phonemes) {
  return phonemes.find("ˈ") != std::string_view::npos;
}

// Digits with commas and dots (a leading minus at word start) and at most
// one ending.
bool is_numeric_word(std::string_view word, bool word_start) {
  if (word.find_first_of("0123456789") == std::string_view::npos) return false;
  std::string_view rest = word;
  // One ending at most is removed, and a plain "s" comes last: "1980's" must lose "'s" as a whole,
  // since a leftover apostrophe would fail the character check below. "21st" leaves "21" and
  // "1990s" leaves "1990".
  if (ends_with(rest, "ing")) {
    rest.remove_suffix(3);
  } else {
    bool cut = false;
    for (std::string_view ending : {"'d", "ed", "'s", "st", "nd", "rd", "th"}) {
      if (ends_with(rest, ending)) {
        rest.remove_suffix(ending.size());
        cut = true;
        break;
      }
    }
    if (!cut && ends_with(rest, "s")) rest.remove_suffix(1);
  }
  for (std::size_t i = 0; i < rest.size(); ++i) {
    char c = rest[i];
    bool ok = (c >= '0' && c <= '9') || c == ',' || c == '.' || (c == '-' && i == 0 && word_start);
    if (!ok) return false;
  }
  return true;
}

}  // namespace

// Null means the tag is absent, while a pointer to an empty optional means the tag exists without
// a reading. The pointer refers into by_tag and lasts only as long as that list is unchanged.
const std::optional<std::string>* TaggedReadings::find(std::string_view tag) const {
  for (const auto& [name, reading] : by_tag) {
    if (name == tag) return &reading;
  }
  return nullptr;
}

// Each dictionary is grown separately, so a form derived from a gold key still takes precedence
// over a silver key of the same spelling.
Lexicon Lexicon::load(std::string_view gold_json, std::string_view silver_json) {
  Map gold = grow(parse_map(gold_json));
  Map silver = grow(parse_map(silver_json));
  return Lexicon(std::move(gold), std::move(silver));
}

const Lexicon& get() {
  // Built on the first call and shared afterwards; the language makes this initialisation
  // thread-safe. The unpacked texts are temporaries that live until load() returns.
  static const Lexicon lexicon =
      Lexicon::load(data::gunzip(data::stored(data::Member::MisakiUsGold)),
                    data::gunzip(data::stored(data::Member::MisakiUsSilver)));
  return lexicon;
}

// Answers only for entries with a single reading; a word whose readings depend on the tag gives
// nullopt, like an unknown word.
std::optional<std::string> Lexicon::gold_phonemes(std::string_view word) const {
  auto it = gold_.find(word);
  if (it == gold_.end()) return std::nullopt;
  if (const auto* s = std::get_if<std::string>(&it->second)) return *s;
  return std::nullopt;
}

// Looks at the entry for "used" whatever the caller is working on. If that entry has a single
// reading, it is returned for every tag.
std::optional<std::string> Lexicon::gold_tagged(std::string_view tag) const {
  auto it = gold_.find(std::string_view("used"));
  if (it == gold_.end()) return std::nullopt;
  if (const auto* s = std::get_if<std::string>(&it->second)) return *s;
  const auto* reading = std::get<TaggedReadings>(it->second).find(tag);
  if (reading == nullptr) return std::nullopt;
  return *reading;
}

std::optional<std::string> Lexicon::gold_str() const { return gold_phonemes("to"); }

Reading Lexicon::call(const MToken& token, const Context& ctx) const {
  std::string word = token.alias ? *token.alias : token.text;
  // Curly quotes become the straight apostrophe, which the suffix tests such as "'s" compare
  // against.
  text::replace_all(word, "‘", "'");
  text::replace_all(word, "’", "'");
  word = text::nfkc(word);

  Stress cap_stress;
  // Capitals ask for extra stress: "NASA" gives 2.0, "Paris" 0.5, and "paris" or "123" none. This
  // is decided before get_word(), which may continue with the lower-case word.
  if (!is_lower_form(word)) cap_stress = is_upper_form(word) ? 2.0 : 0.5;

  Reading r = get_word(word, token.tag, cap_stress, ctx);
  if (r.phonemes) {
    std::string phonemes = *r.phonemes;
    static constexpr std::pair<std::string_view, std::string_view> kUnits[] = {
        {"$", "dollar"}, {"£", "pound"}, {"€", "euro"}};
    // A word that carries a currency is followed by the plural unit, so "million" with "$" gets
    // the phonemes of "dollars" appended. A symbol outside the table adds nothing.
    if (token.currency) {
      for (const auto& [symbol, unit] : kUnits) {
        if (*token.currency != symbol) continue;
        Reading c = stem_s(std::string(unit) + "s", std::nullopt, std::nullopt, std::nullopt);
        if (c.phonemes) phonemes += " " + *c.phonemes;
        break;
      }
    }
    // The token's own stress comes on top of the capitalisation stress and covers the appended
    // unit as well.
    return Reading{apply_stress(phonemes, token.stress), r.rating};
  }
  // Reached only when get_word() found no phonemes, so a dictionary entry for a numeric form wins
  // over reading it as a number.
  if (is_numeric_word(word, token.word_start)) {
    std::optional<std::string_view> currency;
    if (token.currency) currency = *token.currency;
    Reading n = get_number(word, currency, token.word_start, token.number_flags);
    return Reading{apply_stress(n.phonemes, token.stress), n.rating};
  }
  return Reading{};
}

// Handles symbols, dotted abbreviations and short words whose reading depends on the tag or the
// following sound. nullopt hands the word on to the general path in get_word().
std::optional<Reading> Lexicon::special(std::string_view word, Tag tag, Stress stress,
                                        const Context& ctx) const {
  // The next sound has three states: vowel, not a vowel, and unknown. vowel_next is false for the
  // last two, so rules that must tell them apart also test vowel_known.
  const bool vowel_next = ctx && ctx->next_vowel == true;
  const bool vowel_known = ctx && ctx->next_vowel.has_value();
  if ((word == "." || word == "/") && tag_is(tag, "ADD")) {
    return lookup(word == "." ? "dot" : "slash", std::nullopt, -0.5, ctx);
  }
  if (word == "%") return lookup("percent", std::nullopt, std::nullopt, ctx);
  if (word == "&") return lookup("and", std::nullopt, std::nullopt, ctx);
  if (word == "+") return lookup("plus", std::nullopt, std::nullopt, ctx);
  if (word == "@") return lookup("at", std::nullopt, std::nullopt, ctx);
  // Spells out abbreviations with an inner dot, letters only, and at most two characters between
  // dots. "U.S." has the pieces "U", "S" and an empty one, so it passes; "etc." has no inner dot,
  // and "a.com" fails on "com".
  if (word.find('.') != std::string_view::npos) {
    std::string_view inner = word;
    while (!inner.empty() && inner.front() == '.') inner.remove_prefix(1);
    while (!inner.empty() && inner.back() == '.') inner.remove_suffix(1);
    std::string undotted;
    for (char c : word) {
      if (c != '.') undotted += c;
    }
    bool letters = !undotted.empty();
    for (char32_t c : chars(undotted)) letters = letters && alphabetic(c);
    bool short_pieces = true;
    std::size_t start = 0;
    while (true) {
      std::size_t dot = word.find('.', start);
      std::string_view piece = word.substr(start, dot == std::string_view::npos ? dot : dot - start);
      if (text::length(piece) > 2) short_pieces = false;
      if (dot == std::string_view::npos) break;
      start = dot + 1;
    }
    if (inner.find('.') != std::string_view::npos && letters && short_pieces) {
      return get_nnp(word);
    }
  }
  // An unknown next sound gives the form used before consonants. Capital "THE" must be tagged as a
  // determiner, otherwise it goes through the general path.
  if (word == "the" || word == "The" || (word == "THE" && tag_is(tag, "DT"))) {
    return fixed(vowel_next ? "ði" : "ðə");
  }
  if (word == "am" || word == "Am" || word == "AM") {
    if (tag_starts(tag, "NN")) return get_nnp(word);
    // The weak form needs lower case, a known next sound and no positive stress; otherwise the
    // gold reading is used.
    if (word == "am" && vowel_known && !(stress && *stress > 0)) return fixed("ɐm");
    if (auto am = gold_phonemes("am")) return Reading{*am, 4};
    return std::nullopt;
  }
  if (word == "an" || word == "An" || word == "AN") {
    if (word == "AN" && tag_starts(tag, "NN")) return get_nnp(word);
    return fixed("ɐn");
  }
  if ((word == "by" || word == "By" || word == "BY") && parent_tag(tag) == "ADV") {
    return fixed("bˈI");
  }
  if (word == "to" || word == "To" || (word == "TO" && (tag_is(tag, "TO") || tag_is(tag, "IN")))) {
    // Without a known next sound neither reduced form can be chosen, so the dictionary reading of
    // "to" is used.
    if (!vowel_known) {
      if (auto to = gold_str()) return Reading{*to, 4};
      return std::nullopt;
    }
    return fixed(vowel_next ? "tʊ" : "tə");
  }
  if (word == "in" || word == "In" || (word == "IN" && !tag_is(tag, "NNP"))) {
    // The unstressed form needs both a following sound and the preposition tag; at the end of a
    // phrase "in" keeps its stress.
    return fixed(vowel_known && tag_is(tag, "IN") ? "ɪn" : "ˈɪn");
  }
  if (word == "a" || word == "A") return fixed(tag_is(tag, "DT") ? "ɐ" : "ˈA");
  if (word == "I" && tag_is(tag, "PRP")) return fixed("ˌI");
  if (tag_is(tag, "IN")) {
    std::string low = lower(word);
    if (low == "vs." || low == "vs") return lookup("versus", std::nullopt, std::nullopt, ctx);
  }
  if (word == "used" || word == "Used" || word == "USED") {
    // Separates "used to" as a habit from the ordinary verb: the "VBD" reading is taken only if
    // the next word is "to" and the tag is VBD or JJ.
    bool before_to = (tag_is(tag, "VBD") || tag_is(tag, "JJ")) && ctx && ctx->next_is_to;
    if (auto used = gold_tagged(before_to ? "VBD" : "DEFAULT")) return Reading{*used, 4};
    return std::nullopt;
  }
  return std::nullopt;
}

Reading Lexicon::get_word(std::string_view word_in, Tag tag, Stress stress,
                          const Context& ctx) const {
  // A special result without phonemes is not final; the word then continues as an ordinary one.
  if (auto s = special(word_in, tag, stress, ctx); s && s->phonemes) return *s;

  std::string word(word_in);
  std::string low = lower(word);
  std::u32string cps = chars(word);
  // Considers lower-casing a capitalised word that neither dictionary holds as written. Proper
  // nouns of up to seven characters are left alone, so that short names and acronyms keep their
  // capitals for lookup().
  if (cps.size() >= 2 && word != low && !(tag_is(tag, "NNP") && cps.size() <= 7) &&
      gold_.find(word) == gold_.end() && silver_.find(word) == silver_.end()) {
    std::u32string no_apostrophes;
    for (char32_t c : cps) {
      if (c != U'\'') no_apostrophes += c;
    }
    bool letters = !no_apostrophes.empty() &&
                   std::all_of(no_apostrophes.begin(), no_apostrophes.end(), alphabetic);
    std::string rest = text::encode(std::u32string_view(cps).substr(1));
    // Accepts all capitals or a single leading capital. Mixed shapes such as "McDonald" keep their
    // case.
    bool case_shape = is_upper_form(word) || is_lower_form(rest);
    if (letters && case_shape) {
      bool derivable = gold_.find(low) != gold_.end() || silver_.find(low) != silver_.end();
      if (!derivable) {
        // The stems only serve to show that the lower-case word can be read; the reading itself is
        // computed again below. "JUMPING" becomes "jumping" if "jump" is known.
        for (auto stem : {&Lexicon::stem_s, &Lexicon::stem_ed, &Lexicon::stem_ing}) {
          Reading r = (this->*stem)(low, tag, stress, ctx);
          if (r.phonemes && !r.phonemes->empty()) {
            derivable = true;
            break;
          }
        }
      }
      if (derivable) word = low;
    }
  }

  // Order matters: the whole word comes before any shortened form, so an irregular entry is not
  // overruled by a suffix rule.
  if (is_known(word)) return lookup(word, tag, stress, ctx);
  // The plural possessive is tried as the singular one, "dogs'" as "dog's", before the bare
  // apostrophe is dropped.
  if (ends_with(word, "s'")) {
    std::string candidate = drop_end(word, 2) + "'s";
    if (is_known(candidate)) return lookup(candidate, tag, stress, ctx);
  }
  if (ends_with(word, "'")) {
    std::string candidate = drop_end(word, 1);
    if (is_known(candidate)) return lookup(candidate, tag, stress, ctx);
  }
  if (Reading r = stem_s(word, tag, stress, ctx); r.phonemes) return r;
  if (Reading r = stem_ed(word, tag, stress, ctx); r.phonemes) return r;
  // Without a requested stress, -ing stems get 0.5, which adds a secondary mark to a stem that has
  // a vowel but no mark.
  return stem_ing(word, tag, stress ? stress : Stress(0.5), ctx);
}

// Reads a word without tag, stress or context, and treats an empty phoneme string as a failure
// too.
std::optional<std::string> Lexicon::word(std::string_view w) const {
  Reading r = get_word(w, std::nullopt, std::nullopt, std::nullopt);
  if (!r.phonemes || r.phonemes->empty()) return std::nullopt;
  return r.phonemes;
}

Reading Lexicon::lookup(std::string_view word_in, Tag tag, Stress stress,
                        const Context& ctx) const {
  std::string word(word_in);
  std::optional<bool> is_nnp;
  // An all-capital word missing from gold is looked up in lower case. is_nnp is set only on this
  // path; for other words it stays empty, which counts as neither true nor false below.
  if (is_upper_form(word) && gold_.find(word) == gold_.end()) {
    word = lower(word);
    is_nnp = tag_is(tag, "NNP");
  }
  const Entry* entry = nullptr;
  std::int32_t rating = 4;
  if (auto it = gold_.find(word); it != gold_.end()) entry = &it->second;
  // Capitalised proper nouns skip silver: without a gold entry they are spelled out below instead
  // of being read as an ordinary word.
  if (entry == nullptr && is_nnp != true) {
    rating = 3;
    if (auto it = silver_.find(word); it != silver_.end()) entry = &it->second;
  }

  std::optional<std::string> phonemes;
  if (entry != nullptr) {
    if (const auto* s = std::get_if<std::string>(entry)) {
      phonemes = *s;
    } else {
      const auto& tagged = std::get<TaggedReadings>(*entry);
      std::optional<std::string> chosen;
      // The order is "None" when the next sound is unknown, then the exact tag, then its parent,
      // then "DEFAULT". With readings for "VERB" and "DEFAULT", the tag VBD chooses "VERB".
      if (ctx && !ctx->next_vowel && tagged.find("None") != nullptr) {
        chosen = "None";
      } else if (tag && tagged.find(*tag) != nullptr) {
        chosen = std::string(*tag);
      } else {
        chosen = parent_tag(tag);
      }
      const std::optional<std::string>* reading = chosen ? tagged.find(*chosen) : nullptr;
      if (reading == nullptr) reading = tagged.find("DEFAULT");
      if (reading != nullptr) phonemes = *reading;
    }
  }

  // Spells the word if it has no reading, or if it is an all-capital proper noun whose reading
  // lacks primary stress. The spelled form is returned without the requested stress. If a letter
  // has no reading, control falls through to the normal return.
  if (!phonemes || (is_nnp == true && !has_primary(*phonemes))) {
    Reading r = get_nnp(word);
    if (r.phonemes) return r;
  }
  return Reading{apply_stress(phonemes, stress), rating};
}

// True means that lookup() is worth calling, not that a dictionary holds the word: single letters
// and words like "XYZ" pass because they can be spelled out.
bool Lexicon::is_known(std::string_view word) const {
  if (gold_.find(word) != gold_.end()) return true;
  if (word == "%" || word == "&" || word == "+" || word == "@") return true;
  if (silver_.find(word) != silver_.end()) return true;
  // Must come before substr(1) below, which throws on an empty view.
  if (word.empty()) return false;
  for (char c : word) {
    bool ascii_letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    if (!ascii_letter) return false;
  }
  if (word.size() == 1) return true;
  if (is_upper_form(word) && gold_.find(lower(word)) != gold_.end()) return true;
  std::string_view rest = word.substr(1);
  // Only the characters after the first need to be capitals, so "iOS" passes as well.
  return is_upper_form(rest);
}

Reading Lexicon::get_nnp(std::string_view word) const {
  std::string joined;
  for (char32_t c : chars(word)) {
    // Dots and other non-letters are skipped, so "U.S." is read as U, S.
    if (!alphabetic(c)) continue;
    auto letter = gold_phonemes(upper(text::encode(std::u32string_view(&c, 1))));
    if (!letter) return Reading{};
    joined += *letter;
  }
  // Level 0 turns the primary marks into secondary ones, and the last of these is then raised
  // again, leaving one main stress on the final stressed letter: "jˈuˈɛs" becomes "jˌuˌɛs", then
  // "jˌuˈɛs". A word without letters yields an empty string, not an absent one.
  std::string out = *apply_stress(joined, 0.0);
  std::size_t last = out.rfind("ˌ");
  if (last != std::string::npos) out.replace(last, std::string_view("ˌ").size(), "ˈ");
  return Reading{out, 3};
}

// Stress is settled on the stem before the suffix function adds its sound, and the stem's rating
// is kept. A stem without phonemes stays without them.
Reading Lexicon::stem_lookup(
    std::string_view stem, Tag tag, Stress stress, const Context& ctx,
    std::optional<std::string> (*suffix)(const std::optional<std::string>&)) const {
  Reading r = lookup(stem, tag, stress, ctx);
  return Reading{suffix(r.phonemes), r.rating};
}

Reading Lexicon::stem_s(std::string_view word, Tag tag, Stress stress, const Context& ctx) const {
  std::size_t n = text::length(word);
  if (n < 3 || !ends_with(word, "s")) return Reading{};
  // The shortest cut goes first. "cats" gives "cat"; "boxes" tries "boxe" and then "box"; "cities"
  // ends as "city". Words in "ss" are not cut here, as their s is no ending.
  if (!ends_with(word, "ss")) {
    std::string stem = drop_end(word, 1);
    if (is_known(stem)) return stem_lookup(stem, tag, stress, ctx, suffix_s);
  }
  if (ends_with(word, "'s") || (n >= 5 && ends_with(word, "es") && !ends_with(word, "ies"))) {
    std::string stem = drop_end(word, 2);
    if (is_known(stem)) return stem_lookup(stem, tag, stress, ctx, suffix_s);
  }
  if (n >= 5 && ends_with(word, "ies")) {
    std::string stem = drop_end(word, 3) + "y";
    if (is_known(stem)) return stem_lookup(stem, tag, stress, ctx, suffix_s);
  }
  return Reading{};
}

Reading Lexicon::stem_ed(std::string_view word, Tag tag, Stress stress, const Context& ctx) const {
  std::size_t n = text::length(word);
  if (n < 4 || !ends_with(word, "d")) return Reading{};
  // "baked" needs only the d removed to give "bake", while "walked" fails as "walke" and succeeds
  // as "walk". "eed" is kept out of the second cut, so "freed" can only become "free".
  if (!ends_with(word, "dd")) {
    std::string stem = drop_end(word, 1);
    if (is_known(stem)) return stem_lookup(stem, tag, stress, ctx, suffix_ed);
  }
  if (n >= 5 && ends_with(word, "ed") && !ends_with(word, "eed")) {
    std::string stem = drop_end(word, 2);
    if (is_known(stem)) return stem_lookup(stem, tag, stress, ctx, suffix_ed);
  }
  return Reading{};
}

Reading Lexicon::stem_ing(std::string_view word, Tag tag, Stress stress,
                          const Context& ctx) const {
  std::size_t n = text::length(word);
  if (n < 5 || !ends_with(word, "ing")) return Reading{};
  // "walking" gives "walk"; "making" fails as "mak" and is then found as "make". Five-letter words
  // go straight to the form with e, as "icing" to "ice".
  if (n >= 6) {
    std::string stem = drop_end(word, 3);
    if (is_known(stem)) return stem_lookup(stem, tag, stress, ctx, suffix_ing);
  }
  {
    std::string stem = drop_end(word, 3) + "e";
    if (is_known(stem)) return stem_lookup(stem, tag, stress, ctx, suffix_ing);
  }
  if (n >= 6) {
    std::u32string cps = chars(word);
    char32_t a = cps[n - 5];
    char32_t b = cps[n - 4];
    // In "running" the two characters before "ing" are both n, so four characters are dropped to
    // reach "run". The "cking" case does the same for "panicking" and "panic".
    bool doubled = a == b && contains(U"bcdgklmnprstvxz", a);
    if (doubled || ends_with(word, "cking")) {
      std::string stem = drop_end(word, 4);
      if (is_known(stem)) return stem_lookup(stem, tag, stress, ctx, suffix_ing);
    }
  }
  return Reading{};
}

std::optional<std::string> suffix_s(const std::optional<std::string>& phonemes) {
  if (!phonemes || phonemes->empty()) return std::nullopt;
  char32_t last = chars(*phonemes).back();
  // A voiceless ending takes s, a hissing one takes an extra syllable, and the rest take z: "kˈæt"
  // becomes "kˈæts".
  if (contains(U"ptkfθ", last)) return *phonemes + "s";
  if (contains(U"szʃʒʧʤ", last)) return *phonemes + "ᵻz";
  return *phonemes + "z";
}

std::optional<std::string> suffix_ed(const std::optional<std::string>& phonemes) {
  if (!phonemes || phonemes->empty()) return std::nullopt;
  std::u32string cps = chars(*phonemes);
  char32_t last = cps.back();
  if (contains(U"pkfθʃsʧ", last)) return *phonemes + "t";
  if (last == U'd') return *phonemes + "ᵻd";
  // From here on the last symbol is t. A lone t has no symbol before it to inspect and is handled
  // first.
  if (last != U't') return *phonemes + "d";
  if (cps.size() < 2) return *phonemes + "ɪd";
  // The t turns into a flap after the listed sounds: "wˈAt" becomes "wˈAɾᵻd", while a t after n
  // keeps its sound and just gains "ᵻd".
  if (contains(kFlapVowels, cps[cps.size() - 2])) {
    return drop_end(*phonemes, 1) + "ɾᵻd";
  }
  return *phonemes + "ᵻd";
}

std::optional<std::string> suffix_ing(const std::optional<std::string>& phonemes) {
  if (!phonemes || phonemes->empty()) return std::nullopt;
  std::u32string cps = chars(*phonemes);
  // Uses the same flap rule as suffix_ed(): "wˈAt" becomes "wˈAɾɪŋ".
  if (cps.size() >= 2 && cps.back() == U't' && contains(kFlapVowels, cps[cps.size() - 2])) {
    return drop_end(*phonemes, 1) + "ɾɪŋ";
  }
  return *phonemes + "ɪŋ";
}

// Low levels weaken stress and high ones strengthen it. Without a level, or where no branch
// applies, the string comes back unchanged; 0.5, for example, leaves a reading that already has a
// primary mark alone. Several tests compare exact values, so a new level in between needs its own
// branch.
std::optional<std::string> apply_stress(const std::optional<std::string>& phonemes,
                                        Stress level) {
  if (!phonemes) return std::nullopt;
  if (!level) return phonemes;
  const double v = *level;
  const std::string& s = *phonemes;
  const bool primary = has_primary(s);
  const bool secondary = s.find("ˌ") != std::string::npos;
  auto has_vowel = [&] {
    for (char32_t c : chars(s)) {
      if (contains(kVowels, c)) return true;
    }
    return false;
  };
  if (v < -1) {
    std::string out = s;
    text::replace_all(out, "ˈ", "");
    text::replace_all(out, "ˌ", "");
    return out;
  }
  if (v == -1 || ((v == 0 || v == -0.5) && primary)) {
    std::string out = s;
    // Old secondary marks must go before the primary ones are lowered; the other way round would
    // erase both kinds.
    text::replace_all(out, "ˌ", "");
    text::replace_all(out, "ˈ", "ˌ");
    return out;
  }
  if ((v == 0 || v == 0.5 || v == 1) && !primary && !secondary) {
    if (!has_vowel()) return s;
    // The mark is put in front of the string, and restress() carries it to the first vowel.
    return restress("ˌ" + s);
  }
  // At level 1 an existing secondary mark is raised here, whereas a string without marks already
  // got a secondary one above. Only levels above 1 give such a string a primary mark.
  if (v >= 1 && !primary && secondary) {
    std::string out = s;
    text::replace_all(out, "ˌ", "ˈ");
    return out;
  }
  if (v > 1 && !primary && !secondary) {
    if (!has_vowel()) return s;
    return restress("ˈ" + s);
  }
  return s;
}

std::string restress(std::string_view phonemes) {
  std::u32string cps = chars(phonemes);
  std::vector<std::pair<double, char32_t>> placed;
  placed.reserve(cps.size());
  for (std::size_t i = 0; i < cps.size(); ++i) {
    // Symbols sort by their index, and a mark gets the index of the next vowel minus one half. In
    // "ˌkæt" the vowel has index 2, so the mark moves to 1.5 and the result is "kˌæt". A mark with
    // no vowel after it keeps its place.
    double pos = static_cast<double>(i);
    if (cps[i] == kPrimary || cps[i] == kSecondary) {
      for (std::size_t j = i; j < cps.size(); ++j) {
        if (contains(kVowels, cps[j])) {
          pos = static_cast<double>(j) - 0.5;
          break;
        }
      }
    }
    placed.emplace_back(pos, cps[i]);
  }
  std::stable_sort(placed.begin(), placed.end());
  std::u32string out;
  out.reserve(placed.size());
  for (const auto& [pos, c] : placed) out += c;
  return text::encode(out);
}

// Groups detailed tags under the coarse names used as dictionary keys, such as "JJR" under "ADJ".
// Other tags return as they are, so a result does not mean that a group was found.
std::optional<std::string> parent_tag(Tag tag) {
  if (!tag) return std::nullopt;
  std::string_view t = *tag;
  if (t.starts_with("VB")) return "VERB";
  if (t.starts_with("NN")) return "NOUN";
  if (t.starts_with("RB") || t.starts_with("ADV")) return "ADV";
  if (t.starts_with("JJ") || t.starts_with("ADJ")) return "ADJ";
  return std::string(t);
}

std::string capitalize(std::string_view s) {
  if (s.empty()) return {};
  std::size_t i = 0;
  // Moves i past the first code point, so a first letter of several bytes is capitalised whole.
  // The rest keeps its case.
  tvrl_base::next_code_point(s, i);
  return upper(s.substr(0, i)) + std::string(s.substr(i));
}

// Counts characters, not bytes, because phoneme symbols such as ɪ take more than one byte.
// Dropping as many as there are, or more, gives an empty string.
std::string drop_end(std::string_view s, std::size_t n) {
  std::u32string cps = chars(s);
  if (n >= cps.size()) return {};
  return text::encode(std::u32string_view(cps).substr(0, cps.size() - n));
}

}  // namespace tvrl_g2p::en::lexicon
