/*
 * Takes pasted text into a project's script. A bare body may first be wrapped in its slide's front
 * matter; the text is then normalized or healed, and either replaces the script or is merged into
 * it section by section. The candidate is compiled before it is stored, so a refused paste leaves
 * the script as it was. Section hashes decide which chunks a merge swaps and which slides are
 * reported as changed.
 */
#include "tvrl_ir/paste.hpp"

#include <algorithm>
#include <map>
#include <optional>

#include "tvrl_base/unicode.hpp"
#include "tvrl_binder/bind_hash.hpp"
#include "tvrl_binder/edit.hpp"
#include "tvrl_binder/story.hpp"
#include "tvrl_ir/project.hpp"

namespace tavrel::ir {

namespace {

namespace story = tvrl_binder::story;
namespace edit = tvrl_binder::edit;

// When a slide number occurs twice, the later section's hash is kept.
std::map<std::uint32_t, std::string> hashes(std::string_view text) {
  std::map<std::uint32_t, std::string> out;
  for (const auto& s : story::parse(text).sections) out[s.front.slide] = tvrl_binder::bind::section_hash(s);
  return out;
}

// Empty when the text has no section, so merge() takes two chunks without a section as equal.
std::optional<std::string> first_hash(std::string_view text) {
  const story::ParsedStory p = story::parse(text);
  if (p.sections.empty()) return std::nullopt;
  return tvrl_binder::bind::section_hash(p.sections.front());
}

// A line counts as a fence when it is exactly three dashes after trimming. paste_story() then
// assumes the text brings its own front matter and does not wrap it.
bool has_fence(std::string_view text) {
  std::size_t pos = 0;
  while (pos <= text.size()) {
    const std::size_t end = text.find('\n', pos);
    std::string_view line = text.substr(pos, end == std::string_view::npos ? std::string_view::npos : end - pos);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (tvrl_base::trim_utf8(line) == "---") return true;
    if (end == std::string_view::npos) break;
    pos = end + 1;
  }
  return false;
}

// A chunk with a known slide number is swapped only if its section hash differs, so equal sections
// keep their present text. A new number goes before the first larger one: 3 pasted into 1, 2, 5
// lands before 5. The healed text's preamble is not carried over.
std::string merge(std::string_view current, std::string_view healed) {
  Chunks c = chunks(current);
  // The loop holds a reference to a member of the temporary, which keeps the whole Chunks alive
  // until the loop ends.
  for (auto& [n, x] : chunks(healed).chunks) {
    auto same = std::find_if(c.chunks.begin(), c.chunks.end(), [n = n](const auto& ch) { return ch.first == n; });
    if (same != c.chunks.end()) {
      if (first_hash(same->second) != first_hash(x)) same->second = std::move(x);
      continue;
    }
    auto later = std::find_if(c.chunks.begin(), c.chunks.end(), [n = n](const auto& ch) { return ch.first > n; });
    c.chunks.insert(later, {n, std::move(x)});
  }
  std::string out = std::move(c.preamble);
  for (const auto& [n, x] : c.chunks) {
    // A chunk cut from the end of a text may lack its final newline; the next fence would then be
    // glued to its last line.
    if (!out.empty() && out.back() != '\n') out += '\n';
    out += x;
  }
  return out;
}

// The views point into text, which must outlive them. A final newline adds an empty last line:
// "a\n" gives "a" and "".
std::vector<std::string_view> lines_of(std::string_view text) {
  std::vector<std::string_view> out;
  std::size_t pos = 0;
  while (pos <= text.size()) {
    const std::size_t end = text.find('\n', pos);
    std::string_view line = text.substr(pos, end == std::string_view::npos ? std::string_view::npos : end - pos);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    out.push_back(tvrl_base::trim_utf8(line));
    if (end == std::string_view::npos) break;
    pos = end + 1;
  }
  return out;
}

// Problems found in the healed text pointed at the lines of the text as given: each healed
// line is matched, in order, to the next given line with the same trimmed text (a line
// healing rewrote keeps the place after the last match). Linear in the lines of both
// texts, but for the rewritten lines.
void point_at_given(std::vector<Problem>& problems, std::string_view given, std::string_view healed) {
  const std::vector<std::string_view> from = lines_of(healed);
  const std::vector<std::string_view> to = lines_of(given);
  std::vector<std::size_t> map(from.size(), 0);
  std::size_t next = 0;
  for (std::size_t i = 0; i < from.size(); ++i) {
    std::size_t k = next;
    // Blank lines match too readily to move the place; rewritten lines are looked for a little way on.
    const std::size_t limit = from[i].empty() ? next + 1 : std::min(to.size(), next + 64);
    while (k < limit && k < to.size() && to[k] != from[i]) ++k;
    // With "a", "b", "c" given and "a", "X", "c" healed, X finds no match and maps to index 1
    // without moving next, so c is still found at index 2.
    if (k < to.size() && k < limit) {
      map[i] = k;
      next = k + 1;
    } else {
      map[i] = std::min(next, to.empty() ? 0 : to.size() - 1);
    }
  }
  for (Problem& p : problems) {
    if (p.source != ProblemSource::Story || p.line == 0 || p.line > map.size()) continue;
    p.line = map[p.line - 1] + 1;
  }
}

std::vector<Problem> problems_of(const std::vector<story::Diagnostic>& diagnostics) {
  std::vector<Problem> out;
  for (const auto& d : diagnostics) out.push_back(Problem::story(d));
  return out;
}

}  // namespace

Json to_json(const PasteResult& r) {
  Json j = Json::object();
  j["applied"] = r.applied;
  j["repairs"] = to_json(r.repairs);
  j["changed_slides"] = r.changed_slides;
  j["errors"] = to_json(r.errors);
  j["warnings"] = to_json(r.warnings);
  j["ir"] = to_json(r.ir);
  return j;
}

std::string response(PasteResult record) { return tvrl_base::json::compact(to_json(record)); }

// Each chunk runs from its section's fence to the next one, so the preamble followed by the chunks
// in order gives back the text unchanged. With no sections, the preamble is the whole text.
Chunks chunks(std::string_view text) {
  std::vector<std::size_t> line_starts{0};
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\n') line_starts.push_back(i + 1);
  }
  std::vector<std::pair<std::size_t, std::uint32_t>> cuts;  // offset, slide
  for (const auto& s : story::parse(text).sections) {
    const std::size_t line = s.fence_line == 0 ? 0 : s.fence_line - 1;
    cuts.emplace_back(line < line_starts.size() ? line_starts[line] : text.size(), s.front.slide);
  }
  // Text order is required because each chunk ends where the next cut begins.
  std::stable_sort(cuts.begin(), cuts.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  Chunks out;
  out.preamble = std::string(text.substr(0, cuts.empty() ? text.size() : cuts.front().first));
  for (std::size_t i = 0; i < cuts.size(); ++i) {
    const std::size_t end = i + 1 < cuts.size() ? cuts[i + 1].first : text.size();
    out.chunks.emplace_back(cuts[i].second, std::string(text.substr(cuts[i].first, end - cuts[i].first)));
  }
  return out;
}

// Lists slides that were added, removed or given a different section hash. The second loop takes
// only numbers absent from before, so none is listed twice.
std::vector<std::uint32_t> changed_slides(std::string_view old_text, std::string_view new_text) {
  const auto before = hashes(old_text);
  const auto after = hashes(new_text);
  std::vector<std::uint32_t> out;
  for (const auto& [n, h] : before) {
    const auto it = after.find(n);
    if (it == after.end() || it->second != h) out.push_back(n);
  }
  for (const auto& [n, h] : after) {
    if (before.count(n) == 0) out.push_back(n);
  }
  std::sort(out.begin(), out.end());
  return out;
}

// With replace the result becomes the whole script, otherwise it is merged into the present one.
// Both refusals and success return a snapshot, so the caller can redraw either way.
PasteResult Project::paste_story(std::string_view pasted, bool replace, std::optional<std::uint32_t> slide) {
  const story::ParsedStory current = story::parse(story_md_);
  edit::HealDefaults defaults;
  if (!current.sections.empty()) {
    defaults.lang = current.sections.front().front.lang;
    defaults.voice_style = current.sections.front().front.voice_style;
  }

  std::string text(pasted);
  // Text without a fence is taken as the body of the given slide and gets that slide's front
  // matter. If the slide has no section yet, the text stays bare and is left to healing.
  if (slide && !has_fence(text)) {
    for (const auto& s : current.sections) {
      if (s.front.slide != *slide) continue;
      std::string wrapped = "---\n";
      const auto lines = edit::serialize_front(s.front);
      for (std::size_t i = 0; i < lines.size(); ++i) {
        if (i > 0) wrapped += '\n';
        wrapped += lines[i];
      }
      text = wrapped + "\n---\n" + text;
      break;
    }
  }

  auto refused = [this](std::vector<RepairView> repairs, std::vector<Problem> errors, std::vector<Problem> warnings) {
    PasteResult r;
    r.repairs = std::move(repairs);
    r.errors = std::move(errors);
    r.warnings = std::move(warnings);
    r.ir = snapshot();
    return r;
  };

  std::string candidate;
  std::vector<RepairView> repairs;
  bool healed_needed = true;
  if (replace) {
    std::string normalized = edit::normalize_newlines(text);
    // Text that parses without errors skips healing, so its wording and layout are kept apart from
    // the newlines.
    if (!story::parse(normalized).has_errors()) {
      candidate = std::move(normalized);
      healed_needed = false;
    }
  }
  if (healed_needed) {
    const edit::Healed healed =
        !replace && slide ? edit::heal_with_hint(text, defaults, *slide) : edit::heal(text, defaults);
    for (const auto& rep : healed.repairs) repairs.push_back(RepairView{rep.slide, "", std::nullopt, rep.message});
    const story::ParsedStory parsed = story::parse(healed.text);
    if (parsed.has_errors() || parsed.sections.empty()) {
      std::vector<Problem> errors = problems_of(parsed.diagnostics);
      // Text can parse cleanly and still hold no section; an error is made here so that the
      // refusal has a reason to show.
      if (errors.empty()) {
        errors.push_back(Problem{ProblemSource::Story, "STORY001", tvrl_binder::story::Severity::Error, 1,
                                 std::nullopt, "粘贴内容中没有任何页节"});
      }
      if (replace) point_at_given(errors, text, healed.text);
      return refused(std::move(repairs), std::move(errors), {});
    }
    if (replace) {
      candidate = healed.text;
    } else {
      // A merge cuts the script at its parsed sections only; with a broken
      // section its text would ride along in a chunk and could vanish.
      if (current.has_errors()) return refused(std::move(repairs), problems_of(current.diagnostics), {});
      candidate = merge(story_md_, healed.text);
    }
  }

  const tvrl_binder::bind::CompileOutput out = compile(candidate);
  std::vector<Problem> errors;
  std::vector<Problem> warnings;
  for (const auto& d : out.diagnostics) {
    (d.severity == story::Severity::Error ? errors : warnings).push_back(Problem::story(d));
  }
  if (!errors.empty()) {
    // A refused replace leaves the given text in the editor: its lines are the ones to name.
    if (replace && healed_needed) {
      point_at_given(errors, text, candidate);
      point_at_given(warnings, text, candidate);
    }
    return refused(std::move(repairs), std::move(errors), std::move(warnings));
  }

  PasteResult r;
  r.applied = true;
  r.repairs = std::move(repairs);
  // The comparison needs the old script and the full candidate, so it has to come before the move
  // below.
  r.changed_slides = changed_slides(story_md_, candidate);
  r.warnings = std::move(warnings);
  story_md_ = std::move(candidate);
  recompile();
  // recompile() refreshes length_warnings_, so adding them earlier would report those of the
  // previous script.
  r.warnings.insert(r.warnings.end(), length_warnings_.begin(), length_warnings_.end());
  r.ir = snapshot();
  return r;
}

}  // namespace tavrel::ir
