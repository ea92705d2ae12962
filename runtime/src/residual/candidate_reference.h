#pragma once

#include <Eigen/Core>
#include <cstddef>
#include <optional>

#include "residual_switch_candidate.h"

namespace vantrel::control::shaper::detail {

/// The states a switch segment must start and end on: the raw command at
/// its first sample, the blended target branch at the attach sample.
struct SwitchEnds {
  Eigen::VectorXd start_position, start_velocity, start_acceleration;
  Eigen::VectorXd end_position, end_velocity, end_acceleration;
};

/// What a candidate's QP tracks: a segment over the raw samples s … attach
/// that eases from the raw command onto the target branch (the shaped
/// branch advanced by `advance_s` and blended with the raw command), and
/// the two states it is pinned to.
struct CandidateReference {
  /// On the raw time stamps of samples s … attach; positions
  /// smootherstep(i / (d − 1))·target + (1 − smootherstep)·raw, velocities
  /// and accelerations finite differences inside and the exact raw and
  /// target states at the two ends.
  util::timing::JointTrajectory segment;
  SwitchEnds ends;
};

/// The reference of the candidate of `duration_samples` samples, or nothing
/// when the advanced shaped branch does not reach its last sample (beyond a
/// rounding tolerance of 1e-12 s).
/// @throws the errors of sampling the shaped branch and of blending,
///   native::InvalidArgumentError "switch reference segments must have
///   matching shapes".
std::optional<CandidateReference> BuildCandidateReference(const CandidateContext& context,
                                                          std::size_t duration_samples);

}  // namespace vantrel::control::shaper::detail
