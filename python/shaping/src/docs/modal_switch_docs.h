/*
 * Holds the Python help text for the modal cascade, the two switch solvers and their report and
 * results, grouped in one nested namespace per class or function group. Passages that several
 * docstrings share are string-literal macros placed between raw literals; the compiler joins
 * neighbouring literals into one constant, so no text is assembled at run time. The join adds no
 * separator, so newlines, the four-space indent and the order of the pieces are part of the
 * wording. Macros ignore namespaces and stay defined in whatever includes this header.
 * VANTREL_DOC_MODE_ROWS must be defined before the cascade builders use it, hence the include at
 * the top.
 */
#pragma once

// Docstrings of control.shaper's modal cascade and explicit modal switch.

#include "doc_fragments.h"

// The terminal residual fields both switch results carry.
#define VANTREL_DOC_TERMINAL_RESIDUAL_BY_AXIS \
  "Per modelled axis (joint index), the terminal residual over the horizon, rad: a new dict of 1-D float64 arrays."
// Has to remain a string literal and not become a constant: the native-rate struct further down
// writes " Native rate." directly after it, and only literals join that way. The result there ends
// "rad (a new dict). Native rate."
#define VANTREL_DOC_TERMINAL_RMS "Per modelled axis (joint index), the RMS terminal residual, rad (a new dict)."
#define VANTREL_DOC_TERMINAL_PEAK "Per modelled axis (joint index), the peak terminal residual, rad (a new dict)."
// The floor of 1 mrad keeps the quotient finite for an axis that does not move. Residuals of 1e-4
// and 2e-4 rad on an axis that moves 0.1 rad add 5e-8 / 0.01 = 5e-6; on a still axis the divisor
// is 0.001² and the same residuals add 0.05.
#define VANTREL_DOC_RESIDUAL_ENERGY \
  "Σ over axes of Σ residual² / amplitude², the amplitude being the axis's move, at least 1 mrad."

// What the two solves share: their arguments.
#define VANTREL_DOC_SWITCH_ARGUMENTS                                                      \
  "native_reference : JointTrajectory\n"                                                  \
  "    The target over the window: >= 2 uniformly spaced samples at the\n"               \
  "    native period dt; the segment starts and ends on its position,\n"                 \
  "    velocity and acceleration. Its joint count is the problem's.\n"                   \
  "command_history : JointTrajectory\n"                                                   \
  "    Commands already sent, ending one dt before the window (uniform at\n"             \
  "    dt); the cascades start from the state they leave.\n"                             \
  "fixed_tail : JointTrajectory or None\n"                                                \
  "    Commands after the window that are not optimised, starting one dt\n"              \
  "    after it.\n"                                                                       \
  "limits : JointStateLimits\n"                                                           \
  "    Position, velocity, acceleration and jerk boxes (rad, rad/s, rad/s²,\n"           \
  "    rad/s³), each optional.\n"                                                         \
  "modes_rad_s_by_axis : dict[int, array_like]\n"                                         \
  "    The modelled axes: joint index -> one to four (ω, ζ) rows, driven in\n"            \
  "    series in row order, ω in rad/s (not Hz: a frequency in Hz is taken\n"            \
  "    as rad/s without complaint).\n"                                                    \
  "terminal_horizon_s : float\n"                                                          \
  "    How long the residual is watched after the last command, s; > 0.\n"               \
  "modal_objective_weight : float\n"                                                      \
  "    Weight of the squared terminal residual, normalised per axis by the\n"            \
  "    squared move (at least 1 mrad); >= 0.\n"

// Kept apart from the shared arguments because the resampled solver documents
// optimization_frequency_hz between the two blocks. The closing newline matters: the raw literal
// that follows starts with a newline of its own, and the pair makes the blank line in front of
// "Returns".
#define VANTREL_DOC_SWITCH_WEIGHTS                                                        \
  "acceleration_weight : float, default 1.0\n"                                            \
  "    Weight of the squared accelerations; >= 0.\n"                                      \
  "jerk_weight : float, default 0.01\n"                                                   \
  "    Weight of the squared discrete jerk, scaled by dt; >= 0.\n"                        \
  "tracking_weight : float, default 0.0\n"                                                \
  "    Weight of the squared distance to the reference positions; >= 0.\n"               \
  "max_terminal_residual_rad : float or array_like, optional\n"                           \
  "    Bound on |terminal residual|, rad: one value for every modelled axis\n"           \
  "    or one per modelled axis in ascending axis order; None: no bound.\n"

// Starts with a newline because the text before it ends on the last line of "Raises", and the
// section heading needs a blank line above it. Copying the arguments while the GIL is held means
// that Python code changing an array during the solve cannot alter the running problem.
#define VANTREL_DOC_SWITCH_NOTES                                                          \
  "\nNotes\n-----\n"                                                                      \
  "The arguments are copied with the GIL held; the solve then runs with\n"               \
  "the GIL released and without a solver cache, so any number of solves\n"              \
  "may run from several threads at once.\n"

// What the two cascade builders say alike: the period, the result, and
// the refusals after the shape of the modes.
#define VANTREL_DOC_CASCADE_PERIOD_AND_RETURN                                   \
  "sample_period_s : float\n"                                                   \
  "    Discretisation period, s; finite and > 0.\n\n"                          \
  "Returns\n-------\nDiscreteModalCascade\n\nRaises\n------\n"

// Continues a sentence that the caller has begun: the text before it must open the "ValueError"
// entry, list the shape refusal and end with a comma and a space. It then finishes that entry and
// adds "TypeError" at the left margin, so more ValueError text cannot be appended after it.
#define VANTREL_DOC_CASCADE_VALUE_ERRORS                                         \
  "\"modes_rad_s must contain only finite\n"                                    \
  "    values\", \"sample_period_s must be finite and positive\", \"modal\n"     \
  "    natural frequencies must be positive\", \"modal damping ratios must be\n" \
  "    between zero and one\", \"discrete modal cascade must be stable\",\n"     \
  "    \"discrete modal cascade must have unity DC gain\".\n"                     \
  "TypeError\n"                                                                 \
  "    For an argument that does not convert to a float64 matrix.\n"

namespace vantrel::bindings::docs {

namespace modal_cascade {

// At s = 0 one mode reduces to ω² / ω² = 1, so stages in series keep the static gain at 1 however
// many there are. Each stage adds two states, which makes n = 2·m: three modes give six states,
// with the second stage at indices 2 and 3. The limit of four is also typed as words or digits in
// kModesRadS and kBuildSeries, so a new maximum has to be entered in those texts as well.
inline constexpr const char* kClass =
    R"doc(The linear model of one axis's residual vibration: one to four
second-order modes, discretised exactly for a command held over each
sample period (zero-order hold) and, for more than one mode, driven in
series.

One mode (ω, ζ) is (2ζω·s + ω²) / (s² + 2ζω·s + ω²), static gain 1; its
state is (p, v), and a cascade of m modes holds the stages' states in
stage order, each stage after the first taking the output of the one
before it after the same step. A built cascade is finite, stable and of
unit static gain, and immutable: the functions that take it may run from
several threads at once. Made by build_discrete_modal_cascade() (one or
two modes) or build_series_modal_cascade() (up to
MAX_SERIES_CASCADE_MODES); every matrix is a read-only view that keeps
the cascade alive.)doc";
// Row order is part of the model's meaning: it fixes which pair of state entries belongs to which
// mode, so swapping two rows also swaps their places in the state vector.
inline constexpr const char* kModesRadS =
    "The modes it was built from, (m, 2) with m = 1 to 4: (ω rad/s, ζ); row 0 is the first stage.";
inline constexpr const char* kSamplePeriodS = "Discretisation period, s.";
// Square in the state count, so one mode gives (2, 2) and four modes give (8, 8).
inline constexpr const char* kAMatrix = "State transition, (n, n) with n = 2·m.";
inline constexpr const char* kBMatrix = "Input column, (n, 1).";
inline constexpr const char* kCMatrix = "Output row, (1, n).";
// With no direct path from command to output, C·x alone is the full response, which is why the
// prediction formula in kPredict has no D·u term.
inline constexpr const char* kDMatrix = "Feedthrough, (1, 1); always 0.";

// The shared period block already ends with the "Raises" heading and its underline, so the next
// raw literal has to begin with "ValueError" at once; a newline there would split the heading from
// its entry. Checks are described as first failure wins, so the order of the quoted messages is
// information for the caller and should follow the order of the checks.
inline constexpr const char* kBuild = R"doc(Build the discrete cascade of one or two modes.

Parameters
----------
modes_rad_s : array_like, shape (m, 2), m = 1 or 2
)doc" VANTREL_DOC_MODE_ROWS VANTREL_DOC_CASCADE_PERIOD_AND_RETURN R"doc(ValueError
    The first failure of: "modes_rad_s must contain one or two [wn, zeta]
    rows", )doc" VANTREL_DOC_CASCADE_VALUE_ERRORS;

// Two shape refusals share one stem. An empty matrix or one with three columns gives the plain
// "one or two [wn, zeta] rows" message, while five rows give that message followed by "; up to 4
// rows are accepted". Three or four rows pass here, though kBuild states a limit of two.
inline constexpr const char* kBuildSeries = R"doc(Build the discrete cascade of one to four modes in series.

Parameters
----------
modes_rad_s : array_like, shape (m, 2), m = 1 to MAX_SERIES_CASCADE_MODES (4)
    In series in row order.
)doc" VANTREL_DOC_MODE_ROWS VANTREL_DOC_CASCADE_PERIOD_AND_RETURN R"doc(ValueError
    The first failure of: "modes_rad_s must contain one or two [wn, zeta]
    rows" (no row, or not two columns), the same followed by "; up to 4
    rows are accepted" (more than four rows), )doc" VANTREL_DOC_CASCADE_VALUE_ERRORS;

// The fixed point solves (I - A)·x = B·u. It exists and is unique because a stable cascade has no
// eigenvalue at 1. With unit static gain and zero feedthrough, a constant command of 0.5 rad gives
// C·x = 0.5, and a command of 0 gives the zero state.
inline constexpr const char* kSteadyState = R"doc(The cascade's state at rest under a constant command.

Parameters
----------
cascade : DiscreteModalCascade
    The cascade.
command_rad : float
    The constant command, rad.

Returns
-------
numpy.ndarray
    float64, shape (n,): the fixed point x = A·x + B·u.

Raises
------
ValueError
    "command_rad must be finite".
)doc";

// Applying the first command to a cascade already at rest under it changes nothing, so a history
// of one command gives the same state as the steady state for that command. For [0.2, 0.5] the
// cascade rests at 0.2, stays there for the first step and then takes one step towards 0.5. At
// least one command is needed because the resting point is taken from it.
inline constexpr const char* kStateFromHistory = R"doc(The cascade's state after a command history.

The cascade is taken to rest under the history's first command before
it; every command of the history, the first included, is then applied.

Parameters
----------
cascade : DiscreteModalCascade
    The cascade.
command_history_rad : array_like, shape (K,)
    Commands, rad, K >= 1, finite.

Returns
-------
numpy.ndarray
    float64, shape (n,).

Raises
------
ValueError
    "command_history_rad must be a nonempty finite vector".
)doc";

// The state is advanced before the output is read, so response 0 already contains the effect of
// command 0 and the output of initial_state itself is not returned. To continue from commands
// already sent, initial_state should be the state after that history; starting from the steady
// state of the first command instead assumes the axis was at rest.
inline constexpr const char* kPredict = R"doc(The modelled output after each command sample.

From initial_state, x <- A·x + B·u_k, then response_k = C·x.

Parameters
----------
cascade : DiscreteModalCascade
    The cascade.
command_rad : array_like, shape (K,)
    Commanded position per sample, rad, K >= 1, finite.
initial_state : array_like, shape (n,)
    The cascade state before the first sample.

Returns
-------
numpy.ndarray
    float64, shape (K,): the modelled output, rad.

Raises
------
ValueError
    "command_rad must be a nonempty finite vector", "initial_state has the
    wrong shape or contains non-finite values".
)doc";

}  // namespace modal_cascade

namespace modal_switch_report {

// Some fields describe a cached solver, which the Python calls do not use. A solve from Python
// therefore reads as no hit, 0 hits, 1 miss, 0 entries, 0 bytes and an update time of 0, with the
// solver's construction counted in the setup time.
inline constexpr const char* kClass =
    R"doc(Size, timings (s, steady clock), solver-cache use and constraint
violations of one explicit modal switch programme; read-only.)doc";
inline constexpr const char* kStatus = R"doc(The conic solver's status name ("Solved", "AlmostSolved", ...).)doc";
// The constant does not move the minimum but makes the value the full cost. For (x - 2)², written
// as P = 2, q = -4 and c = 4, the value at x = 2 is 4 - 8 + 4 = 0; without c it would be -4.
inline constexpr const char* kObjectiveValue =
    "½·xᵀPx + qᵀx + c, the constant included; None when the solver reports no finite objective.";
inline constexpr const char* kAssemblyTimeS = "Validation and assembly, s.";
inline constexpr const char* kConicConversionTimeS = "Conversion of two-sided rows to cones, s.";
inline constexpr const char* kSolveTimeS = "Solver inputs prepared and solved, s.";
// Counterpart of the update time: a solver is either built or reused, so one of the two is 0 for a
// given solve.
inline constexpr const char* kSolverSetupTimeS = "Building the solver, s; 0 when reused.";
inline constexpr const char* kSolverIterationTimeS = "The solver's iterations, s.";
inline constexpr const char* kSolverCacheHit = "True when a cached solver was reused (never, from Python).";
inline constexpr const char* kSolverUpdateTimeS = "New numbers pushed into a cached solver, s; 0 when built.";
inline constexpr const char* kSolverCacheHits = "Cache hits after this solve; 0 without a cache (always, from Python).";
inline constexpr const char* kSolverCacheMisses = "Cache misses after this solve; 1 without a cache.";
inline constexpr const char* kSolverCacheEntryCount = "Cached solvers: 1 with a cache, 0 without.";
inline constexpr const char* kSolverCacheEstimatedBytes = "The cache's size estimate in bytes; 0 without a cache.";
inline constexpr const char* kVariableCount = "Number of QP variables.";
// Counts a row with a lower and an upper bound once, so it need not equal the number of rows the
// conic solver works on.
inline constexpr const char* kConstraintCount = "Two-sided constraint rows before the conic conversion.";
inline constexpr const char* kQuadraticNonzeros = "Stored entries of the symmetric quadratic matrix.";
inline constexpr const char* kConstraintNonzeros = "Stored entries of the constraint matrix.";
inline constexpr const char* kMatrixStorageBytes = "Bytes of both matrices in 32-bit compressed-column storage.";
// Measures the distance outside the bounds: a row of 1.2 with bounds -1 and 1 violates by 0.2, and
// a row inside them counts as 0.
inline constexpr const char* kMaxConstraintViolation = "Worst two-sided row violation, >= 0.";
// The cascade rows tie each state to the one before it as equalities, so a deviation in either
// direction counts. A large value means the returned states do not follow from the planned
// commands.
inline constexpr const char* kMaxModalDynamicsResidual = "Worst |row - bound| over the cascade rows.";
inline constexpr const char* kMaxTerminalResidualBoundViolationRad = "Worst terminal bound row violation, rad, >= 0.";

}  // namespace modal_switch_report

namespace modal_switch_result {

// The three counts add up along time: the planned window, then the fixed commands, then the
// samples during which the residual is watched. With N = 100, L = 20 and H = 50, the per-axis
// records have 170 samples, and the states of a two-mode axis have shape (170, 4). Holding one
// view or nested record is enough to keep the whole result in memory.
inline constexpr const char* kClass =
    R"doc(A switch segment planned on the native grid with the predicted
vibration of every modelled axis (dicts keyed by joint index). With N
window samples, L fixed-tail samples and H terminal samples. Read-only;
matrices are read-only views and nested records references, each keeping
the result alive.)doc";
inline constexpr const char* kTrajectory =
    "The segment: N samples on the reference's times with the planned velocities and accelerations "
    "(JointTrajectory; rad, rad/s, rad/s²).";
// Row 0 is the state after the first window sample, not the state left by the command history.
// Columns follow the stage order of the cascade, two per mode.
inline constexpr const char* kModalStatesByAxis =
    "Per modelled axis, the cascade state after each of the N + L + H samples: read-only (N + L + H, n) views.";
// The dict is made anew on each read, so adding or removing keys does not change the result; code
// that reads it in a loop should fetch it once.
inline constexpr const char* kModalResponseByAxisRad =
    "Per modelled axis, the modelled output after each sample, rad: a new dict of 1-D float64 arrays "
    "(N + L + H,).";
// The fields both results carry, named for DefineTerminalResiduals.
struct TerminalResiduals {
  // A struct and not a namespace, because a struct can be given as a template argument. The same
  // six member names appear in the resampled struct below; a field added or renamed in one must be
  // changed in the other too.
  static constexpr const char* kTerminalResidualByAxisRad = VANTREL_DOC_TERMINAL_RESIDUAL_BY_AXIS;
  static constexpr const char* kTerminalRmsResidualByAxisRad = VANTREL_DOC_TERMINAL_RMS;
  static constexpr const char* kTerminalPeakResidualByAxisRad = VANTREL_DOC_TERMINAL_PEAK;
  static constexpr const char* kNormalizedTerminalResidualEnergy = VANTREL_DOC_RESIDUAL_ENERGY;
  static constexpr const char* kMaxTerminalResidualRad = "The largest per-axis peak terminal residual, rad.";
  // Averages over axes and not over time: peaks of 0.002 and 0.004 rad give 0.003 here and 0.004
  // as the maximum.
  static constexpr const char* kAverageTerminalResidualRad = "The mean of the per-axis peak terminal residuals, rad.";
};
inline constexpr const char* kReport = "The programme's ExplicitModalSwitchQpReport.";

}  // namespace modal_switch_result

namespace resampled_switch_result {

// Carries two sets of residuals: those of the nested coarse result, seen at the coarse samples,
// and its own, measured after reconstruction. They can differ, because a peak may lie between two
// coarse samples.
inline constexpr const char* kClass =
    R"doc(A switch segment planned on a coarse grid and brought back to the
native sample period, with the terminal residuals, limit violations, jerk
between coarse samples and residual bound measured again at the native
rate. Read-only; nested records are references that keep it alive.)doc";
// Position, velocity and acceleration at both ends of an interval are six conditions, which a
// polynomial of degree five meets exactly. Its third derivative is a quadratic, so the jerk varies
// inside an interval and has to be checked there too.
inline constexpr const char* kTrajectory =
    "The segment on the reference's own times (JointTrajectory): quintic Hermite interpolation of the coarse "
    "positions, velocities and accelerations, with its exact jerks.";
inline constexpr const char* kCoarseResult = "The coarse solve as it came out (ExplicitModalSwitchOptimizationResult).";
// The fields both results carry, named for DefineTerminalResiduals.
struct TerminalResiduals {
  // The added literal begins with a space because the shared text ends with a full stop; without
  // it the two sentences would run together.
  static constexpr const char* kTerminalResidualByAxisRad = VANTREL_DOC_TERMINAL_RESIDUAL_BY_AXIS " Native rate.";
  static constexpr const char* kTerminalRmsResidualByAxisRad = VANTREL_DOC_TERMINAL_RMS " Native rate.";
  static constexpr const char* kTerminalPeakResidualByAxisRad = VANTREL_DOC_TERMINAL_PEAK " Native rate.";
  static constexpr const char* kNormalizedTerminalResidualEnergy = VANTREL_DOC_RESIDUAL_ENERGY " Native rate.";
  static constexpr const char* kMaxTerminalResidualRad = "The largest native peak terminal residual, rad.";
  static constexpr const char* kAverageTerminalResidualRad = "The mean of the native peak terminal residuals, rad.";
};
inline constexpr const char* kRequestedOptimizationFrequencyHz = "The optimisation rate asked for, Hz.";
// Can differ from the requested rate because the grid must span the window in a whole number of
// steps. A window of 0.101 s holds 25.25 steps of 4 ms; divided into 25 steps, for example, it
// gives 4.04 ms, or about 247.5 Hz. It does not exceed the native rate, even when a higher one is
// requested.
inline constexpr const char* kOptimizationFrequencyHz = "1 / the coarse period used, Hz.";
inline constexpr const char* kPreparationTimeS = "Time building the coarse request, s.";
inline constexpr const char* kReconstructionAndValidationTimeS = "Time after the coarse solve, s.";
inline constexpr const char* kTotalTimeS = "Time of the whole call, s.";
// With an upper limit of 2.0 rad, a native position of 2.0003 gives 0.0003. A value of 0 has two
// meanings, no excess or no box, so the limits passed in are needed to tell them apart. The other
// three box fields work alike.
inline constexpr const char* kMaxPositionLimitViolationRad =
    "Worst native excess over the position box, rad; 0 without one.";
inline constexpr const char* kMaxVelocityLimitViolationRadPerS =
    "Worst native excess over the velocity box, rad/s; 0 without one.";
inline constexpr const char* kMaxAccelerationLimitViolationRadPerS2 =
    "Worst native excess over the acceleration box, rad/s²; 0 without one.";
inline constexpr const char* kMaxJerkLimitViolationRadPerS3 =
    "Worst native excess over the jerk box, rad/s³; 0 without one.";
// The sign is the reverse of the violation fields: positive is good. Against a box of ±500 rad/s³,
// a jerk reaching 480 leaves a margin of 20 and one reaching 510 leaves -10. None is different
// from 0, which would mean that the limit is just touched.
inline constexpr const char* kContinuousJerkLimitMarginRadPerS3 =
    "Per joint, the smallest distance to the jerk box of the jerk between coarse samples, rad/s³ (negative: "
    "possibly exceeded); None without a jerk box or when the grids coincide.";
// A peak of 0.0012 rad against a bound of 0.001 gives 0.0002; a peak below its bound gives 0 and
// not a negative number.
inline constexpr const char* kMaxTerminalResidualBoundViolationRad =
    "max(0, largest native peak minus its axis's bound), rad; 0 without a bound.";
// The same number is compared with values in rad, rad/s, rad/s² and rad/s³. An excess of 5e-8 or a
// margin of -5e-8 still passes, while an excess of 0.0002 does not.
inline constexpr const char* kNativeConstraintsSatisfied =
    "True when no limit violation, bound violation or negative jerk margin exceeds 1e-7.";

}  // namespace resampled_switch_result

namespace modal_switch {

// The three trajectories must meet without gap or overlap. With dt = 0.004 s and a five-sample
// window from 1.000 to 1.016 s, the history ends at 0.996 and the tail starts at 1.020. The
// residual is watched after the last command, so a longer tail moves that horizon later.
inline constexpr const char* kSolve = R"doc(Plan a residual switch segment on the native grid by one sparse QP.

The segment starts and ends exactly on native_reference, stays close to
it, keeps the limits and leaves the modelled vibration settled after the
fixed tail.

Parameters
----------
)doc" VANTREL_DOC_SWITCH_ARGUMENTS VANTREL_DOC_SWITCH_WEIGHTS R"doc(
Returns
-------
ExplicitModalSwitchOptimizationResult

Raises
------
ValueError
    A refused request: trajectories not uniformly sampled or not
    adjoining the window, joint counts that differ, no modelled axis,
    negative weights, a horizon that is not positive, limits of another
    joint count, a modelled axis outside the joints, modes refused by
    build_discrete_modal_cascade(), a residual bound of the wrong length
    or negative.
RuntimeError
    "Explicit modal switch optimization failed with status <status>"
    (with a hint when a bound is set) unless the solver reports Solved or
    AlmostSolved.
)doc" VANTREL_DOC_SWITCH_NOTES;

// Takes the shared arguments unchanged, so dt in them still means the native period. The history
// requirement is stricter than in the native solve: at a native period of 1 ms and a coarse one of
// 4 ms, a single command sent 1 ms before the window does not reach back far enough. The rate is
// checked before anything else, so a bad rate hides other mistakes in the same call.
inline constexpr const char* kSolveResampled = R"doc(Plan a residual switch segment on a coarse grid and resample it.

The problem of solve_explicit_modal_switch_trajectory() is solved on a
grid of about optimization_frequency_hz (never finer than the native
period) spanning the window exactly, then reconstructed at the
reference's times and checked there.

Parameters
----------
)doc" VANTREL_DOC_SWITCH_ARGUMENTS R"doc(optimization_frequency_hz : float, default 250.0
    Rate of the coarse grid, Hz (a sampling rate, not a mode); finite and
    > 0.
)doc" VANTREL_DOC_SWITCH_WEIGHTS R"doc(
Returns
-------
ResampledExplicitModalSwitchOptimizationResult

Raises
------
ValueError
    "optimization_frequency_hz must be finite and positive" (first);
    "command_history must extend at least one optimization period before
    the switch"; the errors of solve_explicit_modal_switch_trajectory()
    for the coarse problem and its native checks.
RuntimeError
    A coarse solve without a usable solution.
)doc" VANTREL_DOC_SWITCH_NOTES;

}  // namespace modal_switch

}  // namespace vantrel::bindings::docs
