/*
 * Converts render jobs and their actions between JSON and the model's structs, and checks that a
 * job loaded from disk can be used. RenderJob::load reads the file, parse_job makes a document of
 * it, and read_job goes down through slides, actions, parts and steps, passing a pointer along so
 * that an error can name its place. The first error ends the reading and travels up unchanged
 * until load adds the file's path. The writers produce the keys these readers expect. Actions also
 * come from a slide plan through actions_from_plan, which has other keys and is more forgiving
 * about optional fields.
 */
#include "tvrl_renderd/model.hpp"

#include <limits>
#include <system_error>

#include "tvrl_base/fs.hpp"
#include "tvrl_base/utf8.hpp"

namespace tvrl_renderd::model {

namespace {

namespace fs = std::filesystem;
using tvrl_base::err;
using tvrl_base::json::Record;

// One component of a path split the usual way: "/" for the root, then each
// non-empty piece; "." survives only as the first piece of a relative path.
std::vector<std::string> components(const std::string& p) {
  // "a//b/./c" gives "a", "b", "c"; "./a" gives ".", "a"; "/a" gives "/", "a". A ".." is kept as a
  // component, which resolve_asset relies on to refuse it.
  std::vector<std::string> out;
  std::size_t i = 0;
  if (!p.empty() && p.front() == '/') {
    out.emplace_back("/");
    while (i < p.size() && p[i] == '/') ++i;
  }
  while (i < p.size()) {
    std::size_t end = p.find('/', i);
    if (end == std::string::npos) end = p.size();
    std::string piece = p.substr(i, end - i);
    if (!piece.empty() && !(piece == "." && !out.empty())) out.push_back(std::move(piece));
    i = end;
    while (i < p.size() && p[i] == '/') ++i;
  }
  return out;
}

// The one-of-two-keys rule of the action reader: the second spelling of a key
// stands for the first, and both at once is a repeated field.
Result<const char*, JsonError> alias_key(const Record& r, const char* key, const char* alias) {
  const bool has_key = r.find(key) != nullptr;
  const bool has_alias = r.find(alias) != nullptr;
  if (has_key && has_alias) {
    return err(r.error(alias, std::string("duplicate field `") + key + "`"));
  }
  // With neither spelling present the main key is returned, so the read that follows deals with
  // the absence under that name.
  return has_alias ? alias : key;
}

// An absent box is an empty optional, not an error. A present one must be an array of exactly four
// numbers, and integers count as numbers here.
Result<std::optional<std::array<double, 4>>, JsonError> read_bbox(const Record& r) {
  if (!r.has("bbox")) return std::optional<std::array<double, 4>>{};
  const Json& v = *r.find("bbox");
  if (!v.is_array()) return err(r.invalid_type("bbox", "an array of 4 numbers"));
  if (v.size() != 4) {
    return err(r.error("bbox", "invalid length " + std::to_string(v.size()) + ", expected 4"));
  }
  std::array<double, 4> box{};
  for (std::size_t i = 0; i < 4; ++i) {
    if (!v[i].is_number()) {
      // The error points at the element by its index, not at the whole array, so a bad third
      // number can be found at once.
      return err(JsonError{"invalid type: " + tvrl_base::json::describe(v[i]) + ", expected f64" +
                           r.doc().where(tvrl_base::json::child(r.pointer_of("bbox"), i))});
    }
    box[i] = v[i].get<double>();
  }
  return std::optional<std::array<double, 4>>(box);
}

// Reads four unsigned 32-bit integers and leaves their meaning alone: whether the rectangle lies
// on the canvas is tested later by RenderJob::load through inside_canvas.
Result<std::optional<ContentRect>, JsonError> read_content_rect(const Record& r) {
  if (!r.has("content_rect")) return std::optional<ContentRect>{};
  const Json& v = *r.find("content_rect");
  if (!v.is_array()) return err(r.invalid_type("content_rect", "an array of 4 integers"));
  if (v.size() != 4) {
    return err(r.error("content_rect", "invalid length " + std::to_string(v.size()) + ", expected 4"));
  }
  ContentRect rect{};
  for (std::size_t i = 0; i < 4; ++i) {
    // The kind is tested before the value is fetched, and the range before the cast below:
    // 4294967296 would otherwise be narrowed to 0.
    if (!v[i].is_number_unsigned() || v[i].get<std::uint64_t>() > std::numeric_limits<std::uint32_t>::max()) {
      return err(JsonError{"invalid type: " + tvrl_base::json::describe(v[i]) + ", expected u32" +
                           r.doc().where(tvrl_base::json::child(r.pointer_of("content_rect"), i))});
    }
    rect[i] = static_cast<std::uint32_t>(v[i].get<std::uint64_t>());
  }
  return std::optional<ContentRect>(rect);
}

// A non-empty rectangle inside the canvas (sums in 64 bits, so none wraps).
bool inside_canvas(const ContentRect& c) {
  // The order is left, top, width, height. A width or height of 0 is refused, while a rectangle
  // that ends exactly on the canvas edge is accepted.
  return c[2] >= 1 && c[3] >= 1 && std::uint64_t{c[0]} + c[2] <= kFullCanvas[2] &&
         std::uint64_t{c[1]} + c[3] <= kFullCanvas[3];
}

// Returns nullptr both for a missing key and for a value that is no object, so callers need one
// test. A key holding null still gives a pointer, to a null value. The pointer leads into `object`
// and lives no longer than it.
const Json* lookup(const Json& object, const char* key) {
  if (!object.is_object()) return nullptr;
  const auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

// Converts one action of a slide plan. A missing type, a non-number in a four-element box and a
// malformed colour fail the conversion; other optional fields of the wrong kind are passed over
// and keep their default.
Result<RenderAction, RenderError> action_from_storyboard(const Json& a) {
  RenderAction out;
  const Json* type = lookup(a, "type");
  if (type == nullptr || !type->is_string()) {
    return err(RenderError::cdp("action type missing"));
  }
  out.type = type->get<std::string>();

  // An array of three elements is skipped as if there were no box, but four elements with a string
  // among them are an error.
  if (const Json* box = lookup(a, "target_bbox"); box != nullptr && box->is_array() && box->size() == 4) {
    std::array<double, 4> b{};
    for (std::size_t i = 0; i < 4; ++i) {
      if (!(*box)[i].is_number()) return err(RenderError::cdp("bad bbox"));
      b[i] = (*box)[i].get<double>();
    }
    out.bbox = b;
  }

  const Json* scale = lookup(a, "scale");
  // A missing scale and one that is not a number both become 1.0, meaning no change of size.
  out.scale = scale != nullptr && scale->is_number() ? scale->get<double>() : 1.0;

  const Json* highlight = lookup(a, "highlight");
  if (highlight != nullptr && highlight->is_object()) {
    if (const Json* style = lookup(*highlight, "style"); style != nullptr && style->is_string()) {
      out.highlight = style->get<std::string>();
    }
    // Style and colour are read independently, so a colour can be set without a style. Null counts
    // as no colour; anything else must pass is_hex_color.
    if (const Json* color = lookup(*highlight, "color"); color != nullptr && !color->is_null()) {
      if (!color->is_string() || !is_hex_color(color->get_ref<const std::string&>())) {
        return err(RenderError::cdp("bad highlight color " + tvrl_base::json::compact(*color)));
      }
      out.color = color->get<std::string>();
    }
  }

  // Only a plain non-negative integer counts: the parser keeps "1e2" and
  // "1.0" as floating point and negative numbers as signed.
  if (const Json* spid = lookup(a, "element_spid"); spid != nullptr && spid->is_number_unsigned()) {
    const auto n = spid->get<std::uint64_t>();
    // A number past 32 bits leaves the field empty instead of being cut down to the number of some
    // other element.
    if (n <= std::numeric_limits<std::uint32_t>::max()) out.element_spid = static_cast<std::uint32_t>(n);
  }

  if (const Json* effect = lookup(a, "effect"); effect != nullptr && effect->is_string()) {
    out.effect = effect->get<std::string>();
  }
  return out;
}

}  // namespace

// ---- Writers ----

Json to_json(const RenderAction& a) {
  // Optional fields are left out when empty, never written as null. The keys are those of
  // read_action, not of a slide plan: the box is "bbox" here and "target_bbox" there, so this
  // output does not suit actions_from_plan.
  Json out = Json::object();
  out["type"] = a.type;
  if (a.bbox) out["bbox"] = Json::array({(*a.bbox)[0], (*a.bbox)[1], (*a.bbox)[2], (*a.bbox)[3]});
  out["scale"] = a.scale;
  if (a.highlight) out["highlight"] = *a.highlight;
  if (a.color) out["color"] = *a.color;
  if (a.element_spid) out["elementSpid"] = *a.element_spid;
  if (a.effect) out["effect"] = *a.effect;
  return out;
}

Json to_json(const RenderPart& p) {
  Json out = Json::object();
  out["spid"] = p.spid;
  out["rect"] = Json::array({p.rect[0], p.rect[1], p.rect[2], p.rect[3]});
  return out;
}

Json to_json(const RenderStep& step) {
  Json out = Json::object();
  // The array is created before the loop so that an empty list is written as []; read_step treats
  // a missing "hidden" as an error.
  out["hidden"] = Json::array();
  for (std::uint32_t spid : step.hidden) out["hidden"].push_back(spid);
  out["png"] = step.png.native();
  return out;
}

// Writes the slide so that read_slide gets the same structure back. "actions" is written even when
// empty because the reader requires the key.
Json to_json(const RenderSlide& s) {
  Json out = Json::object();
  out["slide"] = s.slide;
  out["png"] = s.png.native();
  out["timeline"] = s.timeline.native();
  out["audio"] = s.audio.native();
  Json actions = Json::array();
  for (const RenderAction& a : s.actions) actions.push_back(to_json(a));
  out["actions"] = std::move(actions);
  if (s.content_rect) {
    const ContentRect& c = *s.content_rect;
    out["content_rect"] = Json::array({c[0], c[1], c[2], c[3]});
  }
  // Parts and steps belong to a base picture and are dropped without one, just as read_slide
  // ignores them then. With a base, "parts" is written even when empty, since the reader goes on
  // to "steps" only after finding it; "steps" is left out when empty.
  if (s.base) {
    out["base"] = s.base->native();
    Json parts = Json::array();
    for (const RenderPart& p : s.parts) parts.push_back(to_json(p));
    out["parts"] = std::move(parts);
    if (!s.steps.empty()) {
      Json steps = Json::array();
      for (const RenderStep& step : s.steps) steps.push_back(to_json(step));
      out["steps"] = std::move(steps);
    }
  }
  return out;
}

// Writes "subtitles" and "lang" even when they hold their defaults, so the text does not depend on
// what a later reader would fill in. The struct's template_id goes under the key "template".
Json to_json(const RenderJob& job) {
  Json out = Json::object();
  out["schema_version"] = job.schema_version;
  out["root"] = job.root.native();
  out["fps"] = job.fps;
  out["subtitles"] = job.subtitles;
  out["template"] = job.template_id;
  out["lang"] = job.lang;
  Json slides = Json::array();
  for (const RenderSlide& s : job.slides) slides.push_back(to_json(s));
  out["slides"] = std::move(slides);
  return out;
}

std::string to_compact(const RenderAction& action) { return tvrl_base::json::compact(to_json(action)); }

std::string to_pretty(const RenderJob& job) { return tvrl_base::json::pretty(to_json(job)); }

// ---- Readers ----

Result<RenderAction, JsonError> read_action(const Document& doc, const std::string& pointer) {
  auto rec = Record::open(doc, pointer, {}, false, "struct RenderAction");
  if (!rec) return err(std::move(rec).error());
  const Record& r = *rec;
  RenderAction out;

  // Accepts "type" or "kind". Having settled the spelling first, the read below reports its errors
  // under the key that is really in the document.
  auto type_key = alias_key(r, "type", "kind");
  if (!type_key) return err(std::move(type_key).error());
  auto type = r.string(*type_key);
  if (!type) return err(std::move(type).error());
  out.type = std::move(*type);

  auto bbox = read_bbox(r);
  if (!bbox) return err(std::move(bbox).error());
  out.bbox = *bbox;

  auto scale = r.f64("scale");
  if (!scale) return err(std::move(scale).error());
  out.scale = *scale;

  auto highlight = r.opt_string("highlight");
  if (!highlight) return err(std::move(highlight).error());
  out.highlight = std::move(*highlight);

  auto color = r.opt_string("color");
  if (!color) return err(std::move(color).error());
  out.color = std::move(*color);

  // to_json writes "elementSpid"; "element_spid", the spelling of slide plans, is accepted too,
  // though not both in one action.
  auto spid_key = alias_key(r, "elementSpid", "element_spid");
  if (!spid_key) return err(std::move(spid_key).error());
  auto spid = r.opt_u32(*spid_key);
  if (!spid) return err(std::move(spid).error());
  out.element_spid = *spid;

  auto effect = r.opt_string("effect");
  if (!effect) return err(std::move(effect).error());
  out.effect = std::move(*effect);
  return out;
}

// Reads one part. A wrong length, a negative number and a number past 32 bits all give the same
// error on "rect" as a whole, unlike read_content_rect, which names the element.
Result<RenderPart, JsonError> read_part(const Document& doc, const std::string& pointer) {
  auto rec = Record::open(doc, pointer, {}, false, "struct RenderPart");
  if (!rec) return err(std::move(rec).error());
  const Record& r = *rec;
  RenderPart out;
  auto spid = r.u32("spid");
  if (!spid) return err(std::move(spid).error());
  out.spid = *spid;
  const Json* rect = r.find("rect");
  if (rect == nullptr) return err(r.missing("rect"));
  if (!rect->is_array() || rect->size() != 4) return err(r.invalid_type("rect", "an array of 4 integers"));
  for (std::size_t i = 0; i < 4; ++i) {
    const Json& v = (*rect)[i];
    if (!v.is_number_unsigned() || v.get<std::uint64_t>() > std::numeric_limits<std::uint32_t>::max()) {
      return err(r.invalid_type("rect", "an array of 4 integers"));
    }
    out.rect[i] = static_cast<std::uint32_t>(v.get<std::uint64_t>());
  }
  return out;
}

// Reads one step. "hidden" must be present but may be empty; its numbers are kept in document
// order, duplicates included.
Result<RenderStep, JsonError> read_step(const Document& doc, const std::string& pointer) {
  auto rec = Record::open(doc, pointer, {}, false, "struct RenderStep");
  if (!rec) return err(std::move(rec).error());
  const Record& r = *rec;
  RenderStep out;
  const Json* hidden = r.find("hidden");
  if (hidden == nullptr) return err(r.missing("hidden"));
  if (!hidden->is_array()) return err(r.invalid_type("hidden", "an array of integers"));
  for (const Json& v : *hidden) {
    if (!v.is_number_unsigned() || v.get<std::uint64_t>() > std::numeric_limits<std::uint32_t>::max()) {
      return err(r.invalid_type("hidden", "an array of integers"));
    }
    out.hidden.push_back(static_cast<std::uint32_t>(v.get<std::uint64_t>()));
  }
  auto png = r.string("png");
  if (!png) return err(std::move(png).error());
  out.png = fs::path(std::move(*png));
  return out;
}

// Reads one slide, checking kinds but not whether the paths stay under the job's root;
// RenderJob::load does that once the whole job is read.
Result<RenderSlide, JsonError> read_slide(const Document& doc, const std::string& pointer) {
  auto rec = Record::open(doc, pointer, {}, false, "struct RenderSlide");
  if (!rec) return err(std::move(rec).error());
  const Record& r = *rec;
  RenderSlide out;
  auto slide = r.u32("slide");
  if (!slide) return err(std::move(slide).error());
  out.slide = *slide;
  // Each key is paired with the address of its field, so the three paths share one read. The order
  // of the list decides which error is reported when several are wrong.
  for (auto [key, field] : {std::pair{"png", &out.png}, std::pair{"timeline", &out.timeline},
                            std::pair{"audio", &out.audio}}) {
    auto text = r.string(key);
    if (!text) return err(std::move(text).error());
    *field = fs::path(std::move(*text));
  }
  const Json* actions = r.find("actions");
  if (actions == nullptr) return err(r.missing("actions"));
  if (!actions->is_array()) return err(r.invalid_type("actions", "a sequence"));
  for (std::size_t i = 0; i < actions->size(); ++i) {
    auto a = read_action(doc, tvrl_base::json::child(r.pointer_of("actions"), i));
    if (!a) return err(std::move(a).error());
    out.actions.push_back(std::move(*a));
  }
  auto rect = read_content_rect(r);
  if (!rect) return err(std::move(rect).error());
  out.content_rect = *rect;
  auto base = r.opt_string("base");
  if (!base) return err(std::move(base).error());
  // Without a base the slide is complete: "parts" and "steps" are not looked at, so even a wrong
  // kind there is no error.
  if (!*base) return out;
  out.base = fs::path(std::move(**base));
  const Json* parts = r.find("parts");
  if (parts == nullptr) return out;
  if (!parts->is_array()) return err(r.invalid_type("parts", "a sequence"));
  for (std::size_t i = 0; i < parts->size(); ++i) {
    auto part = read_part(doc, tvrl_base::json::child(r.pointer_of("parts"), i));
    if (!part) return err(std::move(part).error());
    out.parts.push_back(*part);
  }
  const Json* steps = r.find("steps");
  // Reached only with both a base and "parts" present, which is how to_json writes a slide that
  // has steps.
  if (steps == nullptr) return out;
  if (!steps->is_array()) return err(r.invalid_type("steps", "a sequence"));
  for (std::size_t i = 0; i < steps->size(); ++i) {
    auto step = read_step(doc, tvrl_base::json::child(r.pointer_of("steps"), i));
    if (!step) return err(std::move(step).error());
    out.steps.push_back(std::move(*step));
  }
  return out;
}

// Builds the job from a parsed document and checks its shape alone. Values such as the frame rate,
// the language or an empty slide list pass here and are judged in RenderJob::load, so a caller of
// read_job or parse_job gets a job without those guarantees.
Result<RenderJob, JsonError> read_job(const Document& doc, const std::string& pointer) {
  auto rec = Record::open(doc, pointer, {}, false, "struct RenderJob");
  if (!rec) return err(std::move(rec).error());
  const Record& r = *rec;
  RenderJob out;
  auto schema = r.string("schema_version");
  if (!schema) return err(std::move(schema).error());
  out.schema_version = std::move(*schema);
  auto root = r.string("root");
  if (!root) return err(std::move(root).error());
  out.root = fs::path(std::move(*root));
  auto fps = r.u32("fps");
  if (!fps) return err(std::move(fps).error());
  out.fps = *fps;
  // Defaults apply to a missing key only; null is a type error.
  if (r.find("subtitles") != nullptr) {
    auto subtitles = r.boolean("subtitles");
    if (!subtitles) return err(std::move(subtitles).error());
    out.subtitles = *subtitles;
  }
  auto tmpl = r.string("template");
  if (!tmpl) return err(std::move(tmpl).error());
  out.template_id = std::move(*tmpl);
  // The default is set first and replaced only if the key exists, so a document without "lang"
  // yields "zh", which load accepts.
  out.lang = default_lang();
  if (r.find("lang") != nullptr) {
    auto lang = r.string("lang");
    if (!lang) return err(std::move(lang).error());
    out.lang = std::move(*lang);
  }
  const Json* slides = r.find("slides");
  if (slides == nullptr) return err(r.missing("slides"));
  if (!slides->is_array()) return err(r.invalid_type("slides", "a sequence"));
  for (std::size_t i = 0; i < slides->size(); ++i) {
    auto s = read_slide(doc, tvrl_base::json::child(r.pointer_of("slides"), i));
    if (!s) return err(std::move(s).error());
    out.slides.push_back(std::move(*s));
  }
  return out;
}

// Bad syntax and a bad field both come back as a JsonError, which lets load treat them alike and
// add the path.
Result<RenderJob, JsonError> parse_job(std::string_view text) {
  auto doc = tvrl_base::json::parse(text);
  if (!doc) return err(std::move(doc).error());
  return read_job(*doc);
}

// Checks go from cheap to detailed: kind of file, reading, parsing, the job's own values, then
// each slide. The first failure is returned, so a job that comes back has passed them all.
Result<RenderJob, RenderError> RenderJob::load(const fs::path& path) {
  std::error_code ec;
  const fs::file_status st = fs::status(path, ec);
  // The status follows links, so a link to a regular file passes. A missing file or a failed
  // status falls through on purpose: read_file then supplies the system's own error.
  if (!ec && fs::exists(st) && !fs::is_regular_file(st)) {
    // A folder or a FIFO would fail late or block the read forever.
    return err(RenderError::io(path, std::make_error_code(std::errc::invalid_argument)));
  }
  auto text = tvrl_base::read_file(path);
  if (!text) return err(RenderError::io(path, text.error()));
  auto parsed = parse_job(*text);
  if (!parsed) return err(RenderError::json(path, parsed.error().message));
  RenderJob job = std::move(*parsed);
  // The comparison is with the exact text, so "1" and "1.1" are both refused.
  if (job.schema_version != "1.0") return err(RenderError::invalid(path, "unsupported schema_version"));
  if (job.fps != 30 && job.fps != 60) return err(RenderError::invalid(path, "fps must be 30 or 60"));
  if (job.slides.empty()) return err(RenderError::invalid(path, "no slides"));
  if (!template_document(job.template_id)) return err(RenderError::template_not_found(job.template_id));
  if (job.lang != "zh" && job.lang != "ja" && job.lang != "en") {
    return err(RenderError::invalid(path, "lang must be zh, ja or en"));
  }
  for (const RenderSlide& s : job.slides) {
    for (const fs::path* rel : {&s.png, &s.timeline, &s.audio}) {
      // Just the verdict is used; the resolved path is discarded and the job keeps its relative
      // paths. Code that opens an asset therefore has to resolve it against the root again.
      auto resolved = resolve_asset(job.root, *rel);
      if (!resolved) return err(std::move(resolved).error());
    }
    if (s.content_rect && !inside_canvas(*s.content_rect)) {
      return err(RenderError::invalid(path, "content_rect outside the canvas"));
    }
    if (s.base) {
      auto resolved = resolve_asset(job.root, *s.base);
      if (!resolved) return err(std::move(resolved).error());
    }
    // Needs no test for a base, since read_slide leaves the steps empty without one.
    for (const RenderStep& step : s.steps) {
      auto resolved = resolve_asset(job.root, step.png);
      if (!resolved) return err(std::move(resolved).error());
    }
  }
  return job;
}

// ---- Helpers ----

Result<fs::path, RenderError> resolve_asset(const fs::path& root, const fs::path& relative) {
  // Works on the text alone, so the asset need not exist. With root "/work/job", "./img//1.png"
  // becomes "/work/job/img/1.png", while "a/../b" is refused even though it would end inside the
  // root. An empty path yields the root itself.
  const std::string& text = relative.native();
  // The system stops reading a path at a NUL, so the checked path would not be the opened one.
  if (text.find('\0') != std::string::npos) return err(RenderError::asset_outside_root(relative));
  const std::vector<std::string> parts = components(text);
  for (const std::string& c : parts) {
    // "/" can only be the first component, that of an absolute path; appending it with /= would
    // replace the root instead of extending it.
    if (c == "/" || c == "..") return err(RenderError::asset_outside_root(relative));
  }
  fs::path joined = root;
  for (const std::string& c : parts) {
    if (c != ".") joined /= c;
  }
  const std::vector<std::string> root_parts = components(root.native());
  const std::vector<std::string> joined_parts = components(joined.native());
  // The size test keeps the index below in range. Comparing whole components matters because a
  // plain text prefix would count "/work/job2" as lying under "/work/job".
  if (joined_parts.size() < root_parts.size()) return err(RenderError::asset_outside_root(relative));
  for (std::size_t i = 0; i < root_parts.size(); ++i) {
    if (root_parts[i] != joined_parts[i]) return err(RenderError::asset_outside_root(relative));
  }
  return joined;
}

// Joins the components with single slashes, so "img//1.png" becomes "img/1.png". Each component is
// made valid UTF-8 on its own, because a file name may hold arbitrary bytes and a URL text may
// not.
std::string relative_url(const fs::path& relative) {
  std::string out;
  for (const std::string& c : components(relative.native())) {
    if (!out.empty()) out += '/';
    out += tvrl_base::sanitize_utf8(c);
  }
  return out;
}

std::string default_lang() { return "zh"; }

// Accepts "#" and exactly six hex digits in either case: "#12ab9F" passes, "#fff" does not. The
// ranges are compared directly, so the locale has no influence.
bool is_hex_color(std::string_view text) {
  if (text.size() != 7 || text[0] != '#') return false;
  for (std::size_t i = 1; i < 7; ++i) {
    const char c = text[i];
    const bool hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    if (!hex) return false;
  }
  return true;
}

// Converts the plan's actions in order, all or none: one bad action fails the call. An empty array
// gives an empty list, while a plan that is not an object fails like one without "actions".
Result<std::vector<RenderAction>, RenderError> actions_from_plan(const Json& plan) {
  const Json* actions = lookup(plan, "actions");
  if (actions == nullptr || !actions->is_array()) {
    return err(RenderError::cdp("slide plan actions missing"));
  }
  std::vector<RenderAction> out;
  out.reserve(actions->size());
  for (const Json& a : *actions) {
    auto converted = action_from_storyboard(a);
    if (!converted) return err(std::move(converted).error());
    out.push_back(std::move(*converted));
  }
  return out;
}

}  // namespace tvrl_renderd::model
