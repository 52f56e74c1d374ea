/*
 * Checks the project's phases and the journal lines that record them. A table by name, a list of
 * bit masks and the transition function must agree on which moves are legal, for each pair of
 * states. The journal test fixes the exact bytes of a record, including key order and escaping.
 */
#include "tvrl_project/state.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <set>
#include <string>
#include <vector>

#include "tvrl_project/store.hpp"

namespace tvrl_project::state {
namespace {

TEST(ProjectState, MasksMatchTheTableOfMoves) {
  const std::vector<std::pair<std::string, std::set<std::string>>> table = {
      {"created", {"importing", "failed", "cancelled"}},
      {"importing", {"analyzing", "failed", "cancelled"}},
      {"analyzing", {"scripting", "failed", "cancelled"}},
      {"scripting", {"storyboarding", "failed", "cancelled"}},
      {"storyboarding", {"voicing", "done", "failed", "cancelled"}},
      {"voicing", {"timeline_ready", "failed", "cancelled"}},
      {"timeline_ready", {"storyboarding", "rendering", "failed", "cancelled"}},
      {"rendering", {"done", "failed", "cancelled"}},
      {"done", {"storyboarding", "rendering", "failed", "cancelled"}},
      {"failed", {"created", "importing", "analyzing", "scripting", "storyboarding", "voicing",
                  "timeline_ready", "rendering"}},
      {"cancelled", {"created", "importing", "analyzing", "scripting", "storyboarding", "voicing",
                     "timeline_ready", "rendering"}},
  };
  // Bit k stands for state k in table order. "created" may go to importing (bit 1), failed (bit 9)
  // and cancelled (bit 10): 0x002 + 0x200 + 0x400 = 0x602. 0x0FF is the first eight states, so
  // failed and cancelled projects can resume at any of them.
  const std::uint16_t masks[] = {0x602, 0x604, 0x608, 0x610, 0x720, 0x640, 0x690, 0x700, 0x690, 0x0FF, 0x0FF};
  ASSERT_EQ(table.size(), kStateCount);
  for (std::size_t i = 0; i < kStateCount; ++i) {
    // The cast needs the enumerators in the same order as the table; inserting a state shifts the
    // masks too.
    const auto from = static_cast<ProjectState>(i);
    EXPECT_EQ(name(from), table[i].first);
    EXPECT_EQ(from_name(table[i].first), from);
    EXPECT_EQ(allowed_mask(from), masks[i]) << table[i].first;
    for (std::size_t k = 0; k < kStateCount; ++k) {
      const auto to = static_cast<ProjectState>(k);
      // No row lists its own state, so staying in place is refused as well.
      const bool allowed = table[i].second.count(std::string(name(to))) > 0;
      auto r = transition(from, to);
      EXPECT_EQ(r.ok(), allowed) << name(from) << " -> " << name(to);
      if (!r.ok()) {
        EXPECT_EQ(r.error().display(),
                  "illegal project state transition " + std::string(name(from)) + " -> " + std::string(name(to)));
      }
    }
  }
  EXPECT_FALSE(from_name("Created").has_value());
  EXPECT_FALSE(from_name("timeline-ready").has_value());
}

TEST(Journal, LineFormat) {
  using namespace std::chrono;
  const model::Timestamp base = sys_days{year{2025} / March / 1} + hours{9} + minutes{30} + seconds{5};
  EXPECT_EQ(store::journal_line(base + milliseconds{120}, "created", ProjectState::Created, "id-1",
                                "project created from PPTX geometry"),
            "{\"at\":\"2025-03-01T09:30:05.120Z\",\"event\":\"created\",\"state\":\"created\","
            "\"project_id\":\"id-1\",\"detail\":\"project created from PPTX geometry\"}\n");
  EXPECT_EQ(store::journal_line(base, "transition", ProjectState::Analyzing, "id-1", "analyzing"),
            "{\"at\":\"2025-03-01T09:30:05Z\",\"event\":\"transition\",\"state\":\"analyzing\","
            "\"project_id\":\"id-1\",\"detail\":\"analyzing\"}\n");
  // Quotes and the line break inside the detail are escaped, which keeps one record on one line; é
  // stays as plain UTF-8.
  EXPECT_EQ(store::journal_line(base, "e", ProjectState::Done, "i", "é \"q\"\n"),
            "{\"at\":\"2025-03-01T09:30:05Z\",\"event\":\"e\",\"state\":\"done\","
            "\"project_id\":\"i\",\"detail\":\"é \\\"q\\\"\\n\"}\n");
}

}  // namespace
}  // namespace tvrl_project::state
