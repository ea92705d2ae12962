#pragma once

#include <cstddef>
#include <optional>
#include <vector>

#include "vantrel/control/shaper/residual_switch_enumerations.h"
#include "vantrel/control/shaper/residual_switch_modal_config.h"
#include "vantrel/native/row_major_matrix.h"
#include "vantrel/util/timing/joint_state_limits.h"
#include "vantrel/util/timing/joint_trajectory.h"

namespace vantrel::control::shaper {

/// One residual switch search with every value resolved to samples: where
/// the switch segment must end (`attach_index`), the window of allowed start
/// samples, how far the shaped branch is advanced, the blend weight, the
/// limits and the search budget. A candidate of duration d starts at sample
/// `attach_index` + 1 − d and ends at `attach_index`.
///
/// A plain record; `ResidualSwitchPlanner::Plan` checks what it needs.
/// Angles are radians, times seconds.
struct ResidualSwitchRequest {
  /// The raw command [N, joints] with its time vector.
  util::timing::JointTrajectory raw_trajectory;
  /// The shaped branch, same joint count, on its own time vector.
  util::timing::JointTrajectory shaped_trajectory;
  /// Sample at which the switch segment ends and joins the aligned shaped branch.
  std::size_t attach_index = 0;
  /// Latest allowed start sample of the switch segment.
  std::size_t latest_start_index = 0;
  /// Earliest allowed start sample of the switch segment.
  std::size_t earliest_start_index = 0;
  /// Time advance of the shaped branch against the raw command, s.
  double advance_s = 0.0;
  /// Weight of the shaped branch in the blend, in [0, 1].
  double shaping_weight = 1.0;
  /// Position, velocity, acceleration and jerk boxes, each optional.
  util::timing::JointStateLimits state_limits{};
  /// Step of the duration search, samples.
  std::size_t search_resolution_samples = 1;
  /// Budget of QP attempts.
  std::size_t max_qp_attempts = 10;
  double tracking_weight = 1.0;      ///< QP weight of the distance to the reference segment
  double acceleration_weight = 1.0;  ///< QP weight of the squared accelerations
  double jerk_weight = 0.01;         ///< QP weight of the squared jerks
  /// Largest accepted (output duration − raw duration) / raw duration.
  std::optional<double> max_extra_duration_fraction{};
  /// Duration of the raw command, s; present, it yields each candidate's
  /// extra duration fraction.
  std::optional<double> raw_command_duration_s{};
  /// End (exclusive) of the composed output; `attach_index` + 1 when absent.
  std::optional<std::size_t> output_stop_index{};
  /// Per axis, [modes, 2] rows of natural frequency (rad/s) and damping ratio.
  std::vector<native::RowMajorMatrixXd> modal_params_by_axis{};
  /// Present selects the modal-aware candidate source.
  std::optional<ResidualSwitchModalConfig> modal_config{};
  /// Whether the target branch (the shaped branch advanced and blended)
  /// settles the joints on its own, as a branch shaped with the
  /// accrued-phase timing along the poses it reaches does. Modal-aware
  /// candidates then settle only the output's departure from that branch:
  /// its own ringing in their model (modes held over the whole output, a
  /// coarse grid) is not there, and cancelling it would add vibration.
  bool branch_settles_itself = false;
  /// When present, the seed duration in samples.
  std::optional<std::size_t> initial_duration_samples{};
  ResidualSwitchSearchPolicy search_policy = ResidualSwitchSearchPolicy::FIRST_FEASIBLE;
};

}  // namespace vantrel::control::shaper
