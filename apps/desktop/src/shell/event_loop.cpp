/*
 * Runs queued jobs on the thread that calls run, which sleeps on an eventfd while the queue is
 * empty. Posts, quit requests and signals each record their state first and then write to the
 * descriptor, so one that falls between the loop's test and its sleep stays in the counter and
 * ends the sleep at once. A loop serves one run: afterwards posted jobs are dropped, and a quit
 * request is never cleared.
 */
#include "shell/event_loop.hpp"

#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <deque>
#include <mutex>
#include <utility>

namespace tavrel::shell {

namespace {

// The descriptor a signal wakes; one running headless loop at a time sees signals.
std::atomic<int> g_signal_fd{-1};
volatile sig_atomic_t g_signalled = 0;

// Keeps to a flag, an atomic load and write; taking the queue's lock here could deadlock with the
// thread the signal interrupted.
void on_signal(int) {
  g_signalled = 1;
  const int fd = g_signal_fd.load();
  if (fd >= 0) {
    const std::uint64_t one = 1;
    const ssize_t n = ::write(fd, &one, sizeof one);
    (void)n;
  }
}

class HeadlessLoop final : public EventLoop {
 public:
  explicit HeadlessLoop(int fd) : fd_(fd) {}
  ~HeadlessLoop() override { ::close(fd_); }

  void post(Job job) override {
    {
      std::lock_guard lock(mutex_);
      if (ended_) return;
      jobs_.push_back(std::move(job));
    }
    wake();
  }

  void quit() override {
    quit_.store(true);
    wake();
  }

  void run() override {
    struct sigaction action {};
    action.sa_handler = on_signal;
    sigemptyset(&action.sa_mask);
    struct sigaction old_int {}, old_term {};
    // Reset before the handlers are installed, so a signal from an earlier run does not end this
    // one.
    g_signalled = 0;
    g_signal_fd.store(fd_);
    sigaction(SIGINT, &action, &old_int);
    sigaction(SIGTERM, &action, &old_term);

    while (!quit_.load() && g_signalled == 0) {
      Job job;
      {
        std::lock_guard lock(mutex_);
        if (!jobs_.empty()) {
          job = std::move(jobs_.front());
          jobs_.pop_front();
        }
      }
      // Run outside the lock, so a job may itself call post or quit.
      if (job) {
        job();
        continue;
      }
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, -1) < 0 && errno != EINTR) break;
      std::uint64_t count = 0;
      if (p.revents & POLLIN) {
        // One read clears the counter however many wakes it holds; no job is missed, since the
        // loop sleeps again only after finding the queue empty.
        const ssize_t n = ::read(fd_, &count, sizeof count);
        (void)n;
      }
    }

    sigaction(SIGINT, &old_int, nullptr);
    sigaction(SIGTERM, &old_term, nullptr);
    g_signal_fd.store(-1);
    // Declared outside the locked block, so jobs that never ran are destroyed after the unlock and
    // their destructors may call post.
    std::deque<Job> dropped;
    {
      std::lock_guard lock(mutex_);
      ended_ = true;
      dropped.swap(jobs_);
    }
  }

 private:
  void wake() {
    const std::uint64_t one = 1;
    const ssize_t n = ::write(fd_, &one, sizeof one);
    (void)n;
  }

  int fd_;
  std::mutex mutex_;
  std::deque<Job> jobs_;
  bool ended_ = false;
  std::atomic<bool> quit_{false};
};

}  // namespace

std::unique_ptr<EventLoop> make_headless_loop() {
  // Non-blocking, so a wake cannot stall on a full counter; the descriptor is already readable
  // then.
  const int fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (fd < 0) return nullptr;
  return std::make_unique<HeadlessLoop>(fd);
}

}  // namespace tavrel::shell
