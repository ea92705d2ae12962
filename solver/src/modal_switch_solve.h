#pragma once

#include "native_modal_model.h"
#include "vantrel/control/shaper/explicit_modal_switch.h"

namespace vantrel::control::shaper::detail {

/// Assembles, solves and reports one explicit modal switch programme.
/// `resampled_grid` marks a request on a coarse grid that differs from the
/// native one: it adds the continuous-jerk rows and tightens the solver
/// settings (the reduced "AlmostSolved" tolerances become the full ones).
/// `native_model`, when given, models the vibration at the native period
/// (see AssembleModalSwitchProgramme); the result's states, outputs and
/// terminal residuals are then its native ones.
ExplicitModalSwitchOptimizationResult SolveModalSwitchProblem(const ExplicitModalSwitchRequest& request,
                                                              bool resampled_grid, ModalSwitchWorkspace* workspace,
                                                              const NativeModalModel* native_model = nullptr);

}  // namespace vantrel::control::shaper::detail
