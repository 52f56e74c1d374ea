// The capture of a render's frames: one to three workers, each with its own
// browser on the renderer page. The first browser whose page is ready gives
// the render keys of every frame to capture, without painting; from them the
// capture knows which frames take a screenshot and which copy the frame
// before, and the workers claim the screenshots one at a time, each copy
// made as soon as the frame it copies is stored. Once the first page is up, a
// controller starts the workers the frames and memory allow, each claiming
// from its page's start on, withdraws those the screenshots per second show
// no room for, and sheds them under memory pressure. A worker whose browser
// dies or stops answering starts a new one; the screenshot it was taking
// goes back to be taken again. This header is what callers set; the capture
// itself is in the library (capture_frames).
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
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
  // Paints the frame shown at ms and returns its render key.
  virtual Result<std::string, RenderError> render_at(std::uint32_t ms) = 0;
  // The render keys of the frames shown at these instants, nothing painted.
  virtual Result<std::vector<std::string>, RenderError> render_keys(const std::vector<std::uint32_t>& ms) = 0;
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
  // Pace window: the pace with every worker at work is measured over at
  // least this long, sample_shots screenshots and one of each worker's, at
  // most sample_limit, against worker 0's pace while the others started.
  std::chrono::milliseconds sample{500};
  std::uint32_t sample_shots = 8;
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
  // The time a screenshot took as the pace counts it, given the worker and
  // the time measured from its paint to its JPEG. Empty: the time measured.
  // Tests give a pace of their own, so that whether an added worker stays
  // does not rest on how fast the machine is.
  std::function<std::chrono::nanoseconds(unsigned worker, std::chrono::nanoseconds measured)> shot_time;
};

// "frame_" + f zero-padded to 6 digits + ext (".jpg" or ".key").
std::filesystem::path frame_path(const std::filesystem::path& work, std::uint32_t frame, const char* ext);
// Both files of the frame are regular files (a link counts as none).
bool frame_present(const std::filesystem::path& work, std::uint32_t frame);

}  // namespace tvrl_renderd::pipeline
