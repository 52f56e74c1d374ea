/*
 * Decodes the JSON arguments of commands into storyboard patches, motion overrides and paste
 * modes. A patch comes as an object or as an array, and read_storyboard_patch picks the reader by
 * that shape. Both forms resolve the operation tag first, because the tag decides which further
 * values are read and required. The small readers take the document and a JSON pointer, and the
 * first failure ends the decoding and goes up to the caller unchanged. No state is kept between
 * calls.
 */
#include "tvrl_ir/args.hpp"

#include <limits>

namespace tavrel::ir {

namespace {

using tvrl_base::err;
using tvrl_base::Result;
using tvrl_base::json::child;
using tvrl_base::json::describe;
using tvrl_base::json::Document;
using tvrl_base::json::JsonError;
using tvrl_base::json::Record;

// Spelled out by hand because Op has no EnumNames table; it has to list the same names that
// read_op compares against.
constexpr std::string_view kOps = "`set_motion` or `replace_yaml`";

// Quotes the wire names for an "expected" message. Two names read "`a` or `b`", three read "one of
// `a`, `b`, `c`", and a single name stands alone in its quotes.
template <class E>
std::string names_of() {
  const auto& w = tvrl_binder::EnumNames<E>::wire;
  std::string out = w.size() > 2 ? "one of " : "";
  for (std::size_t i = 0; i < w.size(); ++i) {
    if (i > 0) out += w.size() == 2 ? " or " : ", ";
    out += '`';
    out += w[i];
    out += '`';
  }
  return out;
}

// Ends the message with what the document reports as the place of the pointer. It shares its name
// with tvrl_base::json::at, which looks a value up, so the lookups in these readers are written
// fully qualified.
JsonError at(const Document& doc, const std::string& pointer, const std::string& message) {
  return JsonError{message + doc.where(pointer)};
}

// An enumeration named by a string value.
template <class E>
Result<E, JsonError> read_name(const Document& doc, const std::string& pointer) {
  const Json* v = tvrl_base::json::at(doc, pointer);
  if (v == nullptr || !v->is_string()) {
    const std::string got = v == nullptr ? "nothing" : describe(*v);
    return err(at(doc, pointer, "invalid type: " + got + ", expected variant identifier"));
  }
  const auto& name = v->get_ref<const std::string&>();
  if (const auto e = tvrl_binder::from_wire<E>(name)) return *e;
  return err(at(doc, pointer, "unknown variant `" + name + "`, expected " + names_of<E>()));
}

enum class Op { SetMotion, ReplaceYaml };

// Words its errors like read_name but compares by hand. A new operation needs a branch here, its
// name in kOps, and handling in both the object and the array form, which treat whatever is not
// ReplaceYaml as SetMotion.
Result<Op, JsonError> read_op(const Document& doc, const std::string& pointer) {
  const Json* v = tvrl_base::json::at(doc, pointer);
  if (v == nullptr || !v->is_string()) {
    const std::string got = v == nullptr ? "nothing" : describe(*v);
    return err(at(doc, pointer, "invalid type: " + got + ", expected variant identifier"));
  }
  const auto& name = v->get_ref<const std::string&>();
  if (name == "set_motion") return Op::SetMotion;
  if (name == "replace_yaml") return Op::ReplaceYaml;
  return err(at(doc, pointer, "unknown variant `" + name + "`, expected " + std::string(kOps)));
}

Result<std::uint32_t, JsonError> read_slide(const Document& doc, const std::string& pointer) {
  const Json* v = tvrl_base::json::at(doc, pointer);
  // The range is checked on the 64-bit value before narrowing: 4294967295 passes, while 4294967296
  // is refused instead of wrapping to 0.
  if (v != nullptr && v->is_number_unsigned() &&
      v->get<std::uint64_t>() <= std::numeric_limits<std::uint32_t>::max()) {
    return static_cast<std::uint32_t>(v->get<std::uint64_t>());
  }
  const std::string got = v == nullptr ? "nothing" : describe(*v);
  // A whole number that does not fit, such as -1 or 4294967296, is reported as an invalid value;
  // 1.5, a string or a missing member is an invalid type.
  const bool number = v != nullptr && (v->is_number_integer() || v->is_number_unsigned());
  return err(at(doc, pointer, (number ? "invalid value: " : "invalid type: ") + got + ", expected u32"));
}

// Missing and null both succeed with an empty optional, so leaving the motion out means the same
// as sending null. A value that is present has to decode completely; a bad one is an error and
// does not turn into "no motion".
Result<std::optional<MotionOverride>, JsonError> read_opt_motion(const Document& doc,
                                                                 const std::string& pointer) {
  const Json* v = tvrl_base::json::at(doc, pointer);
  if (v == nullptr || v->is_null()) return std::optional<MotionOverride>{};
  auto m = read_motion_override(doc, pointer);
  if (!m) return err(std::move(m).error());
  return std::optional<MotionOverride>(*m);
}

Result<std::string, JsonError> read_string(const Document& doc, const std::string& pointer) {
  const Json* v = tvrl_base::json::at(doc, pointer);
  if (v != nullptr && v->is_string()) return v->get<std::string>();
  const std::string got = v == nullptr ? "nothing" : describe(*v);
  return err(at(doc, pointer, "invalid type: " + got + ", expected a string"));
}

Result<StoryboardPatch, JsonError> read_object_form(const Document& doc, const std::string& pointer) {
  auto rec = Record::open(doc, pointer, {}, false, "internally tagged enum StoryboardPatch");
  if (!rec) return err(std::move(rec).error());
  // Checked ahead of read_op so that a missing tag gets the record's own missing-member error
  // rather than "invalid type: nothing".
  if (rec->find("op") == nullptr) return err(rec->missing("op"));
  auto op = read_op(doc, child(pointer, "op"));
  if (!op) return err(std::move(op).error());
  // Returns before slide and motion are looked at, so neither is required for this operation.
  if (*op == Op::ReplaceYaml) {
    auto yaml = rec->string("yaml");
    if (!yaml) return err(std::move(yaml).error());
    return StoryboardPatch(ReplaceYaml{std::move(*yaml)});
  }
  if (rec->find("slide") == nullptr) return err(rec->missing("slide"));
  auto slide = read_slide(doc, child(pointer, "slide"));
  if (!slide) return err(std::move(slide).error());
  auto motion = read_opt_motion(doc, child(pointer, "motion"));
  if (!motion) return err(std::move(motion).error());
  return StoryboardPatch(SetMotion{*slide, std::move(*motion)});
}

// Reads the positional form: the tag at index 0, then the operands. ["set_motion", 3] and
// ["set_motion", 3, null] both give a SetMotion of slide 3 without a motion.
Result<StoryboardPatch, JsonError> read_array_form(const Document& doc, const std::string& pointer,
                                                   const Json& array) {
  const std::size_t n = array.size();
  if (n == 0) {
    return err(at(doc, pointer, "invalid length 0, expected the variant identifier first"));
  }
  // The tag comes before the length check because the allowed length depends on it: exactly 2 for
  // replace_yaml, 2 or 3 for set_motion.
  auto op = read_op(doc, child(pointer, std::size_t{0}));
  if (!op) return err(std::move(op).error());
  if (*op == Op::ReplaceYaml) {
    if (n != 2) {
      return err(at(doc, pointer, "invalid length " + std::to_string(n) +
                                      ", expected replace_yaml with 1 element after the tag"));
    }
    auto yaml = read_string(doc, child(pointer, std::size_t{1}));
    if (!yaml) return err(std::move(yaml).error());
    return StoryboardPatch(ReplaceYaml{std::move(*yaml)});
  }
  if (n < 2 || n > 3) {
    return err(at(doc, pointer, "invalid length " + std::to_string(n) +
                                    ", expected set_motion with 1 or 2 elements after the tag"));
  }
  auto slide = read_slide(doc, child(pointer, std::size_t{1}));
  if (!slide) return err(std::move(slide).error());
  std::optional<MotionOverride> motion;
  // The bounds above leave n at 2 or 3, so index 2 is read only when it exists.
  if (n == 3) {
    auto m = read_opt_motion(doc, child(pointer, std::size_t{2}));
    if (!m) return err(std::move(m).error());
    motion = std::move(*m);
  }
  return StoryboardPatch(SetMotion{*slide, std::move(motion)});
}

}  // namespace

// The kind is required and the highlight optional. A highlight with an unknown name fails the
// whole override instead of being dropped.
Result<MotionOverride, JsonError> read_motion_override(const Document& doc, const std::string& pointer) {
  auto rec = Record::open(doc, pointer, {}, false, "struct MotionOverride");
  if (!rec) return err(std::move(rec).error());
  if (rec->find("kind") == nullptr) return err(rec->missing("kind"));
  auto kind = read_name<MotionKind>(doc, child(pointer, "kind"));
  if (!kind) return err(std::move(kind).error());
  MotionOverride m{*kind, std::nullopt};
  if (rec->has("highlight")) {
    auto h = read_name<tvrl_binder::model::HighlightStyle>(doc, child(pointer, "highlight"));
    if (!h) return err(std::move(h).error());
    m.highlight = *h;
  }
  return m;
}

// A missing or null mode means Merge; a wrong type or an unknown name is still an error, so a
// misspelt mode does not silently merge.
Result<PasteMode, JsonError> read_paste_mode(const Document& doc, const std::string& pointer) {
  const Json* v = tvrl_base::json::at(doc, pointer);
  if (v == nullptr || v->is_null()) return PasteMode::Merge;
  return read_name<PasteMode>(doc, pointer);
}

Result<StoryboardPatch, JsonError> read_storyboard_patch(const Document& doc, const std::string& pointer) {
  const Json* v = tvrl_base::json::at(doc, pointer);
  // Whatever is not an array, a missing value included, goes to the object form, where
  // Record::open decides whether it is acceptable.
  if (v != nullptr && v->is_array()) return read_array_form(doc, pointer, *v);
  return read_object_form(doc, pointer);
}

}  // namespace tavrel::ir
