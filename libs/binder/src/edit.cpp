/*
 * Applies single edits to a script and gives back the whole new text with the section's new hash.
 * The two update functions share one path: normalise line ends, parse, find the section and check
 * the caller's base hash through locate, splice new lines between the old ones, then let finish
 * parse the result again before it is returned. Lines outside the edited part are copied as they
 * stand after normalisation. set_transition works on a lone body instead and checks no hash.
 */
#include "tvrl_binder/edit.hpp"

#include <algorithm>
#include <cstdio>

#include "tvrl_base/unicode.hpp"
#include "tvrl_base/utf8.hpp"
#include "tvrl_binder/bind_hash.hpp"
#include "story_lines.hpp"

namespace tvrl_binder::edit {
namespace {

using story::join_lf;
using story::split_lf;
using tvrl_base::err;

// A JSON string literal that also reads back from YAML as the same text:
// besides the JSON escapes, characters YAML does not allow raw in a
// double-quoted scalar (or reads as line breaks) are written as \uXXXX.
std::string quoted(std::string_view text) {
  std::string out = "\"";
  std::size_t i = 0;
  while (i < text.size()) {
    const char32_t c = tvrl_base::next_code_point(text, i);
    switch (c) {
      case U'"': out += "\\\""; continue;
      case U'\\': out += "\\\\"; continue;
      case U'\b': out += "\\b"; continue;
      case U'\t': out += "\\t"; continue;
      case U'\n': out += "\\n"; continue;
      case U'\f': out += "\\f"; continue;
      case U'\r': out += "\\r"; continue;
      default: break;
    }
    if (c < 0x20 || (c >= 0x7F && c <= 0x9F) || c == 0x2028 || c == 0x2029 || c == 0xFEFF ||
        c == 0xFFFE || c == 0xFFFF) {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\u%04x", static_cast<unsigned>(c));
      out += buf;
      continue;
    }
    tvrl_base::append_utf8(out, c);
  }
  out += '"';
  return out;
}

// Returns the first match when a slide number is repeated. The pointer goes into p.sections, so p
// must outlive it.
const story::Section* find_section(const story::ParsedStory& p, std::uint32_t slide) {
  for (const auto& s : p.sections) {
    if (s.front.slide == slide) return &s;
  }
  return nullptr;
}

// Finds the section and checks the base hash.
tvrl_base::Result<const story::Section*, EditError> locate(
    const story::ParsedStory& p, std::uint32_t slide, std::optional<std::string_view> base_hash) {
  const story::Section* s = find_section(p, slide);
  if (!s) return err(EditError{NotFound{slide}});
  // Without a base hash the edit goes ahead whatever the section now holds; with one, a mismatch
  // hands back the current hash.
  if (base_hash) {
    std::string current = bind::section_hash(*s);
    if (*base_hash != current) return err(EditError{Conflict{std::move(current)}});
  }
  return s;
}

// The body as written into a script: LF line ends, fence lines escaped,
// white space at the end removed.
std::string written_body(std::string_view new_body) {
  const std::string normalized = normalize_newlines(new_body);
  std::vector<std::string> lines;
  for (std::string_view line : split_lf(normalized)) {
    if (story::is_fence(line)) {
      // A bare fence in the body would be read as the start of another section's front matter.
      lines.emplace_back("\\---");
    } else {
      lines.emplace_back(line);
    }
  }
  return story::trim_end_white_space(join_lf(lines));
}

}  // namespace

std::string debug_text(const EditError& e) {
  if (const auto* c = std::get_if<Conflict>(&e)) {
    return "Conflict { current_hash: " + story::debug_quoted(c->current_hash) + " }";
  }
  if (const auto* n = std::get_if<NotFound>(&e)) {
    return "NotFound { slide: " + std::to_string(n->slide) + " }";
  }
  std::string out = "Invalid([";
  bool first = true;
  for (const auto& d : std::get<Invalid>(e).diagnostics) {
    if (!first) out += ", ";
    out += story::debug_text(d);
    first = false;
  }
  out += "])";
  return out;
}

// Sanitising comes first, then leading byte order marks go, even several in a row. CRLF and a lone
// CR each become one LF: a\r\nb\rc gives a\nb\nc.
std::string normalize_newlines(std::string_view raw) {
  const std::string text = tvrl_base::sanitize_utf8(raw);
  std::string_view rest = text;
  while (rest.starts_with("\xEF\xBB\xBF")) rest.remove_prefix(3);
  std::string out;
  out.reserve(rest.size());
  for (std::size_t i = 0; i < rest.size(); ++i) {
    if (rest[i] != '\r') {
      out += rest[i];
      continue;
    }
    out += '\n';
    if (i + 1 < rest.size() && rest[i + 1] == '\n') ++i;
  }
  return out;
}

std::string_view enum_str(story::VoiceStyle v) { return wire_name(v); }
std::string_view enum_str(story::Lang v) { return wire_name(v); }

// Gives the lines between the fences without the fences themselves; an optional field that is
// unset gets no line.
std::vector<std::string> serialize_front(const story::FrontMatter& f) {
  std::vector<std::string> lines;
  lines.push_back("slide: " + std::to_string(f.slide));
  lines.push_back("title: " + quoted(f.title));
  lines.push_back("voice_style: \"" + std::string(enum_str(f.voice_style)) + "\"");
  lines.push_back("lang: \"" + std::string(enum_str(f.lang)) + "\"");
  if (f.voice_id) lines.push_back("voice_id: " + quoted(*f.voice_id));
  if (f.notes_ref) lines.push_back(std::string("notes_ref: ") + (*f.notes_ref ? "true" : "false"));
  return lines;
}

// Parses the edited text, so an edit that breaks the script comes back as Invalid and not as text.
// The hash is empty if the slide is not found. The warnings are the caller's; those of this parse
// are not passed on.
EditResult finish(std::string text, std::uint32_t slide, std::vector<story::Diagnostic> warnings) {
  story::ParsedStory p = story::parse(text);
  if (p.has_errors()) return err(EditError{Invalid{std::move(p.diagnostics)}});
  const story::Section* s = find_section(p, slide);
  std::string hash = s ? bind::section_hash(*s) : std::string();
  return Edit{std::move(text), std::move(hash), std::move(warnings)};
}

EditResult update_body(std::string_view script, std::uint32_t slide,
                       std::optional<std::string_view> base_hash, std::string_view new_body) {
  if (new_body.size() > story::kMaxScriptBytes) {
    return err(EditError{Invalid{{story::oversized(new_body.size())}}});
  }
  const std::string text = normalize_newlines(script);
  const story::ParsedStory parsed = story::parse(text);
  auto found = locate(parsed, slide, base_hash);
  if (!found.ok()) return err(std::move(found).error());
  const story::Section& section = **found;

  const std::string body = written_body(new_body);
  story::BodyAnalysis analysis = story::analyse_body(body, section.body_line, slide);
  for (const auto& d : analysis.diagnostics) {
    if (d.severity == story::Severity::Error) {
      return err(EditError{Invalid{std::move(analysis.diagnostics)}});
    }
  }

  const std::vector<std::string_view> lines = split_lf(text);
  // body_line counts from 1, so this is the index of the first body line; the clamp covers a
  // script that ends at the closing fence.
  const std::size_t b = std::min(section.body_line - 1, lines.size());
  std::size_t e = b;
  while (e < lines.size() && lines[e] != "---") ++e;
  std::size_t k = 0;
  while (k < e - b && lines[e - 1 - k].empty()) ++k;

  std::vector<std::string_view> out(lines.begin(), lines.begin() + static_cast<std::ptrdiff_t>(b));
  for (std::string_view l : split_lf(body)) out.push_back(l);
  // written_body cut the blank lines at the end of the new body, so the old count is restored,
  // with at least one before a following fence: k = 0 gives 1 there, k = 2 stays 2.
  const std::size_t blanks = std::max<std::size_t>(k, e < lines.size() ? 1 : 0);
  for (std::size_t i = 0; i < blanks; ++i) out.push_back("");
  out.insert(out.end(), lines.begin() + static_cast<std::ptrdiff_t>(e), lines.end());
  return finish(join_lf(out), slide, std::move(analysis.diagnostics));
}

EditResult update_front(std::string_view script, std::uint32_t slide,
                        std::optional<std::string_view> base_hash, const story::FrontMatter& front) {
  const std::string text = normalize_newlines(script);
  const story::ParsedStory parsed = story::parse(text);
  auto found = locate(parsed, slide, base_hash);
  if (!found.ok()) return err(std::move(found).error());
  const story::Section& section = **found;

  story::FrontMatter copy = front;
  // The slide argument wins over the number in front, so this edit cannot renumber the section.
  copy.slide = slide;
  const std::vector<std::string_view> lines = split_lf(text);
  // Both fences are kept and everything between them is replaced, comments and unknown keys
  // included. With fence_line 1 and body_line 8, index 0 stays, 1 to 5 are replaced and copying
  // resumes at 6, the closing fence.
  std::vector<std::string> out(lines.begin(),
                               lines.begin() + static_cast<std::ptrdiff_t>(section.fence_line));
  for (std::string& l : serialize_front(copy)) out.push_back(std::move(l));
  out.insert(out.end(), lines.begin() + static_cast<std::ptrdiff_t>(section.body_line - 2),
             lines.end());
  return finish(join_lf(out), slide, {});
}

std::string set_transition(std::string_view raw_body, std::optional<std::string_view> spec) {
  const std::string body = tvrl_base::sanitize_utf8(raw_body);
  const auto spans = story::transition_spans(body);
  if (spans.empty() && !spec) return body;
  const std::u32string chars = tvrl_base::decode_utf8(body);
  std::u32string copy;
  std::size_t at = 0;
  // Spans are offsets in code points, hence the decoding. They must be in order without overlap,
  // or start - at would wrap.
  for (const auto& [start, end] : spans) {
    copy.append(chars, at, start - at);
    at = end;
    if (at < chars.size() && chars[at] == U' ') ++at;
  }
  copy.append(chars, at);
  if (!spec) return tvrl_base::encode_utf8(copy);
  // With the spec cut, "A [transition: fade] B" first becomes "A B", then "[transition: cut] A B";
  // leading spaces go so that one space follows the bracket.
  std::size_t lead = 0;
  while (lead < copy.size() && copy[lead] == U' ') ++lead;
  return "[transition: " + std::string(tvrl_base::trim_utf8(tvrl_base::sanitize_utf8(*spec))) +
         "] " + tvrl_base::encode_utf8(std::u32string_view(copy).substr(lead));
}

}  // namespace tvrl_binder::edit
