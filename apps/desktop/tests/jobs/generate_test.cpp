/*
 * Runs the generation and drafting commands on small decks built in temporary folders and checks
 * what they return, emit, and leave on disk and in the open workspace. A fixture creates and
 * registers the project, a recorder keeps its progress events, and a set of fake steps replaces
 * the model and the speech engine. Locks matter throughout: the model slot is taken before the
 * project lock, and the project lock before the workspaces mutex. Tests that need two threads at a
 * certain point meet through promises or bounded polling, so a stuck run mostly shows up as a
 * timeout.
 */
#include "jobs/generate.hpp"

#include <gtest/gtest.h>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "tvrl_base/fs.hpp"
#include "tvrl_base/unicode.hpp"
#include "tvrl_binder/story.hpp"
#include "tvrl_ir/narration_edits.hpp"

#include "commands/commands.hpp"
#include "commands/edit_commands.hpp"
#include "commands/project_commands.hpp"
#include "shell/shell_server.hpp"
#include "support/deck_builder.hpp"
#include "support/e2e.hpp"
#include "support/llama_standin.hpp"

namespace tavrel::commands::project_commands {
namespace {

namespace fs = std::filesystem;
namespace t = tvrl_pptx::testing;
using namespace std::chrono_literals;
using tavrel::sidecars::testing::ScopedEnv;
using tavrel::testing::read_text;
using tvrl_base::err;
using tvrl_base::json::Json;

// The open documents rebuilt from the files a test wrote behind them, under
// the project lock, keeping the language-list revision.
tvrl_base::Result<void, AppError> refresh_workspace(Shared& shared, std::string_view project_id) {
  // The whole rebuild runs inside with_project, so nothing that takes the same project lock can
  // change the files between the read and the swap. The workspaces mutex is taken inside it, and
  // code that needs both should keep that order.
  return shared.with_project(project_id, [&](ProjectStore& store) -> tvrl_base::Result<void, AppError> {
    // The new workspace is built before the map is locked, so a failed read returns early and
    // leaves the open one as it was.
    auto fresh = workspace_from(store);
    if (!fresh) return err(std::move(fresh).error());
    std::lock_guard<std::mutex> lock(shared.workspaces_mutex);
    const auto old = shared.workspaces.find(std::string(project_id));
    if (old != shared.workspaces.end()) {
      // The UI keeps the language list of the highest revision: never go back.
      fresh->languages_rev.store(old->second.languages_rev.load());
      // The entry is assigned in place under its existing key. The revision has to be copied
      // first, because this assignment overwrites the old counter.
      old->second = std::move(fresh).value();
    } else {
      shared.workspaces.emplace(std::string(project_id), std::move(fresh).value());
    }
    return {};
  });
}

// ---- fixtures ----

// Keeps every "project:progress" payload, optionally running a hook first.
class Recorder final : public AppHandle {
 public:
  // Runs on the thread that emits, before the event is stored and outside the mutex, so a hook may
  // block or take other locks. It is read without a lock, so set it before the run starts.
  std::function<void(const Json&)> hook;

  void emit(std::string_view name, const Json& payload) override {
    // Events with other names are dropped before the hook, so neither the hooks nor the expected
    // lists need to deal with them.
    if (name != "project:progress") return;
    if (hook) hook(payload);
    std::lock_guard lock(mutex_);
    // Payloads are kept as compact JSON text, so a test compares whole events as strings and an
    // extra or absent key counts as a difference.
    events_.push_back(tvrl_base::json::compact(payload));
  }
  std::vector<std::string> events() const {
    std::lock_guard lock(mutex_);
    return events_;
  }

 private:
  // Needed because several tests run the generation on another thread, which emits while the
  // test's own thread may read the list.
  mutable std::mutex mutex_;
  std::vector<std::string> events_;
};

std::string title_shape(int id, const std::string& text) {
  return t::shape(id, t::xfrm(457200, 274638, 8229600, 1143000), "<p:ph type=\"title\"/>", text);
}
// Passes no placeholder, unlike the title. Each slide gets its title first and this shape second,
// which is why tests find the body text at elements.at(1).
std::string body_shape(int id, const std::string& text) {
  return t::shape(id, t::xfrm(457200, 1600200, 8229600, 4525963), "", text);
}

// "---" front matter and a body for one slide of an English script.
std::string section(std::uint32_t slide, const std::string& body) {
  // The section ends with a blank line so that sections can be joined by plain addition. An empty
  // body still gives a section with its front matter, which differs from a slide with no section
  // at all.
  return "---\nslide: " + std::to_string(slide) + "\ntitle: T" + std::to_string(slide) +
         "\nvoice_style: warm\nlang: en\n---\n" + body + "\n\n";
}

// An open project of a generated deck (one entry per slide: hidden or not),
// registered in a fresh shared state with a recording handle.
struct Open {
  // Declared first so that it is destroyed last: members go in reverse order, and the shared state
  // with its open project is dropped while the folder still exists.
  tvrl_base::TempDir tmp = std::move(tvrl_base::TempDir::create().value());
  std::shared_ptr<Shared> shared = std::make_shared<Shared>();
  std::shared_ptr<Recorder> recorder = std::make_shared<Recorder>();
  std::string id;

  // Writes the deck, creates the store, and puts the settings, phase and script on disk before
  // registering, so the workspace opens on finished files. The recorder is attached only at the
  // end, so it cannot receive anything from the registration itself.
  explicit Open(const std::vector<bool>& hidden, ProjectState phase = ProjectState::Analyzing) {
    t::DeckBuilder d;
    for (std::size_t i = 0; i < hidden.size(); ++i) {
      const std::string n = std::to_string(i + 1);
      // Slide numbers start at 1 while the vector index starts at 0: hidden[0] belongs to slide 1.
      // A hidden slide still takes a number, so {false, true, false} leaves slides 1 and 3
      // visible.
      d.slide({title_shape(2, "Heading " + n) + body_shape(3, "Revenue grew in region " + n),
               hidden[i] ? "show=\"0\"" : "", "", "", "", ""});
    }
    d.write(tmp.path() / "deck.pptx");
    auto made = ProjectStore::create(tmp.path() / "deck.pptx", tmp.path());
    EXPECT_TRUE(made.ok()) << made.error().display();
    ProjectStore store = std::move(made).value();
    store.meta().settings.lang = Lang::En;
    // The phase is assigned directly instead of going through the checked moves, so a test can
    // start from whichever phase it needs. write_meta then puts it on disk.
    store.meta().state = phase;
    EXPECT_TRUE(store.write_meta().ok());
    std::string story;
    // Each slide, hidden ones included, gets a section with a blank body. A blank body needs a
    // draft, so a first run drafts each visible slide unless the test changes the script.
    for (std::size_t i = 0; i < hidden.size(); ++i) story += section(static_cast<std::uint32_t>(i + 1), "");
    EXPECT_TRUE(store.write_story(Lang::En, story).ok());
    auto view = register_project(AppState(shared), std::move(store));
    EXPECT_TRUE(view.ok()) << view.error().text();
    id = view->project_id;
    AppState(shared).setup(recorder);
  }

  // Calls f with the project's lock held, so f must not wait for a thread that needs the same
  // lock. The plain auto return type drops references, so a result such as the root path is copied
  // out before the lock is released.
  template <class F>
  auto with_store(F f) {
    ProjectHandle h = shared->project_handle(id);
    std::lock_guard lock(h->mutex);
    return f(h->project.store);
  }
  ProjectState phase() {
    return with_store([](ProjectStore& s) { return s.meta().state; });
  }
  std::string story() {
    // A story that does not exist reads as an empty string here. A read that fails is a different
    // case, and value() is then called on an error.
    return with_store([](ProjectStore& s) { return s.read_story(Lang::En).value().value_or(""); });
  }
  // The lock is held only while root() looks up the path. The file itself is read without it, so
  // the journal is compared when no run is writing.
  std::string journal() { return read_text(root() / "journal.jsonl"); }
  fs::path root() {
    return with_store([](ProjectStore& s) { return s.root(); });
  }
  void close() { EXPECT_TRUE(project_close(AppState(shared), id).ok()); }
};

// The open workspace's primary script.
std::string workspace_story(Open& p) {
  // The returned string is built before the lock is released, so the caller keeps its own text
  // even if the workspace is replaced straight afterwards.
  std::lock_guard lock(p.shared->workspaces_mutex);
  return p.shared->workspaces.at(p.id).primary_variant().project.story_md();
}

// Builds the exact text the recorder would hold for one event. No slide, key or detail is written
// as null instead of being left out, and there is no text_draft field, so an event that carries
// one cannot equal the result.
std::string event(const std::string& id, std::optional<std::uint32_t> slide, std::uint32_t total,
                  const std::string& stage, bool voicing = false, const std::string& key = "",
                  const std::string& detail = "") {
  Json j = Json::object();
  j["project_id"] = id;
  j["slide"] = slide ? Json(*slide) : Json(nullptr);
  j["total"] = total;
  j["stage"] = stage;
  j["voicing"] = voicing;
  j["message_key"] = key.empty() ? Json(nullptr) : Json(key);
  j["detail"] = detail.empty() ? Json(nullptr) : Json(detail);
  return tvrl_base::json::compact(j);
}

// The events of a run over these slides, a failed slide's ready carrying its key and detail.
std::vector<std::string> run_events(
    const std::string& id, const std::vector<std::uint32_t>& slides,
    const std::map<std::uint32_t, std::pair<std::string, std::string>>& failed = {}) {
  // The total is the number of slides listed, so the list fits a run that covers just those
  // slides. It holds one starting event and three per slide: slides {1, 2, 3} give 10 events, and
  // the ready event of the k-th listed slide sits at index 3k.
  const auto total = static_cast<std::uint32_t>(slides.size());
  std::vector<std::string> out{event(id, std::nullopt, total, "scripting")};
  for (std::uint32_t n : slides) {
    out.push_back(event(id, n, total, "scripting"));
    out.push_back(event(id, n, total, "voicing"));
    const auto f = failed.find(n);
    if (f == failed.end()) {
      // Only the ready event can report voicing as true. The scripting and voicing events before
      // it carry false, also for a slide that succeeds.
      out.push_back(event(id, n, total, "ready", true));
    } else {
      out.push_back(event(id, n, total, "ready", false, f->second.first, f->second.second));
    }
  }
  return out;
}

// Steps without a model that draft a fixed text and record what they did.
struct Fakes {
  // Guards the two lists of calls, since the steps may run on an async thread. The hooks are
  // called before it is taken, so a hook that blocks does not hold it.
  std::mutex mutex;
  std::vector<std::uint32_t> drafted;
  std::vector<std::uint32_t> voiced;
  // Slides whose synthesis answers an error. They are not added to voiced, while a silenced slide
  // is added and still brings a warning.
  std::set<std::uint32_t> failing_voice;
  std::set<std::uint32_t> silenced_voice;                        // voiced as silence, with a warning
  std::map<std::uint32_t, tavrel::draft::TextReason> from_text;  // drafts read from the slide text
  std::function<void(std::uint32_t)> before_draft;
  // Runs while the synthesis step owns the model slot, which the slot tests rely on to make
  // another thread queue up behind it.
  std::function<void(std::uint32_t)> during_synthesis;

  GenerateSteps steps() {
    // Starting from the standard steps keeps the real behaviour of whatever is not replaced below.
    // The lambdas capture this object by pointer, so it must outlive the steps it hands out.
    GenerateSteps s = GenerateSteps::standard();
    s.open_model = [](const std::function<bool()>&)
        -> tvrl_base::Result<tavrel::translate::LlamaTranslator, tavrel::draft::ModelProblem> {
      // Without a server the run goes on with a null model instead of ending, which is what the
      // draft step below expects to receive. The text "no server" later appears as the detail of a
      // NoModel draft.
      return tvrl_base::err(
          tavrel::draft::ModelProblem{tavrel::draft::ModelProblem::Kind::NoServer, "no server"});
    };
    s.draft = [this](const tavrel::draft::SlideDrafter&, tavrel::translate::JsonModel* model,
                     std::uint32_t slide) -> tvrl_base::Result<tavrel::draft::SlideDraft, AppError> {
      EXPECT_EQ(model, nullptr);
      if (before_draft) before_draft(slide);
      std::lock_guard lock(mutex);
      drafted.push_back(slide);
      tavrel::draft::SlideDraft d{"", "Narration of slide " + std::to_string(slide) + ".", {}};
      if (const auto r = from_text.find(slide); r != from_text.end()) {
        // The reason marks the draft as read from the slide text. Only ModelFailed fills failure
        // on the draft itself, so a NoImage draft ends up with no detail in the summary.
        d.from_text = r->second;
        if (r->second == tavrel::draft::TextReason::ModelFailed) d.failure = "no JSON object";
      }
      return d;
    };
    s.synthesize =
        [this](const ProjectStore&, const ir::SynthesisInput& input,
               tavrel::translate::ModelGuard slot) -> tvrl_base::Result<std::optional<AppError>, AppError> {
      // The guard arrives by value and already locked, so the step owns the slot for as long as it
      // runs and gives it back when the parameter is destroyed.
      EXPECT_TRUE(slot.owns_lock());
      EXPECT_EQ(slot.mutex(), &tavrel::translate::MODEL_GATE);
      if (during_synthesis) during_synthesis(input.slide);
      std::lock_guard lock(mutex);
      // The result has three outcomes: an outer error means the slide was not voiced, an inner
      // AppError means it was voiced with a warning, and an empty optional means it was voiced
      // with nothing to report.
      if (failing_voice.count(input.slide))
        return err(AppError::make("E403", "error.tts.failed", "engine broke"));
      voiced.push_back(input.slide);
      if (silenced_voice.count(input.slide)) {
        return std::optional<AppError>(AppError::make("E403", "warning.tts.unspeakable", "Hangul"));
      }
      return std::optional<AppError>();
    };
    return s;
  }
};

// ---- needs_draft ----

TEST(NeedsDraft, RulesInOrder) {
  // Slide 1 is the one judged in each case. Slide 2 exists so that a script can hold a section for
  // another slide and none for slide 1.
  Open p({false, false});
  std::string text_id;
  std::string picture_free_id;
  p.with_store([&](ProjectStore& s) {
    const auto deck = s.deck().value();
    // The id is read from the parsed deck because the rule about missing focus applies only when
    // an alias points to an element really on the slide. An id such as "nowhere" does not count.
    text_id = deck.slides[0].elements.at(1).id;  // the body text
    return 0;
  });
  using A = std::map<std::string, std::string>;
  // The number in front of each rule tells which check decides, and several cases differ in one
  // detail only. With the same alias to the body text, "Plain words." needs a draft, but adding
  // [focus: el_body] settles it as no draft needed.
  struct Case {
    const char* rule;
    std::string story;  // slide 1's section, or a whole script when it starts with "---"
    A aliases;          // slide 1's entry; none when empty
    bool expected;
  } cases[] = {
      {"2: no section", section(2, "Other slide."), {}, true},
      {"3: blank body", section(1, " \n\t\u3000"), {}, true},
      {"3: directives without a word to speak", section(1, "[focus: x] [pause]"), {}, true},
      {"3: build lines without a word",
       section(1, "[next]\n\n[reveal: Box | fade]"),
       {{"el_body", "x"}},
       true},
      {"6: an element word", section(1, "Look at el_chart1 now."), {}, true},
      {"6: el_ alone is too short", section(1, "The el_ prefix."), {}, false},
      {"5: an alias in the spoken text",
       section(1, "See quarterly_revenue_profit_chart here."),
       {{"quarterly_revenue_profit_chart", "chart_1"}},
       true},
      {"5: an element id in the spoken text",
       section(1, "See chart_1 here."),
       {{"quarterly_revenue_profit_chart", "chart_1"}},
       true},
      {"5: an alias only inside a directive",
       section(1, "[focus: quarterly_revenue_profit_chart] Revenue."),
       {{"quarterly_revenue_profit_chart", "chart_1"}},
       false},
      {"9: an aliased text element and no focus", section(1, "Plain words."), {{"el_body", text_id}}, true},
      {"7: the same slide with a focus",
       section(1, "[focus: el_body] Plain words."),
       {{"el_body", text_id}},
       false},
      {"9: aliases to elements that are not on the slide",
       section(1, "Plain words."),
       {{"el_x", "nowhere"}},
       false},
      {"8: no alias entry", section(1, "Plain words."), {}, false},
      {"4: an unopened ] is kept", section(1, "a]b"), {{"x", "a]b"}}, true},
      {"4: nested brackets are removed whole", section(1, "a[b[c]d]e"), {{"x", "ae"}}, true},
  };
  // The last two cases use an alias target as a probe for the text left after directives are
  // removed. "a[b[c]d]e" must become "ae"; stopping at the first closing bracket would leave
  // "ad]e", which does not contain "ae".
  for (const auto& c : cases) {
    SCOPED_TRACE(c.rule);
    p.with_store([&](ProjectStore& s) {
      EXPECT_TRUE(s.write_story(Lang::En, c.story).ok());
      tvrl_project::model::Aliases table;
      // The table is written even when it is empty, so aliases from the previous case do not carry
      // over into one that expects none.
      if (!c.aliases.empty()) table[1] = c.aliases;
      EXPECT_TRUE(s.set_aliases(table).ok());
      auto needed = needs_draft(s, Lang::En, 1);
      EXPECT_TRUE(needed.ok()) << needed.error().text();
      if (needed) {
        EXPECT_EQ(*needed, c.expected);
      }
      return 0;
    });
  }
  // An absent story counts as empty: every slide needs a draft.
  p.with_store([&](ProjectStore& s) {
    auto absent = needs_draft(s, Lang::Ja, 1);
    EXPECT_TRUE(absent.ok() && *absent);
    return 0;
  });
}

TEST(NeedsDraft, UnreadableStoryAnswersTheStoreError) {
  Open p({false});
  // The story path is taken from the layout, and the file must be removed first because
  // create_directory cannot replace a regular file. The folder makes the read fail, which differs
  // from an absent story that simply counts as empty.
  const fs::path story = p.with_store([](ProjectStore& s) { return s.layout().story(Lang::En, Lang::En); });
  fs::remove(story);
  fs::create_directory(story);
  p.with_store([&](ProjectStore& s) {
    auto read = s.read_story(Lang::En);
    EXPECT_FALSE(read.ok());
    auto needed = needs_draft(s, Lang::En, 1);
    EXPECT_FALSE(needed.ok());
    if (!needed.ok() && !read.ok()) {
      // The store's error has to come through app_error unchanged, not be turned into an answer of
      // true or false that would let a run draft over a script it could not read.
      EXPECT_EQ(needed.error(), app_error(read.error()));
    }
    return 0;
  });
}

TEST(NeedsDraft, ASectionAPersonWroteIsNotDrafted) {
  Open p({false, false});
  const std::string text_id =
      p.with_store([](ProjectStore& s) { return s.deck().value().slides[0].elements.at(1).id; });
  p.with_store([&](ProjectStore& s) {
    // Each body would be drafted by the rules alone: blank, words beside an
    // aliased text element without a focus, and directives only.
    EXPECT_TRUE(s.write_story(Lang::En, section(1, "") + section(2, "We sold more this year.")).ok());
    EXPECT_TRUE(s.set_aliases({{2, {{"el_body", text_id}}}}).ok());
    for (std::uint32_t slide : {1u, 2u}) EXPECT_TRUE(needs_draft(s, Lang::En, slide).value());
    EXPECT_TRUE(narration_edits::record(s, narration_edits::kEdited, Lang::En, {1, 2}).ok());
    // An edit recorded for another language must neither protect nor release the English sections.
    // The checks that follow read English only.
    EXPECT_TRUE(narration_edits::record(s, narration_edits::kEdited, Lang::Ja, {3}).ok());
    for (std::uint32_t slide : {1u, 2u}) EXPECT_FALSE(needs_draft(s, Lang::En, slide).value());
    // Redrafted on request: automatic runs may draft it again.
    EXPECT_TRUE(narration_edits::record(s, narration_edits::kDrafted, Lang::En, {2}).ok());
    // The drafted record names slide 2 alone, so the protection of slide 1 has to survive a later
    // record that does not mention it.
    EXPECT_FALSE(needs_draft(s, Lang::En, 1).value());
    EXPECT_TRUE(needs_draft(s, Lang::En, 2).value());
    return 0;
  });
}

// ---- advance ----

std::size_t lines(const std::string& text) {
  return static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n'));
}

TEST(Advance, WalksForwardOneCheckedMoveAtATime) {
  using S = ProjectState;
  // moves is the number of journal lines added. From Voicing with the target Storyboarding, the
  // walk makes one move and ends in TimelineReady, while TimelineReady and Done stay where they
  // are with no move, so the walk does not go backwards.
  struct Case {
    S from;
    S target;
    S end;
    std::size_t moves;
  } cases[] = {
      {S::Created, S::Storyboarding, S::Storyboarding, 4},
      {S::Voicing, S::Storyboarding, S::TimelineReady, 1},
      {S::Analyzing, S::TimelineReady, S::TimelineReady, 4},
      {S::TimelineReady, S::Storyboarding, S::TimelineReady, 0},
      {S::Done, S::TimelineReady, S::Done, 0},
      {S::Storyboarding, S::Storyboarding, S::Storyboarding, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(tvrl_project::state::name(c.from)) + " to " +
                 std::string(tvrl_project::state::name(c.target)));
    Open p({false}, c.from);
    // Counted after the project is set up, so entries made by creating and registering it are left
    // out of the difference.
    const std::size_t before = lines(p.journal());
    p.with_store([&](ProjectStore& s) {
      advance(s, c.target);
      return 0;
    });
    EXPECT_EQ(p.phase(), c.end);
    EXPECT_EQ(lines(p.journal()) - before, c.moves);
    // The moves reached project.json too.
    auto reopened = read_text(p.root() / "project.json");
    // The quotes around the name keep it from matching as part of a longer word.
    EXPECT_NE(reopened.find("\"" + std::string(tvrl_project::state::name(c.end)) + "\""), std::string::npos);
  }
}

TEST(Advance, ARefusedMoveIsPrintedAndEndsTheWalk) {
  Open p({false}, ProjectState::Analyzing);
  // project.json cannot be replaced while a folder stands in its place.
  fs::remove(p.root() / "project.json");
  // Reading the state is not affected, since the store already holds it in memory. Only saving the
  // first move, from Analyzing to Scripting, fails.
  fs::create_directory(p.root() / "project.json");
  ::testing::internal::CaptureStderr();
  p.with_store([](ProjectStore& s) {
    advance(s, ProjectState::TimelineReady);
    return 0;
  });
  const std::string printed = ::testing::internal::GetCapturedStderr();
  EXPECT_TRUE(printed.starts_with("failed to advance project state to scripting: ")) << printed;
  // The target is several moves away, so a single printed line shows that the walk stopped at the
  // first refusal instead of trying the next phase.
  EXPECT_EQ(lines(printed), 1u) << printed;
}

// ---- generate_project ----

TEST(Generate, VoicingFailureIsAWarningAndTheRunGoesOn) {
  // Slide 2 fails between two that succeed, so the test shows both that the earlier result is kept
  // and that the later slide is still reached.
  Open p({false, false, false});
  Fakes fakes;
  fakes.failing_voice = {2};
  auto summary = generate_project(*p.shared, p.id, fakes.steps());
  ASSERT_TRUE(summary.ok()) << summary.error().text();
  EXPECT_EQ(tvrl_base::json::compact(to_json(*summary)),
            "{\"slides\":3,\"voiced\":2,\"warnings\":[{\"slide\":2,\"message_key\":\"error.tts.failed\","
            "\"detail\":\"engine broke\"}]}");
  EXPECT_EQ(p.recorder->events(), run_events(p.id, {1, 2, 3}, {{2, {"error.tts.failed", "engine broke"}}}));
  EXPECT_EQ(fakes.drafted, (std::vector<std::uint32_t>{1, 2, 3}));
  EXPECT_EQ(fakes.voiced, (std::vector<std::uint32_t>{1, 3}));
  const std::string story = p.story();
  // Slide 2's narration must be in the script even though its voicing failed: the draft is stored
  // before the engine is asked.
  for (const char* body : {"Narration of slide 1.", "Narration of slide 2.", "Narration of slide 3."}) {
    EXPECT_NE(story.find(body), std::string::npos) << body;
  }
  EXPECT_EQ(p.phase(), ProjectState::TimelineReady);
  // The deck voice was chosen once and stored.
  EXPECT_FALSE(p.with_store([](ProjectStore& s) { return s.meta().settings.voice_id; }).empty());
  // The workspace was rebuilt from the drafted script.
  std::lock_guard lock(p.shared->workspaces_mutex);
  EXPECT_NE(p.shared->workspaces.at(p.id).active_variant().project.story_md().find("Narration of slide 3."),
            std::string::npos);
}

TEST(Generate, ASlideVoicedAsSilenceCountsAsVoicedWithItsWarning) {
  Open p({false, false, false});
  Fakes fakes;
  // Two kinds of trouble side by side: slide 2 is counted in voiced and slide 3 is not, so the
  // count is 2 although there are two warnings.
  fakes.silenced_voice = {2};
  fakes.failing_voice = {3};
  auto summary = generate_project(*p.shared, p.id, fakes.steps());
  ASSERT_TRUE(summary.ok()) << summary.error().text();
  EXPECT_EQ(
      tvrl_base::json::compact(to_json(*summary)),
      "{\"slides\":3,\"voiced\":2,\"warnings\":[{\"slide\":2,\"message_key\":\"warning.tts.unspeakable\","
      "\"detail\":\"Hangul\"},{\"slide\":3,\"message_key\":\"error.tts.failed\",\"detail\":\"engine "
      "broke\"}]}");
  std::vector<std::string> want = run_events(p.id, {1, 2, 3}, {{3, {"error.tts.failed", "engine broke"}}});
  // Index 6 is slide 2's ready event: one starting event, then three for slide 1 at 1 to 3 and
  // three for slide 2 at 4 to 6. It is replaced by hand because run_events has no form for a ready
  // event that is voiced and also carries a key.
  want[6] = event(p.id, 2, 3, "ready", true, "warning.tts.unspeakable", "Hangul");
  EXPECT_EQ(p.recorder->events(), want);
  EXPECT_EQ(p.phase(), ProjectState::TimelineReady);
}

TEST(Generate, DraftsReadFromSlideTextSayWhyAndARedraftAsksTheModelAgain) {
  using tavrel::draft::TextReason;
  Open p({false, false, false, false});
  Fakes fakes;
  // Slide 3 is left out on purpose and stands for a slide the model drafted, so it must not appear
  // in text_drafts.
  fakes.from_text = {{1, TextReason::NoModel}, {2, TextReason::ModelFailed}, {4, TextReason::NoImage}};
  auto summary = generate_project(*p.shared, p.id, fakes.steps());
  ASSERT_TRUE(summary.ok()) << summary.error().text();
  // The details come from different places: "no server" from the failed attempt to open the model,
  // "no JSON object" from the draft itself, and none for a slide without an image.
  EXPECT_EQ(summary->text_drafts,
            (std::vector<GenerateWarning>{{1, "error.llm.server_missing", "no server"},
                                          {2, "error.llm.slide_failed", "no JSON object"},
                                          {4, "error.llm.no_image", std::nullopt}}));
  EXPECT_EQ(tvrl_base::json::compact(to_json(*summary)),
            "{\"slides\":4,\"voiced\":4,\"warnings\":[],\"text_drafts\":[{\"slide\":1,\"message_key\":"
            "\"error.llm.server_missing\",\"detail\":\"no server\"},{\"slide\":2,\"message_key\":"
            "\"error.llm.slide_failed\",\"detail\":\"no JSON object\"},{\"slide\":4,\"message_key\":"
            "\"error.llm.no_image\",\"detail\":null}]}");
  // The ready event of a slide read from its text says so; the model's slide keeps the plain event.
  const std::vector<std::string> events = p.recorder->events();
  // Four slides give 1 + 4 * 3 = 13 events, so the ready events of slides 1, 2 and 3 are at
  // indexes 3, 6 and 9.
  ASSERT_EQ(events.size(), 13u);
  EXPECT_NE(events[3].find("\"text_draft\":\"error.llm.server_missing\""), std::string::npos) << events[3];
  EXPECT_NE(events[6].find("\"text_draft\":\"error.llm.slide_failed\""), std::string::npos) << events[6];
  EXPECT_EQ(events[9], event(p.id, 3, 4, "ready", true));

  // A plain run drafts nothing again; a redraft asks for the slides named, except one a person wrote.
  EXPECT_TRUE(p.with_store([](ProjectStore& s) {
    return narration_edits::record(s, narration_edits::kEdited, Lang::En, {2}).ok();
  }));
  fakes.drafted.clear();
  // With the reasons cleared, a redrafted slide counts as the model's own draft, so the old notes
  // must not show up in the new summary.
  fakes.from_text.clear();
  auto plain = generate_project(*p.shared, p.id, fakes.steps());
  ASSERT_TRUE(plain.ok()) << plain.error().text();
  EXPECT_TRUE(fakes.drafted.empty());
  EXPECT_TRUE(plain->text_drafts.empty());
  // The last argument names the slides to redraft even though their sections are filled. Slide 2
  // was recorded as edited above, so only 1 and 4 reach the draft step.
  auto again = generate_project(*p.shared, p.id, fakes.steps(), {1, 2, 4});
  ASSERT_TRUE(again.ok()) << again.error().text();
  EXPECT_EQ(fakes.drafted, (std::vector<std::uint32_t>{1, 4}));
  EXPECT_TRUE(again->text_drafts.empty());
}

// Per slide of the active language's snapshot, what it says of its draft's origin.
std::map<std::uint32_t, std::string> snapshot_origins(const ir::IrSnapshot& snapshot) {
  return snapshot.text_drafts;
}

TEST(Generate, ADraftReadFromSlideTextIsSaidSoAfterAReopenUntilAnEditOrTheModelsDraft) {
  using tavrel::draft::TextReason;
  using Origins = std::map<std::uint32_t, std::string>;
  Open p({false, false, false, false});
  Fakes fakes;
  fakes.from_text = {{1, TextReason::NoModel}, {2, TextReason::ModelFailed}, {3, TextReason::NoImage}};
  ASSERT_TRUE(generate_project(*p.shared, p.id, fakes.steps()).ok());
  const Origins all{
      {1, "error.llm.server_missing"}, {2, "error.llm.slide_failed"}, {3, "error.llm.no_image"}};
  // nullopt asks for the whole deck and a number for that slide alone. The lambda reads p.id at
  // each call, so it still works after the project is reopened under a new id.
  const auto shown = [&] { return snapshot_origins(ir_get(AppState(p.shared), p.id, std::nullopt).value()); };
  EXPECT_EQ(shown(), all);
  // Written by slide number, and only for slides that have one.
  const std::string json = tvrl_base::json::compact(ir::to_json(ir_get(AppState(p.shared), p.id, 1).value()));
  // The snapshot for slide 1 must list that slide's note alone, and slide 4, which has no note,
  // must have no text_drafts key at all instead of an empty object.
  EXPECT_TRUE(json.ends_with(",\"text_drafts\":{\"1\":\"error.llm.server_missing\"}}")) << json;
  EXPECT_EQ(
      tvrl_base::json::compact(ir::to_json(ir_get(AppState(p.shared), p.id, 4).value())).find("text_drafts"),
      std::string::npos);

  // Closed and opened again, as after a restart: the journal says it.
  const fs::path root = p.root();
  p.close();
  auto reopened = project_open(AppState(p.shared), root.string());
  ASSERT_TRUE(reopened.ok()) << reopened.error().text();
  // The helpers of the fixture look the project up by this id, so it has to follow the reopened
  // project before one of them is used again.
  p.id = reopened->project_id;
  EXPECT_EQ(shown(), all);

  // A person's edit ends the slide's note, in the edit's own answer too; so does the model's draft.
  auto edited = ir_update_story(AppState(p.shared), p.id, 1, "Typed by a person.", std::nullopt);
  ASSERT_TRUE(edited.ok()) << edited.error().text();
  EXPECT_EQ(snapshot_origins(edited->ir),
            (Origins{{2, "error.llm.slide_failed"}, {3, "error.llm.no_image"}}));
  // Slide 2 now gets a draft with no reason, which removes its note, while slide 3 is read from
  // text again for another cause, so its note changes from no_image to server_missing.
  fakes.from_text = {{3, TextReason::NoModel}};
  ASSERT_TRUE(generate_project(*p.shared, p.id, fakes.steps(), {2, 3}).ok());
  EXPECT_EQ(shown(), (Origins{{3, "error.llm.server_missing"}}));
  // Rebuilding from the files must give the same notes as the live workspace. Otherwise the run
  // would have updated one and not the other.
  ASSERT_TRUE(refresh_workspace(*p.shared, p.id).ok());
  EXPECT_EQ(shown(), (Origins{{3, "error.llm.server_missing"}}));
  EXPECT_EQ(p.with_store([](ProjectStore& s) { return narration_edits::text_drafts(s, Lang::En).value(); }),
            (Origins{{3, "error.llm.server_missing"}}));
}

TEST(Generate, APersonsNarrationIsNeverRedraftedAndSilentSlidesNeedNoEngine) {
  Open p({false, false, false, false});
  const std::string text_id =
      p.with_store([](ProjectStore& s) { return s.deck().value().slides[2].elements.at(1).id; });
  p.with_store([&](ProjectStore& s) {
    // 1 untouched; 2 emptied and 3 written by a person; 4 build lines from the import.
    const std::string story = section(1, "") + section(2, "") + section(3, "We sold more this year.") +
                              section(4, "[transition: dip 900ms]\n\n[next]\n\n[reveal: el_body | fade]");
    EXPECT_TRUE(s.write_story(Lang::En, story).ok());
    // Slide 3 now has an aliased text element and no focus, so the rules alone would ask for a
    // draft. Only the edited record written next keeps it from being redrafted.
    EXPECT_TRUE(s.set_aliases({{3, {{"el_body", text_id}}}}).ok());
    return narration_edits::record(s, narration_edits::kEdited, Lang::En, {2, 3}).ok();
  });
  // The open documents take what was written behind them.
  ASSERT_TRUE(refresh_workspace(*p.shared, p.id).ok());
  Fakes fakes;
  auto summary = generate_project(*p.shared, p.id, fakes.steps());
  ASSERT_TRUE(summary.ok()) << summary.error().text();
  // Slide 1 is blank and slide 4 holds directives without a spoken word, so both need a draft.
  // Slide 2 is just as blank but belongs to a person, so it stays empty.
  EXPECT_EQ(fakes.drafted, (std::vector<std::uint32_t>{1, 4}));
  // The emptied slide is voiced silently: no engine, no warning.
  EXPECT_EQ(*summary, (GenerateSummary{4, 4, {}}));
  // The summary counts four voiced slides but the engine sees three: the run writes the silent
  // audio for slide 2 without calling synthesize.
  EXPECT_EQ(fakes.voiced, (std::vector<std::uint32_t>{1, 3, 4}));
  const std::string story = p.story();
  EXPECT_NE(story.find(section(2, "")), std::string::npos) << story;
  EXPECT_NE(story.find("We sold more this year."), std::string::npos);
  EXPECT_EQ(story.find("Narration of slide 3."), std::string::npos);
  // The draft is placed below the imported directives instead of replacing them, and the blank
  // lines between them are closed up.
  EXPECT_NE(story.find("[transition: dip 900ms]\n[next]\n[reveal: el_body | fade]\nNarration of slide 4."),
            std::string::npos)
      << story;
  const fs::path wav = p.root() / "cache" / "audio" / "en" / "slide_002.wav";
  ASSERT_TRUE(fs::exists(wav));
  // 44 bytes are the usual WAV header and each 16-bit mono sample takes 2 bytes. 72000 samples
  // over 3 seconds means 24000 per second, and the file comes to 144044 bytes.
  EXPECT_EQ(fs::file_size(wav), 44u + 2u * 72000u);  // nothing to say: 3 s of silence to read it by
  EXPECT_TRUE(fs::exists(p.root() / "cache" / "timeline" / "en" / "slide_002.json"));
}

TEST(Generate, ASectionWrittenWhileItsDraftIsMadeIsKept) {
  Open p({false, false});
  Fakes fakes;
  fakes.before_draft = [&](std::uint32_t slide) {
    if (slide != 2) return;
    // The edit is made from inside the draft step, on the run's own thread, so it could not finish
    // if the run held the project lock while drafting.
    EXPECT_TRUE(ir_update_story(AppState(p.shared), p.id, 2, "Typed meanwhile.", std::nullopt).ok());
  };
  auto summary = generate_project(*p.shared, p.id, fakes.steps());
  ASSERT_TRUE(summary.ok()) << summary.error().text();
  // Slide 2 was drafted all the same. Its text is thrown away when it is about to be stored,
  // because the section has changed since the draft began.
  EXPECT_EQ(fakes.drafted, (std::vector<std::uint32_t>{1, 2}));
  for (const std::string& story : {p.story(), workspace_story(p)}) {
    EXPECT_NE(story.find("Typed meanwhile."), std::string::npos) << story;
    EXPECT_EQ(story.find("Narration of slide 2."), std::string::npos) << story;
    EXPECT_NE(story.find("Narration of slide 1."), std::string::npos) << story;
  }
  EXPECT_EQ(fakes.voiced, (std::vector<std::uint32_t>{1, 2}));
}

// The body of the slide's section in a script, trimmed.
std::string body_of(const std::string& story, std::uint32_t slide) {
  for (const auto& s : tvrl_binder::story::parse(story).sections) {
    if (s.front.slide == slide) return std::string(tvrl_base::trim_utf8(s.body));
  }
  // A visible marker instead of an empty string, so that a lost section and a blank one give
  // different failures.
  return "<no section>";
}

// A person edits slide 1 every few milliseconds from its first "ready" on
// while the rest of the deck is drafted and voiced, over many rounds: every
// acknowledged edit stays until the next one, the last one is what the
// documents and the file hold at the end, and every other slide keeps its
// draft.
TEST(Generate, EditsDuringARunAreKeptAndEveryOtherDraftStays) {
  // The outcome depends on how the two threads interleave, so one pass proves little. Each round
  // uses a fresh project and fresh steps, so nothing carries over.
  for (int round = 0; round < 20; ++round) {
    SCOPED_TRACE(round);
    Open p({false, false, false, false, false, false});
    Fakes fakes;
    // The model takes a moment per slide, the engine too.
    fakes.before_draft = [](std::uint32_t) { std::this_thread::sleep_for(3ms); };
    fakes.during_synthesis = [](std::uint32_t) { std::this_thread::sleep_for(2ms); };
    std::promise<void> first_ready;
    std::atomic<bool> signalled{false};
    p.recorder->hook = [&](const Json& e) {
      // exchange lets just the first matching event through. Setting a promise a second time
      // throws, and here that would happen inside the run.
      if (e["slide"] == 1 && e["stage"] == "ready" && !signalled.exchange(true)) first_ready.set_value();
    };
    std::atomic<bool> done{false};
    auto run = std::async(std::launch::async, [&] {
      auto r = generate_project(*p.shared, p.id, fakes.steps());
      // Set only after the run has returned, so the loop below keeps editing until the last slide
      // is finished.
      done = true;
      return r;
    });
    ASSERT_EQ(first_ready.get_future().wait_for(20s), std::future_status::ready);
    const AppState state(p.shared);
    std::optional<std::string> acked;
    int edits = 0;
    int reverted = 0;
    while (!done) {
      auto seen = ir_get(state, p.id, 1);
      ASSERT_TRUE(seen.ok()) << seen.error().text();
      ASSERT_EQ(seen->slides.size(), 1u);
      // Compares what the workspace shows now with the last accepted edit. A difference means the
      // run wrote an older copy of slide 1 over it.
      if (acked && seen->slides[0].body != *acked) ++reverted;
      const std::string text = "Edit number " + std::to_string(++edits) + ".";
      // Sends the hash of the section just read, so the edit can be refused if the section changed
      // in between. A refused edit leaves acked alone and is not counted as lost.
      auto edit = ir_update_story(state, p.id, 1, text, *seen->slides[0].section_hash);
      if (edit) acked = text;
      std::this_thread::sleep_for(1ms);
    }
    auto summary = run.get();
    ASSERT_TRUE(summary.ok()) << summary.error().text();
    EXPECT_EQ(reverted, 0);
    ASSERT_TRUE(acked);
    // The stored file and the open workspace are checked separately, since an overwrite could hit
    // one and miss the other.
    for (const std::string& story : {p.story(), workspace_story(p)}) {
      EXPECT_EQ(body_of(story, 1), *acked);
      for (std::uint32_t n = 2; n <= 6; ++n) {
        EXPECT_EQ(body_of(story, n), "Narration of slide " + std::to_string(n) + ".") << "slide " << n;
      }
    }
  }
}

TEST(Generate, RebuiltWorkspaceKeepsTheLanguageRevision) {
  Open p({false});
  {
    std::lock_guard lock(p.shared->workspaces_mutex);
    // A value other than the one a fresh workspace would start from, so that losing the counter
    // during the run's rebuild would be noticed.
    p.shared->workspaces.at(p.id).languages_rev = 7;
  }
  Fakes fakes;
  ASSERT_TRUE(generate_project(*p.shared, p.id, fakes.steps()).ok());
  std::lock_guard lock(p.shared->workspaces_mutex);
  const auto& ws = p.shared->workspaces.at(p.id);
  EXPECT_NE(ws.active_variant().project.story_md().find("Narration of slide 1."), std::string::npos);
  EXPECT_EQ(ws.languages_rev.load(), 7u);
}

TEST(Generate, SecondRunDraftsNothingAndVoicesAgain) {
  // The hidden middle slide shows that slides keep their deck numbers: the visible ones are voiced
  // as 1 and 3, and the summary counts 2.
  Open p({false, true, false});
  Fakes fakes;
  ASSERT_TRUE(generate_project(*p.shared, p.id, fakes.steps()).ok());
  const std::string story = p.story();
  fakes.drafted.clear();
  fakes.voiced.clear();
  auto again = generate_project(*p.shared, p.id, fakes.steps());
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(*again, (GenerateSummary{2, 2, {}}));
  // After the first run the bodies hold plain words and there are no aliases, so no rule asks for
  // a draft. Voicing is repeated in any case.
  EXPECT_TRUE(fakes.drafted.empty());
  EXPECT_EQ(fakes.voiced, (std::vector<std::uint32_t>{1, 3}));
  EXPECT_EQ(p.story(), story);
}

TEST(Generate, DraftingFailureEndsTheCommand) {
  Open p({false, false, false});
  Fakes fakes;
  GenerateSteps steps = fakes.steps();
  steps.draft = [&](const tavrel::draft::SlideDrafter&, tavrel::translate::JsonModel*,
                    std::uint32_t slide) -> tvrl_base::Result<tavrel::draft::SlideDraft, AppError> {
    if (slide == 2) return err(AppError::make("E204", "error.project.draft_failed", "slide 2 not found"));
    return tavrel::draft::SlideDraft{"", "Narration.", {}};
  };
  auto r = generate_project(*p.shared, p.id, steps);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), AppError::make("E204", "error.project.draft_failed", "slide 2 not found"));
  // run_events would report a total of 1 for this list, so its four entries are rebuilt with the
  // deck's total of 3: the start at index 0, then scripting, voicing and ready of slide 1.
  std::vector<std::string> expected = run_events(p.id, {1});
  expected[0] = event(p.id, std::nullopt, 3, "scripting");
  for (std::size_t i = 1; i < expected.size(); ++i) {
    expected[i] = event(p.id, 1, 3, i == 1 ? "scripting" : i == 2 ? "voicing" : "ready", i == 3);
  }
  // A drafting error ends the run with slide 2's scripting event. No ready event follows, unlike a
  // voicing failure, which is reported there.
  expected.push_back(event(p.id, 2, 3, "scripting"));
  EXPECT_EQ(p.recorder->events(), expected);
  // Slide 1's draft moved the phase; the final move did not happen.
  EXPECT_EQ(p.phase(), ProjectState::Storyboarding);
}

TEST(Generate, ApplyFailureEndsTheCommand) {
  Open p({false, false});
  Fakes fakes;
  GenerateSteps steps = fakes.steps();
  // Slide 2 has no section: the real apply refuses it.
  p.with_store([](ProjectStore& s) { return s.write_story(Lang::En, section(1, "")).ok(); });
  ASSERT_TRUE(refresh_workspace(*p.shared, p.id).ok());
  auto r = generate_project(*p.shared, p.id, steps);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), AppError::make("E204", "error.project.draft_failed", "slide 2 has no story section"));
  EXPECT_EQ(p.recorder->events().back(), event(p.id, 2, 2, "scripting"));
  // Slide 1 was stored before the failure and is not rolled back.
  EXPECT_NE(p.story().find("Narration of slide 1."), std::string::npos);
}

TEST(Generate, ClosingDuringADraftEndsAtTheNextStep) {
  Open p({false, false, false});
  Fakes fakes;
  std::promise<void> waiting;
  std::promise<void> closed;
  // A shared future can be waited on through a const reference and more than once, which suits a
  // hook kept in a std::function.
  std::shared_future<void> closed_future = closed.get_future().share();
  fakes.before_draft = [&](std::uint32_t slide) {
    if (slide != 2) return;
    // From here the run stands inside slide 2's draft until the test has closed the project, so
    // the close falls between two steps each time.
    waiting.set_value();
    closed_future.wait();
  };
  auto run = std::async(std::launch::async, [&] { return generate_project(*p.shared, p.id, fakes.steps()); });
  ASSERT_EQ(waiting.get_future().wait_for(20s), std::future_status::ready);
  // The draft is still blocked at this point, so the close must return without waiting for the run
  // to end.
  p.close();
  closed.set_value();
  ASSERT_EQ(run.wait_for(20s), std::future_status::ready);
  auto r = run.get();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), AppError::make("E505", "error.project.generation_cancelled"));
  // No event follows the start of slide 2: the run notices the closing once the draft returns, and
  // does not store or voice it.
  EXPECT_EQ(p.recorder->events().back(), event(p.id, 2, 3, "scripting"));
}

TEST(Generate, NoVisibleSlides) {
  Open p({true, true}, ProjectState::Analyzing);
  Fakes fakes;
  auto r = generate_project(*p.shared, p.id, fakes.steps());
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(tvrl_base::json::compact(to_json(*r)), "{\"slides\":0,\"voiced\":0,\"warnings\":[]}");
  // The starting event is sent with a total of 0 and nothing else follows, yet the project still
  // moves on to TimelineReady.
  EXPECT_EQ(p.recorder->events(), (std::vector<std::string>{event(p.id, std::nullopt, 0, "scripting")}));
  EXPECT_EQ(p.phase(), ProjectState::TimelineReady);
}

TEST(Generate, TimelineReadyMovesNoPhase) {
  Open p({false, false}, ProjectState::TimelineReady);
  Fakes fakes;
  const std::string journal = p.journal();
  auto r = generate_project(*p.shared, p.id, fakes.steps());
  ASSERT_TRUE(r.ok()) << r.error().text();
  // The phase does not decide whether slides are drafted. Both sections are blank, so both are
  // drafted although the project already counts as ready.
  EXPECT_EQ(fakes.drafted.size(), 2u);
  EXPECT_EQ(p.phase(), ProjectState::TimelineReady);
  EXPECT_EQ(p.journal(), journal);
}

TEST(Generate, MissingWorkspaceAtVoicingIsAWarning) {
  Open p({false});
  Fakes fakes;
  p.recorder->hook = [&](const Json& e) {
    // The workspace is erased after the draft was stored but before its voicing looks it up,
    // because the hook runs inside emit. Taking the mutex here also requires that the run does not
    // hold it while it emits.
    if (e["stage"] != "voicing") return;
    std::lock_guard lock(p.shared->workspaces_mutex);
    p.shared->workspaces.erase(p.id);
  };
  auto r = generate_project(*p.shared, p.id, fakes.steps());
  ASSERT_TRUE(r.ok()) << r.error().text();
  EXPECT_EQ(
      tvrl_base::json::compact(to_json(*r)),
      "{\"slides\":1,\"voiced\":0,\"warnings\":[{\"slide\":1,\"message_key\":\"error.project.not_found\","
      "\"detail\":\"" +
          p.id + "\"}]}");
  // The id itself is the detail of the error, and the slide is reported as not voiced while the
  // command still succeeds.
  EXPECT_EQ(p.recorder->events().back(), event(p.id, 1, 1, "ready", false, "error.project.not_found", p.id));
  EXPECT_TRUE(fakes.voiced.empty());
}

TEST(Generate, ThrowingDraftAnswersDraftFailedThroughTheDispatcher) {
  Open p({false});
  Fakes fakes;
  GenerateSteps steps = fakes.steps();
  steps.draft = [](const tavrel::draft::SlideDrafter&, tavrel::translate::JsonModel*,
                   std::uint32_t) -> tvrl_base::Result<tavrel::draft::SlideDraft, AppError> {
    throw std::runtime_error("drafter exploded");
  };
  std::string frame;
  // Collects the reply frame as text. The exception must be turned into an error reply by
  // run_and_answer, not leave the call.
  shell::Answer answer(1, "project_generate", [&](std::string f) { frame = std::move(f); });
  run_and_answer(generate_row(AppState(p.shared), steps), Json{{"project_id", p.id}}, answer);
  EXPECT_EQ(frame,
            "{\"id\":1,\"err\":{\"code\":\"E204\",\"message_key\":\"error.project.draft_failed\","
            "\"detail\":\"drafter exploded\"}}");
  // Its run is over for a page that joins, and the next call runs one of its own.
  EXPECT_EQ(p.shared->work.view(p.id)["generation"]["running"], false);
  EXPECT_EQ(p.shared->work.view(p.id)["generation"]["error"]["code"], "E204");
  // joins is false only if the failed run was closed off in the shared work state. If it were
  // still marked as running, later calls would wait for a run that has ended.
  EXPECT_FALSE(p.shared->work.begin_generation(p.id, ProjectWork::Step::Generate).joins);
}

// A page that loads while the project is generated finds the run as it stands; a second
// project_generate (a second page going on) waits for that run and answers what it ended with.
TEST(Generate, ASecondGenerationOfTheProjectJoinsTheRunningOne) {
  Open p({false, false});
  Fakes fakes;
  std::promise<void> reached;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  fakes.before_draft = [&](std::uint32_t slide) {
    if (slide != 2) return;
    reached.set_value();
    released.wait();
  };
  const CommandRow row = generate_row(AppState(p.shared), fakes.steps());
  const auto call = [&] {
    // Each call has its own frame and uses the same request id 1, so the two replies can be
    // compared as whole strings.
    std::string frame;
    shell::Answer answer(1, "project_generate", [&](std::string f) { frame = std::move(f); });
    run_and_answer(row, Json{{"project_id", p.id}}, answer);
    return frame;
  };
  auto first = std::async(std::launch::async, call);
  ASSERT_EQ(reached.get_future().wait_for(20s), std::future_status::ready);
  // Read while slide 2 is held in its draft, so the state stands still: slide 1 is done and
  // voiced, slide 2 is the current one.
  const Json running = p.shared->work.view(p.id)["generation"];
  EXPECT_EQ(running["running"], true);
  EXPECT_EQ(running["step"], "generate");
  EXPECT_EQ(running["stage"], "scripting");
  EXPECT_EQ(running["current"], 2);
  EXPECT_EQ(running["total"], 2);
  EXPECT_EQ(running["done"], Json::array({1}));
  EXPECT_EQ(running["voiced"], Json::array({1}));
  auto second = std::async(std::launch::async, call);
  // The first run cannot finish before release is set, so a joined call has nothing to answer yet
  // and a slow machine cannot make this check fail.
  EXPECT_EQ(second.wait_for(100ms), std::future_status::timeout) << "the second call waits for the run";
  release.set_value();
  ASSERT_EQ(first.wait_for(30s), std::future_status::ready);
  ASSERT_EQ(second.wait_for(30s), std::future_status::ready);
  const std::string answered = first.get();
  EXPECT_EQ(second.get(), answered);
  EXPECT_NE(answered.find("\"ok\":{\"slides\":2,\"voiced\":2"), std::string::npos) << answered;
  // One run: each slide drafted once, the deck's start told once.
  EXPECT_EQ(fakes.drafted, (std::vector<std::uint32_t>{1, 2}));
  const auto events = p.recorder->events();
  EXPECT_EQ(std::count(events.begin(), events.end(), event(p.id, std::nullopt, 2, "scripting")), 1);
  const Json ended = p.shared->work.view(p.id)["generation"];
  EXPECT_EQ(ended["running"], false);
  EXPECT_EQ(ended["stage"], "ready");
  EXPECT_EQ(ended["done"], Json::array({1, 2}));
  // Cuts the summary out of the reply: skip the 5 characters of "ok": and drop the closing brace
  // of the frame. With the key at position 8, the text starts at 13 and its length is the frame's
  // size minus 14.
  EXPECT_EQ(tvrl_base::json::compact(ended["summary"]),
            answered.substr(answered.find("\"ok\":") + 5, answered.size() - answered.find("\"ok\":") - 6));
}

TEST(Generate, WarningRecords) {
  struct Case {
    AppError error;
    const char* json;
  } cases[] = {
      {AppError::make("E404", "error.tts.busy", "model slot"),
       "{\"slide\":4,\"message_key\":\"error.tts.busy\",\"detail\":\"model slot\"}"},
      {AppError::make("E403", "error.tts.voice"),
       "{\"slide\":4,\"message_key\":\"error.tts.voice\",\"detail\":null}"},
  };
  // The error's code is not part of a warning; only its key and detail are kept, and an error
  // without a detail gives null.
  for (auto& c : cases) {
    SCOPED_TRACE(c.json);
    EXPECT_EQ(tvrl_base::json::compact(to_json(warning(4, c.error))), c.json);
  }
}

TEST(Generate, NoSlotInTimeIsABusyWarning) {
  Open p({false, false});
  Fakes fakes;
  GenerateSteps steps = fakes.steps();
  // Shortened so the test does not wait long. Each of the two slides waits for the slot on its own
  // and gets its own warning.
  steps.slot_wait = 200ms;
  std::promise<void> held;
  std::promise<void> release;
  // The gate is held by a separate thread, so the run, which works on the test's thread, meets a
  // lock it does not own.
  std::thread holder([&] {
    std::lock_guard gate(tavrel::translate::MODEL_GATE);
    held.set_value();
    release.get_future().wait();
  });
  held.get_future().wait();
  fakes.during_synthesis = [](std::uint32_t) { ADD_FAILURE() << "voiced without the slot"; };
  auto r = generate_project(*p.shared, p.id, steps);
  // Released and joined before the first ASSERT. An ASSERT that returned early would otherwise
  // destroy a running thread, which ends the whole program.
  release.set_value();
  holder.join();
  ASSERT_TRUE(r.ok()) << r.error().text();
  EXPECT_EQ(
      tvrl_base::json::compact(to_json(*r)),
      "{\"slides\":2,\"voiced\":0,\"warnings\":[{\"slide\":1,\"message_key\":\"error.tts.busy\",\"detail\":"
      "\"model slot\"},{\"slide\":2,\"message_key\":\"error.tts.busy\",\"detail\":\"model slot\"}]}");
  EXPECT_EQ(p.recorder->events(),
            run_events(p.id, {1, 2},
                       {{1, {"error.tts.busy", "model slot"}}, {2, {"error.tts.busy", "model slot"}}}));
}

TEST(Generate, TheServerIsStoppedWhateverTheOutcome) {
  auto tmp = tvrl_base::TempDir::create();
  ASSERT_TRUE(tmp.ok());
  const fs::path log = tmp->path() / "standin.jsonl";
  tavrel::translate::testing::write_text(tmp->path() / "gemma-4-E4B-it-Q4_0.gguf", "model");
  tavrel::translate::testing::write_text(tmp->path() / "mmproj.gguf", "projector");
  fs::create_directories(tmp->path() / "home");
  ScopedEnv env[] = {
      {"TVRL_LLAMA_SERVER", tavrel::translate::testing::standin_llama_server().string()},
      {"TVRL_LLM_MODEL", (tmp->path() / "gemma-4-E4B-it-Q4_0.gguf").string()},
      {"TVRL_MMPROJ", (tmp->path() / "mmproj.gguf").string()},
      {"TVRL_STANDIN_LOG", log.string()},
      {"TVRL_STANDIN_SCRIPT", std::nullopt},
      {"TVRL_STANDIN_EXIT", std::nullopt},
      {"TVRL_STANDIN_UNHEALTHY_MS", std::nullopt},
      {"HOME", (tmp->path() / "home").string()},
      {"XDG_DATA_HOME", (tmp->path() / "home" / "data").string()},
  };
  for (bool fail : {false, true}) {
    SCOPED_TRACE(fail ? "a failing draft" : "a finished run");
    // Removed so that the first line read later comes from this round's server and not from the
    // one before.
    fs::remove(log);
    Open p({false});
    Fakes fakes;
    GenerateSteps steps = fakes.steps();
    // The real step is put back so that a process is actually started. Drafting and speech stay
    // fake.
    steps.open_model = GenerateSteps::standard().open_model;
    steps.draft = [&](const tavrel::draft::SlideDrafter&, tavrel::translate::JsonModel* model,
                      std::uint32_t) -> tvrl_base::Result<tavrel::draft::SlideDraft, AppError> {
      EXPECT_NE(model, nullptr);
      if (fail) return err(AppError::make("E204", "error.project.draft_failed", "no"));
      return tavrel::draft::SlideDraft{"", "Narration.", {}};
    };
    auto r = generate_project(*p.shared, p.id, steps);
    EXPECT_EQ(r.ok(), !fail);
    const auto lines = tavrel::translate::testing::read_log(log);
    ASSERT_FALSE(lines.empty());
    EXPECT_TRUE(
        tavrel::translate::testing::process_gone(static_cast<pid_t>(lines.front()["pid"].get<long>())));
  }
}

// ---- the model slot before the project lock ----

// A thread like the translation worker: holds the slot, then wants the project's lock.
std::thread slot_then_project(Open& p, std::promise<void>& has_slot, std::atomic<bool>& done) {
  // The thread keeps references to all three arguments, so they must outlive it and the caller has
  // to join it. has_slot is set before the project lock is asked for, so a waiting test knows only
  // that the slot is taken.
  return std::thread([&] {
    std::lock_guard gate(tavrel::translate::MODEL_GATE);
    has_slot.set_value();
    ProjectHandle h = p.shared->project_handle(p.id);
    std::lock_guard project(h->mutex);
    done = true;
  });
}

TEST(SlotOrder, GenerationAndASlotHolderBothFinish) {
  Open p({false, false});
  Fakes fakes;
  std::promise<void> has_slot;
  std::atomic<bool> worker_done{false};
  std::thread worker;
  fakes.during_synthesis = [&](std::uint32_t slide) {
    if (slide != 1) return;
    // Started while slide 1 is voiced: it waits for the slot this step holds.
    worker = slot_then_project(p, has_slot, worker_done);
    // Gives the worker time to reach the gate before this step gives it back.
    std::this_thread::sleep_for(100ms);
  };
  auto run = std::async(std::launch::async, [&] { return generate_project(*p.shared, p.id, fakes.steps()); });
  // The result is kept in a variable so that the worker is joined before an ASSERT can leave the
  // test.
  const bool finished = run.wait_for(30s) == std::future_status::ready;
  if (worker.joinable()) worker.join();
  ASSERT_TRUE(finished);
  auto r = run.get();
  ASSERT_TRUE(r.ok()) << r.error().text();
  EXPECT_TRUE(worker_done);
  EXPECT_EQ(*r, (GenerateSummary{2, 2, {}}));
}

struct NoServer {
  // A path with no program behind it makes opening the model fail, so drafts are read from the
  // slide text and need no real server.
  ScopedEnv server{"TVRL_LLAMA_SERVER", "/nonexistent/llama-server"};
  ScopedEnv mmproj{"TVRL_MMPROJ", std::nullopt};
};

TEST(SlotOrder, DraftingAndASlotHolderBothFinish) {
  NoServer env;
  Open p({false, false});
  std::promise<void> has_slot;
  std::atomic<bool> worker_done{false};
  std::thread worker = slot_then_project(p, has_slot, worker_done);
  // The run starts only once the worker surely holds the slot, so drafting has to wait for it
  // without holding the project lock.
  has_slot.get_future().wait();
  ::testing::internal::CaptureStderr();
  auto run = std::async(std::launch::async, [&] { return project_draft(*p.shared, p.id); });
  const bool finished = run.wait_for(30s) == std::future_status::ready;
  worker.join();
  ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(finished);
  EXPECT_TRUE(run.get().ok());
  EXPECT_TRUE(worker_done);
}

TEST(SlotOrder, DraftingHoldsTheSlotBeforeTheProjectLock) {
  NoServer env;
  Open p({false});
  ProjectHandle h = p.shared->project_handle(p.id);
  std::unique_lock project(h->mutex);
  ::testing::internal::CaptureStderr();
  auto run = std::async(std::launch::async, [&] { return project_draft(*p.shared, p.id); });
  // project_draft takes the slot, then waits for the lock this test holds.
  bool slot_taken = false;
  // Polls for up to 3000 * 10 ms, about 30 seconds. If the run asked for the project lock first,
  // it would wait there with the slot free, and the loop would end without finding it taken.
  for (int i = 0; i < 3000 && !slot_taken; ++i) {
    if (auto g = tavrel::translate::model_guard_within(0ms)) {
      // Given back before the pause, so that the probe does not itself keep the run from taking
      // the slot.
      g->unlock();
      std::this_thread::sleep_for(10ms);
    } else {
      slot_taken = true;
    }
  }
  // Released before the checks, so the run can finish even if the slot was not seen as taken.
  project.unlock();
  ASSERT_EQ(run.wait_for(30s), std::future_status::ready);
  ::testing::internal::GetCapturedStderr();
  EXPECT_TRUE(slot_taken);
  EXPECT_TRUE(run.get().ok());
  EXPECT_TRUE(tavrel::translate::model_guard_within(0ms));
}

// ---- project_draft ----

TEST(ProjectDraft, DraftsEverySlideAndRebuildsTheWorkspace) {
  NoServer env;
  Open p({false, true, false}, ProjectState::Analyzing);
  const std::size_t before = lines(p.journal());
  ::testing::internal::CaptureStderr();
  auto count = project_draft(*p.shared, p.id);
  ASSERT_TRUE(count.ok()) << count.error().text();
  // The same drafts again, to learn what tavrel::draft::generate answers.
  auto drafter = p.with_store([](ProjectStore& s) { return tavrel::draft::SlideDrafter::create(s); });
  ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(drafter.ok());
  // The command answers the total size of the drafted bodies in bytes, not the number of slides.
  // Without a model the drafts depend on the slide text alone, so drafting again gives the same
  // sizes.
  std::uint64_t expected = 0;
  std::string first_body;
  for (std::uint32_t n : drafter->slide_numbers()) {
    auto d = drafter->draft(nullptr, n);
    ASSERT_TRUE(d.ok());
    expected += d->body.size();
    if (first_body.empty()) first_body = d->body;
  }
  EXPECT_EQ(*count, expected);
  EXPECT_EQ(p.phase(), ProjectState::Storyboarding);
  const std::string journal = p.journal();
  // Two moves of the phase, and per visible slide that without a model it was read from its text.
  EXPECT_EQ(lines(journal) - before, 4u);
  EXPECT_NE(journal.find("\"scripting\""), std::string::npos);
  const auto origins =
      p.with_store([](ProjectStore& s) { return narration_edits::text_drafts(s, Lang::En).value(); });
  EXPECT_EQ(origins.size(), 2u);
  // Slide 2 is hidden, so it is not drafted and gets no note about its origin.
  EXPECT_EQ(origins.count(2), 0u);
  std::lock_guard lock(p.shared->workspaces_mutex);
  EXPECT_NE(p.shared->workspaces.at(p.id).primary_variant().project.story_md().find(first_body),
            std::string::npos);
}

TEST(ProjectDraft, FailureMovesTheProjectToFailed) {
  NoServer env;
  Open p({false, false}, ProjectState::Analyzing);
  // The missing section makes storing slide 2's draft fail partway through, after slide 1.
  p.with_store([](ProjectStore& s) { return s.write_story(Lang::En, section(1, "")).ok(); });
  ASSERT_TRUE(refresh_workspace(*p.shared, p.id).ok());
  ::testing::internal::CaptureStderr();
  auto count = project_draft(*p.shared, p.id);
  ::testing::internal::GetCapturedStderr();
  ASSERT_FALSE(count.ok());
  EXPECT_EQ(count.error(),
            AppError::make("E204", "error.project.draft_failed", "slide 2 has no story section"));
  // Here a drafting failure moves the project to Failed, whereas a failing generate_project leaves
  // it in the phase it had reached.
  EXPECT_EQ(p.phase(), ProjectState::Failed);
  // The slot must be given back on the error path too, or the next run would wait for it.
  EXPECT_TRUE(tavrel::translate::model_guard_within(0ms));
}

// A drafting run waiting for the model slot ends cancelled when its project closes.
TEST(ProjectDraft, ClosingWhileItWaitsForTheSlotEndsItCancelled) {
  Open p({false});
  // Held by the test until the end, so the run can finish only by being cancelled and not by
  // getting its turn.
  std::unique_lock held(tavrel::translate::MODEL_GATE);
  auto run = std::async(std::launch::async, [&] { return project_draft(*p.shared, p.id); });
  bool registered = false;
  for (int i = 0; i < 3000 && !registered; ++i) {
    // Closing makes sense only once the run is listed as a job of the project. Closing earlier
    // would meet a project with nothing to cancel.
    registered = p.shared->project_jobs.running(p.id) > 0;
    if (!registered) std::this_thread::sleep_for(10ms);
  }
  ASSERT_TRUE(registered);
  p.close();
  ASSERT_EQ(run.wait_for(30s), std::future_status::ready);
  auto count = run.get();
  ASSERT_FALSE(count.ok());
  EXPECT_EQ(count.error(), AppError::make("E505", "error.project.generation_cancelled"));
}

TEST(ProjectDraft, RefusedFirstMoveAnswersTheMappedError) {
  Open p({false}, ProjectState::Created);
  auto count = project_draft(*p.shared, p.id);
  ASSERT_FALSE(count.ok());
  // project_draft begins with a single move to scripting and does not walk through the phases in
  // between, so a project still in Created is refused.
  EXPECT_EQ(count.error(),
            app_error(tvrl_project::error::ProjectError::illegal_transition("created", "scripting")));
  // A refused first move leaves the phase alone, while an error later in drafting sets it to
  // Failed.
  EXPECT_EQ(p.phase(), ProjectState::Created);
  auto missing = project_draft(*p.shared, "nobody");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error(), AppError::make("E402", "error.project.not_found", "project_id=nobody"));
}

}  // namespace
}  // namespace tavrel::commands::project_commands
