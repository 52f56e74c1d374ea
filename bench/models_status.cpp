// Store::status over the four built-in packs, all ready (sparse files of the
// manifest sizes, unpacked folder, marker with the files' times): metadata only.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>

#include "tvrl_base/fs.hpp"
#include "tvrl_models/store.hpp"

namespace {
namespace fs = std::filesystem;
using tvrl_models::store::Store;

// Lays out every pack of the manifest under a temporary root, then times one status query per pack
// in each iteration. make_ready has to finish before the loop, because the files, the unpacked
// folders and the marker together are what the store judges a pack by. A pack that is not Ready
// stops the benchmark, so the reported time only covers the ready path.
void make_ready(const fs::path& root, const tvrl_models::Manifest& manifest) {
  for (const tvrl_models::Pack& pack : manifest.packs) {
    const fs::path dir = root / pack.dir;
    fs::create_directories(dir);
    tvrl_models::store::Marker marker;
    marker.version = pack.version;
    for (const tvrl_models::FileSpec& file : pack.files) {
      const fs::path path = dir / file.name;
      const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
      // Growing an empty file with ftruncate gives it the full manifest size without writing data,
      // so even large packs take almost no disk space or setup time.
      if (fd < 0 || ::ftruncate(fd, static_cast<off_t>(file.bytes)) != 0) std::abort();
      ::close(fd);
      if (file.unpack) {
        fs::create_directories(dir / *file.unpack);
        if (!tvrl_base::write_file_atomic(dir / *file.unpack / tvrl_models::store::kUnpackedName,
                                          file.sha256)) {
          std::abort();
        }
      }
      // The time is read after ftruncate, which changes it; a value taken earlier would not match
      // the file.
      marker.files[file.name] = {file.sha256, file.bytes, tvrl_models::store::modified_ns(path)};
    }
    if (!Store::save_marker(dir, marker)) std::abort();
  }
}

void BM_StatusOfFourReadyPacks(benchmark::State& state) {
  auto tmp = std::move(tvrl_base::TempDir::create("models-bench-").value());
  const tvrl_models::Manifest& manifest = tvrl_models::manifest();
  make_ready(tmp.path(), manifest);
  Store store(tmp.path());
  for (auto _ : state) {
    for (const tvrl_models::Pack& pack : manifest.packs) {
      auto st = store.status(pack.id);
      if (!st || st->state != tvrl_models::store::PackState::Ready) {
        state.SkipWithError("pack not ready");
        return;
      }
      benchmark::DoNotOptimize(st->bytes_present);
    }
  }
}
BENCHMARK(BM_StatusOfFourReadyPacks)->Unit(benchmark::kMicrosecond);

}  // namespace
