/*
 * Builds the disk contents that the model tests start from: pack folders that pass the store's
 * checks without real data, and gzip-compressed tar archives with chosen entries. For a pack, each
 * file is created and measured first, and the marker that describes them all is saved last. Pack
 * failures come back as a Result, while archive failures print a message and abort the process.
 */
#include "support/fixture.hpp"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include "tvrl_base/fs.hpp"
#include "tvrl_models/store.hpp"

namespace tvrl_models::testing {
namespace fs = std::filesystem;
using tvrl_base::err;

tvrl_base::Result<void, Error> make_ready(const fs::path& root, const Manifest& manifest,
                                          const std::vector<std::string>& ids) {
  for (const Pack& pack : manifest.packs) {
    bool wanted = ids.empty();
    // An id that matches no pack is passed over without an error.
    for (const std::string& id : ids) wanted = wanted || id == pack.id;
    if (!wanted) continue;
    const fs::path dir = root / pack.dir;
    std::error_code ec;
    fs::create_directories(dir, ec);
    if (ec) return err(Error::io("create", dir.string(), ec));
    store::Marker marker;
    marker.version = pack.version;
    for (const FileSpec& file : pack.files) {
      const fs::path path = dir / file.name;
      // O_TRUNC drops old content first, so after the resize the file reads as zeros only.
      const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
      if (fd < 0) return err(Error::io("create", path.string(), errno));
      // Growing the file this way writes no data, so even packs with large manifest sizes take
      // almost no disk space where sparse files are supported.
      const int rc = ::ftruncate(fd, static_cast<off_t>(file.bytes));
      // Kept before close, which may overwrite errno.
      const int e = errno;
      ::close(fd);
      if (rc != 0) return err(Error::io("resize", path.string(), e));
      if (file.unpack) {
        const fs::path unpacked = dir / *file.unpack;
        fs::create_directories(unpacked, ec);
        if (ec) return err(Error::io("create", unpacked.string(), ec));
        // The digest is written with no line end, because the store compares the text exactly.
        auto w = tvrl_base::write_file_atomic(unpacked / store::kUnpackedName, file.sha256);
        if (!w) return err(Error::io(w.error().message));
      }
      // The digest comes from the manifest and is not computed from the zeros on disk. The time is
      // read after the resize and close, so it is the file's final one; touching the file later
      // makes the pack Partial.
      marker.files[file.name] = store::Verified{file.sha256, file.bytes, store::modified_ns(path)};
    }
    if (auto saved = store::Store::save_marker(dir, marker); !saved) return saved;
  }
  return {};
}

// The filter and format have to be chosen before the archive is opened, and each entry's header
// must be complete before it is written.
void write_tar_gz(const fs::path& path, const std::vector<TarEntry>& entries) {
  archive* a = archive_write_new();
  archive_write_add_filter_gzip(a);
  archive_write_set_format_pax_restricted(a);
  if (archive_write_open_filename(a, path.c_str()) != ARCHIVE_OK) {
    std::fprintf(stderr, "write_tar_gz %s: %s\n", path.c_str(), archive_error_string(a));
    std::abort();
  }
  for (const TarEntry& t : entries) {
    archive_entry* e = archive_entry_new();
    archive_entry_set_pathname(e, t.path.c_str());
    // A fixed time keeps the entries independent of when the test runs.
    archive_entry_set_mtime(e, 1700000000, 0);
    switch (t.kind) {
      case TarEntry::Kind::File:
        archive_entry_set_filetype(e, AE_IFREG);
        archive_entry_set_perm(e, 0644);
        // The size goes into the header ahead of the data, and libarchive accepts no more data
        // than it announces.
        archive_entry_set_size(e, static_cast<la_int64_t>(t.data.size()));
        break;
      case TarEntry::Kind::Dir:
        archive_entry_set_filetype(e, AE_IFDIR);
        archive_entry_set_perm(e, 0755);
        break;
      case TarEntry::Kind::Symlink:
        archive_entry_set_filetype(e, AE_IFLNK);
        archive_entry_set_perm(e, 0777);
        archive_entry_set_symlink(e, t.data.c_str());
        break;
      case TarEntry::Kind::Hardlink:
        archive_entry_set_filetype(e, AE_IFREG);
        archive_entry_set_perm(e, 0644);
        // A hard link is a regular entry that names its target and has no content of its own, so
        // no size is set.
        archive_entry_set_hardlink(e, t.data.c_str());
        break;
      case TarEntry::Kind::Fifo:
        archive_entry_set_filetype(e, AE_IFIFO);
        archive_entry_set_perm(e, 0644);
        break;
    }
    // Warnings count as failures too, since only ARCHIVE_OK passes.
    if (archive_write_header(a, e) != ARCHIVE_OK) {
      std::fprintf(stderr, "write_tar_gz %s: %s\n", t.path.c_str(), archive_error_string(a));
      std::abort();
    }
    // For links, data is the target and is already in the header, so it must not be written as
    // content.
    if (t.kind == TarEntry::Kind::File && !t.data.empty()) {
      archive_write_data(a, t.data.data(), t.data.size());
    }
    archive_entry_free(e);
  }
  // Closing writes the end of the archive and flushes the compressor.
  archive_write_close(a);
  archive_write_free(a);
}

}  // namespace tvrl_models::testing
