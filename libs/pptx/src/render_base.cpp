// Base images: slides drawn without the shapes their builds show or hide, by
// the same converter and rasteriser as the slide images.
#include <algorithm>
#include <cstdio>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tvrl_base/fs.hpp"
#include "tvrl_pptx/geometry.hpp"
#include "tvrl_pptx/package.hpp"
#include "tvrl_pptx/render.hpp"

#include "markup.hpp"

namespace tvrl_pptx::render {

namespace {

// Names are compared without a namespace prefix, so p:sp arrives here as sp. without_shapes asks
// this of the element two levels above a cNvPr, which keeps ids on other elements from being taken
// for shape ids.
bool is_shape_name(std::string_view local) {
  return local == "sp" || local == "pic" || local == "grpSp" || local == "graphicFrame" || local == "cxnSp" ||
         local == "contentPart";
}

// Pads to three digits but does not cut longer numbers: 7 gives slide_007.png and 1000 gives
// slide_1000.png. The callers rename files out of the drawn folder by this name, so it has to
// match what rasterize writes.
std::string png_name(std::uint32_t slide) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "slide_%03u.png", slide);
  return buf;
}

// The slide parts of the deck in presentation order, as the deck model counts slides.
Result<std::vector<std::string>> slide_parts(package::Package& pkg) {
  // This usual location stands when the package has no internal officeDocument relationship.
  std::string pres_part = "ppt/presentation.xml";
  for (const package::Rel& r : pkg.rels("")) {
    if (r.rel_type == "officeDocument" && !r.external) {
      pres_part = r.target;
      break;
    }
  }
  auto pres = pkg.xml(pres_part);
  if (!pres) return tvrl_base::err(std::move(pres).error());
  if (!*pres) return tvrl_base::err(PptxError::corrupt("missing " + pres_part));
  // External relationships stay out, so a slide id that points to one ends in the corrupt error
  // below. A repeated id keeps its last target.
  std::map<std::string, std::string, std::less<>> by_id;
  for (package::Rel& r : pkg.rels(pres_part)) {
    if (!r.external) by_id[r.id] = std::move(r.target);
  }
  std::vector<std::string> out;
  // Without a slide list the result is empty; the callers then find every slide number out of
  // range and draw nothing.
  if (auto list = (*pres)->root().child("p:sldIdLst")) {
    for (const xml::Node& s : list->children_named("p:sldId")) {
      auto rid = s.attr("r:id");
      if (!rid) continue;
      auto it = by_id.find(*rid);
      if (it == by_id.end()) return tvrl_base::err(PptxError::corrupt("slide relationship " + std::string(*rid) + " not found"));
      out.push_back(it->second);
    }
  }
  return out;
}

}  // namespace

// Makes one pass over the tokens to collect byte ranges to drop, then joins the text between them,
// so all other markup stays byte for byte as it was. With no ids the slide's timing is still
// removed.
std::string without_shapes(std::string_view xml, const std::vector<std::uint32_t>& spids) {
  using markup::Kind;
  auto scanned = markup::tokenize(xml);
  if (!scanned) return std::string(xml);  // not well formed: left as written
  const std::vector<markup::Token>& t = *scanned;
  // Ids are compared as text, so 7 matches id="7" but not id="07".
  std::vector<std::string> ids;
  for (std::uint32_t id : spids) ids.push_back(std::to_string(id));
  std::vector<std::size_t> open;                          // start tags enclosing the scan
  std::vector<std::pair<std::size_t, std::size_t>> cuts;  // [from, to), outermost only, in order
  // A shape is recognised only at its cNvPr, so its range may start before a cut already made. If
  // a child was cut at [50, 80) and its group then at [10, 200), the child's range is dropped,
  // which keeps the cuts disjoint and ascending.
  auto cut = [&](std::size_t from, std::size_t to) {
    while (!cuts.empty() && cuts.back().first >= from) cuts.pop_back();
    cuts.emplace_back(from, to);
  };
  for (std::size_t i = 0; i < t.size(); ++i) {
    const markup::Token& k = t[i];
    // This also skips the end tags inside a cut, so whoever makes a cut must leave open without
    // the elements that end in it.
    if (!cuts.empty() && k.begin < cuts.back().second) continue;  // inside a cut
    if (k.kind == Kind::End) {
      open.pop_back();
      continue;
    }
    if (k.kind != Kind::Start && k.kind != Kind::Empty) continue;
    const std::string_view local = markup::local_name(k.name);
    const std::size_t end = k.kind == Kind::Start ? t[k.partner].end : k.end;
    // The slide's own animation timing names the removed shapes: it goes too.
    if (local == "timing" && open.size() == 1) {
      // One open element means the parent is the root; a timing element deeper down is kept. Its
      // start tag was never pushed, so open needs no repair.
      cut(k.begin, end);
      continue;
    }
    // The cNvPr of a shape sits in the shape's non-visual properties, two levels down.
    if (local == "cNvPr" && open.size() >= 2 && is_shape_name(markup::local_name(t[open[open.size() - 2]].name))) {
      const auto id = markup::attribute(xml.substr(k.begin, k.end - k.begin), "id");
      if (id && std::find(ids.begin(), ids.end(), *id) != ids.end()) {
        // With sld, cSld, spTree, sp and nvSpPr open, the entry two from the end is sp, and its
        // partner is the matching end tag.
        const markup::Token& shape = t[open[open.size() - 2]];
        cut(shape.begin, t[shape.partner].end);
        // In that example open shrinks from five entries to three, leaving spTree on top.
        // Otherwise the end tag of spTree would pop nvSpPr and every later depth test would be
        // off.
        open.resize(open.size() - 2);  // their end tags lie inside the cut
        continue;
      }
    }
    // An empty element has no end tag to pop it, so only start tags are pushed.
    if (k.kind == Kind::Start) open.push_back(i);
  }
  std::string out;
  out.reserve(xml.size());
  std::size_t copied = 0;
  // With 100 bytes and cuts [10, 20) and [50, 60), this copies 0 to 10 and 20 to 50, and the
  // append after the loop adds 60 to 100.
  for (const auto& [from, to] : cuts) {
    out.append(xml.substr(copied, from - copied));
    copied = to;
  }
  out.append(xml.substr(copied));
  return out;
}

// Lists, for each slide, the shapes that an entrance or exit build touches, in the order of their
// first build. Slides with no such shape get no entry, so they cost no drawing.
std::vector<BaseSlide> build_shapes(const geometry::Deck& deck) {
  std::vector<BaseSlide> out;
  for (const geometry::Slide& slide : deck.slides) {
    BaseSlide base{slide.slide, {}};
    for (const animation::Build& build : slide.builds) {
      if (build.cls != "entr" && build.cls != "exit") continue;
      // A shape without a bounding box on this slide is not listed and so stays in the base image.
      const bool boxed = std::any_of(slide.elements.begin(), slide.elements.end(), [&](const geometry::Element& e) {
        return e.spid == build.spid && e.bbox.has_value();
      });
      // A shape that both enters and exits has two builds but is listed once.
      if (boxed && std::find(base.spids.begin(), base.spids.end(), build.spid) == base.spids.end()) {
        base.spids.push_back(build.spid);
      }
    }
    if (!base.spids.empty()) out.push_back(std::move(base));
  }
  return out;
}

namespace {

// Draws the slides of one copy of the deck, each without its shapes, into
// drawn/slide_NNN.png; the copy and its PDF are written to the scratch folder.
Result<void> draw_copy(package::Package& pkg, const std::vector<std::string>& parts,
                       const std::vector<const BaseSlide*>& slides, const fs::path& scratch,
                       const fs::path& drawn, const Stage1Options& options) {
  // Slide part (folded name) -> the shapes to leave out of it.
  std::map<std::string, const std::vector<std::uint32_t>*, std::less<>> left_out;
  std::vector<std::uint32_t> pages;
  for (const BaseSlide* slide : slides) {
    // Slide numbers count from 1 and must not exceed parts.size(); both callers filter them first.
    // The map points into the callers' entries, which have to live until the copy is written.
    left_out[package::fold_name(parts[slide->slide - 1])] = &slide->spids;
    pages.push_back(slide->slide);
  }
  const fs::path copy = scratch / "deck.pptx";
  // Both callbacks look parts up by folded name, the form used for the keys; a raw name could miss
  // its entry.
  auto written = pkg.write_copy(
      copy, [&](std::string_view part) { return left_out.count(package::fold_name(part)) != 0; },
      [&](std::string_view part, std::string_view bytes) -> std::optional<std::string> {
        const auto it = left_out.find(package::fold_name(part));
        if (it == left_out.end()) return std::nullopt;
        return without_shapes(xml::decode_bytes(bytes), *it->second);
      });
  if (!written) return tvrl_base::err(std::move(written).error());
  // Null means that warnings about the deck's fonts are not reported from here. The PDF lands in
  // scratch as slides.pdf.
  auto pdf = convert_to_pdf(options.soffice, copy, scratch, options.fonts_dir, options.timeout, nullptr,
                            options.stopped);
  if (!pdf) return tvrl_base::err(std::move(pdf).error());
  // Slide numbers can serve as page numbers because the conversion exports hidden slides too.
  auto rasters = rasterize(*pdf, drawn, 1920, 1080, options.pdfium_location, pages, options.stopped);
  if (!rasters) return tvrl_base::err(std::move(rasters).error());
  // A stop that arrives during drawing ends here as the stopped error, before the caller moves any
  // image.
  if (options.stopped && options.stopped()) return tvrl_base::err(PptxError::stopped());
  return {};
}

// The folder is made inside out_dir so that the finished images can be renamed into place within
// one file system. The caller's optional owns it and must outlive every use of the returned path.
Result<fs::path> scratch_in(const fs::path& out_dir, std::optional<tvrl_base::TempDir>& scratch) {
  std::error_code ec;
  fs::create_directories(out_dir, ec);
  if (ec) return tvrl_base::err(PptxError::io(out_dir, ec));
  auto made = tvrl_base::TempDir::create_in(out_dir, ".drawing-");
  // An error code of 0 would read as success, so it is reported as EIO.
  if (!made)
    return tvrl_base::err(PptxError::io(
        out_dir, std::error_code(made.error().code != 0 ? made.error().code : EIO, std::generic_category())));
  scratch.emplace(std::move(*made));
  return scratch->path();
}

}  // namespace

// Draws all listed slides from a single copy of the deck, so the converter is called once however
// many there are. Slide numbers outside the deck are skipped without an error. If a rename fails,
// images moved before it stay in out_dir.
Result<void> render_base_images(const fs::path& deck, const std::vector<BaseSlide>& slides,
                                const fs::path& out_dir, const Stage1Options& options) {
  if (slides.empty()) return {};
  auto pkg = package::Package::open(deck);
  if (!pkg) return tvrl_base::err(std::move(pkg).error());
  auto parts = slide_parts(*pkg);
  if (!parts) return tvrl_base::err(std::move(parts).error());
  std::vector<const BaseSlide*> listed;
  for (const BaseSlide& slide : slides) {
    if (slide.slide == 0 || slide.slide > parts->size()) continue;
    // A slide listed again replaces its earlier entry.
    std::erase_if(listed, [&](const BaseSlide* b) { return b->slide == slide.slide; });
    listed.push_back(&slide);
  }
  if (listed.empty()) return {};

  std::optional<tvrl_base::TempDir> scratch;
  auto folder = scratch_in(out_dir, scratch);
  if (!folder) return tvrl_base::err(std::move(folder).error());
  const fs::path drawn = *folder / "png";
  if (auto made = draw_copy(*pkg, *parts, listed, *folder, drawn, options); !made) return made;
  std::error_code ec;
  for (const BaseSlide* slide : listed) {
    const fs::path to = out_dir / png_name(slide->slide);
    fs::rename(drawn / png_name(slide->slide), to, ec);
    if (ec) return tvrl_base::err(PptxError::io(to, ec));
  }
  return {};
}

// One copy of the deck can hold only one version of a slide, so entries that repeat a slide are
// spread over rounds, each with its own conversion. The number of conversions is the highest count
// of entries for one slide.
Result<void> render_shape_sets(const fs::path& deck, const std::vector<BaseSlide>& entries,
                               const fs::path& out_dir, const Stage1Options& options) {
  if (entries.empty()) return {};
  auto pkg = package::Package::open(deck);
  if (!pkg) return tvrl_base::err(std::move(pkg).error());
  auto parts = slide_parts(*pkg);
  if (!parts) return tvrl_base::err(std::move(parts).error());
  // Round r draws the r-th entry of each slide.
  std::vector<std::vector<std::size_t>> rounds;
  // Entries for slides 2, 5, 2, 2 give the rounds {0, 1}, {2} and {3}, where the numbers are
  // indexes into entries.
  std::map<std::uint32_t, std::size_t> seen;
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const std::uint32_t slide = entries[i].slide;
    if (slide == 0 || slide > parts->size()) continue;
    const std::size_t round = seen[slide]++;
    // The slide's earlier entries already created all lower rounds, so at most one new round is
    // needed.
    if (round == rounds.size()) rounds.emplace_back();
    rounds[round].push_back(i);
  }
  if (rounds.empty()) return {};

  std::optional<tvrl_base::TempDir> scratch;
  auto folder = scratch_in(out_dir, scratch);
  if (!folder) return tvrl_base::err(std::move(folder).error());
  std::error_code ec;
  for (std::size_t r = 0; r < rounds.size(); ++r) {
    // Each round has its own folder because the copy, the PDF and the images have the same names
    // every time.
    const fs::path at = *folder / std::to_string(r);
    fs::create_directories(at, ec);
    if (ec) return tvrl_base::err(PptxError::io(at, ec));
    std::vector<const BaseSlide*> listed;
    for (std::size_t i : rounds[r]) listed.push_back(&entries[i]);
    if (auto made = draw_copy(*pkg, *parts, listed, at, at / "png", options); !made) return made;
    // Files are named by index in entries, not by slide: entry 3 becomes 0003.png even when entry
    // 1 was skipped, so a caller can match images to entries.
    for (std::size_t i : rounds[r]) {
      char name[32];
      std::snprintf(name, sizeof name, "%04zu.png", i);
      const fs::path to = out_dir / name;
      fs::rename(at / "png" / png_name(entries[i].slide), to, ec);
      if (ec) return tvrl_base::err(PptxError::io(to, ec));
    }
  }
  return {};
}

}  // namespace tvrl_pptx::render
