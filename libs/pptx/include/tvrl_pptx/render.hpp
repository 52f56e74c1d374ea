// Stage 1 of a deck import: office conversion to PDF, page images, CJK font audit.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tvrl_base/process.hpp"
#include "tvrl_base/result.hpp"
#include "tvrl_pptx/error.hpp"

namespace tvrl_pptx::geometry {
struct Deck;
}

namespace tvrl_pptx::render {

namespace fs = std::filesystem;
using error::PptxError;
template <class T>
using Result = tvrl_base::Result<T, PptxError>;

// A stage-1 warning, for one slide or the deck.
struct RenderWarning {
  std::string code;  // "E103"
  std::optional<std::uint32_t> slide;
  std::string message;
  bool operator==(const RenderWarning&) const = default;
};

// ---- Office conversion -------------------------------------------------------

// Runs soffice headless (two tries under the time-out each, own process
// group killed after every try) and moves the PDF to <out_dir>/slides.pdf.
// Returns that path, out_dir taken absolute with symbolic links resolved.
// The converter sees the system's fonts, the fonts folder's and the deck's
// embedded fonts added to them, with stand-ins for Office faces; comments are
// not drawn. It reads a copy of the deck in which date and time fields show
// their stored text and equations their fallback pictures (converter_xml).
// Embedded fonts are unpacked by eot2ttf (from PATH) in its own process; one
// that cannot be used adds an "E103" warning naming it to warnings.
// stopped (empty: never) is asked every 50 ms while the converter runs; when
// it answers true the converter's group is killed and reaped, no further try
// is made, and the answer is the Stopped error.
Result<fs::path> convert_to_pdf(const fs::path& soffice, const fs::path& deck, const fs::path& out_dir,
                                const std::optional<fs::path>& fonts_dir,
                                std::chrono::nanoseconds timeout_per_try,
                                std::vector<RenderWarning>* warnings = nullptr,
                                const std::function<bool()>& stopped = {});

// A slide, layout or master part as the converter is to read it: each date or
// time field as a plain run with its stored text, each alternate content whose
// choice holds an equation as its fallback. None when nothing changes.
std::optional<std::string> converter_xml(std::string_view xml);

// The path as a file:// URL, every byte outside [A-Za-z0-9-._~/:] as %XX.
std::string file_url(const fs::path& path);

// Owns one started converter. finish() ends it and everything in its group.
class ChildGuard {
 public:
  explicit ChildGuard(tvrl_base::Child child) : child_(std::move(child)) {}
  tvrl_base::Child& child() { return child_; }
  // SIGKILL to the group, SIGKILL to the child, then wait(); outcomes ignored.
  // The office pipes the group listened on (this user's "OSL_PIPE_<uid>_..."
  // sockets, which a killed converter leaves in /tmp) are removed after it.
  void finish();
  // Waits until the child has ended and reaps it.
  tvrl_base::Result<tvrl_base::ExitStatus, tvrl_base::ProcessError> wait() &&;

 private:
  tvrl_base::Child child_;
};

// ---- PDFium and page images ----------------------------------------------------

class Pdfium;  // the process-wide binding; every call into PDFium is serialised

// Loads the library once per process: from the folder or file at location,
// else ./libpdfium.so, else the dynamic loader's search. The first outcome
// (binding or failure text) stands for the life of the process.
tvrl_base::Result<Pdfium*, std::string> pdfium(const std::optional<fs::path>& location);

struct PageRaster {
  fs::path png_path;
  std::uint32_t x = 0;
  std::uint32_t y = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  float page_width_pt = 0;
  float page_height_pt = 0;
};

struct Placement {
  std::uint32_t x = 0;
  std::uint32_t y = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  bool operator==(const Placement&) const = default;
};

// Where a page of pw x ph points lands on a canvas of W x H (both >= 1):
// scaled to fit, centred, a one-pixel shortfall stretched to fill.
Placement fit_page(float pw, float ph, std::uint32_t canvas_w, std::uint32_t canvas_h);

// Renders every page into <out_dir>/slide_NNN.png (RGB, whole canvas, white margins).
// stopped (empty: never) is asked before each page; when it answers true the
// images this call wrote are removed and the answer is the Stopped error.
Result<std::vector<PageRaster>> rasterize(const fs::path& pdf, const fs::path& out_dir, std::uint32_t width,
                                          std::uint32_t height, const std::optional<fs::path>& location,
                                          const std::function<bool()>& stopped = {});
// The same for the listed pages only (numbers from 1); the others are not drawn.
Result<std::vector<PageRaster>> rasterize(const fs::path& pdf, const fs::path& out_dir, std::uint32_t width,
                                          std::uint32_t height, const std::optional<fs::path>& location,
                                          const std::vector<std::uint32_t>& pages,
                                          const std::function<bool()>& stopped = {});

// ---- CJK font audit --------------------------------------------------------------

struct PageFonts {
  std::vector<std::string> non_cjk_fonts;  // non-CJK fonts that drew >= 2 CJK chars, sorted
  std::uint64_t cjk_chars = 0;             // CJK characters in the page's text
};

struct PdfFontReport {
  std::vector<std::string> fonts;      // every font name on a text object, sorted, unique
  std::vector<std::string> cjk_fonts;  // those judged CJK
  std::vector<PageFonts> pages;        // one per page
  bool cjk_font_present = false;
};

// The fonts of the PDF's text objects and the CJK characters each drew, in
// time linear in the pages' text. stopped (empty: never) is asked before each
// page and every few thousand objects or characters; when it answers true the
// answer is the Stopped error.
Result<PdfFontReport> pdf_fonts(const fs::path& pdf, const std::optional<fs::path>& location,
                                const std::function<bool()>& stopped = {});

// Letters of the CJK ranges used for counting text.
bool is_cjk_char(char32_t c);
std::uint64_t count_cjk(std::u32string_view text);
// A font name with a CJK character (or a fullwidth form), or with a known CJK family stem.
bool is_cjk_font_name(std::string_view name);
// "ABCDEF+Name" -> "Name"; anything else unchanged.
std::string_view strip_subset_tag(std::string_view name);

// Warnings from the expected CJK characters per slide (slide i vs page i).
std::vector<RenderWarning> cjk_warnings(const std::vector<std::uint64_t>& expected_per_slide,
                                        const PdfFontReport& report);
// The same, with the expected counts taken from the element texts of each slide.
std::vector<RenderWarning> cjk_warnings(const geometry::Deck& deck, const PdfFontReport& report);

// ---- Glyph coverage --------------------------------------------------------------

// Which characters the converter's fonts can draw: the system's fonts with
// the fonts folder's added, as fontconfig lists them.
class FontCoverage {
 public:
  static tvrl_base::Result<FontCoverage, std::string> load(const std::optional<fs::path>& fonts_dir);
  bool covers(char32_t c) const;

 private:
  struct Fonts;
  std::shared_ptr<const Fonts> fonts_;
};

// Per slide, one "E103" warning for each script (or the symbols) whose
// characters no font covers, in order of first appearance. CJK is left to the
// CJK audit; spaces, controls, format, default-ignorable and private-use
// characters are not counted. The message names the script as "glyphs for
// Hebrew text (" or "glyphs for symbols ("; the web UI reads it from there.
std::vector<RenderWarning> glyph_warnings(const geometry::Deck& deck,
                                          const std::function<bool(char32_t)>& covers);

// ---- Base images -------------------------------------------------------------------

struct Stage1Options;

// A slide part's XML without the shapes (sp, pic, grpSp, graphicFrame, cxnSp,
// contentPart at any depth, any prefix) whose cNvPr id is listed, and without
// the slide's animation timing, which names them; every other byte as it was.
// One pass over the text.
std::string without_shapes(std::string_view slide_xml, const std::vector<std::uint32_t>& spids);

// A slide (number from 1) and the shapes to leave out of its base image.
struct BaseSlide {
  std::uint32_t slide = 0;
  std::vector<std::uint32_t> spids;
  bool operator==(const BaseSlide&) const = default;
};

// The shapes the entrance and exit builds of each slide show or hide, those
// the deck model gives a box, in build order; slides without any left out.
std::vector<BaseSlide> build_shapes(const geometry::Deck& deck);

// Draws each listed slide without its listed shapes into
// <out_dir>/slide_NNN.png (the canvas of stage 1), through a copy of the
// deck converted and rasterised as in stage 1; only the listed pages are
// drawn. Nothing is converted for an empty list. options.stopped ends the
// work as in stage 1; out_dir then gains no image.
Result<void> render_base_images(const fs::path& deck, const std::vector<BaseSlide>& slides, const fs::path& out_dir,
                                const Stage1Options& options);

// Draws each entry (a slide may be listed more than once, each time without
// other shapes) into <out_dir>/NNNN.png, NNNN its index in the list from 0,
// as render_base_images draws one. One copy of the deck is converted per
// round, a round drawing the next entry of every slide listed: as many
// conversions as the most entries of one slide. Entries naming no slide of
// the deck are skipped; a stop or failure leaves out_dir without the images
// of the round it happened in.
Result<void> render_shape_sets(const fs::path& deck, const std::vector<BaseSlide>& entries,
                               const fs::path& out_dir, const Stage1Options& options);

// ---- Stage 1 ---------------------------------------------------------------------

struct Stage1Options {
  fs::path soffice;
  std::optional<fs::path> fonts_dir;
  std::optional<fs::path> pdfium_location;
  std::chrono::nanoseconds timeout{std::chrono::seconds(120)};
  // Asked while the converter runs (every 50 ms), between steps and before
  // each page image; true ends the run with the Stopped error. Empty: never.
  std::function<bool()> stopped;
};

struct Stage1Summary {
  std::string deck;
  std::string lang;
  std::uint64_t pages = 0;
  std::uint64_t slides_ooxml = 0;
  double convert_s = 0;
  double raster_s = 0;
  std::uint32_t width = 1920;
  std::uint32_t height = 1080;
  std::int64_t slide_size_emu[2] = {0, 0};
  std::uint32_t content_rect[4] = {0, 0, 1920, 1080};
  std::vector<std::string> pdf_fonts;
  std::vector<std::string> cjk_fonts;
  bool cjk_font_present = false;
  std::vector<RenderWarning> warnings;
  std::vector<std::string> geometry_warnings;
};

// Deck model -> geometry.json, slides.pdf, slides_png/, stage1.json in out_dir.
// stage1.json is written last: without it the run did not finish. A stopped
// run leaves what a failed conversion leaves (geometry.json, maybe slides.pdf)
// and no page images of its own; a stop while the base images are drawn ends
// the run too (their failure otherwise only gives a line on standard error).
Result<Stage1Summary> run_stage1(const fs::path& deck, const fs::path& out_dir, const Stage1Options& options);

// Seconds rounded to hundredths, halves away from zero.
double round_hundredths(std::chrono::nanoseconds elapsed);

// stage1.json text: pretty (two-space indent), keys in order, no final line end.
std::string summary_json(const Stage1Summary& summary, bool pretty = true);
// Writes stage1.json (replacing the file whole).
Result<void> write_json(const fs::path& path, const Stage1Summary& summary);
// Strict reader: the object (unknown keys skipped, missing or repeated keys
// refused) or the array of its 15 values. The error text names the problem.
tvrl_base::Result<Stage1Summary, std::string> read_summary(std::string_view text);

}  // namespace tvrl_pptx::render
