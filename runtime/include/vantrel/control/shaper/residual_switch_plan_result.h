#pragma once

#include <cstddef>

#include "vantrel/control/shaper/residual_switch_diagnostics.h"
#include "vantrel/util/timing/joint_trajectory.h"

namespace vantrel::control::shaper {

/// The chosen switch: the segment replaces the raw samples `start_index`
/// … `start_index` + its sample count − 1 and ends on the aligned shaped
/// branch.
struct ResidualSwitchSolution {
  /// First raw sample the segment replaces.
  std::size_t start_index = 0;
  /// The segment at the native sample period, on the raw command's time
  /// stamps of the samples it replaces, with velocities, accelerations and
  /// jerks.
  util::timing::JointTrajectory trajectory;
};

/// A successful search: the solution and the report of how it was found.
struct ResidualSwitchPlanResult {
  ResidualSwitchSolution solution;
  ResidualSwitchSearchDiagnostics diagnostics;
};

}  // namespace vantrel::control::shaper
