/*
 * Checks how a section body becomes spoken text, positioned directives and diagnostics. Bodies go
 * through analyse_body, mostly by way of run, and the result is compared with literal tables.
 * Text, directives and diagnostics come from one pass over the same input, so several tests check
 * that a rejected directive leaves the text and adds exactly one diagnostic. The later tests call
 * scan_directive, parse_duration_ms, tts_text and transition_spans directly, where offsets and
 * corner cases show more plainly.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "tvrl_binder/story.hpp"

namespace tvrl_binder::story {
namespace {

using model::TransitionEffect;
using model::TransitionParam;

BodyAnalysis run(const std::string& body) { return analyse_body(body, 10, 4u); }

std::string spoken(const std::string& body) { return run(body).spoken.text; }

// The only directive of a body that must analyse without diagnostics.
DirectiveKind only_kind(const std::string& body) {
  // The leading word keeps the spoken text non-empty. Without it a body holding just a directive
  // would also draw the STORY005 warning and fail the next check.
  const BodyAnalysis a = run("x " + body);
  EXPECT_TRUE(a.diagnostics.empty()) << body << ": " << (a.diagnostics.empty() ? "" : a.diagnostics[0].message);
  EXPECT_EQ(a.spoken.directives.size(), 1u) << body;
  // EXPECT_EQ does not leave the function, so an empty list still reaches this return and must not
  // be indexed.
  return a.spoken.directives.empty() ? DirectiveKind{} : a.spoken.directives[0].kind;
}

// Pairs each raw body with the text to be spoken, after directives, Markdown marks and surplus
// spaces are gone.
TEST(SpokenText, MarkdownAndSpacing) {
  struct Case {
    std::string body;
    std::string text;
  };
  // Directive names are lower case, so [Pause: 500] stays as text. A bracket followed by (x) is a
  // link even when its label looks like a directive, and the label is copied without further
  // Markdown handling, hence **raw**. Block markers are stripped repeatedly ("> - 1. item"), but a
  // number needs a space after its dot, so 3.14 survives. A space beside a Chinese character is
  // dropped. Leading line feeds stay, trailing ones go.
  const Case cases[] = {
      {"Hello [pause: 500] world", "Hello world"},
      {"[Pause: 500] and [see page 3]", "[Pause: 500] and [see page 3]"},
      {"[1] item", "[1] item"},
      {"\\[pause: 1]", "[pause: 1]"},
      {"**bold** and `code`", "bold and code"},
      {"\\* star \\\\ back \\x", "* star \\ back \\x"},
      {"See [the guide](guide.html) now", "See the guide now"},
      {"![logo](a.png)", ""},
      {"a ![logo](a.png) b", "a b"},
      {"![no link] here", "![no link] here"},
      {"[pause: 300](x)", "pause: 300"},
      {"[**raw**](x)", "**raw**"},
      {"## Summary", "Summary"},
      {"- item", "item"},
      {"> - 1. item", "item"},
      {"12. twelve", "twelve"},
      {"3.14 is pi", "3.14 is pi"},
      {"\\---", "---"},
      {"  \\---  ", "---"},
      {"你好 world", "你好world"},
      {"a  b\t\tc", "a b c"},
      {"[pause: 1] start", "start"},
      {"line one\n\n[pause: 1]  line two \n\n", "line one\n\nline two"},
      {"\n\nlead", "\n\nlead"},
      {"a\xE3\x80\x80" "b", "a\xE3\x80\x80" "b"},  // ideographic space stays
      {"end [pause: 1]", "end"},
      {"#hash", "hash"},
      {"-not a list", "-not a list"},
  };
  for (const Case& c : cases) EXPECT_EQ(spoken(c.body), c.text) << c.body;
}

// A position counts code points of the finished text, not bytes and not offsets into the raw body.
TEST(SpokenText, DirectivePositionsFollowTheFinalText) {
  {
    const Spoken s = run("Hello [pause: 500] world").spoken;
    ASSERT_EQ(s.directives.size(), 1u);
    // "Hello " is six code points, so the pause sits at 6, just before "world". The second space
    // is the one that collapses, which is why the position falls after the space.
    EXPECT_EQ(s.directives[0], (Directive{kind::Pause{500}, 6, 10}));
  }
  EXPECT_EQ(run("Hello[pause: 500] world").spoken.directives.at(0).pos, 5u);
  {
    // Spaces dropped before a position move it back; trailing line ends clamp.
    const Spoken s = run("你好 [next] 世界\n[emph]\n\n[/emph]").spoken;
    // Both spaces around [next] vanish beside Chinese characters, moving it from 3 back to 2. The
    // two later directives would lie beyond the trimmed line ends, so they are held at 4, the text
    // length. Their line numbers still follow the raw body: 11 and 13.
    EXPECT_EQ(s.text, "你好世界");
    ASSERT_EQ(s.directives.size(), 3u);
    EXPECT_EQ(s.directives[0].pos, 2u);
    EXPECT_EQ(s.directives[1].pos, 4u);
    EXPECT_EQ(s.directives[1].line, 11u);
    EXPECT_EQ(s.directives[2].pos, 4u);
    EXPECT_EQ(s.directives[2].line, 13u);
  }
  {
    const Spoken s = run("ab\n[break] cd").spoken;
    EXPECT_EQ(s.text, "ab\ncd");
    // The line feed counts as a character, giving 3, while the space between the directive and
    // "cd" is dropped as the start of a line.
    EXPECT_EQ(s.directives.at(0).pos, 3u);
  }
}

// Values that are accepted without a diagnostic; only_kind fails if even a warning appears.
TEST(Directives, RecordedKinds) {
  struct Case {
    std::string body;
    DirectiveKind kind;
  };
  // Halves round up here (2.5 gives 3), and rounding precedes the range check, so a transition of
  // 199.5 becomes 200 and passes the lower bound. A pause of nan silently gives 0. For reveal the
  // last bar separates the effect, and an empty effect counts as none. For focus an unknown single
  // word after the bar stays part of the target, and the third field keeps the whole value. Push
  // and split fill in a default direction, but a missing duration stays empty.
  const Case cases[] = {
      {"[pause: 1.5s]", kind::Pause{1500}},
      {"[pause: 2.5]", kind::Pause{3}},
      {"[pause: 0.4ms]", kind::Pause{0}},
      {"[pause: 300 MS]", kind::Pause{300}},
      {"[pause: nan]", kind::Pause{0}},
      {"[pause:5000]", kind::Pause{5000}},
      {"[speed: 1.2]", kind::Speed{1.2f}},
      {"[speed: +.6]", kind::Speed{0.6f}},
      {"[speed: 15e-1]", kind::Speed{1.5f}},
      {"[say: yínháng]", kind::Say{"yínháng"}},
      {"[lang: ja]", kind::Lang{Lang::Ja}},
      {"[next]", kind::Next{}},
      {"[emph]", kind::EmphStart{}},
      {"[ /emph ]", kind::EmphEnd{}},
      {"[break]", kind::Break{}},
      {"[hide: Logo ]", kind::Hide{"Logo"}},
      {"[reveal: Box | fade]", kind::Reveal{"Box", "fade"}},
      {"[reveal: Box |]", kind::Reveal{"Box", std::nullopt}},
      {"[reveal: A|B | C]", kind::Reveal{"A|B", "C"}},
      {"[focus: Chart 1]", kind::Focus{"Chart 1", std::nullopt, "Chart 1"}},
      {"[focus: Chart 1 | glow]", kind::Focus{"Chart 1", "glow", "Chart 1 | glow"}},
      {"[focus: Chart 1 | wobble]",
       kind::Focus{"Chart 1 | wobble", std::nullopt, "Chart 1 | wobble"}},
      {"[focus: Chart 1 |]", kind::Focus{"Chart 1 |", std::nullopt, "Chart 1 |"}},
      {"[transition: push]", kind::Transition{TransitionEffect::Push, TransitionParam::Left, {}}},
      {"[transition: dip white 800]",
       kind::Transition{TransitionEffect::Dip, TransitionParam::White, 800u}},
      {"[transition: fade_cross 199.5]",
       kind::Transition{TransitionEffect::FadeCross, std::nullopt, 200u}},
      {"[transition: push left 800]",
       kind::Transition{TransitionEffect::Push, TransitionParam::Left, 800u}},
      {"[transition: split 1.2s]",
       kind::Transition{TransitionEffect::Split, TransitionParam::Horizontal, 1200u}},
      {"[transition: none]", kind::Transition{TransitionEffect::None, std::nullopt, {}}},
      {"[transition: iris 3000ms]", kind::Transition{TransitionEffect::Iris, std::nullopt, 3000u}},
  };
  for (const Case& c : cases) EXPECT_EQ(only_kind(c.body), c.kind) << c.body;
}

// Inputs that are refused: the directive is not recorded, its bracket text is not spoken, and one
// error describes it.
TEST(Directives, Diagnostics) {
  struct Case {
    std::string body;
    std::string code;
    Severity severity;
    std::string message;
  };
  // next and break take no value, and even an empty one after the colon makes them unknown. A
  // known focus effect followed by another word is an error, unlike the unknown effect that is
  // kept as part of the target. In a transition the parameter must precede the duration, so "push
  // 800 left" complains about left. Bounds are inclusive: 3001 fails where 3000 passes. A
  // transition does not take inf as a duration and reports it as a parameter.
  const Case cases[] = {
      {"[pause]", "STORY003", Severity::Error, "指令 [pause] 缺少取值"},
      {"[say: ]", "STORY003", Severity::Error, "指令 [say] 缺少取值"},
      {"[wobble]", "STORY003", Severity::Error, "未知指令 [wobble]"},
      {"[next: 2]", "STORY003", Severity::Error, "未知指令 [next]"},
      {"[break:]", "STORY003", Severity::Error, "未知指令 [break]"},
      {"[pause: 5 000]", "STORY003", Severity::Error, "[pause: 5 000] 不是合法时长"},
      {"[pause: soon]", "STORY003", Severity::Error, "[pause: soon] 不是合法时长"},
      {"[pause: 0x10]", "STORY003", Severity::Error, "[pause: 0x10] 不是合法时长"},
      {"[speed: fast]", "STORY003", Severity::Error, "[speed: fast] 不是数字"},
      {"[speed: 1,2]", "STORY003", Severity::Error, "[speed: 1,2] 不是数字"},
      {"[lang: fr]", "STORY003", Severity::Error, "[lang: fr] 只能是 zh/ja/en"},
      {"[lang: EN]", "STORY003", Severity::Error, "[lang: EN] 只能是 zh/ja/en"},
      {"[hide:]", "STORY007", Severity::Error, "[hide:] 缺少目标"},
      {"[hide]", "STORY007", Severity::Error, "[hide:] 缺少目标"},
      {"[reveal]", "STORY007", Severity::Error, "[reveal: ] 缺少目标"},
      {"[reveal: | fade]", "STORY007", Severity::Error, "[reveal: | fade] 缺少目标"},
      {"[focus: | zoom]", "STORY007", Severity::Error, "[focus: | zoom] 缺少目标"},
      {"[focus: A | zoom now]", "STORY007", Severity::Error,
       "[focus: A | zoom now] 不支持参数 now；效果只能是 zoom/pulse/glow/spotlight/callout/rows 之一"},
      {"[transition: wipe 3001]", "STORY007", Severity::Error,
       "[transition: wipe 3001] 时长 3001 必须在 200–3000 ms 之间"},
      {"[transition: push 800 left]", "STORY007", Severity::Error,
       "[transition: push 800 left] 不支持参数 left（push 可选：left/right/up/down）"},
      {"[transition: push left right]", "STORY007", Severity::Error,
       "[transition: push left right] 不支持参数 right（push 可选：left/right/up/down）"},
      {"[transition: iris up]", "STORY007", Severity::Error,
       "[transition: iris up] 不支持参数 up（iris 只接受时长）"},
      {"[transition: dip left]", "STORY007", Severity::Error,
       "[transition: dip left] 不支持参数 left（dip 可选：black/white）"},
      {"[transition: none 500]", "STORY007", Severity::Error,
       "[transition: none 500] none 不带参数"},
      {"[transition: Fade]", "STORY007", Severity::Error,
       "[transition: Fade] 未知转场 Fade；可选：none/fade_cross/dip/push/cover/uncover/wipe/"
       "split/iris/zoom_in/zoom_out"},
      // Only the first problem of a transition is reported.
      {"[transition: push 100 up]", "STORY007", Severity::Error,
       "[transition: push 100 up] 时长 100 必须在 200–3000 ms 之间"},
      {"[transition: fade_cross inf]", "STORY007", Severity::Error,
       "[transition: fade_cross inf] 不支持参数 inf（fade_cross 只接受时长）"},
      {"[transition]", "STORY003", Severity::Error, "指令 [transition] 缺少取值"},
  };
  for (const Case& c : cases) {
    const BodyAnalysis a = run("x " + c.body);
    EXPECT_TRUE(a.spoken.directives.empty()) << c.body;
    // The space after "x" goes too, because the refused directive leaves it at the end of the
    // text.
    EXPECT_EQ(a.spoken.text, "x") << c.body;
    // The count is asserted before indexing, so a wrong result stops the test instead of reading
    // past the vector.
    ASSERT_EQ(a.diagnostics.size(), 1u) << c.body;
    EXPECT_EQ(a.diagnostics[0], (Diagnostic{c.code, c.severity, 10, 4u, c.message})) << c.body;
  }
}

// A readable number outside its range is pulled to the nearest bound and still recorded, with a
// warning in place of an error.
TEST(Directives, ClampingWarnsAndRecords) {
  struct Case {
    std::string body;
    DirectiveKind kind;
    std::string message;
  };
  // 8s is 8000 ms and becomes 5000. 1e400 is too large for a double, yet it is handled like
  // infinity and not as a malformed number. nan has no nearest bound: speed falls back to 1.0 with
  // a warning, whereas pause turns it into 0 without one.
  const Case cases[] = {
      {"[pause: 8s]", kind::Pause{5000}, "[pause: 8s] 超出 0–5000 ms，已钳制"},
      {"[pause: -1]", kind::Pause{0}, "[pause: -1] 超出 0–5000 ms，已钳制"},
      {"[pause: -inf]", kind::Pause{0}, "[pause: -inf] 超出 0–5000 ms，已钳制"},
      {"[pause: Infinity]", kind::Pause{5000}, "[pause: Infinity] 超出 0–5000 ms，已钳制"},
      {"[pause: 1e400]", kind::Pause{5000}, "[pause: 1e400] 超出 0–5000 ms，已钳制"},
      {"[speed: 2]", kind::Speed{1.5f}, "[speed: 2] 超出 0.6–1.5，已钳制"},
      {"[speed: 0.1]", kind::Speed{0.6f}, "[speed: 0.1] 超出 0.6–1.5，已钳制"},
      {"[speed: nan]", kind::Speed{1.0f}, "[speed: nan] 超出 0.6–1.5，已钳制"},
      {"[speed: 1e50]", kind::Speed{1.5f}, "[speed: 1e50] 超出 0.6–1.5，已钳制"},
  };
  for (const Case& c : cases) {
    const BodyAnalysis a = run("x " + c.body);
    ASSERT_EQ(a.spoken.directives.size(), 1u) << c.body;
    EXPECT_EQ(a.spoken.directives[0].kind, c.kind) << c.body;
    ASSERT_EQ(a.diagnostics.size(), 1u) << c.body;
    EXPECT_EQ(a.diagnostics[0], (Diagnostic{"STORY004", Severity::Warning, 10, 4u, c.message}));
  }
}

// Checks on the body as a whole are appended after the directive diagnostics, so the list is not
// sorted by line.
TEST(Directives, BodyChecksComeLast) {
  {
    const BodyAnalysis a = analyse_body("[pause: 1]\n[wobble]", 7, std::nullopt);
    EXPECT_EQ(a.spoken.text, "");
    ASSERT_EQ(a.diagnostics.size(), 2u);
    // The body starts at 7 and [wobble] is on its second line, giving 8. The empty-body warning
    // points at the start, 7, and still comes second.
    EXPECT_EQ(a.diagnostics[0].line, 8u);
    EXPECT_EQ(a.diagnostics[0].slide, std::nullopt);
    EXPECT_EQ(a.diagnostics[1], (Diagnostic{"STORY005", Severity::Warning, 7, std::nullopt,
                                            "正文为空（静音页）"}));
  }
  EXPECT_EQ(run("").diagnostics.size(), 1u);
  // A lone ideographic space counts as an empty body, although the same character is kept between
  // letters.
  EXPECT_EQ(run("\xE3\x80\x80").diagnostics.at(0).code, "STORY005");
  // Two or three transitions give a single STORY008, placed on the second one (10 + 1 = 11) in
  // both rounds. The bad speed is on a later line, yet its error comes first.
  for (int n : {2, 3}) {
    std::string body = "Hi [transition: push]\n";
    for (int i = 1; i < n; ++i) body += "[transition: dip]\n";
    body += "[speed: x]";
    const BodyAnalysis a = run(body);
    // Surplus transitions are still recorded, so a caller has to look at the diagnostics and
    // cannot rely on there being at most one.
    EXPECT_EQ(a.spoken.directives.size(), static_cast<std::size_t>(n));
    ASSERT_EQ(a.diagnostics.size(), 2u);
    EXPECT_EQ(a.diagnostics[0].code, "STORY003");
    EXPECT_EQ(a.diagnostics[1], (Diagnostic{"STORY008", Severity::Error, 11, 4u,
                                            "每页最多一个 [transition]"}));
  }
}

// Offsets index code points of s. A match needs "[" exactly at the given offset and a "]" on the
// same line.
TEST(Directives, ScanDirective) {
  const std::u32string s = U"a [ pause : 1s ] [x\n] [Na] [b/c_d] [:v]";
  auto d = scan_directive(s, 2);
  ASSERT_TRUE(d);
  EXPECT_EQ(d->name, "pause");
  EXPECT_EQ(d->value, "1s");
  // The end is one past the closing bracket: "[" is at 2 and "]" at 15, giving 16.
  EXPECT_EQ(d->end, 16u);
  EXPECT_FALSE(scan_directive(s, 17));  // line feed before "]"
  EXPECT_FALSE(scan_directive(s, 22));  // upper case
  auto e = scan_directive(s, 27);
  ASSERT_TRUE(e);
  EXPECT_EQ(e->name, "b/c_d");
  // Without a colon the value is absent, which differs from a value that is present but empty.
  EXPECT_EQ(e->value, std::nullopt);
  EXPECT_FALSE(scan_directive(s, 35));  // empty name
  EXPECT_FALSE(scan_directive(s, 0));   // not a "["
  EXPECT_FALSE(scan_directive(U"[open", 0));
}

// The number may be followed by s or ms in either case, with optional spaces; without a unit it
// means milliseconds. Results are neither rounded nor limited here, so -2 comes back as -2.
TEST(Durations, Parse) {
  struct Case {
    const char* text;
    std::optional<double> ms;
  };
  const Case cases[] = {
      {"1.5s", 1500},   {"1.5 S", 1500},  {"1500", 1500},     {"1500ms", 1500},
      {"1500 MS", 1500}, {" 2s ", 2000},  {".5s", 500},       {"5.", 5},
      {"1e3", 1000},    {"-2", -2},       {"+3ms", 3},        {"", std::nullopt},
      {"ms", std::nullopt}, {"s", std::nullopt}, {"fast", std::nullopt},
      {"1,5s", std::nullopt}, {"1 5", std::nullopt}, {".", std::nullopt},
      {"1e", std::nullopt}, {"0x10", std::nullopt}, {"1.5m", std::nullopt},
      {"nan(1)", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(parse_duration_ms(c.text), c.ms) << c.text;
  // NaN never compares equal to itself, so it cannot be a row of the table above.
  EXPECT_TRUE(std::isnan(*parse_duration_ms("NaN")));
  EXPECT_EQ(parse_duration_ms("-INFINITY s"), -INFINITY);
}

// A reading changes tts_text() only; the spoken text keeps the original characters.
TEST(TtsText, ReadingsReplaceTheRunBeforeThem) {
  struct Case {
    std::string body;
    std::string text;
    std::string tts;
  };
  // The replaced run reaches back from the directive to the nearest punctuation or space. In the
  // first row it stops at the comma and takes 银行. In "Hello, [say: x]world" a space comes directly
  // before the directive, so the run is empty and the reading is dropped.
  const Case cases[] = {
      {"我去，银行[say: yínháng]", "我去，银行", "我去，yínháng"},
      {"Hello, [say: x]world", "Hello, world", "Hello, world"},
      {"[say: x]start", "start", "start"},
      {"AI[say: えーあい]、ML[say: エムエル]です", "AI、MLです", "えーあい、エムエルです"},
      // Unspaced text: the run reaches back to the clause start.
      {"今天AI[say: えーあい]很好", "今天AI很好", "えーあい很好"},
      {"no readings here", "no readings here", "no readings here"},
      // One position: the second reading replaces the result of the first.
      {"abc[say: 1][say: 2]", "abc", "2"},
  };
  for (const Case& c : cases) {
    const Spoken s = run(c.body).spoken;
    EXPECT_EQ(s.text, c.text) << c.body;
    EXPECT_EQ(s.tts_text(), c.tts) << c.body;
  }
}

// Spans are half-open code point offsets into the raw body, and a directive counts by its name
// even if its value is missing or invalid.
TEST(TransitionSpans, FindsEveryTransitionDirective) {
  using Spans = std::vector<std::pair<std::size_t, std::size_t>>;
  EXPECT_EQ(transition_spans("[transition: dip] Hi\n[transition]"), (Spans{{0, 17}, {21, 33}}));
  EXPECT_EQ(transition_spans("\\[transition: dip]"), Spans{});
  EXPECT_EQ(transition_spans("[transition: bogus words] [pause: 1]"), (Spans{{0, 25}}));
  EXPECT_EQ(transition_spans("[see\nthe](u) [transition: y]"), (Spans{{13, 28}}));
  EXPECT_EQ(transition_spans("[x\n[transition: y](u)"), Spans{});  // inside a link
  // The image takes 0 to 12, the space 13 and 你 14, so the span starts at 15. Byte offsets would
  // give 17, as 你 is three bytes in UTF-8.
  EXPECT_EQ(transition_spans("![img](a.png) 你[transition:push]"), (Spans{{15, 32}}));
  // The value of pause runs to the first "]", so it swallows the inner bracket and no transition
  // is left.
  EXPECT_EQ(transition_spans("[pause: [transition: x]"), (Spans{}));
}

}  // namespace
}  // namespace tvrl_binder::story

namespace tvrl_binder::story {
namespace {

// Guards against repeated rescanning. If each of the 20,000 opening brackets searched to the end
// of its 120,000-character line, that would be about 1.2 billion steps. No time limit is asserted,
// so such a slowdown would show only as a slow run.
TEST(SpokenText, ManyUnclosedBracketsStayPlainText) {
  std::string line;
  for (int i = 0; i < 20000; ++i) line += "[a: x ";
  std::string links;
  for (int i = 0; i < 20000; ++i) links += "[T](";
  const BodyAnalysis a = analyse_body(line + "\n" + links + "\n[pause: 1]", 1, std::nullopt);
  // The one character missing from the first line is its trailing space. The last line holds just
  // the pause, so the line feed before it is trimmed as well.
  EXPECT_EQ(a.spoken.text, line.substr(0, line.size() - 1) + "\n" + links);
  ASSERT_EQ(a.spoken.directives.size(), 1u);
  // Joined without a line feed, the unclosed brackets now have a "]" further on, in the first [T].
  // That may complete a directive, but not one named transition.
  EXPECT_TRUE(transition_spans(line + links).empty());
}

}  // namespace
}  // namespace tvrl_binder::story
