// The render's step events of an export, as the core sends them.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <set>
#include <string>
#include <vector>

namespace tavrel::testing {

// The whole export's share over every step event (voicing too): a number from 0 to 1 that never
// falls and is 1 at the last one, the video written; the time left never 0 before it.
template <typename Json>
void expect_overall(const std::vector<Json>& events) {
  double last = 0;
  const Json* final_step = nullptr;
  for (const Json& e : events) {
    if (!e.contains("step")) continue;
    SCOPED_TRACE(e.dump());
    ASSERT_TRUE(e.contains("overall") && e["overall"].is_number());
    const double overall = e["overall"].template get<double>();
    EXPECT_GE(overall, last) << "the share fell";
    EXPECT_LE(overall, 1.0);
    if (overall < 1.0 && !e["remaining_ms"].is_null()) {
      EXPECT_GT(e["remaining_ms"].template get<std::uint64_t>(), 0u) << "nothing left while work remains";
    }
    last = overall;
    final_step = &e;
  }
  ASSERT_NE(final_step, nullptr);
  EXPECT_EQ((*final_step)["overall"].template get<double>(), 1.0) << final_step->dump();
}

// Checks events[first] up to the one before the last: each a "rendering" event of the steps
// capturing, encoding, joining and writing in that order, every step's count rising to its
// total before the next begins, capturing and encoding counting `frames`, the elapsed time
// never falling; and the whole export's share over every event as expect_overall.
template <typename Json>
void expect_render_steps(const std::vector<Json>& events, std::size_t first, std::uint64_t frames) {
  expect_overall(events);
  const std::vector<std::string> order = {"capturing", "encoding", "joining", "writing"};
  ASSERT_GT(events.size(), first + 1);
  std::set<std::string> seen;
  std::size_t at = 0;
  std::uint64_t last = 0;
  std::uint64_t elapsed = 0;
  std::string step;
  for (std::size_t i = first; i + 1 < events.size(); ++i) {
    SCOPED_TRACE(events[i].dump());
    EXPECT_EQ(events[i]["stage"], "rendering");
    const std::string now = events[i]["step"].template get<std::string>();
    const auto index = static_cast<std::size_t>(std::find(order.begin(), order.end(), now) - order.begin());
    ASSERT_LT(index, order.size());
    EXPECT_GE(index, at);
    if (now != step) {
      if (!step.empty()) {
        EXPECT_EQ(last, events[i - 1]["total"].template get<std::uint64_t>()) << step << " ended short";
      }
      step = now;
      at = index;
      last = 0;
    }
    const std::uint64_t done = events[i]["done"].template get<std::uint64_t>();
    EXPECT_GE(done, last);
    EXPECT_LE(done, events[i]["total"].template get<std::uint64_t>());
    if (now == "capturing" || now == "encoding") {
      EXPECT_EQ(events[i]["total"].template get<std::uint64_t>(), frames);
    }
    last = done;
    EXPECT_GE(events[i]["elapsed_ms"].template get<std::uint64_t>(), elapsed);
    elapsed = events[i]["elapsed_ms"].template get<std::uint64_t>();
    seen.insert(now);
  }
  EXPECT_EQ(seen, (std::set<std::string>{"capturing", "encoding", "joining", "writing"}));
  EXPECT_EQ(step, "writing");
  EXPECT_EQ(last, events[events.size() - 2]["total"].template get<std::uint64_t>());
}

}  // namespace tavrel::testing
