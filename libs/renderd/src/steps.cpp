/*
 * Works out which shapes of a slide are hidden at each stage of its timeline, and whether hidden
 * shapes overlap visible ones. hidden_sets filters and sorts the timeline's events, settles each
 * shape's starting state, applies the events that belong to the entrance, and then replays the
 * rest one by one. Timeline fields that are absent or of the wrong type are skipped or replaced by
 * defaults, so malformed input yields fewer events and not an error.
 */
#include "tvrl_renderd/steps.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <string>

namespace tvrl_renderd::steps {

namespace {

using tvrl_base::json::Json;

// The action field is an index into the actions given to hidden_sets, checked against their size
// before an Event is made.
struct Event {
  std::uint64_t start_frame = 0;
  std::size_t action = 0;
};

// A negative or fractional number counts as absent, just like a missing key.
std::optional<std::uint64_t> unsigned_at(const Json& object, const char* key) {
  const auto it = object.find(key);
  if (it == object.end() || !it->is_number_unsigned()) return std::nullopt;
  return it->get<std::uint64_t>();
}

bool reveals(const model::RenderAction& a) { return a.type == "reveal" || a.type == "build_step"; }

// An element revealed with the pulse effect is on screen before its event, so it must not start
// hidden.
bool hides_before(const model::RenderAction& a) {
  return a.type == "build_step" || (a.type == "reveal" && a.effect != "pulse");
}

// The slide time of the first spoken word, lead-in included.
std::uint64_t first_word_ms(const Json& timeline, std::uint64_t lead_in_ms) {
  const auto speech = timeline.find("speech");
  // Without a spoken word the result is the largest value, so the word limit in hidden_sets holds
  // back no event.
  if (speech == timeline.end() || !speech->is_array()) return std::numeric_limits<std::uint64_t>::max();
  for (const Json& sentence : *speech) {
    if (!sentence.is_object()) continue;
    const auto words = sentence.find("words");
    if (words == sentence.end() || !words->is_array() || words->empty() || !(*words)[0].is_object()) continue;
    const auto start = unsigned_at((*words)[0], "start_ms");
    if (start) return lead_in_ms + *start;
  }
  return std::numeric_limits<std::uint64_t>::max();
}

// Rectangles are x, y, width, height, and touching edges do not count: [0, 0, 10, 10] and [10, 0,
// 5, 5] do not meet, as 10 < 0 + 10 is false. The 64-bit copies keep the sums from wrapping.
bool meets(const std::array<std::uint32_t, 4>& a, const std::array<std::uint32_t, 4>& b) {
  const std::uint64_t ax = a[0], ay = a[1], bx = b[0], by = b[1];
  return ax < bx + b[2] && bx < ax + a[2] && ay < by + b[3] && by < ay + a[3];
}

}  // namespace

std::vector<std::vector<std::uint32_t>> hidden_sets(const std::vector<model::RenderAction>& actions,
                                                    const Json& timeline, std::uint32_t entrance_ms) {
  std::vector<Event> events;
  std::uint64_t fps = 30;
  std::uint64_t lead_in_ms = 0;
  if (timeline.is_object()) {
    // At least 1, because the frame times below divide by it.
    fps = std::max<std::uint64_t>(1, unsigned_at(timeline, "fps").value_or(30));
    lead_in_ms = unsigned_at(timeline, "lead_in_ms").value_or(0);
    const auto list = timeline.find("events");
    if (list != timeline.end() && list->is_array()) {
      for (const Json& e : *list) {
        if (!e.is_object()) continue;
        const auto start = unsigned_at(e, "start_frame");
        const auto index = unsigned_at(e, "action_index");
        if (!start || !index || *index >= actions.size()) continue;
        const model::RenderAction& a = actions[*index];
        if (!a.element_spid || (!reveals(a) && a.type != "hide")) continue;
        events.push_back({*start, static_cast<std::size_t>(*index)});
      }
    }
  }
  // Stable, so events on the same frame keep their timeline order and the last one decides the
  // shape's state.
  std::stable_sort(events.begin(), events.end(),
                   [](const Event& p, const Event& q) { return p.start_frame < q.start_frame; });

  // Shape id -> shown; an element whose first event reveals it starts hidden.
  std::map<std::uint32_t, bool> shown;
  // Each shape named by an action gets an entry, so the lookups through shown below never add a
  // new one.
  for (const model::RenderAction& a : actions) {
    if (a.element_spid) shown.emplace(*a.element_spid, true);
  }
  for (auto& [spid, value] : shown) {
    const auto first = std::find_if(events.begin(), events.end(),
                                    [&](const Event& e) { return actions[e.action].element_spid == spid; });
    if (first != events.end() && hides_before(actions[first->action])) value = false;
  }
  // round(entrance_ms * fps / 1000), halves up, as the page counts frames.
  const std::uint64_t entry_frame = (std::uint64_t{entrance_ms} * fps * 2 + 1000) / 2000;
  const std::uint64_t word_ms = first_word_ms(timeline, lead_in_ms);
  std::vector<const Event*> later;
  // With a 700 ms entrance at 30 fps, entry_frame is 21. If the first word starts at 500 ms, an
  // event on frame 15 (500 ms) belongs to the entrance, while one on frame 21 (700 ms) comes
  // later. With no entrance, every event is later.
  for (const Event& e : events) {
    const bool at_entry =
        entrance_ms > 0 && e.start_frame <= entry_frame && e.start_frame * 1000 / fps <= word_ms;
    if (at_entry) {
      shown[*actions[e.action].element_spid] = reveals(actions[e.action]);
    } else {
      later.push_back(&e);
    }
  }

  std::vector<std::vector<std::uint32_t>> out;
  // The map yields ids in ascending order, so equal sets compare equal as vectors and each set is
  // stored once, at its first appearance.
  auto record = [&] {
    std::vector<std::uint32_t> hidden;
    for (const auto& [spid, value] : shown) {
      if (!value) hidden.push_back(spid);
    }
    if (std::find(out.begin(), out.end(), hidden) == out.end()) out.push_back(std::move(hidden));
  };
  // The first set is the state after the entrance events, and it is recorded even when nothing is
  // hidden.
  record();
  // The state is recorded after each event, also between events that share a frame.
  for (const Event* e : later) {
    shown[*actions[e->action].element_spid] = reveals(actions[e->action]);
    record();
  }
  return out;
}

std::uint32_t entry_ms(const Json& timeline, bool first) {
  if (first) return kIntroMs;
  if (!timeline.is_object()) return 0;
  const auto transition = timeline.find("transition");
  if (transition == timeline.end() || !transition->is_object()) return 0;
  const auto after = unsigned_at(*transition, "after_ms");
  // A duration too large for 32 bits becomes 0 and is not cut down to its low bits.
  return after && *after <= std::numeric_limits<std::uint32_t>::max() ? static_cast<std::uint32_t>(*after)
                                                                      : 0;
}

// Only pairs of one visible and one hidden part count; two hidden parts that overlap do not
// matter. With an empty hidden list the answer is false.
bool shows_hidden(const std::vector<model::RenderPart>& parts, const std::vector<std::uint32_t>& hidden) {
  auto is_hidden = [&](std::uint32_t spid) {
    return std::find(hidden.begin(), hidden.end(), spid) != hidden.end();
  };
  for (const model::RenderPart& visible : parts) {
    if (is_hidden(visible.spid)) continue;
    for (const model::RenderPart& left_out : parts) {
      if (is_hidden(left_out.spid) && meets(visible.rect, left_out.rect)) return true;
    }
  }
  return false;
}

}  // namespace tvrl_renderd::steps
