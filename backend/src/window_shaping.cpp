/*
 * Picks modal parameters for window shaping and shapes single windows within a session. A fixed
 * snapshot is resolved from all the given states, a residual one from the single row where the
 * residual attaches, unless an existing fixed snapshot can be reused. Each window then goes
 * through the ordinary trajectory processing, and its last position is remembered in the session.
 */
#include <utility>

#include "shaper_core_impl.h"
#include "vantrel/control/shaper/backend/backend_input_checks.h"
#include "vantrel/native/error_types.h"

namespace vantrel::control::shaper::backend {

using native::RowMajorMatrixXd;

AxisModalParams ShaperCore::Impl::SelectFixedModalSnapshot(const RowMajorMatrixXd& states,
                                                           const RowMajorMatrixXd& path_velocities,
                                                           const RowMajorMatrixXd& path_accelerations) {
  ValidateJointMatrix(states, configuration.num_joints, "states", true);
  runtime::ModalInferenceRequest inference;
  inference.strategy = ModalInferenceStrategy::FIXED;
  inference.states = InferenceStates(states);
  inference.command_velocities = path_velocities;
  inference.command_accelerations = path_accelerations;
  // Only the first entry of the result is used, so the service must return at least one.
  return std::move(inference_service.Resolve(inference).axis_params.front());
}

AxisModalParams ShaperCore::Impl::SelectResidualModalSnapshot(const RowMajorMatrixXd& states,
                                                              const RowMajorMatrixXd& path_velocities,
                                                              const RowMajorMatrixXd& path_accelerations,
                                                              std::size_t attach_index, ModalInferenceStrategy strategy,
                                                              const AxisModalParams& fixed_snapshot) {
  // Must precede the row blocks below, which need a valid index. It also rejects empty states,
  // since index 0 is not below 0 rows.
  if (attach_index >= static_cast<std::size_t>(states.rows())) {
    throw native::InvalidArgumentError("attach_index must identify one source state", "attach_index");
  }
  // Returns before the row counts are compared, as velocities and accelerations are not used on
  // this path. An empty snapshot falls through to inference even under FIXED.
  if (strategy == ModalInferenceStrategy::FIXED && !fixed_snapshot.empty()) return fixed_snapshot;
  if (path_velocities.rows() != states.rows() || path_accelerations.rows() != states.rows()) {
    throw native::InvalidShapeError("path velocities and accelerations must have one row per state",
                                    "path_velocities");
  }
  const auto row = static_cast<Eigen::Index>(attach_index);
  runtime::ModalInferenceRequest inference;
  // Set whatever `strategy` was passed, so a FIXED request without a snapshot is also resolved
  // adaptively.
  inference.strategy = ModalInferenceStrategy::ADAPTIVE;
  // One-row blocks keep the three inputs aligned: with index 3 of 10 rows, each holds just row 3.
  inference.states = InferenceStates(states.middleRows(row, 1));
  inference.command_velocities = path_velocities.middleRows(row, 1);
  inference.command_accelerations = path_accelerations.middleRows(row, 1);
  return std::move(inference_service.Resolve(inference).axis_params.front());
}

// Stores the last row as a column vector: of 5 rows, row 4. An empty result keeps the earlier
// position.
void ShaperCore::Impl::RememberLastShapedPosition(const native::ShapedTrajectory& shaped) {
  if (shaped.positions.rows() >= 1) {
    last_shaped_position = shaped.positions.row(shaped.positions.rows() - 1).transpose();
  }
}

// The request is filled by position, so its values must follow the field order of
// `ProcessTrajectoryRequest`. Empty modal parameters are passed as no value instead of as an empty
// set.
native::ShapedTrajectory ShaperCore::Impl::ProcessWindow(const window::TrajectoryWindow& window, double weight,
                                                         const std::optional<Eigen::VectorXd>& weight_profile,
                                                         const AxisModalParams& fixed_modal_params,
                                                         ModalInferenceStrategy strategy) {
  // Windows are consecutive blocks of one trajectory: no reset, no tail, and
  // no residual step (the windowing service does its own).
  const ProcessTrajectoryRequest request{
      window.command,
      window.command_velocity,
      window.command_acceleration,
      window.time_s,
      weight,
      weight_profile,
      std::nullopt,
      std::nullopt,
      0.0,
      false,
      false,
      fixed_modal_params.empty() ? std::nullopt : std::optional<AxisModalParams>(fixed_modal_params),
      strategy,
      std::nullopt};
  native::ShapedTrajectory shaped = ProcessTrajectory(request);
  // Runs only after processing succeeded; if that throws, the remembered position is not updated
  // here.
  RememberLastShapedPosition(shaped);
  return shaped;
}

}  // namespace vantrel::control::shaper::backend
