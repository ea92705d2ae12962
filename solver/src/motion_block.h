#pragma once

// The motion block that both fixed-grid programmes, the trajectory QP and the
// modal switch, open their decision vector with, and what each of them builds
// on it alike: the integration rows, pinned values, limit rows, the
// acceleration and jerk cost, and the plan read back from a solution.

#include <Eigen/Core>
#include <Eigen/SparseCore>
#include <optional>
#include <vector>

#include "conic_constraints.h"
#include "vantrel/util/timing/joint_state_limits.h"
#include "vantrel/util/timing/joint_trajectory.h"

namespace vantrel::control::shaper::detail {

/// The quantity a motion column holds.
enum class MotionOrder { kPosition = 0, kVelocity = 1, kAcceleration = 2 };

/// Column layout of the motion block: the positions, then the velocities,
/// then the accelerations of N samples of n joints, each block sample by
/// sample, from column 0.
struct MotionColumns {
  Eigen::Index sample_count = 0;  ///< N
  Eigen::Index joint_count = 0;   ///< n

  /// (order·N + k)·n + j: quantity `order` of joint j at sample k.
  Eigen::Index Column(MotionOrder order, Eigen::Index k, Eigen::Index j) const {
    return (static_cast<Eigen::Index>(order) * sample_count + k) * joint_count + j;
  }
};

/// Trapezoidal integration: for every step k → k + 1 and joint j, the row
/// p(k+1) − p(k) − dt/2·(v(k) + v(k+1)) = 0, then the same row integrating
/// the accelerations into the velocities.
void AppendTrapezoidalRows(ConstraintRowBuilder& rows, const MotionColumns& columns, double sample_period_s);

/// One equality row per joint j, quantity `order` at `sample` = values[j].
void AppendPinnedRows(ConstraintRowBuilder& rows, const MotionColumns& columns, MotionOrder order,
                      Eigen::Index sample, const Eigen::Ref<const Eigen::RowVectorXd>& values);

/// lower[j] ≤ x(k, j) ≤ upper[j] for every sample k and joint j, for each of
/// the position, velocity and acceleration boxes of `limits` that is present,
/// in that order.
void AppendStateBoxRows(ConstraintRowBuilder& rows, const MotionColumns& columns,
                        const util::timing::JointStateLimits& limits);

/// How the jerk rows of a coarse grid hold the quintic reconstruction
/// between two samples, whose jerk has three Bernstein coefficients, each a
/// fixed multiple (6, −9, 6) of the discrete jerk.
enum class QuinticJerkRows {
  kNone,             ///< the discrete jerk's row only: the grid is the native one
  kPerCoefficient,   ///< followed by an upper and a lower row per coefficient
  /// One row on the interval that the discrete jerk's box and the
  /// coefficients' boxes leave, written as the largest coefficient (9 times
  /// the discrete jerk) and backed off by 1e-5 of the box: the feasible set
  /// of kPerCoefficient, less that sliver, in a seventh of the rows, which
  /// the solver's cost follows.
  kSharedInterval,
};

/// The jerk box on the discrete jerk (a(k+1, j) − a(k, j)) / dt of every step
/// and joint, with the rows `quintic` asks for.
void AppendJerkBoxRows(ConstraintRowBuilder& rows, const MotionColumns& columns,
                       const util::timing::JointStateBox& box, double sample_period_s, QuinticJerkRows quintic);

/// Appends the triplets of w_acc·Σ a(k, j)² + (w_jerk / dt)·Σ (a(k+1, j) −
/// a(k, j))², that is w_jerk·dt times the squared discrete jerk, as the
/// symmetric P of ½·xᵀPx with both triangles stored. An exactly-zero entry
/// is left out, so a zero weight leaves no trace in the sparsity pattern.
void AppendAccelerationAndJerkCost(std::vector<Eigen::Triplet<double, int>>& triplets, const MotionColumns& columns,
                                   double acceleration_weight, double jerk_weight, double sample_period_s);

/// The largest amount by which any value of `values` (samples × joints)
/// leaves `box`; 0 when none does or there are no values. Both programmes
/// measure their plans' limit violations by it.
double LargestBoxViolation(const native::RowMajorMatrixXd& values, const util::timing::JointStateBox& box);

/// The plan in the motion block of `solution`: its positions, velocities and
/// accelerations, with jerks as the sample-aligned first difference of the
/// accelerations over `sample_period_s`; on `time` when given, else on the
/// times i·sample_period_s. `solution` holds at least the block.
util::timing::JointTrajectory ReadMotionPlan(const Eigen::VectorXd& solution, const MotionColumns& columns,
                                             double sample_period_s, std::optional<Eigen::VectorXd> time);

}  // namespace vantrel::control::shaper::detail
