/*
 * Lists the voices in a zip archive of .npy arrays and loads one voice's float32 table on request.
 * Voices::open keeps the path and the sorted entry names but not the archive, so Voices::get
 * reopens the file for a voice that is not cached yet. From there the bytes go through read_voice
 * and read_entry into parse_npy_f32, and the resulting vector is stored in a cache guarded by a
 * mutex. Failures travel back as Result errors, with bad() putting the path in front of the text.
 */
#include "tvrl_tts/voices.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>
#include <algorithm>
#include <bit>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <optional>

#include "tvrl_base/decimal.hpp"
#include "tvrl_base/unicode.hpp"
#include "tvrl_base/utf8.hpp"

namespace tvrl_tts::voices {
namespace {

using tvrl_base::err;

constexpr std::string_view kSuffix = ".npy";
// Floats in one style row; parse_npy_f32 demands it as the last dimension.
constexpr std::size_t kRow = 256;

// Owns the libzip handle, so an early return in a caller still releases it. Discarding writes
// nothing and frees the source, which closes the file underneath. Copying is deleted because two
// owners would discard the same handle twice.
struct Archive {
  zip_t* zip = nullptr;
  Archive() = default;
  Archive(const Archive&) = delete;
  Archive& operator=(const Archive&) = delete;
  ~Archive() {
    if (zip) zip_discard(zip);
  }
};

std::string zip_text(int code) {
  zip_error_t ze;
  zip_error_init_with_code(&ze, code);
  // The message belongs to ze, so it is copied before zip_error_fini releases it.
  std::string m = zip_error_strerror(&ze);
  zip_error_fini(&ze);
  return m;
}

// Ownership climbs one layer at a time: descriptor, FILE, zip source, zip handle. A failure
// releases the topmost layer reached so far, which closes those below it. out.zip is set at the
// very end, so out stays empty on error.
tvrl_base::Result<void, Error> open_archive(const std::filesystem::path& path, Archive& out) {
  // Non-blocking, so a FIFO is refused instead of waiting for a writer.
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return err(bad(path, std::strerror(errno)));
  struct stat st {};
  // The check runs on the open descriptor rather than the path, so it describes the very file that
  // is read later.
  if (::fstat(fd, &st) != 0) {
    // close may overwrite errno, so the code is saved first.
    const int code = errno;
    ::close(fd);
    return err(bad(path, std::strerror(code)));
  }
  if (!S_ISREG(st.st_mode)) {
    ::close(fd);
    return err(bad(path, "not a regular file"));
  }
  std::FILE* f = ::fdopen(fd, "rb");
  if (!f) {
    const int code = errno;
    ::close(fd);
    return err(bad(path, std::strerror(code)));
  }
  zip_error_t ze;
  zip_error_init(&ze);
  // Offset 0 and length -1 take in the file through to its end. The source owns f once it exists;
  // a failed creation leaves f with this function, hence the fclose below.
  zip_source_t* src = zip_source_filep_create(f, 0, -1, &ze);
  if (!src) {
    std::fclose(f);
    std::string m = zip_error_strerror(&ze);
    zip_error_fini(&ze);
    return err(bad(path, m));
  }
  zip_t* z = zip_open_from_source(src, ZIP_RDONLY, &ze);
  if (!z) {
    zip_source_free(src);  // also closes the file
    std::string m = zip_error_strerror(&ze);
    zip_error_fini(&ze);
    return err(bad(path, m));
  }
  zip_error_fini(&ze);
  out.zip = z;
  return {};
}

// The entry's name as UTF-8 (CP437 when it is not valid UTF-8), or nullopt.
std::optional<std::string_view> entry_name(zip_t* z, zip_uint64_t i) {
  const char* name = zip_get_name(z, i, ZIP_FL_ENC_GUESS);
  if (!name) return std::nullopt;
  // The view points into memory owned by the archive and must not outlive it; Voices::open copies
  // the part it keeps.
  return std::string_view(name);
}

bool ends_with_suffix(std::string_view name) {
  return name.size() >= kSuffix.size() && name.substr(name.size() - kSuffix.size()) == kSuffix;
}

// Reads a whole entry, at most kMaxEntryBytes; the sizes in the archive are
// not trusted.
tvrl_base::Result<std::string, Error> read_entry(const std::filesystem::path& path, zip_t* z,
                                                 zip_uint64_t index, std::string_view name) {
  const std::string too_large = std::string(name) + ": entry larger than 64 MiB";
  zip_stat_t st;
  zip_stat_init(&st);
  std::size_t hint = 1 << 16;
  if (zip_stat_index(z, index, 0, &st) == 0 && (st.valid & ZIP_STAT_SIZE)) {
    if (st.size > kMaxEntryBytes) return err(bad(path, too_large));
    // The spare byte leaves room for the read that returns 0: an entry of 1000 bytes gets a buffer
    // of 1001, and the loop ends without doubling it.
    hint = static_cast<std::size_t>(st.size) + 1;
  }
  zip_file_t* file = zip_fopen_index(z, index, 0);
  if (!file) return err(bad(path, zip_strerror(z)));
  std::string out(hint, '\0');
  std::size_t used = 0;
  // used may go one byte past the limit, which tells an oversized entry from one of exactly
  // kMaxEntryBytes. The buffer is capped at that same limit plus one.
  while (used <= kMaxEntryBytes) {
    if (used == out.size()) out.resize(std::min(out.size() * 2, kMaxEntryBytes + 1));
    zip_int64_t got = zip_fread(file, out.data() + used, out.size() - used);
    if (got < 0) {
      std::string m = zip_file_strerror(file);
      zip_fclose(file);
      return err(bad(path, m));
    }
    if (got == 0) break;
    used += static_cast<std::size_t>(got);
  }
  zip_fclose(file);
  if (used > kMaxEntryBytes) return err(bad(path, too_large));
  out.resize(used);
  return out;
}

// Opens the archive, reads the voice's entry whole and closes the archive again.
tvrl_base::Result<std::string, Error> read_voice(const std::filesystem::path& path, std::string_view name) {
  Archive archive;
  if (auto r = open_archive(path, archive); !r) return err(std::move(r).error());
  const std::string entry = std::string(name) + std::string(kSuffix);
  zip_int64_t n = zip_get_num_entries(archive.zip, 0);
  for (zip_int64_t i = 0; i < n; ++i) {
    auto en = entry_name(archive.zip, static_cast<zip_uint64_t>(i));
    // With duplicate names the first entry wins.
    if (en && *en == entry) return read_entry(path, archive.zip, static_cast<zip_uint64_t>(i), name);
  }
  // Reached when the file at this path no longer holds an entry that Voices::open listed.
  return err(bad(path, zip_text(ZIP_ER_NOENT)));
}

// Assembles the value byte by byte, so the host's byte order does not matter. The caller makes
// sure that at + 4 is within b.
std::uint32_t read_le32(std::string_view b, std::size_t at) {
  std::uint32_t v = 0;
  for (std::size_t i = 0; i < 4; ++i) v |= std::uint32_t{static_cast<unsigned char>(b[at + i])} << (8 * i);
  return v;
}

// An unsigned decimal with an optional leading "+"; nullopt when the text is
// anything else or does not fit.
std::optional<std::uint64_t> parse_dimension(std::string_view s) {
  return tvrl_base::decimal<std::uint64_t>(s, tvrl_base::Sign::Plus);
}

std::string dimension_list(const std::vector<std::uint64_t>& dims) {
  std::string out = "[";
  for (std::size_t i = 0; i < dims.size(); ++i) {
    if (i) out += ", ";
    out += std::to_string(dims[i]);
  }
  return out + "]";
}

}  // namespace

Error bad(const std::filesystem::path& path, std::string_view text) {
  return Error::voice_file(path.string() + ": " + std::string(text));
}

tvrl_base::Result<Voices, Error> Voices::open(const std::filesystem::path& path) {
  Archive archive;
  if (auto r = open_archive(path, archive); !r) return err(std::move(r).error());
  std::vector<std::string> names;
  zip_int64_t n = zip_get_num_entries(archive.zip, 0);
  for (zip_int64_t i = 0; i < n; ++i) {
    auto name = entry_name(archive.zip, static_cast<zip_uint64_t>(i));
    if (!name || !ends_with_suffix(*name)) continue;
    names.emplace_back(name->substr(0, name->size() - kSuffix.size()));
  }
  // std::unique drops adjacent duplicates, so the sort comes first; the binary search in
  // Voices::get needs the order too.
  std::sort(names.begin(), names.end());
  names.erase(std::unique(names.begin(), names.end()), names.end());
  return Voices(path, std::move(names));
}

// The lock is held for the lookup and again for the insert, but not while the file is read.
// Threads that miss the same name at once may therefore both load it, and the later insert
// replaces the earlier entry. A failed load stores nothing, so the next call tries again.
tvrl_base::Result<StyleVector, Error> Voices::get(std::string_view name) const {
  {
    std::lock_guard<std::mutex> lock(cache_->mu);
    auto it = cache_->vectors.find(name);
    if (it != cache_->vectors.end()) return it->second;
  }
  if (!std::binary_search(names_.begin(), names_.end(), name))
    return err(Error::unknown_voice(std::string(name)));

  auto bytes = read_voice(path_, name);
  if (!bytes) return err(std::move(bytes).error());
  auto floats = parse_npy_f32(*bytes);
  if (!floats) return err(bad(path_, std::string(name) + ": " + floats.error()));

  auto vector = std::make_shared<const std::vector<float>>(std::move(floats).value());
  std::lock_guard<std::mutex> lock(cache_->mu);
  cache_->vectors.insert_or_assign(std::string(name), vector);
  return StyleVector(vector);
}

tvrl_base::Result<std::vector<float>, std::string> parse_npy_f32(std::string_view bytes) {
  static constexpr unsigned char kMagic[6] = {0x93, 'N', 'U', 'M', 'P', 'Y'};
  // Ten bytes cover the magic, two version bytes and the two-byte header length of version 1.
  if (bytes.size() < 10 || std::memcmp(bytes.data(), kMagic, 6) != 0)
    return err(std::string("not an .npy array"));
  const auto major = static_cast<unsigned char>(bytes[6]);
  std::uint64_t header_len = 0;
  std::uint64_t start = 0;
  if (major == 1) {
    header_len = std::uint64_t{static_cast<unsigned char>(bytes[8])} |
                 std::uint64_t{static_cast<unsigned char>(bytes[9])} << 8;
    start = 10;
  } else if ((major == 2 || major == 3) && bytes.size() >= 12) {
    // Versions 2 and 3 hold a four-byte length at offsets 8 to 11, so the header starts at 12.
    header_len = read_le32(bytes, 8);
    start = 12;
  } else {
    return err("unsupported .npy version " + std::to_string(major));
  }
  const std::uint64_t header_end = start + header_len;
  if (header_end > bytes.size()) return err(std::string("truncated header"));
  const std::string_view header = bytes.substr(start, header_len);
  if (!tvrl_base::is_valid_utf8(header)) return err(std::string("header is not valid UTF-8"));
  if (header.find("'descr': '<f4'") == std::string_view::npos ||
      header.find("'fortran_order': False") == std::string_view::npos)
    return err("expected little-endian float32 in C order, got " + std::string(header));

  constexpr std::string_view kShape = "'shape': (";
  const std::size_t shape_at = header.find(kShape);
  if (shape_at == std::string_view::npos) return err(std::string("no shape"));
  std::string_view shape = header.substr(shape_at + kShape.size());
  shape = shape.substr(0, shape.find(')'));
  std::vector<std::uint64_t> dims;
  while (true) {
    const std::size_t comma = shape.find(',');
    // "510, 1, 256" gives three dimensions. A piece that is not a number is skipped, which drops
    // the empty one after the comma in "256,".
    if (auto d = parse_dimension(tvrl_base::trim_utf8(shape.substr(0, comma)))) dims.push_back(*d);
    if (comma == std::string_view::npos) break;
    shape.remove_prefix(comma + 1);
  }

  // The element count saturates: a product that does not fit is longer than any file.
  std::uint64_t count = dims.empty() ? 0 : 1;
  bool overflow = false;
  // After an overflow the loop goes on, because a later 0 still makes the array empty. Dimensions
  // 2^40, 2^40 and 256 overflow at the second, so count ends as UINT64_MAX and fails the length
  // check below.
  for (std::uint64_t d : dims) {
    if (d == 0) {
      count = 0;
      break;
    }
    if (count > UINT64_MAX / d)
      overflow = true;
    else
      count *= d;
  }
  if (overflow && count != 0) count = UINT64_MAX;
  // Empty dims give count 0, and the short circuit then keeps dims.back() from running.
  if (count == 0 || dims.back() != kRow)
    return err("expected (\u2026, 256) styles, got " + dimension_list(dims));
  const std::uint64_t available = bytes.size() - header_end;
  // Dividing avoids the overflow that count * 4 could have. A shape of (510, 1, 256) needs 130560
  // floats, or 522240 bytes; bytes after those are ignored.
  if (count > available / 4) return err(std::string("truncated data"));

  std::vector<float> out(static_cast<std::size_t>(count));
  const char* p = bytes.data() + header_end;
  for (std::size_t i = 0; i < out.size(); ++i, p += 4) {
    std::uint32_t bits = 0;
    // The bytes 00 00 80 3F give 0x3F800000, which is 1.0f.
    for (std::size_t k = 0; k < 4; ++k) bits |= std::uint32_t{static_cast<unsigned char>(p[k])} << (8 * k);
    out[i] = std::bit_cast<float>(bits);
  }
  return out;
}

}  // namespace tvrl_tts::voices
