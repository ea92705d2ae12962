#pragma once

#include <cstddef>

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
/// @throws native::InvalidArgumentError "raw_command_duration_s must be
///   positive"; the errors of ComposeSwitchOutput.
void MeasureSegment(const CandidateContext& context, const util::timing::JointTrajectory& segment,
                    std::size_t switch_start_index, const SwitchEnds& ends,
                    ResidualSwitchCandidateDiagnostics& diagnostics);

}  // namespace vantrel::control::shaper::detail
