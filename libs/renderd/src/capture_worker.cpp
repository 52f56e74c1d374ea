#include "capture_worker.hpp"

#include <algorithm>
#include <cstdio>
#include <limits>
#include <optional>
#include <thread>

namespace tvrl_renderd::pipeline {

namespace {

namespace fs = std::filesystem;
using tvrl_base::err;
using Clock = std::chrono::steady_clock;

constexpr std::uint32_t kProgressStep = 60;
// Instants asked for in one renderKeys call.
constexpr std::size_t kKeyBatch = 1024;
constexpr std::uint8_t kQuality = 95;
// How often a worker with nothing to claim looks again while others hold
// the last runs (one may come back).
constexpr auto kHeldPoll = std::chrono::milliseconds(5);

// The frame is stored: counted, reported and announced.
void report(const WorkerContext& ctx, std::uint32_t frame) {
  CaptureState& s = *ctx.state;
  const std::uint32_t d = s.done.fetch_add(1) + 1;
  if (ctx.progress && (d == ctx.total() || d % kProgressStep == 0)) {
    std::lock_guard<std::mutex> lock(s.progress_gate);
    if (d > s.progress_reported) {
      s.progress_reported = d;
      ctx.progress(d, ctx.total());
    }
  }
  if (s.on_frame_present) s.on_frame_present(frame);
}

// The instant the page shows frame f at.
Result<std::uint32_t, RenderError> frame_ms(const WorkerContext& ctx, std::uint32_t f) {
  const std::uint64_t ms = std::uint64_t{f} * 1000 / ctx.fps;
  if (ms > std::numeric_limits<std::uint32_t>::max()) {
    return err(RenderError::invalid(ctx.store->path(f, ".jpg"), "timeline too long"));
  }
  return static_cast<std::uint32_t>(ms);
}

// The list of screenshots from this browser's keys, unless another browser
// has given them (or gives them now: waited for). Nothing on abort.
Result<void, RenderError> give_keys(const WorkerContext& ctx, Browser& browser) {
  CaptureState& s = *ctx.state;
  {
    std::unique_lock<std::mutex> lock(s.keys_gate);
    // The timed wake is a fallback for an abort set by a failing worker.
    while (s.keying && !s.owned_list && !s.abort.load(std::memory_order_acquire)) {
      s.keys_changed.wait_for(lock, std::chrono::milliseconds(20));
    }
    if (s.owned_list || s.abort.load(std::memory_order_acquire)) return {};
    s.keying = true;
  }
  struct Release {
    CaptureState& s;
    ~Release() {
      {
        std::lock_guard<std::mutex> lock(s.keys_gate);
        s.keying = false;
      }
      s.keys_changed.notify_all();
    }
  } release{s};
  const std::vector<std::uint32_t>& frames = *ctx.frames;
  std::vector<std::string> keys;
  keys.reserve(frames.size());
  std::vector<std::uint32_t> times;
  for (std::size_t at = 0; at < frames.size(); at += kKeyBatch) {
    if (ctx.cancel && ctx.cancel()) return err(RenderError::cancelled());
    if (s.abort.load(std::memory_order_acquire)) return {};
    times.clear();
    for (std::size_t i = at; i < std::min(frames.size(), at + kKeyBatch); ++i) {
      auto ms = frame_ms(ctx, frames[i]);
      if (!ms) return err(std::move(ms).error());
      times.push_back(*ms);
    }
    auto batch = browser.render_keys(times);
    if (!batch) return err(std::move(batch).error());
    keys.insert(keys.end(), std::make_move_iterator(batch->begin()), std::make_move_iterator(batch->end()));
  }
  const FrameStore& store = *ctx.store;
  FrameCheck check;
  auto list = std::make_unique<ShotList>(frames, std::move(keys), [&](std::uint32_t f, const std::string& key) {
    return kept_source(store, f, key, check).has_value();
  });
  std::lock_guard<std::mutex> lock(s.keys_gate);
  s.owned_list = std::move(list);
  s.list.store(s.owned_list.get(), std::memory_order_release);
  return {};
}

// The run's first frame by a screenshot (or a copy of the kept frame before
// it), then every frame of it from those bytes, each key after its JPEG.
// `painted`: the browser painted before, so this screenshot's time counts in
// the pace. `stored` counts the run's frames stored.
Result<void, RenderError> make_run(const WorkerContext& ctx, Browser& browser, unsigned index, const ShotList& list,
                                   const ShotList::Run& run, bool& painted, std::uint32_t& stored) {
  CaptureState& s = *ctx.state;
  const std::uint32_t first = list.frames()[run.first];
  std::string bytes;
  if (run.shot) {
    auto ms = frame_ms(ctx, first);
    if (!ms) return err(std::move(ms).error());
    const auto painting = Clock::now();
    auto key = browser.render_at(*ms);
    if (!key) return err(std::move(key).error());
    if (*key != list.keys()[run.first]) {
      return err(RenderError::invalid(ctx.store->path(first, ".jpg"),
                                      "painted with another render key than the page gave for it"));
    }
    auto jpeg = browser.capture_jpeg(kQuality);
    if (!jpeg) return err(std::move(jpeg).error());
    auto took = std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - painting);
    if (ctx.shot_time) took = ctx.shot_time(index, took);
    {
      std::lock_guard<std::mutex> lock(s.pace_gate);
      CaptureState::Shots& mine = s.shots[index];
      ++mine.taken;
      if (painted) {
        ++mine.count;
        mine.time += took;
      }
    }
    painted = true;
    bytes = std::move(*jpeg);
  } else {
    auto source = ctx.store->read(first - 1, ".jpg");
    if (!source) return err(std::move(source).error());
    bytes = std::move(*source);
  }
  const auto may_write = [&] { return !ctx.may_write || ctx.may_write(); };
  for (std::uint32_t k = 0; k < run.count; ++k) {
    const std::uint32_t f = list.frames()[run.first + k];
    if (k > 0) {
      if (ctx.cancel && ctx.cancel()) return err(RenderError::cancelled());
      if (s.abort.load(std::memory_order_acquire)) return {};
    }
    if (!may_write()) return err(RenderError::cancelled());
    if (auto w = ctx.store->write(f, ".jpg", bytes); !w) return err(std::move(w).error());
    if (!may_write()) return err(RenderError::cancelled());
    if (auto w = ctx.store->write(f, ".key", list.keys()[run.first + k]); !w) return err(std::move(w).error());
    (k == 0 && run.shot ? s.captured : s.reused).fetch_add(1);
    ++stored;
    if (painted) {
      std::lock_guard<std::mutex> lock(s.pace_gate);
      ++s.shots[index].frames;
    }
    report(ctx, f);
  }
  return {};
}

// Whether the worker may claim a run: it is allowed, and nothing failed.
bool may_claim(const CaptureState& s, unsigned index) {
  return !s.abort.load(std::memory_order_acquire) &&
         (s.allowed.load(std::memory_order_acquire) >> index & 1u) != 0;
}

// Launches a browser once the workers before this one have asked for theirs.
Result<std::unique_ptr<Browser>, RenderError> launch_in_turn(const WorkerContext& ctx, unsigned index) {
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
  return launched;
}

// One browser's part of a worker: launch, page, keys, the held run, then new
// runs. `held` stays at a run that failed; `finished` counts the frames this
// browser stored; its page's URLs are appended to urls.
Result<void, RenderError> run_browser(const WorkerContext& ctx, unsigned index, const EventChannel::Sender& events,
                                      std::optional<ShotList::Run>& held, std::uint32_t& finished,
                                      std::vector<std::string>& urls) {
  CaptureState& s = *ctx.state;
  auto launched = launch_in_turn(ctx, index);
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
  const auto take_urls = [&] {
    const auto requested = browser.requested_urls();
    urls.insert(urls.end(), requested.begin(), requested.end());
  };
  const auto fail = [&](RenderError e) {
    take_urls();
    return err(RenderError::with_chrome_log(std::move(e), browser.log_tail()));
  };
  if (auto opened = browser.open(ctx.page_url); !opened) return fail(std::move(opened).error());
  {
    // The pace as the page came up, for the admission, whenever it hears of it.
    std::lock_guard<std::mutex> lock(s.pace_gate);
    if (s.shots_at_ready[index].empty()) s.shots_at_ready[index] = s.shots;
  }
  events.send(WorkerEvent{WorkerEvent::Ready{index}});
  if (auto keys = give_keys(ctx, browser); !keys) return fail(std::move(keys).error());

  bool painted = false;
  for (;;) {
    ShotList* list = s.list.load(std::memory_order_acquire);
    if (list == nullptr) break;  // aborted before the keys came
    if (!held) {
      if (!may_claim(s, index)) break;
      held = list->claim();
      if (!held) {
        if (list->drained()) break;
        std::this_thread::sleep_for(kHeldPoll);
        continue;
      }
    }
    if (ctx.cancel && ctx.cancel()) return fail(RenderError::cancelled());
    if (s.abort.load(std::memory_order_acquire)) break;
    std::uint32_t stored = 0;
    auto made = make_run(ctx, browser, index, *list, *held, painted, stored);
    finished += stored;
    if (!made) return fail(std::move(made).error());
    // On abort the rest of the run stays unmade.
    if (s.abort.load(std::memory_order_acquire)) break;
    list->finished(*held);
    held.reset();
  }
  take_urls();
  return {};
}

}  // namespace

bool browser_gave_out(const RenderError& error) {
  if (error.is<error::Chromium>()) return true;
  const auto* cdp = error.get<error::Cdp>();
  // A page that reported its own errors while starting fails the same way in
  // any browser.
  return cdp != nullptr && cdp->text.rfind("renderer did not become ready\nPage errors:\n", 0) != 0;
}

Result<std::vector<std::string>, RenderError> capture_worker(const WorkerContext& ctx, unsigned index,
                                                             const EventChannel::Sender& events) {
  CaptureState& s = *ctx.state;
  std::vector<std::string> urls;
  std::optional<ShotList::Run> held;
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
    // Its run goes back for any worker to make.
    if (held) {
      if (ShotList* list = s.list.load(std::memory_order_acquire)) list->give_back(*held);
      held.reset();
    }
    std::string reason = error.display();
    reason.resize(std::min(reason.size(), reason.find('\n')));
    if (index > 0) {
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

}  // namespace tvrl_renderd::pipeline
