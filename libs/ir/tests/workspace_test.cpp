/*
 * Exercises a workspace that keeps one narration script per language, with one language primary
 * and one active. The first tests build workspaces in memory from fixture scripts and check
 * language switching, revision numbers, transitions and the choice of slides still to be
 * translated. The saving tests create a real project in a temporary folder, persist the workspace,
 * reopen the store and compare what comes back. Much of the checking turns on the untranslated
 * state, which depends on edits, on changes to the primary text and on a saved record. Setup order
 * matters throughout: a language with a running job cannot be made active, and edits go to the
 * active language.
 */
#include "tvrl_ir/workspace.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>

#include "fixture.hpp"
#include "support/deck_builder.hpp"
#include "tvrl_base/fs.hpp"
#include "tvrl_ir/narration_edits.hpp"
#include "tvrl_ir/project_commands.hpp"

namespace tavrel::workspace {
namespace {

namespace fs = std::filesystem;
namespace t = tvrl_pptx::testing;
using ir::testing::section;
using tvrl_project::store::ProjectStore;

// Chinese is primary and active; Japanese is added from its own script, with its sections for
// slides 1 and 2 still marked untranslated. Tests rely on that starting count of two.
Workspace two_languages() {
  Workspace ws(ir::testing::project(), Lang::Zh);
  ws.variants.emplace(Lang::Ja, ws.variant_from_story(ir::testing::script("ja")));
  return ws;
}

// Finds a slide by its number rather than by its index. A missing slide is recorded as a test
// failure, but the test continues with an empty view, so later expectations may fail as well.
const ir::SlideView& view(const ir::IrSnapshot& s, std::uint32_t slide) {
  for (const auto& v : s.slides) {
    if (v.slide == slide) return v;
  }
  // The function returns a reference, so the fallback must outlive the call; a plain local would
  // leave the caller with a dangling reference.
  static const ir::SlideView none;
  ADD_FAILURE() << "no slide " << slide;
  return none;
}

// Looks a language up in the same way as view does a slide: a miss records a failure and gives
// back a static default entry.
const ir::LanguageInfo& info(const std::vector<ir::LanguageInfo>& list, Lang lang) {
  for (const auto& l : list) {
    if (l.lang == lang) return l;
  }
  static const ir::LanguageInfo none;
  ADD_FAILURE() << "no language";
  return none;
}

TEST(WorkspaceLanguage, SwitchRefusalsChangeNothing) {
  Workspace ws = two_languages();
  // A default-constructed job is enough to block the switch, because the refusal depends on a job
  // being present and not on its progress.
  ws.variants.at(Lang::Ja).job = translate::Job{};
  auto busy = ws.set_language(Lang::Ja);
  ASSERT_FALSE(busy.ok());
  EXPECT_EQ(busy.error(), AppError::make("E702", "error.lang.translating", "Ja"));
  auto missing = ws.set_language(Lang::En);
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error(), AppError::make("E402", "error.lang.missing", "En"));
  EXPECT_EQ(ws.active, Lang::Zh);
  // Refused switches must not use up a revision number, so the counter still stands at its initial
  // zero.
  EXPECT_EQ(ws.languages_rev.load(), 0u);

  // Once the job is gone the same call succeeds, and its snapshot carries the story of the new
  // language.
  ws.variants.at(Lang::Ja).job.reset();
  auto ja = ws.set_language(Lang::Ja);
  ASSERT_TRUE(ja.ok());
  EXPECT_EQ(ws.active, Lang::Ja);
  EXPECT_EQ(ja->active_lang, Lang::Ja);
  EXPECT_EQ(ja->story_md, ir::testing::script("ja"));
}

TEST(WorkspaceLanguage, DecorationCountsAndMarks) {
  Workspace ws = two_languages();
  // Each decorate call takes a fresh revision even though nothing changed in between, so the two
  // snapshots get 1 and 2.
  const ir::IrSnapshot first = ws.decorate(ws.active_variant().project.snapshot());
  const ir::IrSnapshot second = ws.decorate(ws.active_variant().project.snapshot());
  EXPECT_EQ(first.languages_rev, 1u);
  EXPECT_EQ(second.languages_rev, 2u);
  EXPECT_EQ(first.active_lang, Lang::Zh);
  for (const auto& v : first.slides) EXPECT_FALSE(v.needs_translation);
  ASSERT_EQ(first.languages.size(), 2u);
  // Comparing the serialized text also pins the field order, the language order and the explicit
  // null for a language without a job.
  EXPECT_EQ(tvrl_base::json::compact(ir::to_json(first.languages)),
            R"([{"lang":"zh","primary":true,"slides":2,"untranslated":0,"job":null},)"
            R"({"lang":"ja","primary":false,"slides":2,"untranslated":2,"job":null}])");

  ASSERT_TRUE(ws.set_language(Lang::Ja).ok());
  // The edit lands in Japanese because the switch made it active. Writing slide 1 by hand clears
  // its mark, which takes the count from 2 to 1.
  auto edited = ws.update_story(1, "こんにちは。", std::nullopt);
  ASSERT_TRUE(edited.ok()) << edited.error().text();
  EXPECT_FALSE(view(edited->ir, 1).needs_translation);
  EXPECT_TRUE(view(edited->ir, 2).needs_translation);
  // Slide 3 has no section in the script, so there is nothing to translate and it must not be
  // counted.
  EXPECT_FALSE(view(edited->ir, 3).needs_translation) << "no section";
  EXPECT_EQ(info(edited->ir.languages, Lang::Ja).untranslated, 1u);
  // Two decorate calls gave 1 and 2, the switch took 3 and the story edit took 4.
  EXPECT_EQ(edited->ir.languages_rev, 4u);
}

TEST(WorkspaceLanguage, RevisionsAreDistinctAcrossThreadsOfUse) {
  Workspace ws = two_languages();
  // Moving a workspace must carry the counter along. If it restarted at zero, the second move
  // would hand out 1 again and two snapshots could share a revision.
  Workspace moved(std::move(ws));
  EXPECT_EQ(moved.next_languages_rev(), 1u);
  Workspace again(std::move(moved));
  EXPECT_EQ(again.next_languages_rev(), 2u);
}

TEST(WorkspaceTransition, ReachesEveryLanguageAndClearsUntranslated) {
  Workspace ws(ir::testing::project(), Lang::Zh);
  // Japanese has no section for slide 2.
  ws.variants.emplace(Lang::Ja, ws.variant_from_story(section(1, "一。", "ja")));
  ws.variants.emplace(Lang::En, ws.variant_from_story(ir::testing::script("en")));
  // Without a slide number the transition applies to the whole deck, and to the languages that are
  // not active as well.
  auto r = ws.set_transition(std::nullopt, std::string_view("dip"));
  ASSERT_TRUE(r.ok()) << r.error().text();
  for (Lang lang : {Lang::Zh, Lang::Ja, Lang::En}) {
    SCOPED_TRACE(lang_name(lang));
    const ir::IrSnapshot s = ws.variants.at(lang).project.snapshot();
    // Searching backwards from position 0 can only match at the very start, so a result of 0 means
    // that the body begins with the directive.
    EXPECT_EQ(view(s, 1).body.rfind("[transition: dip] ", 0), 0u);
    if (lang != Lang::Ja) {
      EXPECT_EQ(view(s, 2).body.rfind("[transition: dip] ", 0), 0u);
    }
  }
  // Setting a deck-wide transition must not create a section in a language that lacks one.
  EXPECT_FALSE(view(ws.variants.at(Lang::Ja).project.snapshot(), 2).has_section);
  for (const auto& l : ws.languages()) EXPECT_EQ(l.untranslated, 0u);
  EXPECT_EQ(r->active_lang, Lang::Zh);

  // With a slide number and no transition, the explicit directive is removed from that slide
  // alone; slide 1 keeps the one set above.
  auto one = ws.set_transition(2, std::nullopt);
  ASSERT_TRUE(one.ok());
  EXPECT_FALSE(view(*one, 2).transition_explicit);
  EXPECT_TRUE(view(*one, 1).transition_explicit);
}

TEST(WorkspacePending, SelectsUntranslatedSectionsWithACounterpart) {
  // The primary text of slide 1 ends in mixed white space, including the ideographic space U+3000,
  // to show that the text handed to the translator is trimmed.
  Workspace ws(ir::testing::project(section(1, "第一页。 \u3000\n\t") + section(2, "第二页。")), Lang::Zh);
  ws.variants.emplace(Lang::En, ws.variant_from_story(section(1, "One.", "en") + section(2, "Two.", "en") +
                                                      section(3, "Three.", "en")));
  ASSERT_TRUE(ws.set_language(Lang::En).ok());
  ASSERT_TRUE(ws.update_story(2, "Two, edited.", std::nullopt).ok());
  const auto pending = ws.pending(Lang::En);
  ASSERT_EQ(pending.size(), 1u) << "slide 2 is edited, slide 3 has no primary section";
  EXPECT_EQ(pending[0].first, 1u);
  // The text to translate comes from the primary language, not from the English section that it
  // will replace.
  EXPECT_EQ(pending[0].second, (translate::SlideText{"T1", "第一页。"}));
  // A language that the workspace does not hold and the primary language itself both give an empty
  // list instead of an error.
  EXPECT_TRUE(ws.pending(Lang::Ja).empty());
  EXPECT_TRUE(ws.pending(Lang::Zh).empty());
}

// ---- saving and building from a project folder ----

std::string title_shape(int id, const std::string& text) {
  return t::shape(id, t::xfrm(457200, 274638, 8229600, 1143000), "<p:ph type=\"title\"/>", text);
}

// A three-slide deck in a temporary directory, plus a store environment with fixed answers so that
// results do not depend on the machine running the tests. The directory member comes first because
// the paths after it are initialized from it.
struct Folder {
  tvrl_base::TempDir tmp = std::move(tvrl_base::TempDir::create().value());
  fs::path deck = tmp.path() / "季度.pptx";
  fs::path out = tmp.path() / "out";
  tvrl_project::store::StoreEnv env;

  Folder() {
    // A fixed host name and boot id make the creation and the later reopening of a project look
    // like the same machine in the same session.
    env.lock_host.hostname = []() -> tvrl_base::Result<std::string, tvrl_project::error::ProjectError> {
      return std::string("box");
    };
    env.lock_host.boot_id = []() -> tvrl_base::Result<std::string, tvrl_project::error::ProjectError> {
      return std::string("boot-1");
    };
    env.probe = []() {
      // The cast to 64 bits is needed: 16 << 30 is 17179869184 bytes (16 GiB), which does not fit
      // in a 32-bit int.
      return tvrl_project::model::HardwareInfo::from_memory(std::uint64_t{16} << 30, 8,
                                                            tvrl_project::model::Platform::Linux,
                                                            tvrl_project::model::Arch::X86_64,
                                                            tvrl_project::model::now_utc());
    };
    t::DeckBuilder d;
    d.slide({title_shape(2, "季度业绩回顾"), "", "", "", "", ""});
    d.slide({title_shape(2, "成本与利润"), "", "", "", "", ""});
    d.slide({title_shape(2, "明年展望"), "", "", "", "", ""});
    d.write(deck);
  }
  ProjectStore create() {
    auto s = ProjectStore::create(deck, out, env);
    // The fatal ASSERT macros work only in functions returning void, so this helper has to use
    // EXPECT.
    EXPECT_TRUE(s.ok()) << (s.ok() ? "" : s.error().display());
    return std::move(s).value();
  }
};

// A file that cannot be read yields a marker text, so a comparison fails with a readable message.
std::string file(const fs::path& p) {
  auto r = tvrl_base::read_file(p);
  return r.ok() ? *r : std::string("<missing>");
}

TEST(WorkspaceSave, StopsAtTheFirstErrorInLanguageOrder) {
  Folder f;
  ProjectStore store = f.create();
  // The story paths below pass Chinese as the primary language, so the test stops here if the
  // project was created with another one.
  ASSERT_EQ(store.meta().settings.lang, Lang::Zh);
  auto built = commands::project_commands::workspace_from(store);
  ASSERT_TRUE(built.ok()) << built.error().text();
  Workspace ws = std::move(*built);
  ws.variants.emplace(Lang::Ja, ws.variant_from_story(ws.primary_variant().project.story_md()));
  ws.variants.emplace(Lang::En, ws.variant_from_story(ws.primary_variant().project.story_md()));

  const auto layout = store.layout();
  const fs::path ja_board = layout.storyboard(Lang::Ja);
  // A non-empty directory standing where the Japanese storyboard file belongs makes that one write
  // fail, after the Japanese story has been written.
  fs::create_directories(ja_board / "x");
  const std::string zh_md_before = ws.primary_variant().project.story_md();

  auto failed = ws.persist_to(store);
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().code, "E701");
  EXPECT_EQ(failed.error().message_key, "error.project.io");
  EXPECT_EQ(failed.error().detail.rfind("I/O on ", 0), 0u) << failed.error().detail;
  // Files written before the error stay on disk: both Chinese files and the Japanese story.
  // English comes after Japanese, so neither of its files exists yet.
  EXPECT_EQ(file(layout.story(Lang::Zh, Lang::Zh)), zh_md_before);
  EXPECT_EQ(file(layout.storyboard(Lang::Zh)), ws.primary_variant().project.storyboard().to_yaml());
  EXPECT_EQ(file(layout.story(Lang::Ja, Lang::Zh)), ws.variants.at(Lang::Ja).project.story_md());
  EXPECT_FALSE(fs::exists(layout.story(Lang::En, Lang::Zh)));
  EXPECT_FALSE(fs::exists(layout.storyboard(Lang::En)));
  EXPECT_EQ(ws.primary_variant().project.story_md(), zh_md_before);

  // With the obstacle removed, the same workspace can be saved again and completes the languages
  // that were left out.
  fs::remove_all(ja_board);
  ASSERT_TRUE(ws.persist_to(store).ok());
  for (Lang lang : {Lang::Zh, Lang::Ja, Lang::En}) {
    SCOPED_TRACE(lang_name(lang));
    EXPECT_EQ(file(layout.story(lang, Lang::Zh)), ws.variants.at(lang).project.story_md());
    EXPECT_EQ(file(layout.storyboard(lang)), ws.variants.at(lang).project.snapshot().storyboard_yaml);
  }
}

TEST(WorkspaceSave, RoundTripThroughTheProjectFolder) {
  Folder f;
  fs::path root;
  ir::IrSnapshot saved;
  std::string ja_md;
  {
    ProjectStore store = f.create();
    root = store.root();
    auto built = commands::project_commands::workspace_from(store);
    ASSERT_TRUE(built.ok()) << built.error().text();
    Workspace ws = std::move(*built);
    EXPECT_EQ(ws.project_id, store.meta().project_id);
    // The copy is taken before the primary edit below. That order is what makes slide 1 of
    // Japanese out of date.
    ws.variants.emplace(Lang::Ja, ws.variant_from_story(ws.primary_variant().project.story_md()));
    ASSERT_TRUE(ws.update_story(1, "大家好，欢迎收看。", std::nullopt).ok());
    ASSERT_TRUE(ws.set_transition(std::nullopt, std::string_view("fade_cross 700ms")).ok());
    EXPECT_EQ(info(ws.languages(), Lang::Ja).untranslated, 1u);
    // The motion is saved into storyboard.yaml, but not kept as an override.
    ws.active_variant().project.set_shared_motion(1, ir::MotionOverride{ir::MotionKind::CameraOverview, {}});
    ASSERT_TRUE(ws.persist_to(store).ok());
    // The expected snapshot is taken with the override cleared, since the reopened workspace has
    // none. Taken earlier, its storyboard would contain the camera overview and the comparison
    // would fail.
    ws.active_variant().project.set_shared_motion(1, std::nullopt);
    saved = ws.active_variant().project.snapshot();
    ja_md = ws.variants.at(Lang::Ja).project.story_md();
  }
  auto reopened = ProjectStore::open(root, f.env);
  ASSERT_TRUE(reopened.ok()) << reopened.error().display();
  auto built = commands::project_commands::workspace_from(*reopened);
  ASSERT_TRUE(built.ok()) << built.error().text();
  Workspace& ws = *built;
  const ir::IrSnapshot back = ws.active_variant().project.snapshot();
  EXPECT_EQ(back.story_md, saved.story_md);
  EXPECT_TRUE(ws.active_variant().project.motions().empty()) << "overrides live only in open documents";
  EXPECT_EQ(back.storyboard_yaml, saved.storyboard_yaml);
  EXPECT_EQ(back.storyboard_hash, saved.storyboard_hash);
  ASSERT_EQ(ws.variants.count(Lang::Ja), 1u);
  EXPECT_EQ(ws.variants.at(Lang::Ja).project.story_md(), ja_md);
  // The transition reached every language alike; only slide 1, whose primary
  // text changed since the copy was taken, is due, as it was before the reopen.
  const auto list = ws.languages();
  EXPECT_EQ(info(list, Lang::Ja).untranslated, 1u);
  std::vector<std::uint32_t> due;
  for (const auto& [slide, text] : ws.pending(Lang::Ja)) due.push_back(slide);
  EXPECT_EQ(due, std::vector<std::uint32_t>{1});

  // The primary story is required: without it the workspace cannot be built, and the error names
  // the missing language.
  fs::remove(reopened->layout().story(Lang::Zh, Lang::Zh));
  auto missing = commands::project_commands::workspace_from(*reopened);
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error(), AppError::make("E402", "error.project.invalid", "missing Zh story"));
}

// Which sections of a reopened language count as untranslated: a copy of the
// primary text does; a translation does unless its primary text changed
// since; a person's text never does; without a record only a person's text
// counts as translated. Another save and reopening changes nothing.
TEST(WorkspaceSave, TranslationStateSurvivesReopening) {
  struct Case {
    const char* name;
    bool primary_changed;  // primary slides 1 and 2 rewritten after the translation
    bool record_lost;      // the translation record removed before reopening
    std::vector<bool> due;  // needs_translation of slides 1 to 3 after reopening
  };
  const Case cases[] = {
      {"kept", false, false, {false, false, true}},
      {"primary changed", true, false, {true, false, true}},
      {"record lost", false, true, {true, false, true}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Folder f;
    fs::path root;
    {
      ProjectStore store = f.create();
      root = store.root();
      Workspace ws = std::move(commands::project_commands::workspace_from(store).value());
      for (std::uint32_t n = 1; n <= 3; ++n) {
        ASSERT_TRUE(ws.update_story(n, "第" + std::to_string(n) + "页。", std::nullopt).ok());
      }
      // Starts Japanese with a translation job that lists the three slides. Only slide 1 gets a
      // translation below, so slide 3 stays a copy of the primary text and is due in every case.
      ASSERT_TRUE(ws.add_language(Lang::Ja, true).ok());
      const auto todo = ws.translation_todo(Lang::Ja, ws.variants.at(Lang::Ja).job->id);
      ASSERT_TRUE(todo);
      ASSERT_EQ(todo->slides.size(), 3u);
      ASSERT_TRUE(ws.apply_translation(Lang::Ja, 1, "", "一ページ目。").value());
      // The job has to end before the switch below, which would otherwise be refused as still
      // translating.
      ws.end_translation(Lang::Ja, ws.variants.at(Lang::Ja).job->id);
      ASSERT_TRUE(ws.set_language(Lang::Ja).ok());
      ASSERT_TRUE(ws.update_story(2, "手で書きました。", std::nullopt).ok());
      // Notes slide 2 as a person's text in the store, separately from the translation record.
      // This is why it stays translated even when that record is removed.
      ASSERT_TRUE(narration_edits::record(store, narration_edits::kEdited, Lang::Ja, {2}).ok());
      if (c.primary_changed) {
        ASSERT_TRUE(ws.set_language(Lang::Zh).ok());
        // Both primary texts change, but only slide 1 becomes due: its translation is now
        // outdated, while the hand-written slide 2 is kept.
        ASSERT_TRUE(ws.update_story(1, "新的第一页。", std::nullopt).ok());
        ASSERT_TRUE(ws.update_story(2, "新的第二页。", std::nullopt).ok());
      }
      ASSERT_TRUE(ws.persist_to(store).ok());
    }
    if (c.record_lost) {
      // Removal returns true only if the file existed, so this also proves that saving wrote the
      // record under this name.
      ASSERT_TRUE(fs::remove(root / "ir" / "translation.ja.json"));
    }
    // The second round reads what the first one saved, so a state that drifts through a load and
    // save shows up there.
    for (int round = 0; round < 2; ++round) {
      SCOPED_TRACE(round);
      auto reopened = ProjectStore::open(root, f.env);
      ASSERT_TRUE(reopened.ok()) << reopened.error().display();
      auto built = commands::project_commands::workspace_from(*reopened);
      ASSERT_TRUE(built.ok()) << built.error().text();
      Workspace& ws = *built;
      auto ja = ws.set_language(Lang::Ja);
      ASSERT_TRUE(ja.ok());
      std::vector<std::uint32_t> due;
      for (std::uint32_t n = 1; n <= 3; ++n) {
        // Slides are numbered from 1 and the expected flags from 0, hence the offset.
        EXPECT_EQ(view(*ja, n).needs_translation, c.due[n - 1]) << "slide " << n;
        if (c.due[n - 1]) due.push_back(n);
      }
      EXPECT_EQ(view(*ja, 1).body, "一ページ目。");
      EXPECT_EQ(view(*ja, 2).body, "手で書きました。");
      EXPECT_EQ(info(ja->languages, Lang::Ja).untranslated, due.size());
      std::vector<std::uint32_t> pending;
      for (const auto& [slide, text] : ws.pending(Lang::Ja)) pending.push_back(slide);
      // The pending list must name the same slides as the flags, in ascending order.
      EXPECT_EQ(pending, due);
      ASSERT_TRUE(ws.persist_to(*reopened).ok());
    }
  }
}

TEST(WorkspaceSave, AnUnreadableTranslationRecordCountsAsNone) {
  Workspace ws = two_languages();
  ASSERT_TRUE(ws.set_language(Lang::Ja).ok());
  ASSERT_TRUE(ws.update_story(1, "手で書きました。", std::nullopt).ok());
  // A valid record in which slide 1 is done and slide 2 is not, used below to contrast with the
  // damaged ones.
  const std::string good = ws.translation_record(Lang::Ja);
  // The damage ranges from text that is not JSON, through a wrong top-level or slides type, to
  // entries whose slide number or hash has the wrong type.
  const std::string bad[] = {"", "{", "[]", R"({"slides":{}})", R"({"slides":[{"slide":"1"}]})",
                             R"({"slides":[{"slide":1,"copy_hash":7}]})"};
  for (const std::string& text : bad) {
    SCOPED_TRACE(text);
    Workspace again = two_languages();
    // The hand-written text is already in the story, so only the record can tell that slide 1 is
    // done. Without a readable one both sections count as untranslated.
    again.variants.at(Lang::Ja) = again.variant_from_story(ws.variants.at(Lang::Ja).project.story_md());
    again.restore_translation(Lang::Ja, text, {});
    EXPECT_EQ(info(again.languages(), Lang::Ja).untranslated, 2u);
    // A rejected record leaves nothing behind that would stop a good one from being applied
    // afterwards, and the count drops to 1.
    again.restore_translation(Lang::Ja, good, {});
    EXPECT_EQ(info(again.languages(), Lang::Ja).untranslated, 1u);
  }
}

TEST(WorkspaceDraft, TakesTheScriptAndSharesTheAliasesKeepingTheRest) {
  Workspace ws = two_languages();
  // A job, a motion override and the source hashes are put in place or copied first, to show that
  // taking a draft for Chinese leaves them as they were.
  ws.variants.at(Lang::Ja).job = translate::Job{};
  ws.variants.at(Lang::Zh).project.set_shared_motion(1, ir::MotionOverride{ir::MotionKind::CameraOverview, {}});
  const auto hashes = ws.variants.at(Lang::Ja).source_hashes;
  const std::string ja_md = ws.variants.at(Lang::Ja).project.story_md();
  const ir::Aliases aliases{{1, {{"welcome", "shape_1"}}}};
  const std::string drafted = section(1, "[focus: welcome] 欢迎收看。") + section(2, "第二页。");
  ASSERT_TRUE(ws.take_draft(Lang::Zh, drafted, aliases));
  EXPECT_EQ(ws.primary_variant().project.story_md(), drafted);
  EXPECT_EQ(ws.primary_variant().project.motions().size(), 1u);
  // Aliases are shared across languages, so the Japanese project receives them too although its
  // script is unchanged.
  for (const auto& [lang, variant] : ws.variants) {
    SCOPED_TRACE(lang_name(lang));
    EXPECT_EQ(variant.project.aliases(), aliases);
  }
  EXPECT_EQ(ws.variants.at(Lang::Ja).project.story_md(), ja_md);
  EXPECT_TRUE(ws.variants.at(Lang::Ja).job);
  EXPECT_EQ(ws.variants.at(Lang::Ja).source_hashes, hashes);
  // A draft for a language that the workspace does not hold is turned down with false.
  EXPECT_FALSE(ws.take_draft(Lang::En, drafted, {}));
}

}  // namespace
}  // namespace tavrel::workspace
