#pragma once

#include "vantrel/control/shaper/explicit_modal_switch.h"

namespace vantrel::control::shaper::detail {

/// Assembles, solves and reports one explicit modal switch programme.
/// `resampled_grid` marks a request on a coarse grid that differs from the
/// native one: it adds the continuous-jerk rows and tightens the solver
/// settings (the reduced "AlmostSolved" tolerances become the full ones).
ExplicitModalSwitchOptimizationResult SolveModalSwitchProblem(const ExplicitModalSwitchRequest& request,
                                                              bool resampled_grid, ModalSwitchWorkspace* workspace);

}  // namespace vantrel::control::shaper::detail
