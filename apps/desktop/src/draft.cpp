/*
 * Cleans up drafted narration and builds a plain draft from a slide's own text. The sentence
 * splitter feeds the removal of repeats, which rebuilds the narration from the slices it keeps;
 * whitespace collapsing and the text draft work independently of both.
 */
#include "tavrel/draft.hpp"

#include "draft_chars.hpp"

namespace tavrel::draft {

namespace {

using detail::Chars;

bool is_wide_mark(char32_t c) { return c == U'\u3002' || c == U'\uFF01' || c == U'\uFF1F'; }
// These marks also occur inside numbers and names, so the splitter wants white space or the end of
// the text after them.
bool is_narrow_mark(char32_t c) { return c == U'.' || c == U'!' || c == U'?'; }

bool ends_with_mark(std::string_view text) {
  if (text.empty()) return false;
  const std::u32string cps = tvrl_base::decode_utf8(text);
  return is_wide_mark(cps.back()) || is_narrow_mark(cps.back());
}

}  // namespace

// The slices are views into text, which must outlive them, and joined together they give it back
// whole. "Up 3.5%. Go! Now" yields "Up 3.5%.", " Go!" and " Now": the point in 3.5 is followed by
// a digit, and white space stays with the next slice.
std::vector<std::string_view> sentences(std::string_view text) {
  std::vector<std::string_view> out;
  const Chars chars(text);
  std::size_t start = 0;
  for (std::size_t k = 0; k < chars.size(); ++k) {
    const char32_t c = chars.cps[k];
    bool cut = is_wide_mark(c);
    if (is_narrow_mark(c)) {
      cut = k + 1 == chars.size() || tvrl_base::is_white_space(chars.cps[k + 1]);
    }
    if (!cut) continue;
    const std::size_t end = chars.offsets[k + 1];
    out.push_back(text.substr(start, end - start));
    start = end;
  }
  if (start < text.size()) out.push_back(text.substr(start));
  return out;
}

Draft without_repeats(Draft draft) {
  // Kept in a local because the slices point into it while the new narration is built.
  const std::string narration = std::move(draft.narration);
  const auto slices = sentences(narration);
  std::vector<std::string> kept;
  std::string out;
  for (std::size_t i = 0; i < slices.size(); ++i) {
    const std::string t = detail::trimmed(slices[i]);
    bool drop = false;
    // Shorter sentences may repeat: "Thank you." has 10 code points and stays each time.
    if (tvrl_base::count_code_points(t) >= 15) {
      for (const auto& k : kept) drop = drop || k == t;
    }
    // An unfinished last sentence is dropped at any length when it begins a longer kept one, as
    // "The plan has" after "The plan has three parts."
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
      // Copies the original bytes of the character, since next_code_point has moved i past it.
      word.append(text.substr(at, i - at));
    }
  }
  flush();
  return out;
}

Draft SlideDrafter::text_draft(tvrl_binder::story::Lang lang, const Slide& slide,
                               const AliasMap& aliases) {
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
    // An element with the alias a1 and the text Sales becomes "[focus: a1] Sales".
    if (found != nullptr) draft.narration += "[focus: " + *found + "] ";
    draft.narration += text;
    draft.narration += '\n';
  }
  for (const Element& e : slide.elements) {
    const std::string text = tvrl_base::sanitize_utf8(e.text);
    std::string_view line = text;
    if (const auto lf = line.find('\n'); lf != std::string_view::npos) {
      line = line.substr(0, lf);
      if (line.ends_with('\r')) line.remove_suffix(1);
    }
    const std::string t = detail::trimmed(line);
    // Only the first line counts, so an element opening with a blank line gives no title.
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
  // Reached when every element is blank, so the narration is then the page label, such as "Page
  // 3".
  if (draft.narration.empty()) draft.narration = draft.title;
  return draft;
}

}  // namespace tavrel::draft
