// The long work running for each open project (export, generation,
// translation, import), each with a stop flag: a close stops and waits for
// exactly its project's jobs, the exit for every job. A job's events go out
// through its ticket, so that none of them follows its project's close.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "tvrl_base/json.hpp"

#include "state/app_handle.hpp"
#include "state/cancel_flags.hpp"

namespace tavrel::commands {

class ProjectJobs {
  // Whether a job's events may still go out; its lock is held while one is sent.
  struct Gate {
    std::mutex mutex;
    bool shut = false;  // guarded by mutex
  };

 public:
  // One registered job; dropping it deregisters the job.
  class Ticket {
   public:
    Ticket(Ticket&& other) noexcept
        : jobs_(other.jobs_), id_(other.id_), flag_(std::move(other.flag_)), gate_(std::move(other.gate_)) {
      other.jobs_ = nullptr;
    }
    Ticket(const Ticket&) = delete;
    Ticket& operator=(const Ticket&) = delete;
    Ticket& operator=(Ticket&&) = delete;
    ~Ticket();

    // Whether the job was asked to stop (its flag raised).
    bool stopped() const { return flag_->load(std::memory_order_relaxed); }
    const CancelFlag& flag() const { return flag_; }
    // Sends the job's event unless a close (stop) or the exit (stop_all) has
    // stopped the job: from the moment stop raises the flag, none goes out.
    void emit(AppHandle& app, std::string_view event, const tvrl_base::json::Json& payload) const;

   private:
    friend class ProjectJobs;
    Ticket(ProjectJobs* jobs, std::uint64_t id, CancelFlag flag, std::shared_ptr<Gate> gate)
        : jobs_(jobs), id_(id), flag_(std::move(flag)), gate_(std::move(gate)) {}
    ProjectJobs* jobs_;
    std::uint64_t id_;
    CancelFlag flag_;
    std::shared_ptr<Gate> gate_;
  };

  // An application handle sending through a ticket: what a job hands to code
  // that emits its events.
  class JobEvents final : public AppHandle {
   public:
    JobEvents(AppHandle& app, const Ticket& ticket) : app_(app), ticket_(ticket) {}
    void emit(std::string_view event, const tvrl_base::json::Json& payload) override {
      ticket_.emit(app_, event, payload);
    }

   private:
    AppHandle& app_;
    const Ticket& ticket_;
  };

  // Registers a job of the project stopped by `flag` (a new one when null);
  // none while the project is being closed or the application is ending.
  std::optional<Ticket> start(const std::string& project_id, CancelFlag flag = nullptr);

  // Raises the flag of every job of the project and shuts its events off
  // (an event being sent is out before this goes on), refuses new jobs until
  // `reopen`, and waits until they have ended or the deadline has passed;
  // true when none is left.
  bool stop(const std::string& project_id, std::chrono::steady_clock::time_point deadline);
  // Takes new jobs of the project again.
  void reopen(const std::string& project_id);
  // Raises every flag and refuses every new job from now on; waits as stop does.
  bool stop_all(std::chrono::steady_clock::time_point deadline);
  // Whether stop_all was called.
  bool ending() const;
  // The number of running jobs of the project.
  std::size_t running(const std::string& project_id) const;

 private:
  struct Job {
    std::string project_id;
    CancelFlag flag;
    std::shared_ptr<Gate> gate;
  };
  void finish(std::uint64_t id);
  // Raises the flags of the jobs the filter picks and shuts their gates
  // (each taken alone, after the jobs' lock is released).
  void stop_jobs(const std::function<bool(const Job&)>& pick);

  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::map<std::uint64_t, Job> jobs_;
  std::multiset<std::string> closing_;
  bool ending_ = false;
  std::uint64_t next_id_ = 0;
};

}  // namespace tavrel::commands
