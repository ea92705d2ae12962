#pragma once

#include <Eigen/Core>
#include <cstddef>
#include <vector>

#include "conic_constraints.h"
#include "motion_block.h"
#include "vantrel/control/shaper/discrete_modal_cascade.h"
#include "vantrel/control/shaper/explicit_modal_switch_request.h"

namespace vantrel::control::shaper::detail {

/// One modelled axis of a switch programme.
struct ModalSwitchAxis {
  std::size_t axis = 0;            ///< joint index
  DiscreteModalCascade cascade;    ///< discretised at the programme's period
  Eigen::VectorXd initial_state;   ///< x0: the state the command history left
  double amplitude_rad = 0.0;      ///< ResidualAmplitudeRad(u_end − first reference position)
  Eigen::Index state_size = 0;     ///< nx: 2 or 4
  Eigen::Index state_offset = 0;   ///< index of its first state variable
  /// What each terminal output is measured against (H entries): u_end, or
  /// with a settled baseline u_end plus the baseline's own modelled residual.
  Eigen::VectorXd terminal_target;
};

/// The sparse quadratic programme of one explicit modal switch:
/// minimise ½·xᵀPx + qᵀx + c subject to lower ≤ A·x ≤ upper.
///
/// Sample t of the cascade input runs over the window (t < N), the fixed
/// tail (N ≤ t < N + L) and the terminal hold (N + L ≤ t < N + L + H), in
/// which the command stays at `u_end`. The decision vector holds positions
/// (k·dof + j), velocities (N·dof + k·dof + j), accelerations
/// (2·N·dof + k·dof + j) and the cascade states of T samples per axis
/// (offset + t·nx + i), T = N when condensed, else N + L + H.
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

  /// The positions, velocities and accelerations that open the decision vector.
  MotionColumns motion() const { return {sample_count, dof}; }
  /// The known command of `axis` at a sample t >= N.
  double KnownCommand(const ModalSwitchAxis& axis, Eigen::Index t) const {
    const Eigen::Index tail_row = t - sample_count;
    return tail_row < tail_count ? tail(tail_row, static_cast<Eigen::Index>(axis.axis))
                                 : u_end[static_cast<Eigen::Index>(axis.axis)];
  }
};

/// Checks that a settled baseline, when present, has a finite row for every
/// sample of the history, the window and the tail.
/// @throws std::invalid_argument "settled_baseline must cover
///   command_history, the window and fixed_tail", "settled_baseline must be
///   finite".
void ValidateSettledBaseline(const ExplicitModalSwitchRequest& request);

/// Validates `request` and assembles its programme. `resampled_grid` marks
/// a request on a coarse grid that differs from the native one: every jerk
/// limit row is then followed by the rows that keep the jerk of the quintic
/// reconstruction between samples inside the box.
///
/// @throws std::invalid_argument with the messages and in the order listed
///   on SolveExplicitModalSwitchTrajectory; ModalCascadeStabilityError.
ModalSwitchProgramme AssembleModalSwitchProgramme(const ExplicitModalSwitchRequest& request, bool resampled_grid);

}  // namespace vantrel::control::shaper::detail
