/*
 * Holds the Python help text of the two native shapers, their counters and their smoothing
 * settings as compile-time string constants. Raw literals are joined with macros from
 * doc_fragments.h by adjacent-literal concatenation, so a fragment has to expand to a string
 * literal and bring the line breaks its surroundings rely on. One namespace per documented class
 * lets names such as kClass and kFinalize recur. The shared-axis texts refer back to the
 * single-axis ones for timing and mode errors, so a rule changed there must stay true for both.
 * The life they describe is build, shape, flush the tail, then reset or go on shaping.
 */
#pragma once

// Docstrings of control.runtime's two shapers and their diagnostics.

#include "doc_fragments.h"

namespace vantrel::bindings::docs {

namespace impulse_shaper {

// The zero derivatives of the first sample follow from the seeding: with a history filled with one
// value and taps that sum to 1, the shaped position is that value and both differences vanish. At
// Ts = 0.001 s, shaped positions 0, 0, 0.001 give a velocity of 1.0 per s and an acceleration of
// 0.001 / 1e-6 = 1000 per s². Both differences look backwards, so no future sample is needed.
inline constexpr const char* kClass =
    R"doc(ZVD input shaper of one signal, fed sample by sample or a trajectory at
a time.

Each input is convolved with the zero-vibration-derivative impulse of
the modes that hold for its sample; the shaped velocity is the backward
difference and the acceleration the second difference
(p0 - 2 p1 + p2) / Ts² of the last three shaped positions. The first
sample after construction or a reset seeds the shaper: the input is
taken to have rested at that value forever, and that sample reports
zero derivatives. The impulse of the last modes built is kept, so a
run of samples with equal modes builds it once.

)doc" VANTREL_DOC_IMPULSE_TIMING R"doc(
Calls that shape release the GIL while the native shaper runs.

)doc" VANTREL_DOC_GUARDED_THREADS("ImpulseShaper");

// An impulse with a delay of M samples has M + 1 taps, so max_delay_samples = 100 admits up to 101
// taps. The capacity meets a real delay when a sample is shaped, because the modes arrive with the
// samples; construction can refuse just a negative or oversized capacity.
inline constexpr const char* kInit =
    R"doc(Make a shaper in its reset state.

Parameters
----------
Ts : float
    Sample period of the signal, s; finite and > 0.
max_delay_samples : int, optional
    Fixed capacity of the input history: the longest impulse delay, in
    samples, the shaper accepts; its history then never reallocates.
    None lets the history follow the delay in use.
impulse_timing : str, default "instantaneous"
    "instantaneous" or "accrued_phase": where each mode's impulses sit
    (see the class).
tap_schedule_smoothing : TapScheduleSmoothing, optional
    Opt-in: each sample is convolved with a blend that follows the
    impulse of its modes at fixed delays, so that modes changing along a
    move (a mode entering or leaving, a crossing, a fast drift) never make
    the command rougher than TapScheduleSmoothing states. None (the
    default) shapes exactly as before.

Raises
------
ValueError
    "Sampling time must be positive" unless Ts is finite and > 0;
    "max_delay_samples must be non-negative"; "max_delay_samples is
    too large to hold its history"; "impulse_timing must be
    'instantaneous' or 'accrued_phase'".
)doc";
// Being a copy, the returned object can be changed without effect on the shaper; other settings
// need a new shaper.
inline constexpr const char* kTapScheduleSmoothing =
    "The smoothing settings (TapScheduleSmoothing, a copy), or None.";
// Because a reset does not clear the counts, the work of one run is the difference between a read
// before it and a read after it.
inline constexpr const char* kTapScheduleDiagnostics =
    R"doc(What the smoothing did (TapScheduleDiagnostics, a copy); all zero
without smoothing. The counts only grow, reset_state() included.)doc";

inline constexpr const char* kTs = "Sample period, s.";
inline constexpr const char* kImpulseTiming = R"doc(The impulse timing as text ("instantaneous", "accrued_phase").)doc";
inline constexpr const char* kMaxDelaySamples =
    "Fixed history capacity in samples (the longest accepted delay), or None.";
// The 0 after a reset agrees with the one-tap impulse [1.0] that kImpulse describes, and it is why
// a flush without a count yields nothing while M is 0.
inline constexpr const char* kM = "Delay in samples of the impulse in use (its tap count - 1); 0 after a reset.";
// Tap 0 weights the newest input. With taps [0.25, 0.5, 0.25], M is 2, and inputs 0, 0, 4 (newest
// last) shape to 0.25 * 4 = 1.
inline constexpr const char* kImpulse =
    R"doc(Taps of the impulse in use, a new 1-D float64 array of M + 1 values: tap
k weighs the input k samples back. [1.0] after a reset.)doc";
// None marks the unseeded state, which a held value of 0.0 could not do, so callers should test
// for None and not for truth.
inline constexpr const char* kHeldInput = "The newest input once seeded; None after construction and reset_state().";
inline constexpr const char* kDiagnostics =
    R"doc(A copy of the shaper's counters and timings (ImpulseShaperDiagnostics);
they only grow, reset_state() included.)doc";

// The refused cases leave the shaper unchanged, so the same sample can be sent again with other
// modes. A non-finite input is different: it enters the history. With a constant delay M, a NaN at
// sample i can reach positions i to i + M and, through the second difference, accelerations up to
// i + M + 2. The literal after the mode fragment opens with a line break to leave a blank line
// before the Returns heading.
inline constexpr const char* kShapeSample =
    R"doc(Shape one input sample.

Parameters
----------
x_i : float
    The input sample, in the signal's unit (rad for a joint). Not
    checked: a NaN or infinity reaches the outputs it touches.
frf_params : numpy.ndarray, shape (m, 2)
)doc" VANTREL_DOC_MODE_ROWS
    R"doc(
Returns
-------
tuple[float, float, float]
    Shaped position, velocity (per s) and acceleration (per s²).

Raises
------
ValueError
    "frf_params must be a non-empty (m,2) numpy array" for anything
    but an ndarray, "frf_params must have shape (m, 2); got <shape>",
    "frf_params
    cannot be empty", "Natural frequency must be positive", "Damping
    ratio must be between 0 and 1", "Natural frequency is too low for
    the sample time: ...", or "computed ZVD delay exceeds fixed shaper
    history capacity: ...". The shaper is then unchanged.
)doc" VANTREL_DOC_BUSY("ImpulseShaper")
    R"doc(
Notes
-----
Releases the GIL while the sample is shaped.
)doc";

// Here the literal after the mode fragment starts straight with the reset parameter, because the
// parameter list goes on; the fragment must therefore end its own last line. The capacity error is
// the one refusal that can strike midway, since a delay is met as its sample is shaped. To shape a
// long signal in pieces, pass reset=True for the first piece and False for the later ones, so that
// the history carries over.
inline constexpr const char* kShapeTrajectory =
    R"doc(Shape every sample of a signal.

Parameters
----------
x : numpy.ndarray, shape (N,)
    The input samples, N >= 1, in the signal's unit (rad for a joint).
varying_params : numpy.ndarray or list
    The modes: one (m, 2) array for every sample, an (N, m, 2) array
    with one matrix per sample, or a list of N (m, 2) arrays (or of one,
    used for every sample).
)doc" VANTREL_DOC_MODE_ROWS
    R"doc(reset : bool, default True
    Start from the reset state; False continues from the current one.

Returns
-------
tuple of numpy.ndarray
    (positions, velocities, accelerations), each float64 of shape (N,):
    per s and per s² for the derivatives. No tail is appended; see
    finalize().

Raises
------
ValueError
    "x must be a non-empty 1D numpy array"; "varying_params must be
    (m,2) or (N,m,2) ndarray", "varying_params must be a list or numpy
    array", "varying_params list must have length 1 or N"; the errors
    of shape_sample() for any matrix (list item 0 is named "each params
    item", later ones "frf_params"). All of these come before the
    shaper changes; only "computed ZVD delay exceeds fixed shaper
    history capacity" comes at its sample, after the earlier samples
    were shaped.
)doc" VANTREL_DOC_BUSY("ImpulseShaper")
    R"doc(
Notes
-----
Releases the GIL while the samples are shaped.
)doc";

// M repeats are enough under "instantaneous" timing because the M + 1 taps then see the held input
// alone. With taps [0.25, 0.5, 0.25] and an input stepping from 0 to 1, the last shaped sample is
// 0.25 and the two tail samples are 0.75 and 1.0. The position has arrived, yet the last backward
// difference is still 0.25 / Ts, so the final tail sample may report a nonzero velocity.
inline constexpr const char* kFinalize =
    R"doc(Flush the delay tail by feeding the newest input again.

Under "accrued_phase", once modes were given, each tail sample is
shaped as a sample of the newest modes, whose phase goes on accruing.

Parameters
----------
sample_count : int, optional
    Samples to produce; None produces M of them (the delay in use) and,
    under "accrued_phase", as many more as the newest sample's taps
    still reach back before the tail, until every tap holds the input.

Returns
-------
list[tuple[float, float, float]]
    (position, velocity per s, acceleration per s²) of each tail
    sample; empty before the first sample, while M is 0 or for a count
    of 0. Shaping may continue afterwards.

Raises
------
ValueError
    "sample_count must be non-negative", before anything changes.
)doc" VANTREL_DOC_BUSY("ImpulseShaper")
    R"doc(
Notes
-----
Releases the GIL while the tail is shaped.
)doc";

// The length of the list sets the length of the tail; nothing is added until the taps are filled,
// as kFinalize does without a count. A caller that gives fewer matrices than the delay needs gets
// a tail that stops short of the held input. A capacity error at a later matrix comes after
// earlier tail samples were already fed.
inline constexpr const char* kFinalizeWithModes =
    R"doc(Feed the newest input again once per matrix, each tail sample shaped as
a sample of that matrix's modes (under either timing): for a caller that
knows the modes along the tail, such as those at the poses the shaped
output reaches.

Parameters
----------
tail_params : list of numpy.ndarray
    One (m, 2) array per tail sample (or an (n, m, 2) array).
)doc" VANTREL_DOC_MODE_ROWS
    R"doc(
Returns
-------
list[tuple[float, float, float]]
    As finalize(); empty before the first sample. Counted as tail
    samples.

Raises
------
ValueError
    The conversion and mode errors of shape_sample() for any matrix,
    named "tail_params", before anything changes; "computed ZVD delay
    exceeds fixed shaper history capacity" at its sample.
)doc" VANTREL_DOC_BUSY("ImpulseShaper")
    R"doc(
Notes
-----
Releases the GIL while the tail is shaped.
)doc";

// Since the fixed capacity is not looked at, an impulse returned here may still be refused by
// shape_sample(): with a capacity of 50, modes that give M = 60 yield 61 taps here and an error
// there. Under "accrued_phase" the taps used for shaping can differ from these as well.
inline constexpr const char* kComputeZvdShaper =
    R"doc(Compute the ZVD impulse of some modes at this shaper's period.

The shaper itself is not touched: no cache, no counters, no capacity
check. It is the "instantaneous" impulse whatever the shaper's timing
(an accrued-phase impulse depends on the samples behind it).

Parameters
----------
params_array : numpy.ndarray, shape (m, 2)
)doc" VANTREL_DOC_MODE_ROWS
    R"doc(
Returns
-------
tuple[numpy.ndarray, int]
    The taps (float64, shape (M + 1,), non-negative, summing to 1) and
    the delay M in samples.

Raises
------
ValueError
    The conversion and mode errors of shape_sample(), named
    "params_array" (capacity aside).
)doc" VANTREL_DOC_BUSY("ImpulseShaper")
    R"doc(
Notes
-----
Releases the GIL while the impulse is built.
)doc";

// The cached impulse may outlive the history because it belongs to the modes and not to past
// inputs. M still reads 0 afterwards, since it reports the impulse in use and not the cached one.
inline constexpr const char* kResetState =
    R"doc(Return to the state after construction: histories, delay and held input
are cleared; the impulse cache and the diagnostics are kept.

Raises
------
)doc" VANTREL_DOC_BUSY("ImpulseShaper");

}  // namespace impulse_shaper

namespace shaper_diagnostics {

// Subtracting two copies gives the work done between them, except for the largest delay, which is
// a running maximum and says nothing about the interval when subtracted.
inline constexpr const char* kClass =
    R"doc(Counters and timings of a shaper's work, as a copy taken when read.

Every field starts at zero and only grows: resetting a shaper clears
its histories, never these. Times are seconds on the steady clock.
Made only by the `diagnostics` and `shaping_diagnostics` properties.)doc";
// Counting starts of builds means that a refused set of modes can raise this number without a
// shaped sample to match it. Calls of compute_zvd_shaper() are left out.
inline constexpr const char* kImpulseComputations = "Impulse builds started while shaping, failed ones included.";
// The unit differs from shaped_samples in a shared-axis session. With 6 axes and 100 rows of equal
// modes, shaped_samples grows by 600 while the reuse count grows by at most 100, so a reuse rate
// has to be taken over rows.
inline constexpr const char* kImpulseReuseHits =
    "Shaped samples (rows, for a shared-axis session) whose modes matched the cached impulse.";
// A total of output samples needs tail_samples added, as the two counts are kept apart.
inline constexpr const char* kShapedSamples = "Samples shaped from inputs, per axis; tail samples not included.";
inline constexpr const char* kTailSamples = "Samples produced by flushing tails, per axis.";
inline constexpr const char* kImpulseComputationTimeS = "Time spent building impulses, s.";
inline constexpr const char* kConvolutionTimeS = "Time spent convolving inputs with impulses, s.";
inline constexpr const char* kDerivativeUpdateTimeS = "Time spent on the velocity and acceleration differences, s.";
inline constexpr const char* kTailFinalizationTimeS = "Whole duration of the tail flushes, s.";
// This is a maximum over the taps really used, so it can help to choose max_delay_samples from a
// trial run with free capacity under the same timing.
inline constexpr const char* kLargestDelaySamples =
    R"doc(The largest delay, in samples, of the taps any sample or tail sample was
shaped with; under "accrued_phase" it follows the phase and may exceed
the delay of every instantaneous impulse.)doc";

}  // namespace shaper_diagnostics

namespace tap_schedule {

// With the default tau of 0.2 s the acceleration bound becomes max|d2x| + 10 R_1 + 50 R_0, and the
// third-derivative bound max|d3x| + 15 R_2 + 150 R_1 + 500 R_0. The ranges are zero while the
// input rests, so the extra terms vanish then too. A fade lasts about 0.6 s unless max_fade_rate
// takes over: at 0.02, a mean delay that must move by 0.1 s needs at least 5 s. A smaller tau
// follows the modes faster but loosens the bounds.
inline constexpr const char* kSmoothingClass =
    R"doc(Opt-in settings that keep a shaper whose modes follow the pose from
making its command rougher.

Each sample is convolved with a blend that follows the impulse of its
modes (the target) through three first-order stages of time constant
tau, tap by tap at fixed delays: no tap moves, so no copy of the command
is compressed, and a mode entering or leaving fades over about 3 tau. The
blend has non-negative taps of unit sum and, with R_n the range of the
input's n-th derivative over the taps' reach, the shaped command y of an
input x keeps
|d2y| <= max|d2x| + 2 R_1/tau + 2 R_0/tau^2 and
|d3y| <= max|d3x| + 3 R_2/tau + 6 R_1/tau^2 + 4 R_0/tau^3, the extra
terms vanishing while the target stays the same. Constant modes shape
exactly as without it.

Parameters
----------
blend_time_constant_s : float, default 0.2
    tau, s; finite and > 0.
max_fade_rate : float or None, default 0.02
    Where the target lies far from the first stage (a mode entering or
    leaving), that stage's mean delay moves towards the target's at most
    this many seconds per second, so that the output drifts between the
    two shaped commands gently; None lets it follow at 1/tau.
max_delay_rate : float, optional
    The fallback: while the target's mean delay, smoothed over tau, moves
    faster than this many seconds per second, the last target accepted
    is held (fixed modes for that stretch; counted in held_samples).
    None never holds.

Raises
------
ValueError
    "blend_time_constant_s must be positive and finite"; "max_fade_rate
    must be positive and finite"; "max_delay_rate must be positive and
    finite".)doc";
inline constexpr const char* kBlendTimeConstantS = "tau, s: each blend stage's time constant.";
// The unit is seconds of delay per second of signal. None lifts the cap, leaving tau alone to set
// the pace; it is not the same as leaving out the argument, which gives 0.02.
inline constexpr const char* kMaxFadeRate = "The first stage's largest mean-delay rate, s/s, or None.";
// Unlike max_fade_rate, which slows the blend on its way to the target, this limit freezes the
// target itself.
inline constexpr const char* kMaxDelayRate = "The fallback's threshold, s of mean delay per s, or None.";

inline constexpr const char* kDiagnosticsClass =
    R"doc(What a shaper's tap-schedule smoothing did, per sample since it was
built (a copy taken when read).)doc";
inline constexpr const char* kBlendedSamples = "Samples convolved with a blend that differed from their target.";
// Stays 0 when max_delay_rate is None, because nothing is held then.
inline constexpr const char* kHeldSamples =
    "Samples whose target was held because the modes drifted faster than max_delay_rate.";
inline constexpr const char* kLargestDelayRate =
    "The largest rate, s/s, at which the mean delay of the taps convolved with moved.";

}  // namespace tap_schedule

namespace shared_axis_session {

// The accrued phase is tied to the row index within the modal matrix, so a caller must keep a
// physical mode in the same row from sample to sample. Swapping rows 0 and 1 midway would continue
// each one's phase with the other's frequency. The shared impulse depends on modes and timing, not
// on inputs, which is why one build can serve a whole row.
inline constexpr const char* kClass =
    R"doc(ZVD shaping of several axes that share one impulse per sample, a block
of samples at a time.

Per axis the result is exactly that of an ImpulseShaper given the same
inputs and modes (seeding, history rules, impulse timing, tail,
derivatives); one impulse build serves every axis of a row. Under
"accrued_phase" the phase of shared mode row r accrues over the modes
row r had at every earlier row.

Calls that shape release the GIL while the native session runs.

)doc" VANTREL_DOC_GUARDED_THREADS("SharedAxisShaperSession");

// The stated order decides which message appears when several arguments are bad: axis_count = 0
// with Ts = 0 reports axis_count. The size check covers both numbers together, as the history
// holds a column per axis.
inline constexpr const char* kInit =
    R"doc(Make a session in its reset state.

Parameters
----------
axis_count : int
    Number of command columns A, >= 1.
Ts : float
    Sample period, s; finite and > 0.
max_delay_samples : int, optional
    Fixed history capacity: the longest accepted delay in samples; None
    lets the history grow with the delay.
impulse_timing : str, default "instantaneous"
    "instantaneous" or "accrued_phase" (see ImpulseShaper).

Raises
------
ValueError
    In this order: "axis_count must be positive", "Sampling time must
    be positive", "max_delay_samples must be non-negative", "axis_count
    and max_delay_samples are too large to hold the history",
    "impulse_timing must be 'instantaneous' or 'accrued_phase'".
)doc";

inline constexpr const char* kAxisCount = "Number of command columns A.";
// The values are equal by construction, since the axes share one impulse: 3 axes at a delay of 40
// give [40, 40, 40].
inline constexpr const char* kDelaySamplesByAxis =
    "The delay in use, in samples, repeated for every axis: a new int64 array of shape (A,).";
// The unseeded state shows as an array of size 0, not as None as in ImpulseShaper, so callers
// should test the size.
inline constexpr const char* kHeldInputs =
    "The newest input row once seeded, a new float64 array of shape (A,); empty before.";
inline constexpr const char* kDiagnostics =
    R"doc(A copy of the session's counters and timings (ImpulseShaperDiagnostics);
counts are per axis: a shaped row adds A to shaped_samples.)doc";

// There is no reset argument: a new, unrelated block needs reset_state() first, or it is convolved
// with the tail of the previous one. Unlike the single-axis call, one matrix does not stand for a
// whole block of several rows; the count has to equal N. The result has four arrays, the fourth
// giving the delay of each row, which may change within the block.
inline constexpr const char* kShapeTrajectory =
    R"doc(Shape every row of a command block, continuing from the current state.

Parameters
----------
command : numpy.ndarray, shape (N, A)
    One row per sample, one column per axis, in the axes' unit (rad).
    Values are not checked: a non-finite value reaches only its axis.
shared_modal_parameters_by_sample : sequence of numpy.ndarray
    N arrays of shape (m, 2), the modes that row i is shaped with (a
    (N, m, 2) array works too).
)doc" VANTREL_DOC_MODE_ROWS
    R"doc(
Returns
-------
tuple of numpy.ndarray
    (positions, velocities, accelerations), float64 of shape (N, A), the
    derivatives per s and per s², and delay_samples, int64 of shape
    (N,), the delay each row was shaped with.

Raises
------
ValueError
    "command must be a two-dimensional numpy array" (for another type),
    "command must have shape (N, <axis_count>), one column per axis; got
    <shape>", "shared_modal_parameters_by_sample
    must be a sequence", "shared modal parameter count must match
    command samples", and the conversion and mode errors of
    ImpulseShaper.shape_sample() for any matrix: all before anything
    changes. "computed ZVD delay exceeds fixed shaper history
    capacity" comes at its row, after the earlier rows were shaped.
)doc" VANTREL_DOC_BUSY("SharedAxisShaperSession")
    R"doc(
Notes
-----
Releases the GIL while the rows are shaped.
)doc";

// The result keeps the four-array form of shape_trajectory() even when empty, so callers can
// concatenate it without a special case. With a delay of 40 under "instantaneous" timing, None
// yields 40 rows.
inline constexpr const char* kFinalize =
    R"doc(Flush the delay tail by feeding the newest row again.

Under "accrued_phase" the tail rows are shaped as rows of the newest
modes (see ImpulseShaper.finalize()).

Parameters
----------
sample_count : int, optional
    Rows to produce; None produces as many as the delay in use and,
    under "accrued_phase", as many more as the newest row's taps still
    reach back before the tail.

Returns
-------
tuple of numpy.ndarray
    As shape_trajectory() for the tail rows; zero rows before the first
    row, while the delay is 0 or for a count of 0.

Raises
------
ValueError
    "sample_count must be non-negative", before anything changes.
)doc" VANTREL_DOC_BUSY("SharedAxisShaperSession")
    R"doc(
Notes
-----
Releases the GIL while the tail is shaped.
)doc";

// The number of matrices is the number of tail rows, so the caller decides when the tail is
// complete. Mode errors come before the first row is fed, but a capacity error can leave earlier
// rows in the history.
inline constexpr const char* kFinalizeWithModes =
    R"doc(Feed the newest row again once per matrix, each tail row shaped as a row
of that matrix's modes (under either timing).

Parameters
----------
tail_modes : sequence of numpy.ndarray
    One (m, 2) array per tail row (or an (n, m, 2) array).
)doc" VANTREL_DOC_MODE_ROWS
    R"doc(
Returns
-------
tuple of numpy.ndarray
    As shape_trajectory() for the tail rows; zero rows before the first
    row. Counted as tail samples.

Raises
------
ValueError
    "tail_modes must be a sequence" and the conversion and mode errors
    of ImpulseShaper.shape_sample() for any matrix, before anything
    changes; "computed ZVD delay exceeds fixed shaper history capacity"
    at its row.
)doc" VANTREL_DOC_BUSY("SharedAxisShaperSession")
    R"doc(
Notes
-----
Releases the GIL while the tail is shaped.
)doc";

// Keeping the allocation lets a session be reused for many blocks without growing its history
// again, as long as the delays stay within what it has held.
inline constexpr const char* kResetState =
    R"doc(Return to the state after construction; the impulse cache, the history's
allocation and the diagnostics are kept.

Raises
------
)doc" VANTREL_DOC_BUSY("SharedAxisShaperSession");

}  // namespace shared_axis_session

}  // namespace vantrel::bindings::docs
