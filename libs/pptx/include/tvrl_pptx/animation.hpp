// A slide's native transition and the builds of its main animation sequence.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "tvrl_pptx/xml.hpp"

namespace tvrl_pptx::animation {

struct NativeTransition {
  std::string kind;  // effect element's local name, or "none"
  std::optional<std::string> dir;
  std::uint32_t duration_ms = 0;
  std::optional<std::uint32_t> advance_after_ms;
  bool operator==(const NativeTransition&) const = default;
};

struct Build {
  std::uint32_t spid = 0;
  std::string cls;  // "entr", "emph" or "exit"
  std::uint32_t preset_id = 0;
  std::uint32_t preset_subtype = 0;
  std::uint32_t click = 0;  // click group of the main sequence, from 0
  std::string trigger;      // "click", "with_previous" or "after_previous"
  bool operator==(const Build&) const = default;
};

struct UnsupportedAnimation {
  std::optional<std::uint32_t> spid;
  std::string cls;
  std::optional<std::uint32_t> preset_id;
  std::string reason;  // "class" or "trigger"
  bool operator==(const UnsupportedAnimation&) const = default;
};

std::optional<NativeTransition> transition(const xml::Node& slide);
std::pair<std::vector<Build>, std::vector<UnsupportedAnimation>> builds(const xml::Node& slide);

}  // namespace tvrl_pptx::animation
