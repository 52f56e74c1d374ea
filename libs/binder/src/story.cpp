/*
 * Splits a script into numbered slide sections and collects diagnostics instead of stopping at the
 * first problem. Lines that are exactly --- work in pairs around front matter, and the text after
 * a pair, up to the next fence, is that section's body. A bad section is skipped with an error and
 * parsing goes on with the next pair, so a result can hold both sections and errors.
 */
#include "tvrl_binder/story.hpp"

#include <unordered_set>

#include "tvrl_base/floatfmt.hpp"
#include "tvrl_base/unicode.hpp"
#include "tvrl_base/utf8.hpp"
#include "story_lines.hpp"

namespace tvrl_binder::story {
namespace {

constexpr std::string_view kPreambleMessage = "第一节之前不允许有内容（注释除外）";

// Lines ended by "\n" or "\r\n".
std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> lines = split_lf(text);
  for (std::string_view& line : lines) {
    if (line.ends_with('\r')) line.remove_suffix(1);
  }
  return lines;
}

bool preamble_line_allowed(std::string_view line) {
  const std::string_view t = tvrl_base::trim_utf8(line);
  if (t.empty()) return true;
  // Both marks must be on the same line, so a comment spread over several lines is refused.
  return t.starts_with("<!--") && t.ends_with("-->");
}

Diagnostic error(std::string_view code, std::size_t line, std::optional<std::uint32_t> slide,
                 std::string message) {
  return Diagnostic{std::string(code), Severity::Error, line, slide, std::move(message)};
}

}  // namespace

std::optional<Lang> parse_lang(std::string_view text) {
  // The trimmed view points into the sanitized temporary, which lives only until this expression
  // ends, so the view must not be kept.
  return from_wire<Lang>(tvrl_base::trim_utf8(tvrl_base::sanitize_utf8(text)));
}

bool ParsedStory::has_errors() const {
  for (const auto& d : diagnostics) {
    if (d.severity == Severity::Error) return true;
  }
  return false;
}

Diagnostic oversized(std::size_t bytes) {
  return error("STORY001", 1, std::nullopt,
               tvrl_base::fill("脚本过大：{} 字节，上限 {} 字节（4 MiB）",
                               {std::to_string(bytes), std::to_string(kMaxScriptBytes)}));
}

ParsedStory parse(std::string_view raw) {
  if (raw.size() > kMaxScriptBytes) {
    ParsedStory out;
    out.diagnostics.push_back(oversized(raw.size()));
    return out;
  }
  const std::string text = tvrl_base::sanitize_utf8(raw);
  // The lines are views into text, so text has to outlive them.
  const std::vector<std::string_view> lines = split_lines(text);
  std::vector<std::size_t> fences;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (lines[i] == "---") fences.push_back(i);
  }

  ParsedStory out;
  std::unordered_set<std::uint32_t> slides;
  const std::size_t preamble_end = fences.empty() ? lines.size() : fences.front();
  for (std::size_t i = 0; i < preamble_end; ++i) {
    if (!preamble_line_allowed(lines[i])) {
      out.diagnostics.push_back(error("STORY001", 1, std::nullopt, std::string(kPreambleMessage)));
      break;
    }
  }

  // Fences at indexes 0, 2, 7 and 9 make two sections, the first with its body on indexes 3 to 6.
  // A lone last fence only ends the body before it and is reported after the loop.
  for (std::size_t p = 0; p + 1 < fences.size(); p += 2) {
    const std::size_t o = fences[p];
    const std::size_t c = fences[p + 1];
    const std::size_t body_end = p + 2 < fences.size() ? fences[p + 2] : lines.size();
    auto front = read_front_matter(join_lf(lines, o + 1, c));
    if (!front.ok()) {
      out.diagnostics.push_back(
          error("STORY001", o + 1, std::nullopt, "front matter 缺失或非法：" + front.error()));
      continue;
    }
    const std::uint32_t slide = front->slide;
    if (slide == 0) {
      out.diagnostics.push_back(error("STORY002", o + 1, 0u, "slide 必须 ≥ 1"));
      continue;
    }
    // The first section with a given number wins; later ones are left out.
    if (!slides.insert(slide).second) {
      out.diagnostics.push_back(
          error("STORY002", o + 1, slide, tvrl_base::fill("slide {} 重复", {std::to_string(slide)})));
      continue;
    }
    // Indexes count from 0 and reported lines from 1, so o + 1 is the opening fence and c + 2 the
    // line after the closing one.
    out.sections.push_back(Section{std::move(*front),
                                   trim_end_white_space(join_lf(lines, c + 1, body_end)),
                                   o + 1, c + 2});
  }

  if (fences.size() % 2 == 1) {
    out.diagnostics.push_back(error("STORY001", fences.back() + 1, std::nullopt, "front matter 未闭合"));
  }
  return out;
}

std::string debug_text(const Diagnostic& d) {
  std::string out = "Diagnostic { code: " + debug_quoted(d.code);
  out += ", severity: ";
  out += variant_name(d.severity);
  out += ", line: " + std::to_string(d.line);
  out += ", slide: ";
  out += d.slide ? "Some(" + std::to_string(*d.slide) + ")" : std::string("None");
  out += ", message: " + debug_quoted(d.message);
  out += " }";
  return out;
}

}  // namespace tvrl_binder::story
