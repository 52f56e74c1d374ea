/*
 * Translates a slide's title and script through a language model while keeping the bracketed
 * directives of the script intact. translate_with() builds the prompt, cleans the answer with
 * sanitize() and judges it with check(); a rejected answer gets one more try with the reason
 * added. directives() is the shared scanner, so the prompt, the cleaning and the check agree on
 * what counts as a directive. start_llama() connects this to a running llama-server.
 */
#include "tvrl_llm/slide_translate.hpp"

#include <utility>

#include "tvrl_base/unicode.hpp"
#include "tvrl_base/utf8.hpp"
#include "tvrl_llm/draft.hpp"

namespace tavrel::translate {

namespace {

using tvrl_base::err;

// The order here sets the order in the prompt's list: directives are grouped by kind, not by their
// place in the script.
constexpr std::string_view kPromptKinds[] = {"focus", "reveal", "hide",  "next", "pause",     "emph",
                                             "/emph", "speed",  "break", "say",  "transition"};
// Kinds left out here, such as "say" and "transition", can change or vanish without the answer
// being rejected. The prompt even asks for some "say" hints to be dropped.
constexpr std::string_view kCheckKinds[] = {"focus", "pause", "emph", "/emph", "speed", "break"};
// Kinds that sanitize() removes when the source has none of them. "focus" is not among them, so an
// invented focus marker reaches check() and is rejected.
constexpr std::string_view kSanitizeKinds[] = {"pause", "speed", "break", "emph", "/emph", "say"};

// ["a", "b"] with '"' and '\' escaped by a backslash.
std::string quoted_list(const std::vector<std::string>& items) {
  std::string out = "[";
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out += ", ";
    out.push_back('"');
    for (char c : items[i]) {
      if (c == '"' || c == '\\') out.push_back('\\');
      out.push_back(c);
    }
    out.push_back('"');
  }
  out += "]";
  return out;
}

// Doubled spaces halved in one left-to-right pass, then trimmed.
std::string clean_line(std::string_view line) {
  std::string out;
  for (std::size_t i = 0; i < line.size(); ++i) {
    out.push_back(line[i]);
    // Skips one space after each space kept, so four spaces become two, and three also become two.
    if (line[i] == ' ' && i + 1 < line.size() && line[i + 1] == ' ') ++i;
  }
  return std::string(tvrl_base::trim_utf8(out));
}

}  // namespace

std::string_view language_name(Lang lang) {
  switch (lang) {
    case Lang::Zh: return "Simplified Chinese";
    case Lang::Ja: return "Japanese";
    case Lang::En: return "English";
  }
  // Reached only for a value outside the enumerators.
  return "English";
}

// Lists the directives of one kind in text order, with whitespace collapsed so that line breaks
// inside the brackets do not affect comparisons. A directive without a closing bracket runs to the
// end of the text.
std::vector<std::string> directives(std::string_view text, std::string_view kind) {
  std::vector<std::string> out;
  const std::string needle = "[" + std::string(kind);
  std::size_t from = 0;
  while (from < text.size()) {
    const std::size_t at = text.find(needle, from);
    if (at == std::string_view::npos) break;
    const std::size_t after = at + needle.size();
    const std::size_t close = text.find(']', after);
    const std::size_t end = close == std::string_view::npos ? text.size() : close + 1;
    if (after < text.size()) {
      const char next = text[after];
      // The character after the kind must end the word, so "[emph" does not match "[emphasis]". A
      // text that stops right after the kind is not counted either.
      if (next == ' ' || next == ':' || next == ']') {
        out.push_back(draft::collapse_whitespace(text.substr(at, end - at)));
      }
    }
    // The search goes on after the closing bracket, even when the match was refused, so an opening
    // nested inside the brackets is not found.
    from = end;
  }
  return out;
}

SlideText sanitize(std::string_view source_body, SlideText translated) {
  std::string& body = translated.body;
  for (std::string_view kind : kSanitizeKinds) {
    if (!directives(source_body, kind).empty()) continue;
    // directives() returns copies, so erasing from the body does not disturb this loop.
    for (const std::string& d : directives(body, kind)) {
      const std::size_t at = body.find(d);
      if (at != std::string::npos) body.erase(at, d.size());
    }
  }
  std::string joined;
  std::size_t start = 0;
  while (true) {
    const std::size_t lf = body.find('\n', start);
    std::string_view line =
        std::string_view(body).substr(start, lf == std::string::npos ? std::string::npos : lf - start);
    if (lf != std::string::npos && !line.empty() && line.back() == '\r') line.remove_suffix(1);
    // A start above 0 means that a line break came before this line. Testing joined for emptiness
    // instead would lose the break after an empty first line.
    if (start > 0) joined.push_back('\n');
    joined += clean_line(line);
    if (lf == std::string::npos) break;
    start = lf + 1;
  }
  // The views in the loop point into body, so it is replaced only after the last line has been
  // read. Blank lines inside the text stay; those at the ends go.
  body = std::string(tvrl_base::trim_utf8(joined));
  return translated;
}

tvrl_base::Result<void, std::string> check(std::string_view source_body, std::string_view translated_body) {
  if (tvrl_base::trim_utf8(translated_body).empty()) return err(std::string("empty body"));
  for (std::string_view kind : kCheckKinds) {
    const auto a = directives(source_body, kind);
    const auto b = directives(translated_body, kind);
    // Focus directives must match in text and order, since they name an element. For the other
    // kinds the count is enough: "[pause 500ms]" turned into "[pause 700ms]" passes, a missing one
    // does not.
    const bool same = kind == "focus" ? a == b : a.size() == b.size();
    if (same) continue;
    // Reports the first kind that differs. A lost pause reads: [pause] directives changed:
    // expected ["[pause 500ms]"], got []. translate_with() quotes this text to the model.
    return err("[" + std::string(kind) + "] directives changed: expected " + quoted_list(a) + ", got " +
               quoted_list(b));
  }
  return {};
}

std::string prompt(const SlideText& source, Lang from, Lang to) {
  std::string list;
  for (std::string_view kind : kPromptKinds) {
    for (const std::string& d : directives(source.body, kind)) {
      if (!list.empty()) list.push_back(' ');
      list += d;
    }
  }
  const std::string f(language_name(from));
  const std::string t(language_name(to));
  std::string rules;
  // Listing the exact directives and forbidding brackets are exclusive rules; with an empty list,
  // the first set would tell the model to copy nothing.
  if (!list.empty()) {
    rules = "- The script contains these bracketed directives: " + list +
            ". Copy each one exactly, character for character, and add no others. Never translate or change "
            "the text inside [focus: ...].\n"
            "- Keep each directive at the matching position: the words right after [focus: ...] must still "
            "talk about that element.\n"
            "- Drop [say: ...] pronunciation hints that only make sense in " +
            f + ".\n";
  } else {
    rules = "- The script has no bracketed directives. Do not add any square-bracket markers.\n";
  }
  std::string p;
  p += "You translate the voice-over script of one presentation slide from " + f + " to " + t + ".\n";
  p += "The result is read aloud by a text-to-speech voice in a narrated training video.\n";
  p += "\n";
  p += "Rules:\n";
  p +=
      "- Natural, spoken " + t + "; keep the meaning, facts, numbers and tone. Do not add or drop content.\n";
  p += rules;
  p += "- Write numbers and units the way a " + t + " narrator would say them.\n";
  p += "- Keep line breaks: one output line per input line.\n";
  p += "- Reply as JSON: {\"title\": translated slide title, \"body\": translated script}.\n";
  p += "\n";
  p += "Title: " + source.title + "\n";
  p += "Script:\n";
  // The script comes last and without an end marker, so anything that translate_with() appends
  // follows it directly.
  p += source.body;
  return p;
}

// Makes at most two model calls. An error from the call itself is returned at once; only an answer
// that fails check() leads to the second try, and if that one fails too, its own reason is
// returned. The title is not checked.
tvrl_base::Result<SlideText, std::string> translate_with(const Complete& complete, const SlideText& source,
                                                         Lang from, Lang to) {
  const std::string first = prompt(source, from, to);
  auto answer = complete(first);
  if (!answer) return err(std::move(answer).error());
  SlideText a = sanitize(source.body, std::move(answer).value());
  auto verdict = check(source.body, a.body);
  if (verdict) return a;
  const std::string second = first + "\n\nYour previous answer was rejected: " + verdict.error() +
                             ". Keep every directive exactly as in the script.";
  auto again = complete(second);
  if (!again) return err(std::move(again).error());
  SlideText b = sanitize(source.body, std::move(again).value());
  auto verdict2 = check(source.body, b.body);
  if (!verdict2) return err(std::move(verdict2).error());
  return b;
}

tvrl_base::Result<SlideText, std::string> LlamaSlideTranslator::translate(const SlideText& source, Lang from,
                                                                          Lang to) {
  // The lambda's pointer to this object is needed only while translate_with() runs, because the
  // call is synchronous.
  return translate_with([this](std::string_view p) { return llama_.complete(p); }, source, from, to);
}

tvrl_base::Result<std::unique_ptr<Translator>, std::string> start_llama(
    const std::function<bool()>& stopped) {
  auto paths = locate();
  if (!paths) return err(std::move(paths).error());
  Waits waits;
  waits.stopped = stopped;
  // No projector file is passed, so the server starts without --mmproj. The stop callback is asked
  // before each health check during the start.
  auto llama = LlamaTranslator::start_inner(*paths, std::nullopt, waits);
  if (!llama) return err(std::move(llama).error());
  std::unique_ptr<Translator> t = std::make_unique<LlamaSlideTranslator>(std::move(llama).value());
  return t;
}

}  // namespace tavrel::translate
