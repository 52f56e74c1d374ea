/*
 * Builds .npy arrays and ZIP archives byte by byte for the tests, including malformed ones. npy()
 * writes the header text and the float data and hands both to npy_raw(), which adds the magic,
 * version and length without checking them; write_zip() then packs such byte strings into an
 * archive.
 */
#include "support/npy_zip.hpp"

#include <zip.h>

#include <bit>
#include <cstdint>
#include <cstdlib>
#include <stdexcept>

namespace tvrl_tts::testing {

std::string npy_raw(std::string_view header, std::string_view data, int version) {
  std::string out = "\x93NUMPY";
  out += static_cast<char>(version);
  out += '\0';
  const auto h = static_cast<std::uint32_t>(header.size());
  const int width = version == 1 ? 2 : 4;
  // Little-endian length, low byte first: 300 is written as 2C 01.
  for (int i = 0; i < width; ++i) out += static_cast<char>((h >> (8 * i)) & 0xFF);
  out += header;
  out += data;
  return out;
}

std::string npy(std::string_view shape, const std::vector<float>& data, int version,
                std::string_view descr, std::string_view fortran) {
  std::string header = "{'descr': '" + std::string(descr) + "', 'fortran_order': " +
                       std::string(fortran) + ", 'shape': " + std::string(shape) + ", }";
  // Magic (6), version (2) and length (2 or 4) come before the header. The 1 added in the loop is
  // the newline, which must come last.
  const std::size_t prefix = version == 1 ? 10 : 12;
  while ((prefix + header.size() + 1) % 64 != 0) header += ' ';
  header += '\n';
  std::string bytes;
  bytes.reserve(data.size() * 4);
  for (float f : data) {
    const auto bits = std::bit_cast<std::uint32_t>(f);
    for (int i = 0; i < 4; ++i) bytes += static_cast<char>((bits >> (8 * i)) & 0xFF);
  }
  return npy_raw(header, bytes, version);
}

void write_zip(const std::filesystem::path& path, const std::vector<Entry>& entries) {
  std::filesystem::remove(path);
  int code = 0;
  zip_t* z = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &code);
  if (!z) throw std::runtime_error("zip_open failed");
  for (const Entry& e : entries) {
    // The 0 leaves the buffer with the caller, and libzip reads it only in zip_close, so the
    // entries must outlive that call.
    zip_source_t* src = zip_source_buffer(z, e.bytes.data(), e.bytes.size(), 0);
    zip_int64_t idx = zip_file_add(z, e.name.c_str(), src, ZIP_FL_ENC_GUESS);
    if (idx < 0) throw std::runtime_error("zip_file_add failed");
    zip_set_file_compression(z, static_cast<zip_uint64_t>(idx), e.deflate ? ZIP_CM_DEFLATE : ZIP_CM_STORE, 0);
  }
  if (zip_close(z) != 0) throw std::runtime_error("zip_close failed");
}

std::vector<float> ramp(std::size_t n, float offset) {
  std::vector<float> v(n);
  // Dividing by a power of two keeps the values exact at the sizes used here, so tests can compare
  // with ==.
  for (std::size_t i = 0; i < n; ++i) v[i] = offset + static_cast<float>(i) / 1024.0f;
  return v;
}

}  // namespace tvrl_tts::testing
