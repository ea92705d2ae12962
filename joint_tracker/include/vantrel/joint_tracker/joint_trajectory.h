#pragma once

#include <cstdint>
#include <vector>

#include "vantrel/joint_tracker/joint_sample.h"

namespace vantrel::joint_tracker {

/// A validated, time-ordered list of joint samples; unrelated to the shaper
/// libraries' trajectory type.
///
/// Invariants: every sample has `joint_count` ≥ 1 positions; velocities are
/// present (with `joint_count` values) in every sample or in none, and so are
/// accelerations; all values and times are finite; times increase strictly.
/// An empty trajectory has `joint_count` 0. Not changed after construction.
class JointTrajectory {
 public:
  /// An empty trajectory.
  JointTrajectory() = default;

  /// Takes `samples` over and validates them in order; the first failing
  /// check throws std::invalid_argument: "JointTrajectory samples must
  /// contain at least one joint."; per sample, the time's, positions',
  /// velocities' and accelerations' checks labelled "JointTrajectory sample"
  /// (" must contain only finite values.", " must match the joint count.");
  /// then "JointTrajectory velocity availability must be uniform across
  /// samples.", "JointTrajectory acceleration availability must be uniform
  /// across samples.", "JointTrajectory sample timestamps must be strictly
  /// increasing.".
  explicit JointTrajectory(std::vector<JointSample> samples);

  /// Sample k holds `positions_rad`[k] and time k · `sample_time_s`, with no
  /// velocities or accelerations.
  /// @throws std::invalid_argument "JointTrajectory sample_time_s must be
  ///   finite and positive." before any row is looked at; then the
  ///   constructor's errors.
  static JointTrajectory FromPositions(std::vector<std::vector<double>> positions_rad, double sample_time_s);

  std::uint64_t sample_count() const { return samples_.size(); }
  std::uint64_t joint_count() const { return joint_count_; }
  const std::vector<JointSample>& samples() const { return samples_; }

 private:
  std::vector<JointSample> samples_;
  std::uint64_t joint_count_ = 0;
};

}  // namespace vantrel::joint_tracker
