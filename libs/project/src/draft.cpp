/*
 * Turns a deck into the text of a first script: for each slide that is not hidden, a block of
 * settings between "---" lines, then bracketed directives for its transition and builds.
 * initial_story drives the work and returns the whole text, empty when no slide is visible, or the
 * first error from yaml_scalar. Titles pass through slide_title and then yaml_scalar, so they read
 * back as YAML strings. Builds are sorted into playing order, and build_target picks for each a
 * name that the binder resolves to the same element.
 */
#include "tvrl_project/draft.hpp"

#include <yaml.h>

#include <algorithm>
#include <set>
#include <vector>

#include "bound_elements.hpp"
#include "tvrl_base/unicode.hpp"
#include "tvrl_base/utf8.hpp"
#include "tvrl_binder/bind.hpp"
#include "tvrl_binder/yaml_value.hpp"

namespace tvrl_project::draft {

using tvrl_base::err;
using tvrl_base::Result;
using tvrl_binder::story::Lang;
using tvrl_binder::story::VoiceStyle;

namespace {

// Counted in code points by first_chars, not in bytes.
constexpr std::size_t kMaxTitleChars = 60;

// Splits at LF, dropping a CR right before it.
std::vector<std::string_view> lines_of(std::string_view text) {
  std::vector<std::string_view> out;
  // The result has at least one entry, even for an empty text, so slide_title may call front() on
  // it. "a\n" gives "a" and "". The views point into text and live no longer than it does.
  std::size_t pos = 0;
  for (;;) {
    const std::size_t end = text.find('\n', pos);
    std::string_view line = text.substr(pos, end == std::string_view::npos ? std::string_view::npos : end - pos);
    if (end != std::string_view::npos && !line.empty() && line.back() == '\r') line.remove_suffix(1);
    out.push_back(line);
    if (end == std::string_view::npos) break;
    pos = end + 1;
  }
  return out;
}

// Advances by whole code points, so the cut never falls inside a multi-byte character; a text
// shorter than n comes back complete.
std::string first_chars(std::string_view text, std::size_t n) {
  std::size_t i = 0;
  std::size_t count = 0;
  while (i < text.size() && count < n) {
    tvrl_base::next_code_point(text, i);
    ++count;
  }
  return std::string(text.substr(0, i));
}

std::string fallback_title(Lang lang, std::uint32_t slide) {
  const std::string n = std::to_string(slide);
  switch (lang) {
    case Lang::Zh: return "第 " + n + " 页";
    case Lang::Ja: return "ページ " + n;
    case Lang::En: return "Page " + n;
  }
  return "Page " + n;
}

// The first title element with text wins, in element order; "center_title" has no precedence over
// "title". Trimming comes before the split so that a leading blank line is not taken as the title:
// "\nIntro\nPart 2" gives "Intro".
std::string slide_title(const tvrl_pptx::geometry::Slide& slide, Lang lang) {
  for (const auto& el : slide.elements) {
    const bool candidate = el.placeholder == "center_title" || el.placeholder == "title" || el.kind == "title";
    if (!candidate || tvrl_base::trim_utf8(el.text).empty()) continue;
    const std::string_view trimmed = tvrl_base::trim_utf8(el.text);
    const std::string_view first = tvrl_base::trim_utf8(lines_of(trimmed).front());
    return first_chars(first, kMaxTitleChars);
  }
  return fallback_title(lang, slide.slide);
}

// Returns nothing for a kind without a counterpart, and the slide then gets no transition line.
// Directions go through native_direction, so "push" without one becomes "push left".
std::optional<std::string> transition_effect(const tvrl_pptx::animation::NativeTransition& t) {
  const std::string& k = t.kind;
  const auto dir = [&] { return std::string(native_direction(t.dir)); };
  if (k == "fade" || k == "blinds" || k == "dissolve") return "fade_cross";
  if (k == "push") return "push " + dir();
  if (k == "wipe") return "wipe " + dir();
  if (k == "cover") return "cover " + dir();
  if (k == "uncover" || k == "reveal") return "uncover " + dir();
  if (k == "split") {
    const bool vertical = t.dir == "vertical" || t.dir == "vert";
    return std::string(vertical ? "split vertical" : "split horizontal");
  }
  if (k == "iris" || k == "circle") return "iris";
  if (k == "zoom" || k == "zoomin") return "zoom_in";
  if (k == "zoominout") return std::string(t.dir == "out" || t.dir == "o" ? "zoom_out" : "zoom_in");
  return std::nullopt;
}

// Text the directive scanner reads back unchanged: "|" splits a directive,
// "]" ends it.
bool scannable(std::string_view t) {
  return !t.empty() && t.find('|') == std::string_view::npos && t.find(']') == std::string_view::npos;
}

// Whether binding the slide resolves `name` back to the element `id`.
bool names_element(const std::string& name, const std::string& id,
                   const std::vector<tvrl_binder::bind::Element>& bound) {
  const tvrl_binder::bind::Element* hit = tvrl_binder::bind::resolve_element(name, bound, {});
  // A hit alone is not enough: when two elements share a text, the resolver may return the other
  // one, so the ids are compared.
  return hit != nullptr && hit->id == id;
}

// The directive target of an element: its first scannable line, else its
// lines joined on one line, else its id; each only when binding resolves it
// back to this element (a line of a longer text, or a text another element
// shares, does not).
std::string build_target(const tvrl_pptx::geometry::Element& el,
                         const std::vector<tvrl_binder::bind::Element>& bound) {
  // For "Plan\nBudget", first is "Plan" and joined is "Plan Budget". For "a|b\nPlan", first is
  // "Plan", because the line with "|" is passed over, though it still goes into joined.
  std::optional<std::string> first;
  std::string joined;
  for (std::string_view line : lines_of(el.text)) {
    const std::string_view t = tvrl_base::trim_utf8(line);
    if (t.empty()) continue;
    if (!first && scannable(t)) first = std::string(t);
    if (!joined.empty()) joined += ' ';
    joined += t;
  }
  if (first && names_element(*first, el.id, bound)) return *first;
  // With a single usable line both texts are equal, and the comparison saves a second lookup that
  // would fail again.
  if (joined != first && scannable(joined) && names_element(joined, el.id, bound)) return joined;
  return el.id;
}

// Frees the emitter on every return path of yaml_scalar; ready keeps the delete away from an
// emitter that failed to initialise.
struct EmitterGuard {
  yaml_emitter_t emitter{};
  bool ready = false;
  ~EmitterGuard() {
    if (ready) yaml_emitter_delete(&emitter);
  }
};

// The write handler libyaml calls with finished output; data is the string given to
// yaml_emitter_set_output, and returning 1 reports success.
int append_output(void* data, unsigned char* buffer, size_t size) {
  static_cast<std::string*>(data)->append(reinterpret_cast<const char*>(buffer), size);
  return 1;
}

}  // namespace

// A missing or unrecognised direction counts as "left".
std::string_view native_direction(const std::optional<std::string>& dir) {
  if (!dir) return "left";
  if (*dir == "d" || *dir == "down") return "down";
  if (*dir == "r" || *dir == "right") return "right";
  if (*dir == "u" || *dir == "up") return "up";
  return "left";
}

Result<std::string, error::ProjectError> yaml_scalar(std::string_view text) {
  const auto fail = [](const std::string& why) {
    return err(error::ProjectError::hardware("story title scalar: " + why));
  };
  if (!tvrl_base::is_valid_utf8(text)) return fail("invalid UTF-8");
  // A text the core schema would read as null, boolean or number is quoted.
  const bool other_type = !tvrl_binder::yaml::resolve_plain(text).is_string();
  // A title "42" is written as '42', so it reads back as text; for other texts libyaml picks the
  // style, quoting where the characters demand it.
  const yaml_scalar_style_t style = other_type ? YAML_SINGLE_QUOTED_SCALAR_STYLE : YAML_ANY_SCALAR_STYLE;

  EmitterGuard g;
  if (!yaml_emitter_initialize(&g.emitter)) return fail("cannot initialise the YAML writer");
  g.ready = true;
  std::string out;
  yaml_emitter_set_output(&g.emitter, append_output, &out);
  // Unicode output keeps non-ASCII letters instead of escaping them, and width -1 turns off
  // folding, so a long title is not wrapped at its spaces.
  yaml_emitter_set_unicode(&g.emitter, 1);
  yaml_emitter_set_width(&g.emitter, -1);

  yaml_event_t ev;
  // made is the result of the event initialiser, evaluated before this body runs, so ev is already
  // filled. The emitter takes over the event's memory, so nothing is deleted here.
  const auto emit = [&](int made) {
    if (!made) return false;
    return yaml_emitter_emit(&g.emitter, &ev) != 0;
  };
  std::string copy(text);
  // libyaml accepts events only in this order, and && stops at the first failure. The implicit
  // flags leave out the "---" marker and the tag.
  const bool ok =
      emit(yaml_stream_start_event_initialize(&ev, YAML_UTF8_ENCODING)) &&
      emit(yaml_document_start_event_initialize(&ev, nullptr, nullptr, nullptr, 1)) &&
      emit(yaml_scalar_event_initialize(&ev, nullptr, nullptr, reinterpret_cast<yaml_char_t*>(copy.data()),
                                        static_cast<int>(copy.size()), 1, 1, style)) &&
      emit(yaml_document_end_event_initialize(&ev, 1)) && emit(yaml_stream_end_event_initialize(&ev)) &&
      yaml_emitter_flush(&g.emitter) != 0;
  // problem stays null when an event initialiser failed rather than the emitter, hence the
  // fallback text.
  if (!ok) return fail(g.emitter.problem ? g.emitter.problem : "the YAML writer failed");

  // Drop an explicit document end marker and the final line end.
  std::string_view s = out;
  while (!s.empty() && (s.back() == '\n' || s.back() == ' ' || s.back() == '\r' || s.back() == '\t')) s.remove_suffix(1);
  // libyaml may end a plain root scalar with its own "..." line: "Intro\n...\n" is cut to "Intro".
  // Requiring the line feed keeps the dots of a title such as "Wait...".
  if (s.size() >= 4 && s.substr(s.size() - 4) == "\n...") s.remove_suffix(4);
  while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.remove_suffix(1);
  return std::string(s);
}

Result<std::string, error::ProjectError> initial_story(const tvrl_pptx::geometry::Deck& deck, Lang lang,
                                                       VoiceStyle style) {
  std::string out;
  // Counts the sections written, not slide numbers: the first visible slide gets no transition
  // line, even if it is slide 3.
  std::size_t sections = 0;
  for (const auto& slide : deck.slides) {
    if (slide.hidden) continue;
    auto title = yaml_scalar(slide_title(slide, lang));
    if (!title) return err(std::move(title).error());
    auto style_scalar = yaml_scalar(tvrl_binder::wire_name(style));
    if (!style_scalar) return err(std::move(style_scalar).error());

    out += "---\n";
    out += "slide: " + std::to_string(slide.slide) + "\n";
    out += "title: " + *title + "\n";
    out += "voice_style: " + *style_scalar + "\n";
    out += "lang: " + std::string(tvrl_binder::wire_name(lang)) + "\n";
    out += "---\n\n";
    ++sections;

    std::vector<std::string> lines;
    if (sections >= 2 && slide.transition) {
      if (auto effect = transition_effect(*slide.transition)) {
        // Keeps the duration within 200 to 2000 ms: 50 becomes 200, and 5000 becomes 2000.
        const std::uint32_t ms = std::clamp<std::uint32_t>(slide.transition->duration_ms, 200, 2000);
        lines.push_back("[transition: " + *effect + " " + std::to_string(ms) + "ms]");
      }
    }

    auto builds = slide.builds;
    std::stable_sort(builds.begin(), builds.end(), [](const auto& a, const auto& b) {
      const auto key = [](const auto& x) {
        // false sorts before true, so within one click the order is click, with_previous,
        // after_previous; the stable sort keeps the deck's order among equals.
        return std::make_tuple(x.click, x.trigger == "after_previous", x.trigger == "with_previous");
      };
      return key(a) < key(b);
    });
    std::set<std::uint32_t> announced;
    const std::vector<tvrl_binder::bind::Element> bound = detail::bound_elements(slide);
    for (const auto& build : builds) {
      // One "[next]" per click number: click builds numbered 1, 1, 2 give two. The insert stands
      // last in the condition, so only builds with a click trigger use up a number.
      if (build.trigger == "click" && build.click != 0 && announced.insert(build.click).second) {
        lines.emplace_back("[next]");
      }
      const auto el = std::find_if(slide.elements.begin(), slide.elements.end(),
                                   [&](const auto& e) { return e.spid && *e.spid == build.spid; });
      // A build whose shape is not among the slide's elements gets no directive, but a "[next]"
      // added just above stays, so the click is still counted.
      if (el == slide.elements.end()) continue;
      const std::string target = build_target(*el, bound);
      if (build.cls == "entr") {
        lines.push_back("[reveal: " + target + " | fade]");
      } else if (build.cls == "emph") {
        lines.push_back("[reveal: " + target + " | pulse]");
      } else if (build.cls == "exit") {
        lines.push_back("[hide: " + target + "]");
      }
    }
    for (const auto& line : lines) out += line + "\n\n";
  }
  return out;
}

}  // namespace tvrl_project::draft
