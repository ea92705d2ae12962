#pragma once

#include <Eigen/Core>

#include "vantrel/native/row_major_matrix.h"
#include "vantrel/util/elastic_joint_arm.h"
#include "vantrel/util/servo_modes.h"

namespace vantrel::util {

/// The 2n eigenvalues s of an arm linearised about a rest pose,
/// M ẍ + D ẋ + K x = 0 (M the mass matrix, K the tangent stiffness, D the
/// joints' dampers), from its first-order form [[0, I], [−M⁻¹K, −M⁻¹D]]:
/// a light damper keeps the modes complex, and an overdamped one gives two
/// real values. In no particular order.
///
/// Every caller that needs the arm's modes takes them from here, so that
/// the feedforward's modes and the shaping's are the same numbers.
Eigen::VectorXcd LinearisedEigenvalues(const native::RowMajorMatrixXd& mass,
                                       const native::RowMajorMatrixXd& stiffness,
                                       const Eigen::VectorXd& damping_nms_rad);

/// The eigenvalues of `arm` linearised about the rest `rest` (its
/// `LinearisedFrom`), in the form `LinearisedEigenvalues` gives them: those
/// of `LinearisedEigenvalues` for motors that follow their commands exactly
/// (to the bit), and the links' modes of links and rotors together
/// (`ServoLinkEigenvalues`, with `ws`) where the arm's motors follow them
/// through servos.
Eigen::VectorXcd ElasticArmEigenvalues(const ElasticJointArm& arm, const ElasticArmLinearisation& rest,
                                       ServoModesWorkspace& ws);

/// The modes of `eigenvalues` (2n values, as `LinearisedEigenvalues` gives
/// them) ranked as the calibration ranks them: each value taken with a
/// non-negative imaginary part, all 2n sorted by |s| (stably), then every
/// second one, so that each conjugate pair counts once; [n, 2] rows of
/// (|s| rad/s, −Re s / |s|), lowest |s| first. Row r is the mode of rank r,
/// the one a bundle's `mode_ranks_by_axis` names by r. An arm whose every
/// mode is underdamped (every arm a calibration identifies) gives each
/// pair once; an overdamped pair's two real roots are ranked like any
/// other values, with a ratio of 1.
native::RowMajorMatrixXd RankedModes(const Eigen::VectorXcd& eigenvalues);

}  // namespace vantrel::util
