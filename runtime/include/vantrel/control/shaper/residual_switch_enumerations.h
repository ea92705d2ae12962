#pragma once

namespace vantrel::control::shaper {

// The integer values are fixed: the Python module exposes them.

/// Which programme solves every candidate of one residual switch search.
enum class ResidualSwitchCandidateSource : int {
  COMMAND_SPACE = 0,  ///< a command-space trajectory QP on the native grid
  MODAL_AWARE = 1,    ///< an explicit modal switch QP on a coarse grid, resampled to the native period
};

/// Which switch duration a residual switch search settles on.
enum class ResidualSwitchSearchPolicy : int {
  FIRST_FEASIBLE = 0,     ///< the first feasible duration the search meets
  SHORTEST_FEASIBLE = 1,  ///< the shortest feasible duration, found by bisection
  RESIDUAL_OPTIMAL = 2,   ///< the feasible duration with the lowest terminal residual energy, longer ones scanned
};

/// Which joint columns make up the path along which the shaped branch is
/// aligned with the raw command.
enum class ResidualPathScope : int {
  SHAPED_AXES = 0,  ///< the first `num_axes` joint columns
  ALL_JOINTS = 1,   ///< every joint column
};

}  // namespace vantrel::control::shaper
