/*
 * Chooses which slide elements a narration can point at and writes "[focus: alias]" markers into
 * the text in front of the words that refer to them. Elements pass a filter and get an alias; the
 * placing functions then look for spots by matching element text, by the model's phrases, or by
 * sentence, clause and word starts. The state they share is the narration string itself, edited in
 * place, so a later step learns what is already marked by searching the text. Positions are byte
 * offsets into UTF-8 and go stale as soon as something is inserted, which is why they are
 * collected first and applied from the back, or searched for again.
 */
#include <algorithm>
#include <array>
#include <compare>
#include <limits>

#include "tvrl_g2p/icu.hpp"
#include "tvrl_llm/draft.hpp"

#include "draft_chars.hpp"
#include "draft_slide.hpp"

namespace tavrel::draft {

namespace {

using detail::Chars;
using detail::find_element;
using detail::is_ascii_alnum;
using detail::trimmed;

constexpr double kInf = std::numeric_limits<double>::infinity();

// Reading order of an element, top to bottom and then left to right. The infinite defaults put an
// element without a box after those with finite coordinates.
struct Key {
  double y = kInf;
  double x = kInf;
};

// strong_order is a total order even for NaN, so the sorts that use this get a consistent
// comparison whatever the boxes hold; plain < would not give that.
bool key_less(const Key& a, const Key& b) {
  const auto by_y = std::strong_order(a.y, b.y);
  if (by_y != 0) return by_y < 0;
  return std::strong_order(a.x, b.x) < 0;
}

Key key_of(const Element* e) {
  if (e == nullptr || !e->bbox) return {};
  return {(*e->bbox)[1], (*e->bbox)[0]};
}

// A missing element or box counts as area 0, so such a picture can still be chosen when nothing
// larger exists.
double area_of(const Element* e) {
  if (e == nullptr || !e->bbox) return 0;
  return (*e->bbox)[2] * (*e->bbox)[3];
}

// Maps one code point to exactly one, keeping just the first when the lowercase form has several.
// Lowered text thus keeps the length of its source, and an index into it also fits Chars::offsets.
char32_t lower_first(char32_t c) {
  if (c < 0x80) return (c >= U'A' && c <= U'Z') ? c + 32 : c;
  const std::u32string lower = tvrl_g2p::icu::to_lower(std::u32string_view(&c, 1));
  return lower.empty() ? c : lower[0];
}

// Ends the stretch of words a marker is taken to cover, see inside_marker_phrase. Sentence ends
// and line breaks count here, unlike in is_clause_separator.
bool is_phrase_break(char32_t c) {
  return std::u32string_view(U"\n!,.:;?！，：；？、。").find(c) != std::u32string_view::npos;
}

bool is_clause_separator(char32_t c) {
  return std::u32string_view(U",:;，：；、").find(c) != std::u32string_view::npos;
}

// The ranges are the ASCII punctuation characters. "[" is among them, which keeps the start of a
// directive from being taken as a word start: in_open_bracket looks at the text before a position
// and would let the bracket itself through.
bool never_starts_word(char32_t c) {
  if ((c >= 33 && c <= 47) || (c >= 58 && c <= 64) || (c >= 91 && c <= 96) || (c >= 123 && c <= 126)) {
    return true;
  }
  return std::u32string_view(U"、。《》「」『』！（），：；？—‘’“”…").find(c) != std::u32string_view::npos;
}

// True when the text before the position holds a "[" not closed before it.
bool in_open_bracket(std::string_view text, std::size_t position) {
  const std::string_view before = text.substr(0, position);
  const auto open = before.rfind('[');
  if (open == std::string_view::npos) return false;
  const auto close = before.rfind(']');
  return close == std::string_view::npos || close < open;
}

// Expects lowercase input, since the prefixes are compared as they are. An "@" counts as a link
// when the text has no white space, so "a@b" is one and "meet @ noon" is not.
bool is_link(const std::string& lower) {
  if (lower.starts_with("http://") || lower.starts_with("https://") || lower.starts_with("www.") ||
      lower.find("://") != std::string::npos) {
    return true;
  }
  if (lower.find('@') == std::string::npos) return false;
  for (char32_t c : tvrl_base::decode_utf8(lower)) {
    if (tvrl_base::is_white_space(c)) return false;
  }
  return true;
}

// A flat box low on the slide, with y and height as fractions of its height. With y 0.86 and
// height 0.05 the bottom is 0.91 and the box is in the band; with y 0.85 and height 0.04 it ends
// at 0.89 and is not.
bool in_footer_band(const std::array<double, 4>& b) {
  return b[3] <= 0.1 && b[1] >= 0.84 && b[1] + b[3] >= 0.9;
}

bool has_alphabetic(std::string_view text) {
  for (char32_t c : tvrl_base::decode_utf8(text)) {
    if (is_ascii_alnum(c) && !(c >= U'0' && c <= U'9')) return true;
    if (tvrl_g2p::icu::is_alphabetic(c)) return true;
  }
  return false;
}

// Decides whether an element may get an alias. The placeholder role is tested first, so a picture
// in a "header" placeholder is rejected too; other pictures, charts, tables and media pass
// whatever their text.
bool is_candidate(const Element& e) {
  static constexpr std::string_view kRoles[] = {"date",     "title",        "footer",      "header",
                                                "subtitle", "center_title", "slide_number"};
  if (e.placeholder) {
    for (std::string_view r : kRoles) {
      if (*e.placeholder == r) return false;
    }
  }
  if (e.kind == "pic" || e.kind == "chart" || e.kind == "table" || e.kind == "media") return true;
  if (e.kind != "group" && e.kind != "shape") return false;
  const std::string text = trimmed(e.text);
  // A group or shape without text is kept as a purely visual object. The tests below judge text
  // and would reject it.
  if (text.empty()) return true;
  if (is_page_number(text)) return false;
  const bool link = is_link(tvrl_g2p::icu::to_lower(text));
  // A small link, or one without a box, is dropped: 0.2 by 0.1 gives 0.02, below 0.04. A link that
  // is large enough skips the footer test on the next line.
  if (link && (!e.bbox || (*e.bbox)[2] * (*e.bbox)[3] < 0.04)) return false;
  if (!link && e.bbox && in_footer_band(*e.bbox)) return false;
  if (tvrl_base::visible_chars(text) < 4) return false;
  return has_alphabetic(text);
}

// One pass from left to right: pieces that join up after a removal are not looked at again. The
// searched string must not be empty, or the index would stop advancing.
void remove_all(std::string& s, std::string_view what) {
  std::string out;
  std::size_t i = 0;
  while (i < s.size()) {
    if (s.compare(i, what.size(), what) == 0) {
      i += what.size();
    } else {
      out += s[i++];
    }
  }
  s = std::move(out);
}

// Characters of the element text that is searched by prefixes, longest first.
std::optional<std::size_t> prefix_position(std::string_view narration, std::string_view text) {
  // Starts with up to 40 characters and shortens to 2, so the longest match wins even if a shorter
  // one occurs earlier in the narration. For "Revenue growth" in "Our revenue rose", "Revenue " is
  // the first prefix found, at offset 4. A text of one character is not searched.
  const std::size_t n = std::min<std::size_t>(40, tvrl_base::count_code_points(text));
  for (std::size_t k = n; k >= 2; --k) {
    if (auto p = anchor_position_ci(narration, detail::first_chars(text, k))) return p;
  }
  return std::nullopt;
}

bool is_title_band_element(const Element* e) { return e != nullptr && in_title_band(*e, trimmed(e->text)); }

}  // namespace

// Keeps up to 28 ASCII letters and digits, so the alias cannot contain "]", "|" or a space, which
// would break the marker syntax: "shape-12" gives "el_shape12". An id with none of them falls back
// to the position, as in "el_el3".
std::string alias(std::string_view id, std::size_t position) {
  std::string kept;
  for (char c : id) {
    if (kept.size() == 28) break;
    if (is_ascii_alnum(static_cast<unsigned char>(c))) kept += c;
  }
  if (kept.empty()) return "el_el" + std::to_string(position);
  return "el_" + kept;
}

// The trailing space separates the marker from the word it is put in front of. Searches for a
// marker leave that space out.
std::string marker(std::string_view a) { return "[focus: " + std::string(a) + "] "; }

// Strips page words and separators and asks whether digits alone remain: "Page 3 of 12" becomes
// "312" and counts. So do a bare "2024" and "12/05/2024", while "page" by itself leaves nothing
// and does not.
bool is_page_number(std::string_view text) {
  std::string s = tvrl_g2p::icu::to_lower(trimmed(text));
  // "p." goes before the separators, which removes it anywhere in the text; a bare "p" is skipped
  // just at the front below. So "3/p.12" passes and "3/p12" does not.
  for (std::string_view w : {"page", "ページ", "p."}) remove_all(s, w);
  for (std::string_view w : {"第", "页", "頁", "共", "全"}) remove_all(s, w);
  remove_all(s, "of");
  for (std::string_view w :
       {"|", "-", "/", ".", ":", "：", ",", "，", "、", "~", "(", ")", "～", "（", "）", "–", "—"}) {
    remove_all(s, w);
  }
  std::size_t lead = 0;
  while (lead < s.size() && s[lead] == 'p') ++lead;
  std::string rest;
  std::size_t i = lead;
  while (i < s.size()) {
    const std::size_t at = i;
    if (!tvrl_base::is_white_space(tvrl_base::next_code_point(s, i))) rest.append(s, at, i - at);
  }
  if (rest.empty()) return false;
  return std::all_of(rest.begin(), rest.end(), [](char c) { return c >= '0' && c <= '9'; });
}

std::vector<FocusCandidate> candidates(const Slide& slide) {
  std::vector<FocusCandidate> out;
  for (const Element& e : slide.elements) {
    if (!is_candidate(e)) continue;
    // The fallback number is the index among accepted candidates, not among the slide's elements.
    out.push_back({e.id, alias(e.id, out.size())});
  }
  return out;
}

bool in_title_band(const Element& element, std::string_view trimmed_text) {
  if (!element.bbox) return false;
  const auto& b = *element.bbox;
  return b[1] + b[3] <= 0.24 && b[2] >= 0.45 && b[1] <= 0.13 && b[3] <= 0.2 &&
         tvrl_base::visible_chars(trimmed_text) <= 60;
}

// The alias must be followed by "]" or " |", so looking for "el_a" does not hit a marker for
// "el_ab". The second form is what apply_focus_effects writes.
bool has_focus(std::string_view narration, std::string_view a) {
  const std::string plain = "[focus: " + std::string(a) + "]";
  const std::string with_effect = "[focus: " + std::string(a) + " |";
  return narration.find(plain) != std::string_view::npos ||
         narration.find(with_effect) != std::string_view::npos;
}

std::vector<std::size_t> focus_marker_positions(std::string_view text) {
  std::vector<std::size_t> out;
  for (auto p = text.find("[focus:"); p != std::string_view::npos; p = text.find("[focus:", p + 1)) {
    out.push_back(p);
  }
  return out;
}

// Case-insensitive search that returns a byte offset into the original text, or nothing for an
// empty phrase. Both sides are compared as lowered code points.
std::optional<std::size_t> anchor_position_ci(std::string_view text, std::string_view phrase) {
  const Chars t(text);
  const Chars p(phrase);
  if (p.size() == 0 || p.size() > t.size()) return std::nullopt;
  std::u32string tl(t.cps);
  for (char32_t& c : tl) c = lower_first(c);
  std::u32string pl(p.cps);
  for (char32_t& c : pl) c = lower_first(c);
  // Word boundaries are checked just at an edge of the phrase that is an ASCII letter or digit:
  // "art" is not found in "chart". Scripts written without spaces can match in the middle of a
  // run.
  const bool word_start = is_ascii_alnum(pl.front());
  const bool word_end = is_ascii_alnum(pl.back());
  for (std::size_t i = 0; i + pl.size() <= tl.size(); ++i) {
    if (tl.compare(i, pl.size(), pl) != 0) continue;
    if (word_start && i > 0 && is_ascii_alnum(tl[i - 1])) continue;
    if (word_end && i + pl.size() < tl.size() && is_ascii_alnum(tl[i + pl.size()])) continue;
    // Words inside a directive ("[focus: ...]", "[say: ...]") are not narration.
    if (in_open_bracket(text, t.offsets[i])) continue;
    return t.offsets[i];
  }
  return std::nullopt;
}

// Moves a position forward over white space to where a marker could go. Nothing is returned at the
// end of the text or within a directive. The position must lie on a character boundary.
std::optional<std::size_t> anchor_at(std::string_view text, std::size_t position) {
  if (position >= text.size()) return std::nullopt;
  std::size_t i = position;
  while (i < text.size()) {
    std::size_t next = i;
    if (!tvrl_base::is_white_space(tvrl_base::next_code_point(text, next))) break;
    i = next;
  }
  if (i >= text.size()) return std::nullopt;
  if (in_open_bracket(text, i)) return std::nullopt;
  // in_open_bracket looks at what comes before i, so a directive that starts right here needs its
  // own test.
  if (text[i] == '[') return std::nullopt;
  return i;
}

// True when the position is within a focus marker or so close behind one that a second marker
// would split its phrase. In "[focus: el_a] Sales rose" the word "rose" is still covered, as fewer
// than 12 visible characters lie between; in "[focus: el_a] Sales, costs" the comma frees "costs".
bool inside_marker_phrase(std::string_view text, std::size_t position) {
  position = std::min(position, text.size());
  if (position == 0) return false;
  // Searching from position - 1 leaves out a marker that starts at the position itself; the zero
  // check above keeps the subtraction from wrapping.
  const auto start = text.rfind("[focus:", position - 1);
  if (start == std::string_view::npos) return false;
  const auto close = text.find(']', start);
  if (close == std::string_view::npos || close >= position) return true;
  const std::string_view between = text.substr(close + 1, position - close - 1);
  for (char32_t c : tvrl_base::decode_utf8(between)) {
    if (is_phrase_break(c)) return false;
  }
  return tvrl_base::visible_chars(between) < 12;
}

// Offers places for new markers in text order: sentence and clause starts first, then word starts
// if there are too few. The wanted count just governs the words, so the result can hold more than
// asked for, or fewer when the text runs out.
std::vector<std::size_t> focus_anchors(std::string_view text, std::size_t wanted) {
  const auto existing = focus_marker_positions(text);
  std::vector<std::size_t> accepted;
  auto accept = [&](std::size_t p) {
    if (std::find(existing.begin(), existing.end(), p) != existing.end()) return;
    if (inside_marker_phrase(text, p)) return;
    if (std::find(accepted.begin(), accepted.end(), p) != accepted.end()) return;
    accepted.push_back(p);
  };
  std::size_t start = 0;
  for (std::string_view slice : sentences(text)) {
    if (auto a = anchor_at(text, start)) accept(*a);
    // Adding up the slice sizes gives true offsets as long as sentences() returns slices that
    // cover the text without gaps.
    start += slice.size();
  }
  const Chars chars(text);
  for (std::size_t k = 0; k < chars.size(); ++k) {
    if (!is_clause_separator(chars.cps[k])) continue;
    // For a separator at the very end, k + 1 is the extra entry holding the text's length, and
    // anchor_at returns nothing for it.
    if (auto a = anchor_at(text, chars.offsets[k + 1])) accept(*a);
  }
  std::sort(accepted.begin(), accepted.end());
  accepted.erase(std::unique(accepted.begin(), accepted.end()), accepted.end());
  if (accepted.size() < wanted) {
    std::vector<std::size_t> word_starts;
    for (std::size_t k = 0; k < chars.size(); ++k) {
      const char32_t c = chars.cps[k];
      if (tvrl_base::is_white_space(c) || never_starts_word(c)) continue;
      if (in_open_bracket(text, chars.offsets[k])) continue;
      // A run of ASCII letters and digits counts once, at its first character. Other characters
      // each count as a start, which gives anchors in text without spaces.
      if (is_ascii_alnum(c) && k > 0 && is_ascii_alnum(chars.cps[k - 1])) continue;
      word_starts.push_back(chars.offsets[k]);
    }
    // Words behind the last anchor come first, to spread markers into the unmarked tail; the
    // second loop then goes back over the whole text. back() is the last anchor because the list
    // was sorted above.
    const std::size_t after = accepted.empty() ? 0 : accepted.back();
    for (std::size_t w : word_starts) {
      if (accepted.size() >= wanted) break;
      if (w > after) accept(w);
    }
    for (std::size_t w : word_starts) {
      if (accepted.size() >= wanted) break;
      accept(w);
    }
  }
  std::sort(accepted.begin(), accepted.end());
  return accepted;
}

// All positions refer to the narration before any insertion. Working from the back keeps the
// earlier ones valid, and markers with equal positions end up in the order given: for A and B at
// 0, B goes in first and A lands before it.
void insert_markers(std::string& narration, std::vector<std::pair<std::size_t, std::string>> markers) {
  std::stable_sort(markers.begin(), markers.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  for (auto it = markers.rbegin(); it != markers.rend(); ++it) {
    narration.insert(std::min(it->first, narration.size()), it->second);
  }
}

// Turns the model's alias and phrase pairs into markers. Every position is found in the unchanged
// narration, and the insertions follow in one go at the end. The first entry for an alias counts;
// repeats are skipped even if the first found no place.
void insert_model_focus(std::string& narration, const Slide& slide, const AliasMap& aliases,
                        const FocusEntries& focus) {
  struct Record {
    std::size_t position;
    std::string marker;
    Key key;
  };
  std::vector<Record> records;
  std::vector<std::pair<std::string, Key>> titles;
  std::vector<std::string> seen;
  for (const auto& [a, phrase] : focus) {
    if (std::find(seen.begin(), seen.end(), a) != seen.end()) continue;
    seen.push_back(a);
    const Element* e = nullptr;
    if (const auto it = aliases.find(a); it != aliases.end()) e = find_element(slide, it->second);
    // Title elements are not searched for in the text. They compete for the start of the narration
    // below, where the topmost one wins.
    if (is_title_band_element(e)) {
      titles.emplace_back(a, key_of(e));
      continue;
    }
    const Key key = key_of(e);
    // An alias with no element can still be placed by its phrase. With an element, the earlier of
    // the phrase and the element's own text is used.
    std::optional<std::size_t> position = anchor_position_ci(narration, phrase);
    if (e != nullptr) {
      const auto by_prefix = prefix_position(narration, tvrl_base::sanitize_utf8(e->text));
      if (by_prefix && (!position || *by_prefix < *position)) position = by_prefix;
    }
    if (!position) continue;
    records.push_back({*position, marker(a), key});
  }
  std::stable_sort(titles.begin(), titles.end(),
                   [](const auto& l, const auto& r) { return key_less(l.second, r.second); });
  const bool zero_taken =
      std::any_of(records.begin(), records.end(), [](const Record& r) { return r.position == 0; });
  // The title gives way when another marker already claims offset 0 or the narration opens with
  // one.
  if (!titles.empty() && !zero_taken && !detail::starts_with_marker_after_space(narration)) {
    records.push_back({0, marker(titles.front().first), titles.front().second});
  }
  std::stable_sort(records.begin(), records.end(), [](const Record& l, const Record& r) {
    if (l.position != r.position) return l.position < r.position;
    return key_less(l.key, r.key);
  });
  std::vector<std::pair<std::size_t, std::string>> markers;
  for (auto& r : records) markers.emplace_back(r.position, std::move(r.marker));
  insert_markers(narration, std::move(markers));
}

// Inserts at once, so each candidate searches the text as changed by those before it and its
// offset is current. Alias text in markers already written cannot match, since anchor_position_ci
// skips open brackets.
void place_text_matches(std::string& narration, const Slide& slide,
                        const std::vector<FocusCandidate>& cands) {
  for (const FocusCandidate& c : cands) {
    const Element* e = find_element(slide, c.id);
    if (e == nullptr) continue;
    const std::string text = trimmed(tvrl_base::sanitize_utf8(e->text));
    if (text.empty() || in_title_band(*e, text) || has_focus(narration, c.alias)) continue;
    if (auto p = prefix_position(narration, text)) narration.insert(*p, marker(c.alias));
  }
}

// Runs when the narration has no focus marker at all, and points its start at the candidate with
// the longest text outside the title band. On equal length the later one wins: of 12, 30 and 30
// characters, the third is taken.
void fallback_alias(std::string& narration, const Slide& slide, const std::vector<FocusCandidate>& cands) {
  if (narration.find("[focus:") != std::string::npos) return;
  const FocusCandidate* best = nullptr;
  std::size_t best_len = 0;
  for (const FocusCandidate& c : cands) {
    const Element* e = find_element(slide, c.id);
    if (e == nullptr) continue;
    const std::string text = trimmed(tvrl_base::sanitize_utf8(e->text));
    if (text.empty() || in_title_band(*e, text)) continue;
    const std::size_t len = tvrl_base::count_code_points(text);
    if (best == nullptr || len >= best_len) {
      best = &c;
      best_len = len;
    }
  }
  if (best != nullptr) narration.insert(0, marker(best->alias));
}

// Gives a marker to the candidates with text that have none yet, in reading order. Of several
// title elements just the topmost can get one, at the start.
void ensure_all_object_focus(std::string& narration, const Slide& slide,
                             const std::vector<FocusCandidate>& cands, std::string_view template_id) {
  if (template_id == "corporate_clean_v1" || trimmed(narration).empty()) return;
  struct Chosen {
    const FocusCandidate* candidate;
    const Element* element;
    Key key;
  };
  std::vector<Chosen> chosen;
  for (const FocusCandidate& c : cands) {
    if (has_focus(narration, c.alias)) continue;
    const Element* e = find_element(slide, c.id);
    if (e == nullptr || trimmed(e->text).empty()) continue;
    chosen.push_back({&c, e, key_of(e)});
  }
  if (chosen.empty()) return;
  std::stable_sort(chosen.begin(), chosen.end(),
                   [](const Chosen& l, const Chosen& r) { return key_less(l.key, r.key); });
  // These lists point into chosen, so it must not grow or be sorted again from here on.
  std::vector<const Chosen*> title_band;
  std::vector<const Chosen*> body;
  for (const Chosen& c : chosen) {
    (is_title_band_element(c.element) ? title_band : body).push_back(&c);
  }
  if (!title_band.empty() && !detail::starts_with_marker_after_space(narration)) {
    narration.insert(0, marker(title_band.front()->candidate->alias));
  }
  if (body.empty()) return;
  // Taken after the title marker went in, because that insertion shifts every offset.
  const auto existing = focus_marker_positions(narration);
  std::vector<std::size_t> anchors;
  for (std::size_t a : focus_anchors(narration, existing.size() + body.size())) {
    if (std::find(existing.begin(), existing.end(), a) != existing.end()) continue;
    if (inside_marker_phrase(narration, a)) continue;
    anchors.push_back(a);
  }
  if (anchors.empty()) return;
  std::vector<std::pair<std::size_t, std::string>> markers;
  for (std::size_t i = 0; i < body.size(); ++i) {
    // With more elements than anchors the places are reused in turn: five elements on three
    // anchors go to 0, 1, 2, 0, 1.
    markers.emplace_back(anchors[i % anchors.size()], marker(body[i]->candidate->alias));
  }
  insert_markers(narration, std::move(markers));
}

// Makes sure one picture is pointed at: if none has a marker yet, the one with the largest area
// gets it, and the later one wins a tie.
void place_main_picture(std::string& narration, const Slide& slide, const AliasMap& aliases,
                        const SlideAnalysis& analysis) {
  if (analysis.pictures.empty()) return;
  for (const auto& [a, label] : analysis.pictures) {
    if (has_focus(narration, a)) return;
  }
  const std::string* best = nullptr;
  double best_area = 0;
  for (const auto& [a, label] : analysis.pictures) {
    const auto it = aliases.find(a);
    if (it == aliases.end()) continue;
    const double area = area_of(find_element(slide, it->second));
    if (best == nullptr || !(area < best_area)) {
      best = &a;
      best_area = area;
    }
  }
  if (best == nullptr) return;
  std::size_t target = 0;
  // When the narration already opens with a marker, the picture aims for the second sentence. If
  // there is none, the target falls back to the start.
  if (detail::starts_with_marker_after_space(narration)) {
    const auto slices = sentences(narration);
    std::size_t i = slices.empty() ? 0 : slices.front().size();
    while (i < narration.size()) {
      std::size_t next = i;
      if (!tvrl_base::is_white_space(tvrl_base::next_code_point(narration, next))) break;
      i = next;
    }
    target = i >= narration.size() ? 0 : i;
  }
  const auto existing = focus_marker_positions(narration);
  const auto anchors = focus_anchors(narration, existing.size() + 1);
  auto is_marker = [&](std::size_t p) {
    return std::find(existing.begin(), existing.end(), p) != existing.end();
  };
  std::optional<std::size_t> at;
  for (std::size_t a : anchors) {
    if (a >= target && !is_marker(a)) {
      at = a;
      break;
    }
  }
  // No free anchor at or behind the target, so the first free one anywhere is used; failing that,
  // the target itself.
  for (std::size_t a : anchors) {
    if (at) break;
    if (!is_marker(a)) at = a;
  }
  narration.insert(std::min(at.value_or(target), narration.size()), marker(*best));
}

// Rewrites plain markers to carry an effect, as in "[focus: el_a | rows]". Tables get theirs in
// every template, the other kinds just in the one named here. A marker that already has an effect
// does not match the plain form and stays as it is, and one inserted after this call gets none.
void apply_focus_effects(std::string& narration, const Slide& slide, const AliasMap& aliases,
                         std::string_view template_id) {
  for (const auto& [a, id] : aliases) {
    const Element* e = find_element(slide, id);
    if (e == nullptr) continue;
    std::string_view effect;
    if (template_id == "corporate_clean_v1") {
      if (e->kind == "pic" || e->kind == "media") effect = "glow";
      if (e->kind == "chart" || e->kind == "group") effect = "spotlight";
    }
    if (e->kind == "table") effect = "rows";
    if (effect.empty()) continue;
    const std::string plain = "[focus: " + a + "]";
    const std::string with = "[focus: " + a + " | " + std::string(effect) + "]";
    for (auto p = narration.find(plain); p != std::string::npos; p = narration.find(plain, p + with.size())) {
      narration.replace(p, plain.size(), with);
    }
  }
}

}  // namespace tavrel::draft
