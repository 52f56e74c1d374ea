// The storyboard.yaml writer. Its layout is fixed: block mappings, lists at
// the column of their key, scalars quoted only where a plain scalar would read
// back as something else or is not allowed.
#include <cstdio>
#include <string_view>

#include "tvrl_base/floatfmt.hpp"
#include "tvrl_base/utf8.hpp"
#include "tvrl_binder/model.hpp"
#include "tvrl_binder/yaml_value.hpp"

namespace tvrl_binder::model {

namespace {

// Characters that YAML cannot show in plain, single-quoted or block scalars.
bool needs_escape(char32_t c) {
  // Tab and CR count as escapes here; LF is let through because text_field deals with line breaks
  // itself.
  if (c < 0x20 && c != U'\n') return true;
  if (c >= 0x7F && c <= 0x9F) return true;
  return c == 0x2028 || c == 0x2029 || c == 0xFEFF || c == 0xFFFE || c == 0xFFFF;
}

bool has_escapes_other_than_lf(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    if (needs_escape(tvrl_base::next_code_point(s, i))) return true;
  }
  return false;
}

bool is_digits(std::string_view s, std::string_view allowed) {
  if (s.empty()) return false;
  for (char c : s) {
    if (allowed.find(c) == std::string_view::npos) return false;
  }
  return true;
}

// An integer with one of the 0x / 0o / 0b prefixes, or a run of two or more
// digits beginning with "0", each with an optional sign.
bool looks_like_other_integer(std::string_view s) {
  // The sign goes first so that -007 and +0x1F are judged by their digits. A lone 0 matches
  // nothing below and is left to resolve_plain.
  if (!s.empty() && (s.front() == '+' || s.front() == '-')) s.remove_prefix(1);
  constexpr std::string_view kDec = "0123456789";
  if (s.size() >= 2 && s[0] == '0' && is_digits(s, kDec)) return true;
  if (s.size() < 3 || s[0] != '0') return false;
  const std::string_view digits = s.substr(2);
  switch (s[1]) {
    case 'x': return is_digits(digits, "0123456789abcdefABCDEF");
    case 'o': return is_digits(digits, "01234567");
    case 'b': return is_digits(digits, "01");
    default: return false;
  }
}

bool needs_single_quotes(std::string_view s) {
  if (s.empty()) return true;
  // Text that the reader's own resolver would not return as a string has to be quoted, or it would
  // change type on the way back. The second test adds forms such as 007, which some YAML readers
  // take as integers.
  if (!yaml::resolve_plain(s).is_string() || looks_like_other_integer(s)) return true;
  if (s.front() == ' ' || s.back() == ' ') return true;
  constexpr std::string_view kIndicators = "#,[]{}&*!|>'\"%@`";
  if (kIndicators.find(s.front()) != std::string_view::npos) return true;
  // These three act as indicators only before a space or on their own: "- a" is quoted, "-a" stays
  // plain.
  if ((s.front() == '-' || s.front() == '?' || s.front() == ':') &&
      (s.size() == 1 || s[1] == ' ')) {
    return true;
  }
  // A colon before a space or at the end would turn the text into a mapping key: a:b stays plain,
  // "a: b" does not.
  if (s.back() == ':' || s.find(": ") != std::string_view::npos) return true;
  // A # opens a comment only after white space, so a#b needs no quotes.
  if (s.find(" #") != std::string_view::npos) return true;
  return s.starts_with("---") || s.starts_with("...");
}

std::string single_quoted(std::string_view s) {
  std::string out = "'";
  for (char c : s) {
    // Doubling is the one escape this style has: it's becomes 'it''s'. The caller must keep out
    // line breaks and characters that need an escape.
    if (c == '\'') out += '\'';
    out += c;
  }
  out += '\'';
  return out;
}

std::string double_quoted(std::string_view s) {
  std::string out = "\"";
  std::size_t i = 0;
  while (i < s.size()) {
    // start keeps the offset from before next_code_point advances i, so the last branch can copy
    // the character's bytes however many there are.
    const std::size_t start = i;
    const char32_t c = tvrl_base::next_code_point(s, i);
    switch (c) {
      case U'"': out += "\\\""; continue;
      case U'\\': out += "\\\\"; continue;
      case U'\0': out += "\\0"; continue;
      case U'\a': out += "\\a"; continue;
      case U'\b': out += "\\b"; continue;
      case U'\t': out += "\\t"; continue;
      case U'\n': out += "\\n"; continue;
      case U'\v': out += "\\v"; continue;
      case U'\f': out += "\\f"; continue;
      case U'\r': out += "\\r"; continue;
      case 0x1B: out += "\\e"; continue;
      case 0x85: out += "\\N"; continue;
      case 0x2028: out += "\\L"; continue;
      case 0x2029: out += "\\P"; continue;
      default: break;
    }
    if (needs_escape(c)) {
      char buf[12];
      if (c <= 0xFF) {
        std::snprintf(buf, sizeof buf, "\\x%02X", static_cast<unsigned>(c));
      } else {
        // Four digits are enough, as needs_escape accepts nothing above U+FFFF.
        std::snprintf(buf, sizeof buf, "\\u%04X", static_cast<unsigned>(c));
      }
      out += buf;
    } else {
      out.append(s.substr(start, i - start));
    }
  }
  out += '"';
  return out;
}

// Appends lines to one string. The first key of a list entry shares its line with the dash, so
// open_entry stores the prefix and the next line_start uses it up. Callers pass the column with
// each call, and the writer keeps no nesting state.
class YamlWriter {
 public:
  std::string take() { return std::move(out_); }

  // Starts a line at the column; a pending "- " prefix replaces the indentation.
  void line_start(std::size_t indent) {
    if (!pending_.empty()) {
      out_ += pending_;
      pending_.clear();
    } else {
      out_.append(indent, ' ');
    }
  }

  // The next line opens a list entry: the dash at `indent`.
  void open_entry(std::size_t indent) {
    // The prefix is indent + 2 characters wide, which is the column where write_list puts the
    // entry's other fields.
    pending_.assign(indent, ' ');
    pending_ += "- ";
  }

  // The value is copied as it stands, so it must already be quoted where needed and fit on one
  // line.
  void raw_field(std::size_t indent, std::string_view key, std::string_view value) {
    line_start(indent);
    out_ += key;
    out_ += ": ";
    out_ += value;
    out_ += '\n';
  }

  void text_field(std::size_t indent, std::string_view key, std::string_view raw) {
    const std::string s = tvrl_base::sanitize_utf8(raw);
    if (s.find('\n') == std::string::npos) {
      // Escapes are tested before quotes because single quotes cannot express them.
      if (has_escapes_other_than_lf(s)) return raw_field(indent, key, double_quoted(s));
      if (needs_single_quotes(s)) return raw_field(indent, key, single_quoted(s));
      return raw_field(indent, key, s);
    }
    // A literal block cannot start with a blank or an empty line without an
    // indentation hint; such texts, and texts with escapes, are double-quoted.
    if (s.front() == ' ' || s.front() == '\n' || has_escapes_other_than_lf(s)) {
      return raw_field(indent, key, double_quoted(s));
    }
    // The text does not begin with a line feed here, so end stays above zero and the body has at
    // least one character.
    std::size_t end = s.size();
    while (end > 0 && s[end - 1] == '\n') --end;
    const std::size_t finals = s.size() - end;
    line_start(indent);
    out_ += key;
    // The mark after | tells a reader what to do with final line feeds: none gives |-, one gives
    // |, and two or more give |+ so that all of them are kept.
    out_ += finals == 0 ? ": |-\n" : finals == 1 ? ": |\n" : ": |+\n";
    const std::string_view body(s.data(), end);
    std::size_t pos = 0;
    for (;;) {
      const std::size_t nl = body.find('\n', pos);
      const std::string_view line = body.substr(pos, nl == std::string_view::npos ? body.npos
                                                                                   : nl - pos);
      // Blank lines get no indentation, which avoids lines made of spaces alone.
      if (!line.empty()) {
        out_.append(indent + 2, ' ');
        out_ += line;
      }
      out_ += '\n';
      if (nl == std::string_view::npos) break;
      pos = nl + 1;
    }
    // The loop already ended the last line with one line feed, so a text with three final ones
    // needs two more here.
    if (finals > 1) out_.append(finals - 1, '\n');
  }

  void uint_field(std::size_t indent, std::string_view key, std::uint64_t v) {
    raw_field(indent, key, std::to_string(v));
  }
  void float_field(std::size_t indent, std::string_view key, double v) {
    raw_field(indent, key, tvrl_base::format_yaml(v));
  }
  void bool_field(std::size_t indent, std::string_view key, bool v) {
    raw_field(indent, key, v ? "true" : "false");
  }
  template <class E>
  void enum_field(std::size_t indent, std::string_view key, E v) {
    raw_field(indent, key, wire_name(v));
  }

  // "key:" on its own line; the value follows on the next lines.
  void open_field(std::size_t indent, std::string_view key) {
    line_start(indent);
    out_ += key;
    out_ += ":\n";
  }

  // A bare key with nothing below it would read back as null, not as an empty list.
  void empty_list_field(std::size_t indent, std::string_view key) {
    raw_field(indent, key, "[]");
  }

  // Ignores pending_, so the key line before it must already have used up the prefix; open_field
  // does that.
  void scalar_entry(std::size_t indent, std::string_view value) {
    out_.append(indent, ' ');
    out_ += "- ";
    out_ += value;
    out_ += '\n';
  }

 private:
  std::string out_;
  // Holds text only between open_entry and the next line_start.
  std::string pending_;
};

void write(YamlWriter& w, std::size_t in, const ProjectInfo& p) {
  w.text_field(in, "name", p.name);
  w.uint_field(in, "fps", p.fps);
  w.text_field(in, "resolution", p.resolution);
  // Unset optional fields write no line at all, here and in the overloads below.
  if (p.template_registry_version) {
    w.text_field(in, "template_registry_version", *p.template_registry_version);
  }
}

void write(YamlWriter& w, std::size_t in, const SlideTransition& t) {
  w.enum_field(in, "effect", t.effect);
  if (t.param) w.enum_field(in, "param", *t.param);
  w.uint_field(in, "duration_ms", t.duration_ms);
}

void write(YamlWriter& w, std::size_t in, const Highlight& h) {
  w.enum_field(in, "style", h.style);
  if (h.color) w.text_field(in, "color", *h.color);
}

void write(YamlWriter& w, std::size_t in, const Action& a) {
  w.enum_field(in, "type", a.type);
  if (a.trigger_word) w.text_field(in, "trigger_word", *a.trigger_word);
  if (a.occurrence) w.uint_field(in, "occurrence", *a.occurrence);
  if (a.start_ms_override) w.uint_field(in, "start_ms_override", *a.start_ms_override);
  w.uint_field(in, "duration_ms", a.duration_ms);
  if (a.target_bbox) {
    w.open_field(in, "target_bbox");
    for (double x : *a.target_bbox) w.scalar_entry(in, tvrl_base::format_yaml(x));
  }
  if (a.element_spid) w.uint_field(in, "element_spid", *a.element_spid);
  if (a.effect) w.text_field(in, "effect", *a.effect);
  if (a.scale) w.float_field(in, "scale", *a.scale);
  if (a.easing) w.enum_field(in, "easing", *a.easing);
  if (a.highlight) {
    w.open_field(in, "highlight");
    write(w, in + 2, *a.highlight);
  }
  if (a.timing_confidence) w.enum_field(in, "timing_confidence", *a.timing_confidence);
  if (a.degraded) w.bool_field(in, "degraded", *a.degraded);
  if (a.notes) w.text_field(in, "notes", *a.notes);
}

template <class T>
void write_list(YamlWriter& w, std::size_t in, std::string_view key, const std::vector<T>& items) {
  if (items.empty()) return w.empty_list_field(in, key);
  w.open_field(in, key);
  for (const T& item : items) {
    w.open_entry(in);
    // The SlidePlan overload is declared further down; argument-dependent lookup finds it through
    // YamlWriter when this template is instantiated. An item must write at least one field, or its
    // dash would stay pending.
    write(w, in + 2, item);
  }
}

void write(YamlWriter& w, std::size_t in, const SlidePlan& plan) {
  w.uint_field(in, "slide_index", plan.slide_index);
  w.text_field(in, "template", plan.template_);
  w.open_field(in, "transition");
  write(w, in + 2, plan.transition);
  if (plan.source_hash) w.text_field(in, "source_hash", *plan.source_hash);
  write_list(w, in, "actions", plan.actions);
}

}  // namespace

std::string SlidePlan::to_yaml() const {
  YamlWriter w;
  write(w, 0, *this);
  return w.take();
}

std::string Storyboard::to_yaml() const {
  YamlWriter w;
  // Going through text_field keeps the version a string: it is quoted if a plain scalar would
  // resolve to a number.
  w.text_field(0, "schema_version", schema_version);
  w.open_field(0, "project");
  write(w, 2, project);
  write_list(w, 0, "slides", slides);
  return w.take();
}

}  // namespace tvrl_binder::model
