#pragma once

#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "residual_switch_candidate.h"
#include "vantrel/control/shaper/modal_switch_workspace.h"
#include "vantrel/control/shaper/residual_switch_plan_result.h"
#include "vantrel/util/trajopt/trajectory_qp_workspace.h"

namespace vantrel::control::shaper::detail {

/// The two solver workspaces one thread evaluates candidates with.
struct WorkspacePair {
  util::trajopt::TrajectoryQpWorkspace trajectory_qp;
  ModalSwitchWorkspace modal_switch;
};

/// Evaluates the candidate of one duration on one workspace pair. The scan
/// calls it from several threads at once, each with its own pair.
using CandidateEvaluator = std::function<Attempt(std::size_t duration_samples, WorkspacePair& workspaces)>;

/// Everything a search needs that the planner resolves from the request
/// before the first candidate.
struct SearchBounds {
  std::size_t attach_index = 0;
  std::size_t earliest_start_index = 0;
  std::size_t latest_start_index = 0;
  std::size_t min_duration_samples = 4;  ///< D_min
  std::size_t max_duration_samples = 4;  ///< D_max >= D_min
  std::size_t seed_duration_samples = 4;  ///< in [D_min, D_max]
  std::size_t search_resolution_samples = 1;
  std::size_t max_qp_attempts = 1;
  ResidualSwitchSearchPolicy search_policy = ResidualSwitchSearchPolicy::FIRST_FEASIBLE;
  /// Period of the grid candidates are solved on, reported per attempt.
  double coarse_period_s = 0.0;
  std::vector<ResidualFallbackModalDiagnostics> attach_point_modes;
  /// What plain shaping leaves per modelled axis, reported with the search.
  std::optional<std::map<std::size_t, double>> plain_shaping_peak_residual_by_axis_rad = std::nullopt;
  /// Why no candidate can be accepted, when the planner knows it before any
  /// solve: the search then ends in exhaustion without a probe.
  std::optional<std::string> declined = std::nullopt;
};

/// One residual switch search over candidate durations: the adaptive
/// search on the calling thread (seed, expansion, bisection), the
/// residual-optimal scan on worker threads, the bookkeeping of every
/// attempt, the selection and the diagnostics.
///
/// The expansion ends early, as exhausted, once longer segments stop
/// coming closer to acceptance: at a probe refused by the residual ratio
/// (`Attempt::residual_excess`) whose excess is not below that of the last
/// probe so refused. A segment grows only backwards, into the raw command
/// the switch replaces; when that stops lowering the predicted residual, the
/// longer segments, which replace still more of it, are not expected to
/// reach the ratio either, and each costs a larger programme than the last.
///
/// The evaluator is injected, so the search runs against any feasibility
/// oracle. One search object serves one planning call, on one thread; only
/// the scan's workers run elsewhere, and they touch nothing but their own
/// result slots and workspace pair.
class CandidateSearch {
 public:
  /// `worker_workspaces` holds one pair per configured worker (none for
  /// one worker); `own_workspaces` serves evaluations on the calling thread.
  CandidateSearch(SearchBounds bounds, CandidateEvaluator evaluate, WorkspacePair& own_workspaces,
                  std::vector<std::unique_ptr<WorkspacePair>>& worker_workspaces);

  /// The whole search. Stores its diagnostics in `latest` when it ends in a
  /// selection or in exhaustion, and only then.
  /// @throws std::runtime_error "planner_search_exhausted: <last failure>;
  ///   attempts=<n>, seed_duration_samples=<S>" when nothing qualifies; the
  ///   consistency errors "candidate worker completed without a result" and
  ///   "selected residual candidate was unavailable"; every error an evaluation
  ///   raises (in the scan, the first in candidate order, after the
  ///   candidates before it are recorded). The last failure is that of the
  ///   last probe that found nothing usable: the status of a failed solve,
  ///   "a solved candidate was rejected: " and the check that refused a
  ///   solved one, the spent attempt budget or a duration outside the
  ///   bounds; "no candidate switch was attempted" when no probe ran.
  ResidualSwitchPlanResult Run(std::optional<ResidualSwitchSearchDiagnostics>& latest);

  /// The sequential probe: a cached duration answers from the cache, a spent
  /// budget or a start outside [earliest, latest] answers false, anything
  /// else is evaluated on the calling thread and recorded.
  bool TryDuration(std::size_t duration_samples);
  /// Books one evaluated attempt into the diagnostics and the cache;
  /// returns its feasibility.
  bool RecordAttempt(std::size_t duration_samples, Attempt attempt);

  std::size_t attempts() const { return attempts_; }
  const std::string& last_failure() const { return last_failure_; }
  const std::map<std::size_t, Attempt>& attempt_cache() const { return cache_; }
  /// The diagnostics as recorded so far.
  const ResidualSwitchSearchDiagnostics& diagnostics() const { return diagnostics_; }

 private:
  std::optional<std::size_t> AdaptiveSearch();
  /// Whether the probe of `duration`, when refused by the residual ratio,
  /// came no closer to acceptance than the last probe so refused (whose
  /// excess `last_excess` holds, and is then updated); records why when so.
  bool ResidualStoppedFalling(std::size_t duration, std::optional<std::pair<std::size_t, double>>& last_excess);
  std::optional<std::size_t> Bisect(std::size_t lo, std::size_t hi);
  std::vector<std::size_t> ScanDurations(std::size_t found) const;
  void Scan(const std::vector<std::size_t>& durations);
  void ScanOnWorkers(const std::vector<std::size_t>& durations);
  ResidualSwitchPlanResult Conclude(std::optional<std::size_t> found,
                                    std::optional<ResidualSwitchSearchDiagnostics>& latest);

  SearchBounds bounds_;
  CandidateEvaluator evaluate_;
  WorkspacePair& own_workspaces_;
  std::vector<std::unique_ptr<WorkspacePair>>& worker_workspaces_;
  std::map<std::size_t, Attempt> cache_;
  std::size_t attempts_ = 0;
  std::string last_failure_ = "no candidate switch was attempted";
  ResidualSwitchSearchDiagnostics diagnostics_;
};

}  // namespace vantrel::control::shaper::detail
