/*
 * Defines an atomic counter that starts at 1, and turns a job into a view and the view into JSON,
 * where an unset eta_s becomes null.
 */
#include "tvrl_ir/translate.hpp"

namespace tavrel::translate {

std::atomic<std::uint64_t> NEXT_JOB{1};

JobView JobView::of(const Job& job) {
  return JobView{job.state, job.done, job.total, job.failed, job.eta_s};
}

tvrl_base::json::Json to_json(const JobView& view) {
  tvrl_base::json::Json j = tvrl_base::json::Json::object();
  j["state"] = tvrl_binder::wire_name(view.state);
  j["done"] = view.done;
  j["total"] = view.total;
  j["failed"] = view.failed;
  j["eta_s"] = view.eta_s ? tvrl_base::json::Json(*view.eta_s) : tvrl_base::json::Json(nullptr);
  return j;
}

}  // namespace tavrel::translate
