#pragma once

#include <Eigen/Core>
#include <cstddef>
#include <optional>
#include <vector>

#include "vantrel/control/runtime/matrix_types.h"
#include "vantrel/control/shaper/modal_inference_strategy.h"
#include "vantrel/control/window/trajectory_window.h"
#include "vantrel/native/row_major_matrix.h"
#include "vantrel/native/shaped_trajectory.h"

namespace vantrel::control::shaper {

/// The shaping runtime a joint-space window stream calls back into: the
/// windowing service and its window buffer see a shaping backend only
/// through this interface (the backend's `ShaperCore` implements it).
///
/// Angles are radians (metres for prismatic joints), times seconds;
/// matrices are row-major with one row per sample. Modal parameters are one
/// [modes, 2] matrix per axis (natural frequency in rad/s, damping ratio).
/// The interface defines no errors of its own: whatever an implementation
/// throws reaches the caller of the service operation that made the call.
/// Implementations say themselves what may run concurrently.
class ShaperWindowRuntime {
 public:
  virtual ~ShaperWindowRuntime() = default;

  /// The native sample period, finite and positive.
  virtual double SampleTimeS() const = 0;
  /// The joint count every command has as columns; nonzero.
  virtual std::size_t NumJoints() const = 0;
  /// Whether an aligned-tail transition must start where no joint
  /// accelerates (handed to the alignment of an aligned-tail plan).
  virtual bool RequireZeroAccelerationRegion() const = 0;
  /// Restarts the shaping session: fresh shaper histories, weighting, modal
  /// inference and residual planner.
  virtual void Reset() = 0;
  /// One finite state row per command row (a checked copy of `command`).
  virtual native::RowMajorMatrixXd GenerateStates(const native::RowMajorMatrixXd& command) = 0;
  /// The per-axis modal parameters every window of a fixed stream without
  /// an aligned-tail plan is shaped with, from the stream's states and path
  /// velocities and accelerations (one row per sample each).
  virtual std::vector<runtime::ModalParameterMatrix> SelectFixedModalSnapshot(
      const native::RowMajorMatrixXd& states, const native::RowMajorMatrixXd& path_velocities,
      const native::RowMajorMatrixXd& path_accelerations) = 0;
  /// The per-axis modal parameters valid at sample `attach_index` (the
  /// residual alignment target) under `strategy`, given the stream's fixed
  /// snapshot (possibly empty).
  virtual std::vector<runtime::ModalParameterMatrix> SelectResidualModalSnapshot(
      const native::RowMajorMatrixXd& states, const native::RowMajorMatrixXd& path_velocities,
      const native::RowMajorMatrixXd& path_accelerations, std::size_t attach_index,
      ModalInferenceStrategy strategy, const std::vector<runtime::ModalParameterMatrix>& fixed_snapshot) = 0;
  /// The columns of `values` [N, num_joints] along which the residual
  /// alignment measures the path, one row per input row.
  virtual native::RowMajorMatrixXd ResidualPathValues(const native::RowMajorMatrixXd& values) const = 0;
  /// Shapes one window as the next block of the stream (no reset, no tail)
  /// with the weight or the per-sample profile and, when not empty, the
  /// given per-axis modal parameters; one shaped row per window row.
  /// Remembers the last shaped position.
  virtual native::ShapedTrajectory ProcessWindow(const window::TrajectoryWindow& window,
                                                 double vibration_shaping_weight,
                                                 const std::optional<Eigen::VectorXd>& weight_profile,
                                                 const std::vector<runtime::ModalParameterMatrix>& fixed_modal_params,
                                                 ModalInferenceStrategy strategy) = 0;
  /// The shapers' remaining delayed output after the last processed sample
  /// while they hold `held_position`; row k (k = 1, 2, …) is stamped
  /// `end_time_s` + k × `SampleTimeS()`. `count` is informative only.
  /// Remembers the last shaped position.
  virtual native::ShapedTrajectory FinalizeTail(const Eigen::VectorXd& held_position, double end_time_s,
                                                std::size_t count) = 0;
  /// `count` further tail rows while the shapers hold `held_position`,
  /// stamped like `FinalizeTail`'s. `start_index` (the global index of the
  /// first row) and `tail_support` (remaining delay per joint column) are
  /// informative only.
  virtual native::ShapedTrajectory ShapeTailChunk(const Eigen::VectorXd& held_position, double end_time_s,
                                                  std::size_t start_index, std::size_t count,
                                                  const std::vector<std::size_t>& tail_support) = 0;
  /// The last shaped position the session produced, else `fallback`.
  virtual Eigen::VectorXd LastShapedPosition(const Eigen::VectorXd& fallback) const = 0;
  /// Per joint column, the current delay in samples of its shaper (0 for a
  /// column that is not shaped).
  virtual std::vector<std::size_t> TailSupportSamples() const = 0;
  /// Per joint column, the tail rows its shaper still needs after the tail
  /// rows shaped since the last window: what its newest row's taps still
  /// reach back before the tail (0 for a column that is not shaped). A
  /// stream asks once the tail support it started with is used up; a shaper
  /// whose taps move during the tail may need more.
  virtual std::vector<std::size_t> RemainingTailSamples() const = 0;
  /// The vibration-shaping weight the session holds now.
  virtual double CurrentVibrationShapingWeight() const = 0;
  /// The modes at the pose of every row of `positions` [rows, num_joints],
  /// for the residual switch's vibration model: per axis [rows, 2m] rows of
  /// (ωn rad/s, ζ) pairs, m the rows of `shape_like`'s axis, whose modes
  /// stand in where a pose gives none a modal cascade takes. Empty when the
  /// runtime infers no modes at poses: the switch then gives every sample
  /// `shape_like`'s. Leaves what the runtime has learnt unchanged.
  virtual std::vector<native::RowMajorMatrixXd> ModesScheduleAt(
      const native::RowMajorMatrixXd& /*positions*/, const std::vector<runtime::ModalParameterMatrix>& /*shape_like*/) {
    return {};
  }

 protected:
  ShaperWindowRuntime() = default;
  ShaperWindowRuntime(const ShaperWindowRuntime&) = default;
  ShaperWindowRuntime& operator=(const ShaperWindowRuntime&) = default;
  ShaperWindowRuntime(ShaperWindowRuntime&&) = default;
  ShaperWindowRuntime& operator=(ShaperWindowRuntime&&) = default;
};

}  // namespace vantrel::control::shaper
