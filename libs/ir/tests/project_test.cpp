/*
 * Checks what a project reports about its slides and how it reacts to edits of its script,
 * motions, template and transitions. The project tests each build a fresh project from the
 * fixture, so they share no state; they change it through its edit methods and read the outcome
 * back through snapshot() and view(). Where an edit must be refused, the script is saved first and
 * compared afterwards, because a refusal may not leave a partial change. The last test stands
 * apart and only feeds paths to slide_pos().
 */
#include "tvrl_ir/project.hpp"

#include <gtest/gtest.h>
#include <algorithm>
#include <optional>

#include "tvrl_binder/story.hpp"

#include "fixture.hpp"

namespace tavrel::ir {
namespace {

using testing::section;
using tvrl_base::json::compact;
using tvrl_binder::model::ActionType;

// Searches by slide number instead of indexing, so it also works on a snapshot that holds a single
// slide. A miss records a failure and returns a static empty view, which keeps the reference valid
// and lets the test run on. The result otherwise points into the snapshot, so a temporary snapshot
// is good only until the end of the full expression.
const SlideView& view(const IrSnapshot& s, std::uint32_t slide) {
  for (const auto& v : s.slides) {
    if (v.slide == slide) return v;
  }
  static const SlideView none;
  ADD_FAILURE() << "no slide " << slide;
  return none;
}

// Copies the hash out before the temporary snapshot dies. The optional is dereferenced unchecked,
// so the slide must have a section; slide 3 of the fixture has none.
std::string hash_of(const Project& p, std::uint32_t slide) { return *view(p.snapshot(), slide).section_hash; }

TEST(ProjectSnapshot, SlidesFollowTheGeometry) {
  const Project p = testing::project();
  const IrSnapshot s = p.snapshot();
  // Three slides are listed although only two have a section in the script.
  ASSERT_EQ(s.slides.size(), 3u);
  EXPECT_EQ(s.storyboard_hash, sha256_hex(s.storyboard_yaml));
  EXPECT_EQ(s.storyboard_yaml, p.storyboard().to_yaml());
  EXPECT_EQ(s.project_id, "p1");
  EXPECT_EQ(s.project_name, "Review");
  EXPECT_FALSE(s.active_lang);
  EXPECT_EQ(s.languages_rev, 0u);

  const SlideView& one = s.slides[0];
  EXPECT_TRUE(one.has_section);
  EXPECT_EQ(one.title, "T1");
  EXPECT_EQ(one.line, 1u);
  EXPECT_EQ(one.body_line, 7u);
  EXPECT_FALSE(one.transition_explicit);
  EXPECT_EQ(one.spoken_text, "Welcome to the review.");

  const SlideView& two = s.slides[1];
  EXPECT_TRUE(two.transition_explicit);
  EXPECT_EQ(compact(to_json(two.transition)), R"({"effect":"fade_cross","duration_ms":700})");
  EXPECT_EQ(two.motion.source, MotionSource::Auto);
  EXPECT_TRUE(two.motion.can_focus);
  ASSERT_FALSE(two.actions.empty());
  EXPECT_EQ(two.motion.effective, two.actions[0].type);
  EXPECT_EQ(two.yaml, p.storyboard().slides[1].to_yaml());
  ASSERT_EQ(two.elements.size(), 2u);
  EXPECT_EQ(two.elements[0].aliases, std::vector<std::string>{"head"});
  EXPECT_EQ(two.elements[1].aliases, (std::vector<std::string>{"graph", "money"}));

  // Slide 3 has no section: empty texts, nulls, elements still listed.
  const std::string three = compact(to_json(s.slides[2]));
  // The whole text is compared, so key order counts, as does the difference between null and an
  // empty string or list.
  EXPECT_EQ(three,
            R"({"slide":3,"has_section":false,"title":"","voice_style":null,"lang":null,"line":null,)"
            R"("body_line":null,"body":"","section_hash":null,"spoken_text":"","actions":[],"yaml":"",)"
            R"("motion":{"effective":null,"highlight":null,"source":"auto","can_focus":false,"override":null},)"
            R"("transition":{"effect":"none","duration_ms":0},"transition_explicit":false,)"
            R"("elements":[{"id":"shape_1","kind":"shape","bbox":[0.1,0.2,0.3,0.4],"text":"Outlook","aliases":[]},)"
            R"({"id":"pic_1","kind":"pic","bbox":null,"text":"","aliases":[]}],"diagnostics":[],)"
            R"("needs_translation":false})");
}

TEST(ProjectSnapshot, OneSlideOrNone) {
  const Project p = testing::project();
  const IrSnapshot two = p.snapshot(2);
  ASSERT_EQ(two.slides.size(), 1u);
  EXPECT_EQ(two.slides[0].slide, 2u);
  // An unknown slide gives an empty list, not an error, and the project-wide texts are still
  // filled in whole.
  const IrSnapshot none = p.snapshot(9);
  EXPECT_TRUE(none.slides.empty());
  EXPECT_EQ(none.storyboard_yaml, two.storyboard_yaml);
  EXPECT_EQ(none.story_md, p.story_md());
}

// The third argument of update_story is the section hash the caller last saw; std::nullopt skips
// that comparison. Each refusal is followed by a check that the script kept its text.
TEST(ProjectUpdateStory, ConflictsAndErrorsLeaveTheScript) {
  Project p = testing::project();
  const std::string original = p.story_md();
  const std::string h1 = hash_of(p, 1);

  auto stale = p.update_story(1, "Hello.", std::string(64, 'f'));
  ASSERT_FALSE(stale.ok());
  EXPECT_EQ(stale.error().code, "E702");
  EXPECT_EQ(stale.error().message_key, "error.ir.conflict");
  EXPECT_EQ(stale.error().detail, "slide=1 current_hash=" + h1);
  EXPECT_TRUE(stale.error().diagnostics.empty());
  EXPECT_EQ(p.story_md(), original);

  std::string upper = h1;
  // The cast to unsigned char is needed because std::toupper is undefined for negative values
  // other than EOF, and plain char may be signed.
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  EXPECT_FALSE(p.update_story(1, "Hello.", upper).ok()) << "hash compare is exact";

  auto first = p.update_story(1, "Hello.", h1);
  ASSERT_TRUE(first.ok()) << first.error().text();
  EXPECT_EQ(first->new_hash, hash_of(p, 1));
  // The first edit changed the section, so h1 is now out of date. The conflict detail carries the
  // same hash that the first edit returned as new_hash, which is the one a further edit would have
  // to pass.
  auto again = p.update_story(1, "Hello again.", h1);
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.error().detail, "slide=1 current_hash=" + first->new_hash);

  const std::string before = p.story_md();
  auto missing = p.update_story(7, "x", std::nullopt);
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error(), error::AppError::make("E402", "error.ir.slide_not_found", "slide=7"));

  auto invalid = p.update_story(2, "[nosuch] hi", std::nullopt);
  ASSERT_FALSE(invalid.ok());
  EXPECT_EQ(invalid.error().code, "E401");
  EXPECT_EQ(invalid.error().message_key, "error.ir.story_invalid");
  EXPECT_EQ(invalid.error().detail, "未知指令 [nosuch]");
  ASSERT_EQ(invalid.error().diagnostics.size(), 1u);
  const Problem& d = invalid.error().diagnostics[0];
  EXPECT_EQ(d.code, "STORY003");
  EXPECT_EQ(d.source, ProblemSource::Story);
  EXPECT_EQ(d.slide, 2u);
  // The problem is reported at its line in the whole script, not within the new body: the bad
  // directive stands on the first body line, so the two numbers agree.
  EXPECT_EQ(d.line, view(p.snapshot(), 2).body_line);
  EXPECT_EQ(p.story_md(), before);
}

// Slide 2 holds an overlong pause from the start, yet editing slide 1 reports no warning, since
// the list covers just the slide being edited. Editing slide 2 then brings up its own STORY004.
TEST(ProjectUpdateStory, WarningsAreTheEditedSlidesOnly) {
  Project p = testing::project(section(1, "Hi there.") + section(2, "Wait [pause: 9000] now."));
  auto on_one = p.update_story(1, "Hello there.", std::nullopt);
  ASSERT_TRUE(on_one.ok());
  EXPECT_TRUE(on_one->warnings.empty());
  auto on_two = p.update_story(2, "Wait [pause: 9000] longer.", std::nullopt);
  ASSERT_TRUE(on_two.ok());
  ASSERT_EQ(on_two->warnings.size(), 1u);
  EXPECT_EQ(on_two->warnings[0].code, "STORY004");
  EXPECT_EQ(on_two->warnings[0].slide, 2u);
  EXPECT_EQ(on_two->ir.story_md, p.story_md());
  EXPECT_EQ(on_two->ir.slides.size(), 3u);
}

TEST(ProjectUpdateStory, ASlideLongerThanItsAudioCanBeIsWarnedOnThatSlide) {
  // Each pause adds 5000 ms, so 120 of them make exactly 600000 ms, which is still allowed, and
  // 121 make 605000 ms, which is not. 1800 of them make 9000000 ms, or two and a half hours.
  auto pauses = [](int n) {
    std::string body;
    for (int i = 0; i < n; ++i) body += "[pause: 5000] ";
    return body;
  };
  struct Case {
    const char* name;
    std::string body;
    std::optional<std::string> ms;  // the estimate the warning names ("": any); none: no warning
  };
  const Case cases[] = {
      {"pauses exactly at the cap", pauses(120), std::nullopt},
      {"one pause over", pauses(121), "605000"},
      {"a word beside pauses at the cap", pauses(120) + "Hello.", ""},
      {"two and a half hours of pauses", pauses(1800), "9000000"},
      {"an ordinary slide", "Hello there.", std::nullopt},
  };
  Project p = testing::project(section(1, "Hi there.") + section(2, "Short."));
  // One project goes through all the cases in order, each replacing the body of slide 2. The last,
  // ordinary body therefore also shows that the warning of the case before it goes away.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto edited = p.update_story(2, c.body, std::nullopt);
    ASSERT_TRUE(edited.ok());
    std::vector<Problem> over;
    for (const Problem& w : edited->warnings) {
      if (w.code == "E403") over.push_back(w);
    }
    // The snapshot needs a name here because `two` refers into it and is used further down.
    const IrSnapshot snap = p.snapshot();
    const SlideView& two = view(snap, 2);
    const auto in_view = std::count_if(two.diagnostics.begin(), two.diagnostics.end(),
                                       [](const Problem& d) { return d.code == "E403"; });
    EXPECT_TRUE(view(snap, 1).diagnostics.empty());
    if (!c.ms) {
      EXPECT_TRUE(over.empty());
      EXPECT_EQ(in_view, 0);
      continue;
    }
    ASSERT_EQ(over.size(), 1u);
    const Problem& w = over[0];
    EXPECT_EQ(w.severity, tvrl_binder::story::Severity::Warning);
    EXPECT_EQ(w.source, ProblemSource::Story);
    EXPECT_EQ(w.slide, 2u);
    EXPECT_EQ(w.line, two.body_line.value_or(0));
    EXPECT_NE(w.message.find("600000 ms"), std::string::npos) << w.message;
    // The leading space stops the number from matching the tail of a longer one, such as 605000
    // inside 1605000. With an empty estimate only the space is searched for, so any number passes.
    EXPECT_NE(w.message.find(" " + *c.ms), std::string::npos) << w.message;
    EXPECT_EQ(in_view, 1);
    // The source check says so too.
    const ValidateResult checked = p.validate(2, std::nullopt, std::nullopt);
    EXPECT_EQ(std::count(checked.warnings.begin(), checked.warnings.end(), w), 1);
  }
}

TEST(ProjectOverrides, MotionSourceTemplateAndFork) {
  Project p = testing::project();
  p.set_shared_motion(2, MotionOverride{MotionKind::CameraOverview, std::nullopt});
  EXPECT_EQ(view(p.snapshot(), 2).motion.source, MotionSource::Motion);
  EXPECT_EQ(view(p.snapshot(), 2).motion.effective, ActionType::CameraOverview);
  EXPECT_TRUE(view(p.snapshot(), 2).motion.can_focus) << "from the compiled plan";

  // A plan override can only come through a storyboard text edit; fork and
  // template switching are checked on motions here and on plans in the
  // storyboard-edit tests.
  const Project forked = p.fork(testing::script("ja"));
  // A fork takes the motion overrides and the project id along, but not the plan overrides.
  EXPECT_EQ(forked.motions(), p.motions());
  EXPECT_TRUE(forked.plans().empty());
  EXPECT_EQ(forked.project_id(), "p1");

  const std::string yaml = p.storyboard().to_yaml();
  p.set_template("data_focus_v1");
  EXPECT_EQ(p.storyboard().to_yaml(), yaml);
  p.set_template("education_warm_v1");
  EXPECT_EQ(p.storyboard().slides[0].template_, "education_warm_v1");
  EXPECT_EQ(p.motions().size(), 1u);

  // Passing std::nullopt removes the entry itself, so the map ends up empty and the slide falls
  // back to its automatic motion.
  p.set_shared_motion(2, std::nullopt);
  EXPECT_TRUE(p.motions().empty());
  EXPECT_EQ(view(p.snapshot(), 2).motion.source, MotionSource::Auto);
}

TEST(ProjectEdits, TransitionSkipsMissingAndUnchangedSlides) {
  Project p = testing::project();
  const std::string h2 = hash_of(p, 2);
  // Slide 3 has no section and slide 9 does not exist; both are passed over and the call still
  // succeeds. Slide 2 already has this transition, so its hash must not move.
  ASSERT_TRUE(p.set_transition({2, 3, 9}, std::string_view("fade_cross 700ms")).ok());
  EXPECT_EQ(hash_of(p, 2), h2) << "the body was already this";
  // Slide 1 gets the directive put in front of its body, while slide 2 has its old one replaced
  // and keeps the focus directive behind it. No duration is written, and the parsed transition
  // reports 700 ms.
  ASSERT_TRUE(p.set_transition({2, 1}, std::string_view("push left")).ok());
  EXPECT_EQ(view(p.snapshot(), 1).body, "[transition: push left] Welcome to the review.");
  EXPECT_EQ(view(p.snapshot(), 2).body, "[transition: push left] [focus: chart_1] Revenue grew this quarter.");
  EXPECT_EQ(compact(to_json(view(p.snapshot(), 2).transition)), R"({"effect":"push","param":"left","duration_ms":700})");
  ASSERT_TRUE(p.set_transition({2}, std::nullopt).ok());
  EXPECT_FALSE(view(p.snapshot(), 2).transition_explicit);
}

TEST(ProjectEdits, TitleAndBody) {
  Project p = testing::project();
  // A title of nothing but blanks, here including the ideographic space U+3000, keeps the old
  // title while the body is still replaced. Below, "  Hello " is stored trimmed, and the voice
  // style outlives both edits.
  ASSERT_TRUE(p.set_title_and_body(1, " \t\u3000", "New body.").ok());
  EXPECT_EQ(view(p.snapshot(), 1).title, "T1");
  EXPECT_EQ(view(p.snapshot(), 1).body, "New body.");
  ASSERT_TRUE(p.set_title_and_body(1, "  Hello ", "Other body.").ok());
  EXPECT_EQ(view(p.snapshot(), 1).title, "Hello");
  EXPECT_EQ(view(p.snapshot(), 1).body, "Other body.");
  EXPECT_EQ(view(p.snapshot(), 1).voice_style, tvrl_binder::story::VoiceStyle::Warm);

  const std::string before = p.story_md();
  auto missing = p.set_title_and_body(5, "T", "B");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().message_key, "error.ir.slide_not_found");
  EXPECT_EQ(p.story_md(), before);
}

// The number after "/slides/" is read with leading zeros or a single plus sign allowed, and must
// end at a slash or at the end of the path. 18446744073709551615 is the largest 64-bit value; one
// more gives no position instead of wrapping round to 0.
TEST(SlidePos, Table) {
  struct Case {
    const char* path;
    std::optional<std::size_t> pos;
  } cases[] = {
      {"/slides/3/actions/0", 3},
      {"/slides/+2", 2},
      {"/slides/007", 7},
      {"/slides/0", 0},
      {"/slides/18446744073709551615", 18446744073709551615u},
      {"/slides/", std::nullopt},
      {"/slides/-1", std::nullopt},
      {"/slides/+", std::nullopt},
      {"/slides/++1", std::nullopt},
      {"/slides/x/y", std::nullopt},
      {"/slides/1x", std::nullopt},
      {"/project/name", std::nullopt},
      {"slides/1", std::nullopt},
      {"/slides/18446744073709551616", std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(slide_pos(c.path), c.pos);
  }
}

}  // namespace
}  // namespace tavrel::ir
