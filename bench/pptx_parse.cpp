// Opens a generated 200-slide deck and parses every XML part of it.
#include <benchmark/benchmark.h>
#include <zip.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "tvrl_pptx/package.hpp"

namespace {

// make_deck writes a zip holding one slide part and one relationships part per slide, and the
// benchmark opens that archive and reads both parts of each slide. The deck is built once per
// process, before the timed loop, and the package is reopened in every iteration so that opening
// counts too. Any failure aborts instead of reporting a misleading time.
constexpr int kSlides = 200;

std::string slide_xml(int n) {
  std::string s =
      "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\n"
      "<p:sld xmlns:a=\"http://schemas.openxmlformats.org/drawingml/2006/main\" "
      "xmlns:r=\"http://schemas.openxmlformats.org/officeDocument/2006/relationships\" "
      "xmlns:p=\"http://schemas.openxmlformats.org/presentationml/2006/main\"><p:cSld><p:spTree>"
      "<p:nvGrpSpPr><p:cNvPr id=\"1\" name=\"\"/><p:cNvGrpSpPr/><p:nvPr/></p:nvGrpSpPr>"
      "<p:grpSpPr/>";
  // Shape ids start at 2 because the group above already uses 1. Each shape sits 400000 units
  // lower than the last, from y = 365125 for i = 0 to 4765125 for i = 11.
  for (int i = 0; i < 12; ++i) {
    s += "<p:sp><p:nvSpPr><p:cNvPr id=\"" + std::to_string(i + 2) + "\" name=\"Shape " +
         std::to_string(i) +
         "\"/><p:cNvSpPr/><p:nvPr/></p:nvSpPr><p:spPr><a:xfrm><a:off x=\"838200\" y=\"" +
         std::to_string(365125 + i * 400000) +
         "\"/><a:ext cx=\"10515600\" cy=\"1325563\"/></a:xfrm></p:spPr><p:txBody><a:bodyPr/>"
         "<a:lstStyle/><a:p><a:r><a:rPr lang=\"en-US\" dirty=\"0\"/><a:t>Slide " +
         std::to_string(n) + " point " + std::to_string(i) +
         " &amp; some longer text to read</a:t></a:r></a:p></p:txBody></p:sp>\n";
  }
  s += "</p:spTree></p:cSld></p:sld>";
  return s;
}

std::string rels_xml() {
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<Relationships "
         "xmlns=\"http://schemas.openxmlformats.org/package/2006/relationships\"><Relationship "
         "Id=\"rId1\" Type=\"http://schemas.openxmlformats.org/officeDocument/2006/relationships/"
         "slideLayout\" Target=\"../slideLayouts/slideLayout1.xml\"/></Relationships>";
}

std::filesystem::path make_deck() {
  auto path = std::filesystem::temp_directory_path() / "tvrl_bench_pptx_parse.pptx";
  int errorp = 0;
  zip_t* z = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &errorp);
  if (!z) std::abort();
  // With a free flag of 0, libzip neither copies nor owns these buffers and reads them only in
  // zip_close, so the strings must live until then.
  static std::vector<std::string> keep;
  auto add = [&](const std::string& name, std::string data) {
    keep.push_back(std::move(data));
    zip_source_t* src = zip_source_buffer(z, keep.back().data(), keep.back().size(), 0);
    if (!src || zip_file_add(z, name.c_str(), src, ZIP_FL_ENC_UTF_8) < 0) std::abort();
  };
  // Two parts per slide give 400 entries, which fit in the 401 reserved. Without the reserve, a
  // growing vector would move its strings, and pointers already handed to libzip could dangle.
  keep.reserve(2 * kSlides + 1);
  for (int i = 1; i <= kSlides; ++i) {
    add("ppt/slides/slide" + std::to_string(i) + ".xml", slide_xml(i));
    add("ppt/slides/_rels/slide" + std::to_string(i) + ".xml.rels", rels_xml());
  }
  if (zip_close(z) != 0) std::abort();
  keep.clear();
  return path;
}

void BM_ParseDeckParts(benchmark::State& state) {
  static const std::filesystem::path deck = make_deck();
  for (auto _ : state) {
    auto pkg = tvrl_pptx::package::Package::open(deck);
    if (!pkg) std::abort();
    std::size_t nodes = 0;
    for (int i = 1; i <= kSlides; ++i) {
      std::string part = "ppt/slides/slide" + std::to_string(i) + ".xml";
      auto tree = pkg->xml(part);
      if (!tree || !*tree) std::abort();
      // Adds 1 when the root has a child and 0 otherwise, so the sum depends on the parsed tree.
      nodes += (*tree)->root().children().begin() != (*tree)->root().children().end();
      nodes += pkg->rels(part).size();
    }
    benchmark::DoNotOptimize(nodes);
  }
  // Items are slides, not parts: 200 per iteration, although 400 parts are read.
  state.SetItemsProcessed(state.iterations() * kSlides);
}
BENCHMARK(BM_ParseDeckParts)->Unit(benchmark::kMillisecond);

}  // namespace
