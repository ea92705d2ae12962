/*
 * Looks for a usable length of a switch segment that ends at a fixed attach index, by probing
 * durations with an injected evaluator. A probe passes the cache, budget and bounds checks before
 * it is solved, and its outcome is booked in the cache and the diagnostics. The adaptive phase
 * starts at the seed, grows while probes fail and, unless the first feasible duration is enough,
 * bisects back towards shorter ones; the residual-optimal policy then adds a scan. Selection reads
 * what the cache holds, so it comes last, and ends in a plan or in an exhaustion error.
 */
#include "residual_switch_search.h"

#include <cstdio>
#include <stdexcept>
#include <string>
#include <utility>

#include "command/steady_timer.h"

namespace vantrel::control::shaper::detail {
namespace {

// These texts become the last failure, so they reach callers inside the exhaustion error and the
// fallback detail.
constexpr const char* kBudgetReached = "the constrained switch QP attempt budget was reached";
constexpr const char* kOutsideBounds = "the candidate switch duration was outside search bounds";
constexpr const char* kRejected = "a solved candidate was rejected: ";

// The better of two candidates under the residual-optimal policy: an
// accepted one beats a rejected one; then the lower terminal residual
// energy, the later start, the shorter duration.
bool ResidualBetter(const ResidualSwitchCandidateDiagnostics& candidate,
                    const ResidualSwitchCandidateDiagnostics& best) {
  const bool candidate_accepted = !candidate.smoothness_rejection_reason;
  const bool best_accepted = !best.smoothness_rejection_reason;
  if (candidate_accepted != best_accepted) return candidate_accepted;
  // Exact comparison keeps the ordering strict: equal energies fall through to the start index,
  // then to the duration.
  const double candidate_energy = candidate.normalized_terminal_residual_energy.value_or(0.0);
  const double best_energy = best.normalized_terminal_residual_energy.value_or(0.0);
  if (candidate_energy != best_energy) return candidate_energy < best_energy;
  if (candidate.switch_start_index != best.switch_start_index) {
    return candidate.switch_start_index > best.switch_start_index;
  }
  return candidate.duration_samples < best.duration_samples;
}

}  // namespace

// Both workspace arguments are held by reference, so their owner must outlive the search.
CandidateSearch::CandidateSearch(SearchBounds bounds, CandidateEvaluator evaluate, WorkspacePair& own_workspaces,
                                 std::vector<std::unique_ptr<WorkspacePair>>& worker_workspaces)
    : bounds_(std::move(bounds)),
      evaluate_(std::move(evaluate)),
      own_workspaces_(own_workspaces),
      worker_workspaces_(worker_workspaces) {}

bool CandidateSearch::RecordAttempt(std::size_t duration_samples, Attempt attempt) {
  if (attempt.cascade_sample_period_s) {
    diagnostics_.cascade_sample_period_s = attempt.cascade_sample_period_s;
    diagnostics_.cascade_spectral_radius = attempt.cascade_spectral_radius;
  }
  if (attempt.detail) diagnostics_.fallback_reasons.push_back(*attempt.detail);
  // Feasibility is read before the attempt is moved into the cache, and the return value relies on
  // that copy.
  const bool feasible = attempt.feasible();
  // A solved candidate that a check refused is a failure too: the search's
  // exhaustion then names the check, not an absence of attempts.
  if (!feasible) last_failure_ = attempt.trajectory ? std::string(kRejected) + attempt.status : attempt.status;
  // Duration and outcome are pushed together, so both lists share one index; the per-attempt
  // details are later built by pairing them.
  diagnostics_.attempted_duration_samples.push_back(duration_samples);
  diagnostics_.attempt_outcomes.push_back(feasible ? "feasible" : attempt.status);
  // Must follow every read of the attempt, since it moves from it. An attempt without the keep
  // flag is not cached, so probing its duration again would solve it again and cost another unit
  // of budget.
  if (attempt.keep) cache_.emplace(duration_samples, std::move(attempt));  // an earlier attempt stays
  ++attempts_;
  return feasible;
}

bool CandidateSearch::TryDuration(std::size_t duration_samples) {
  // Comes before the budget check so that known durations still answer once the budget is spent. A
  // hit costs no attempt and leaves the last failure as it was.
  if (const auto cached = cache_.find(duration_samples); cached != cache_.end()) return cached->second.feasible();
  if (attempts_ >= bounds_.max_qp_attempts) {
    last_failure_ = kBudgetReached;
    return false;
  }
  const std::size_t attach = bounds_.attach_index;
  // The segment includes the attach sample, so it starts at attach + 1 - duration: attach 100 and
  // duration 20 give start 81. The first test guards the unsigned subtractions after it from
  // wrapping. A refusal here costs no attempt.
  if (duration_samples > attach + 1 || attach + 1 - duration_samples < bounds_.earliest_start_index ||
      attach + 1 - duration_samples > bounds_.latest_start_index) {
    last_failure_ = kOutsideBounds;
    return false;
  }
  return RecordAttempt(duration_samples, evaluate_(duration_samples, own_workspaces_));
}

// Narrows [lo, hi] on the assumption that a longer segment is feasible whenever a shorter one is;
// if that fails, the result is still feasible but perhaps not the shortest. For 4 to 11 it probes
// 7, then 5 if 7 passed, then 6 if 5 failed. Empty means nothing in the range passed before the
// budget ran out, and callers then keep the feasible duration they already had.
std::optional<std::size_t> CandidateSearch::Bisect(std::size_t lo, std::size_t hi) {
  std::optional<std::size_t> shortest;
  while (attempts_ < bounds_.max_qp_attempts && lo <= hi) {
    const std::size_t mid = lo + (hi - lo) / 2;
    if (TryDuration(mid)) {
      shortest = mid;
      // Stops before mid - 1 would wrap around to a huge upper end.
      if (mid == 0) break;
      hi = mid - 1;
    } else {
      lo = mid + 1;
    }
  }
  return shortest;
}

bool CandidateSearch::ResidualStoppedFalling(std::size_t duration,
                                             std::optional<std::pair<std::size_t, double>>& last_excess) {
  const auto cached = cache_.find(duration);
  // A probe refused for another reason leaves the last excess untouched, so the next comparison
  // reaches back past it.
  if (cached == cache_.end() || !cached->second.residual_excess) return false;
  const double excess = *cached->second.residual_excess;
  // An equal excess counts as stopped: 1.8 followed by 1.8 ends the expansion, 1.8 followed by 1.7
  // does not.
  const bool stopped = last_excess && excess >= last_excess->second;
  if (stopped) {
    char text[200];
    std::snprintf(text, sizeof(text),
                  "the predicted residual stopped falling as the segment grew: %zu samples left %.3g times the "
                  "accepted residual, %zu samples %.3g times",
                  last_excess->first, last_excess->second, duration, excess);
    diagnostics_.fallback_reasons.emplace_back(text);
  }
  // Updated only after the message above has used the previous pair.
  last_excess = std::make_pair(duration, excess);
  return stopped;
}

std::optional<std::size_t> CandidateSearch::AdaptiveSearch() {
  const std::size_t seed = bounds_.seed_duration_samples;
  const std::size_t shortest = bounds_.min_duration_samples;
  const std::size_t longest = bounds_.max_duration_samples;
  const bool first_feasible = bounds_.search_policy == ResidualSwitchSearchPolicy::FIRST_FEASIBLE;
  if (TryDuration(seed)) {
    // The second test also keeps the bisection range below from being empty or wrapping at seed -
    // 1.
    if (first_feasible || shortest >= seed) return seed;
    return Bisect(shortest, seed - 1).value_or(seed);
  }
  if (seed >= longest) return std::nullopt;
  std::optional<std::pair<std::size_t, double>> last_excess;
  // Only records the seed's excess as the baseline; with no earlier excess the answer is false.
  ResidualStoppedFalling(seed, last_excess);
  // Expand upwards with a doubling step until a duration is feasible, then
  // narrow down between it and the last infeasible one.
  std::size_t step = bounds_.search_resolution_samples;
  // Holds the longest duration known to fail and stays below the maximum, so the subtraction in
  // the loop cannot wrap. With seed 20, step 2 and maximum 50 the probes are 22, 26, 34 and 50; if
  // 34 passes, 27 to 33 are bisected.
  std::size_t lo = seed;
  while (attempts_ < bounds_.max_qp_attempts) {
    const bool reaches_end = step >= longest - lo;
    const std::size_t duration = reaches_end ? longest : lo + step;
    if (!TryDuration(duration)) {
      if (reaches_end || ResidualStoppedFalling(duration, last_excess)) return std::nullopt;
      step *= 2;  // cannot overflow: step < longest
      lo = duration;
      continue;
    }
    if (first_feasible || lo + 1 >= duration) return duration;
    return Bisect(lo + 1, duration - 1).value_or(duration);
  }
  return std::nullopt;
}

ResidualSwitchPlanResult CandidateSearch::Run(std::optional<ResidualSwitchSearchDiagnostics>& latest) {
  const runtime::detail::SteadyTimer adaptive_timer;
  if (bounds_.declined) {
    // The planner's reason takes the place of a probe failure, so the exhaustion error reports it
    // with zero attempts.
    last_failure_ = *bounds_.declined;
    diagnostics_.adaptive_feasibility_time_s = adaptive_timer.ElapsedS();
    diagnostics_.candidate_scan_time_s = 0.0;
    return Conclude(std::nullopt, latest);
  }
  const std::optional<std::size_t> found = AdaptiveSearch();
  diagnostics_.adaptive_feasibility_time_s = adaptive_timer.ElapsedS();
  double scan_time_s = 0.0;
  if (found && bounds_.search_policy == ResidualSwitchSearchPolicy::RESIDUAL_OPTIMAL) {
    const runtime::detail::SteadyTimer scan_timer;
    Scan(ScanDurations(*found));
    scan_time_s = scan_timer.ElapsedS();
  }
  diagnostics_.candidate_scan_time_s = scan_time_s;
  return Conclude(found, latest);
}

ResidualSwitchPlanResult CandidateSearch::Conclude(std::optional<std::size_t> found,
                                                   std::optional<ResidualSwitchSearchDiagnostics>& latest) {
  // A reference, so the edits below also show through the diagnostics accessor.
  ResidualSwitchSearchDiagnostics& report = diagnostics_;
  report.attempts = attempts_;
  report.seed_duration_samples = bounds_.seed_duration_samples;
  report.attach_point_modes = bounds_.attach_point_modes;
  report.plain_shaping_peak_residual_by_axis_rad = bounds_.plain_shaping_peak_residual_by_axis_rad;
  report.candidates.clear();
  // The map yields candidates by ascending duration. Solved but refused ones are listed too.
  for (const auto& [duration, attempt] : cache_) {
    if (attempt.trajectory) report.candidates.push_back(attempt.diagnostics);
  }
  report.attempt_details.clear();
  for (std::size_t i = 0; i < report.attempted_duration_samples.size(); ++i) {
    report.attempt_details.push_back(ResidualSwitchAttemptDiagnostics{
        report.attempted_duration_samples[i], bounds_.coarse_period_s, report.attempt_outcomes[i], i + 1});
  }

  const ResidualSwitchCandidateDiagnostics* selected = nullptr;
  if (bounds_.search_policy == ResidualSwitchSearchPolicy::RESIDUAL_OPTIMAL) {
    for (const auto& candidate : report.candidates) {
      // Ties keep the earlier entry. The pointer refers into the candidate list, which must not
      // change until the selection is copied.
      if (selected == nullptr || ResidualBetter(candidate, *selected)) selected = &candidate;
    }
  } else if (found) {
    for (const auto& candidate : report.candidates) {
      if (candidate.duration_samples == *found && !candidate.smoothness_rejection_reason) {
        selected = &candidate;
        break;
      }
    }
  }

  // Accepted candidates outrank rejected ones, so a rejected winner means that none was accepted.
  if (selected == nullptr || selected->smoothness_rejection_reason) {
    // The error opens with the same reason the diagnostics record, so a
    // caller that only sees the text can tell exhaustion from a precondition.
    std::string reason = "planner_search_exhausted: " + last_failure_;
    report.fallback_reasons.push_back(reason);
    report.fallback_reason = "planner_search_exhausted";
    report.failure_stage = "candidate_search";
    report.fallback_detail = last_failure_;
    // Stored before the throw, so the caller can still read why the search failed.
    latest = report;
    throw std::runtime_error(std::move(reason) + "; attempts=" + std::to_string(attempts_) +
                             ", seed_duration_samples=" + std::to_string(bounds_.seed_duration_samples));
  }

  const std::size_t duration = selected->duration_samples;
  const auto cached = cache_.find(duration);
  if (cached == cache_.end() || !cached->second.trajectory) {
    throw std::runtime_error("selected residual candidate was unavailable");
  }
  report.selected_candidate = *selected;
  const auto& attempted = report.attempted_duration_samples;
  for (std::size_t i = 0; i < attempted.size(); ++i) {
    // The ordinal counts from 1 in probing order: for probes 20, 22, 26 and selection 22 it is 2.
    if (attempted[i] == duration) {
      report.selected_candidate_ordinal = i + 1;
      break;
    }
  }
  latest = report;
  // The trajectory is copied out, so the cache keeps its own.
  return ResidualSwitchPlanResult{ResidualSwitchSolution{cached->second.start_index, cached->second.trajectory->Copy()},
                                  report};
}

}  // namespace vantrel::control::shaper::detail
