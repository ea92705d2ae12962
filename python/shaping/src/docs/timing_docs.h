/*
 * Supplies the Python help text for joint limits, sampled trajectories and the functions that
 * resample them. The text sits in plain constants, and one namespace per Python type or function
 * group lets names such as kClass, kInit and kQ repeat without clashing. The documented values
 * build on each other: boxes are grouped into a limit set, while a trajectory is both the input
 * and the result of sampling and resampling. Symbols such as ² and · are stored in the literals,
 * so the source must stay in UTF-8, which Python expects of docstrings.
 */
#pragma once

// Docstrings of util.timing: joint-state boxes and limits, joint
// trajectories, sampling and resampling. Everything there runs with the GIL
// held.

namespace vantrel::bindings::docs {

namespace joint_state_box {

// Leaving a box out frees the quantity for the whole robot, not for one joint: within a box every
// joint needs finite bounds. Equal bounds such as 0.5 and 0.5 are valid and hold that joint at
// 0.5.
inline constexpr const char* kClass =
    R"doc(Per-joint lower and upper bounds of one quantity (position, velocity,
acceleration or jerk), in that quantity's unit (rad, rad/s, rad/s²,
rad/s³). Both bounds have the same length, are finite and lower <= upper
(equal bounds pin the joint); an unbounded quantity is a box left out of
JointStateLimits, never infinite bounds. Read-only.)doc";
// Upper is converted first, so when both arrays have a bad shape the message names upper. Finite
// values need their own check because a comparison such as lower > upper is false for NaN and
// would let it through.
inline constexpr const char* kInit = R"doc(Make a validated box.

Parameters
----------
lower : array_like, shape (J,)
    Lower bound per joint.
upper : array_like, shape (J,)
    Upper bound per joint.

Raises
------
ValueError
    "Joint-state limits must be one-dimensional. Expected shape (n,) for
    upper; got <shape>." (likewise lower; upper converted first), with no
    field, "Lower and upper limits must have matching shapes.",
    "Joint-state limits must contain only finite values.", "Lower limits
    cannot exceed upper limits.".
)doc";
inline constexpr const char* kLower = "Lower bounds, a new read-only float64 array of shape (J,).";
inline constexpr const char* kUpper = "Upper bounds, a new read-only float64 array of shape (J,).";

}  // namespace joint_state_box

namespace joint_state_limits {

// Having no box at all is valid too; the set then fixes no joint count, and code using it must
// take the count from elsewhere.
inline constexpr const char* kClass =
    R"doc(The optional limit boxes a planner honours: position q (rad), velocity
qd (rad/s), acceleration qdd (rad/s²) and jerk qddd (rad/s³). Any subset
may be present; present boxes have the same joint count. Boxes are copied
in and read out as copies.)doc";
// Only boxes that are present are compared. A q box for 7 joints with a qd box for 6 is refused,
// while the q box alone is accepted.
inline constexpr const char* kInit = R"doc(Make a set of limit boxes.

Parameters
----------
q : JointStateBox, optional
    Position limits, rad.
qd : JointStateBox, optional
    Velocity limits, rad/s.
qdd : JointStateBox, optional
    Acceleration limits, rad/s².
qddd : JointStateBox, optional
    Jerk limits, rad/s³.

Raises
------
ValueError
    "Position, velocity, acceleration, and jerk limits must have matching
    shapes." when two present boxes differ in joint count.
)doc";
// None stands for an unbounded quantity here and in the three properties below, so callers test
// for it before reading lower or upper.
inline constexpr const char* kQ = "Position limits (rad), a copy, or None.";
inline constexpr const char* kQd = "Velocity limits (rad/s), a copy, or None.";
inline constexpr const char* kQdd = "Acceleration limits (rad/s²), a copy, or None.";
inline constexpr const char* kQddd = "Jerk limits (rad/s³), a copy, or None.";

}  // namespace joint_state_limits

namespace joint_trajectory {

// Exact for quadratics means that positions 0, 1, 4 at times 0, 1, 2 give velocities 0, 2, 4, the
// end rows using one-sided three-point formulas. Deriving on first read changes the object's inner
// cache although it looks read-only from Python; the GIL keeps two threads from doing so at once.
inline constexpr const char* kClass =
    R"doc(A sampled joint-space motion: positions per sample and joint, strictly
increasing times, and velocities, accelerations and jerks that are given
or derived from the positions on first read (second-order three-point
differences on the sample times, exact for quadratics).

Validated when built; read-only afterwards. Every array read is a new
copy. q, qd, qdd, qddd and t are other names of positions, velocities,
accelerations, jerks and time.)doc";
// Checks run in a fixed order, so an input with several faults reports the first one listed. A 1-D
// array of 5 values becomes shape (5, 1), five samples of one joint. With dt 0.01 the third sample
// lies at 0.02 s.
inline constexpr const char* kInit = R"doc(Make a validated trajectory (arrays are copied in).

Parameters
----------
positions : array_like, shape (N, J) or (N,)
    Joint positions, rad (m for prismatic joints); N >= 1, finite. 1-D is
    one joint.
velocities : array_like, shape (N, J), optional
    Given velocities, rad/s; derived when None.
accelerations : array_like, shape (N, J), optional
    Given accelerations, rad/s²; derived when None.
time : array_like, shape (N,), optional
    Sample times, s; finite and strictly increasing. When given, dt is
    ignored.
dt : float, optional
    Sample period, s, finite and > 0, used only without time: the times
    become i·dt.
jerks : array_like, shape (N, J), optional
    Given jerks, rad/s³; derived when None.

Raises
------
ValueError
    "JointTrajectory.<name> must be one-dimensional or two-dimensional,
    got <d>. Expected shape (n,) or (m, n); got <shape>."; then, first failure in this order: no sample, a
    non-finite position, a time of the wrong length, non-finite or not
    strictly increasing, "Either `time` or `dt` must be provided.", a dt
    that is not finite and positive, a given derivative of the wrong
    shape or with non-finite values. float()'s error for a dt that is not
    a number.
)doc";
// Since each read copies, edits to the returned array do not reach the trajectory, and a loop does
// better to read it once.
inline constexpr const char* kPositions = "Joint positions, rad, a new float64 array (N, J).";
inline constexpr const char* kTime = "Sample times, s, a new float64 array (N,).";
// The first read of an underived quantity costs a pass over the samples, later reads only the
// copy. What has been derived by then is also what copy() carries over.
inline constexpr const char* kVelocities =
    "Velocities, rad/s, a new float64 array (N, J): the given ones, else derived (and kept) on first read.";
inline constexpr const char* kAccelerations =
    "Accelerations, rad/s², a new float64 array (N, J): the given ones, else derived (and kept) on first read.";
inline constexpr const char* kJerks =
    "Jerks, rad/s³, a new float64 array (N, J): the given ones, else derived (and kept) on first read.";
inline constexpr const char* kN = "Number of samples N.";
inline constexpr const char* kDof = "Number of joints J.";
// A derivative not yet derived stays so in the copy and is worked out there on its own first read.
// After reading only velocities, for instance, the copy holds velocities but no derived
// accelerations.
inline constexpr const char* kCopy = R"doc(A deep copy.

Returns
-------
JointTrajectory
    A new trajectory with the positions, times and every derivative
    given or already derived, so the copy never derives them again.
)doc";
// The short names repeat units and shapes in strings of their own, so a change to the long names'
// text must be made here as well.
inline constexpr const char* kQ = "Another name of positions: rad, a new float64 array (N, J).";
inline constexpr const char* kQd = "Another name of velocities: rad/s, a new float64 array (N, J).";
inline constexpr const char* kQdd = "Another name of accelerations: rad/s², a new float64 array (N, J).";
inline constexpr const char* kQddd = "Another name of jerks: rad/s³, a new float64 array (N, J).";
inline constexpr const char* kT = "Another name of time: s, a new float64 array (N,).";

}  // namespace joint_trajectory

namespace timing_functions {

// Values 0, 1, 4 with step 1 give 1, 3, 3, where the trajectory's three-point rule gives 0, 2, 4:
// a forward difference describes the interval after its sample, so the two are not
// interchangeable. With an array of times each interval is divided by its own length.
inline constexpr const char* kSampleAlignedFirstDifference = R"doc(Forward differences that keep the signal's shape.

Row i is (signal[i+1] - signal[i]) / step i; the last row repeats the
row before it, so each difference sits at the sample it starts from. A
one-row signal gives a zero row.

Parameters
----------
signal_values : array_like
    The signal, at least one dimension, samples along the first axis.
sample_spacing : float or array_like
    A scalar is the step between samples (finite and > 0); an array holds
    one time per sample (strictly increasing), in the same unit as the
    step.

Returns
-------
numpy.ndarray
    float64, the shape of signal_values, in the signal's unit per unit of
    the spacing.

Raises
------
ValueError
    "signal_values must have at least one dimension", "sample_spacing
    must be finite and positive.", "sample_spacing length must match
    signal samples.", "sample_spacing times must be strictly increasing.".
)doc";

// Halfway rules are plain proportions: between 0 at 0 s and 10 at 1 s, a query at 0.25 s gives
// 2.5. Without carried derivatives, the result derives them from its own interpolated positions,
// which may differ from the source's. An empty query returns the source because a trajectory needs
// at least one sample, and this happens before the type is checked.
inline constexpr const char* kSampleTrajectoryAtTimes =
    R"doc(Sample a trajectory at given times by linear interpolation.

Parameters
----------
trajectory : JointTrajectory
    The source.
query_time_s : array_like, shape (Q,)
    Times, s, strictly increasing and inside the trajectory's time span.
include_derivatives : bool, default True
    Also interpolate the source's velocities and accelerations (deriving
    them in the source if needed) and carry them; jerks never are.

Returns
-------
JointTrajectory
    A new trajectory of Q samples; for an empty query, `trajectory`
    itself (whatever object it is).

Raises
------
ValueError
    "query_time_s must be one-dimensional. Expected shape (n,); got <shape>.", "query_time_s must lie
    inside trajectory.time."; repeated, decreasing or NaN queries fail the
    result's validation.
RuntimeError
    When trajectory is not a JointTrajectory (and the query is not
    empty).
)doc";

// For a span of 0 to 1 s and a period of 0.3, appending gives 0, 0.3, 0.6, 0.9, 1.0 with a shorter
// last step; trimming ends at 0.9; adjusting uses three steps of about 0.333; extending ends at
// 1.2 with the state of 1.0 held. The fallback is reported by printed text and not by an
// exception, so code that depends on cubic derivatives passes strict.
inline constexpr const char* kResampleTrajectory = R"doc(Put a trajectory on a regular time grid.

"linear" interpolates positions (derivatives are derived on demand);
"cubic" fits a not-a-knot cubic spline and carries its velocities and
accelerations. When the cubic fit fails and strict is False, a yellow
warning ("Warning: cubic resampling failed; falling back to linear. ...")
is printed to standard output and the linear result is returned.

Parameters
----------
trajectory : JointTrajectory
    The source.
sample_time_s : float
    Grid period, s; finite and > 0.
method : str, default "cubic"
    "linear" or "cubic".
time_grid_mode : str, default "exact_dt_append_endpoint"
    "exact_dt_append_endpoint" (steps of sample_time_s, the end time
    appended or replacing a last point that lies very close to it),
    "exact_dt_trim" (stop at the last point not after the end),
    "exact_duration_adjust_dt" (the duration in equal steps nearest to
    sample_time_s) or "exact_dt_extend_endpoint" (until the end is reached
    or passed; points after it hold the end state).
strict : bool, default False
    Let a cubic failure propagate instead of falling back to linear.

Returns
-------
JointTrajectory
    The resampled trajectory, starting at the source's first time.

Raises
------
ValueError
    "Unsupported resampling method: '<text>'.", "Unsupported resampling
    time-grid mode: '<text>'.", "sample_time_s must be positive.",
    "sample_time_s is too small for the trajectory duration: ...",
    "sample_time_s is too large for the trajectory times: ..."; with
    strict, the cubic fit's errors. float()'s error for a period that is
    not a number.
)doc";

}  // namespace timing_functions

}  // namespace vantrel::bindings::docs
