/*
 * Exercises a workspace that holds one script per language: adding and removing languages, and the
 * life of a translation job. A new language starts as a copy of the primary script, and its
 * sections count as untranslated until a translation is applied or the user edits them. A job is
 * queued on a variant, asked for its remaining slides, fed results slide by slide and ended by id.
 * No worker thread runs here; the tests set job states by hand and call the worker's steps
 * themselves. Refused operations must leave the workspace as it was.
 */
#include <gtest/gtest.h>

#include <functional>

#include "fixture.hpp"
#include "tvrl_binder/story.hpp"
#include "tvrl_ir/workspace.hpp"

namespace tavrel::workspace {
namespace {

using ir::testing::section;
namespace story = tvrl_binder::story;

// The fixture has sections for slides 1 and 2 and none for slide 3, which is why the counts below
// come to 2.
Workspace chinese() { return Workspace(ir::testing::project(), Lang::Zh); }

// The observable state of a workspace, to check that a failure changed nothing.
std::string state(const Workspace& ws) {
  // One entry per language follows the active one, in the form `lang:script:hash count:job|`. The
  // hashes are counted rather than compared, and a job shows as its id and state, or as `-` when
  // there is none.
  std::string out = lang_name(ws.active) + "|";
  for (const auto& [lang, v] : ws.variants) {
    out += lang_name(lang) + ":" + v.project.story_md() + ":" + std::to_string(v.source_hashes.size()) + ":" +
           (v.job ? std::to_string(v.job->id) + "/" + std::to_string(static_cast<int>(v.job->state)) : "-") + "|";
  }
  return out;
}

// Without a translation request the new language becomes the active one, ready for editing by
// hand.
TEST(AddLanguage, CopiesThePrimaryScriptInTheNewLanguage) {
  Workspace ws = chinese();
  auto r = ws.add_language(Lang::Ja, false);
  ASSERT_TRUE(r.ok()) << r.error().text();
  EXPECT_EQ(ws.active, Lang::Ja);
  EXPECT_EQ(r->active_lang, Lang::Ja);
  const auto zh = story::parse(ws.variants.at(Lang::Zh).project.story_md()).sections;
  const auto ja = story::parse(ws.variants.at(Lang::Ja).project.story_md()).sections;
  // This must hold before the loop, which indexes both lists with the same i.
  ASSERT_EQ(ja.size(), zh.size());
  for (std::size_t i = 0; i < ja.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(ja[i].front.slide, zh[i].front.slide);
    EXPECT_EQ(ja[i].front.title, zh[i].front.title);
    EXPECT_EQ(ja[i].front.voice_style, zh[i].front.voice_style);
    EXPECT_EQ(ja[i].front.notes_ref, zh[i].front.notes_ref);
    EXPECT_EQ(ja[i].front.lang, Lang::Ja);
    EXPECT_FALSE(ja[i].front.voice_id);
    EXPECT_EQ(ja[i].body, zh[i].body);
  }
  // Slide 3 has no section, so there is nothing in it to translate; slides 1 and 2 still hold the
  // copied text.
  for (const auto& v : r->slides) EXPECT_EQ(v.needs_translation, v.has_section);
  // The primary language stands at index 0 and the added one at index 1.
  EXPECT_EQ(ws.languages().at(1).untranslated, 2u);
}

// The voice id is dropped from the copy while the notes reference is kept. Asking for translation
// queues a job and leaves the primary language active.
TEST(AddLanguage, DropsTheVoiceIdAndQueuesWhenAsked) {
  Workspace ws(ir::testing::project(
                   "---\nslide: 1\ntitle: T\nvoice_style: warm\nlang: zh\nvoice_id: zf_001\nnotes_ref: true\n---\nA.\n\n" +
                   section(2, "B.")),
               Lang::Zh);
  auto r = ws.add_language(Lang::En, true);
  ASSERT_TRUE(r.ok()) << r.error().text();
  EXPECT_EQ(ws.active, Lang::Zh);
  const auto en = story::parse(ws.variants.at(Lang::En).project.story_md()).sections;
  EXPECT_FALSE(en[0].front.voice_id);
  EXPECT_EQ(en[0].front.notes_ref, true);
  const auto& job = ws.variants.at(Lang::En).job;
  ASSERT_TRUE(job);
  EXPECT_EQ(job->state, translate::JobState::Queued);
  // The total counts sections still to be translated, here slides 1 and 2.
  EXPECT_EQ(job->total, 2u);
  EXPECT_EQ(job->done, 0u);
  EXPECT_FALSE(job->cancel->load());
  EXPECT_EQ(tvrl_base::json::compact(ir::to_json(r->languages[1])),
            R"({"lang":"en","primary":false,"slides":2,"untranslated":2,)"
            R"("job":{"state":"queued","done":0,"total":2,"failed":[],"eta_s":null}})");
}

// Both refusals are checked against a state string taken just before the call, so a half-made
// variant or a changed active language would show.
TEST(AddLanguage, Refusals) {
  Workspace ws = chinese();
  ASSERT_TRUE(ws.add_language(Lang::Ja, false).ok());
  const std::string before = state(ws);
  auto again = ws.add_language(Lang::Ja, false);
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.error(), AppError::make("E402", "error.lang.exists", "Ja"));
  EXPECT_EQ(state(ws), before);

  // Text before the first section makes the primary script invalid, and such a script is not
  // copied into a new language.
  Workspace preamble(ir::testing::project("Stray line.\n" + section(1, "A.")), Lang::Zh);
  const std::string p_before = state(preamble);
  auto bad = preamble.add_language(Lang::En, false);
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().code, "E401");
  EXPECT_EQ(bad.error().message_key, "error.ir.story_invalid");
  // Only the start of the detail is compared, which names the first diagnostic's code.
  EXPECT_EQ(bad.error().detail.rfind("Invalid([Diagnostic { code: \"STORY001\"", 0), 0u) << bad.error().detail;
  EXPECT_EQ(state(preamble), p_before);
}

TEST(Translation, QueueCancelRemoveErrors) {
  Workspace ws = chinese();
  ASSERT_TRUE(ws.add_language(Lang::Ja, false).ok());
  struct Case {
    const char* name;
    std::function<tvrl_base::Result<void, AppError>(Workspace&)> op;
    AppError error;
  };
  // Some operations return a value on success and queue_translation returns none. Dropping the
  // value lets them all fit the one function type in the table.
  const auto snap = [](auto r) -> tvrl_base::Result<void, AppError> {
    if (!r) return tvrl_base::err(r.error());
    return {};
  };
  // The rows share one workspace. That works because each must fail without changing it, which the
  // loop checks after every call.
  const Case cases[] = {
      {"queue primary", [](Workspace& w) { return w.queue_translation(Lang::Zh); },
       AppError::make("E402", "error.lang.primary", "Zh")},
      {"remove primary", [&](Workspace& w) { return snap(w.remove_language(Lang::Zh)); },
       AppError::make("E402", "error.lang.primary", "Zh")},
      {"queue missing", [](Workspace& w) { return w.queue_translation(Lang::En); },
       AppError::make("E402", "error.lang.missing", "En")},
      {"remove missing", [&](Workspace& w) { return snap(w.remove_language(Lang::En)); },
       AppError::make("E402", "error.lang.missing", "En")},
      {"cancel missing", [&](Workspace& w) { return snap(w.cancel_translation(Lang::En)); },
       AppError::make("E402", "error.lang.missing", "En")},
      {"cancel without job", [&](Workspace& w) { return snap(w.cancel_translation(Lang::Ja)); },
       AppError::make("E402", "error.lang.not_translating", "Ja")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string before = state(ws);
    auto r = c.op(ws);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), c.error);
    EXPECT_EQ(state(ws), before);
  }

  // Queueing the active language makes the primary one active.
  ASSERT_EQ(ws.active, Lang::Ja);
  ASSERT_TRUE(ws.queue_translation(Lang::Ja).ok());
  EXPECT_EQ(ws.active, Lang::Zh);
  const std::string queued = state(ws);
  // A language that already has a job refuses a second one, so the first keeps its id and state.
  auto twice = ws.queue_translation(Lang::Ja);
  ASSERT_FALSE(twice.ok());
  EXPECT_EQ(twice.error(), AppError::make("E702", "error.lang.translating", "Ja"));
  EXPECT_EQ(state(ws), queued);
}

// A queued job has not started, so cancelling removes it at once. A running or loading one stays
// in place with its flag raised, since the worker still has to notice the flag and end the job.
TEST(Translation, CancelQueuedRemovesRunningRaisesTheFlag) {
  Workspace ws = chinese();
  ASSERT_TRUE(ws.add_language(Lang::Ja, true).ok());
  ASSERT_TRUE(ws.cancel_translation(Lang::Ja).ok());
  EXPECT_FALSE(ws.variants.at(Lang::Ja).job);

  ASSERT_TRUE(ws.queue_translation(Lang::Ja).ok());
  auto& job = *ws.variants.at(Lang::Ja).job;
  job.state = translate::JobState::Running;
  // Copying the pointer shares the flag itself, so it can be read here whatever happens to the
  // job.
  const auto flag = job.cancel;
  ASSERT_TRUE(ws.cancel_translation(Lang::Ja).ok());
  ASSERT_TRUE(ws.variants.at(Lang::Ja).job);
  EXPECT_TRUE(flag->load());

  ws.variants.at(Lang::Ja).job->state = translate::JobState::Loading;
  ASSERT_TRUE(ws.cancel_translation(Lang::Ja).ok());
  EXPECT_TRUE(ws.variants.at(Lang::Ja).job);
}

TEST(Translation, WorkerSteps) {
  Workspace ws = chinese();
  ASSERT_TRUE(ws.add_language(Lang::En, true).ok());
  const std::uint64_t id = ws.variants.at(Lang::En).job->id;

  // The id must match the variant's current job; a worker holding another id gets no work.
  EXPECT_FALSE(ws.translation_todo(Lang::En, id + 1000));
  auto todo = ws.translation_todo(Lang::En, id);
  ASSERT_TRUE(todo);
  EXPECT_EQ(todo->source, Lang::Zh);
  // The worker receives the same flag object as the job, so a later cancel reaches it while it
  // translates.
  EXPECT_EQ(todo->cancel, ws.variants.at(Lang::En).job->cancel);
  ASSERT_EQ(todo->slides.size(), 2u);
  EXPECT_EQ(todo->slides[0].first, 1u);

  // The user edits slide 2 meanwhile: its translation is dropped.
  ASSERT_TRUE(ws.set_language(Lang::Zh).ok());
  ws.variants.at(Lang::En).project.update_story(2, "User text.", std::nullopt).value();
  // Zeroing the total shows that asking for the work counts it afresh: slide 2 is now the user's,
  // which leaves 1.
  ws.variants.at(Lang::En).job->total = 0;
  todo = ws.translation_todo(Lang::En, id);
  ASSERT_TRUE(todo);
  EXPECT_EQ(ws.variants.at(Lang::En).job->total, 1u);

  // The result tells whether the translation was used. Slide 1 takes it, with the blanks around
  // the title trimmed; slide 2 was edited and slide 9 has no section, so both give false without
  // being errors.
  auto one = ws.apply_translation(Lang::En, 1, " Welcome ", "Welcome to the review.");
  ASSERT_TRUE(one.ok());
  EXPECT_TRUE(*one);
  auto two = ws.apply_translation(Lang::En, 2, "Revenue", "Translated.");
  ASSERT_TRUE(two.ok());
  EXPECT_FALSE(*two);
  auto none = ws.apply_translation(Lang::En, 9, "X", "Y.");
  ASSERT_TRUE(none.ok());
  EXPECT_FALSE(*none);
  const auto en = story::parse(ws.variants.at(Lang::En).project.story_md()).sections;
  EXPECT_EQ(en[0].front.title, "Welcome");
  EXPECT_EQ(en[1].body, "User text.");
  // A user's edit counts as translated too, so nothing is left although slide 2's translation was
  // dropped.
  EXPECT_EQ(ws.languages().at(1).untranslated, 0u);

  // A stale job's end leaves the newer job alone.
  ws.variants.at(Lang::En).job->state = translate::JobState::Running;
  ASSERT_TRUE(ws.cancel_translation(Lang::En).ok());
  // Cancelling a running job leaves it in place, so it is cleared by hand; otherwise the queueing
  // below would be refused.
  ws.variants.at(Lang::En).job.reset();
  ASSERT_TRUE(ws.queue_translation(Lang::En).ok());
  const std::uint64_t newer = ws.variants.at(Lang::En).job->id;
  EXPECT_GT(newer, id);
  ws.end_translation(Lang::En, id);
  ASSERT_TRUE(ws.variants.at(Lang::En).job);
  ws.end_translation(Lang::En, newer);
  EXPECT_FALSE(ws.variants.at(Lang::En).job);
}

TEST(Translation, RemovingARunningLanguage) {
  Workspace ws = chinese();
  ASSERT_TRUE(ws.add_language(Lang::Ja, true).ok());
  // Keep a share of the flag, because the removal destroys the variant and its job.
  const auto flag = ws.variants.at(Lang::Ja).job->cancel;
  auto r = ws.remove_language(Lang::Ja);
  ASSERT_TRUE(r.ok());
  EXPECT_TRUE(flag->load());
  EXPECT_EQ(r->languages.size(), 1u);
  // A result arriving after the removal is an error, unlike the plain false for a slide that was
  // edited meanwhile.
  auto applied = ws.apply_translation(Lang::Ja, 1, "T", "B.");
  ASSERT_FALSE(applied.ok());
  EXPECT_EQ(applied.error(), "language removed");

  ASSERT_TRUE(ws.add_language(Lang::Ja, false).ok());
  ASSERT_TRUE(ws.remove_language(Lang::Ja).ok());
  // Adding Japanese made it active, so its removal has to fall back to the primary language.
  EXPECT_EQ(ws.active, Lang::Zh);
}

TEST(Translation, Size) {
  Workspace ws(ir::testing::project(section(1, "你好") + section(2, "Hello there.")), Lang::Zh);
  // Sizes are in characters, not bytes: the two Chinese characters take six bytes in UTF-8 yet
  // count as 2, and `Hello there.` counts as 12. The language need not exist yet; the primary
  // script's sections are then all counted.
  EXPECT_EQ(ws.translation_size(Lang::Ja), (std::vector<std::size_t>{2, 12}));
  ASSERT_TRUE(ws.add_language(Lang::Ja, false).ok());
  ws.variants.at(Lang::Ja).project.update_story(2, "こんにちは", std::nullopt).value();
  // Slide 2 now holds the user's text, so only slide 1 is left to translate.
  EXPECT_EQ(ws.translation_size(Lang::Ja), (std::vector<std::size_t>{2}));
  EXPECT_TRUE(ws.translation_size(Lang::Zh).empty());
}

// The counter is shared by the whole program and returns its value before the increment, so the
// first id is at least 1 and a stale id cannot match a newer job.
TEST(Translation, JobIdsNeverRepeat) {
  const std::uint64_t a = translate::NEXT_JOB.fetch_add(1);
  const std::uint64_t b = translate::NEXT_JOB.fetch_add(1);
  EXPECT_GT(b, a);
  EXPECT_GE(a, 1u);
}

}  // namespace
}  // namespace tavrel::workspace
