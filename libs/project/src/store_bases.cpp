// Base images of slides: the slide drawn without the elements that its
// actions reveal or hide, with the rectangles of those elements on the image.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <string>

#include "tvrl_base/fs.hpp"
#include "tvrl_base/hash.hpp"
#include "tvrl_project/store.hpp"

#include "store_io.hpp"

namespace tvrl_project::store {

namespace fs = std::filesystem;
using error::ProjectError;
using tvrl_base::err;
using tvrl_base::Result;
using tvrl_pptx::render::BaseSlide;

namespace {

// Pixels around an element's box that belong to it: outlines and edges drawn
// across the frame.
constexpr double kPadPx = 2;

// A linear scan; base_images also uses it to keep its list of wanted ids free of repeats.
bool holds(const std::vector<std::uint32_t>& list, std::uint32_t v) {
  return std::find(list.begin(), list.end(), v) != list.end();
}

// The box (slide fractions) on the slide image, grown outward to whole
// pixels and by the pad, inside the area the slide was drawn in.
std::array<std::uint32_t, 4> image_rect(const tvrl_pptx::geometry::Box& box, const std::uint32_t (&content)[4]) {
  const double cx = content[0];
  const double cy = content[1];
  const double cw = content[2];
  const double ch = content[3];
  // Edges are clamped to the slide, so an element that hangs over a border yields just its visible
  // part. With content {0, 0, 1920, 1080}, the box {0.25, 0.5, 0.25, 0.25} gives left 480 - 2 =
  // 478, top 538, right 960 + 2 = 962 and bottom 812, returned as {478, 538, 484, 274}: position,
  // then size.
  auto along = [](double v) { return std::clamp(v, 0.0, 1.0); };
  const double left = std::max(cx, std::floor(cx + along(box[0]) * cw) - kPadPx);
  const double top = std::max(cy, std::floor(cy + along(box[1]) * ch) - kPadPx);
  // The sum is clamped, not the width: a box that starts at -0.1 and is 0.3 wide must end at 0.2,
  // not at 0.3.
  const double right = std::min(cx + cw, std::ceil(cx + along(box[0] + box[2]) * cw) + kPadPx);
  const double bottom = std::min(cy + ch, std::ceil(cy + along(box[1] + box[3]) * ch) + kPadPx);
  // Casting a negative double to an unsigned type is undefined, so a size below zero, which a box
  // of negative width can give, becomes 0 first.
  return {static_cast<std::uint32_t>(left), static_cast<std::uint32_t>(top),
          static_cast<std::uint32_t>(std::max(0.0, right - left)), static_cast<std::uint32_t>(std::max(0.0, bottom - top))};
}

// Names an image made for one set of left-out elements.
std::string set_key(const std::vector<std::uint32_t>& spids) {
  // Sorting a copy makes the name depend on the set and not on the order of the request: {12, 3}
  // and {3, 12} both hash "3,12,".
  std::vector<std::uint32_t> sorted = spids;
  std::sort(sorted.begin(), sorted.end());
  tvrl_base::Sha256 digest;
  // The comma keeps the ids apart; without it {1, 23} and {12, 3} would both hash as "123".
  for (std::uint32_t id : sorted) digest.update(std::to_string(id) + ",");
  return digest.finish_hex().substr(0, 12);
}

}  // namespace

// Works in two passes: the first settles for each request which image serves it and queues those
// not on disk, the second draws the queue in one run. A request whose slide is not in the deck, or
// none of whose elements has a box there, is dropped, so results must be matched by their slide
// and not by index.
Result<std::vector<BaseImage>, ProjectError> ProjectStore::base_images(const std::vector<BaseSlide>& requests,
                                                                       const BaseConverter& converter) const {
  std::vector<BaseImage> out;
  if (requests.empty()) return out;
  auto model = deck();
  if (!model) return err(std::move(model).error());
  const layout::Layout l(root_);
  // Without a stage 1 summary the slide is taken to fill the whole canvas. A summary that exists
  // but cannot be read is an error here, since every rectangle would depend on a guess.
  std::uint32_t content[4] = {0, 0, 1920, 1080};
  if (io::exists(l.stage1_json())) {
    auto text = tvrl_base::read_file(l.stage1_json());
    if (!text) return err(io::from_base(l.stage1_json(), text.error()));
    auto summary = tvrl_pptx::render::read_summary(*text);
    if (!summary) return err(ProjectError::json(l.stage1_json(), summary.error()));
    std::copy(std::begin(summary->content_rect), std::end(summary->content_rect), std::begin(content));
  }
  // For each slide, the elements that its image in source/slides_base leaves out, worked out again
  // from the deck.
  const std::vector<BaseSlide> imported = tvrl_pptx::render::build_shapes(*model);

  std::vector<BaseSlide> to_make;
  std::vector<fs::path> made;  // relative, one per entry of to_make
  for (const BaseSlide& request : requests) {
    const auto slide = std::find_if(model->slides.begin(), model->slides.end(),
                                    [&](const tvrl_pptx::geometry::Slide& s) { return s.slide == request.slide; });
    if (slide == model->slides.end()) continue;
    // The elements are stored in the deck's z-order.
    std::vector<std::uint32_t> wanted;
    for (const auto& e : slide->elements) {
      // Ids that the slide lacks, and elements without a box, fall away here; an id that several
      // elements share is taken once.
      if (e.spid && e.bbox && holds(request.spids, *e.spid) && !holds(wanted, *e.spid)) wanted.push_back(*e.spid);
    }
    if (wanted.empty()) continue;

    const std::string stem = layout::slide_stem(request.slide);
    const auto from_import = std::find_if(imported.begin(), imported.end(),
                                          [&](const BaseSlide& b) { return b.slide == request.slide; });
    BaseImage image;
    image.slide = request.slide;
    std::vector<std::uint32_t> left_out;
    // The import's image will do when it leaves out at least the wanted elements. If 4 is wanted
    // and that image lacks 4 and 7, it is used, and parts then lists 7 as well, because left_out
    // describes the image and not the request.
    const bool covered = from_import != imported.end() &&
                         std::all_of(wanted.begin(), wanted.end(),
                                     [&](std::uint32_t id) { return holds(from_import->spids, id); });
    if (covered && io::exists(l.slides_base() / (stem + ".png"))) {
      image.png = fs::path("source") / "slides_base" / (stem + ".png");
      left_out = from_import->spids;
    } else {
      image.png = fs::path("cache") / "slides_base" / (stem + "-" + set_key(wanted) + ".png");
      left_out = wanted;
      // The name carries the set of ids, so a file already there counts as this very image and is
      // not drawn again.
      if (!io::exists(root_ / image.png)) {
        to_make.push_back(BaseSlide{request.slide, wanted});
        made.push_back(image.png);
      }
    }
    // Walks the elements instead of left_out, so parts come in the deck's z-order.
    for (const auto& e : slide->elements) {
      if (e.spid && e.bbox && holds(left_out, *e.spid)) image.parts.push_back({*e.spid, image_rect(*e.bbox, content)});
    }
    out.push_back(std::move(image));
  }
  // The converter is asked for only when something has to be drawn; with every image on disk its
  // failure cannot matter.
  if (to_make.empty()) return out;

  auto options = converter();
  if (!options) return err(std::move(options).error());
  const fs::path cache = root_ / "cache" / "slides_base";
  // Every image to make goes into that folder: a real one, never through a link.
  if (auto folders = make_folders_for(root_ / made.front()); !folders) return err(std::move(folders).error());
  std::error_code ec;
  // Drawing inside the cache folder keeps the renames below on one file system, and a half-drawn
  // image never bears a final name that the existence test above would accept.
  auto scratch = tvrl_base::TempDir::create_in(cache, ".made-");
  if (!scratch) return err(io::from_base(cache, scratch.error()));
  auto drawn = tvrl_pptx::render::render_base_images(l.original_pptx(), to_make, scratch->path(), *options);
  if (!drawn) return err(ProjectError::import(std::move(drawn).error()));
  for (std::size_t i = 0; i < to_make.size(); ++i) {
    const fs::path from = scratch->path() / (layout::slide_stem(to_make[i].slide) + ".png");
    // Images moved before a failure stay in place, and the next call finds them.
    fs::rename(from, root_ / made[i], ec);
    if (ec) return err(ProjectError::io(root_ / made[i], ec));
  }
  return out;
}

// Returns one path per request at the same index, empty where there is no image. The deck is not
// read here, so a slide number it lacks shows up only after drawing, as a missing result.
Result<std::vector<fs::path>, ProjectError> ProjectStore::step_images(const std::vector<BaseSlide>& requests,
                                                                      const BaseConverter& converter) const {
  std::vector<fs::path> out(requests.size());
  std::vector<BaseSlide> to_make;
  std::vector<std::size_t> made;  // index into out, one per entry of to_make
  for (std::size_t i = 0; i < requests.size(); ++i) {
    const BaseSlide& request = requests[i];
    if (request.slide == 0 || request.spids.empty()) continue;
    out[i] = fs::path("cache") / "slides_base" /
             (layout::slide_stem(request.slide) + "-" + set_key(request.spids) + ".png");
    // Requests with the same slide and the same ids in any order share one path, so only the first
    // is queued.
    const bool listed =
        std::any_of(made.begin(), made.end(), [&](std::size_t k) { return out[k] == out[i]; });
    if (!listed && !io::exists(root_ / out[i])) {
      to_make.push_back(request);
      made.push_back(i);
    }
  }
  if (to_make.empty()) return out;

  auto options = converter();
  if (!options) return err(std::move(options).error());
  const layout::Layout l(root_);
  const fs::path cache = root_ / "cache" / "slides_base";
  std::error_code ec;
  // The folder has to exist before the scratch folder can be made in it.
  fs::create_directories(cache, ec);
  if (ec) return err(ProjectError::io(cache, ec));
  auto scratch = tvrl_base::TempDir::create_in(cache, ".made-");
  if (!scratch) return err(io::from_base(cache, scratch.error()));
  auto drawn = tvrl_pptx::render::render_shape_sets(l.original_pptx(), to_make, scratch->path(), *options);
  if (!drawn) return err(ProjectError::import(std::move(drawn).error()));
  for (std::size_t k = 0; k < to_make.size(); ++k) {
    char name[32];
    // Results are found by their place in to_make, 0000.png for the first, because one slide may
    // be drawn several times with different sets.
    std::snprintf(name, sizeof name, "%04zu.png", k);
    const fs::path from = scratch->path() / name;
    if (!io::exists(from)) {
      out[made[k]].clear();  // not a slide of the deck
      continue;
    }
    fs::rename(from, root_ / out[made[k]], ec);
    if (ec) return err(ProjectError::io(root_ / out[made[k]], ec));
  }
  return out;
}

}  // namespace tvrl_project::store
