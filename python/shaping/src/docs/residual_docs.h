/*
 * Supplies the Python help text for searching a switch segment that carries the output from the
 * raw command onto the advanced shaped branch. The texts describe two levels: limits state
 * settings in seconds and fractions, while a request holds one search resolved to samples, which
 * the planner reads and answers with a segment and diagnostics. Limits check their scalars when
 * built, but a request leaves most checks to the planner, so a bad request shows up only when
 * planning starts. Two planner texts end in macros, which must expand to string literals to join
 * the text before them.
 */
#pragma once

// Docstrings of control.shaper's residual switch enumerations, limits,
// request and planner.

#include "doc_fragments.h"

namespace vantrel::bindings::docs {

namespace residual_enumerations {

// No parameter takes this value directly in the signatures documented here; the presence or
// absence of a modal configuration selects the programme.
inline constexpr const char* kCandidateSourceClass =
    "Which programme solves the candidates of a residual switch search.";
inline constexpr const char* kCommandSpace = "A command-space trajectory QP on the native grid.";
// The coarse grid gives the QP fewer unknowns than one at the native period, and the resampling is
// needed because the segment replaces raw samples one for one.
inline constexpr const char* kModalAware =
    "An explicit modal switch QP on a coarse grid, resampled to the native period.";

inline constexpr const char* kSearchPolicyClass = "Which switch duration a residual switch search settles on.";
inline constexpr const char* kFirstFeasible = "The first feasible duration the search meets.";
// Bisection halves the gap between an infeasible and a feasible duration, so a gap of 64 samples
// closes to one sample in six steps. Each step spends QP attempts from the search budget.
inline constexpr const char* kShortestFeasible = "The shortest feasible duration, found by bisection.";
// This is the policy under which the planner uses its worker threads, since the longer durations
// can be solved independently of each other.
inline constexpr const char* kResidualOptimal =
    "The feasible duration with the lowest terminal residual energy, longer durations scanned.";

// The scope affects alignment only through the columns it picks; the trajectories themselves keep
// every joint column.
inline constexpr const char* kPathScopeClass =
    "Which joint columns make up the path along which the shaped branch is aligned with the raw command.";
inline constexpr const char* kShapedAxes = "The first num_axes joint columns.";
inline constexpr const char* kAllJoints = "Every joint column.";

}  // namespace residual_enumerations

namespace residual_limits {

// The vectors cannot be checked at construction because the limits do not know the joint count. A
// vector of the wrong length is therefore accepted here and fails only at the first use that knows
// the robot.
inline constexpr const char* kClass =
    R"doc(Limits, weights and search settings of a residual switch, in seconds and
per-joint vectors (rad, rad/s, rad/s², rad/s³). The scalars are checked
when it is built; the vectors are taken as given and checked against the
robot's joint count where they are used (ShaperCore, the window streams).
Read-only; every array read is a new copy.)doc";

// Leaving out modal_config and passing None mean different things: the first builds a default
// configuration and gives modal-aware candidates, the second gives command-space ones. A
// max_qp_attempts of 0 gives a ValueError, while a negative one gives a TypeError. The ratio is
// checked only for being positive, not finite, because inf is the documented way to turn the
// residual test off.
inline constexpr const char* kInit = R"doc(Make residual switch limits.

Parameters
----------
max_velocity_rad_s : array_like, shape (J,), optional
    Velocity magnitude per joint, rad/s; the box is ±value.
max_acceleration_rad_s2 : array_like, shape (J,), optional
    Acceleration magnitude per joint, rad/s².
max_jerk_rad_s3 : array_like, shape (J,), optional
    Jerk magnitude per joint, rad/s³.
max_extra_duration_fraction : float, optional
    How much longer than the raw command the output may last, as a
    fraction of the raw command's duration; >= 0.
position_bounds_rad : tuple of two array_like, optional
    (lower, upper) position bound per joint, rad.
max_search_s : float, optional
    How far before the alignment target the switch may start, s; >= 0.
initial_duration_fraction : float, optional
    The seed switch duration as a fraction of the raw command's duration;
    > 0.
window_target_margin_s : float, default 0.0
    How far a window's alignment target is moved earlier, s; >= 0.
search_resolution_s : float, default 0.1
    Step of the duration search, s; > 0.
max_qp_attempts : int, default 10
    Budget of QP attempts per search; >= 1.
tracking_weight : float, default 1.0
    QP weight of the distance to the reference segment; >= 0.
acceleration_weight : float, default 1.0
    QP weight of the squared accelerations; >= 0.
jerk_weight : float, default 0.01
    QP weight of the squared jerks; >= 0.
modal_config : ResidualSwitchModalConfig or None, optional
    Omitted: a default ResidualSwitchModalConfig, which makes the
    candidates modal-aware (MODAL_AWARE); None: command-space candidates.
search_policy : ResidualSwitchSearchPolicy, default FIRST_FEASIBLE
    Which feasible duration the search settles on.
max_residual_ratio_to_plain_shaping : float, default 2.0
    A switch is accepted only when, on every modelled axis, the residual
    vibration the modal model predicts for its whole output (raw command,
    segment, shaped tail, hold; watched from where the output comes to
    rest, with the modes of the poses it passes) is at most this factor
    times what the same model predicts for plain shaping of the same
    command; residuals below 1e-6 rad count as 1e-6. Modal-aware segments
    are solved to leave at most 0.75 of it, and no more than plain
    shaping's own prediction. A declined switch gives what
    the call gives when no switch qualifies (plain shaping), and the
    diagnostics say why. float("inf") accepts every switch the limits
    accept; > 0.

Raises
------
ValueError
    "position_bounds_rad must contain lower and upper vectors"; "<name>
    must be finite and nonnegative" (window_target_margin_s, the three
    weights, max_extra_duration_fraction, max_search_s); "<name> must be
    finite and positive" (search_resolution_s,
    initial_duration_fraction); "max_qp_attempts must be positive";
    "search_policy must be a ResidualSwitchSearchPolicy" for a value that
    names no member; "max_residual_ratio_to_plain_shaping must be
    positive".
TypeError
    A negative max_qp_attempts, or arguments of other types.
)doc";

inline constexpr const char* kMaxVelocityRadS = "Velocity magnitude per joint, rad/s (a new array), or None.";
inline constexpr const char* kMaxAccelerationRadS2 = "Acceleration magnitude per joint, rad/s² (a new array), or None.";
inline constexpr const char* kMaxJerkRadS3 = "Jerk magnitude per joint, rad/s³ (a new array), or None.";
// Position is the one box with separate lower and upper vectors, since joint ranges need not be
// symmetric about zero; the other limits are magnitudes applied in both directions.
inline constexpr const char* kPositionBoundsRad =
    "(lower, upper) position bounds per joint, rad (new arrays), or None.";
// Example: with a raw duration of 2.0 s and a fraction of 0.15, the output may last at most 2.3 s.
// A fraction of 0 accepts no added time.
inline constexpr const char* kMaxExtraDurationFraction =
    "Largest accepted extra output duration as a fraction of the raw duration, or None.";
inline constexpr const char* kMaxSearchS = "How far before the alignment target the switch may start, s, or None.";
inline constexpr const char* kInitialDurationFraction =
    "Seed switch duration as a fraction of the raw command's duration, or None.";
inline constexpr const char* kWindowTargetMarginS = "How far a window's alignment target is moved earlier, s.";
// The request takes this step in whole samples, at least 1, so it has to be converted with the
// sample period: 0.1 s at 0.004 s per sample is 25 samples.
inline constexpr const char* kSearchResolutionS = "Step of the duration search, s.";
// The budget covers the whole search, not each duration. When it runs out with no qualifying
// candidate, planning fails with the spent budget as a possible last failure.
inline constexpr const char* kMaxQpAttempts = "Budget of QP attempts per search.";
inline constexpr const char* kSearchPolicy = "The ResidualSwitchSearchPolicy member.";
inline constexpr const char* kTrackingWeight = "QP weight of the distance to the reference segment.";
inline constexpr const char* kAccelerationWeight = "QP weight of the squared accelerations.";
inline constexpr const char* kJerkWeight = "QP weight of the squared jerks.";
inline constexpr const char* kModalConfig =
    "The modal switch configuration inside these limits (which it keeps alive), or None for command-space "
    "candidates.";
// Example with the default 2.0: if plain shaping is predicted to leave 1e-4 rad on an axis, a
// switch may leave 2e-4 rad there. If plain shaping leaves 1e-7 rad, it counts as 1e-6 and the
// bound is 2e-6 rad, which keeps a nearly still axis from refusing every switch. One axis over its
// bound is enough to decline the switch.
inline constexpr const char* kMaxResidualRatioToPlainShaping =
    "How much more residual vibration than plain shaping an accepted switch may leave, on every modelled axis "
    "(default 2.0; inf accepts every switch the limits accept).";

}  // namespace residual_limits

namespace residual_request {

// Example: with attach_index 500, a duration of 100 starts at sample 401 and covers 401 to 500,
// both included. The allowed start window thus bounds the duration: a latest start of 451 means at
// least 50 samples, and an earliest start of 301 means at most 200.
inline constexpr const char* kClass =
    R"doc(One residual switch search with every value resolved to samples: where
the switch segment must end (attach_index), the window of allowed start
samples, how far the shaped branch is advanced, the blend weight, the
limits and the search budget. A candidate of duration d starts at sample
attach_index + 1 - d. Holds deep copies of what it was given and never
changes, so planners on several threads may read one request at once.)doc";

// Here an omitted modal_config means command-space candidates, unlike in the limits, where
// omission builds a default. The schedules put all modes of an axis in one row: with two modes and
// 500 raw samples the raw schedule is (500, 4), each row ω, ζ, ω, ζ. The shaped schedule has its
// own row count, because the shaped branch runs on its own times. With output_stop_index left at
// None and attach_index 500, the output stops at 501, exclusive, so it ends with the segment's
// last sample.
inline constexpr const char* kInit = R"doc(Make a request (the trajectories are copied and their derivatives derived).

Parameters
----------
raw_trajectory : JointTrajectory
    The raw command, (N, J), rad.
shaped_trajectory : JointTrajectory
    The shaped branch, same joint count, on its own times.
attach_index : int
    Sample at which the segment ends and joins the aligned shaped branch.
latest_start_index : int
    Latest allowed start sample of the segment.
earliest_start_index : int
    Earliest allowed start sample of the segment.
advance_s : float
    Time advance of the shaped branch against the raw command, s; >= 0.
shaping_weight : float
    Weight of the shaped branch in the blend, in [0, 1].
state_limits : JointStateLimits
    Position, velocity, acceleration and jerk boxes (rad, rad/s, rad/s²,
    rad/s³), each optional.
search_resolution_samples : int
    Step of the duration search, samples; >= 1.
max_qp_attempts : int
    Budget of QP attempts; >= 1.
tracking_weight : float
    QP weight of the distance to the reference segment.
acceleration_weight : float
    QP weight of the squared accelerations.
jerk_weight : float
    QP weight of the squared jerks.
max_extra_duration_fraction : float, optional
    Largest accepted (output - raw duration) / raw duration.
raw_command_duration_s : float, optional
    Duration of the raw command, s; gives each candidate's extra
    duration fraction.
output_stop_index : int, optional
    End (exclusive) of the composed output; attach_index + 1 when None.
modal_params_by_axis : list of array_like, optional
    Per axis, (modes, 2) rows of (ω, ζ): ω in rad/s, not Hz.
modal_config : ResidualSwitchModalConfig, optional
    Present selects modal-aware candidates.
initial_duration_samples : int, optional
    The seed duration in samples.
search_policy : ResidualSwitchSearchPolicy, default FIRST_FEASIBLE
    Which feasible duration the search settles on.
raw_modes_schedule_by_axis : list of array_like, optional
    For modes that change with the pose: per axis of modal_params_by_axis,
    the modes at the pose of every raw sample, (N, 2 m) rows of (ω rad/s,
    ζ) pairs, m the axis's mode count. Given together with
    shaped_modes_schedule_by_axis, or neither (every sample then has
    modal_params_by_axis).
shaped_modes_schedule_by_axis : list of array_like, optional
    Likewise at the pose of every shaped sample.
max_residual_ratio_to_plain_shaping : float, default 2.0
    A candidate is accepted only when, on every modelled axis, the residual
    the modal model predicts for its whole output is at most this factor
    times what it predicts for plain shaping (the shaped branch blended by
    shaping_weight on every row); residuals below 1e-6 rad count as 1e-6.
    inf accepts every candidate the limits accept; > 0.

Raises
------
ValueError
    "search_policy must be a ResidualSwitchSearchPolicy" for a value that
    names no member. The rest is checked by ResidualSwitchPlanner.plan().
TypeError
    None for a trajectory or the limits, a negative index or count, or
    arguments of other types.
)doc";

}  // namespace residual_request

namespace residual_planner {

inline constexpr const char* kClass =
    R"doc(Plans the switch segment that leads the output from the raw command onto
the aligned, blended shaped branch under position, velocity,
acceleration and jerk limits.

A candidate is a duration d in samples, solved as one constrained QP
(command-space, or modal-aware when the request has a modal
configuration). The search seeds d from the limits, expands it until a
candidate is feasible, narrows it by bisection (not under
FIRST_FEASIBLE) and, under RESIDUAL_OPTIMAL, scans longer durations on up
to candidate_worker_count worker threads. The planner keeps its solver
caches and the diagnostics of its latest search.

With modal_params_by_axis, a candidate is feasible only when the residual
vibration the modal model predicts for its whole output is at most
max_residual_ratio_to_plain_shaping times what the model predicts for
plain shaping, on every modelled axis; a modal-aware candidate is solved
to leave at most 0.75 of that and no more than plain shaping's own
prediction, with the vibration predicted sample by
sample at the native period along the modes of the schedules.

plan() releases the GIL while it searches.

)doc" VANTREL_DOC_GUARDED_THREADS("ResidualSwitchPlanner");

// The sample period is fixed per planner, so requests sampled at another period need a planner of
// their own. The worker count matters only for the RESIDUAL_OPTIMAL scan.
inline constexpr const char* kInit = R"doc(Make a planner.

Parameters
----------
sample_time_s : float
    Native sample period of the requests, s; finite and > 0.
candidate_worker_count : int, default 4
    Worker threads of the residual-optimal scan, 1 to 4 (1: the scan runs
    on the calling thread).

Raises
------
ValueError
    "sample_time_s must be finite and positive", "candidate_worker_count
    must be in [1, 4]".
)doc";

// ValueError means the request is malformed. RuntimeError covers an empty range, a branch that was
// not ready, an exhausted search and a busy planner, so a caller that falls back to plain shaping
// has to tell them apart by the message. The request can be read in place without the GIL because
// it never changes after construction.
inline constexpr const char* kPlan = R"doc(Run one residual switch search.

Parameters
----------
request : ResidualSwitchRequest
    The search (not None); read in place, never changed.

Returns
-------
ResidualSwitchPlanResult
    The segment (on the raw time stamps of the samples it replaces,
    starting on the raw state and ending on the blended target at
    attach_index) and the search diagnostics.

Raises
------
ValueError
    Checked first: "raw and shaped trajectories must have the same joint
    count", "residual switch search indexes are invalid", "advance_s must
    be finite and nonnegative", "vibration_shaping_weight must be in
    [0.0, 1.0]", "search resolution and attempt budget must be positive",
    "state_limits must have one entry per joint", "<schedule> must hold
    one [samples, 2 modes] schedule per axis of modal_params_by_axis",
    "<schedule> must hold finite natural frequencies above zero and damping
    ratios between zero and one", "raw_modes_schedule_by_axis and
    shaped_modes_schedule_by_axis must be given together",
    "max_residual_ratio_to_plain_shaping must be positive".
RuntimeError
    "the constrained switch search range is empty", "the aligned shaped
    branch was not ready", or "planner_search_exhausted: <last failure>;
    attempts=<n>, seed_duration_samples=<S>" when no candidate qualifies
    (last_diagnostics then says why); the last failure is the last
    candidate's: a failed solve's status, "a solved candidate was rejected:
    " and the check that refused it, the spent attempt budget, a duration
    outside the bounds, or "no candidate switch was attempted";
    "ResidualSwitchPlanner is busy: ...".

Notes
-----
Releases the GIL during the search.
)doc";

// The macro supplies the only entry under Raises, so it must stay directly after the underline.
// Keeping the solvers lets a later search reuse them, while last_diagnostics reads None again.
inline constexpr const char* kReset = R"doc(Forget the latest diagnostics; the cached solvers stay.

Raises
------
)doc" VANTREL_DOC_BUSY("ResidualSwitchPlanner");

// A request refused by the checks ends in neither outcome, so what is read after such a failure
// still belongs to an earlier search. Calling reset() first makes a stale result recognisable as
// None. Since the read takes the guard, it can collide with a search running on another thread.
inline constexpr const char* kLastDiagnostics =
    "A copy of the diagnostics of the last search that ended in a selection or in exhaustion "
    "(ResidualSwitchSearchDiagnostics); None before the first and after reset(). Takes the planner's guard.";

}  // namespace residual_planner

}  // namespace vantrel::bindings::docs
