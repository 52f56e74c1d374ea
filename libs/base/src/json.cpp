/*
 * Parses JSON into a tree that keeps key order, and reads typed fields from it with errors that
 * name a place in the text. parse runs the library's SAX parser over an iterator that reports how
 * far it has read, and Builder turns the events into the tree, storing that offset under each
 * value's JSON Pointer. Document::where later turns a pointer into a line and column by scanning
 * the kept text. Record wraps one object of the document, and its getters use where for their
 * messages. The writers give indented, compact or key-sorted text.
 */
#include "tvrl_base/json.hpp"

#include <algorithm>
#include <iterator>
#include <limits>
#include <unordered_set>
#include <vector>

#include "tvrl_base/decimal.hpp"

namespace tvrl_base::json {

namespace {

// Invalid UTF-8 in a string is written as the replacement character, where the library's default
// would throw.
constexpr auto kReplace = nlohmann::ordered_json::error_handler_t::replace;

// Forward iterator over the text that publishes how far the lexer has read.
struct CountingIterator {
  using iterator_category = std::forward_iterator_tag;
  using value_type = char;
  using difference_type = std::ptrdiff_t;
  using pointer = const char*;
  using reference = const char&;

  const char* p = nullptr;
  const char* base = nullptr;
  // A pointer, because the library copies the iterator: every copy reports to the one counter that
  // Builder reads.
  std::size_t* consumed = nullptr;

  reference operator*() const { return *p; }
  CountingIterator& operator++() {
    ++p;
    *consumed = static_cast<std::size_t>(p - base);
    return *this;
  }
  CountingIterator operator++(int) {
    CountingIterator old = *this;
    ++*this;
    return old;
  }
  bool operator==(const CountingIterator& o) const { return p == o.p; }
  bool operator!=(const CountingIterator& o) const { return p != o.p; }
};

void line_column(std::string_view text, std::size_t offset, std::size_t& line, std::size_t& col) {
  if (offset > text.size()) offset = text.size();
  line = 1;
  std::size_t line_start = 0;
  for (std::size_t i = 0; i < offset; ++i) {
    if (text[i] == '\n') {
      ++line;
      line_start = i + 1;
    }
  }
  col = offset - line_start;
  if (col == 0) col = 1;
}

// JSON Pointer escaping, so a key's own slash is not taken for a separator: "a/b~c" becomes
// "a~1b~0c". at() undoes it.
std::string escape_segment(std::string_view key) {
  std::string out;
  for (char c : key) {
    if (c == '~') {
      out += "~0";
    } else if (c == '/') {
      out += "~1";
    } else {
      out += c;
    }
  }
  return out;
}

// Builds the value tree from SAX events, refusing repeated keys and deep nesting.
class Builder final : public nlohmann::json_sax<Json> {
 public:
  // Keeps references only, so the options, the counter and the offset map must outlive the
  // builder.
  Builder(const ParseOptions& options, const std::size_t& consumed,
          std::unordered_map<std::string, std::size_t>& offsets)
      : options_(options), consumed_(consumed), offsets_(offsets) {}

  Json root;
  std::optional<std::string> failure;
  std::size_t failure_offset = 0;
  // Tells parse whether to append a line and column from failure_offset.
  bool failure_has_position = true;

  bool null() override { return place(Json(nullptr)); }
  bool boolean(bool v) override { return place(Json(v)); }
  bool number_integer(number_integer_t v) override { return place(Json(v)); }
  bool number_unsigned(number_unsigned_t v) override { return place(Json(v)); }
  bool number_float(number_float_t v, const string_t&) override { return place(Json(v)); }
  bool string(string_t& v) override { return place(Json(std::move(v))); }
  bool binary(binary_t&) override { return fail("binary values are not JSON"); }

  bool start_object(std::size_t) override { return open(Json::object()); }
  bool start_array(std::size_t) override { return open(Json::array()); }
  bool end_object() override { return close(); }
  bool end_array() override { return close(); }

  bool key(string_t& k) override {
    Frame& f = frames_.back();
    const bool repeated = !f.keys.insert(k).second;
    if (repeated) {
      // The predicate is asked with the pointer of the enclosing object, and an unset one allows
      // no repeats. By default {"a":1,"a":2} fails; where repeats are allowed, slot finds the
      // existing member and the value becomes 2.
      const bool last_wins = options_.last_key_wins && options_.last_key_wins(f.pointer);
      if (!last_wins) return fail("duplicate field `" + k + "`");
    }
    f.pending_key = k;
    return true;
  }

  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& ex) override {
    std::string what = ex.what();
    // Drop the library's "[json.exception.parse_error.101] " tag.
    if (!what.empty() && what.front() == '[') {
      const auto close_at = what.find("] ");
      if (close_at != std::string::npos) what = what.substr(close_at + 2);
    }
    failure = std::move(what);
    // Keeps parse from adding a position of its own to the library's text.
    failure_has_position = false;
    return false;
  }

 private:
  struct Frame {
    // Points into the tree under root. It stays valid because a container gains no members while
    // one of its children is open, so the storage holding that child does not move.
    Json* container;
    std::string pointer;
    std::unordered_set<std::string> keys;
    // The key last read, kept until the event for its value arrives.
    std::string pending_key;
    std::size_t next_index = 0;
  };

  // Returning false from an event makes the library stop parsing; the offset is taken now, while
  // it still marks the offending token.
  bool fail(std::string message) {
    failure = std::move(message);
    failure_offset = consumed_;
    return false;
  }

  // Puts a value at the current place and answers its address and pointer.
  Json* slot(std::string& pointer) {
    // With no container open, the value is the document itself, whose pointer is the empty string.
    if (frames_.empty()) {
      pointer.clear();
      return &root;
    }
    Frame& f = frames_.back();
    if (f.container->is_array()) {
      pointer = child(f.pointer, f.next_index++);
      f.container->push_back(nullptr);
      return &f.container->back();
    }
    pointer = child(f.pointer, f.pending_key);
    Json& s = (*f.container)[f.pending_key];
    // Clears what an allowed repeated key held before.
    s = nullptr;
    return &s;
  }

  bool place(Json v) {
    std::string pointer;
    Json* s = slot(pointer);
    *s = std::move(v);
    // The offset is how far the lexer has read at the event, so a scalar is located by its end and
    // a container by its opening bracket.
    offsets_[pointer] = consumed_;
    return true;
  }

  bool open(Json empty) {
    // Counts the containers already open, so with max_depth 2 "[[1]]" passes and "[[[1]]]" fails
    // at the third bracket. Scalars add no depth.
    if (frames_.size() >= options_.max_depth) return fail("recursion limit exceeded");
    std::string pointer;
    Json* s = slot(pointer);
    *s = std::move(empty);
    // Has to come before the push, which moves the pointer string into the frame.
    offsets_[pointer] = consumed_;
    frames_.push_back(Frame{s, std::move(pointer), {}, {}, 0});
    return true;
  }

  bool close() {
    frames_.pop_back();
    return true;
  }

  const ParseOptions& options_;
  const std::size_t& consumed_;
  std::unordered_map<std::string, std::size_t>& offsets_;
  std::vector<Frame> frames_;
};

std::string quoted(const std::string& s) { return compact(Json(s)); }

}  // namespace

std::string pretty(const Json& value) {
  try {
    return value.dump(2, ' ', false, kReplace);
  } catch (...) {
    return "null";
  }
}

// An empty indent of -1 puts everything on one line; a throw while dumping yields "null" instead
// of reaching the caller.
std::string compact(const Json& value) {
  try {
    return value.dump(-1, ' ', false, kReplace);
  } catch (...) {
    return "null";
  }
}

namespace {

// Sorts pointers to the members, leaving the tree in its own order. Keys compare byte by byte at
// every level, also inside arrays, whose elements keep their places: {"b":1,"a":[{"d":2,"c":3}]}
// gives {"a":[{"c":3,"d":2}],"b":1}.
void write_sorted(const Json& value, std::string& out) {
  if (value.is_object()) {
    std::vector<const std::pair<const std::string, Json>*> members;
    members.reserve(value.size());
    for (const auto& member : value.get_ref<const Json::object_t&>()) members.push_back(&member);
    std::stable_sort(members.begin(), members.end(),
                     [](const auto* a, const auto* b) { return a->first < b->first; });
    out += '{';
    for (std::size_t i = 0; i < members.size(); ++i) {
      if (i > 0) out += ',';
      // Goes through compact to get the same quoting and escaping as any string value.
      out += compact(Json(members[i]->first));
      out += ':';
      write_sorted(members[i]->second, out);
    }
    out += '}';
    return;
  }
  if (value.is_array()) {
    out += '[';
    for (std::size_t i = 0; i < value.size(); ++i) {
      if (i > 0) out += ',';
      write_sorted(value[i], out);
    }
    out += ']';
    return;
  }
  out += compact(value);
}

}  // namespace

std::string compact_sorted(const Json& value) {
  std::string out;
  write_sorted(value, out);
  return out;
}

// Takes the raw key and escapes it: "/x" with "a/b" gives "/x/a~1b". The pointer passed in must be
// escaped already.
std::string child(std::string_view pointer, std::string_view key) {
  std::string out(pointer);
  out += '/';
  out += escape_segment(key);
  return out;
}

std::string child(std::string_view pointer, std::size_t index) {
  std::string out(pointer);
  out += '/';
  out += std::to_string(index);
  return out;
}

// The text begins with a space so that it can be appended straight to a message; a pointer with no
// recorded value gives an empty string. Each call scans the text from the start.
std::string Document::where(std::string_view pointer) const {
  const auto it = offsets_.find(std::string(pointer));
  if (it == offsets_.end()) return "";
  std::size_t line = 0;
  std::size_t col = 0;
  line_column(text_, it->second, line, col);
  return " at line " + std::to_string(line) + " column " + std::to_string(col);
}

Result<Document, JsonError> parse(std::string_view text, const ParseOptions& options) {
  // The lexer would skip a byte-order mark; no file of ours starts with one,
  // so it is refused like any other byte before the value.
  if (text.substr(0, 3) == "\xEF\xBB\xBF") {
    return err(JsonError{"byte-order mark before the value at line 1 column 1"});
  }
  Document doc;
  // The document keeps its own copy because where() needs the text after the caller's view may be
  // gone. The iterators below point into this copy.
  doc.text_ = std::string(text);
  std::size_t consumed = 0;
  Builder builder(options, consumed, doc.offsets_);
  const char* base = doc.text_.data();
  CountingIterator first{base, base, &consumed};
  CountingIterator last{base + doc.text_.size(), base, &consumed};
  bool ok = false;
  try {
    // The last two arguments demand that the whole input be one value and leave comments as syntax
    // errors.
    ok = Json::sax_parse(first, last, &builder, nlohmann::detail::input_format_t::json, true, false);
  } catch (const std::exception& ex) {
    return err(JsonError{ex.what()});
  }
  // Builder's own refusals also end the parse with ok false; failure then holds the specific
  // message.
  if (!ok || builder.failure) {
    std::string message = builder.failure.value_or("invalid JSON");
    if (builder.failure_has_position) {
      std::size_t line = 0;
      std::size_t col = 0;
      line_column(doc.text_, builder.failure_offset, line, col);
      message += " at line " + std::to_string(line) + " column " + std::to_string(col);
    }
    return err(JsonError{std::move(message)});
  }
  // The lexer takes a NUL byte for the end of the input: whatever follows one
  // would pass unread. After a complete value a NUL can only be trailing.
  if (const auto nul = doc.text_.find('\0'); nul != std::string::npos) {
    std::size_t line = 0;
    std::size_t col = 0;
    // One past the NUL, so the column names the NUL itself: for "1", NUL, "x" the offset is 2 and
    // the column 2.
    line_column(doc.text_, nul + 1, line, col);
    return err(
        JsonError{"trailing characters at line " + std::to_string(line) + " column " + std::to_string(col)});
  }
  doc.value = std::move(builder.root);
  return doc;
}

// Walks one segment per round; the empty pointer gives the root. Null means a missing member, an
// index past the end, a step into a scalar, or a pointer that does not begin with "/". The result
// points into doc and lives no longer than its value.
const Json* at(const Document& doc, std::string_view pointer) {
  const Json* cur = &doc.value;
  std::size_t i = 0;
  while (i < pointer.size()) {
    if (pointer[i] != '/') return nullptr;
    std::size_t end = pointer.find('/', i + 1);
    if (end == std::string_view::npos) end = pointer.size();
    std::string seg;
    for (std::size_t k = i + 1; k < end; ++k) {
      if (pointer[k] == '~' && k + 1 < end) {
        // "~1" becomes "/"; a "~" before any other character becomes "~" and that character is
        // dropped. "/a~1b/0" thus looks up the member "a/b" and then its element 0.
        seg += pointer[k + 1] == '1' ? '/' : '~';
        ++k;
      } else {
        seg += pointer[k];
      }
    }
    if (cur->is_object()) {
      const auto it = cur->find(seg);
      if (it == cur->end()) return nullptr;
      cur = &*it;
    } else if (cur->is_array()) {
      const auto idx = decimal<std::size_t>(seg, Sign::None);
      if (!idx || *idx >= cur->size()) return nullptr;
      cur = &(*cur)[*idx];
    } else {
      return nullptr;
    }
    // Lands on the next "/" or on the end, which is what the top of the loop expects.
    i = end;
  }
  return cur;
}

// Wording for type errors: scalars show their value, as in "integer `5`", while objects and arrays
// name only their kind.
std::string describe(const Json& v) {
  switch (v.type()) {
    case Json::value_t::null: return "null";
    case Json::value_t::boolean: return v.get<bool>() ? "boolean `true`" : "boolean `false`";
    case Json::value_t::string: return "string " + quoted(v.get_ref<const std::string&>());
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned: return "integer `" + compact(v) + "`";
    case Json::value_t::number_float: return "floating point `" + compact(v) + "`";
    case Json::value_t::object: return "map";
    case Json::value_t::array: return "sequence";
    default: return "value";
  }
}

// Fails when the pointer leads to no object or, with deny_unknown, at the first member in document
// order that is not in known. With known "a" and "b", a member "c" gives "unknown field `c`,
// expected one of `a`, `b`" and the place of its value.
Result<Record, JsonError> Record::open(const Document& doc, const std::string& pointer,
                                       std::initializer_list<std::string_view> known, bool deny_unknown,
                                       std::string_view expected_what) {
  const Json* v = at(doc, pointer);
  if (v == nullptr || !v->is_object()) {
    const std::string got = v == nullptr ? "nothing" : describe(*v);
    return err(
        JsonError{"invalid type: " + got + ", expected " + std::string(expected_what) + doc.where(pointer)});
  }
  if (deny_unknown) {
    for (const auto& [key, value] : v->items()) {
      bool found = false;
      for (std::string_view k : known) found = found || k == key;
      if (found) continue;
      std::string msg = "unknown field `" + key + "`, ";
      if (known.size() == 0) {
        msg += "there are no fields";
      } else if (known.size() == 1) {
        msg += "expected `" + std::string(*known.begin()) + "`";
      } else {
        msg += "expected one of ";
        bool first = true;
        for (std::string_view k : known) {
          if (!first) msg += ", ";
          msg += "`" + std::string(k) + "`";
          first = false;
        }
      }
      return err(JsonError{msg + doc.where(child(pointer, key))});
    }
  }
  // The record keeps the address of doc and of the object inside it, so the document must outlive
  // the record and stay unchanged meanwhile.
  return Record(&doc, pointer, v);
}

const Json* Record::find(std::string_view key) const {
  const auto it = object_->find(std::string(key));
  if (it == object_->end()) return nullptr;
  return &*it;
}

// A null member counts as absent here but as present for find. So the opt_ getters treat null like
// a missing field, while the required ones report it as an invalid type.
bool Record::has(std::string_view key) const {
  const Json* v = find(key);
  return v != nullptr && !v->is_null();
}

JsonError Record::error(std::string_view key, std::string_view message) const {
  const std::string p = pointer_of(key);
  std::string where = doc_->where(p);
  // A field that is absent has no place of its own, so the enclosing object's is used.
  if (where.empty()) where = doc_->where(pointer_);
  return JsonError{std::string(message) + where};
}

JsonError Record::missing(std::string_view key) const {
  return JsonError{"missing field `" + std::string(key) + "`" + doc_->where(pointer_)};
}

JsonError Record::invalid_type(std::string_view key, std::string_view expected) const {
  const Json* v = find(key);
  const std::string got = v == nullptr ? "nothing" : describe(*v);
  return error(key, "invalid type: " + got + ", expected " + std::string(expected));
}

Result<std::string, JsonError> Record::string(std::string_view key) const {
  const Json* v = find(key);
  if (v == nullptr) return err(missing(key));
  if (!v->is_string()) return err(invalid_type(key, "a string"));
  return v->get<std::string>();
}

Result<std::optional<std::string>, JsonError> Record::opt_string(std::string_view key) const {
  if (!has(key)) return std::optional<std::string>{};
  auto s = string(key);
  if (!s) return err(std::move(s).error());
  return std::optional<std::string>(std::move(*s));
}

Result<bool, JsonError> Record::boolean(std::string_view key) const {
  const Json* v = find(key);
  if (v == nullptr) return err(missing(key));
  if (!v->is_boolean()) return err(invalid_type(key, "a boolean"));
  return v->get<bool>();
}

// Separates two failures: a negative integer or one above max is an invalid value, anything else
// is an invalid type, including a float such as 1.0. For u8, 256 gives "invalid value: integer
// `256`, expected u8".
Result<std::uint64_t, JsonError> Record::unsigned_in(std::string_view key, std::uint64_t max,
                                                     std::string_view expected) const {
  const Json* v = find(key);
  if (v == nullptr) return err(missing(key));
  if (v->is_number_unsigned()) {
    const auto n = v->get<std::uint64_t>();
    if (n > max)
      return err(error(key, "invalid value: " + describe(*v) + ", expected " + std::string(expected)));
    return n;
  }
  if (v->is_number_integer()) {
    // Non-negative integers arrive as unsigned; this one is negative.
    return err(error(key, "invalid value: " + describe(*v) + ", expected " + std::string(expected)));
  }
  return err(invalid_type(key, expected));
}

Result<std::uint32_t, JsonError> Record::u32(std::string_view key) const {
  auto n = unsigned_in(key, std::numeric_limits<std::uint32_t>::max(), "u32");
  if (!n) return err(std::move(n).error());
  // The bound passed above makes this narrowing lossless.
  return static_cast<std::uint32_t>(*n);
}

Result<std::optional<std::uint32_t>, JsonError> Record::opt_u32(std::string_view key) const {
  if (!has(key)) return std::optional<std::uint32_t>{};
  auto n = u32(key);
  if (!n) return err(std::move(n).error());
  return std::optional<std::uint32_t>(*n);
}

Result<std::uint8_t, JsonError> Record::u8(std::string_view key) const {
  auto n = unsigned_in(key, std::numeric_limits<std::uint8_t>::max(), "u8");
  if (!n) return err(std::move(n).error());
  return static_cast<std::uint8_t>(*n);
}

// Integers are accepted and converted; beyond 2^53 the nearest double may differ from the number
// written.
Result<double, JsonError> Record::f64(std::string_view key) const {
  const Json* v = find(key);
  if (v == nullptr) return err(missing(key));
  if (!v->is_number()) return err(invalid_type(key, "f64"));
  return v->get<double>();
}

}  // namespace tvrl_base::json
