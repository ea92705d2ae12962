#pragma once

#include "vantrel/control/shaper/discrete_modal_cascade.h"
#include "vantrel/control/shaper/explicit_modal_switch_request.h"
#include "vantrel/control/shaper/explicit_modal_switch_result.h"
#include "vantrel/control/shaper/modal_switch_workspace.h"

namespace vantrel::control::shaper {

/// Plans the switch segment of `request` on its native grid as one sparse
/// convex quadratic programme over positions, velocities, accelerations and
/// cascade states, solved by the conic solver.
///
/// Positions, velocities and accelerations are tied by trapezoidal
/// integration. The objective weighs tracking, squared accelerations, the
/// squared discrete jerk and the terminal residual of every modelled axis;
/// with `max_terminal_residual_rad` that residual is also bounded.
///
/// @param workspace a cached solver reused across calls of the same problem
///   structure, or null to build one for this call only. Not shared between
///   threads.
/// @throws std::invalid_argument "workspace was moved from and holds no
///   solver cache" first; then for a refused request, checked in this
///   order: "<name> must be uniformly sampled with at least two samples"
///   (name "native_reference", later "command_history" or "fixed_tail"),
///   "command_history and native_reference must have matching dof",
///   "command_history must use the native sample period", "command_history
///   must end one native sample before the switch", "fixed_tail and
///   native_reference must have matching dof", "fixed_tail must use the
///   native sample period", "fixed_tail must begin one native sample after
///   attach", "modes_rad_s_by_axis must not be empty", "<weight> must be
///   finite and nonnegative" (modal_objective_weight, acceleration_weight,
///   jerk_weight, tracking_weight in that order), "terminal_horizon_s must
///   be finite and positive", "joint limits must match native_reference
///   dof", then per modelled axis "modeled axis is outside the reference
///   joint range" and the errors of BuildSeriesModalCascade (including
///   ModalCascadeStabilityError), then "max_terminal_residual_rad must
///   contain one value per modeled axis" and "max_terminal_residual_rad must
///   contain finite nonnegative values". With `modes_schedule_by_axis`,
///   the schedules are checked first, before the workspace, in this order:
///   "native_reference must be uniformly sampled with at least two
///   samples", "command_history must end one native sample before the
///   switch" (an empty history), "command_history and native_reference must
///   have matching dof", "fixed_tail and native_reference must have matching
///   dof", "modes_schedule_by_axis must hold one schedule per modeled axis",
///   "modes_schedule_by_axis must hold each axis's modes as [wn, zeta]
///   pairs", "modes_schedule_by_axis must have one row per history,
///   reference and tail sample", then per modelled axis "modeled axis is
///   outside the reference joint range" and the refusals of its schedule
///   ("modes schedule must hold one to four [wn, zeta] pairs per row",
///   followed by "; its rows have <n> columns", "modes schedule must
///   contain only finite values", "modal natural
///   frequencies must be positive", "modal damping ratios must be between
///   zero and one"); the cascades are then those of the schedules, and
///   BuildSeriesModalCascade is not called.
/// @throws std::runtime_error "Explicit modal switch optimization failed
///   with status <status>" (with "; the configured terminal residual bound
///   may be infeasible with the command constraints" when a bound is set)
///   unless the solver reports Solved or AlmostSolved; "Clarabel returned no
///   explicit modal solution: <status>" for a solution of the wrong length,
///   followed by " (non-finite values)" for one that is not finite; the
///   conic solver's own errors unchanged.
ExplicitModalSwitchOptimizationResult SolveExplicitModalSwitchTrajectory(const ExplicitModalSwitchRequest& request,
                                                                         ModalSwitchWorkspace* workspace);

}  // namespace vantrel::control::shaper
