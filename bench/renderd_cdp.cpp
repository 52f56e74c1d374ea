// Receiving and decoding one screenshot reply (a 1920x1080 q95 JPEG's size,
// about 280 KB of base64) from a loopback DevTools endpoint.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <atomic>
#include <string>
#include <thread>

#include "tvrl_base/hash.hpp"
#include "tvrl_base/random.hpp"
#include "tvrl_renderd/cdp.hpp"

namespace {

constexpr std::size_t kJpegBytes = 210 * 1024;

std::string frame(std::string_view payload) {
  std::string f = "\x81";
  f.push_back(static_cast<char>(127));
  for (int s = 56; s >= 0; s -= 8) f.push_back(static_cast<char>((payload.size() >> s) & 0xFF));
  f.append(payload);
  return f;
}

bool read_until(int fd, std::string& buf, std::string_view end) {
  while (buf.find(end) == std::string::npos) {
    char tmp[4096];
    const ssize_t n = ::recv(fd, tmp, sizeof tmp, 0);
    if (n <= 0) return false;
    buf.append(tmp, static_cast<std::size_t>(n));
  }
  return true;
}

// Answers /json/list, upgrades, then replies to every command: a screenshot
// with the fixed data, anything else with an empty result.
class Endpoint {
 public:
  Endpoint() {
    data_ = tvrl_base::base64_encode(*tvrl_base::random_bytes(kJpegBytes));
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::listen(fd_, 4);
    socklen_t len = sizeof addr;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  ~Endpoint() {
    ::shutdown(fd_, SHUT_RDWR);
    if (peer_ >= 0) ::shutdown(peer_, SHUT_RDWR);
    thread_.join();
    ::close(fd_);
  }
  std::uint16_t port() const { return port_; }
  std::size_t data_size() const { return data_.size(); }

 private:
  void send_all(int fd, std::string_view s) {
    while (!s.empty()) {
      const ssize_t n = ::send(fd, s.data(), s.size(), MSG_NOSIGNAL);
      if (n <= 0) return;
      s.remove_prefix(static_cast<std::size_t>(n));
    }
  }

  void serve() {
    const int list = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (list < 0) return;
    std::string buf;
    read_until(list, buf, "\r\n\r\n");
    const std::string body = R"([{"type":"page","webSocketDebuggerUrl":"ws://127.0.0.1:)" + std::to_string(port_) +
                             R"(/devtools/page/B"}])";
    send_all(list, "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body);
    ::close(list);
    peer_ = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (peer_ < 0) return;
    buf.clear();
    read_until(peer_, buf, "\r\n\r\n");
    const std::size_t k = buf.find("Sec-WebSocket-Key: ") + 19;
    const std::string key = buf.substr(k, buf.find("\r\n", k) - k) + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
    const auto digest = tvrl_base::sha1(key);
    send_all(peer_, "HTTP/1.1 101 Switching Protocols\r\nSec-WebSocket-Accept: " +
                        tvrl_base::base64_encode(std::string_view(reinterpret_cast<const char*>(digest.data()), 20)) +
                        "\r\n\r\n");
    buf.erase(0, buf.find("\r\n\r\n") + 4);
    for (;;) {
      // Client frames are masked, with a 7- or 16-bit length.
      while (buf.size() < 2) {
        char tmp[4096];
        const ssize_t n = ::recv(peer_, tmp, sizeof tmp, 0);
        if (n <= 0) return;
        buf.append(tmp, static_cast<std::size_t>(n));
      }
      std::size_t len = static_cast<unsigned char>(buf[1]) & 0x7F;
      std::size_t head = 2;
      if (len == 126) head = 4;
      while (buf.size() < head + 4) {
        char tmp[4096];
        const ssize_t n = ::recv(peer_, tmp, sizeof tmp, 0);
        if (n <= 0) return;
        buf.append(tmp, static_cast<std::size_t>(n));
      }
      if (len == 126) len = (static_cast<unsigned char>(buf[2]) << 8) | static_cast<unsigned char>(buf[3]);
      while (buf.size() < head + 4 + len) {
        char tmp[4096];
        const ssize_t n = ::recv(peer_, tmp, sizeof tmp, 0);
        if (n <= 0) return;
        buf.append(tmp, static_cast<std::size_t>(n));
      }
      std::string payload = buf.substr(head + 4, len);
      for (std::size_t i = 0; i < payload.size(); ++i) payload[i] ^= buf[head + (i & 3)];
      buf.erase(0, head + 4 + len);
      const auto id_at = payload.find("\"id\":") + 5;
      const std::string id = payload.substr(id_at, payload.find(',', id_at) - id_at);
      if (payload.find("Page.captureScreenshot") != std::string::npos) {
        send_all(peer_, frame(R"({"id":)" + id + R"(,"result":{"data":")" + data_ + "\"}}"));
      } else {
        send_all(peer_, frame(R"({"id":)" + id + R"(,"result":{}})"));
      }
    }
  }

  std::string data_;
  int fd_ = -1;
  int peer_ = -1;
  std::uint16_t port_ = 0;
  std::thread thread_;
};

void BM_CaptureJpegReply(benchmark::State& state) {
  Endpoint endpoint;
  auto client = tvrl_renderd::cdp::Cdp::connect(endpoint.port());
  if (!client) {
    state.SkipWithError(client.error().display().c_str());
    return;
  }
  for (auto _ : state) {
    auto jpeg = client->capture_jpeg(95);
    if (!jpeg || jpeg->size() != kJpegBytes) {
      state.SkipWithError("bad screenshot reply");
      return;
    }
    benchmark::DoNotOptimize(jpeg->data());
  }
  state.counters["base64_bytes"] = static_cast<double>(endpoint.data_size());
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * endpoint.data_size()));
}
BENCHMARK(BM_CaptureJpegReply)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
