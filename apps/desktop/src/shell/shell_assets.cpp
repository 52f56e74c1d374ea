/*
 * Finds embedded files by name and inflates them on demand. The generated index is turned once
 * into a table whose rows view the compressed bytes in place. The constructor sorts the table, and
 * both the binary search and the order of the listed names rest on that. Each find inflates a
 * fresh copy and nothing is cached; as the table does not change once built, readers need no lock.
 */
#include "shell/shell_assets.hpp"

#include <zlib.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <utility>

namespace tavrel::shell {

namespace embedded {
// Defined by the generated index linked into the executable.
extern const AssetRecord kRecords[];
extern const std::size_t kRecordCount;
extern const char* const kBlob;
}  // namespace embedded

namespace {

struct TypeRow {
  std::string_view extension;
  std::string_view type;
};

constexpr std::array<TypeRow, 13> kTypes = {{
    {"html", "text/html; charset=utf-8"},
    {"js", "text/javascript; charset=utf-8"},
    {"mjs", "text/javascript; charset=utf-8"},
    {"css", "text/css; charset=utf-8"},
    {"json", "application/json; charset=utf-8"},
    {"svg", "image/svg+xml; charset=utf-8"},
    {"png", "image/png"},
    {"jpg", "image/jpeg"},
    {"jpeg", "image/jpeg"},
    {"ico", "image/x-icon"},
    {"woff2", "font/woff2"},
    {"wasm", "application/wasm"},
    {"map", "application/json; charset=utf-8"},
}};

std::optional<std::string> gunzip(std::string_view member, std::size_t size) {
  std::string out(size, '\0');
  z_stream zs{};
  // Adding 16 to the window bits makes zlib expect a gzip wrapper instead of its own.
  if (inflateInit2(&zs, 16 + MAX_WBITS) != Z_OK) return std::nullopt;
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(member.data()));
  zs.avail_in = static_cast<uInt>(member.size());
  // One spare byte so that a member longer than recorded is noticed.
  char spare = 0;
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  int rc = ::inflate(&zs, Z_FINISH);
  // With a recorded size of 10 and a member that holds 11 bytes, the first pass fills out without
  // reaching the end; the spare byte then takes the eleventh, total_out becomes 11 and the member
  // is refused.
  if (rc != Z_STREAM_END && zs.avail_out == 0) {
    zs.next_out = reinterpret_cast<Bytef*>(&spare);
    zs.avail_out = 1;
    rc = ::inflate(&zs, Z_FINISH);
  }
  // A short member fails on total_out and a cut-off one never reaches Z_STREAM_END, which zlib
  // reports only after the gzip checksum has matched.
  const bool whole = rc == Z_STREAM_END && zs.total_out == size;
  inflateEnd(&zs);
  if (!whole) return std::nullopt;
  return out;
}

}  // namespace

EmbeddedAssets::EmbeddedAssets(std::vector<EmbeddedAsset> assets) : assets_(std::move(assets)) {
  std::sort(assets_.begin(), assets_.end(),
            [](const EmbeddedAsset& a, const EmbeddedAsset& b) { return a.name < b.name; });
}

const EmbeddedAssets& EmbeddedAssets::builtin() {
  // Built on the first call; the language lets one thread build it while others wait.
  static const EmbeddedAssets assets = [] {
    std::vector<EmbeddedAsset> rows;
    for (std::size_t i = 0; i < embedded::kRecordCount; ++i) {
      const embedded::AssetRecord& r = embedded::kRecords[i];
      // The view points into the linked blob, which lasts as long as the process, so no compressed
      // bytes are copied.
      rows.push_back({r.name, std::string_view(embedded::kBlob + r.offset, r.compressed_size),
                      r.size, content_type(r.name)});
    }
    return EmbeddedAssets(std::move(rows));
  }();
  return assets;
}

const EmbeddedAsset* EmbeddedAssets::entry(std::string_view name) const {
  auto it = std::lower_bound(assets_.begin(), assets_.end(), name,
                             [](const EmbeddedAsset& a, std::string_view n) { return a.name < n; });
  // lower_bound gives the first row not less than name, which may be a different one, hence the
  // second test.
  if (it == assets_.end() || it->name != name) return nullptr;
  return &*it;
}

std::optional<std::string> EmbeddedAssets::find(std::string_view name) const {
  const EmbeddedAsset* asset = entry(name);
  if (asset == nullptr) return std::nullopt;
  return gunzip(asset->compressed, asset->size);
}

std::vector<std::string> EmbeddedAssets::names() const {
  std::vector<std::string> out;
  out.reserve(assets_.size());
  for (const EmbeddedAsset& a : assets_) out.push_back(a.name);
  return out;
}

std::string_view content_type(std::string_view name) {
  const std::size_t slash = name.rfind('/');
  const std::size_t dot = name.rfind('.');
  // In "lib.d/LICENSE" the last dot belongs to the folder, so the file has no extension.
  if (dot == std::string_view::npos || (slash != std::string_view::npos && dot < slash)) {
    return "application/octet-stream";
  }
  std::string ext(name.substr(dot + 1));
  // tolower is undefined for negative values, which a plain char may hold.
  for (char& c : ext) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  for (const TypeRow& row : kTypes) {
    if (row.extension == ext) return row.type;
  }
  return "application/octet-stream";
}

}  // namespace tavrel::shell
