// Summary of a chart part: type, title, category labels and a few series.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "tvrl_pptx/xml.hpp"

namespace tvrl_pptx::chart {

inline constexpr std::size_t kMaxSeries = 4;
inline constexpr std::size_t kMaxPoints = 12;
inline constexpr std::size_t kMaxPointCount = 10000;

struct Series {
  std::string name;
  std::vector<std::optional<double>> values;  // none where a point is missing
  bool operator==(const Series&) const = default;
};

struct ChartData {
  std::string kind = "unknown";
  std::string title;
  std::vector<std::string> categories;
  std::vector<Series> series;
  bool operator==(const ChartData&) const = default;
};

// Never fails: what cannot be found keeps its default.
ChartData parse_chart(const xml::Node& chart_space);
// The first c:ptCount descendant's "val", when it is an unsigned integer.
std::optional<std::size_t> pt_count(const xml::Node& node);

}  // namespace tvrl_pptx::chart
