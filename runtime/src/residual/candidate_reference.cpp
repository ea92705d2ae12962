/*
 * Builds the reference a candidate's solve tracks and the two end states it is pinned to. Data
 * runs one way: the raw rows that end at the attach sample are cut out, the shaped branch is
 * sampled at the same times plus the advance, both are blended into a target, and the positions
 * ease from raw to target. Velocities and accelerations are then derived from those positions,
 * with the end rows replaced by exact states.
 */
#include "candidate_reference.h"

#include <utility>

#include "switch_output.h"
#include "vantrel/control/shaper/blending.h"
#include "vantrel/native/error_types.h"
#include "vantrel/util/smootherstep.h"

namespace vantrel::control::shaper::detail {
namespace {

using native::RowMajorMatrixXd;
using util::timing::JointTrajectory;

// The advanced segment may end this far past the shaped branch's last time
// stamp: rounding of t + advance, not a branch that is too short.
constexpr double kReadyTolerance = 1e-12;

}  // namespace

std::optional<CandidateReference> BuildCandidateReference(const CandidateContext& context,
                                                          std::size_t duration_samples) {
  const ResidualSwitchRequest& request = context.request;
  const JointTrajectory& raw = request.raw_trajectory;
  const JointTrajectory& shaped = request.shaped_trajectory;
  // The segment's last row is the attach sample itself, hence the + 1: attach_index 100 with 21
  // samples starts at row 80 and covers 80 to 100. This relies on 1 <= duration_samples <=
  // attach_index + 1, since the subtraction is unsigned.
  const auto start = static_cast<Eigen::Index>(request.attach_index + 1 - duration_samples);
  const auto samples = static_cast<Eigen::Index>(duration_samples);

  const Eigen::VectorXd time = raw.time.segment(start, samples);
  Eigen::VectorXd queries = time.array() + request.advance_s;
  const double shaped_end_s = shaped.time[shaped.time.size() - 1];
  if (queries[samples - 1] > shaped_end_s + kReadyTolerance) return std::nullopt;
  // Only an overshoot within kReadyTolerance gets here, and clamping it keeps every query inside
  // the shaped branch's time range.
  queries = queries.cwiseMin(shaped_end_s);
  const SampledState advanced = SampleShapedBranch(shaped, queries);

  const double w = context.shaping_weight;
  const RowMajorMatrixXd raw_positions = raw.positions.middleRows(start, samples);
  const RowMajorMatrixXd raw_velocities = raw.velocities().middleRows(start, samples);
  const RowMajorMatrixXd raw_accelerations = raw.accelerations().middleRows(start, samples);
  const RowMajorMatrixXd target_positions = BlendArrays(raw_positions, advanced.positions, w);
  const RowMajorMatrixXd target_velocities = BlendArrays(raw_velocities, advanced.velocities, w);
  const RowMajorMatrixXd target_accelerations = BlendArrays(raw_accelerations, advanced.accelerations, w);
  if (raw_positions.rows() != target_positions.rows() || raw_positions.cols() != target_positions.cols()) {
    throw native::InvalidArgumentError("switch reference segments must have matching shapes");
  }

  // The smootherstep starts exactly on the raw command (σ = 0) and ends
  // exactly on the target (σ = 1).
  RowMajorMatrixXd positions(samples, raw_positions.cols());
  for (Eigen::Index i = 0; i < samples; ++i) {
    // Five samples give progress 0, 0.25, 0.5, 0.75 and 1. A single sample goes straight to the
    // target, which also avoids dividing 0 by 0.
    const double progress = samples == 1 ? 1.0 : static_cast<double>(i) / static_cast<double>(samples - 1);
    const double sigma = util::Smootherstep(progress);
    positions.row(i) = sigma * target_positions.row(i) + (1.0 - sigma) * raw_positions.row(i);
  }
  const JointTrajectory eased(positions, std::nullopt, std::nullopt, time);
  RowMajorMatrixXd velocities = eased.velocities();
  RowMajorMatrixXd accelerations = eased.accelerations();
  const Eigen::Index last = samples - 1;
  // Differences of the eased positions need not match the true states at the ends, so those rows
  // are overwritten to agree with SwitchEnds. With one sample both rows are the same, and the
  // target, written last, wins.
  velocities.row(0) = raw_velocities.row(0);
  accelerations.row(0) = raw_accelerations.row(0);
  velocities.row(last) = target_velocities.row(last);
  accelerations.row(last) = target_accelerations.row(last);

  SwitchEnds ends{raw_positions.row(0).transpose(),        raw_velocities.row(0).transpose(),
                  raw_accelerations.row(0).transpose(),    target_positions.row(last).transpose(),
                  target_velocities.row(last).transpose(), target_accelerations.row(last).transpose()};
  return CandidateReference{
      JointTrajectory(std::move(positions), std::move(velocities), std::move(accelerations), time),
      std::move(ends)};
}

}  // namespace vantrel::control::shaper::detail
