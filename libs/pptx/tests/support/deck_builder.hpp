// Writes OOXML packages for tests from XML strings: any entry names (case
// duplicates, exact duplicates, leading "/"), stored or deflated entries,
// UTF-16 parts, and optionally a wrong size in the headers.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tvrl_pptx::testing {

struct ZipEntry {
  std::string name;
  std::string data;
  bool deflate = true;
  std::optional<std::uint32_t> declared_size;  // header size to write instead of the real one
};

class ZipBuilder {
 public:
  ZipBuilder& add(std::string name, std::string data);
  ZipBuilder& add(ZipEntry entry);
  std::string bytes() const;
  // Writes the archive; aborts the test program when the file cannot be written.
  void write(const std::filesystem::path& path) const;

 private:
  std::vector<ZipEntry> entries_;
};

// UTF-16 little- or big-endian with a byte-order mark.
std::string utf16_with_bom(std::string_view utf8, bool big_endian = false);

}  // namespace tvrl_pptx::testing
