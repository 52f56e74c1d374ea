/*
 * Keeps a table of running jobs whose tickets remove them on destruction. Stopping goes in a fixed
 * order: refuse new jobs, raise the flags, shut the gates, then wait on changed_ until the
 * matching jobs are gone or the deadline passes.
 */
#include "state/project_jobs.hpp"

#include <utility>
#include <vector>

namespace tavrel::commands {

ProjectJobs::Ticket::~Ticket() {
  // Null in a ticket that was moved from, so a job is deregistered once. The ProjectJobs object
  // must outlive its tickets.
  if (jobs_ != nullptr) jobs_->finish(id_);
}

void ProjectJobs::Ticket::emit(AppHandle& app, std::string_view event,
                               const tvrl_base::json::Json& payload) const {
  // The check and the send share one hold of the gate, so a stop waits for an event in progress
  // and later ones find the gate shut.
  std::lock_guard<std::mutex> lock(gate_->mutex);
  if (!gate_->shut) app.emit(event, payload);
}

std::optional<ProjectJobs::Ticket> ProjectJobs::start(const std::string& project_id, CancelFlag flag) {
  if (!flag) flag = std::make_shared<std::atomic<bool>>(false);
  auto gate = std::make_shared<Gate>();
  std::lock_guard<std::mutex> lock(mutex_);
  // Checked under the same lock as the insertion below: a job is either refused or already in the
  // table when stop_jobs looks through it.
  if (ending_ || closing_.count(project_id) != 0) return std::nullopt;
  const std::uint64_t id = next_id_++;
  jobs_.emplace(id, Job{project_id, flag, gate});
  return Ticket(this, id, std::move(flag), std::move(gate));
}

void ProjectJobs::stop_jobs(const std::function<bool(const Job&)>& pick) {
  // Shared copies, so that a gate outlives a job that ends meanwhile. Waiting for a gate while
  // holding mutex_ would hold up start and finish for as long as an event takes to send.
  std::vector<std::shared_ptr<Gate>> gates;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    for (auto& [id, job] : jobs_) {
      if (!pick(job)) continue;
      job.flag->store(true, std::memory_order_relaxed);
      gates.push_back(job.gate);
    }
  }
  for (const auto& gate : gates) {
    std::lock_guard<std::mutex> lock(gate->mutex);
    gate->shut = true;
  }
}

void ProjectJobs::finish(std::uint64_t id) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    jobs_.erase(id);
  }
  changed_.notify_all();
}

bool ProjectJobs::stop(const std::string& project_id, std::chrono::steady_clock::time_point deadline) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Closes are counted: two overlapping stops of one project need two reopens before start
    // accepts it again.
    closing_.insert(project_id);
  }
  stop_jobs([&](const Job& job) { return job.project_id == project_id; });
  std::unique_lock<std::mutex> lock(mutex_);
  // The result is the condition's own value at the end, so a deadline already past still gives
  // true when no job is left.
  return changed_.wait_until(lock, deadline, [&] {
    for (const auto& [id, job] : jobs_) {
      if (job.project_id == project_id) return false;
    }
    return true;
  });
}

void ProjectJobs::reopen(const std::string& project_id) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = closing_.find(project_id);
  if (it != closing_.end()) closing_.erase(it);
}

bool ProjectJobs::stop_all(std::chrono::steady_clock::time_point deadline) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    ending_ = true;
  }
  stop_jobs([](const Job&) { return true; });
  std::unique_lock<std::mutex> lock(mutex_);
  return changed_.wait_until(lock, deadline, [&] { return jobs_.empty(); });
}

bool ProjectJobs::ending() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return ending_;
}

std::size_t ProjectJobs::running(const std::string& project_id) const {
  std::lock_guard<std::mutex> lock(mutex_);
  std::size_t n = 0;
  for (const auto& [id, job] : jobs_) n += job.project_id == project_id ? 1 : 0;
  return n;
}

}  // namespace tavrel::commands
