// Without a location, PDFium is looked for in the working folder first.
#include <unistd.h>

#include <gtest/gtest.h>

#include "render_fixtures.hpp"
#include "tvrl_pptx/render.hpp"

namespace tvrl_pptx::render {
namespace {

TEST(PdfiumLoad, WorkingFolderWithoutALocation) {
  auto lib = render_fixtures::pdfium_location();
  ASSERT_TRUE(lib);
  auto dir = tvrl_base::TempDir::create("tvrl-search-");
  ASSERT_TRUE(dir);
  const fs::path file = fs::is_directory(*lib) ? *lib / "libpdfium.so" : *lib;
  fs::create_symlink(fs::absolute(file), dir->path() / "libpdfium.so");
  const fs::path before = fs::current_path();
  fs::current_path(dir->path());
  auto loaded = pdfium(std::nullopt);
  fs::current_path(before);
  ASSERT_TRUE(loaded) << loaded.error();
  // Every later caller shares it, whatever location it names.
  auto again = pdfium(fs::path("/nonexistent"));
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, *loaded);
}

}  // namespace
}  // namespace tvrl_pptx::render
