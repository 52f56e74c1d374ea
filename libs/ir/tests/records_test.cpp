/*
 * Pins the exact JSON text of the records that carry snapshots, problems, notices, repairs,
 * languages and jobs. The records are filled in by hand, without a project, then written through
 * to_json() and compact() or, for whole answers, through response(). Since complete strings are
 * compared in nearly every check, a renamed key, a changed key order or a null in place of a
 * left-out key fails here. The remaining tests cover the two conversions into these records: from
 * a translation job and from a binder diagnostic.
 */
#include "tvrl_ir/records.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <string>

namespace tavrel::ir {
namespace {

using tvrl_base::json::compact;
using tvrl_binder::model::ActionType;
using tvrl_binder::model::HighlightStyle;
using tvrl_binder::model::SlideTransition;
using tvrl_binder::model::TransitionEffect;
using tvrl_binder::model::TransitionParam;
using tvrl_binder::story::Severity;

// Absent values are written in two ways, and a reader of the JSON has to know which applies. The
// slide of a problem or notice, the param of a transition and the highlight of a motion override
// are left out, while the box of an element, the job of a language and the eta_s of a job are
// written as null.
TEST(RecordJson, SmallRecordsWriteExactly) {
  const Problem no_slide{ProblemSource::Story, "STORY003", Severity::Error, 4, std::nullopt, "m"};
  Problem with_slide = no_slide;
  with_slide.slide = 2;
  const Problem storyboard{ProblemSource::Storyboard, "E401", Severity::Warning, 1, 9, "w"};

  // The JSON is built while the table is initialised, before the loop names a case, so an
  // exception from a writer would appear without a case name. A repair leaves out its empty path,
  // but a notice keeps its empty detail as "". Box numbers are floating point, so 1 is written as
  // 1.0, and a NaN becomes null because JSON has no form for it.
  struct Case {
    const char* name;
    Json json;
    const char* expected;
  } cases[] = {
      {"problem without slide", to_json(no_slide),
       R"({"source":"story","code":"STORY003","severity":"error","line":4,"message":"m"})"},
      {"problem with slide", to_json(with_slide),
       R"({"source":"story","code":"STORY003","severity":"error","line":4,"slide":2,"message":"m"})"},
      {"storyboard warning", to_json(storyboard),
       R"({"source":"storyboard","code":"E401","severity":"warning","line":1,"slide":9,"message":"w"})"},
      {"notice with slide", to_json(Notice{3, "notice.motion_no_target", ""}),
       R"({"slide":3,"message_key":"notice.motion_no_target","detail":""})"},
      {"notice without slide", to_json(Notice{std::nullopt, "notice.project_fields_ignored", "/project"}),
       R"({"message_key":"notice.project_fields_ignored","detail":"/project"})"},
      {"heal repair", to_json(RepairView{2, "", std::nullopt, "m"}), R"({"slide":2,"message":"m"})"},
      {"storyboard repair", to_json(RepairView{std::nullopt, "/slides/0/actions/1", 7, "m"}),
       R"({"path":"/slides/0/actions/1","line":7,"message":"m"})"},
      {"transition without param",
       to_json(SlideTransition{TransitionEffect::FadeCross, std::nullopt, 700}),
       R"({"effect":"fade_cross","duration_ms":700})"},
      {"transition with param",
       to_json(SlideTransition{TransitionEffect::Push, TransitionParam::Left, 800}),
       R"({"effect":"push","param":"left","duration_ms":800})"},
      {"motion override without highlight", to_json(MotionOverride{MotionKind::CalloutArrow, std::nullopt}),
       R"({"kind":"callout_arrow"})"},
      {"motion override with highlight",
       to_json(MotionOverride{MotionKind::ZoomAndHighlight, HighlightStyle::GlowAmber}),
       R"({"kind":"zoom_and_highlight","highlight":"glow_amber"})"},
      {"element without box", to_json(ElementView{"pic_1", "pic", std::nullopt, "", {}}),
       R"({"id":"pic_1","kind":"pic","bbox":null,"text":"","aliases":[]})"},
      {"element with box and aliases",
       to_json(ElementView{"chart_1", "chart", tvrl_binder::model::Box{0.1, 0.25, 0.5, 1}, "营收",
                           {"rev", "图"}}),
       R"({"id":"chart_1","kind":"chart","bbox":[0.1,0.25,0.5,1.0],"text":"营收","aliases":["rev","图"]})"},
      {"element with a non-finite box",
       to_json(ElementView{"x", "shape", tvrl_binder::model::Box{std::nan(""), 0, 0, 0}, "", {}}),
       R"({"id":"x","kind":"shape","bbox":[null,0.0,0.0,0.0],"text":"","aliases":[]})"},
      {"language without job", to_json(LanguageInfo{Lang::Zh, true, 3, 0, std::nullopt}),
       R"({"lang":"zh","primary":true,"slides":3,"untranslated":0,"job":null})"},
      {"queued job", translate::to_json(translate::JobView{translate::JobState::Queued, 0, 3, {}, std::nullopt}),
       R"({"state":"queued","done":0,"total":3,"failed":[],"eta_s":null})"},
      {"running job",
       to_json(LanguageInfo{Lang::Ja, false, 4, 2,
                            translate::JobView{translate::JobState::Running, 1, 3, {2, 5}, 40}}),
       R"({"lang":"ja","primary":false,"slides":4,"untranslated":2,)"
       R"("job":{"state":"running","done":1,"total":3,"failed":[2,5],"eta_s":40}})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(compact(c.json), c.expected);
  }
}

// The view takes over state, counts, failed slides and remaining time. The id is set to 99 to show
// that it plays no part in the comparison.
TEST(RecordJson, JobViewCopiesTheJob) {
  translate::Job job;
  job.state = translate::JobState::Loading;
  job.done = 1;
  job.total = 2;
  job.failed = {4};
  job.eta_s = 7;
  job.id = 99;
  EXPECT_EQ(translate::JobView::of(job),
            (translate::JobView{translate::JobState::Loading, 1, 2, {4}, 7}));
  // A new job already owns its cancel flag, so it can be read without setting it up first, and it
  // starts as false.
  EXPECT_FALSE(job.cancel->load());
}

// Only the slide number is set, so this fixes the defaults of the record. Voice style, language,
// lines and hash are null without a section, whereas the texts are empty strings and the lists are
// empty. Motion and transition are still written as full objects.
TEST(RecordJson, SlideViewWithoutSection) {
  SlideView v;
  v.slide = 4;
  EXPECT_EQ(compact(to_json(v)),
            R"({"slide":4,"has_section":false,"title":"","voice_style":null,"lang":null,"line":null,)"
            R"("body_line":null,"body":"","section_hash":null,"spoken_text":"","actions":[],"yaml":"",)"
            R"("motion":{"effective":null,"highlight":null,"source":"auto","can_focus":false,"override":null},)"
            R"("transition":{"effect":"none","duration_ms":0},"transition_explicit":false,"elements":[],)"
            R"("diagnostics":[],"needs_translation":false})");
}

// The action is written in the binder's form, with unset fields left out: the highlight has no
// second value here and shows just its style. The motion object differs, for it writes a missing
// highlight as null, while the override nested in it drops the key.
TEST(RecordJson, SlideViewWithSectionUsesTheBinderActionForm) {
  tvrl_binder::model::Action zoom;
  zoom.type = ActionType::ZoomAndHighlight;
  zoom.trigger_word = "营收";
  zoom.duration_ms = 1500;
  zoom.target_bbox = tvrl_binder::model::Box{0.1, 0.2, 0.3, 0.4};
  zoom.scale = 1.4;
  zoom.highlight = tvrl_binder::model::Highlight{HighlightStyle::GlowAmber, std::nullopt};
  zoom.timing_confidence = tvrl_binder::model::Confidence::High;

  SlideView v;
  v.slide = 2;
  v.has_section = true;
  v.title = "T";
  v.voice_style = VoiceStyle::Warm;
  v.lang = Lang::En;
  v.line = 8;
  v.body_line = 13;
  v.body = "b";
  // The writer passes the hash through as given, so a made-up one of 64 letters will do; it is not
  // worked out from the body.
  v.section_hash = std::string(64, 'a');
  v.spoken_text = "s";
  v.actions = {zoom};
  v.yaml = "y";
  v.motion = MotionView{ActionType::ZoomAndHighlight, HighlightStyle::GlowAmber, MotionSource::Motion, true,
                        MotionOverride{MotionKind::ZoomAndHighlight, std::nullopt}};
  // The transition itself keeps its default. The writer does not tie the two together, so the
  // expected text has effect "none" beside an explicit flag of true.
  v.transition_explicit = true;
  v.diagnostics = {Problem{ProblemSource::Story, "STORY004", Severity::Warning, 14, 2, "w"}};
  v.needs_translation = true;
  // Neighbouring literals are joined before + is applied, so this adds up three pieces: the text
  // up to the opening quote of the hash, the 64 letters, and all the rest.
  EXPECT_EQ(compact(to_json(v)),
            R"({"slide":2,"has_section":true,"title":"T","voice_style":"warm","lang":"en","line":8,)"
            R"("body_line":13,"body":"b","section_hash":")" + std::string(64, 'a') +
                R"(","spoken_text":"s","actions":[{"type":"zoom_and_highlight","trigger_word":"营收",)"
                R"("duration_ms":1500,"target_bbox":[0.1,0.2,0.3,0.4],"scale":1.4,)"
                R"("highlight":{"style":"glow_amber"},"timing_confidence":"high"}],"yaml":"y",)"
                R"("motion":{"effective":"zoom_and_highlight","highlight":"glow_amber","source":"motion",)"
                R"("can_focus":true,"override":{"kind":"zoom_and_highlight"}},)"
                R"("transition":{"effect":"none","duration_ms":0},"transition_explicit":true,)"
                R"("elements":[],"diagnostics":[{"source":"story","code":"STORY004","severity":"warning",)"
                R"("line":14,"slide":2,"message":"w"}],"needs_translation":true})");
}

// Goes through response() for its three kinds of answer: a snapshot, a validation result and a
// script update. Quotes and line breaks inside the texts must come out escaped.
TEST(RecordJson, AnswerRecords) {
  IrSnapshot snap;
  snap.project_id = "p1";
  snap.project_name = "Deck \"Q3\"";
  snap.story_md = "a\nb";
  const std::string undecorated = response(snap);
  // The language fields are present even when no language was set: null, an empty list and 0.
  EXPECT_EQ(undecorated,
            R"({"project_id":"p1","project_name":"Deck \"Q3\"","story_md":"a\nb","storyboard_yaml":"",)"
            R"("storyboard_hash":"","diagnostics":[],"notices":[],"slides":[],)"
            R"("active_lang":null,"languages":[],"languages_rev":0})");

  snap.active_lang = Lang::Ja;
  snap.languages = {LanguageInfo{Lang::Zh, true, 1, 0, std::nullopt}};
  // This is the largest 64-bit value. Passing through a double would round it up to
  // 18446744073709551616, and a signed type could not hold it, so all its digits must come back.
  // The searched text ends with the closing brace, which also fixes the language fields as the
  // last in the object.
  snap.languages_rev = 18446744073709551615u;
  const std::string decorated = response(snap);
  EXPECT_NE(decorated.find(R"("active_lang":"ja","languages":[{"lang":"zh","primary":true,"slides":1,)"
                           R"("untranslated":0,"job":null}],"languages_rev":18446744073709551615})"),
            std::string::npos)
      << decorated;

  // One problem has no slide and the other has one, so both forms are checked inside the lists
  // too. The repair has all its fields set and shows their order.
  const Problem err{ProblemSource::Storyboard, "E401", Severity::Error, 2, std::nullopt, "e"};
  const Problem warn{ProblemSource::Story, "STORY004", Severity::Warning, 3, 1, "w"};
  EXPECT_EQ(response(ValidateResult{{err}, {warn}, {RepairView{1, "/slides/0", 5, "r"}}}),
            R"({"errors":[{"source":"storyboard","code":"E401","severity":"error","line":2,"message":"e"}],)"
            R"("warnings":[{"source":"story","code":"STORY004","severity":"warning","line":3,"slide":1,)"
            R"("message":"w"}],"repairs":[{"slide":1,"path":"/slides/0","line":5,"message":"r"}]})");

  // The snapshot nested under "ir" has the same keys in the same order as one answered alone, with
  // each key written even when its value is empty.
  EXPECT_EQ(response(UpdateStoryResult{"h", {}, IrSnapshot{}}),
            R"({"new_hash":"h","warnings":[],"ir":{"project_id":"","project_name":"","story_md":"",)"
            R"("storyboard_yaml":"","storyboard_hash":"","diagnostics":[],"notices":[],"slides":[],)"
            R"("active_lang":null,"languages":[],"languages_rev":0}})");
}

// The byte 0xFF cannot occur in valid UTF-8. It must become U+FFFD, the bytes EF BF BD, and the
// text around it must stay. The expected string is split because a raw literal would keep the
// escapes as plain characters.
TEST(RecordJson, InvalidUtf8IsReplacedNotThrown) {
  // The space after \xFF ends the escape; without it the b of "byte" would be read as another hex
  // digit.
  const Problem p{ProblemSource::Story, "STORY001", Severity::Error, 1, std::nullopt, "bad \xFF byte"};
  EXPECT_EQ(compact(to_json(p)),
            R"({"source":"story","code":"STORY001","severity":"error","line":1,"message":"bad )"
            "\xEF\xBF\xBD"
            R"( byte"})");
}

// The conversion adds the source and copies the other fields unchanged. Whether a problem is an
// error follows its severity, not its code: STORY003 arrives here as a warning and does not count
// as one.
TEST(ProblemTest, FromBinderDiagnostic) {
  const tvrl_binder::story::Diagnostic d{"STORY003", Severity::Warning, 12, 3, "未知指令 [x]"};
  const Problem p = Problem::story(d);
  EXPECT_EQ(p, (Problem{ProblemSource::Story, "STORY003", Severity::Warning, 12, 3, "未知指令 [x]"}));
  EXPECT_FALSE(p.is_error());
  EXPECT_TRUE(Problem::story(tvrl_binder::story::Diagnostic{"STORY001", Severity::Error, 1, {}, "m"}).is_error());
}

}  // namespace
}  // namespace tavrel::ir
