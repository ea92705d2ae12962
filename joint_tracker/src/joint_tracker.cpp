/*
 * Ties the configuration, the loaded models and the optimiser together. Loading puts a new model
 * snapshot in place, which trajectory optimisation and new streams then use. Before a load
 * succeeds, optimising only validates the reference and returns it unchanged.
 */
#include "vantrel/joint_tracker/joint_tracker.h"

#include <cmath>
#include <stdexcept>
#include <utility>

#include "axis_preparation.h"
#include "vantrel/joint_tracker/detail/full_trajectory_optimizer.h"
#include "vantrel/joint_tracker/detail/joint_controller_bundle.h"
#include "vantrel/joint_tracker/detail/model_snapshot.h"

namespace vantrel::joint_tracker {

JointTracker::JointTracker(JointTrackerConfig config) : config_(std::move(config)) {
  ValidateJointTrackerConfig(config_);
}

void JointTracker::LoadModels(std::string model_directory) {
  if (model_directory.empty()) {
    throw std::invalid_argument("model_directory must not be empty.");
  }
  if (config_.num_joints == 0) {
    throw std::invalid_argument("JointTrackerConfig.num_joints is required before loading joint-controller models.");
  }
  // The snapshot is built and checked in a local variable, and the members change only afterwards.
  // If loading or the horizon check throws, the earlier models and directory therefore stay in
  // use.
  auto snapshot = std::make_shared<detail::JointTrackerModelSnapshot>();
  snapshot->axis_models =
      detail::LoadJointControllerRuntimeModels(model_directory, ResolveModeledAxes(config_), true);
  detail::RequireUsableHorizons(snapshot->axis_models, config_);
  loaded_model_count_ = snapshot->axis_models.size();
  model_snapshot_ = std::move(snapshot);
  config_.model_directory = std::move(model_directory);
  has_loaded_models_ = true;
}

JointTrajectory JointTracker::OptimizeTrajectory(const JointTrajectory& reference) const {
  return OptimizeTrajectory(reference, config_.optimizer_options);
}

JointTrajectory JointTracker::OptimizeTrajectory(const JointTrajectory& reference,
                                                 const JointTrackerOptimizerOptions& options) const {
  // The reference is checked even when no models are loaded, so a wrong joint count or spacing is
  // refused in both cases.
  ValidateReferenceAgainstConfig(config_.num_joints, reference, config_.sample_time_s);
  if (!has_loaded_models_) {
    return reference;
  }
  // The configuration accepts a sample time of 0, so the stricter rule has to be enforced here,
  // where models are about to be used.
  if (!(config_.sample_time_s > 0.0) || !std::isfinite(config_.sample_time_s)) {
    throw std::invalid_argument(
        "JointTrackerConfig.sample_time_s must be finite and positive before optimizing with loaded models.");
  }
  if (!model_snapshot_) {
    throw std::logic_error("JointTracker has no loaded model snapshot.");
  }
  return detail::OptimizeFullTrajectory(reference, model_snapshot_->axis_models, options, config_.sample_time_s)
      .trajectory;
}

JointTrackerStream JointTracker::CreateStream() const {
  return JointTrackerStream(config_, has_loaded_models_, model_snapshot_);
}

}  // namespace vantrel::joint_tracker
