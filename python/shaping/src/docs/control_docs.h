/*
 * Provides help text for the shaper submodule and one utility function, grouped in a namespace per
 * bound class or function family so that short names such as kClass and kInit can repeat. The
 * texts are constants with no behaviour, and they quote ranges, defaults and messages that other
 * code enforces, so both sides have to be edited together. The blending texts are linked by one
 * rule: the validators state the allowed weights, while the blend functions take a weight as it
 * comes.
 */
#pragma once

// Docstrings of what registration step 1 puts into control.shaper (the
// strategy, the modal switch configuration, shaped trajectories, blending),
// and of util.smootherstep.

namespace vantrel::bindings::docs {

namespace modal_inference_strategy {

// A Python caller can build a value that names no member, as with ModalInferenceStrategy(7), which
// is why the text promises a refusal for such values as well as for strings.
inline constexpr const char* kClass =
    R"doc(Where the modal parameters of a shaping request come from. `value` is
the strategy's text ("fixed", "adaptive"); str() gives
"ModalInferenceStrategy.FIXED". Every binding that takes a strategy
refuses strings and values that name no member (ModalInferenceStrategy(7)).)doc";
// Two adjacent literals form one sentence here; the space at the end of the first keeps "the" and
// "pose" apart. The text covers two cases because a sample stream cannot look ahead to its final
// braking and so takes the modes of its first sample.
inline constexpr const char* kFixed =
    "One set of modes for the whole request: for a trajectory the caller's fixed modes or those inferred at the "
    "pose where the final braking begins; for a sample stream those of its first sample.";
inline constexpr const char* kAdaptive = "Modes inferred by the shaper network at every sample's pose.";
// The empty case is the documented answer for a value outside the enumeration, so code that reads
// the text has to expect a third result besides the two names.
inline constexpr const char* kValue = R"doc(The strategy's text, "fixed" or "adaptive"; empty for no member.)doc";

// Strings are told apart first and get their own message, so passing "fixed" is answered with a
// hint to use the enumeration and passing 7 with the general one. The quoted messages are wrapped
// here, while the real ones hold no line break.
inline constexpr const char* kValidate = R"doc(Validate a native modal-inference strategy enum.

Parameters
----------
strategy : ModalInferenceStrategy
    The object to check.

Returns
-------
ModalInferenceStrategy
    `strategy` itself.

Raises
------
ValueError
    "modal_inference_strategy must use ModalInferenceStrategy, not a
    string" for any str; "modal_inference_strategy must be a
    ModalInferenceStrategy" for anything else that is not a member
    (ModalInferenceStrategy(7) included).
)doc";

}  // namespace modal_inference_strategy

namespace modal_config {

inline constexpr const char* kClass =
    R"doc(Settings of the modal-aware residual switch: how strongly the predicted
residual oscillation weighs in the switch objective, over which terminal
horizon it is predicted, at which rate the modal optimisation runs and,
optionally, a bound on the terminal residual. Validated when built,
read-only afterwards.)doc";

// Order matters when several arguments are bad: an empty max_terminal_residual_rad together with
// objective_weight=-1 is reported as the residual's error. Zero is allowed for the weight and the
// bound but not for the horizon or the rate. The 100 Hz used for None is the native default and
// differs from DEFAULT_MODAL_OPTIMIZATION_FREQUENCY_HZ, which the module sets to 250.
inline constexpr const char* kInit = R"doc(Make a validated modal switch configuration.

Parameters
----------
objective_weight : float, default 100000.0
    Weight of the predicted terminal residual energy; finite and >= 0.
terminal_horizon_s : float, default 0.5
    Horizon after the switch over which the residual is predicted, s;
    finite and > 0.
optimization_frequency_hz : float, optional
    Rate of the coarse modal optimisation grid, Hz (a sampling rate, not
    a mode); finite and > 0. None: 100 Hz, lowered to the command rate
    when that is slower (see resolve_optimization_frequency_hz()).
max_terminal_residual_rad : float or array_like, optional
    Bound on the predicted terminal residual, rad: one value for every
    axis, or a non-empty 1-D array with one per modelled axis; finite and
    >= 0. None: no bound.

Raises
------
ValueError
    Checked in the order max_terminal_residual_rad ("... must be a
    scalar or nonempty vector"), then the numbers' conversions ("<name>
    must be finite" when float() fails), then the values: "<name> must be
    finite and nonnegative" / "... finite and positive".
)doc";
inline constexpr const char* kObjectiveWeight = "Weight of the predicted terminal residual energy in the objective.";
inline constexpr const char* kTerminalHorizonS = "Horizon over which the terminal residual is predicted, s.";
// Reads back None when no rate was given, not the rate that will be used; that needs the sample
// period and comes from resolve_optimization_frequency_hz().
inline constexpr const char* kOptimizationFrequencyHz =
    "Rate of the coarse modal optimisation grid, Hz, or None for the default.";
// The type tells how the bound was given: 0.01 reads back as a float for every axis, and [0.01,
// 0.02] as a tuple of two. A tuple cannot be edited in place, which suits a read-only
// configuration.
inline constexpr const char* kMaxTerminalResidualRad =
    "Bound on the terminal residual, rad: a float for every axis, a tuple of floats per axis, or None.";
// With no rate set, a period of 0.002 s means 500 Hz commands and gives 100 Hz, while 0.02 s means
// 50 Hz commands and gives 50 Hz. A rate that was set is returned as it is, so 250 Hz stays 250 Hz
// even for the 50 Hz command.
inline constexpr const char* kResolveOptimizationFrequencyHz =
    R"doc(Return the explicit or qualified-default optimization frequency.

That is the rate of the coarse modal optimisation grid for a command
sampled every sample_time_s.

Parameters
----------
sample_time_s : float
    The command's sample period, s; finite and > 0.

Returns
-------
float
    optimization_frequency_hz when set, else 100 Hz lowered to the
    command rate 1 / sample_time_s when that is slower; in Hz, finite and
    positive.

Raises
------
ValueError
    "sample_time_s must be finite and positive".
)doc";

}  // namespace modal_config

namespace shaped_trajectory {

// Because reads are copies, a loop should fetch an array once and index that, instead of reading
// the property for every sample.
inline constexpr const char* kClass =
    R"doc(A shaped result: positions, velocities and accelerations, each
(N, J), and N sample times: the four parts describe the same samples.
Every read returns a new copy.)doc";
// A 1-D input of N values counts as N samples of one joint, not as one sample of N joints. Time is
// flattened before its length is compared, so a (2, 3) array of times fits six rows of positions.
// None is refused for time explicitly, since NumPy would otherwise turn it into NaN.
inline constexpr const char* kInit = R"doc(Make a shaped trajectory from arrays (copied in).

Parameters
----------
positions : array_like, shape (N, J) or (N,)
    Positions, rad (m for prismatic joints); 1-D is one joint.
velocities : array_like, shape (N, J) or (N,)
    Velocities, rad/s.
accelerations : array_like, shape (N, J) or (N,)
    Accelerations, rad/s².
time : array_like
    Sample times, s; flattened.

Raises
------
ValueError
    "<name> must be one-dimensional or two-dimensional, got <d>. Expected shape (n,) or (m, n); got <shape>." for a
    matrix of any other dimension; "time must not be None"; "velocities
    must have the shape of positions" (likewise accelerations); "time must
    have one entry per row of positions"; NumPy's error for what it cannot
    convert to float64.
)doc";
// Always two-dimensional, so a trajectory made from a 1-D array of N values reads back as (N, 1).
inline constexpr const char* kPositions = "Positions, rad, a new float64 array of shape (N, J).";
inline constexpr const char* kVelocities = "Velocities, rad/s, a new float64 array of shape (N, J).";
inline constexpr const char* kAccelerations = "Accelerations, rad/s², a new float64 array of shape (N, J).";
inline constexpr const char* kTime = "Sample times, s, a new float64 array of shape (N,).";

}  // namespace shaped_trajectory

namespace blending {

// The bool refusal needs stating because Python's bool is a kind of int, and True would otherwise
// pass as a weight of 1.0. Both ends of the range are valid, matching MIN_VIBRATION_SHAPING_WEIGHT
// 0.0 and MAX_VIBRATION_SHAPING_WEIGHT 1.0 in the same submodule.
inline constexpr const char* kValidateWeight = R"doc(Check a vibration-shaping weight (internal helper).

Parameters
----------
weight : float
    The weight; finite and in [0, 1]. A bool is refused.

Returns
-------
float
    `weight` unchanged.

Raises
------
ValueError
    "vibration_shaping_weight must be in [0.0, 1.0]"; float()'s error
    for what is not a number.
)doc";

// Zero is valid here and means an immediate jump, so code that divides by the duration has to
// handle it first. The one message also answers values that are not finite, although its wording
// speaks only of the sign.
inline constexpr const char* kValidateTransition = R"doc(Check a weight ramp duration (internal helper).

Parameters
----------
transition_s : float
    Ramp duration, s; finite and >= 0 (0 jumps at once).

Returns
-------
float
    `transition_s` unchanged.

Raises
------
ValueError
    "vibration_weight_transition_s must be non-negative"; float()'s error
    for what is not a number.
)doc";

// Zero is refused here, unlike for the duration: a ramp that changes by 0 per second would never
// reach its target.
inline constexpr const char* kValidateRate = R"doc(Check a weight ramp rate (internal helper).

Parameters
----------
rate_per_s : float
    Weight change per second; finite and > 0.

Returns
-------
float
    `rate_per_s` unchanged.

Raises
------
ValueError
    "vibration_weight_rate_per_s must be positive"; float()'s error for
    what is not a number.
)doc";

// With raw 2, shaped 6 and weight 0.25 an element becomes 0.25·6 + 0.75·2 = 3. As the range is not
// checked, a weight of 1.5 extrapolates past the shaped value, here to 1.5·6 - 0.5·2 = 8, so a
// caller wanting a true blend must validate the weight first. Per-sample weights apply along the
// first axis, one to a whole row.
inline constexpr const char* kBlendArrays = R"doc(Blend a shaped array into a raw one (internal helper).

Every element is w·shaped + (1 - w)·raw; weight 0 returns raw exactly and
1 shaped exactly. Weights are not range-checked.

Parameters
----------
raw : array_like
    The raw command, any shape with samples along the first axis.
shaped : array_like
    The shaped command, the same shape as raw.
shaping_weight : float or array_like
    One weight for every sample, or a 1-D array of one per sample
    (raw.shape[0] values).

Returns
-------
numpy.ndarray
    float64, the shape of raw.

Raises
------
ValueError
    "<name> must not be None" (NumPy would read None as NaN), "raw and
    shaped arrays must have the same shape", "per-sample shaping weights
    must match the sample count".
)doc";

// A command that stands still has zero velocity and acceleration, so those parts reduce to the
// weight times the tail. At weight 0.5, a raw position of 1.0 and a tail of 1.2 give 1.1, and a
// tail velocity of 0.4 gives 0.2. The single weight holds for the entire tail, so there is no ramp
// inside it.
inline constexpr const char* kBlendTail = R"doc(Blend a shaped tail against a raw command held still (internal helper).

Positions are blended against raw_position on every row, velocities and
accelerations against zero motion; times are copied from the tail.

Parameters
----------
raw_position : array_like, shape (J,)
    Where the raw command stands, rad.
shaped_tail : ShapedTrajectory
    The tail, (T, J) matrices and T times (not None).
shaping_weight : float
    Weight of the shaped tail.

Returns
-------
ShapedTrajectory
    The blended tail.

Raises
------
ValueError
    "raw_position must be one-dimensional. Expected shape (n,); got <shape>.", "raw_position length
    mismatch", "shaped_tail fields must have matching sample and joint
    shapes"; float()'s error for a weight that is not a number.
)doc";

// For the rows (0, 0), (3, 4), (3, 4), (6, 8) the result is 0, 5, 5, 10. The coordinate never
// decreases but repeats while the joints stand still, so it cannot be inverted to a unique sample
// there. It measures distance travelled, so a move out and back does not return to 0.
inline constexpr const char* kJointPathCoordinate = R"doc(Cumulative joint-space path length (internal helper).

Parameters
----------
positions : array_like, shape (N, J)
    Joint positions, rad.

Returns
-------
numpy.ndarray
    float64, shape (N,): 0 at the first row, then the running sum of the
    Euclidean distances between consecutive rows, rad.

Raises
------
ValueError
    "positions must be two-dimensional. Expected shape (m, n); got <shape>.".
)doc";

}  // namespace blending

namespace util {

// At t = 0.5 the terms are 0.1875 - 0.9375 + 1.25 = 0.5, the midpoint of a curve symmetric about
// it. Clamping applies to finite input only: 1.7 gives 1, whereas infinity and NaN are refused.
// The flat ends let a ramp join constant stretches without a step in velocity or acceleration.
inline constexpr const char* kSmootherstep = R"doc(Evaluate a clamped quintic transition.

The transition is 6t⁵ - 15t⁴ + 10t³ of t clamped to [0, 1].

Parameters
----------
unit_progress : float
    Progress t; clamped to [0, 1].

Returns
-------
float
    0 at t <= 0, 1 at t >= 1, with zero first and second derivatives at
    both ends.

Raises
------
ValueError
    "unit_progress must be finite"; float()'s error for what is not a
    number.
)doc";

}  // namespace util

}  // namespace vantrel::bindings::docs
