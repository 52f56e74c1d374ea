/*
 * Turns one slide into a narration draft and fits stored directive lines around newly drafted
 * words. finish_draft drives the first job: it takes the model's answer, or text_draft when there
 * is none, and then runs a fixed series of passes that cut, add focus markers and put a transition
 * in front. around_directives does the second job, anchoring reveal and hide lines to an element's
 * words where it can and spreading the lines evenly over the sentences where it cannot. Both work
 * on plain text with bracketed markers. Much of the splitting returns views into the caller's
 * string, so that string has to outlive them.
 */
#include "tvrl_llm/draft.hpp"

#include <algorithm>
#include <array>
#include <cstdio>

#include "tvrl_binder/bind.hpp"

#include "draft_chars.hpp"
#include "draft_slide.hpp"

namespace tavrel::draft {

namespace {

using detail::Chars;

// Wide marks end a sentence wherever they stand, because the scripts that use them put no space
// after them; narrow marks need more evidence, see sentences.
bool is_wide_mark(char32_t c) { return c == U'\u3002' || c == U'\uFF01' || c == U'\uFF1F'; }
bool is_narrow_mark(char32_t c) { return c == U'.' || c == U'!' || c == U'?'; }

// The empty check has to come first, since back() needs at least one character.
bool ends_with_mark(std::string_view text) {
  if (text.empty()) return false;
  const std::u32string cps = tvrl_base::decode_utf8(text);
  return is_wide_mark(cps.back()) || is_narrow_mark(cps.back());
}

}  // namespace

// Cuts the text into consecutive slices that together give back the input byte for byte. White
// space after a mark therefore opens the next slice: "Up 3.5 points. Next" gives "Up 3.5 points."
// and " Next". The slices are views, so the text must stay alive and unchanged while they are
// used.
std::vector<std::string_view> sentences(std::string_view text) {
  std::vector<std::string_view> out;
  const Chars chars(text);
  std::size_t start = 0;
  for (std::size_t k = 0; k < chars.size(); ++k) {
    const char32_t c = chars.cps[k];
    bool cut = is_wide_mark(c);
    if (is_narrow_mark(c)) {
      // A narrow mark cuts at the end of the text or before white space. That keeps "3.5" whole
      // and makes "Really?!" one sentence, since the "?" is followed by "!".
      cut = k + 1 == chars.size() || tvrl_base::is_white_space(chars.cps[k + 1]);
    }
    if (!cut) continue;
    // This reads one past the character's own entry, also for the last character, so offsets must
    // hold one more entry than cps.
    const std::size_t end = chars.offsets[k + 1];
    out.push_back(text.substr(start, end - start));
    start = end;
  }
  // Words after the last mark form a final slice without a closing mark.
  if (start < text.size()) out.push_back(text.substr(start));
  return out;
}

// Drops a sentence of 15 or more characters that equals one already kept, and an unfinished last
// sentence that merely begins an earlier one. Comparison uses trimmed text, while the output is
// joined from the untrimmed slices so that the spacing between sentences survives.
Draft without_repeats(Draft draft) {
  // The slices below point into this local string, so it has to live until the end;
  // draft.narration is overwritten with the result.
  const std::string narration = std::move(draft.narration);
  const auto slices = sentences(narration);
  std::vector<std::string> kept;
  std::string out;
  for (std::size_t i = 0; i < slices.size(); ++i) {
    const std::string t = detail::trimmed(slices[i]);
    bool drop = false;
    // Shorter sentences, such as "Yes.", may repeat.
    if (tvrl_base::count_code_points(t) >= 15) {
      for (const auto& k : kept) drop = drop || k == t;
    }
    // Text that stops in mid sentence lacks a closing mark. After "The plan has three steps." a
    // last slice "The plan has" is dropped, whereas a new unfinished sentence stays.
    if (!drop && i + 1 == slices.size() && !t.empty() && !ends_with_mark(t)) {
      for (const auto& k : kept) drop = drop || (k.size() > t.size() && k.starts_with(t));
    }
    if (drop) continue;
    kept.push_back(t);
    out += slices[i];
  }
  draft.narration = detail::trimmed(out);
  return draft;
}

// Splits on white space and joins the words with single spaces. The space is written in front of a
// later word, so none can appear at either end, and blank input gives an empty string.
std::string collapse_whitespace(std::string_view text) {
  std::string out;
  std::string word;
  std::size_t i = 0;
  auto flush = [&] {
    if (word.empty()) return;
    if (!out.empty()) out += ' ';
    out += word;
    word.clear();
  };
  while (i < text.size()) {
    const std::size_t at = i;
    const char32_t c = tvrl_base::next_code_point(text, i);
    if (tvrl_base::is_white_space(c)) {
      flush();
    } else {
      // Copies the character's original bytes, from at up to the position next_code_point moved i
      // to.
      word.append(text.substr(at, i - at));
    }
  }
  flush();
  return out;
}

// Builds a draft from the slide's own text: one line per element with text, led by a focus marker
// when the element's id has an alias. The aliases map leads from alias to id, hence the search
// through it for the id.
Draft SlideDrafter::text_draft(tvrl_binder::story::Lang lang, const Slide& slide, const AliasMap& aliases) {
  Draft draft;
  for (const Element& e : slide.elements) {
    const std::string text = detail::trimmed(tvrl_base::sanitize_utf8(e.text));
    if (text.empty()) continue;
    const std::string* found = nullptr;
    for (const auto& [a, id] : aliases) {
      if (id == e.id) {
        found = &a;
        break;
      }
    }
    if (found != nullptr) draft.narration += "[focus: " + *found + "] ";
    draft.narration += text;
    draft.narration += '\n';
  }
  // The title is the first line of the first element whose first line is not blank, cut to 60
  // characters. An element whose text opens with an empty line is passed over, even if words
  // follow.
  for (const Element& e : slide.elements) {
    const std::string text = tvrl_base::sanitize_utf8(e.text);
    std::string_view line = text;
    if (const auto lf = line.find('\n'); lf != std::string_view::npos) {
      line = line.substr(0, lf);
      if (line.ends_with('\r')) line.remove_suffix(1);
    }
    const std::string t = detail::trimmed(line);
    if (t.empty()) continue;
    draft.title = std::string(detail::first_chars(t, 60));
    break;
  }
  if (draft.title.empty()) {
    const std::string n = std::to_string(slide.slide);
    switch (lang) {
      case tvrl_binder::story::Lang::Zh: draft.title = "第 " + n + " 页"; break;
      case tvrl_binder::story::Lang::Ja: draft.title = "ページ " + n; break;
      case tvrl_binder::story::Lang::En: draft.title = "Page " + n; break;
    }
  }
  // Reached when no element has text; the title is then the page label, so the narration is not
  // left empty.
  if (draft.narration.empty()) draft.narration = draft.title;
  return draft;
}

namespace {

// The text without its "[transition: ...]" directives.
std::string without_transitions(std::string_view text) {
  std::string out;
  std::size_t at = 0;
  for (;;) {
    const std::size_t open = text.find("[transition:", at);
    if (open == std::string_view::npos) break;
    const std::size_t close = text.find(']', open);
    // An unclosed directive ends the search and stays in the output with everything after it.
    if (close == std::string_view::npos) break;
    out.append(text.substr(at, open - at));
    at = close + 1;
  }
  out.append(text.substr(at));
  return out;
}

std::string_view without_leading_space(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size()) {
    std::size_t next = i;
    if (!tvrl_base::is_white_space(tvrl_base::next_code_point(text, next))) break;
    i = next;
  }
  return text.substr(i);
}

}  // namespace

bool has_no_words(std::string_view body, std::uint32_t slide) {
  return detail::trimmed(tvrl_binder::story::analyse_body(body, 0, slide).spoken.tts_text()).empty();
}

namespace {

// The element a [reveal: ...] or [hide: ...] line names, when it resolves.
const Element* named_element(std::string_view line, const std::vector<Element>& elements,
                             const std::vector<tvrl_binder::bind::Element>& bound) {
  std::string_view rest;
  bool reveal = false;
  if (line.starts_with("[reveal:")) {
    rest = line.substr(8);
    reveal = true;
  } else if (line.starts_with("[hide:")) {
    rest = line.substr(6);
  } else {
    return nullptr;
  }
  const std::size_t close = rest.find(']');
  if (close == std::string_view::npos) return nullptr;
  std::string_view value = rest.substr(0, close);
  // A reveal may carry an option after its last bar, so "[reveal: Title | fade]" names "Title". In
  // a hide line the whole value is the name.
  if (reveal) {
    if (const std::size_t bar = value.rfind('|'); bar != std::string_view::npos) value = value.substr(0, bar);
  }
  const tvrl_binder::bind::Element* hit =
      tvrl_binder::bind::resolve_element(tvrl_base::trim_utf8(value), bound, {});
  if (hit == nullptr) return nullptr;
  // The hit is the binder's copy, so its id leads back to the caller's element, and the returned
  // pointer points into elements.
  for (const Element& e : elements) {
    if (e.id == hit->id) return &e;
  }
  return nullptr;
}

// Where the words of an element's text start in words at or after `from`:
// its longest prefix (40 characters down to 2) found as whole words.
std::optional<std::size_t> words_of(std::string_view words, std::size_t from, const Element& e) {
  const std::string text = detail::trimmed(tvrl_base::sanitize_utf8(e.text));
  const std::size_t n = std::min<std::size_t>(40, tvrl_base::count_code_points(text));
  // A text under 2 characters skips the loop. The search sees only the part after `from`, so
  // `from` is added back to its result.
  for (std::size_t k = n; k >= 2; --k) {
    if (auto p = anchor_position_ci(words.substr(from), detail::first_chars(text, k))) return from + *p;
  }
  return std::nullopt;
}

// Back from p over white space and the directives right before it, so that
// a focus marker stays with the words it stands before.
std::size_t before_markers(std::string_view words, std::size_t p, std::size_t floor) {
  // Returns p, not q, so the white space before a marker stays with the preceding text. In "Hi.
  // [focus: e1] Sales" the words start at 16; the bracket before them opens at 4, and the next
  // round stops at the full stop and returns 4. A bracket opening before floor is left alone.
  for (;;) {
    std::size_t q = p;
    while (q > floor && (words[q - 1] == ' ' || words[q - 1] == '\t' || words[q - 1] == '\n')) --q;
    if (q == floor || words[q - 1] != ']') return p;
    const std::size_t open = words.rfind('[', q - 1);
    if (open == std::string_view::npos || open < floor) return p;
    p = open;
  }
}

std::string_view without_trailing_space(std::string_view s) {
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\n' || s.back() == '\r')) {
    s.remove_suffix(1);
  }
  return s;
}

// Puts the transitions on top, one per line, and spreads the other directives evenly: two
// directives over four sentences land before the first and the third.
std::string spread(const std::vector<std::string>& transitions, const std::vector<std::string>& others,
                   const std::vector<std::string_view>& slices) {
  std::string out;
  for (const std::string& t : transitions) out += t + "\n";
  std::size_t next = 0;
  for (std::size_t j = 0; j < slices.size(); ++j) {
    bool placed = false;
    // Directive k goes before sentence floor(k * sentences / directives).
    while (next < others.size() && next * slices.size() / others.size() == j) {
      if (!out.empty() && !out.ends_with('\n')) out += '\n';
      out += others[next++] + "\n";
      placed = true;
    }
    std::string_view slice = slices[j];
    if (placed || out.empty() || out.ends_with('\n')) slice = without_leading_space(slice);
    out.append(slice);
  }
  // With at least one sentence the loop above has placed every directive, so this serves an empty
  // draft.
  for (; next < others.size(); ++next) {
    if (!out.empty() && !out.ends_with('\n')) out += '\n';
    out += others[next] + "\n";
  }
  return detail::trimmed(out);
}

}  // namespace

std::string around_directives(std::string_view directives, std::string_view drafted) {
  return around_directives(directives, drafted, {});
}

// Puts transition lines on top and gives each other line a byte position in words. Positions never
// decrease from one directive to the next, which keeps the stored order and lets the final loop
// copy the words in one forward run.
std::string around_directives(std::string_view directives, std::string_view drafted,
                              const std::vector<Element>& elements) {
  std::vector<std::string> transitions;
  std::vector<std::string> others;
  std::size_t at = 0;
  // A last line without a line break ends at size(), which moves at to size() + 1 and stops the
  // loop.
  while (at <= directives.size()) {
    const std::size_t end = std::min(directives.find('\n', at), directives.size());
    const std::string line = detail::trimmed(directives.substr(at, end - at));
    if (!line.empty())
      (line.find("[transition:") != std::string::npos ? transitions : others).push_back(line);
    at = end + 1;
  }
  // The draft loses its own transitions when the directives bring one, so the two do not compete.
  const std::string words =
      detail::trimmed(transitions.empty() ? std::string(drafted) : without_transitions(drafted));
  // These are views into words, and sentence_start subtracts their addresses, so words must not
  // change from here on.
  std::vector<std::string_view> slices;
  for (std::string_view slice : sentences(words)) {
    if (!tvrl_base::trim_utf8(slice).empty()) slices.push_back(slice);
  }

  // A reveal or hide whose element's words the draft holds goes right before
  // them, ahead of a directive (a focus marker) standing there, and so starts
  // on those words; the searches move on in directive order, so the order stays.
  std::vector<std::optional<std::size_t>> found(others.size());
  bool any = false;
  if (!elements.empty()) {
    std::vector<tvrl_binder::bind::Element> bound;
    for (const Element& e : elements) bound.push_back({e.id, e.kind, e.bbox, e.text, e.rows, e.spid, e.z});
    std::size_t from = 0;
    for (std::size_t k = 0; k < others.size(); ++k) {
      const Element* e = named_element(others[k], elements, bound);
      if (e == nullptr) continue;
      const auto p = words_of(words, from, *e);
      if (!p) continue;
      found[k] = before_markers(words, *p, from);
      // The next search starts at this match, not behind it, so a hide can still find the words
      // its element's reveal was placed on.
      from = *p;
      any = true;
    }
  }
  if (!any) return spread(transitions, others, slices);

  // The others keep their sentence, kept between the placed ones around them.
  const auto sentence_start = [&](std::size_t k) {
    if (slices.empty()) return words.size();
    const std::size_t j = k * slices.size() / others.size();
    if (j >= slices.size()) return words.size();
    return static_cast<std::size_t>(slices[j].data() - words.data());
  };
  // low is the last position given out and high the next anchored one. With low 40, high 60 and a
  // sentence start of 75, the directive goes to 60. Raising high to at least low matters because
  // std::clamp needs ordered bounds.
  std::vector<std::size_t> pos(others.size());
  std::size_t low = 0;
  for (std::size_t k = 0; k < others.size(); ++k) {
    if (found[k]) {
      pos[k] = std::max(low, *found[k]);
    } else {
      std::size_t high = words.size();
      for (std::size_t j = k + 1; j < others.size(); ++j) {
        if (found[j]) {
          high = *found[j];
          break;
        }
      }
      pos[k] = std::clamp(sentence_start(k), low, std::max(low, high));
    }
    low = pos[k];
  }

  std::string out;
  for (const std::string& t : transitions) out += t + "\n";
  // Directives sharing a position follow each other as lines, with no text copied between them.
  std::size_t copied = 0;
  for (std::size_t k = 0; k < others.size(); ++k) {
    if (pos[k] > copied) {
      std::string_view part = std::string_view(words).substr(copied, pos[k] - copied);
      if (out.empty() || out.ends_with('\n')) part = without_leading_space(part);
      out.append(without_trailing_space(part));
      copied = pos[k];
    }
    if (!out.empty() && !out.ends_with('\n')) out += '\n';
    out += others[k] + "\n";
  }
  std::string_view rest = std::string_view(words).substr(copied);
  if (out.empty() || out.ends_with('\n')) rest = without_leading_space(rest);
  out.append(rest);
  return detail::trimmed(out);
}

std::vector<std::uint32_t> SlideDrafter::slide_numbers() const {
  std::vector<std::uint32_t> out;
  for (const Slide& s : deck.slides) {
    if (!s.hidden) out.push_back(s.slide);
  }
  return out;
}

// Cuts the narration at a phrase that starts describing the slide: "Sales rose.\nThe slide shows a
// chart." becomes "Sales rose." The character directly before the phrase must be an end mark or
// line break, and there must be words before it. Phrases are tried in list order, each at its
// first occurrence, and the first that qualifies decides.
std::string recap_cut(std::string narration) {
  static constexpr std::string_view kPhrases[] = {"画面には",     "スライドの",     "スライド全体",
                                                  "画面上",       "页面上",         "本页",
                                                  "On the slide", "The slide shows"};
  static constexpr std::u32string_view kEnds = U".!?\n\u3002\uFF01\uFF1F\uFF0E";
  for (std::string_view phrase : kPhrases) {
    const auto at = narration.find(phrase);
    if (at == std::string::npos) continue;
    const std::string_view before = std::string_view(narration).substr(0, at);
    if (tvrl_base::trim_utf8(before).empty()) continue;
    const std::u32string whole = tvrl_base::decode_utf8(before);
    if (kEnds.find(whole.back()) == std::u32string_view::npos) continue;
    return tvrl_base::encode_utf8(tvrl_base::trim_end(whole));
  }
  return narration;
}

// Leaves the first slide and a narration with its own transition alone. A narration under 41
// visible characters without focus gets a dip in any template; the other transitions need at least
// 7 visible slides and skip the end of the deck: with 10, slide 8 can get one and slide 9 cannot.
std::string with_transition(std::string narration, std::uint32_t slide, std::size_t visible,
                            std::string_view template_id) {
  static constexpr std::array<std::string_view, 12> kWarm = {
      "iris 1000ms",     "split vertical 900ms", "zoom_in 1000ms",   "push left 900ms",
      "wipe down 900ms", "dip white 900ms",      "cover up 900ms",   "zoom_out 900ms",
      "wipe left 900ms", "push right 900ms",     "uncover up 900ms", "split horizontal 900ms"};
  static constexpr std::array<std::string_view, 12> kData = {
      "fade_cross 700ms",   "push left 800ms",      "wipe up 700ms",    "dip black 700ms",
      "cover right 800ms",  "split vertical 700ms", "iris 800ms",       "zoom_in 800ms",
      "uncover left 700ms", "push up 800ms",        "wipe right 700ms", "zoom_out 800ms"};
  // Returning for slides below 2 also keeps the unsigned slide - 2 further down from wrapping.
  if (slide < 2 || narration.find("[transition:") != std::string::npos) return narration;
  if (tvrl_base::visible_chars(narration) < 41 && narration.find("[focus:") == std::string::npos) {
    return "[transition: dip 900ms] " + narration;
  }
  if (visible < 7 || slide + 2 > visible) return narration;
  // Slide 2 takes the first table entry, slide 13 the twelfth, and slide 14 starts over.
  if (template_id == "education_warm_v1") {
    return "[transition: " + std::string(kWarm[(slide - 2) % 12]) + "] " + narration;
  }
  if (template_id == "data_focus_v1") {
    return "[transition: " + std::string(kData[(slide - 2) % 12]) + "] " + narration;
  }
  // Other templates get one on every sixth slide after the first, alternating: slide 7 gives m = 6
  // and "iris", slide 13 gives m = 12 and "zoom_in".
  const std::uint32_t m = slide - 1;
  if (m % 6 != 0) return narration;
  return std::string("[transition: ") + ((m / 6) % 2 == 0 ? "zoom_in" : "iris") + " 1000ms] " + narration;
}

// Produces the final draft and does not fail: a model error is recorded in the result and the
// slide's text is used instead.
SlideDraft SlideDrafter::finish_draft(const Slide& slide, tavrel::translate::JsonModel* model,
                                      const std::optional<std::string>& image,
                                      const std::optional<SlideAnalysis>& analysis,
                                      const std::vector<FocusCandidate>& cands) const {
  const SlideAnalysis empty;
  const SlideAnalysis& a = analysis ? *analysis : empty;
  std::vector<FocusCandidate> narrowed;
  AliasMap aliases;
  for (const FocusCandidate& c : cands) {
    const Element* e = detail::find_element(slide, c.id);
    if (e == nullptr) continue;
    // A picture can be focused only when the analysis listed it as informative. Without an
    // analysis the list is empty, so no picture passes. narrowed and aliases are filled together
    // and describe the same elements.
    if (e->kind == "pic" && a.pictures.count(c.alias) == 0) continue;
    narrowed.push_back(c);
    aliases.emplace(c.alias, c.id);
  }

  Draft d;
  bool drafted = false;
  // A missing model takes precedence over a missing image.
  TextReason reason = model == nullptr ? TextReason::NoModel : !image ? TextReason::NoImage : TextReason::None;
  std::string failure;
  if (model != nullptr && image) {
    auto called = call(*model, *image, slide, slide_numbers().size(), narrowed, lang, a);
    if (called) {
      d = std::move(called).value();
      drafted = true;
    } else {
      reason = TextReason::ModelFailed;
      failure = called.error().text();
      const std::string line = "TVRL draft: slide " + std::to_string(slide.slide) + " model failed (" +
                               called.error().text() + "); using slide text\n";
      std::fwrite(line.data(), 1, line.size(), stderr);
      std::fflush(stderr);
    }
  }
  if (!drafted) d = text_draft(lang, slide, aliases);

  // The cut comes before the focus passes, so they work on the text that remains.
  std::string n = recap_cut(tvrl_base::sanitize_utf8(d.narration));
  insert_model_focus(n, slide, aliases, d.focus);
  if (!slide.elements.empty()) place_text_matches(n, slide, narrowed);
  // Needed only when neither pass above left a focus marker.
  if (n.find("[focus:") == std::string::npos) fallback_alias(n, slide, narrowed);
  if (template_id != "corporate_clean_v1" && !detail::trimmed(n).empty()) {
    ensure_all_object_focus(n, slide, narrowed, template_id);
  }
  place_main_picture(n, slide, aliases, a);
  apply_focus_effects(n, slide, aliases, template_id);
  // This goes last because it looks for focus markers and counts the visible characters of the
  // finished narration.
  n = with_transition(std::move(n), slide.slide, slide_numbers().size(), template_id);
  return SlideDraft{d.title, std::move(n), std::move(aliases), reason, std::move(failure)};
}

}  // namespace tavrel::draft
