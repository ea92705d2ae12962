#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace vantrel::joint_tracker {

/// One sample of a joint-space reference or command. An empty velocity or
/// acceleration list means the sample carries none. Angles in rad, velocities
/// in rad/s, accelerations in rad/s², time in s.
struct JointSample {
  std::vector<double> positions_rad;         ///< one per joint
  std::vector<double> velocities_rad_s;      ///< one per joint, or empty
  std::vector<double> accelerations_rad_s2;  ///< one per joint, or empty
  double time_s = 0.0;

  JointSample() = default;
  JointSample(const JointSample&) = default;
  JointSample(JointSample&&) noexcept = default;
  JointSample& operator=(const JointSample&) = default;
  JointSample& operator=(JointSample&&) noexcept = default;
  ~JointSample();
};

/// Checks one value list of a sample against `joint_count`.
/// @throws std::invalid_argument `label` + " must match the joint count."
///   when the length differs, else `label` + " must contain only finite
///   values." when a value is infinite or NaN.
void ValidateJointSampleValues(const std::vector<double>& values, std::uint64_t joint_count, const std::string& label);

/// @throws std::invalid_argument `label` + " must contain only finite values."
///   when `value` is infinite or NaN.
void RequireFiniteValue(const std::string& label, double value);

/// The checks of one sample, in this order: its time (RequireFiniteValue),
/// its positions, then its velocities and accelerations when present
/// (ValidateJointSampleValues), all under `label`.
void ValidateJointSample(const JointSample& sample, std::uint64_t joint_count, const std::string& label);

}  // namespace vantrel::joint_tracker
