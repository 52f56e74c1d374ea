/*
 * Runs the first stage for one deck: reads its geometry, converts it to PDF, checks the PDF's
 * fonts and page count, draws the pages and records the outcome in stage1.json. The order matters,
 * since each step uses results of earlier ones and the summary is written last. Most failures end
 * the run with an error, but missing base images cost only a line on stderr. Stop requests are
 * checked between steps and also passed into the long ones.
 */
#include <cstdio>

#include "pdfium.hpp"
#include "tvrl_base/fs.hpp"
#include "tvrl_base/json.hpp"
#include "tvrl_base/utf8.hpp"
#include "tvrl_pptx/geometry.hpp"
#include "tvrl_pptx/render.hpp"

namespace tvrl_pptx::render {

namespace {

// Pixel size of each page image. The summary repeats it, and content_rect is measured in these
// pixels.
constexpr std::uint32_t kCanvasWidth = 1920;
constexpr std::uint32_t kCanvasHeight = 1080;

Result<void> write_whole(const fs::path& path, std::string_view bytes) {
  auto written = tvrl_base::write_file_atomic(path, bytes);
  if (!written) {
    // An error number of 0 would read as success in an error_code, so EIO takes its place.
    const int code = written.error().code != 0 ? written.error().code : EIO;
    return tvrl_base::err(PptxError::io(path, std::error_code(code, std::generic_category())));
  }
  return {};
}

// An empty callback means the run cannot be stopped. It is tested first because calling an empty
// std::function throws.
bool is_stopped(const Stage1Options& options) { return options.stopped && options.stopped(); }

}  // namespace

// Adds up the counts of a slide's elements, so texts with 3 and 2 such characters give 5, and
// expected[i] belongs to slide i. Text is decoded first because one character can take several
// UTF-8 bytes.
std::vector<RenderWarning> cjk_warnings(const geometry::Deck& deck, const PdfFontReport& report) {
  std::vector<std::uint64_t> expected;
  expected.reserve(deck.slides.size());
  for (const auto& slide : deck.slides) {
    std::uint64_t n = 0;
    for (const auto& element : slide.elements) n += count_cjk(tvrl_base::decode_utf8(element.text));
    expected.push_back(n);
  }
  return cjk_warnings(expected, report);
}

Result<Stage1Summary> run_stage1(const fs::path& deck_path, const fs::path& out_dir, const Stage1Options& options) {
  auto deck = geometry::extract_geometry(deck_path);
  if (!deck) return tvrl_base::err(std::move(deck).error());
  if (auto any = geometry::require_slides(*deck); !any) return tvrl_base::err(std::move(any).error());
  // The handle is not used further down. Asking for it here reports a library that cannot be
  // loaded before the conversion has been started.
  auto lib = require_pdfium(options.pdfium_location);
  if (!lib) return tvrl_base::err(std::move(lib).error());

  std::error_code ec;
  fs::create_directories(out_dir, ec);
  if (ec) return tvrl_base::err(PptxError::io(out_dir, ec));
  const std::string geometry_text = tvrl_base::json::pretty(geometry::slides_to_json(deck->slides));
  // Written ahead of the conversion, so geometry.json stays on disk when a later step fails.
  if (auto w = write_whole(out_dir / "geometry.json", geometry_text); !w) return tvrl_base::err(std::move(w).error());

  // A steady clock does not jump when the system time is changed, so the duration cannot turn
  // negative.
  const auto convert_start = std::chrono::steady_clock::now();
  std::vector<RenderWarning> font_warnings;
  auto pdf = convert_to_pdf(options.soffice, deck_path, out_dir, options.fonts_dir, options.timeout,
                            &font_warnings, options.stopped);
  if (!pdf) return tvrl_base::err(std::move(pdf).error());
  if (is_stopped(options)) return tvrl_base::err(PptxError::stopped());
  const auto convert_time = std::chrono::steady_clock::now() - convert_start;

  auto fonts = pdf_fonts(*pdf, options.pdfium_location, options.stopped);
  if (!fonts) return tvrl_base::err(std::move(fonts).error());
  // Checked before any page is drawn: 11 pages for 12 slides end the run with both numbers in the
  // error.
  if (fonts->pages.size() != deck->slides.size()) {
    return tvrl_base::err(PptxError::page_count_mismatch(fonts->pages.size(), deck->slides.size()));
  }

  const auto raster_start = std::chrono::steady_clock::now();
  if (is_stopped(options)) return tvrl_base::err(PptxError::stopped());
  auto pages = rasterize(*pdf, out_dir / "slides_png", kCanvasWidth, kCanvasHeight, options.pdfium_location,
                         options.stopped);
  if (!pages) return tvrl_base::err(std::move(pages).error());
  const auto raster_time = std::chrono::steady_clock::now() - raster_start;
  // A stop from here on takes the page images of this run away again.
  auto stopped_after_pages = [&] {
    // ec is overwritten and not read, so an image that cannot be removed still ends in the stopped
    // result.
    for (const PageRaster& page : *pages) fs::remove(page.png_path, ec);
    return tvrl_base::err(PptxError::stopped());
  };

  // Slides whose builds show or hide shapes are drawn once more without them.
  // Without these images an export makes the ones it needs itself.
  if (const std::vector<BaseSlide> bases = build_shapes(*deck); !bases.empty()) {
    if (auto drawn = render_base_images(deck_path, bases, out_dir / "slides_base", options); !drawn) {
      // Only a stop ends the run here. Any other failure is printed, and the stage goes on without
      // these images.
      if (drawn.error().is<error::Stopped>()) return stopped_after_pages();
      const std::string line = "stage 1: slides without their builds not drawn: " + drawn.error().display() + "\n";
      std::fwrite(line.data(), 1, line.size(), stderr);
    }
  }

  Stage1Summary s;
  // File names may hold bytes that are not UTF-8, which JSON text must be.
  s.deck = tvrl_base::sanitize_utf8(deck_path.stem().native());
  s.lang = deck->lang;
  s.pages = fonts->pages.size();
  s.slides_ooxml = deck->slides.size();
  s.convert_s = round_hundredths(std::chrono::duration_cast<std::chrono::nanoseconds>(convert_time));
  s.raster_s = round_hundredths(std::chrono::duration_cast<std::chrono::nanoseconds>(raster_time));
  s.width = kCanvasWidth;
  s.height = kCanvasHeight;
  s.slide_size_emu[0] = deck->slide_size_emu[0];
  s.slide_size_emu[1] = deck->slide_size_emu[1];
  // The rectangle of the first page stands for the whole deck. Without pages the field keeps its
  // default.
  if (!pages->empty()) {
    const PageRaster& first = pages->front();
    s.content_rect[0] = first.x;
    s.content_rect[1] = first.y;
    s.content_rect[2] = first.width;
    s.content_rect[3] = first.height;
  }
  s.warnings = std::move(font_warnings);
  // Has to run before fonts is emptied by the moves below. Warnings end up in the order
  // conversion, CJK, missing glyphs.
  auto cjk = cjk_warnings(*deck, *fonts);
  s.warnings.insert(s.warnings.end(), cjk.begin(), cjk.end());
  // Text no font can draw; when the font set cannot be read the audit is skipped.
  if (auto coverage = FontCoverage::load(options.fonts_dir)) {
    auto missing = glyph_warnings(*deck, [&](char32_t c) { return coverage->covers(c); });
    s.warnings.insert(s.warnings.end(), missing.begin(), missing.end());
  }
  s.pdf_fonts = std::move(fonts->fonts);
  s.cjk_fonts = std::move(fonts->cjk_fonts);
  s.cjk_font_present = fonts->cjk_font_present;
  s.geometry_warnings = deck->warnings;

  // The last chance to stop: from here a stop removes the page images and no stage1.json is
  // written by this run.
  if (is_stopped(options)) return stopped_after_pages();
  if (auto w = write_json(out_dir / "stage1.json", s); !w) return tvrl_base::err(std::move(w).error());
  return s;
}

}  // namespace tvrl_pptx::render
