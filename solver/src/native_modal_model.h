#pragma once

#include <Eigen/Core>
#include <array>
#include <cstddef>
#include <map>
#include <vector>

#include "motion_block.h"
#include "scheduled_modal_cascade.h"
#include "vantrel/control/shaper/explicit_modal_switch_request.h"

namespace vantrel::control::shaper::detail {

/// How the quintic reconstruction of a coarse plan weighs the knots
/// around one native sample: the sample lies in [t_i, t_{i+1}] and its
/// position is Σ weights · (P_i, V_i, A_i, P_{i+1}, V_{i+1}, A_{i+1}).
struct KnotWeights {
  Eigen::Index interval = 0;
  std::array<double, 6> weights{};
};

/// The weights of every native time on the knots at `knot_time_s` (at least
/// two, increasing, spanning the native times), chosen as
/// `ReconstructQuintic` chooses its intervals. A native time on a knot
/// takes that knot's position alone.
std::vector<KnotWeights> NativeKnotWeights(const Eigen::VectorXd& knot_time_s, const Eigen::VectorXd& native_time_s);

/// One modelled axis of a switch at the native rate. With z the axis's
/// motion columns (position, velocity and acceleration at every knot), the
/// cascade state after the window's last native sample is
/// `free_end_state` + `end_gain`·z, and its output at watched sample t is
/// `terminal_gain`.row(t)·end state + `terminal_known`[t]. The watched
/// samples run from where the command comes to rest (`ModalRestStart` of
/// the window's pinned last sample followed by the tail) to the end of the
/// hold, as `PredictModalRestResidual` watches them.
struct NativeAxisModel {
  ScheduledModalCascade cascade;
  CascadeVector history_state;        ///< after the command history
  Eigen::VectorXd free_end_state;     ///< nx
  native::RowMajorMatrixXd end_gain;  ///< nx × 3·knots, column order·knots + i
  native::RowMajorMatrixXd terminal_gain;  ///< watched samples × nx
  Eigen::VectorXd terminal_known;          ///< watched samples
  /// The watched samples a bound on the residual is held at: once the
  /// command rests the output rings down freely, so its peak lies within
  /// the first periods of the slowest mode, and samples at 1/32 of the
  /// fastest mode's period miss no peak by more than `bound_share`.
  std::vector<Eigen::Index> bound_samples;
  /// cos(π/32) scaled for the decay over half a stride: a bound held at the
  /// samples times this holds between them.
  double bound_share = 1.0;
};

/// The switch's modelled vibration predicted sample by sample at the native
/// period, whatever grid the motion is planned on: the history, the window
/// as the quintic reconstruction of the planned knots, the fixed tail and
/// the hold, each native sample stepped with its own modes.
struct NativeModalModel {
  std::vector<KnotWeights> knots;   ///< one per native window sample
  Eigen::Index knot_count = 0;      ///< S + 1
  Eigen::Index tail_count = 0;      ///< native tail samples
  Eigen::Index terminal_count = 0;  ///< H at the native period
  native::RowMajorMatrixXd tail;    ///< native tail positions, tail_count × dof
  Eigen::VectorXd u_end;
  std::map<std::size_t, NativeAxisModel> axes;

  /// The native states (window, tail, hold; one row each) and outputs of
  /// `axis` for the plan in `solution`, whose motion block is `motion`.
  void Simulate(std::size_t axis, const Eigen::VectorXd& solution, const MotionColumns& motion,
                native::RowMajorMatrixXd& states, native::RowMajorMatrixXd& outputs) const;
};

/// The native model of `request` (native period, `modes_schedule_by_axis`
/// not empty) for a plan on the knots `knot_time_s`.
/// @throws std::invalid_argument "native_reference must be uniformly sampled
///   with at least two samples", "command_history must end one native sample
///   before the switch" (an empty history), "command_history and
///   native_reference must have matching dof", "fixed_tail and native_reference must have matching
///   dof", "modeled axis is outside the reference joint range",
///   "modes_schedule_by_axis must hold one
///   schedule per modeled axis" (keys other than those of
///   `modes_rad_s_by_axis`), "modes_schedule_by_axis must hold each axis's
///   modes as [wn, zeta] pairs" (2·m columns for the axis's m modes),
///   "modes_schedule_by_axis must have one row per history, reference and
///   tail sample", and the schedule errors of `ScheduledModalCascade`.
NativeModalModel BuildNativeModalModel(const ExplicitModalSwitchRequest& request, const Eigen::VectorXd& knot_time_s);

}  // namespace vantrel::control::shaper::detail
