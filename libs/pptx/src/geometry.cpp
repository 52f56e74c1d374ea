// Extraction of the deck model from a package.
#include "tvrl_pptx/geometry.hpp"

#include <map>
#include <unordered_map>
#include <utility>

#include "numbers.hpp"
#include "tvrl_base/debug.hpp"
#include "tvrl_pptx/lang.hpp"
#include "tvrl_pptx/package.hpp"
#include "tvrl_pptx/text.hpp"

namespace tvrl_pptx::geometry {

using error::PptxError;
using package::Rel;
using tvrl_base::err;
using tvrl_base::Result;

namespace {

constexpr const char* kSizeWarning = "p:sldSz missing or invalid; assuming 4:3 (9144000x6858000)";

// The target of the first internal relationship of that type.
std::optional<std::string> first_target(const std::vector<Rel>& rels, std::string_view type) {
  for (const Rel& r : rels)
    if (!r.external && r.rel_type == type) return r.target;
  return std::nullopt;
}

std::string cell_text(const xml::Node& tc) {
  auto body = tc.child("a:txBody");
  return body ? text::clean(text::txbody_text(*body)) : std::string();
}

// Looks in p:nvPr, inside the first child whose name starts with "p:nv". A media file element
// there is enough; otherwise a p14:media in the extension list decides.
bool is_media(const xml::Node& pic) {
  std::optional<xml::Node> nv;
  for (xml::Node c : pic.children())
    if (c.name().substr(0, 4) == "p:nv") {
      nv = c;
      break;
    }
  if (!nv) return false;
  auto pr = nv->child("p:nvPr");
  if (!pr) return false;
  for (xml::Node c : pr->children()) {
    std::string_view n = c.name();
    if (n == "a:videoFile" || n == "a:audioFile" || n == "a:quickTimeFile" || n == "a:wavAudioFile" ||
        n == "a:audioCd")
      return true;
  }
  auto ext = pr->child("p:extLst");
  return ext && ext->find("p14:media");
}

// Working state of one read_slide call: the relationships and inherited placeholders that leaf
// reads, and the elements and counters that walk fills.
struct SlideState {
  std::uint32_t number = 0;
  std::string part;
  std::vector<Rel> rels;
  std::vector<PhInfo> layout;
  std::vector<PhInfo> master;
  std::vector<Element> elements;
  // Keyed by prefix and kind word, so numbering restarts inside each group.
  std::map<std::pair<std::string, std::string>, std::uint32_t> counters;

  // Numbers start at 1: two top-level pictures become "pic_1" and "pic_2", the first shape in the
  // first group "group_1.shape_1". The counter stops at its maximum instead of wrapping to 0.
  std::string next_id(const std::string& kind_word, const std::string& prefix) {
    std::uint32_t& n = counters[{prefix, kind_word}];
    if (n != UINT32_MAX) ++n;
    return prefix + kind_word + "_" + std::to_string(n);
  }
};

// Reads one package into a Deck. The package, slide size, warnings and caches are shared by all
// slides. run moves the warnings out at its end, so an instance serves for one run.
class Extractor {
 public:
  explicit Extractor(package::Package pkg) : pkg_(std::move(pkg)) {}

  Result<Deck, PptxError> run();

 private:
  Result<void, PptxError> read_slide(std::uint32_t number, const std::string& part, Deck& deck);
  void walk(SlideState& st, const xml::Node& parent, const std::string& prefix, const GroupTransform& t);
  Element leaf(SlideState& st, const xml::Node& shape, const std::string& prefix, const GroupTransform& t);
  std::vector<PhInfo> placeholders(const std::string& part);
  std::optional<std::string> master_of(const std::string& layout);
  chart::ChartData chart(SlideState& st, std::optional<std::string_view> rid);
  std::string notes(const std::optional<std::string>& part);

  package::Package pkg_;
  // Problems that do not stop the extraction, in the order met; run hands them to the deck.
  std::vector<std::string> warnings_;
  SlideSize size_;
  // Slides often share a layout or master; with the cache each part is parsed once and its warning
  // is recorded once.
  std::unordered_map<std::string, std::vector<PhInfo>> ph_cache_;
  std::unordered_map<std::string, std::optional<std::string>> master_cache_;
};

// Finds the presentation part, fixes the slide size, resolves the slide list to part names and
// only then reads the slides in that order. An unreadable presentation or slide, or a slide id
// that does not resolve, ends the run with an error.
Result<Deck, PptxError> Extractor::run() {
  std::string pres_part = "ppt/presentation.xml";
  // The package's own relationships name the main part; the usual path is only the fallback.
  if (auto t = first_target(pkg_.rels(""), "officeDocument")) pres_part = *t;
  auto pres = pkg_.xml(pres_part);
  if (!pres) return err(std::move(pres).error());
  // A failed result means the part could not be read, an empty one that it is absent.
  if (!*pres) return err(PptxError::corrupt("missing " + pres_part));
  xml::Node root = (*pres)->root();
  if (root.name() != "p:presentation")
    return err(PptxError::corrupt(pres_part + ": root is <" + std::string(root.name()) +
                                  ">, not p:presentation"));

  Deck deck;
  std::optional<std::int64_t> cx, cy;
  if (auto sz = root.child("p:sldSz")) {
    if (auto v = sz->attr("cx")) cx = detail::parse_i64(*v);
    if (auto v = sz->attr("cy")) cy = detail::parse_i64(*v);
  }
  // Both sides must be present and at least 1. If one is bad, both are replaced, so a real width
  // is never paired with the default height.
  if (cx && cy && *cx >= 1 && *cy >= 1) {
    deck.slide_size_emu = {*cx, *cy};
  } else {
    deck.slide_size_emu = {9144000, 6858000};
    warnings_.push_back(kSizeWarning);
  }
  // Must be set before the first read_slide, which computes every box against it.
  size_ = {static_cast<double>(deck.slide_size_emu[0]), static_cast<double>(deck.slide_size_emu[1])};

  std::unordered_map<std::string, Rel> by_id;
  for (Rel& r : pkg_.rels(pres_part)) by_id[r.id] = std::move(r);  // later ids win

  std::vector<std::string> slide_parts;
  if (auto list = root.child("p:sldIdLst")) {
    for (const xml::Node& s : list->children_named("p:sldId")) {
      auto rid = s.attr("r:id");
      // An entry without r:id is skipped and takes no slide number. One whose id leads to no
      // internal relationship is an error, since a slide would be lost and later ones would shift.
      if (!rid) continue;
      auto it = by_id.find(std::string(*rid));
      if (it == by_id.end() || it->second.external)
        return err(PptxError::corrupt("slide relationship " + std::string(*rid) + " not found"));
      slide_parts.push_back(it->second.target);
    }
  }
  std::uint32_t number = 0;
  for (const std::string& part : slide_parts) {
    if (number != UINT32_MAX) ++number;
    // One unreadable slide fails the whole deck, whereas an unreadable layout, notes or chart part
    // only adds a warning.
    if (auto r = read_slide(number, part, deck); !r) return err(std::move(r).error());
  }
  std::vector<std::string> langs;
  for (const Slide& s : deck.slides) langs.push_back(s.lang_detected);
  deck.lang = lang::majority_lang(langs);
  deck.warnings = std::move(warnings_);
  return deck;
}

// Collects relationships and inherited placeholders, walks the shape tree, then derives notes,
// language, transition and builds. The slide is added to the deck only once it is complete.
Result<void, PptxError> Extractor::read_slide(std::uint32_t number, const std::string& part, Deck& deck) {
  auto doc = pkg_.xml(part);
  if (!doc) return err(std::move(doc).error());
  if (!*doc) return err(PptxError::corrupt("missing slide part " + part));
  xml::Node root = (*doc)->root();
  auto tree = root.path({"p:cSld", "p:spTree"});
  if (!tree) return err(PptxError::corrupt(part + ": no p:cSld/p:spTree"));

  SlideState st;
  st.number = number;
  st.part = part;
  st.rels = pkg_.rels(part);
  std::optional<std::string> notes_part = first_target(st.rels, "notesSlide");
  // Loaded before the walk because leaf falls back on these lists for placeholders without a frame
  // of their own. Without a layout both stay empty.
  if (auto layout = first_target(st.rels, "slideLayout")) {
    std::optional<std::string> master = master_of(*layout);
    st.layout = placeholders(*layout);
    if (master) st.master = placeholders(*master);
  }
  walk(st, *tree, "", GroupTransform{});

  Slide slide;
  slide.slide = number;
  slide.notes = notes(notes_part);
  std::string joined;
  for (std::size_t i = 0; i < st.elements.size(); ++i) {
    if (i) joined.push_back(' ');
    joined += st.elements[i].text;
  }
  slide.lang_detected = lang::detect_slide_lang(joined, slide.notes);
  auto show = root.attr("show");
  // Only an explicit false hides the slide; without the attribute it is shown.
  slide.hidden = show == "false" || show == "0";
  slide.transition = animation::transition(root);
  auto [builds, unsupported] = animation::builds(root);
  slide.builds = std::move(builds);
  slide.unsupported_animations = std::move(unsupported);
  slide.elements = std::move(st.elements);
  deck.slides.push_back(std::move(slide));
  return {};
}

// Appends elements depth first, a group ahead of its members. Members get the group's id plus a
// dot as prefix and a transform combined from the outer one and the group's own frame. Children of
// other kinds are passed over.
void Extractor::walk(SlideState& st, const xml::Node& parent, const std::string& prefix,
                     const GroupTransform& t) {
  // The z value is the element's index at the time it is added. A picture followed by a group of
  // two shapes gives 0 for the picture, 1 for the group, 2 and 3 for the members.
  auto next_z = [&] {
    return st.elements.size() >= UINT32_MAX ? UINT32_MAX : static_cast<std::uint32_t>(st.elements.size());
  };
  for (xml::Node c : parent.children()) {
    std::string_view n = c.name();
    if (n == "p:sp" || n == "p:cxnSp" || n == "p:pic" || n == "p:graphicFrame" || n == "p:contentPart") {
      Element e = leaf(st, c, prefix, t);
      e.spid = shape_spid(c);
      e.z = next_z();
      st.elements.push_back(std::move(e));
    } else if (n == "p:grpSp") {
      Element g;
      g.id = st.next_id("group", prefix);
      g.kind = "group";
      Xfrm x = shape_xfrm(c);
      if (x.off && x.ext) g.bbox = shape_box(*x.off, *x.ext, x.rot, t, size_);
      g.spid = shape_spid(c);
      g.z = next_z();
      // Copied before g is moved into the list, after which its id can no longer be relied on.
      std::string member_prefix = g.id + ".";
      st.elements.push_back(std::move(g));
      walk(st, c, member_prefix, member_transform(t, x));
    }
  }
}

// Fills everything but spid and z, which walk adds. The kind is settled before an id is drawn, as
// each kind has its own counter.
Element Extractor::leaf(SlideState& st, const xml::Node& shape, const std::string& prefix,
                        const GroupTransform& t) {
  Element e;
  std::optional<PhInfo> ph = placeholder_of(shape);
  std::string_view n = shape.name();
  if (n != "p:contentPart") {
    Xfrm x = shape_xfrm(shape);
    // The shape's own frame counts only when offset and extent are both there. Otherwise a
    // placeholder takes its box from layout or master, and other shapes have none.
    if (x.off && x.ext) {
      e.bbox = shape_box(*x.off, *x.ext, x.rot, t, size_);
    } else if (ph) {
      e.bbox = inherited_box(*ph, st.layout, st.master, size_);
    }
  }
  std::optional<std::string> role;
  // Stored only by the two "shape" returns below. Pictures, tables and charts leave the
  // placeholder unset, so is_slide_furniture is false for them.
  if (ph) role = placeholder_name(ph->type);

  if (n == "p:pic") {
    e.kind = is_media(shape) ? "media" : "pic";
    e.id = st.next_id("pic", prefix);
    return e;
  }
  if (n == "p:graphicFrame") {
    auto data = shape.path({"a:graphic", "a:graphicData"});
    if (data) {
      if (auto tbl = data->child("a:tbl")) {
        e.kind = "table";
        e.id = st.next_id("table", prefix);
        std::vector<std::vector<std::string>> rows;
        for (const xml::Node& tr : tbl->children_named("a:tr")) {
          std::vector<std::string> cells;
          for (const xml::Node& tc : tr.children_named("a:tc")) cells.push_back(cell_text(tc));
          rows.push_back(std::move(cells));
        }
        // Empty cells, and rows of them, add no separator.
        std::string joined;
        // Only the first 6 rows feed the text, empty ones included in the count, while the rows
        // field keeps up to kMaxTableRows. Rows {A, empty, B} and {C} give "A / B | C".
        for (std::size_t i = 0; i < rows.size() && i < 6; ++i) {
          std::string row;
          for (const std::string& cell : rows[i]) {
            if (cell.empty()) continue;
            if (!row.empty()) row += " / ";
            row += cell;
          }
          if (row.empty()) continue;
          if (!joined.empty()) joined += " | ";
          joined += row;
        }
        e.text = text::truncate(joined, kMaxTextChars);
        if (rows.size() > kMaxTableRows) rows.resize(kMaxTableRows);
        e.rows = std::move(rows);
        return e;
      }
      if (auto c = data->child("c:chart")) {
        e.kind = "chart";
        e.id = st.next_id("chart", prefix);
        // A chart that cannot be loaded comes back as empty data, so the element keeps its id and
        // box.
        chart::ChartData cd = chart(st, c->attr("r:id"));
        // Taken before the title is moved out of cd below.
        e.text = text::truncate(cd.title, kMaxTextChars);
        e.chart_kind = std::move(cd.kind);
        e.title = std::move(cd.title);
        e.categories = std::move(cd.categories);
        e.series = std::move(cd.series);
        return e;
      }
    }
    // A frame that holds neither table nor chart still becomes a shape, without text.
    e.kind = "shape";
    e.id = st.next_id("shape", prefix);
    e.placeholder = role;
    return e;
  }
  e.kind = "shape";
  e.id = st.next_id("shape", prefix);
  if (auto body = shape.child("p:txBody")) e.text = text::truncate(text::clean(text::txbody_text(*body)), kMaxTextChars);
  e.placeholder = role;
  return e;
}

// Reads only direct children of the shape tree, not those inside groups. A part that is missing or
// unreadable yields an empty list, which is cached as well, so its warning does not repeat for
// each slide.
std::vector<PhInfo> Extractor::placeholders(const std::string& part) {
  if (auto it = ph_cache_.find(part); it != ph_cache_.end()) return it->second;
  std::vector<PhInfo> list;
  auto doc = pkg_.xml(part);
  if (!doc) {
    warnings_.push_back(part + ": " + doc.error().display());
  } else if (!*doc) {
    warnings_.push_back(part + ": missing");
  } else if (auto tree = (*doc)->root().path({"p:cSld", "p:spTree"})) {
    for (xml::Node c : tree->children())
      if (auto ph = placeholder_of(c)) list.push_back(std::move(*ph));
  }
  ph_cache_[part] = list;
  return list;
}

std::optional<std::string> Extractor::master_of(const std::string& layout) {
  if (auto it = master_cache_.find(layout); it != master_cache_.end()) return it->second;
  std::optional<std::string> master = first_target(pkg_.rels(layout), "slideMaster");
  // A missing master is remembered too.
  master_cache_[layout] = master;
  return master;
}

// Looks the id up among the slide's own relationships. Each failure adds a warning with the slide
// number and returns empty data instead of an error.
chart::ChartData Extractor::chart(SlideState& st, std::optional<std::string_view> rid) {
  const Rel* rel = nullptr;
  if (rid)
    for (const Rel& r : st.rels)
      if (!r.external && r.id == *rid) {
        rel = &r;
        break;
      }
  std::string slide = "slide " + std::to_string(st.number) + ": ";
  if (!rel) {
    warnings_.push_back(slide + "chart relationship " + tvrl_base::debug_option(rid) + " not found");
    return {};
  }
  auto doc = pkg_.xml(rel->target);
  if (!doc) {
    warnings_.push_back(slide + doc.error().display());
    return {};
  }
  if (!*doc) {
    warnings_.push_back(slide + "chart part " + rel->target + " missing");
    return {};
  }
  return chart::parse_chart((*doc)->root());
}

// Returns the text of the first body placeholder; other shapes on the notes page are ignored. An
// unreadable part adds a warning, while an absent one just means no notes.
std::string Extractor::notes(const std::optional<std::string>& part) {
  if (!part) return {};
  auto doc = pkg_.xml(*part);
  if (!doc) {
    warnings_.push_back(*part + ": " + doc.error().display());
    return {};
  }
  if (!*doc) return {};
  auto tree = (*doc)->root().path({"p:cSld", "p:spTree"});
  if (!tree) return {};
  for (const xml::Node& sp : tree->children_named("p:sp")) {
    auto ph = placeholder_of(sp);
    if (!ph || ph->type != "body") continue;
    auto body = sp.child("p:txBody");
    return body ? text::clean(text::txbody_text(*body)) : std::string();
  }
  return {};
}

}  // namespace

Result<Deck, PptxError> extract_geometry(const std::filesystem::path& path) {
  auto pkg = package::Package::open(path);
  if (!pkg) return err(std::move(pkg).error());
  Extractor ex(std::move(pkg).value());
  return ex.run();
}

// Extraction accepts a deck without slides, so callers that need at least one check it here.
Result<void, PptxError> require_slides(const Deck& deck) {
  if (deck.slides.empty()) return err(PptxError::corrupt(std::string(error::kNoSlides)));
  return {};
}

// The names must match those placeholder_name returns, since leaf stores them unchanged.
bool is_slide_furniture(const Element& element) {
  if (!element.placeholder) return false;
  const std::string& role = *element.placeholder;
  return role == "footer" || role == "date" || role == "slide_number";
}

// Works on its own copy unless the caller moves the deck in. Remaining elements keep their id and
// z: dropping z 1 from 0, 1, 2 leaves 0 and 2.
Deck without_furniture(Deck deck) {
  for (Slide& slide : deck.slides) {
    std::erase_if(slide.elements, [](const Element& e) { return is_slide_furniture(e); });
  }
  return deck;
}

}  // namespace tvrl_pptx::geometry
