#pragma once

#include "candidate_reference.h"

namespace vantrel::control::shaper::detail {

// A solver meets a segment's boundary rows and its integration rows only
// within its tolerance. At the native rate a position error of a few
// nanoradians is a third difference of several rad/s³, so a segment spliced
// as solved can jerk across both splices far beyond the limits it kept on
// its own. The two ways below lay a solved segment onto the states it must
// join (the raw command's at its first sample, the aligned branch's at the
// attach sample) so that its first and last rows are those states exactly:
// substituted, not merely constrained. Both keep the segment's time stamps;
// a one-sample segment becomes the end state.

/// The solved segment with its two end offsets eased out of its positions:
/// every row moved by the start offset blended into the end offset along
/// the smootherstep, which leaves slope and curvature at both ends as
/// solved. Velocities, accelerations and jerks stay the solved ones (the
/// easing moves them by far less than the solve's own tolerance) but for
/// the substituted end rows. The right splice whenever the solve is
/// consistent at its ends: its positions stay as solved but for
/// nanoradians.
/// @throws native::InvalidArgumentError "segment ends must have the
///   segment's joint count" when an end state has another length.
util::timing::JointTrajectory EaseSegmentOntoEnds(const util::timing::JointTrajectory& solved,
                                                  const SwitchEnds& ends);

/// The solved segment rebuilt from what the limits bound, its
/// accelerations: integrated by the trapezoidal rule (the trajectory QP's
/// own) from the exact start state, then bent onto the exact end state by
/// the quintic that starts with zero position, velocity and acceleration and
/// ends with what remains (its jerk is that remainder over the cube of the
/// duration); its jerks are the solved ones plus the quintic's. The right
/// splice when the solve's positions drift from its own velocities, which
/// leaves a kink at both splices that no easing of offsets removes.
/// @throws as `EaseSegmentOntoEnds`.
util::timing::JointTrajectory RebuildSegmentOntoEnds(const util::timing::JointTrajectory& solved,
                                                     const SwitchEnds& ends);

}  // namespace vantrel::control::shaper::detail
