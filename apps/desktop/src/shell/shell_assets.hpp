// The web assets embedded in the executable: a table of gzip members by name.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tavrel::shell {

namespace embedded {
// One row of the generated index: where a member lies in the generated blob.
struct AssetRecord {
  const char* name;
  std::size_t offset;
  std::size_t compressed_size;
  std::size_t size;
};
}  // namespace embedded

struct EmbeddedAsset {
  std::string name;                 // "index.html", "assets/app.js"
  std::string_view compressed;      // one gzip member
  std::size_t size = 0;             // bytes once decompressed
  std::string_view content_type;    // from content_type(name)
};

class EmbeddedAssets {
 public:
  explicit EmbeddedAssets(std::vector<EmbeddedAsset> assets);

  // The assets linked into this executable.
  static const EmbeddedAssets& builtin();

  // The decompressed bytes of the asset, or nothing when there is no such name
  // or its member does not inflate to the recorded size.
  std::optional<std::string> find(std::string_view name) const;
  // The table row, or nullptr.
  const EmbeddedAsset* entry(std::string_view name) const;
  // Every name, in byte order.
  std::vector<std::string> names() const;

 private:
  std::vector<EmbeddedAsset> assets_;  // sorted by name
};

// The Content-Type of an asset, by its extension (case-insensitive); text types
// carry "; charset=utf-8"; unknown extensions are "application/octet-stream".
std::string_view content_type(std::string_view name);

}  // namespace tavrel::shell
