// The build steps of a slide against the renderer page's element rules, and
// when the base image with the visible parts over it shows a hidden element.
#include "tvrl_renderd/steps.hpp"

#include <gtest/gtest.h>
#include <cstdint>
#include <string>
#include <vector>

namespace tvrl_renderd::steps {
namespace {

using model::RenderAction;
using tvrl_base::json::Json;
using Sets = std::vector<std::vector<std::uint32_t>>;

RenderAction element(const std::string& type, std::uint32_t spid,
                     std::optional<std::string> effect = std::nullopt) {
  RenderAction a;
  a.type = type;
  a.element_spid = spid;
  a.effect = std::move(effect);
  return a;
}

// A 30 fps timeline with a 300 ms lead-in and the first word 100 ms into the audio.
Json timeline(const std::vector<std::pair<std::uint64_t, std::uint64_t>>& events) {
  Json out = Json::parse(
      R"({"fps": 30, "lead_in_ms": 300, "speech": [{"words": [{"text": "a", "start_ms": 100}]}]})");
  out["events"] = Json::array();
  for (const auto& [start, action] : events) {
    out["events"].push_back({{"start_frame", start}, {"end_frame", start + 18}, {"action_index", action}});
  }
  return out;
}

TEST(HiddenSets, FollowTheSlidesRevealsAndHidesInTheOrderTheyStart) {
  const std::vector<RenderAction> actions = {element("reveal", 4, "fade"), element("reveal", 5, "fade"),
                                             element("hide", 9), element("reveal", 6, "pulse"),
                                             element("zoom_and_highlight", 7)};
  const struct {
    const char* name;
    Json timeline;
    Sets sets;
  } cases[] = {
      {"reveals on three words, then a hide",
       timeline({{40, 0}, {90, 1}, {120, 2}, {150, 3}}),
       {{4, 5}, {5}, {}, {9}}},
      {"events listed out of order", timeline({{120, 2}, {90, 1}, {40, 0}}), {{4, 5}, {5}, {}, {9}}},
      {"a hide at the lead-in is in effect from the first frame",
       timeline({{9, 2}, {40, 0}, {90, 1}}),
       {{4, 5, 9}, {5, 9}, {9}}},
      {"a reveal at the lead-in too", timeline({{9, 0}, {90, 1}}), {{5}, {}}},
      {"no events: every element that a reveal names stays visible", timeline({}), {{}}},
      {"an event naming no action is skipped", timeline({{40, 0}, {50, 17}}), {{4}, {}}},
      {"a timeline it cannot read", Json("broken"), {{}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(hidden_sets(actions, c.timeline, kIntroMs), c.sets);
  }
  // A slide entered by a cut plays its first events at their frames.
  EXPECT_EQ(hidden_sets(actions, timeline({{9, 2}, {40, 0}, {90, 1}}), false),
            (Sets{{4, 5}, {4, 5, 9}, {5, 9}, {9}}));
  // Without words, every event within the lead-in counts from the first frame.
  Json silent = timeline({{9, 0}});
  silent.erase("speech");
  EXPECT_EQ(hidden_sets({element("hide", 9)}, silent, kIntroMs), (Sets{{9}}));
  // A set reached again is listed once.
  EXPECT_EQ(hidden_sets({element("reveal", 4), element("hide", 4), element("reveal", 4)},
                        timeline({{40, 0}, {70, 1}, {100, 2}}), 0),
            (Sets{{4}, {}}));
}

TEST(EntryMs, IsTheFadeInOfTheFirstSlideOrTheSecondHalfOfATransition) {
  EXPECT_EQ(entry_ms(timeline({}), true), kIntroMs);
  EXPECT_EQ(entry_ms(timeline({}), false), 0u);
  Json with = timeline({});
  with["transition"] =
      Json::parse(R"({"effect": "fade_cross", "duration_ms": 700, "before_ms": 350, "after_ms": 350})");
  EXPECT_EQ(entry_ms(with, false), 350u);
  with["transition"] = nullptr;
  EXPECT_EQ(entry_ms(with, false), 0u);
}

TEST(ShowsHidden, WhenAVisiblePartMeetsAHiddenOne) {
  const std::vector<model::RenderPart> parts = {
      {4, {100, 100, 800, 600}},  // encloses 5
      {5, {200, 200, 100, 100}},
      {6, {1000, 100, 100, 100}},  // apart
      {7, {1100, 100, 100, 100}},  // touches 6 along an edge
  };
  const struct {
    std::vector<std::uint32_t> hidden;
    bool shows;
  } cases[] = {
      {{5}, true},  {{4}, true},    {{4, 5}, false}, {{6}, false},
      {{7}, false}, {{5, 6}, true}, {{}, false},     {{4, 5, 6, 7}, false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(shows_hidden(parts, c.hidden), c.shows) << ::testing::PrintToString(c.hidden);
}

}  // namespace
}  // namespace tvrl_renderd::steps
