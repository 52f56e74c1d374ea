// Receiving and decoding one screenshot reply (a 1920x1080 q95 JPEG's size,
// about 280 KB of base64) from a stand-in browser on the DevTools pipe.
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <string>
#include <thread>

#include "tvrl_base/hash.hpp"
#include "tvrl_base/random.hpp"
#include "tvrl_renderd/cdp.hpp"
#include "tvrl_renderd/devtools_pipe.hpp"

namespace {

// Measures a client's full round trip for a screenshot: sending the command, reading the long
// reply from the pipe and decoding its base64. Browser plays the other end on its own thread,
// reading NUL-terminated commands and answering each under the id it carried. The benchmark takes
// the client end of the pipe from it, connects, and then asks for the same picture repeatedly.
constexpr std::size_t kJpegBytes = 210 * 1024;

// Replies to every command until the client's end closes: a screenshot with
// the fixed data, the target list and attach as a browser does, anything else
// with an empty result.
class Browser {
 public:
  Browser() {
    // The bytes are random, not a real JPEG, since only their size is checked. 215040 bytes become
    // 286720 base64 characters.
    data_ = tvrl_base::base64_encode(*tvrl_base::random_bytes(kJpegBytes));
    auto pipe = tvrl_renderd::devtools_pipe::Pipe::create(in_, out_);
    if (pipe) client_ = std::move(*pipe);
    thread_ = std::thread([this] { serve(); });
  }
  ~Browser() {
    // Drops the client end if nobody took it, so that read() in serve() sees the end of the stream
    // and the join returns. A pipe that was taken must be closed by its new owner first.
    client_ = tvrl_renderd::devtools_pipe::Pipe();
    thread_.join();
    ::close(in_);
    ::close(out_);
  }
  tvrl_renderd::devtools_pipe::Pipe take_pipe() { return std::move(client_); }
  std::size_t data_size() const { return data_.size(); }

 private:
  void send_all(std::string s) {
    // On this pipe each message ends with a NUL byte, which the JSON itself never contains.
    s.push_back('\0');
    std::string_view rest = s;
    while (!rest.empty()) {
      const ssize_t n = ::write(out_, rest.data(), rest.size());
      if (n <= 0) return;
      rest.remove_prefix(static_cast<std::size_t>(n));
    }
  }

  void serve() {
    std::string buf;
    for (;;) {
      std::size_t end;
      while ((end = buf.find('\0')) == std::string::npos) {
        char tmp[4096];
        const ssize_t n = ::read(in_, tmp, sizeof tmp);
        if (n <= 0) return;
        buf.append(tmp, static_cast<std::size_t>(n));
      }
      const std::string command = buf.substr(0, end);
      // Only the finished command is removed; bytes of the next one that came in the same read
      // stay in the buffer.
      buf.erase(0, end + 1);
      // Skips the five characters of "id": and takes the text up to the next comma, so
      // {"id":7,"method":...} gives 7. The id must therefore be followed by another field.
      const auto id_at = command.find("\"id\":") + 5;
      const std::string id = command.substr(id_at, command.find(',', id_at) - id_at);
      if (command.find("Page.captureScreenshot") != std::string::npos) {
        send_all(R"({"id":)" + id + R"(,"result":{"data":")" + data_ + R"("},"sessionId":"S"})");
      } else if (command.find("Target.getTargets") != std::string::npos) {
        send_all(R"({"id":)" + id + R"(,"result":{"targetInfos":[{"type":"page","targetId":"P"}]}})");
      } else if (command.find("Target.attachToTarget") != std::string::npos) {
        send_all(R"({"id":)" + id + R"(,"result":{"sessionId":"S"}})");
      } else {
        send_all(R"({"id":)" + id + R"(,"result":{},"sessionId":"S"})");
      }
    }
  }

  std::string data_;
  int in_ = -1;
  int out_ = -1;
  tvrl_renderd::devtools_pipe::Pipe client_;
  std::thread thread_;
};

void BM_CaptureJpegReply(benchmark::State& state) {
  Browser browser;
  // Declared after browser and so destroyed before it, which closes the pipe before the browser's
  // destructor waits for its thread.
  auto client = tvrl_renderd::cdp::Cdp::connect(browser.take_pipe());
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
  state.counters["base64_bytes"] = static_cast<double>(browser.data_size());
  // Throughput counts the base64 characters received, not the smaller decoded image.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * browser.data_size()));
}
BENCHMARK(BM_CaptureJpegReply)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
