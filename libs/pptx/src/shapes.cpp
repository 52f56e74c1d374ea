/*
 * Reads position, rotation and placeholder data from slide shape XML and turns them into boxes
 * given as fractions of the slide. A shape's own offset and extent go through the transform of its
 * enclosing groups and its rotation in shape_box. A placeholder without them looks to the layout
 * and then the master in inherited_box. Missing or unreadable values come back as empty optionals,
 * not as errors.
 */
#include "tvrl_pptx/shapes.hpp"

#include <algorithm>
#include <cmath>

#include "numbers.hpp"
#include "tvrl_base/unicode.hpp"

namespace tvrl_pptx::geometry {
namespace {

// The element is named differently for each kind of shape, such as p:nvSpPr or p:nvPicPr, so the
// first child with the common prefix is taken.
std::optional<xml::Node> non_visual(const xml::Node& shape) {
  for (xml::Node c : shape.children())
    if (c.name().substr(0, 4) == "p:nv") return c;
  return std::nullopt;
}

// Graphic frames hold the transform directly, groups keep it in p:grpSpPr, and other shapes in
// p:spPr.
std::optional<xml::Node> transform_element(const xml::Node& shape) {
  std::string_view n = shape.name();
  if (n == "p:graphicFrame") return shape.child("p:xfrm");
  if (n == "p:grpSp") return shape.path({"p:grpSpPr", "a:xfrm"});
  return shape.path({"p:spPr", "a:xfrm"});
}

double round4(double v) { return std::round(v * 10000.0) / 10000.0; }

// Limits the width to what is left beside x, so the box ends within the slide. On a 12192000 wide
// slide, x 9144000 gives 0.75 and a width of 6096000 is cut from 0.5 to 0.25. The slide's sizes
// must not be zero.
Box clamp_round(double x_emu, double y_emu, double w_emu, double h_emu, SlideSize slide) {
  double x = std::clamp(x_emu / slide.width, 0.0, 1.0);
  double y = std::clamp(y_emu / slide.height, 0.0, 1.0);
  double w = std::max(std::min(w_emu / slide.width, 1.0 - x), 0.0);
  double h = std::max(std::min(h_emu / slide.height, 1.0 - y), 0.0);
  return {round4(x), round4(y), round4(w), round4(h)};
}

std::string_view title_folded(std::string_view type) { return type == "ctrTitle" ? "title" : type; }

}  // namespace

// Gives a point only if both attributes exist, parse and are finite. One bad half discards the
// other.
std::optional<Point> pair(const std::optional<xml::Node>& node, std::string_view a, std::string_view b) {
  if (!node) return std::nullopt;
  auto va = node->attr(a);
  auto vb = node->attr(b);
  if (!va || !vb) return std::nullopt;
  auto x = detail::parse_real(tvrl_base::trim_utf8(*va));
  auto y = detail::parse_real(tvrl_base::trim_utf8(*vb));
  if (!x || !y || !std::isfinite(*x) || !std::isfinite(*y)) return std::nullopt;
  return Point{*x, *y};
}

// A shape without a transform yields an Xfrm with nothing set. Rotation is stored in 60000ths of a
// degree, so 5400000 becomes 90.
Xfrm shape_xfrm(const xml::Node& shape) {
  Xfrm x;
  auto t = transform_element(shape);
  if (!t) return x;
  x.off = pair(t->child("a:off"), "x", "y");
  x.ext = pair(t->child("a:ext"), "cx", "cy");
  x.ch_off = pair(t->child("a:chOff"), "x", "y");
  x.ch_ext = pair(t->child("a:chExt"), "cx", "cy");
  if (auto rot = t->attr("rot"))
    if (auto v = detail::parse_real(tvrl_base::trim_utf8(*rot))) x.rot = *v / 60000.0;
  return x;
}

std::optional<std::uint32_t> shape_spid(const xml::Node& shape) {
  auto nv = non_visual(shape);
  if (!nv) return std::nullopt;
  auto c = nv->child("p:cNvPr");
  if (!c) return std::nullopt;
  auto id = c->attr("id");
  if (!id) return std::nullopt;
  return detail::parse_u32(*id);
}

// Empty for shapes that are no placeholders. An index that is missing or unreadable leaves has_idx
// false, which match_layout relies on, and a missing type counts as "obj".
std::optional<PhInfo> placeholder_of(const xml::Node& shape) {
  auto nv = non_visual(shape);
  if (!nv) return std::nullopt;
  auto ph = nv->path({"p:nvPr", "p:ph"});
  if (!ph) return std::nullopt;
  PhInfo info;
  if (auto idx = ph->attr("idx")) {
    if (auto v = detail::parse_u32(tvrl_base::trim_utf8(*idx))) {
      info.idx = *v;
      info.has_idx = true;
    }
  }
  info.type = std::string(ph->attr("type").value_or("obj"));
  Xfrm x = shape_xfrm(shape);
  info.off = x.off;
  info.ext = x.ext;
  return info;
}

// Four passes from strict to loose: index with type, index alone, exact type, then type with both
// title kinds taken as equal. The first entry in layout order wins within a pass, so changing the
// order of passes changes which layout is inherited.
std::optional<PhInfo> match_layout(const std::vector<PhInfo>& layout, const PhInfo& shape) {
  for (const PhInfo& l : layout)
    if (l.idx == shape.idx && title_folded(l.type) == title_folded(shape.type)) return l;
  // Only an index the shape states itself may match alone. A default index would tie it to an
  // unrelated entry.
  if (shape.has_idx)
    for (const PhInfo& l : layout)
      if (l.idx == shape.idx) return l;
  for (const PhInfo& l : layout)
    if (l.type == shape.type) return l;
  for (const PhInfo& l : layout)
    if (title_folded(l.type) == title_folded(shape.type)) return l;
  return std::nullopt;
}

// Folds the content types into "body", the type looked up in the master, so "subTitle" gives
// "body" while "dt" stays as it is.
std::string master_type(std::string_view type) {
  if (type == "title" || type == "ctrTitle") return "title";
  for (std::string_view b : {"body", "dgm", "obj", "pic", "tbl", "chart", "media", "sldImg", "clipArt",
                             "subTitle"})
    if (type == b) return "body";
  return std::string(type);
}

std::string placeholder_name(std::string_view type) {
  static constexpr std::pair<std::string_view, std::string_view> kRoles[] = {
      {"ctrTitle", "center_title"}, {"subTitle", "subtitle"},   {"dt", "date"},
      {"sldNum", "slide_number"},   {"sldImg", "slide_image"}, {"ftr", "footer"},
      {"hdr", "header"},            {"obj", "object"},         {"tbl", "table"},
      {"dgm", "org_chart"},         {"pic", "picture"},        {"clipArt", "clip_art"},
      {"media", "media_clip"},
  };
  for (const auto& [t, role] : kRoles)
    if (t == type) return std::string(role);
  // Types outside the table are kept with ASCII capitals lowered, so "body" and "chart" come out
  // unchanged.
  std::string out(type);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

// Applies the group transform first, then replaces a rotated shape by the upright box around its
// four corners. A 200 x 100 shape at 0, 0 turned by 90 degrees keeps its centre at 100, 50 and
// becomes 100 x 200 at 50, -50, before clamping to the slide.
std::optional<Box> shape_box(Point off, Point ext, double rot, const GroupTransform& t, SlideSize slide) {
  double X = t.ox + t.sx * off.x;
  double Y = t.oy + t.sy * off.y;
  double W = t.sx * ext.x;
  double H = t.sy * ext.y;
  if (std::isfinite(rot) && rot != 0) {
    double theta = rot * 0.017453292519943295;
    double cx = X + W / 2, cy = Y + H / 2;
    double c = std::cos(theta), s = std::sin(theta);
    const double dxs[4] = {-W / 2, W / 2, W / 2, -W / 2};
    const double dys[4] = {-H / 2, -H / 2, H / 2, H / 2};
    double min_x = INFINITY, min_y = INFINITY, max_x = -INFINITY, max_y = -INFINITY;
    for (int i = 0; i < 4; ++i) {
      double px = cx + c * dxs[i] - s * dys[i];
      double py = cy + s * dxs[i] + c * dys[i];
      min_x = std::min(min_x, px);
      max_x = std::max(max_x, px);
      min_y = std::min(min_y, py);
      max_y = std::max(max_y, py);
    }
    X = min_x;
    Y = min_y;
    W = max_x - min_x;
    H = max_y - min_y;
  }
  // Tested ahead of the clamp, which would turn an infinite value into a slide edge that looks
  // valid.
  if (!std::isfinite(X) || !std::isfinite(Y) || !std::isfinite(W) || !std::isfinite(H))
    return std::nullopt;
  return clamp_round(X, Y, W, H, slide);
}

// Chains a group's mapping onto that of its parent. With offset 100, extent 200, child offset 50
// and child extent 400 under an identity parent, the scale is 0.5 and the origin 75, so a member
// at 50 lands on 100 and one at 450 on 300.
GroupTransform member_transform(const GroupTransform& t, const Xfrm& g) {
  // A group without its own offset or extent adds nothing, and its members use the parent's
  // mapping.
  if (!g.off || !g.ext) return t;
  Point ch_ext = g.ch_ext.value_or(*g.ext);
  Point ch_off = g.ch_off.value_or(*g.off);
  // A child extent of zero would divide by zero, so that axis keeps scale 1.
  double scale_x = ch_ext.x == 0 ? 1.0 : g.ext->x / ch_ext.x;
  double scale_y = ch_ext.y == 0 ? 1.0 : g.ext->y / ch_ext.y;
  GroupTransform m;
  m.sx = t.sx * scale_x;
  m.ox = t.ox + t.sx * (g.off->x - ch_off.x * scale_x);
  m.sy = t.sy * scale_y;
  m.oy = t.oy + t.sy * (g.off->y - ch_off.y * scale_y);
  return m;
}

// Offset and extent are searched separately in shape, layout and master, so a shape may have its
// own offset and take its extent from the layout. No group transform or rotation is applied here.
std::optional<Box> inherited_box(const PhInfo& shape, const std::vector<PhInfo>& layout,
                                 const std::vector<PhInfo>& master, SlideSize slide) {
  std::optional<PhInfo> m = match_layout(layout, shape);
  // The type of the matched layout entry takes precedence over the shape's own when choosing the
  // master entry.
  std::string t = master_type(m ? m->type : shape.type);
  const PhInfo* M = nullptr;
  for (const PhInfo& p : master)
    if (p.type == t) {
      M = &p;
      break;
    }
  auto pick = [&](std::optional<Point> PhInfo::*field) -> std::optional<Point> {
    if (shape.*field) return shape.*field;
    if (m && (*m).*field) return (*m).*field;
    if (M && M->*field) return M->*field;
    return std::nullopt;
  };
  std::optional<Point> off = pick(&PhInfo::off);
  std::optional<Point> ext = pick(&PhInfo::ext);
  if (!off || !ext) return std::nullopt;
  return clamp_round(off->x, off->y, ext->x, ext->y, slide);
}

}  // namespace tvrl_pptx::geometry
