/*
 * Turns XML bytes into a read-only tree of elements held in flat arrays. decode_bytes yields UTF-8
 * from UTF-8 or UTF-16 input, and parse runs a Parser once over its text, with a stack of open
 * elements and one of namespace bindings. Names are rewritten to fixed prefixes, and
 * mc:AlternateContent gives way to the children of at most one branch, so callers can look up a:t
 * whatever prefix the document used. Tree then owns the Storage, and Node and ChildRange are light
 * handles that read from it.
 */
#include "tvrl_pptx/xml.hpp"

#include <algorithm>
#include <array>
#include <deque>
#include <string>
#include <unordered_map>

#include "tvrl_base/utf8.hpp"

namespace tvrl_pptx::xml {

namespace detail {

// Ends a child list or marks a missing index, so start_tag refuses to create an element with this
// number.
inline constexpr std::uint32_t kNone = UINT32_MAX;
// Set in a length when the bytes live in Storage::pool rather than input.
inline constexpr std::uint32_t kPooled = 0x80000000u;

// Offset and length instead of a pointer, so it stays right when the pool grows and reallocates.
struct Span {
  std::uint32_t off = 0;
  std::uint32_t len = 0;  // kPooled bit selects the pool
};

// Elements are stored in start-tag order and linked by index: first_child leads down, next leads
// to the following sibling. Attributes of one element lie side by side in attrs, because start_tag
// adds them all before another element can begin.
struct Elem {
  std::uint32_t name = 0;
  Span text;
  std::uint32_t first_attr = 0;  // attributes run up to the next element's first_attr
  std::uint32_t first_child = kNone;
  std::uint32_t next = kNone;
};

struct AttrRec {
  std::uint32_t name = 0;
  Span value;
};

struct Storage {
  std::string input;
  std::string pool;
  std::deque<std::string> names;  // deque: stable addresses for the views
  std::vector<Elem> elems;
  std::vector<AttrRec> attrs;
  std::uint32_t root = kNone;

  // A len of 0x80000005 means five bytes of the pool at off, while 5 means five bytes of input.
  std::string_view str(Span s) const {
    const std::string& src = (s.len & kPooled) ? pool : input;
    return std::string_view(src).substr(s.off, s.len & ~kPooled);
  }
  std::uint32_t attr_end(std::uint32_t i) const {
    return i + 1 < elems.size() ? elems[i + 1].first_attr
                                : static_cast<std::uint32_t>(attrs.size());
  }
};

}  // namespace detail

using detail::AttrRec;
using detail::Elem;
using detail::kNone;
using detail::kPooled;
using detail::Span;
using detail::Storage;

// ---------------------------------------------------------------- decoding

std::string decode_bytes(std::string_view b) {
  auto byte = [&](std::size_t i) { return static_cast<unsigned char>(b[i]); };
  if (b.size() >= 3 && byte(0) == 0xEF && byte(1) == 0xBB && byte(2) == 0xBF)
    return tvrl_base::sanitize_utf8(b.substr(3));
  bool be = b.size() >= 2 && byte(0) == 0xFE && byte(1) == 0xFF;
  bool le = b.size() >= 2 && byte(0) == 0xFF && byte(1) == 0xFE;
  // Without a byte order mark the input is taken as UTF-8; an encoding named in the XML
  // declaration is not consulted.
  if (!be && !le) return tvrl_base::sanitize_utf8(b);

  std::string out;
  out.reserve(b.size());
  // Leaves out the two mark bytes and rounds down, so an odd last byte is dropped: 7 bytes give 2
  // units.
  std::size_t units = (b.size() - 2) / 2;
  auto unit = [&](std::size_t k) -> char32_t {
    std::size_t i = 2 + 2 * k;
    return be ? static_cast<char32_t>(byte(i) << 8 | byte(i + 1))
              : static_cast<char32_t>(byte(i + 1) << 8 | byte(i));
  };
  for (std::size_t k = 0; k < units; ++k) {
    char32_t u = unit(k);
    // A high surrogate joins only with a low one right after it: D83D DE00 gives 0x10000 + 0xF400
    // + 0x200 = 0x1F600. A surrogate without its partner falls through and is replaced.
    if (u >= 0xD800 && u <= 0xDBFF && k + 1 < units) {
      char32_t lo = unit(k + 1);
      if (lo >= 0xDC00 && lo <= 0xDFFF) {
        tvrl_base::append_utf8(out, 0x10000 + ((u - 0xD800) << 10) + (lo - 0xDC00));
        ++k;
        continue;
      }
    }
    if (u >= 0xD800 && u <= 0xDFFF) u = tvrl_base::kReplacement;
    tvrl_base::append_utf8(out, u);
  }
  return out;
}

// ---------------------------------------------------------------- namespaces

std::optional<std::string_view> canonical_prefix(std::string_view uri) {
  // The transitional and strict forms of a namespace share one prefix, so lookups by name work on
  // both kinds of document.
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 17> kTable{{
      {"http://schemas.openxmlformats.org/presentationml/2006/main", "p"},
      {"http://purl.oclc.org/ooxml/presentationml/main", "p"},
      {"http://schemas.openxmlformats.org/drawingml/2006/main", "a"},
      {"http://purl.oclc.org/ooxml/drawingml/main", "a"},
      {"http://schemas.openxmlformats.org/officeDocument/2006/relationships", "r"},
      {"http://purl.oclc.org/ooxml/officeDocument/relationships", "r"},
      {"http://schemas.openxmlformats.org/drawingml/2006/chart", "c"},
      {"http://purl.oclc.org/ooxml/drawingml/chart", "c"},
      {"http://schemas.openxmlformats.org/drawingml/2006/diagram", "dgm"},
      {"http://purl.oclc.org/ooxml/drawingml/diagram", "dgm"},
      {"http://schemas.openxmlformats.org/markup-compatibility/2006", "mc"},
      {"http://schemas.openxmlformats.org/package/2006/relationships", "rel"},
      {"http://schemas.microsoft.com/office/powerpoint/2010/main", "p14"},
      {"http://schemas.microsoft.com/office/powerpoint/2012/main", "p15"},
      {"http://schemas.microsoft.com/office/drawing/2010/main", "a14"},
      {"http://schemas.microsoft.com/office/drawing/2014/main", "a16"},
      {"http://schemas.microsoft.com/office/drawing/2014/chartex", "cx"},
  }};
  for (const auto& [u, p] : kTable)
    if (u == uri) return p;
  return std::nullopt;
}

namespace {

constexpr std::string_view kXmlNamespace = "http://www.w3.org/XML/1998/namespace";

// Narrower than canonical_prefix: a Choice that requires dgm, mc, rel or cx is turned down, which
// lets Fallback be used.
bool understood_prefix(std::string_view p) {
  for (std::string_view u : {"a", "c", "p", "r", "p14", "p15", "a14", "a16"})
    if (p == u) return true;
  return false;
}

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

struct StringHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
};

// Resolves a reference body (between '&' and ';'). Appends its text and
// returns true, or returns false when it does not resolve.
bool resolve_reference(std::string_view body, std::string& out) {
  if (body.empty()) return false;
  if (body[0] != '#') {
    static constexpr std::array<std::pair<std::string_view, char>, 5> kNamed{
        {{"lt", '<'}, {"gt", '>'}, {"amp", '&'}, {"quot", '"'}, {"apos", '\''}}};
    for (const auto& [n, c] : kNamed)
      if (n == body) {
        out.push_back(c);
        return true;
      }
    return false;
  }
  std::string_view digits = body.substr(1);
  int base = 10;
  if (!digits.empty() && digits[0] == 'x') {
    base = 16;
    digits.remove_prefix(1);
  }
  if (digits.empty()) return false;
  std::uint32_t v = 0;
  for (char ch : digits) {
    int d;
    if (ch >= '0' && ch <= '9') d = ch - '0';
    else if (base == 16 && ch >= 'a' && ch <= 'f') d = ch - 'a' + 10;
    else if (base == 16 && ch >= 'A' && ch <= 'F') d = ch - 'A' + 10;
    else return false;
    // The check follows each digit, so v is at most 0x10FFFF before the next step and v * 16 + 15
    // can't overflow 32 bits. For #x41, v goes to 4, then to 4 * 16 + 1 = 65, the letter A.
    v = v * static_cast<std::uint32_t>(base) + static_cast<std::uint32_t>(d);
    if (v > 0x10FFFF) return false;
  }
  char32_t c = v;
  bool valid = c == 0x9 || c == 0xA || c == 0xD || (c >= 0x20 && c <= 0xD7FF) ||
               (c >= 0xE000 && c <= 0xFFFD) || (c >= 0x10000 && c <= 0x10FFFF);
  if (!valid) return false;
  tvrl_base::append_utf8(out, c);
  return true;
}

// Held as a stack: inner declarations are pushed later and searched first, and closing an element
// cuts the list back to its scope_mark.
struct Binding {
  std::string prefix;  // empty: the default namespace
  std::string uri;     // empty: unbound default namespace
};

// An element whose end tag is still to come. The bottom entry of the stack is a holder without an
// Elem, which collects the top-level elements.
struct Open {
  std::uint32_t elem = kNone;  // kNone for the holder
  std::uint32_t last_child = kNone;
  std::uint32_t first_child = kNone;  // the holder's list only
  std::string_view qname;
  std::size_t scope_mark = 0;
  // Text gathered so far: a view into the input until a second piece comes.
  enum class TextState { kNone, kView, kBuffer } text_state = TextState::kNone;
  Span view;
};

// Good for one run, which moves the Storage out at the end. Names are compared by their intern id,
// and text stays a view into input until it has to be changed.
class Parser {
 public:
  explicit Parser(std::string text) : s_(std::make_unique<Storage>()) {
    s_->input = std::move(text);
    // in_ points into the Storage, which sits on the heap, so moving the unique_ptr does not
    // disturb it; input must not change from here on.
    in_ = s_->input;
    alternate_ = intern("mc:AlternateContent");
    choice_ = intern("mc:Choice");
    fallback_ = intern("mc:Fallback");
    understood_ = intern("__understood");
    requires_ = intern("Requires");
  }

  tvrl_base::Result<Tree, XmlError> run();

 private:
  using Fail = tvrl_base::Unexpected<XmlError>;
  Fail reader_error(std::string_view what, std::size_t at) const {
    return tvrl_base::err(XmlError{"xml: " + std::string(what) + " at " + std::to_string(at)});
  }

  std::uint32_t intern(std::string_view name) {
    auto it = name_ids_.find(name);
    if (it != name_ids_.end()) return it->second;
    auto id = static_cast<std::uint32_t>(s_->names.size());
    s_->names.emplace_back(name);
    // The key must view the stored copy, not the argument, which may be name_buf_ and change on
    // the next call.
    name_ids_.emplace(s_->names.back(), id);
    return id;
  }

  const std::string* lookup_prefix(std::string_view prefix) const {
    for (auto it = bindings_.rbegin(); it != bindings_.rend(); ++it)
      if (it->prefix == prefix) return &it->uri;
    return nullptr;
  }

  // Canonical name of a qualified name; elements take the default namespace.
  std::uint32_t resolve_name(std::string_view qname, bool is_element) {
    // With x bound to the PresentationML namespace, x:sld becomes p:sld; a name in an unlisted
    // namespace becomes {uri}local; an unbound prefix is dropped and the local part stays. An
    // attribute without a prefix has no namespace, so id stays id even under a default one.
    std::string_view prefix;
    std::string_view local = qname;
    if (auto colon = qname.find(':'); colon != std::string_view::npos && colon > 0) {
      prefix = qname.substr(0, colon);
      local = qname.substr(colon + 1);
    }
    std::string_view uri;
    if (!prefix.empty()) {
      if (prefix == "xml") {
        uri = kXmlNamespace;
      } else if (const std::string* u = lookup_prefix(prefix)) {
        uri = *u;
      }
    } else if (is_element) {
      if (const std::string* u = lookup_prefix("")) uri = *u;
    }
    if (uri.empty()) return intern(local);
    name_buf_.clear();
    if (auto canon = canonical_prefix(uri)) {
      name_buf_.append(*canon).append(":").append(local);
    } else {
      name_buf_.append("{").append(uri).append("}").append(local);
    }
    return intern(name_buf_);
  }

  Span pooled(std::string_view s) {
    Span sp{static_cast<std::uint32_t>(s_->pool.size()),
            static_cast<std::uint32_t>(s.size()) | kPooled};
    s_->pool.append(s);
    return sp;
  }
  Span view_of(std::size_t off, std::size_t len) const {
    return Span{static_cast<std::uint32_t>(off), static_cast<std::uint32_t>(len)};
  }

  // Attribute value normalised for CDATA attributes; taken as written when a
  // reference does not resolve.
  Span attr_value(std::size_t off, std::size_t len) {
    std::string_view raw = in_.substr(off, len);
    if (raw.find_first_of("&\t\r\n") == std::string_view::npos) return view_of(off, len);
    std::string out;
    for (std::size_t i = 0; i < raw.size(); ++i) {
      char c = raw[i];
      if (c == '&') {
        std::size_t semi = raw.find(';', i + 1);
        // One bad reference gives up the whole rewrite: x&amp;y&bad; comes back as written, with
        // &amp; still in it. text_run drops just the bad reference.
        if (semi == std::string_view::npos || !resolve_reference(raw.substr(i + 1, semi - i - 1), out))
          return view_of(off, len);
        i = semi;
      } else if (c == '\r') {
        // A CR LF pair makes one space, not two. A line break written as &#10; goes through
        // resolve_reference and stays a real newline.
        out.push_back(' ');
        if (i + 1 < raw.size() && raw[i + 1] == '\n') ++i;
      } else if (c == '\t' || c == '\n') {
        out.push_back(' ');
      } else {
        out.push_back(c);
      }
    }
    return pooled(out);
  }

  // Text handling for the element on top of the stack.
  void add_text_view(std::size_t off, std::size_t len) {
    // With just the holder open, the text lies outside the root element and is dropped.
    if (stack_.size() < 2 || len == 0) return;
    Open& top = stack_.back();
    switch (top.text_state) {
      case Open::TextState::kNone:
        top.text_state = Open::TextState::kView;
        top.view = view_of(off, len);
        return;
      case Open::TextState::kView:
        // Adjoining pieces lengthen the view. Anything between them, such as a comment or a child
        // element, forces a copy: text a, a child, then text b ends up as ab in the buffer.
        if (top.view.off + top.view.len == off) {
          top.view.len += static_cast<std::uint32_t>(len);
          return;
        }
        to_buffer();
        break;
      case Open::TextState::kBuffer:
        break;
    }
    buffer().append(in_.substr(off, len));
  }
  void add_text_owned(std::string_view s) {
    if (stack_.size() < 2 || s.empty()) return;
    to_buffer();
    buffer().append(s);
  }
  // One buffer per depth, so a parent's half-gathered text survives while its children are parsed.
  std::string& buffer() { return buffers_[stack_.size() - 1]; }
  void to_buffer() {
    Open& top = stack_.back();
    if (top.text_state == Open::TextState::kBuffer) return;
    std::string& b = buffer();
    // May still hold the text of an earlier element at this depth.
    b.clear();
    if (top.text_state == Open::TextState::kView) b.append(s_->str(top.view));
    top.text_state = Open::TextState::kBuffer;
  }
  // Must run while o is on top of the stack, because the buffer is found by depth.
  Span finish_text(const Open& o) {
    switch (o.text_state) {
      case Open::TextState::kView:
        return o.view;
      case Open::TextState::kBuffer:
        return pooled(buffers_[stack_.size() - 1]);
      case Open::TextState::kNone:
        break;
    }
    return Span{};
  }

  void link(Open& parent, std::uint32_t child) {
    std::uint32_t& head = parent.elem == kNone ? parent.first_child : s_->elems[parent.elem].first_child;
    if (parent.last_child == kNone) head = child;
    else s_->elems[parent.last_child].next = child;
    parent.last_child = child;
  }

  // Moves a finished element into its parent, resolving alternate content.
  void attach(Open& parent, std::uint32_t elem) {
    // Runs once all children of elem are attached, so an alternate nested in a branch has already
    // been replaced. Only the child elements of the chosen branch move up; attributes and text of
    // the wrapper and the branch are left behind.
    auto& elems = s_->elems;
    elems[elem].next = kNone;
    if (elems[elem].name != alternate_) {
      link(parent, elem);
      return;
    }
    std::uint32_t branch = kNone;
    std::uint32_t fallback = kNone;
    for (std::uint32_t c = elems[elem].first_child; c != kNone; c = elems[c].next) {
      // The first Choice marked 1 wins, even if a Fallback stands before it. A winning Choice
      // without children still counts and yields nothing.
      if (elems[c].name == choice_ && branch == kNone) {
        for (std::uint32_t a = elems[c].first_attr; a < s_->attr_end(c); ++a)
          if (s_->attrs[a].name == understood_) {
            if (s_->str(s_->attrs[a].value) == "1") branch = c;
            break;
          }
      } else if (elems[c].name == fallback_ && fallback == kNone) {
        fallback = c;
      }
    }
    if (branch == kNone) branch = fallback;
    if (branch == kNone) return;
    std::uint32_t c = elems[branch].first_child;
    while (c != kNone) {
      // Read first, because the sibling link of c is cleared below.
      std::uint32_t next = elems[c].next;
      link(parent, c);
      elems[c].next = kNone;
      c = next;
    }
  }

  tvrl_base::Result<void, XmlError> start_tag(std::size_t lt, std::size_t gt);
  tvrl_base::Result<void, XmlError> end_tag(std::size_t lt);
  tvrl_base::Result<void, XmlError> text_run(std::size_t from, std::size_t to);
  std::size_t markup_end(std::size_t from, bool subset) const;

  std::unique_ptr<Storage> s_;
  std::string_view in_;
  std::unordered_map<std::string_view, std::uint32_t, StringHash, std::equal_to<>> name_ids_;
  std::vector<Binding> bindings_;
  std::vector<Open> stack_;
  std::array<std::string, kMaxDepth + 1> buffers_;
  std::string name_buf_;
  struct RawAttr {
    std::string_view name;
    std::size_t off, len;
  };
  std::vector<RawAttr> raw_attrs_;
  std::size_t pos_ = 0;
  std::uint32_t alternate_, choice_, fallback_, understood_, requires_;
};

// Position of the '>' ending a tag or declaration that starts at from, quotes
// respected. With subset, a '>' inside brackets (a DOCTYPE's subset) does not count.
std::size_t Parser::markup_end(std::size_t from, bool subset) const {
  char quote = 0;
  int brackets = 0;
  for (std::size_t i = from; i < in_.size(); ++i) {
    char c = in_[i];
    if (quote) {
      if (c == quote) quote = 0;
    } else if (c == '"' || c == '\'') {
      quote = c;
    } else if (subset && c == '[') {
      ++brackets;
    } else if (subset && c == ']') {
      if (brackets > 0) --brackets;
    } else if (c == '>' && brackets == 0) {
      return i;
    }
  }
  return std::string_view::npos;
}

// Splits the run at & and CR: plain stretches go on as views, the rest as owned text. CR LF and a
// lone CR both become one LF. For a&lt;b the element starts with a view of a, then switches to its
// buffer for the decoded character and b.
tvrl_base::Result<void, XmlError> Parser::text_run(std::size_t from, std::size_t to) {
  std::size_t i = from;
  std::string tmp;
  const std::string_view run = in_.substr(0, to);  // searches stop at the run's end
  while (i < to) {
    std::size_t stop = run.find_first_of("&\r", i);
    if (stop == std::string_view::npos) stop = to;
    add_text_view(i, stop - i);
    if (stop == to) break;
    if (in_[stop] == '\r') {
      add_text_owned("\n");
      i = stop + 1;
      if (i < to && in_[i] == '\n') ++i;
      continue;
    }
    // A reference without its semicolon inside this run ends the parse, while a complete but
    // unknown one is dropped.
    std::size_t semi = run.find(';', stop + 1);
    if (semi == std::string_view::npos) return reader_error("unterminated reference", stop);
    tmp.clear();
    if (resolve_reference(in_.substr(stop + 1, semi - stop - 1), tmp)) add_text_owned(tmp);
    i = semi + 1;
  }
  return {};
}

// Collects the attributes, applies the namespace declarations, then adds the Elem with its
// attributes and either opens it or, for a tag ending in a slash, attaches it at once. Names can't
// be resolved until the declarations are in place, so this order must stay.
tvrl_base::Result<void, XmlError> Parser::start_tag(std::size_t lt, std::size_t gt) {
  std::size_t end = gt;
  bool empty = end > lt + 1 && in_[end - 1] == '/';
  if (empty) --end;
  std::size_t i = lt + 1;
  std::size_t name_end = i;
  while (name_end < end && !is_space(in_[name_end]) && in_[name_end] != '/') ++name_end;
  if (name_end == i) return reader_error("malformed tag", lt);
  std::string_view qname = in_.substr(i, name_end - i);

  // Attributes as written: (name, value offset, value length).
  std::vector<RawAttr>& raw = raw_attrs_;
  raw.clear();
  i = name_end;
  while (i < end) {
    if (is_space(in_[i])) {
      ++i;
      continue;
    }
    std::size_t n0 = i;
    while (i < end && !is_space(in_[i]) && in_[i] != '=') ++i;
    std::string_view aname = in_.substr(n0, i - n0);
    while (i < end && is_space(in_[i])) ++i;
    if (i >= end || in_[i] != '=') continue;  // no value: malformed, skipped
    ++i;
    while (i < end && is_space(in_[i])) ++i;
    if (i >= end) break;
    char q = in_[i];
    if (q != '"' && q != '\'') {  // unquoted value: malformed, skipped
      while (i < end && !is_space(in_[i])) ++i;
      continue;
    }
    std::size_t close = in_.substr(0, end).find(q, i + 1);
    if (close == std::string_view::npos || close >= end) break;
    if (!aname.empty()) raw.push_back({aname, i + 1, close - i - 1});
    i = close + 1;
  }

  // Namespace scope of this element.
  std::size_t mark = bindings_.size();
  // Declarations go first because a tag may use a prefix before declaring it, and the element's
  // own name may depend on one too.
  for (const RawAttr& a : raw) {
    bool is_default = a.name == "xmlns";
    if (!is_default && a.name.substr(0, 6) != "xmlns:") continue;
    std::string prefix = is_default ? std::string() : std::string(a.name.substr(6));
    std::string uri(s_->str(attr_value(a.off, a.len)));
    // Only the default namespace may be unset with an empty URI. The prefix xmlns can't be
    // declared, and the prefix xml and its own URI must go together.
    if (!is_default && (prefix.empty() || prefix == "xmlns" || uri.empty() ||
                        (prefix == "xml") != (uri == kXmlNamespace)))
      return reader_error("invalid namespace declaration", lt);
    bindings_.push_back({std::move(prefix), std::move(uri)});
  }

  // The holder takes one slot, so kMaxDepth elements may be open. This also keeps buffer() inside
  // buffers_, which has kMaxDepth + 1 entries.
  if (stack_.size() >= kMaxDepth + 1)
    return tvrl_base::err(XmlError{"xml nesting deeper than " + std::to_string(kMaxDepth) + " at <" +
                                   std::string(qname) + ">"});
  if (s_->elems.size() >= kNone - 1) return reader_error("too many elements", lt);

  auto index = static_cast<std::uint32_t>(s_->elems.size());
  Elem e;
  e.name = resolve_name(qname, true);
  e.first_attr = static_cast<std::uint32_t>(s_->attrs.size());
  s_->elems.push_back(e);
  std::optional<std::string_view> requires_value;
  for (const RawAttr& a : raw) {
    // Declarations are not stored, so Node::attrs and Node::attr don't show them.
    if (a.name == "xmlns" || a.name.substr(0, 6) == "xmlns:") continue;
    AttrRec rec{resolve_name(a.name, false), attr_value(a.off, a.len)};
    s_->attrs.push_back(rec);
    if (rec.name == requires_ && !requires_value) requires_value = s_->str(rec.value);
  }
  // Judged here because the prefixes in Requires can be looked up only while this scope is open;
  // attach reads the verdict later, when the wrapper closes. Each word must lead to an understood
  // namespace: a prefix bound to the p14 URI gives 1, one bound to the cx URI gives 0.
  if (e.name == choice_) {
    bool ok = true;
    std::string_view words = requires_value.value_or("");
    std::size_t p = 0;
    while (p < words.size()) {
      if (is_space(words[p])) {
        ++p;
        continue;
      }
      std::size_t q = p;
      while (q < words.size() && !is_space(words[q])) ++q;
      std::string_view word = words.substr(p, q - p);
      const std::string* uri = word == "xml" ? nullptr : lookup_prefix(word);
      auto canon = uri && !uri->empty() ? canonical_prefix(*uri) : std::nullopt;
      if (!canon || !understood_prefix(*canon)) ok = false;
      p = q;
    }
    s_->attrs.push_back({understood_, pooled(ok ? "1" : "0")});
  }

  Open o;
  o.elem = index;
  o.qname = qname;
  o.scope_mark = mark;
  // An empty tag has no end tag to undo its scope, so that is done here, and it is not pushed.
  if (empty) {
    bindings_.resize(mark);
    attach(stack_.back(), index);
  } else {
    stack_.push_back(o);
  }
  return {};
}

// The name must repeat the start tag's as written, prefix included, and only white space may
// follow it. This method moves pos_ on itself, whereas run does so after start_tag.
tvrl_base::Result<void, XmlError> Parser::end_tag(std::size_t lt) {
  std::size_t gt = in_.find('>', lt);
  if (gt == std::string_view::npos) return reader_error("unterminated end tag", lt);
  std::string_view body = in_.substr(lt + 2, gt - lt - 2);
  std::size_t n = 0;
  while (n < body.size() && !is_space(body[n])) ++n;
  std::string_view qname = body.substr(0, n);
  for (std::size_t k = n; k < body.size(); ++k)
    if (!is_space(body[k])) return reader_error("malformed end tag", lt);
  // Size 1 means just the holder is left, which must not be popped.
  if (stack_.size() < 2) return tvrl_base::err(XmlError{"unbalanced end tag"});
  Open& top = stack_.back();
  if (qname != top.qname)
    return reader_error("mismatched end tag: expected </" + std::string(top.qname) + ">, found </" +
                            std::string(qname) + ">",
                        lt);
  bindings_.resize(top.scope_mark);
  // The order is fixed: the text is taken while the element is on top, its index is copied because
  // the pop ends the life of top, and the new top is then the parent for attach.
  s_->elems[top.elem].text = finish_text(top);
  std::uint32_t elem = top.elem;
  stack_.pop_back();
  attach(stack_.back(), elem);
  pos_ = gt + 1;
  return {};
}

tvrl_base::Result<Tree, XmlError> Parser::run() {
  // Offsets and lengths into input must stay below the flag bit in Span::len.
  if (in_.size() >= kPooled) return tvrl_base::err(XmlError{"xml: document too large at 0"});
  stack_.reserve(kMaxDepth + 1);
  stack_.push_back(Open{});
  // Reserve for every possible start tag up front, so element storage never
  // doubles (and briefly triples) on a huge part.
  std::size_t tags = 0;
  for (std::size_t i = in_.find('<'); i != std::string_view::npos; i = in_.find('<', i + 1)) {
    char next = i + 1 < in_.size() ? in_[i + 1] : '/';
    if (next != '/' && next != '!' && next != '?' && next != '<' && !is_space(next)) ++tags;
  }
  s_->elems.reserve(tags);
  while (pos_ < in_.size()) {
    // Each round takes either the text up to the next < or one piece of markup, and leaves pos_
    // just after it.
    std::size_t lt = in_.find('<', pos_);
    if (lt == std::string_view::npos) lt = in_.size();
    if (lt > pos_) {
      if (auto r = text_run(pos_, lt); !r) return tvrl_base::err(std::move(r).error());
      pos_ = lt;
      continue;
    }
    std::string_view rest = in_.substr(lt);
    // Comments and CDATA sections are tested before the plain <! case, which would otherwise take
    // them for declarations.
    if (rest.substr(0, 4) == "<!--") {
      std::size_t close = in_.find("-->", lt + 4);
      if (close == std::string_view::npos) return reader_error("unterminated comment", lt);
      pos_ = close + 3;
    } else if (rest.substr(0, 9) == "<![CDATA[") {
      std::size_t close = in_.find("]]>", lt + 9);
      if (close == std::string_view::npos) return reader_error("unterminated CDATA section", lt);
      // Passed on without text_run, since & has no special meaning in CDATA.
      add_text_view(lt + 9, close - lt - 9);
      pos_ = close + 3;
    } else if (rest.substr(0, 2) == "<!") {
      std::size_t close = markup_end(lt + 2, true);
      if (close == std::string_view::npos) return reader_error("unterminated declaration", lt);
      pos_ = close + 1;
    } else if (rest.substr(0, 2) == "<?") {
      std::size_t close = in_.find("?>", lt + 2);
      if (close == std::string_view::npos) return reader_error("unterminated processing instruction", lt);
      pos_ = close + 2;
    } else if (rest.substr(0, 2) == "</") {
      if (auto r = end_tag(lt); !r) return tvrl_base::err(std::move(r).error());
    } else {
      std::size_t gt = markup_end(lt + 1, false);
      if (gt == std::string_view::npos) return reader_error("unterminated tag", lt);
      if (auto r = start_tag(lt, gt); !r) return tvrl_base::err(std::move(r).error());
      pos_ = gt + 1;
    }
  }
  if (stack_.size() > 1) return tvrl_base::err(XmlError{"unexpected end of document"});
  // The first top-level element with a non-empty name becomes the root; later ones stay in Storage
  // but can't be reached from it.
  for (std::uint32_t c = stack_[0].first_child; c != kNone; c = s_->elems[c].next) {
    if (!s_->names[s_->elems[c].name].empty()) {
      s_->root = c;
      break;
    }
  }
  if (s_->root == kNone) return tvrl_base::err(XmlError{"empty document"});
  return Tree(std::move(s_));
}

}  // namespace

// ---------------------------------------------------------------- tree

Tree::Tree(std::unique_ptr<Storage> s) : s_(std::move(s)) {}
// Defaulted here, where Storage is a complete type, because unique_ptr needs that to delete it.
Tree::Tree(Tree&&) noexcept = default;
Tree& Tree::operator=(Tree&&) noexcept = default;
Tree::~Tree() = default;
// A Node holds a plain pointer to the Storage, so it must not outlive the Tree. Moving the Tree
// keeps its nodes usable, because the Storage itself stays where it is.
Node Tree::root() const { return Node(s_.get(), s_->root); }

// Does no decoding, so UTF-16 bytes have to pass through decode_bytes first. On failure the
// Storage is freed together with the Parser.
tvrl_base::Result<Tree, XmlError> parse(std::string text) {
  Parser p(std::move(text));
  return p.run();
}

Node ChildRange::iterator::operator*() const { return Node(s_, i_); }
ChildRange::iterator& ChildRange::iterator::operator++() {
  i_ = s_->elems[i_].next;
  return *this;
}

std::string_view Node::name() const { return s_->names[s_->elems[i_].name]; }
// Only the element's own text, with the pieces around child elements joined; it is empty if there
// was none.
std::string_view Node::text() const { return s_->str(s_->elems[i_].text); }

std::vector<Attr> Node::attrs() const {
  std::vector<Attr> out;
  for (std::uint32_t a = s_->elems[i_].first_attr; a < s_->attr_end(i_); ++a)
    out.push_back({s_->names[s_->attrs[a].name], s_->str(s_->attrs[a].value)});
  return out;
}

ChildRange Node::children() const { return ChildRange(s_, s_->elems[i_].first_child); }

// Takes the canonical name, such as r:id. If a name occurs twice, the first one is returned. A
// present but empty attribute gives an empty view, not nullopt.
std::optional<std::string_view> Node::attr(std::string_view name) const {
  for (std::uint32_t a = s_->elems[i_].first_attr; a < s_->attr_end(i_); ++a)
    if (s_->names[s_->attrs[a].name] == name) return s_->str(s_->attrs[a].value);
  return std::nullopt;
}

std::optional<Node> Node::child(std::string_view name) const {
  for (Node c : children())
    if (c.name() == name) return c;
  return std::nullopt;
}

// Takes the first match at each step and never goes back: if the first a:p lacks the next name, a
// later a:p is not tried. An empty list returns the node itself.
std::optional<Node> Node::path(std::initializer_list<std::string_view> names) const {
  Node at = *this;
  for (std::string_view n : names) {
    auto next = at.child(n);
    if (!next) return std::nullopt;
    at = *next;
  }
  return at;
}

// Searches depth first, so a match deep in the first child comes before the second child. The node
// itself is not tested. The depth limit in start_tag also bounds this recursion.
std::optional<Node> Node::find(std::string_view name) const {
  for (Node c : children()) {
    if (c.name() == name) return c;
    if (auto d = c.find(name)) return d;
  }
  return std::nullopt;
}

// Adds to out without clearing it. Matches are searched too, so nested ones are found, each after
// the one that holds it.
void Node::find_all(std::string_view name, std::vector<Node>& out) const {
  for (Node c : children()) {
    if (c.name() == name) out.push_back(c);
    c.find_all(name, out);
  }
}

// Looks at direct children only and keeps document order.
std::vector<Node> Node::children_named(std::string_view name) const {
  std::vector<Node> out;
  for (Node c : children())
    if (c.name() == name) out.push_back(c);
  return out;
}

}  // namespace tvrl_pptx::xml
