// Section bodies: spoken text, directives and their diagnostics.
#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>
#include <system_error>

#include "tvrl_base/floatfmt.hpp"
#include "tvrl_base/unicode.hpp"
#include "tvrl_base/utf8.hpp"
#include "tvrl_binder/story.hpp"
#include "story_scan.hpp"

namespace tvrl_binder::story {
namespace {

using tvrl_base::decode_utf8;
using tvrl_base::encode_utf8;
using tvrl_base::fill;
using tvrl_base::is_white_space;
using Chars = std::u32string;
using CharsView = std::u32string_view;

// Turns the text of one section into spoken text, a list of positioned directives and a list of
// diagnostics. analyse_body cleans the UTF-8 and hands it to a BodyAnalyser, whose run sends one
// line at a time through process_line, walk and handle, then normalises spacing over the whole
// output. Directive positions are first counted in the unspaced output and are mapped to the final
// text at the end of run. transition_spans repeats the scanning order of walk on raw text, so the
// two have to change together. tts_text applies the recorded say readings to the finished text.
bool is_cjk(char32_t c) {
  return (c >= 0x3000 && c <= 0x303F) || (c >= 0x3040 && c <= 0x30FF) ||
         (c >= 0x3400 && c <= 0x4DBF) || (c >= 0x4E00 && c <= 0x9FFF) ||
         (c >= 0xF900 && c <= 0xFAFF) || (c >= 0xFF00 && c <= 0xFFEF);
}

// Tells tts_text where to stop walking back from a say directive, so this set decides how much
// text a reading replaces. With no boundary before the directive, the reading replaces everything
// from the start of the text.
bool is_reading_boundary(char32_t c) {
  if (is_white_space(c)) return true;
  static constexpr char32_t kMarks[] = {
      0x21,   0x22,   0x27,   0x28,   0x29,   0x2C,   0x2E,   0x3A,   0x3B,
      0x3C,   0x3E,   0x3F,   0x5B,   0x5D,   0x60,   0x7B,   0x7D,   0x3000,
      0x3001, 0x3002, 0x300C, 0x300D, 0x300E, 0x300F, 0x3010, 0x3011, 0xFF01,
      0xFF08, 0xFF09, 0xFF0C, 0xFF0E, 0xFF1A, 0xFF1B, 0xFF1F};
  for (char32_t m : kMarks) {
    if (c == m) return true;
  }
  return false;
}

std::string trimmed(std::string_view s) { return std::string(tvrl_base::trim_utf8(s)); }

// Splits at runs of white space, dropping empty words.
std::vector<std::string> words_of(std::string_view s) {
  std::vector<std::string> words;
  const Chars chars = decode_utf8(s);
  Chars word;
  for (char32_t c : chars) {
    if (is_white_space(c)) {
      if (!word.empty()) words.push_back(encode_utf8(word));
      word.clear();
    } else {
      word.push_back(c);
    }
  }
  if (!word.empty()) words.push_back(encode_utf8(word));
  return words;
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Folds ASCII capitals in a but not in b, so b must be given in lower case.
bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    const char x = (a[i] >= 'A' && a[i] <= 'Z') ? static_cast<char>(a[i] | 0x20) : a[i];
    if (x != b[i]) return false;
  }
  return true;
}

// The decimal number grammar of directive values: [+-]? (digits [. digits?] |
// . digits) ([eE] [+-]? digits)?, or inf / infinity / nan in any case.
template <class F>
std::optional<F> parse_decimal(std::string_view s) {
  bool negative = false;
  std::string_view body = s;
  // std::from_chars accepts no leading plus, so the sign is taken off here and put back at the
  // end. A second sign, as in "+-5", then fails the digit count below.
  if (!body.empty() && (body.front() == '+' || body.front() == '-')) {
    negative = body.front() == '-';
    body.remove_prefix(1);
  }
  if (iequals(body, "inf") || iequals(body, "infinity")) {
    return negative ? -std::numeric_limits<F>::infinity() : std::numeric_limits<F>::infinity();
  }
  if (iequals(body, "nan")) return std::numeric_limits<F>::quiet_NaN();

  std::size_t i = 0;
  std::size_t int_digits = 0;
  std::size_t frac_digits = 0;
  while (i < body.size() && is_digit(body[i])) ++i, ++int_digits;
  if (i < body.size() && body[i] == '.') {
    ++i;
    while (i < body.size() && is_digit(body[i])) ++i, ++frac_digits;
  }
  // One digit on either side of the point is enough, so "5." and ".5" pass while "." and "e3" do
  // not.
  if (int_digits + frac_digits == 0) return std::nullopt;
  const std::size_t mantissa_end = i;
  long long exponent = 0;
  if (i < body.size() && (body[i] == 'e' || body[i] == 'E')) {
    ++i;
    bool exp_negative = false;
    if (i < body.size() && (body[i] == '+' || body[i] == '-')) exp_negative = body[i++] == '-';
    const std::size_t exp_start = i;
    while (i < body.size() && is_digit(body[i])) {
      // Further digits are consumed but no longer added once the exponent reaches 100000. It
      // therefore stays below 1000000 and cannot overflow, however long the input is.
      if (exponent < 100000) exponent = exponent * 10 + (body[i] - '0');
      ++i;
    }
    if (i == exp_start) return std::nullopt;
    if (exp_negative) exponent = -exponent;
  }
  // Anything left over, such as a unit or a second point, makes the whole text invalid rather than
  // ending the number early.
  if (i != body.size()) return std::nullopt;

  F value{};
  const auto res = std::from_chars(body.data(), body.data() + body.size(), value);
  if (res.ec == std::errc::result_out_of_range) {
    // Too large gives infinity, too small zero, as a correctly rounded reading would.
    long long first_nonzero = -1;  // decimal exponent of the leading significant digit
    // For "1e400" read as double the leading digit has place 0, and 0 + 400 is above zero, which
    // gives infinity. For "0.001e-400" the walk passes places 0, -1 and -2 and finds the 1 at -3,
    // and -3 - 400 is below zero, which gives 0.
    long long place = static_cast<long long>(int_digits) - 1;
    for (std::size_t k = 0; k < mantissa_end; ++k) {
      if (body[k] == '.') continue;
      if (body[k] != '0') {
        first_nonzero = place;
        break;
      }
      --place;
    }
    value = first_nonzero + exponent > 0 ? std::numeric_limits<F>::infinity() : F{0};
  } else if (res.ec != std::errc() || res.ptr != body.data() + body.size()) {
    return std::nullopt;
  }
  return negative ? -value : value;
}

// Holds the state of one pass over one body. Text, directives and diagnostics pile up in the
// members and run moves them out at the end, so an object serves a single run.
class BodyAnalyser {
 public:
  BodyAnalyser(std::size_t first_line, std::optional<std::uint32_t> slide, std::size_t budget)
      : first_line_(first_line), slide_(slide), budget_(budget) {}

  BodyAnalysis run(std::string_view body);

 private:
  void add(std::string_view code, Severity severity, std::string message) {
    diagnostics_.push_back(Diagnostic{std::string(code), severity, line_, slide_, std::move(message)});
  }
  void add_error(std::string_view code, std::string message) {
    add(code, Severity::Error, std::move(message));
  }
  // The position counts the code points written so far, including spaces that run may drop later.
  // It is provisional until run maps it to the final text.
  void record(DirectiveKind kind) {
    directives_.push_back(Directive{std::move(kind), out_.size(), line_});
  }
  void process_line(CharsView line);
  void walk(CharsView line);
  void handle(const std::string& name, const std::optional<std::string>& value);
  void handle_pause(const std::string& value);
  void handle_speed(const std::string& value);
  void handle_focus(const std::string& value);
  void handle_reveal(const std::string& value);
  void handle_transition(const std::string& value);

  std::size_t first_line_;
  std::optional<std::uint32_t> slide_;
  std::size_t budget_;
  // Counts each directive given to handle, also unknown, malformed and over-budget ones, and is
  // returned as directive_count.
  std::size_t seen_ = 0;
  std::optional<std::size_t> over_line_;  // the line of the first directive past the budget
  // Must be set before a line is processed, because add and record stamp it on what they store.
  std::size_t line_ = 0;
  Chars out_;
  std::vector<Directive> directives_;
  std::vector<Diagnostic> diagnostics_;
};

bool is_escapable(char32_t c) { return c == U'*' || c == U'[' || c == U'\\' || c == U']'; }

// Removes line-level markup in a fixed order: heading marks, one quote mark, one bullet, one list
// number. "## > - 3. Hi" therefore leaves "Hi", while a quote mark that follows a bullet stays in
// the text.
void BodyAnalyser::process_line(CharsView line) {
  line = tvrl_base::trim(line);
  // An escaped fence is spoken as three dashes. It returns early because the backslash must go,
  // and walk would keep it, a dash not being escapable.
  if (line == U"\\---") {
    walk(U"---");
    return;
  }
  while (!line.empty() && line.front() == U'#') line.remove_prefix(1);
  line = tvrl_base::trim_start(line);
  if (line.starts_with(U"> ")) line.remove_prefix(2);
  if (line.starts_with(U"- ") || line.starts_with(U"+ ") || line.starts_with(U"* ")) {
    line.remove_prefix(2);
  }
  std::size_t d = 0;
  while (d < line.size() && line[d] >= U'0' && line[d] <= U'9') ++d;
  // Both the dot and the space are required, so "12. Go" loses four characters and "3.5 km" stays
  // whole. The test on d keeps a line that starts with ". " intact.
  if (d > 0 && line.substr(d).starts_with(U". ")) line.remove_prefix(d + 2);
  walk(line);
}

// Tries the inline forms in order: escape, emphasis or code mark, image, link, directive, plain
// character. The order matters, since an escaped bracket must not open a directive and a link must
// be recognised before its label could be read as one.
void BodyAnalyser::walk(CharsView line) {
  const BracketIndex index(line);
  std::size_t i = 0;
  while (i < line.size()) {
    const char32_t c = line[i];
    if (c == U'\\' && i + 1 < line.size() && is_escapable(line[i + 1])) {
      out_.push_back(line[i + 1]);
      i += 2;
      continue;
    }
    if (c == U'*' || c == U'`') {
      ++i;
      continue;
    }
    std::size_t close = 0;
    if (c == U'!' && i + 1 < line.size() && line[i + 1] == U'[') {
      // An image leaves nothing in the spoken text. If no link form follows, the exclamation mark
      // is written and the bracket gets its own turn, so "![next]" gives "!" and a directive.
      if (auto end = index.link_end(i + 1, close)) {
        i = *end;
        continue;
      }
      out_.push_back(c);
      ++i;
      continue;
    }
    if (c == U'[') {
      if (auto end = index.link_end(i, close)) {
        // Just the label of a link is spoken. It is copied as it stands, so marks inside it are
        // not processed.
        out_.append(line.substr(i + 1, close - i - 1));
        i = *end;
        continue;
      }
      // A bracket that is neither a link nor a directive falls through and is written as ordinary
      // text, with no diagnostic.
      auto d = index.closes_on_line(i) ? scan_directive(line, i) : std::nullopt;
      if (d) {
        handle(d->name, d->value);
        i = d->end;
        continue;
      }
    }
    out_.push_back(c);
    ++i;
  }
}

void BodyAnalyser::handle(const std::string& name, const std::optional<std::string>& value) {
  // The budget is checked before the name, so unknown directives use it up too. Past the limit,
  // directives are counted but neither recorded nor diagnosed one by one; run reports the first
  // such line once.
  if (++seen_ > budget_) {
    if (!over_line_) over_line_ = line_;
    return;
  }
  const bool no_value = name == "next" || name == "emph" || name == "/emph" || name == "break";
  const bool needs_value = name == "pause" || name == "focus" || name == "speed" ||
                           name == "say" || name == "lang" || name == "transition";
  // reveal and hide belong to neither group because a missing value gets STORY007 from their own
  // branches, not the STORY003 given to the others.
  if (!no_value && !needs_value && name != "reveal" && name != "hide") {
    add_error("STORY003", fill("未知指令 [{}]", {name}));
    return;
  }
  if (no_value) {
    // A colon alone counts as a value here: scan_directive returns an empty string for "[next:]"
    // and nullopt for "[next]", so the first is refused.
    if (value) {
      add_error("STORY003", fill("未知指令 [{}]", {name}));
    } else if (name == "next") {
      record(kind::Next{});
    } else if (name == "emph") {
      record(kind::EmphStart{});
    } else if (name == "/emph") {
      record(kind::EmphEnd{});
    } else {
      record(kind::Break{});
    }
    return;
  }
  if (needs_value && (!value || value->empty())) {
    add_error("STORY003", fill("指令 [{}] 缺少取值", {name}));
    return;
  }
  const std::string v = value.value_or("");
  if (name == "pause") {
    handle_pause(v);
  } else if (name == "speed") {
    handle_speed(v);
  } else if (name == "lang") {
    if (auto lang = parse_lang(v)) {
      record(kind::Lang{*lang});
    } else {
      add_error("STORY003", fill("[lang: {}] 只能是 zh/ja/en", {v}));
    }
  } else if (name == "say") {
    record(kind::Say{v});
  } else if (name == "hide") {
    std::string target = trimmed(v);
    if (target.empty()) {
      add_error("STORY007", "[hide:] 缺少目标");
    } else {
      record(kind::Hide{std::move(target)});
    }
  } else if (name == "reveal") {
    handle_reveal(v);
  } else if (name == "focus") {
    handle_focus(v);
  } else {
    handle_transition(v);
  }
}

// A malformed duration records nothing, whereas one out of range is clamped, recorded and warned
// about. "1.5s" gives 1500, "9s" gives 5000 with a warning, and "inf" is clamped the same way.
void BodyAnalyser::handle_pause(const std::string& value) {
  const auto ms = parse_duration_ms(value);
  if (!ms) {
    add_error("STORY003", fill("[pause: {}] 不是合法时长", {value}));
    return;
  }
  // NaN has to be caught first, since both range comparisons below are false for it and it would
  // reach the rounding.
  if (std::isnan(*ms)) {
    record(kind::Pause{0});
    return;
  }
  if (*ms < 0 || *ms > 5000) {
    record(kind::Pause{*ms < 0 ? 0u : 5000u});
    add(
        "STORY004", Severity::Warning, fill("[pause: {}] 超出 0–5000 ms，已钳制", {value}));
    return;
  }
  record(kind::Pause{tvrl_base::round_u32(*ms)});
}

void BodyAnalyser::handle_speed(const std::string& value) {
  // Reading as float makes the lower bound inclusive. "0.6" becomes exactly 0.6f, while a double
  // 0.6 is slightly smaller than 0.6f and would be clamped with a warning.
  const auto rate = parse_decimal<float>(value);
  if (!rate) {
    add_error("STORY003", fill("[speed: {}] 不是数字", {value}));
    return;
  }
  if (std::isnan(*rate) || *rate < 0.6f || *rate > 1.5f) {
    // NaN has no nearer bound, so it falls back to the neutral rate 1.0.
    const float clamped = std::isnan(*rate) ? 1.0f : (*rate < 0.6f ? 0.6f : 1.5f);
    record(kind::Speed{clamped});
    add("STORY004", Severity::Warning, fill("[speed: {}] 超出 0.6–1.5，已钳制", {value}));
    return;
  }
  record(kind::Speed{*rate});
}

void BodyAnalyser::handle_reveal(const std::string& value) {
  std::string target;
  std::optional<std::string> effect;
  // The last bar separates the effect, so a target may contain bars: "a|b|fade" gives target "a|b"
  // and effect "fade". An empty effect, as in "a|", counts as none.
  const std::size_t bar = value.rfind('|');
  if (bar != std::string::npos) {
    target = trimmed(std::string_view(value).substr(0, bar));
    std::string e = trimmed(std::string_view(value).substr(bar + 1));
    if (!e.empty()) effect = std::move(e);
  } else {
    target = trimmed(value);
  }
  if (target.empty()) {
    add_error("STORY007", fill("[reveal: {}] {}", {value, "缺少目标"}));
    return;
  }
  record(kind::Reveal{std::move(target), std::move(effect)});
}

// Splits off an effect only when the first word after the last bar is a known one. Otherwise the
// bar belongs to the target, so "a | b" is a target as a whole, while "a | glow" gives target "a"
// with effect "glow". The unsplit value is stored along with either result.
void BodyAnalyser::handle_focus(const std::string& value) {
  static constexpr std::string_view kEffects[] = {"zoom",      "pulse",   "glow",
                                                  "spotlight", "callout", "rows"};
  const std::size_t bar = value.rfind('|');
  if (bar != std::string::npos) {
    const std::vector<std::string> words = words_of(std::string_view(value).substr(bar + 1));
    bool known = false;
    for (std::string_view e : kEffects) known = known || (!words.empty() && words[0] == e);
    if (known) {
      std::string target = trimmed(std::string_view(value).substr(0, bar));
      if (target.empty()) {
        add_error("STORY007", fill("[focus: {}] 缺少目标", {value}));
        return;
      }
      if (words.size() > 1) {
        add_error("STORY007", fill("[focus: {}] 不支持参数 {}；效果只能是 {} 之一",
                                   {value, words[1], "zoom/pulse/glow/spotlight/callout/rows"}));
        return;
      }
      record(kind::Focus{std::move(target), words[0], value});
      return;
    }
  }
  record(kind::Focus{value, std::nullopt, value});
}

using model::TransitionEffect;
using model::TransitionParam;

// The first entry is the default that handle_transition fills in when no parameter is written, so
// the order within each list matters. An empty list means the effect accepts a duration and
// nothing else.
std::vector<TransitionParam> params_of(TransitionEffect e) {
  switch (e) {
    case TransitionEffect::Push:
    case TransitionEffect::Cover:
    case TransitionEffect::Uncover:
    case TransitionEffect::Wipe:
      return {TransitionParam::Left, TransitionParam::Right, TransitionParam::Up,
              TransitionParam::Down};
    case TransitionEffect::Dip:
      return {TransitionParam::Black, TransitionParam::White};
    case TransitionEffect::Split:
      return {TransitionParam::Horizontal, TransitionParam::Vertical};
    default:
      return {};
  }
}

std::string joined(const auto& names) {
  std::string out;
  for (std::string_view n : names) {
    if (!out.empty()) out += '/';
    out += n;
  }
  return out;
}

// Accepts an effect, then an optional parameter, then an optional duration. "push right 500ms"
// gives Right and 500, and "push" alone gives Left with no duration. The first bad word reports
// STORY007 and the directive is not recorded.
void BodyAnalyser::handle_transition(const std::string& value) {
  const std::vector<std::string> words = words_of(value);
  auto fail = [&](const std::string& inner) {
    add_error("STORY007", fill("[transition: {}] {}", {value, inner}));
  };
  const auto effect = from_wire<TransitionEffect>(words.empty() ? "" : words[0]);
  if (!effect) {
    fail(fill("未知转场 {}；可选：{}",
              {words.empty() ? "" : words[0], joined(EnumNames<TransitionEffect>::wire)}));
    return;
  }
  if (*effect == TransitionEffect::None && words.size() > 1) {
    fail("none 不带参数");
    return;
  }
  const std::vector<TransitionParam> allowed = params_of(*effect);
  kind::Transition t{*effect, std::nullopt, std::nullopt};
  for (std::size_t w = 1; w < words.size(); ++w) {
    const std::string& word = words[w];
    const auto param = from_wire<TransitionParam>(word);
    bool takes = false;
    for (TransitionParam p : allowed) takes = takes || (param && *param == p);
    // Requiring that no duration is set yet fixes the order. In "push 500ms left" the last word
    // finds the duration taken as well and ends in the error below.
    if (takes && !t.param && !t.duration_ms) {
      t.param = param;
      continue;
    }
    if (!t.duration_ms) {
      // An infinite or NaN duration is not rounded but treated as an unsupported word.
      if (auto ms = parse_duration_ms(word); ms && std::isfinite(*ms)) {
        const std::uint32_t d = tvrl_base::round_u32(*ms);
        // The limits apply to the rounded value and both ends are allowed.
        if (d < 200 || d > 3000) {
          fail(fill("时长 {} 必须在 {}–{} ms 之间", {word, "200", "3000"}));
          return;
        }
        t.duration_ms = d;
        continue;
      }
    }
    std::vector<std::string_view> names;
    for (TransitionParam p : allowed) names.push_back(wire_name(p));
    const std::string options =
        allowed.empty() ? std::string("只接受时长") : "可选：" + joined(names);
    fail(fill("不支持参数 {}（{} {}）", {word, words[0], options}));
    return;
  }
  if (!t.param && !allowed.empty()) t.param = allowed.front();
  record(std::move(t));
}

BodyAnalysis BodyAnalyser::run(std::string_view body) {
  const Chars chars = decode_utf8(body);
  std::size_t start = 0;
  std::size_t k = 0;
  while (true) {
    const std::size_t nl = chars.find(U'\n', start);
    line_ = first_line_ + k;
    // The last piece has no line feed and takes the rest of the text. An empty body still passes
    // through once as one empty line.
    process_line(CharsView(chars).substr(start, nl == Chars::npos ? nl : nl - start));
    out_.push_back(U'\n');
    if (nl == Chars::npos) break;
    start = nl + 1;
    ++k;
  }
  while (!out_.empty() && out_.back() == U'\n') out_.pop_back();

  // Spacing: keep a space or tab (as " ") only between two non-CJK characters
  // on one line, once.
  Chars text;
  // Maps each index of out_ to the number of code points kept before it. The extra entry serves
  // directives that stand after the last character.
  std::vector<std::size_t> kept_before(out_.size() + 1, 0);
  for (std::size_t i = 0; i < out_.size(); ++i) {
    kept_before[i] = text.size();
    const char32_t c = out_[i];
    if (c != U' ' && c != U'\t') {
      text.push_back(c);
      continue;
    }
    // Drops a space at the start of the text or of a line, after a space already kept, or after a
    // CJK character. For "a [next] b" the two spaces around the directive become one, and its
    // position stays 2, after that space.
    if (text.empty() || text.back() == U'\n' || text.back() == U' ' || is_cjk(text.back())) continue;
    std::size_t j = i + 1;
    while (j < out_.size() && (out_[j] == U' ' || out_[j] == U'\t')) ++j;
    // Looks past the whole run of blanks, because the next real character decides: at a line end,
    // at the end of the text or before a CJK character nothing is kept.
    if (j == out_.size() || out_[j] == U'\n' || is_cjk(out_[j])) continue;
    text.push_back(U' ');
  }
  kept_before[out_.size()] = text.size();

  BodyAnalysis result;
  std::size_t transitions = 0;
  std::size_t second_transition_line = 0;
  for (auto& d : directives_) {
    // Trailing line feeds were removed from out_, so a directive on a last empty line can lie past
    // its end and is pulled back to it.
    d.pos = kept_before[std::min(d.pos, out_.size())];
    // Transitions that handle_transition refused or that came after the budget ran out were not
    // recorded and do not count here.
    if (std::holds_alternative<kind::Transition>(d.kind) && ++transitions == 2) {
      second_transition_line = d.line;
    }
  }
  if (tvrl_base::trim(text).empty()) {
    diagnostics_.push_back(Diagnostic{"STORY005", Severity::Warning, first_line_, slide_,
                                      "正文为空（静音页）"});
  }
  if (transitions >= 2) {
    diagnostics_.push_back(Diagnostic{"STORY008", Severity::Error, second_transition_line, slide_,
                                      "每页最多一个 [transition]"});
  }
  if (over_line_) {
    // The message names the constant kMaxScriptDirectives, while the test in handle used the
    // budget passed in by the caller.
    diagnostics_.push_back(Diagnostic{"STORY001", Severity::Error, *over_line_, slide_,
                                      fill("脚本指令过多：上限 {} 个", {std::to_string(kMaxScriptDirectives)})});
  }
  result.spoken.text = encode_utf8(text);
  result.spoken.directives = std::move(directives_);
  result.diagnostics = std::move(diagnostics_);
  result.directive_count = seen_;
  return result;
}

}  // namespace

BodyAnalysis analyse_body(std::string_view body, std::size_t first_line,
                          std::optional<std::uint32_t> slide, std::size_t budget) {
  return BodyAnalyser(first_line, slide, budget).run(tvrl_base::sanitize_utf8(body));
}

std::string Spoken::tts_text() const {
  // Directive positions count code points, not bytes, so the text has to be decoded before they
  // can be used as indexes.
  Chars chars = decode_utf8(text);
  std::vector<const Directive*> says;
  for (const auto& d : directives) {
    if (std::holds_alternative<kind::Say>(d.kind)) says.push_back(&d);
  }
  // Latest position first; equal positions keep list order.
  std::stable_sort(says.begin(), says.end(),
                   [](const Directive* a, const Directive* b) { return a->pos > b->pos; });
  for (const Directive* d : says) {
    const std::size_t end = std::min(d->pos, chars.size());
    // Working from the last position to the first keeps earlier positions valid when a reading
    // differs in length. For "Ask colonel[say: kernel]" the position is 11 and the walk stops at
    // 4, after the space, giving "Ask kernel".
    std::size_t start = end;
    while (start > 0 && !is_reading_boundary(chars[start - 1])) --start;
    // A directive placed right after a boundary has no word to replace, and its reading is
    // dropped.
    if (start == end) continue;
    chars.replace(start, end - start, decode_utf8(std::get<kind::Say>(d->kind).reading));
  }
  return encode_utf8(chars);
}

// Returns half-open ranges in code points of the given body, not bytes. "ab[transition: fade]"
// gives 2 and 20. Values are not checked, so a directive that handle would refuse is found as
// well.
std::vector<std::pair<std::size_t, std::size_t>> transition_spans(std::string_view body) {
  const Chars chars = decode_utf8(body);
  std::vector<std::pair<std::size_t, std::size_t>> spans;
  const BracketIndex index(chars);
  std::size_t i = 0;
  std::size_t close = 0;
  while (i < chars.size()) {
    const char32_t c = chars[i];
    // Escapes, images and links are skipped as in walk, so that bracketed text that is not a
    // directive there is not reported here.
    if (c == U'\\' && i + 1 < chars.size() && is_escapable(chars[i + 1])) {
      i += 2;
      continue;
    }
    if (c == U'!' && i + 1 < chars.size() && chars[i + 1] == U'[') {
      if (auto end = index.link_end(i + 1, close)) {
        i = *end;
        continue;
      }
      ++i;
      continue;
    }
    if (c == U'[') {
      if (auto end = index.link_end(i, close)) {
        i = *end;
        continue;
      }
      auto d = index.closes_on_line(i) ? scan_directive(chars, i) : std::nullopt;
      if (d) {
        if (d->name == "transition") spans.emplace_back(i, d->end);
        i = d->end;
        continue;
      }
    }
    ++i;
  }
  return spans;
}

// Reads one directive whose bracket stands at start, without judging its name or value. "[lang:
// zh]" at 0 gives name "lang", value "zh" and end 10, one past the closing bracket. The closing
// bracket must be on the same line.
std::optional<ScannedDirective> scan_directive(std::u32string_view chars, std::size_t start) {
  if (start >= chars.size() || chars[start] != U'[') return std::nullopt;
  // The name: letters a-z, "_" and "/", with white space only around it. Any
  // other character there means no directive, whatever follows.
  std::size_t i = start + 1;
  std::size_t name_begin = 0;
  std::size_t name_end = 0;
  for (; i < chars.size() && chars[i] != U']' && chars[i] != U':'; ++i) {
    const char32_t c = chars[i];
    if (c == U'\n') return std::nullopt;
    if (tvrl_base::is_white_space(c)) continue;
    const bool name_char = (c >= U'a' && c <= U'z') || c == U'_' || c == U'/';
    // name_end is one past the last name character, and 0 means none seen yet, which is
    // unambiguous because the scan starts at 1 or later. A gap makes it differ from i, so "[em
    // ph]" is rejected.
    if (!name_char || (name_end != 0 && name_end != i)) return std::nullopt;
    if (name_end == 0) name_begin = i;
    name_end = i + 1;
  }
  if (name_end == 0) return std::nullopt;
  ScannedDirective d;
  d.name = encode_utf8(chars.substr(name_begin, name_end - name_begin));
  if (i < chars.size() && chars[i] == U':') {
    const std::size_t value_begin = i + 1;
    // The first closing bracket ends the value, so a value cannot contain one, though further
    // colons are allowed.
    while (i < chars.size() && chars[i] != U']') {
      if (chars[i] == U'\n') return std::nullopt;
      ++i;
    }
    if (i >= chars.size()) return std::nullopt;
    d.value = encode_utf8(tvrl_base::trim(chars.substr(value_begin, i - value_begin)));
  }
  if (i >= chars.size()) return std::nullopt;
  d.end = i + 1;
  return d;
}

// Returns milliseconds, with a bare number taken as milliseconds too. Negative, infinite and NaN
// results are passed on, so callers must check the range before converting to an integer.
std::optional<double> parse_duration_ms(std::string_view text) {
  std::string t(tvrl_base::trim_utf8(tvrl_base::sanitize_utf8(text)));
  for (char& c : t) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c | 0x20);
  }
  const std::string_view v = t;
  // "ms" must be tested before "s", which it also ends with; otherwise "250ms" would be read as
  // "250m" seconds and fail.
  if (v.ends_with("ms")) return parse_decimal<double>(tvrl_base::trim_utf8(v.substr(0, v.size() - 2)));
  if (v.ends_with("s")) {
    auto seconds = parse_decimal<double>(tvrl_base::trim_utf8(v.substr(0, v.size() - 1)));
    if (!seconds) return std::nullopt;
    return *seconds * 1000.0;
  }
  return parse_decimal<double>(v);
}

}  // namespace tvrl_binder::story
