// Base images: slides drawn without the shapes their builds show or hide, by
// the same converter and rasteriser as the slide images.
#include <algorithm>
#include <cstdio>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "tvrl_base/fs.hpp"
#include "tvrl_pptx/geometry.hpp"
#include "tvrl_pptx/package.hpp"
#include "tvrl_pptx/render.hpp"

namespace tvrl_pptx::render {

namespace {

std::string_view local_name(std::string_view name) {
  const std::size_t colon = name.rfind(':');
  return colon == std::string_view::npos ? name : name.substr(colon + 1);
}

bool is_shape_name(std::string_view local) {
  return local == "sp" || local == "pic" || local == "grpSp" || local == "graphicFrame" || local == "cxnSp" ||
         local == "contentPart";
}

bool is_name_char(char c) {
  return c != ' ' && c != '\t' && c != '\n' && c != '\r' && c != '/' && c != '>' && c != '=';
}

// The value of attribute `name` (unprefixed) in a start tag's text, if any.
std::optional<std::string_view> tag_attr(std::string_view tag, std::string_view name) {
  std::size_t i = 0;
  while (i < tag.size() && is_name_char(tag[i])) ++i;  // the element name
  while (i < tag.size()) {
    while (i < tag.size() && !is_name_char(tag[i])) ++i;
    const std::size_t key_start = i;
    while (i < tag.size() && is_name_char(tag[i])) ++i;
    const std::string_view key = tag.substr(key_start, i - key_start);
    while (i < tag.size() && (tag[i] == ' ' || tag[i] == '\t' || tag[i] == '\n' || tag[i] == '\r')) ++i;
    if (i >= tag.size() || tag[i] != '=') continue;
    ++i;
    while (i < tag.size() && (tag[i] == ' ' || tag[i] == '\t' || tag[i] == '\n' || tag[i] == '\r')) ++i;
    if (i >= tag.size() || (tag[i] != '"' && tag[i] != '\'')) return std::nullopt;
    const char quote = tag[i++];
    const std::size_t value_start = i;
    while (i < tag.size() && tag[i] != quote) ++i;
    const std::string_view value = tag.substr(value_start, i - value_start);
    if (i < tag.size()) ++i;
    if (key == name) return value;
  }
  return std::nullopt;
}

std::string png_name(std::uint32_t slide) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "slide_%03u.png", slide);
  return buf;
}

// The slide parts of the deck in presentation order, as the deck model counts slides.
Result<std::vector<std::string>> slide_parts(package::Package& pkg) {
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
  std::map<std::string, std::string, std::less<>> by_id;
  for (package::Rel& r : pkg.rels(pres_part)) {
    if (!r.external) by_id[r.id] = std::move(r.target);
  }
  std::vector<std::string> out;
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

struct Open {
  std::string_view local;
  std::size_t start = 0;  // offset of the '<'
  bool drop = false;
};

}  // namespace

std::string without_shapes(std::string_view xml, const std::vector<std::uint32_t>& spids) {
  std::vector<std::string> ids;
  for (std::uint32_t id : spids) ids.push_back(std::to_string(id));
  std::vector<Open> stack;
  std::vector<std::pair<std::size_t, std::size_t>> cuts;  // [from, to), outermost only, in order
  auto close_top = [&](std::size_t end) {
    const Open top = stack.back();
    stack.pop_back();
    const bool inside_cut = std::any_of(stack.begin(), stack.end(), [](const Open& o) { return o.drop; });
    if (top.drop && !inside_cut) cuts.emplace_back(top.start, end);
  };
  std::size_t i = 0;
  while (i < xml.size()) {
    const std::size_t lt = xml.find('<', i);
    if (lt == std::string_view::npos) break;
    const std::string_view rest = xml.substr(lt);
    std::string_view closer = ">";
    if (rest.starts_with("<!--")) {
      closer = "-->";
    } else if (rest.starts_with("<![CDATA[")) {
      closer = "]]>";
    } else if (rest.starts_with("<?")) {
      closer = "?>";
    }
    if (closer != ">") {
      const std::size_t end = xml.find(closer, lt);
      i = end == std::string_view::npos ? xml.size() : end + closer.size();
      continue;
    }
    // A tag: up to the first '>' outside quotes.
    std::size_t j = lt + 1;
    char quote = 0;
    while (j < xml.size() && (quote != 0 || xml[j] != '>')) {
      if (quote != 0 && xml[j] == quote) {
        quote = 0;
      } else if (quote == 0 && (xml[j] == '"' || xml[j] == '\'')) {
        quote = xml[j];
      }
      ++j;
    }
    if (j >= xml.size()) break;
    const std::size_t end = j + 1;
    const std::string_view tag = xml.substr(lt + 1, j - lt - 1);
    i = end;
    if (tag.starts_with("!")) continue;  // a declaration
    if (tag.starts_with("/")) {
      if (!stack.empty()) close_top(end);
      continue;
    }
    std::size_t name_end = 0;
    while (name_end < tag.size() && is_name_char(tag[name_end])) ++name_end;
    const std::string_view local = local_name(tag.substr(0, name_end));
    const bool empty = tag.ends_with("/");
    // The cNvPr of a shape sits in the shape's non-visual properties, two levels down.
    if (local == "cNvPr" && stack.size() >= 2 && is_shape_name(stack[stack.size() - 2].local)) {
      if (auto id = tag_attr(tag, "id"); id && std::find(ids.begin(), ids.end(), *id) != ids.end()) {
        stack[stack.size() - 2].drop = true;
      }
    }
    // The slide's own animation timing names the removed shapes: it goes too.
    const bool timing = local == "timing" && stack.size() == 1;
    stack.push_back(Open{local, lt, timing});
    if (empty) close_top(end);
  }
  std::string out;
  out.reserve(xml.size());
  std::size_t copied = 0;
  for (const auto& [from, to] : cuts) {
    out.append(xml.substr(copied, from - copied));
    copied = to;
  }
  out.append(xml.substr(copied));
  return out;
}

std::vector<BaseSlide> build_shapes(const geometry::Deck& deck) {
  std::vector<BaseSlide> out;
  for (const geometry::Slide& slide : deck.slides) {
    BaseSlide base{slide.slide, {}};
    for (const animation::Build& build : slide.builds) {
      if (build.cls != "entr" && build.cls != "exit") continue;
      const bool boxed = std::any_of(slide.elements.begin(), slide.elements.end(), [&](const geometry::Element& e) {
        return e.spid == build.spid && e.bbox.has_value();
      });
      if (boxed && std::find(base.spids.begin(), base.spids.end(), build.spid) == base.spids.end()) {
        base.spids.push_back(build.spid);
      }
    }
    if (!base.spids.empty()) out.push_back(std::move(base));
  }
  return out;
}

Result<void> render_base_images(const fs::path& deck, const std::vector<BaseSlide>& slides, const fs::path& out_dir,
                                const Stage1Options& options) {
  if (slides.empty()) return {};
  auto pkg = package::Package::open(deck);
  if (!pkg) return tvrl_base::err(std::move(pkg).error());
  auto parts = slide_parts(*pkg);
  if (!parts) return tvrl_base::err(std::move(parts).error());
  // Slide part (folded name) -> the shapes to leave out of it.
  std::map<std::string, const std::vector<std::uint32_t>*, std::less<>> left_out;
  std::vector<std::uint32_t> pages;
  for (const BaseSlide& slide : slides) {
    if (slide.slide == 0 || slide.slide > parts->size()) continue;
    left_out[package::fold_name((*parts)[slide.slide - 1])] = &slide.spids;
    pages.push_back(slide.slide);
  }
  if (pages.empty()) return {};

  std::error_code ec;
  fs::create_directories(out_dir, ec);
  if (ec) return tvrl_base::err(PptxError::io(out_dir, ec));
  auto scratch = tvrl_base::TempDir::create_in(out_dir, ".drawing-");
  if (!scratch) return tvrl_base::err(PptxError::io(out_dir, std::error_code(scratch.error().code != 0 ? scratch.error().code : EIO, std::generic_category())));
  const fs::path copy = scratch->path() / "deck.pptx";
  auto written = pkg->write_copy(
      copy, [&](std::string_view part) { return left_out.count(package::fold_name(part)) != 0; },
      [&](std::string_view part, std::string_view bytes) -> std::optional<std::string> {
        const auto it = left_out.find(package::fold_name(part));
        if (it == left_out.end()) return std::nullopt;
        return without_shapes(xml::decode_bytes(bytes), *it->second);
      });
  if (!written) return tvrl_base::err(std::move(written).error());
  auto pdf = convert_to_pdf(options.soffice, copy, scratch->path(), options.fonts_dir, options.timeout);
  if (!pdf) return tvrl_base::err(std::move(pdf).error());
  const fs::path drawn = scratch->path() / "png";
  auto rasters = rasterize(*pdf, drawn, 1920, 1080, options.pdfium_location, pages);
  if (!rasters) return tvrl_base::err(std::move(rasters).error());
  for (std::uint32_t page : pages) {
    const fs::path to = out_dir / png_name(page);
    fs::rename(drawn / png_name(page), to, ec);
    if (ec) return tvrl_base::err(PptxError::io(to, ec));
  }
  return {};
}

}  // namespace tvrl_pptx::render
