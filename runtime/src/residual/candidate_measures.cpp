/*
 * Measures a candidate switch segment against the request's limits and checks the output it is
 * spliced into. MeasureSegment composes the full output, fills the diagnostics with peaks, jumps,
 * margins and extra duration, and returns that output. SpliceRejection takes such a composed
 * output and differences its positions around the segment at the sample period, so it judges the
 * samples themselves and not the segment's own derivatives. A failed limit is reported as a reason
 * text, while malformed input throws.
 */
#include "candidate_measures.h"

#include <algorithm>
#include <array>
#include <utility>
#include <vector>

#include "switch_output.h"
#include "vantrel/native/error_types.h"

namespace vantrel::control::shaper::detail {
namespace {

using native::RowMajorMatrixXd;
using util::timing::JointTrajectory;

// Jerks are finite differences of the accelerations; a margin this far
// below zero is their rounding, not a violation. The native-rate
// differences of the spliced output get the same tolerance.
constexpr double kJerkTolerance = 1e-5;
// Keeps a fraction that equals the threshold from being rejected through rounding.
constexpr double kExtraDurationTolerance = 1e-12;

std::vector<double> ColumnPeaks(const RowMajorMatrixXd& values) {
  std::vector<double> peaks(static_cast<std::size_t>(values.cols()), 0.0);
  // Eigen's maxCoeff needs at least one coefficient, so an empty matrix reports zero peaks.
  if (values.rows() == 0) return peaks;
  for (Eigen::Index j = 0; j < values.cols(); ++j) {
    peaks[static_cast<std::size_t>(j)] = values.col(j).cwiseAbs().maxCoeff();
  }
  return peaks;
}

// Three rows either side of a splice carry every difference up to the third
// that reaches across it.
constexpr std::size_t kSpliceRows = 3;

// Whether any value lies beyond its joint's bounds by more than the
// tolerance; NaN is passed over.
bool OutsideBox(const RowMajorMatrixXd& values, const util::timing::JointStateBox& box) {
  if (box.lower.size() != values.cols()) {
    throw native::InvalidArgumentError("limit boxes must have one entry per joint");
  }
  for (Eigen::Index r = 0; r < values.rows(); ++r) {
    for (Eigen::Index j = 0; j < values.cols(); ++j) {
      if (values(r, j) > box.upper[j] + kJerkTolerance || values(r, j) < box.lower[j] - kJerkTolerance) return true;
    }
  }
  return false;
}

std::vector<double> Distance(const Eigen::VectorXd& a, const Eigen::VectorXd& b) {
  const Eigen::VectorXd distance = (a - b).cwiseAbs();
  return std::vector<double>(distance.data(), distance.data() + distance.size());
}

}  // namespace

// Works through the diagnostics in order and may set smoothness_rejection_reason, but still
// returns the composed output then; the caller has to look at the reason.
JointTrajectory MeasureSegment(const CandidateContext& context, const JointTrajectory& segment,
                               std::size_t switch_start_index, const SwitchEnds& ends,
                               ResidualSwitchCandidateDiagnostics& diagnostics) {
  const ResidualSwitchRequest& request = context.request;
  const std::size_t attach = request.attach_index;
  const std::size_t output_stop = context.output_stop_index;
  diagnostics.native_sample_count = static_cast<std::size_t>(segment.sample_count());
  // The whole output is needed, not just the segment: the row after the attach index gives the
  // acceleration jump there, and the end times give the duration.
  const JointTrajectory composed = context.ComposeOutput(switch_start_index, segment);

  // What the output does right after the segment: the weighted tail, or the
  // target state when the output ends with the segment.
  const Eigen::VectorXd next_acceleration =
      attach + 1 < output_stop ? Eigen::VectorXd(composed.accelerations().row(static_cast<Eigen::Index>(attach) + 1))
                               : ends.end_acceleration;
  const RowMajorMatrixXd& accelerations = segment.accelerations();
  diagnostics.peak_jerk_rad_s3 = ColumnPeaks(segment.jerks());
  diagnostics.switch_start_acceleration_jump_rad_s2 =
      Distance(accelerations.row(0).transpose(), ends.start_acceleration);
  diagnostics.attach_acceleration_jump_rad_s2 =
      Distance(next_acceleration, accelerations.row(accelerations.rows() - 1).transpose());

  const util::timing::JointStateLimits& limits = request.state_limits;
  diagnostics.acceleration_limit_margin_rad_s2 = LimitMargins(accelerations, limits.qdd);
  diagnostics.velocity_limit_margin_rad_s = LimitMargins(segment.velocities(), limits.qd);
  diagnostics.position_limit_margin_rad = LimitMargins(segment.positions, limits.q);
  diagnostics.jerk_limit_margin_rad_s3 = LimitMargins(segment.jerks(), limits.qddd);

  // A reason already present is kept, and absent or empty margins skip the test.
  const auto& jerk_margins = diagnostics.jerk_limit_margin_rad_s3;
  if (jerk_margins && !jerk_margins->empty() && !diagnostics.smoothness_rejection_reason &&
      *std::min_element(jerk_margins->begin(), jerk_margins->end()) < -kJerkTolerance) {
    diagnostics.smoothness_rejection_reason = "jerk threshold was exceeded";
  }

  if (request.raw_command_duration_s) {
    const double raw_duration_s = *request.raw_command_duration_s;
    // Written as a negation so that a NaN duration is refused along with zero and negative ones.
    if (!(raw_duration_s > 0.0)) throw native::InvalidArgumentError("raw_command_duration_s must be positive");
    const double output_duration_s = composed.time[composed.time.size() - 1] - composed.time[0];
    // A raw command of 2.0 s and an output of 2.5 s give 0.25; a shorter output gives a negative
    // fraction.
    const double fraction = (output_duration_s - raw_duration_s) / raw_duration_s;
    diagnostics.extra_duration_fraction = fraction;
    if (request.max_extra_duration_fraction &&
        fraction > *request.max_extra_duration_fraction + kExtraDurationTolerance) {
      // Unlike the jerk check, this replaces a reason set earlier.
      diagnostics.smoothness_rejection_reason = "extra-duration threshold was exceeded";
    }
  }
  return composed;
}

std::optional<std::string> SpliceRejection(const JointTrajectory& composed, std::size_t switch_start_index,
                                           std::size_t attach_index, const util::timing::JointStateLimits& limits,
                                           double sample_time_s) {
  // The window is cut off at the ends of the output. A switch start of 10 and an attach index of
  // 20 give rows 7 to 23, while a switch start of 2 begins at row 0.
  const auto first =
      static_cast<Eigen::Index>(switch_start_index >= kSpliceRows ? switch_start_index - kSpliceRows : 0);
  const Eigen::Index stop =
      std::min(composed.sample_count(), static_cast<Eigen::Index>(attach_index + 1 + kSpliceRows));
  // Differences as a drive forms them, row by row over the sample period.
  RowMajorMatrixXd values = composed.positions.middleRows(first, std::max<Eigen::Index>(stop - first, 0));
  // The order matters: each pass of the loop checks the current values and then differences them
  // once for the next entry. A quantity without a box is not checked but is still differenced.
  const std::array<std::pair<const std::optional<util::timing::JointStateBox>*, const char*>, 4> checks{
      {{&limits.q, "position"}, {&limits.qd, "velocity"}, {&limits.qdd, "acceleration"}, {&limits.qddd, "jerk"}}};
  for (const auto& [box, quantity] : checks) {
    if (*box && OutsideBox(values, **box)) {
      return std::string("the spliced output exceeded its ") + quantity + " limits at the native rate";
    }
    // No further difference can be formed from fewer than two rows, so the remaining quantities go
    // unchecked.
    if (values.rows() < 2) break;
    // The eval builds the result in a temporary first, since the right-hand side reads the matrix
    // being assigned and resized. Each pass loses one row: 17 positions leave 14 jerks.
    values = ((values.bottomRows(values.rows() - 1) - values.topRows(values.rows() - 1)) / sample_time_s).eval();
  }
  return std::nullopt;
}

}  // namespace vantrel::control::shaper::detail
