#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "vantrel/joint_tracker/joint_tracker_config.h"
#include "vantrel/joint_tracker/joint_tracker_stream.h"
#include "vantrel/joint_tracker/joint_trajectory.h"
#include "vantrel/joint_tracker/optimizer_options.h"

namespace vantrel::joint_tracker {

namespace detail {
struct JointTrackerModelSnapshot;
}

/// The joint tracker: computes, for each modelled joint, the command that
/// makes the joint's controller (a transfer function per axis, loaded from a
/// joint-controller bundle) track a reference, over a whole trajectory or as
/// a stream of windows.
///
/// Without loaded models it is a pass-through: trajectories come back
/// unchanged and its streams hand the reference through. Each successful
/// LoadModels replaces the immutable model snapshot that the tracker shares
/// with the streams it creates; streams keep the snapshot they were given.
///
/// Thread-safety: a tracker is used by one thread at a time; copies share the
/// snapshot and may be used on other threads, and so may its streams. Copying
/// is cheap (the configuration and a share of the snapshot).
class JointTracker {
 public:
  /// @throws std::invalid_argument the errors of ValidateJointTrackerConfig.
  explicit JointTracker(JointTrackerConfig config);

  /// Loads the models of the configuration's modelled axes (every joint when
  /// none is listed) from the bundle in `model_directory`; all of them must be
  /// there, and each a model the optimisers can use (stable, of order at
  /// most detail::kMaxControllerModelOrder). When the configuration already
  /// holds a sample period and options that pass the optimiser's checks, each
  /// model's impulse horizon with them must also stay within
  /// kMaxImpulseHorizonSamples; otherwise the calls check it. On success the
  /// directory becomes the configuration's `model_directory`.
  /// @throws std::invalid_argument "model_directory must not be empty.",
  ///   "JointTrackerConfig.num_joints is required before loading
  ///   joint-controller models."; the loader's errors
  ///   (detail::LoadJointControllerRuntimeModels), each refusal of a model
  ///   naming its file and axis; the horizon refusal of
  ///   detail::PrepareAxisDynamics (std::runtime_error "Transfer function
  ///   impulse horizon must not exceed 800 samples, got <h> at sample_time_s
  ///   <dt>. (in <file>, axis <k>)"). A failed load leaves the tracker as it
  ///   was.
  void LoadModels(std::string model_directory);

  /// The commands that track `reference` with the configuration's options.
  JointTrajectory OptimizeTrajectory(const JointTrajectory& reference) const;

  /// The commands that track `reference` (uniformly spaced by the
  /// configuration's `sample_time_s`, with its joint count) with `options`.
  /// @throws std::invalid_argument the errors of
  ///   ValidateReferenceAgainstConfig; then, with models loaded only,
  ///   "JointTrackerConfig.sample_time_s must be finite and positive before
  ///   optimizing with loaded models." and the optimiser's errors
  ///   (options, models, window QPs; std::runtime_error for solver failures),
  ///   the horizon refusal of LoadModels among them, for these options.
  JointTrajectory OptimizeTrajectory(const JointTrajectory& reference,
                                     const JointTrackerOptimizerOptions& options) const;

  /// A stream over a copy of the configuration that optimises its windows
  /// exactly when models are loaded, sharing the current snapshot.
  JointTrackerStream CreateStream() const;

  /// The held configuration. Writing through the mutable reference changes
  /// what later calls and streams use, without the constructor's checks
  /// (CreateStream runs them again).
  const JointTrackerConfig& config() const { return config_; }
  JointTrackerConfig& config() { return config_; }
  bool has_loaded_models() const { return has_loaded_models_; }
  std::uint64_t loaded_model_count() const { return loaded_model_count_; }

 private:
  JointTrackerConfig config_;
  bool has_loaded_models_ = false;
  std::uint64_t loaded_model_count_ = 0;
  std::shared_ptr<const detail::JointTrackerModelSnapshot> model_snapshot_;
};

}  // namespace vantrel::joint_tracker
