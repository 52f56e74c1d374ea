/*
 * Checks storyboard YAML and says where each repair or problem sits. The verdict comes from the
 * repair step, while a separate generic parse of the same text supplies slide numbers and the line
 * of a syntax error. Paths from the repair step are mapped to lines by scanning the text, which
 * relies on entries that begin with "- slide_index:" and "- type:". Where a path finds no match,
 * the line falls back to the enclosing entry or to 1.
 */
#include "tvrl_ir/storyboard.hpp"

#include <limits>
#include <optional>

#include "tvrl_base/unicode.hpp"
#include "tvrl_base/utf8.hpp"
#include "tvrl_binder/yaml_value.hpp"
#include "tvrl_ir/project.hpp"

namespace tavrel::ir {

namespace {

using tvrl_binder::model::Value;
using tvrl_binder::repair::RepairError;

// Lines split at "\n", one trailing "\r" removed.
std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> out;
  if (text.empty()) return out;
  std::size_t pos = 0;
  while (true) {
    const std::size_t end = text.find('\n', pos);
    std::string_view line = text.substr(pos, end == std::string_view::npos ? std::string_view::npos : end - pos);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    out.push_back(line);
    if (end == std::string_view::npos) break;
    pos = end + 1;
    // A final newline does not open another line: "a\nb\n" gives two lines, and so does "a\n\n",
    // the second being empty.
    if (pos == text.size()) break;
  }
  return out;
}

// The line without its leading Unicode White_Space.
std::string_view trim_lead(std::string_view line) {
  std::size_t i = 0;
  while (i < line.size()) {
    // Works on a copy of the position, so i stays in front of the first character that is not
    // white space.
    std::size_t next = i;
    if (!tvrl_base::is_white_space(tvrl_base::next_code_point(line, next))) break;
    i = next;
  }
  return line.substr(i);
}

// Indentation is ignored, so a match says nothing about how deeply the line is nested.
bool starts_with(std::string_view line, std::string_view prefix) {
  return trim_lead(line).substr(0, prefix.size()) == prefix;
}

// The part before a leading slash is kept as an empty segment: "/slides/0/actions" gives "",
// "slides", "0", "actions".
std::vector<std::string_view> segments(std::string_view path) {
  std::vector<std::string_view> out;
  std::size_t pos = 0;
  while (true) {
    const std::size_t end = path.find('/', pos);
    out.push_back(path.substr(pos, end == std::string_view::npos ? std::string_view::npos : end - pos));
    if (end == std::string_view::npos) break;
    pos = end + 1;
  }
  return out;
}

// Unsigned decimal with one optional "+".
std::optional<std::size_t> index_of(std::string_view seg) {
  // Wraps the segment in a slide path so that action indexes are read by the same rules as slide
  // positions.
  return slide_pos("/slides/" + std::string(seg));
}

Problem storyboard_problem(std::size_t line, std::optional<std::uint32_t> slide, std::string message) {
  return Problem{ProblemSource::Storyboard, "E401", tvrl_binder::story::Severity::Error,
                 line, slide, std::move(message)};
}

// The slide_index of the i-th slide entry of the generic document.
std::optional<std::uint32_t> slide_of(const std::optional<Value>& doc, std::string_view path) {
  // Gives nothing when the path names no slide entry or the generic parse failed.
  const auto i = slide_pos(path);
  if (!i || !doc) return std::nullopt;
  const Value* slides = doc->find("slides");
  if (slides == nullptr || !slides->is_list() || *i >= slides->as_list().size()) return std::nullopt;
  const Value* index = slides->as_list()[*i].find("slide_index");
  // The range check comes before the cast below, which would otherwise wrap a large index to a
  // wrong slide.
  if (index == nullptr || !index->is_uint() || index->as_uint() > std::numeric_limits<std::uint32_t>::max()) {
    return std::nullopt;
  }
  return static_cast<std::uint32_t>(index->as_uint());
}

}  // namespace

Json to_json(const UpdateStoryboardResult& r) {
  Json j = Json::object();
  j["applied"] = r.applied;
  j["new_hash"] = r.new_hash;
  j["repairs"] = to_json(r.repairs);
  j["warnings"] = to_json(r.warnings);
  j["errors"] = to_json(r.errors);
  j["ir"] = to_json(r.ir);
  return j;
}

std::string response(UpdateStoryboardResult record) { return tvrl_base::json::compact(to_json(record)); }

// Returns a line counted from 1. Take the lines "slides:", "- slide_index: 4", "actions:", "-
// type: x", "at: 1", indented as needed, and the path "/slides/0/actions/0/at": the slide is found
// at index 1, the action at index 3 and the key at index 4, so the result is 5.
std::size_t line_for_path(std::string_view text, std::string_view path) {
  const std::vector<std::string_view> lines = split_lines(text);
  if (const auto i = slide_pos(path)) {
    std::size_t slide_line = 0;  // index into lines
    std::size_t seen = 0;
    bool found = false;
    for (std::size_t k = 0; k < lines.size(); ++k) {
      if (!starts_with(lines[k], "- slide_index:")) continue;
      // Counts entries in text order. The number in the path is a position, not a slide_index:
      // "/slides/1" is the second entry even if that one is slide 7.
      if (seen++ == *i) {
        slide_line = k;
        found = true;
        break;
      }
    }
    if (!found) return 1;
    // The block ends at the next slide entry, or at the end of the text, so that actions of a
    // later slide are not counted for this one.
    std::size_t block_end = lines.size();
    for (std::size_t k = slide_line + 1; k < lines.size(); ++k) {
      if (starts_with(lines[k], "- slide_index:")) {
        block_end = k;
        break;
      }
    }
    const std::vector<std::string_view> segs = segments(path);
    std::optional<std::size_t> j;
    // Stopping one short of the end keeps segs[s + 1] in range; a path that ends in "actions"
    // leaves j empty and yields the slide's line.
    for (std::size_t s = 0; s + 1 < segs.size(); ++s) {
      if (segs[s] == "actions") {
        j = index_of(segs[s + 1]);
        break;
      }
    }
    if (!j) return slide_line + 1;
    std::size_t action_line = 0;
    seen = 0;
    found = false;
    for (std::size_t k = slide_line + 1; k < block_end; ++k) {
      if (!starts_with(lines[k], "- type:")) continue;
      if (seen++ == *j) {
        action_line = k;
        found = true;
        break;
      }
    }
    if (!found) return slide_line + 1;
    std::size_t action_end = block_end;
    for (std::size_t k = action_line + 1; k < block_end; ++k) {
      if (starts_with(lines[k], "- type:")) {
        action_end = k;
        break;
      }
    }
    // For a path that ends at the action itself, such as "/slides/0/actions/2", the key is "2:";
    // when no line has it, the action's first line is returned.
    const std::string key = std::string(segs.back()) + ":";
    for (std::size_t k = action_line; k < action_end; ++k) {
      std::string_view rest = trim_lead(lines[k]);
      // The first key of an action shares its line with the list dash, so the dash is removed
      // before comparing.
      if (rest.substr(0, 2) == "- ") rest.remove_prefix(2);
      if (rest.substr(0, key.size()) == key) return k + 1;
    }
    return action_line + 1;
  }
  std::string_view rest = path;
  while (!rest.empty() && rest.front() == '/') rest.remove_prefix(1);
  // Outside the slides only the first segment is looked up: "/project/name" leads to the first
  // line that starts with "project".
  const std::string_view first = rest.substr(0, rest.find('/'));
  if (first.empty() || lines.empty()) return 1;
  for (std::size_t k = 0; k < lines.size(); ++k) {
    if (starts_with(lines[k], first)) return k + 1;
  }
  return 1;
}

tvrl_base::Result<CheckedYaml, std::vector<Problem>> check_yaml(std::string_view text,
                                                                const tvrl_binder::repair::SpokenBySlide& spoken) {
  // Used for positions only. If this parse fails, the check still goes on and slides are simply
  // not named.
  std::optional<Value> doc;
  std::size_t yaml_line = 1;
  if (auto read = tvrl_binder::yaml::read_value(text); read.ok()) {
    doc = std::move(*read);
  } else if (read.error().line > 0) {
    yaml_line = read.error().line;
  }

  auto repaired = tvrl_binder::repair::repair_storyboard(text, spoken);
  if (repaired.ok()) {
    CheckedYaml out{std::move(repaired->storyboard), {}};
    for (const auto& note : repaired->notes) {
      out.repairs.push_back(
          RepairView{slide_of(doc, note.path), note.path, line_for_path(text, note.path), note.message});
    }
    return out;
  }
  const RepairError& e = repaired.error();
  std::vector<Problem> problems;
  switch (e.kind) {
    case RepairError::Kind::Yaml:
      problems.push_back(storyboard_problem(yaml_line, std::nullopt, e.text));
      break;
    case RepairError::Kind::Version: {
      std::size_t line = 1;
      const auto lines = split_lines(text);
      for (std::size_t k = 0; k < lines.size(); ++k) {
        if (starts_with(lines[k], "schema_version")) {
          line = k + 1;
          break;
        }
      }
      problems.push_back(storyboard_problem(line, std::nullopt, "schema_version " + e.text + " 不受支持"));
      break;
    }
    case RepairError::Kind::Invalid:
      for (const std::string& m : e.messages) {
        // A message starts with its path, up to the first colon. Without a colon the whole message
        // is taken as the path; the full message is reported in both cases.
        const std::string_view path = std::string_view(m).substr(0, m.find(':'));
        problems.push_back(storyboard_problem(line_for_path(text, path), slide_of(doc, path), m));
      }
      break;
  }
  return tvrl_base::err(std::move(problems));
}

}  // namespace tavrel::ir
