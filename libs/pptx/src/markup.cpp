/*
 * Splits markup into a flat list of tokens and reads single attributes out of a tag's text,
 * without decoding or copying. tokenize jumps from one '<' to the next, lets read_tag find where
 * each item ends, and pairs start and end tags with a stack. Names and attribute values are views
 * into the caller's text, which must outlive them.
 */
#include "markup.hpp"

namespace tvrl_pptx::render::markup {

namespace {

bool name_char(char c) {
  return c != ' ' && c != '\t' && c != '\r' && c != '\n' && c != '>' && c != '/' && c != '<' && c != '=';
}

bool space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// One markup item starting at a '<': its end (one past '>') and, for a start,
// end or empty-element tag, its qualified name.
struct Tag {
  std::size_t end = std::string_view::npos;
  std::string_view name;
  bool closing = false;  // "</name>"
  bool empty = false;    // "<name .../>"
  bool element = false;  // a tag, not a comment, CDATA section, declaration or instruction
};

// Leaves end at npos when the item is never closed, which tokenize takes as a failure. The item
// must begin at `at`.
Tag read_tag(std::string_view x, std::size_t at) {
  Tag t;
  auto skip_to = [&](std::string_view end) {
    const std::size_t e = x.find(end, at);
    t.end = e == std::string_view::npos ? e : e + end.size();
    return t;
  };
  // The longer openings are tested first, since "<!" is also a prefix of "<!--" and "<![CDATA[".
  // Inside a comment or CDATA section a '>' does not end the item.
  if (x.compare(at, 4, "<!--") == 0) return skip_to("-->");
  if (x.compare(at, 9, "<![CDATA[") == 0) return skip_to("]]>");
  if (x.compare(at, 2, "<?") == 0) return skip_to("?>");
  if (x.compare(at, 2, "<!") == 0) return skip_to(">");
  std::size_t i = at + 1;
  if (i < x.size() && x[i] == '/') {
    t.closing = true;
    ++i;
  }
  const std::size_t name_start = i;
  while (i < x.size() && name_char(x[i])) ++i;
  t.name = x.substr(name_start, i - name_start);
  // Attribute values may hold '>' and '/'.
  char quote = 0;
  for (; i < x.size(); ++i) {
    const char c = x[i];
    if (quote) {
      if (c == quote) quote = 0;
    } else if (c == '"' || c == '\'') {
      quote = c;
    } else if (c == '>') {
      t.end = i + 1;
      // A '/' counts only directly before the closing '>': <a b="x/"> has a quote there and stays
      // a start tag.
      t.empty = !t.closing && i > at && x[i - 1] == '/';
      t.element = !t.name.empty();
      return t;
    }
  }
  return t;
}

}  // namespace

std::optional<std::vector<Token>> tokenize(std::string_view x) {
  std::vector<Token> tokens;
  // Indices into tokens of the start tags not yet closed, innermost last. Indices stay valid when
  // tokens grows, where pointers would not.
  std::vector<std::size_t> open;
  std::size_t i = 0;
  while ((i = x.find('<', i)) != std::string_view::npos) {
    const Tag t = read_tag(x, i);
    if (t.end == std::string_view::npos) return std::nullopt;
    Token k{i, t.end, t.name, Kind::Other, 0};
    if (t.element) k.kind = t.closing ? Kind::End : t.empty ? Kind::Empty : Kind::Start;
    if (k.kind == Kind::Start) open.push_back(tokens.size());
    if (k.kind == Kind::End) {
      // An end tag must match the innermost open start tag. In <a><b/></a> the tokens are 0, 1 and
      // 2, and token 0 gets partner 2. For other kinds partner stays 0, so check kind before using
      // it.
      if (open.empty() || tokens[open.back()].name != k.name) return std::nullopt;
      tokens[open.back()].partner = tokens.size();
      open.pop_back();
    }
    tokens.push_back(k);
    i = t.end;
  }
  if (!open.empty()) return std::nullopt;
  return tokens;
}

std::string_view local_name(std::string_view qname) {
  const std::size_t colon = qname.find(':');
  return colon == std::string_view::npos ? qname : qname.substr(colon + 1);
}

std::string_view prefix_of(std::string_view qname) {
  const std::size_t colon = qname.find(':');
  return colon == std::string_view::npos ? std::string_view() : qname.substr(0, colon + 1);
}

// Compares the whole qualified name, so asking for "id" does not find "r:id". The value comes back
// as written, with entities such as &amp; still in place.
std::optional<std::string_view> attribute(std::string_view tag, std::string_view name) {
  std::size_t i = tag.starts_with('<') ? 1 : 0;
  while (i < tag.size() && name_char(tag[i])) ++i;  // the element name
  // Each attribute in turn, so a value holding `name=` is never read as one.
  while (i < tag.size()) {
    while (i < tag.size() && !name_char(tag[i])) ++i;
    const std::size_t key_start = i;
    while (i < tag.size() && name_char(tag[i])) ++i;
    const std::string_view key = tag.substr(key_start, i - key_start);
    while (i < tag.size() && space(tag[i])) ++i;
    // A key without '=' is passed over, and the scan goes on with the next one.
    if (i >= tag.size() || tag[i] != '=') continue;
    ++i;
    while (i < tag.size() && space(tag[i])) ++i;
    if (i >= tag.size() || (tag[i] != '"' && tag[i] != '\'')) return std::nullopt;
    const char quote = tag[i++];
    const std::size_t value_start = i;
    while (i < tag.size() && tag[i] != quote) ++i;
    if (i >= tag.size()) return std::nullopt;
    const std::string_view value = tag.substr(value_start, i - value_start);
    ++i;
    if (key == name) return value;
  }
  return std::nullopt;
}

}  // namespace tvrl_pptx::render::markup
