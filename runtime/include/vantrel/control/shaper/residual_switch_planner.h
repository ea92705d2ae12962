#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "vantrel/control/shaper/residual_switch_diagnostics.h"
#include "vantrel/control/shaper/residual_switch_plan_result.h"
#include "vantrel/control/shaper/residual_switch_request.h"

namespace vantrel::control::shaper {

namespace detail {
struct SwitchVibrationModel;
}  // namespace detail

/// The lead-in's verdict on one switch request (see
/// `ResidualSwitchPlanner`), kept with the vibration model it was reached
/// on, so that planning the request costs no second judgement. Made only by
/// `ResidualSwitchPlanner::JudgeLeadIn`; copies share the model. It knows
/// the request it was reached on (by a digest of every field but the
/// schedules of modes) and the sample period it was judged at, so that
/// `Plan` refuses it for any other.
class ResidualSwitchLeadIn {
 public:
  /// Why the lead-in declines the switch: "the raw command before its final
  /// move already leaves more than its ratio to plain shaping: axis …";
  /// absent when it does not decide.
  const std::optional<std::string>& refusal() const { return refusal_; }

 private:
  friend class ResidualSwitchPlanner;
  ResidualSwitchLeadIn() = default;

  std::shared_ptr<const detail::SwitchVibrationModel> model_;
  std::optional<std::string> refusal_;
  std::uint64_t request_digest_ = 0;
  double sample_time_s_ = 0.0;
};

/// Plans the switch segment that leads the output from the raw command onto
/// the aligned, blended shaped branch near the end of a move, under the
/// request's position, velocity, acceleration and jerk limits.
///
/// A candidate is a duration d in samples: its segment starts at sample
/// `attach_index` + 1 − d and ends at `attach_index`, and is one constrained
/// QP (a command-space trajectory QP, or a modal-aware explicit switch QP
/// solved on a coarse grid and checked at the native rate when the request
/// carries a modal configuration). The search seeds d from the limits,
/// expands it with a doubling step until a candidate is feasible, narrows
/// it by bisection (except under FIRST_FEASIBLE) and, under
/// RESIDUAL_OPTIMAL, scans longer durations on up to
/// `candidate_worker_count` worker threads and keeps the one with the lowest
/// terminal residual energy. No more than `max_qp_attempts` QPs are solved;
/// a duration is solved at most once per plan.
///
/// With a vibration model (modes for at least one axis), a switch that
/// cannot be accepted is declined early, and the search stops as soon as
/// longer segments cannot be accepted either:
/// - Only the final stop is switched: no segment starts before the raw
///   command last came to rest ahead of `latest_start_index` (the first
///   sample of its last run of equal rows there), so the raw command up to
///   that sample, the lead-in, is part of every candidate's output. When the
///   lead-in, with the command then resting at its last pose, already leaves
///   more over the hold than the residual ratio accepts on some axis, no
///   candidate is solved: the search is exhausted with "the raw command
///   before its final move already leaves more than its ratio to plain
///   shaping" and the figures of that axis. Both residuals of that verdict,
///   the lead-in's and plain shaping's, are predicted with the attach
///   point's modes on every sample, whatever schedules the request holds:
///   the verdict needs no mode inferred along the command
///   (`JudgeLeadIn`), so a caller that declines on it infers none, and
///   hands it to `Plan`, which then does not reach it again.
/// - The expansion ends at a candidate refused by the residual ratio whose
///   predicted residual, relative to the accepted one, is not below that of
///   the last candidate so refused: growing the segment has stopped bringing
///   it closer to acceptance ("the predicted residual stopped falling as the
///   segment grew" among the fallback reasons).
///
/// Each planner owns one pair of solver workspaces for its calling thread
/// and one per worker; their cached solvers persist across plans, so plans
/// of similar size reuse them. Not thread-safe: one plan at a time; the
/// worker threads live inside `Plan` only and are joined before it
/// returns or throws. Movable, not copyable; a moved-from planner may only
/// be destroyed or assigned to.
class ResidualSwitchPlanner {
 public:
  static constexpr std::size_t kMaxCandidateWorkers = 4;

  /// @param sample_time_s native sample period of the requests, seconds.
  /// @param candidate_worker_count worker threads of the residual-optimal
  ///   scan, 1 to 4 (1: the scan runs on the calling thread).
  /// @throws native::InvalidArgumentError "sample_time_s must be finite and
  ///   positive" (field "sample_time_s"); "candidate_worker_count must be in
  ///   [1, 4]" (field "candidate_worker_count").
  ResidualSwitchPlanner(double sample_time_s, std::size_t candidate_worker_count);
  ~ResidualSwitchPlanner();
  ResidualSwitchPlanner(ResidualSwitchPlanner&&) noexcept;
  ResidualSwitchPlanner& operator=(ResidualSwitchPlanner&&) noexcept;
  ResidualSwitchPlanner(const ResidualSwitchPlanner&) = delete;
  ResidualSwitchPlanner& operator=(const ResidualSwitchPlanner&) = delete;

  double sample_time_s() const;
  std::size_t candidate_worker_count() const;

  /// Runs one search.
  ///
  /// Durations run from max(attach − latest + 1, 4) to attach − earliest +
  /// 1, earliest raised to where the lead-in ends (see the class comment).
  /// The returned segment lies on the raw time stamps of the samples it
  /// replaces, starts on the raw state at its first sample and ends on the
  /// blended target at `attach_index`.
  ///
  /// @throws native::InvalidArgumentError (no field), checked first and in
  ///   this order: "raw and shaped trajectories must have the same joint
  ///   count"; "residual switch search indexes are invalid" unless attach <
  ///   raw samples, latest < attach, earliest <= latest and, when given,
  ///   attach < `output_stop_index` <= raw samples; "advance_s must be finite
  ///   and nonnegative"; "vibration_shaping_weight must be in [0.0, 1.0]";
  ///   "search resolution and attempt budget must be positive"; "state_limits
  ///   must have one entry per joint" for a limit box of another joint count;
  ///   "search_policy must be a residual switch search policy".
  /// @throws std::runtime_error "the constrained switch search range is
  ///   empty" (no duration of at least 4 samples fits the start window);
  ///   "the aligned shaped branch was not ready" (the advanced attach time
  ///   lies past the shaped branch); "planner_search_exhausted: <last
  ///   failure>; attempts=<n>, seed_duration_samples=<S>" when no candidate
  ///   qualifies (the latest diagnostics then say why, and their last
  ///   fallback reason is the text before "; attempts=").
  /// @throws the errors an evaluation raises instead of reporting them in
  ///   its attempt (sampling the shaped branch outside its span, a
  ///   non-positive `raw_command_duration_s`); in the scan, the first in
  ///   candidate order.
  /// The latest diagnostics change only when the search ends in a selection
  /// or in exhaustion; every other failure leaves them as they were.
  ResidualSwitchPlanResult Plan(const ResidualSwitchRequest& request);

  /// `Plan` with the lead-in's verdict already reached on `request`: the
  /// same search and result, without a second judgement.
  /// @param lead_in the `JudgeLeadIn` of `request` as it is now, or as it
  ///   was before schedules of modes were added to it (the verdict needs
  ///   none), by this planner or one of the same sample period.
  /// @throws the errors of `Plan` for the request, checked first; then
  ///   native::InvalidArgumentError "lead_in must be the verdict on this
  ///   request, judged at this planner's sample period" (field "lead_in")
  ///   for a verdict reached on a request that differs in any other field
  ///   or at another sample period: planned on, it would hold every
  ///   candidate to that request's residuals. Nothing changes then.
  ResidualSwitchPlanResult Plan(const ResidualSwitchRequest& request, const ResidualSwitchLeadIn& lead_in);

  /// The lead-in's verdict on `request` (see the class comment): its
  /// refusal says why no switch can be accepted; none when the lead-in does
  /// not decide. Needs no schedule of modes, so a caller may skip inferring
  /// them when it refuses: `Plan` of the request, with or without them,
  /// then ends in the same exhaustion without a solve. Changes nothing.
  /// @throws native::InvalidArgumentError as `Plan` checks its request.
  ResidualSwitchLeadIn JudgeLeadIn(const ResidualSwitchRequest& request) const;

  /// Forgets the latest diagnostics; the cached solvers stay.
  void Reset();

  /// The diagnostics of the last search that ended in a selection or in
  /// exhaustion; absent before the first and after `Reset`.
  const std::optional<ResidualSwitchSearchDiagnostics>& latest_diagnostics() const;

 private:
  // The search once the request is checked and its lead-in judged.
  ResidualSwitchPlanResult PlanJudged(const ResidualSwitchRequest& request, const ResidualSwitchLeadIn& lead_in);
  // The verdict on a checked request, without the digest of it.
  ResidualSwitchLeadIn Judge(const ResidualSwitchRequest& request) const;

  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace vantrel::control::shaper
