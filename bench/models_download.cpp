// Store::download_file of a 256 MiB file (TVRL_BENCH_MIB changes it) from a loopback
// server, against a bare libcurl loop that writes the same response to a file and hashes it.
#include <benchmark/benchmark.h>
#include <curl/curl.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include "tvrl_base/fs.hpp"
#include "tvrl_base/hash.hpp"
#include "tvrl_base/net/socket.hpp"
#include "tvrl_models/store.hpp"

#include "bench_bytes.hpp"

namespace {
namespace fs = std::filesystem;

// Two benchmarks fetch the same bytes from a Server thread on the loopback: one through
// Store::download_file, the other through a plain curl handle whose write callback, bare_write,
// writes and hashes each chunk. body() builds the payload once and both servers borrow it by
// reference. Each iteration starts from an absent or truncated target file, so the whole payload
// moves every time. Both report throughput from kSize, which makes the two rates directly
// comparable.
const std::size_t kSize = bench::file_bytes(256);

// Serves `body` with a Content-Length to every GET on 127.0.0.1, one connection at a time.
class Server {
 public:
  // Port 0 lets the kernel pick a free port, so the URL can be built only after bound_port has
  // read it back. The thread starts last because loop() uses fd_. The body is kept by reference
  // and must outlive the server.
  explicit Server(const std::string& body) : body_(body) {
    auto listener = tvrl_base::net::listen_loopback({.port = 0, .backlog = 8});
    if (!listener) std::abort();
    fd_ = *listener;
    auto port = tvrl_base::net::bound_port(fd_);
    if (!port) std::abort();
    url_ = "http://127.0.0.1:" + std::to_string(*port) + "/f.bin";
    thread_ = std::thread([this] { loop(); });
  }
  ~Server() {
    stop_ = true;
    // The loop notices stop_ after at most one 20 ms poll when idle, or after finishing the reply
    // in progress. Joining before the close keeps the thread from polling a descriptor that is
    // already closed.
    thread_.join();
    ::close(fd_);
  }
  const std::string& url() const { return url_; }

 private:
  void loop() {
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 20) <= 0) continue;
      const int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) continue;
      std::string in;
      char buf[4096];
      // A request may arrive in several pieces, so reading goes on until the blank line that ends
      // the headers. The request is not parsed: any path or Range header gets the same full 200
      // reply.
      while (in.find("\r\n\r\n") == std::string::npos) {
        const ssize_t n = ::recv(c, buf, sizeof buf, 0);
        if (n <= 0) break;
        in.append(buf, static_cast<std::size_t>(n));
      }
      std::string head = "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body_.size()) +
                         "\r\nConnection: close\r\n\r\n";
      send_all(c, head);
      send_all(c, body_);
      ::close(c);
    }
  }
  static void send_all(int fd, std::string_view data) {
    while (!data.empty()) {
      // MSG_NOSIGNAL turns a client that hung up into an error return instead of a SIGPIPE that
      // would end the process. A send may take only part of the data, so the view shrinks by what
      // was accepted.
      const ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
      if (n <= 0) return;
      data.remove_prefix(static_cast<std::size_t>(n));
    }
  }
  const std::string& body_;
  int fd_ = -1;
  std::string url_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

const std::string& body() {
  static const std::string bytes = bench::xorshift_bytes(kSize, 88172645463325252ULL);
  return bytes;
}

void BM_StoreDownloadFile(benchmark::State& state) {
  Server server(body());
  auto tmp = std::move(tvrl_base::TempDir::create("models-bench-dl-").value());
  const fs::path dir = tmp.path() / "p";
  fs::create_directories(dir);
  const tvrl_models::FileSpec file{
      "f.bin", kSize, tvrl_base::sha256_hex(body()), {server.url()}, std::nullopt};
  const tvrl_models::Pack pack{"p", "p", "1", "", "", "", {file}};
  tvrl_models::store::Store store(tmp.path(), tvrl_models::Manifest{1, {pack}});
  std::atomic<bool> cancel{false};
  for (auto _ : state) {
    // Removing the file and the pack marker makes every iteration a full download, and the pause
    // keeps that cleanup out of the measurement.
    state.PauseTiming();
    fs::remove(dir / "f.bin");
    fs::remove(dir / ".tvrl-pack.json");
    tvrl_models::store::Tracker tracker("p", kSize, [](const tvrl_models::Progress&) {});
    state.ResumeTiming();
    auto done = store.download_file(dir, pack, file, cancel, tracker);
    if (!done) {
      state.SkipWithError(done.error().display().c_str());
      return;
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kSize));
}
BENCHMARK(BM_StoreDownloadFile)->Unit(benchmark::kMillisecond)->Iterations(4)->UseRealTime();

struct Bare {
  int fd;
  tvrl_base::Sha256 hash;
};

std::size_t bare_write(char* data, std::size_t size, std::size_t count, void* user) {
  auto* b = static_cast<Bare*>(user);
  const std::size_t n = size * count;
  // Returning anything other than size * count makes libcurl abort the transfer, so a short write
  // fails the run and its bytes are never hashed.
  if (::write(b->fd, data, n) != static_cast<ssize_t>(n)) return 0;
  b->hash.update(std::string_view(data, n));
  return n;
}

void BM_BareCurlLoop(benchmark::State& state) {
  Server server(body());
  auto tmp = std::move(tvrl_base::TempDir::create("models-bench-bare-").value());
  const fs::path out = tmp.path() / "f.bin";
  curl_global_init(CURL_GLOBAL_DEFAULT);
  for (auto _ : state) {
    Bare b{::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644), {}};
    CURL* h = curl_easy_init();
    curl_easy_setopt(h, CURLOPT_URL, server.url().c_str());
    curl_easy_setopt(h, CURLOPT_BUFFERSIZE, 262144L);
    // Keeps a proxy set in the environment from being used for the loopback address.
    curl_easy_setopt(h, CURLOPT_NOPROXY, "127.0.0.1");
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, bare_write);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &b);
    const CURLcode rc = curl_easy_perform(h);
    curl_easy_cleanup(h);
    ::fsync(b.fd);
    ::close(b.fd);
    benchmark::DoNotOptimize(b.hash.finish_hex());
    // The result is checked only after the handle and the descriptor are released, so the early
    // return leaks neither.
    if (rc != CURLE_OK) {
      state.SkipWithError(curl_easy_strerror(rc));
      return;
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kSize));
}
BENCHMARK(BM_BareCurlLoop)->Unit(benchmark::kMillisecond)->Iterations(4)->UseRealTime();

}  // namespace
