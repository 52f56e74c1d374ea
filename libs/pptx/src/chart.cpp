/*
 * Reads a chart part into a title, a kind, category labels and series values. parse_chart drives
 * the rest: it picks the first chart type element in the plot area, takes categories from its
 * c:ser children, then sorts those by c:order and reads name and values of each. Points are placed
 * by their idx, not by document order, so gaps stay visible. Absent pieces leave their fields at
 * the defaults instead of failing.
 */
#include "tvrl_pptx/chart.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>

#include "numbers.hpp"
#include "tvrl_pptx/text.hpp"

namespace tvrl_pptx::chart {
namespace {

std::optional<std::size_t> point_index(const xml::Node& pt) {
  auto idx = pt.attr("idx");
  if (!idx) return std::nullopt;
  auto v = detail::parse_u64(*idx);
  if (!v) return std::nullopt;
  return static_cast<std::size_t>(*v);
}

// Longer than 7 means at least one character between "c:" and "Chart", so parse_chart can cut out
// a kind that is not empty.
bool is_type_element(std::string_view n) {
  return n.size() > 7 && n.substr(0, 2) == "c:" && n.substr(n.size() - 5) == "Chart";
}

// Done by hand for ASCII only, so the result does not depend on the locale.
std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

// Needs a non-empty list. Labels come from the first series in document order, but the count from
// the first series whose categories declare a readable one.
std::vector<std::string> categories(const std::vector<xml::Node>& sers) {
  std::vector<std::string> out;
  auto cat = sers.front().child("c:cat");
  if (!cat) return out;
  std::size_t count = 0;
  for (const xml::Node& s : sers) {
    auto c = s.child("c:cat");
    if (!c) continue;
    if (auto n = pt_count(*c)) {
      count = std::min(*n, kMaxPointCount);
      break;
    }
  }
  std::vector<xml::Node> points;
  // With several label levels only the first c:lvl is used; mixing levels would put different
  // labels on the same idx.
  auto lvl = cat->find("c:lvl");
  if (lvl) points = lvl->children_named("c:pt");
  if (points.empty()) cat->find_all("c:pt", points);
  out.assign(count, std::string());
  for (const xml::Node& pt : points) {
    auto idx = point_index(pt);
    // The first non-empty label for an idx wins; points outside the declared count are dropped.
    if (!idx || *idx >= count || !out[*idx].empty()) continue;
    if (auto v = pt.child("c:v")) out[*idx] = std::string(v->text());
  }
  if (out.size() > kMaxPoints) out.resize(kMaxPoints);
  return out;
}

std::string series_name(const xml::Node& ser) {
  auto tx = ser.child("c:tx");
  if (!tx) return {};
  std::vector<xml::Node> pts;
  tx->find_all("c:pt", pts);
  for (const xml::Node& pt : pts)
    if (auto v = pt.child("c:v")) return std::string(v->text());
  if (auto v = tx->child("c:v")) return std::string(v->text());
  return {};
}

// A missing or unusable point leaves an empty slot: count 4 with points at idx 0 and 2 gives
// values there and none at 1 and 3. c:yVal is read only without c:val.
std::vector<std::optional<double>> series_values(const xml::Node& ser) {
  auto val = ser.child("c:val");
  if (!val) val = ser.child("c:yVal");
  if (!val) return {};
  // This limit bounds the allocation a declared count can cause; kMaxPoints below bounds what is
  // returned.
  std::size_t count = std::min(pt_count(*val).value_or(0), kMaxPointCount);
  std::vector<std::optional<double>> slots(count);
  std::vector<xml::Node> pts;
  val->find_all("c:pt", pts);
  for (const xml::Node& pt : pts) {
    auto idx = point_index(pt);
    if (!idx || *idx >= count || slots[*idx]) continue;
    auto v = pt.child("c:v");
    if (!v) continue;
    auto number = detail::parse_real(text::clean(v->text()));
    if (number && std::isfinite(*number)) slots[*idx] = *number;
  }
  if (slots.size() > kMaxPoints) slots.resize(kMaxPoints);
  return slots;
}

}  // namespace

std::optional<std::size_t> pt_count(const xml::Node& node) {
  auto pc = node.find("c:ptCount");
  if (!pc) return std::nullopt;
  auto val = pc->attr("val");
  if (!val) return std::nullopt;
  auto v = detail::parse_u64(*val);
  if (!v) return std::nullopt;
  return static_cast<std::size_t>(*v);
}

ChartData parse_chart(const xml::Node& chart_space) {
  ChartData data;
  auto chart = chart_space.child("c:chart");
  if (!chart) return data;
  if (auto rich = chart->path({"c:title", "c:tx", "c:rich"})) data.title = text::txbody_text(*rich);

  auto plot = chart->child("c:plotArea");
  if (!plot) return data;
  std::optional<xml::Node> type;
  for (xml::Node c : plot->children())
    if (is_type_element(c.name())) {
      type = c;
      break;
    }
  if (!type) return data;
  std::string_view name = type->name();
  // Drops the 2 characters of "c:" and the 5 of "Chart": "c:bar3DChart" has 12, so 5 remain and
  // give "bar3d".
  data.kind = ascii_lower(name.substr(2, name.size() - 7));

  std::vector<xml::Node> sers = type->children_named("c:ser");
  if (sers.empty()) return data;
  data.categories = categories(sers);

  struct Keyed {
    std::int64_t key;
    std::size_t pos;
  };
  std::vector<Keyed> order;
  for (std::size_t i = 0; i < sers.size(); ++i) {
    std::optional<std::int64_t> key;
    if (auto o = sers[i].child("c:order"))
      if (auto v = o->attr("val")) key = detail::parse_i64(*v);
    // A series without a readable order uses its position: orders 2, none, 0 become keys 2, 1, 0
    // and reverse the series.
    order.push_back({key.value_or(static_cast<std::int64_t>(i)), i});
  }
  std::stable_sort(order.begin(), order.end(), [](const Keyed& a, const Keyed& b) {
    return a.key != b.key ? a.key < b.key : a.pos < b.pos;
  });
  // Cut after sorting, so the series with the lowest keys are kept.
  if (order.size() > kMaxSeries) order.resize(kMaxSeries);
  for (const Keyed& k : order)
    data.series.push_back({series_name(sers[k.pos]), series_values(sers[k.pos])});
  return data;
}

}  // namespace tvrl_pptx::chart
