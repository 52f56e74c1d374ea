/*
 * Runs slide drafting on small decks built in temporary folders, without a working language model,
 * and checks what reaches the project. A fixture writes deck.pptx, imports it into a ProjectStore,
 * and a test calls generate while holding the model slot, or uses SlideDrafter directly. Results
 * are then read back from the story text and the alias table in the store's metadata, which is how
 * drafts from separate calls meet. Other tests cover model and projector lookup through
 * environment overrides, reveals of imported animations, and lock order. Environment overrides
 * have to be in place before drafting starts, because lookup depends on them.
 */
#include <gtest/gtest.h>
#include <chrono>
#include <filesystem>
#include <functional>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tvrl_base/fs.hpp"
#include "tvrl_ir/project.hpp"
#include "tvrl_llm/draft.hpp"

#include "support/deck_builder.hpp"
#include "support/llama_standin.hpp"

namespace tavrel::draft {
namespace {

namespace fs = std::filesystem;
namespace t = tvrl_pptx::testing;
using tavrel::translate::testing::ScopedEnv;
using tvrl_project::store::ProjectStore;

// The title placeholder is what sets this shape apart from the plain text boxes that body_shape
// makes by passing an empty placeholder string.
std::string title_shape(int id, const std::string& text) {
  return t::shape(id, t::xfrm(457200, 274638, 8229600, 1143000), "<p:ph type=\"title\"/>", text);
}
std::string body_shape(int id, const std::string& text) {
  return t::shape(id, t::xfrm(457200, 1600200, 8229600, 4525963), "", text);
}

struct Project {
  // Declared ahead of the store, so the store is destroyed first and its folder outlives it.
  tvrl_base::TempDir tmp = std::move(tvrl_base::TempDir::create().value());
  // Optional because the store can only be made once the deck is on disk, which happens in the
  // constructor body.
  std::optional<ProjectStore> store;

  // Writes a three-slide deck and imports it. With all_hidden set, each slide carries show="0",
  // the PresentationML mark for a hidden slide. Checks here use EXPECT because gtest's ASSERT
  // macros return from the function and cannot be used in a constructor.
  explicit Project(bool all_hidden) {
    t::DeckBuilder d;
    const std::string show = all_hidden ? "show=\"0\"" : "";
    d.slide({title_shape(2, "Quarterly results") + body_shape(3, "Revenue grew in every region"), show, "",
             "", "", ""});
    d.slide({title_shape(2, "Costs and margins") + body_shape(3, "Costs fell while margins rose"), show, "",
             "", "", ""});
    d.slide({title_shape(2, "Outlook") + body_shape(3, "We expect steady growth"), show, "", "", "", ""});
    d.write(tmp.path() / "deck.pptx");
    auto s = ProjectStore::create(tmp.path() / "deck.pptx", tmp.path());
    EXPECT_TRUE(s.ok()) << s.error().display();
    store.emplace(std::move(s).value());
  }
  // Reads the story afresh on each call, so comparing two calls shows what was written between
  // them. A language without a story gives an empty string.
  std::string story() const { return store->read_story(store->meta().settings.lang).value().value_or(""); }
};

// No server can be found, so every slide is drafted from its text.
struct NoServer {
  // Both overrides last as long as this object. Tests create it before the project, so it is
  // destroyed after it and covers the whole run. The path names no program, which leads to the
  // "model unavailable" message and drafting from text.
  ScopedEnv server{"TVRL_LLAMA_SERVER", "/nonexistent/llama-server"};
  ScopedEnv mmproj{"TVRL_MMPROJ", std::nullopt};
};

// Compares a full run with drafts made one at a time afterwards: both must agree on bodies,
// aliases and byte total. This relies on text drafting giving the same result for the same slide.
TEST(Generate, TextDraftsOfEverySlide) {
  NoServer env;
  Project p(false);
  // Taken before the run, so the last check can show that the story really changed.
  const std::string before = p.story();
  // A page image the store cannot read (a folder under an image's name): the
  // run drafts from the slide text.
  fs::create_directories(p.store->layout().slides_png() / "slide_001.png");
  // generate takes the guard as an argument and refuses one that holds nothing, so the caller
  // acquires the slot first.
  tavrel::translate::ModelGuard slot(tavrel::translate::MODEL_GATE);
  ::testing::internal::CaptureStderr();
  auto total = generate(*p.store, slot);
  const std::string err = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(total.ok()) << total.error().text();
  EXPECT_NE(err.find("TVRL draft: slide images unavailable ("), std::string::npos) << err;
  const auto first = err.find("TVRL draft: model unavailable (");
  ASSERT_NE(first, std::string::npos) << err;
  // The model message may appear just once for the whole run, not once per slide. "TVRL draft: "
  // is 12 characters long, so the first "model unavailable" begins at first + 12; searching from
  // first + 20 starts inside that phrase and finds only a second one.
  EXPECT_EQ(err.find("model unavailable", first + 20), std::string::npos);

  ::testing::internal::CaptureStderr();
  // A new drafter on the same project repeats the drafting without writing, giving the expected
  // values for the loop below.
  auto drafter = SlideDrafter::create(*p.store);
  ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(drafter.ok());
  EXPECT_TRUE(drafter->images.empty());
  std::uint64_t expected = 0;
  for (std::uint32_t n : drafter->slide_numbers()) {
    // A null server asks for the draft made from slide text, the same route the run took.
    auto d = drafter->draft(nullptr, n);
    ASSERT_TRUE(d.ok());
    expected += d->body.size();
    EXPECT_NE(p.story().find(d->body), std::string::npos) << d->body;
    // Copied into a std::map so the two tables compare by content, whatever container the draft
    // uses.
    EXPECT_EQ(p.store->meta().aliases.at(n),
              (std::map<std::string, std::string>(d->aliases.begin(), d->aliases.end())));
  }
  EXPECT_EQ(*total, expected);
  EXPECT_NE(p.story(), before);
}

// A project of slides with these shapes.
struct Custom {
  tvrl_base::TempDir tmp = std::move(tvrl_base::TempDir::create().value());
  // Filled at the end of the constructor and destroyed before the folder above.
  std::optional<ProjectStore> store;

  explicit Custom(const std::vector<std::string>& shapes) {
    t::DeckBuilder d;
    // Only the first field, the shapes, is filled. An empty string makes a slide without elements,
    // which still gets a story section of its own.
    for (const std::string& sh : shapes) d.slide({sh, "", "", "", "", ""});
    d.write(tmp.path() / "deck.pptx");
    auto s = ProjectStore::create(tmp.path() / "deck.pptx", tmp.path());
    EXPECT_TRUE(s.ok()) << s.error().display();
    store.emplace(std::move(s).value());
  }
  std::string body(std::uint32_t slide) const {
    const std::string story = store->read_story(store->meta().settings.lang).value().value_or("");
    for (const auto& sec : tvrl_binder::story::parse(story).sections) {
      if (sec.front.slide == slide) return sec.body;
    }
    return "<none>";
  }
};

// Pins the returned total to bytes, not characters, and to the body as drafted, not as read back.
// For slide 1 the marker takes 19 bytes, the text 80 and the line feed 1, which makes 100. The
// alias is el_shape1 although the shape's id is 3.
TEST(Generate, AnswersTheSumOfTheWrittenBodiesInBytes) {
  NoServer env;
  // Text drafts: "[focus: el_shape1] " + text + "\n" for a text slide, the page
  // title behind a transition for a slide without elements.
  Custom p({body_shape(3, "Revenue grew in every region this quarter while costs stayed flat for the period"),
            "", body_shape(3, "Les co\u00fbts baissent \u00e0 Gen\u00e8ve")});
  tavrel::translate::ModelGuard slot(tavrel::translate::MODEL_GATE);
  ::testing::internal::CaptureStderr();
  auto total = generate(*p.store, slot);
  ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(total.ok()) << total.error().text();
  // The drafted bodies end with a line feed, which the section keeps apart.
  EXPECT_EQ(p.body(1),
            "[focus: el_shape1] Revenue grew in every region this quarter while costs stayed flat for "
            "the period");                                 // 100 bytes drafted
  // 24 bytes of directive and space plus 6 for "Page 2" give 30, so this draft, unlike the other
  // two, ends without a line feed.
  EXPECT_EQ(p.body(2), "[transition: dip 900ms] Page 2");  // 30
  EXPECT_EQ(p.body(3),
            "[focus: el_shape1] Les co\u00fbts baissent \u00e0 Gen\u00e8ve");  // 50 bytes, 47 characters
  // Counting characters would give 47 for slide 3 and a total of 177, because û, à and è take two
  // bytes each in UTF-8.
  EXPECT_EQ(*total, 100u + 30u + 50u);
}

// A failure ends the run with an error, yet slides already drafted stay stored: there is no
// rollback. Each case damages the project in its own way and lists the slides that should have
// been written by then.
TEST(Generate, StopsAtTheFirstFailingSlide) {
  NoServer env;
  struct Case {
    const char* name;
    std::function<void(ProjectStore&)> break_project;
    const char* detail;
    std::vector<std::uint32_t> written;  // slides whose draft and alias entry were stored
  } cases[] = {
      {"the primary language has no story file",
       [](ProjectStore& s) {
         // Switches the project to Japanese and removes that story file, so the run fails before
         // any slide is written.
         s.meta().settings.lang = tvrl_binder::story::Lang::Ja;
         fs::remove(s.layout().story(tvrl_binder::story::Lang::Ja, tvrl_binder::story::Lang::Ja));
       },
       "missing Ja story",
       {}},
      {"a story without slide 2's section",
       [](ProjectStore& s) {
         const std::string story = s.read_story(s.meta().settings.lang).value().value_or("");
         // Rebuilds the story with front matter only for slides 1 and 3. Their bodies start empty,
         // so any body text found after the run must have come from drafting.
         std::string kept;
         for (const auto& sec : tvrl_binder::story::parse(story).sections) {
           if (sec.front.slide == 2) continue;
           kept += "---\nslide: " + std::to_string(sec.front.slide) +
                   "\ntitle: T\nvoice_style: warm\nlang: " +
                   std::string(tvrl_binder::wire_name(s.meta().settings.lang)) + "\n---\n\n";
         }
         EXPECT_TRUE(s.write_story(s.meta().settings.lang, kept).ok());
       },
       "slide 2 has no story section",
       {1}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh project per case, since each one is left damaged.
    Project p(false);
    c.break_project(*p.store);
    tavrel::translate::ModelGuard slot(tavrel::translate::MODEL_GATE);
    ::testing::internal::CaptureStderr();
    auto total = generate(*p.store, slot);
    ::testing::internal::GetCapturedStderr();
    ASSERT_FALSE(total.ok());
    // Compares the whole error, including the detail that names the cause, because both cases
    // share the same code and key.
    EXPECT_EQ(total.error(), tavrel::error::AppError::make("E204", "error.project.draft_failed", c.detail))
        << total.error().text();
    std::vector<std::uint32_t> aliased;
    for (const auto& [slide, entry] : p.store->meta().aliases) aliased.push_back(slide);
    // In the second case this is {1}: slide 1 kept its entry, and slide 3 was never reached
    // although its section exists.
    EXPECT_EQ(aliased, c.written);
    if (!c.written.empty()) {
      EXPECT_NE(p.story().find("Revenue grew in every region"), std::string::npos) << p.story();
      EXPECT_EQ(p.story().find("We expect steady growth"), std::string::npos) << p.story();
    }
  }
}

// Hidden slides are skipped, and a deck with nothing left to draft is a success with a total of 0,
// not an error.
TEST(Generate, AllHiddenWritesNothing) {
  NoServer env;
  Project p(true);
  const std::string before = p.story();
  tavrel::translate::ModelGuard slot(tavrel::translate::MODEL_GATE);
  ::testing::internal::CaptureStderr();
  auto total = generate(*p.store, slot);
  ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(total.ok());
  EXPECT_EQ(*total, 0u);
  EXPECT_EQ(p.story(), before);
  EXPECT_TRUE(p.store->meta().aliases.empty());
}

TEST(Generate, RefusesWithoutTheSlot) {
  NoServer env;
  Project p(false);
  // A default-constructed guard holds no gate. The run must fail on that instead of acquiring the
  // slot itself.
  tavrel::translate::ModelGuard none;
  auto total = generate(*p.store, none);
  ASSERT_FALSE(total.ok());
  EXPECT_EQ(total.error().code, "E204");
}

// An override set to an empty string still counts as the chosen path: it does not fall back to the
// name derived from the model. That is why the message shows nothing after "mmproj not found: ".
TEST(OpenModel, EmptyProjectorPathIsMissing) {
  auto tmp = tvrl_base::TempDir::create();
  ASSERT_TRUE(tmp.ok());
  tavrel::translate::testing::write_text(tmp->path() / "gemma-4-E2B-it-Q4_0.gguf", "model");
  ScopedEnv server("TVRL_LLAMA_SERVER", tavrel::translate::testing::standin_llama_server().string());
  ScopedEnv model("TVRL_LLM_MODEL", (tmp->path() / "gemma-4-E2B-it-Q4_0.gguf").string());
  ScopedEnv mmproj("TVRL_MMPROJ", "");
  ::testing::internal::CaptureStderr();
  EXPECT_FALSE(SlideDrafter::open_model().has_value());
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "TVRL draft: model unavailable (mmproj not found: ); using slide text\n");
}

// Without a model file, "again" belongs only to a pack that was once in place: its folder
// holds the marker of a verified file.
TEST(OpenModel, AMissingModelSaysWhetherThePackWasEverInPlace) {
  auto tmp = tvrl_base::TempDir::create();
  ASSERT_TRUE(tmp.ok());
  ScopedEnv models("TVRL_MODELS", (tmp->path() / "models").string());
  ScopedEnv model("TVRL_LLM_MODEL", std::nullopt);
  struct Case {
    const char* name;
    bool marker;
    ModelProblem::Kind kind;
    const char* key;
  };
  // Order matters: both cases share one folder and the marker stays there once written, so the
  // case without it has to run first.
  const Case cases[] = {
      {"never downloaded (a failed try left its empty .part)", false, ModelProblem::Kind::NotInstalled,
       "error.llm.model_not_installed"},
      {"once verified, its file since removed", true, ModelProblem::Kind::NoModel, "error.llm.model_missing"},
  };
  const fs::path pack = tmp->path() / "models" / "gemma4";
  fs::create_directories(pack);
  // An empty .part file alone must count neither as a model nor as proof of an earlier install.
  tavrel::translate::testing::write_text(pack / "gemma-4-E4B-it-Q4_0.gguf.part", "");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.marker) tavrel::translate::testing::write_text(pack / ".tvrl-pack.json", R"({"version":"1","files":{}})");
    const std::optional<ModelProblem> problem = SlideDrafter::missing_model_files();
    ASSERT_TRUE(problem.has_value());
    EXPECT_EQ(problem->kind, c.kind);
    EXPECT_EQ(problem_key(problem->kind), c.key);
    // The message is the same in both cases; only the kind, and the key derived from it, tells
    // them apart.
    EXPECT_EQ(problem->message, "model not found: download the gemma4 pack (looked in " + pack.string() + ")");
  }
}

// With no override, the projector is looked for in the model's folder under a name picked from the
// model's file name. Neither projector file is created, so opening fails and the message reveals
// which path was chosen.
TEST(OpenModel, ProjectorChosenByModelName) {
  auto tmp = tvrl_base::TempDir::create();
  ASSERT_TRUE(tmp.ok());
  ScopedEnv server("TVRL_LLAMA_SERVER", tavrel::translate::testing::standin_llama_server().string());
  ScopedEnv mmproj("TVRL_MMPROJ", std::nullopt);
  struct Case {
    const char* model;
    const char* projector;
  };
  // The match is case-sensitive: "E2B" selects the E2B projector, while "e2b" does not match and
  // gets the E4B one.
  const Case cases[] = {{"gemma-4-E2B-it-Q4_0.gguf", "mmproj-gemma-4-E2B-it-Q8_0.gguf"},
                        {"gemma-4-e2b-it.gguf", "mmproj-gemma-4-E4B-it-Q8_0.gguf"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.model);
    tavrel::translate::testing::write_text(tmp->path() / c.model, "model");
    ScopedEnv model("TVRL_LLM_MODEL", (tmp->path() / c.model).string());
    ::testing::internal::CaptureStderr();
    EXPECT_FALSE(SlideDrafter::open_model().has_value());
    EXPECT_EQ(::testing::internal::GetCapturedStderr(),
              "TVRL draft: model unavailable (mmproj not found: " + (tmp->path() / c.projector).string() +
                  "); using slide text\n");
  }
}

// Drives apply directly with hand-made drafts, to fix how repeated writes, blank titles and
// missing targets behave.
TEST(Apply, WritesBodyTitleAndAliasEntry) {
  NoServer env;
  Project p(false);
  ::testing::internal::CaptureStderr();
  auto drafter = SlideDrafter::create(*p.store);
  ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(drafter.ok());
  // Parses the stored story on every call, so it sees the effect of the apply just before it.
  const auto title_of = [&](std::uint32_t n) {
    for (const auto& sec : tvrl_binder::story::parse(p.story()).sections) {
      if (sec.front.slide == n) return sec.front.title;
    }
    return std::string("<none>");
  };
  const std::string old_title = title_of(2);
  ASSERT_TRUE(drafter->apply(*p.store, 1, {"First", "One.", {{"el_a", "a"}}}).ok());
  ASSERT_TRUE(drafter->apply(*p.store, 2, {"  ", "Two.", {{"el_b", "b"}, {"el_c", "c"}}}).ok());
  EXPECT_EQ(title_of(1), "First");
  EXPECT_EQ(title_of(2), old_title);  // a blank title keeps the section's
  EXPECT_NE(p.story().find("Two."), std::string::npos);
  ASSERT_TRUE(drafter->apply(*p.store, 2, {"Second", "Again.", {{"el_d", "d"}}}).ok());
  // A second apply replaces the slide's alias entry instead of merging into it: el_b and el_c are
  // gone and only el_d is left. The body is replaced the same way, as the next check shows.
  EXPECT_EQ(p.store->meta().aliases,
            (tvrl_project::model::Aliases{{1, {{"el_a", "a"}}}, {2, {{"el_d", "d"}}}}));
  EXPECT_EQ(p.story().find("Two."), std::string::npos);

  // The deck has three slides, so 9 has no section to write to.
  auto missing = drafter->apply(*p.store, 9, {"T", "B", {}});
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error(), tavrel::error::AppError::make("E204", "error.project.draft_failed",
                                                           "slide 9 has no story section"));
  // A copy, so that changing the language does not touch the first drafter. The new language is
  // one the project has no story for, whichever it started with.
  SlideDrafter other = *drafter;
  const bool ja = other.lang == tvrl_binder::story::Lang::Ja;
  other.lang = ja ? tvrl_binder::story::Lang::Zh : tvrl_binder::story::Lang::Ja;
  auto no_story = other.apply(*p.store, 1, {"T", "B", {}});
  ASSERT_FALSE(no_story.ok());
  EXPECT_EQ(no_story.error().detail, ja ? "missing Zh story" : "missing Ja story");
}

std::string picture(int id) {
  return "<p:pic><p:nvPicPr><p:cNvPr id=\"" + std::to_string(id) +
         "\" name=\"p\"/><p:cNvPicPr/><p:nvPr/></p:nvPicPr>"
         "<p:spPr>" +
         t::xfrm(457200, 1600200, 3000000, 2000000) + "</p:spPr></p:pic>";
}

// A picture and a two-paragraph text box entering on two clicks: after import
// and a text-only drafting run both reveals bind, and the box's starts on its
// first words (after the title, when the slide has one).
TEST(Generate, RevealsOfImportedBuildsBindAndComeAtTheirWords) {
  NoServer env;
  for (const bool titled : {false, true}) {
    SCOPED_TRACE(titled ? "with a title" : "without a title");
    tvrl_base::TempDir tmp = std::move(tvrl_base::TempDir::create().value());
    t::DeckBuilder d;
    // Written out by hand because the test needs two paragraphs in one shape. Its id 4 and the
    // picture's id 3 must match the ids given to entrances below.
    const std::string box =
        "<p:sp><p:nvSpPr><p:cNvPr id=\"4\" name=\"b\"/><p:cNvSpPr/><p:nvPr/></p:nvSpPr><p:spPr>" +
        t::xfrm(4000000, 1600200, 4000000, 2000000) +
        "</p:spPr><p:txBody><a:bodyPr/><a:p><a:r><a:t>Revenue grew in every region</a:t></a:r></a:p>"
        "<a:p><a:r><a:t>Costs fell while margins rose</a:t></a:r></a:p></p:txBody></p:sp>";
    d.slide({(titled ? title_shape(2, "Quarterly results") : std::string()) + picture(3) + box, "",
             t::entrances({3, 4}), "", "", ""});
    d.write(tmp.path() / "deck.pptx");
    auto store = ProjectStore::create(tmp.path() / "deck.pptx", tmp.path());
    ASSERT_TRUE(store.ok()) << store.error().display();
    tavrel::translate::ModelGuard slot(tavrel::translate::MODEL_GATE);
    ::testing::internal::CaptureStderr();
    auto total = generate(*store, slot);
    ::testing::internal::GetCapturedStderr();
    ASSERT_TRUE(total.ok()) << total.error().text();

    const auto lang = store->meta().settings.lang;
    const std::string story = store->read_story(lang).value().value_or("");
    auto geometry = store->binder_geometry();
    ASSERT_TRUE(geometry.ok());
    // The checking document is built from what the run stored, so the markers in the story and the
    // alias table are tested together.
    tavrel::ir::Aliases aliases(store->meta().aliases.begin(), store->meta().aliases.end());
    const tavrel::ir::Project doc("p", "deck", story, *geometry, aliases, "data_focus_v1");
    for (const auto& problem : doc.snapshot().diagnostics) {
      EXPECT_NE(problem.code, "STORY006") << problem.message << "\n" << story;
    }
    auto preview = doc.preview_with(1, false, std::nullopt);
    ASSERT_TRUE(preview.ok()) << preview.error().text();
    std::vector<tavrel::ir::PreviewAction> reveals;
    for (const auto& a : preview->actions) {
      if (a.type == tvrl_binder::model::ActionType::Reveal) reveals.push_back(a);
    }
    // Stops the test on a wrong count, since reveals[1] is read next. Index 1 is the box, which
    // enters on the second click.
    ASSERT_EQ(reveals.size(), 2u) << story;
    // The box's reveal starts on the box's first words, not one word into them.
    EXPECT_EQ(reveals[1].trigger_word,
              std::optional<std::string>("Revenue grew"))
        << story;
    if (titled) {
      // The title is spoken first, so the box's words, and its reveal, cannot begin at time zero.
      EXPECT_GT(reveals[1].start_ms, 0u) << story;
    }
  }
}

// Slot first, then the project lock: a worker holding the slot while it waits
// for the project lock cannot block the drafting caller forever.
TEST(Generate, SlotBeforeProjectLockDoesNotDeadlock) {
  NoServer env;
  // All slides are hidden, so generate has nothing to draft and the test measures only the
  // locking.
  Project p(true);
  std::mutex project_lock;
  auto worker = std::async(std::launch::async, [&] {
    tavrel::translate::ModelGuard slot(tavrel::translate::MODEL_GATE);
    // Keeps the slot long enough for the caller to be waiting on it. Since the caller does not yet
    // hold the project lock, the worker can take that lock and finish. With the caller's two locks
    // swapped, each thread could wait for the other.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    std::lock_guard<std::mutex> project(project_lock);
  });
  auto caller = std::async(std::launch::async, [&] {
    tavrel::translate::ModelGuard slot(tavrel::translate::MODEL_GATE);
    std::lock_guard<std::mutex> project(project_lock);
    return generate(*p.store, slot).ok();
  });
  ASSERT_EQ(worker.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  ASSERT_EQ(caller.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  EXPECT_TRUE(caller.get());
}

}  // namespace
}  // namespace tavrel::draft
