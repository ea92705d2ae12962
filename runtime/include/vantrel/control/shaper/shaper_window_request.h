#pragma once

#include <Eigen/Core>
#include <cstddef>
#include <optional>

#include "vantrel/control/shaper/modal_inference_strategy.h"
#include "vantrel/control/shaper/residual_shaping_strategy.h"
#include "vantrel/control/shaper/residual_switch_limits.h"
#include "vantrel/native/row_major_matrix.h"

namespace vantrel::control::shaper {

/// One joint-space stream of shaped windows as a caller asks for it: the
/// whole command, how it is blended and ended, and how it is cut into
/// windows. Angles are radians (metres for prismatic joints), times seconds.
///
/// A plain value record: copies are deep (every matrix, vector and engaged
/// optional, the nested limits included), so a window buffer keeps its own.
/// Nothing is checked here; the windowing service refuses a bad request.
/// The default asks for the aligned tail but leaves `window_s` at 0, which
/// the service refuses until it is set.
struct ShaperWindowRequest {
  /// Commanded positions [N, num_joints], one row per sample.
  native::RowMajorMatrixXd command;
  /// Commanded velocities [N, num_joints]; derived when absent.
  std::optional<native::RowMajorMatrixXd> command_dot;
  /// Commanded accelerations [N, num_joints]; derived when absent.
  std::optional<native::RowMajorMatrixXd> command_ddot;
  /// Sample times [N]; row i at i × the runtime's sample time when absent.
  std::optional<Eigen::VectorXd> time_vector;
  /// Target weight of the shaped branch, in [0, 1].
  double vibration_shaping_weight = 1.0;
  /// One weight in [0, 1] per command row; replaces the single weight.
  std::optional<Eigen::VectorXd> vibration_shaping_weight_profile;
  /// Residual treatment of the end of the move; empty asks for none.
  std::optional<ResidualShapingStrategy> residual_shaping_strategy = ResidualShapingStrategy::ALIGNED_TAIL;
  /// Margin handed to target detection, s, finite and >= 0.
  double residual_transition_margin_s = 0.0;
  /// Limits and weights of the residual switch; none: no switch is planned.
  std::optional<ResidualSwitchLimits> residual_switch_limits;
  /// Window length, s; must be set finite and positive before use.
  double window_s = 0.0;
  /// Windows the handle's argument-less `PrefillWindows` makes ready, and
  /// whose compute time qualification credits before playback starts.
  std::size_t prefill_windows = 1;
  /// The stream ends with the shapers' delayed tail.
  bool finalize_tail = true;
  /// Reset the shaping session before the first window.
  bool reset_on_start = true;
  /// Fixed per-stream or adaptive per-window modal parameters.
  ModalInferenceStrategy modal_inference_strategy = ModalInferenceStrategy::FIXED;
  /// Plan the aligned tail's residual switch on a worker thread while the
  /// windows before it are handed out, holding the plan to the time the
  /// window of its first sample is asked for (see `WindowingService`);
  /// false plans it inside the first `PrefillWindows`, before any window.
  bool plan_switch_on_worker = false;
};

}  // namespace vantrel::control::shaper
