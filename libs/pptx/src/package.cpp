/*
 * Opens a .pptx as a zip archive, reads its parts as bytes or XML, lists the relationships of a
 * part and writes a copy with chosen parts replaced. open builds an index from folded part names
 * to entry numbers, and lookups go through it, from rels to xml to bytes to read_entry. write_copy
 * walks the entries themselves instead and calls read_entry for those the caller's filter accepts.
 * read_entry adds what it inflates to inflated_, so lookups and copies draw on one budget for the
 * life of the Package, and reading a part twice counts twice.
 */
#include "tvrl_pptx/package.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unicode/locid.h>
#include <unicode/unistr.h>
#include <unistd.h>
#include <zip.h>
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <system_error>

#include "tvrl_base/percent.hpp"
#include "tvrl_base/utf8.hpp"

namespace tvrl_pptx::package {

using error::PptxError;

// Owns the libzip handle. It is discarded rather than closed, so nothing is written back to the
// opened file.
struct Package::Archive {
  zip_t* zip = nullptr;
  ~Archive() {
    if (zip) zip_discard(zip);
  }
};

namespace {

// Returns a copy, because the text belongs to the error object and is gone after zip_error_fini.
std::string zip_message(zip_error_t* e) {
  std::string m = zip_error_strerror(e);
  return m;
}

// The errno behind a libzip error, 0 when it has none.
int system_errno(zip_error_t* e) {
  return zip_error_system_type(e) == ZIP_ET_SYS ? zip_error_code_system(e) : 0;
}

std::string archive_message(zip_t* z) {
  const char* m = zip_strerror(z);
  return m ? m : "unknown error";
}

// An OLE compound document (an encrypted OOXML package or a binary .ppt)
// begins with these bytes. Leaves the stream at its start.
bool starts_compound_document(std::FILE* f) {
  static constexpr unsigned char kSignature[8] = {0xD0, 0xCF, 0x11, 0xE0, 0xA1, 0xB1, 0x1A, 0xE1};
  unsigned char head[8] = {};
  const std::size_t got = std::fread(head, 1, sizeof head, f);
  std::rewind(f);
  return got == sizeof head && std::memcmp(head, kSignature, sizeof head) == 0;
}

}  // namespace

// The key for lookups that ignore case; the index and the names looked up must both pass through
// it. Plain ASCII is lowered byte by byte, and ICU is used only for other names, with the root
// locale so that the user's language settings cannot change a key.
std::string fold_name(std::string_view name) {
  bool ascii = true;
  for (char c : name)
    if (static_cast<unsigned char>(c) >= 0x80) ascii = false;
  std::string out(name);
  if (ascii) {
    for (char& c : out)
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
  }
  icu::UnicodeString u =
      icu::UnicodeString::fromUTF8(icu::StringPiece(name.data(), static_cast<std::int32_t>(name.size())));
  u.toLower(icu::Locale::getRoot());
  out.clear();
  u.toUTF8String(out);
  return out;
}

Package::Package(std::unique_ptr<Archive> a) : archive_(std::move(a)) {}
// The moves and the destructor are defined here because unique_ptr needs the complete Archive type
// to delete it.
Package::Package(Package&&) noexcept = default;
Package& Package::operator=(Package&&) noexcept = default;
Package::~Package() = default;

tvrl_base::Result<Package, PptxError> Package::open(const std::filesystem::path& path) {
  // O_NONBLOCK: a FIFO is refused below instead of waiting for a writer.
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return tvrl_base::err(PptxError::io(path, std::error_code(errno, std::generic_category())));
  struct stat st {};
  // The check is made on the open descriptor, not the path, so it holds for the very file that is
  // read below.
  const bool stated = ::fstat(fd, &st) == 0;
  if (!stated || !S_ISREG(st.st_mode)) {
    const std::error_code code =
        stated ? error::not_a_regular_file() : std::error_code(errno, std::generic_category());
    ::close(fd);
    return tvrl_base::err(PptxError::io(path, code));
  }
  std::FILE* f = ::fdopen(fd, "rb");
  if (!f) {
    // Saved first, since close may overwrite errno. From a successful fdopen on, the stream owns
    // the descriptor.
    const int code = errno;
    ::close(fd);
    return tvrl_base::err(PptxError::io(path, std::error_code(code, std::generic_category())));
  }
  std::setvbuf(f, nullptr, _IOFBF, 8192);
  // The signature only chooses the wording of the error if libzip then refuses the file; it does
  // not reject anything by itself.
  const bool compound = starts_compound_document(f);
  auto not_zip = [compound](const std::string& m) {
    return tvrl_base::err(PptxError::corrupt(
        compound ? std::string("the file is password-protected or is a legacy .ppt, not a .pptx")
                 : "not a zip archive: " + m));
  };
  zip_error_t ze;
  zip_error_init(&ze);
  // On success the source owns the stream; on failure the stream is still ours and is closed here.
  zip_source_t* src = zip_source_filep_create(f, 0, -1, &ze);
  if (!src) {
    std::fclose(f);
    std::string m = zip_message(&ze);
    zip_error_fini(&ze);
    return not_zip(m);
  }
  // On success the archive takes over the source, and with it the file. Archive then holds the
  // handle, so later returns release all of them.
  zip_t* z = zip_open_from_source(src, ZIP_RDONLY, &ze);
  if (!z) {
    zip_source_free(src);  // also closes the file
    std::string m = zip_message(&ze);
    zip_error_fini(&ze);
    return not_zip(m);
  }
  zip_error_fini(&ze);
  auto archive = std::make_unique<Archive>();
  archive->zip = z;
  Package p(std::move(archive));
  zip_int64_t n = zip_get_num_entries(z, 0);
  for (zip_int64_t i = 0; i < n; ++i) {
    // Names that are not valid UTF-8 are taken as code page 437.
    const char* name = zip_get_name(z, static_cast<zip_uint64_t>(i), ZIP_FL_ENC_GUESS);
    if (!name) continue;
    std::string_view v(name);
    while (!v.empty() && v.front() == '/') v.remove_prefix(1);
    p.index_[fold_name(v)] = static_cast<std::uint64_t>(i);  // later entries win
  }
  return p;
}

// Tells three outcomes apart: an empty optional for a part that is not in the package, an error
// for one that cannot be read, and otherwise its bytes. Case is ignored but a leading '/' is not,
// so pass names in the form resolve_target returns.
tvrl_base::Result<std::optional<std::string>, PptxError> Package::bytes(std::string_view part) {
  auto it = index_.find(fold_name(part));
  if (it == index_.end()) return std::optional<std::string>{};
  auto read = read_entry(it->second, std::string(part));
  if (!read) return tvrl_base::err(std::move(read).error());
  return std::optional<std::string>(std::move(read).value());
}

tvrl_base::Result<std::string, PptxError> Package::read_entry(std::uint64_t index, const std::string& name) {
  zip_file_t* file = zip_fopen_index(archive_->zip, index, 0);
  if (!file) return tvrl_base::err(PptxError::corrupt(name + ": " + archive_message(archive_->zip)));

  // The header's size is never trusted: read until the end or one byte past
  // the part cap, or past what is left of the package's budget.
  const std::uint64_t left = kMaxPackageBytes - inflated_;
  // The extra byte tells a part that just fits from one that is too long. With 10 bytes left the
  // limit is 11: a part of 10 bytes ends with used at 10 and passes, while a longer one reaches 11
  // and is refused.
  const std::uint64_t limit = std::min<std::uint64_t>(kMaxPartBytes, left) + 1;
  std::string out;
  zip_stat_t st;
  zip_stat_init(&st);
  std::uint64_t hint = 1 << 16;
  // The stated size only sets the first buffer, between 64 KiB and 16 MiB. One byte is added so
  // that the read that finds the end needs no larger buffer. An entry claiming 1 GiB starts at 16
  // MiB and grows only as data really arrives.
  if (zip_stat_index(archive_->zip, index, 0, &st) == 0 && (st.valid & ZIP_STAT_SIZE))
    hint = std::min<std::uint64_t>(std::max<std::uint64_t>(st.size + 1, hint), 1u << 24);
  out.resize(std::min(hint, limit));
  std::uint64_t used = 0;
  while (used < limit) {
    if (used == out.size()) out.resize(std::min<std::uint64_t>(out.size() * 2, limit));
    zip_int64_t got = zip_fread(file, out.data() + used, out.size() - used);
    if (got < 0) {
      std::string m = zip_file_strerror(file);
      zip_fclose(file);
      // A failed read is charged too, for the bytes it inflated before the error.
      inflated_ += std::min(used, left);
      return tvrl_base::err(PptxError::corrupt(name + ": cannot inflate: " + m));
    }
    if (got == 0) break;
    used += static_cast<std::uint64_t>(got);
  }
  zip_fclose(file);
  inflated_ += std::min(used, left);
  if (used > kMaxPartBytes)
    return tvrl_base::err(
        PptxError::corrupt(name + ": part exceeds " + std::to_string(kMaxPartBytes) + " bytes"));
  if (used > left)
    return tvrl_base::err(PptxError::corrupt(name +
                                             ": the parts read from the package inflate to more than " +
                                             std::to_string(kMaxPackageBytes) + " bytes"));
  out.resize(used);
  return out;
}

tvrl_base::Result<std::optional<xml::Tree>, PptxError> Package::xml(std::string_view part) {
  auto raw = bytes(part);
  if (!raw) return tvrl_base::err(std::move(raw).error());
  if (!*raw) return std::optional<xml::Tree>{};
  std::string text = xml::decode_bytes(**raw);
  // Frees the raw bytes before parsing, so they are not held in memory beside the decoded text and
  // the tree.
  raw->reset();
  auto tree = xml::parse(std::move(text));
  if (!tree) return tvrl_base::err(PptxError::corrupt(std::string(part) + ": " + tree.error().message));
  return std::optional<xml::Tree>(std::move(tree).value());
}

// Copies the entries in archive order. The offered filter is asked by name first, so a part it
// declines is never inflated; rewrite then sees the bytes and returns a replacement, or nothing to
// keep the part. Both get the name without leading slashes, while the copy keeps the name as
// stored.
tvrl_base::Result<void, PptxError> Package::write_copy(const std::filesystem::path& out,
                                                       const PartFilter& offered,
                                                       const PartRewrite& rewrite) {
  zip_t* src = archive_->zip;
  const zip_int64_t n = zip_get_num_entries(src, 0);
  if (n <= 0) return tvrl_base::err(PptxError::corrupt("the package has no entries"));
  int code = 0;
  // Truncating: libzip writes a temporary file beside out and renames it on close.
  zip_t* dst = zip_open(out.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &code);
  if (!dst) {
    zip_error_t ze;
    zip_error_init_with_code(&ze, code);
    const int sys = system_errno(&ze);
    zip_error_fini(&ze);
    return tvrl_base::err(PptxError::io(out, std::error_code(sys ? sys : EIO, std::generic_category())));
  }
  // Gives up the copy without touching out. Messages are built before the call, while the archive
  // they come from still exists.
  auto fail = [&](std::string message) {
    zip_discard(dst);
    return tvrl_base::err(PptxError::corrupt(std::move(message)));
  };
  // Replacement bytes live until the archive is written.
  std::vector<std::unique_ptr<std::string>> kept;
  for (zip_int64_t i = 0; i < n; ++i) {
    const auto index = static_cast<zip_uint64_t>(i);
    const char* raw = zip_get_name(src, index, ZIP_FL_ENC_RAW);
    const char* guessed = zip_get_name(src, index, ZIP_FL_ENC_GUESS);
    if (!raw || !guessed) return fail("entry " + std::to_string(i) + ": " + archive_message(src));
    const std::string raw_name(raw);
    std::string_view part(guessed);
    while (!part.empty() && part.front() == '/') part.remove_prefix(1);
    const std::string part_name(part);

    zip_source_t* source = nullptr;
    bool replaced = false;
    if (offered(part_name)) {
      auto read = read_entry(index, part_name);
      if (!read) {
        zip_discard(dst);
        return tvrl_base::err(std::move(read).error());
      }
      if (auto replacement = rewrite(part_name, *read)) {
        kept.push_back(std::make_unique<std::string>(std::move(*replacement)));
        source = zip_source_buffer(dst, kept.back()->data(), kept.back()->size(), 0);
        replaced = true;
      }
    }
    if (!source) source = zip_source_zip(dst, src, index, ZIP_FL_COMPRESSED, 0, -1);
    if (!source) return fail(part_name + ": " + archive_message(dst));
    // With ZIP_FL_OVERWRITE a repeated name replaces the earlier entry, so the later one wins as
    // it does in the index. The number returned can then differ from i, which is why added is used
    // below.
    const zip_int64_t added = zip_file_add(dst, raw_name.c_str(), source, ZIP_FL_ENC_GUESS | ZIP_FL_OVERWRITE);
    if (added < 0) {
      // libzip takes over the source only when the add succeeds.
      zip_source_free(source);
      return fail(part_name + ": " + archive_message(dst));
    }
    // A copied entry keeps its method, so its bytes are never inflated or deflated again.
    zip_int32_t method = ZIP_CM_DEFLATE;
    zip_stat_t st;
    zip_stat_init(&st);
    if (!replaced && zip_stat_index(src, index, 0, &st) == 0 && (st.valid & ZIP_STAT_COMP_METHOD))
      method = st.comp_method;
    if (zip_set_file_compression(dst, static_cast<zip_uint64_t>(added), method, 0) != 0)
      return fail(part_name + ": " + archive_message(dst));
  }
  // The data is read and written here, so the source archive and the kept buffers must last until
  // this call. A failed close leaves dst open: its error is read first, then it is discarded.
  if (zip_close(dst) != 0) {
    const int sys = system_errno(zip_get_error(dst));
    const std::string message = archive_message(dst);
    zip_discard(dst);
    if (sys) return tvrl_base::err(PptxError::io(out, std::error_code(sys, std::generic_category())));
    return tvrl_base::err(PptxError::corrupt("cannot write the copy: " + message));
  }
  return {};
}

// Finds the relationships beside the part: "ppt/slides/slide1.xml" leads to
// "ppt/slides/_rels/slide1.xml.rels", and an empty name leads to "_rels/.rels", those of the
// package itself. A missing part and an unreadable one both give an empty list.
std::vector<Rel> Package::rels(std::string_view part) {
  auto [folder, file] = split_dir(part);
  std::string rels_part = folder.empty() ? "_rels/" + std::string(file) + ".rels"
                                         : std::string(folder) + "/_rels/" + std::string(file) + ".rels";
  std::vector<Rel> out;
  auto tree = xml(rels_part);
  if (!tree || !*tree) return out;
  for (xml::Node r : (*tree)->root().children()) {
    auto id = r.attr("Id");
    auto target = r.attr("Target");
    if (!id || !target) continue;
    Rel rel;
    rel.id = std::string(*id);
    if (auto type = r.attr("Type")) {
      auto slash = type->rfind('/');
      // Keeps the last segment of the type, so one ending in "/relationships/image" becomes
      // "image".
      rel.rel_type = std::string(slash == std::string_view::npos ? *type : type->substr(slash + 1));
    }
    if (auto mode = r.attr("TargetMode")) {
      std::string m = std::string(*mode);
      for (char& c : m)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
      rel.external = m == "external";
    }
    // An external target is kept as written, since it is not a path in the package. Others are
    // resolved against the folder of the part, not the "_rels" folder.
    rel.target = rel.external ? std::string(*target) : resolve_target(folder, *target);
    out.push_back(std::move(rel));
  }
  return out;
}

namespace {

std::string percent_decode(std::string_view t) {
  if (t.find('%') == std::string_view::npos) return std::string(t);
  std::string out = tvrl_base::percent_decode(t);
  // Falls back to the text as written when decoding does not give UTF-8: "a%20b.png" becomes "a
  // b.png", but "%FF" stays as it is.
  if (!tvrl_base::is_valid_utf8(out)) return std::string(t);
  return out;
}

}  // namespace

// Turns a target into a part name without a leading '/': "../media/image1.png" in "ppt/slides"
// gives "ppt/media/image1.png". A target that starts with '/' ignores the folder. Escapes are
// decoded before the split, so an encoded dot or slash acts like a plain one.
std::string resolve_target(std::string_view folder, std::string_view target) {
  std::string t = percent_decode(target);
  std::string joined;
  if (!t.empty() && t[0] == '/') {
    joined = t.substr(1);
  } else if (folder.empty()) {
    joined = t;
  } else {
    joined = std::string(folder) + "/" + t;
  }
  // Views into joined, which must stay unchanged until out is built.
  std::vector<std::string_view> kept;
  std::string_view rest = joined;
  while (true) {
    auto slash = rest.find('/');
    std::string_view seg = rest.substr(0, slash);
    if (seg == "..") {
      // A ".." with nothing left to remove is dropped, so the result cannot climb above the
      // package root.
      if (!kept.empty()) kept.pop_back();
    } else if (!seg.empty() && seg != ".") {
      kept.push_back(seg);
    }
    if (slash == std::string_view::npos) break;
    rest.remove_prefix(slash + 1);
  }
  std::string out;
  for (std::size_t i = 0; i < kept.size(); ++i) {
    if (i) out.push_back('/');
    out.append(kept[i]);
  }
  return out;
}

// Both halves are views into the caller's text. A name without a folder gives an empty first half:
// "a.xml" becomes "" and "a.xml".
std::pair<std::string_view, std::string_view> split_dir(std::string_view part) {
  while (!part.empty() && part.front() == '/') part.remove_prefix(1);
  auto slash = part.rfind('/');
  if (slash == std::string_view::npos) return {std::string_view(), part};
  return {part.substr(0, slash), part.substr(slash + 1)};
}

}  // namespace tvrl_pptx::package
