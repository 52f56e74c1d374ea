// Read access to a deck's OOXML package: parts by case-insensitive name,
// capped inflation, relationships with resolved targets.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "tvrl_base/result.hpp"
#include "tvrl_pptx/error.hpp"
#include "tvrl_pptx/xml.hpp"

namespace tvrl_pptx::package {

// Largest inflated part accepted, in bytes.
inline constexpr std::uint64_t kMaxPartBytes = 134217728;
// Largest total of inflated bytes read from one package, over all its parts.
inline constexpr std::uint64_t kMaxPackageBytes = 1073741824;

// Which parts a copy offers for rewriting, by name as stored (leading "/" removed).
using PartFilter = std::function<bool(std::string_view part)>;
// The replacement bytes of an offered part (given its inflated bytes), or none to keep it.
using PartRewrite =
    std::function<std::optional<std::string>(std::string_view part, std::string_view bytes)>;

struct Rel {
  std::string id;
  std::string rel_type;  // last "/" segment of Type
  std::string target;    // resolved part name, or as written when external
  bool external = false;
};

class Package {
 public:
  // Opens the deck file (Io error) and its archive (Corrupt "not a zip archive: ...",
  // or a Corrupt text naming a password-protected or legacy file for a compound document).
  static tvrl_base::Result<Package, error::PptxError> open(const std::filesystem::path& path);

  Package(Package&&) noexcept;
  Package& operator=(Package&&) noexcept;
  ~Package();

  // The parsed part, none when no entry matches, or a Corrupt error.
  tvrl_base::Result<std::optional<xml::Tree>, error::PptxError> xml(std::string_view part);
  // Inflated bytes of a part under the size cap; none when missing. Corrupt
  // once the parts read so far inflate to more than kMaxPackageBytes.
  tvrl_base::Result<std::optional<std::string>, error::PptxError> bytes(std::string_view part);
  // Relationships of a part ("" for the package); never fails.
  std::vector<Rel> rels(std::string_view part);

  // Writes a copy of the package to out, entries in their order: an offered
  // part is read under the caps above and stored as rewrite returns it;
  // every other entry is copied as it is, without inflating. The file appears
  // whole or not at all (Io or Corrupt error; an existing out is replaced).
  tvrl_base::Result<void, error::PptxError> write_copy(const std::filesystem::path& out,
                                                       const PartFilter& offered,
                                                       const PartRewrite& rewrite);

 private:
  tvrl_base::Result<std::string, error::PptxError> read_entry(std::uint64_t index, const std::string& name);
  struct Archive;
  explicit Package(std::unique_ptr<Archive> a);
  std::unique_ptr<Archive> archive_;
  // Folded name (leading "/" removed, lower-cased) -> entry index in the archive.
  std::unordered_map<std::string, std::uint64_t> index_;
  std::uint64_t inflated_ = 0;  // bytes inflated by every read so far, at most kMaxPackageBytes
};

// Resolves a relationship target against the source part's folder.
std::string resolve_target(std::string_view folder, std::string_view target);
// (folder, file) of a part name, leading "/" removed.
std::pair<std::string_view, std::string_view> split_dir(std::string_view part);
// Full Unicode lower-casing, as used for part names.
std::string fold_name(std::string_view name);

}  // namespace tvrl_pptx::package
