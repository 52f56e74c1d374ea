/*
 * Builds the paths of a project's files below root_ and creates the fixed folders among them. The
 * path methods join names without looking at the disk, so a returned path need not exist; ensure()
 * does the disk work, and it makes no per-language folder.
 */
#include "tvrl_project/layout.hpp"

#include <cstdio>
#include <system_error>

namespace tvrl_project::layout {

namespace fs = std::filesystem;

namespace {

std::string code(Lang lang) { return std::string(tvrl_binder::wire_name(lang)); }

}  // namespace

std::string slide_stem(std::uint32_t slide) {
  // Pads to three digits but doesn't cut: 7 gives slide_007 and 1234 gives slide_1234.
  char buf[32];
  std::snprintf(buf, sizeof buf, "slide_%03u", static_cast<unsigned>(slide));
  return buf;
}

fs::path Layout::story(Lang lang, Lang primary) const {
  // The primary language has no code in its file name, so the result depends on both arguments.
  if (lang == primary) return root_ / "ir" / "story.md";
  return root_ / "ir" / ("story." + code(lang) + ".md");
}

fs::path Layout::storyboard(Lang lang) const { return root_ / "storyboard" / code(lang) / "storyboard.yaml"; }

fs::path Layout::translation(Lang lang) const { return root_ / "ir" / ("translation." + code(lang) + ".json"); }

fs::path Layout::slide_audio(Lang lang, std::uint32_t slide) const {
  return root_ / "cache" / "audio" / code(lang) / (slide_stem(slide) + ".wav");
}

fs::path Layout::slide_timeline(Lang lang, std::uint32_t slide) const {
  return root_ / "cache" / "timeline" / code(lang) / (slide_stem(slide) + ".json");
}

tvrl_base::Result<void, error::ProjectError> Layout::ensure() const {
  for (const char* rel : {"source", "source/slides_png", "ir", "thumbs", "cache"}) {
    const fs::path dir = root_ / rel;
    std::error_code ec;
    fs::create_directories(dir, ec);
    // A path that exists but is no folder must end as an error too.
    if (!ec && !fs::is_directory(dir, ec)) ec = std::make_error_code(std::errc::not_a_directory);
    if (ec) return tvrl_base::err(error::ProjectError::io(dir, ec));
  }
  return {};
}

}  // namespace tvrl_project::layout
