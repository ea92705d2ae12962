/*
 * Builds the command that results from switching from a raw trajectory to a shaped one, with rows
 * indexed by raw sample and stamped with raw time. The rows after the attach sample are computed
 * apart from the assembly: shaped times are derived from raw ones, sampled, and blended with the
 * raw rows. Assembly then copies the raw rows and overwrites the segment's range and the tail. The
 * overload that takes the shaped branch checks its indices, makes the tail and hands both to the
 * overload that takes a tail. The margin computation stands apart and measures how far a table of
 * values stays inside a box.
 */
#include "switch_output.h"

#include <algorithm>
#include <limits>
#include <utility>

#include "vantrel/control/shaper/blending.h"
#include "vantrel/native/error_types.h"
#include "vantrel/util/timing/resampling.h"

namespace vantrel::control::shaper::detail {

using util::timing::JointTrajectory;

SampledState SampleShapedBranch(const JointTrajectory& shaped, const Eigen::VectorXd& query_time_s) {
  const Eigen::Index last = shaped.sample_count() - 1;
  const double end_s = shaped.time[last];
  // Queries on the last time stamp repeat one another; the sampler refuses
  // repeated queries, so they take the last sample directly.
  Eigen::Index inside = 0;
  while (inside < query_time_s.size() && query_time_s[inside] < end_s) ++inside;
  // From here the rows split at `inside`: those before it are interpolated, those from it on copy
  // the last sample. With an end at 2.0 s and queries 1.9, 2.0, 2.0, `inside` is 1, so one row is
  // sampled and two are copied. The sampler is not called at all when no query lies before the
  // end.
  const Eigen::Index rows = query_time_s.size();
  const Eigen::Index joints = shaped.joint_count();
  SampledState state{native::RowMajorMatrixXd(rows, joints), native::RowMajorMatrixXd(rows, joints),
                     native::RowMajorMatrixXd(rows, joints)};
  if (inside > 0) {
    const JointTrajectory sampled = util::timing::SampleTrajectoryAtTimes(shaped, query_time_s.head(inside), true);
    state.positions.topRows(inside) = sampled.positions;
    state.velocities.topRows(inside) = sampled.velocities();
    state.accelerations.topRows(inside) = sampled.accelerations();
  }
  for (Eigen::Index i = inside; i < rows; ++i) {
    state.positions.row(i) = shaped.positions.row(last);
    state.velocities.row(i) = shaped.velocities().row(last);
    state.accelerations.row(i) = shaped.accelerations().row(last);
  }
  return state;
}

namespace {

void CheckComposition(const JointTrajectory& raw, std::size_t switch_start_index, const JointTrajectory& segment,
                      std::size_t attach_index, std::size_t output_stop_index) {
  if (output_stop_index > static_cast<std::size_t>(raw.sample_count())) {
    throw native::InvalidArgumentError("output_stop_index cannot exceed raw trajectory length");
  }
  // The first test keeps the unsigned subtraction in the second from wrapping. A switch from 10 to
  // attach sample 14 needs 14 + 1 − 10 = 5 segment rows, since both end samples belong to the
  // segment.
  if (switch_start_index > attach_index + 1 ||
      attach_index + 1 - switch_start_index != static_cast<std::size_t>(segment.sample_count())) {
    throw native::InvalidArgumentError("switch trajectory length does not match source indices");
  }
  if (attach_index >= output_stop_index) {
    throw native::InvalidArgumentError("switch trajectory must end before output_stop_index");
  }
}

}  // namespace

SampledState SwitchOutputTail(const JointTrajectory& raw, const JointTrajectory& shaped, std::size_t attach_index,
                              std::size_t output_stop_index, double advance_s, double shaping_weight) {
  // The indices are made signed before subtracting, so a stop at or before the first tail row
  // gives a count <= 0 and an empty tail with the right joint count. Attach sample 14 and stop 20
  // give first row 15 and 5 rows, 15 to 19.
  const Eigen::Index first = static_cast<Eigen::Index>(attach_index) + 1;
  const Eigen::Index count = static_cast<Eigen::Index>(output_stop_index) - first;
  if (count <= 0) {
    const Eigen::Index joints = raw.joint_count();
    return SampledState{native::RowMajorMatrixXd(0, joints), native::RowMajorMatrixXd(0, joints),
                        native::RowMajorMatrixXd(0, joints)};
  }
  const double shaped_end_s = shaped.time[shaped.time.size() - 1];
  // The clamp makes every query past the shaped end equal to that end, which `SampleShapedBranch`
  // answers with the final state.
  const Eigen::VectorXd queries = (raw.time.segment(first, count).array() + advance_s).cwiseMin(shaped_end_s);
  SampledState tail = SampleShapedBranch(shaped, queries);
  tail.positions = BlendArrays(raw.positions.middleRows(first, count), tail.positions, shaping_weight);
  tail.velocities = BlendArrays(raw.velocities().middleRows(first, count), tail.velocities, shaping_weight);
  tail.accelerations = BlendArrays(raw.accelerations().middleRows(first, count), tail.accelerations, shaping_weight);
  return tail;
}

JointTrajectory ComposeSwitchOutput(const JointTrajectory& raw, std::size_t switch_start_index,
                                    const JointTrajectory& segment, std::size_t attach_index,
                                    std::size_t output_stop_index, const SampledState& tail) {
  CheckComposition(raw, switch_start_index, segment, attach_index, output_stop_index);
  const auto stop = static_cast<Eigen::Index>(output_stop_index);
  const auto start = static_cast<Eigen::Index>(switch_start_index);
  // Copies, not views: the segment and tail overwrite rows below while `raw` stays untouched. Rows
  // before `start` are the ones that keep their raw values.
  native::RowMajorMatrixXd positions = raw.positions.topRows(stop);
  native::RowMajorMatrixXd velocities = raw.velocities().topRows(stop);
  native::RowMajorMatrixXd accelerations = raw.accelerations().topRows(stop);
  Eigen::VectorXd time = raw.time.head(stop);

  const Eigen::Index length = segment.sample_count();
  positions.middleRows(start, length) = segment.positions;
  velocities.middleRows(start, length) = segment.velocities();
  accelerations.middleRows(start, length) = segment.accelerations();

  // The tail is placed from the bottom up, so it must have exactly `output_stop_index` −
  // `attach_index` − 1 rows. A longer one would overwrite the segment's end and a shorter one
  // would leave raw rows between; `CheckComposition` does not look at it.
  const Eigen::Index count = tail.positions.rows();
  if (count > 0) {
    positions.bottomRows(count) = tail.positions;
    velocities.bottomRows(count) = tail.velocities;
    accelerations.bottomRows(count) = tail.accelerations;
  }
  return JointTrajectory(std::move(positions), std::move(velocities), std::move(accelerations), std::move(time));
}

JointTrajectory ComposeSwitchOutput(const JointTrajectory& raw, const JointTrajectory& shaped,
                                    std::size_t switch_start_index, const JointTrajectory& segment,
                                    std::size_t attach_index, std::size_t output_stop_index, double advance_s,
                                    double shaping_weight) {
  // Checked before the tail is made, although the other overload checks again: `SwitchOutputTail`
  // slices the raw rows by these indices, and argument errors must come before sampling errors.
  CheckComposition(raw, switch_start_index, segment, attach_index, output_stop_index);
  return ComposeSwitchOutput(
      raw, switch_start_index, segment, attach_index, output_stop_index,
      SwitchOutputTail(raw, shaped, attach_index, output_stop_index, advance_s, shaping_weight));
}

std::optional<std::vector<double>> LimitMargins(const native::RowMajorMatrixXd& values,
                                                const std::optional<util::timing::JointStateBox>& box) {
  if (!box) return std::nullopt;
  if (box->lower.size() != values.cols()) {
    throw native::InvalidArgumentError("limit boxes must have one entry per joint");
  }
  std::vector<double> margins(static_cast<std::size_t>(values.cols()), std::numeric_limits<double>::infinity());
  for (Eigen::Index j = 0; j < values.cols(); ++j) {
    double& margin = margins[static_cast<std::size_t>(j)];
    for (Eigen::Index r = 0; r < values.rows(); ++r) {
      // With bounds −1 and 1, a value of 0.7 gives min(0.3, 1.7) = 0.3, and 1.2 gives min(−0.2,
      // 2.2) = −0.2, a violation by 0.2.
      const double clearance = std::min(box->upper[j] - values(r, j), values(r, j) - box->lower[j]);
      if (clearance < margin) margin = clearance;  // false for NaN: passed over
    }
  }
  return margins;
}

}  // namespace vantrel::control::shaper::detail
