/*
 * Creates, opens and updates a project folder: the copied deck, its extracted geometry, the story,
 * the project metadata and a journal of events. Creating and opening both end with a store that
 * holds the folder's lock, and clean up leftovers only once that lock is taken. The metadata in
 * memory is shared by the methods and written out whole. A state change goes first through the
 * transition table, then into the metadata file, then into the journal. Before the metadata is
 * rewritten, the folder's identity is compared with the one the store was made for.
 */
#include "tvrl_project/store.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>
#include <random>
#include <system_error>
#include <vector>

#include "store_io.hpp"
#include "tvrl_base/fd.hpp"
#include "tvrl_base/fs.hpp"
#include "tvrl_base/hash.hpp"
#include "tvrl_base/json.hpp"
#include "tvrl_base/utf8.hpp"
#include "tvrl_project/draft.hpp"

namespace tvrl_project::store {

namespace fs = std::filesystem;
using error::ProjectError;
using tvrl_base::err;
using tvrl_base::Result;

namespace {

// A folder's device and inode; none when it is no folder.
std::optional<lock::FolderIdentity> identity_of(const fs::path& folder) {
  struct stat st {};
  // stat follows symbolic links, so a link to a folder yields the identity of the folder it points
  // to.
  if (::stat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return std::nullopt;
  return lock::FolderIdentity{static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino)};
}

}  // namespace

namespace {

// Compared for exact equality when a project is opened, so changing it makes existing projects
// fail with an unsupported schema error.
constexpr std::string_view kSchemaVersion = "1.0";
// Stored beside the geometry and compared byte for byte on opening. Changing it makes existing
// projects extract their geometry again from the stored deck.
constexpr std::string_view kGeometryRevision = "2";

// Fills 16 bytes from four 32-bit draws, then overwrites the six bits that the UUID format fixes.
std::string new_uuid_v4() {
  std::random_device rd;
  unsigned char b[16];
  for (std::size_t i = 0; i < 16; i += 4) {
    const std::uint32_t v = rd();
    for (std::size_t k = 0; k < 4; ++k) b[i + k] = static_cast<unsigned char>(v >> (8 * k));
  }
  // The high half of byte 6 holds the version: 0xAB becomes 0x4B.
  b[6] = static_cast<unsigned char>((b[6] & 0x0F) | 0x40);
  // The top two bits of byte 8 hold the variant, binary 10: 0xFF becomes 0xBF.
  b[8] = static_cast<unsigned char>((b[8] & 0x3F) | 0x80);
  const std::string hex = tvrl_base::hex_lower(b, 16);
  return hex.substr(0, 8) + "-" + hex.substr(8, 4) + "-" + hex.substr(12, 4) + "-" + hex.substr(16, 4) + "-" +
         hex.substr(20);
}

// Removes a folder this call made, unless disarmed.
struct FolderUndo {
  fs::path folder;
  // Cleared by create once the project is complete and locked; until then each early return
  // deletes the folder.
  bool armed = false;
  ~FolderUndo() {
    if (!armed) return;
    // The error_code form keeps a failed removal from throwing out of the destructor.
    std::error_code ec;
    fs::remove_all(folder, ec);
  }
};

// ".NAME.tmp-XXXXXX": a temporary file of the atomic writer (or of lock creation).
bool is_store_temp_name(std::string_view name) {
  constexpr std::string_view kMark = ".tmp-";
  // The shortest match has 13 characters: the dot, one character of name, the five of the mark and
  // six random ones. This also keeps the subtraction below from wrapping.
  if (name.size() < 1 + 1 + kMark.size() + 6 || name[0] != '.') return false;
  // Counted from the end, so a name that itself contains the mark is still split at the last one.
  // For ".a.json.tmp-a1B2c3", 18 characters long, the mark starts at 7.
  const std::size_t mark = name.size() - 6 - kMark.size();
  if (name.substr(mark, kMark.size()) != kMark) return false;
  for (char c : name.substr(name.size() - 6)) {
    const bool alnum = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    if (!alnum) return false;
  }
  return mark > 1;
}

// Removes the temporary files an interrupted save left in the project folder
// and its subfolders. Symbolic links are not followed; failures are ignored.
void remove_leftover_temps(const fs::path& root) {
  std::error_code ec;
  fs::recursive_directory_iterator it(root, fs::directory_options::skip_permission_denied, ec);
  for (; !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    const fs::path& p = it->path();
    // Errors on a single entry get their own codes. The loop tests ec, so sharing it would let one
    // bad entry end the walk.
    std::error_code kind_ec;
    // is_regular_file looks through a link at its target, so the separate link test is what leaves
    // symbolic links alone.
    if (!it->is_regular_file(kind_ec) || it->is_symlink(kind_ec)) continue;
    if (!is_store_temp_name(p.filename().native())) continue;
    std::error_code rm_ec;
    fs::remove(p, rm_ec);
  }
}

// ".soffice-<pid>-<nanoseconds>": the office converter's scratch folder.
bool is_scratch_name(std::string_view name) {
  constexpr std::string_view kPrefix = ".soffice-";
  if (name.substr(0, kPrefix.size()) != kPrefix) return false;
  name.remove_prefix(kPrefix.size());
  const std::size_t dash = name.find('-');
  // For "123-456" the dash is at 3. "-456" and "123-" fail here, as both numbers need at least one
  // digit.
  if (dash == 0 || dash == std::string_view::npos || dash + 1 == name.size()) return false;
  for (std::size_t i = 0; i < name.size(); ++i) {
    // Only the first dash is exempt, so "1-2-3" is refused at its second one.
    if (i != dash && (name[i] < '0' || name[i] > '9')) return false;
  }
  return true;
}

// Removes the scratch folders of conversions that never returned. Only called
// under the project's lock, when no conversion of this project can run.
// Symbolic links are not followed; failures are ignored.
void remove_dead_scratch(const fs::path& source) {
  std::error_code ec;
  // Collected first and deleted after the loop, so the folder is not changed while it is being
  // listed.
  std::vector<fs::path> found;
  for (fs::directory_iterator it(source, ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code kind_ec;
    if (!it->is_directory(kind_ec) || it->is_symlink(kind_ec)) continue;
    if (is_scratch_name(it->path().filename().native())) found.push_back(it->path());
  }
  for (const fs::path& p : found) {
    std::error_code rm_ec;
    fs::remove_all(p, rm_ec);
  }
}

// The revision is written last. If the geometry write fails, the revision file is not brought up
// to date, and the next opening extracts again.
Result<void, ProjectError> write_geometry(const layout::Layout& l, const tvrl_pptx::geometry::Deck& deck) {
  auto g = write_json(l.geometry_json(), tvrl_pptx::geometry::to_json(deck));
  if (!g) return g;
  return io::replace_file(l.geometry_rev(), kGeometryRevision);
}

// The stage-1 summary, or none when the file is not there.
Result<std::optional<tvrl_pptx::render::Stage1Summary>, ProjectError> read_stage1(const fs::path& path) {
  // A missing file is a success with an empty optional; a file that is there but cannot be read or
  // parsed is an error.
  if (!io::exists(path)) return std::optional<tvrl_pptx::render::Stage1Summary>{};
  auto text = tvrl_base::read_file(path);
  if (!text) return err(io::from_base(path, text.error()));
  auto summary = tvrl_pptx::render::read_summary(*text);
  if (!summary) return err(ProjectError::json(path, summary.error()));
  return std::optional<tvrl_pptx::render::Stage1Summary>(std::move(*summary));
}

}  // namespace

Result<void, ProjectError> write_json(const fs::path& path, const model::Json& value) {
  auto parent = io::make_parent(path);
  if (!parent) return parent;
  return io::replace_file(path, tvrl_base::json::pretty(value));
}

// Builds one JSON object ending in a newline. JSON escapes line breaks inside strings, so a detail
// with several lines still makes a single record.
std::string journal_line(model::Timestamp at, std::string_view event, state::ProjectState st,
                         std::string_view project_id, std::string_view detail) {
  model::Json j = model::Json::object();
  j["at"] = model::format_time(at);
  j["event"] = std::string(event);
  j["state"] = std::string(state::name(st));
  j["project_id"] = std::string(project_id);
  j["detail"] = std::string(detail);
  return tvrl_base::json::compact(j) + "\n";
}

Result<ProjectStore, ProjectError> ProjectStore::create(const fs::path& deck_path, const fs::path& parent,
                                                        const StoreEnv& env) {
  // The deck is extracted and checked for slides before anything is made on disk, so a bad deck
  // leaves no folder behind.
  auto deck = tvrl_pptx::geometry::extract_geometry(deck_path);
  if (!deck) return err(ProjectError::import(std::move(deck).error()));
  if (auto any = tvrl_pptx::geometry::require_slides(*deck); !any) {
    return err(ProjectError::import(std::move(any).error()));
  }

  const std::string stem = deck_path.stem().native();
  if (stem.empty() || !tvrl_base::is_valid_utf8(stem)) {
    return err(ProjectError::invalid(deck_path, "PPTX file stem is not UTF-8"));
  }
  const fs::path root = parent / (stem + ".tavpro");
  // Refusing an existing path is also what allows the undo below to delete the whole folder:
  // nothing in it can predate this call.
  if (io::exists(root)) return err(ProjectError::invalid(root, "project directory already exists"));

  const layout::Layout l(root);
  auto made = l.ensure();
  if (!made) return err(std::move(made).error());
  // The folder did not exist before: a failure from here on takes it away again.
  FolderUndo undo{root, true};

  auto bytes = tvrl_base::read_file(deck_path);
  if (!bytes) return err(io::from_base(deck_path, bytes.error()));
  // Hashed from the same bytes that are copied, so the recorded digest matches the stored deck
  // even if the source file changes later.
  const std::string sha = tvrl_base::sha256_hex(*bytes);
  auto copied = io::replace_file(l.original_pptx(), *bytes);
  if (!copied) return err(std::move(copied).error());
  auto geometry = write_geometry(l, *deck);
  if (!geometry) return err(std::move(geometry).error());

  const model::Timestamp now = env.now();
  // Guards the narrowing to 32 bits where slide_count is set.
  if (deck->slides.size() > std::numeric_limits<std::uint32_t>::max()) {
    return err(ProjectError::invalid(deck_path, "PPTX has too many slides"));
  }
  model::Settings settings = model::Settings::defaults();
  // A deck language that parse_lang does not recognise falls back to Zh.
  settings.lang = tvrl_binder::story::parse_lang(deck->lang).value_or(model::Lang::Zh);

  model::ProjectMeta meta;
  meta.schema_version = std::string(kSchemaVersion);
  meta.project_id = new_uuid_v4();
  meta.name = stem;
  meta.created_at = now;
  meta.updated_at = now;
  meta.app_version = std::string(model::kAppVersion);
  meta.state = state::ProjectState::Created;
  const std::string file_name = deck_path.filename().native();
  // The stem was checked above but the extension was not, so the full name needs its own UTF-8
  // test.
  meta.source.pptx_name = !file_name.empty() && tvrl_base::is_valid_utf8(file_name) ? file_name : "original.pptx";
  meta.source.pptx_sha256 = sha;
  meta.source.slide_count = static_cast<std::uint32_t>(deck->slides.size());
  auto hardware = env.probe();
  if (!hardware) return err(std::move(hardware).error());
  meta.hardware = std::move(*hardware);
  meta.settings = std::move(settings);

  auto script = draft::initial_story(*deck, meta.settings.lang, meta.settings.voice_style);
  if (!script) return err(std::move(script).error());

  ProjectStore store(root, std::move(meta), lock::FileLock(l.lock(), false), env);
  // No lock has been acquired yet, so the identity is recorded here for root_unchanged to compare
  // against.
  store.root_id_ = identity_of(root);
  auto story = store.write_story(store.meta_.settings.lang, *script);
  if (!story) return err(std::move(story).error());
  // The metadata was moved into the store above, so the store's copy is the one to write.
  auto written = write_json(l.project_json(), model::to_json(store.meta_));
  if (!written) return err(std::move(written).error());
  auto journal = store.append_journal("created", "project created from PPTX geometry");
  if (!journal) return err(std::move(journal).error());
  auto held = lock::acquire(root, env.lock_host);
  if (!held) return err(std::move(held).error());
  store.lock_ = std::move(*held);
  // Disarmed only once the lock is held: a failure to acquire it still removes the new folder.
  undo.armed = false;
  remove_leftover_temps(root);
  return store;
}

Result<ProjectStore, ProjectError> ProjectStore::create_with_template(const fs::path& deck, const fs::path& parent,
                                                                      std::string_view template_id,
                                                                      const StoreEnv& env) {
  auto store = create(deck, parent, env);
  if (!store) return store;
  // create has already written the metadata, so the template goes in with a second write, under
  // the lock the store now holds. No journal line is added for it.
  store->meta_.settings.template_default = std::string(template_id);
  auto written = store->write_meta();
  if (!written) return err(std::move(written).error());
  return store;
}

Result<ProjectStore, ProjectError> ProjectStore::open(const fs::path& path, const StoreEnv& env) {
  fs::path root = path;
  std::error_code ec;
  // The path may name a file inside the project, such as its metadata file; the folder around it
  // is then the root.
  if (fs::is_regular_file(path, ec)) root = path.parent_path();
  const layout::Layout l(root);
  const fs::path meta_path = l.project_json();
  if (!io::exists(meta_path)) return err(ProjectError::not_found(meta_path));
  auto text = tvrl_base::read_file(meta_path);
  if (!text) return err(io::from_base(meta_path, text.error()));
  auto meta = model::parse_project_meta(*text);
  if (!meta) return err(ProjectError::json(meta_path, meta.error()));
  // Checked before the lock and the cleanup, so a project with another schema is refused without
  // being changed.
  if (meta->schema_version != kSchemaVersion) {
    return err(ProjectError::unsupported_schema(meta->schema_version, std::string(kSchemaVersion)));
  }
  auto held = lock::acquire(root, env.lock_host);
  if (!held) return err(std::move(held).error());
  ProjectStore store(root, std::move(*meta), std::move(*held), env);
  // Both cleanups must follow the lock: without it, another process could still be using these
  // temporary files and scratch folders.
  remove_leftover_temps(root);
  remove_dead_scratch(l.source());
  // The lock is ours, so no import of this folder runs anywhere: one left in
  // "importing" died with its process. Cancelled, then back to "created",
  // where the import starts again.
  if (auto moved = store.cancel_import(); !moved) return err(std::move(moved).error());

  auto rev = tvrl_base::read_file(l.geometry_rev());
  // A missing or unreadable revision file counts as outdated, just like a different value.
  if (rev && *rev == kGeometryRevision) return store;
  // Without the stored deck there is nothing to extract from, so the existing geometry stays in
  // use.
  if (!io::exists(l.original_pptx())) return store;
  auto deck = tvrl_pptx::geometry::extract_geometry(l.original_pptx());
  if (!deck) return store;  // kept as it is; the next opening tries again
  auto written = write_geometry(l, *deck);
  if (!written) return err(std::move(written).error());
  return store;
}

ProjectStore ProjectStore::detached() const {
  ProjectStore copy(root_, meta_, lock::FileLock(lock_.path(), false), env_);
  // A created store has its own recorded identity, while an opened one knows it only through its
  // lock. Carrying it over lets the copy's write_meta check the folder without holding the lock.
  copy.root_id_ = root_id_ ? root_id_ : lock_.folder_identity();
  return copy;
}

Result<void, ProjectError> ProjectStore::cancel_import() {
  // Does nothing in other states, so open can call it for whatever project it finds.
  if (meta_.state != state::ProjectState::Importing) return {};
  // The transition table has no step from importing straight to created, but cancelled allows it.
  // Each step writes the metadata and adds a journal line.
  for (const auto target : {state::ProjectState::Cancelled, state::ProjectState::Created}) {
    auto moved = transition(target);
    if (!moved) return err(std::move(moved).error());
  }
  return {};
}

Result<tvrl_pptx::geometry::Deck, ProjectError> ProjectStore::deck() const {
  const layout::Layout l(root_);
  const fs::path path = l.geometry_json();
  auto text = tvrl_base::read_file(path);
  if (!text) return err(io::from_base(path, text.error()));
  // The deck model's records keep the last value of a repeated key.
  tvrl_base::json::ParseOptions options;
  options.last_key_wins = [](std::string_view) { return true; };
  auto doc = tvrl_base::json::parse(*text, options);
  if (!doc) return err(ProjectError::json(path, doc.error().message));
  // The geometry file has two accepted shapes: an object holds the whole deck, while an array
  // holds just the slides. For an array, the size, language and warnings have to come from
  // elsewhere.
  if (!doc->value.is_array()) {
    auto deck = tvrl_pptx::geometry::deck_from_json(doc->value);
    if (!deck) return err(ProjectError::json(path, deck.error().message));
    return std::move(*deck);
  }
  auto slides = tvrl_pptx::geometry::slides_from_json(doc->value);
  if (!slides) return err(ProjectError::json(path, slides.error().message));
  tvrl_pptx::geometry::Deck deck;
  deck.slides = std::move(*slides);
  auto summary = read_stage1(l.stage1_json());
  if (!summary) return err(std::move(summary).error());
  if (*summary) {
    const tvrl_pptx::render::Stage1Summary& stage1 = **summary;
    deck.slide_size_emu = {stage1.slide_size_emu[0], stage1.slide_size_emu[1]};
    deck.lang = stage1.lang;
    deck.warnings = stage1.geometry_warnings;
    return deck;
  }
  // No summary (a first import failed): the slide size comes from the deck itself.
  deck.slide_size_emu = {12192000, 6858000};
  // The 16:9 size set above stays when the stored deck is missing or cannot be extracted; neither
  // case is an error here.
  if (io::exists(l.original_pptx())) {
    if (auto fresh = tvrl_pptx::geometry::extract_geometry(l.original_pptx())) {
      deck.slide_size_emu = fresh->slide_size_emu;
    }
  }
  // The array carries no language, so the project's own setting stands in. The warnings stay empty
  // on this path.
  deck.lang = std::string(model::lang_code(meta_.settings.lang));
  return deck;
}

Result<std::array<std::uint32_t, 4>, ProjectError> ProjectStore::content_rect() const {
  auto summary = read_stage1(layout::Layout(root_).stage1_json());
  if (!summary) return err(std::move(summary).error());
  std::array<std::uint32_t, 4> rect{0, 0, 1920, 1080};
  // Without a summary the content fills the whole 1920 by 1080 canvas.
  if (!*summary) return rect;
  std::copy(std::begin((*summary)->content_rect), std::end((*summary)->content_rect), rect.begin());
  // The order is x, y, width, height. The sums are made in 64 bits: x = 4294967295 with width 1
  // would wrap to 0 in 32 bits and pass. x = 100 with width 1820 gives exactly 1920 and is
  // accepted.
  const bool inside = rect[2] >= 1 && rect[3] >= 1 && std::uint64_t{rect[0]} + rect[2] <= 1920 &&
                      std::uint64_t{rect[1]} + rect[3] <= 1080;
  if (!inside)
    return err(ProjectError::json(layout::Layout(root_).stage1_json(), "content_rect outside the canvas"));
  return rect;
}

Result<bool, ProjectError> ProjectStore::check_folder() const {
  // False means that the folder at this path is not the locked one, or that it now holds another
  // project. An error means its metadata could not be read or has no usable id.
  if (!lock_.is_folder(root_)) return false;
  const fs::path path = layout::Layout(root_).project_json();
  auto text = tvrl_base::read_file(path);
  if (!text) return err(io::from_base(path, text.error()));
  auto doc = tvrl_base::json::parse(*text);
  if (!doc) return err(ProjectError::json(path, std::move(doc).error().message));
  const model::Json& value = doc->value;
  const auto id = value.is_object() ? value.find("project_id") : value.end();
  if (!value.is_object() || id == value.end() || !id->is_string()) {
    return err(ProjectError::json(path, "no project_id"));
  }
  // The folder can be the same while its metadata file was replaced, so the id is compared as
  // well.
  return id->get_ref<const std::string&>() == meta_.project_id;
}

bool ProjectStore::root_unchanged() const {
  if (!root_id_) return lock_.is_folder(root_);
  // A vanished folder yields no identity, which never equals the recorded one, so it counts as
  // changed.
  return identity_of(root_) == root_id_;
}

bool ProjectStore::holds_folder() const {
  // Folds an error into false, for callers that need only a yes or no; check_folder keeps the
  // reason.
  auto held = check_folder();
  return held && *held;
}

Result<void, ProjectError> ProjectStore::write_meta() {
  meta_.updated_at = env_.now();
  // Into the folder this store holds, never one made again where it was.
  if (!root_unchanged()) return err(ProjectError::io_other(root_, "project folder is gone"));
  // Does not go through write_json, because that makes the parent folder first and could bring
  // back a project folder that was removed.
  return io::replace_file(layout::Layout(root_).project_json(),
                          tvrl_base::json::pretty(model::to_json(meta_)));
}

Result<state::ProjectState, ProjectError> ProjectStore::transition(state::ProjectState target) {
  // An illegal step returns before anything changes. From created (mask 0x602) to rendering (bit
  // 7), the shifted mask ends in 0 and the step is refused.
  auto allowed = state::transition(meta_.state, target);
  if (!allowed) return allowed;
  meta_.state = target;
  auto written = write_meta();
  if (!written) return err(std::move(written).error());
  // Journalled after the metadata is written, so a transition line appears only for a state that
  // was saved.
  auto journal = append_journal("transition", state::name(target));
  if (!journal) return err(std::move(journal).error());
  return target;
}

Result<void, ProjectError> ProjectStore::append_journal(std::string_view event, std::string_view detail) {
  const fs::path path = layout::Layout(root_).journal();
  // O_APPEND puts each write at the current end of the file, even when another descriptor has
  // added to it since. O_CREAT makes the journal on first use, but not its folder.
  const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
  if (fd < 0) return err(ProjectError::io(path, errno));
  // One write of the whole line, so a record is never interleaved or split.
  const std::string line = journal_line(env_.now(), event, meta_.state, meta_.project_id, detail);
  auto written = tvrl_base::write_all(fd, line);
  // Closed before the write result is examined, so the descriptor is released on both paths. A
  // write error is reported ahead of a close error.
  const int close_rc = ::close(fd);
  if (!written) return err(ProjectError::io(path, written.error().code));
  if (close_rc != 0) return err(ProjectError::io(path, errno));
  return {};
}

}  // namespace tvrl_project::store
