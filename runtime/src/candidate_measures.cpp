/*
 * Turns a solved segment into the numbers and verdict stored in a diagnostics object that the
 * caller passes in. The segment is first spliced between the raw and shaped trajectories, because
 * the jump after the attach sample and the total duration depend on the composed output, while
 * peaks and margins are read from the segment alone. The jerk check runs before the duration
 * check, and both write the same rejection reason, so their order decides which one the caller
 * sees.
 */
#include "candidate_measures.h"

#include <algorithm>
#include <vector>

#include "switch_output.h"
#include "vantrel/native/error_types.h"

namespace vantrel::control::shaper::detail {
namespace {

using native::RowMajorMatrixXd;
using util::timing::JointTrajectory;

// Jerks are finite differences of the accelerations; a margin this far
// below zero is their rounding, not a violation.
constexpr double kJerkTolerance = 1e-5;
// Keeps rounding from rejecting a fraction that equals its limit: (2.2 − 2.0) / 2.0 comes out
// slightly above 0.1 in doubles.
constexpr double kExtraDurationTolerance = 1e-12;

std::vector<double> ColumnPeaks(const RowMajorMatrixXd& values) {
  std::vector<double> peaks(static_cast<std::size_t>(values.cols()), 0.0);
  // maxCoeff needs at least one element, so a matrix without rows keeps its zero peaks.
  if (values.rows() == 0) return peaks;
  for (Eigen::Index j = 0; j < values.cols(); ++j) {
    peaks[static_cast<std::size_t>(j)] = values.col(j).cwiseAbs().maxCoeff();
  }
  return peaks;
}

std::vector<double> Distance(const Eigen::VectorXd& a, const Eigen::VectorXd& b) {
  const Eigen::VectorXd distance = (a - b).cwiseAbs();
  return std::vector<double>(distance.data(), distance.data() + distance.size());
}

}  // namespace

void MeasureSegment(const CandidateContext& context, const JointTrajectory& segment, std::size_t switch_start_index,
                    const SwitchEnds& ends, ResidualSwitchCandidateDiagnostics& diagnostics) {
  const ResidualSwitchRequest& request = context.request;
  const std::size_t attach = request.attach_index;
  // Without a stop index the output ends with the attach sample; attach + 1 < output_stop is then
  // false and the target acceleration stands in for the next row.
  const std::size_t output_stop = request.output_stop_index.value_or(attach + 1);
  diagnostics.native_sample_count = static_cast<std::size_t>(segment.sample_count());
  const JointTrajectory composed =
      ComposeSwitchOutput(request.raw_trajectory, request.shaped_trajectory, switch_start_index, segment, attach,
                          output_stop, request.advance_s, context.shaping_weight);

  // What the output does right after the segment: the weighted tail, or the
  // target state when the output ends with the segment.
  const Eigen::VectorXd next_acceleration =
      attach + 1 < output_stop ? Eigen::VectorXd(composed.accelerations().row(static_cast<Eigen::Index>(attach) + 1))
                               : ends.end_acceleration;
  const RowMajorMatrixXd& accelerations = segment.accelerations();
  diagnostics.peak_jerk_rad_s3 = ColumnPeaks(segment.jerks());
  // Reads the first row here and the last one below, so the segment must hold at least one sample.
  diagnostics.switch_start_acceleration_jump_rad_s2 =
      Distance(accelerations.row(0).transpose(), ends.start_acceleration);
  diagnostics.attach_acceleration_jump_rad_s2 =
      Distance(next_acceleration, accelerations.row(accelerations.rows() - 1).transpose());

  const util::timing::JointStateLimits& limits = request.state_limits;
  diagnostics.acceleration_limit_margin_rad_s2 = LimitMargins(accelerations, limits.qdd);
  diagnostics.velocity_limit_margin_rad_s = LimitMargins(segment.velocities(), limits.qd);
  diagnostics.position_limit_margin_rad = LimitMargins(segment.positions, limits.q);
  diagnostics.jerk_limit_margin_rad_s3 = LimitMargins(segment.jerks(), limits.qddd);

  const auto& jerk_margins = diagnostics.jerk_limit_margin_rad_s3;
  // Absent or empty margins cannot reject. A smallest margin of −2e-5 does, one of −5e-6 passes.
  if (jerk_margins && !jerk_margins->empty() && !diagnostics.smoothness_rejection_reason &&
      *std::min_element(jerk_margins->begin(), jerk_margins->end()) < -kJerkTolerance) {
    diagnostics.smoothness_rejection_reason = "jerk threshold was exceeded";
  }

  if (request.raw_command_duration_s) {
    const double raw_duration_s = *request.raw_command_duration_s;
    // Written as a negated comparison so that NaN is refused along with zero and negative
    // durations, before the division below.
    if (!(raw_duration_s > 0.0)) throw native::InvalidArgumentError("raw_command_duration_s must be positive");
    const double output_duration_s = composed.time[composed.time.size() - 1] - composed.time[0];
    // A raw 2.0 s and an output of 2.1 s give 0.05; a shorter output gives a negative fraction.
    const double fraction = (output_duration_s - raw_duration_s) / raw_duration_s;
    diagnostics.extra_duration_fraction = fraction;
    if (request.max_extra_duration_fraction &&
        fraction > *request.max_extra_duration_fraction + kExtraDurationTolerance) {
      diagnostics.smoothness_rejection_reason = "extra-duration threshold was exceeded";
    }
  }
}

}  // namespace vantrel::control::shaper::detail
