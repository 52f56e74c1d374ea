// Build tool: writes one file as a gzip member (level 9, FNAME, MTIME 0).
// Usage: tvrl_g2p_gzip <input> <output> <member name>
#include <zlib.h>

#include <cstdio>
#include <fstream>
#include <iostream>
#include <string>
#include <vector>

namespace {

// Runs the whole input through zlib in one deflate call and leaves the finished member in `out`.
// On an early false `out` is untouched; on a false from the last line it holds incomplete output.
bool compress(const std::string& in, const std::string& name, std::string& out) {
  z_stream zs{};
  // Window bits of 31 are 15 for the largest window plus 16, which makes zlib write a gzip wrapper
  // instead of a zlib one.
  if (deflateInit2(&zs, 9, Z_DEFLATED, 31, 8, Z_DEFAULT_STRATEGY) != Z_OK) return false;
  // zlib keeps only a pointer to the name, so this zero-terminated copy has to live until deflate
  // has written the header.
  std::vector<char> fname(name.begin(), name.end());
  fname.push_back('\0');
  gz_header header{};
  header.time = 0;
  header.os = 255;
  header.name = reinterpret_cast<Bytef*>(fname.data());
  if (deflateSetHeader(&zs, &header) != Z_OK) {
    deflateEnd(&zs);
    return false;
  }
  // With room for the worst case, a single Z_FINISH call can complete the stream without an output
  // loop.
  out.resize(deflateBound(&zs, static_cast<uLong>(in.size())) + name.size() + 64);
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  zs.avail_in = static_cast<uInt>(in.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  const int rc = deflate(&zs, Z_FINISH);
  out.resize(zs.total_out);
  deflateEnd(&zs);
  return rc == Z_STREAM_END;
}

bool read_all(const char* path, std::string& out) {
  std::FILE* f = std::fopen(path, "rb");
  if (f == nullptr) return false;
  char buffer[1 << 16];
  std::size_t n = 0;
  while ((n = std::fread(buffer, 1, sizeof buffer, f)) > 0) out.append(buffer, n);
  // fread returns 0 both at the end of the file and on an error; only ferror tells them apart.
  const bool ok = std::ferror(f) == 0;
  std::fclose(f);
  return ok;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::cerr << "usage: tvrl_g2p_gzip <input> <output> <member name>\n";
    return 2;
  }
  std::string data;
  if (!read_all(argv[1], data)) {
    std::cerr << "tvrl_g2p_gzip: cannot read " << argv[1] << "\n";
    return 1;
  }
  std::string gz;
  if (!compress(data, argv[3], gz)) {
    std::cerr << "tvrl_g2p_gzip: deflate failed for " << argv[1] << "\n";
    return 1;
  }
  const std::string tmp = std::string(argv[2]) + ".tmp";
  {
    // The enclosing block closes the stream before the rename below moves the file into place.
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    out.write(gz.data(), static_cast<std::streamsize>(gz.size()));
    if (!out) {
      std::cerr << "tvrl_g2p_gzip: cannot write " << tmp << "\n";
      return 1;
    }
  }
  if (std::rename(tmp.c_str(), argv[2]) != 0) {
    std::cerr << "tvrl_g2p_gzip: cannot rename to " << argv[2] << "\n";
    return 1;
  }
  return 0;
}
