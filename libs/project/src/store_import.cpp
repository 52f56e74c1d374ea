/*
 * Converts the source deck through stage 1, records the time of conversion and hands the slide
 * images back as data URLs. import_stage1 runs convert_source and then mark_converted, so the time
 * is saved only after a conversion that succeeded. The two can also be called apart:
 * convert_source is const and leaves meta_ alone, while mark_converted changes and saves it.
 * thumbnails() depends on the image folder being there and fails without it.
 */
#include <algorithm>
#include <array>
#include <cstdio>

#include "tvrl_base/debug.hpp"
#include "tvrl_base/decimal.hpp"
#include "tvrl_base/hash.hpp"
#include "tvrl_base/utf8.hpp"
#include "tvrl_project/store.hpp"

#include "store_io.hpp"

namespace tvrl_project::store {

namespace fs = std::filesystem;
using error::ProjectError;
using tvrl_base::err;
using tvrl_base::Result;

namespace {

// "slide_" then digits with one optional leading "+", within 32 bits.
std::optional<std::uint32_t> thumbnail_number(std::string_view stem) {
  constexpr std::string_view kPrefix = "slide_";
  // substr stops at the end of a shorter stem, so "slide" is simply unequal. "slide_12" and
  // "slide_+12" both give 12; "slide_4294967296" is past 32 bits and gives nothing.
  if (stem.substr(0, kPrefix.size()) != kPrefix) return std::nullopt;
  return tvrl_base::decimal<std::uint32_t>(stem.substr(kPrefix.size()), tvrl_base::Sign::Plus);
}

// A file in the image folder that stage 1 did not write is left out, with a line on standard error.
void skip_foreign(const fs::path& path, const char* reason) {
  // A file name may hold any bytes, so it is sanitized and quoted first. The line is built whole
  // and written in one call, which keeps output of other threads out of its middle.
  const std::string line = "thumbnails: skipping " +
                           tvrl_base::debug_quoted(tvrl_base::sanitize_utf8(path.native())) + ": " + reason +
                           "\n";
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
}

}  // namespace

Result<tvrl_pptx::render::Stage1Summary, ProjectError> ProjectStore::import_stage1(
    const fs::path& soffice, const std::optional<fs::path>& pdfium,
    const std::optional<fs::path>& fonts_dir, std::function<bool()> stopped) {
  auto summary = convert_source(soffice, pdfium, fonts_dir, std::move(stopped));
  if (!summary) return summary;
  // When saving the time fails, the caller gets an error although the converted files are already
  // on disk.
  if (auto marked = mark_converted(); !marked) return err(std::move(marked).error());
  return summary;
}

Result<void, ProjectError> ProjectStore::mark_converted() {
  meta_.source.converted_at = env_.now();
  return write_meta();
}

Result<tvrl_pptx::render::Stage1Summary, ProjectError> ProjectStore::convert_source(
    const fs::path& soffice, const std::optional<fs::path>& pdfium,
    const std::optional<fs::path>& fonts_dir, std::function<bool()> stopped) const {
  const layout::Layout l = layout();
  tvrl_pptx::render::Stage1Options options;
  options.soffice = soffice;
  options.fonts_dir = fonts_dir;
  options.pdfium_location = pdfium;
  // The time limit handed to stage 1; stopped is passed along as the caller's own way to end it.
  options.timeout = std::chrono::seconds(120);
  options.stopped = std::move(stopped);
  auto summary = tvrl_pptx::render::run_stage1(l.original_pptx(), l.source(), options);
  if (!summary) return err(ProjectError::import(std::move(summary).error()));
  return std::move(*summary);
}

Result<std::vector<model::Thumbnail>, ProjectError> ProjectStore::thumbnails() const {
  const fs::path folder = layout().slides_png();
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  if (ec) return err(ProjectError::io(folder, ec));
  std::vector<fs::path> pngs;
  for (const fs::directory_iterator end; it != end; it.increment(ec)) {
    if (ec) return err(ProjectError::io(folder, ec));
    if (it->path().extension() == ".png") pngs.push_back(it->path());
  }
  // A failed increment turns the iterator into the end iterator, so the loop stops before its own
  // test can see the error; this check catches it.
  if (ec) return err(ProjectError::io(folder, ec));
  // Folder order is unspecified. This is text order, so slide_10 comes before slide_2 unless the
  // numbers are padded.
  std::sort(pngs.begin(), pngs.end());

  // A summary that cannot be read leaves the images placed on the whole canvas.
  std::optional<std::array<std::uint32_t, 4>> drawn;
  // A rectangle equal to the full canvas is left out as well, so drawn is set only when the slide
  // covers some other area.
  if (auto rect = content_rect(); rect && *rect != std::array<std::uint32_t, 4>{0, 0, 1920, 1080})
    drawn = *rect;

  std::vector<model::Thumbnail> out;
  for (const auto& path : pngs) {
    const std::string stem = path.stem().native();
    if (!tvrl_base::is_valid_utf8(stem)) {
      skip_foreign(path, "thumbnail name is not UTF-8");
      continue;
    }
    const auto slide = thumbnail_number(stem);
    if (!slide) {
      skip_foreign(path, "unexpected thumbnail name");
      continue;
    }
    auto bytes = tvrl_base::read_file(path);
    // A file with a foreign name is skipped, but an image with a proper name that cannot be read
    // fails the whole call, so no slide goes missing unnoticed.
    if (!bytes) return err(io::from_base(path, bytes.error()));
    out.push_back(
        model::Thumbnail{*slide, "data:image/png;base64," + tvrl_base::base64_encode(*bytes), drawn});
  }
  return out;
}

}  // namespace tvrl_project::store
