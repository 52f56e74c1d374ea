// Checking a hand-edited storyboard text: the binder's repair, with every
// finding pinned to a line of the text, and the answer record of a
// storyboard edit. Problems made here carry source "storyboard", severity
// error and code "E401".
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "tvrl_base/result.hpp"
#include "tvrl_binder/model.hpp"
#include "tvrl_binder/repair.hpp"
#include "tvrl_ir/problem.hpp"
#include "tvrl_ir/records.hpp"

namespace tavrel::ir {

struct UpdateStoryboardResult {
  bool applied = false;
  std::string new_hash;  // SHA-256 of the effective storyboard's YAML text
  std::vector<RepairView> repairs;
  std::vector<Notice> warnings;
  std::vector<Problem> errors;
  IrSnapshot ir;
  bool operator==(const UpdateStoryboardResult&) const = default;
};

// Keys applied, new_hash, repairs, warnings, errors, ir.
Json to_json(const UpdateStoryboardResult& r);
std::string response(UpdateStoryboardResult record);

struct CheckedYaml {
  tvrl_binder::model::Storyboard storyboard;
  std::vector<RepairView> repairs;
};

// The repaired storyboard with its repairs, or the problems that refuse the
// text: not YAML (the reader's line), an unsupported schema version (the
// "schema_version" line), or the blocking messages (the line of each path).
tvrl_base::Result<CheckedYaml, std::vector<Problem>> check_yaml(std::string_view text,
                                                                const tvrl_binder::repair::SpokenBySlide& spoken);

// The 1-based line of the text a JSON pointer points at; 1 when nothing better is found.
std::size_t line_for_path(std::string_view text, std::string_view path);

}  // namespace tavrel::ir
