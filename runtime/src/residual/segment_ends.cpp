#include "segment_ends.h"

#include <array>
#include <utility>

#include "vantrel/native/error_types.h"
#include "vantrel/util/smootherstep.h"

namespace vantrel::control::shaper::detail {
namespace {

using native::RowMajorMatrixXd;
using util::timing::JointTrajectory;

// Positions, velocities, accelerations and jerks of a segment being laid.
struct SegmentRows {
  RowMajorMatrixXd positions, velocities, accelerations, jerks;
};

// The quintics on x in [0, 1] with zero value, slope and curvature at 0 that
// end with value 1 (the smootherstep), slope 1 or curvature 1, each with its
// derivatives in x up to the third: [basis][order].
std::array<std::array<double, 4>, 3> QuinticBasis(double x) {
  const double x2 = x * x;
  const double x3 = x2 * x;
  const double x4 = x3 * x;
  const double x5 = x4 * x;
  return {{{10 * x3 - 15 * x4 + 6 * x5, 30 * x2 - 60 * x3 + 30 * x4, 60 * x - 180 * x2 + 120 * x3,
            60 - 360 * x + 360 * x2},
           {-4 * x3 + 7 * x4 - 3 * x5, -12 * x2 + 28 * x3 - 15 * x4, -24 * x + 84 * x2 - 60 * x3,
            -24 + 168 * x - 180 * x2},
           {0.5 * (x3 - 2 * x4 + x5), 0.5 * (3 * x2 - 8 * x3 + 5 * x4), 0.5 * (6 * x - 24 * x2 + 20 * x3),
            0.5 * (6 - 48 * x + 60 * x2)}}};
}

// Adds the quintic that is zero at the first stamp, with slope and curvature
// zero, and reaches the three gaps at the last, to the rows and their
// derivatives.
void Bend(SegmentRows& rows, const Eigen::VectorXd& time, const Eigen::RowVectorXd& position_gap,
          const Eigen::RowVectorXd& velocity_gap, const Eigen::RowVectorXd& acceleration_gap) {
  const Eigen::Index last = time.size() - 1;
  const double duration_s = time[last] - time[0];
  // The gaps in units of x, and 1 / duration^order back to seconds.
  const std::array<Eigen::RowVectorXd, 3> gaps{position_gap, velocity_gap * duration_s,
                                               acceleration_gap * (duration_s * duration_s)};
  std::array<double, 4> per_second{};
  double scale = 1.0;
  for (double& factor : per_second) {
    factor = scale;
    scale /= duration_s;
  }
  std::array<RowMajorMatrixXd*, 4> targets{&rows.positions, &rows.velocities, &rows.accelerations, &rows.jerks};
  for (Eigen::Index k = 0; k <= last; ++k) {
    const auto basis = QuinticBasis((time[k] - time[0]) / duration_s);
    for (std::size_t order = 0; order < targets.size(); ++order) {
      targets[order]->row(k) +=
          per_second[order] * (basis[0][order] * gaps[0] + basis[1][order] * gaps[1] + basis[2][order] * gaps[2]);
    }
  }
}

void CheckEnds(const JointTrajectory& solved, const SwitchEnds& ends) {
  for (const Eigen::VectorXd* state : {&ends.start_position, &ends.start_velocity, &ends.start_acceleration,
                                       &ends.end_position, &ends.end_velocity, &ends.end_acceleration}) {
    if (state->size() != solved.joint_count()) {
      throw native::InvalidArgumentError("segment ends must have the segment's joint count");
    }
  }
}

// The rows with the two states substituted at both ends (the end state
// last, so that one sample ends on it) as a trajectory on `time`.
JointTrajectory OnEnds(SegmentRows rows, const SwitchEnds& ends, const Eigen::VectorXd& time) {
  const Eigen::Index last = time.size() - 1;
  rows.positions.row(0) = ends.start_position.transpose();
  rows.velocities.row(0) = ends.start_velocity.transpose();
  rows.accelerations.row(0) = ends.start_acceleration.transpose();
  rows.positions.row(last) = ends.end_position.transpose();
  rows.velocities.row(last) = ends.end_velocity.transpose();
  rows.accelerations.row(last) = ends.end_acceleration.transpose();
  return JointTrajectory(std::move(rows.positions), std::move(rows.velocities), std::move(rows.accelerations), time,
                         std::nullopt, std::move(rows.jerks));
}

}  // namespace

JointTrajectory EaseSegmentOntoEnds(const JointTrajectory& solved, const SwitchEnds& ends) {
  CheckEnds(solved, ends);
  SegmentRows rows{solved.positions, solved.velocities(), solved.accelerations(), solved.jerks()};
  const Eigen::Index last = solved.sample_count() - 1;
  if (last > 0) {
    const Eigen::RowVectorXd start_offset = ends.start_position.transpose() - rows.positions.row(0);
    const Eigen::RowVectorXd end_offset = ends.end_position.transpose() - rows.positions.row(last);
    const Eigen::VectorXd& time = solved.time;
    for (Eigen::Index k = 0; k <= last; ++k) {
      const double blend = util::Smootherstep((time[k] - time[0]) / (time[last] - time[0]));
      rows.positions.row(k) += (1.0 - blend) * start_offset + blend * end_offset;
    }
  }
  return OnEnds(std::move(rows), ends, solved.time);
}

JointTrajectory RebuildSegmentOntoEnds(const JointTrajectory& solved, const SwitchEnds& ends) {
  CheckEnds(solved, ends);
  const Eigen::Index count = solved.sample_count();
  const Eigen::VectorXd& time = solved.time;
  SegmentRows rows{RowMajorMatrixXd(count, solved.joint_count()), RowMajorMatrixXd(count, solved.joint_count()),
                   solved.accelerations(), solved.jerks()};
  rows.positions.row(0) = ends.start_position.transpose();
  rows.velocities.row(0) = ends.start_velocity.transpose();
  rows.accelerations.row(0) = ends.start_acceleration.transpose();
  for (Eigen::Index k = 0; k + 1 < count; ++k) {
    const double half_step_s = 0.5 * (time[k + 1] - time[k]);
    rows.velocities.row(k + 1) =
        rows.velocities.row(k) + half_step_s * (rows.accelerations.row(k) + rows.accelerations.row(k + 1));
    rows.positions.row(k + 1) =
        rows.positions.row(k) + half_step_s * (rows.velocities.row(k) + rows.velocities.row(k + 1));
  }
  const Eigen::Index last = count - 1;
  if (last > 0) {
    Bend(rows, time, ends.end_position.transpose() - rows.positions.row(last),
         ends.end_velocity.transpose() - rows.velocities.row(last),
         ends.end_acceleration.transpose() - rows.accelerations.row(last));
  }
  return OnEnds(std::move(rows), ends, time);
}

}  // namespace vantrel::control::shaper::detail
