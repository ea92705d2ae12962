#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "vantrel/joint_tracker/joint_trajectory.h"
#include "vantrel/joint_tracker/optimizer_options.h"

namespace vantrel::joint_tracker {

/// The tracker's configuration.
struct JointTrackerConfig {
  /// Joints of every reference sample; 0 means not set.
  std::uint64_t num_joints = 0;
  /// Joints that have a controller model and are optimised; empty means every
  /// joint 0 … num_joints − 1.
  std::vector<std::int32_t> modeled_axis_indices;
  /// Fixed period of references and commands in s; 0 means not set.
  double sample_time_s = 0.0;
  /// Directory of the joint-controller model bundle; empty means none.
  std::string model_directory;
  /// The options used when a call gives none.
  JointTrackerOptimizerOptions optimizer_options;

  JointTrackerConfig() = default;
  JointTrackerConfig(const JointTrackerConfig&) = default;
  JointTrackerConfig(JointTrackerConfig&&) noexcept = default;
  JointTrackerConfig& operator=(const JointTrackerConfig&) = default;
  JointTrackerConfig& operator=(JointTrackerConfig&&) noexcept = default;
  ~JointTrackerConfig();
};

/// Checks, in this order, and throws std::invalid_argument at the first
/// failure: "JointTrackerConfig.sample_time_s must be finite and
/// non-negative."; with num_joints set, each modelled axis in list order:
/// "JointTrackerConfig.modeled_axis_indices must be inside [0, num_joints).",
/// then "JointTrackerConfig.modeled_axis_indices must not contain duplicate
/// axes."; without it, "JointTrackerConfig.num_joints is required when
/// modeled axes are specified." The model directory and the optimizer options
/// are not examined.
void ValidateJointTrackerConfig(const JointTrackerConfig& config);

/// The joints to load models for and optimise: `modeled_axis_indices` when
/// not empty, else 0 … num_joints − 1 (empty when num_joints is 0).
std::vector<std::int32_t> ResolveModeledAxes(const JointTrackerConfig& config);

/// Checks `trajectory` against a configuration's joint count and period. An
/// empty trajectory passes; a joint count other than `joint_count` (when not
/// 0) throws "JointTrajectory joint count must match JointTrackerConfig.";
/// with a non-zero period, consecutive times that differ from it by more than
/// |period|·1e-9 + 1e-12 throw "JointTrajectory sample timestamps must be
/// uniformly spaced by JointTrackerConfig.sample_time_s." (std::invalid_argument).
void ValidateReferenceAgainstConfig(std::uint64_t joint_count, const JointTrajectory& trajectory,
                                    double sample_time_s);

}  // namespace vantrel::joint_tracker
