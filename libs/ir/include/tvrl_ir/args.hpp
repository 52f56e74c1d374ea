// Readers of the document commands' JSON arguments: a motion override and a
// storyboard patch. They read a value parsed with tvrl_base::json::parse,
// which has already refused repeated keys at any depth. Unknown keys are
// ignored. A refusal is a JsonError naming the problem and, when known, its
// line and column.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>

#include "tvrl_base/json.hpp"
#include "tvrl_base/result.hpp"
#include "tvrl_ir/overrides.hpp"
#include "tvrl_ir/paste.hpp"

namespace tavrel::ir {

// {"op":"set_motion","slide":n,"motion":{...}|null}: sets (or, without a
// motion, clears) the slide's motion override.
struct SetMotion {
  std::uint32_t slide = 0;
  std::optional<MotionOverride> motion;
  bool operator==(const SetMotion&) const = default;
};

// {"op":"replace_yaml","yaml":"..."}: the whole storyboard text, hand-edited.
struct ReplaceYaml {
  std::string yaml;
  bool operator==(const ReplaceYaml&) const = default;
};

using StoryboardPatch = std::variant<SetMotion, ReplaceYaml>;

// {"kind": name, "highlight": style or null}; `kind` is required.
tvrl_base::Result<MotionOverride, tvrl_base::json::JsonError> read_motion_override(
    const tvrl_base::json::Document& doc, const std::string& pointer = "");

// The object form keyed by "op", or the array form [op, fields...] in field
// order, where a missing trailing motion counts as none.
tvrl_base::Result<StoryboardPatch, tvrl_base::json::JsonError> read_storyboard_patch(
    const tvrl_base::json::Document& doc, const std::string& pointer = "");

// The paste mode by name ("merge" or "replace"); absent or null is "merge".
tvrl_base::Result<PasteMode, tvrl_base::json::JsonError> read_paste_mode(const tvrl_base::json::Document& doc,
                                                                         const std::string& pointer);

}  // namespace tavrel::ir
