// A project made from a generated deck and imported with the real office
// converter and PDFium; a second process is kept out by the folder lock.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>
#include <chrono>
#include <cstdlib>
#include <optional>

#include "tvrl_base/fs.hpp"
#include "tvrl_base/hash.hpp"
#include "tvrl_project/store.hpp"

#include "render_decks.hpp"

namespace tvrl_project::store {
namespace {

namespace fs = std::filesystem;

// TVRL_PDFIUM when set, else the library fetched by scripts/install-deps.
std::optional<fs::path> pdfium_location() {
  if (const char* env = std::getenv("TVRL_PDFIUM"); env != nullptr && *env != '\0') return fs::path(env);
#ifdef TVRL_TEST_PDFIUM
  return fs::path(TVRL_TEST_PDFIUM);
#else
  return std::nullopt;
#endif
}

// Opens the folder from a child process and answers its exit code: 0 when it
// was refused as held by `holder`, 1 otherwise.
int open_from_other_process(const fs::path& root, pid_t holder) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    auto s = ProjectStore::open(root);
    const auto* locked = s.ok() ? nullptr : s.error().get<error::Locked>();
    const bool refused = locked != nullptr && locked->detail == "pid " + std::to_string(holder) + " is running";
    std::_Exit(refused ? 0 : 1);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST(StoreEndToEnd, CreateImportAndThumbnails) {
  auto tmp = tvrl_base::TempDir::create();
  ASSERT_TRUE(tmp.ok());
  const fs::path dir = tmp->path();
  const std::string made = render_decks::make_pptx(
      dir, {{"Quarterly Review", render_decks::fodp(25.4, 14.2875,
                                                    {{"Quarterly results", "Revenue grew in every region"},
                                                     {"Costs and margins", "Costs fell while margins rose"},
                                                     {"Outlook", ""}})}});
  ASSERT_EQ(made, "");

  auto store = ProjectStore::create(dir / "Quarterly Review.pptx", dir / "out");
  ASSERT_TRUE(store.ok()) << store.error().display();
  const fs::path root = dir / "out" / "Quarterly Review.tavpro";
  EXPECT_EQ(store->meta().source.slide_count, 3u);
  EXPECT_TRUE(fs::exists(root / "lock"));
  EXPECT_EQ(open_from_other_process(root, ::getpid()), 0);

  ASSERT_TRUE(store->transition(state::ProjectState::Importing).ok());
  const auto updated_before = store->meta().updated_at;
  auto summary = store->import_stage1(render_decks::soffice(), pdfium_location(), std::nullopt);
  ASSERT_TRUE(summary.ok()) << summary.error().display();
  ASSERT_TRUE(store->transition(state::ProjectState::Analyzing).ok());
  EXPECT_EQ(summary->pages, 3u);
  EXPECT_EQ(summary->slides_ooxml, 3u);

  auto stored = tvrl_pptx::render::read_summary(tvrl_base::read_file(root / "source/stage1.json").value());
  ASSERT_TRUE(stored.ok()) << stored.error();
  EXPECT_EQ(stored->pages, 3u);
  EXPECT_EQ(stored->lang, summary->lang);
  EXPECT_TRUE(fs::exists(root / "source/slides.pdf"));

  auto meta = model::parse_project_meta(tvrl_base::read_file(root / "project.json").value());
  ASSERT_TRUE(meta.ok()) << meta.error();
  ASSERT_TRUE(meta->source.converted_at.has_value());
  EXPECT_GT(meta->updated_at, updated_before);
  EXPECT_EQ(meta->state, state::ProjectState::Analyzing);

  // Stage 1 left the bare slide array; the deck is completed from its summary.
  EXPECT_EQ(tvrl_base::read_file(root / "source/geometry.json").value().front(), '[');
  auto deck = store->deck();
  ASSERT_TRUE(deck.ok()) << deck.error().display();
  EXPECT_EQ(deck->slides.size(), 3u);
  EXPECT_EQ(deck->lang, stored->lang);
  EXPECT_EQ(deck->slide_size_emu[0], stored->slide_size_emu[0]);

  auto thumbs = store->thumbnails();
  ASSERT_TRUE(thumbs.ok()) << thumbs.error().display();
  ASSERT_EQ(thumbs->size(), 3u);
  for (std::uint32_t i = 0; i < 3; ++i) {
    const auto& t = (*thumbs)[i];
    EXPECT_EQ(t.slide, i + 1);
    const std::string png = tvrl_base::read_file(root / "source/slides_png" / (layout::slide_stem(i + 1) + ".png")).value();
    EXPECT_EQ(png.substr(1, 3), "PNG");
    EXPECT_EQ(t.data_url, "data:image/png;base64," + tvrl_base::base64_encode(png));
  }

  // Still held after the import; free once this handle lets go.
  EXPECT_EQ(open_from_other_process(root, ::getpid()), 0);
  ASSERT_TRUE(store->lock().release_in_place().ok());
  EXPECT_EQ(open_from_other_process(root, ::getpid()), 1);
}

// Live (not zombie) processes whose command line names the folder.
std::vector<int> processes_naming(const fs::path& folder) {
  std::vector<int> out;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator("/proc", ec)) {
    const std::string name = e.path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    auto stat = tvrl_base::read_file(e.path() / "stat");
    auto cmdline = tvrl_base::read_file(e.path() / "cmdline");
    if (!stat || !cmdline) continue;
    const std::size_t close = stat->rfind(')');
    if (close == std::string::npos || close + 2 >= stat->size() || (*stat)[close + 2] == 'Z') continue;
    if (cmdline->find(folder.string()) != std::string::npos) out.push_back(std::stoi(name));
  }
  return out;
}

// An import stopped half a second into the office conversion answers within
// two seconds with an error the caller tells apart; the converter is gone,
// nothing of the run is taken for a finished import, and the phase goes back.
TEST(StoreEndToEnd, StoppedImportEndsAtOnceAndGoesBackToCreated) {
  using Clock = std::chrono::steady_clock;
  auto tmp = tvrl_base::TempDir::create();
  ASSERT_TRUE(tmp.ok());
  const fs::path dir = tmp->path();
  ASSERT_EQ(render_decks::make_pptx(
                dir, {{"Stopped", render_decks::fodp(25.4, 14.2875, {{"One", "first"}, {"Two", "second"}})}}),
            "");
  auto store = ProjectStore::create(dir / "Stopped.pptx", dir / "out");
  ASSERT_TRUE(store.ok()) << store.error().display();
  const fs::path root = store->root();
  ASSERT_TRUE(store->transition(state::ProjectState::Importing).ok());

  std::optional<Clock::time_point> converting;
  std::optional<Clock::time_point> raised;
  auto stopped = [&] {
    if (!converting && !processes_naming(root).empty()) converting = Clock::now();
    if (!raised && converting && Clock::now() - *converting >= std::chrono::milliseconds(500)) {
      raised = Clock::now();
    }
    return raised.has_value();
  };
  auto summary = store->import_stage1(render_decks::soffice(), pdfium_location(), std::nullopt, stopped);
  const auto answered = Clock::now();
  ASSERT_FALSE(summary.ok());
  ASSERT_TRUE(raised) << summary.error().display();
  EXPECT_TRUE(summary.error().is_stopped()) << summary.error().display();
  EXPECT_EQ(summary.error().display(), "PPTX import failed: E101 the import was stopped");
  EXPECT_LT(answered - *raised, std::chrono::seconds(2));
  EXPECT_EQ(processes_naming(root), std::vector<int>{});
  EXPECT_FALSE(fs::exists(root / "source/stage1.json"));
  EXPECT_TRUE(fs::is_empty(root / "source/slides_png"));
  for (const auto& e : fs::directory_iterator(root / "source")) {
    EXPECT_NE(e.path().filename().string().rfind(".soffice-", 0), 0u) << "scratch left: " << e.path();
  }
  EXPECT_FALSE(store->meta().source.converted_at.has_value());

  ASSERT_TRUE(store->cancel_import().ok());
  EXPECT_EQ(store->meta().state, state::ProjectState::Created);
  // Reopened later, the project is one to import, not an imported one.
  ASSERT_TRUE(store->lock().release_in_place().ok());
  auto reopened = ProjectStore::open(root);
  ASSERT_TRUE(reopened.ok()) << reopened.error().display();
  EXPECT_EQ(reopened->meta().state, state::ProjectState::Created);
  EXPECT_FALSE(reopened->meta().source.converted_at.has_value());

  // Imported again on a detached copy, outside the lock: the stage leaves
  // project.json and the lock alone; the holder stamps the conversion.
  ASSERT_TRUE(reopened->transition(state::ProjectState::Importing).ok());
  const std::string meta_before = tvrl_base::read_file(root / "project.json").value();
  {
    const ProjectStore copy = reopened->detached();
    auto again = copy.convert_source(render_decks::soffice(), pdfium_location(), std::nullopt);
    ASSERT_TRUE(again.ok()) << again.error().display();
    EXPECT_EQ(again->pages, 2u);
  }
  EXPECT_EQ(tvrl_base::read_file(root / "project.json").value(), meta_before);
  EXPECT_TRUE(fs::exists(root / "lock"));
  EXPECT_TRUE(fs::exists(root / "source/stage1.json"));
  ASSERT_TRUE(reopened->mark_converted().ok());
  EXPECT_TRUE(reopened->meta().source.converted_at.has_value());
  EXPECT_NE(tvrl_base::read_file(root / "project.json").value(), meta_before);

  // Any other failure is not a stop.
  EXPECT_FALSE(error::ProjectError::import(tvrl_pptx::error::PptxError::timeout(120, 2)).is_stopped());
  EXPECT_FALSE(error::ProjectError::not_found(root).is_stopped());
}

}  // namespace
}  // namespace tvrl_project::store
