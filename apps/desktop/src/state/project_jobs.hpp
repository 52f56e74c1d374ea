// The long work running for each open project (export, generation,
// translation, import), each with a stop flag: a close stops and waits for
// exactly its project's jobs, the exit for every job.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>

#include "state/cancel_flags.hpp"

namespace tavrel::commands {

class ProjectJobs {
 public:
  // One registered job; dropping it deregisters the job.
  class Ticket {
   public:
    Ticket(Ticket&& other) noexcept : jobs_(other.jobs_), id_(other.id_), flag_(std::move(other.flag_)) {
      other.jobs_ = nullptr;
    }
    Ticket(const Ticket&) = delete;
    Ticket& operator=(const Ticket&) = delete;
    Ticket& operator=(Ticket&&) = delete;
    ~Ticket();

    // Whether the job was asked to stop (its flag raised).
    bool stopped() const { return flag_->load(std::memory_order_relaxed); }
    const CancelFlag& flag() const { return flag_; }

   private:
    friend class ProjectJobs;
    Ticket(ProjectJobs* jobs, std::uint64_t id, CancelFlag flag)
        : jobs_(jobs), id_(id), flag_(std::move(flag)) {}
    ProjectJobs* jobs_;
    std::uint64_t id_;
    CancelFlag flag_;
  };

  // Registers a job of the project stopped by `flag` (a new one when null);
  // none while the project is being closed or the application is ending.
  std::optional<Ticket> start(const std::string& project_id, CancelFlag flag = nullptr);

  // Raises the flag of every job of the project, refuses new ones until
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
  };
  void finish(std::uint64_t id);

  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::map<std::uint64_t, Job> jobs_;
  std::multiset<std::string> closing_;
  bool ending_ = false;
  std::uint64_t next_id_ = 0;
};

}  // namespace tavrel::commands
