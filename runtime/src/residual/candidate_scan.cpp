// The residual-optimal scan of a candidate search: the durations longer
// than the one the adaptive search found, evaluated on worker threads.

#include <algorithm>
#include <exception>
#include <functional>
#include <stdexcept>
#include <thread>
#include <utility>

#include "residual_switch_search.h"

namespace vantrel::control::shaper::detail {
namespace {

// Joins every started worker when the scan is left, by return or by an
// exception (a thread that fails to start, for instance).
struct JoinWorkers {
  std::vector<std::thread> threads;
  JoinWorkers() = default;
  JoinWorkers(const JoinWorkers&) = delete;
  JoinWorkers& operator=(const JoinWorkers&) = delete;
  ~JoinWorkers() {
    for (std::thread& thread : threads) {
      if (thread.joinable()) thread.join();
    }
  }
};

// Worker `worker` of `worker_count` evaluates list positions worker,
// worker + worker_count, … and writes only their slots: no two threads share
// a slot, and the slots are read after the joins, so nothing is locked.
void RunCandidateWorker(std::size_t worker, std::size_t worker_count, const std::vector<std::size_t>& durations,
                        const CandidateEvaluator& evaluate, WorkspacePair& workspaces,
                        std::vector<std::optional<Attempt>>& results, std::vector<std::exception_ptr>& errors) {
  for (std::size_t k = worker; k < durations.size(); k += worker_count) {
    try {
      results[k] = evaluate(durations[k], workspaces);
    } catch (...) {
      errors[k] = std::current_exception();
    }
  }
}

}  // namespace

std::vector<std::size_t> CandidateSearch::ScanDurations(std::size_t found) const {
  const std::size_t longest = bounds_.max_duration_samples;
  const std::size_t step = bounds_.search_resolution_samples;
  const std::size_t remaining = bounds_.max_qp_attempts - std::min(attempts_, bounds_.max_qp_attempts);
  std::vector<std::size_t> durations;
  for (std::size_t duration = found; durations.size() < remaining && step <= longest - duration;) {
    duration += step;
    if (cache_.count(duration) == 0) durations.push_back(duration);
  }
  if (cache_.count(longest) == 0 && (durations.empty() || durations.back() != longest) &&
      durations.size() < remaining) {
    durations.push_back(longest);
  }
  return durations;
}

void CandidateSearch::Scan(const std::vector<std::size_t>& durations) {
  if (worker_workspaces_.size() <= 1 || durations.size() <= 1) {
    for (const std::size_t duration : durations) TryDuration(duration);
    return;
  }
  ScanOnWorkers(durations);
}

void CandidateSearch::ScanOnWorkers(const std::vector<std::size_t>& durations) {
  const std::size_t worker_count = std::min(worker_workspaces_.size(), durations.size());
  std::vector<std::optional<Attempt>> results(durations.size());
  std::vector<std::exception_ptr> errors(durations.size());
  {
    JoinWorkers workers;
    workers.threads.reserve(worker_count);
    for (std::size_t w = 0; w < worker_count; ++w) {
      workers.threads.emplace_back(RunCandidateWorker, w, worker_count, std::cref(durations), std::cref(evaluate_),
                                   std::ref(*worker_workspaces_[w]), std::ref(results), std::ref(errors));
    }
  }
  for (std::size_t k = 0; k < durations.size(); ++k) {
    if (errors[k]) std::rethrow_exception(errors[k]);
    if (!results[k]) throw std::runtime_error("candidate worker completed without a result");
    RecordAttempt(durations[k], std::move(*results[k]));
  }
}

}  // namespace vantrel::control::shaper::detail
