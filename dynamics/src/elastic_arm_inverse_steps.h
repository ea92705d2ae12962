#pragma once

// The inverse of `InvertElasticArm` advanced one reference row at a time:
// the one implementation behind both the whole-trajectory call and the
// stream, so that a stream's rows are the whole trajectory's bit for bit.

#include <Eigen/Core>
#include <vector>

#include "dynamics_workspace_impl.h"
#include "vantrel/util/elastic_arm_inverse.h"

namespace vantrel::util::detail {

/// Refuses a sample time or settings `InvertElasticArm` cannot use, as it
/// does (fields "sample_time_s", "settle_tolerance_rad", "max_settle_s").
void CheckInverseSettings(double sample_time_s, const ElasticArmInverseOptions& options);

/// One joint's damper filter, stepped exactly over a sample for a torque
/// linear across it: δ₁ = a δ₀ + b₀ τ₀ + b₁ τ₁. The hardening's cubic part
/// enters as the torque −K c δ³.
struct JointFilter {
  double stiffness = 0.0, hardening = 0.0, a = 0.0, b0 = 0.0, b1 = 0.0;

  JointFilter(double k, double c, double d, double sample_time_s);
  /// The deflection that carries `torque_nm` at rest.
  double Static(double torque_nm) const;
  /// The deflection one sample after `deflection`, the torque going
  /// linearly from `torque0` to `torque1`.
  double Step(double deflection, double torque0, double torque1) const;
};

/// The state of the inverse between reference rows. With r the reference's
/// row index (negative before its first row, past its last once it is
/// finished, the reference held at its ends there), a new row m completes
/// the torque τ(m − 2) (its fourth-order stencil reaches m), the filter's
/// input at m − 3 (the hold's correction reaches τ(m − 2)), the deflection
/// at m − 3, and the command row m − 4 (the command's correction reaches the
/// motor angle at m − 3). Rings of `kRing` rows hold what the stencils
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
  double sample_time_s_;
  ElasticArmInverseOptions options_;
  std::vector<JointFilter> filters_;
  Eigen::VectorXd configuration_, velocity_, acceleration_;
  // Rings indexed by Slot(r).
  RowMajorMatrixXd reference_, torque_, filter_torque_, deflection_, motor_;
  // The torque of the reference held at its last row (set by `Finish`).
  Eigen::RowVectorXd end_torque_;
  Eigen::VectorXd peak_deflection_;
  Eigen::Index accepted_ = 0, emitted_ = 0, settle_samples_ = 0;
};

}  // namespace vantrel::util::detail
