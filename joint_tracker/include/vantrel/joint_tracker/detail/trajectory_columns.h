#pragma once

// Column access, reference segments, finite differences and command
// trajectories: what the full-trajectory and streaming optimisers share.

#include <cstdint>
#include <map>
#include <vector>

#include "vantrel/joint_tracker/detail/joint_controller_bundle.h"
#include "vantrel/joint_tracker/joint_trajectory.h"

namespace vantrel::joint_tracker::detail {

/// Rows of values, one row per sample.
using Rows = std::vector<std::vector<double>>;

/// The positions of `joint`, one per sample.
/// @throws std::out_of_range when a sample has fewer positions.
std::vector<double> ExtractAxisColumn(const JointTrajectory& trajectory, std::uint64_t joint);

/// Exactly `count` values of `series` from `start` on, the last available
/// value repeated past the end.
/// @throws std::invalid_argument "Reference segment start is out of range."
///   (start ≥ length), "Reference segment must not be empty." (count 0).
std::vector<double> ExtractReferenceSegment(const std::vector<double>& series, std::uint64_t start,
                                            std::uint64_t count);

/// Per column: (v₁ − v₀)/dt at the first row, (v_{k+1} − v_{k−1})/(2·dt)
/// inside, (v_{S−1} − v_{S−2})/dt at the last; a single row gives zeros.
Rows FiniteDifferenceRows(const Rows& rows, double sample_time_s);

/// Sample k: positions = command row k, velocities and accelerations their
/// first and second finite differences, time = the reference's sample k.
/// @throws std::out_of_range when the reference has fewer samples than rows;
///   the JointTrajectory constructor's errors.
JointTrajectory BuildCommandTrajectory(const JointTrajectory& reference, const Rows& commands, double sample_time_s);

/// The models by the joint they drive; the first of two for one joint wins.
std::map<std::int32_t, JointAxisRuntimeModel> IndexModelsByAxis(const std::vector<JointAxisRuntimeModel>& models);

}  // namespace vantrel::joint_tracker::detail
