/*
 * Checks how pasted script text enters a project, either merged section by section or replacing
 * the whole script. Lower-level tests cover cutting a text into a preamble and chunks per slide,
 * and finding which slides differ between two texts. The tests above them run paste_story on a
 * project and compare the result with the stored script: an applied paste reports its changed
 * slides, and a refused one reports errors and leaves the script as it was. The last ones cover
 * the workspace wrapper, the reader of the paste mode and the size limit.
 */
#include "tvrl_ir/paste.hpp"

#include <gtest/gtest.h>

#include "fixture.hpp"
#include "tvrl_ir/args.hpp"
#include "tvrl_ir/workspace.hpp"

namespace tavrel::ir {
namespace {

using testing::section;
using tvrl_base::json::compact;

// Four slides, so sections 1 to 4 compile.
Project four(const std::string& story) {
  // Slides 4 and 5 join the fixture's geometry because the merge test pastes a section 5, and a
  // section for a slide outside the deck is refused.
  auto g = testing::geometry();
  g.push_back({4, {testing::element("shape_1", "shape", "End")}});
  g.push_back({5, {testing::element("shape_1", "shape", "Thanks")}});
  return Project("p1", "Review", story, g, {}, "data_focus_v1");
}

// Reads the numbers back through the parser in the order of the sections, so it shows where a
// merge placed them.
std::vector<std::uint32_t> slides_of(const std::string& text) {
  std::vector<std::uint32_t> out;
  for (const auto& s : tvrl_binder::story::parse(text).sections) out.push_back(s.front.slide);
  return out;
}

// Text before the first section becomes the preamble, and each chunk runs from its section's
// opening fence to the next section that the parser accepts. Without any section the whole text is
// preamble.
TEST(Chunks, Table) {
  struct Case {
    const char* name;
    std::string text;
    std::string preamble;
    std::vector<std::pair<std::uint32_t, std::string>> chunks;
  } cases[] = {
      {"no section", "just words\n", "just words\n", {}},
      {"empty", "", "", {}},
      {"comment preamble", "<!-- c -->\n\n" + section(1, "A.") + section(2, "B."), "<!-- c -->\n\n",
       {{1, section(1, "A.")}, {2, section(2, "B.")}}},
      {"last without line feed", section(1, "A.") + "---\nslide: 2\ntitle: T\nvoice_style: warm\nlang: zh\n---\nB.", "",
       {{1, section(1, "A.")}, {2, "---\nslide: 2\ntitle: T\nvoice_style: warm\nlang: zh\n---\nB."}}},
      // A section the parser drops (slide 0) travels inside the chunk before it.
      {"dropped section", section(1, "A.") + section(0, "Lost?"), "", {{1, section(1, "A.") + section(0, "Lost?")}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Chunks got = chunks(c.text);
    EXPECT_EQ(got.preamble, c.preamble);
    EXPECT_EQ(got.chunks, c.chunks);
    // Preamble and chunks joined in order must give back the input byte for byte, so text that the
    // parser drops is still held by some chunk.
    std::string joined = got.preamble;
    for (const auto& [n, x] : got.chunks) joined += x;
    EXPECT_EQ(joined, c.text) << "chunks cover the text";
  }
}

// A slide counts as changed when its section differs or exists on one side only. Text outside the
// sections does not count: a comment removed from the preamble gives an empty list.
TEST(ChangedSlides, Table) {
  struct Case {
    const char* name;
    std::string before;
    std::string after;
    std::vector<std::uint32_t> changed;
  } cases[] = {
      {"same", section(1, "A."), section(1, "A."), {}},
      {"changed hash", section(1, "A.") + section(2, "B."), section(1, "A.") + section(2, "C."), {2}},
      {"missing on the new side", section(1, "A.") + section(3, "B."), section(1, "A."), {3}},
      {"missing on the old side", section(4, "A."), section(2, "B.") + section(4, "A."), {2}},
      {"preamble only differs", "<!-- x -->\n" + section(1, "A."), section(1, "A."), {}},
      // The parser drops a repeated slide number, so the first section counts.
      {"repeated number", section(1, "A."), section(1, "A.") + section(1, "Z."), {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(changed_slides(c.before, c.after), c.changed);
  }
}

// Text without a fence, pasted with a slide number, replaces that section's body and keeps its
// front matter, hence the title T2. Pasting it again still counts as applied, but with no changed
// slides.
TEST(Paste, BareParagraphForAnExistingSection) {
  Project p = testing::project();
  const PasteResult r = p.paste_story("A brand new paragraph.", false, 2);
  ASSERT_TRUE(r.applied) << compact(to_json(r.errors));
  EXPECT_EQ(r.changed_slides, std::vector<std::uint32_t>{2});
  EXPECT_EQ(r.ir.slides[1].body, "A brand new paragraph.");
  EXPECT_EQ(r.ir.slides[1].title, "T2");
  const PasteResult again = p.paste_story("A brand new paragraph.", false, 2);
  EXPECT_TRUE(again.applied);
  EXPECT_TRUE(again.changed_slides.empty());
}

TEST(Paste, BareParagraphForASlideWithoutSectionIsThePreambleProblem) {
  Project p = testing::project();
  const std::string before = p.story_md();
  const PasteResult r = p.paste_story("No fence here.", false, 3);
  EXPECT_FALSE(r.applied);
  EXPECT_EQ(compact(to_json(r.errors)),
            R"([{"source":"story","code":"STORY001","severity":"error","line":1,)"
            R"("message":"第一节之前不允许有内容（注释除外）"}])");
  EXPECT_EQ(p.story_md(), before);
}

TEST(Paste, MergeOrderAndUnchangedCopies) {
  std::string last4 = section(4, "D.");
  // Cutting the end of section 4 tests the join: without an added line feed, the fence of section
  // 5 would run on from "D." and not open a section.
  last4.resize(last4.size() - 2);  // no final line feed
  Project p = four(section(1, "A.") + section(3, "C.") + last4);
  // A section equal to the stored one is accepted, but it is not listed as changed.
  const PasteResult copy = p.paste_story(section(3, "C."), false, std::nullopt);
  EXPECT_TRUE(copy.applied);
  EXPECT_TRUE(copy.changed_slides.empty());

  // Section 2 has to land between 1 and 3 although the script had no place for it, and section 5
  // goes after the last one.
  const PasteResult r = p.paste_story(section(2, "B.") + section(5, "E."), false, std::nullopt);
  ASSERT_TRUE(r.applied) << compact(to_json(r.errors));
  EXPECT_EQ(slides_of(p.story_md()), (std::vector<std::uint32_t>{1, 2, 3, 4, 5}));
  EXPECT_EQ(r.changed_slides, (std::vector<std::uint32_t>{2, 5}));
  EXPECT_NE(p.story_md().find("D.\n---\nslide: 5"), std::string::npos) << p.story_md();
}

TEST(Paste, ReplaceTakesACleanTextAsItStands) {
  Project p = testing::project();
  const std::string text = section(2, "Only two.");
  std::string crlf;
  // Turns each line feed into CR LF. The stored script must come out with plain line feeds, and
  // this conversion is not listed among the repairs.
  for (char c : text) crlf += c == '\n' ? std::string("\r\n") : std::string(1, c);
  const PasteResult r = p.paste_story(crlf, true, std::nullopt);
  ASSERT_TRUE(r.applied);
  EXPECT_TRUE(r.repairs.empty());
  EXPECT_EQ(p.story_md(), text);
  // Slide 1 is listed because the replacement removed its section; slide 2 is listed because its
  // text differs.
  EXPECT_EQ(r.changed_slides, (std::vector<std::uint32_t>{1, 2}));

  const PasteResult emptied = p.paste_story("", true, std::nullopt);
  EXPECT_TRUE(emptied.applied) << "an emptied script is the user's explicit edit";
  EXPECT_EQ(p.story_md(), "");
}

// A merge needs at least one section, so empty or comment-only text is refused, although replace
// mode accepts an empty text. A section for slide 7, outside the deck, is refused in both modes
// with STORY002.
TEST(Paste, Refusals) {
  struct Case {
    const char* name;
    std::string text;
    bool replace;
    std::string errors;  // exact JSON, or "" to check only that it was refused
  } cases[] = {
      {"empty merge", "", false,
       R"([{"source":"story","code":"STORY001","severity":"error","line":1,"message":"粘贴内容中没有任何页节"}])"},
      {"comment only", "<!-- nothing -->\n", false,
       R"([{"source":"story","code":"STORY001","severity":"error","line":1,"message":"粘贴内容中没有任何页节"}])"},
      {"slide beyond the deck", section(7, "Too far."), false, ""},
      {"slide beyond the deck, replace", section(7, "Too far."), true, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Project p = testing::project();
    const std::string before = p.story_md();
    const PasteResult r = p.paste_story(c.text, c.replace, std::nullopt);
    EXPECT_FALSE(r.applied);
    EXPECT_TRUE(r.changed_slides.empty());
    ASSERT_FALSE(r.errors.empty());
    if (!c.errors.empty()) {
      EXPECT_EQ(compact(to_json(r.errors)), c.errors);
    } else {
      EXPECT_EQ(r.errors[0].code, "STORY002");
    }
    EXPECT_EQ(p.story_md(), before);
    // The snapshot returned with a refusal shows the script that was kept, not the rejected text.
    EXPECT_EQ(r.ir.story_md, before);
  }
}

TEST(Paste, ARefusedReplaceNamesTheLinesOfTheTextAsGiven) {
  // Healing drops the unknown field's line (and the parse error comes from the healed text);
  // the problems name the lines of the text the person sees.
  struct Case {
    const char* name;
    std::string text;
    std::size_t line;  // of the unknown directive in `text`
  } cases[] = {
      {"an unknown field above the error",
       "---\nslide: 1\nspeaker: Ann\ntitle: T1\nvoice_style: warm\nlang: zh\n---\nA.\n\n" +
           section(2, "B. [zoomy]"),
       16},
      {"two unknown fields and a blank line", "---\nslide: 1\nmood: calm\n\nspeaker: Ann\ntitle: T1\n---\nA. [zoomy]\n", 8},
      {"nothing dropped", section(1, "A.") + section(2, "B. [zoomy]"), 15},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Project p = testing::project();
    const PasteResult r = p.paste_story(c.text, true, std::nullopt);
    EXPECT_FALSE(r.applied);
    ASSERT_FALSE(r.errors.empty());
    EXPECT_EQ(r.errors[0].code, "STORY003");
    EXPECT_EQ(r.errors[0].line, c.line) << compact(to_json(r.errors));
  }
}

TEST(Paste, MergeIntoABrokenScriptLosesNothing) {
  // Slide 2's front matter does not read: its narration rides inside chunk 1.
  const std::string broken =
      section(1, "A.") + "---\nslide: 2\ntitle: [unclosed\n---\nPrecious narration.\n\n";
  Project p = testing::project(broken);
  // Confirms the premise: if this text parsed without errors, the refusal below would prove
  // nothing about broken scripts.
  ASSERT_TRUE(tvrl_binder::story::parse(broken).has_errors());
  // Swapping chunk 1 for the new section would also delete the narration of slide 2 that sits
  // inside it, so the merge has to be refused as a whole.
  const PasteResult r = p.paste_story(section(1, "New A."), false, std::nullopt);
  EXPECT_FALSE(r.applied);
  EXPECT_FALSE(r.errors.empty());
  for (const auto& e : r.errors) EXPECT_EQ(e.source, ProblemSource::Story);
  EXPECT_TRUE(r.warnings.empty());
  EXPECT_EQ(p.story_md(), broken);
  EXPECT_NE(p.story_md().find("Precious narration."), std::string::npos);

  // Replace mode takes the whole text as written.
  EXPECT_TRUE(p.paste_story(section(1, "New A."), true, std::nullopt).applied);
}

// Both outcomes carry the workspace's language fields in their snapshot. The revision stays at 1
// after the refusal and goes to 2 after the applied paste.
TEST(Paste, WorkspaceDecoratesEitherWay) {
  workspace::Workspace ws(testing::project(), tvrl_binder::story::Lang::Zh);
  const PasteResult refused = ws.paste_story("", false, std::nullopt);
  EXPECT_FALSE(refused.applied);
  EXPECT_EQ(refused.ir.languages_rev, 1u);
  const PasteResult ok = ws.paste_story("Hi.", false, 1);
  EXPECT_TRUE(ok.applied);
  EXPECT_EQ(ok.ir.active_lang, tvrl_binder::story::Lang::Zh);
  EXPECT_EQ(ok.ir.languages_rev, 2u);
}

// A missing mode and an explicit null both mean merge. Names are case-sensitive, so "Replace" is
// an error and not a replace, and so is a value that is not a string.
TEST(Paste, ModeReader) {
  struct Case {
    const char* text;
    std::optional<PasteMode> mode;
  } cases[] = {
      {R"({})", PasteMode::Merge},
      {R"({"mode":null})", PasteMode::Merge},
      {R"({"mode":"merge"})", PasteMode::Merge},
      {R"({"mode":"replace"})", PasteMode::Replace},
      {R"({"mode":"Replace"})", std::nullopt},
      {R"({"mode":1})", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto doc = tvrl_base::json::parse(c.text);
    ASSERT_TRUE(doc.ok());
    auto m = read_paste_mode(*doc, "/mode");
    // Folds an error into std::nullopt so that good and bad rows share one comparison.
    EXPECT_EQ(m.ok() ? std::optional<PasteMode>(*m) : std::nullopt, c.mode);
  }
}

}  // namespace
}  // namespace tavrel::ir

namespace tavrel::ir {
namespace {

// STORY001 is also used for other problems, such as a paste without sections, so the start of the
// message is needed to tell them apart. Requiring exactly one problem shows that no parse errors
// were added.
bool size_problem(const std::vector<Problem>& problems) {
  return problems.size() == 1 && problems[0].code == "STORY001" && problems[0].message.starts_with("脚本过大");
}

// A script above the size limit is refused by every way in, before it is
// parsed, and the document keeps what it had.
TEST(StorySize, ScriptsAboveTheLimitAreRefusedAndChangeNothing) {
  Project p = testing::project();
  const std::string before = p.story_md();
  // One byte over the limit, the smallest size that must be refused. The pasted sections below are
  // larger still, as front matter is added around it.
  const std::string huge(tvrl_binder::story::kMaxScriptBytes + 1, 'a');

  // An edit reports the problem as a failed result with code E401, while a paste returns a normal
  // result with applied set to false.
  auto edited = p.update_story(2, huge, std::nullopt);
  ASSERT_FALSE(edited.ok());
  EXPECT_EQ(edited.error().code, "E401");
  EXPECT_TRUE(size_problem(edited.error().diagnostics)) << edited.error().detail;
  EXPECT_EQ(p.story_md(), before);

  for (const bool replace : {true, false}) {
    SCOPED_TRACE(replace ? "replace" : "merge");
    const PasteResult pasted = p.paste_story(testing::section(2, huge), replace, std::nullopt);
    EXPECT_FALSE(pasted.applied);
    EXPECT_TRUE(size_problem(pasted.errors)) << compact(to_json(pasted.errors));
    EXPECT_EQ(p.story_md(), before);
  }

  // Opened from disk: nothing compiles, and the one diagnostic says why.
  const Project opened = testing::project(testing::section(2, huge));
  const IrSnapshot snap = opened.snapshot();
  EXPECT_TRUE(size_problem(snap.diagnostics)) << compact(to_json(snap.diagnostics));
  // The oversized script is kept at full length, so opening it does not truncate what was stored.
  EXPECT_EQ(opened.story_md().size(), testing::section(2, huge).size());
}

}  // namespace
}  // namespace tavrel::ir
