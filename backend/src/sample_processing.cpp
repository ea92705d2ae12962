/*
 * Shapes one command sample of a stream. The request is checked, missing derivatives are filled in
 * from the samples before it, and one vibration weight is drawn from the weighting service. The
 * modes are then inferred, the row goes through ShapeBlock, and the shaped and raw values are
 * blended by that weight. Samples must arrive in order, one per sample time, because the
 * difference quotients and the shaped pose carry over from one call to the next.
 */
#include <cmath>
#include <utility>

#include "shaper_core_impl.h"
#include "vantrel/control/shaper/backend/backend_input_checks.h"
#include "vantrel/control/shaper/vibration_weight_checks.h"
#include "vantrel/native/error_types.h"

namespace vantrel::control::shaper::backend {
namespace {

using native::RowMajorMatrixXd;

// Runs before any session state is touched, so a refused request leaves the stream as it was. The
// optional fields are checked when present.
void CheckSampleRequest(const ProcessSampleRequest& request, std::size_t joints) {
  ValidateJointVector(request.command_rad, joints, "command_rad");
  if (request.command_velocity_rad_s) {
    ValidateJointVector(*request.command_velocity_rad_s, joints, "command_velocity_rad_s");
  }
  if (request.command_acceleration_rad_s2) {
    ValidateJointVector(*request.command_acceleration_rad_s2, joints, "command_acceleration_rad_s2");
  }
  ValidateVibrationShapingWeight(request.vibration_shaping_weight);
  if (request.vibration_weight_transition_s) {
    ValidateVibrationWeightTransitionS(*request.vibration_weight_transition_s);
  }
  ValidateVibrationWeightRatePerS(request.vibration_weight_rate_per_s);
  // The negated form refuses NaN and infinity as well as negative values; zero passes.
  if (!(std::isfinite(request.max_transition_s) && request.max_transition_s >= 0.0)) {
    throw native::InvalidArgumentError("max_transition_s must be finite and nonnegative", "max_transition_s");
  }
}

}  // namespace

ProcessSampleResult ShaperCore::Impl::ProcessSample(const ProcessSampleRequest& request) {
  const std::size_t joints = configuration.num_joints;
  const double dt = configuration.sample_time_s;
  CheckSampleRequest(request, joints);
  const Eigen::VectorXd& command = request.command_rad;
  const auto columns = static_cast<Eigen::Index>(joints);

  // A given velocity wins, else the backward difference from the previous command: 0.500 to 0.502
  // rad at dt 0.001 s gives 2 rad/s. The first sample has no predecessor and gets zero. The
  // explicit VectorXd gives both branches one type.
  Eigen::VectorXd velocity = request.command_velocity_rad_s ? *request.command_velocity_rad_s
                             : previous_command_sample  ? Eigen::VectorXd((command - *previous_command_sample) / dt)
                                                        : Eigen::VectorXd::Zero(columns);
  Eigen::VectorXd acceleration = request.command_acceleration_rad_s2 ? *request.command_acceleration_rad_s2
                                 : previous_velocity_sample ? Eigen::VectorXd((velocity - *previous_velocity_sample) / dt)
                                                            : Eigen::VectorXd::Zero(columns);

  // Taken before Profile, so that a failure later in this sample can put the weight back.
  const runtime::ShapingWeightState before = weighting_service.Snapshot();
  try {
    const double weight = weighting_service
                              .Profile(1, request.vibration_shaping_weight, request.vibration_weight_transition_s,
                                       request.vibration_weight_rate_per_s, request.max_transition_s)[0];
    const bool at_shaped_pose = ModesAtShapedPose(request.modal_inference_strategy);
    std::vector<AxisModalParams> modes;
    if (at_shaped_pose) {
      // The command serves as the pose only until a shaped pose has been remembered.
      modes.push_back(InferAtShapedPose(command));
    } else {
      runtime::ModalInferenceRequest inference;
      inference.strategy = request.modal_inference_strategy;
      inference.states.push_back(runtime::RobotState{command, feature_service.ComputeForwardKinematics(command)});
      inference.stream = true;
      modes = std::move(inference_service.Resolve(inference).axis_params);
    }

    const RowMajorMatrixXd command_row = command.transpose();
    RowMajorMatrixXd positions = command_row;
    RowMajorMatrixXd velocities = velocity.transpose();
    RowMajorMatrixXd accelerations = acceleration.transpose();
    ShapeBlock(command_row, modes, positions, velocities, accelerations, nullptr);
    tail_at_shaped_pose = at_shaped_pose;

    ProcessSampleResult result;
    // A weight of 0.25 with shaped 1.0 and raw 2.0 gives 0.25 + 1.5 = 1.75.
    result.position = weight * positions.row(0).transpose() + (1.0 - weight) * command;
    result.velocity = weight * velocities.row(0).transpose() + (1.0 - weight) * velocity;
    result.acceleration = weight * accelerations.row(0).transpose() + (1.0 - weight) * acceleration;
    // History moves on only after shaping and blending succeeded. The moves empty velocity and
    // acceleration, so they must follow the blend above.
    previous_command_sample = command;
    previous_velocity_sample = std::move(velocity);
    previous_acceleration_sample = std::move(acceleration);
    return result;
  } catch (...) {
    weighting_service.Restore(before);
    throw;
  }
}

}  // namespace vantrel::control::shaper::backend
