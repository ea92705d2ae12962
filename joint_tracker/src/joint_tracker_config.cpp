/*
 * Holds the rules that tie a tracker configuration to its joints, its modelled axes and the
 * reference trajectories it is given. Zero acts as "not specified" for both the joint count and
 * the sample time, and it turns off the reference check that depends on it.
 */
#include "vantrel/joint_tracker/joint_tracker_config.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <string>

#include "vantrel/native/shape_refusal.h"

namespace vantrel::joint_tracker {

JointTrackerConfig::~JointTrackerConfig() = default;

void ValidateJointTrackerConfig(const JointTrackerConfig& config) {
  if (!std::isfinite(config.sample_time_s) || config.sample_time_s < 0.0) {
    throw std::invalid_argument("JointTrackerConfig.sample_time_s must be finite and non-negative.");
  }
  const auto& axes = config.modeled_axis_indices;
  if (config.num_joints != 0) {
    for (auto it = axes.begin(); it != axes.end(); ++it) {
      // The sign is tested first, because a negative index cast to unsigned would become a huge
      // number.
      if (*it < 0 || static_cast<std::uint64_t>(*it) >= config.num_joints) {
        throw std::invalid_argument("JointTrackerConfig.modeled_axis_indices must be inside [0, num_joints).");
      }
      // The search covers only the entries before `it` and returns `it` when none is equal. For 0,
      // 2, 2 it stops at the third entry.
      if (std::find(axes.begin(), it, *it) != it) {
        throw std::invalid_argument("JointTrackerConfig.modeled_axis_indices must not contain duplicate axes.");
      }
    }
  } else if (!axes.empty()) {
    throw std::invalid_argument("JointTrackerConfig.num_joints is required when modeled axes are specified.");
  }
}

// An empty list means all joints, so 3 joints give 0, 1, 2. With no joint count either, the result
// is empty.
std::vector<std::int32_t> ResolveModeledAxes(const JointTrackerConfig& config) {
  if (!config.modeled_axis_indices.empty()) {
    return config.modeled_axis_indices;
  }
  std::vector<std::int32_t> axes(config.num_joints);
  for (std::uint64_t j = 0; j < config.num_joints; ++j) {
    axes[j] = static_cast<std::int32_t>(j);
  }
  return axes;
}

void ValidateReferenceAgainstConfig(std::uint64_t joint_count, const JointTrajectory& trajectory,
                                    double sample_time_s) {
  if (trajectory.sample_count() == 0) {
    return;
  }
  if (joint_count != 0 && joint_count != trajectory.joint_count()) {
    throw std::invalid_argument(native::RefusalWithDetail("JointTrajectory joint count must match JointTrackerConfig.",
                                                          "joint count", std::to_string(joint_count),
                                                          std::to_string(trajectory.joint_count())));
  }
  if (sample_time_s == 0.0 || trajectory.sample_count() < 2) {
    return;
  }
  // The tolerance combines a relative and an absolute part, so it does not vanish for tiny sample
  // times. At 0.001 s it is 1e-12 + 1e-12 = 2e-12 s, applied to each pair of neighbouring samples.
  const double tolerance = std::abs(sample_time_s) * 1e-9 + 1e-12;
  const auto& samples = trajectory.samples();
  for (std::size_t i = 1; i < samples.size(); ++i) {
    if (std::abs(samples[i].time_s - samples[i - 1].time_s - sample_time_s) > tolerance) {
      throw std::invalid_argument(
          "JointTrajectory sample timestamps must be uniformly spaced by JointTrackerConfig.sample_time_s.");
    }
  }
}

}  // namespace vantrel::joint_tracker
