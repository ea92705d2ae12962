/*
 * Builds the help text that Python shows for the shaper core's window streams and task-space
 * calls. Macros hold the argument, error and note sections that several calls share; the constants
 * below paste them between raw string pieces, and the compiler joins the lot into one literal. A
 * macro name inside a raw string would stay plain text, so each raw piece is closed before a macro
 * and reopened after it. The fragment headers must come first, because their macros expand where
 * the constants are defined.
 */
#pragma once

// Docstrings of ShaperCore's window streams and task-space members.

#include "backend_doc_fragments.h"
#include "doc_fragments.h"

// Both task-space calls paste this block, so it stops where their signatures part: one goes on
// with finalize_tail, the other with window_s. It ends in a newline so that the next raw piece can
// start directly with a parameter name. Each line but the last needs its trailing backslash, and
// inner quotes are escaped. Times may repeat here, while the joint stream asks for strictly
// increasing ones. As an example of the margin, a braking onset at 2.0 s with a margin of 0.1 s
// starts the transition at 1.9 s.
#define VANTREL_DOC_TASK_SPACE_ARGUMENTS                                             \
  "command : array_like, shape (N, 3) or (N, 7)\n"                                   \
  "    TCP positions x, y, z, m, optionally followed by an orientation\n"           \
  "    quaternion qx, qy, qz, qw; world frame of the robot's root link.\n"          \
  "initial_joint_angles : array_like, shape (J,)\n"                                  \
  "    Joint seed of the inverse kinematics, rad.\n"                                 \
  "ik_solver : callable, optional\n"                                                 \
  "    ik_solver(target, seed) -> (J,) joint vector in rad, called with the\n"     \
  "    GIL held for every sample (target: new (3,) or (7,) array; seed: the\n"     \
  "    previous solution). It may call this session's feature\n"                   \
  "    pass-throughs. None: the built-in damped least-squares solver.\n"           \
  "time_vector : array_like, shape (N,), optional\n"                                 \
  "    Sample times, s, nondecreasing; None: k·sample_time_s.\n"                    \
  "vibration_shaping_weight : float, default 1.0\n"                                  \
  "    Weight of the shaped branch, in [0, 1].\n"                                    \
  "vibration_shaping_weight_profile : array_like, shape (N,), optional\n"           \
  "    One weight in [0, 1] per sample; replaces the single weight.\n"              \
  "residual_shaping_strategy : str or None, default \"aligned_tail\"\n"             \
  "    \"aligned_tail\" or None (plain blend).\n"                                    \
  "residual_transition_margin_s : float, default 0.0\n"                              \
  "    How far before the braking onset the transition starts, s; >= 0.\n"

// The error list is kept apart from its heading, which VANTREL_DOC_TASK_SPACE_END adds along with
// the GIL note. The three modal axes are needed because the translation uses one shaper each for
// x, y and z. The two inverse kinematics paths fail differently: a malformed answer from a
// caller's solver is a ValueError, an unsolved sample in the built-in solver is a RuntimeError,
// and an exception raised inside the caller's solver passes through with its own type. Quoted
// messages must follow the code that raises them.
#define VANTREL_DOC_TASK_SPACE_ERRORS                                                \
  "ValueError\n"                                                                     \
  "    The shapes (\"command must have shape (N, 3) or (N, 7) with N >= 1;\n"      \
  "    got <shape>\", \"initial_joint_angles must have shape (J,); got\n"          \
  "    <shape>\", ...), \"ik_solver must be callable or None\", the\n"             \
  "    command, seed, time, weight and profile checks, \"task-space\n"              \
  "    translation shaping requires at least 3 modal axes\", an ik_solver\n"       \
  "    answer that is not one-dimensional, of the wrong length or not\n"           \
  "    finite.\n"                                                                    \
  "RuntimeError\n"                                                                   \
  "    A sample the built-in inverse kinematics does not solve; \"shaper\n"        \
  "    core session is closed\"; \"shaper core session is busy\".\n"               \
  "Exception\n"                                                                      \
  "    Whatever ik_solver raises, unchanged.\n"

// The end of the task-space calls' docstrings: their errors and notes.
#define VANTREL_DOC_TASK_SPACE_END                                                  \
  "\nRaises\n------\n" VANTREL_DOC_TASK_SPACE_ERRORS                                \
  "\nNotes\n-----\n"                                                               \
  "Releases the GIL while the session works; an ik_solver takes it back for\n"    \
  "each call.\n"

// Ends at the single weight because qualify_windowed_buffer() takes no weight profile;
// create_windowed_buffer() adds the profile right after this block. Moving the profile in here
// would document an argument that qualification does not list. The nested macro is expanded where
// this one is used, so its header has to be included by then.
#define VANTREL_DOC_JOINT_WINDOW_ARGUMENTS                                            \
  VANTREL_DOC_JOINT_COMMAND_ARGUMENTS                                                 \
  "vibration_shaping_weight : float, default 1.0\n"                                  \
  "    Weight of the shaped branch, in [0, 1].\n"

namespace vantrel::bindings::docs {

namespace shaper_core_windows {

// The inverse kinematics runs twice, once on the command and once on the shaped path, so a slow
// ik_solver is paid for in both passes. A command of shape (N, 3) has no orientations to re-time.
// With reset_on_start false the call starts from the state left by earlier calls. With the default
// true it resets this session, which also closes the window streams that the session handed out,
// as the stream docstrings below say.
inline constexpr const char* kProcessTaskSpaceTrajectory = R"doc(Shape a task-space TCP path.

The path is solved to joints, its translation is shaped with three
shapers (the tail appended, the end optionally aligned), the orientations
are re-timed along the shaped path and the shaped path is solved to
joints again. With reset_on_start the session's shapers, inference,
weight, planner and windowed buffers are reset first.

Parameters
----------
)doc" VANTREL_DOC_TASK_SPACE_ARGUMENTS R"doc(finalize_tail : bool, default True
    Append the shapers' delay tail.
reset_on_start : bool, default True
    Reset the session before processing.
)doc" VANTREL_DOC_STRATEGY_ARGUMENT R"doc(
Returns
-------
TaskSpaceShapedTrajectory
    The shaped TCP path (m, optional quaternions) with its joint
    positions, velocities and accelerations (rad, rad/s, rad/s²).

)doc" VANTREL_DOC_TASK_SPACE_END;

// The cost falls on creation: solving and shaping are finished before the handle is returned, so a
// failing sample or an ik_solver exception surfaces here and not while windows are read. The joint
// stream below differs, since its handle shapes on demand. It also differs on window_s, where None
// or 0 is accepted here as one whole window but the joint stream demands a finite positive length.
// A path of 2 s with window_s 0.5 plays as four windows, plus whatever the tail adds.
inline constexpr const char* kCreateTaskSpaceWindowedBuffer = R"doc(A window stream of a task-space TCP path.

The whole path is solved and shaped during this call (as
process_task_space_trajectory() does) on a child session built from a
copy of this session's configuration, then handed out as windows.

Parameters
----------
)doc" VANTREL_DOC_TASK_SPACE_ARGUMENTS R"doc(window_s : float, optional
    Window length, s; None or 0: one window of the whole path.
prefill_windows : int, default 1
    Windows made ready at once.
finalize_tail : bool, default True
    Append the shapers' delay tail.
reset_on_start : bool, default True
    Reset the child session before processing.
)doc" VANTREL_DOC_STRATEGY_ARGUMENT R"doc(
Returns
-------
control.window.TaskSpaceWindowHandle
    The stream; it owns its child session. This session closes it on
    reset(), close(), a payload change or a call that resets it.

)doc" VANTREL_DOC_TASK_SPACE_END;

inline constexpr const char* kQualifyWindowedBuffer =
    R"doc(Qualify a joint window stream against a real-time compute budget.

The whole stream is produced on a temporary child session (reset first,
tail included; this session is not touched) and each window's compute
time is held against its playback duration, the first prefill_windows
windows (at least the first one) being ready before playback starts.

Parameters
----------
)doc" VANTREL_DOC_JOINT_WINDOW_ARGUMENTS R"doc(residual_shaping_strategy : str or None, default "aligned_tail"
    "aligned_tail" or None (plain blend).
residual_transition_margin_s : float, default 0.0
    How far before the braking onset the transition starts, s; >= 0.
residual_switch_limits : ResidualSwitchLimits, optional
    Limits of the residual switch segment; None: no segment.
window_s : float, optional
    Window length to qualify, s; None: try window_candidates_s.
prefill_windows : int, default 1
    Windows ready before playback starts.
window_compute_fraction_limit : float, default 0.5
    Largest accepted compute time as a fraction of a window's playback
    duration; > 0.
window_candidates_s : array_like, shape (K,), optional
    With window_s None: window lengths, s, tried in order; the first that
    passes is returned.
)doc" VANTREL_DOC_STRATEGY_ARGUMENT VANTREL_DOC_PLAN_SWITCH_ON_WORKER_ARGUMENT R"doc(
Returns
-------
control.window.ShaperWindowQualificationResult
    Its waited_for says whether producing the stream waited for a switch
    planned on a worker; with plan_switch_on_worker a switch planned after
    its deadline fails it.

Raises
------
ValueError
    The conversions of create_windowed_buffer(); "window_candidates_s must
    be provided when window_s is None", "window_candidates_s must have
    shape (n,); got <shape>", "compute_fraction_limit must be finite and
    positive.", "window_candidates_s must contain at least one value.",
    "window candidate durations must be finite and positive.", the
    request checks of create_windowed_buffer().
RuntimeError
    "No window candidate passed real-time qualification."; "shaper core
    session is closed"; "shaper core session is busy".

Notes
-----
Releases the GIL while the stream is produced; this session's turn is
held only while its configuration is copied.
)doc";

// Where the time is spent depends on the weight. An aligned tail needs the whole stream before its
// end can be fitted, so the first prefill carries the full shaping cost and later windows are only
// released; a window_s of 0.5 then gives windows of 0.45 s. A weight of 0, a weight profile or a
// missing braking target leaves the on-demand path, where each call shapes on the caller's thread.
// The handle owns its child session, which is why it outlives a deleted parent but not a closed
// one. The passthrough fragment lists when raw samples may appear.
inline constexpr const char* kCreateWindowedBuffer = R"doc(A joint-space stream of shaped windows on a child session.

The child session is built from a copy of this session's configuration
(current payload included). The command is cut into windows of window_s;
the handle shapes them on demand, on the thread that calls it. With the
aligned tail (a single weight above 0 and a braking target found) the
first prefill shapes every window, aligns the end as process_trajectory()
does and releases the result as windows of 90 % of window_s. The switch
is decided there, before any window is handed out (with
plan_switch_on_worker, meanwhile). The stream's residual
switch diagnostics become this session's last_residual_switch_diagnostics
when newer.

Unlike process_trajectory(), whose fallbacks give the plain blend, a
stream may hand out the raw command ("raw_passthrough"):
)doc" VANTREL_DOC_RAW_PASSTHROUGH_CASES R"doc(

Parameters
----------
)doc" VANTREL_DOC_JOINT_WINDOW_ARGUMENTS R"doc(vibration_shaping_weight_profile : array_like, shape (N,), optional
    One weight in [0, 1] per sample; replaces the single weight.
residual_shaping_strategy : str or None, default "aligned_tail"
    "aligned_tail" or None (plain blend).
residual_transition_margin_s : float, default 0.0
    How far before the braking onset the transition starts, s; >= 0.
residual_switch_limits : ResidualSwitchLimits, optional
    Limits of the residual switch segment; None: no segment.
window_s : float
    Window length, s; finite and > 0.
prefill_windows : int, default 1
    Windows that the handle's prefill() makes ready.
finalize_tail : bool, default True
    End the stream with the shapers' delay tail.
reset_on_start : bool, default True
    Reset the child session before the first window.
)doc" VANTREL_DOC_STRATEGY_ARGUMENT VANTREL_DOC_PLAN_SWITCH_ON_WORKER_ARGUMENT R"doc(
Returns
-------
control.window.TrajectoryWindowHandle
    The stream; it owns its child session and may be driven from any
    thread, one call at a time. This session closes it on reset(),
    close(), a payload change or a resetting request; deleting this
    session leaves it working.

Raises
------
ValueError
    Shapes, named as passed, with the shape expected and the one given
    ("command must have shape (N, J); got (J, N)", likewise command_dot,
    command_ddot (N, J), time_vector and vibration_shaping_weight_profile
    (N,)), "residual_shaping_strategy must be 'aligned_tail' or None",
    ...; then "window_s must be finite and positive.", the weight,
    "residual_transition_margin_s must be finite and nonnegative.", the
    limits' checks, and with reset_on_start the command checks ("command
    must be finite and shaped [N, num_joints]." for non-finite values,
    "time must be strictly increasing.", ...).
RuntimeError
    "shaper core session is closed"; "shaper core session is busy"; the
    child session's construction errors.

Notes
-----
Releases the GIL while the child session is built.
)doc";

}  // namespace shaper_core_windows

}  // namespace vantrel::bindings::docs
