// The handle on one open project folder, and the store's JSON file writer.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tvrl_base/json.hpp"
#include "tvrl_base/result.hpp"
#include "tvrl_binder/bind.hpp"
#include "tvrl_binder/model_timeline.hpp"
#include "tvrl_pptx/geometry.hpp"
#include "tvrl_pptx/render.hpp"
#include "tvrl_project/error.hpp"
#include "tvrl_project/layout.hpp"
#include "tvrl_project/lock.hpp"
#include "tvrl_project/model.hpp"
#include "tvrl_project/state.hpp"

namespace tvrl_project::store {

using Lang = tvrl_binder::story::Lang;

// Writes the value as pretty JSON (no final line end), making missing parent
// folders first; the file is replaced through a temporary file and a rename.
tvrl_base::Result<void, error::ProjectError> write_json(const std::filesystem::path& path,
                                                        const model::Json& value);

// One journal line: {"at","event","state","project_id","detail"} compact, with the line feed.
std::string journal_line(model::Timestamp at, std::string_view event, state::ProjectState state,
                         std::string_view project_id, std::string_view detail);

// What the store asks of the machine; the system's by default, replaceable in tests.
struct StoreEnv {
  lock::LockHost lock_host = lock::LockHost::system();
  std::function<tvrl_base::Result<model::HardwareInfo, error::ProjectError>()> probe = model::HardwareInfo::probe;
  std::function<model::Timestamp()> now = model::now_utc;
};

// One slide's inputs for the audio staleness check.
struct AudioEntry {
  std::uint32_t slide = 0;
  std::string story_hash;
  std::string speech_hash;
};

// A slide's image without some of its elements, and those elements: their
// shape ids and rectangles [x, y, w, h] on the slide image in pixels, in the
// deck's z-order.
struct BaseImage {
  struct Part {
    std::uint32_t spid = 0;
    std::array<std::uint32_t, 4> rect{};
    bool operator==(const Part&) const = default;
  };
  std::uint32_t slide = 0;
  std::filesystem::path png;  // relative to the project folder
  std::vector<Part> parts;
  bool operator==(const BaseImage&) const = default;
};

// What making a base image needs; asked only when one has to be made.
using BaseConverter = std::function<tvrl_base::Result<tvrl_pptx::render::Stage1Options, error::ProjectError>()>;

class ProjectStore {
 public:
  // Makes "{stem}.tavpro" inside parent from the deck, with its first script; the lock is held.
  static tvrl_base::Result<ProjectStore, error::ProjectError> create(const std::filesystem::path& deck,
                                                                     const std::filesystem::path& parent,
                                                                     const StoreEnv& env = {});
  // As create, then records the template id as the default template.
  static tvrl_base::Result<ProjectStore, error::ProjectError> create_with_template(
      const std::filesystem::path& deck, const std::filesystem::path& parent, std::string_view template_id,
      const StoreEnv& env = {});
  // Opens a project folder, or the folder of a file inside it, under its lock.
  // Holding the lock, it clears what a run that died left: temporary files,
  // the office converter's ".soffice-" scratch folders in source/, and the
  // phase "importing", which moves to "cancelled" and then to "created", so
  // the import runs again. A failed move fails the open.
  static tvrl_base::Result<ProjectStore, error::ProjectError> open(const std::filesystem::path& path,
                                                                   const StoreEnv& env = {});

  ProjectStore(ProjectStore&&) noexcept = default;
  ProjectStore& operator=(ProjectStore&&) noexcept = default;

  // A snapshot for long work outside the project's lock: the same root and a
  // copy of meta and env as they are now, holding no lock (an unarmed
  // FileLock, so dropping it never removes the lock file). Later changes on
  // either side are not seen by the other; it is for reading paths and
  // settings and writing cache files, not for project.json.
  ProjectStore detached() const;

  const std::filesystem::path& root() const { return root_; }
  layout::Layout layout() const { return layout::Layout(root_); }
  const model::ProjectMeta& meta() const { return meta_; }
  model::ProjectMeta& meta() { return meta_; }
  lock::FileLock& lock() { return lock_; }
  // Whether root still holds this project: the very folder the lock was taken
  // in (device and inode) with a project.json naming this project id. False
  // when the folder is another one (or none) or project.json names another
  // project; a project.json that cannot be read, or is not JSON with a
  // project_id, is an error (Io or Json, naming the file), since another tool
  // may be rewriting it in place.
  tvrl_base::Result<bool, error::ProjectError> check_folder() const;
  // check_folder() answered true.
  bool holds_folder() const;
  // Whether root is still the very folder this store was opened in (device
  // and inode; for a detached copy, the folder its original held when the
  // copy was made). The store's writes below root ask it first, and never
  // make root or its parents.
  bool root_unchanged() const;

  // The deck model from geometry.json, in either stored form, always complete.
  tvrl_base::Result<tvrl_pptx::geometry::Deck, error::ProjectError> deck() const;
  // Stamps updated_at and rewrites project.json.
  tvrl_base::Result<void, error::ProjectError> write_meta();
  tvrl_base::Result<state::ProjectState, error::ProjectError> transition(state::ProjectState target);
  // An import that will not finish: "importing" moves to "cancelled" and then
  // to "created", where the import starts again. Nothing for another phase.
  tvrl_base::Result<void, error::ProjectError> cancel_import();
  tvrl_base::Result<void, error::ProjectError> append_journal(std::string_view event, std::string_view detail);

  // ---- per-language files ----
  tvrl_base::Result<std::map<Lang, std::string>, error::ProjectError> stories() const;
  tvrl_base::Result<std::optional<std::string>, error::ProjectError> read_story(Lang lang) const;
  tvrl_base::Result<void, error::ProjectError> write_story(Lang lang, std::string_view text) const;
  tvrl_base::Result<void, error::ProjectError> write_storyboard(Lang lang, std::string_view text) const;
  // The translation record of a language (layout().translation); absent when no file.
  tvrl_base::Result<std::optional<std::string>, error::ProjectError> read_translation(Lang lang) const;
  tvrl_base::Result<void, error::ProjectError> write_translation(Lang lang, std::string_view text) const;
  // Removes a language's script, storyboard and translation record, those
  // present; nothing for the primary language.
  tvrl_base::Result<void, error::ProjectError> remove_language_files(Lang lang) const;
  tvrl_base::Result<std::optional<std::string>, error::ProjectError> read_slide_audio(Lang lang,
                                                                                     std::uint32_t slide) const;
  tvrl_base::Result<void, error::ProjectError> write_slide_audio(Lang lang, std::uint32_t slide,
                                                                 std::string_view bytes) const;
  // Whether the slide's stored WAV is a regular file whose header agrees with
  // its size; a missing, unreadable, empty or truncated file is not.
  bool slide_audio_intact(Lang lang, std::uint32_t slide) const;
  // "cache/audio/<lang>/slide_NNN.wav"; the file need not exist.
  std::string slide_audio_url(Lang lang, std::uint32_t slide) const;
  tvrl_base::Result<std::optional<std::string>, error::ProjectError> read_slide_timeline(Lang lang,
                                                                                        std::uint32_t slide) const;
  tvrl_base::Result<void, error::ProjectError> write_slide_timeline(
      Lang lang, std::uint32_t slide, const tvrl_binder::model::Timeline& timeline) const;
  // The slides whose audio must be made again, in entry order: no timeline
  // made from the entry's hashes and the revision, or a WAV that is not intact.
  tvrl_base::Result<std::vector<std::uint32_t>, error::ProjectError> stale_audio(
      Lang lang, const std::vector<AudioEntry>& entries, std::uint32_t synthesis_revision) const;
  tvrl_base::Result<void, error::ProjectError> clear_slide_cache(Lang lang) const;
  tvrl_base::Result<void, error::ProjectError> clear_slide_voice_cache(Lang lang, std::uint32_t slide) const;

  // ---- settings and aliases (each rewrites project.json) ----
  tvrl_base::Result<void, error::ProjectError> set_voice_id(std::string voice_id);
  tvrl_base::Result<void, error::ProjectError> set_slide_voice(std::uint32_t slide, std::string voice_id);
  tvrl_base::Result<void, error::ProjectError> clear_slide_voices();
  tvrl_base::Result<void, error::ProjectError> set_subtitles(bool enabled);
  tvrl_base::Result<void, error::ProjectError> set_template_default(std::string template_id);
  tvrl_base::Result<void, error::ProjectError> set_aliases(model::Aliases aliases);

  // ---- derived views of the deck model ----
  // Every non-blank element text as stored, each followed by a line feed.
  tvrl_base::Result<std::string, error::ProjectError> deck_text() const;
  // Every slide (hidden ones included) with its elements, as the binder knows them.
  tvrl_base::Result<std::vector<tvrl_binder::bind::SlideGeometry>, error::ProjectError> binder_geometry() const;

  // ---- stage 1 ----
  // Stage 1 into source/, then converted_at is stamped and project.json
  // rewritten. stopped (empty: never) is passed to the stage as its stop
  // check; a stopped run fails with an Import error whose is_stopped() holds.
  tvrl_base::Result<tvrl_pptx::render::Stage1Summary, error::ProjectError> import_stage1(
      const std::filesystem::path& soffice, const std::optional<std::filesystem::path>& pdfium,
      const std::optional<std::filesystem::path>& fonts_dir, std::function<bool()> stopped = {});
  // The two halves of import_stage1, for running the stage on a detached copy
  // outside the lock: the stage alone (project.json untouched), then, on the
  // store that holds the lock, the stamp.
  tvrl_base::Result<tvrl_pptx::render::Stage1Summary, error::ProjectError> convert_source(
      const std::filesystem::path& soffice, const std::optional<std::filesystem::path>& pdfium,
      const std::optional<std::filesystem::path>& fonts_dir, std::function<bool()> stopped = {}) const;
  tvrl_base::Result<void, error::ProjectError> mark_converted();
  // Where stage 1 drew the slides on their 1920x1080 images (stage1.json's content_rect):
  // x, y, width, height in pixels; the whole canvas when there is no summary. Fails with
  // Io or Json when the summary cannot be read.
  tvrl_base::Result<std::array<std::uint32_t, 4>, error::ProjectError> content_rect() const;

  // For each request (a slide and the elements its actions reveal or hide),
  // the slide's image without them: the import's base image
  // (source/slides_base) when it leaves out all of them, else one made now
  // from a copy of the deck and kept as cache/slides_base/slide_NNN-<key>.png
  // for later exports. Elements without a box, or not on the slide, are
  // dropped from a request; a request left empty gets no image. All images
  // to make are made in one conversion; its failure is an Import error.
  tvrl_base::Result<std::vector<BaseImage>, error::ProjectError> base_images(
      const std::vector<tvrl_pptx::render::BaseSlide>& requests, const BaseConverter& converter) const;
  // For each request, the slide's image without exactly those elements (a
  // build step), relative to the project folder: cache/slides_base/slide_NNN-<key>.png
  // as base_images names one, made now when missing (all that are missing
  // through render_shape_sets) and kept for later exports. A request naming
  // no slide of the deck, or no element, gets an empty path. A failed
  // conversion is an Import error.
  tvrl_base::Result<std::vector<std::filesystem::path>, error::ProjectError> step_images(
      const std::vector<tvrl_pptx::render::BaseSlide>& requests, const BaseConverter& converter) const;
  // The page images "slide_N.png" of source/slides_png as PNG data URLs, in
  // path order; other names (not UTF-8, another pattern) are skipped with a
  // line on standard error. Fails with Io when the folder or an image cannot be read.
  tvrl_base::Result<std::vector<model::Thumbnail>, error::ProjectError> thumbnails() const;

 private:
  ProjectStore(std::filesystem::path root, model::ProjectMeta meta, lock::FileLock lock, StoreEnv env)
      : root_(std::move(root)), meta_(std::move(meta)), lock_(std::move(lock)), env_(std::move(env)) {}
  tvrl_base::Result<void, error::ProjectError> remove_slide_files(Lang lang, std::uint32_t slide) const;
  // Makes the folders between root and the folder of path (a path below
  // root), following no link there: Io "project folder is gone" once root
  // is no longer this store's folder.
  tvrl_base::Result<void, error::ProjectError> make_folders_for(const std::filesystem::path& path) const;
  // The file below root replaced with bytes, its folders made first.
  tvrl_base::Result<void, error::ProjectError> write_within(const std::filesystem::path& path,
                                                            std::string_view bytes) const;
  // Removes the file below root if present; one behind a linked folder is not this project's and stays.
  tvrl_base::Result<void, error::ProjectError> remove_within(const std::filesystem::path& path) const;

  std::filesystem::path root_;
  model::ProjectMeta meta_;
  lock::FileLock lock_;
  StoreEnv env_;
  std::optional<lock::FolderIdentity> root_id_;  // a detached copy's folder
};

}  // namespace tvrl_project::store
