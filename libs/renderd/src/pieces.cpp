#include "tvrl_renderd/pieces.hpp"

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <map>
#include <optional>

#include "tvrl_base/fs.hpp"
#include "tvrl_base/hash.hpp"
#include "tvrl_renderd/page_assets.hpp"

namespace tvrl_renderd::pipeline {

namespace {

namespace fs = std::filesystem;
using tvrl_base::err;
using tvrl_base::json::Json;

constexpr std::uint32_t kIntroMs = 300;
constexpr std::uint32_t kOutroMs = 600;
// The longest piece: a longer run is cut, so encoders work side by side and
// little is left to encode after the last frame.
constexpr std::uint64_t kPieceSeconds = 10;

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

// The slide's part of the job as the page sees it, its files by content and
// its timeline as read: what it looks like wherever it stands in the video.
// Of its own transition only after_ms is kept, which times the slide's
// entrance; the rest shows in the transition's frames alone.
Result<std::string, RenderError> slide_content(const model::RenderSlide& slide, const Json& timeline,
                                               FileDigests& files) {
  Json part = model::to_json(slide);
  // The number only names the slide; its audio goes to the soundtrack, not the page.
  part.erase("slide");
  part.erase("audio");
  part.erase("timeline");
  if (auto r = replace_files(part, files); !r) return err(std::move(r).error());
  Json read = timeline;
  if (read.is_object()) {
    const auto it = read.find("transition");
    if (it != read.end() && it->is_object()) {
      const auto after = it->find("after_ms");
      Json entrance = Json::object();
      if (after != it->end()) entrance["after_ms"] = *after;
      *it = std::move(entrance);
    }
  }
  part["timeline"] = std::move(read);
  return tvrl_base::sha256_hex(tvrl_base::json::compact_sorted(part));
}

// The transition into a slide, when its timeline has one.
const Json* transition_of(const Json& timeline) {
  if (!timeline.is_object()) return nullptr;
  const auto it = timeline.find("transition");
  if (it == timeline.end() || it->is_null()) return nullptr;
  return &*it;
}

// A transition's before_ms or after_ms in frames; 0 when it is not a count.
std::uint64_t window_frames(const Json& transition, const char* key, std::uint32_t fps) {
  if (!transition.is_object()) return 0;
  const auto it = transition.find(key);
  if (it == transition.end() || !it->is_number_unsigned()) return 0;
  return ms_to_frames(it->get<std::uint64_t>(), fps);
}

// What a frame shows: slide `index` alone, or the transition into it.
struct FrameShows {
  bool transition = false;
  std::size_t index = 0;
  bool operator==(const FrameShows&) const = default;
};

}  // namespace

std::string piece_file_name(std::string_view identity) { return "piece_" + std::string(identity) + ".mp4"; }

bool piece_file_name_valid(std::string_view name) {
  constexpr std::string_view head = "piece_";
  constexpr std::string_view tail = ".mp4";
  if (name.size() != head.size() + 64 + tail.size()) return false;
  if (name.substr(0, head.size()) != head || name.substr(name.size() - tail.size()) != tail) return false;
  return tvrl_base::is_sha256_hex(name.substr(head.size(), 64));
}

Result<std::vector<PiecePlan>, RenderError> plan_pieces(const model::RenderJob& job,
                                                        const model::BrowserJob& browser,
                                                        const std::vector<std::uint32_t>& frames,
                                                        std::string_view encoder_identity) {
  if (frames.size() != job.slides.size() || browser.slides.size() != job.slides.size()) {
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
  shared.update(model::to_compact(browser.tokens));
  shared.update(encoder_identity);
  const std::string common = shared.finish_hex();

  FileDigests files(job.root);
  std::vector<std::string> contents;
  for (std::size_t i = 0; i < job.slides.size(); ++i) {
    auto content = slide_content(job.slides[i], browser.slides[i].timeline, files);
    if (!content) return err(std::move(content).error());
    contents.push_back(std::move(*content));
  }

  const std::size_t n = job.slides.size();
  std::vector<std::uint64_t> starts;
  std::uint64_t total = 0;
  for (std::uint32_t count : frames) {
    starts.push_back(total);
    total += count;
  }
  const std::uint64_t intro = std::max<std::uint64_t>(1, ms_to_frames(kIntroMs, job.fps));
  const std::uint64_t outro = std::max<std::uint64_t>(1, ms_to_frames(kOutroMs, job.fps));

  // The page's transition windows: into slide i over [starts[i] - before, starts[i] + after).
  struct Window {
    const Json* transition = nullptr;
    std::uint64_t first = 0;
    std::uint64_t end = 0;
  };
  std::vector<Window> windows(n);
  for (std::size_t i = 1; i < n; ++i) {
    const Json* t = transition_of(browser.slides[i].timeline);
    if (t == nullptr) continue;
    const std::uint64_t before = std::min(window_frames(*t, "before_ms", job.fps), starts[i]);
    windows[i] = Window{t, starts[i] - before, starts[i] + window_frames(*t, "after_ms", job.fps)};
  }
  // As the page decides: a frame of slide `owner` shows the transition into
  // it, else the one into the next slide, else the slide alone.
  const auto shows = [&](std::size_t owner, std::uint64_t g) {
    for (std::size_t into : {owner, owner + 1}) {
      if (into == 0 || into >= n || windows[into].transition == nullptr) continue;
      if (windows[into].first <= g && g < windows[into].end) return FrameShows{true, into};
    }
    return FrameShows{false, owner};
  };

  // The slide starts inside [first, first + count), from first.
  const auto key_frames = [&](std::uint64_t first, std::uint64_t count) {
    std::vector<std::uint32_t> keys;
    for (auto it = std::upper_bound(starts.begin(), starts.end(), first);
         it != starts.end() && *it < first + count; ++it) {
      keys.push_back(static_cast<std::uint32_t>(*it - first));
    }
    return keys;
  };

  const auto identity = [&](const FrameShows& what, std::uint64_t first, std::uint64_t count,
                            const std::vector<std::uint32_t>& keys) {
    tvrl_base::Sha256 id;
    id.update(common + "\n");
    const std::size_t i = what.index;
    if (what.transition) {
      // Both slides' parts at this join and the transition itself.
      id.update("transition from " + contents[i - 1] + " into " + contents[i] + " " +
                tvrl_base::json::compact_sorted(*windows[i].transition) + " at " +
                std::to_string(first - starts[i - 1]) + "\n");
    } else {
      id.update("slide " + contents[i] + " at " + std::to_string(first - starts[i]) + "\n");
    }
    id.update("frames " + std::to_string(count) + " head " + std::to_string(std::min(first, intro)) +
              " tail " + std::to_string(std::min(total - first - count, outro)) + "\n");
    std::string listed = "keys";
    for (std::uint32_t k : keys) listed += " " + std::to_string(k);
    id.update(listed + "\n");
    return id.finish_hex();
  };

  // Each run of frames that show the same is a piece.
  std::vector<PiecePlan> out;
  std::optional<FrameShows> run;
  std::uint64_t run_first = 0;
  const std::uint64_t longest = std::max<std::uint64_t>(1, kPieceSeconds * job.fps);
  const auto close = [&](std::uint64_t end) {
    if (!run) return;
    for (std::uint64_t first = run_first; first < end; first += longest) {
      const std::uint64_t count = std::min(longest, end - first);
      std::vector<std::uint32_t> keys = key_frames(first, count);
      std::string id = identity(*run, first, count, keys);
      out.push_back(PiecePlan{job.slides[run->index].slide,
                              static_cast<std::uint32_t>(std::min<std::uint64_t>(first, UINT32_MAX)),
                              static_cast<std::uint32_t>(count), std::move(id), run->transition,
                              std::move(keys)});
    }
  };
  std::size_t owner = 0;
  for (std::uint64_t g = 0; g < total; ++g) {
    while (g >= starts[owner] + frames[owner]) ++owner;
    const FrameShows what = shows(owner, g);
    if (run && *run == what) continue;
    close(g);
    run = what;
    run_first = g;
  }
  close(total);
  return out;
}

}  // namespace tvrl_renderd::pipeline
