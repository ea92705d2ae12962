#pragma once

#include <cstddef>
#include <optional>
#include <vector>

#include "vantrel/control/runtime/matrix_types.h"
#include "vantrel/control/runtime/robot_state.h"
#include "vantrel/control/shaper/modal_inference_strategy.h"
#include "vantrel/native/row_major_matrix.h"

namespace vantrel::control::runtime {

/// The modes of every axis, indexed by axis: one `ModalParameterMatrix` (one
/// or two modes from a version-1 bundle, up to four from a version-2 one)
/// each.
using AxisModalParams = std::vector<ModalParameterMatrix>;

/// One vibration mode as fitted or inferred.
struct FittedMode {
  double natural_frequency_rad_s = 0.0;
  double damping_ratio = 0.0;
};

/// The modes of one axis, in mode order.
struct FittedAxisModes {
  std::size_t axis_index = 0;
  std::vector<FittedMode> modes;
};

/// Modes and order probabilities inferred for a sequence of robot states.
struct FittedModeSequence {
  /// Per state, the fitted modes of every axis in axis order.
  std::vector<std::vector<FittedAxisModes>> fitted_modes;
  /// Probability that the modes past the first are present: states by axes.
  native::RowMajorMatrixXd order_probabilities;
};

/// What a shaping request needs modal parameters for.
struct ModalInferenceRequest {
  /// FIXED: one set of modes for the whole request; ADAPTIVE: modes inferred
  /// for every state.
  control::shaper::ModalInferenceStrategy strategy = control::shaper::ModalInferenceStrategy::FIXED;
  /// One robot state per trajectory sample.
  std::vector<RobotState> states;
  /// Commanded joint velocities, states by joints; a fixed request outside a
  /// stream takes its modes where the final braking begins.
  std::optional<native::RowMajorMatrixXd> command_velocities;
  /// Commanded joint accelerations, states by joints.
  std::optional<native::RowMajorMatrixXd> command_accelerations;
  /// The caller's modes per axis; only for fixed requests.
  std::optional<AxisModalParams> explicit_axis_params;
  /// Sample-by-sample shaping: a fixed request keeps the modes of its first
  /// call until the service is reset.
  bool stream = false;
};

/// The modal parameters resolved for a request.
struct ModalInferenceResult {
  /// Per state, the modes of every axis.
  std::vector<AxisModalParams> axis_params;
  /// States by axes; present for adaptive results only.
  std::optional<native::RowMajorMatrixXd> order_probabilities;
  /// The state whose pose fixed modes were inferred at, else 0.
  std::size_t source_state_index = 0;
  /// True for stream results and for fixed results inferred at a state.
  bool has_source_state = false;

  /// The one set of modes every state shares: present when there is at
  /// least one state, no order probabilities, and every state's modes equal
  /// the first state's exactly (a NaN makes them unequal). Always present for
  /// fixed results, never for adaptive ones.
  std::optional<AxisModalParams> fixed_axis_params() const;
};

}  // namespace vantrel::control::runtime
