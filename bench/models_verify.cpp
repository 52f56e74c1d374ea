// Verifying a present 1 GiB pack file (TVRL_BENCH_MIB changes it; Store::download hashes
// it in 256 KiB reads from the page cache and marks it) against OpenSSL SHA-256 of the
// same bytes in memory.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <string>

#include "bench_bytes.hpp"
#include "tvrl_base/fs.hpp"
#include "tvrl_base/hash.hpp"
#include "tvrl_models/store.hpp"

namespace {
namespace fs = std::filesystem;

// Both benchmarks hash the same generated bytes, once as a file that the store finds already in
// place and once straight from memory, so the gap between them is the cost of reading and
// bookkeeping. bytes() builds the data on its first call and keeps it for the whole process.
const std::size_t kSize = bench::file_bytes(1024);

const std::string& bytes() {
  static const std::string data = bench::xorshift_bytes(kSize, 0x9E3779B97F4A7C15ULL);
  return data;
}

void BM_VerifyPresentFile(benchmark::State& state) {
  auto tmp = std::move(tvrl_base::TempDir::create("models-bench-verify-").value());
  const fs::path dir = tmp.path() / "p";
  fs::create_directories(dir);
  if (!tvrl_base::write_file_atomic(dir / "big.bin", bytes())) std::abort();
  // The URL list is empty, so the file on disk is the only source for this pack; its digest comes
  // from the same bytes and therefore matches.
  const tvrl_models::FileSpec file{"big.bin", kSize, tvrl_base::sha256_hex(bytes()), {}, std::nullopt};
  tvrl_models::store::Store store(tmp.path(), tvrl_models::Manifest{1, {{"p", "p", "1", "", "", "", {file}}}});
  // Reports unlimited free space, so the result does not depend on how full the disk is.
  store.space = [](const fs::path&) -> tvrl_base::Result<std::uint64_t, tvrl_models::Error> { return UINT64_MAX; };
  std::atomic<bool> cancel{false};
  for (auto _ : state) {
    state.PauseTiming();
    // A marker left by the previous iteration could let the store accept the file without hashing
    // it again.
    fs::remove(dir / ".tvrl-pack.json");
    state.ResumeTiming();
    auto done = store.download("p", cancel, [](const tvrl_models::Progress&) {});
    if (!done) {
      state.SkipWithError(done.error().display().c_str());
      return;
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kSize));
}
BENCHMARK(BM_VerifyPresentFile)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

void BM_Sha256InMemory(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(tvrl_base::sha256_hex(bytes()));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kSize));
}
BENCHMARK(BM_Sha256InMemory)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

}  // namespace
