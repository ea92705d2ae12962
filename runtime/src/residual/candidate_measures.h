#pragma once

#include <cstddef>
#include <optional>
#include <string>

#include "candidate_reference.h"

namespace vantrel::control::shaper::detail {

/// Measures a solved segment that starts at `switch_start_index`: its
/// sample count, peak jerks, the acceleration jumps where it leaves the raw
/// command and where it joins what follows the attach sample, its margins
/// to every limit box and, with the raw command's duration, the extra
/// duration of the composed output.
///
/// Rejects it in `diagnostics.smoothness_rejection_reason` when a jerk
/// margin lies below −1e-5 (unless a reason is already set) and when the
/// extra duration fraction exceeds the allowed one by more than 1e-12 (over
/// any earlier reason).
/// @returns the composed output the segment makes (ComposeSwitchOutput).
/// @throws native::InvalidArgumentError "raw_command_duration_s must be
///   positive"; the errors of ComposeSwitchOutput.
util::timing::JointTrajectory MeasureSegment(const CandidateContext& context,
                                             const util::timing::JointTrajectory& segment,
                                             std::size_t switch_start_index, const SwitchEnds& ends,
                                             ResidualSwitchCandidateDiagnostics& diagnostics);

/// Why the output a segment makes cannot be given to a robot, as a drive
/// reads it: the positions of `composed` from three rows before
/// `switch_start_index` to three rows after `attach_index` (as far as the
/// output reaches), and their first, second and third differences over
/// `sample_time_s`, each against its box of `limits` with the tolerance of
/// the segment's own jerk margins (1e-5). The first quantity out of its box,
/// in the order position, velocity, acceleration, jerk, names the reason;
/// nothing when all keep within. The splices are where a segment that meets
/// its limits on its own can still break them.
std::optional<std::string> SpliceRejection(const util::timing::JointTrajectory& composed,
                                           std::size_t switch_start_index, std::size_t attach_index,
                                           const util::timing::JointStateLimits& limits, double sample_time_s);

}  // namespace vantrel::control::shaper::detail
