// Test builders: .npy arrays and ZIP archives written with libzip.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace tvrl_tts::testing {

// An .npy file: magic, version, header length (16-bit for version 1, else
// 32-bit), the dictionary text padded to a multiple of 64, then the floats.
std::string npy(std::string_view shape, const std::vector<float>& data, int version = 1,
                std::string_view descr = "<f4", std::string_view fortran = "False");

// The raw bytes of an .npy file with the given header text, unpadded.
std::string npy_raw(std::string_view header, std::string_view data, int version = 1);

struct Entry {
  std::string name;  // raw bytes, stored as given
  std::string bytes;
  bool deflate = false;
};

// Writes (replaces) a ZIP archive with the entries, in order.
void write_zip(const std::filesystem::path& path, const std::vector<Entry>& entries);

// n floats whose value i is offset + i / 1024.
std::vector<float> ramp(std::size_t n, float offset = 0);

}  // namespace tvrl_tts::testing
