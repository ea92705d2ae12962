/*
 * Holds the Python help text for two services: one that ramps the blend weight between raw and
 * shaped commands, and one that turns network outputs or fitted modes into modal parameters per
 * axis. The weight service's state, with any running ramp inside it, can be saved and reinstated
 * through plain records. The inference service is also stateful, so its results depend on earlier
 * calls until it is reset. Two local macros build parameter and error sections that several
 * docstrings share; being macros, they ignore the namespaces and are visible to every includer.
 */
#pragma once

// Docstrings of control.runtime's vibration-shaping weight and modal
// inference.

#include "doc_fragments.h"

// The argument of the shared-mode calls.
#define VANTREL_DOC_AXIS_PARAMS                                  \
  "Parameters\n----------\n"                                   \
  "axis_params : sequence of array_like\n"                      \
  "    num_axes arrays of shape (modes, 2), one per axis.\n"    \
  VANTREL_DOC_MODE_ROWS

// reset() and set_immediate() differ only in the default of their weight.
#define VANTREL_DOC_WEIGHT_JUMP(weight_line)                                    \
  "Parameters\n----------\n" weight_line "\n"                                 \
  "    The new current and target weight, in [0, 1].\n\n"                     \
  "Raises\n------\n"                                                          \
  "ValueError\n"                                                               \
  "    \"vibration_shaping_weight must be in [0.0, 1.0]\".\n"                \
  VANTREL_DOC_BUSY("WeightingService")

namespace vantrel::bindings::docs {

namespace weight_transition {

// Because the record does not check itself, an impossible ramp can be built and is refused only
// when a state holding it is restored.
inline constexpr const char* kClass =
    R"doc(A vibration-shaping weight ramp in progress: sample elapsed_samples of
duration_samples from start_weight to target_weight.

Stored as given; WeightingService.restore() validates it.)doc";
// The ranges below are what restore() demands, not what this constructor enforces. A negative
// count is the exception, as it cannot be converted to an unsigned integer.
inline constexpr const char* kInit = R"doc(Make a ramp record.

Parameters
----------
start_weight : float
    Weight of the ramp's first sample, in [0, 1].
target_weight : float
    Weight of the ramp's last sample, in [0, 1].
duration_samples : int
    Ramp length in samples, >= 1.
elapsed_samples : int, default 0
    Samples already produced, <= duration_samples.

Raises
------
TypeError
    For a negative count (the counts are unsigned).
)doc";
inline constexpr const char* kStartWeight = "Weight of the ramp's first sample.";
inline constexpr const char* kTargetWeight = "Weight of the ramp's last sample.";
inline constexpr const char* kDurationSamples = "Ramp length in samples.";
// 30 elapsed of 100 leaves 70 samples to produce. Equal counts pass restore(); one more elapsed
// than the duration does not.
inline constexpr const char* kElapsedSamples = "Samples of the ramp already produced.";

}  // namespace weight_transition

namespace weight_state {

inline constexpr const char* kClass =
    R"doc(Everything a WeightingService carries between calls, for saving it
(snapshot()) and reinstating it (restore()). Stored as given.)doc";
// As the ramp is copied in, later edits to the object passed here do not reach the state.
inline constexpr const char* kInit = R"doc(Make a weight state.

Parameters
----------
current_weight : float
    The weight of the last sample produced, in [0, 1].
target_weight : float
    The weight being moved towards, in [0, 1].
transition : ShapingWeightTransition, optional
    The ramp in progress, copied in; None when no ramp runs.
)doc";
inline constexpr const char* kCurrentWeight = "The weight of the last sample produced.";
inline constexpr const char* kTargetWeight = "The weight being moved towards.";
// Unlike the constructor argument, this is not a copy: it refers to the ramp stored in the state.
inline constexpr const char* kTransition =
    "The ramp in progress (the record inside this state, which it keeps alive), or None.";

}  // namespace weight_state

namespace weighting_service {

// Smootherstep is 6t⁵ - 15t⁴ + 10t³, whose first and second derivatives vanish at both ends. A
// ramp from 0 to 1 has reached about 0.10 after a quarter of its length and 0.5 halfway.
inline constexpr const char* kClass =
    R"doc(The vibration-shaping weight of one shaping context: the factor in
[0, 1] by which the shaped command is blended with the raw one.

A new target weight is reached by a smootherstep ramp counted in samples,
so the blended command has no step in its first or second derivative; a
ramp longer than one block continues in the next profile() call. Every
call checks all its arguments before it changes anything.

)doc" VANTREL_DOC_GUARDED_THREADS("WeightingService");

// The order of checks is visible to callers: if both arguments are bad, the weight error is the
// one raised.
inline constexpr const char* kInit = R"doc(Make a service at a constant weight.

Parameters
----------
sample_time_s : float
    Period of the samples the weight is produced for, s; finite and > 0.
initial_weight : float, default 1.0
    Current and target weight, in [0, 1].

Raises
------
ValueError
    "vibration_shaping_weight must be in [0.0, 1.0]" (checked first), then
    "sample_time_s must be positive".
)doc";
inline constexpr const char* kSampleTimeS = "Period of the samples the weight is produced for, s.";
// Even this read can fail: profile() gives up the GIL while it computes, so another Python thread
// can get here while the guard is held.
inline constexpr const char* kCurrentWeight =
    "The weight of the last sample produced, or the weight set last. Takes the object's guard (may raise busy).";

// The macro argument must be a string literal, because it is joined to its neighbours at compile
// time. It carries the default, the one thing in which the two jump calls differ.
inline constexpr const char* kReset =
    "Jump to a weight at once; the same as set_immediate().\n\n" VANTREL_DOC_WEIGHT_JUMP("weight : float, default 1.0");

inline constexpr const char* kSetImmediate =
    "Jump to a weight at once, dropping any ramp.\n\n" VANTREL_DOC_WEIGHT_JUMP("weight : float");

// The literal stops right after the "Raises" rule, so the macro supplies that section's only
// entry; without it the heading would stand empty.
inline constexpr const char* kSnapshot = R"doc(Save the service's state.

Returns
-------
ShapingWeightState
    The current weight, the target weight and the running ramp, if any,
    as a new record.

Raises
------
)doc" VANTREL_DOC_BUSY("WeightingService");

// Installation is all or nothing. A ramp of 100 samples with 100 elapsed is accepted, while 101
// elapsed or a duration of 0 is refused and the old state stays.
inline constexpr const char* kRestore = R"doc(Install a saved state unchanged.

Parameters
----------
state : ShapingWeightState
    The state to install (not None).

Raises
------
ValueError
    "vibration_shaping_weight must be in [0.0, 1.0]" for any of its
    weights; "transition sample counts are invalid" for a ramp of zero
    samples or more elapsed than its duration. The service is then
    unchanged.
)doc" VANTREL_DOC_BUSY("WeightingService");

// From 0.2 to 0.8 at rate 2 takes 0.6 / 2 = 0.3 s, which is 75 samples at a 0.004 s period; blocks
// of 32 finish it in the third call. A change of 0.01 would take 0.005 s, is raised to 0.02 s and
// lasts 5 samples. Repeating the same target in each block continues the ramp, so a different
// transition_s passed meanwhile does not alter its length. A new target abandons the running ramp
// and starts from the weight reached so far.
inline constexpr const char* kProfile = R"doc(The weights of the next samples, moving towards a target.

A running ramp towards the same target (within 1e-12) continues. Any
other target starts a new ramp from the current weight, lasting
transition_s when given, else |target - current| / rate_per_s, at least
0.02 s and at most max_transition_s; a ramp of zero seconds jumps at once.
The ramp's length in samples is the nearest whole number of periods, at
least 1. The state advances by `samples` samples.

Parameters
----------
samples : int
    Number of weights to produce, >= 0.
target_weight : float
    Weight to move towards, in [0, 1].
transition_s : float or None
    Duration of a new ramp, s, >= 0; None derives it from the rate.
rate_per_s : float
    Weight change per second of a rate-derived ramp, > 0 (checked even
    when transition_s is given).
max_transition_s : float
    Longest rate-derived ramp, s; finite and >= 0.

Returns
-------
numpy.ndarray
    float64, shape (samples,): the weight of each sample.

Raises
------
ValueError
    Before any change: "vibration_shaping_weight must be in [0.0, 1.0]",
    "vibration_weight_rate_per_s must be positive", "max_transition_s
    must be non-negative", "samples is too large for one weight
    profile"; when a new ramp starts, "vibration_weight_transition_s must
    be non-negative" and "vibration weight ramp is too long for
    sample_time_s: ...".
)doc" VANTREL_DOC_BUSY("WeightingService") R"doc(
Notes
-----
Releases the GIL while the profile is computed.
)doc";

}  // namespace weighting_service

namespace shared_impulse_policy {

// The texts are the interface: the inference service takes the policy as a string, so a renamed
// value would no longer match what callers pass.
inline constexpr const char* kClass =
    R"doc(How one set of modes is chosen for all axes when they share a ZVD
impulse. `value` is the policy's text ("per_axis", "axis0",
"max_delay_axis", "combine_all_modes"), as ModalInferenceService and
BackendConfiguration take it.)doc";
// Under this policy the call that also returns sources raises ValueError, while the plain shared
// call returns a copy of its input.
inline constexpr const char* kPerAxis = "No sharing: each axis keeps its own modes.";
inline constexpr const char* kAxis0 = "The modes of axis 0.";
inline constexpr const char* kMaxDelayAxis = "The modes of the axis whose ZVD impulse is longest.";
inline constexpr const char* kCombineAllModes = "The operational modes of all axes together.";
inline constexpr const char* kValue = "The policy's text; empty for a value that names no member.";

}  // namespace shared_impulse_policy

namespace modal_inference {

// The order of proposals matters. If an axis first gets two modes, a later proposal of three loses
// its third, and a later proposal of one is completed with the held second mode. A new mode count
// therefore needs a reset() first.
inline constexpr const char* kClass =
    R"doc(Modes per axis from network outputs or fitted modes, and the shared
modes of axes that share one impulse.

It prefers stable parameters over fresh ones until reset(): an axis keeps
the mode count of its first proposal (a later proposal with more modes is
cut to it, one with fewer completed with the modes the axis holds); an
invalid proposal is
replaced by the axis's held, else last valid, else fallback parameters;
shared rows keep their source (axis, mode) and freeze once they leave the
operational band. Modes are (ω in rad/s, ζ) rows.

This binding has no network of its own: it turns outputs and fitted modes
into modes (ShaperCore infers them from robot states).

Threads: every call holds the GIL from start to end, so calls from
several threads take turns; it adds no lock of its own.)doc";

// "max_delay_axis" passes construction and fails only when shared modes are requested, so a
// successful constructor does not prove that the policy is usable here.
inline constexpr const char* kInit = R"doc(Make a service that has learnt nothing yet.

Parameters
----------
num_axes : int
    Number of modal axes, >= 1.
probability_threshold : float
    An axis's modes past its first are used when its order probability is
    strictly above it; finite.
shared_impulse_policy : str
    "per_axis", "axis0", "max_delay_axis" or "combine_all_modes"
    (SharedImpulsePolicy.value). "max_delay_axis" needs a delay
    evaluator, which this binding does not install: its shared calls fail.

Raises
------
ValueError
    "unsupported shared impulse policy" for any other text (checked
    first), "num_axes must be positive", "probability_threshold must be
    finite".
)doc";

// Call it before feeding data from an unrelated context; otherwise the old mode counts and frozen
// rows shape the new results.
inline constexpr const char* kReset =
    R"doc(Forget everything learnt between calls: mode counts, held and last
valid parameters, fallback latches and the shared rows. Threshold and
policy stay.)doc";

// The row (12, -2.3026, 30, -2.9957) decodes to (12, 0.1) and (30, 0.05), since exp(-2.3026) ≈
// 0.1. With a threshold of 0.5, a probability of 0.51 yields both modes and exactly 0.5 just the
// first. The result can still differ from the decoded row, because the held mode count and the
// validity fallback are applied afterwards.
inline constexpr const char* kAxisParamsFromModelOutputs = R"doc(The modes of every axis from one network evaluation.

Row a of mode_parameters, (ω1, ln ζ1, ω2, ln ζ2, ...) with ω in rad/s,
gives every axis m = columns / 2 modes: all of them when
order_probabilities[a] is strictly above the threshold (or NaN), else
(ω1, ζ1) alone; then the axis's mode count and validity rules apply.

Parameters
----------
order_probabilities : array_like, shape (num_axes,)
    Probability that each axis has the modes past its first.
mode_parameters : array_like, shape (num_axes, 4), (num_axes, 6) or (num_axes, 8)
    The network's mode head: ω1, ln ζ1, ω2, ln ζ2, ... per axis, ω in
    rad/s (not Hz); two, three or four modes per axis.

Returns
-------
tuple of numpy.ndarray
    One float64 (modes, 2) array of (ω rad/s, ζ) rows per axis.

Raises
------
ValueError
    "mode_parameters must be two-dimensional. Expected shape (m, n); got <shape>." (checked first),
    "order_probabilities must be one-dimensional. Expected shape (n,); got <shape>.", "model
    outputs must
    have shapes [axes] and [axes, 4]". Nothing changes unless the call
    completes.
)doc";

// Being static, it neither reads nor changes what a service has learnt. Entries must come in axis
// order without gaps: indices 0, 1, 2 pass, while 0, 2 is refused. As values go through unchecked,
// callers can test each matrix with the validity check further down.
inline constexpr const char* kAxisParamsFromFittedModes = R"doc(Modes per axis from fitted modes (static).

Parameters
----------
fitted_modes : sequence
    Entry i is any object with `axis_index` (== i) and `modes`, a
    sequence of objects with `natural_frequency_rad_s` (rad/s, not Hz) and
    `damping_ratio`. Values are not validated.

Returns
-------
tuple of numpy.ndarray
    One float64 (modes, 2) array of (ω rad/s, ζ) rows per entry.

Raises
------
ValueError
    "fitted modes must use consecutive axes and nonempty modes".
TypeError
    "fitted_modes[i] must be fitted axis modes with the attribute
    '<name>'; got <type>" (likewise "fitted_modes[i].modes[j] must be a
    fitted mode ...") for an entry without those attributes; `modes` that
    is no sequence.
RuntimeError
    A value of another type (the binding layer's cast error).
)doc";

// Under a sharing policy with three axes, the result is three arrays with equal contents. That
// path goes through the latched rows, so the call can also fix or freeze them.
inline constexpr const char* kSharedParamsForAxes = R"doc(The modes each axis is shaped with under the policy.

)doc" VANTREL_DOC_AXIS_PARAMS R"doc(
Returns
-------
tuple of numpy.ndarray
    Under "per_axis" a copy of axis_params; otherwise the shared modes of
    shared_params_with_sources_for_axes(), once per axis.

Raises
------
ValueError
    "axis_params must be two-dimensional. Expected shape (m, n); got <shape>." for an item,
    "axis_params must have length <num_axes> (one matrix per axis); got
    <n>", and the errors of
    shared_params_with_sources_for_axes().
)doc";

// The frequency floor 4π rad/s is 2 Hz. Under combine_all_modes, let axis 0 hold (10, 0.1) and
// axis 1 hold (20, 0.05) and (40, 0.4). Axis 0 has no operational mode and gives its first; axis 1
// gives only its first, as 0.4 exceeds 0.3. The sources are (0, 0) and (1, 0). If the second row
// later drops to 11 rad/s, it is clamped to about 12.57 and stays there until reset(). Sources
// arrive as floats, so convert them before indexing.
inline constexpr const char* kSharedParamsWithSourcesForAxes =
    R"doc(The shared modes of all axes and where each row comes from.

axis0 takes axis 0's modes, combine_all_modes the operational modes of
all axes (ω >= 4π rad/s, ζ <= 0.3; an axis without one contributes its
first mode). The first call after reset() fixes the rows and their
sources; later calls update each row from the same source, and a row
whose source disappears or whose values leave the operational band is
clamped into it and frozen until reset().

)doc" VANTREL_DOC_AXIS_PARAMS R"doc(
Returns
-------
tuple[numpy.ndarray, numpy.ndarray]
    The shared modes, float64 (rows, 2) of (ω rad/s, ζ), and their
    sources, float64 (rows, 2) of (axis, mode row).

Raises
------
ValueError
    "axis_params must be two-dimensional. Expected shape (m, n); got <shape>." for an item,
    "axis_params must have length <num_axes> (one matrix per axis); got
    <n>", "axis modal parameters must be nonempty
    [modes, 2]", "shared provenance is unavailable for per_axis policy",
    "max_delay_axis requires a delay evaluator".
RuntimeError
    "shared modal latch state is incomplete". A failing call changes
    nothing.
)doc";

// A failed shared call leaves the earlier value in place, so this may be older than the latest
// attempt.
inline constexpr const char* kLastValidSharedParams =
    "The shared modes of the last successful shared call, a new (rows, 2) float64 array of (ω rad/s, ζ); "
    "None after construction and reset() until then.";

// Validity is wider than the operational band: (5, 0.5) passes here although it lies outside that
// band. Both damping bounds are exclusive, so ζ = 0 and ζ = 1 give False. A matrix with the wrong
// number of columns also gives False, whereas an input that is not two-dimensional raises.
inline constexpr const char* kModalParamsAreValid =
    R"doc(Whether a modal parameter matrix is usable for shaping (static).

True for at least one row, exactly two columns, finite entries,
frequencies > 0 and damping ratios strictly between 0 and 1.

Parameters
----------
parameters : array_like, shape (m, 2)
)doc" VANTREL_DOC_MODE_ROWS R"doc(
Returns
-------
bool

Raises
------
ValueError
    "parameters must be two-dimensional. Expected shape (m, n); got <shape>.".
)doc";

}  // namespace modal_inference

}  // namespace vantrel::bindings::docs
