#pragma once

#include <Eigen/Core>
#include <vector>

#include "vantrel/native/row_major_matrix.h"
#include "vantrel/util/timing/joint_state_limits.h"
#include "vantrel/util/timing/joint_trajectory.h"

namespace vantrel::control::shaper::detail {

/// Positions, velocities, accelerations and jerks at the query times, one
/// row per query.
struct QuinticSamples {
  native::RowMajorMatrixXd positions;
  native::RowMajorMatrixXd velocities;
  native::RowMajorMatrixXd accelerations;
  native::RowMajorMatrixXd jerks;
};

/// The interval [t_i, t_{i+1}] of `coarse_time_s` (at least two increasing
/// times) that a query at `t` lies in: the one that starts at the last
/// coarse time not after `t` (within 1e-12 s), the last interval from the
/// last coarse time on.
Eigen::Index QuinticInterval(const Eigen::VectorXd& coarse_time_s, double t);

/// Interpolates between coarse samples with the quintic that matches
/// position, velocity and acceleration at both ends of each interval, and
/// evaluates it and its first three derivatives at `query_time_s`.
///
/// A query lies in the interval that starts at the last coarse time not
/// after it (within 1e-12 s); queries from the last coarse time on use the
/// last interval. Any quintic polynomial is reproduced exactly (to
/// rounding). `coarse_time_s` must hold at least two increasing times and the
/// queries must lie inside them; the caller checks both.
QuinticSamples ReconstructQuintic(const Eigen::VectorXd& coarse_time_s, const native::RowMajorMatrixXd& positions,
                                  const native::RowMajorMatrixXd& velocities,
                                  const native::RowMajorMatrixXd& accelerations,
                                  const Eigen::VectorXd& query_time_s);

/// Per joint, the smallest margin to `jerk_box` of the three Bernstein
/// coefficients (start, middle, end) of the quadratic jerk of the quintic on
/// every interval of the uniformly sampled `coarse` trajectory: the jerk
/// anywhere in an interval lies between its coefficients, so a nonnegative
/// margin certifies the whole interval. +∞ for a joint without intervals.
/// @throws std::invalid_argument "trajectory must be uniformly sampled with
///   at least two samples".
std::vector<double> ContinuousJerkMargins(const util::timing::JointTrajectory& coarse,
                                          const util::timing::JointStateBox& jerk_box);

}  // namespace vantrel::control::shaper::detail
