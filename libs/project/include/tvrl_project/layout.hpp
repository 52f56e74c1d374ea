// Every path inside a project folder. A plain value: only `ensure` touches the disk.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>

#include "tvrl_base/result.hpp"
#include "tvrl_binder/story.hpp"
#include "tvrl_project/error.hpp"

namespace tvrl_project::layout {

using Lang = tvrl_binder::story::Lang;

// "slide_007", "slide_1000": the slide number with at least three digits.
std::string slide_stem(std::uint32_t slide);

class Layout {
 public:
  explicit Layout(std::filesystem::path root) : root_(std::move(root)) {}

  const std::filesystem::path& root() const { return root_; }
  std::filesystem::path project_json() const { return root_ / "project.json"; }
  std::filesystem::path lock() const { return root_ / "lock"; }
  std::filesystem::path journal() const { return root_ / "journal.jsonl"; }
  std::filesystem::path source() const { return root_ / "source"; }
  std::filesystem::path stage1_json() const { return source() / "stage1.json"; }
  std::filesystem::path slides_png() const { return source() / "slides_png"; }
  // The slides drawn without the elements their builds show or hide.
  std::filesystem::path slides_base() const { return source() / "slides_base"; }

  std::filesystem::path original_pptx() const { return source() / "original.pptx"; }
  std::filesystem::path geometry_json() const { return source() / "geometry.json"; }
  std::filesystem::path geometry_rev() const { return source() / "geometry.rev"; }
  // "ir/story.md" for the primary language, else "ir/story.<lang>.md".
  std::filesystem::path story(Lang lang, Lang primary) const;
  std::filesystem::path storyboard(Lang lang) const;
  // "ir/translation.<lang>.json": which sections of a language are translated, and from what.
  std::filesystem::path translation(Lang lang) const;
  std::filesystem::path slide_audio(Lang lang, std::uint32_t slide) const;
  std::filesystem::path slide_timeline(Lang lang, std::uint32_t slide) const;

  // Creates "source", "source/slides_png", "ir", "thumbs" and "cache", stopping
  // at the first failure.
  tvrl_base::Result<void, error::ProjectError> ensure() const;

 private:
  std::filesystem::path root_;
};

}  // namespace tvrl_project::layout
