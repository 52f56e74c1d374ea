/*
 * Drives a project folder through its life: creating it from a generated deck, opening it, moving
 * between phases, and reading or writing scripts, audio, timelines, settings and thumbnails.
 * Folder supplies a temporary directory, a deck and an Env whose clock, host and hardware are
 * fixed, so results can be compared exactly. An open store holds the folder's lock file, so tests
 * that reopen a project let the first store go out of scope or release its lock first. Many tests
 * then alter files on disk by hand, to show what the store repairs, refuses or leaves alone.
 */
#include "tvrl_project/store.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <memory>

#include "support/deck_builder.hpp"
#include "tvrl_base/fs.hpp"
#include "tvrl_base/hash.hpp"
#include "tvrl_project/draft.hpp"

namespace tvrl_project::store {
namespace {

namespace fs = std::filesystem;
namespace t = tvrl_pptx::testing;
using namespace std::chrono;
using error::ProjectError;
using state::ProjectState;

// The detail of a Locked error, or the whole message of any other.
std::string locked_detail(const error::ProjectError& e) {
  // get answers null when the error is of another kind; the whole message is then returned, so a
  // failing comparison shows what really happened.
  const auto* l = e.get<error::Locked>();
  return l != nullptr ? l->detail : e.display();
}

// The first reading of an Env clock is this instant, 2025-03-01T09:00:00Z; later ones are whole
// milliseconds after it.
const model::Timestamp kStart = sys_days{year{2025} / March / 1} + hours{9};

// A clock that moves one millisecond per reading, a fixed host and a fixed hardware profile.
struct Env {
  // Shared, so that the environments made by repeated store() calls on one Env go on with the same
  // count. A project opened again therefore sees later times than the store that made it.
  std::shared_ptr<int> ticks = std::make_shared<int>(0);
  StoreEnv store() const {
    StoreEnv e;
    // The lambda keeps its own pointer to the counter and not a reference to the Env, so a store
    // may go on using the clock after the Env is gone.
    auto t0 = ticks;
    // Post-increment: the first call gives kStart, the second kStart + 1 ms. Tests that name an
    // exact time depend on how many readings came before it.
    e.now = [t0] { return kStart + milliseconds{(*t0)++}; };
    e.lock_host.hostname = []() -> tvrl_base::Result<std::string, ProjectError> { return std::string("box"); };
    e.lock_host.boot_id = []() -> tvrl_base::Result<std::string, ProjectError> { return std::string("boot-1"); };
    // The lock draws from the same counter, so a reading taken for the lock moves the project's
    // times on as well.
    e.lock_host.now = e.now;
    // 16 GiB is the smallest size in tier A, and the fixed probe keeps project.json independent of
    // the machine that runs the tests.
    e.probe = []() {
      return model::HardwareInfo::from_memory(std::uint64_t{16} << 30, 8, model::Platform::Linux,
                                              model::Arch::X86_64, kStart);
    };
    return e;
  }
};

// The title placeholder is what makes this text the slide's title; the generated story then has
// the line "title: Quarterly results".
std::string title_shape(int id, const std::string& text) {
  return t::shape(id, t::xfrm(457200, 274638, 8229600, 1143000), "<p:ph type=\"title\"/>", text);
}

std::string body_shape(int id, const std::string& text) {
  return t::shape(id, t::xfrm(457200, 1600200, 8229600, 4525963), "", text);
}

// Three slides with English titles; the third has a push transition.
void write_deck(const fs::path& path, bool hide_second = false) {
  t::DeckBuilder d;
  // This size is 16:9. Deck tests compare it exactly, and the summary test uses a 4:3 size to tell
  // the two sources apart.
  d.slide_size = "<p:sldSz cx=\"12192000\" cy=\"6858000\"/>";
  d.slide({title_shape(2, "Quarterly results") + body_shape(3, "Revenue grew in every region"), "", "", "", "", ""});
  d.slide({title_shape(2, "Costs and margins") + body_shape(3, "Costs fell while margins rose"),
           hide_second ? "show=\"0\"" : "", "", "", "", ""});
  // The push with direction "u" must show up in the generated story as "push up".
  d.slide({title_shape(2, "Outlook for next year") + body_shape(3, "We expect steady growth"), "",
           "<p:transition spd=\"slow\"><p:push dir=\"u\"/></p:transition>", "", "", ""});
  d.write(path);
}

std::string read(const fs::path& p) { return tvrl_base::read_file(p).value(); }

// A whole slide WAV: 16-bit mono at 24000 Hz, 100 samples.
std::string good_wav() {
  // Writes the lowest byte first, as WAV headers need: le(24000, 4) gives C0 5D 00 00.
  const auto le = [](std::uint32_t v, int bytes) {
    std::string out;
    for (int i = 0; i < bytes; ++i) out += static_cast<char>((v >> (8 * i)) & 0xFF);
    return out;
  };
  // The RIFF size counts what follows its own field: 36 header bytes and 200 data bytes. 100
  // samples of 2 bytes make the 200, and 24000 x 2 makes the 48000 bytes per second. The header
  // takes 44 bytes with the data size at offset 40; the stale audio test cuts and patches at these
  // offsets, so the layout must stay.
  return "RIFF" + le(36 + 200, 4) + "WAVEfmt " + le(16, 4) + le(1, 2) + le(1, 2) + le(24000, 4) + le(48000, 4) +
         le(2, 2) + le(16, 2) + "data" + le(200, 4) + std::string(200, '\x10');
}

// A final line break adds no empty entry: "a\nb\n" gives two lines, and so does "a\nb". The count
// therefore equals the number of journal records.
std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::size_t pos = 0;
  while (pos < text.size()) {
    const auto end = text.find('\n', pos);
    // Without a further line break, end is npos and the length runs past the text; substr stops at
    // the end, and the loop then leaves before npos + 1 could wrap to 0.
    out.push_back(text.substr(pos, end - pos));
    if (end == std::string::npos) break;
    pos = end + 1;
  }
  return out;
}

// Members are initialised in the order they are declared, so tmp must stay ahead of deck and out,
// which take their paths from it. The out folder is not made here, which lets a test check that a
// refused deck leaves it missing.
struct Folder {
  tvrl_base::TempDir tmp = std::move(tvrl_base::TempDir::create().value());
  Env env;
  fs::path deck = tmp.path() / "decks" / "Quarterly Review.pptx";
  fs::path out = tmp.path() / "out";
  Folder() {
    fs::create_directories(deck.parent_path());
    write_deck(deck);
  }
  ProjectStore create() {
    auto s = ProjectStore::create(deck, out, env.store());
    // A failure is reported with its message, but EXPECT does not stop: the function must return a
    // store, so ASSERT is not possible here.
    EXPECT_TRUE(s.ok()) << (s.ok() ? "" : s.error().display());
    return std::move(s).value();
  }
};

TEST(Create, MakesTheProjectFolder) {
  Folder f;
  auto store = f.create();
  const fs::path root = f.out / "Quarterly Review.tavpro";
  EXPECT_EQ(store.root(), root);
  const auto& m = store.meta();
  EXPECT_EQ(m.name, "Quarterly Review");
  EXPECT_EQ(m.source.pptx_name, "Quarterly Review.pptx");
  // The hash covers the deck's bytes as given, and the copy kept under source is compared with the
  // same file below.
  EXPECT_EQ(m.source.pptx_sha256, tvrl_base::sha256_hex(read(f.deck)));
  EXPECT_EQ(m.source.slide_count, 3u);
  // The clock moves with every reading, so equal times mean both fields were filled from one
  // reading.
  EXPECT_EQ(m.created_at, m.updated_at);
  EXPECT_EQ(m.state, ProjectState::Created);
  EXPECT_EQ(m.app_version, "1.1.0");
  // The default language is Chinese; English here comes from the text of the slides.
  EXPECT_EQ(m.settings.lang, model::Lang::En);
  EXPECT_EQ(m.project_id.size(), 36u);
  // A UUID has 36 characters, and the one at index 14 is its version: after 8 digits, a dash, 4
  // digits and a dash. The id is random, so the test checks its shape and not its value.
  EXPECT_EQ(m.project_id[14], '4');
  EXPECT_EQ(read(root / "source/original.pptx"), read(f.deck));
  // The revision is stored without a line break; an added one makes the geometry count as outdated
  // when the project opens.
  EXPECT_EQ(read(root / "source/geometry.rev"), "2");
  EXPECT_TRUE(fs::exists(root / "lock"));
  for (const char* d : {"source/slides_png", "ir", "thumbs", "cache"}) EXPECT_TRUE(fs::is_directory(root / d)) << d;

  const std::string meta_text = read(root / "project.json");
  // The file holds exactly the written form of the meta in memory, with no line break at the end.
  EXPECT_EQ(meta_text, tvrl_base::json::pretty(model::to_json(m)));
  // These describe things a new project does not have yet, such as a conversion, so their keys
  // must be missing and not null or empty.
  for (const char* absent : {"aliases", "render_warnings", "degraded_slides", "pdf_sha256", "converted_at",
                             "converter", "gpu"}) {
    EXPECT_EQ(meta_text.find(absent), std::string::npos) << absent;
  }

  const auto journal = lines(read(root / "journal.jsonl"));
  ASSERT_EQ(journal.size(), 1u);
  // The record has the second clock reading, kStart + 1 ms. One more reading earlier in create
  // would shift it and fail this line.
  EXPECT_EQ(journal[0], "{\"at\":\"" + model::format_time(kStart + milliseconds{1}) +
                            "\",\"event\":\"created\",\"state\":\"created\",\"project_id\":\"" + m.project_id +
                            "\",\"detail\":\"project created from PPTX geometry\"}");

  auto deck = store.deck();
  ASSERT_TRUE(deck.ok()) << deck.error().display();
  EXPECT_EQ(deck->slides.size(), 3u);
  const std::string story = read(root / "ir/story.md");
  // The script on disk is the draft built from the stored deck, the detected language and the
  // default voice style; it must also pass the story parser without a single diagnostic.
  EXPECT_EQ(story, *draft::initial_story(*deck, model::Lang::En, model::VoiceStyle::ProfessionalCalm));
  EXPECT_NE(story.find("title: Quarterly results\n"), std::string::npos);
  EXPECT_NE(story.find("[transition: push up "), std::string::npos);
  EXPECT_TRUE(tvrl_binder::story::parse(story).diagnostics.empty());
}

TEST(WriteJson, MakesTheFolderAndEndsAtTheBrace) {
  auto tmp = tvrl_base::TempDir::create();
  ASSERT_TRUE(tmp.ok());
  const fs::path path = tmp->path() / "a" / "b" / "x.json";
  // Neither "a" nor "b" exists, so write_json has to make the parents itself.
  ASSERT_TRUE(write_json(path, model::Json::object({{"k", model::Json::array()}})).ok());
  EXPECT_EQ(read(path), "{\n  \"k\": []\n}");
  // A folder already standing under the target name cannot be replaced by a file, and the failure
  // comes back as an I/O error.
  fs::create_directories(tmp->path() / "dir.json");
  auto r = write_json(tmp->path() / "dir.json", model::Json::object());
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.error().is<error::Io>());
}

TEST(Create, SecondCreateIsRefusedAndChangesNothing) {
  Folder f;
  auto first = f.create();
  const std::string before = read(first.root() / "project.json");
  // The first store is still open. The refusal must leave the folder, its project.json and the
  // first store's lock in place, although other failures of create remove the folder they made.
  auto again = ProjectStore::create(f.deck, f.out, f.env.store());
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.error().display(),
            "invalid project at " + first.root().string() + ": project directory already exists");
  EXPECT_EQ(read(first.root() / "project.json"), before);
  EXPECT_TRUE(fs::exists(first.root() / "lock"));
}

TEST(Create, WithTemplate) {
  Folder f;
  auto s = ProjectStore::create_with_template(f.deck, f.out, "education_warm_v1", f.env.store());
  ASSERT_TRUE(s.ok()) << s.error().display();
  EXPECT_EQ(s->meta().settings.template_default, "education_warm_v1");
  // The template is saved after the project has been created, with a later clock reading, so
  // updated_at moves past created_at.
  EXPECT_GT(s->meta().updated_at, s->meta().created_at);
  auto text = read(s->root() / "project.json");
  EXPECT_NE(text.find("\"template_default\": \"education_warm_v1\""), std::string::npos);
}

TEST(Create, FailuresLeaveNoFolderBehind) {
  Folder f;
  const fs::path bad = f.tmp.path() / "decks" / "broken.pptx";
  // The unnamed stream closes at the end of this statement, so the text is on disk before create
  // reads it.
  std::ofstream(bad) << "not a zip";
  auto r = ProjectStore::create(bad, f.out, f.env.store());
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.error().is<error::Import>());
  EXPECT_EQ(r.error().app_code(), "E101");
  EXPECT_FALSE(fs::exists(f.out / "broken.tavpro"));

  // Only the probe is swapped; the deck is good. The error therefore comes from the hardware step
  // and reaches the caller unchanged.
  StoreEnv no_probe = f.env.store();
  no_probe.probe = []() -> tvrl_base::Result<model::HardwareInfo, ProjectError> {
    return tvrl_base::err(ProjectError::hardware("RAM: boom"));
  };
  auto h = ProjectStore::create(f.deck, f.out, no_probe);
  ASSERT_FALSE(h.ok());
  EXPECT_EQ(h.error().display(), "hardware probe failed: RAM: boom");
  // An existing folder is refused by create, so one left behind here would block the second try
  // below.
  EXPECT_FALSE(fs::exists(f.out / "Quarterly Review.tavpro"));
  // The user can retry.
  EXPECT_TRUE(ProjectStore::create(f.deck, f.out, f.env.store()).ok());
}

TEST(Create, DeckWithoutSlidesIsRefusedBeforeAnyFolder) {
  Folder f;
  // Two shapes of the same fault: a slide list with no entries, and a presentation part with no
  // list. Both must give the same message.
  t::DeckBuilder empty_list;  // <p:sldIdLst/>
  t::ZipBuilder no_list;      // a presentation without a slide list
  no_list.add("_rels/.rels", t::rels(t::rel("rId1", "officeDocument", "ppt/presentation.xml")))
      .add("ppt/presentation.xml", "<p:presentation " + t::ns() + "><p:sldSz cx=\"9144000\" cy=\"6858000\"/></p:presentation>");
  const fs::path a = f.tmp.path() / "decks" / "Empty list.pptx";
  const fs::path b = f.tmp.path() / "decks" / "No list.pptx";
  empty_list.write(a);
  no_list.write(b);
  for (const fs::path& deck : {a, b}) {
    SCOPED_TRACE(deck.filename().string());
    // Both ways of creating a project must refuse, so the check cannot sit in one of them alone.
    for (bool with_template : {false, true}) {
      auto r = with_template ? ProjectStore::create_with_template(deck, f.out, "clean", f.env.store())
                             : ProjectStore::create(deck, f.out, f.env.store());
      ASSERT_FALSE(r.ok());
      EXPECT_TRUE(r.error().is<error::Import>());
      EXPECT_EQ(r.error().display(), "PPTX import failed: E101 corrupt or unsupported pptx: the deck has no slides");
      EXPECT_EQ(r.error().app_code(), "E101");
    }
  }
  // Even the parent folder is missing after four refused calls, which shows the slide count is
  // checked before anything is made on disk.
  EXPECT_FALSE(fs::exists(f.out));
}

TEST(Create, FolderNameFromTheStem) {
  Folder f;
  const fs::path dotted = f.tmp.path() / "decks" / "q3.final.pptx";
  write_deck(dotted);
  auto s = ProjectStore::create(dotted, f.out, f.env.store());
  ASSERT_TRUE(s.ok()) << s.error().display();
  // Just the last extension is dropped: "q3.final.pptx" gives "q3.final", and the remaining point
  // stays in the folder name.
  EXPECT_EQ(s->root(), f.out / "q3.final.tavpro");
  EXPECT_EQ(s->meta().name, "q3.final");
  // A lone FF byte is allowed in a Linux file name but is not valid UTF-8, and the project's name
  // has to be text that JSON can carry.
  const fs::path bad_name = f.tmp.path() / "decks" / "\xFF.pptx";
  write_deck(bad_name);
  auto r = ProjectStore::create(bad_name, f.out, f.env.store());
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.error().is<error::Invalid>());
  // EF BF BD is the replacement character U+FFFD: the bad byte is exchanged in the message, so the
  // message itself is valid UTF-8.
  EXPECT_EQ(r.error().display(), "invalid project at " + f.tmp.path().string() +
                                     "/decks/\xEF\xBF\xBD.pptx: PPTX file stem is not UTF-8");
}

TEST(Create, DeckWithoutRecognisedLanguageGetsChinese) {
  Folder f;
  const fs::path empty = f.tmp.path() / "decks" / "blank.pptx";
  t::DeckBuilder d;
  // A slide without shapes gives no text from which a language could be taken.
  d.slide({"", "", "", "", "", ""});
  d.write(empty);
  auto s = ProjectStore::create(empty, f.out, f.env.store());
  ASSERT_TRUE(s.ok()) << s.error().display();
  auto deck = s->deck();
  ASSERT_TRUE(deck.ok());
  // The setting follows the deck's language when it is one the story parser knows, and falls back
  // to Chinese when it is not.
  EXPECT_EQ(s->meta().settings.lang,
            tvrl_binder::story::parse_lang(deck->lang).value_or(model::Lang::Zh));
}

TEST(Open, FolderOrFileInside) {
  Folder f;
  fs::path root;
  std::string id;
  {
    auto s = f.create();
    root = s.root();
    id = s.meta().project_id;
    // The lock also works within one process: the holder's pid is this process, it is running, and
    // so a second open is refused while s lives.
    auto held = ProjectStore::open(root, f.env.store());
    ASSERT_FALSE(held.ok());
    EXPECT_EQ(locked_detail(held.error()), "pid " + std::to_string(::getpid()) + " is running");
  }
  // Leaving the scope destroys the store, and that removes the lock file.
  EXPECT_FALSE(fs::exists(root / "lock"));
  // The path of project.json stands for the folder that contains it, so the root comes out the
  // same.
  auto s = ProjectStore::open(root / "project.json", f.env.store());
  ASSERT_TRUE(s.ok()) << s.error().display();
  EXPECT_EQ(s->root(), root);
  EXPECT_EQ(s->meta().project_id, id);
  EXPECT_TRUE(fs::exists(root / "lock"));
  // Releases the lock while the store object stays alive, so a caller need not destroy the store
  // to free the folder.
  ASSERT_TRUE(s->lock().release_in_place().ok());
  EXPECT_FALSE(fs::exists(root / "lock"));
}

TEST(Open, Refusals) {
  Folder f;
  fs::create_directories(f.out / "empty");
  auto nf = ProjectStore::open(f.out / "empty", f.env.store());
  ASSERT_FALSE(nf.ok());
  // The message names the file that was looked for, not the folder the caller passed.
  EXPECT_EQ(nf.error().display(), "project not found: " + (f.out / "empty" / "project.json").string());

  fs::path root;
  {
    auto s = f.create();
    root = s.root();
  }
  const std::string good = read(root / "project.json");
  // Starts from the good text on each call, so edits do not add up: the second case has the
  // supported schema again and fails for its unknown key alone. An ASSERT in here leaves the
  // lambda, not the test.
  auto rewrite = [&](const std::string& from, const std::string& to) {
    std::string text = good;
    text.replace(text.find(from), from.size(), to);
    ASSERT_TRUE(tvrl_base::write_file_atomic(root / "project.json", text).ok());
  };
  rewrite("\"schema_version\": \"1.0\"", "\"schema_version\": \"1.1\"");
  auto schema = ProjectStore::open(root, f.env.store());
  ASSERT_FALSE(schema.ok());
  EXPECT_EQ(schema.error().display(), "unsupported project schema 1.1, expected 1.0");
  rewrite("\"name\":", "\"nickname\": \"x\",\n  \"name\":");
  auto unknown = ProjectStore::open(root, f.env.store());
  ASSERT_FALSE(unknown.ok());
  ASSERT_TRUE(unknown.error().is<error::Json>());
  EXPECT_NE(unknown.error().display().find("unknown field `nickname`"), std::string::npos);
  // Neither refused open may leave a lock, or the next attempt would find the project held.
  EXPECT_FALSE(fs::exists(root / "lock"));
}

TEST(Open, ReextractsAnOutdatedGeometry) {
  Folder f;
  fs::path root;
  {
    auto s = f.create();
    root = s.root();
  }
  // The number matches but the line break does not, which is enough to count as outdated. The
  // empty geometry written next shows whether the slides were really read again from the copied
  // deck.
  ASSERT_TRUE(tvrl_base::write_file_atomic(root / "source/geometry.rev", "2\n").ok());
  ASSERT_TRUE(tvrl_base::write_file_atomic(root / "source/geometry.json", "[]").ok());
  {
    auto s = ProjectStore::open(root, f.env.store());
    ASSERT_TRUE(s.ok()) << s.error().display();
    EXPECT_EQ(read(root / "source/geometry.rev"), "2");
    EXPECT_EQ(s->deck()->slides.size(), 3u);
    // Extraction writes the object form of the whole deck, which starts with a brace; the bare
    // slide array starts with a bracket.
    EXPECT_EQ(read(root / "source/geometry.json").front(), '{');
  }
  // Without the revision file and the copied deck the folder opens unchanged.
  fs::remove(root / "source/geometry.rev");
  // With no copied deck there is nothing to extract from. The open then succeeds, keeps the
  // geometry as it is and writes no revision file.
  fs::remove(root / "source/original.pptx");
  ASSERT_TRUE(tvrl_base::write_file_atomic(root / "source/geometry.json", "[]").ok());
  auto s = ProjectStore::open(root, f.env.store());
  ASSERT_TRUE(s.ok()) << s.error().display();
  EXPECT_EQ(read(root / "source/geometry.json"), "[]");
  EXPECT_FALSE(fs::exists(root / "source/geometry.rev"));
}

TEST(Deck, BothStoredForms) {
  Folder f;
  auto s = f.create();
  const fs::path geometry = s.root() / "source/geometry.json";
  // Serves as the reference for the bare form below: the slides and the slide size must come out
  // the same from either.
  auto full = s.deck();
  ASSERT_TRUE(full.ok());
  EXPECT_EQ(full->slide_size_emu, (std::array<std::int64_t, 2>{12192000, 6858000}));

  // The bare array without a summary: the slide size is read from the copied deck.
  ASSERT_TRUE(write_json(geometry, tvrl_pptx::geometry::slides_to_json(full->slides)).ok());
  ASSERT_TRUE(s.set_slide_voice(1, "v").ok());
  // A bare array holds no deck language, and there is no summary yet, so deck() takes it from the
  // settings in memory. The change is not saved, yet "ja" is the answer.
  s.meta().settings.lang = model::Lang::Ja;
  auto bare = s.deck();
  ASSERT_TRUE(bare.ok()) << bare.error().display();
  EXPECT_EQ(bare->slides, full->slides);
  EXPECT_EQ(bare->slide_size_emu, full->slide_size_emu);
  EXPECT_EQ(bare->lang, "ja");
  EXPECT_TRUE(bare->warnings.empty());
  // Even without the copied deck, a missing size is no error: deck() still answers with 12192000 x
  // 6858000.
  fs::remove(s.root() / "source/original.pptx");
  EXPECT_EQ(s.deck()->slide_size_emu, (std::array<std::int64_t, 2>{12192000, 6858000}));

  // With the summary its size, language and warnings complete the deck.
  tvrl_pptx::render::Stage1Summary summary;
  summary.deck = "Quarterly Review";
  summary.lang = "en";
  // A 4:3 size and "en" differ from what deck() gave just before, so finding them in the result
  // proves that the summary was used.
  summary.slide_size_emu[0] = 9144000;
  summary.slide_size_emu[1] = 6858000;
  summary.geometry_warnings = {"slide 2: something odd"};
  ASSERT_TRUE(tvrl_base::write_file_atomic(s.root() / "source/stage1.json",
                                           tvrl_pptx::render::summary_json(summary)).ok());
  auto completed = s.deck();
  ASSERT_TRUE(completed.ok()) << completed.error().display();
  EXPECT_EQ(completed->slide_size_emu, (std::array<std::int64_t, 2>{9144000, 6858000}));
  EXPECT_EQ(completed->lang, "en");
  EXPECT_EQ(completed->warnings, summary.geometry_warnings);

  // A key given twice keeps its last value, in the object form and in a bare slide.
  ASSERT_TRUE(tvrl_base::write_file_atomic(
                  geometry, R"({"slide_size_emu": [1, 2], "lang": "zh", "slides": [], "warnings": [], "lang": "ja"})")
                  .ok());
  // The summary still says "en", but the object form carries its own language, and of its two
  // values the later one counts.
  auto repeated = s.deck();
  ASSERT_TRUE(repeated.ok()) << repeated.error().display();
  EXPECT_EQ(repeated->lang, "ja");
  ASSERT_TRUE(tvrl_base::write_file_atomic(
                  geometry, R"([{"slide": 1, "elements": [], "notes": "a", "lang_detected": "en", "notes": "b"}])")
                  .ok());
  auto repeated_bare = s.deck();
  ASSERT_TRUE(repeated_bare.ok()) << repeated_bare.error().display();
  ASSERT_EQ(repeated_bare->slides.size(), 1u);
  EXPECT_EQ(repeated_bare->slides[0].notes, "b");

  // Valid JSON that is neither an object nor an array is a JSON error, while a missing geometry
  // file, tried next, is an I/O error. Callers can tell the two apart.
  ASSERT_TRUE(tvrl_base::write_file_atomic(geometry, "\"a string\"").ok());
  auto bad = s.deck();
  ASSERT_FALSE(bad.ok());
  EXPECT_TRUE(bad.error().is<error::Json>());
  fs::remove(geometry);
  EXPECT_TRUE(s.deck().error().is<error::Io>());
}

TEST(Deck, DrawnRectangleFromTheSummary) {
  Folder f;
  auto s = f.create();
  auto whole = s.content_rect();
  ASSERT_TRUE(whole.ok()) << whole.error().display();
  EXPECT_EQ(*whole, (std::array<std::uint32_t, 4>{0, 0, 1920, 1080})) << "no summary: the whole canvas";

  const fs::path path = s.root() / "source/stage1.json";
  tvrl_pptx::render::Stage1Summary summary;
  // Left, top, width and height on a canvas of 1920 x 1080. For a 4:3 slide the width is 1080 x 4
  // / 3 = 1440, which leaves (1920 - 1440) / 2 = 240 on the left. The other two are a narrow
  // column and a strip two pixels high, where the odd remainder is rounded down: (1920 - 835) / 2
  // = 542.5 becomes 542.
  const std::array<std::uint32_t, 4> rects[] = {{240, 0, 1440, 1080}, {542, 0, 835, 1080}, {0, 539, 1920, 2}};
  for (const auto& rect : rects) {
    std::copy(rect.begin(), rect.end(), summary.content_rect);
    ASSERT_TRUE(tvrl_base::write_file_atomic(path, tvrl_pptx::render::summary_json(summary)).ok());
    auto drawn = s.content_rect();
    ASSERT_TRUE(drawn.ok()) << drawn.error().display();
    EXPECT_EQ(*drawn, rect);
  }
  // A rectangle that is empty or leaves the canvas, and a summary that cannot be read, are refused.
  const std::array<std::uint32_t, 4> outside[] = {
      {0, 0, 0, 1080}, {1, 0, 1920, 1080}, {4294967295u, 0, 2, 2}};
  // The first has no width, and the second ends at column 1921. The third is for overflow:
  // 4294967295 + 2 wraps to 1 in 32 bits and would then look as if it fitted.
  for (const auto& rect : outside) {
    std::copy(rect.begin(), rect.end(), summary.content_rect);
    ASSERT_TRUE(tvrl_base::write_file_atomic(path, tvrl_pptx::render::summary_json(summary)).ok());
    auto refused = s.content_rect();
    ASSERT_FALSE(refused.ok());
    EXPECT_TRUE(refused.error().is<error::Json>());
    EXPECT_NE(refused.error().display().find("content_rect outside the canvas"), std::string::npos)
        << refused.error().display();
  }
  // The whole canvas is the answer for a missing summary alone; a damaged one is an error here.
  ASSERT_TRUE(tvrl_base::write_file_atomic(path, "{").ok());
  EXPECT_FALSE(s.content_rect().ok());
}

TEST(Phases, TransitionsRewriteMetaAndJournal) {
  Folder f;
  auto s = f.create();
  const fs::path meta = s.root() / "project.json";
  const fs::path journal = s.root() / "journal.jsonl";
  const std::string meta_before = read(meta);
  const std::string journal_before = read(journal);

  // "created" has no move to "done". The check comes before any writing, so both files keep their
  // bytes.
  auto refused = s.transition(ProjectState::Done);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().display(), "illegal project state transition created -> done");
  EXPECT_EQ(read(meta), meta_before);
  EXPECT_EQ(read(journal), journal_before);

  const auto before = s.meta().updated_at;
  ASSERT_TRUE(s.transition(ProjectState::Importing).ok());
  ASSERT_TRUE(s.transition(ProjectState::Analyzing).ok());
  EXPECT_GT(s.meta().updated_at, before);
  EXPECT_NE(read(meta).find("\"state\": \"analyzing\""), std::string::npos);
  auto records = lines(read(journal));
  // One record from create and one for each of the two moves.
  ASSERT_EQ(records.size(), 3u);
  EXPECT_NE(records[2].find("\"event\":\"transition\",\"state\":\"analyzing\""), std::string::npos);
  const std::string tail = "\"detail\":\"analyzing\"}";
  // The detail of a transition record repeats the name of the new state, and it is the last key of
  // the line.
  EXPECT_EQ(records[2].substr(records[2].size() - tail.size()), tail);

  // A missing journal does not stop a move. The file starts anew with the one record, and the
  // earlier history is not rebuilt from the meta.
  fs::remove(journal);
  ASSERT_TRUE(s.transition(ProjectState::Failed).ok());
  EXPECT_EQ(lines(read(journal)).size(), 1u);
}

TEST(Files, ScriptsPerLanguage) {
  Folder f;
  auto s = f.create();  // primary language: en
  // story.md belongs to whichever language is primary at the moment, and the others have the code
  // in the name. With Chinese primary, English goes to story.en.md.
  s.meta().settings.lang = model::Lang::Zh;
  ASSERT_TRUE(s.write_story(model::Lang::En, "english").ok());
  EXPECT_EQ(read(s.root() / "ir/story.en.md"), "english");
  ASSERT_TRUE(s.write_story(model::Lang::Zh, "chinese").ok());
  EXPECT_EQ(read(s.root() / "ir/story.md"), "chinese");
  // Two layers: the outer one says whether reading worked, the inner one whether the file exists.
  // A missing script is a success without a value, as the next line shows.
  EXPECT_EQ(**s.read_story(model::Lang::Zh), "chinese");
  EXPECT_FALSE(s.read_story(model::Lang::Ja)->has_value());
  s.meta().settings.lang = model::Lang::En;
  // Switching the primary language moves no files. English now means story.md, so the Chinese text
  // is returned and story.en.md is passed over.
  EXPECT_EQ(**s.read_story(model::Lang::En), "chinese");

  s.meta().settings.lang = model::Lang::Ja;
  fs::remove(s.root() / "ir/story.en.md");
  // With story.en.md gone, story.md is the one script left, and it is listed under the present
  // primary language, Japanese.
  auto all = s.stories();
  ASSERT_TRUE(all.ok());
  ASSERT_EQ(all->size(), 1u);
  EXPECT_EQ(all->begin()->first, model::Lang::Ja);

  // A script that is not valid UTF-8 is refused as an I/O error and is not handed on in part.
  ASSERT_TRUE(tvrl_base::write_file_atomic(s.root() / "ir/story.md", "bad \xFF").ok());
  EXPECT_TRUE(s.read_story(model::Lang::Ja).error().is<error::Io>());
  ASSERT_TRUE(s.write_storyboard(model::Lang::Ja, "version: 1\n").ok());
  EXPECT_EQ(read(s.root() / "storyboard/ja/storyboard.yaml"), "version: 1\n");
}

TEST(Files, AudioAndTimelines) {
  Folder f;
  auto s = f.create();
  EXPECT_EQ(s.slide_audio_url(model::Lang::Ja, 7), "cache/audio/ja/slide_007.wav");
  EXPECT_FALSE(s.read_slide_audio(model::Lang::En, 1)->has_value());
  // The length is given because the text holds a NUL at index 4; without it the string would end
  // there and the test would not show that audio is kept byte for byte.
  ASSERT_TRUE(s.write_slide_audio(model::Lang::En, 1, std::string("RIFF\0x", 6)).ok());
  EXPECT_EQ(**s.read_slide_audio(model::Lang::En, 1), std::string("RIFF\0x", 6));

  EXPECT_FALSE(s.read_slide_timeline(model::Lang::En, 2)->has_value());
  tvrl_binder::model::Timeline tl;
  tl.schema_version = "1.1";
  tl.slide_index = 2;
  tl.inputs.speech_hash = "sp";
  ASSERT_TRUE(s.write_slide_timeline(model::Lang::En, 2, tl).ok());
  // The file must hold the timeline's own pretty form unchanged, as the reader returns its text
  // and not a parsed object.
  EXPECT_EQ(**s.read_slide_timeline(model::Lang::En, 2), tl.to_json_pretty());
  ASSERT_TRUE(s.write_slide_audio(model::Lang::En, 2, good_wav()).ok());
  // The timeline got a speech hash but no synthesis revision, and the call asks for revision 0:
  // together with a whole WAV that counts as fresh.
  EXPECT_TRUE(s.stale_audio(model::Lang::En, {{2, "st", "sp"}}, 0)->empty());
  // A folder in the file's place is an error. Treating it like a missing timeline would hide the
  // problem.
  fs::create_directories(s.root() / "cache/timeline/en/slide_003.json");
  EXPECT_TRUE(s.read_slide_timeline(model::Lang::En, 3).error().is<error::Io>());
}

TEST(Files, StaleAudio) {
  Folder f;
  auto s = f.create();
  // Writes just the inputs that decide about staleness. The other fields of a timeline are left
  // out, so the check must not depend on a complete one.
  const auto timeline = [&](std::uint32_t slide, const std::string& inputs) {
    ASSERT_TRUE(tvrl_base::write_file_atomic(s.layout().slide_timeline(model::Lang::En, slide),
                                             "{\"schema_version\": \"1.1\", \"inputs\": " + inputs + "}")
                    .ok());
  };
  fs::create_directories(s.root() / "cache/timeline/en");
  const std::string wav = good_wav();
  const std::string fresh = R"({"speech_hash": "sp", "synthesis_revision": 1})";
  // A speech hash, when there is one, decides alone, even against a different story hash; the
  // story hash counts only without it. The revision must be the integer 1, so 1.0 is stale. The
  // audio must be whole as well: the cut file has 193 of 244 bytes, the bare header claims 200
  // bytes it does not have, and the patched size field claims 65535.
  const struct {
    const char* name;
    std::optional<std::string> inputs;  // none: no timeline file
    std::optional<std::string> audio;   // none: no WAV file
    bool stale;
  } cases[] = {
      {"speech hash decides", R"({"speech_hash": "sp", "story_hash": "other", "synthesis_revision": 1})", wav, false},
      {"speech hash differs", R"({"speech_hash": "old", "story_hash": "st", "synthesis_revision": 1})", wav, true},
      {"story hash without speech hash", R"({"story_hash": "st", "synthesis_revision": 1})", wav, false},
      {"story hash differs", R"({"story_hash": "old", "synthesis_revision": 1})", wav, true},
      {"revision as a float", R"({"speech_hash": "sp", "synthesis_revision": 1.0})", wav, true},
      {"other revision", R"({"speech_hash": "sp", "synthesis_revision": 2})", wav, true},
      {"no audio file", R"({"speech_hash": "sp", "synthesis_revision": 1})", std::nullopt, true},
      {"no timeline", std::nullopt, wav, true},
      {"no inputs", "null", wav, true},
      {"empty WAV", fresh, "", true},
      {"WAV cut short", fresh, wav.substr(0, wav.size() - 51), true},
      {"header only", fresh, wav.substr(0, 44), true},
      {"header claims more than the file holds", fresh, wav.substr(0, 40) + std::string("\xff\xff\0\0", 4) + wav.substr(44), true},
      {"not a WAV", fresh, std::string(wav.size(), 'x'), true},
      {"a FIFO in its place", fresh, std::nullopt, true},
  };
  std::vector<AudioEntry> entries;
  std::vector<std::uint32_t> want;
  // Each case gets a slide number of its own, so one call can judge them together and no case sees
  // another's files.
  std::uint32_t slide = 1;
  for (const auto& c : cases) {
    if (c.inputs) timeline(slide, *c.inputs);
    if (c.audio) {
      ASSERT_TRUE(s.write_slide_audio(model::Lang::En, slide, *c.audio).ok());
    }
    // A plain == would compare two pointers; making a string compares the text.
    if (c.name == std::string("a FIFO in its place")) {
      const fs::path audio = s.layout().slide_audio(model::Lang::En, slide);
      fs::create_directories(audio.parent_path());
      ASSERT_EQ(::mkfifo(audio.c_str(), 0600), 0);  // must not wait for a writer
    }
    // Every entry has the same wanted hashes, "st" for the story and "sp" for the speech. The
    // differences between cases lie in the files alone.
    entries.push_back(AudioEntry{slide, "st", "sp"});
    if (c.stale) want.push_back(slide);
    ++slide;
  }
  // A timeline that cannot be parsed makes its slide stale and does not fail the whole call, so
  // one damaged file cannot block the other slides.
  ASSERT_TRUE(tvrl_base::write_file_atomic(s.layout().slide_timeline(model::Lang::En, 99), "{not json").ok());
  entries.push_back(AudioEntry{99, "st", "sp"});
  want.push_back(99);
  entries.push_back(AudioEntry{1, "st", "sp"});  // duplicates are kept
  auto stale = s.stale_audio(model::Lang::En, entries, 1);
  ASSERT_TRUE(stale.ok()) << stale.error().display();
  // The result keeps the order of the entries passed in.
  EXPECT_EQ(*stale, want);
}

TEST(Files, ClearCaches) {
  Folder f;
  auto s = f.create();  // three slides
  // Slide 4 does not exist in this deck. Its file stands for audio left from a longer one.
  for (std::uint32_t slide : {2u, 4u}) ASSERT_TRUE(s.write_slide_audio(model::Lang::En, slide, "a").ok());
  fs::create_directories(s.root() / "cache/timeline/en");
  ASSERT_TRUE(tvrl_base::write_file_atomic(s.layout().slide_timeline(model::Lang::En, 2), "{}").ok());
  ASSERT_TRUE(s.write_slide_audio(model::Lang::Ja, 2, "a").ok());
  // Goes through the slides of the deck, 1 to 3, and removes audio and timeline of the given
  // language. It does not empty the folder, so slide 4 and the Japanese files remain.
  ASSERT_TRUE(s.clear_slide_cache(model::Lang::En).ok());
  EXPECT_FALSE(fs::exists(s.layout().slide_audio(model::Lang::En, 2)));
  EXPECT_FALSE(fs::exists(s.layout().slide_timeline(model::Lang::En, 2)));
  EXPECT_TRUE(fs::exists(s.layout().slide_audio(model::Lang::En, 4)));  // beyond the deck's three slides
  EXPECT_TRUE(fs::exists(s.layout().slide_audio(model::Lang::Ja, 2)));
  // This one takes the slide number as given, so it also reaches files beyond the end of the deck.
  ASSERT_TRUE(s.clear_slide_voice_cache(model::Lang::En, 4).ok());
  EXPECT_FALSE(fs::exists(s.layout().slide_audio(model::Lang::En, 4)));
}

TEST(Settings, SettersRewriteProjectJson) {
  Folder f;
  auto s = f.create();
  const fs::path meta = s.root() / "project.json";
  ASSERT_TRUE(s.set_slide_voice(3, "af_heart").ok());
  ASSERT_TRUE(s.set_slide_voice(10, "zf_001").ok());
  // Slide numbers are text keys here, so "10" is written before "3".
  EXPECT_NE(read(meta).find("\"slide_voices\": {\n      \"10\": \"zf_001\",\n      \"3\": \"af_heart\"\n    }"),
            std::string::npos);
  // An empty voice means "no voice of its own": the entry is taken out and not stored as an empty
  // string.
  ASSERT_TRUE(s.set_slide_voice(3, "").ok());
  EXPECT_EQ(read(meta).find("\"3\""), std::string::npos);
  ASSERT_TRUE(s.clear_slide_voices().ok());
  EXPECT_NE(read(meta).find("\"slide_voices\": {}"), std::string::npos);
  ASSERT_TRUE(s.set_voice_id("af_bella").ok());
  ASSERT_TRUE(s.set_subtitles(false).ok());
  ASSERT_TRUE(s.set_template_default("corporate_clean_v1").ok());
  ASSERT_TRUE(s.set_aliases({{2, {{"revenue", "chart_1"}}}}).ok());
  auto back = model::parse_project_meta(read(meta));
  ASSERT_TRUE(back.ok()) << back.error();
  // The file was last written by set_aliases, so equality with the meta in memory shows that no
  // earlier setter's change was lost on the way.
  EXPECT_EQ(*back, s.meta());
  EXPECT_EQ(back->settings.voice_id, "af_bella");
  EXPECT_FALSE(back->settings.subtitles.enabled);
  EXPECT_EQ(back->aliases.at(2).at("revenue"), "chart_1");
}

TEST(DeckViews, TextAndBinderGeometry) {
  Folder f;
  auto s = f.create();
  tvrl_pptx::geometry::Deck deck = *s.deck();
  // The deck is edited in memory and stored again, to get cases the generated one lacks: a hidden
  // slide, a text of blanks and a text that ends in a line break.
  deck.slides[1].hidden = true;
  deck.slides[0].elements[0].text = "  ";
  deck.slides[0].elements[1].text = "Revenue\n";
  ASSERT_TRUE(write_json(s.root() / "source/geometry.json", tvrl_pptx::geometry::to_json(deck)).ok());
  auto text = s.deck_text();
  ASSERT_TRUE(text.ok());
  // The blank first text is left out, so the output opens with the second. Its own line break is
  // kept and another follows: 7 letters and 2 breaks make 9 characters.
  EXPECT_EQ(text->substr(0, 9), "Revenue\n\n");
  // This title is on the hidden slide: hiding does not take its text out.
  EXPECT_NE(text->find("Costs and margins\n"), std::string::npos);
  auto geometry = s.binder_geometry();
  ASSERT_TRUE(geometry.ok());
  ASSERT_EQ(geometry->size(), 3u);
  // The hidden slide stays in the geometry too, so indexes and slide numbers keep in step: index 1
  // is slide 2.
  EXPECT_EQ((*geometry)[1].slide, 2u);
  ASSERT_EQ((*geometry)[0].elements.size(), deck.slides[0].elements.size());
  // Ids, boxes and stacking order must be carried over as they are, since this list is a second
  // view of the same elements.
  const auto& e = (*geometry)[0].elements[1];
  EXPECT_EQ(e.id, deck.slides[0].elements[1].id);
  EXPECT_EQ(e.bbox, deck.slides[0].elements[1].bbox);
  EXPECT_EQ(e.spid, deck.slides[0].elements[1].spid);
  EXPECT_EQ(e.z, deck.slides[0].elements[1].z);
}

TEST(Thumbnails, NamesOrderAndContent) {
  Folder f;
  auto s = f.create();
  const fs::path dir = s.root() / "source/slides_png";
  // A new project has the folder but no images, which gives an empty list and not an error.
  EXPECT_TRUE(s.thumbnails()->empty());
  // The length is needed because of the three NUL bytes: 8 bytes of signature, 4 of length and 4
  // of "IHDR" make 16.
  const std::string png("\x89PNG\r\n\x1a\n\0\0\0\rIHDR", 16);
  // "slide_002.PNG" and "notes.txt" must not appear in the result: the extension is compared with
  // its case. Three digits are the usual width, but longer numbers are read too.
  for (const char* name : {"slide_010.png", "slide_001.png", "slide_002.png", "slide_100.png", "slide_1000.png",
                           "slide_101.png", "slide_+7.png", "slide_002.PNG", "notes.txt"}) {
    // The name is appended to give each image different content, so data paired with the wrong
    // slide would be noticed.
    ASSERT_TRUE(tvrl_base::write_file_atomic(dir / name, png + name).ok());
  }
  auto thumbs = s.thumbnails();
  ASSERT_TRUE(thumbs.ok()) << thumbs.error().display();
  std::vector<std::uint32_t> slides;
  for (const auto& th : *thumbs) slides.push_back(th.slide);
  // Path order: "+" sorts before the digits, "slide_1000" between 100 and 101.
  EXPECT_EQ(slides, (std::vector<std::uint32_t>{7, 1, 2, 10, 100, 1000, 101}));
  EXPECT_EQ((*thumbs)[1].data_url, "data:image/png;base64," + tvrl_base::base64_encode(png + "slide_001.png"));
  // Slide first, then the data. Without a summary there is no content_rect key at all.
  EXPECT_EQ(tvrl_base::json::compact(model::to_json((*thumbs)[1])).substr(0, 35), "{\"slide\":1,\"data_url\":\"data:image/p");

  // Files stage 1 did not write are left out, each with a line, and the images still come.
  const struct {
    // These names end in .png but give no slide number: another word, no digits, a minus sign, a
    // number one above 32 bits, and two that are not UTF-8.
    std::string name;
    std::string line;
  } foreign[] = {
      {"cover.png", "\"cover.png\": unexpected thumbnail name"},
      {"slide_.png", "\"slide_.png\": unexpected thumbnail name"},
      {"slide_-1.png", "\"slide_-1.png\": unexpected thumbnail name"},
      {"slide_4294967296.png", "\"slide_4294967296.png\": unexpected thumbnail name"},
      {"slide_\xff\xfe.png", "\"slide_\uFFFD\uFFFD.png\": thumbnail name is not UTF-8"},
      {"\xe9t\xe9.png", "\"\uFFFDt\uFFFD.png\": thumbnail name is not UTF-8"},
  };
  for (const auto& bad : foreign) ASSERT_TRUE(tvrl_base::write_file_atomic(dir / bad.name, png).ok());
  // Capturing starts after the first call, so the log holds the lines of this second call and
  // nothing earlier.
  testing::internal::CaptureStderr();
  auto kept = s.thumbnails();
  const std::string log = testing::internal::GetCapturedStderr();
  ASSERT_TRUE(kept.ok()) << kept.error().display();
  // The extra files change neither the images nor their order.
  EXPECT_EQ(*kept, *thumbs);
  for (const auto& bad : foreign) {
    SCOPED_TRACE(bad.line);
    EXPECT_NE(log.find("thumbnails: skipping \"" + (dir.string() + "/")), std::string::npos) << log;
    // The log quotes the full path, so its opening quote stands before the folder. Dropping the
    // first character of the expected line leaves the part from the file name on.
    EXPECT_NE(log.find(bad.line.substr(1)), std::string::npos) << log;
  }
  // A missing folder is an error, while an empty one, as at the start of this test, is an empty
  // list.
  fs::remove_all(dir);
  EXPECT_TRUE(s.thumbnails().error().is<error::Io>());
}

TEST(Thumbnails, CarryWhereTheImageHoldsTheSlide) {
  Folder f;
  auto s = f.create();
  ASSERT_TRUE(tvrl_base::write_file_atomic(s.root() / "source/slides_png/slide_001.png", "png").ok());
  const fs::path path = s.root() / "source/stage1.json";
  tvrl_pptx::render::Stage1Summary summary;
  // The rows share one stage1.json and run in order. The first needs the file to be missing, so it
  // has to stay first; each later row writes over the one before.
  const struct {
    std::string summary;  // empty: no summary
    std::optional<std::array<std::uint32_t, 4>> rect;
    std::string json_tail;
  } cases[] = {
      {"", std::nullopt, "\"}"},
      {"whole", std::nullopt, "\"}"},
      {"4:3", std::array<std::uint32_t, 4>{240, 0, 1440, 1080}, "\",\"content_rect\":[240,0,1440,1080]}"},
      {"{", std::nullopt, "\"}"},  // unreadable: the images still come, placed on the whole canvas
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.summary);
    if (c.summary == "{") {
      ASSERT_TRUE(tvrl_base::write_file_atomic(path, "{").ok());
    } else if (!c.summary.empty()) {
      // The "whole" row stores the full canvas, and the thumbnail then carries no rectangle: a
      // missing one already means that the slide fills the image.
      const std::array<std::uint32_t, 4> rect =
          c.rect.value_or(std::array<std::uint32_t, 4>{0, 0, 1920, 1080});
      std::copy(rect.begin(), rect.end(), summary.content_rect);
      ASSERT_TRUE(tvrl_base::write_file_atomic(path, tvrl_pptx::render::summary_json(summary)).ok());
    }
    auto thumbs = s.thumbnails();
    ASSERT_TRUE(thumbs.ok()) << thumbs.error().display();
    ASSERT_EQ(thumbs->size(), 1u);
    EXPECT_EQ((*thumbs)[0].content_rect, c.rect);
    const std::string json = tvrl_base::json::compact(model::to_json((*thumbs)[0]));
    // Compares the end of the JSON. Without a rectangle the text closes right after the image
    // data; with one the four numbers follow it.
    EXPECT_EQ(json.substr(json.size() - c.json_tail.size()), c.json_tail);
  }
}

}  // namespace
}  // namespace tvrl_project::store

namespace tvrl_project::store {
namespace {

TEST(Hostile, FifoProjectFilesAnswerAtOnce) {
  for (const char* name : {"project.json", "lock"}) {
    SCOPED_TRACE(name);
    Folder f;
    fs::path root;
    {
      // The inner scope lets go of the project first. Otherwise the open below would be refused
      // because this process holds the lock, and the FIFO would not be reached.
      auto s = f.create();
      root = s.root();
    }
    const fs::path target = root / name;
    // The lock is already gone at this point; removing a file that does not exist is no error, so
    // both names can share this line.
    fs::remove(target);
    ASSERT_EQ(::mkfifo(target.c_str(), 0600), 0);
    auto r = ProjectStore::open(root, f.env.store());  // must not wait for a writer
    ASSERT_FALSE(r.ok());
    ASSERT_TRUE(r.error().is<error::Io>()) << r.error().display();
    EXPECT_NE(r.error().display().find(target.string()), std::string::npos) << r.error().display();
    EXPECT_NE(r.error().display().find("not a regular file"), std::string::npos) << r.error().display();
    struct stat st {};
    // lstat looks at the entry itself. It must still be the FIFO: the refused open neither deletes
    // nor replaces what it found.
    ASSERT_EQ(::lstat(target.c_str(), &st), 0);
    EXPECT_TRUE(S_ISFIFO(st.st_mode));
  }
}

TEST(Hostile, NulTailedFilesAreRefused) {
  Folder f;
  fs::path root;
  {
    auto s = f.create();
    root = s.root();
  }
  // The length of 8 keeps the NUL and the seven letters after it. A reader that stops at the first
  // NUL would take the good text in front and miss the rest.
  const std::string tail("\0garbage", 8);
  // project.json and the lock are refused when the project opens.
  for (const char* name : {"project.json", "lock"}) {
    SCOPED_TRACE(name);
    const fs::path p = root / name;
    // No lock file is left from the closed store, so a well-formed one is spelled out;
    // project.json is taken from disk.
    const std::string good = name == std::string("lock")
                                 ? "{\n  \"pid\": 1,\n  \"host\": \"box\",\n  \"started_at\": \"2025-03-01T08:00:00Z\","
                                   "\n  \"app_version\": \"1.1.0\"\n}"
                                 : read(p);
    ASSERT_TRUE(tvrl_base::write_file_atomic(p, good + tail).ok());
    auto r = ProjectStore::open(root, f.env.store());
    ASSERT_FALSE(r.ok());
    EXPECT_NE(r.error().display().find("trailing characters"), std::string::npos) << r.error().display();
    // Puts the good text back, so the next round has one damaged file and not two. The lock is
    // then removed altogether, which leaves none in the way of the open after the loop.
    ASSERT_TRUE(tvrl_base::write_file_atomic(p, good).ok());
    if (name == std::string("lock")) fs::remove(p);
  }
  auto s = ProjectStore::open(root, f.env.store());
  ASSERT_TRUE(s.ok()) << s.error().display();
  // The deck model, in either form, and the stage-1 summary.
  const std::string geometry = read(s->layout().geometry_json());
  ASSERT_TRUE(tvrl_base::write_file_atomic(s->layout().geometry_json(), geometry + tail).ok());
  auto deck = s->deck();
  ASSERT_FALSE(deck.ok());
  EXPECT_NE(deck.error().display().find("trailing characters"), std::string::npos) << deck.error().display();
  // The bare array sends deck() to the summary for the rest of the deck, so the error that follows
  // comes from stage1.json.
  ASSERT_TRUE(tvrl_base::write_file_atomic(s->layout().geometry_json(), "[]").ok());
  ASSERT_TRUE(tvrl_base::write_file_atomic(s->layout().stage1_json(), "{}" + tail).ok());
  auto summary = s->deck();
  ASSERT_FALSE(summary.ok());
  EXPECT_NE(summary.error().display().find("trailing characters"), std::string::npos) << summary.error().display();
  // A timeline whose inputs match still counts as stale with bytes after a NUL.
  const std::string timeline = R"({"inputs": {"speech_hash": "sp", "synthesis_revision": 1}})";
  fs::create_directories(s->layout().slide_timeline(model::Lang::En, 1).parent_path());
  fs::create_directories(s->layout().slide_audio(model::Lang::En, 1).parent_path());
  ASSERT_TRUE(tvrl_base::write_file_atomic(s->layout().slide_audio(model::Lang::En, 1), good_wav()).ok());
  // The first round shows that the timeline matches and the slide is fresh. The second differs by
  // the tail alone, so the tail is what makes it stale.
  for (const std::string& text : {timeline, timeline + tail}) {
    ASSERT_TRUE(tvrl_base::write_file_atomic(s->layout().slide_timeline(model::Lang::En, 1), text).ok());
    auto stale = s->stale_audio(model::Lang::En, {{1, "st", "sp"}}, 1);
    ASSERT_TRUE(stale.ok());
    EXPECT_EQ(stale->size(), text == timeline ? 0u : 1u);
  }
}

TEST(Hostile, FarFutureCreationTimeSurvivesASave) {
  Folder f;
  fs::path root;
  {
    auto s = f.create();
    root = s.root();
  }
  // The three times lie outside, or at the edges of, what a narrower time type could hold. Opening
  // and saving must bring them back digit for digit.
  for (const char* when : {"2999-01-01T00:00:00Z", "9999-12-31T23:59:59.999999999Z", "0001-01-01T00:00:00Z"}) {
    SCOPED_TRACE(when);
    std::string text = read(root / "project.json");
    // 15 is the length of the key with its quotes, colon, space and the opening quote of the
    // value. The next line replaces up to the closing quote, whatever length the old time had.
    const auto at = text.find("\"created_at\": \"") + 15;
    text.replace(at, text.find('"', at) - at, when);
    ASSERT_TRUE(tvrl_base::write_file_atomic(root / "project.json", text).ok());
    auto s = ProjectStore::open(root, f.env.store());
    ASSERT_TRUE(s.ok()) << s.error().display();
    ASSERT_TRUE(s->write_meta().ok());
    EXPECT_NE(read(root / "project.json").find(std::string("\"created_at\": \"") + when + "\""), std::string::npos);
  }
}

TEST(Hostile, OpenRemovesLeftoverTemporaryFilesOnly) {
  Folder f;
  fs::path root;
  {
    auto s = f.create();
    root = s.root();
  }
  // What a save killed between writing and renaming leaves behind.
  const fs::path leftovers[] = {root / ".project.json.tmp-a1B2c3", root / ".lock.tmp-XYZ123",
                                root / "source" / ".geometry.json.tmp-000000"};
  // Each name misses the pattern in one way: no leading point, three characters instead of six, or
  // something after them. The last is a real project file.
  const fs::path kept[] = {root / "notes.tmp-abcdef", root / ".project.json.tmp-abc", root / ".x.tmp-abcdef.bak",
                           root / "source" / "geometry.json"};
  for (const auto& p : leftovers) ASSERT_TRUE(tvrl_base::write_file_atomic(p, "half").ok());
  for (const auto& p : kept) {
    // geometry.json already exists and must keep its content, or the project would not be the one
    // that was created.
    if (!fs::exists(p)) {
      ASSERT_TRUE(tvrl_base::write_file_atomic(p, "mine").ok());
    }
  }
  auto s = ProjectStore::open(root, f.env.store());
  ASSERT_TRUE(s.ok()) << s.error().display();
  for (const auto& p : leftovers) EXPECT_FALSE(fs::exists(p)) << p;
  for (const auto& p : kept) EXPECT_TRUE(fs::exists(p)) << p;
}

// An import whose process died leaves "importing" and the converter's scratch
// folders; the next open, holding the lock, puts the project back to "created"
// and removes those folders and nothing else.
TEST(Open, UndoesAnImportThatDied) {
  Folder f;
  fs::path root;
  {
    auto s = f.create();
    root = s.root();
    // The store goes out of scope with "importing" saved on disk. That is the state a dead import
    // leaves, except that the lock has been released.
    ASSERT_TRUE(s.transition(ProjectState::Importing).ok());
  }
  const fs::path source = root / "source";
  // Scratch folders are known by their name: ".soffice-", a number, a dash and another number.
  // Both hold a folder and a file, so removal has to go all the way down.
  const fs::path scratch[] = {source / ".soffice-4242-1700000000123456789", source / ".soffice-1-0"};
  for (const auto& dir : scratch) {
    fs::create_directories(dir / "out-1");
    ASSERT_TRUE(tvrl_base::write_file_atomic(dir / "soffice-1.log", "converting").ok());
  }
  const fs::path outside = f.tmp.path() / "outside";
  fs::create_directories(outside);
  ASSERT_TRUE(tvrl_base::write_file_atomic(outside / "keep.txt", "mine").ok());
  // The link's name fits the pattern but it is not a folder of the project. Following it would
  // delete keep.txt outside, so the link stays and so does its target.
  fs::create_directory_symlink(outside, source / ".soffice-5-6");
  // Near misses: a letter for the first number, no second number, no leading point, and an ending
  // after the numbers.
  const fs::path kept[] = {source / ".soffice-x-1", source / ".soffice-12-", source / "soffice-1-2",
                           source / ".soffice-7-8.log"};
  for (const auto& p : kept) {
    if (p.extension() == ".log") {
      ASSERT_TRUE(tvrl_base::write_file_atomic(p, "a file").ok());
    } else {
      fs::create_directories(p);
    }
  }
  const std::size_t journal_before = lines(read(root / "journal.jsonl")).size();

  auto s = ProjectStore::open(root, f.env.store());
  ASSERT_TRUE(s.ok()) << s.error().display();
  EXPECT_EQ(s->meta().state, ProjectState::Created);
  EXPECT_NE(read(root / "project.json").find("\"state\": \"created\""), std::string::npos);
  const auto records = lines(read(root / "journal.jsonl"));
  // Two records, because "importing" has no direct move to "created": the way back goes through
  // "cancelled", and both moves are journalled.
  ASSERT_EQ(records.size(), journal_before + 2);
  EXPECT_NE(records[journal_before].find("\"detail\":\"cancelled\""), std::string::npos);
  EXPECT_NE(records[journal_before + 1].find("\"detail\":\"created\""), std::string::npos);
  for (const auto& dir : scratch) EXPECT_FALSE(fs::exists(dir)) << dir;
  for (const auto& p : kept) EXPECT_TRUE(fs::exists(p)) << p;
  EXPECT_TRUE(fs::is_symlink(source / ".soffice-5-6"));
  EXPECT_TRUE(fs::exists(outside / "keep.txt"));
  // From there the import's first move is allowed again.
  EXPECT_TRUE(s->transition(ProjectState::Importing).ok());
}

// The same move for an import stopped in this process; other phases stay.
TEST(Phases, CancelImportMovesOnlyImportingBack) {
  const struct {
    // Moves made after create, in order; an empty list leaves the project in "created".
    std::vector<ProjectState> phases;
    ProjectState after;
    // An undone import adds two records, one for "cancelled" and one for "created". In the other
    // phases cancel_import succeeds without writing any.
    std::size_t new_records;
  } cases[] = {
      {{ProjectState::Importing}, ProjectState::Created, 2},
      {{}, ProjectState::Created, 0},
      {{ProjectState::Importing, ProjectState::Analyzing}, ProjectState::Analyzing, 0},
      {{ProjectState::Importing, ProjectState::Failed}, ProjectState::Failed, 0},
  };
  for (const auto& c : cases) {
    Folder f;
    auto s = f.create();
    for (const auto to : c.phases) ASSERT_TRUE(s.transition(to).ok());
    const std::size_t before = lines(read(s.root() / "journal.jsonl")).size();
    ASSERT_TRUE(s.cancel_import().ok());
    EXPECT_EQ(s.meta().state, c.after);
    const auto records = lines(read(s.root() / "journal.jsonl"));
    ASSERT_EQ(records.size(), before + c.new_records);
    if (c.new_records == 2) {
      EXPECT_NE(records[before].find("\"detail\":\"cancelled\""), std::string::npos);
      EXPECT_NE(records[before + 1].find("\"detail\":\"created\""), std::string::npos);
      // A project put back can be imported again at once, without being reopened.
      EXPECT_TRUE(s.transition(ProjectState::Importing).ok());
    }
  }
}

// A detached copy holds no lock: dropping it leaves the lock file, the
// original still holds the project, and the copy sees the meta of its making.
TEST(Detached, HoldsNoLockAndIsASnapshot) {
  Folder f;
  auto s = f.create();
  const fs::path lock = s.root() / "lock";
  // Kept to show later that the copy has not rewritten the lock file, beyond the file still being
  // there.
  const std::string lock_text = read(lock);
  {
    ProjectStore copy = s.detached();
    EXPECT_EQ(copy.root(), s.root());
    EXPECT_EQ(copy.meta().project_id, s.meta().project_id);
    // An armed lock is one that this store has to release. The copy's is not armed, so its end
    // must not remove the file.
    EXPECT_FALSE(copy.lock().armed());
    EXPECT_TRUE(s.lock().armed());
    // It reads and writes the project's files like the original.
    ASSERT_TRUE(copy.write_story(model::Lang::En, "# from the copy\n").ok());
    // The original sees the new script because both work on the same folder; just the meta is
    // separate.
    EXPECT_EQ(s.read_story(model::Lang::En).value(), std::optional<std::string>("# from the copy\n"));
    // Later changes of the original are not seen by the snapshot.
    ASSERT_TRUE(s.set_subtitles(!copy.meta().settings.subtitles.enabled).ok());
    // The setter changed the original's value to the opposite of the copy's, so the two must
    // differ now.
    EXPECT_NE(copy.meta().settings.subtitles.enabled, s.meta().settings.subtitles.enabled);
  }
  // The copy is gone at this point. A lock removed with it would let another process in while the
  // original is still at work.
  ASSERT_TRUE(fs::exists(lock));
  EXPECT_EQ(read(lock), lock_text);
  EXPECT_TRUE(s.holds_folder());
  // Still held by this process's original: another open is refused.
  auto again = ProjectStore::open(s.root(), f.env.store());
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(locked_detail(again.error()), "pid " + std::to_string(::getpid()) + " is running");
  // The original can still release the lock itself, so making and dropping the copy took nothing
  // from it.
  ASSERT_TRUE(s.lock().release_in_place().ok());
  EXPECT_FALSE(fs::exists(lock));
}

TEST(Open, OtherPhasesOpenUnchanged) {
  // None of these runs ends in "importing", the phase that an open puts back.
  const std::vector<ProjectState> runs[] = {
      {}, {ProjectState::Importing, ProjectState::Analyzing}, {ProjectState::Importing, ProjectState::Failed}};
  for (const auto& phases : runs) {
    Folder f;
    fs::path root;
    {
      auto s = f.create();
      root = s.root();
      for (const auto to : phases) ASSERT_TRUE(s.transition(to).ok());
    }
    const std::string meta = read(root / "project.json");
    const std::string journal = read(root / "journal.jsonl");
    auto s = ProjectStore::open(root, f.env.store());
    ASSERT_TRUE(s.ok()) << s.error().display();
    // Compared byte for byte: even updated_at must not change, although the clock has moved on.
    EXPECT_EQ(read(root / "project.json"), meta);
    EXPECT_EQ(read(root / "journal.jsonl"), journal);
  }
}

// Whether the open store's root is still its folder: moved, removed, replaced
// (also by a copy of itself) or given another project's file, it is not.
TEST(Open, HoldsItsFolderUntilMovedOrReplaced) {
  const struct {
    const char* name;
    // Gets the open store's root and a path beside it that does not exist yet, as a place to move
    // or copy to.
    std::function<void(const fs::path& root, const fs::path& away)> change;
    bool holds;
  } cases[] = {
      {"untouched", [](const fs::path&, const fs::path&) {}, true},
      {"project.json rewritten with the same id",
       [](const fs::path& root, const fs::path&) {
         std::string text = read(root / "project.json");
         // The added line break changes the bytes but not the project, so a rewrite of
         // project.json alone does not end the hold.
         ASSERT_TRUE(tvrl_base::write_file_atomic(root / "project.json", text + "\n").ok());
       },
       true},
      {"moved away", [](const fs::path& root, const fs::path& away) { fs::rename(root, away); }, false},
      {"removed", [](const fs::path& root, const fs::path&) { fs::remove_all(root); }, false},
      {"replaced by a copy of itself",
       [](const fs::path& root, const fs::path& away) {
         // The copy has the same path and the same project id as before, and still does not count.
         // Comparing ids is therefore not enough: the folder itself has to be the one that was
         // opened.
         fs::copy(root, away, fs::copy_options::recursive);
         fs::remove_all(root);
         fs::rename(away, root);
       },
       false},
      {"another project's file",
       [](const fs::path& root, const fs::path&) {
         std::string text = read(root / "project.json");
         const auto at = text.find("\"project_id\": \"") + 15;
         // The 36 characters are a whole UUID, so the file stays valid and belongs to another
         // project. The folder is the same here, and the id is what tells them apart.
         text.replace(at, 36, "00000000-0000-4000-8000-000000000000");
         ASSERT_TRUE(tvrl_base::write_file_atomic(root / "project.json", text).ok());
       },
       false},
      {"project.json not JSON",
       [](const fs::path& root, const fs::path&) {
         // A project.json that cannot be read gives the answer "no" and not an error.
         ASSERT_TRUE(tvrl_base::write_file_atomic(root / "project.json", "{").ok());
       },
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Folder f;
    auto s = f.create();
    // The change happens behind the back of the open store, which has to look at the disk again
    // and not rely on what it has in memory.
    c.change(s.root(), f.tmp.path() / "away");
    EXPECT_EQ(s.holds_folder(), c.holds);
  }
}

}  // namespace
}  // namespace tvrl_project::store
