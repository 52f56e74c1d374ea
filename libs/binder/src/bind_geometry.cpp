// Slide geometry from JSON and the lookup of an element by name.
#include <algorithm>
#include <limits>

#include "tvrl_base/utf8.hpp"
#include "tvrl_binder/bind.hpp"
#include "tvrl_binder/text.hpp"

namespace tvrl_binder::bind {
namespace {

using tvrl_base::err;
using tvrl_base::Result;
using tvrl_base::json::Document;
using tvrl_base::json::Json;
using tvrl_base::json::JsonError;
using tvrl_base::json::Record;

// Least score at which a text still counts as a match. At 10 characters one edit gives 0.9 and
// passes, two give 0.8 and fail; below 7 characters the normalised texts must be equal, since one
// edit in 6 gives only 0.83.
constexpr double kMinSimilarity = 0.85;

// Unwraps a Result into `var`, or returns its error from the enclosing function.
#define BIND_TRY(var, expr)                              \
  auto var##_r = (expr);                                 \
  if (!var##_r) return err(std::move(var##_r).error()); \
  auto var = std::move(*var##_r)

JsonError error_at(const Document& doc, const std::string& pointer, const std::string& message) {
  return JsonError{message + doc.where(pointer)};
}

JsonError wrong_type(const Document& doc, const std::string& pointer, const Json& v,
                     std::string_view expected) {
  return error_at(doc, pointer,
                  "invalid type: " + tvrl_base::json::describe(v) + ", expected " +
                      std::string(expected));
}

Result<std::optional<model::Box>, JsonError> read_box(const Record& rec) {
  const Json* v = rec.find("bbox");
  // A missing or null box is no error: the element just has none, and binding a focus to it
  // degrades to an overview.
  if (v == nullptr || v->is_null()) return std::optional<model::Box>{};
  const std::string p = rec.pointer_of("bbox");
  if (!v->is_array()) return err(wrong_type(rec.doc(), p, *v, "an array of length 4"));
  if (v->size() != 4) {
    // Chooses the wording by whether the array is too short or too long.
    const char* expected = v->size() < 4 ? "an array of length 4" : "fewer elements in array";
    return err(error_at(rec.doc(), p,
                        "invalid length " + std::to_string(v->size()) + ", expected " + expected));
  }
  model::Box box{};
  for (std::size_t k = 0; k < 4; ++k) {
    const Json& n = (*v)[k];
    if (!n.is_number()) return err(wrong_type(rec.doc(), tvrl_base::json::child(p, k), n, "f64"));
    box[k] = n.get<double>();
  }
  return std::optional<model::Box>(box);
}

using Rows = std::vector<std::vector<std::string>>;

// Absent or null rows read as none. Rows may differ in length, but one cell that isn't a string
// fails the whole read.
Result<std::optional<Rows>, JsonError> read_rows(const Record& rec) {
  const Json* v = rec.find("rows");
  if (v == nullptr || v->is_null()) return std::optional<Rows>{};
  const std::string p = rec.pointer_of("rows");
  if (!v->is_array()) return err(wrong_type(rec.doc(), p, *v, "a sequence"));
  Rows rows;
  for (std::size_t r = 0; r < v->size(); ++r) {
    const Json& row = (*v)[r];
    const std::string rp = tvrl_base::json::child(p, r);
    if (!row.is_array()) return err(wrong_type(rec.doc(), rp, row, "a sequence"));
    std::vector<std::string> cells;
    for (std::size_t c = 0; c < row.size(); ++c) {
      const Json& cell = row[c];
      if (!cell.is_string()) {
        return err(wrong_type(rec.doc(), tvrl_base::json::child(rp, c), cell, "a string"));
      }
      cells.push_back(cell.get<std::string>());
    }
    rows.push_back(std::move(cells));
  }
  return std::optional<Rows>(std::move(rows));
}

// Fields are read one after another and the first failure returns, so one error is reported even
// if several fields are bad.
Result<Element, JsonError> read_element(const Document& doc, const std::string& pointer) {
  BIND_TRY(rec, Record::open(doc, pointer, {}, false, "struct Element"));
  Element e;
  BIND_TRY(id, rec.string("id"));
  BIND_TRY(kind, rec.string("kind"));
  BIND_TRY(bbox, read_box(rec));
  e.id = std::move(id);
  e.kind = std::move(kind);
  e.bbox = bbox;
  // Looked up first so that an absent text keeps the default instead of going through rec.string;
  // z below is handled likewise.
  if (rec.find("text") != nullptr) {
    BIND_TRY(text, rec.string("text"));
    e.text = std::move(text);
  }
  BIND_TRY(rows, read_rows(rec));
  e.rows = std::move(rows);
  BIND_TRY(spid, rec.opt_u32("spid"));
  e.spid = spid;
  if (rec.find("z") != nullptr) {
    BIND_TRY(z, rec.u32("z"));
    e.z = z;
  }
  return e;
}

Result<SlideGeometry, JsonError> read_slide(const Document& doc, const std::string& pointer) {
  BIND_TRY(rec, Record::open(doc, pointer, {}, false, "struct SlideGeometry"));
  SlideGeometry g;
  BIND_TRY(slide, rec.u32("slide"));
  g.slide = slide;
  const Json* list = rec.find("elements");
  // Unlike box and rows, the list itself is required, though it may be empty.
  if (list == nullptr) return err(rec.missing("elements"));
  if (!list->is_array()) return err(rec.invalid_type("elements", "a sequence"));
  for (std::size_t i = 0; i < list->size(); ++i) {
    BIND_TRY(e, read_element(doc, tvrl_base::json::child(rec.pointer_of("elements"), i)));
    g.elements.push_back(std::move(e));
  }
  return g;
}

// Levenshtein distance with a single row of the table: before step i, row[j] is the distance
// between the first i - 1 characters of a and the first j of b. Memory thus grows with b alone.
// "zom" and "zoom" are 1 apart.
std::size_t edit_distance(std::u32string_view a, std::u32string_view b) {
  std::vector<std::size_t> row(b.size() + 1);
  for (std::size_t j = 0; j <= b.size(); ++j) row[j] = j;
  for (std::size_t i = 1; i <= a.size(); ++i) {
    std::size_t diag = row[0];
    row[0] = i;
    for (std::size_t j = 1; j <= b.size(); ++j) {
      // Kept before it is overwritten, as the next column needs it as its diagonal.
      const std::size_t up = row[j];
      const std::size_t cost = a[i - 1] == b[j - 1] ? 0 : 1;
      row[j] = std::min({row[j] + 1, row[j - 1] + 1, diag + cost});
      diag = up;
    }
  }
  return row[b.size()];
}

// `longer` must not be zero; similarity returns early for two empty texts and resolve_element for
// an empty key.
double score(std::size_t distance, std::size_t longer) {
  return 1.0 - static_cast<double>(distance) / static_cast<double>(longer);
}

}  // namespace

// Stops at the first bad slide and returns its error, not the slides read so far. The order of the
// input is kept.
Result<std::vector<SlideGeometry>, JsonError> read_geometry_json(std::string_view text) {
  BIND_TRY(doc, tvrl_base::json::parse(text));
  if (!doc.value.is_array()) return err(wrong_type(doc, "", doc.value, "a sequence"));
  std::vector<SlideGeometry> slides;
  for (std::size_t i = 0; i < doc.value.size(); ++i) {
    BIND_TRY(slide, read_slide(doc, tvrl_base::json::child("", i)));
    slides.push_back(std::move(slide));
  }
  return slides;
}

double similarity(std::u32string_view a, std::u32string_view b) {
  const std::size_t longer = std::max(a.size(), b.size());
  // Two empty texts count as equal, which also avoids 0 / 0.
  if (longer == 0) return 1.0;
  return score(edit_distance(a, b), longer);
}

// Tries an alias, then an exact id, then the closest text, so a similar text can't override an
// exact name. The result points into `elements` and holds as long as that vector is unchanged;
// null means nothing matched.
const Element* resolve_element(std::string_view name, const std::vector<Element>& elements,
                               const AliasMap& aliases) {
  // An alias to an id that isn't on this slide is no failure; the name goes on to the other
  // lookups.
  if (const auto alias = aliases.find(std::string(name)); alias != aliases.end()) {
    for (const Element& e : elements) {
      if (e.id == alias->second) return &e;
    }
  }
  for (const Element& e : elements) {
    if (e.id == name) return &e;
  }
  const std::u32string key = tvrl_base::decode_utf8(text::normalize_for_match(name));
  // A name with nothing left after normalising can't be compared by text.
  if (key.empty()) return nullptr;
  const Element* best = nullptr;
  double best_score = 0.0;
  for (const Element& e : elements) {
    if (e.text.empty()) continue;
    const std::u32string form = tvrl_base::decode_utf8(text::normalize_for_match(e.text));
    const std::size_t longer = std::max(key.size(), form.size());
    const std::size_t gap = std::max(key.size(), form.size()) - std::min(key.size(), form.size());
    // The length gap bounds the distance from below: skip hopeless texts early.
    if (score(gap, longer) < kMinSimilarity) continue;
    const double s = score(edit_distance(key, form), longer);
    if (s < kMinSimilarity) continue;
    // Equal scores go to the smaller id, so the choice doesn't hang on the order of the elements.
    if (best == nullptr || s > best_score || (s == best_score && e.id < best->id)) {
      best = &e;
      best_score = s;
    }
  }
  return best;
}

}  // namespace tvrl_binder::bind
