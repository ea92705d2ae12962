#pragma once

#include <Eigen/Core>
#include <cstddef>
#include <optional>

#include "candidate_reference.h"
#include "vantrel/control/shaper/resampled_explicit_modal_switch.h"

namespace vantrel::control::shaper::detail {

/// The command-space solve of a candidate: a trajectory QP from the raw
/// state to the target state that tracks `reference`, under the request's
/// limits. Copies the solver statistics into `diagnostics`.
/// @returns the segment on the reference's time stamps, or nothing when the
///   plan exceeds the constraint tolerance.
/// @throws every error of PlanTrajectoryQp.
std::optional<util::timing::JointTrajectory> SolveCommandSpaceCandidate(
    const CandidateContext& context, const util::timing::JointTrajectory& reference, const SwitchEnds& ends,
    ResidualSwitchCandidateDiagnostics& diagnostics, util::trajopt::TrajectoryQpWorkspace* workspace);

/// The modal-aware solve of a candidate starting at `switch_start_index`:
/// the explicit modal switch of `reference` with the raw command before it
/// as history (its first command held further back when it is shorter than
/// the segment, so that it reaches one coarse period before the switch) and
/// the weighted tail of the output after it, resampled to the native
/// period. Copies the solve's measures into `diagnostics` and
/// sets its rejection reason when the native checks fail.
/// @returns the native-period segment, rejected or not.
/// @throws every error of composing the output, building the request and
///   solving it (ModalCascadeStabilityError among them).
util::timing::JointTrajectory SolveModalAwareCandidate(const CandidateContext& context,
                                                       std::size_t switch_start_index,
                                                       const util::timing::JointTrajectory& reference,
                                                       ResidualSwitchCandidateDiagnostics& diagnostics,
                                                       ModalSwitchWorkspace* workspace);

/// Why a resampled modal switch fails its native checks, the first of: the
/// terminal residual bound exceeded (by more than 1e-7), the continuous jerk
/// margins (below −1e-7), anything else ("joint limits were exceeded on the
/// native reconstruction"); nullptr when the checks pass.
const char* NativeCheckRejection(const ResampledExplicitModalSwitchOptimizationResult& result);

}  // namespace vantrel::control::shaper::detail
