/*
 * Reads, writes and removes a project's stories, storyboards, translations, slide audio and
 * timelines, and saves changes to its settings. Paths come from layout(); writes pass through
 * write_within, which checks the project folder and makes missing folders before it replaces the
 * file, and removals pass through remove_within. Readers tell an absent file (an empty optional)
 * from a failed read (an error). Audio and timeline of a slide belong together: stale_audio
 * accepts a slide only when both hold up. The setters change meta_ in memory and then save it with
 * write_meta.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <limits>

#include "bound_elements.hpp"
#include "store_io.hpp"
#include "tvrl_base/unicode.hpp"
#include "tvrl_base/utf8.hpp"
#include "tvrl_base/wav_header.hpp"
#include "tvrl_project/store.hpp"

namespace tvrl_project::store {

namespace fs = std::filesystem;
using error::ProjectError;
using tvrl_base::err;
using tvrl_base::Result;

namespace io {

bool exists(const fs::path& path) {
  // stat fails on a link whose target is gone and in a folder that may not be searched, so both
  // count as not there.
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

Result<void, ProjectError> make_parent(const fs::path& path) {
  const fs::path parent = path.parent_path();
  // A bare file name has no parent part, and there is nothing to make.
  if (parent.empty()) return {};
  std::error_code ec;
  fs::create_directories(parent, ec);
  if (ec) return err(ProjectError::io(parent, ec));
  return {};
}

Result<void, ProjectError> replace_file(const fs::path& path, std::string_view bytes) {
  auto w = tvrl_base::write_file_atomic(path, bytes);
  if (!w) return err(from_base(path, w.error()));
  return {};
}

ProjectError from_base(const fs::path& path, const tvrl_base::IoError& e) {
  // Code 0 marks a failure that brought no errno, so its message is all there is to pass on.
  if (e.code != 0) return ProjectError::io(path, e.code);
  return ProjectError::io_other(path, e.message);
}

}  // namespace io

namespace {

// The languages stories() looks for; one that is not listed here would be left out of its result.
constexpr Lang kLangs[] = {Lang::Zh, Lang::Ja, Lang::En};

// Absent when its metadata cannot be read; any later failure is an error.
Result<std::optional<std::string>, ProjectError> read_text_if_present(const fs::path& path) {
  if (!io::exists(path)) return std::optional<std::string>{};
  auto text = tvrl_base::read_file(path);
  if (!text) return err(io::from_base(path, text.error()));
  // Bad bytes are an error and are not replaced, so a caller that saves the text again cannot lose
  // what stood there.
  if (!tvrl_base::is_valid_utf8(*text)) return err(ProjectError::io_other(path, "stream did not contain valid UTF-8"));
  return std::optional<std::string>(std::move(*text));
}

// Absent only when the file does not exist.
Result<std::optional<std::string>, ProjectError> read_bytes_unless_missing(const fs::path& path) {
  // Reads without a test beforehand, so a file that vanishes in between still counts as absent,
  // while one that may not be read is an error, unlike in read_text_if_present.
  auto bytes = tvrl_base::read_file(path);
  if (!bytes) {
    // A file where one of its folders belongs: the file is not there either.
    if (bytes.error().code == ENOENT || bytes.error().code == ENOTDIR) return std::optional<std::string>{};
    return err(io::from_base(path, bytes.error()));
  }
  return std::optional<std::string>(std::move(*bytes));
}

}  // namespace

// Expects a path below root_. The check of the project folder comes first, so that a folder that
// has gone is reported and not made anew.
Result<void, ProjectError> ProjectStore::make_folders_for(const fs::path& path) const {
  if (!root_unchanged()) return err(ProjectError::io_other(root_, "project folder is gone"));
  // Works on the text of the paths alone, without looking at the disk. With the root /p, the file
  // /p/cache/a/b.wav gives "cache/a" and /p/x gives ".", which needs no folder; empty means that
  // no relative path can be formed.
  const fs::path rel = path.parent_path().lexically_relative(root_);
  if (rel.empty()) return err(ProjectError::io(path, EINVAL));
  if (rel == ".") return {};
  auto made = tvrl_base::make_folders_within(root_, rel);
  if (!made) return err(io::from_base(path.parent_path(), made.error()));
  return {};
}

Result<void, ProjectError> ProjectStore::write_within(const fs::path& path, std::string_view bytes) const {
  // The folders come first because the replacement writes its temporary file next to the target.
  auto parent = make_folders_for(path);
  if (!parent) return parent;
  return io::replace_file(path, bytes);
}

// A file that is already gone is a success. If the folders on the way do not pass
// plain_folders_within, nothing is removed and the call still succeeds.
Result<void, ProjectError> ProjectStore::remove_within(const fs::path& path) const {
  const fs::path rel = path.parent_path().lexically_relative(root_);
  if (rel != "." && !tvrl_base::plain_folders_within(root_, rel)) return {};
  if (!io::exists(path)) return {};
  // ENOENT is accepted because the file may disappear between the test above and this call.
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) return err(ProjectError::io(path, errno));
  return {};
}

// A language without a story file has no entry, while an empty file gives an entry with empty
// text. The first failed read ends the call and drops what was read so far.
Result<std::map<Lang, std::string>, ProjectError> ProjectStore::stories() const {
  std::map<Lang, std::string> out;
  for (Lang lang : kLangs) {
    auto text = read_story(lang);
    if (!text) return err(std::move(text).error());
    if (*text) out.emplace(lang, std::move(**text));
  }
  return out;
}

Result<std::optional<std::string>, ProjectError> ProjectStore::read_story(Lang lang) const {
  // The path depends on the project's own language as well as on the one asked for.
  return read_text_if_present(layout().story(lang, meta_.settings.lang));
}

Result<void, ProjectError> ProjectStore::write_story(Lang lang, std::string_view text) const {
  return write_within(layout().story(lang, meta_.settings.lang), text);
}

Result<void, ProjectError> ProjectStore::write_storyboard(Lang lang, std::string_view text) const {
  return write_within(layout().storyboard(lang), text);
}

Result<std::optional<std::string>, ProjectError> ProjectStore::read_translation(Lang lang) const {
  return read_text_if_present(layout().translation(lang));
}

Result<void, ProjectError> ProjectStore::write_translation(Lang lang, std::string_view text) const {
  return write_within(layout().translation(lang), text);
}

Result<void, ProjectError> ProjectStore::remove_language_files(Lang lang) const {
  // The project's own language keeps its files; asking to remove it does nothing and is no error.
  if (lang == meta_.settings.lang) return {};
  for (const fs::path& path :
       {layout().story(lang, meta_.settings.lang), layout().storyboard(lang), layout().translation(lang)}) {
    if (auto removed = remove_within(path); !removed) return removed;
  }
  return {};
}

Result<std::optional<std::string>, ProjectError> ProjectStore::read_slide_audio(Lang lang, std::uint32_t slide) const {
  return read_bytes_unless_missing(layout().slide_audio(lang, slide));
}

Result<void, ProjectError> ProjectStore::write_slide_audio(Lang lang, std::uint32_t slide,
                                                           std::string_view bytes) const {
  return write_within(layout().slide_audio(lang, slide), bytes);
}

// Judges the file by its header and its size, so audio that was cut short is noticed without
// reading the samples.
bool ProjectStore::slide_audio_intact(Lang lang, std::uint32_t slide) const {
  const fs::path path = layout().slide_audio(lang, slide);
  // Non-blocking, so a FIFO in its place answers at once (as not intact).
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return false;
  struct stat st {};
  std::string head(tvrl_base::wav::kHeaderBytes, '\0');
  std::size_t got = 0;
  // Asks the open descriptor and not the path, so type and size belong to the same file as the
  // bytes read below, even if the path is replaced meanwhile.
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
    while (got < head.size()) {
      // One read may deliver fewer bytes than asked for, so the loop goes on where the last one
      // ended; an interrupted read is repeated, and end of file or another error leaves got short.
      const ssize_t n = ::read(fd, head.data() + got, head.size() - got);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      got += static_cast<std::size_t>(n);
    }
  }
  ::close(fd);
  // Also catches anything that is not a regular file, for which got is still 0.
  if (got < head.size()) return false;
  return tvrl_base::wav::header_fits(head, static_cast<std::uint64_t>(st.st_size));
}

std::string ProjectStore::slide_audio_url(Lang lang, std::uint32_t slide) const {
  // Only the file name is taken from layout(); the folders are spelled out below, so a change to
  // the audio folder has to be made in both places.
  std::string name = layout().slide_audio(lang, slide).filename().native();
  if (!tvrl_base::is_valid_utf8(name)) name = "slide.wav";
  return "cache/audio/" + std::string(model::lang_code(lang)) + "/" + name;
}

Result<std::optional<std::string>, ProjectError> ProjectStore::read_slide_timeline(Lang lang,
                                                                                  std::uint32_t slide) const {
  const fs::path path = layout().slide_timeline(lang, slide);
  // Read as bytes first, so that only a missing file counts as absent; the UTF-8 test follows
  // separately.
  auto text = read_bytes_unless_missing(path);
  if (!text) return text;
  if (*text && !tvrl_base::is_valid_utf8(**text)) {
    return err(ProjectError::io_other(path, "stream did not contain valid UTF-8"));
  }
  return text;
}

Result<void, ProjectError> ProjectStore::write_slide_timeline(Lang lang, std::uint32_t slide,
                                                              const tvrl_binder::model::Timeline& timeline) const {
  return write_within(layout().slide_timeline(lang, slide), timeline.to_json_pretty());
}

// Lists, in the order of entries, the slides whose audio cannot be used again. Unsuitable content
// of a timeline only makes its slide stale; a timeline that cannot be read or is not UTF-8 fails
// the whole call.
Result<std::vector<std::uint32_t>, ProjectError> ProjectStore::stale_audio(Lang lang,
                                                                           const std::vector<AudioEntry>& entries,
                                                                           std::uint32_t revision) const {
  std::vector<std::uint32_t> stale;
  for (const auto& entry : entries) {
    auto text = read_slide_timeline(lang, entry.slide);
    if (!text) return err(std::move(text).error());
    const auto fresh = [&]() {
      if (!*text) return false;
      // Strict reading (a NUL and more bytes after the value is no timeline);
      // a repeated key keeps its last value.
      tvrl_base::json::ParseOptions options;
      options.last_key_wins = [](std::string_view) { return true; };
      auto doc = tvrl_base::json::parse(**text, options);
      if (!doc) return false;
      const model::Json value = std::move(doc->value);
      if (!value.is_object()) return false;
      const auto inputs = value.find("inputs");
      if (inputs == value.end() || !inputs->is_object()) return false;
      const auto speech = inputs->find("speech_hash");
      // A speech_hash that is a string decides alone: if it differs, the slide is stale even when
      // story_hash matches. The story_hash counts only when speech_hash is missing or is not a
      // string.
      if (speech != inputs->end() && speech->is_string()) {
        if (speech->get<std::string>() != entry.speech_hash) return false;
      } else {
        const auto story = inputs->find("story_hash");
        if (story == inputs->end() || !story->is_string() || story->get<std::string>() != entry.story_hash) {
          return false;
        }
      }
      const auto rev = inputs->find("synthesis_revision");
      // Compared in 64 bits, so 4294967297 is not cut down to revision 1; a negative number, a
      // fraction or a string is no match either.
      if (rev == inputs->end() || !rev->is_number_unsigned() || rev->get<std::uint64_t>() != revision) return false;
      // Comes last because it opens another file, which is needless once the timeline has ruled
      // the slide out.
      return slide_audio_intact(lang, entry.slide);
    };
    if (!fresh()) stale.push_back(entry.slide);
  }
  return stale;
}

Result<void, ProjectError> ProjectStore::remove_slide_files(Lang lang, std::uint32_t slide) const {
  // If the second removal fails, the timeline is left without audio, and stale_audio still reports
  // the slide because the audio test fails.
  auto audio = remove_within(layout().slide_audio(lang, slide));
  if (!audio) return audio;
  return remove_within(layout().slide_timeline(lang, slide));
}

Result<void, ProjectError> ProjectStore::clear_slide_cache(Lang lang) const {
  auto deck = this->deck();
  if (!deck) return err(std::move(deck).error());
  // Files are cleared by position from 1 to the number of slides, and the slide field of the
  // deck's entries plays no part: three slides clear 1, 2 and 3.
  for (std::size_t pos = 1; pos <= deck->slides.size(); ++pos) {
    // Must stand before the cast, which would turn 4294967296 into 0.
    if (pos > std::numeric_limits<std::uint32_t>::max()) {
      return err(ProjectError::invalid(layout().project_json(), "slide index overflow"));
    }
    auto removed = remove_slide_files(lang, static_cast<std::uint32_t>(pos));
    if (!removed) return removed;
  }
  return {};
}

Result<void, ProjectError> ProjectStore::clear_slide_voice_cache(Lang lang, std::uint32_t slide) const {
  return remove_slide_files(lang, slide);
}

Result<void, ProjectError> ProjectStore::set_voice_id(std::string voice_id) {
  // Changed in memory before saving, and not put back here when write_meta fails; the setters
  // below work the same way.
  meta_.settings.voice_id = std::move(voice_id);
  return write_meta();
}

Result<void, ProjectError> ProjectStore::set_slide_voice(std::uint32_t slide, std::string voice_id) {
  const std::string key = std::to_string(slide);
  // An empty id means no voice of its own: the entry is erased, not stored as empty text. Keys are
  // the slide number in decimal, "7" for slide 7.
  if (voice_id.empty()) {
    meta_.settings.slide_voices.erase(key);
  } else {
    meta_.settings.slide_voices[key] = std::move(voice_id);
  }
  return write_meta();
}

Result<void, ProjectError> ProjectStore::clear_slide_voices() {
  meta_.settings.slide_voices.clear();
  return write_meta();
}

Result<void, ProjectError> ProjectStore::set_subtitles(bool enabled) {
  meta_.settings.subtitles.enabled = enabled;
  return write_meta();
}

Result<void, ProjectError> ProjectStore::set_template_default(std::string template_id) {
  meta_.settings.template_default = std::move(template_id);
  return write_meta();
}

Result<void, ProjectError> ProjectStore::set_aliases(model::Aliases aliases) {
  meta_.aliases = std::move(aliases);
  return write_meta();
}

// Joins the texts of all elements, hidden slides included, each ended by a line break. Blank ones
// are skipped, but the others keep their outer spaces: "Alpha ", "  " and "Beta" give "Alpha
// \nBeta\n".
Result<std::string, ProjectError> ProjectStore::deck_text() const {
  auto deck = this->deck();
  if (!deck) return err(std::move(deck).error());
  std::string out;
  for (const auto& slide : deck->slides) {
    for (const auto& el : slide.elements) {
      if (tvrl_base::trim_utf8(el.text).empty()) continue;
      out += el.text;
      out += '\n';
    }
  }
  return out;
}

// Gives the binder one entry per slide in deck order, hidden slides included;
// detail::bound_elements decides which elements go along.
Result<std::vector<tvrl_binder::bind::SlideGeometry>, ProjectError> ProjectStore::binder_geometry() const {
  auto deck = this->deck();
  if (!deck) return err(std::move(deck).error());
  std::vector<tvrl_binder::bind::SlideGeometry> out;
  out.reserve(deck->slides.size());
  for (const auto& slide : deck->slides) {
    tvrl_binder::bind::SlideGeometry g;
    g.slide = slide.slide;
    g.elements = detail::bound_elements(slide);
    out.push_back(std::move(g));
  }
  return out;
}

}  // namespace tvrl_project::store
