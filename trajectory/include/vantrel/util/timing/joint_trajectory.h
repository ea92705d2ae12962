#pragma once

#include <Eigen/Core>
#include <optional>

#include "vantrel/native/row_major_matrix.h"

namespace vantrel::util::timing {

/// A sampled joint-space motion: positions per sample and joint, strictly
/// increasing sample times, and velocities, accelerations and jerks that are
/// either given or derived from the positions on first use.
///
/// Everything is validated at construction, so a constructed trajectory has
/// at least one sample, finite positions and times, strictly increasing times
/// and given derivatives of the positions' shape with finite values. There is
/// no stored sample period: a period only fills `time` with i·dt.
///
/// Derived values are computed once, kept, and returned by reference; the
/// const accessors fill them, so a trajectory is shared between threads only
/// after the derivatives its readers need have been derived.
class JointTrajectory {
 public:
  using Matrix = native::RowMajorMatrixXd;

  /// Takes every argument by value; move them in.
  ///
  /// @param positions [N, J] joint positions (rad or m); N >= 1, J may be 0.
  /// @param velocities optional [N, J] given velocities.
  /// @param accelerations optional [N, J] given accelerations.
  /// @param time optional N sample times in seconds; when given, `dt` is
  ///   ignored entirely.
  /// @param dt optional sample period in seconds, used only without `time`:
  ///   the times become i·dt.
  /// @param jerks optional [N, J] given jerks.
  /// @throws native::InvalidArgumentError (no field), first failure in this
  ///   order: no sample; a non-finite position; with `time`: wrong length,
  ///   non-finite or not strictly increasing; without `time`: no `dt`, `dt` not
  ///   finite and positive, or so large that (N-1)·dt overflows; then each
  ///   given derivative (velocities, accelerations, jerks) of the wrong shape
  ///   or with non-finite values.
  explicit JointTrajectory(Matrix positions, std::optional<Matrix> velocities = std::nullopt,
                           std::optional<Matrix> accelerations = std::nullopt,
                           std::optional<Eigen::VectorXd> time = std::nullopt, std::optional<double> dt = std::nullopt,
                           std::optional<Matrix> jerks = std::nullopt);

  /// Velocities [N, J]: the given ones, else derived from `positions`.
  const Matrix& velocities() const;
  /// Accelerations [N, J]: the given ones, else derived from `velocities()`.
  const Matrix& accelerations() const;
  /// Jerks [N, J]: the given ones, else derived from `accelerations()`.
  const Matrix& jerks() const;

  /// A validated deep copy: positions, time and every derivative engaged at
  /// the time of the call (given or already derived) pass through the
  /// constructor as given arrays, so the copy never derives them again.
  JointTrajectory Copy() const;

  Eigen::Index sample_count() const { return positions.rows(); }
  Eigen::Index joint_count() const { return positions.cols(); }

  /// [N, J] joint positions.
  Matrix positions;
  /// N sample times in seconds.
  Eigen::VectorXd time;

 private:
  mutable std::optional<Matrix> cached_velocities_;
  mutable std::optional<Matrix> cached_accelerations_;
  mutable std::optional<Matrix> cached_jerks_;
};

/// Row i of the result is (signal[i+1] − signal[i]) / `sample_spacing`; the
/// last row repeats the row before it, so the result keeps the signal's shape
/// and each difference sits at the sample it starts from.
///
/// A one-row signal gives a zero row without looking at the spacing.
/// @throws native::InvalidArgumentError "sample_spacing must be finite and
///   positive." otherwise.
native::RowMajorMatrixXd SampleAlignedFirstDifference(const native::RowMajorMatrixXd& signal, double sample_spacing);

/// The same difference on a non-uniform grid: the step of row i is
/// sample_times[i+1] − sample_times[i].
///
/// A one-row signal gives a zero row without looking at the times.
/// @throws native::InvalidArgumentError "sample_spacing length must match
///   signal samples." when there is not one time per row, "sample_spacing
///   times must be strictly increasing." for a step that is not finite and
///   positive.
native::RowMajorMatrixXd SampleAlignedFirstDifference(const native::RowMajorMatrixXd& signal,
                                                      const Eigen::VectorXd& sample_times);

}  // namespace vantrel::util::timing
