/*
 * Turns JSON manifest text into packs and their files, and settles which manifest the process runs
 * with. parse_manifest checks field by field and stops at the first fault, so a caller gets a
 * whole manifest or one message. with_sources then rewrites each file's download addresses from a
 * server and a map of mirrors. The first call of manifest() or manifest_error() loads once for the
 * process: a file named by TVRL_MODELS_MANIFEST is used as parsed, while the embedded text goes
 * through both steps and aborts the process if either fails.
 */
#include "tvrl_models/manifest.hpp"

#include <cstdio>
#include <cstdlib>

#include "tvrl_base/fs.hpp"
#include "tvrl_base/hash.hpp"
#include "tvrl_base/json.hpp"

namespace tvrl_models {
namespace embedded {
extern const std::string_view kManifest;
extern const std::string_view kServer;
extern const std::string_view kMirrors;
}  // namespace embedded

namespace {
using tvrl_base::err;
using tvrl_base::Result;
using tvrl_base::json::Document;
using tvrl_base::json::Json;
using tvrl_base::json::JsonError;
using tvrl_base::json::Record;

ManifestError from_json(JsonError e) { return ManifestError{std::move(e.message)}; }


// A name that passes is a single path component, so joining it to a folder names something
// directly in that folder. The NUL test matters because c_str() would end the name there and the
// system would see a shorter one.
bool is_plain_name(std::string_view s) {
  return !s.empty() && s != "." && s != ".." && s.find('/') == std::string_view::npos &&
         s.find('\0') == std::string_view::npos;
}

// An http or https address with something after the scheme and no line
// break, which could end a request line early.
bool is_web_url(std::string_view s) {
  if (s.find_first_of("\r\n") != std::string_view::npos) return false;
  for (std::string_view scheme : {std::string_view("http://"), std::string_view("https://")}) {
    // The size must exceed the scheme's, so a bare scheme is refused; the comparison is
    // case-sensitive, so an upper-case scheme is refused too.
    if (s.size() > scheme.size() && s.substr(0, scheme.size()) == scheme) return true;
  }
  return false;
}

Result<std::string, ManifestError> plain_name(const Record& rec, std::string_view key) {
  auto s = rec.string(key);
  if (!s) return err(from_json(std::move(s).error()));
  if (!is_plain_name(*s)) {
    return err(from_json(rec.error(key, "invalid " + std::string(key) + " " +
                                            tvrl_base::json::describe(Json(*s)) +
                                            ", expected a plain file name")));
  }
  return std::move(*s);
}

Result<std::string, ManifestError> text(const Record& rec, std::string_view key) {
  auto s = rec.string(key);
  if (!s) return err(from_json(std::move(s).error()));
  return std::move(*s);
}

// Fields are checked in the order name, bytes, sha256, urls, unpack, which decides the fault
// reported when there are several. The urls key must be there, but its array may be empty.
Result<FileSpec, ManifestError> read_file_spec(const Document& doc, const std::string& pointer) {
  auto rec = Record::open(doc, pointer, {}, false, "a file of a pack");
  if (!rec) return err(from_json(std::move(rec).error()));
  FileSpec f;
  auto name = plain_name(*rec, "name");
  if (!name) return err(std::move(name).error());
  f.name = std::move(*name);

  const Json* bytes = rec->find("bytes");
  if (bytes == nullptr) return err(from_json(rec->missing("bytes")));
  // Takes non-negative JSON integers only: 0 passes, while -1 and 1.0 are refused.
  if (!bytes->is_number_unsigned()) return err(from_json(rec->invalid_type("bytes", "u64")));
  f.bytes = bytes->get<std::uint64_t>();

  auto sha = text(*rec, "sha256");
  if (!sha) return err(std::move(sha).error());
  if (!tvrl_base::is_sha256_hex(*sha)) {
    return err(from_json(rec->error("sha256", "invalid sha256 " + tvrl_base::json::describe(Json(*sha)) +
                                                  ", expected 64 lower-case hexadecimal digits")));
  }
  f.sha256 = std::move(*sha);

  const Json* urls = rec->find("urls");
  if (urls == nullptr) return err(from_json(rec->missing("urls")));
  if (!urls->is_array()) return err(from_json(rec->invalid_type("urls", "a sequence")));
  for (const Json& u : *urls) {
    if (!u.is_string() || !is_web_url(u.get_ref<const std::string&>())) {
      return err(from_json(rec->error("urls", "invalid source " + tvrl_base::json::describe(u) +
                                                  ", expected an http or https address without line breaks")));
    }
    f.urls.push_back(u.get<std::string>());
  }

  // Without this key f.unpack stays unset, and the store then treats the file as one that needs no
  // unpacking.
  if (rec->has("unpack")) {
    auto unpack = plain_name(*rec, "unpack");
    if (!unpack) return err(std::move(unpack).error());
    f.unpack = std::move(*unpack);
  }
  return f;
}

Result<Pack, ManifestError> read_pack(const Document& doc, const std::string& pointer) {
  auto rec = Record::open(doc, pointer, {}, false, "a model pack");
  if (!rec) return err(from_json(std::move(rec).error()));
  Pack p;
  auto id = text(*rec, "id");
  if (!id) return err(std::move(id).error());
  p.id = std::move(*id);
  auto dir = plain_name(*rec, "dir");
  if (!dir) return err(std::move(dir).error());
  p.dir = std::move(*dir);
  // Pairs each key with the member of p it fills; p outlives the loop, so the pointers stay valid.
  for (auto [key, field] : {std::pair{"version", &p.version}, std::pair{"purpose", &p.purpose},
                            std::pair{"license", &p.license}, std::pair{"source", &p.source}}) {
    auto s = text(*rec, key);
    if (!s) return err(std::move(s).error());
    *field = std::move(*s);
  }
  const Json* files = rec->find("files");
  if (files == nullptr) return err(from_json(rec->missing("files")));
  if (!files->is_array()) return err(from_json(rec->invalid_type("files", "a sequence")));
  // Elements are reached by extending the array's own pointer with the index, because
  // read_file_spec opens its record from the whole document.
  const std::string files_ptr = rec->pointer_of("files");
  for (std::size_t i = 0; i < files->size(); ++i) {
    auto f = read_file_spec(doc, tvrl_base::json::child(files_ptr, i));
    if (!f) return err(std::move(f).error());
    p.files.push_back(std::move(*f));
  }
  return p;
}

// For faults in what was built into the program, where there is no manifest to go on with. abort
// need not flush stdio, hence the explicit flush.
[[noreturn]] void stop(const std::string& message) {
  std::fprintf(stderr, "%s\n", message.c_str());
  std::fflush(stderr);
  std::abort();
}

// The manifest of this process, or why the one TVRL_MODELS_MANIFEST names
// cannot be used.
struct ProcessManifest {
  Manifest manifest;
  // Set only when the override could not be read or parsed; manifest is then default-constructed,
  // so a caller that finds a pack missing should look here for the cause.
  std::optional<ManifestError> error;
};

ProcessManifest load_process_manifest() {
  // A variable that is set but empty counts as unset.
  if (const char* override_path = std::getenv("TVRL_MODELS_MANIFEST");
      override_path != nullptr && *override_path != '\0') {
    const std::string where = std::string("model manifest ") + override_path;
    auto bytes = tvrl_base::read_file(override_path);
    if (!bytes) return {{}, ManifestError{where + ": " + bytes.error().message}};
    auto m = parse_manifest(*bytes);
    if (!m) return {{}, ManifestError{where + ": " + m.error().message}};
    return {std::move(*m), std::nullopt};
  }
  // Unlike a bad override, which is returned as an error to report, a fault from here on ends the
  // process.
  auto m = parse_manifest(embedded::kManifest);
  if (!m) stop("embedded model manifest: " + m.error().message);
  auto sourced = with_sources(std::move(*m), embedded::kServer, embedded::kMirrors);
  if (!sourced) stop("embedded model manifest: " + sourced.error().message);
  return {std::move(*sourced), std::nullopt};
}

// The local static is initialised once, even when several threads make the first call together.
// References handed out from it stay valid until static destruction, and a later change to the
// environment has no effect.
const ProcessManifest& process_manifest() {
  static const ProcessManifest instance = load_process_manifest();
  return instance;
}

}  // namespace

// The pointer leads into packs, so it lasts only as long as this manifest and its vector stay
// unchanged. With duplicate ids the first pack wins.
const Pack* Manifest::find(std::string_view id) const {
  for (const Pack& p : packs) {
    if (p.id == id) return &p;
  }
  return nullptr;
}

Result<Manifest, ManifestError> parse_manifest(std::string_view text_in) {
  auto doc = tvrl_base::json::parse(text_in);
  if (!doc) return err(from_json(std::move(doc).error()));
  auto rec = Record::open(*doc, "", {}, false, "a model manifest");
  if (!rec) return err(from_json(std::move(rec).error()));
  Manifest m;
  auto schema = rec->u32("schema");
  if (!schema) return err(from_json(std::move(schema).error()));
  m.schema = *schema;
  const Json* packs = rec->find("packs");
  if (packs == nullptr) return err(from_json(rec->missing("packs")));
  if (!packs->is_array()) return err(from_json(rec->invalid_type("packs", "a sequence")));
  for (std::size_t i = 0; i < packs->size(); ++i) {
    auto p = read_pack(*doc, tvrl_base::json::child("/packs", i));
    if (!p) return err(std::move(p).error());
    m.packs.push_back(std::move(*p));
  }
  return m;
}

// Puts the server address first, then either the file's mirror or, when it has none, the file's
// own addresses. With server S, pack p, file f, digest h and own addresses u1 and u2, the result
// is S/p/h/f, u1, u2; with a mirror m it is S/p/h/f, m. The manifest is taken by value, so a
// failure halfway drops a partly rewritten copy and not the caller's.
Result<Manifest, ManifestError> with_sources(Manifest manifest, std::string_view server,
                                             std::string_view mirrors_json) {
  // Trailing slashes go so that the join below adds exactly one. A server made only of slashes
  // ends up empty and counts as none.
  std::string base(server);
  while (!base.empty() && base.back() == '/') base.pop_back();
  if (!base.empty() && !is_web_url(base)) {
    return err(ManifestError{"download server " + base + " is not an http or https address"});
  }
  Json mirrors = Json::object();
  // Blank text means no mirrors; the parser would reject it, since an empty document is not valid
  // JSON.
  if (mirrors_json.find_first_not_of(" \t\r\n") != std::string_view::npos) {
    auto doc = tvrl_base::json::parse(mirrors_json);
    if (!doc) return err(ManifestError{"mirrors: " + doc.error().message});
    if (!doc->value.is_object()) return err(ManifestError{"mirrors: expected a map of file names"});
    mirrors = std::move(doc->value);
  }
  for (Pack& pack : manifest.packs) {
    for (FileSpec& file : pack.files) {
      std::vector<std::string> urls;
      if (!base.empty()) urls.push_back(base + "/" + pack.id + "/" + file.sha256 + "/" + file.name);
      // contains must come first: operator[] on this non-const object would insert a null for an
      // absent name. Mirror entries that match no file are never looked at.
      if (mirrors.contains(file.name)) {
        // get_ptr answers null for a value that is not a string, so such an entry gets the same
        // error as a bad address.
        const std::string* mirror = mirrors[file.name].get_ptr<const std::string*>();
        if (mirror == nullptr || !is_web_url(*mirror)) {
          return err(ManifestError{"mirrors: " + file.name + " is not an http or https address"});
        }
        urls.push_back(*mirror);
      } else {
        urls.insert(urls.end(), file.urls.begin(), file.urls.end());
      }
      file.urls = std::move(urls);
    }
  }
  return manifest;
}

const Manifest& manifest() { return process_manifest().manifest; }

const std::optional<ManifestError>& manifest_error() { return process_manifest().error; }

// These return the embedded texts as they stand, even when the override supplies the manifest in
// use.
std::string_view embedded_manifest_text() { return embedded::kManifest; }
std::string_view build_models_server() { return embedded::kServer; }
std::string_view build_models_mirrors() { return embedded::kMirrors; }

}  // namespace tvrl_models
