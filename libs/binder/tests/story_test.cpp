/*
 * Checks how a whole script is cut into sections at its fence lines and how the YAML front matter
 * of each is read. parse pairs the fences, hands the text between them to the front matter rules
 * and returns sections in text order beside a list of diagnostics. An error normally costs only
 * its own section, so the tests look at both lists together. read_front_matter is then tested
 * alone for types and messages, followed by the language parser and the debug formatting.
 */
#include "tvrl_binder/story.hpp"

#include <gtest/gtest.h>

#include <string>

namespace tvrl_binder::story {
namespace {

// One section with the four required keys; extra lines go into the front.
std::string section(int slide, const std::string& body, const std::string& extra = "") {
  // Without extra lines the header takes six lines, so the body starts on the seventh and a
  // section with a one-line body is seven lines long. The body must end in a line feed if another
  // section follows; otherwise the next fence would not stand on its own line.
  return "---\nslide: " + std::to_string(slide) + "\ntitle: T" + std::to_string(slide) +
         "\nvoice_style: warm\nlang: zh\n" + extra + "---\n" + body;
}

std::string front_error(const std::string& front) {
  auto r = read_front_matter(front);
  EXPECT_FALSE(r.ok()) << front;
  // The expectation above does not end the function, so an unexpected success returns an empty
  // string and the caller's comparison fails too.
  return r.ok() ? std::string() : r.error();
}

TEST(Parse, EmptyAndBlankTextsGiveNothing) {
  // Blank includes a line that holds only an ideographic space. Such a script is not an error; it
  // simply has no sections.
  for (const char* text : {"", "\n\n", "  \n\t\n\xE3\x80\x80\n"}) {
    const ParsedStory p = parse(text);
    EXPECT_TRUE(p.sections.empty());
    EXPECT_TRUE(p.diagnostics.empty()) << text;
  }
}

// A script is parsed up to kMaxScriptBytes; one byte more gives only the
// size error, whatever the text holds.
TEST(Parse, ScriptAboveTheSizeLimitIsRefusedWhole) {
  const std::string head = section(1, "");
  // The header, the run of "a" and the final line feed add up to the limit: the 1 subtracted makes
  // room for that line feed.
  const std::string at_limit = head + std::string(kMaxScriptBytes - head.size() - 1, 'a') + "\n";
  ASSERT_EQ(at_limit.size(), kMaxScriptBytes);
  const ParsedStory fits = parse(at_limit);
  EXPECT_EQ(fits.sections.size(), 1u);
  EXPECT_FALSE(fits.has_errors());

  const std::string over = at_limit + "b";
  const ParsedStory refused = parse(over);
  // The text begins with a valid section, so the empty list shows that parsing does not start at
  // all.
  EXPECT_TRUE(refused.sections.empty());
  EXPECT_EQ(refused.diagnostics,
            (std::vector<Diagnostic>{{"STORY001", Severity::Error, 1, std::nullopt,
                                      "脚本过大：4194305 字节，上限 4194304 字节（4 MiB）"}}));
}

TEST(Parse, Preamble) {
  const Diagnostic preamble{"STORY001", Severity::Error, 1, std::nullopt,
                            "第一节之前不允许有内容（注释除外）"};
  {
    // Two lines of stray text still give one diagnostic.
    const ParsedStory p = parse("Hello there\nmore narration\n");
    EXPECT_TRUE(p.sections.empty());
    EXPECT_EQ(p.diagnostics, std::vector<Diagnostic>{preamble});
  }
  {
    const ParsedStory p = parse("<!-- a -->\n\n  <!-- b -->  \n" + section(1, "Hi"));
    EXPECT_TRUE(p.diagnostics.empty());
    EXPECT_EQ(p.sections.size(), 1u);
  }
  {
    // A comment over two lines is not allowed; the line number is always 1.
    const ParsedStory p = parse("\n\n<!-- a\nb -->\n" + section(1, "Hi"));
    EXPECT_EQ(p.diagnostics, std::vector<Diagnostic>{preamble});
    ASSERT_EQ(p.sections.size(), 1u);
    EXPECT_EQ(p.sections[0].fence_line, 5u);
  }
  {
    // A byte-order mark makes the first line no fence: pairing shifts by one.
    const ParsedStory p = parse("\xEF\xBB\xBF" + section(1, "Hi"));
    ASSERT_EQ(p.diagnostics.size(), 2u);
    EXPECT_EQ(p.diagnostics[0], preamble);
    EXPECT_EQ(p.diagnostics[1].message, "front matter 未闭合");
    EXPECT_EQ(p.diagnostics[1].line, 6u);
    EXPECT_TRUE(p.sections.empty());
  }
}

// The same script with either line ending must give equal results, so no carriage return may leak
// into the title, the body or the line numbers.
TEST(Parse, SevenLineSectionWithLfAndCrLf) {
  const std::string lf =
      "---\nslide: 1\ntitle: Intro\nvoice_style: professional_calm\nlang: en\n---\n"
      "Welcome to the show.\n\n";
  std::string crlf;
  for (char c : lf) crlf += c == '\n' ? std::string("\r\n") : std::string(1, c);
  for (const std::string& text : {lf, crlf}) {
    const ParsedStory p = parse(text);
    EXPECT_TRUE(p.diagnostics.empty());
    ASSERT_EQ(p.sections.size(), 1u);
    const Section& s = p.sections[0];
    EXPECT_EQ(s.body, "Welcome to the show.");
    EXPECT_EQ(s.fence_line, 1u);
    EXPECT_EQ(s.body_line, 7u);
    // The two optional keys are not in the header and must come out absent, not as empty or false.
    EXPECT_EQ(s.front, (FrontMatter{1, "Intro", VoiceStyle::ProfessionalCalm, Lang::En,
                                    std::nullopt, std::nullopt}));
  }
}

// Leading line breaks and indentation belong to the body. A carriage return without a line feed is
// ordinary text and does not end a line, while the trailing trim also removes an ideographic
// space.
TEST(Parse, BodyKeepsLeadingSpaceAndLoneCrAndTrimsTheEnd) {
  const ParsedStory p = parse(section(1, "\n  Hi\rthere\n\xE3\x80\x80 \n\n"));
  ASSERT_EQ(p.sections.size(), 1u);
  EXPECT_EQ(p.sections[0].body, "\n  Hi\rthere");
}

// The last fence needs no line feed after it. The body is then empty and its line number points
// past the end of the text, so it must not be used as an index without a check.
TEST(Parse, ClosingFenceOnTheLastLine) {
  const ParsedStory p = parse("---\nslide: 2\ntitle: x\nvoice_style: warm\nlang: ja\n---");
  ASSERT_EQ(p.sections.size(), 1u);
  EXPECT_EQ(p.sections[0].body, "");
  EXPECT_EQ(p.sections[0].body_line, 7u);  // one past the six lines
}

// The first section to use a number wins. Zero is reported as too small each time and never as a
// duplicate.
TEST(Parse, SlideNumberProblems) {
  const ParsedStory p =
      parse(section(2, "first\n") + section(0, "zero\n") + section(2, "again\n") +
            section(0, "zero\n") + section(3, "three"));
  ASSERT_EQ(p.sections.size(), 2u);
  EXPECT_EQ(p.sections[0].body, "first");
  EXPECT_EQ(p.sections[1].front.slide, 3u);
  const std::vector<Diagnostic> expected = {
      {"STORY002", Severity::Error, 8, 0u, "slide 必须 ≥ 1"},
      {"STORY002", Severity::Error, 15, 2u, "slide 2 重复"},
      {"STORY002", Severity::Error, 22, 0u, "slide 必须 ≥ 1"},
  };
  EXPECT_EQ(p.diagnostics, expected);
}

// The good section after each bad one must survive, which shows that the fences are paired before
// the header between them is judged.
TEST(Parse, BadFrontMattersDropOnlyTheirSection) {
  // In order: an unknown key, an unknown language, a quoted slide number, a missing voice_style,
  // nothing at all, and only a comment.
  const std::string bad_fronts[] = {
      "slide: 1\ntitle: a\nvoice_style: warm\nlang: zh\ncolour: red\n",
      "slide: 1\ntitle: a\nvoice_style: warm\nlang: fr\n",
      "slide: '1'\ntitle: a\nvoice_style: warm\nlang: zh\n",
      "slide: 1\ntitle: a\nlang: zh\n",
      "",
      "# only a comment\n",
  };
  for (const std::string& front : bad_fronts) {
    const std::string text = "---\n" + front + "---\nbad\n" + section(2, "good");
    const ParsedStory p = parse(text);
    ASSERT_EQ(p.diagnostics.size(), 1u) << front;
    EXPECT_EQ(p.diagnostics[0].code, "STORY001");
    EXPECT_EQ(p.diagnostics[0].line, 1u);
    // The slide stays absent even where the header has a readable "slide: 1", because a refused
    // header yields no values.
    EXPECT_EQ(p.diagnostics[0].slide, std::nullopt);
    // Only the prefix is compared, since the rest of the message depends on what was wrong.
    EXPECT_TRUE(p.diagnostics[0].message.starts_with("front matter 缺失或非法：")) << front;
    ASSERT_EQ(p.sections.size(), 1u);
    EXPECT_EQ(p.sections[0].front.slide, 2u);
  }
}

// The odd fence still ends body one, so "slide: 2" is neither read as a header nor added to the
// earlier body.
TEST(Parse, UnpairedFenceEndsThePreviousBody) {
  const ParsedStory p = parse(section(1, "one\n") + "---\nslide: 2\n");
  ASSERT_EQ(p.sections.size(), 1u);
  EXPECT_EQ(p.sections[0].body, "one");
  const std::vector<Diagnostic> expected = {
      {"STORY001", Severity::Error, 8, std::nullopt, "front matter 未闭合"}};
  EXPECT_EQ(p.diagnostics, expected);
}

// Spaces around the dashes, a fourth dash or trailing text keep a line in the body.
TEST(Parse, OnlyAnExactFenceLineSplits) {
  const ParsedStory p = parse(section(1, "a\n --- \n---- \n---x\nb"));
  ASSERT_EQ(p.sections.size(), 1u);
  EXPECT_EQ(p.sections[0].body, "a\n --- \n---- \n---x\nb");
  EXPECT_TRUE(p.diagnostics.empty());
}

// Sections are not sorted by slide number: 3, 1, 2 stays as written.
TEST(Parse, KeepsTextOrderAndOrdersDiagnostics) {
  const ParsedStory p = parse("intro\n" + section(3, "c\n") + section(1, "a\n") +
                              "---\nnot: valid\n---\n" + section(2, "b\n") + "---\n");
  ASSERT_EQ(p.sections.size(), 3u);
  EXPECT_EQ(p.sections[0].front.slide, 3u);
  EXPECT_EQ(p.sections[1].front.slide, 1u);
  EXPECT_EQ(p.sections[2].front.slide, 2u);
  ASSERT_EQ(p.diagnostics.size(), 3u);
  EXPECT_EQ(p.diagnostics[0].line, 1u);
  EXPECT_EQ(p.diagnostics[1].line, 16u);
  EXPECT_EQ(p.diagnostics[2].message, "front matter 未闭合");
  EXPECT_TRUE(p.has_errors());
}

// A result with warnings only, such as one for a silent page, does not count as failed.
TEST(Parse, HasErrorsOnlyForErrors) {
  ParsedStory p;
  EXPECT_FALSE(p.has_errors());
  p.diagnostics.push_back({"STORY005", Severity::Warning, 3, 1u, "正文为空（静音页）"});
  EXPECT_FALSE(p.has_errors());
  p.diagnostics.push_back({"STORY002", Severity::Error, 3, 1u, "x"});
  EXPECT_TRUE(p.has_errors());
}

// C3 opens a two-byte sequence, but a space follows. The broken byte becomes one U+FFFD and the
// space is kept, not consumed with it.
TEST(Parse, InvalidUtf8IsReplacedOnce) {
  const ParsedStory p = parse(section(1, "caf\xC3 ok"));
  ASSERT_EQ(p.sections.size(), 1u);
  EXPECT_EQ(p.sections[0].body, "caf\xEF\xBF\xBD ok");
}

// Shows how plain YAML values become typed fields: null forms leave an optional field absent,
// while quotes always make a string.
TEST(FrontMatter, CoreTypeResolution) {
  struct Case {
    std::string extra;  // lines after slide and the required keys
    FrontMatter want;
  };
  const FrontMatter base{4, "T", VoiceStyle::Narration, Lang::Ja, std::nullopt, std::nullopt};
  // Each expected value is a changed copy of base, so a row states only the field its extra line
  // affects.
  auto with = [&](auto change) {
    FrontMatter f = base;
    change(f);
    return f;
  };
  // An empty value, ~ and null all mean no voice_id, but '' is a present, empty string. 007 keeps
  // its zeros because the field takes the text and not a number.
  const Case cases[] = {
      {"", base},
      {"voice_id:\n", base},
      {"voice_id: ~\n", base},
      {"voice_id: null\n", base},
      {"voice_id: ''\n", with([](FrontMatter& f) { f.voice_id = ""; })},
      {"voice_id: 007\n", with([](FrontMatter& f) { f.voice_id = "007"; })},
      {"voice_id: \"zf_xiaobei\"\n", with([](FrontMatter& f) { f.voice_id = "zf_xiaobei"; })},
      {"notes_ref: true\n", with([](FrontMatter& f) { f.notes_ref = true; })},
      {"notes_ref: False\n", with([](FrontMatter& f) { f.notes_ref = false; })},
      {"notes_ref: TRUE\n", with([](FrontMatter& f) { f.notes_ref = true; })},
      {"notes_ref:\n", base},
  };
  for (const Case& c : cases) {
    auto r = read_front_matter("slide: 4\ntitle: T\nvoice_style: narration\nlang: ja\n" + c.extra);
    ASSERT_TRUE(r.ok()) << c.extra << r.error();
    EXPECT_EQ(*r, c.want) << c.extra;
  }
}

// A title keeps its text whatever YAML type it resembles, so 3.50 does not lose its zero. ~ stays
// a tilde here, although it means absent for voice_id.
TEST(FrontMatter, TitleIsTheScalarText) {
  struct Case {
    const char* yaml;
    const char* title;
  };
  const Case cases[] = {
      {"007", "007"},  {"3.50", "3.50"}, {"yes", "yes"},         {"true", "true"},
      {"", ""},        {"~", "~"},       {"'It''s'", "It's"},    {"\"a\\tb\"", "a\tb"},
      {"1:30", "1:30"}, {"Infinity", "Infinity"}, {"营收 概览", "营收 概览"},
  };
  for (const Case& c : cases) {
    // The quoted warm and en show that these two keys accept quoted strings, unlike slide.
    auto r = read_front_matter(std::string("slide: 1\ntitle: ") + c.yaml +
                               "\nvoice_style: 'warm'\nlang: \"en\"\n");
    ASSERT_TRUE(r.ok()) << c.yaml << r.error();
    EXPECT_EQ(r->title, c.title) << c.yaml;
  }
}

TEST(FrontMatter, SlideNotations) {
  struct Case {
    const char* yaml;
    std::optional<std::uint32_t> slide;
  };
  // The value must be a plain YAML integer that fits 32 unsigned bits: 4294967295 passes and one
  // more fails. Hexadecimal and octal forms count (0x1F is 31, 0o17 is 15), but quotes or a !!str
  // tag make it a string. Zero is accepted at this stage; it is parse that turns it into STORY002.
  const Case cases[] = {
      {"12", 12u},         {"0", 0u},          {"+3", 3u},         {"0x1F", 31u},
      {"0o17", 15u},       {"4294967295", 4294967295u},
      {"4294967296", std::nullopt},            {"-1", std::nullopt},
      {"'1'", std::nullopt}, {"\"1\"", std::nullopt}, {"1.0", std::nullopt},
      {"one", std::nullopt}, {"", std::nullopt}, {"!!str 1", std::nullopt},
      {"[1]", std::nullopt},
  };
  for (const Case& c : cases) {
    auto r = read_front_matter(std::string("slide: ") + c.yaml +
                               "\ntitle: t\nvoice_style: warm\nlang: zh\n");
    EXPECT_EQ(r.ok(), c.slide.has_value()) << c.yaml;
    // Both sides are tested again because the expectation above lets the loop go on after a
    // mismatch, and reading an absent value would be undefined.
    if (r.ok() && c.slide) {
      EXPECT_EQ(r->slide, *c.slide) << c.yaml;
    }
  }
}

// Three messages are compared whole; the others are searched for the part that names the problem,
// so their remaining wording may change.
TEST(FrontMatter, ErrorsNameTheProblem) {
  const std::string ok = "slide: 1\ntitle: t\nvoice_style: warm\nlang: zh\n";
  EXPECT_EQ(front_error(""), "no YAML document");
  EXPECT_EQ(front_error("# nothing\n"), "no YAML document");
  EXPECT_EQ(front_error("slide: 1\ntitle: t\nlang: zh\n"), "missing field `voice_style`");
  EXPECT_NE(front_error(ok + "extra: 1\n").find("unknown field `extra`"), std::string::npos);
  EXPECT_NE(front_error(ok + "slide: 2\n").find("duplicate field `slide` at line 5"),
            std::string::npos);
  // yes is not a boolean in the YAML core schema, and a quoted 'true' is a string, so both are
  // refused.
  EXPECT_NE(front_error(ok + "notes_ref: yes\n").find("notes_ref"), std::string::npos);
  EXPECT_NE(front_error(ok + "notes_ref: 'true'\n").find("notes_ref"), std::string::npos);
  EXPECT_NE(front_error("slide: 1\ntitle: t\nvoice_style: Warm\nlang: zh\n").find("`Warm`"),
            std::string::npos);
  EXPECT_NE(front_error("slide: 1\ntitle: [a]\nvoice_style: warm\nlang: zh\n").find("sequence"),
            std::string::npos);
  EXPECT_NE(front_error("just text").find("mapping"), std::string::npos);
  EXPECT_NE(front_error("- a\n- b\n").find("mapping"), std::string::npos);
  EXPECT_NE(front_error("slide: [1\n").find("line"), std::string::npos);
  // The trailing space matters: "--- " is not an exact fence for parse, yet YAML sees the start of
  // another document. Such text can therefore reach this function within one header.
  EXPECT_NE(front_error(ok + "...\n--- \nslide: 2\n").find("more than one"), std::string::npos);
  // The alias is refused even though its anchor is defined just above.
  EXPECT_NE(front_error("slide: 1\ntitle: &a t\nvoice_id: *a\nvoice_style: warm\nlang: zh\n")
                .find("alias"),
            std::string::npos);
}

// Surrounding white space, including the ideographic space, is ignored, but region suffixes and
// upper case are not accepted.
TEST(Lang, ParseIsTrimmedAndCaseSensitive) {
  EXPECT_EQ(parse_lang("zh"), Lang::Zh);
  EXPECT_EQ(parse_lang("  ja\t"), Lang::Ja);
  EXPECT_EQ(parse_lang("\xE3\x80\x80" "en"), Lang::En);
  for (const char* bad : {"", "EN", "en-US", "zh_CN", "fr", " "}) {
    EXPECT_EQ(parse_lang(bad), std::nullopt) << bad;
  }
  // wire_name gives the spelling used in the front matter, variant_name that of the enumerator;
  // they are not interchangeable.
  EXPECT_EQ(wire_name(VoiceStyle::ProfessionalCalm), "professional_calm");
  EXPECT_EQ(variant_name(VoiceStyle::ProfessionalCalm), "ProfessionalCalm");
  EXPECT_EQ(wire_name(Severity::Warning), "warning");
}

// The layout follows Rust's derived Debug output, with Some(2) and None for the optional slide.
// Double quotes, backslashes, line feeds and tabs are escaped, while a single quote and Chinese
// text stay as they are.
TEST(Diagnostic, DebugText) {
  const Diagnostic d{"STORY002", Severity::Error, 15, 2u, "slide 2 重复"};
  EXPECT_EQ(debug_text(d),
            "Diagnostic { code: \"STORY002\", severity: Error, line: 15, slide: Some(2), "
            "message: \"slide 2 重复\" }");
  const Diagnostic w{"STORY001", Severity::Warning, 1, std::nullopt, "a \"q\" \\ \n\t'"};
  EXPECT_EQ(debug_text(w),
            "Diagnostic { code: \"STORY001\", severity: Warning, line: 1, slide: None, "
            "message: \"a \\\"q\\\" \\\\ \\n\\t'\" }");
}

TEST(Diagnostic, QuotedTextEscapes) {
  struct Case {
    std::string in;
    std::string out;
  };
  const Case cases[] = {
      {"えーあい", "\"えーあい\""},
      {std::string("a\0b", 3), "\"a\\0b\""},
      {"\r", "\"\\r\""},
      {"\x01\x7F", "\"\\u{1}\\u{7f}\""},
      {"\xE3\x80\x80", "\"\\u{3000}\""},            // ideographic space
      {"\xC2\xA0", "\"\\u{a0}\""},                  // no-break space
      {"\xE2\x80\xA8", "\"\\u{2028}\""},            // line separator
      {"\xE2\x80\x8B", "\"\\u{200b}\""},            // zero-width space (format)
      {"\xEF\xBB\xBF", "\"\\u{feff}\""},
      {"e\xCC\x81", "\"e\\u{301}\""},               // combining acute accent
      {"\xEE\x80\x80", "\"\\u{e000}\""},            // private use
      {"\xF0\x9F\x98\x80", "\"\xF0\x9F\x98\x80\""},  // emoji stays
  };
  for (const Case& c : cases) EXPECT_EQ(debug_quoted(c.in), c.out) << c.out;
}

}  // namespace
}  // namespace tvrl_binder::story
