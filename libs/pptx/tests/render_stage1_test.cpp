// Stage 1 with the real office converter and PDFium on generated decks. The
// decks are converted once per test program and each run is shared.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <map>

#include "render_decks.hpp"
#include "render_fixtures.hpp"
#include "support/deck_builder.hpp"
#include "tvrl_base/json.hpp"
#include "tvrl_pptx/render.hpp"

namespace tvrl_pptx::render {
namespace {

using namespace std::chrono_literals;

// Both folders must be installed on the machine. The Chinese deck is converted once with each, and
// the tests count on the first having no CJK glyphs and the second having them.
const fs::path kDejaVuFonts = "/usr/share/fonts/truetype/dejavu";
const fs::path kNotoCjkFonts = "/usr/share/fonts/opentype/noto";

// Shares converted decks between tests, because a start of the office converter is slow. Tests ask
// run() for a deck and must treat the result as read-only, since a later test may get the same
// one.
class Stage1Real : public ::testing::Test {
 protected:
  struct Run {
    // The optional lets a Run exist before its result does. So *r.result tests for success and
    // **r.result is the summary.
    fs::path out;
    std::optional<Result<Stage1Summary>> result;
  };

  // Sizes are in centimetres, at 360000 EMU each: 25.4 x 19.05 becomes the 9144000 x 6858000 that
  // the first test expects. The width 33.867 is itself rounded and would give 12192120, while the
  // deck is expected to hold 12192000. A failed assertion here does not by itself keep the tests
  // from running.
  static void SetUpTestSuite() {
    auto dir = tvrl_base::TempDir::create("tvrl-stage1-");
    ASSERT_TRUE(dir);
    dir_ = new tvrl_base::TempDir(std::move(dir).value());
    const std::string made = render_decks::make_pptx(
        dir_->path(),
        {
            {"d43", render_decks::fodp(25.4, 19.05, {{"Four by three", "first"}, {"Second slide", ""}})},
            {"d169", render_decks::fodp(33.867, 19.05,
                                        {{"Wide one", ""}, {"Hidden two", "", true}, {"Wide three", "end"}})},
            {"zh", render_decks::fodp(33.867, 19.05,
                                      {{"\u4E2D\u6587\u6807\u9898", "\u8FD9\u662F\u4E00\u4E2A\u6D4B\u8BD5"},
                                       {"\u7B2C\u4E8C\u9875 Latin \u6C49\u5B57", ""}})},
        });
    ASSERT_EQ(made, "");
  }
  // The kept runs name paths inside the deleted folder, so they must go too. Otherwise a repeated
  // run of the suite in one process would find old entries and skip the conversion.
  static void TearDownTestSuite() {
    delete dir_;
    dir_ = nullptr;
    runs_.clear();
  }

  static fs::path deck(const std::string& name) { return dir_->path() / (name + ".pptx"); }

  // run_stage1 of a deck with an optional fonts folder, run once and kept.
  // With system_fonts, the machine's fonts are that folder alone (FONTCONFIG_FILE).
  static const Run& run(const std::string& name, const std::optional<fs::path>& fonts = std::nullopt,
                        const std::optional<fs::path>& system_fonts = std::nullopt) {
    // The key holds all three inputs, so one deck with different fonts is converted again. Failed
    // runs are kept as well and not retried.
    const std::string key = name + "|" + (fonts ? fonts->string() : "") + "|" +
                            (system_fonts ? system_fonts->string() : "");
    auto it = runs_.find(key);
    if (it != runs_.end()) return it->second;
    Run r;
    // Entries are only added while tests run, so the map's size gives a fresh folder name each
    // time.
    const fs::path base = dir_->path() / ("out-" + std::to_string(runs_.size()));
    r.out = base / "source";
    Stage1Options options;
    options.soffice = render_decks::soffice();
    options.fonts_dir = fonts;
    options.pdfium_location = render_fixtures::pdfium_location();
    options.timeout = 600s;  // a cold start on a loaded two-core machine
    // The folder is needed before run_stage1 starts, because the configuration file goes there,
    // beside the output folder and not inside it. The font cache has its own place too, so this
    // run does not mix with the machine's.
    if (system_fonts) {
      fs::create_directories(base);
      const fs::path conf = base / "system.conf";
      EXPECT_TRUE(render_fixtures::write_text_file(conf, "<?xml version=\"1.0\"?>\n<fontconfig><dir>" +
                                                             system_fonts->string() + "</dir><cachedir>" +
                                                             (base / "fc-cache").string() +
                                                             "</cachedir></fontconfig>\n"));
      ::setenv("FONTCONFIG_FILE", conf.c_str(), 1);
    }
    r.result = run_stage1(deck(name), r.out, options);
    // The variable holds for the whole process and its children. Left set, it would limit the
    // fonts of later runs that ask for the machine's own.
    if (system_fonts) ::unsetenv("FONTCONFIG_FILE");
    // References to map elements stay valid when others are inserted, so a test may hold this one
    // across further calls.
    return runs_.emplace(key, std::move(r)).first->second;
  }

  // A failed ASSERT_TRUE leaves this helper but not the calling test. The final count catches
  // surplus images, which the loop over expected names would miss.
  static void expect_canvas_images(const fs::path& out, std::size_t pages) {
    for (std::size_t n = 1; n <= pages; ++n) {
      char name[32];
      std::snprintf(name, sizeof name, "slide_%03zu.png", n);
      auto png = render_fixtures::read_png(out / "slides_png" / name);
      ASSERT_TRUE(png) << name;
      EXPECT_EQ(png->width, 1920u);
      EXPECT_EQ(png->height, 1080u);
      EXPECT_EQ(png->color_type, 2);
    }
    std::size_t files = 0;
    for ([[maybe_unused]] const auto& e : fs::directory_iterator(out / "slides_png")) ++files;
    EXPECT_EQ(files, pages);
  }

  static void expect_written_files(const Run& r, const Stage1Summary& s) {
    EXPECT_GT(fs::file_size(r.out / "slides.pdf"), 0u);
    // stage1.json is the summary, keys in order, and reads back.
    auto text = tvrl_base::read_file(r.out / "stage1.json");
    ASSERT_TRUE(text);
    EXPECT_EQ(*text, summary_json(s));
    EXPECT_TRUE(read_summary(*text));
    for (const auto& e : fs::directory_iterator(r.out)) {
      // rfind with position 0 matches only at the start of the name, so this fails for a leftover
      // whose name begins with the scratch prefix.
      EXPECT_NE(e.path().filename().string().rfind(".soffice-", 0), 0u) << "scratch left: " << e.path();
    }
  }

  static tvrl_base::json::Json geometry(const Run& r) {
    auto text = tvrl_base::read_file(r.out / "geometry.json");
    EXPECT_TRUE(text);
    // An unreadable file is parsed as null, so the caller gets a value that fails its is_array
    // check instead of a crash here.
    auto doc = tvrl_base::json::parse(text ? *text : "null");
    EXPECT_TRUE(doc);
    return doc ? doc->value : tvrl_base::json::Json();
  }

  static tvrl_base::TempDir* dir_;
  static std::map<std::string, Run> runs_;
};

tvrl_base::TempDir* Stage1Real::dir_ = nullptr;
std::map<std::string, Stage1Real::Run> Stage1Real::runs_;

TEST_F(Stage1Real, FourByThreeDeckGetsWhiteSideBars) {
  const Run& r = run("d43");
  ASSERT_TRUE(*r.result) << (*r.result ? "" : r.result->error().display());
  const Stage1Summary& s = **r.result;
  EXPECT_EQ(s.deck, "d43");
  EXPECT_EQ(s.lang, "en");
  EXPECT_EQ(s.pages, 2u);
  EXPECT_EQ(s.slides_ooxml, 2u);
  EXPECT_EQ(s.width, 1920u);
  EXPECT_EQ(s.height, 1080u);
  EXPECT_EQ(s.slide_size_emu[0], 9144000);
  EXPECT_EQ(s.slide_size_emu[1], 6858000);
  // The height sets the scale: 1080 * 9144000 / 6858000 = 1440 wide, which leaves (1920 - 1440) /
  // 2 = 240 on each side.
  EXPECT_EQ((std::vector<std::uint32_t>(s.content_rect, s.content_rect + 4)),
            (std::vector<std::uint32_t>{240, 0, 1440, 1080}));
  EXPECT_GT(s.convert_s, 0.0);
  EXPECT_FALSE(s.pdf_fonts.empty());
  EXPECT_TRUE(s.warnings.empty());
  expect_written_files(r, s);
  expect_canvas_images(r.out, 2);
  auto png = render_fixtures::read_png(r.out / "slides_png" / "slide_001.png");
  ASSERT_TRUE(png);
  // Columns 239 and 1680 are the margin columns next to the slide, which fills 240 to 1679. A
  // slide placed one pixel off could show there.
  for (std::uint32_t x : {0u, 120u, 239u, 1680u, 1919u}) {
    const unsigned char* px = png->at(x, 540);
    EXPECT_EQ(px[0] + px[1] + px[2], 3 * 255) << "column " << x;
  }
  const auto slides = geometry(r);
  ASSERT_TRUE(slides.is_array());
  EXPECT_EQ(slides.size(), 2u);
}

TEST_F(Stage1Real, HiddenSlidesArePagesToo) {
  const Run& r = run("d169");
  ASSERT_TRUE(*r.result) << (*r.result ? "" : r.result->error().display());
  const Stage1Summary& s = **r.result;
  EXPECT_EQ(s.pages, 3u);
  EXPECT_EQ(s.slides_ooxml, 3u);
  EXPECT_EQ(s.slide_size_emu[0], 12192000);
  EXPECT_EQ((std::vector<std::uint32_t>(s.content_rect, s.content_rect + 4)),
            (std::vector<std::uint32_t>{0, 0, 1920, 1080}));
  expect_written_files(r, s);
  expect_canvas_images(r.out, 3);
  const auto slides = geometry(r);
  ASSERT_TRUE(slides.is_array());
  ASSERT_EQ(slides.size(), 3u);
  // The key is written for the hidden slide and left out for a visible one, so readers need a
  // default of false.
  EXPECT_EQ(slides[1].value("hidden", false), true);
  EXPECT_FALSE(slides[0].contains("hidden"));
}

TEST_F(Stage1Real, ChineseDeckWithoutCjkFontsIsWarned) {
  // A machine whose only fonts are DejaVu's, and a fonts folder without CJK fonts.
  const Run& r = run("zh", kDejaVuFonts, kDejaVuFonts);
  ASSERT_TRUE(*r.result) << (*r.result ? "" : r.result->error().display());
  const Stage1Summary& s = **r.result;
  EXPECT_FALSE(s.cjk_font_present);
  EXPECT_TRUE(s.cjk_fonts.empty());
  ASSERT_FALSE(s.warnings.empty());
  EXPECT_EQ(s.warnings[0].code, "E103");
  // The first warning concerns the whole deck and names no slide. Others may follow, but with the
  // same code.
  EXPECT_FALSE(s.warnings[0].slide.has_value());
  EXPECT_EQ(s.warnings[0].message.rfind("deck has CJK text but the PDF uses no CJK font (fonts: ", 0), 0u)
      << s.warnings[0].message;
  for (const auto& w : s.warnings) EXPECT_EQ(w.code, "E103");
  expect_written_files(r, s);
}

TEST_F(Stage1Real, ChineseDeckWithCjkFontsIsClean) {
  const Run& r = run("zh", kNotoCjkFonts);
  ASSERT_TRUE(*r.result) << (*r.result ? "" : r.result->error().display());
  const Stage1Summary& s = **r.result;
  EXPECT_EQ(s.lang, "zh");
  EXPECT_TRUE(s.cjk_font_present);
  EXPECT_FALSE(s.cjk_fonts.empty());
  // The streamed text is evaluated only when the check fails, and then the list has a first
  // element.
  EXPECT_TRUE(s.warnings.empty()) << s.warnings.front().message;
  expect_written_files(r, s);
  expect_canvas_images(r.out, 2);
}

// A converter that leaves a one-page PDF, whatever the deck.
fs::path one_page_converter(const fs::path& dir) {
  render_fixtures::PdfBuilder b;
  b.page({960, 540, "", ""});
  EXPECT_TRUE(render_fixtures::write_text_file(dir / "one.pdf", b.build()));
  const fs::path script = dir / "fake-soffice";
  // The script takes its eleventh argument as the output folder, so it depends on the order in
  // which the converter's command line is built. The braces are needed because the shell reads $11
  // as $1 followed by a 1.
  EXPECT_TRUE(render_fixtures::write_text_file(
      script, "#!/bin/sh\ncp '" + (dir / "one.pdf").string() + "' \"${11}/deck.pdf\"\n"));
  ::chmod(script.c_str(), 0755);
  return script;
}

TEST(Stage1, PageCountMismatchStopsBeforeAnyImage) {
  auto dir = tvrl_base::TempDir::create("tvrl-stage1-");
  ASSERT_TRUE(dir);
  const fs::path pptx = dir->path() / "talk.pptx";
  testing::DeckBuilder deck;
  deck.slide({testing::shape(2, testing::xfrm(0, 0, 100, 100), "", "one"), "", "", "", "", ""});
  deck.slide({testing::shape(2, testing::xfrm(0, 0, 100, 100), "", "two"), "", "", "", "", ""});
  deck.write(pptx);
  Stage1Options options;
  // The fake converter yields one page for two slides, so the mismatch is certain and no office
  // program is needed. PDFium is still the real one.
  options.soffice = one_page_converter(dir->path());
  options.pdfium_location = render_fixtures::pdfium_location();
  const fs::path out = dir->path() / "source";
  auto r = run_stage1(pptx, out, options);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().display(), "E101 page count mismatch: pdf has 1 pages, pptx has 2 slides");
  EXPECT_TRUE(fs::exists(out / "geometry.json"));
  EXPECT_TRUE(fs::exists(out / "slides.pdf"));
  EXPECT_FALSE(fs::exists(out / "slides_png"));
  EXPECT_FALSE(fs::exists(out / "stage1.json"));

  // A deck that cannot be read fails first, before anything is written.
  const fs::path elsewhere = dir->path() / "other";
  // The fake converter would produce a PDF for any input, so this error has to come from reading
  // the deck.
  auto missing = run_stage1(dir->path() / "none.pptx", elsewhere, options);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().display().rfind("E701 ", 0), 0u) << missing.error().display();
  EXPECT_FALSE(fs::exists(elsewhere));
}

}  // namespace
}  // namespace tvrl_pptx::render
