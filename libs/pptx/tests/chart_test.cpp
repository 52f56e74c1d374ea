/*
 * Checks how chart XML turns into ChartData: kind, title, categories and series. Short helpers
 * write series, points and caches as text, chart_of wraps them in a chart space and parses it, and
 * the tests compare the resulting fields. Missing or unusable data shows up as empty fields and
 * not as an error. Series are cut to four, and categories and values to twelve.
 */
#include "tvrl_pptx/chart.hpp"

#include <gtest/gtest.h>

#include "support/deck_builder.hpp"

using namespace tvrl_pptx;
using V = std::vector<std::optional<double>>;

namespace {

// The title goes before the plot area as its sibling. The parsed tree ends with this function, so
// the returned ChartData must not point into it.
chart::ChartData chart_of(const std::string& plot_area, const std::string& title = "") {
  auto t = xml::parse("<c:chartSpace " + tvrl_pptx::testing::ns() + "><c:chart>" + title + "<c:plotArea>" + plot_area +
                      "</c:plotArea></c:chart></c:chartSpace>");
  EXPECT_TRUE(t.ok());
  return chart::parse_chart(t->root());
}

std::string ser(const std::string& inner) { return "<c:ser>" + inner + "</c:ser>"; }
std::string order(int v) { return "<c:order val=\"" + std::to_string(v) + "\"/>"; }
std::string name(const std::string& n) { return "<c:tx><c:strRef><c:strCache><c:pt idx=\"0\"><c:v>" + n + "</c:v></c:pt></c:strCache></c:strRef></c:tx>"; }
std::string pt(int idx, const std::string& v) {
  return "<c:pt idx=\"" + std::to_string(idx) + "\"><c:v>" + v + "</c:v></c:pt>";
}
std::string vals(int count, const std::string& pts) {
  return "<c:val><c:numRef><c:numCache><c:ptCount val=\"" + std::to_string(count) + "\"/>" + pts +
         "</c:numCache></c:numRef></c:val>";
}
// Takes the whole count element as text, unlike vals, so that a case can leave it out.
std::string cats(const std::string& count_el, const std::string& pts) {
  return "<c:cat><c:strRef><c:strCache>" + count_el + pts + "</c:strCache></c:strRef></c:cat>";
}

}  // namespace

TEST(Chart, KindTitleAndMissingParts) {
  std::string title = "<c:title><c:tx><c:rich><a:p><a:r><a:t>Revenue</a:t></a:r></a:p></c:rich></c:tx></c:title>";
  // A root from another chart namespace gives a default ChartData, whereas a chart without a known
  // type element still keeps its title and gets the kind "unknown".
  auto none = xml::parse("<cx:chartSpace xmlns:cx=\"http://schemas.microsoft.com/office/drawing/2014/chartex\"/>");
  EXPECT_EQ(chart::parse_chart(none->root()), chart::ChartData{});
  chart::ChartData no_type = chart_of("<c:layout/>", title);
  EXPECT_EQ(no_type.kind, "unknown");
  EXPECT_EQ(no_type.title, "Revenue");
  EXPECT_EQ(chart_of("<c:bar3DChart/>").kind, "bar3d");
  EXPECT_EQ(chart_of("<c:ofPieChart/>").kind, "ofpie");
  // With two chart types in one plot area the first decides the kind and supplies the series; the
  // line series is dropped.
  chart::ChartData combo = chart_of("<c:barChart>" + ser(name("Bar")) + "</c:barChart><c:lineChart>" +
                                    ser(name("Line")) + "</c:lineChart>");
  EXPECT_EQ(combo.kind, "bar");
  ASSERT_EQ(combo.series.size(), 1u);
  EXPECT_EQ(combo.series[0].name, "Bar");
}

TEST(Chart, SeriesOrderAndCap) {
  // The sort keys are a=5, b=0, c=2, d=2, e=1 and f=9, since a series without c:order uses its
  // position, here 2. Sorting gives b, e, c, d, a, f: c stays before d because equal keys keep
  // document order, and the cap of four drops a and f. Sorting must come before the cut, or e
  // would be lost.
  std::string sers = ser(order(5) + name("a")) + ser(order(0) + name("b")) + ser(name("c")) +  // key 2
                     ser(order(2) + name("d")) + ser(order(1) + name("e")) + ser(order(9) + name("f"));
  chart::ChartData d = chart_of("<c:barChart>" + sers + "</c:barChart>");
  std::vector<std::string> names;
  for (const auto& s : d.series) names.push_back(s.name);
  EXPECT_EQ(names, (std::vector<std::string>{"b", "e", "c", "d"}));
}

// The name comes from the cached reference or from a literal c:v. A series with neither stays in
// the list with an empty name.
TEST(Chart, SeriesNames) {
  chart::ChartData d = chart_of("<c:lineChart>" + ser(name("Revenue")) + ser("<c:tx><c:v>Literal</c:v></c:tx>") +
                                ser("<c:idx val=\"2\"/>") + "</c:lineChart>");
  ASSERT_EQ(d.series.size(), 3u);
  EXPECT_EQ(d.series[0].name, "Revenue");
  EXPECT_EQ(d.series[1].name, "Literal");
  EXPECT_EQ(d.series[2].name, "");
}

// Labels are placed by idx, not by their order, and gaps become "". The point count sets the
// length, up to twelve; without one the list is empty. For a repeated idx the first label that is
// not empty stays, so "" gives way to "later" and "never" is ignored. Multi-level categories use
// the first c:lvl.
TEST(Chart, CategoriesByIndexWithCaps) {
  std::string twenty;
  for (int i = 0; i < 20; ++i) twenty += pt(i, "c" + std::to_string(i));
  struct Case {
    std::string cat;
    std::vector<std::string> labels;
  } cases[] = {
      {cats("<c:ptCount val=\"3\"/>", pt(2, "third") + pt(0, "first")), {"first", "", "third"}},
      {cats("<c:ptCount val=\"20\"/>", twenty),
       {"c0", "c1", "c2", "c3", "c4", "c5", "c6", "c7", "c8", "c9", "c10", "c11"}},
      {cats("", pt(0, "x")), {}},
      {cats("<c:ptCount val=\"2\"/>", pt(0, "") + pt(0, "later") + pt(0, "never")), {"later", ""}},
      {"<c:cat><c:multiLvlStrRef><c:multiLvlStrCache><c:ptCount val=\"2\"/><c:lvl>" + pt(0, "inner0") +
           pt(1, "inner1") + "</c:lvl><c:lvl>" + pt(0, "outer") + "</c:lvl></c:multiLvlStrCache></c:multiLvlStrRef></c:cat>",
       {"inner0", "inner1"}},
  };
  for (const auto& c : cases) EXPECT_EQ(chart_of("<c:barChart>" + ser(c.cat) + "</c:barChart>").categories, c.labels) << c.cat;
}

// Text that is not a finite number becomes nullopt, as does an index without a point, such as 5 in
// the first case. For a repeated idx the first value that parses stays: "bad", "5", "6" gives 5. A
// count of 1000000 yields twelve entries, so the declared count cannot set the size by itself.
TEST(Chart, ValuesParseAndCap) {
  struct Case {
    std::string val;
    V values;
  } cases[] = {
      {vals(7, pt(0, "1e3") + pt(1, " 42 ") + pt(2, "NaN") + pt(3, "INF") + pt(4, "n/a") + pt(6, "-0.5")),
       {1000.0, 42.0, std::nullopt, std::nullopt, std::nullopt, std::nullopt, -0.5}},
      {vals(1, pt(0, "bad") + pt(0, "5") + pt(0, "6")), {5.0}},
      {vals(1000000, pt(3, "3")), {std::nullopt, std::nullopt, std::nullopt, 3.0, std::nullopt, std::nullopt,
                                   std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt}},
      {"<c:yVal><c:numLit><c:ptCount val=\"1\"/>" + pt(0, "+2") + "</c:numLit></c:yVal>", {2.0}},
      {"<c:val><c:numLit>" + pt(0, "1") + "</c:numLit></c:val>", {}},
  };
  for (const auto& c : cases) {
    chart::ChartData d = chart_of("<c:scatterChart>" + ser(c.val) + "</c:scatterChart>");
    ASSERT_EQ(d.series.size(), 1u);
    EXPECT_EQ(d.series[0].values, c.values) << c.val;
  }
}

TEST(Chart, PointCount) {
  // The nested count comes first in document order, so 3 is found before the 9 that is a direct
  // child of the root. A leading plus sign is accepted.
  auto t = xml::parse("<r xmlns:c=\"http://schemas.openxmlformats.org/drawingml/2006/chart\"><a><c:ptCount val=\"+3\"/></a>"
                      "<c:ptCount val=\"9\"/></r>");
  EXPECT_EQ(chart::pt_count(t->root()), 3u);
  // A negative count reads as no count, not as zero.
  auto bad = xml::parse("<r xmlns:c=\"http://schemas.openxmlformats.org/drawingml/2006/chart\"><c:ptCount val=\"-1\"/></r>");
  EXPECT_EQ(chart::pt_count(bad->root()), std::nullopt);
}
