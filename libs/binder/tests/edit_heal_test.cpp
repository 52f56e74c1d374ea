/*
 * Checks the repair of script text into a form the story parser accepts, together with the list of
 * repairs reported for it. The tests move from the whole text (line ends, a wrapping code block)
 * to slide numbers, front matter fields, body markup and finally fences without a partner.
 * Expected scripts are built with one helper, and another runs the repair and then parses the
 * result, so a comparison through it also proves that the output is readable. Some changes are
 * made without a repair note, so text and notes are checked separately.
 */
#include <gtest/gtest.h>

#include "tvrl_binder/edit.hpp"

namespace tvrl_binder::edit {
namespace {

using Repairs = std::vector<Repair>;

// These values appear wherever a section lacks a usable lang or voice_style. The helper written()
// has the same ones as its default arguments, so the two must be changed together.
const HealDefaults kDefaults{story::Lang::Ja, story::VoiceStyle::Warm};
constexpr const char* kMarkdown = "剥离不允许的 Markdown（标题/列表/代码块/链接/图片）";

// The written front matter of a healed section.
std::string written(int slide, const std::string& title, const std::string& style = "warm",
                    const std::string& lang = "ja", const std::string& rest = "") {
  // The slide number is written bare and the text fields in quotes. The title is not escaped here,
  // so pass none with quotes or backslashes, and end each line in rest with its own line feed.
  return "---\nslide: " + std::to_string(slide) + "\ntitle: \"" + title +
         "\"\nvoice_style: \"" + style + "\"\nlang: \"" + lang + "\"\n" + rest + "---\n";
}

// Healed output must parse cleanly.
Healed healed(const std::string& text, std::uint32_t hint = 1) {
  // The hint is the number for a first section that has no usable slide. Tests whose output is
  // meant to be refused by the parser must call heal directly, as UnpairedFenceKeepsItsLines does.
  Healed h = heal_with_hint(text, kDefaults, hint);
  const story::ParsedStory p = story::parse(h.text);
  EXPECT_FALSE(p.has_errors()) << h.text
                               << (p.diagnostics.empty() ? "" : p.diagnostics[0].message);
  EXPECT_TRUE(h.text.ends_with("\n"));
  return h;
}

TEST(Heal, LineEndsAndByteOrderMark) {
  const std::string clean = "---\nslide: 1\ntitle: \"A\"\nvoice_style: \"warm\"\nlang: \"ja\"\n---\nHi\n";
  std::string messy = "\xEF\xBB\xBF";
  for (char c : clean) messy += c == '\n' ? std::string("\r\n") : std::string(1, c);
  const Healed h = healed(messy);
  EXPECT_EQ(h.text, clean);
  // The byte order mark and the CRLF line ends share one note. It carries no slide number because
  // it concerns the whole text.
  EXPECT_EQ(h.repairs, (Repairs{{"统一为 UTF-8 无 BOM、LF 换行", std::nullopt}}));

  std::string cr;
  for (char c : clean) cr += c == '\n' ? '\r' : c;
  const Healed lone = healed(cr);
  EXPECT_EQ(lone.text, clean);
  // Lone carriage returns also become line feeds, but this change is not reported.
  EXPECT_TRUE(lone.repairs.empty());
}

TEST(Heal, OuterCodeBlock) {
  const std::string script = written(1, "A") + "Hi\n";
  // Blank text around the block, the word after the opening marks and the blank lines before the
  // closing marks must all go, leaving exactly the inner script.
  const Healed h = healed("\n ```markdown\n" + script + "\n\n```  \n");
  EXPECT_EQ(h.text, script);
  EXPECT_EQ(h.repairs, (Repairs{{"去掉包裹全文的代码块标记", std::nullopt}}));

  const Healed inline_block = heal("```---slide: 1---```", kDefaults);
  // With everything on one line, only the final line feed is left, and the unwrapping still counts
  // as a repair.
  EXPECT_EQ(inline_block.text, "\n");
  EXPECT_EQ(inline_block.repairs.size(), 1u);

  const std::string open_only = "```\n" + script;
  EXPECT_TRUE(heal(open_only, kDefaults).repairs.empty());  // not wrapped: the preamble stays
}

TEST(Heal, SlideNumbers) {
  const std::string two = "---\ntitle: A\n---\none\n---\ntitle: B\n---\ntwo\n";
  const Healed h = healed(two, 5);
  // Numbering starts at the hint and goes up by one, giving 5 and 6. Notes follow the field order
  // slide, voice_style, lang and carry the newly assigned number.
  EXPECT_EQ(h.text, written(5, "A") + "one\n" + written(6, "B") + "two\n");
  EXPECT_EQ(h.repairs, (Repairs{{"缺少 slide，按顺序补为 5", 5u},
                                {"补全缺失的 voice_style: warm", 5u},
                                {"补全缺失的 lang: ja", 5u},
                                {"缺少 slide，按顺序补为 6", 6u},
                                {"补全缺失的 voice_style: warm", 6u},
                                {"补全缺失的 lang: ja", 6u}}));
  // A hint of 0 starts at 1, since 0 is not a valid slide number.
  EXPECT_EQ(healed(two, 0).text, written(1, "A") + "one\n" + written(2, "B") + "two\n");

  const Healed after_nine =
      healed("---\nslide: 9\ntitle: A\nvoice_style: warm\nlang: ja\n---\n---\ntitle: B\n"
             "voice_style: warm\nlang: ja\n---\n");
  // A missing number continues from the slide before it, 9 + 1 = 10, and not from the hint of 1.
  EXPECT_EQ(after_nine.text, written(9, "A") + written(10, "B"));

  struct Case {
    const char* yaml;
    std::uint32_t slide;
    bool note;
  };
  // Quoted integers are accepted after trimming, with a plus sign too, and 0x10 reads as 16. Zero,
  // negatives, fractions, words, lists and an empty value count as missing and become 1 with a
  // note. 4294967296 is one more than the largest 32-bit unsigned value.
  const Case cases[] = {
      {"'3'", 3, false},     {"\" +4 \"", 4, false}, {"12", 12, false},  {"0x10", 16, false},
      {"0", 1, true},        {"-1", 1, true},        {"2.0", 1, true},   {"'0'", 1, true},
      {"'-2'", 1, true},     {"abc", 1, true},       {"", 1, true},      {"[1]", 1, true},
      {"4294967296", 1, true},
  };
  for (const Case& c : cases) {
    const Healed one = heal(std::string("---\nslide: ") + c.yaml +
                                "\ntitle: A\nvoice_style: warm\nlang: ja\n---\n",
                            kDefaults);
    EXPECT_EQ(one.text, written(static_cast<int>(c.slide), "A")) << c.yaml;
    EXPECT_EQ(one.repairs.size(), c.note ? 1u : 0u) << c.yaml;
  }
}

TEST(Heal, FrontMatterFields) {
  struct Case {
    std::string front;  // lines after "slide: 4"
    std::string written_rest;  // the healed lines after slide
    Repairs repairs;
  };
  // Titles keep their spelling from the source, so 007 stays "007" and does not become 7. Tags
  // such as !custom are ignored. Style names are matched with case, so "Warm" is replaced by the
  // default and reported as missing, while blanks around ' en ' are merely trimmed.
  const Case cases[] = {
      {"title: 2024\nvoice_style: warm\nlang: ja\n",
       "title: \"2024\"\nvoice_style: \"warm\"\nlang: \"ja\"\n", {}},
      {"title: 007\nvoice_style: warm\nlang: ja\n",
       "title: \"007\"\nvoice_style: \"warm\"\nlang: \"ja\"\n", {}},
      {"title: 3.5\nvoice_style: warm\nlang: ja\n",
       "title: \"3.5\"\nvoice_style: \"warm\"\nlang: \"ja\"\n", {}},
      {"voice_style: warm\nlang: ja\n",
       "title: \"Slide 4\"\nvoice_style: \"warm\"\nlang: \"ja\"\n",
       {{"补全缺失的 title: Slide 4", 4u}}},
      {"title:\nvoice_style: Warm\nlang: ' en '\n",
       "title: \"Slide 4\"\nvoice_style: \"warm\"\nlang: \"en\"\n",
       {{"补全缺失的 title: Slide 4", 4u}, {"补全缺失的 voice_style: warm", 4u}}},
      {"title: !custom Tagged\nvoice_style: !!str energetic\nlang: zh\nvoice_id: 3\nnotes_ref: 1\n",
       "title: \"Tagged\"\nvoice_style: \"energetic\"\nlang: \"zh\"\nvoice_id: \"3\"\n", {}},
      {"title: A\nvoice_style: narration\nlang: en\nvoice_id: ~\nnotes_ref: false\n"
       "speaker: anna\n1: one\n[a]: b\nmood: {x: 1}\n",
       "title: \"A\"\nvoice_style: \"narration\"\nlang: \"en\"\nnotes_ref: false\n",
       {{"删除未知字段 speaker", 4u}, {"删除未知字段 mood", 4u}}},
      {"title: [x]\nvoice_style: [warm]\nlang: fr\n",
       "title: \"Slide 4\"\nvoice_style: \"warm\"\nlang: \"ja\"\n",
       {{"补全缺失的 title: Slide 4", 4u},
        {"补全缺失的 voice_style: warm", 4u},
        {"补全缺失的 lang: ja", 4u}}},
  };
  for (const Case& c : cases) {
    const Healed h = healed("---\nslide: 4\n" + c.front + "---\n");
    EXPECT_EQ(h.text, "---\nslide: 4\n" + c.written_rest + "---\n") << c.front;
    // Not everything dropped is noted: a null voice_id, a notes_ref that is no boolean, and
    // unknown keys that are not plain strings (1 and [a]) vanish silently. Unknown string keys get
    // one note each, in source order.
    EXPECT_EQ(h.repairs, c.repairs) << c.front;
  }
}

TEST(Heal, UnreadableFrontMatterIsFilledIn) {
  for (const char* front : {"title: [unclosed\nlang: en\n", "title: A\ntitle: B\n", "just text\n"}) {
    const Healed h = healed(std::string("---\n") + front + "---\nbody\n", 3);
    // Broken YAML, a repeated key and plain text are treated alike: no field is rescued from them.
    // That is why neither "lang: en" nor "title: A" shows up in the result, while the body is
    // kept.
    EXPECT_EQ(h.text, written(3, "Slide 3") + "body\n") << front;
    EXPECT_EQ(h.repairs, (Repairs{{"缺少 slide，按顺序补为 3", 3u},
                                  {"补全缺失的 title: Slide 3", 3u},
                                  {"补全缺失的 voice_style: warm", 3u},
                                  {"补全缺失的 lang: ja", 3u}}))
        << front;
  }
}

TEST(Heal, BodyMarkdown) {
  struct Case {
    std::string line;
    // An empty string is not the same as none: the line then stays as a blank line, as for a lone
    // image.
    std::optional<std::string> healed;  // none: removed
  };
  // A marker needs a blank after it, so "*not a list" and "10.5 percent" stay as they are.
  // Indentation is kept on plain text but goes together with a list marker. Links shrink to their
  // text, while bold, inline code and directives in brackets are left alone.
  const Case cases[] = {
      {"## Intro", "Intro"},
      {"- point one", "point one"},
      {"1. step", "step"},
      {"> quote", "quote"},
      {"    plain text", "    plain text"},
      {"  - item", "item"},
      {"```python", std::nullopt},
      {"  ``` ", std::nullopt},
      {"# note", "note"},
      {"see [the docs](x.html)", "see the docs"},
      {"![chart](c.png)", ""},
      {"keep **bold** `code` \\* [pause: 300] [x]", "keep **bold** `code` \\* [pause: 300] [x]"},
      {"#### ", ""},
      {"# ---", "\\---"},       // would otherwise become a fence line
      {"[---](x)", "\\---"},
      {"*not a list", "*not a list"},
      {"10.5 percent", "10.5 percent"},
  };
  for (const Case& c : cases) {
    // The lines around the case show that its neighbours are untouched and that a removed line
    // leaves no gap.
    const Healed h = healed(written(1, "A") + "first\n" + c.line + "\nlast\n");
    const std::string want_body = "first\n" + (c.healed ? *c.healed + "\n" : "") + "last\n";
    EXPECT_EQ(h.text, written(1, "A") + want_body) << c.line;
    // A note is expected exactly when the line was removed or altered.
    const bool changed = !c.healed || *c.healed != c.line;
    EXPECT_EQ(h.repairs, (changed ? Repairs{{kMarkdown, 1u}} : Repairs{})) << c.line;
  }
  // One note per section, after its front matter notes.
  const Healed h = healed("---\ntitle: A\nvoice_style: warm\nlang: ja\n---\n## a\n- b\n```\n# c\n```\n");
  // Only the code block marks are removed. The line between them stays and loses its heading mark
  // like any other body line.
  EXPECT_EQ(h.text, written(1, "A") + "a\nb\nc\n");
  EXPECT_EQ(h.repairs, (Repairs{{"缺少 slide，按顺序补为 1", 1u}, {kMarkdown, 1u}}));
}

TEST(Heal, StructureAndLineEnds) {
  EXPECT_EQ(heal("", kDefaults).text, "\n");
  EXPECT_TRUE(heal("", kDefaults).repairs.empty());

  const std::string body_only = "<!-- intro -->\n\n";
  EXPECT_EQ(healed(body_only).text, body_only);
  // A missing final line feed is added without a note.
  EXPECT_EQ(healed("<!-- x -->").text, "<!-- x -->\n");

  // Fences with blanks around them are fences here and are written exactly.
  const Healed spaced = healed("<!-- c -->\n --- \nslide: 2\ntitle: A\nvoice_style: warm\n"
                               "lang: ja\n---  \nbody\n\n\n");
  EXPECT_EQ(spaced.text, "<!-- c -->\n" + written(2, "A") + "body\n\n\n");
  // Rewriting the fences and quoting the values is not reported. The blank lines at the end of the
  // body are kept as well.
  EXPECT_TRUE(spaced.repairs.empty());
}

TEST(Heal, UnpairedFenceKeepsItsLines) {
  // The text from an unpaired fence on is kept, so the parse refuses it.
  const std::string tail = "  ---\nslide: 3\ntitle: lost?\nNarration that must not vanish\n";
  const Healed h = heal(written(1, "A") + "one\n" + tail, kDefaults);
  // The fence loses its leading blanks, and the lines after it are copied without being read as
  // front matter or filled in.
  EXPECT_EQ(h.text, written(1, "A") + "one\n---\nslide: 3\ntitle: lost?\n"
                                       "Narration that must not vanish\n");
  const story::ParsedStory p = story::parse(h.text);
  ASSERT_EQ(p.diagnostics.size(), 1u);
  EXPECT_EQ(p.diagnostics[0].message, "front matter 未闭合");
  EXPECT_EQ(p.diagnostics[0].line, 8u);

  const Healed single = heal("intro\n---\nsome text", kDefaults);
  // A single fence stays where it is and is not paired with the end of the text, so parsing must
  // still fail.
  EXPECT_EQ(single.text, "intro\n---\nsome text\n");
  EXPECT_TRUE(story::parse(single.text).has_errors());
}

}  // namespace
}  // namespace tvrl_binder::edit
