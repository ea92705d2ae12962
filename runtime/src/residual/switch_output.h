#pragma once

#include <cstddef>
#include <optional>
#include <vector>

#include "vantrel/native/row_major_matrix.h"
#include "vantrel/util/timing/joint_state_limits.h"
#include "vantrel/util/timing/joint_trajectory.h"

namespace vantrel::control::shaper::detail {

/// Positions, velocities and accelerations of the shaped branch at given
/// times, [times, joints] each.
struct SampledState {
  native::RowMajorMatrixXd positions;
  native::RowMajorMatrixXd velocities;
  native::RowMajorMatrixXd accelerations;
};

/// `shaped` sampled with derivatives at `query_time_s` (increasing, none
/// past the last shaped time); queries on the last time stamp all take the
/// last sample, so the branch holds its final state past its end. Reads the
/// derived velocities and accelerations of `shaped`, which must therefore
/// already be present when threads share it.
/// @throws the sampling errors of `SampleTrajectoryAtTimes` (a query before
///   the first shaped time, decreasing queries).
SampledState SampleShapedBranch(const util::timing::JointTrajectory& shaped, const Eigen::VectorXd& query_time_s);

/// The output a switch produces over raw samples 0 … `output_stop_index` − 1:
/// the raw command up to `switch_start_index`, the switch segment up to
/// `attach_index`, then the shaped branch advanced by `advance_s` and
/// blended with the raw command by `shaping_weight`. Time stamps are the
/// raw ones; no jerks, no period.
///
/// @throws native::InvalidArgumentError "output_stop_index cannot exceed raw
///   trajectory length"; "switch trajectory length does not match source
///   indices" unless the segment covers exactly `switch_start_index` …
///   `attach_index`; "switch trajectory must end before output_stop_index"
///   when `attach_index` >= `output_stop_index`; the errors of sampling the
///   shaped branch.
util::timing::JointTrajectory ComposeSwitchOutput(const util::timing::JointTrajectory& raw,
                                                  const util::timing::JointTrajectory& shaped,
                                                  std::size_t switch_start_index,
                                                  const util::timing::JointTrajectory& segment,
                                                  std::size_t attach_index, std::size_t output_stop_index,
                                                  double advance_s, double shaping_weight);

/// The rows a switch's output takes after its attach sample, raw samples
/// `attach_index` + 1 … `output_stop_index` − 1 (none when the output stops
/// right after the attach sample): the shaped branch advanced by
/// `advance_s` and blended with the raw command by `shaping_weight`. They
/// do not depend on the segment, so a search samples them once for all its
/// candidates. Requires `attach_index` < `output_stop_index` <= the raw
/// sample count.
/// @throws the errors of sampling the shaped branch.
SampledState SwitchOutputTail(const util::timing::JointTrajectory& raw, const util::timing::JointTrajectory& shaped,
                              std::size_t attach_index, std::size_t output_stop_index, double advance_s,
                              double shaping_weight);

/// `ComposeSwitchOutput` with the rows after the attach sample given:
/// `tail` is the `SwitchOutputTail` of the same raw command, attach sample
/// and output stop.
/// @throws the argument errors of `ComposeSwitchOutput`, in its order.
util::timing::JointTrajectory ComposeSwitchOutput(const util::timing::JointTrajectory& raw,
                                                  std::size_t switch_start_index,
                                                  const util::timing::JointTrajectory& segment,
                                                  std::size_t attach_index, std::size_t output_stop_index,
                                                  const SampledState& tail);

/// Per joint, the smallest clearance min(upper − v, v − lower) of `values`
/// [samples, joints] to `box` (negative: the depth of the worst violation);
/// +∞ for a joint without samples, and a NaN value is passed over. Absent
/// without a box.
/// @throws native::InvalidArgumentError "limit boxes must have one entry per
///   joint" for a box of another joint count.
std::optional<std::vector<double>> LimitMargins(const native::RowMajorMatrixXd& values,
                                                const std::optional<util::timing::JointStateBox>& box);

}  // namespace vantrel::control::shaper::detail
