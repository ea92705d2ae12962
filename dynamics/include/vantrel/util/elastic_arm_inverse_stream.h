#pragma once

#include <Eigen/Core>
#include <functional>
#include <memory>

#include "vantrel/util/elastic_arm_inverse.h"

namespace vantrel::util {

/// `InvertElasticArm` on a reference that arrives in windows: the same
/// motor command, row for row and bit for bit, given as soon as the
/// look-ahead allows.
///
/// Row k of the command needs reference rows up to k + L, L =
/// `ElasticArmInverseLookAhead` of the arm's joints (4, 5 with a servo):
/// after r reference rows, max(0, r − L) command rows are out, whatever the
/// windows' sizes. Between windows the stream carries the damper filter's
/// state (one deflection per joint, and a servo's error and integral) and
/// the few rows its finite differences and the hold's
/// corrections reach back to; its memory does not grow with the reference.
/// As `InvertElasticArm` does, it takes the reference as at rest at its
/// first row before it, and `Finish` holds it at its last row while the
/// deflection settles, then gives the rest of the command, the settle tail
/// and the static command at the last row.
///
/// Errors leave the stream as it was: a refused window is not taken, a
/// failed `Finish` leaves it open. One thread at a time; independent
/// streams over one arm may run on several threads at once (each owns its
/// workspace). The arm must outlive the stream. Movable, not copyable; a
/// moved-from stream may only be destroyed or assigned to.
class ElasticArmInverseStream {
 public:
  /// @throws native::InvalidArgumentError naming "sample_time_s",
  ///         "settle_tolerance_rad" or "max_settle_s", as `InvertElasticArm`.
  ElasticArmInverseStream(const ElasticJointArm& arm, double sample_time_s,
                          const ElasticArmInverseOptions& options = {});
  ~ElasticArmInverseStream();
  ElasticArmInverseStream(ElasticArmInverseStream&&) noexcept;
  ElasticArmInverseStream& operator=(ElasticArmInverseStream&&) noexcept;
  ElasticArmInverseStream(const ElasticArmInverseStream&) = delete;
  ElasticArmInverseStream& operator=(const ElasticArmInverseStream&) = delete;

  /// Takes the next rows of the reference, [rows ≥ 1, joints] link angles,
  /// rad, and returns the command rows they complete, [rows', joints], rad
  /// (none while no more than L rows are in).
  /// @throws native::InvalidArgumentError naming "reference_rad", as
  ///         `CheckElasticArmReference`; native::Error code SessionClosed
  ///         after `Finish`. Nothing is taken then.
  RowMajorMatrixXd Push(const RowMajorMatrixXd& reference_rad);

  /// Ends the reference at its last row taken and returns the rest of the
  /// command (its settle tail included).
  /// @throws native::InvalidArgumentError (field "reference_rad") before
  ///         any row; native::Error code NotConverged (field
  ///         "max_settle_s") when the deflection does not settle within
  ///         `max_settle_s`; code SessionClosed when already finished. The
  ///         stream stays open after each.
  RowMajorMatrixXd Finish();

  /// `Finish`, with `accept` called on the rest of the command before the
  /// stream ends: whatever `accept` throws leaves the stream open as it was
  /// (a caller's check of the whole command that fails takes nothing).
  RowMajorMatrixXd Finish(const std::function<void(const RowMajorMatrixXd& rest)>& accept);

  /// The command that holds the link at rest at the reference's first row:
  /// what a drive holds before the command's first row (empty before any
  /// row).
  Eigen::VectorXd StartCommand() const;
  Eigen::Index accepted_rows() const;
  Eigen::Index emitted_rows() const;
  bool finished() const;
  /// Rows of the command past the reference's last (0 before `Finish`).
  Eigen::Index settle_samples() const;
  /// The largest spring deflection so far, per joint, rad.
  Eigen::VectorXd peak_deflection_rad() const;

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace vantrel::util
