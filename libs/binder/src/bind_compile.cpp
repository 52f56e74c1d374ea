// Compilation of a script into a storyboard: focus, reveal and hide
// directives become timed camera actions on the slide's elements.
#include <algorithm>
#include <array>
#include <cmath>

#include "tvrl_base/floatfmt.hpp"
#include "tvrl_base/unicode.hpp"
#include "tvrl_base/utf8.hpp"
#include "tvrl_binder/bind.hpp"

namespace tvrl_binder::bind {
namespace {

using model::Action;
using model::ActionType;
using model::HighlightStyle;
using story::Diagnostic;
using story::Directive;

// Bounds and rate for focus_duration. At 90 ms a character, 14 characters (1260 ms) are the first
// to pass the floor, and 223 (20070 ms) the first to hit the ceiling.
constexpr std::uint32_t kMinFocusMs = 1200;
constexpr std::uint32_t kMaxFocusMs = 20000;
constexpr std::uint32_t kMsPerChar = 90;
constexpr std::uint32_t kMinRowMs = 800;  // the schema's least step_reveal duration
constexpr std::uint32_t kElementMs = 600;
constexpr std::uint32_t kOverviewMs = 1500;
constexpr std::uint32_t kDefaultTransitionMs = 700;
constexpr std::size_t kMaxProjectName = 120;

struct EffectRow {
  std::string_view word;
  std::optional<HighlightStyle> style;  // none: a callout arrow
};

// Row order matters to misspelled_effect, where a later row wins a tie.
constexpr std::array<EffectRow, 6> kEffects = {{
    {"zoom", HighlightStyle::PulseBorderTeal},
    {"pulse", HighlightStyle::PulseBorderTeal},
    {"glow", HighlightStyle::GlowAmber},
    {"spotlight", HighlightStyle::ShadowFocus},
    {"callout", std::nullopt},
    {"rows", HighlightStyle::GlowAmber},
}};

// An empty result means an arrow, not an unknown word: a word missing from the table gets the teal
// border.
std::optional<HighlightStyle> effect_style(std::string_view word) {
  for (const EffectRow& row : kEffects) {
    if (row.word == word) return row.style;
  }
  return HighlightStyle::PulseBorderTeal;
}

// The effect of a focus whose element was found without an explicit effect.
std::string_view automatic_effect(std::string_view template_id, std::string_view kind,
                                  std::size_t focus_index, std::uint32_t slide) {
  using Triple = std::array<std::string_view, 3>;
  const bool picture = kind == "pic" || kind == "media";
  const bool block = kind == "chart" || kind == "table" || kind == "group";
  Triple candidates;
  std::uint32_t period = 0;
  if (template_id == "education_warm_v1") {
    period = 2;
    candidates = picture ? Triple{"spotlight", "glow", "spotlight"}
                 : block ? Triple{"glow", "spotlight", "glow"}
                         : Triple{"glow", "spotlight", "glow"};
  } else if (template_id == "data_focus_v1") {
    period = 3;
    candidates = picture ? Triple{"glow", "spotlight", "pulse"}
                 : block ? Triple{"spotlight", "glow", "pulse"}
                         : Triple{"glow", "pulse", "spotlight"};
  } else {
    // Templates without a rotation of their own zoom on whatever kind of element is focused.
    return "zoom";
  }
  // Moves the rotation on by one step every `period` slides, so neighbouring slides don't all open
  // with the same effect. With period 2, slides 1 to 3 have shift 0, slides 4 and 5 shift 1,
  // slides 6 and 7 shift 2. The test on `slide > 2` keeps the unsigned subtraction from wrapping
  // on slides 0 and 1.
  const std::uint32_t shift = ((slide > 2 ? slide - 2 : 0) / period) % 3;
  return candidates[(focus_index + shift) % 3];
}

// Multiplies the base scale in focus_scale, so a template other than the two named here leaves it
// unchanged.
double template_factor(std::string_view template_id) {
  if (template_id == "data_focus_v1") return 1.12;
  if (template_id == "education_warm_v1") return 1.22;
  return 1.0;
}

double round_to(double v, double unit) { return std::round(v * unit) / unit; }
double round4(double v) { return round_to(v, 10000.0); }
double clamp01(double v) { return std::clamp(v, 0.0, 1.0); }

// Padded extent of a box side starting at `origin`, kept on the canvas.
double padded(double size, double origin) {
  // The origin was already moved back by 0.02, so adding 0.04 leaves 0.02 beyond the far edge: a
  // side from 0.1 to 0.4 becomes 0.08 to 0.42. A side without extent gets 0.09, so that there is
  // still something to frame.
  const double v = size <= 0 ? 0.09 : std::max(size + 0.04, 0.0);
  return std::min(v, 1.0 - origin);
}

// The element box with its margin, each value rounded to four decimals.
model::Box framed(const model::Box& b) {
  // The origin is clamped before the sizes are worked out, because padded() limits them by the
  // room left from that origin.
  const double x = clamp01(b[0] - 0.02);
  const double y = clamp01(b[1] - 0.02);
  return {round4(x), round4(y), round4(padded(b[2], x)), round4(padded(b[3], y))};
}

// 0.8 / the larger side, within [1.0, 1.8], to two decimals.
double base_scale(double w, double h) {
  const double m = std::max(w, h);
  // The test for zero avoids a division by zero and gives an empty box the closest zoom. A larger
  // side of 0.5 gives 1.6; from 0.8 upwards the scale stays at 1.0.
  const double s = m > 0 ? std::clamp(0.8 / m, 1.0, 1.8) : 1.8;
  return round_to(s, 100.0);
}

// Clamped again after the factor: a base of 1.6 becomes 1.792 with 1.12, but with 1.22 it would be
// 1.952 and is held at 1.8.
double focus_scale(double w, double h, double factor) {
  return std::clamp(base_scale(w, h) * factor, 1.0, 1.8);
}

// Half-open range [start, end) of character indexes into the slide's spoken text, not of bytes.
struct Window {
  std::size_t start = 0;
  std::size_t end = 0;
};

bool is_space(char32_t c) { return tvrl_base::is_white_space(c); }

// 90 ms per non-blank character up to the end of the sentence or window.
std::uint32_t focus_duration(std::u32string_view chars, Window w) {
  const std::size_t stop = std::min(chars.size(), w.end);
  // An empty window, or one that starts past the text, still gets the shortest focus.
  if (w.start >= stop) return kMinFocusMs;
  std::uint32_t count = 0;
  for (std::size_t k = w.start; k < stop; ++k) {
    const char32_t c = chars[k];
    // A full stop ends the sentence just before white space or at the end of the text, so the one
    // in "3.5" doesn't cut the count short. A line break is tested here too, since it would
    // otherwise pass as mere white space.
    const bool ends = c == U'\n' || c == U'!' || c == U';' || c == U'?' || c == 0xFF01 ||
                      c == 0xFF1B || c == 0xFF1F || c == 0x3002 ||
                      (c == U'.' && (k + 1 == chars.size() || is_space(chars[k + 1])));
    if (ends) break;
    if (!is_space(c)) ++count;
  }
  // Multiplied in 64 bits, so that a very long text can't wrap round before it is clamped.
  const std::uint64_t ms = std::uint64_t{count} * kMsPerChar;
  return static_cast<std::uint32_t>(std::clamp<std::uint64_t>(ms, kMinFocusMs, kMaxFocusMs));
}

bool is_focus(const Directive& d) { return std::holds_alternative<story::kind::Focus>(d.kind); }

bool is_ascii_alnum(char32_t c) {
  return (c >= U'0' && c <= U'9') || (c >= U'a' && c <= U'z') || (c >= U'A' && c <= U'Z');
}

// Windows of directives that stand together at a slide's very start: the
// text up to the next directive is shared out among them.
std::vector<std::optional<Window>> split_run(std::u32string_view chars,
                                             const std::vector<Directive>& ds) {
  const std::size_t len = chars.size();
  // An entry left empty tells run() to use the directive's ordinary window.
  std::vector<std::optional<Window>> windows(ds.size());
  std::size_t i = 0;
  while (i < ds.size()) {
    if (!is_focus(ds[i])) {
      ++i;
      continue;
    }
    const std::size_t p = ds[i].pos;
    std::size_t j = i + 1;
    while (j < ds.size() && is_focus(ds[j]) && ds[j].pos == p) ++j;
    // The run i..j holds neighbouring focus directives at one position. A reveal or hide listed
    // between them ends the run.
    const std::size_t n = j - i;
    const std::size_t first = i;
    i = j;
    // A lone focus needs no sharing and keeps its ordinary window.
    if (n < 2) continue;
    bool blank_before = true;
    for (std::size_t k = 0; k < std::min(p, len) && blank_before; ++k) {
      blank_before = is_space(chars[k]);
    }
    // Elsewhere than at the start of the slide, focuses that stand together are not shared out.
    if (!blank_before) continue;
    std::size_t end = len;
    for (std::size_t k = j; k < ds.size(); ++k) {
      // Directives of other kinds limit the shared text too. Those at the same position are passed
      // over, as they would leave nothing to share.
      if (ds[k].pos > p) end = std::min(end, ds[k].pos);
    }
    // No text follows the run, so there is nothing to divide. The first focus gets an empty window
    // and the rest keep their ordinary ones.
    if (end <= p) {
      windows[first] = Window{p, end};
      continue;
    }
    const std::size_t span = end - p;
    std::vector<std::size_t> cuts{p};
    for (std::size_t k = 1; k < n; ++k) {
      // Even shares by integer arithmetic. As k < n, `here` is less than span, so chars[c] below
      // is inside the text.
      const std::size_t here = k * span / n;
      const std::size_t next = (k + 1) * span / n;
      std::size_t c = p + here;
      // A cut inside a Latin word or number moves forward to its end, but not past the next even
      // cut, so the cuts never decrease. In "hello big world" with two focuses the even cut is 7,
      // inside "big"; it moves to 9 and the windows are [0, 9) and [9, 15).
      if (is_ascii_alnum(chars[c]) && here < next) {
        while (c < p + next && !is_space(chars[c]) && !is_clause_break(chars[c])) ++c;
      }
      cuts.push_back(std::min(c, end));
    }
    cuts.push_back(end);
    for (std::size_t k = 0; k < n; ++k) windows[first + k] = Window{cuts[k], cuts[k + 1]};
  }
  return windows;
}

// The section title without directive-shaped stretches, trimmed.
std::u32string title_text(const std::string& title) {
  const std::u32string chars = tvrl_base::decode_utf8(title);
  std::u32string out;
  std::size_t i = 0;
  while (i < chars.size()) {
    if (chars[i] == U'[') {
      // A bracket that doesn't scan as a directive stays in the title as ordinary text.
      if (const auto d = story::scan_directive(chars, i)) {
        i = d->end;
        continue;
      }
    }
    out.push_back(chars[i++]);
  }
  return std::u32string(tvrl_base::trim(out));
}

// Findings of the binder are warnings, so they don't set has_error in compile and don't keep a
// slide out of the storyboard.
Diagnostic warning(std::size_t line, std::uint32_t slide, std::string message) {
  return Diagnostic{"STORY006", story::Severity::Warning, line, slide, std::move(message)};
}

// Without a trigger the action's fields keep their defaults.
void set_trigger(Action& a, const std::optional<Trigger>& t) {
  if (!t) return;
  a.trigger_word = t->word;
  a.occurrence = t->occurrence;
}

Action base_action(ActionType type, std::uint32_t duration_ms) {
  Action a;
  a.type = type;
  a.duration_ms = duration_ms;
  a.easing = model::Easing::EaseInOut;
  a.timing_confidence = model::Confidence::High;
  return a;
}

// First white-space-separated word of a text.
std::string first_word(std::u32string_view s) {
  // A blank text gives an empty string, which missing_element_reason tests for.
  std::size_t b = 0;
  while (b < s.size() && is_space(s[b])) ++b;
  std::size_t e = b;
  while (e < s.size() && !is_space(s[e])) ++e;
  return tvrl_base::encode_utf8(s.substr(b, e - b));
}

// Why a focus without an element could not be bound.
std::string missing_element_reason(const story::kind::Focus& f, const std::vector<Element>& els,
                                   const AliasMap& aliases) {
  constexpr std::string_view kMissing = "引用的元素不存在";
  const std::u32string value = tvrl_base::decode_utf8(f.value);
  // Split at the last bar, so a name may itself contain one.
  const std::size_t bar = value.rfind(U'|');
  if (bar == std::u32string::npos) return std::string(kMissing);
  const std::string before = tvrl_base::encode_utf8(tvrl_base::trim(value.substr(0, bar)));
  // If the part before the bar does name an element, the word after it must be at fault. For
  // "Sales|zom" with an element "Sales", the message names "zom" and suggests "zoom".
  if (resolve_element(before, els, aliases) == nullptr) return std::string(kMissing);
  const std::string word = first_word(std::u32string_view(value).substr(bar + 1));
  if (word.empty()) return std::string(kMissing);
  return tvrl_base::fill("效果名“{}”未知（最接近：{}）", {word, misspelled_effect(word)});
}

// Turns the directives of one slide into its plan. Windows come first, then each directive's
// window yields a trigger word and, for a focus, a duration; the element's box yields the framing
// and scale. Section, spoken text, elements, aliases and template id are held by reference or view
// and must outlive the object. One object serves one run(), which moves the result out.
class SlideBinder {
 public:
  SlideBinder(const story::Section& section, const story::Spoken& spoken,
              const SlideGeometry& geometry, const AliasMap& aliases, std::string_view template_id)
      : section_(section),
        spoken_(spoken),
        elements_(geometry.elements),
        aliases_(aliases),
        template_(template_id),
        factor_(template_factor(template_id)),
        slide_(section.front.slide),
        chars_(tvrl_base::decode_utf8(spoken.text)),
        title_(title_text(section.front.title)) {}
  // occ_ searches this object's own chars_.
  SlideBinder(const SlideBinder&) = delete;
  SlideBinder& operator=(const SlideBinder&) = delete;

  SlideBinding run() {
    const std::vector<Directive>& ds = spoken_.directives;
    // element_window() reads ordinary_ and positions_, so both must be filled before the reveals
    // and hides are bound.
    ordinary_ = ordinary_windows();
    for (const Directive& d : spoken_.directives) positions_.push_back(d.pos);
    const std::vector<std::optional<Window>> split = split_run(chars_, ds);
    std::size_t focus_index = 0;
    for (std::size_t k = 0; k < ds.size(); ++k) {
      if (const auto* f = std::get_if<story::kind::Focus>(&ds[k].kind)) {
        // focus_index counts degraded focuses too, so one that can't be bound still moves the
        // automatic effects on by a step.
        bind_focus(ds[k], *f, split[k].value_or(ordinary_[k]), focus_index++);
      }
    }
    // A second pass puts reveals and hides after the focus actions in the plan, whatever their
    // order in the text.
    for (std::size_t k = 0; k < ds.size(); ++k) {
      if (const auto* r = std::get_if<story::kind::Reveal>(&ds[k].kind)) {
        bind_element_action(ds[k], r->target, r->effect, element_window(k), true);
      } else if (const auto* h = std::get_if<story::kind::Hide>(&ds[k].kind)) {
        bind_element_action(ds[k], h->target, std::nullopt, element_window(k), false);
      }
    }
    // A plan never leaves here without an action: a slide with nothing bound is shown as a whole.
    if (out_.plan.actions.empty()) out_.plan.actions.push_back(fallback_overview());

    model::SlidePlan& plan = out_.plan;
    plan.slide_index = slide_;
    plan.template_ = std::string(template_);
    plan.source_hash = section_hash(section_);
    // A default for direct callers of bind_slide; compile sets the transition anew for the slides
    // it keeps.
    plan.transition = {model::TransitionEffect::FadeCross, std::nullopt, kDefaultTransitionMs};
    return std::move(out_);
  }

 private:
  // Each directive's window runs up to the nearest later directive position.
  std::vector<Window> ordinary_windows() const {
    const std::vector<Directive>& ds = spoken_.directives;
    std::vector<Window> w(ds.size());
    std::size_t end = chars_.size();
    // Walks backwards so that `end` is the nearest later position. With directives at 0, 0 and 10
    // in a text of 30 characters, the windows are [0, 0), [0, 10) and [10, 30): of two at one
    // place the earlier gets nothing, which split_run and element_window make up for.
    for (std::size_t k = ds.size(); k-- > 0;) {
      w[k] = Window{ds[k].pos, end};
      end = std::min(end, ds[k].pos);
    }
    return w;
  }

  // A reveal or hide standing right before another directive (a focus marker
  // on the same words), with nothing but white space between them, starts on
  // the words after them, not on the words before.
  Window element_window(std::size_t k) const {
    const Window w = ordinary_[k];
    std::size_t f = w.start;
    while (f < w.end && f < chars_.size() && is_space(chars_[f])) ++f;
    // A character other than white space lies inside the window, so the ordinary window serves.
    if (f < w.end) return w;
    // Looks past directives at or before f for the next one beyond it; the search relies on
    // positions_ being sorted. A reveal at 4 before a space and a focus at 5, with the next
    // directive at 20, gets [4, 20) instead of [4, 5).
    const auto later = std::upper_bound(positions_.begin(), positions_.end(), f);
    return Window{w.start, later == positions_.end() ? chars_.size() : std::min(*later, chars_.size())};
  }

  std::optional<Trigger> trigger(Window w) const {
    return derive_trigger(occ_, chars_, w.start, w.end, title_);
  }

  // Drops the occurrence number, so the action carries the word alone.
  std::optional<Trigger> whole_text_trigger() const {
    auto t = trigger(Window{0, chars_.size()});
    if (t) t->occurrence.reset();
    return t;
  }

  void bind_focus(const Directive& d, const story::kind::Focus& f, Window w,
                  std::size_t focus_index) {
    const std::optional<Trigger> trig = trigger(w);
    const std::uint32_t duration = focus_duration(chars_, w);
    const Element* el = resolve_element(f.target, elements_, aliases_);
    // The effect counts as explicit just when the target beside it names an element.
    const bool explicit_effect = el != nullptr && f.effect.has_value();
    // The target may have been split off a name that contains a bar itself, so the whole value is
    // tried as a name. An element found this way gets an automatic effect.
    if (el == nullptr && f.effect) el = resolve_element(f.value, elements_, aliases_);

    // Each focus ends up either bound or degraded, so total is the sum of the two.
    ++out_.counts.total;
    if (el == nullptr || !trig || !el->bbox) {
      std::string reason = el == nullptr ? missing_element_reason(f, elements_, aliases_)
                           : !trig       ? "触发词无法在本页文本中定位"
                                         : "元素没有坐标";
      out_.diagnostics.push_back(warning(
          d.line, slide_, tvrl_base::fill("[focus: {}] {}，已降级为全景镜头", {f.value, reason})));
      // A degraded focus still yields an action with its normal duration, so the slide keeps a
      // camera move at that point. If its window gave no trigger, one from the whole text is
      // tried.
      Action a = base_action(ActionType::CameraOverview, duration);
      set_trigger(a, trig ? trig : whole_text_trigger());
      a.degraded = true;
      out_.plan.actions.push_back(std::move(a));
      ++out_.counts.degraded;
      return;
    }
    ++out_.counts.bound;
    const std::string_view effect =
        explicit_effect ? std::string_view(*f.effect)
                        : automatic_effect(template_, el->kind, focus_index, slide_);
    // On other kinds of element, or on a table with fewer than two rows, "rows" falls through to a
    // single action with the amber glow from the table of effects.
    if (explicit_effect && effect == "rows" && el->kind == "table" && el->rows &&
        el->rows->size() >= 2) {
      emit_rows(d, w, *el, *trig, duration);
      return;
    }
    const model::Box box = framed(*el->bbox);
    // Empty for a callout, which draws an arrow and gets no highlight.
    const std::optional<HighlightStyle> style = effect_style(effect);
    ActionType type = ActionType::PanAndZoom;
    if (effect == "callout") {
      type = ActionType::CalloutArrow;
    } else if (box[2] * box[3] < 0.5) {
      type = ActionType::ZoomAndHighlight;
    }
    Action a = base_action(type, duration);
    set_trigger(a, trig);
    a.target_bbox = box;
    a.scale = focus_scale(box[2], box[3], factor_);
    if (style && effect != "callout") a.highlight = model::Highlight{*style, std::nullopt};
    out_.plan.actions.push_back(std::move(a));
  }

  // One step_reveal per table row, each on its own band of the table.
  void emit_rows(const Directive& d, Window w, const Element& el, const Trigger& own,
                 std::uint32_t duration) {
    // The caller has checked that the element has a box and at least two rows, so both are read
    // here without a test.
    const model::Box& b = *el.bbox;
    const std::size_t n = el.rows->size();
    // Avoids an unsigned wrap when the window ends before the directive.
    const std::size_t span = w.end > d.pos ? w.end - d.pos : 0;
    const double x = clamp01(b[0] - 0.02);
    const double wx = round4(padded(b[2], x));
    // The rows are taken as equally high, whatever text they hold.
    const double row_h = b[3] / static_cast<double>(n);
    const double r = row_h <= 0 ? 0.09 : std::max(row_h + 0.04, 0.0);
    for (std::size_t k = 0; k < n; ++k) {
      // For a table at y 0.2 with height 0.6 and three rows, row 1 starts at 0.2 + 0.2 - 0.02 =
      // 0.38 and is 0.24 high. With their margins, neighbouring bands overlap by 0.04.
      const double yk = clamp01((b[1] + (b[3] * static_cast<double>(k)) / static_cast<double>(n)) -
                                0.02);
      const double hk = round4(std::min(r, 1.0 - yk));
      // The focus time is split evenly but not below the floor: 6000 ms over 4 rows gives 1500
      // each, 1800 ms over 3 gives 800 instead of 600. The rows together can thus last longer than
      // the focus.
      Action a = base_action(ActionType::StepReveal,
                             std::max<std::uint32_t>(kMinRowMs, duration / static_cast<std::uint32_t>(n)));
      // Row k looks for its word from k/n of the span on; without one it shares the trigger of the
      // whole focus.
      const std::optional<Trigger> t = trigger(Window{d.pos + k * span / n, w.end});
      set_trigger(a, t ? t : own);
      a.target_bbox = model::Box{round4(x), round4(yk), wx, hk};
      a.scale = focus_scale(wx, hk, factor_);
      a.highlight = model::Highlight{HighlightStyle::GlowAmber, std::nullopt};
      out_.plan.actions.push_back(std::move(a));
    }
  }

  void bind_element_action(const Directive& d, const std::string& target,
                           const std::optional<std::string>& effect, Window w, bool reveal) {
    const std::string_view name = reveal ? "reveal" : "hide";
    const Element* el = resolve_element(target, elements_, aliases_);
    // These actions address the element by spid, so unlike a focus they can do without a box. On
    // failure there is a warning and no action in its place, and the focus counts don't change.
    if (el == nullptr || !el->spid) {
      const char* problem = el == nullptr ? "引用的元素不存在" : "元素没有 spid";
      out_.diagnostics.push_back(
          warning(d.line, slide_, tvrl_base::fill("[{}: {}] {}", {name, target, problem})));
      return;
    }
    const std::optional<Trigger> t = trigger(w);
    Action a = base_action(reveal ? ActionType::Reveal : ActionType::Hide, kElementMs);
    a.element_spid = el->spid;
    if (reveal) {
      // A reveal without a trigger carries an empty word, while a hide leaves the field unset.
      a.trigger_word = t ? t->word : std::string();
      if (t) a.occurrence = t->occurrence;
      a.target_bbox = el->bbox;
      a.effect = effect;
      a.highlight = model::Highlight{HighlightStyle::PulseBorderTeal, std::nullopt};
      // The small stand-by box serves the scale alone: 0.05 is padded to 0.09, which gives 1.8.
      // target_bbox stays empty when the element has no box.
      const model::Box box = framed(el->bbox.value_or(model::Box{0.0, 0.0, 0.05, 0.05}));
      a.scale = base_scale(box[2], box[3]);
    } else {
      set_trigger(a, t);
    }
    out_.plan.actions.push_back(std::move(a));
  }

  Action fallback_overview() const {
    Action a = base_action(ActionType::CameraOverview, kOverviewMs);
    const std::optional<Trigger> t = whole_text_trigger();
    if (t) {
      a.trigger_word = t->word;
    } else {
      // With no word to wait for, the action starts at 0, and the lower confidence marks that this
      // time isn't taken from speech.
      a.start_ms_override = 0;
      a.timing_confidence = model::Confidence::Low;
    }
    return a;
  }

  const story::Section& section_;
  const story::Spoken& spoken_;
  const std::vector<Element>& elements_;
  const AliasMap& aliases_;
  std::string_view template_;
  double factor_;
  std::uint32_t slide_;
  // Must stay declared before occ_: members are initialised in order of declaration and occ_ is
  // built from this text.
  std::u32string chars_;
  std::u32string title_;
  // Searches chars_ for every trigger word of the slide.
  mutable text::Occurrences occ_{chars_};
  std::vector<Window> ordinary_;
  std::vector<std::size_t> positions_;  // of the directives, never decreasing
  SlideBinding out_;
};

}  // namespace

std::string_view misspelled_effect(std::string_view word) {
  const std::u32string w = tvrl_base::decode_utf8(word);
  std::string_view best = kEffects[0].word;
  double best_score = -1.0;
  for (const EffectRow& row : kEffects) {
    const double s = similarity(w, tvrl_base::decode_utf8(row.word));
    // On equal scores the later row wins, so a word with nothing in common with any effect yields
    // "rows". For "zom", "zoom" scores 1 - 1/4 = 0.75 and leads.
    if (s >= best_score) {
      best = row.word;
      best_score = s;
    }
  }
  return best;
}

SlideBinding bind_slide(const story::Section& section, const story::Spoken& spoken,
                        const SlideGeometry& geometry, const AliasMap& aliases,
                        std::string_view template_id) {
  return SlideBinder(section, spoken, geometry, aliases, template_id).run();
}

// Parses the script, then takes the sections in order: find the slide's geometry, analyse the
// body, bind it, settle the transition and append the plan. A problem in one section doesn't stop
// the others; it is reported and at most that slide is left out.
CompileOutput compile(const CompileInput& input) {
  CompileOutput out;
  story::ParsedStory parsed = story::parse(input.story);
  out.diagnostics = std::move(parsed.diagnostics);

  std::map<std::uint32_t, const SlideGeometry*> geometry;
  // The map points into the input. If a slide is listed twice, the later geometry is used.
  for (const SlideGeometry& g : input.geometry) geometry[g.slide] = &g;
  const AliasMap no_aliases;

  model::Storyboard& sb = out.storyboard;
  std::size_t directives = 0;  // met so far, against the script's budget
  for (const story::Section& section : parsed.sections) {
    const std::uint32_t slide = section.front.slide;
    const auto g = geometry.find(slide);
    if (g == geometry.end()) {
      // The body of such a section isn't analysed, so it reports nothing further and uses none of
      // the directive budget.
      out.diagnostics.push_back(Diagnostic{"STORY002", story::Severity::Error, section.fence_line,
                                           slide,
                                           tvrl_base::fill("slide {} 超出 PPT 页数",
                                                           {std::to_string(slide)})});
      continue;
    }
    story::BodyAnalysis body = story::analyse_body(section.body, section.body_line, slide,
                                                   story::kMaxScriptDirectives - directives);
    // Capped at the limit so that the subtraction for the next section can't wrap below zero.
    directives = std::min(story::kMaxScriptDirectives, directives + body.directive_count);
    bool has_error = false;
    for (Diagnostic& d : body.diagnostics) {
      has_error = has_error || d.severity == story::Severity::Error;
      out.diagnostics.push_back(std::move(d));
    }

    const auto a = input.aliases.find(slide);
    SlideBinding bound = bind_slide(section, body.spoken, *g->second,
                                    a == input.aliases.end() ? no_aliases : a->second,
                                    input.template_id);
    // A slide with an error stays out of the storyboard; what its binding found is still
    // reported, so one check names every finding of the section.
    if (has_error) {
      for (Diagnostic& d : bound.diagnostics) out.diagnostics.push_back(std::move(d));
      // The slide's focus counts and spoken text are left out along with its plan.
      continue;
    }

    const story::kind::Transition* tr = nullptr;
    std::size_t tr_line = 0;
    for (const Directive& d : body.spoken.directives) {
      // The first transition directive counts and later ones are ignored. If there is none, the
      // last get_if leaves tr null.
      if ((tr = std::get_if<story::kind::Transition>(&d.kind)) != nullptr) {
        tr_line = d.line;
        break;
      }
    }
    std::optional<Diagnostic> first_slide_warning;
    // Refers into bound.plan, so it must be settled before the plan is moved into the storyboard.
    model::SlideTransition& t = bound.plan.transition;
    // "First" means first among the slides kept. If the script's opening section had an error, the
    // next good slide loses its transition instead.
    if (sb.slides.empty()) {
      t = {model::TransitionEffect::None, std::nullopt, 0};
      if (tr != nullptr && tr->effect != model::TransitionEffect::None) {
        first_slide_warning = Diagnostic{"STORY004", story::Severity::Warning, tr_line, slide,
                                         "第一页没有可转场的前一页，[transition] 已忽略"};
      }
    } else if (tr == nullptr) {
      t = {model::TransitionEffect::FadeCross, std::nullopt, kDefaultTransitionMs};
    } else if (tr->effect == model::TransitionEffect::None) {
      t = {model::TransitionEffect::None, std::nullopt, 0};
    } else {
      t = {tr->effect, tr->param, tr->duration_ms.value_or(kDefaultTransitionMs)};
    }

    for (Diagnostic& d : bound.diagnostics) out.diagnostics.push_back(std::move(d));
    if (first_slide_warning) out.diagnostics.push_back(std::move(*first_slide_warning));
    sb.slides.push_back(std::move(bound.plan));
    out.focus_total += bound.counts.total;
    out.focus_bound += bound.counts.bound;
    out.focus_degraded += bound.counts.degraded;
    // Moved last, because tr points into these directives.
    out.spoken[slide] = std::move(body.spoken);
  }

  sb.schema_version = "1.0";
  const std::u32string name = tvrl_base::decode_utf8(input.project_name);
  // Cut after decoding, so the limit counts characters and can't split a UTF-8 sequence.
  sb.project.name = tvrl_base::encode_utf8(std::u32string_view(name).substr(0, kMaxProjectName));
  sb.project.fps = input.fps;
  sb.project.resolution = "1920x1080";
  sb.project.template_registry_version = "1";
  return out;
}

}  // namespace tvrl_binder::bind
