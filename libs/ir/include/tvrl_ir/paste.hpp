// Pasted narration: healed into valid sections, then merged section by
// section into the script or taking its place. Helpers that cut a script
// into per-section chunks and compare two scripts section by section.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tvrl_ir/problem.hpp"
#include "tvrl_ir/records.hpp"

namespace tavrel::ir {

enum class PasteMode : std::uint8_t { Merge, Replace };

struct PasteResult {
  bool applied = false;
  std::vector<RepairView> repairs;  // the heal's changes: message and slide only
  std::vector<std::uint32_t> changed_slides;
  std::vector<Problem> errors;
  std::vector<Problem> warnings;
  IrSnapshot ir;
  bool operator==(const PasteResult&) const = default;
};

// Keys applied, repairs, changed_slides, errors, warnings, ir.
Json to_json(const PasteResult& r);
std::string response(PasteResult record);

struct Chunks {
  std::string preamble;  // the text before the first section
  std::vector<std::pair<std::uint32_t, std::string>> chunks;  // slide number, text from its fence on
  bool operator==(const Chunks&) const = default;
};

// Cuts the script at the opening fence of every section the parser kept;
// text of a section it dropped stays inside the chunk before it.
Chunks chunks(std::string_view text);

// Slide numbers whose section hash differs between the two scripts (a
// section present in only one counts), ascending.
std::vector<std::uint32_t> changed_slides(std::string_view old_text, std::string_view new_text);

}  // namespace tavrel::ir

namespace tvrl_binder {

template <>
struct EnumNames<tavrel::ir::PasteMode> {
  static constexpr std::array<std::string_view, 2> wire = {"merge", "replace"};
  static constexpr std::array<std::string_view, 2> variant = {"Merge", "Replace"};
};

}  // namespace tvrl_binder
