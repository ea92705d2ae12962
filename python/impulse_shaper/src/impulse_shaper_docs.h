/*
 * Supplies the help texts of the Python module as string constants, with no code that runs. The
 * passages on modal rows and on their errors are macros because the compiler joins adjacent string
 * literals, which it could not do with a const char* constant. Both macros end in a newline, so a
 * raw literal that follows with a line break leaves a blank line, while one that starts with text
 * continues the same section. Messages, limits and sample numbers are copies of what the C++ code
 * does, so a change there has to be repeated here by hand.
 */
#pragma once

// Docstrings of the `impulse_shaper` module. Native std::invalid_argument
// reaches Python as ValueError; every call holds the GIL throughout.

// Modal parameters enter in rad/s: a frequency meant in Hz is accepted
// without complaint and gives a shaper six times too slow.
#define IMPULSE_SHAPER_DOC_MODE_ROWS                                             \
  "    One mode per row: (ω, ζ), natural frequency ω in rad/s and damping\n"  \
  "    ratio ζ in (0, 1). ω is rad/s, not Hz: 2.4 meant as Hz is taken as\n"   \
  "    2.4 rad/s (0.38 Hz), and at 1 ms with ζ = 0.05 its ZVD delay is\n"     \
  "    2622 samples (2.6 s) instead of 418.\n"

// Two column messages are listed because shapeSample checks the shape under its own wording before
// cachedImpulse checks it as params_array. The shaper stays unchanged on failure because
// cachedImpulse throws before setImpulse runs, and it erases the entry it had just inserted.
#define IMPULSE_SHAPER_DOC_MODE_ERRORS                                               \
  "ValueError\n"                                                                     \
  "    \"frf_params must have shape (m,2)\" or \"params_array must have\n"         \
  "    exactly 2 columns\", \"<name> cannot be empty\", each followed by\n"        \
  "    \"Expected shape (m, 2); got <shape>.\" (the array's own shape, a\n"    \
  "    1-D one included), \"Natural frequency\n"                                 \
  "    must be positive\",\n"                                                       \
  "    \"Damping ratio must be between 0 and 1\", or modes too slow for the\n"       \
  "    delay to fit a 32-bit sample count; the shaper is then unchanged.\n"

namespace impulse_shaper_docs {

// Eviction follows insertion order: a cache hit does not move its entry in cache_order, so a
// matrix in constant use can still be dropped and rebuilt. resetState leaves the cache alone, so
// impulses computed earlier survive a reset.
inline constexpr const char* kClass =
    R"doc(Standalone ZVD input shaper of one signal, with its own impulse cache.

Each input is convolved with the zero-vibration-derivative impulse of the
modes that hold for its sample; velocity and acceleration are finite
differences of the shaped positions. The first sample after construction
(or the reset at the start of shape_trajectory()) stands for every
earlier input. Impulses are cached per exact modal matrix (at most 1024
entries, the oldest evicted first).

Threads: every call holds the GIL, so calls from several Python threads
take turns; shape_trajectory() fans its work out to native threads of its
own.)doc";

// The prefix "Sampling time" is the label the constructor passes to check_sample_time; NaN gets
// the "must be positive" message. A tiny period such as 1e-309 s is refused too, since 1/Ts
// overflows to infinity. Cache keys hold only the modal matrix, so the cached impulses are valid
// for this one Ts.
inline constexpr const char* kInit = R"doc(Initialize ImpulseShaper with sampling time Ts.

Parameters
----------
Ts : float
    Sample period of the signal, s; > 0, finite, with a normal rate 1/Ts.

Raises
------
ValueError
    "Sampling time must be positive", "Sampling time must be finite, with
    a normal sample rate 1/Ts".
)doc";

inline constexpr const char* kShapeSample = R"doc(Shape a single input sample using current dynamics parameters.

Parameters
----------
x_i : float
    The input sample, in the signal's unit (rad for a joint).
frf_params : numpy.ndarray, shape (m, 2)
)doc" IMPULSE_SHAPER_DOC_MODE_ROWS R"doc(
Returns
-------
float
    The shaped position.

Raises
------
)doc" IMPULSE_SHAPER_DOC_MODE_ERRORS R"doc(TypeError
    An argument that does not convert to a float64 matrix.
)doc";

// With N = 64 the thread bound is ceil(64 / 64) = 1, so no notice appears; N = 65 gives 2 and
// prints one if max_threads allows it. The tail depends on the last sample's delay, not the
// longest: 1000 samples ending on a delay of 418 return 1418 values.
inline constexpr const char* kShapeTrajectory = R"doc(Shape a complete trajectory using varying dynamics parameters.

The shaper is reset first; sample i is convolved with the impulse of
varying_params[i] and x[0] stands for every input before the start. The
delay tail of finalize() is appended. The convolutions fan out to
min(max_threads (default: the hardware threads), ceil(N / 64)) threads
when that exceeds 1 (same result as on one thread), and then a one-line
notice "[ImpulseShaper] Parallel shaping across <n> threads ..." is
printed through Python's print() to sys.stdout, so that
contextlib.redirect_stdout captures it.

Parameters
----------
x : numpy.ndarray, shape (N,) or (N, 1)
    The input samples, N >= 1; a single column shapes as the same samples
    given as a vector.
varying_params : list of numpy.ndarray
    N arrays of shape (m, 2), the modes of each sample.
)doc" IMPULSE_SHAPER_DOC_MODE_ROWS R"doc(max_threads : int, optional (keyword only)
    Most worker threads; >= 1.

Returns
-------
numpy.ndarray
    float64, shape (N + M,): the shaped positions followed by the tail, M
    being the last sample's delay.

Raises
------
ValueError
    "x must be one-dimensional. Expected shape (N,); got <shape>." for an
    array x of another dimension count (other than a single column), "x must be non-empty",
    "varying_params must have length N. Expected length <N>; got <n>.",
    "each params must have 2 columns. Expected shape (m, 2); got (<rows>,
    <cols>)." for the first matrix (for an item that is not a matrix, or a
    single array given for the list, "Expected shape ... for
    varying_params[<i>]" or "... for varying_params" with the shape given),
    "max_threads must be positive", and the mode errors of shape_sample()
    for any matrix; all before the shaper changes.
TypeError
    Arguments that do not convert (x must be float64-convertible,
    varying_params a sequence of matrices).
)doc";

// After M repeats the ring of M + 1 inputs holds nothing but the newest input, so the position has
// settled; that is why -1 stands for M. The call advances the input ring and the output histories,
// so later samples continue from the held state. A count below -1 is refused even before the first
// sample.
inline constexpr const char* kFinalize = R"doc(Append hold samples for the shaper delay and return them.

Feeds the newest input again.

Parameters
----------
sample_count : int, default -1
    Samples to produce; -1 produces as many as the current delay.

Returns
-------
list[tuple[float, float, float]]
    (position, velocity per s, acceleration per s²) of each sample; empty
    before the first sample or while the delay is 0.

Raises
------
ValueError
    "sample_count must be non-negative or -1".
)doc";

// The value changes when a shaped sample brings an impulse of another length, and resetState puts
// it back to 0. compute_zvd_shaper does not affect it.
inline constexpr const char* kDelaySamples = R"doc(Current shaper delay (M) in samples.

Returns
-------
int
    The impulse length minus 1 of the impulse in use.
)doc";

// This only touches the cache, where a new entry may evict the oldest; the impulse in use and the
// histories stay as they are. The taps are expanded from the sparse form, so a delay of 418
// returns 419 values, mostly zeros.
inline constexpr const char* kComputeZvdShaper =
    R"doc(Compute ZVD shaper impulse response for given dynamics parameters.

At the shaper's sample time, from the cache when this exact matrix was
computed before (a new entry is cached otherwise).

Parameters
----------
params_array : numpy.ndarray, shape (m, 2)
)doc" IMPULSE_SHAPER_DOC_MODE_ROWS R"doc(
Returns
-------
tuple[numpy.ndarray, int]
    The taps h[0..M] (tap k weighs the input k samples back) and the delay
    M in samples.

Raises
------
)doc" IMPULSE_SHAPER_DOC_MODE_ERRORS;

// The history mode is chosen by the arguments alone: H = 500 with initial_M = 418 fixes the
// capacity at 500 inputs, so delays up to 499 fit, while H = 419 lets the history follow the
// delay. Since arguments are not written, the state passed in is still usable after an error
// partway through the block.
inline constexpr const char* kShapeSharedAxesLifted =
    R"doc(Shape a shared-impulse multi-axis command block with lifted native loops.

All A axes share one impulse per sample. Keeps no state: the state is
carried from block to block through the arguments and the result.
Histories are newest first. When initial_M + 1 < H the input history has
a fixed capacity of H inputs and a longer impulse is an error; otherwise
it follows the delay. Accelerations are second differences
(y0 - 2 y1 + y2) / Ts².

Parameters
----------
command : numpy.ndarray, shape (N, A)
    The block, one row per sample, in the axes' unit (rad).
params_sequence : list of numpy.ndarray
    N arrays of shape (m, 2), the modes of each sample.
)doc" IMPULSE_SHAPER_DOC_MODE_ROWS R"doc(initial_input_history : numpy.ndarray, shape (H, A)
    The inputs before the block, newest first.
initial_y_history : numpy.ndarray, shape (Ho, A)
    The previous shaped positions, newest first.
initial_v_history : numpy.ndarray, shape (Ho, A)
    The previous velocities, per s.
initial_a_history : numpy.ndarray, shape (Ho, A)
    The previous accelerations, per s².
initial_M : int
    The previous delay, samples; >= 0.
initial_buffers_seeded : bool
    Whether an earlier block shaped a sample (else the block's first
    sample stands for every earlier input).
sample_time : float
    Sample period, s; > 0.

Returns
-------
dict
    "positions", "velocities", "accelerations" (N, A); "final_input_history"
    (S, A); "final_y_history", "final_v_history", "final_a_history"
    (Rf, A); "final_impulse" (taps of the last sample); "final_M" and
    "M_sequence" (delay of each sample), "buffers_seeded": pass these to
    the next block. "profile_*_seconds": time spent per phase, s.

Raises
------
ValueError
    Before computing anything: "sample_time must be positive",
    "sample_time must be finite, with a normal sample rate 1/Ts",
    "initial_M must be non-negative", "command and initial histories
    must be non-empty 2D arrays", "params_sequence length must match
    command samples", "history axis counts must match command axis
    count", "output histories must be non-empty", "output history
    lengths must match", each followed by the expected and the given
    shape (or length) and the argument it refers to; during
    the block, an invalid modal matrix and "computed ZVD
    delay exceeds fixed shaper history capacity". No argument is written.
)doc";

}  // namespace impulse_shaper_docs
