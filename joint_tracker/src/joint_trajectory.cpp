/*
 * Builds a trajectory that is either empty or a checked list of samples with one joint count,
 * uniform optional velocities and accelerations, and strictly increasing times. FromPositions
 * stamps bare positions and passes them through the same constructor, so both ways in keep these
 * rules.
 */
#include "vantrel/joint_tracker/joint_trajectory.h"

#include <cmath>
#include <stdexcept>
#include <utility>

namespace vantrel::joint_tracker {

namespace {

const std::string kSampleLabel = "JointTrajectory sample";

}  // namespace

JointTrajectory::JointTrajectory(std::vector<JointSample> samples) {
  // An empty list is valid and skips the checks, including the one for at least one joint.
  if (samples.empty()) {
    return;
  }
  const JointSample& first = samples.front();
  const std::uint64_t joint_count = first.positions_rad.size();
  if (joint_count == 0) {
    throw std::invalid_argument("JointTrajectory samples must contain at least one joint.");
  }
  const bool has_velocities = !first.velocities_rad_s.empty();
  const bool has_accelerations = !first.accelerations_rad_s2.empty();
  ValidateJointSample(first, joint_count, kSampleLabel);
  for (std::size_t k = 1; k < samples.size(); ++k) {
    const JointSample& sample = samples[k];
    ValidateJointSample(sample, joint_count, kSampleLabel);
    // Equality means a mismatch here, because one side says "empty" and the other "present".
    if (sample.velocities_rad_s.empty() == has_velocities) {
      throw std::invalid_argument("JointTrajectory velocity availability must be uniform across samples.");
    }
    if (sample.accelerations_rad_s2.empty() == has_accelerations) {
      throw std::invalid_argument("JointTrajectory acceleration availability must be uniform across samples.");
    }
    if (!(sample.time_s > samples[k - 1].time_s)) {
      throw std::invalid_argument("JointTrajectory sample timestamps must be strictly increasing.");
    }
  }
  // Stored only after the whole list has passed.
  samples_ = std::move(samples);
  joint_count_ = joint_count;
}

JointTrajectory JointTrajectory::FromPositions(std::vector<std::vector<double>> positions_rad, double sample_time_s) {
  if (!(sample_time_s > 0.0) || !std::isfinite(sample_time_s)) {
    throw std::invalid_argument("JointTrajectory sample_time_s must be finite and positive.");
  }
  std::vector<JointSample> samples(positions_rad.size());
  for (std::size_t k = 0; k < positions_rad.size(); ++k) {
    samples[k].positions_rad = std::move(positions_rad[k]);
    // Multiplying rather than accumulating keeps rounding errors from adding up: three rows at 0.5
    // s get 0, 0.5 and 1.0.
    samples[k].time_s = static_cast<double>(k) * sample_time_s;
  }
  return JointTrajectory(std::move(samples));
}

}  // namespace vantrel::joint_tracker
