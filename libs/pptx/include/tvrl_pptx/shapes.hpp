// Shape transforms, normalised boxes and placeholder inheritance.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tvrl_pptx/xml.hpp"

namespace tvrl_pptx::geometry {

// x, y, w, h as fractions of the slide, rounded to four decimals.
using Box = std::array<double, 4>;

struct Point {
  double x = 0;
  double y = 0;
  bool operator==(const Point&) const = default;
};

struct PhInfo {
  std::optional<Point> off;
  std::optional<Point> ext;
  std::string type;  // "obj" when p:ph has no type
  std::uint32_t idx = 0;
  bool has_idx = false;
};

struct Xfrm {
  std::optional<Point> off;
  std::optional<Point> ext;
  std::optional<Point> ch_off;
  std::optional<Point> ch_ext;
  double rot = 0;  // degrees
};

// slide x = ox + sx * x, slide y = oy + sy * y.
struct GroupTransform {
  double sx = 1;
  double ox = 0;
  double sy = 1;
  double oy = 0;
};

struct SlideSize {
  double width = 0;
  double height = 0;
};

Xfrm shape_xfrm(const xml::Node& shape);
// Both attributes present and finite reals, whitespace around them ignored.
std::optional<Point> pair(const std::optional<xml::Node>& node, std::string_view a, std::string_view b);
std::optional<std::uint32_t> shape_spid(const xml::Node& shape);
std::optional<PhInfo> placeholder_of(const xml::Node& shape);
std::optional<PhInfo> match_layout(const std::vector<PhInfo>& layout, const PhInfo& shape);
std::string master_type(std::string_view type);
std::string placeholder_name(std::string_view type);

// The rotated hull of a shape mapped through a group transform, clamped to
// the slide and rounded; none when a coordinate is not finite.
std::optional<Box> shape_box(Point off, Point ext, double rot_degrees, const GroupTransform& t,
                             SlideSize slide);
// The transform a group passes on to its members.
GroupTransform member_transform(const GroupTransform& t, const Xfrm& group);
// The box a placeholder without its own offset or extent takes from its
// layout or master.
std::optional<Box> inherited_box(const PhInfo& shape, const std::vector<PhInfo>& layout,
                                 const std::vector<PhInfo>& master, SlideSize slide);

}  // namespace tvrl_pptx::geometry
