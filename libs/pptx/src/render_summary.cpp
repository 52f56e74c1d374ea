/*
 * Writes the stage summary as JSON and reads it back with strict checks. Writing builds an object
 * key by key and stores it atomically. Reading parses the text, opens the root as a record and
 * walks the key table, handing each value to a reader chosen by its index. The readers return
 * either nothing or an error text that ends with the position in the document, and the first error
 * ends the read.
 */
#include <cmath>
#include <limits>

#include "tvrl_base/floatfmt.hpp"
#include "tvrl_base/fs.hpp"
#include "tvrl_base/json.hpp"
#include "tvrl_pptx/render.hpp"

namespace tvrl_pptx::render {

namespace {

using tvrl_base::json::Document;
using tvrl_base::json::Json;
using ReadResult = tvrl_base::Result<void, std::string>;

// The position of a key here is its index in the array form and its case in read_field, and the
// table's size is the expected record length. Adding or moving a key means changing read_field in
// step.
constexpr const char* kSummaryKeys[] = {
    "deck",     "lang",  "pages",  "slides_ooxml", "convert_s", "raster_s",        "width",
    "height",   "slide_size_emu",  "content_rect", "pdf_fonts", "cjk_fonts",       "cjk_font_present",
    "warnings", "geometry_warnings",
};

// A warning that belongs to no slide gets an explicit null, which read_warning turns back into an
// empty value.
Json warning_json(const RenderWarning& w) {
  Json j = Json::object();
  j["code"] = w.code;
  j["slide"] = w.slide ? Json(*w.slide) : Json(nullptr);
  j["message"] = w.message;
  return j;
}

// The fields of one record, from its object form or its array form.
class Fields {
 public:
  // Accepts an object of any size, or an array with exactly count elements. Extra keys in an
  // object go unnoticed because only known keys are looked up. A summary given as 14 elements
  // fails with "invalid length 14, expected struct Stage1Summary with 15 elements".
  static tvrl_base::Result<Fields, std::string> open(const Document& doc, const std::string& pointer,
                                                     const Json& value, std::string_view record,
                                                     std::size_t count) {
    if (value.is_object() || (value.is_array() && value.size() == count)) {
      return Fields(doc, pointer, value);
    }
    if (value.is_array()) {
      return tvrl_base::err("invalid length " + std::to_string(value.size()) + ", expected struct " +
                            std::string(record) + " with " + std::to_string(count) + " elements" +
                            doc.where(pointer));
    }
    return tvrl_base::err("invalid type: " + tvrl_base::json::describe(value) + ", expected struct " +
                          std::string(record) + doc.where(pointer));
  }

  // The value of key (index in the array form); nullptr when absent.
  const Json* get(std::string_view key, std::size_t index, std::string* pointer) const {
    // The index is not checked here: open has already matched the array's length to count, so
    // callers must stay below that count. In this form a value is never absent.
    if (value_.is_array()) {
      *pointer = tvrl_base::json::child(pointer_, index);
      return &value_[index];
    }
    *pointer = tvrl_base::json::child(pointer_, key);
    // The pointer is set before the lookup, so it names the key even when nullptr is returned.
    const auto it = value_.find(std::string(key));
    return it == value_.end() ? nullptr : &*it;
  }
  const Document& doc() const { return doc_; }
  const std::string& pointer() const { return pointer_; }

 private:
  Fields(const Document& doc, std::string pointer, const Json& value)
      : doc_(doc), pointer_(std::move(pointer)), value_(value) {}
  // The document and the value are held by reference and must outlive this object. Only the
  // pointer text is its own copy.
  const Document& doc_;
  std::string pointer_;
  const Json& value_;
};

std::string invalid(const Document& doc, const std::string& pointer, const Json& v, std::string_view expected) {
  return "invalid type: " + tvrl_base::json::describe(v) + ", expected " + std::string(expected) + doc.where(pointer);
}

ReadResult read_string(const Document& doc, const std::string& p, const Json& v, std::string& out) {
  if (!v.is_string()) return tvrl_base::err(invalid(doc, p, v, "a string"));
  out = v.get<std::string>();
  return {};
}

// Reads a non-negative integer up to max and leaves out untouched on failure. For a u32,
// 4294967296 is refused as an invalid value.
ReadResult read_unsigned(const Document& doc, const std::string& p, const Json& v, std::uint64_t max,
                         std::string_view what, std::uint64_t& out) {
  if (v.is_number_unsigned()) {
    const auto n = v.get<std::uint64_t>();
    if (n > max) {
      return tvrl_base::err("invalid value: integer `" + std::to_string(n) + "`, expected " + std::string(what) +
                            doc.where(p));
    }
    out = n;
    return {};
  }
  // Unsigned values were handled above, so this sees only negative integers. -5 is reported as an
  // invalid value, while text or a fraction is reported as an invalid type.
  if (v.is_number_integer()) {
    return tvrl_base::err("invalid value: integer `" + std::to_string(v.get<std::int64_t>()) + "`, expected " +
                          std::string(what) + doc.where(p));
  }
  return tvrl_base::err(invalid(doc, p, v, what));
}

// Signed and unsigned integers are stored differently by the JSON type, so both forms are
// accepted.
ReadResult read_i64(const Document& doc, const std::string& p, const Json& v, std::int64_t& out) {
  if (v.is_number_integer() && !v.is_number_unsigned()) {
    out = v.get<std::int64_t>();
    return {};
  }
  if (v.is_number_unsigned()) {
    const auto n = v.get<std::uint64_t>();
    // 9223372036854775808 is one above the largest int64 and would turn negative in the cast.
    if (n > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
      return tvrl_base::err("invalid value: integer `" + std::to_string(n) + "`, expected i64" + doc.where(p));
    }
    out = static_cast<std::int64_t>(n);
    return {};
  }
  return tvrl_base::err(invalid(doc, p, v, "i64"));
}

ReadResult read_f64(const Document& doc, const std::string& p, const Json& v, double& out) {
  // Whole numbers pass as well, so a duration written as 3 is read as 3.0.
  if (!v.is_number()) return tvrl_base::err(invalid(doc, p, v, "f64"));
  out = v.get<double>();
  return {};
}

// An array of exactly n elements (n == 0: any length); each read by f.
template <class F>
ReadResult read_array(const Document& doc, const std::string& p, const Json& v, std::size_t n, F&& f) {
  // The same n that selects the length check also selects the wording of the error.
  if (!v.is_array()) return tvrl_base::err(invalid(doc, p, v, n ? "an array of length " + std::to_string(n) : "a sequence"));
  if (n != 0 && v.size() != n) {
    return tvrl_base::err("invalid length " + std::to_string(v.size()) + ", expected an array of length " +
                          std::to_string(n) + doc.where(p));
  }
  // Stops at the first element that fails. f gets the element's own pointer, so the error names
  // the element and not just the array.
  for (std::size_t i = 0; i < v.size(); ++i) {
    auto r = f(tvrl_base::json::child(p, i), v[i], i);
    if (!r) return r;
  }
  return {};
}

// Old content is dropped first. When an element fails, those before it remain in out, so callers
// must discard it on error.
ReadResult read_strings(const Document& doc, const std::string& p, const Json& v, std::vector<std::string>& out) {
  out.clear();
  return read_array(doc, p, v, 0, [&](const std::string& ip, const Json& item, std::size_t) -> ReadResult {
    std::string s;
    auto r = read_string(doc, ip, item, s);
    if (r) out.push_back(std::move(s));
    return r;
  });
}

// Code and message are required, but slide may be missing or null, and both leave it empty. The
// array form still needs all three elements, with null in the second place.
ReadResult read_warning(const Document& doc, const std::string& p, const Json& v, RenderWarning& out) {
  auto fields = Fields::open(doc, p, v, "RenderWarning", 3);
  if (!fields) return tvrl_base::err(std::move(fields).error());
  // Overwritten by each get, so it has to be used for one field before the next is fetched.
  std::string fp;
  const Json* code = fields->get("code", 0, &fp);
  if (code == nullptr) return tvrl_base::err("missing field `code`" + doc.where(p));
  if (auto r = read_string(doc, fp, *code, out.code); !r) return r;
  const Json* slide = fields->get("slide", 1, &fp);
  out.slide.reset();
  if (slide != nullptr && !slide->is_null()) {
    std::uint64_t n = 0;
    if (auto r = read_unsigned(doc, fp, *slide, std::numeric_limits<std::uint32_t>::max(), "u32", n); !r) return r;
    out.slide = static_cast<std::uint32_t>(n);
  }
  const Json* message = fields->get("message", 2, &fp);
  if (message == nullptr) return tvrl_base::err("missing field `message`" + doc.where(p));
  return read_string(doc, fp, *message, out.message);
}

// Picks the reader by the index of the key in kSummaryKeys. The values are checked for type, range
// and length only, not against each other.
ReadResult read_field(const Document& doc, std::size_t i, const std::string& p, const Json& v, Stage1Summary& s) {
  constexpr auto u32max = std::numeric_limits<std::uint32_t>::max();
  constexpr auto u64max = std::numeric_limits<std::uint64_t>::max();
  std::uint64_t n = 0;
  ReadResult r;
  switch (i) {
    case 0: return read_string(doc, p, v, s.deck);
    case 1: return read_string(doc, p, v, s.lang);
    case 2: return read_unsigned(doc, p, v, u64max, "u64", s.pages);
    case 3: return read_unsigned(doc, p, v, u64max, "u64", s.slides_ooxml);
    case 4: return read_f64(doc, p, v, s.convert_s);
    case 5: return read_f64(doc, p, v, s.raster_s);
    case 6:
      r = read_unsigned(doc, p, v, u32max, "u32", n);
      // The reader has limited n to 32 bits, so the cast loses nothing. After an error n is still
      // 0, which does no harm because read_summary then drops the whole summary.
      s.width = static_cast<std::uint32_t>(n);
      return r;
    case 7:
      r = read_unsigned(doc, p, v, u32max, "u32", n);
      s.height = static_cast<std::uint32_t>(n);
      return r;
    case 8:
      // The fixed length of 2 keeps k within the two-element field, as the length of 4 does for
      // content_rect below.
      return read_array(doc, p, v, 2, [&](const std::string& ip, const Json& item, std::size_t k) {
        return read_i64(doc, ip, item, s.slide_size_emu[k]);
      });
    case 9:
      return read_array(doc, p, v, 4, [&](const std::string& ip, const Json& item, std::size_t k) {
        std::uint64_t c = 0;
        auto cr = read_unsigned(doc, ip, item, u32max, "u32", c);
        s.content_rect[k] = static_cast<std::uint32_t>(c);
        return cr;
      });
    case 10: return read_strings(doc, p, v, s.pdf_fonts);
    case 11: return read_strings(doc, p, v, s.cjk_fonts);
    case 12:
      if (!v.is_boolean()) return tvrl_base::err(invalid(doc, p, v, "a boolean"));
      s.cjk_font_present = v.get<bool>();
      return {};
    case 13:
      s.warnings.clear();
      return read_array(doc, p, v, 0, [&](const std::string& ip, const Json& item, std::size_t) -> ReadResult {
        RenderWarning w;
        auto wr = read_warning(doc, ip, item, w);
        if (wr) s.warnings.push_back(std::move(w));
        return wr;
      });
    // Index 14, the last key, lands here. A key added to the table without its own case would be
    // read into this field as well.
    default: return read_strings(doc, p, v, s.geometry_warnings);
  }
}

}  // namespace

// Whole seconds and the remainder are converted separately, which keeps large counts precise.
// 1234567890 ns become 1 + 0.23456789 seconds, then 123.456789 hundredths, rounded to 123 and
// returned as 1.23.
double round_hundredths(std::chrono::nanoseconds elapsed) {
  const double seconds = static_cast<double>(elapsed.count() / 1000000000) +
                         static_cast<double>(elapsed.count() % 1000000000) / 1e9;
  return std::round(seconds * 100.0) / 100.0;
}

// Each key must be spelled as in kSummaryKeys, or read_summary will report it as a missing field.
std::string summary_json(const Stage1Summary& s, bool pretty) {
  Json j = Json::object();
  j["deck"] = s.deck;
  j["lang"] = s.lang;
  j["pages"] = s.pages;
  j["slides_ooxml"] = s.slides_ooxml;
  j["convert_s"] = s.convert_s;
  j["raster_s"] = s.raster_s;
  j["width"] = s.width;
  j["height"] = s.height;
  j["slide_size_emu"] = Json::array({s.slide_size_emu[0], s.slide_size_emu[1]});
  j["content_rect"] = Json::array({s.content_rect[0], s.content_rect[1], s.content_rect[2], s.content_rect[3]});
  j["pdf_fonts"] = s.pdf_fonts;
  j["cjk_fonts"] = s.cjk_fonts;
  j["cjk_font_present"] = s.cjk_font_present;
  Json warnings = Json::array();
  for (const auto& w : s.warnings) warnings.push_back(warning_json(w));
  j["warnings"] = std::move(warnings);
  j["geometry_warnings"] = s.geometry_warnings;
  return pretty ? tvrl_base::json::pretty(j) : tvrl_base::json::compact(j);
}

Result<void> write_json(const fs::path& path, const Stage1Summary& summary) {
  std::error_code ec;
  // The outcome in ec is not examined, so the error returned to the caller is the one from the
  // write. A bare file name has no parent and skips this step.
  if (path.has_parent_path()) fs::create_directories(path.parent_path(), ec);
  auto written = tvrl_base::write_file_atomic(path, summary_json(summary));
  if (!written) {
    // Number 0 means success in an error_code, so an error without a number is passed on as EIO.
    const int code = written.error().code != 0 ? written.error().code : EIO;
    return tvrl_base::err(PptxError::io(path, std::error_code(code, std::generic_category())));
  }
  return {};
}

// Every one of the 15 keys must be present, and a partly filled summary is never returned.
tvrl_base::Result<Stage1Summary, std::string> read_summary(std::string_view text) {
  auto doc = tvrl_base::json::parse(text);
  if (!doc) return tvrl_base::err(std::move(doc).error().message);
  // fields refers into doc, so doc has to stay alive until the loop is done.
  auto fields = Fields::open(*doc, "", doc->value, "Stage1Summary", std::size(kSummaryKeys));
  if (!fields) return tvrl_base::err(std::move(fields).error());
  Stage1Summary s;
  // Goes in table order, so with several bad fields the earliest key in the table is the one
  // reported.
  for (std::size_t i = 0; i < std::size(kSummaryKeys); ++i) {
    std::string pointer;
    const Json* v = fields->get(kSummaryKeys[i], i, &pointer);
    if (v == nullptr) {
      // An absent key has no position of its own, so the error points to the root.
      return tvrl_base::err("missing field `" + std::string(kSummaryKeys[i]) + "`" + doc->where(""));
    }
    auto r = read_field(*doc, i, pointer, *v, s);
    if (!r) return tvrl_base::err(std::move(r).error());
  }
  return s;
}

}  // namespace tvrl_pptx::render
