#include "tvrl_renderd/pieces.hpp"

#include <cmath>
#include <filesystem>
#include <map>
#include <optional>

#include "tvrl_base/fs.hpp"
#include "tvrl_base/hash.hpp"
#include "tvrl_renderd/browser_job.hpp"
#include "tvrl_renderd/page_assets.hpp"

namespace tvrl_renderd::pipeline {

namespace {

namespace fs = std::filesystem;
using tvrl_base::err;
using tvrl_base::json::Json;

constexpr std::uint32_t kIntroMs = 300;
constexpr std::uint32_t kOutroMs = 600;

// Math.round(ms * fps / 1000), as the page computes it.
std::uint64_t ms_to_frames(std::uint64_t ms, std::uint32_t fps) {
  return static_cast<std::uint64_t>(std::floor(static_cast<double>(ms) * fps / 1000.0 + 0.5));
}

// Digests of the files the job names, each file read once.
class FileDigests {
 public:
  explicit FileDigests(fs::path root) : root_(std::move(root)) {}

  // The file's SHA-256 when text names a regular file under the root; none
  // for any other text. Io when such a file cannot be read.
  Result<std::optional<std::string>, RenderError> of(const std::string& text) {
    if (text.empty()) return std::optional<std::string>{};
    auto path = model::resolve_asset(root_, text);
    if (!path) return std::optional<std::string>{};
    std::error_code ec;
    if (!fs::is_regular_file(*path, ec)) return std::optional<std::string>{};
    const auto known = cache_.find(path->native());
    if (known != cache_.end()) return std::optional<std::string>{known->second};
    auto bytes = tvrl_base::read_file(*path);
    if (!bytes) return err(RenderError::io(*path, bytes.error()));
    std::string digest = tvrl_base::sha256_hex(*bytes);
    cache_.emplace(path->native(), digest);
    return std::optional<std::string>{std::move(digest)};
  }

 private:
  fs::path root_;
  std::map<std::string, std::string> cache_;
};

// Every string of the value that names a file becomes "sha256:" + its digest.
Result<void, RenderError> replace_files(Json& value, FileDigests& files) {
  if (value.is_string()) {
    auto digest = files.of(value.get<std::string>());
    if (!digest) return err(std::move(digest).error());
    if (*digest) value = "sha256:" + **digest;
    return {};
  }
  if (value.is_array() || value.is_object()) {
    for (Json& item : value) {
      if (auto r = replace_files(item, files); !r) return r;
    }
  }
  return {};
}

// The slide's part of the job, its files by content: what it looks like
// wherever it stands in the video.
Result<std::string, RenderError> slide_content(const model::RenderSlide& slide, FileDigests& files) {
  Json part = model::to_json(slide);
  // The number only names the slide; its audio goes to the soundtrack, not the page.
  part.erase("slide");
  part.erase("audio");
  if (auto r = replace_files(part, files); !r) return err(std::move(r).error());
  return tvrl_base::sha256_hex(tvrl_base::json::compact_sorted(part));
}

bool has_transition(const Json& timeline) {
  if (!timeline.is_object()) return false;
  const auto it = timeline.find("transition");
  return it != timeline.end() && !it->is_null();
}

}  // namespace

std::string piece_file_name(std::string_view identity) { return "piece_" + std::string(identity) + ".mp4"; }

bool piece_file_name_valid(std::string_view name) {
  constexpr std::string_view head = "piece_";
  constexpr std::string_view tail = ".mp4";
  if (name.size() != head.size() + 64 + tail.size()) return false;
  if (name.substr(0, head.size()) != head || name.substr(name.size() - tail.size()) != tail) return false;
  for (char c : name.substr(head.size(), 64)) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

Result<std::vector<PiecePlan>, RenderError> plan_pieces(const model::RenderJob& job,
                                                        const std::vector<std::uint32_t>& frames,
                                                        std::string_view encoder_identity) {
  auto browser = model::browser_job(job, "fingerprint");
  if (!browser) return err(std::move(browser).error());
  if (frames.size() != job.slides.size()) {
    return err(RenderError::invalid(job.root, "one frame count per slide expected"));
  }

  // What every piece of this job shares.
  tvrl_base::Sha256 shared;
  shared.update("piece 1\n");
  shared.update(page_assets::page_template());
  shared.update(page_assets::runtime_script());
  Json settings = model::to_json(job);
  settings.erase("slides");
  settings.erase("root");
  shared.update(tvrl_base::json::compact_sorted(settings));
  shared.update(model::to_compact(browser->tokens));
  shared.update(encoder_identity);
  const std::string common = shared.finish_hex();

  FileDigests files(job.root);
  std::vector<std::string> contents;
  for (const model::RenderSlide& slide : job.slides) {
    auto content = slide_content(slide, files);
    if (!content) return err(std::move(content).error());
    contents.push_back(std::move(*content));
  }

  std::uint64_t total = 0;
  for (std::uint32_t n : frames) total += n;
  const std::uint64_t intro = std::max<std::uint64_t>(1, ms_to_frames(kIntroMs, job.fps));
  const std::uint64_t outro = std::max<std::uint64_t>(1, ms_to_frames(kOutroMs, job.fps));

  std::vector<PiecePlan> out;
  std::uint64_t first = 0;
  for (std::size_t i = 0; i < job.slides.size(); ++i) {
    const std::uint64_t end = first + frames[i];
    tvrl_base::Sha256 id;
    id.update(common + "\n" + contents[i] + "\n");
    // A transition into this slide shows the one before; one into the next
    // slide shows that one.
    if (i > 0 && has_transition(browser->slides[i].timeline)) id.update("from " + contents[i - 1] + "\n");
    if (i + 1 < job.slides.size() && has_transition(browser->slides[i + 1].timeline)) {
      id.update("into " + contents[i + 1] + "\n");
    }
    id.update("frames " + std::to_string(frames[i]) + " head " + std::to_string(std::min(first, intro)) +
              " tail " + std::to_string(std::min(total - end, outro)) + "\n");
    out.push_back(PiecePlan{job.slides[i].slide,
                            static_cast<std::uint32_t>(std::min<std::uint64_t>(first, UINT32_MAX)), frames[i],
                            id.finish_hex()});
    first = end;
  }
  return out;
}

}  // namespace tvrl_renderd::pipeline
