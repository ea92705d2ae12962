#pragma once

// One joint's law with its derivatives: what the joint transmits to its
// link, how that moves with the joint's state (for the arm's linearisation
// along a run) and with each of the joint's parameters (for the run's
// sensitivity to them). A joint effect's derivatives are written here, and
// only here: the tangent run takes every partial from this one place.

#include <Eigen/Core>
#include <cmath>
#include <optional>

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
  /// τ, what the joint transmits to its link, N·m: the spring and damper's
  /// `transmitted_nm` less the link's friction.
  double torque_nm = 0.0;
  /// ∂τ/∂δ, N·m/rad: the spring's tangent stiffness.
  double per_stretch_nm_rad = 0.0;
  /// ∂τ/∂δ̇, N·m·s/rad.
  double per_stretch_rate_nms_rad = 0.0;
  /// ∂τ/∂q̇ with δ̇ held, N·m·s/rad: the friction's slope, negated.
  double per_link_rate_nms_rad = 0.0;
  /// What the spring and damper carry, N·m: the link's drive, and the
  /// load on a servo's motor. Its partials in δ and δ̇ are τ's.
  double transmitted_nm = 0.0;
};

/// The spring of joint `joint` at stretch δ: its torque over K, and its
/// tangent stiffness over K.
struct SpringShape {
  double torque_rad = 0.0;
  double tangent = 0.0;
};

// √π / 2: erf's derivative at zero is 1 over it.
inline constexpr double kHalfRootPi = 0.88622692545275801365;

/// δ (1 + c δ²) − (1 − r) w (√π/2) erf(δ/w) and 1 + 3 c δ² − (1 − r)
/// exp(−(δ/w)²) (the soft zone's terms only with one).
inline SpringShape SpringShapeAt(const ElasticJoints& joints, Eigen::Index joint, double stretch) {
  const double c = joints.hardening_rad2 ? (*joints.hardening_rad2)[joint] : 0.0;
  const double square = stretch * stretch;
  SpringShape shape{stretch * (1.0 + c * square), 1.0 + 3.0 * c * square};
  if (joints.soft_zone) {
    const double w = joints.soft_zone->width_rad[joint], softness = 1.0 - joints.soft_zone->ratio[joint];
    const double x = stretch / w;
    shape.torque_rad -= softness * w * kHalfRootPi * std::erf(x);
    shape.tangent -= softness * std::exp(-x * x);
  }
  return shape;
}

/// The gains of joint `joint`'s servo (see `MotorServos`).
struct ServoGains {
  double proportional_nm_rad = 0.0;
  double derivative_nms_rad = 0.0;
  double integral_nm_rad_s = 0.0;
  double rotor_inertia_kgm2 = 0.0;
};

inline ServoGains ServoGainsOf(const MotorServos& servo, Eigen::Index joint) {
  constexpr double kTwoPi = 6.28318530717958647692;
  const double omega = kTwoPi * servo.bandwidth_hz[joint];
  const double zeta = servo.damping_ratio[joint], pole = servo.integral_ratio[joint] * omega;
  const double inertia = servo.rotor_inertia_kgm2[joint];
  return {inertia * (omega * omega + 2.0 * zeta * omega * pole), inertia * (2.0 * zeta * omega + pole),
          inertia * omega * omega * pole, inertia};
}

/// Each motor's stand-off from its command per unit of the torque it
/// carries at rest, 1 / K_p, for a servo without integral (PD: it holds a
/// load by its error), 0 for one with it or without a servo; None when no
/// motor stands off.
inline std::optional<Eigen::VectorXd> MotorSag(const ElasticJoints& joints) {
  if (!joints.servo || (joints.servo->integral_ratio.array() > 0.0).all()) return std::nullopt;
  const Eigen::Index n = joints.stiffness_nm_rad.size();
  Eigen::VectorXd sag = Eigen::VectorXd::Zero(n);
  for (Eigen::Index j = 0; j < n; ++j) {
    if (joints.servo->integral_ratio[j] == 0.0) sag[j] = 1.0 / ServoGainsOf(*joints.servo, j).proportional_nm_rad;
  }
  return sag;
}

/// Joint `joint`'s law: K (δ + c δ³) + D δ̇ (c = 0 without hardening; the
/// soft zone's spring with one), less b q̇ + F_c tanh(q̇ / v_s) with
/// friction.
inline JointLawValue JointLaw(const ElasticJoints& joints, Eigen::Index joint, const JointLawState& state) {
  const double k = joints.stiffness_nm_rad[joint];
  const double d = joints.damping_nms_rad[joint];
  JointLawValue value;
  if (joints.soft_zone) {
    const SpringShape shape = SpringShapeAt(joints, joint, state.stretch_rad);
    value = {k * shape.torque_rad + d * state.stretch_rate_rad_s, k * shape.tangent, d, 0.0};
  } else {
    // The cubic's own arithmetic, that of the integration without effects.
    const double c = joints.hardening_rad2 ? (*joints.hardening_rad2)[joint] : 0.0;
    const double stretch = state.stretch_rad, square = stretch * stretch;
    value = {k * stretch * (1.0 + c * square) + d * state.stretch_rate_rad_s, k * (1.0 + 3.0 * c * square), d, 0.0};
  }
  value.transmitted_nm = value.torque_nm;
  if (joints.friction) {
    const LinkFriction& friction = *joints.friction;
    const double rate = state.link_rate_rad_s, scale = friction.sign_velocity_rad_s;
    const double sign = std::tanh(rate / scale);
    const double coulomb = friction.coulomb_nm[joint], viscous = friction.viscous_nms_rad[joint];
    value.torque_nm -= viscous * rate + coulomb * sign;
    value.per_link_rate_nms_rad = -(viscous + coulomb * (1.0 - sign * sign) / scale);
  }
  return value;
}

/// ∂τ/∂`parameter` of joint `joint`'s law.
inline double JointLawParameterDerivative(const ElasticJoints& joints, Eigen::Index joint, JointParameter parameter,
                                          const JointLawState& state) {
  const double stretch = state.stretch_rad, square = stretch * stretch;
  switch (parameter) {
    case JointParameter::kStiffness:
      if (joints.soft_zone) return SpringShapeAt(joints, joint, stretch).torque_rad;
      return stretch * (1.0 + (joints.hardening_rad2 ? (*joints.hardening_rad2)[joint] : 0.0) * square);
    case JointParameter::kHardening:
      return joints.stiffness_nm_rad[joint] * stretch * square;
    case JointParameter::kDamping:
      return state.stretch_rate_rad_s;
    case JointParameter::kCoulomb:
      return -std::tanh(state.link_rate_rad_s / joints.friction->sign_velocity_rad_s);
    case JointParameter::kViscous:
      return -state.link_rate_rad_s;
    case JointParameter::kSoftRatio: {
      const double w = joints.soft_zone->width_rad[joint];
      return joints.stiffness_nm_rad[joint] * w * kHalfRootPi * std::erf(stretch / w);
    }
    case JointParameter::kSoftWidth: {
      // d/dw of −K (1 − r) w (√π/2) erf(δ/w).
      const double x = stretch / joints.soft_zone->width_rad[joint];
      return -joints.stiffness_nm_rad[joint] * (1.0 - joints.soft_zone->ratio[joint]) *
             (kHalfRootPi * std::erf(x) - x * std::exp(-x * x));
    }
    case JointParameter::kServoBandwidth:
      // The servo drives the motor; the law sees it through the state.
      return 0.0;
  }
  return 0.0;
}

/// Whether `parameter` moves what the spring and damper transmit (and so
/// the motor's load), or the link's friction (or the servo) alone.
inline bool ParameterMovesTheTransmission(JointParameter parameter) {
  return parameter != JointParameter::kCoulomb && parameter != JointParameter::kViscous &&
         parameter != JointParameter::kServoBandwidth;
}

/// d/d(bandwidth) of a servo's gains, its rotor's inertia held: with
/// ω = 2π f, K_p ∝ ω², K_d ∝ ω, K_i ∝ ω³.
inline ServoGains ServoGainsPerBandwidth(const MotorServos& servo, Eigen::Index joint) {
  const ServoGains gains = ServoGainsOf(servo, joint);
  const double per_hz = 1.0 / servo.bandwidth_hz[joint];
  return {2.0 * gains.proportional_nm_rad * per_hz, gains.derivative_nms_rad * per_hz,
          3.0 * gains.integral_nm_rad_s * per_hz, gains.rotor_inertia_kgm2};
}

}  // namespace vantrel::util::detail
