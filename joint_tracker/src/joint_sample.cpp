/*
 * Checks joint samples before use, refusing wrong lengths and non-finite numbers with
 * `std::invalid_argument` messages that start with the caller's label.
 */
#include "vantrel/joint_tracker/joint_sample.h"

#include <cmath>
#include <stdexcept>
#include <string>

#include "vantrel/native/shape_refusal.h"

namespace vantrel::joint_tracker {

JointSample::~JointSample() = default;

// The length is checked before the values, so a vector with both faults reports the length.
void ValidateJointSampleValues(const std::vector<double>& values, std::uint64_t joint_count, const std::string& label) {
  if (values.size() != joint_count) {
    throw std::invalid_argument(
        native::RefusalWithDetail(label + " must match the joint count.", "joint count",
                                  std::to_string(joint_count), std::to_string(values.size())));
  }
  for (double value : values) {
    if (!std::isfinite(value)) {
      throw std::invalid_argument(label + " must contain only finite values.");
    }
  }
}

void RequireFiniteValue(const std::string& label, double value) {
  if (!std::isfinite(value)) {
    throw std::invalid_argument(label + " must contain only finite values.");
  }
}

// Positions are required, but an empty velocity or acceleration vector counts as not given and is
// skipped. Once one of them has entries, it must have one finite value per joint.
void ValidateJointSample(const JointSample& sample, std::uint64_t joint_count, const std::string& label) {
  RequireFiniteValue(label, sample.time_s);
  ValidateJointSampleValues(sample.positions_rad, joint_count, label);
  if (!sample.velocities_rad_s.empty()) {
    ValidateJointSampleValues(sample.velocities_rad_s, joint_count, label);
  }
  if (!sample.accelerations_rad_s2.empty()) {
    ValidateJointSampleValues(sample.accelerations_rad_s2, joint_count, label);
  }
}

}  // namespace vantrel::joint_tracker
