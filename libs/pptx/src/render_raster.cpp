/*
 * Turns PDF pages into PNG images of one fixed size. Both rasterize overloads lead into a single
 * loop that loads a page, has fit_page place it on the canvas, renders it through PDFium into a
 * four-byte bitmap and copies the colour bytes onto a white RGB canvas. That canvas buffer is
 * reused from page to page and passed to write_png, where libpng pushes its output through a small
 * buffer into a file descriptor. Errors come back as Result values, while inside the encoder they
 * travel by longjmp.
 */
#include <fcntl.h>
#include <png.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csetjmp>
#include <cstdio>
#include <cstring>
#include <memory>
#include <system_error>

#include "pdfium.hpp"
#include "tvrl_base/fd.hpp"
#include "tvrl_base/floatfmt.hpp"

namespace tvrl_pptx::render {

namespace {

// Buffered writer behind libpng: 8 KiB, then write(2). The first error is kept.
struct PngSink {
  int fd = -1;
  unsigned char buf[8192];
  std::size_t used = 0;
  int error = 0;

  // On failure the buffer keeps its content and the error number stays in the sink, where
  // write_png reads it after the encoder has given up.
  bool flush() {
    auto written = tvrl_base::write_all(fd, std::string_view(reinterpret_cast<const char*>(buf), used));
    if (!written) {
      error = written.error().code;
      return false;
    }
    used = 0;
    return true;
  }
};

// Copies in pieces as large as the free room. With 8000 bytes buffered and 500 arriving, 192 fill
// the buffer, the next turn flushes, and the other 308 start a fresh one. png_error does not
// return, so a failed flush leaves the loop at once.
void sink_write(png_structp png, png_bytep data, png_size_t length) {
  auto* sink = static_cast<PngSink*>(png_get_io_ptr(png));
  while (length > 0) {
    if (sink->used == sizeof sink->buf && !sink->flush()) png_error(png, std::strerror(sink->error));
    const std::size_t room = sizeof sink->buf - sink->used;
    const std::size_t take = length < room ? length : room;
    std::memcpy(sink->buf + sink->used, data, take);
    sink->used += take;
    data += take;
    length -= take;
  }
}

void sink_flush(png_structp png) {
  auto* sink = static_cast<PngSink*>(png_get_io_ptr(png));
  if (!sink->flush()) png_error(png, std::strerror(sink->error));
}

struct PngFailure {
  char text[256];
};

// libpng requires that an error handler does not return. The message is copied first, cut to 255
// characters and a terminator, then the jump lands at the setjmp in encode_png.
void on_png_error(png_structp png, png_const_charp message) {
  auto* failure = static_cast<PngFailure*>(png_get_error_ptr(png));
  std::snprintf(failure->text, sizeof failure->text, "%s", message);
  png_longjmp(png, 1);
}

// Replaces libpng's default handler, which prints warnings to stderr.
void on_png_warning(png_structp, png_const_charp) {}

// Writes an RGB8 image with only IHDR, IDAT and IEND. Only plain data lives
// across setjmp. Returns false with the encoder's text on failure.
bool encode_png(PngSink* sink, const unsigned char* rgb, std::uint32_t w, std::uint32_t h,
                PngFailure* failure) {
  // Both handlers are installed here, and failure is the pointer that on_png_error gets back, so
  // it must outlive the encoder.
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, failure, on_png_error, on_png_warning);
  if (png == nullptr) {
    std::snprintf(failure->text, sizeof failure->text, "cannot create PNG encoder");
    return false;
  }
  png_infop info = png_create_info_struct(png);
  if (info == nullptr) {
    png_destroy_write_struct(&png, nullptr);
    std::snprintf(failure->text, sizeof failure->text, "cannot create PNG encoder");
    return false;
  }
  // Reached a second time, with a nonzero value, when on_png_error jumps. It has to come before
  // the first libpng call below that can fail, since the jump needs a live target.
  if (setjmp(png_jmpbuf(png))) {
    png_destroy_write_struct(&png, &info);
    return false;
  }
  png_set_write_fn(png, sink, sink_write, sink_flush);
  // Level 1 is zlib's fastest compression, giving up some file size for speed.
  png_set_compression_level(png, 1);
  // With several filters allowed, libpng picks one of these four for each row.
  png_set_filter(png, PNG_FILTER_TYPE_BASE, PNG_FILTER_SUB | PNG_FILTER_UP | PNG_FILTER_AVG | PNG_FILTER_PAETH);
  png_set_IHDR(png, info, w, h, 8, PNG_COLOR_TYPE_RGB, PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_BASE,
               PNG_FILTER_TYPE_BASE);
  png_write_info(png, info);
  const std::size_t row_bytes = static_cast<std::size_t>(w) * 3;
  for (std::uint32_t row = 0; row < h; ++row) {
    png_write_row(png, rgb + row * row_bytes);
  }
  png_write_end(png, nullptr);
  png_destroy_write_struct(&png, &info);
  return true;
}

// Creates or truncates the file, encodes into it and closes it again before any result is judged,
// so the descriptor is released on success and on failure alike.
Result<void> write_png(const fs::path& path, const std::vector<unsigned char>& rgb, std::uint32_t w,
                       std::uint32_t h) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return tvrl_base::err(PptxError::io(path, std::error_code(errno, std::generic_category())));
  auto sink = std::make_unique<PngSink>();
  sink->fd = fd;
  PngFailure failure{};
  // The encoder can finish with bytes still in the sink, so the last flush belongs to the success
  // test. After a failed encode it is skipped.
  const bool ok = encode_png(sink.get(), rgb.data(), w, h, &failure) && sink->flush();
  const int close_rc = ::close(fd);
  // A failed write has left its number in the sink. A failure within libpng leaves that at 0 and
  // is reported as a general I/O error.
  if (!ok) {
    // The encoder's text, or the system error of the last write.
    const std::error_code code = sink->error != 0 ? std::error_code(sink->error, std::generic_category())
                                                  : std::make_error_code(std::errc::io_error);
    (void)failure;
    return tvrl_base::err(PptxError::io(path, code));
  }
  // Some file systems report a delayed write error only at close, so this counts as a failed image
  // too.
  if (close_rc != 0) return tvrl_base::err(PptxError::io(path, std::error_code(errno, std::generic_category())));
  return {};
}

// A bitmap released on every path.
struct Bitmap {
  Pdfium* lib;
  FpdfHandle handle;
  ~Bitmap() {
    if (handle != nullptr) lib->call(&PdfiumApi::FPDFBitmap_Destroy, handle);
  }
};

// Pads to three digits: 7 gives slide_007.png and 1000 gives slide_1000.png, so names sort in page
// order up to 999.
std::string page_name(std::size_t n) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "slide_%03zu.png", n);
  return buf;
}

}  // namespace

// Scales by the smaller of the two ratios, so the whole page fits with its proportions kept. A 720
// x 540 page on 1920 x 1080 has ratios 2.67 and 2, becomes 1440 x 1080 and sits at x 240, y 0.
Placement fit_page(float pw, float ph, std::uint32_t canvas_w, std::uint32_t canvas_h) {
  // Written as a negated test so that NaN sizes are caught as well as zero and negative ones. Such
  // a page gets the whole canvas.
  if (!(pw > 0 && ph > 0) || canvas_w == 0 || canvas_h == 0) return {0, 0, canvas_w, canvas_h};
  const double scale = std::min(canvas_w / static_cast<double>(pw), canvas_h / static_cast<double>(ph));
  std::uint32_t w = tvrl_base::round_u32(scale * static_cast<double>(pw));
  std::uint32_t h = tvrl_base::round_u32(scale * static_cast<double>(ph));
  // Keeps a very thin page at least one pixel wide, and keeps w and h within the canvas so that
  // the unsigned subtractions below cannot wrap.
  w = std::clamp<std::uint32_t>(w, 1, canvas_w);
  h = std::clamp<std::uint32_t>(h, 1, canvas_h);
  // A gap of one pixel cannot be split between two sides, so 1919 of 1920 is widened to 1920.
  if (canvas_w - w < 2) w = canvas_w;
  if (canvas_h - h < 2) h = canvas_h;
  return {(canvas_w - w) / 2, (canvas_h - h) / 2, w, h};
}

namespace {

// Every page, or only the pages (numbers from 1) that `only` lists.
Result<std::vector<PageRaster>> rasterize_pages(const fs::path& pdf, const fs::path& out_dir, std::uint32_t width,
                                                std::uint32_t height, const std::optional<fs::path>& location,
                                                const std::vector<std::uint32_t>* only,
                                                const std::function<bool()>& stopped) {
  std::error_code ec;
  fs::create_directories(out_dir, ec);
  if (ec) return tvrl_base::err(PptxError::io(out_dir, ec));
  auto lib = require_pdfium(location);
  if (!lib) return tvrl_base::err(std::move(lib).error());
  auto doc = open_pdf(**lib, pdf);
  if (!doc) return tvrl_base::err(std::move(doc).error());
  Pdfium& api = **lib;

  std::vector<PageRaster> pages;
  std::vector<unsigned char> canvas;
  const int count = (*doc)->page_count();
  const std::size_t canvas_row = static_cast<std::size_t>(width) * 3;
  for (int index = 0; index < count; ++index) {
    const std::size_t n = static_cast<std::size_t>(index) + 1;
    // Numbers in the list that the document lacks match nothing and raise no error.
    if (only != nullptr && std::find(only->begin(), only->end(), n) == only->end()) continue;
    // Asked before each page that is to be drawn. A stop deletes the images this call has written,
    // and ec is not read, so a failed removal does not change the result.
    if (stopped && stopped()) {
      for (const PageRaster& written : pages) fs::remove(written.png_path, ec);
      return tvrl_base::err(PptxError::stopped());
    }
    auto page = (*doc)->load_page(index);
    if (!page) return tvrl_base::err(PptxError::pdfium("page " + std::to_string(n) + ": cannot load page"));
    const float pw = api.call(&PdfiumApi::FPDF_GetPageWidthF, page->get());
    const float ph = api.call(&PdfiumApi::FPDF_GetPageHeightF, page->get());
    const Placement at = fit_page(pw, ph, width, height);

    const int bw = static_cast<int>(at.width);
    const int bh = static_cast<int>(at.height);
    // Declared after page, so it is destroyed first at the end of each turn.
    Bitmap bitmap{&api, api.call(&PdfiumApi::FPDFBitmap_CreateEx, bw, bh, kFpdfBitmapBgra, nullptr, 0)};
    if (bitmap.handle == nullptr) {
      return tvrl_base::err(PptxError::pdfium("page " + std::to_string(n) + ": cannot create " +
                                              std::to_string(bw) + "x" + std::to_string(bh) + " bitmap"));
    }
    // The reversed byte order makes PDFium store red first, which lets the copy below take bytes
    // 0, 1 and 2 as RGB without swapping.
    const int flags = kFpdfAnnot | kFpdfReverseByteOrder;
    // A new bitmap has no paper colour, and a page draws only its own content, so opaque white
    // goes down first.
    api.call(&PdfiumApi::FPDFBitmap_FillRect, bitmap.handle, 0, 0, bw, bh, 0xFFFFFFFFul);
    api.call(&PdfiumApi::FPDF_RenderPageBitmap, bitmap.handle, page->get(), 0, 0, bw, bh, 0, flags);
    // Form fields are drawn by a separate call and must follow the page, or its content would
    // cover them.
    if ((*doc)->form() != nullptr) {
      api.call(&PdfiumApi::FPDF_FFLDraw, (*doc)->form(), bitmap.handle, page->get(), 0, 0, bw, bh, 0, flags);
    }

    const int got_w = api.call(&PdfiumApi::FPDFBitmap_GetWidth, bitmap.handle);
    const int got_h = api.call(&PdfiumApi::FPDFBitmap_GetHeight, bitmap.handle);
    const int stride = api.call(&PdfiumApi::FPDFBitmap_GetStride, bitmap.handle);
    const auto* pixels = static_cast<const unsigned char*>(api.call(&PdfiumApi::FPDFBitmap_GetBuffer, bitmap.handle));

    // Resets every byte to white, which gives the margins their colour and wipes the previous
    // page.
    canvas.assign(canvas_row * height, 255);
    if (pixels != nullptr && got_w > 0 && got_h > 0 && stride > 0) {
      // Rows and columns are limited by what the bitmap reports, so the copy stays inside both
      // buffers even if it differs from the requested size.
      const std::size_t rows = std::min<std::size_t>(at.height, static_cast<std::size_t>(got_h));
      std::size_t cols = std::min<std::size_t>(at.width, static_cast<std::size_t>(got_w));
      cols = std::min<std::size_t>(cols, static_cast<std::size_t>(stride) / 4);
      for (std::size_t i = 0; i < rows; ++i) {
        const unsigned char* src = pixels + i * static_cast<std::size_t>(stride);
        // With x 240 on a 1920 canvas, row 0 starts at byte 720 and each further row 5760 bytes
        // later. Source rows advance by stride, which may include padding.
        unsigned char* dst = canvas.data() + (at.y + i) * canvas_row + static_cast<std::size_t>(at.x) * 3;
        for (std::size_t j = 0; j < cols; ++j) {
          dst[j * 3] = src[j * 4];
          dst[j * 3 + 1] = src[j * 4 + 1];
          dst[j * 3 + 2] = src[j * 4 + 2];
        }
      }
    }

    const fs::path png_path = out_dir / page_name(n);
    auto written = write_png(png_path, canvas, width, height);
    if (!written) return tvrl_base::err(std::move(written).error());
    pages.push_back(PageRaster{png_path, at.x, at.y, at.width, at.height, pw, ph});
  }
  return pages;
}

}  // namespace

Result<std::vector<PageRaster>> rasterize(const fs::path& pdf, const fs::path& out_dir, std::uint32_t width,
                                          std::uint32_t height, const std::optional<fs::path>& location,
                                          const std::function<bool()>& stopped) {
  // A null list means that no page is filtered out.
  return rasterize_pages(pdf, out_dir, width, height, location, nullptr, stopped);
}

Result<std::vector<PageRaster>> rasterize(const fs::path& pdf, const fs::path& out_dir, std::uint32_t width,
                                          std::uint32_t height, const std::optional<fs::path>& location,
                                          const std::vector<std::uint32_t>& pages,
                                          const std::function<bool()>& stopped) {
  // An empty list is still a list, so it draws no page at all.
  return rasterize_pages(pdf, out_dir, width, height, location, &pages, stopped);
}

}  // namespace tvrl_pptx::render
