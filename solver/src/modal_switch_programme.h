#pragma once

#include <Eigen/Core>
#include <cstddef>
#include <vector>

#include "conic_constraints.h"
#include "motion_block.h"
#include "native_modal_model.h"
#include "vantrel/control/shaper/discrete_modal_cascade.h"
#include "vantrel/control/shaper/explicit_modal_switch_request.h"

namespace vantrel::control::shaper::detail {

/// One modelled axis of a switch programme.
struct ModalSwitchAxis {
  std::size_t axis = 0;            ///< joint index
  DiscreteModalCascade cascade;    ///< discretised at the programme's period
  Eigen::VectorXd initial_state;   ///< x0: the state the command history left
  double amplitude_rad = 0.0;      ///< ResidualAmplitudeRad(u_end − first reference position)
  Eigen::Index state_size = 0;     ///< nx: 2 per mode
  Eigen::Index state_offset = 0;   ///< index of its first state variable
  /// With a native model: its axis (the cascade above is then not built).
  const NativeAxisModel* native = nullptr;
};

/// The sparse quadratic programme of one explicit modal switch:
/// minimise ½·xᵀPx + qᵀx + c subject to lower ≤ A·x ≤ upper.
///
/// Sample t of the cascade input runs over the window (t < N), the fixed
/// tail (N ≤ t < N + L) and the terminal hold (N + L ≤ t < N + L + H), in
/// which the command stays at `u_end`. The decision vector holds positions
/// (k·dof + j), velocities (N·dof + k·dof + j), accelerations
/// (2·N·dof + k·dof + j) and the cascade states of T samples per axis
/// (offset + t·nx + i), T = N when condensed, else N + L + H. With a native
/// model T = 1: the one state per axis is the native-rate state after the
/// window, tied to the motion by the model's end gain, and the terminal
/// samples are the model's native ones.
struct ModalSwitchProgramme {
  Eigen::Index sample_count = 0;    ///< N
  Eigen::Index dof = 0;
  double sample_period_s = 0.0;     ///< dt
  Eigen::Index tail_count = 0;      ///< L
  Eigen::Index terminal_count = 0;  ///< H = max(1, ceil(horizon / dt))
  Eigen::Index state_samples = 0;   ///< T
  Eigen::Index variable_count = 0;  ///< n
  Eigen::Index row_count = 0;       ///< m
  bool condensed = false;
  std::vector<ModalSwitchAxis> axes;  ///< ascending joint index
  Eigen::VectorXd u_end;              ///< the final command per joint
  SparseMatrix P;                     ///< symmetric, both triangles
  Eigen::VectorXd q;
  double c = 0.0;
  TwoSidedConstraintSet rows;
  std::vector<std::size_t> dynamics_rows;
  std::vector<std::size_t> terminal_rows;
  bool bound_present = false;
  native::RowMajorMatrixXd tail;  ///< L × dof fixed tail positions
  const NativeModalModel* native_model = nullptr;

  /// The positions, velocities and accelerations that open the decision vector.
  MotionColumns motion() const { return {sample_count, dof}; }
  /// The known command of `axis` at a sample t >= N.
  double KnownCommand(const ModalSwitchAxis& axis, Eigen::Index t) const {
    const Eigen::Index tail_row = t - sample_count;
    return tail_row < tail_count ? tail(tail_row, static_cast<Eigen::Index>(axis.axis))
                                 : u_end[static_cast<Eigen::Index>(axis.axis)];
  }
};

/// Validates `request` and assembles its programme. `resampled_grid` marks
/// a request on a coarse grid that differs from the native one: every jerk
/// limit row is then followed by the rows that keep the jerk of the quintic
/// reconstruction between samples inside the box
/// (`QuinticJerkRows::kPerCoefficient`). `native_model`, when given (built
/// from the native request of this one, on its knots), models the vibration
/// instead of cascades at the request's period, and a coarse grid's jerk
/// rows are then the one row each of `QuinticJerkRows::kSharedInterval`; it
/// must outlive the programme.
///
/// @throws std::invalid_argument with the messages and in the order listed
///   on SolveExplicitModalSwitchTrajectory; ModalCascadeStabilityError.
ModalSwitchProgramme AssembleModalSwitchProgramme(const ExplicitModalSwitchRequest& request, bool resampled_grid,
                                                  const NativeModalModel* native_model = nullptr);

}  // namespace vantrel::control::shaper::detail
