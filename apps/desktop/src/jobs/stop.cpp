#include "jobs/stop.hpp"

#include <chrono>

namespace tavrel::jobs {

void stop_all(commands::Shared& shared) {
  (void)shared.project_jobs.stop_all(std::chrono::steady_clock::time_point::min());
  // An export's flag is its job's flag; one between its registrations is raised here.
  shared.exports.cancel_all();
}

}  // namespace tavrel::jobs
