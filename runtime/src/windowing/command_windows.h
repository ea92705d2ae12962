#pragma once

#include <Eigen/Core>
#include <deque>
#include <optional>

#include "vantrel/control/shaper/shaper_window_runtime.h"
#include "vantrel/control/window/trajectory_window.h"
#include "vantrel/native/row_major_matrix.h"

namespace vantrel::control::shaper::detail {

/// A joint command cut into consecutive windows, with the whole-command
/// arrays the windows were cut from.
struct CommandWindows {
  std::deque<window::TrajectoryWindow> windows;  ///< in time order, covering the command
  native::RowMajorMatrixXd states;               ///< [N, ·] as the runtime generated them
  native::RowMajorMatrixXd velocities;           ///< [N, J], given or derived
  native::RowMajorMatrixXd accelerations;        ///< [N, J], given or derived
  Eigen::VectorXd time_s;                        ///< [N], given or i × sample time
};

/// How a cut derives the velocities or accelerations it is not given: the
/// derivative of its first argument at the sample spacing of its second.
using Differentiate = native::RowMajorMatrixXd (*)(const native::RowMajorMatrixXd&, double);

/// The checks and the cut of `WindowingService::MakeTrajectoryWindows`
/// (see there), with missing velocities and accelerations derived by
/// `derive`. With no command row, no window and arrays of 0 rows.
CommandWindows CutCommandWindows(ShaperWindowRuntime& runtime, const native::RowMajorMatrixXd& command,
                                 const std::optional<native::RowMajorMatrixXd>& velocities,
                                 const std::optional<native::RowMajorMatrixXd>& accelerations,
                                 const std::optional<Eigen::VectorXd>& time_s,
                                 const std::optional<Eigen::VectorXd>& weight_profile, double window_s,
                                 Differentiate derive);

/// Refuses a `window_s` that is not finite and positive:
/// native::InvalidArgumentError "window_s must be finite and positive.".
void RequirePositiveWindow(double window_s);


}  // namespace vantrel::control::shaper::detail
