// The real browsers: Chromium started by the launcher (chrome.hpp) and driven
// over its DevTools pipe (cdp.hpp).
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "tvrl_renderd/capture.hpp"
#include "tvrl_renderd/cdp.hpp"
#include "tvrl_renderd/chrome.hpp"

namespace tvrl_renderd::pipeline {

namespace {

namespace fs = std::filesystem;
using tvrl_base::err;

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
  Result<std::vector<std::string>, RenderError> render_keys(const std::vector<std::uint32_t>& ms) override {
    return cdp_->render_keys(ms);
  }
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

}  // namespace tvrl_renderd::pipeline
