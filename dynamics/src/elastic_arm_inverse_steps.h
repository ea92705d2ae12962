#pragma once

// The inverse of `InvertElasticArm` advanced one reference row at a time:
// the one implementation behind both the whole-trajectory call and the
// stream, so that a stream's rows are the whole trajectory's bit for bit.

#include <Eigen/Core>
#include <optional>
#include <vector>

#include "dynamics_workspace_impl.h"
#include "vantrel/util/elastic_arm_inverse.h"

namespace vantrel::util::detail {

/// Refuses a sample time or settings `InvertElasticArm` cannot use, as it
/// does (fields "sample_time_s", "settle_tolerance_rad", "max_settle_s").
void CheckInverseSettings(double sample_time_s, const ElasticArmInverseOptions& options);

/// One joint's damper filter, stepped exactly over a sample for a torque
/// linear across it: δ₁ = a δ₀ + b₀ τ₀ + b₁ τ₁. The spring's nonlinear part
/// (the hardening's cubic K c δ³, the soft zone's −K (1 − r) w (√π/2)
/// erf(δ/w)) enters as a further torque, its negative.
struct JointFilter {
  double stiffness = 0.0, hardening = 0.0, a = 0.0, b0 = 0.0, b1 = 0.0;
  // The soft zone's (1 − r) w √π/2 and w; 0 without one.
  double soft_amplitude = 0.0, soft_width = 0.0;

  JointFilter(double k, double c, double d, double sample_time_s);
  /// The deflection that carries `torque_nm` at rest.
  double Static(double torque_nm) const;
  /// The deflection one sample after `deflection`, the torque going
  /// linearly from `torque0` to `torque1`.
  double Step(double deflection, double torque0, double torque1) const;
};

/// One joint's servo loop seen from its error e = command − motor: with the
/// motor's path θ given and what it carries τ, J_m θ̈ + τ = w drives
/// K_d ė + K_p e + u = w, u̇ = K_i e (see `MotorServos`). Its state [e, u]
/// is stepped exactly over a sample for w linear across it:
/// x₁ = Φ x₀ + Γ₀ w₀ + Γ₁ w₁.
struct ServoFilter {
  double rotor_inertia = 0.0, proportional = 0.0, integral = 0.0;
  Eigen::Matrix2d transition;
  Eigen::Vector2d input0, input1;

  ServoFilter(const MotorServos& servo, Eigen::Index joint, double sample_time_s);
  /// [e, u] that holds the motor still under `load_nm`: a PD loop by its
  /// error, one with an integral by u.
  Eigen::Vector2d Static(double load_nm) const;
  Eigen::Vector2d Step(const Eigen::Vector2d& state, double load0, double load1) const;
};

/// The state of the inverse between reference rows. With r the reference's
/// row index (negative before its first row, past its last once it is
/// finished, the reference held at its ends there), a new row m completes
/// the torque τ(m − 2) (its fourth-order stencil reaches m), the filter's
/// input at m − 3 (the hold's correction reaches τ(m − 2)), the deflection
/// at m − 3, and the command row m − 4 (the command's correction reaches the
/// motor angle at m − 3). With a servo the servo's state at m − 4 follows
/// (its load's second difference of the motor angle reaches m − 3) and the
/// command row is m − 5. Rings of `kRing` rows hold what the stencils
/// reach back to; everything older is dropped, so the state's size does
/// not grow with the reference.
///
/// Copyable: a caller that must not half-apply a step that may fail (the
/// settle tail) runs it on a copy and keeps the copy on success.
class ElasticArmInverseSteps {
 public:
  /// `sample_time_s` and `options` already checked (see `InvertElasticArm`).
  ElasticArmInverseSteps(const ElasticJointArm& arm, double sample_time_s, const ElasticArmInverseOptions& options);

  /// Reference rows taken so far, and command rows given so far.
  Eigen::Index accepted_rows() const { return accepted_; }
  Eigen::Index emitted_rows() const { return emitted_; }
  /// The command rows `Push` would give for `rows` more reference rows.
  Eigen::Index RowsFor(Eigen::Index rows) const;

  /// Takes `reference` (checked, [rows ≥ 1, joints]) as the next rows and
  /// writes the command rows they complete into `command` from row `at`
  /// (sized by the caller, `RowsFor(rows)` rows from `at`). When `torque`
  /// is given, the inverse dynamics of reference row r is written to its
  /// row r where it has one.
  void Push(const Eigen::Ref<const RowMajorMatrixXd>& reference, DynamicsWorkspace::Impl& impl,
            RowMajorMatrixXd& command, Eigen::Index at, RowMajorMatrixXd* torque = nullptr);

  /// Holds the reference at its last row (at least one taken) until the
  /// deflection settles, appending the rest of the command, its settle
  /// tail and its last row (the static command at the reference's last
  /// row) to `command` (grown as needed) from row `at`; returns the row
  /// past the last written.
  /// @throws native::Error code NotConverged (field "max_settle_s") when it
  ///         does not settle within `max_settle_s`; the state is then as it
  ///         was only if the caller ran this on a copy.
  Eigen::Index Finish(DynamicsWorkspace::Impl& impl, RowMajorMatrixXd& command, Eigen::Index at,
                      RowMajorMatrixXd* torque = nullptr);

  /// The command that holds the link at rest at the reference's first row
  /// (before any row: empty).
  Eigen::VectorXd StartCommand() const;
  /// Rows of the command past the reference's last (after `Finish`).
  Eigen::Index settle_samples() const { return settle_samples_; }
  /// The largest |deflection| so far, per joint, rad.
  const Eigen::VectorXd& peak_deflection_rad() const { return peak_deflection_; }

 private:
  static constexpr Eigen::Index kRing = 8;
  // Whether the row r's deflection and servo state are within the settle
  // tolerance of their values at rest at the end.
  bool Settled(Eigen::Index r) const;
  void ComputeFriction(Eigen::Index r);
  void StepServo(Eigen::Index s);
  static Eigen::Index Slot(Eigen::Index r) { return ((r % kRing) + kRing) % kRing; }

  void Start(const Eigen::Ref<const Eigen::RowVectorXd>& first_row, DynamicsWorkspace::Impl& impl);
  // The reference at row r, held at its first row before it and at row
  // `last` after it.
  auto Reference(Eigen::Index r, Eigen::Index last) const {
    return reference_.row(Slot(r < 0 ? 0 : r > last ? last : r));
  }
  void ComputeTorque(Eigen::Index r, Eigen::Index last, DynamicsWorkspace::Impl& impl);
  void ComputeFilterTorque(Eigen::Index r);
  void StepDeflection(Eigen::Index r, Eigen::Index last);
  // One row m of the reference (m past the last row: held) through the
  // pipeline; writes command row m − 4 when there is one.
  void Advance(Eigen::Index m, Eigen::Index last, DynamicsWorkspace::Impl& impl, RowMajorMatrixXd& command,
               Eigen::Index& at, RowMajorMatrixXd* torque);
  void WriteCommand(Eigen::Index k, RowMajorMatrixXd& command, Eigen::Index at) const;

  Eigen::Index joints_;
  Eigen::Index look_ahead_;
  double sample_time_s_;
  ElasticArmInverseOptions options_;
  std::vector<JointFilter> filters_;
  std::vector<ServoFilter> servos_;
  std::optional<LinkFriction> friction_;
  Eigen::VectorXd configuration_, velocity_, acceleration_;
  // Rings indexed by Slot(r).
  RowMajorMatrixXd reference_, torque_, filter_torque_, deflection_, motor_;
  // With a servo: its error e, its integral u, its load w and the command
  // before the hold's correction, θ + e (without one the command is θ).
  RowMajorMatrixXd servo_error_, servo_integral_, servo_load_, drive_;
  Eigen::RowVectorXd end_deflection_, end_error_, end_integral_;
  // The torque of the reference held at its last row (set by `Finish`).
  Eigen::RowVectorXd end_torque_;
  Eigen::VectorXd peak_deflection_;
  Eigen::Index accepted_ = 0, emitted_ = 0, settle_samples_ = 0;
};

}  // namespace vantrel::util::detail
