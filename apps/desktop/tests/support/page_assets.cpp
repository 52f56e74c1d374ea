/*
 * Reads a folder into memory, compresses each entry and hands the results to the shell's asset
 * table. The compressed strings stay in the object because the table refers to them, so they have
 * to be complete and in place before the table is built.
 */
#include "support/page_assets.hpp"

#include <zlib.h>

#include <fstream>
#include <sstream>
#include <utility>

namespace tavrel::testing {

namespace {

std::string gzip(const std::string& in) {
  z_stream zs{};
  // Window bits of 15 give the largest window, and adding 16 makes zlib write a gzip header and
  // trailer instead of its own.
  deflateInit2(&zs, Z_BEST_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY);
  // The bound depends on the settings above, so it is asked for after the init. With that much
  // room, one deflate call with Z_FINISH can take the whole input.
  std::string out(deflateBound(&zs, static_cast<uLong>(in.size())) + 64, '\0');
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  zs.avail_in = static_cast<uInt>(in.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  deflate(&zs, Z_FINISH);
  out.resize(zs.total_out);
  deflateEnd(&zs);
  return out;
}

}  // namespace

PageAssets::PageAssets(const std::filesystem::path& dir) {
  std::vector<std::pair<std::string, std::string>> files;
  for (const auto& e : std::filesystem::directory_iterator(dir)) {
    std::ifstream in(e.path(), std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    files.emplace_back(e.path().filename().string(), s.str());
  }
  // Without the reserve, a growing vector would move its strings and leave earlier rows pointing
  // at old storage.
  members.reserve(files.size());
  std::vector<shell::EmbeddedAsset> rows;
  for (const auto& [name, bytes] : files) {
    members.push_back(gzip(bytes));
    // The size given is that of the uncompressed bytes.
    rows.push_back({name, members.back(), bytes.size(), shell::content_type(name)});
  }
  assets = std::make_unique<shell::EmbeddedAssets>(std::move(rows));
}

}  // namespace tavrel::testing
