#include "vantrel/joint_tracker/joint_sample.h"

#include <cmath>
#include <stdexcept>

namespace vantrel::joint_tracker {

JointSample::~JointSample() = default;

void ValidateJointSampleValues(const std::vector<double>& values, std::uint64_t joint_count, const std::string& label) {
  if (values.size() != joint_count) {
    throw std::invalid_argument(label + " must match the joint count.");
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

}  // namespace vantrel::joint_tracker
