/*
 * Holds the Python help text of a shaping session that joins model loading, modal inference,
 * shaping and tail alignment behind one object. Three local macros build the texts of
 * near-identical members; their arguments have to be string literals, because the pieces are
 * joined by adjacency at compile time. Shared paragraphs on commands, weights, errors and GIL use
 * come from the two included headers. The texts build on one another: shape_sample and
 * shape_trajectory are described through process_sample and process_trajectory, and the inference
 * members through compute_nn_inputs. A contract changed in one of those has to be checked against
 * the texts that refer to it.
 */
#pragma once

// Docstrings of ShaperCore's construction, properties, lifecycle, feature
// pass-throughs and whole-trajectory and single-sample members.

#include "backend_doc_fragments.h"
#include "doc_fragments.h"

// The two pass-throughs of one joint vector: their summary and result.
#define VANTREL_DOC_JOINT_QUERY(summary, result)                                        \
  summary "\n\nParameters\n----------\n"                                              \
  "joint_angles : array_like, shape (J,)\n    Joint positions, rad.\n\n"              \
  "Returns\n-------\nnumpy.ndarray\n    " result "\n\n"                              \
  "Raises\n------\n"                                                                  \
  "ValueError\n"                                                                       \
  "    \"joint_angles must have shape (J,); got <shape>\", \"joint_angles_rad\n"    \
  "    must contain only finite values\".\n"                                        \
  VANTREL_DOC_PASS_THROUGH_NOTES

// The command of one sample.
#define VANTREL_DOC_SAMPLE_ARGUMENTS                                   \
  "Parameters\n----------\n"                                          \
  "command : array_like, shape (J,)\n"                                 \
  "    Commanded positions, rad.\n"                                    \
  "command_dot : array_like, shape (J,), optional\n"                   \
  "    Commanded velocities, rad/s; estimated when None.\n"            \
  "command_ddot : array_like, shape (J,), optional\n"                  \
  "    Commanded accelerations, rad/s²; estimated when None.\n"

// The two finite-difference pass-throughs: their summary and argument.
#define VANTREL_DOC_DIFFERENCE(summary, name, description)                                \
  summary "\n\nParameters\n----------\n"                                                \
  name " : array_like, shape (N, C) or (N,)\n    " description "\n\n"                    \
  "Returns\n-------\nnumpy.ndarray\n    float64, (N, C): per s.\n\n"                    \
  "Raises\n------\n"                                                                    \
  "ValueError\n"                                                                         \
  "    \"" name " must be one-dimensional or two-dimensional, got <d>. Expected shape (n,) or (m, n); got <shape>.\",\n"                    \
  "    \"" name " must contain only finite values\".\n" VANTREL_DOC_PASS_THROUGH_NOTES

namespace vantrel::bindings::docs {

namespace shaper_core {

// Refusing a second call at once, instead of waiting, matters for the callback case: a call made
// from inside a running operation would otherwise wait for its own caller to finish. Since
// properties are refused too, a monitoring thread has to expect the busy error and try again.
// Arguments are converted before the GIL is released because reading Python objects requires it.
inline constexpr const char* kClass =
    R"doc(One configured shaping session: the model bundle, the robot model with
its TCP payload, modal inference, the vibration-shaping weight, the ZVD
shapers, the residual alignment and the residual switch planner, and what
the session remembers between calls. It shapes whole trajectories
(process_trajectory), single samples (process_sample), window streams
(create_windowed_buffer) and task-space paths.

Angles are rad (m for prismatic joints), times s; J is
configuration.num_joints. Modal parameters are (ω in rad/s, ζ) rows.

States: open after construction; after close() every shaping call raises
RuntimeError "shaper core session is closed" (the properties still
answer).

Threads and the GIL: arguments are converted with the GIL held, then the
GIL is released around the native call. The session runs one operation at
a time: a call while another runs (from another thread, or re-entered from
a Python inverse-kinematics callback) raises RuntimeError "shaper core
session is busy" at once, properties included; it never waits. Only
close() waits for a running operation, with the GIL released. Use one
session per thread, or serialise the calls.

Examples
--------
>>> core = ShaperCore(configuration)
>>> shaped = core.process_trajectory(command)  # command: (N, J) rad
>>> shaped.positions.shape[1] == configuration.num_joints
True)doc";

// The joint count to configure depends on the bundle: with 8 movable joints in the URDF and 2 of
// them held by the bundle, num_joints has to be 6. As the configuration is copied, later edits to
// the caller's object do not reach the session; the payload is changed through
// set_tcp_payload_mass_kg() or the process_trajectory() argument. A missing file and an invalid
// bundle raise different types, so callers can tell a bad path from bad content.
inline constexpr const char* kInit = R"doc(Build a session: load the bundle and the URDF, build the services.

Parameters
----------
configuration : BackendConfiguration
    Copied; the session keeps its own.

Raises
------
ValueError
    The configuration's checks; "tcp_payload_mass_kg <m> kg lies outside
    the payload range the bundle was calibrated for, [<lower>, <upper>]
    kg" when the bundle's domain bounds the payload (ModelBundle.domain);
    "num_joints does not match the URDF movable-joint count (<num_joints>
    against <count> in <urdf path>)" (for a bundle that holds some of the
    URDF's joints, the count of the others, with the held and the moving
    joints named after it), "num_axes does not match the
    native model bundle"; "urdf_filepath <urdf> does not fit the joints
    the bundle <folder> was calibrated on ..." for a URDF without a joint
    the bundle holds or its tool_frame, or one that moves other joints
    than the bundle's calibrated_with.joint_names; the feature schema's and
    services' refusals.
FileNotFoundError
    A bundle file or the URDF that does not exist.
RuntimeError
    A bundle that is not valid or not supported; an empty RuntimeError for
    None.

Notes
-----
Releases the GIL while loading.
)doc";

// These shorter texts are plain literals, so the space before a closing quote is what separates
// the words of adjoining pieces. Editing the returned copy changes nothing in the session.
inline constexpr const char* kConfiguration =
    "A copy of the session's BackendConfiguration, taken on the session's turn (busy while an operation runs); "
    "its tcp_payload_mass_kg is the current payload.";
inline constexpr const char* kCapabilities = "The session's BackendCapabilities (busy while an operation runs).";
// The value may lie between two targets when a sample stream stopped partway through a ramp. The
// next ramp starts from there.
inline constexpr const char* kCurrentVibrationShapingWeight =
    "The vibration-shaping weight as the last completed operation left it (1.0 for a new session); busy while "
    "an operation runs.";
// Two sources feed this value, so after mixing trajectory calls and window streams a caller cannot
// tell from the property alone which of them wrote it. The first literal ends in a space because
// the shared fragment continues the same paragraph.
inline constexpr const char* kLastResidualSwitchDiagnostics =
    R"doc(A copy of the diagnostics of the session's last residual switch, of its
own trajectory calls or of its joint window streams, whichever wrote last
(ResidualSwitchSearchDiagnostics); None when neither holds any.

A joint window stream's fallback_action "raw_passthrough" says that it
handed out the raw command. )doc" VANTREL_DOC_RAW_PASSTHROUGH_CASES;
// The largest delay is the exception to the summing: shapers with largest delays of 40 and 55
// samples give 55, not 95.
inline constexpr const char* kShapingDiagnostics =
    "The sum of the diagnostics of all the session's shapers (ImpulseShaperDiagnostics, a copy); "
    "largest_delay_samples is the largest of theirs.";
// These counts restart with the session's reset(), whereas those of a stand-alone ImpulseShaper
// outlive its reset_state(). Under a shared impulse policy the tuple is empty, so code that
// indexes it by axis has to check its length first.
inline constexpr const char* kTapScheduleDiagnostics =
    "Per axis shaper, what its tap-schedule smoothing did since the session was built or reset "
    "(control.runtime.TapScheduleDiagnostics, a tuple of copies; empty under a shared impulse policy, all zero "
    "without tap_schedule_smoothing): blended_samples, held_samples (fixed modes where the modes drifted faster "
    "than max_delay_rate) and largest_delay_rate.";
// The second number is part of the first: (200, 5) means that 195 of 200 inferred poses lay inside
// the box. A share therefore needs a guard for (0, 0), which a fresh session reports.
inline constexpr const char* kOutOfDomainPoses =
    "(inferred, outside): how many poses had their modes inferred since the session was built or reset, and how "
    "many of them lay outside the bundle's joint box (its manifest's domain), shaped as the configuration's "
    "out_of_domain_modes says.";
// Calls of process_sample() are not among the writers named here, so after a sample stream this
// may still describe an earlier trajectory.
inline constexpr const char* kLastEffectiveModalParamsByAxis =
    "The per-axis modes the last trajectory, window or task-space call ended with: a tuple of one (modes, 2) "
    "float64 array of (ω rad/s, ζ) per shaped axis; None after a reset.";
// Indexing goes by sample first and then by axis: entry [i][a] is the (modes, 2) matrix of axis a
// at sample i.
inline constexpr const char* kLastEffectiveModalParamsSequence =
    "The per-axis modes of every sample of the last trajectory, window or task-space call: a list of tuples "
    "as last_effective_modal_params_by_axis; None after a reset.";

// Buffers handed out before the reset are closed and have to be created again. A payload set since
// construction survives, so a reset does not bring back the original configuration. With the
// remembered samples gone, the next command starts a new stream.
inline constexpr const char* kReset = R"doc(Start the session afresh.

Closes the windowed buffers it handed out, then resets the shapers, modal
inference, the weight (1.0), the planner, the diagnostics and the
remembered samples. Configuration, payload, bundle and robot stay.

Raises
------
RuntimeError
    "shaper core session is closed", "shaper core session is busy".

Notes
-----
Releases the GIL.
)doc";

// The wait has to happen without the GIL: an operation on another thread may need it to run a
// Python callback or to return, and holding it here would block both threads. From inside such a
// callback waiting could not end at all, hence the busy error there.
inline constexpr const char* kClose = R"doc(Close the session for good.

Closes the windowed buffers it handed out and frees the shapers; waits
for an operation running on another thread. Does nothing on a closed
session.

Raises
------
RuntimeError
    "shaper core session is busy" when called from inside one of its own
    operations (an inverse-kinematics callback).

Notes
-----
Releases the GIL (also while it waits).
)doc";

// The modes depend on the payload, so modal inference starts over, while the shapers keep their
// history and the command stream is not cut. Window buffers do not survive the change and must be
// created again. A mass of 6 kg against a calibrated range of [0, 5] kg is refused with the old
// payload still in force.
inline constexpr const char* kSetTcpPayloadMassKg = R"doc(Change the TCP payload mass.

Reloads the URDF with the new payload (centre of mass at the TCP), closes
the windowed buffers handed out, records the mass in the configuration
and resets modal inference; shapers, weight and planner stay.

Parameters
----------
tcp_payload_mass_kg : float
    The payload mass, kg; finite and >= 0, and within the payload range
    the bundle was calibrated for when its domain states one.

Raises
------
ValueError
    "tcp_payload_mass_kg must be finite and nonnegative",
    "tcp_payload_mass_kg <m> kg lies outside the payload range the bundle
    was calibrated for, [<lower>, <upper>] kg", "num_joints does not match
    the URDF movable-joint count" (nothing changes then).
RuntimeError
    "shaper core session is closed", "shaper core session is busy".

Notes
-----
Releases the GIL.
)doc";

// The macro arguments are split at commas outside the quotes, so the commas within the two
// literals do no harm. The error text names joint_angles for a wrong shape but joint_angles_rad
// for a non-finite value; code that matches messages has to allow for both.
inline constexpr const char* kComputeForwardKinematics = VANTREL_DOC_JOINT_QUERY(
    "TCP position at a joint configuration.", "float64, shape (3,): TCP position, m, base frame.");

// On a robot with both joint types the vector mixes units, so its entries cannot be summed or
// compared without regard to the joint.
inline constexpr const char* kComputeInertia = VANTREL_DOC_JOINT_QUERY(
    "Diagonal of the joint-space mass matrix.", "float64, shape (J,): kg·m² for revolute, kg for prismatic joints.");

// For side_length_m = 0.5, base_height_m = 0.3 and the point (0.3, 0.1, 0.8), h is hypot(0.3, 0.4)
// = 0.5 and dz is 0.5, giving an elevation of pi/4 and a distance of about 0.707 m. Because h
// cannot be negative, the elevation stays within -pi/2 to pi/2 and is negative for points below
// the base height.
inline constexpr const char* kCartesianToPolar =
    R"doc(Elevation and distance of a point seen from the feature geometry point.

With h = hypot(x, side_length_m - y) and dz = z - base_height_m:
elevation atan2(dz, h), distance hypot(h, dz).

Parameters
----------
xyz : array_like, shape (3,)
    The point, m.

Returns
-------
tuple[float, float]
    (elevation in rad, distance in m).

Raises
------
ValueError
    "xyz must be one-dimensional. Expected shape (n,); got <shape>.",
    "xyz must have shape (3,). Expected shape (3,); got (<n>,).", "xyz
    must have shape (3,)" for non-finite values.
)doc" VANTREL_DOC_PASS_THROUGH_NOTES;

// At a period of 0.01 s the samples 0, 1, 4 give (1 - 0) / 0.01 = 100, (4 - 0) / 0.02 = 200 and (4
// - 1) / 0.01 = 300. The end rows use one-sided differences because they lack a neighbour, and a
// single row has no neighbour at all, hence the zeros.
inline constexpr const char* kFiniteDifferenceFirst = VANTREL_DOC_DIFFERENCE(
    "First derivative of sampled rows at the session's period.\n\n"
    "Forward difference at row 0, central differences inside, backward at the\n"
    "last row; zeros for at most one row.",
    "samples", "The samples, one row per sample.");

inline constexpr const char* kFiniteDifferenceSecond = VANTREL_DOC_DIFFERENCE(
    "Second derivative from a first derivative (the same rule again).", "first",
    "A first derivative, one row per sample.");

inline constexpr const char* kComputeNnInputs = R"doc(The pose inputs of the shaper network for one robot state.

The TCP (measured, else computed) is moved to where it would be with the
leading joints at the training base angles.

Parameters
----------
state : object
    Any object with `joint_angles` ((J,) rad) and `tcp_position` ((3,) m,
    or None to compute it).
train_base_angles_rad : array_like, shape (k,), optional
    Base angles to use instead of the configured ones, rad; k <= J.

Returns
-------
tuple[float, float, numpy.ndarray]
    (elevation in rad, distance in m, mass matrix diagonal (J,)).

Raises
------
ValueError
    "state.joint_angles must be one-dimensional. Expected shape (n,); got <shape>.",
    "state.tcp_position must be one-dimensional. Expected shape (n,); got <shape>." (an item of
    states is named "states[<i>]"), "train_base_angles_rad must have shape
    (n,); got <shape>",
    "train_base_angles_rad must be a finite joint prefix", lengths other
    than J or 3, non-finite values.
TypeError
    "state must be a robot state with the attribute '<name>'; got <type>"
    for a state without `joint_angles` or `tcp_position`.
)doc" VANTREL_DOC_PASS_THROUGH_NOTES;

// Ten states, six axes and five features give an array of shape (10, 6, 5). Features that belong
// to the pose, such as payload_kg, repeat along the axis dimension. The joint index k counts from
// zero: for J = 6, m5_kg_m2 is the last valid entry and m6_kg_m2 is refused. The result is
// float32, so it carries less precision than the float64 arrays of the other members.
inline constexpr const char* kBuildShaperFeatureTensor = R"doc(The network input tensor of a sequence of robot states.

Parameters
----------
states : sequence
    Objects with `joint_angles` ((J,) rad) and `tcp_position` ((3,) m or
    None).

Returns
-------
numpy.ndarray
    float32, (states, num_axes, input_features): row a for axis a, the
    bundle schema's features (e.g. v_deg in deg, r_mm in mm, inertia in
    kg·m², payload_kg the session's TCP payload mass in kg, m<k>_kg_m2
    diagonal entry k of the joint-space mass matrix in kg·m² and g<k>_n_m
    the force gravity exerts on joint k in N·m, with the session's
    payload, at the state's own joint angles and the same for every axis;
    g<k>_n_m as Dynamics.get_gravity_torque gives it under (0, 0, -9.81)
    m/s²).

Raises
------
ValueError
    The state errors of compute_nn_inputs(); "mass-matrix feature exceeds
    available joints. Expected a joint index below <J>; got <k>." and
    "gravity feature exceeds available joints. ..." for a m<k>_kg_m2 or
    g<k>_n_m feature of the bundle with k >= J (its field is the feature
    name).
TypeError
    An object without a length.
)doc" VANTREL_DOC_PASS_THROUGH_NOTES;

// The modes come as nested tuples paired with an axis index, not as arrays. To use them as
// fixed_modal_params_by_axis, drop the index and pass the mode rows in axis order.
inline constexpr const char* kInferFittedModes = R"doc(The modes the network infers at one robot state.

Parameters
----------
state : object
    Any object with `joint_angles` ((J,) rad) and `tcp_position` ((3,) m
    or None).

Returns
-------
tuple
    One (axis_index, ((ω, ζ), ...)) pair per axis, ω in rad/s.

Raises
------
ValueError
    The state errors of compute_nn_inputs().
)doc" VANTREL_DOC_PASS_THROUGH_NOTES;

// An empty sequence is refused here, so callers with possibly empty input have to check it first.
// Errors name the faulty item by its position, as states[3] for the fourth state.
inline constexpr const char* kInferFittedModeSequence = R"doc(The modes the network infers at every state of a sequence.

Parameters
----------
states : sequence
    Objects with `joint_angles` and `tcp_position`, as infer_fitted_modes()
    takes.

Returns
-------
tuple
    One result of infer_fitted_modes() per state: (axis_index, ((ω rad/s,
    ζ), ...)) pairs.

Raises
------
ValueError
    The state errors; "states must not be empty".
TypeError
    An object without a length.
)doc" VANTREL_DOC_PASS_THROUGH_NOTES;

// Samples have to arrive in order, as missing derivatives and the ramp build on the one before.
// Taking the rate as an average, 8.0 per s covers a full change of weight in 0.125 s; at 2.0 per s
// it would take 0.5 s, so the cap of 0.25 s holds. With accrued phase, ADAPTIVE uses the pose of
// the sample before because the current shaped pose depends on the very modes being looked up.
// FIXED ignores later poses until a reset.
inline constexpr const char* kProcessSample = R"doc(Shape one command sample.

Missing derivatives are estimated from the previous sample, the weight
ramp advances by one sample and one row is shaped; a FIXED stream keeps
the modes of its first sample until a reset.

)doc" VANTREL_DOC_SAMPLE_ARGUMENTS R"doc(vibration_shaping_weight : float, default 1.0
    Target weight of the shaped branch, in [0, 1], reached by a
    smootherstep ramp.
vibration_weight_transition_s : float, optional
    Duration of a new ramp, s, >= 0; None derives it from the rate.
vibration_weight_rate_per_s : float, default 8.0
    Weight change per second of a rate-derived ramp; > 0.
max_transition_s : float, default 0.25
    Longest rate-derived ramp, s; >= 0.
modal_inference_strategy : ModalInferenceStrategy, default FIXED
    FIXED: the modes of the stream's first sample; ADAPTIVE: inferred at
    every sample's pose: the command's, or under the "accrued_phase"
    impulse timing the pose the shaped branch reached on the sample
    before (the command's before any).

Returns
-------
tuple of numpy.ndarray
    (position, velocity, acceleration), each float64 (J,): rad, rad/s,
    rad/s².

Raises
------
ValueError
    "command must have shape (J,); got ..." (likewise command_dot,
    command_ddot), "modal_inference_strategy must be a
    ModalInferenceStrategy"; then "command_rad must contain only finite
    values" (likewise
    command_velocity_rad_s, command_acceleration_rad_s2), the weight,
    transition and rate checks, "max_transition_s must be finite and
    nonnegative". A later failure puts the weight back as it was.
)doc" VANTREL_DOC_SESSION_ERRORS VANTREL_DOC_SESSION_NOTES;

// The ramp duration is given outright, so the rate and the cap, which govern rate-derived ramps,
// do not shape it. A session already at weight 1.0 has nothing to ramp; one left at 0.3 by
// process_sample() climbs to 1.0 over 0.1 s.
inline constexpr const char* kShapeSample = R"doc(Shape one command sample at full weight.

process_sample() with weight 1.0, a 0.1 s ramp, rate 8.0 per s and at
most 0.25 s.

)doc" VANTREL_DOC_SAMPLE_ARGUMENTS R"doc(modal_inference_strategy : ModalInferenceStrategy, default FIXED
    FIXED or ADAPTIVE, as process_sample() takes it.

Returns
-------
tuple of numpy.ndarray
    (position, velocity, acceleration), each float64 (J,).

Raises
------
ValueError
    The argument errors of process_sample().
)doc" VANTREL_DOC_SESSION_ERRORS VANTREL_DOC_SESSION_NOTES;

// Callers must take the row count from the result: 1000 rows with a 40-sample tail give 1040 under
// the plain blend, and an aligned result ends earlier by its advance. Where weight is 0.25, shaped
// 1.0 and raw 2.0, the blend is 0.25 + 1.5 = 1.75. For the jump test, largest steps of 0.001 raw
// and 0.002 shaped allow a ramp step of up to 0.004. The payload is checked first but applied
// last, so that another refused argument cannot leave the session with a new mass.
inline constexpr const char* kProcessTrajectory = R"doc(Shape one commanded joint trajectory.

Samples are taken to lie sample_time_s apart (the shapers, derived
derivatives and the tail run at the session's period); given time stamps
are labels carried to the result. The session is reset first (closing
the windowed buffers it handed out) unless the command continues the
previous one. The modes of every sample are
resolved, the block is shaped, the delay tail is appended, and then:

- plain blend (residual_shaping_strategy None, or a weight profile): the
  output is weight·shaped + (1 - weight)·raw on every row;
- "aligned_tail": only the command's final stop is shaped. The output is
  the raw command until the transition start (before the onset of the
  final braking), then ramps onto the shaped branch advanced in time so
  that it meets the raw path, and ends earlier by that advance; a command
  of two moves passes its first move raw. With residual_switch_limits the
  ramp is replaced by a planned switch segment that keeps the limits: raw
  command, switch segment, advanced shaped branch. When no braking target
  is found or no segment can be planned, the plain blend is returned
  (with limits, last_residual_switch_diagnostics says why); when the
  shaped branch cannot be advanced, the ramp leads onto it unadvanced.
  A ramp (advanced or not) that would step a joint by more than twice
  the larger one-sample step of the raw command and of the shaped branch
  is never returned: the plain blend is, and
  last_residual_switch_diagnostics records "position_jump" at stage
  "alignment", with or without limits.

Parameters
----------
)doc" VANTREL_DOC_JOINT_COMMAND_ARGUMENTS VANTREL_DOC_WEIGHT_ARGUMENTS
    R"doc(residual_switch_limits : ResidualSwitchLimits, optional
    With "aligned_tail": plan a switch segment under these limits (checked
    against J); None: the aligned blend without a segment. The limits bound
    the planned segment only: a fallback (the plain blend, or the ramp onto
    an unadvanced branch) is returned as shaped, unchecked against them,
    and may exceed them; last_residual_switch_diagnostics names it.
residual_transition_margin_s : float, default 0.0
    How far before the braking onset the transition starts, s; >= 0.
finalize_tail : bool, default True
    Append the shapers' delay tail (when the final weight is above 0).
reset_on_discontinuity : bool, default True
    Reset the session unless this command continues the previous one (its
    first position, velocity and acceleration repeat the last ones seen).
fixed_modal_params_by_axis : sequence of array_like, optional
    FIXED only: one (modes, 2) array per modal axis.
)doc" VANTREL_DOC_MODE_ROWS VANTREL_DOC_STRATEGY_ARGUMENT R"doc(tcp_payload_mass_kg : float, optional
    New TCP payload mass, kg, checked first (as set_tcp_payload_mass_kg()
    checks it) and applied once every other argument has passed its
    checks, before the command is shaped; a mass that
    set_tcp_payload_mass_kg() refuses (outside the bundle's calibrated
    payload range included), or any other refused argument, ends the call
    before anything changes.

Returns
-------
ShapedTrajectory
    positions, velocities, accelerations (M, J) and time (M,): M = N, N
    plus the tail, or the aligned row count.

Raises
------
ValueError
    Shapes, named as passed, with the shape expected and the one given:
    "command must have shape (N, J); got (J, N)" (also for no rows, "(N,
    J) with N >= 1"), "command_dot must have shape (N, J); got ...",
    likewise command_ddot, "time_vector must have shape (N,); got ...",
    "vibration_shaping_weight_profile must have shape (N,); got ...";
    "residual_shaping_strategy must be 'aligned_tail' or None",
    "modal_inference_strategy must be a ModalInferenceStrategy". Then,
    before any shaper changes: non-finite values, "time_s must contain
    only finite values",
    "time_s must be strictly increasing", the
    weight, "residual_transition_margin_s must be finite and
    nonnegative", "fixed_modal_params_by_axis requires fixed modal
    inference", "... must have length <num_axes> (one matrix per axis);
    got <n>", "... must contain
    finite, physically valid [modes, 2] matrices", the weight profile and
    the limits' checks.
TypeError
    fixed_modal_params_by_axis that is not a sequence.
)doc" VANTREL_DOC_SESSION_ERRORS VANTREL_DOC_SESSION_NOTES;

// The fixed settings are restated here in words, so a change to what the wrapper passes has to be
// made in this text too. Since the weight and profile are not offered, a partial blend needs
// process_trajectory(). The default strategy leaves the command raw up to its final stop; pass
// None to have the whole path shaped.
inline constexpr const char* kShapeTrajectory = R"doc(Shape one commanded joint trajectory with the defaults.

process_trajectory() at weight 1.0 without profile, limits or fixed modes,
margin 0, with the tail and reset on discontinuity.

Parameters
----------
)doc" VANTREL_DOC_JOINT_COMMAND_ARGUMENTS R"doc(residual_shaping_strategy : str or None, default "aligned_tail"
    "aligned_tail" or None (plain blend).
)doc" VANTREL_DOC_STRATEGY_ARGUMENT R"doc(
Returns
-------
ShapedTrajectory
    As process_trajectory().

Raises
------
ValueError
    The argument errors of process_trajectory().
)doc" VANTREL_DOC_SESSION_ERRORS VANTREL_DOC_SESSION_NOTES;

}  // namespace shaper_core

}  // namespace vantrel::bindings::docs
