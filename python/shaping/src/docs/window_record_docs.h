/*
 * Holds the help text for the value records that pass through window streaming: plain slices,
 * queued payloads, raw and shaped joint windows, task-space windows and the verdict on real-time
 * production. Constructor texts are assembled at compile time by joining raw string literals with
 * shared macro fragments, which keeps argument and error wording the same across records. The
 * window records share one convention, a half-open global sample range whose length must equal the
 * row count, and the timing they carry is what the qualification record judges. Array properties
 * are described as fresh copies, so changing a result does not alter its record.
 */
#pragma once

// Docstrings of control.window's records: payload slices, qualification
// results and the windows a stream carries. Arrays are copied in once and
// copied out on every read.

#define VANTREL_DOC_SLICE_ARGUMENTS                                                 \
  "positions : array_like, shape (rows, J) or (rows,)\n"                            \
  "    Positions, rad (a 1-D array is one column); finite, >= 1 column.\n"         \
  "velocities : array_like, optional\n"                                             \
  "    Velocities, rad/s, the shape of positions.\n"                                \
  "accelerations : array_like, optional\n"                                          \
  "    Accelerations, rad/s², the shape of positions.\n"                            \
  "time : array_like, optional\n"                                                   \
  "    One time stamp per row, s (flattened).\n"                                    \
  "start_index : int\n"                                                             \
  "    Global index of the first row.\n"                                            \
  "stop_index : int\n"                                                              \
  "    Global index one past the last row: stop_index - start_index rows.\n"

// These fragments are macros because only adjacent string literals are joined by the compiler; a
// const char* constant could not be spliced into the middle of another text. The namespaces below
// do not confine them, hence the long prefix. Each fragment ends in a newline, so text that
// follows starts in column zero and has to bring its own indentation if it continues the same
// entry.
#define VANTREL_DOC_SLICE_ERRORS                                                       \
  "ValueError\n"                                                                       \
  "    \"metadata keys and values must be UTF-8 text\"; \"<name> must have\n"        \
  "    shape (n,) or (m, n); got <shape>\"; \"positions must have at\n"             \
  "    least one column.\", \"positions must be finite.\", \"stop_index must be\n"     \
  "    greater than or equal to start_index.\", \"The global half-open range\n"       \
  "    must match the position row count.\", \"velocities must match the\n"           \
  "    positions shape.\", \"velocities must be finite.\" (likewise\n"                 \
  "    accelerations), \"time_s must match the positions row count.\",\n"             \
  "    \"time_s must be finite.\".\n"

// The timing and range arguments of the windows a stream carries.
#define VANTREL_DOC_WINDOW_RANGE                                   \
  "time : array_like, shape (rows,)\n"                             \
  "    Time stamps, s (flattened).\n"                              \
  "start_index : int\n"                                            \
  "    Global index of the first row.\n"                           \
  "stop_index : int\n"                                             \
  "    Global index one past the last row.\n"

namespace vantrel::bindings::docs {

namespace window_slice {

// A slice with start_index 100 and stop_index 150 holds 50 rows, numbered 100 to 149, and the next
// one starts at 150 without overlap or gap. Equal indices describe an empty range and go with zero
// rows.
inline constexpr const char* kClass =
    R"doc(A window of samples without timing information, covering the global
half-open sample range [start_index, stop_index). Validated when built,
read-only afterwards.)doc";
// The space between a closing quote and a macro name is required: without it the name would be
// read as a literal suffix and not be expanded. The raw part before the macro ends in a newline,
// which puts the first argument on a line of its own. A 1-D input of 50 values is taken as 50 rows
// of one column, and optional arrays are checked against that shape.
inline constexpr const char* kInit = R"doc(Make a validated window slice.

Parameters
----------
)doc" VANTREL_DOC_SLICE_ARGUMENTS R"doc(metadata : dict[str, str], default {}
    Text annotations (str or UTF-8 bytes).

Raises
------
)doc" VANTREL_DOC_SLICE_ERRORS;
// Each access copies the whole array, so a loop that indexes the property copies it once per pass;
// read it into a local variable first.
inline constexpr const char* kPositions = "Positions, rad: a new (rows, J) float64 array.";
inline constexpr const char* kVelocities = "Velocities, rad/s: a new array, or None.";
inline constexpr const char* kAccelerations = "Accelerations, rad/s²: a new array, or None.";
inline constexpr const char* kTime = "Time stamps, s: a new (rows,) array, or None.";
inline constexpr const char* kStartIndex = "Global index of the first row.";
inline constexpr const char* kStopIndex = "Global index one past the last row.";
// Insertion order is not kept. Keys "b", "a" and "Z" come back as "Z", "a", "b", since upper-case
// ASCII letters have smaller byte values than lower-case ones.
inline constexpr const char* kMetadata = "Text annotations: a new dict in ascending byte order of its keys.";

}  // namespace window_slice

namespace window_payload {

inline constexpr const char* kClass =
    R"doc(One produced window: what an AsyncWindowBuffer queues and hands out.
The fields of WindowSlice plus the time its production took. Validated
when built, read-only afterwards.)doc";
// The duration matters because qualification divides compute time by it. A payload with neither
// usable time stamps nor the "sample_time_s" entry has an unknown duration and counts as breaking
// the budget. As metadata is text, that entry is given as a string such as "0.5". The error
// fragment ends its line, so the raw text after it opens with four spaces to stay inside the
// ValueError entry.
inline constexpr const char* kInit = R"doc(Make a validated window payload.

Parameters
----------
)doc" VANTREL_DOC_SLICE_ARGUMENTS R"doc(compute_time_s : float
    Wall time producing the window took, s; finite and >= 0.
metadata : dict[str, str], default {}
    Text annotations (str or UTF-8 bytes); "sample_time_s" gives a
    window without usable time stamps its duration in the buffer.

Raises
------
)doc" VANTREL_DOC_SLICE_ERRORS R"doc(    Also "compute_time_s must be finite and non-negative.".
)doc";
inline constexpr const char* kComputeTimeS = "Wall time producing the window took, s.";

}  // namespace window_payload

namespace window_qualification {

inline constexpr const char* kClass =
    R"doc(Whether window production keeps up with playback under a compute
budget: production runs back to back, playback starts once the prefill
windows are ready (never before the first window exists) and never waits. Made by AsyncWindowBuffer.qualify();
read-only.)doc";
inline constexpr const char* kShaperClass =
    R"doc(How a joint window stream of one window length fared against a
real-time compute budget: WindowQualificationResult with the window
length in front. Made by ShaperCore.qualify_windowed_buffer(); read-only.)doc";
inline constexpr const char* kWindowS = "The window length that was qualified, s.";
// The two conditions catch different things. A deep prefill can hide a slow window from the margin
// test, but the fraction test still sees it: 0.9 s of compute for 0.5 s of playback is 1.8 and
// fails a limit of 1 even without an underrun.
inline constexpr const char* kPassed = "True when no window broke the budget and none underran.";
// Only a fraction above L counts as a breach: with L = 0.5 and windows of 0.1 s, 0.05 s of compute
// still passes and 0.06 s does not.
inline constexpr const char* kComputeFractionLimit =
    "The limit L on compute time / playback duration the windows were held against.";
// A value of 0 gives the same start as 1, because playback cannot begin before the first window
// exists.
inline constexpr const char* kPrefillWindows = "Windows produced before playback starts.";
inline constexpr const char* kMaxWindowS = "Largest compute time of one window, s.";
// One slow window among a thousand sets the maximum but barely moves this value, so a wide gap
// between the two points to rare spikes rather than steady load.
inline constexpr const char* kP99WindowS = "99th percentile of the compute times, s.";
// This is below zero exactly when at least one underrun is counted; a margin of 0 means the window
// was ready just in time.
inline constexpr const char* kMinBufferMarginS =
    "Smallest playback margin over the windows, s: how long before its playback start a window was ready "
    "(negative: it was late).";
inline constexpr const char* kUnderruns = "Windows with a negative margin.";
inline constexpr const char* kMeasuredWindows = "Windows with a recorded compute time.";
// The two sources are not comparable. The sum leaves out time between windows, for example a
// worker waiting for queue room, while the wall time includes whatever ran around them.
inline constexpr const char* kQualificationElapsedS =
    "Sum of the compute times, s (for ShaperCore: the wall time of the whole qualification).";
inline constexpr const char* kWaitedFor =
    R"doc(What producing the stream waited for: "window_compute" (the windows'
own compute; a switch planned inline is part of the first window's), or
"switch_deadline" (a window waited for the switch planned on a worker, at
most until a real-time consumer would ask for it).)doc";
// None and 0 differ: None says that no switch was planned, 0 that planning ended right at the
// deadline. With worker planning this can fail a run in which every window met its own margin.
inline constexpr const char* kSwitchDeadlineMarginS =
    R"doc(How long before its deadline the stream's switch was planned, s
(negative: after it, and the stream handed out the raw command); None when
no switch was planned. With plan_switch_on_worker a negative margin fails
the qualification.)doc";

}  // namespace window_qualification

namespace trajectory_window {

inline constexpr const char* kClass =
    R"doc(One raw window of a joint command as shaping takes it, covering the
global half-open range [start_index, stop_index). Validated when built,
read-only afterwards.)doc";
// Unlike a plain slice, this record requires derivatives and time stamps. For a 50 × 7 command,
// both derivatives are 50 × 7, time holds 50 values, states are empty or have 50 rows, and a
// start_index of 200 calls for a stop_index of 250. The shared range fragment sits in the middle,
// so time and the indices come before the optional weight profile.
inline constexpr const char* kInit = R"doc(Make a validated raw window.

Parameters
----------
command : array_like, shape (rows, J)
    Raw joint command, rad; finite, >= 1 column.
states : array_like
    Per-sample runtime states: empty, or one row per command row.
command_velocity : array_like, shape (rows, J)
    rad/s.
command_acceleration : array_like, shape (rows, J)
    rad/s².
)doc" VANTREL_DOC_WINDOW_RANGE R"doc(vibration_shaping_weight_profile : array_like, shape (rows,), optional
    One weight in [0, 1] per row.
should_shape : bool, default True
    Whether the window is to be shaped.

Raises
------
ValueError
    "<name> must be one-dimensional or two-dimensional, got <d>. Expected shape (n,) or (m, n); got <shape>."; "command
    must be a finite sample-major matrix.", "The trajectory range must
    match the command row count.", "command_velocity must be finite and
    match the command shape." (likewise command_acceleration), "states must
    be empty or finite with one row per command.", "time_s must be finite
    with one value per command.", "vibration_shaping_weight_profile must
    contain one finite value in [0, 1] per command.".
)doc";
inline constexpr const char* kCommand = "Raw joint command, rad: a new (rows, J) array.";
inline constexpr const char* kStates = "Per-sample runtime states: a new array.";
inline constexpr const char* kCommandVelocity = "Command velocity, rad/s: a new (rows, J) array.";
inline constexpr const char* kCommandAcceleration = "Command acceleration, rad/s²: a new (rows, J) array.";
inline constexpr const char* kTime = "Time stamps, s: a new (rows,) array.";
inline constexpr const char* kStartIndex = "Global index of the first row.";
inline constexpr const char* kStopIndex = "Global index one past the last row.";
// None means that no profile was given, so callers have to test for it before indexing.
inline constexpr const char* kVibrationShapingWeightProfile = "Per-row weights: a new (rows,) array, or None.";
inline constexpr const char* kShouldShape = "Whether the window is to be shaped.";

}  // namespace trajectory_window

namespace shaped_window {

// The move concerns only the transfer from the stream to Python. Reading an array property
// afterwards still makes a new array each time.
inline constexpr const char* kClass =
    R"doc(One shaped joint-space window as a TrajectoryWindowHandle hands it out
(moved into Python without a copy), or one built and validated here.
Read-only.)doc";
inline constexpr const char* kInit = R"doc(Make a validated shaped window.

Parameters
----------
positions : array_like, shape (rows, J)
    Shaped positions, rad; finite, >= 1 column.
velocities : array_like, shape (rows, J)
    rad/s (None is refused).
accelerations : array_like, shape (rows, J)
    rad/s² (None is refused).
)doc" VANTREL_DOC_WINDOW_RANGE R"doc(is_tail : bool
    True for a window of the shaped tail after the last command sample.
compute_time_s : float
    Wall time producing the window took, s; finite and >= 0.

Raises
------
ValueError
    "<name> must be one-dimensional or two-dimensional, got <d>. Expected shape (n,) or (m, n); got <shape>.";
    "positions must be a finite sample-major matrix.", "velocities must be
    finite and match the positions shape." (likewise accelerations),
    "time_s must be finite with one value per position.", "The shaped
    range must match the position row count.", "compute_time_s must be
    finite and non-negative.".
)doc";
inline constexpr const char* kPositions = "Shaped positions, rad: a new (rows, J) array.";
inline constexpr const char* kVelocities = "Shaped velocities, rad/s: a new (rows, J) array.";
inline constexpr const char* kAccelerations = "Shaped accelerations, rad/s²: a new (rows, J) array.";
inline constexpr const char* kTime = "Time stamps, s: a new (rows,) array.";
inline constexpr const char* kStartIndex = "Global index of the first row.";
inline constexpr const char* kStopIndex = "Global index one past the last row.";
inline constexpr const char* kIsTail = "True for a window of the shaped tail after the last command sample.";
inline constexpr const char* kComputeTimeS = "Wall time producing the window took, s.";

}  // namespace shaped_window

namespace task_space_trajectory {

inline constexpr const char* kClass =
    R"doc(A task-space command turned into a shaped joint trajectory: N samples,
J joints, world frame. Validated when built, read-only afterwards.)doc";
// The scalar comes last, so no rotation is (0, 0, 0, 1). A scalar-first (1, 0, 0, 0) has a valid
// shape and finite values and is accepted, yet it means a half turn about x. Norms are not checked
// either, so code that converts these quaternions has to normalise them. Equal neighbouring times
// such as 0, 0.1, 0.1 pass, so a division by time differences must allow for zero.
inline constexpr const char* kInit = R"doc(Make a validated task-space shaped trajectory.

Parameters
----------
positions : array_like, shape (N, 3)
    TCP positions (x, y, z), m; N >= 1.
orientations : array_like, shape (N, 4), optional
    TCP quaternions (x, y, z, w), not required to be of unit norm.
velocities : array_like, shape (N, 3)
    TCP velocities, m/s.
accelerations : array_like, shape (N, 3)
    TCP accelerations, m/s².
joint_positions : array_like, shape (N, J)
    Joint solution, rad; J >= 1.
joint_velocities : array_like, shape (N, J)
    rad/s.
joint_accelerations : array_like, shape (N, J)
    rad/s².
time : array_like, shape (N,)
    Sample times, s, nondecreasing.

Raises
------
ValueError
    "<name> must be one-dimensional or two-dimensional, got <d>. Expected shape (n,) or (m, n); got <shape>.";
    "task-space positions must be finite and shaped [N, 3].", "task-space
    velocities has an invalid shape or value." (likewise accelerations,
    orientations, joint velocities and accelerations), "task-space joint
    positions must be finite and shaped [N, J].", "task-space time must be
    finite and aligned with positions.", "task-space time must be
    nondecreasing.".
)doc";
inline constexpr const char* kPositions = "TCP positions, m: a new (N, 3) array.";
// Orientations are the one optional array of this record, so a position-only trajectory reads as
// None here.
inline constexpr const char* kOrientations = "TCP quaternions (x, y, z, w): a new (N, 4) array, or None.";
inline constexpr const char* kVelocities = "TCP velocities, m/s: a new (N, 3) array.";
inline constexpr const char* kAccelerations = "TCP accelerations, m/s²: a new (N, 3) array.";
inline constexpr const char* kJointPositions = "Joint solution, rad: a new (N, J) array.";
inline constexpr const char* kJointVelocities = "Joint velocities, rad/s: a new (N, J) array.";
inline constexpr const char* kJointAccelerations = "Joint accelerations, rad/s²: a new (N, J) array.";
inline constexpr const char* kTime = "Sample times, s: a new (N,) array.";

}  // namespace task_space_trajectory

namespace task_space_window {

inline constexpr const char* kClass =
    R"doc(One window of a task-space shaped trajectory, covering the global
half-open range [start_index, stop_index). Validated when built,
read-only afterwards.)doc";
// The range is checked against the trajectory it wraps: 40 samples starting at index 80 need a
// stop_index of 120. Since the trajectory is copied in, the window does not depend on the lifetime
// of the object that was passed.
inline constexpr const char* kInit = R"doc(Make a validated task-space window.

Parameters
----------
trajectory : TaskSpaceShapedTrajectory
    The window's samples (copied in).
start_index : int
    Global index of the first sample.
stop_index : int
    Global index one past the last sample.
is_tail : bool
    True for a window of the shaped tail.
compute_time_s : float
    Wall time producing the window took, s; finite and >= 0.

Raises
------
ValueError
    The checks of TaskSpaceShapedTrajectory, "task-space window range must
    match its sample count.", "task-space compute_time_s must be finite and
    nonnegative.".
RuntimeError
    An empty RuntimeError for a trajectory of None.
)doc";
// This property returns the inner record rather than a copy, so holding on to it keeps the whole
// window in memory even after the window variable is gone. The arrays read from it are still
// copies.
inline constexpr const char* kTrajectory =
    "The window's TaskSpaceShapedTrajectory (the record inside the window, which it keeps alive).";
inline constexpr const char* kStartIndex = "Global index of the first sample.";
inline constexpr const char* kStopIndex = "Global index one past the last sample.";
inline constexpr const char* kIsTail = "True for a window of the shaped tail.";
inline constexpr const char* kComputeTimeS = "Wall time producing the window took, s.";

}  // namespace task_space_window

}  // namespace vantrel::bindings::docs
