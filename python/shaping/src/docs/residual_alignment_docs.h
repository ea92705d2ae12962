/*
 * Supplies the Python help text for lining up a shaped trajectory with the raw command at the end
 * of a move. The texts describe one path: the joint columns in scope give velocities and
 * accelerations, detection turns these into a target and a transition start, and planning combines
 * that target with the raw trajectory into per-sample weights. Detection may answer None, which
 * planning refuses with a TypeError, so the caller has to test in between. A separate function
 * finds the time advance. Nested namespaces keep repeated names such as kClass apart.
 */
#pragma once

// Docstrings of control.shaper's residual alignment: targets, plans, the
// alignment advance and the orchestrator. Every call there holds the GIL.

namespace vantrel::bindings::docs {

namespace alignment_target {

// The order of the two indexes matters later: the weight ramp runs from the transition start to
// the target, and a reversed pair is refused there as invalid indexes.
inline constexpr const char* kClass =
    R"doc(Where the raw command's final braking begins and from where the output
may leave the raw command (transition_start_index <= target_index). Made
by ResidualAlignmentOrchestrator.detect_target(); read-only.)doc";
inline constexpr const char* kTargetIndex =
    "Sample of the onset of the final braking, moved earlier by a window's target margin when one applies.";
inline constexpr const char* kTransitionStartIndex =
    "First sample at which the output may start to move towards the advanced shaped branch.";
// Zero needs no special handling by a reader, because no sample index lies below it and the bound
// then excludes nothing.
inline constexpr const char* kSwitchEarliestStartIndex = "Earliest start sample of a switch segment (0: unrestricted).";

}  // namespace alignment_target

namespace alignment_plan {

// Each array read allocates and copies, so code that loops over samples should read an array once
// and keep the result.
inline constexpr const char* kClass =
    R"doc(Everything one window needs for its residual step (rad, s; matrices
(N, num_joints)). Made by ResidualAlignmentOrchestrator.make_window_plan();
read-only: arrays are new copies except modal_params_by_axis.)doc";
inline constexpr const char* kRawPositionsRad = "Raw positions, rad, a new (N, J) float64 array.";
inline constexpr const char* kRawPathRad = "Path coordinate of the joints in scope, rad, a new (N,) array.";
inline constexpr const char* kRawVelocitiesRadS = "Raw velocities (given or derived), rad/s, a new (N, J) array.";
inline constexpr const char* kRawAccelerationsRadS2 =
    "Raw accelerations (given or derived), rad/s², a new (N, J) array.";
inline constexpr const char* kTimeS = "Sample times, s, a new (N,) array.";
// Smootherstep has zero first and second derivatives at both ends, so the ramp itself adds no jump
// in velocity or acceleration where it begins or where it meets the constant weight.
inline constexpr const char* kWeightProfile =
    "Weight of the shaped branch per sample, a new (N,) array: 0 before the transition start, a smootherstep "
    "ramp up to the target, the shaping weight from there.";
inline constexpr const char* kTargetIndex = "Sample of the alignment target.";
inline constexpr const char* kTransitionStartIndex = "Sample where the transition starts.";
inline constexpr const char* kShapingWeight = "Weight of the shaped branch after the target.";
// Because the returned object lives inside the plan, holding on to it keeps the whole plan in
// memory.
inline constexpr const char* kResidualSwitchLimits =
    "The plan's own ResidualSwitchLimits (a reference that keeps the plan alive), or None.";
inline constexpr const char* kSwitchEarliestStartIndex = "Earliest start sample of a switch segment.";
// These are views, not copies, so they are read-only: a write through one would change the plan
// itself. The outer list is new, and changing it leaves the plan alone.
inline constexpr const char* kModalParamsByAxis =
    "Per axis, the (modes, 2) rows of (ω rad/s, ζ): a new list of read-only views that keep the plan alive.";

}  // namespace alignment_plan

namespace alignment {

inline constexpr const char* kFindAlignmentAdvance =
    R"doc(How far the shaped branch must be advanced to lie on the raw path.

It is the shaped time at which the shaped path (from
transition_start_index on) reaches the raw path's value there,
interpolated linearly, minus the raw time there.

Parameters
----------
raw_path_rad : array_like, shape (N,)
    Raw path coordinate, rad (flattened).
shaped_path_rad : array_like, shape (M,)
    Shaped path coordinate, rad (flattened).
shaped_time_s : array_like, shape (M,)
    Shaped sample times, s (flattened).
raw_time_s : array_like, shape (N,)
    Raw sample times, s (flattened).
transition_start_index : int
    The raw sample to align at.

Returns
-------
float or None
    The advance, s; None when the shaped branch is shorter than the
    transition start, the raw value lies outside the shaped path's range,
    or the advance is not positive.

Raises
------
ValueError
    "paths and times must have matching one-dimensional lengths",
    "transition_start_index is outside the raw path".
)doc";

// Since no result is stored, the target has to be carried by the caller from detection to
// planning.
inline constexpr const char* kOrchestratorClass =
    R"doc(Aligns the shaped branch with the raw command at the end of a move:
finds where the raw command's final braking begins (the target), from
which sample the output may start moving towards the shaped branch, and
with what per-sample weight the advanced shaped branch is blended in.

Holds only fixed settings and keeps nothing between calls, so one
orchestrator may serve several threads; every call holds the GIL. An
absent target is an answer (None), not an error.)doc";

// With num_axes 3 and num_joints 6, the shaped-axes scope takes columns 0 to 2 and the all-joints
// scope columns 0 to 5. Equal counts are allowed and make both scopes select the same columns. The
// acceleration tolerance is absolute, so with the requirement on, a signal that never settles that
// low yields no target.
inline constexpr const char* kInit = R"doc(Make an orchestrator.

Parameters
----------
sample_time_s : float
    Native sample period, s; finite and > 0.
num_axes : int
    Shaped axes: the first num_axes joint columns.
num_joints : int
    Joint columns of every trajectory given to it.
residual_path_scope : ResidualPathScope
    Which columns make up the alignment path.
require_zero_acceleration_region : bool
    Move the transition start back to a sample where no joint accelerates
    (|a| <= 1e-6).

Raises
------
ValueError
    "residual_path_scope must be a ResidualPathScope" for a value that
    names no member, "sample_time_s must be finite and positive", "joint
    counts must satisfy 0 < num_axes <= num_joints".
)doc";

// Example: if the largest change of tangential acceleration is 2.0, the threshold is 0.1, and the
// target is the last sample before that peak whose change is below 0.1. With a 0.004 s period, a
// transition margin of 0.1 s then puts the start 25 samples earlier. The limits have no effect on
// the target unless apply_window_target_margin is set, even when they are passed.
inline constexpr const char* kDetectTarget = R"doc(Find the alignment target of a path's velocities and accelerations.

The target is the onset of the final braking: the last sample before the
largest change of the tangential acceleration on the way to the peak of
the final deceleration whose change is below 5 % of that largest change.
The transition start lies residual_transition_margin_s before it.

Parameters
----------
path_velocities_rad_s : array_like, shape (N, k) or (N,)
    Velocities of the columns in scope, rad/s.
path_accelerations_rad_s2 : array_like, shape (N, k) or (N,)
    Accelerations of the columns in scope, rad/s².
residual_transition_margin_s : float
    How far before the target the transition starts, s; >= 0.
residual_switch_limits : ResidualSwitchLimits, optional
    With apply_window_target_margin: window_target_margin_s moves the
    target earlier and max_search_s gives the earliest switch start.
apply_window_target_margin : bool, default False
    Apply the limits' window target margin.

Returns
-------
ResidualAlignmentTarget or None
    None when the path never moves or never brakes, when the moved target
    lies past the last sample, or when the zero-acceleration requirement
    cannot be met.

Raises
------
ValueError
    "<name> must be one-dimensional or two-dimensional, got <d>. Expected shape (n,) or (m, n); got <shape>."
    (accelerations converted first), "residual_transition_margin_s must be
    finite and nonnegative", "path velocities and accelerations must have
    matching shapes", "window_target_margin_s must be finite and
    nonnegative", "max_search_s must be finite and nonnegative".
)doc";

// The ω values must already be in rad/s, since a value in Hz is too small by a factor of 2π: a 5
// Hz mode is entered as about 31.4. The limits and modes are copied, so later changes to the
// caller's arrays do not reach the plan.
inline constexpr const char* kMakeWindowPlan = R"doc(Build the residual plan of one window.

Parameters
----------
raw_trajectory : JointTrajectory
    The window's raw command, (N, num_joints), rad; its velocities and
    accelerations are read (derived when it carries none).
target : ResidualAlignmentTarget
    The window's alignment target.
shaping_weight : float
    Weight of the shaped branch after the target, in [0, 1].
residual_switch_limits : ResidualSwitchLimits, optional
    Copied into the plan.
modal_params_by_axis : list of array_like, optional
    Per axis, (modes, 2) rows of (ω, ζ), ω in rad/s (not Hz); copied into
    the plan.

Returns
-------
ResidualAlignmentPlan

Raises
------
ValueError
    "vibration_shaping_weight must be in [0.0, 1.0]", "raw trajectory
    joint count does not match the orchestrator", "residual weight
    profile indexes are invalid".
TypeError
    None for the trajectory or the target, or arguments of other types.
)doc";

// The result has the column layout detect_target expects. Passing velocities and accelerations
// through the same orchestrator keeps their shapes matching, which detection requires.
inline constexpr const char* kPathValues = R"doc(The joint columns in the residual path scope.

Parameters
----------
arg0 : array_like, shape (N, num_joints)
    Any signal with one column per joint (positional only).

Returns
-------
numpy.ndarray
    float64, (N, k): all columns, or the first num_axes.

Raises
------
ValueError
    "values must be one-dimensional or two-dimensional, got <d>. Expected shape (n,) or (m, n); got <shape>.",
    "residual path values must be (N, num_joints)".
)doc";

// Example with 300 samples, start 100, target 200 and weight 0.8: sample 99 gets 0, sample 150 has
// progress 0.5, where smootherstep is also 0.5, and gets 0.4, and samples 200 to 299 get 0.8. When
// start and target are equal there is no ramp, and the weight steps straight from 0 to its full
// value at the target.
inline constexpr const char* kWeightProfile = R"doc(The per-sample weight of the shaped branch around a target.

Parameters (positional only)
----------------------------
arg0 : int
    Sample count N.
arg1 : int
    Target index, < N.
arg2 : int
    Transition start index, <= the target index.
arg3 : float
    Shaping weight, in [0, 1].

Returns
-------
numpy.ndarray
    float64, (N,): 0 before the transition start, weight times the
    smootherstep of the progress up to the target, the weight from the
    target on.

Raises
------
ValueError
    "<name> must be at most 9223372036854775807" for a count or index past
    the signed 64-bit range, "vibration_shaping_weight must be in [0.0,
    1.0]", "residual weight profile indexes are invalid".
)doc";

}  // namespace alignment

}  // namespace vantrel::bindings::docs
