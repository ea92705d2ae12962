#include "vantrel/control/shaper/resampled_explicit_modal_switch.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <stdexcept>
#include <utility>

#include "modal_switch_programme.h"
#include "motion_block.h"
#include "modal_switch_solve.h"
#include "native_rate_checks.h"
#include "quintic_reconstruction.h"
#include "steady_clock_seconds.h"
#include "switch_timing.h"
#include "vantrel/util/timing/resampling.h"

namespace vantrel::control::shaper {

namespace {

using Clock = native::solver::detail::SteadyClock;
using Index = Eigen::Index;
using native::solver::detail::SecondsBetween;
using util::timing::JointTrajectory;

constexpr double kGridCoincidence = 1e-12;
constexpr double kNativeTolerance = 1e-7;
constexpr double kHalfTolerance = 1e-9;
constexpr double kFewestFreeIntervals = 3.0;

// Positions of `source` at `times`, on the unclamped `times`, each query
// moved into the source's span when it lies at most `reach_s` outside it.
// Grid points computed as t + i·h overshoot a neighbouring trajectory's end
// by rounding or by its tolerated offset and must still be sampled; a point
// further out is left for the sampler to refuse.
JointTrajectory SampledPositions(const JointTrajectory& source, const Eigen::VectorXd& times, double reach_s) {
  const double first = source.time[0];
  const double last = source.time[source.time.size() - 1];
  const Eigen::VectorXd queries = times.unaryExpr([&](double t) {
    return t < first && t >= first - reach_s ? first : t > last && t <= last + reach_s ? last : t;
  });
  JointTrajectory sampled = util::timing::SampleTrajectoryAtTimes(source, queries, false);
  return JointTrajectory(std::move(sampled.positions), std::nullopt, std::nullopt, times);
}

struct CoarseGrid {
  Eigen::VectorXd time;  // S + 1 points spanning the window exactly
  double period_s = 0.0;
  bool coincides = false;  // the points are the reference's own times
};

CoarseGrid MakeCoarseGrid(const JointTrajectory& reference, double native_period_s, double frequency_hz) {
  const double target_period_s = std::max(native_period_s, 1.0 / frequency_hz);
  const double start = reference.time[0];
  const double end = reference.time[reference.time.size() - 1];
  // The nearest whole number of target periods, a half within 1e-9 of a
  // period counting as a half: 0.6 − 0.5 over 0.04 computes as
  // 2.4999999999999996 and must give 3 like 0.1 / 0.04.
  double intervals = std::floor((end - start) / target_period_s + 0.5 + kHalfTolerance);
  // Position, velocity and acceleration are pinned at both ends: fewer than
  // three intervals over-determine the programme, so take three whenever the
  // native grid is that fine.
  const auto native_intervals = static_cast<double>(reference.time.size() - 1);
  intervals = std::max({1.0, intervals, std::min(kFewestFreeIntervals, native_intervals)});
  const auto count = static_cast<Index>(intervals);
  CoarseGrid grid;
  grid.time.resize(count + 1);
  for (Index i = 0; i <= count; ++i) {
    // Clamped so that rounding never carries the last point past the window.
    grid.time[i] = std::min(end, start + (static_cast<double>(i) * (end - start)) / intervals);
  }
  grid.period_s = grid.time[1] - grid.time[0];
  grid.coincides = reference.time.size() == grid.time.size() &&
                   ((grid.time - reference.time).cwiseAbs().array() <= kGridCoincidence).all();
  return grid;
}

ExplicitModalSwitchRequest CoarseRequest(const ExplicitModalSwitchRequest& request, const CoarseGrid& grid) {
  const double h = grid.period_s;
  const double start = grid.time[0];
  const double end = grid.time[grid.time.size() - 1];

  const JointTrajectory& history = request.command_history;
  const double last_history_s = start - h;
  // Within the period tolerance the history reaches back far enough: a grid
  // that coincides with the native one may put t_s − h an ulp before it.
  if (last_history_s < history.time[0] - detail::PeriodTolerance(h)) {
    throw std::invalid_argument("command_history must extend at least one optimization period before the switch");
  }
  const auto before = static_cast<Index>(std::max(0.0, std::floor((last_history_s - history.time[0]) / h)));
  Eigen::VectorXd history_times(before + 1);
  for (Index i = 0; i <= before; ++i) history_times[i] = last_history_s - static_cast<double>(before - i) * h;

  std::optional<JointTrajectory> tail;
  Eigen::VectorXd tail_times;
  if (request.fixed_tail) {
    const JointTrajectory& source = *request.fixed_tail;
    const double tail_end = source.time[source.time.size() - 1];
    const auto after = static_cast<Index>(std::max(1.0, std::ceil((tail_end - end) / h)));
    tail_times.resize(after);
    for (Index i = 1; i <= after; ++i) tail_times[i - 1] = end + static_cast<double>(i) * h;
    // The last coarse tail point may lie up to one period past the tail's
    // end; it takes the tail's final command. A tail that does not join the
    // window is refused by the native check.
    tail = SampledPositions(source, tail_times, std::numeric_limits<double>::infinity());
  }

  // The baseline is sampled where the commands are, so that the grid's
  // aliasing of the two cancels in their difference.
  std::optional<JointTrajectory> baseline;
  if (request.settled_baseline) {
    detail::ValidateSettledBaseline(request);
    Eigen::VectorXd times(history_times.size() + grid.time.size() + tail_times.size());
    times << history_times, grid.time, tail_times;
    baseline = SampledPositions(*request.settled_baseline, times, std::numeric_limits<double>::infinity());
  }

  return ExplicitModalSwitchRequest{
      util::timing::SampleTrajectoryAtTimes(request.native_reference, grid.time, true),
      SampledPositions(history, history_times, detail::PeriodTolerance(h)),
      std::move(tail),
      request.limits,
      request.modes_rad_s_by_axis,
      request.terminal_horizon_s,
      request.modal_objective_weight,
      request.acceleration_weight,
      request.jerk_weight,
      request.tracking_weight,
      request.max_terminal_residual_rad,
      request.condense_post_switch_states,
      std::move(baseline)};
}

JointTrajectory NativeSegment(const JointTrajectory& reference, const CoarseGrid& grid,
                              const JointTrajectory& coarse) {
  if (grid.coincides) return coarse.Copy();
  const Eigen::VectorXd& time = reference.time;
  if (time.size() < 2 || time[0] < grid.time[0] || time[time.size() - 1] > grid.time[grid.time.size() - 1]) {
    throw std::invalid_argument("native_time_s must contain at least two timestamps inside the coarse switch");
  }
  detail::QuinticSamples samples = detail::ReconstructQuintic(grid.time, coarse.positions, coarse.velocities(),
                                                              coarse.accelerations(), time);
  return JointTrajectory(std::move(samples.positions), std::move(samples.velocities),
                         std::move(samples.accelerations), time, std::nullopt, std::move(samples.jerks));
}

}  // namespace

bool ResampledExplicitModalSwitchOptimizationResult::NativeConstraintsSatisfied() const {
  double jerk_margin_excess = 0.0;
  if (continuous_jerk_limit_margin_rad_per_s3 && !continuous_jerk_limit_margin_rad_per_s3->empty()) {
    const auto& margins = *continuous_jerk_limit_margin_rad_per_s3;
    jerk_margin_excess = std::max(0.0, -*std::min_element(margins.begin(), margins.end()));
  }
  const double worst = std::max({max_position_limit_violation_rad, max_velocity_limit_violation_rad_per_s,
                                 max_acceleration_limit_violation_rad_per_s2, max_jerk_limit_violation_rad_per_s3,
                                 jerk_margin_excess, max_terminal_residual_bound_violation_rad});
  return worst <= kNativeTolerance;
}

ResampledExplicitModalSwitchOptimizationResult SolveResampledExplicitModalSwitchTrajectory(
    const ExplicitModalSwitchRequest& request, double optimization_frequency_hz, ModalSwitchWorkspace* workspace) {
  if (!std::isfinite(optimization_frequency_hz) || optimization_frequency_hz <= 0.0) {
    throw std::invalid_argument("optimization_frequency_hz must be finite and positive");
  }
  const Clock::time_point start = Clock::now();
  const JointTrajectory& reference = request.native_reference;
  const double dt = detail::UniformSamplePeriod(reference, "native_reference");
  const CoarseGrid grid = MakeCoarseGrid(reference, dt, optimization_frequency_hz);
  const ExplicitModalSwitchRequest coarse_request = CoarseRequest(request, grid);
  const Clock::time_point prepared = Clock::now();

  ExplicitModalSwitchOptimizationResult coarse =
      detail::SolveModalSwitchProblem(coarse_request, !grid.coincides, workspace);
  const Clock::time_point solved = Clock::now();

  JointTrajectory segment = NativeSegment(reference, grid, coarse.trajectory);
  detail::TerminalResidualMetrics metrics =
      detail::EvaluateTerminalResiduals(segment, request.command_history, request.fixed_tail,
                                        request.modes_rad_s_by_axis, request.terminal_horizon_s,
                                        request.settled_baseline);
  double bound_violation = 0.0;
  if (request.max_terminal_residual_rad) {
    // The coarse solve has checked the bound against the modelled axes.
    const std::vector<double>& bounds = *request.max_terminal_residual_rad;
    std::size_t position = 0;
    for (const auto& [axis, peak] : metrics.peak_by_axis_rad) {
      bound_violation = std::max(bound_violation, peak - bounds[position++]);
    }
  }
  const Clock::time_point validated = Clock::now();

  const util::timing::JointStateLimits& limits = request.limits;
  const auto violation = [](const std::optional<util::timing::JointStateBox>& box,
                            const native::RowMajorMatrixXd& values) {
    return box ? detail::LargestBoxViolation(values, *box) : 0.0;
  };
  const double position_violation = violation(limits.q, segment.positions);
  const double velocity_violation = violation(limits.qd, segment.velocities());
  const double acceleration_violation = violation(limits.qdd, segment.accelerations());
  const double jerk_violation = violation(limits.qddd, segment.jerks());
  std::optional<std::vector<double>> jerk_margins;
  if (limits.qddd && !grid.coincides) {
    jerk_margins = detail::ContinuousJerkMargins(coarse.trajectory, *limits.qddd);
  }

  const double average_peak_rad = metrics.AveragePeakRad();
  ResampledExplicitModalSwitchOptimizationResult result{
      std::move(segment),
      std::move(coarse),
      std::move(metrics.residual_by_axis_rad),
      std::move(metrics.rms_by_axis_rad),
      std::move(metrics.peak_by_axis_rad),
      metrics.normalized_energy,
      metrics.largest_peak_rad,
      average_peak_rad,
      optimization_frequency_hz,
      1.0 / grid.period_s,
      SecondsBetween(start, prepared),
      SecondsBetween(solved, validated),
      0.0,
      position_violation,
      velocity_violation,
      acceleration_violation,
      jerk_violation,
      std::move(jerk_margins),
      bound_violation};
  result.total_time_s = SecondsBetween(start, Clock::now());
  return result;
}

}  // namespace vantrel::control::shaper
