// Findings and remarks of the document model: a Problem found in a script or
// storyboard text, and a Notice that is not an error. Plain data with their
// ordered JSON writers.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tvrl_base/json.hpp"
#include "tvrl_binder/story.hpp"

namespace tavrel::ir {

using tvrl_base::json::Json;

// Which text a problem was found in: story.md or storyboard.yaml.
enum class ProblemSource : std::uint8_t { Story, Storyboard };

struct Problem {
  ProblemSource source = ProblemSource::Story;
  std::string code;  // "STORY003", "E401", ...
  tvrl_binder::story::Severity severity = tvrl_binder::story::Severity::Error;
  std::size_t line = 0;  // 1-based, in the text named by source
  std::optional<std::uint32_t> slide;
  std::string message;

  bool operator==(const Problem&) const = default;

  // A script diagnostic of the binder, with source "story".
  static Problem story(const tvrl_binder::story::Diagnostic& d);
  bool is_error() const { return severity == tvrl_binder::story::Severity::Error; }
};

// Keys source, code, severity, line, slide (left out when none), message.
Json to_json(const Problem& p);
Json to_json(const std::vector<Problem>& problems);

struct Notice {
  std::optional<std::uint32_t> slide;
  std::string message_key;  // "notice.plan_stale", ...
  std::string detail;

  bool operator==(const Notice&) const = default;
};

// Keys slide (left out when none), message_key, detail.
Json to_json(const Notice& n);
Json to_json(const std::vector<Notice>& notices);

}  // namespace tavrel::ir

namespace tvrl_binder {

template <>
struct EnumNames<tavrel::ir::ProblemSource> {
  static constexpr std::array<std::string_view, 2> wire = {"story", "storyboard"};
  static constexpr std::array<std::string_view, 2> variant = {"Story", "Storyboard"};
};

}  // namespace tvrl_binder
