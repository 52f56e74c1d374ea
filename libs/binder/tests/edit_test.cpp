/*
 * Checks the calls that edit a slide script as text: replacing a body or front lines, setting a
 * transition directive, healing, and normalising line ends. The body tests start from the
 * three-slide kScript, take a section hash from a fresh parse, pass it as the base of an edit and
 * compare the outcome with literal values. The hash links edits: the one an edit returns is the
 * base for the next, and a stale one gives a conflict. Refusals come back as Conflict, NotFound or
 * Invalid, and the diagnostics in Invalid count lines from the top of the whole script.
 */
#include "tvrl_binder/edit.hpp"

#include <gtest/gtest.h>

#include "tvrl_binder/bind_hash.hpp"

namespace tvrl_binder::edit {
namespace {

using story::Diagnostic;
using story::FrontMatter;
using story::Lang;
using story::Severity;
using story::VoiceStyle;

std::string front_lines(int slide) {
  return "---\nslide: " + std::to_string(slide) + "\ntitle: T" + std::to_string(slide) +
         "\nvoice_style: warm\nlang: en\n---\n";
}

// Slide 1 ends with two blank lines, slide 2 with none, slide 3 has no final LF.
const std::string kScript = front_lines(1) + "Old one.\n\n\n" + front_lines(2) + "Old two.\n" +
                            front_lines(3) + "Old three.";

// Hashes by way of a full parse, so a test compares the hash an edit returns with one computed
// independently from the resulting text.
std::string hash_of(const std::string& script, std::uint32_t slide) {
  for (const auto& s : story::parse(script).sections) {
    if (s.front.slide == slide) return bind::section_hash(s);
  }
  return "";
}

// EXPECT is used because gtest's fatal ASSERT cannot stand in a function that returns a value.
// After a failure the empty Edit lets the test run on without reading a value that is not there.
Edit ok(const EditResult& r) {
  EXPECT_TRUE(r.ok()) << (r.ok() ? "" : debug_text(r.error()));
  return r.ok() ? r.value() : Edit{};
}

TEST(UpdateBody, SplicesKeepingTheBlankLinesAround) {
  struct Case {
    std::uint32_t slide;
    std::string body;
    std::string want;
  };
  // Slide 1 keeps its two blank lines after the new text. Slide 2 had none, its input brings CR LF
  // ends and two blank lines after "line", and one blank line remains. Slide 3 keeps the leading
  // blank lines of its input but loses the trailing blanks and LF, since the script had no final
  // LF.
  const Case cases[] = {
      {1, "New one.",
       front_lines(1) + "New one.\n\n\n" + front_lines(2) + "Old two.\n" + front_lines(3) +
           "Old three."},
      {2, "New two.\r\nline\r\n\r\n\n",
       front_lines(1) + "Old one.\n\n\n" + front_lines(2) + "New two.\nline\n\n" +
           front_lines(3) + "Old three."},
      {3, "\n\nNew three.  \n",
       front_lines(1) + "Old one.\n\n\n" + front_lines(2) + "Old two.\n" + front_lines(3) +
           "\n\nNew three."},
  };
  for (const Case& c : cases) {
    const Edit e = ok(update_body(kScript, c.slide, hash_of(kScript, c.slide), c.body));
    EXPECT_EQ(e.text, c.want) << c.slide;
    // The returned hash must equal that of the reparsed result, or a caller could not use it as
    // the base of its next edit.
    EXPECT_EQ(e.hash, hash_of(c.want, c.slide));
    EXPECT_TRUE(e.warnings.empty());
  }
  // A script ending with one LF after its last body still does.
  const Edit last = ok(update_body(kScript + "\n", 3, std::nullopt, "x"));
  // The body "x" has no LF of its own, so the one at the end comes from the old script.
  EXPECT_TRUE(last.text.ends_with("\n---\nx\n"));
  EXPECT_FALSE(last.text.ends_with("\n\n"));
}

// Plays two edits made from the same base: the first succeeds and changes the hash, so the second
// no longer matches.
TEST(UpdateBody, ConflictsAndNotFound) {
  const std::string base = hash_of(kScript, 2);
  const Edit first = ok(update_body(kScript, 2, base, "Edited."));
  EXPECT_NE(first.hash, base);
  const EditResult again = update_body(first.text, 2, base, "Again.");
  ASSERT_FALSE(again.ok());
  // The error carries the current hash, which tells the caller what the section is now.
  EXPECT_EQ(again.error(), EditError{Conflict{first.hash}});

  // The base is compared exactly, letter case included. This part needs at least one letter in the
  // hash, as upper-casing digits alone would leave a matching base. The cast matters because
  // std::toupper is undefined for negative char values.
  std::string upper = first.hash;
  for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  const EditResult cased = update_body(first.text, 2, upper, "Again.");
  ASSERT_FALSE(cased.ok());
  EXPECT_EQ(cased.error(), EditError{Conflict{first.hash}});

  // With std::nullopt as the base no hash is compared, so the slide number alone decides this
  // result.
  const EditResult missing = update_body(kScript, 7, std::nullopt, "x");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error(), EditError{NotFound{7}});
  EXPECT_EQ(debug_text(missing.error()), "NotFound { slide: 7 }");
}

TEST(UpdateBody, EscapesFenceLines) {
  // A body line that is just three dashes once its blanks are stripped would be read as a fence
  // and split the section. It is written as a backslash and three dashes, dropping the blanks
  // around it; the line of four dashes is no fence and keeps its leading space.
  const Edit e = ok(update_body(kScript, 1, std::nullopt, "a\n---\n  ---\t\n ----\nb"));
  EXPECT_NE(e.text.find("\na\n\\---\n\\---\n ----\nb\n\n\n---\n"), std::string::npos);
  const story::ParsedStory p = story::parse(e.text);
  EXPECT_FALSE(p.has_errors());
  ASSERT_EQ(p.sections.size(), 3u);
  EXPECT_EQ(p.sections[0].body, "a\n\\---\n\\---\n ----\nb");
  // The analysis drops the backslash again, so the spoken text has the plain dashes. The 7 is the
  // line on which the first body starts.
  EXPECT_EQ(story::analyse_body(p.sections[0].body, 7, 1u).spoken.text, "a\n---\n---\n----\nb");
}

TEST(UpdateBody, AnalysisFindings) {
  // One error is enough to refuse the edit, and the warning found beside it is reported too.
  const EditResult bad = update_body(kScript, 2, std::nullopt, "Fine.\n[wobble] [pause: 9s]");
  ASSERT_FALSE(bad.ok());
  const std::vector<Diagnostic> findings = {
      {"STORY003", Severity::Error, 17, 2u, "未知指令 [wobble]"},
      {"STORY004", Severity::Warning, 17, 2u, "[pause: 9s] 超出 0–5000 ms，已钳制"},
  };
  EXPECT_EQ(bad.error(), EditError{Invalid{findings}});
  EXPECT_EQ(debug_text(bad.error()),
            "Invalid([Diagnostic { code: \"STORY003\", severity: Error, line: 17, slide: Some(2), "
            "message: \"未知指令 [wobble]\" }, Diagnostic { code: \"STORY004\", severity: Warning, "
            "line: 17, slide: Some(2), message: \"[pause: 9s] 超出 0–5000 ms，已钳制\" }])");

  // The same pause without the unknown directive is only a warning, so the edit goes through and
  // the finding moves into Edit::warnings.
  const Edit warned = ok(update_body(kScript, 2, std::nullopt, "Fine.\n[pause: 9s]"));
  EXPECT_EQ(warned.warnings, (std::vector<Diagnostic>{{"STORY004", Severity::Warning, 17, 2u,
                                                       "[pause: 9s] 超出 0–5000 ms，已钳制"}}));

  // An empty body is allowed with a warning. The three LFs left after the front lines are the ones
  // that followed "Old one.".
  const Edit empty = ok(update_body(kScript, 1, std::nullopt, ""));
  EXPECT_TRUE(empty.text.starts_with(front_lines(1) + "\n\n\n---\n"));
  EXPECT_EQ(empty.warnings,
            (std::vector<Diagnostic>{{"STORY005", Severity::Warning, 7, 1u, "正文为空（静音页）"}}));
}

TEST(UpdateBody, RefusesABodyOrAScriptAboveTheSizeLimit) {
  const std::string huge(story::kMaxScriptBytes + 1, 'a');
  const EditResult body = update_body(kScript, 2, std::nullopt, huge);
  ASSERT_FALSE(body.ok());
  EXPECT_EQ(body.error(), EditError{Invalid{{story::oversized(huge.size())}}});

  // A body that fits alone but not in the script.
  const std::string big(story::kMaxScriptBytes - 10, 'a');
  // The body is 10 bytes under the limit, but the front lines alone add more than that, so the
  // size has to be checked on the spliced script as well.
  const EditResult script = update_body(kScript, 2, std::nullopt, big);
  ASSERT_FALSE(script.ok());
  const auto* invalid = std::get_if<Invalid>(&script.error());
  ASSERT_NE(invalid, nullptr);
  ASSERT_EQ(invalid->diagnostics.size(), 1u);
  EXPECT_EQ(invalid->diagnostics[0].code, "STORY001");
  EXPECT_TRUE(invalid->diagnostics[0].message.starts_with("脚本过大")) << invalid->diagnostics[0].message;
}

TEST(Heal, LeavesATextAboveTheSizeLimitForParsingToRefuse) {
  // The filler alone reaches the limit, so the front lines push the text over it.
  const std::string huge = front_lines(1) + std::string(story::kMaxScriptBytes, 'a');
  const Healed healed = heal(huge, {});
  // Healing still adds the final LF but makes no repairs. The size reported by the parse below
  // therefore includes that one extra byte.
  EXPECT_EQ(healed.text, huge + "\n");
  EXPECT_TRUE(healed.repairs.empty());
  EXPECT_EQ(story::parse(healed.text).diagnostics,
            std::vector<Diagnostic>{story::oversized(healed.text.size())});
}

TEST(UpdateBody, RefusedWhileTheScriptHasParseErrors) {
  const std::string broken = kScript + "\n---\nslide: x\n---\nbody\n";
  // Slide 1 itself is sound, yet both kinds of edit are refused because of an error elsewhere in
  // the script. The braced list lives until the loop ends, so the references stay valid.
  for (const EditResult& r :
       {update_body(broken, 1, std::nullopt, "New."),
        update_front(broken, 1, std::nullopt,
                     FrontMatter{1, "A", VoiceStyle::Warm, Lang::En, std::nullopt, std::nullopt})}) {
    ASSERT_FALSE(r.ok());
    const auto* invalid = std::get_if<Invalid>(&r.error());
    ASSERT_NE(invalid, nullptr);
    ASSERT_EQ(invalid->diagnostics.size(), 1u);
    EXPECT_EQ(invalid->diagnostics[0].code, "STORY001");
    EXPECT_EQ(invalid->diagnostics[0].line, 24u);
  }
}

TEST(UpdateBody, NormalisesTheWholeScript) {
  std::string crlf = "\xEF\xBB\xBF";
  for (char ch : kScript) crlf += ch == '\n' ? std::string("\r\n") : std::string(1, ch);
  // The base hash comes from the LF script and still matches the one with a byte order mark and CR
  // LF ends. Writing back the same body then yields kScript, which shows that the other sections
  // are normalised too.
  const Edit e = ok(update_body(crlf, 1, hash_of(kScript, 1), "Old one."));
  EXPECT_EQ(e.text, kScript);
}

TEST(UpdateFront, ReplacesOnlyTheFrontLines) {
  // The front holds a comment, a doubled blank and a voice_id. None of them survives, since the
  // front lines are written anew from the FrontMatter, while the text before the fence and the
  // body stay.
  const std::string script = "<!-- c -->\n---\n# note\nslide: 2\ntitle:  Old\nvoice_style: warm\n"
                             "lang: zh\nvoice_id: v\n---\nBody\n";
  // The 9 must not reach the script: the section keeps the number given as the argument, 2. The
  // title mixes quotes, a backslash and an LF to exercise the escaping.
  const FrontMatter f{9, "He said \"hi\"\\\n你好", VoiceStyle::Energetic, Lang::Ja, std::nullopt,
                      std::nullopt};
  const Edit e = ok(update_front(script, 2, hash_of(script, 2), f));
  EXPECT_EQ(e.text,
            "<!-- c -->\n---\nslide: 2\ntitle: \"He said \\\"hi\\\"\\\\\\n你好\"\n"
            "voice_style: \"energetic\"\nlang: \"ja\"\n---\nBody\n");
  EXPECT_TRUE(e.warnings.empty());
  const story::ParsedStory p = story::parse(e.text);
  ASSERT_EQ(p.sections.size(), 1u);
  FrontMatter want = f;
  want.slide = 2;
  EXPECT_EQ(p.sections[0].front, want);
  EXPECT_EQ(e.hash, bind::section_hash(p.sections[0]));

  const EditResult conflict = update_front(script, 2, "0000", f);
  ASSERT_FALSE(conflict.ok());
  EXPECT_EQ(debug_text(conflict.error()),
            "Conflict { current_hash: \"" + hash_of(script, 2) + "\" }");
}

TEST(SerializeFront, WrittenFormReadsBack) {
  using Lines = std::vector<std::string>;
  // The result has one string per line, without fences or line ends. Strings and enum values are
  // quoted, numbers and booleans are not.
  EXPECT_EQ(serialize_front(FrontMatter{3, "营收", VoiceStyle::ProfessionalCalm, Lang::Zh,
                                        std::string("zf_01"), false}),
            (Lines{"slide: 3", "title: \"营收\"", "voice_style: \"professional_calm\"",
                   "lang: \"zh\"", "voice_id: \"zf_01\"", "notes_ref: false"}));
  EXPECT_EQ(serialize_front(FrontMatter{1, std::string("\b\f\r\t\x01\x1f\x7f", 7),
                                        VoiceStyle::Warm, Lang::En, std::nullopt, true})[1],
            "title: \"\\b\\f\\r\\t\\u0001\\u001f\\u007f\"");
  // Every title reads back unchanged, including characters YAML would fold
  // or refuse raw inside double quotes.
  const std::string titles[] = {
      "plain",
      "it's \"quoted\" \\ back",
      "two\nlines",
      "nel\xC2\x85" "end",
      "c1\xC2\x80\xC2\x9F",
      "ls\xE2\x80\xA8ps\xE2\x80\xA9",
      "bom\xEF\xBB\xBFmid",
      "non\xEF\xBF\xBE\xEF\xBF\xBF",
      "  spaced  ",
      "# not a comment",
      "",
      std::string("nul\0x", 5),
  };
  // The title doubles as voice_id, so both text fields go through the escaping. The NUL case needs
  // its explicit length of 5, because a plain literal would be cut at the NUL.
  for (const std::string& title : titles) {
    FrontMatter f{5, title, VoiceStyle::Narration, Lang::Ja, title, std::nullopt};
    std::string yaml;
    for (const std::string& line : serialize_front(f)) yaml += line + "\n";
    auto back = story::read_front_matter(yaml);
    ASSERT_TRUE(back.ok()) << yaml << back.error();
    EXPECT_EQ(*back, f) << yaml;
  }
}

TEST(SetTransition, RemovesAndWrites) {
  struct Case {
    std::string body;
    std::optional<std::string> spec;
    std::string want;
  };
  // Removing a directive takes one following space with it, so two spaces leave one, while a tab,
  // an LF or an ideographic space stays. Writing trims the specification and the body's leading
  // blanks, drops the old directive and puts the new one first. An escaped bracket is ordinary
  // text and is kept.
  const Case cases[] = {
      {"[transition: push] Hello", std::nullopt, "Hello"},
      {"  Hello  there", std::nullopt, "  Hello  there"},
      {"  Hello", " dip white\t", "[transition: dip white] Hello"},
      {"A[transition: x]  B", std::nullopt, "A B"},
      {"A[transition: x]\tB[transition]\nC", std::nullopt, "A\tB\nC"},
      {"A[transition: x]\xE3\x80\x80" "B", std::nullopt, "A\xE3\x80\x80" "B"},
      {"Intro [transition: push]\nMore", "fade_cross 500", "[transition: fade_cross 500] Intro \nMore"},
      {"\\[transition: push] kept", "zoom_in", "[transition: zoom_in] \\[transition: push] kept"},
      {"", "bogus", "[transition: bogus] "},
  };
  for (const Case& c : cases) {
    // The view points into c.spec, which outlives the call.
    const auto spec = c.spec ? std::optional<std::string_view>(*c.spec) : std::nullopt;
    EXPECT_EQ(set_transition(c.body, spec), c.want) << c.body;
  }
  // A bad specification is refused when the body is written back.
  const EditResult r = update_body(kScript, 2, std::nullopt, set_transition("Hi", "spin"));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(std::get<Invalid>(r.error()).diagnostics.at(0).code, "STORY007");
}

TEST(NormalizeNewlines, MarksAndLineEnds) {
  // Leading byte order marks go, even two of them. CR LF counts as one line end and a lone CR as
  // another, so "a", CR, CR LF gives two LFs.
  EXPECT_EQ(normalize_newlines("\xEF\xBB\xBF\xEF\xBB\xBF" "a\r\r\nb\rc\n"), "a\n\nb\nc\n");
  EXPECT_EQ(normalize_newlines("a\xEF\xBB\xBF" "b"), "a\xEF\xBB\xBF" "b");
  // A byte that is not valid UTF-8 becomes U+FFFD, so the result is valid UTF-8.
  EXPECT_EQ(normalize_newlines("bad\xFF"), "bad\xEF\xBF\xBD");
  EXPECT_EQ(enum_str(VoiceStyle::ProfessionalCalm), "professional_calm");
  EXPECT_EQ(enum_str(Lang::Ja), "ja");
}

}  // namespace
}  // namespace tvrl_binder::edit
