#include "tvrl_renderd/capture.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <algorithm>
#include <cstdio>
#include <limits>
#include <thread>

#include "tvrl_base/fd.hpp"
#include "tvrl_base/fs.hpp"
#include "tvrl_renderd/cdp.hpp"
#include "tvrl_renderd/chrome.hpp"
#include "tvrl_renderd/leftovers.hpp"
#include "tvrl_renderd/resources.hpp"

namespace tvrl_renderd::pipeline {

namespace {

namespace fs = std::filesystem;
using tvrl_base::err;
using Clock = std::chrono::steady_clock;

// A worker may be added for every 120 frames to capture; a chunk is an 18th
// of the frames, 10 to 120, so that a worker added on the way shares in few.
constexpr std::uint32_t kWorkerFrames = 120;
constexpr std::uint32_t kMinChunk = 10;
constexpr std::uint32_t kChunksPerRender = 18;
constexpr std::uint32_t kSampleShots = 8;
constexpr std::uint32_t kProgressStep = 60;
constexpr std::uint64_t kAddMemory = std::uint64_t{4} << 30;
constexpr std::uint64_t kShedMemory = std::uint64_t{3} << 30;
// What a browser on the renderer page may take, before its page is loaded.
constexpr std::uint64_t kBrowserMemory = std::uint64_t{1} << 30;
constexpr std::uint8_t kAddFreePercent = 20;
constexpr std::uint8_t kShedFreePercent = 10;
constexpr unsigned kMaxWorkers = 3;

// Whole-file replacement by a temporary file and rename, without fsync: a
// frame is a cache entry, and a killed process leaves either no file or the
// whole file; two fsyncs per frame would cost more than the capture itself.
// Both are made inside the work folder's descriptor, so a frame lands in the
// folder the capture began in even when that folder moves meanwhile; path is
// for errors.
Result<void, RenderError> write_frame_file(int dir, const fs::path& path, std::string_view bytes) {
  const auto failed = [&](int code) {
    return err(RenderError::io(path, std::error_code(code, std::generic_category())));
  };
  const std::string name = path.filename().native();
  std::string temp;
  int fd = -1;
  for (int attempt = 0; fd < 0; ++attempt) {
    auto suffix = random_suffix();
    if (!suffix) return err(std::move(suffix).error());
    temp = "." + name + ".tmp-" + *suffix;
    fd = ::openat(dir, temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0 && (errno != EEXIST || attempt >= 16)) return failed(errno);
  }
  if (auto written = tvrl_base::write_all(fd, bytes); !written) {
    ::close(fd);
    ::unlinkat(dir, temp.c_str(), 0);
    return failed(written.error().code);
  }
  if (::close(fd) != 0 || ::renameat(dir, temp.c_str(), dir, name.c_str()) != 0) {
    const int code = errno;
    ::unlinkat(dir, temp.c_str(), 0);
    return failed(code);
  }
  return {};
}

// A frame file's bytes read inside the work folder's descriptor.
Result<std::string, RenderError> read_frame_file(int dir, const fs::path& path) {
  const int fd = ::openat(dir, path.filename().c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return err(RenderError::io(path, std::error_code(errno, std::generic_category())));
  std::string out;
  char block[65536];
  for (;;) {
    const ssize_t n = ::read(fd, block, sizeof block);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      const int code = errno;
      ::close(fd);
      return err(RenderError::io(path, std::error_code(code, std::generic_category())));
    }
    if (n == 0) break;
    out.append(block, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return out;
}

bool regular_file(const fs::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// A browser's DevTools waited for and connected on a thread of its own, so
// that the connection overlaps other work; an interrupt of the browser ends
// the thread's waits.
class Connecting {
 public:
  Connecting(chrome::Chrome& chrome, const BrowserTiming& timing)
      : thread_([this, &chrome, timing] {
          cdp::Options options;
          options.ready_timeout = timing.ready;
          options.read_timeout = timing.reply;
          if (auto ready = chrome.wait_ready(timing.launch); !ready) {
            result_.emplace(err(std::move(ready).error()));
            return;
          }
          result_.emplace(cdp::Cdp::connect(chrome.take_pipe(), options));
        }) {}
  Connecting(const Connecting&) = delete;
  Connecting& operator=(const Connecting&) = delete;
  ~Connecting() {
    if (thread_.joinable()) thread_.join();
  }
  // Waits for the thread; its connection or error.
  Result<cdp::Cdp, RenderError> take() {
    thread_.join();
    return std::move(*result_);
  }

 private:
  std::optional<Result<cdp::Cdp, RenderError>> result_;  // written by the thread, read after join
  std::thread thread_;                                    // last: started once the rest is ready
};

// A started browser; open waits for its DevTools (or for the connection
// begun when it started), so that an interrupt (a cancel) ends that wait as
// it ends every later one.
class ChromeBrowser final : public Browser {
 public:
  ChromeBrowser(std::unique_ptr<chrome::Chrome> chrome, const BrowserTiming& timing,
                std::unique_ptr<Connecting> connecting = nullptr)
      : chrome_(std::move(chrome)), launch_(timing.launch), connecting_(std::move(connecting)) {
    options_.ready_timeout = timing.ready;
    options_.read_timeout = timing.reply;
  }
  ChromeBrowser(const ChromeBrowser&) = delete;
  ChromeBrowser& operator=(const ChromeBrowser&) = delete;
  ~ChromeBrowser() override {
    // A connection still being made ends with the browser.
    if (connecting_) chrome_->interrupt();
  }

  Result<void, RenderError> open(const std::string& page_url) override {
    if (connecting_) {
      auto client = connecting_->take();
      connecting_.reset();
      if (!client) return err(std::move(client).error());
      cdp_.emplace(std::move(*client));
    } else {
      if (auto ready = chrome_->wait_ready(launch_); !ready) return err(std::move(ready).error());
      auto client = cdp::Cdp::connect(chrome_->take_pipe(), options_);
      if (!client) return err(std::move(client).error());
      cdp_.emplace(std::move(*client));
    }
    return cdp_->navigate(page_url);
  }
  Result<std::string, RenderError> render_at(std::uint32_t ms) override { return cdp_->render_at(ms); }
  Result<std::string, RenderError> capture_jpeg(std::uint8_t quality) override {
    return cdp_->capture_jpeg(quality);
  }
  std::vector<std::string> requested_urls() const override {
    return cdp_ ? cdp_->requested_urls() : std::vector<std::string>{};
  }
  std::string log_tail() const override { return chrome::log_tail(chrome_->log_path()); }
  void interrupt() override { chrome_->interrupt(); }

 private:
  std::unique_ptr<chrome::Chrome> chrome_;  // stopped last
  std::chrono::milliseconds launch_;
  cdp::Options options_;
  std::unique_ptr<Connecting> connecting_;  // joined before the browser stops
  std::optional<cdp::Cdp> cdp_;             // closed first
};

// A browser started before its launcher is called, connecting meanwhile,
// until it is handed out; stopped with the last copy of the launcher.
struct EarlyStart {
  std::mutex gate;
  std::unique_ptr<chrome::Chrome> chrome;  // guarded by gate
  std::unique_ptr<Connecting> connecting;  // guarded by gate
  fs::path executable;

  ~EarlyStart() {
    if (connecting) chrome->interrupt();
    connecting.reset();
  }
};

// First frame of the next chunk; the counter saturates instead of wrapping.
std::uint32_t claim(std::atomic<std::uint32_t>& next, std::uint32_t chunk) {
  std::uint32_t cur = next.load();
  for (;;) {
    const std::uint32_t after = cur > std::numeric_limits<std::uint32_t>::max() - chunk
                                    ? std::numeric_limits<std::uint32_t>::max()
                                    : cur + chunk;
    if (next.compare_exchange_weak(cur, after)) return cur;
  }
}

void report(const WorkerContext& ctx) {
  CaptureState& s = *ctx.state;
  const std::uint32_t d = s.done.fetch_add(1) + 1;
  {
    std::lock_guard<std::mutex> lock(s.pace_gate);
    s.paced = std::max(s.paced, d);
    s.paced_at = Clock::now();
  }
  if (!ctx.progress || (d != ctx.total && d % kProgressStep != 0)) return;
  std::lock_guard<std::mutex> lock(s.progress_gate);
  if (d > s.progress_reported) {
    s.progress_reported = d;
    ctx.progress(d, ctx.total);
  }
}

// Frames claimed at once.
std::uint32_t chunk_frames(std::uint32_t total) {
  const std::uint64_t even = (std::uint64_t{total} + kChunksPerRender - 1) / kChunksPerRender;
  return static_cast<std::uint32_t>(std::clamp<std::uint64_t>(even, kMinChunk, kWorkerFrames));
}

// One frame that is not present: paint it, then copy the previous frame when
// the keys match, else take a screenshot (its time counted in the pace when
// `counted`); the key is written last.
Result<void, RenderError> produce(const WorkerContext& ctx, Browser& browser, unsigned index, std::uint32_t f,
                                  bool counted) {
  CaptureState& s = *ctx.state;
  const auto painting = Clock::now();
  const fs::path jpg = frame_path(ctx.work, f, ".jpg");
  const std::uint64_t ms = std::uint64_t{f} * 1000 / ctx.fps;
  if (ms > std::numeric_limits<std::uint32_t>::max()) {
    return err(RenderError::invalid(jpg, "timeline too long"));
  }
  auto key = browser.render_at(static_cast<std::uint32_t>(ms));
  if (!key) return err(std::move(key).error());
  const auto may_write = [&] { return !ctx.may_write || ctx.may_write(); };
  bool copied = false;
  if (f > 0 && frame_present(ctx.work, f - 1)) {
    const auto previous_key = read_frame_file(ctx.work_fd, frame_path(ctx.work, f - 1, ".key"));
    if (previous_key && *previous_key == *key) {
      auto bytes = read_frame_file(ctx.work_fd, frame_path(ctx.work, f - 1, ".jpg"));
      if (!bytes) return err(std::move(bytes).error());
      if (!may_write()) return err(RenderError::cancelled());
      if (auto w = write_frame_file(ctx.work_fd, jpg, *bytes); !w) return err(std::move(w).error());
      s.reused.fetch_add(1);
      copied = true;
    }
  }
  if (!copied) {
    auto jpeg = browser.capture_jpeg(95);
    if (!jpeg) return err(std::move(jpeg).error());
    if (counted) {
      const auto took = Clock::now() - painting;
      std::lock_guard<std::mutex> lock(s.pace_gate);
      if (index < s.shots.size()) {
        ++s.shots[index].count;
        s.shots[index].time += std::chrono::duration_cast<std::chrono::nanoseconds>(took);
      }
    }
    if (!may_write()) return err(RenderError::cancelled());
    if (auto w = write_frame_file(ctx.work_fd, jpg, *jpeg); !w) return err(std::move(w).error());
    s.captured.fetch_add(1);
  }
  const fs::path key_path = frame_path(ctx.work, f, ".key");
  if (!may_write()) return err(RenderError::cancelled());
  if (auto w = write_frame_file(ctx.work_fd, key_path, *key); !w) return err(std::move(w).error());
  return {};
}

}  // namespace

LaunchBrowser chrome_browser(BrowserTiming timing) {
  return [timing](const fs::path& executable) -> Result<std::unique_ptr<Browser>, RenderError> {
    auto chrome = chrome::Chrome::start(executable);
    if (!chrome) return err(std::move(chrome).error());
    return std::unique_ptr<Browser>(
        std::make_unique<ChromeBrowser>(std::make_unique<chrome::Chrome>(std::move(*chrome)), timing));
  };
}

LaunchBrowser early_chrome_browser(const fs::path& executable, BrowserTiming timing) {
  auto early = std::make_shared<EarlyStart>();
  early->executable = executable;
  // A browser that cannot start now is started by the first call, which reports why.
  if (auto started = chrome::Chrome::start(executable)) {
    early->chrome = std::make_unique<chrome::Chrome>(std::move(*started));
    early->connecting = std::make_unique<Connecting>(*early->chrome, timing);
  }
  const LaunchBrowser next = chrome_browser(timing);
  return [early, next, timing](const fs::path& exe) -> Result<std::unique_ptr<Browser>, RenderError> {
    std::unique_ptr<chrome::Chrome> chrome;
    std::unique_ptr<Connecting> connecting;
    {
      std::lock_guard<std::mutex> lock(early->gate);
      if (early->chrome && exe == early->executable) {
        chrome = std::move(early->chrome);
        connecting = std::move(early->connecting);
      }
    }
    if (!chrome) return next(exe);
    return std::unique_ptr<Browser>(
        std::make_unique<ChromeBrowser>(std::move(chrome), timing, std::move(connecting)));
  };
}

Machine Machine::real() {
  return Machine{resources::available_memory_bytes, resources::memory_pressure_free_percent,
                 resources::available_cores};
}

// ---- Event channel ----

EventChannel::Sender::Sender(std::shared_ptr<EventChannel> channel) : channel_(std::move(channel)) {
  std::lock_guard<std::mutex> lock(channel_->mu_);
  ++channel_->senders_;
}

EventChannel::Sender::Sender(const Sender& other) : Sender(other.channel_) {}

EventChannel::Sender::~Sender() {
  {
    std::lock_guard<std::mutex> lock(channel_->mu_);
    --channel_->senders_;
  }
  channel_->cv_.notify_all();
}

void EventChannel::Sender::send(WorkerEvent event) const {
  {
    std::lock_guard<std::mutex> lock(channel_->mu_);
    channel_->queue_.push_back(std::move(event));
  }
  channel_->cv_.notify_all();
}

EventChannel::Status EventChannel::receive(std::chrono::milliseconds timeout, WorkerEvent& out) {
  std::unique_lock<std::mutex> lock(mu_);
  const bool woke = cv_.wait_for(lock, timeout, [&] { return !queue_.empty() || senders_ == 0; });
  if (!queue_.empty()) {
    out = std::move(queue_.front());
    queue_.pop_front();
    return Status::Event;
  }
  return woke ? Status::Disconnected : Status::Timeout;
}

// ---- Workers ----

fs::path frame_path(const fs::path& work, std::uint32_t frame, const char* ext) {
  char name[32];
  std::snprintf(name, sizeof name, "frame_%06u%s", frame, ext);
  return work / name;
}

bool frame_present(const fs::path& work, std::uint32_t frame) {
  return regular_file(frame_path(work, frame, ".jpg")) && regular_file(frame_path(work, frame, ".key"));
}

bool browser_gave_out(const RenderError& error) {
  if (error.is<error::Chromium>()) return true;
  const auto* cdp = error.get<error::Cdp>();
  // A page that reported its own errors while starting fails the same way in
  // any browser.
  return cdp != nullptr && cdp->text.rfind("renderer did not become ready\nPage errors:\n", 0) != 0;
}

namespace {

// The frames a worker has claimed and not finished yet.
struct Held {
  std::uint32_t next = 0;
  std::uint32_t end = 0;
  bool empty() const { return next >= end; }
};

// Whether the worker may claim a chunk. One started ahead of its turn waits,
// its page loaded, until it is allowed or no longer prepared for.
bool may_claim(CaptureState& s, unsigned index) {
  std::unique_lock<std::mutex> lock(s.admit_gate);
  for (;;) {
    if (s.abort.load(std::memory_order_acquire)) return false;
    if (index < s.allowed_workers.load(std::memory_order_acquire)) return true;
    if (index >= s.prepared_workers.load(std::memory_order_acquire)) return false;
    // The timed wake is a fallback for an abort set by a failing worker.
    s.admit_changed.wait_for(lock, std::chrono::milliseconds(20));
  }
}

// One browser's part of a worker: launch, page, the held chunk, then new
// chunks. held.next stays at the frame that failed; finished counts the
// frames this browser handled; its page's URLs are appended to urls.
Result<void, RenderError> run_browser(const WorkerContext& ctx, unsigned index, const EventChannel::Sender& events,
                                      Held& held, std::uint32_t& finished, std::vector<std::string>& urls) {
  CaptureState& s = *ctx.state;
  {
    std::unique_lock<std::mutex> lock(s.admit_gate);
    while (s.launches < index && !s.abort.load(std::memory_order_acquire)) {
      s.admit_changed.wait_for(lock, std::chrono::milliseconds(20));
    }
  }
  auto launched = ctx.launch(ctx.executable);
  {
    std::lock_guard<std::mutex> lock(s.admit_gate);
    s.launches = std::max(s.launches, index + 1);
  }
  s.admit_changed.notify_all();
  if (!launched) return err(std::move(launched).error());
  Browser& browser = **launched;
  // Known to a cancel from here until just before the browser is dropped.
  struct Registration {
    CaptureState& s;
    Browser* browser;
    bool taken = false;
    ~Registration() {
      if (!taken) return;
      std::lock_guard<std::mutex> lock(s.browsers_gate);
      s.browsers.erase(browser);
    }
  } registration{s, &browser};
  {
    std::lock_guard<std::mutex> lock(s.browsers_gate);
    if (s.interrupted) return err(RenderError::cancelled());
    s.browsers.insert(&browser);
    registration.taken = true;
  }
  const auto fail = [&](RenderError e) {
    const auto requested = browser.requested_urls();
    urls.insert(urls.end(), requested.begin(), requested.end());
    return err(RenderError::with_chrome_log(std::move(e), browser.log_tail()));
  };
  if (auto opened = browser.open(ctx.page_url); !opened) return fail(std::move(opened).error());
  events.send(WorkerEvent{WorkerEvent::Ready{index}});

  bool painted = false;  // the page has painted a frame
  bool stop = false;
  while (!stop) {
    if (held.empty()) {
      if (!may_claim(s, index)) break;
      const std::uint32_t start = claim(s.next_frame, ctx.chunk);
      if (start >= ctx.total) break;
      held = Held{start,
                  static_cast<std::uint32_t>(std::min<std::uint64_t>(ctx.total, std::uint64_t{start} + ctx.chunk))};
    }
    for (; held.next < held.end; ++held.next) {
      const std::uint32_t f = s.frames.empty() ? held.next : s.frames[held.next];
      if (ctx.cancel && ctx.cancel()) return fail(RenderError::cancelled());
      // On abort the rest of the chunk stays unprocessed.
      if (s.abort.load(std::memory_order_acquire)) {
        stop = true;
        break;
      }
      const bool counted = painted;
      if (frame_present(ctx.work, f)) {
        s.resumed.fetch_add(1);
      } else if (auto made = produce(ctx, browser, index, f, counted); !made) {
        return fail(std::move(made).error());
      } else {
        painted = true;
      }
      if (counted) {
        std::lock_guard<std::mutex> lock(s.pace_gate);
        if (index < s.shots.size()) ++s.shots[index].frames;
      }
      ++finished;
      report(ctx);
      if (s.on_frame_present) s.on_frame_present(f);
    }
  }
  const auto requested = browser.requested_urls();
  urls.insert(urls.end(), requested.begin(), requested.end());
  return {};
}

}  // namespace

Result<std::vector<std::string>, RenderError> capture_worker(const WorkerContext& ctx, unsigned index,
                                                             const EventChannel::Sender& events) {
  CaptureState& s = *ctx.state;
  std::vector<std::string> urls;
  Held held;
  unsigned replaced = 0;
  for (;;) {
    if (s.abort.load(std::memory_order_acquire)) return urls;
    std::uint32_t finished = 0;
    auto ran = run_browser(ctx, index, events, held, finished, urls);
    if (ran) return urls;
    // A browser interrupted by the cancel fails as whatever it was doing.
    if (ctx.cancel && ctx.cancel()) return err(RenderError::cancelled());
    RenderError error = std::move(ran).error();
    if (!browser_gave_out(error) || s.abort.load(std::memory_order_acquire)) return err(std::move(error));
    std::string reason = error.display();
    reason.resize(std::min(reason.size(), reason.find('\n')));
    // Every frame an added worker claimed is done: worker 0 claims the rest.
    if (index > 0 && held.empty()) {
      std::fprintf(stderr, "capture worker %u ends, its browser gave out: %s\n", index, reason.c_str());
      return urls;
    }
    if (replaced >= ctx.replacements || (replaced > 0 && finished == 0)) return err(std::move(error));
    ++replaced;
    std::fprintf(stderr, "capture worker %u starts a new browser (%u of %u), the last one gave out: %s\n", index,
                 replaced, ctx.replacements, reason.c_str());
  }
}

void run_capture_worker(const WorkerContext& ctx, unsigned index, EventChannel::Sender events) {
  auto result = capture_worker(ctx, index, events);
  if (!result) {
    ctx.state->abort.store(true, std::memory_order_release);
    events.send(WorkerEvent{WorkerEvent::Failed{index, std::move(result).error()}});
    return;
  }
  events.send(WorkerEvent{WorkerEvent::Finished{index, std::move(*result)}});
}

// ---- Monitor ----

void CaptureWorkerMonitor::receive(std::chrono::milliseconds timeout, std::atomic<bool>& abort) {
  WorkerEvent event;
  switch (events_->receive(timeout, event)) {
    case EventChannel::Status::Timeout:
      return;
    case EventChannel::Status::Disconnected:
      if (!first_error_) first_error_ = RenderError::cdp("capture workers disconnected");
      abort.store(true, std::memory_order_release);
      return;
    case EventChannel::Status::Event:
      break;
  }
  if (auto* ready = std::get_if<WorkerEvent::Ready>(&event.what)) {
    ready_.insert(ready->index);
  } else if (auto* finished = std::get_if<WorkerEvent::Finished>(&event.what)) {
    ++finished_;
    ended_.insert(finished->index);
    urls_.insert(urls_.end(), finished->urls.begin(), finished->urls.end());
  } else if (auto* failed = std::get_if<WorkerEvent::Failed>(&event.what)) {
    ++finished_;
    ended_.insert(failed->index);
    fail(std::move(failed->error), abort);
  }
}

void CaptureWorkerMonitor::fail(RenderError error, std::atomic<bool>& abort) {
  abort.store(true, std::memory_order_release);
  if (!first_error_) first_error_ = std::move(error);
}

CaptureWorkerMonitor::Startup CaptureWorkerMonitor::wait_until_ready(unsigned index, std::chrono::milliseconds limit,
                                                                      std::atomic<bool>& abort,
                                                                      const std::function<bool()>& enough) {
  const auto deadline = Clock::now() + limit;
  for (;;) {
    if (ready_.count(index) != 0) return Startup::Ready;
    if (first_error_ || abort.load(std::memory_order_acquire)) return Startup::Failed;
    if (ended_.count(index) != 0) return Startup::Ended;
    const auto now = Clock::now();
    if (now >= deadline || (enough && enough())) return Startup::TimedOut;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now);
    receive(std::max(std::chrono::milliseconds(1), std::min(left, timing_.poll_receive)), abort);
  }
}

CaptureWorkerMonitor::Pace CaptureWorkerMonitor::pace(CaptureState& state) {
  std::lock_guard<std::mutex> lock(state.pace_gate);
  const auto at = state.paced_at == Clock::time_point{} ? Clock::now() : state.paced_at;
  return Pace{state.paced, at, state.shots};
}

CaptureWorkerMonitor::Rate CaptureWorkerMonitor::rate(const Pace& from, const Pace& to, unsigned workers) {
  Rate out;
  if (to.frames > from.frames && to.at > from.at) {
    out.frames = static_cast<double>(to.frames - from.frames) / std::chrono::duration<double>(to.at - from.at).count();
  }
  double sum = 0;
  unsigned shooting = 0;
  for (std::size_t i = 0; i < to.shots.size() && i < workers; ++i) {
    const CaptureState::Shots before = i < from.shots.size() ? from.shots[i] : CaptureState::Shots{};
    const std::uint32_t n = to.shots[i].count - before.count;
    const auto busy = to.shots[i].time - before.time;
    // A worker that only copied frames tells nothing; one that made none is stuck.
    if (n == 0 || busy.count() <= 0) {
      if (to.shots[i].frames == before.frames) ++shooting;
      continue;
    }
    out.counted_shots += n;
    sum += static_cast<double>(n) / std::chrono::duration<double>(busy).count();
    ++shooting;
  }
  if (shooting > 0) out.shots = sum / shooting * workers;
  return out;
}

bool CaptureWorkerMonitor::faster(const Rate& before, const Rate& after) {
  if (before.counted_shots >= kSampleShots && after.counted_shots >= kSampleShots) {
    return after.shots >= 1.1 * before.shots;
  }
  return before.frames > 0 && after.frames >= 1.1 * before.frames;
}

void CaptureWorkerMonitor::sample(const Pace& since, CaptureState& state, std::uint32_t total) {
  const auto counted = [&] {
    std::lock_guard<std::mutex> lock(state.pace_gate);
    std::uint32_t n = 0;
    for (std::size_t i = 0; i < state.shots.size(); ++i) {
      n += state.shots[i].count - (i < since.shots.size() ? since.shots[i].count : 0);
    }
    return n;
  };
  const auto start = Clock::now();
  for (;;) {
    if (state.done.load() >= total || state.abort.load(std::memory_order_acquire)) return;
    const auto elapsed = Clock::now() - start;
    if (elapsed >= timing_.sample_limit || (elapsed >= timing_.sample && counted() >= kSampleShots)) return;
    // Past the window, the screenshots are counted often, so that the sample ends near its 8th.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        elapsed < timing_.sample ? timing_.sample - elapsed : std::chrono::milliseconds(10));
    receive(std::max(std::chrono::milliseconds(1), std::min(left, timing_.poll_receive)), state.abort);
  }
}

void CaptureWorkerMonitor::wait_until_finished(unsigned started, std::atomic<bool>& abort,
                                               std::atomic<unsigned>& allowed, const Machine& machine) {
  auto t = Clock::now();
  while (!first_error_ && finished_ < started) {
    receive(timing_.finish_receive, abort);
    if (Clock::now() - t < timing_.shed_step) continue;
    if (allowed.load(std::memory_order_acquire) >= 2) {
      const auto memory = machine.available_memory();
      const auto free = machine.free_percent();
      if ((memory && *memory < kShedMemory) || (free && *free <= kShedFreePercent)) {
        allowed.fetch_sub(1, std::memory_order_acq_rel);
      }
    }
    t = Clock::now();
  }
}

Result<CaptureWorkerMonitor::Outcome, RenderError> CaptureWorkerMonitor::into_result(unsigned peak) {
  ready_.clear();
  ended_.clear();
  if (first_error_) return err(std::move(*first_error_));
  return Outcome{std::move(urls_), peak};
}

// ---- Controller ----

Result<CaptureWorkerMonitor::Outcome, RenderError> capture_frames(
    std::uint32_t fps, const fs::path& work, const std::string& page_url, const fs::path& executable,
    std::uint32_t total, CaptureState& state, const Progress& progress, const CancelCheck& cancel,
    const CaptureOptions& options) {
  if (fps == 0) return err(RenderError::invalid(work, "fps must be 30 or 60"));
  const int work_fd = ::open(work.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (work_fd < 0) return err(RenderError::io(work, std::error_code(errno, std::generic_category())));
  const struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{work_fd};
  const WorkerContext ctx{fps,      work,   page_url,       executable,           total,
                          &state,   progress, cancel,       options.launch,       options.replacements,
                          options.may_write, work_fd, chunk_frames(total)};
  const CaptureTiming& timing = options.timing;
  CaptureWorkerMonitor monitor(state.events, timing);
  {
    std::lock_guard<std::mutex> lock(state.pace_gate);
    state.shots.assign(kMaxWorkers, CaptureState::Shots{});
  }

  std::vector<std::thread> threads;
  struct Joiner {
    std::vector<std::thread>& threads;
    ~Joiner() {
      for (auto& t : threads) t.join();
    }
  } joiner{threads};
  std::optional<EventChannel::Sender> sender(std::in_place, state.events);
  const auto start_worker = [&](unsigned index) {
    threads.emplace_back(run_capture_worker, std::cref(ctx), index, *sender);
  };

  // Every browser is interrupted at once, whatever it is waiting for, and
  // none is launched afterwards.
  const auto interrupt_all = [&state] {
    std::lock_guard<std::mutex> lock(state.browsers_gate);
    state.interrupted = true;
    state.abort.store(true, std::memory_order_release);
    for (Browser* b : state.browsers) b->interrupt();
    state.admit_changed.notify_all();
  };
  // A cancel interrupts every browser.
  struct CancelWatch {
    std::atomic<bool> over{false};
    std::thread thread;
    ~CancelWatch() {
      over = true;
      if (thread.joinable()) thread.join();
    }
  } watch;
  if (cancel) {
    watch.thread = std::thread([&cancel, &interrupt_all, &over = watch.over] {
      while (!over.load()) {
        if (cancel()) {
          interrupt_all();
          return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
      }
    });
  }

  // Workers below allowed claim chunks; those from allowed to prepared wait for their turn.
  const auto admit = [&state](unsigned allowed, unsigned prepared) {
    {
      std::lock_guard<std::mutex> lock(state.admit_gate);
      state.allowed_workers.store(allowed, std::memory_order_release);
      state.prepared_workers.store(prepared, std::memory_order_release);
    }
    state.admit_changed.notify_all();
  };
  const auto work_left = [&state, total] {
    return !state.abort.load(std::memory_order_acquire) && state.done.load() < total && state.next_frame.load() < total;
  };
  // Whether another worker may start beside `started` ones: a whole chunk is
  // left, the cap, the memory and the free memory allow it. The memory is
  // asked to hold the browsers started whose workers are not running yet too.
  const auto may_add = [&](unsigned started, unsigned running) {
    if (!work_left() || total - state.next_frame.load() < ctx.chunk) return false;
    const unsigned cores = std::max(1u, options.machine.cores());
    const auto memory = options.machine.available_memory();
    if (!memory) return false;
    const std::uint64_t units = (std::uint64_t{total} + kWorkerFrames - 1) / kWorkerFrames;
    const auto cap = static_cast<unsigned>(std::min<std::uint64_t>({units, cores, kMaxWorkers}));
    if (started >= cap || *memory < kAddMemory + (started - running) * kBrowserMemory) return false;
    const auto free = options.machine.free_percent();
    return free && *free >= kAddFreePercent;
  };

  start_worker(0);
  unsigned started = 1;
  unsigned peak = 1;
  std::vector<Clock::time_point> started_at(kMaxWorkers, Clock::now());
  // A worker's browser starts while the others load their pages and
  // capture, and its worker waits for its turn.
  const auto prepare = [&](unsigned index) {
    admit(state.allowed_workers.load(), index + 1);
    start_worker(index);
    started_at[index] = Clock::now();
    started = index + 1;
    peak = std::max(peak, started);
  };
  const auto first = monitor.wait_until_ready(0, timing.ready, state.abort);
  if (first == CaptureWorkerMonitor::Startup::TimedOut) {
    monitor.fail(RenderError::cdp("worker 0 startup timed out"), state.abort);
  }
  if (first == CaptureWorkerMonitor::Startup::Ready) {
    // Once the first page is up (the pages' loads would slow its own), every
    // worker the frames and the machine allow starts at once, each let in
    // after the pace with the ones before it.
    while (may_add(started, 1)) prepare(started);
    auto mark = CaptureWorkerMonitor::pace(state);
    monitor.sample(mark, state, total);
    unsigned running = 1;
    for (;;) {
      if (started == running) {
        if (!may_add(running, running)) break;
        prepare(running);
      }
      // An added worker that does not get going is withdrawn: the others
      // still claim every chunk.
      const auto waited = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - started_at[running]);
      const auto limit = std::max(std::chrono::milliseconds(0), timing.ready - waited);
      if (monitor.wait_until_ready(running, limit, state.abort, [&] { return !work_left(); }) !=
              CaptureWorkerMonitor::Startup::Ready ||
          !work_left()) {
        break;
      }
      auto now = CaptureWorkerMonitor::pace(state);
      const auto baseline = CaptureWorkerMonitor::rate(mark, now, running);
      admit(running + 1, started);
      mark = now;
      monitor.sample(mark, state, total);
      now = CaptureWorkerMonitor::pace(state);
      const auto with = CaptureWorkerMonitor::rate(mark, now, running + 1);
      if (CaptureWorkerMonitor::faster(baseline, with)) {
        ++running;
        continue;
      }
      // The new worker finishes the chunk it holds and ends.
      admit(running, 0);
      break;
    }
  }
  // A worker still waiting for its turn ends.
  admit(state.allowed_workers.load(), 0);
  sender.reset();
  monitor.wait_until_finished(started, state.abort, state.allowed_workers, options.machine);
  // The first error (a cancel another worker saw first included) ends the
  // wait at once: the browsers still launching or loading are interrupted
  // too, or their workers would hold the capture until their own limits.
  if (state.abort.load(std::memory_order_acquire)) interrupt_all();
  return monitor.into_result(peak);
}

}  // namespace tvrl_renderd::pipeline
