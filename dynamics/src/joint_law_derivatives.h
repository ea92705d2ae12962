#pragma once

// One joint's law with its derivatives: what the joint transmits to its
// link, how that moves with the joint's state (for the arm's linearisation
// along a run) and with each of the joint's parameters (for the run's
// sensitivity to them). A joint effect's derivatives are written here, and
// only here: the tangent run takes every partial from this one place.

#include <Eigen/Core>

#include "vantrel/util/elastic_arm_tangent.h"
#include "vantrel/util/elastic_joint_arm.h"

namespace vantrel::util::detail {

/// What one joint's law reads at an instant.
struct JointLawState {
  /// δ = motor angle − link angle, rad.
  double stretch_rad = 0.0;
  /// δ̇, rad/s.
  double stretch_rate_rad_s = 0.0;
  /// q̇, rad/s: a law that acts on the link's own motion reads it.
  double link_rate_rad_s = 0.0;
};

/// What one joint's law gives at an instant, and its partials.
struct JointLawValue {
  /// τ, what the joint transmits to its link, N·m.
  double torque_nm = 0.0;
  /// ∂τ/∂δ, N·m/rad: the spring's tangent stiffness.
  double per_stretch_nm_rad = 0.0;
  /// ∂τ/∂δ̇, N·m·s/rad.
  double per_stretch_rate_nms_rad = 0.0;
  /// ∂τ/∂q̇ with δ̇ held, N·m·s/rad.
  double per_link_rate_nms_rad = 0.0;
};

/// Joint `joint`'s law: K (δ + c δ³) + D δ̇ (c = 0 without hardening).
inline JointLawValue JointLaw(const ElasticJoints& joints, Eigen::Index joint, const JointLawState& state) {
  const double k = joints.stiffness_nm_rad[joint];
  const double c = joints.hardening_rad2 ? (*joints.hardening_rad2)[joint] : 0.0;
  const double d = joints.damping_nms_rad[joint];
  const double stretch = state.stretch_rad, square = stretch * stretch;
  return {k * stretch * (1.0 + c * square) + d * state.stretch_rate_rad_s, k * (1.0 + 3.0 * c * square), d, 0.0};
}

/// ∂τ/∂`parameter` of joint `joint`'s law.
inline double JointLawParameterDerivative(const ElasticJoints& joints, Eigen::Index joint, JointParameter parameter,
                                          const JointLawState& state) {
  const double stretch = state.stretch_rad, square = stretch * stretch;
  switch (parameter) {
    case JointParameter::kStiffness:
      return stretch * (1.0 + (joints.hardening_rad2 ? (*joints.hardening_rad2)[joint] : 0.0) * square);
    case JointParameter::kHardening:
      return joints.stiffness_nm_rad[joint] * stretch * square;
    case JointParameter::kDamping:
      return state.stretch_rate_rad_s;
  }
  return 0.0;
}

}  // namespace vantrel::util::detail
