// The files of a page folder served as the shell's embedded assets, each a
// gzip member as the build embeds them.
#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "shell/shell_assets.hpp"

namespace tavrel::testing {

struct PageAssets {
  // Every file directly in `dir`, by its name.
  explicit PageAssets(const std::filesystem::path& dir);
  // The assets point into `members`: not copied.
  PageAssets(const PageAssets&) = delete;
  PageAssets& operator=(const PageAssets&) = delete;

  std::vector<std::string> members;  // the compressed bytes the assets point into
  std::unique_ptr<shell::EmbeddedAssets> assets;
};

}  // namespace tavrel::testing
