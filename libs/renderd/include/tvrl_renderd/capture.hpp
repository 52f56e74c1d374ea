// Capture workers: one to three threads, each with its own browser on the
// renderer page, claim frames in chunks of at most 120 and store every frame
// as a JPEG plus its render key; a controller adds workers while the frame
// rate rises and memory allows, each one's browser started while the others
// capture, and sheds them under memory pressure. A worker whose browser dies
// or stops answering starts a new one and re-captures the frames of its chunk
// that are still missing.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <variant>
#include <vector>

#include "tvrl_base/result.hpp"
#include "tvrl_renderd/error.hpp"

namespace tvrl_renderd::pipeline {

using tvrl_base::Result;
using tvrl_renderd::error::RenderError;

using Progress = std::function<void(std::uint32_t done, std::uint32_t total)>;
using CancelCheck = std::function<bool()>;

// What a worker asks of its browser. The real one is the launcher plus the
// DevTools client (chrome_browser below).
class Browser {
 public:
  virtual ~Browser() = default;
  // Connects and loads the page; returns once it is ready.
  virtual Result<void, RenderError> open(const std::string& page_url) = 0;
  virtual Result<std::string, RenderError> render_at(std::uint32_t ms) = 0;
  virtual Result<std::string, RenderError> capture_jpeg(std::uint8_t quality) = 0;
  virtual std::vector<std::string> requested_urls() const = 0;
  virtual std::string log_tail() const = 0;
  // Ends whatever the browser is waiting for (a launch, a page, a reply),
  // from another thread; the browser is of no use afterwards.
  virtual void interrupt() {}
};

// Starts a browser (its error is the worker's, unchanged).
using LaunchBrowser =
    std::function<Result<std::unique_ptr<Browser>, RenderError>(const std::filesystem::path& executable)>;

// How long a real browser may take for each step before it counts as gone.
// A real browser is started by the launcher and waited for in open, where
// the capture's cancel can interrupt it.
// Each is the bound of one awaited condition, sized so that a two-core
// machine under a heavy load beside the render meets it.
struct BrowserTiming {
  std::chrono::milliseconds launch{60000};  // until its DevTools first answers
  std::chrono::milliseconds ready{120000};  // after navigating, until the page is ready
  std::chrono::milliseconds reply{60000};   // one DevTools reply
};
LaunchBrowser chrome_browser(BrowserTiming timing = {});
// Starts a browser now and connects to its DevTools on a thread of its own,
// so that its start overlaps other work (an export voicing its slides): the
// launcher hands it to its first call for that executable (a render's first
// capture browser), whose open waits for the connection, and starts others
// as chrome_browser(timing) does. A browser not handed out is stopped with
// the launcher's last copy.
LaunchBrowser early_chrome_browser(const std::filesystem::path& executable, BrowserTiming timing = {});

struct Machine {
  std::function<std::optional<std::uint64_t>()> available_memory;
  std::function<std::optional<std::uint8_t>()> free_percent;
  std::function<unsigned()> cores;
  static Machine real();
};

struct CaptureTiming {
  // Backstop for a worker's start-up. Every step of it has its own bound
  // (BrowserTiming), so this only catches a worker that ignores them.
  std::chrono::milliseconds ready{600000};
  // Pace window: the pace of the workers running is measured over at least
  // this long and 8 screenshots, at most sample_limit, before the next one is
  // let in and again after.
  std::chrono::milliseconds sample{500};
  std::chrono::milliseconds sample_limit{5000};
  std::chrono::milliseconds shed_step{5000};
  std::chrono::milliseconds finish_receive{250};
  std::chrono::milliseconds poll_receive{100};
};

struct CaptureOptions {
  LaunchBrowser launch = chrome_browser();
  Machine machine = Machine::real();
  CaptureTiming timing;
  // Browsers a worker may start after its first one died, per render. A new
  // browser that failed before finishing a frame is not replaced again.
  unsigned replacements = 3;
  // Asked before each frame file is written; false ends the capture
  // Cancelled with that frame unwritten. Empty: always true.
  std::function<bool()> may_write;
};

struct WorkerEvent {
  struct Ready {
    unsigned index;
  };
  struct Finished {
    unsigned index;
    std::vector<std::string> urls;
  };
  struct Failed {
    unsigned index;
    RenderError error;
  };
  std::variant<Ready, Finished, Failed> what;
};

// Unbounded many-producer channel; it disconnects when the last sender is gone.
class EventChannel {
 public:
  class Sender {
   public:
    explicit Sender(std::shared_ptr<EventChannel> channel);
    Sender(const Sender& other);
    Sender& operator=(const Sender&) = delete;
    ~Sender();
    void send(WorkerEvent event) const;

   private:
    std::shared_ptr<EventChannel> channel_;
  };
  enum class Status { Event, Timeout, Disconnected };
  // The next event within the timeout.
  Status receive(std::chrono::milliseconds timeout, WorkerEvent& out);

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<WorkerEvent> queue_;
  unsigned senders_ = 0;
};

// One render's capture counters, shared by reference with every worker.
struct CaptureState {
  std::atomic<std::uint32_t> next_frame{0};
  std::atomic<std::uint32_t> done{0};
  std::atomic<bool> abort{false};
  std::atomic<unsigned> allowed_workers{1};
  // Workers below this index that are not allowed yet wait, their page
  // loaded, until they are allowed or the bound drops; the others end.
  std::atomic<unsigned> prepared_workers{0};
  std::mutex admit_gate;
  std::condition_variable admit_changed;  // allowed, prepared or launches changed, or abort
  // Workers that have asked for their first browser: each asks after those
  // before it, so that a browser started early is worker 0's.
  unsigned launches = 0;  // guarded by admit_gate
  std::atomic<std::uint32_t> captured{0};
  std::atomic<std::uint32_t> reused{0};
  std::atomic<std::uint32_t> resumed{0};
  std::mutex progress_gate;
  std::uint32_t progress_reported = 0;  // guarded by progress_gate
  // The capture's pace: frames done and when the last of them was, and the
  // screenshots taken with the time each took from its paint on (a worker's
  // first frame, which pays for the first paint, not counted).
  std::mutex pace_gate;
  std::uint32_t paced = 0;                         // guarded by pace_gate
  std::chrono::steady_clock::time_point paced_at;  // guarded by pace_gate
  struct Shots {
    std::uint32_t frames = 0;  // the frames the worker made after its first
    std::uint32_t count = 0;
    std::chrono::nanoseconds time{0};
  };
  std::vector<Shots> shots;  // by worker; guarded by pace_gate, sized before the capture
  std::shared_ptr<EventChannel> events = std::make_shared<EventChannel>();
  // The frames to capture, in order, when not all below total: workers then
  // claim positions in this list (total is its length). Set before the capture.
  std::vector<std::uint32_t> frames;
  // Called by a worker once frame f is present (kept or just written); may be empty.
  std::function<void(std::uint32_t frame)> on_frame_present;
  // The workers' browsers, interrupted at once when the capture is cancelled;
  // once `interrupted`, a browser launched later is refused.
  std::mutex browsers_gate;
  std::set<Browser*> browsers;  // guarded by browsers_gate
  bool interrupted = false;     // guarded by browsers_gate
};

struct WorkerContext {
  std::uint32_t fps = 30;
  std::filesystem::path work;
  std::string page_url;
  std::filesystem::path executable;
  std::uint32_t total = 0;
  CaptureState* state = nullptr;
  Progress progress;
  CancelCheck cancel;
  LaunchBrowser launch;
  unsigned replacements = 0;
  std::function<bool()> may_write;  // as CaptureOptions::may_write
  int work_fd = -1;                 // work opened as a folder: frames are written inside it
  std::uint32_t chunk = 120;        // frames claimed at once
};

// "frame_" + f zero-padded to 6 digits + ext (".jpg" or ".key").
std::filesystem::path frame_path(const std::filesystem::path& work, std::uint32_t frame, const char* ext);
// Both files of the frame exist as regular files.
bool frame_present(const std::filesystem::path& work, std::uint32_t frame);

// A failure of the browser itself (start-up, connection, page load, a reply
// that never came), which a new browser may not repeat.
bool browser_gave_out(const RenderError& error);

// One worker: browser, page, then chunks until none is left, it is no longer
// allowed, or abort is set. When its browser gives out, a new one finishes
// the chunk it held (within the replacement budget); an added worker holding
// no chunk just ends. Returns the URLs all its pages requested.
Result<std::vector<std::string>, RenderError> capture_worker(const WorkerContext& context, unsigned index,
                                                             const EventChannel::Sender& events);
// Thread entry: runs the worker, sets abort on failure, sends Finished or Failed.
void run_capture_worker(const WorkerContext& context, unsigned index, EventChannel::Sender events);

class CaptureWorkerMonitor {
 public:
  explicit CaptureWorkerMonitor(std::shared_ptr<EventChannel> events, CaptureTiming timing = {})
      : events_(std::move(events)), timing_(timing) {}
  void receive(std::chrono::milliseconds timeout, std::atomic<bool>& abort);
  enum class Startup {
    Ready,     // the worker's page is ready
    Ended,     // the worker ended without getting ready, and without an error
    Failed,    // an error is recorded or abort is set
    TimedOut,  // the limit passed first; nothing is recorded
  };
  // Waits for the worker's page; TimedOut also once `enough` holds.
  Startup wait_until_ready(unsigned index, std::chrono::milliseconds limit, std::atomic<bool>& abort,
                           const std::function<bool()>& enough = {});
  // Records the error unless one is recorded, and sets abort.
  void fail(RenderError error, std::atomic<bool>& abort);
  // A point of the capture's pace (CaptureState's counters); `at` is when
  // the last frame was done, or the point's own time before the first one.
  struct Pace {
    std::uint32_t frames = 0;
    std::chrono::steady_clock::time_point at;
    std::vector<CaptureState::Shots> shots;
  };
  static Pace pace(CaptureState& state);
  // The pace from one point to a later one with that many workers running:
  // frames per second, and screenshots per second the workers would make
  // if each were busy with screenshots alone (the mean over the workers
  // that took one or made no frame at all, times the workers), on which the
  // frames' contents, that make a copy of a still frame far cheaper than a
  // screenshot, weigh less.
  struct Rate {
    double frames = 0;
    double shots = 0;
    std::uint32_t counted_shots = 0;
  };
  static Rate rate(const Pace& from, const Pace& to, unsigned workers);
  // At least 10 % faster: by the screenshots when both counted 8, else by the frames.
  static bool faster(const Rate& before, const Rate& after);
  // Receives events until the sample window from now is over (timing's
  // sample and sample_limit; the screenshots counted from since), every
  // frame is done, or abort is set.
  void sample(const Pace& since, CaptureState& state, std::uint32_t total);
  void wait_until_finished(unsigned started, std::atomic<bool>& abort, std::atomic<unsigned>& allowed,
                           const Machine& machine);
  struct Outcome {
    std::vector<std::string> urls;
    unsigned workers = 0;
  };
  Result<Outcome, RenderError> into_result(unsigned peak);

 private:
  std::shared_ptr<EventChannel> events_;
  CaptureTiming timing_;
  unsigned finished_ = 0;
  std::vector<std::string> urls_;
  std::optional<RenderError> first_error_;
  std::set<unsigned> ready_;
  std::set<unsigned> ended_;
};

// Captures every frame below total that is missing from work. Returns the
// URLs requested by all workers' pages and the peak number of workers
// started, or the first error; returns only after every worker has ended.
Result<CaptureWorkerMonitor::Outcome, RenderError> capture_frames(
    std::uint32_t fps, const std::filesystem::path& work, const std::string& page_url,
    const std::filesystem::path& executable, std::uint32_t total, CaptureState& state, const Progress& progress,
    const CancelCheck& cancel, const CaptureOptions& options = {});

}  // namespace tvrl_renderd::pipeline
