/*
 * Gathers the Python help text for the records a residual switch search hands back, as
 * compile-time string constants with no logic of their own. Each bound record has a namespace, so
 * names such as kClass and kDurationSamples can recur without clashing. The texts form a chain: a
 * plan result holds a solution and a search report, and the report lists attempts, the candidates
 * that gave a segment, and the modal rows at the attach point. Macros from doc_fragments.h are
 * spliced in by joining adjacent literals.
 */
#pragma once

// Docstrings of what a residual switch search reports: candidate, attempt,
// fallback-mode and search diagnostics, the solution and the plan result.
// Angles rad, times s (steady clock); per-joint lists have one entry per
// joint, dicts are keyed by axis index.

#include "doc_fragments.h"

namespace vantrel::bindings::docs {

namespace candidate_diagnostics {

// Line breaks inside a raw literal are part of the docstring, so rewrapping this text changes what
// help() prints.
inline constexpr const char* kClass =
    R"doc(What one solved residual switch candidate produced: its timing, size,
solver statistics and how close it came to every limit. Read-only; every
read builds a new value. Optional fields are None where they do not
apply.)doc";
inline constexpr const char* kDurationSamples = "Duration of the candidate segment, samples.";
inline constexpr const char* kSwitchStartIndex = "First raw sample the segment replaces.";
inline constexpr const char* kPeakJerkRadS3 = "Largest |jerk| of the segment per joint, rad/s³.";
inline constexpr const char* kSwitchStartAccelerationJumpRadS2 =
    "|segment - raw| acceleration at the segment's start, per joint, rad/s².";
// Together with the jump at the start this covers both seams of the segment. Both are magnitudes,
// so the direction of a step cannot be read from them.
inline constexpr const char* kAttachAccelerationJumpRadS2 =
    "|next - segment| acceleration at the attach sample, per joint, rad/s².";
// With limits of ±10 rad/s², a peak of 8 gives a margin of 2 and a peak of 11.5 gives -1.5. The
// adjacent literals are joined with nothing between them, so the space closing the first one is
// needed.
inline constexpr const char* kAccelerationLimitMarginRadS2 =
    "Smallest clearance to the acceleration box per joint, rad/s² (negative: depth of the worst violation); "
    "None without the box.";
inline constexpr const char* kVelocityLimitMarginRadS =
    "Smallest clearance to the velocity box per joint, rad/s (negative: violated); None without the box.";
// A raw duration of 2.0 s and an output of 2.3 s give 0.15; an output shorter than the raw motion
// gives a negative value.
inline constexpr const char* kExtraDurationFraction = "(output - raw duration) / raw duration, or None.";
// Here and in the other optional numbers 0.0 is a real value, so readers must test for None and
// not for truth.
inline constexpr const char* kNormalizedTerminalResidualEnergy =
    "Normalised terminal residual energy (modal-aware candidates only), or None.";
inline constexpr const char* kTerminalRmsResidualByAxisRad =
    "RMS terminal residual per modelled axis, rad (modal-aware only), or None.";
inline constexpr const char* kTerminalPeakResidualByAxisRad =
    "Peak terminal residual per modelled axis, rad (modal-aware only), or None.";
// Solving and being acceptable are separate outcomes: a candidate can carry full statistics and
// still be refused for the reason given here.
inline constexpr const char* kSmoothnessRejectionReason =
    "Why a candidate that solved is not acceptable, or None when it is.";
inline constexpr const char* kSource = "The ResidualSwitchCandidateSource that solved it.";
inline constexpr const char* kOptimizationSampleCount = "Coarse samples (modal-aware only), or None.";
inline constexpr const char* kQpVariableCount = "Number of QP variables, or None.";
inline constexpr const char* kQpConstraintCount = "Number of QP constraint rows, or None.";
inline constexpr const char* kQpMatrixStorageBytes = "Bytes of the QP matrices, or None.";
inline constexpr const char* kNativeSampleCount = "Samples of the segment at the native period, or None.";
inline constexpr const char* kPlanningTimeS = "Time planning this candidate, s, or None.";
inline constexpr const char* kPreparationTimeS = "Time preparing its programme, s, or None.";
inline constexpr const char* kAssemblyTimeS = "Time assembling its programme, s, or None.";
inline constexpr const char* kConicConversionTimeS = "Time converting rows to cones, s, or None.";
inline constexpr const char* kSolveTimeS = "Time solving, s, or None.";
// Zero and None differ: zero means a solver was reused, None that the figure does not apply.
inline constexpr const char* kSolverSetupTimeS = "Time building the solver, s (0 when reused), or None.";
inline constexpr const char* kSolverIterationTimeS = "Time of the solver's iterations, s, or None.";
inline constexpr const char* kSolverCacheHit = "Whether a cached solver was reused, or None.";
inline constexpr const char* kSolverUpdateTimeS = "Time pushing new numbers into a cached solver, s, or None.";
// A running total of the workspace, not a count for this candidate; kSolverCacheHit tells whether
// this one solve reused a solver.
inline constexpr const char* kSolverCacheHits = "The workspace's hit count after this solve, or None.";
inline constexpr const char* kSolverCacheMisses = "The workspace's miss count after this solve, or None.";
inline constexpr const char* kSolverCacheEntryCount = "Solvers the workspace keeps, or None.";
inline constexpr const char* kSolverCacheEstimatedBytes = "The cache's size estimate in bytes, or None.";
inline constexpr const char* kReconstructionAndValidationTimeS =
    "Time reconstructing and checking the segment at the native rate, s, or None.";
inline constexpr const char* kPositionLimitMarginRad =
    "Smallest clearance to the position bounds per joint, rad (negative: violated), or None.";
inline constexpr const char* kJerkLimitMarginRadS3 =
    "Smallest clearance to the jerk box per joint, rad/s³ (negative: violated), or None.";
// Meeting a limit at the coarse samples does not prove that it holds between them, which is why
// this margin is separate from the one above.
inline constexpr const char* kContinuousJerkLimitMarginRadS3 =
    "Jerk margin between coarse samples per joint, rad/s³ (modal-aware on a coarse grid only), or None.";

}  // namespace candidate_diagnostics

namespace attempt_diagnostics {

inline constexpr const char* kClass = "One QP attempt of a residual switch search, in attempt order; read-only.";
inline constexpr const char* kDurationSamples = "Duration tried, samples.";
inline constexpr const char* kCoarsePeriodS = "Period of the grid the candidate was solved on, s.";
// A raw literal lets the quotes stand unescaped. Any status other than the exact text "feasible"
// is a failure message.
inline constexpr const char* kStatus = R"doc("feasible" or the attempt's failure text.)doc";
// Because it counts from 1, the matching entry of the zero-based attempt_details list is at
// ordinal - 1.
inline constexpr const char* kOrdinal = "1 for the first attempt.";

}  // namespace attempt_diagnostics

namespace fallback_mode_diagnostics {

inline constexpr const char* kClass =
    R"doc(One modal row of one axis at the attach point, flagged where it lies
outside what the modal switch handles well; read-only.)doc";
inline constexpr const char* kAxis = "Axis index.";
inline constexpr const char* kNaturalFrequencyRadS = "Natural frequency ω, rad/s.";
// For example, ω = 4π ≈ 12.57 rad/s is 2 Hz.
inline constexpr const char* kFrequencyHz = "The same frequency in Hz (ω / 2π).";
inline constexpr const char* kDampingRatio = "Damping ratio ζ.";
// A 2 Hz mode on a 0.01 s grid has 0.5 / 0.01 = 50 samples per cycle. NaN compares unequal even to
// itself, so test for it with isnan.
inline constexpr const char* kSamplesPerCycle = "Coarse samples per period of the mode; NaN when undefined.";
// These strings are what Python callers compare against, so they must match the binding's spelling
// exactly. One row can carry several flags, for instance a low frequency and a low damping ratio.
inline constexpr const char* kFlags =
    R"doc(A new list of "physically_invalid_modal_value",
"frequency_below_operational_minimum", "damping_below_operational_range",
"damping_above_operational_range".)doc";

}  // namespace fallback_mode_diagnostics

namespace search_diagnostics {

// Since the later fields are completed in copies, a report taken straight from the planner does
// not show the fallback or window outcome.
inline constexpr const char* kClass =
    R"doc(The report of one residual switch search, down to every QP attempt.
The planner fills the search fields; ShaperCore and the window streams
complete the fallback and window fields in their own copies. Read-only;
nested records are references that keep this record alive.)doc";
inline constexpr const char* kAttempts = "QP attempts spent.";
inline constexpr const char* kSeedDurationSamples = "The seed duration, samples.";
inline constexpr const char* kSelectedCandidate = "The chosen ResidualSwitchCandidateDiagnostics, or None.";
// Ordered differently from the attempt lists and possibly shorter, so the two must not be paired
// by index. If 40, 60 and 50 samples are tried and 40 yields no segment, this list holds 50, then
// 60.
inline constexpr const char* kCandidates =
    "Every attempt that produced a segment, by increasing duration (a new list of references).";
inline constexpr const char* kFallbackReasons =
    "Details reported by attempts, the exhaustion text and the callers' reasons (a new list of str).";
inline constexpr const char* kAttemptedDurationSamples = "Durations tried, samples, in attempt order (a new list).";
inline constexpr const char* kAttemptOutcomes = "Outcome of each attempt, parallel to attempted_duration_samples.";
// With attempted durations 40, 60, 50 and 50 selected, the value is 3 and the Python index is 2.
// It does not index candidates.
inline constexpr const char* kSelectedCandidateOrdinal =
    "1-based position of the selected duration in attempted_duration_samples, or None.";
inline constexpr const char* kAdaptiveFeasibilityTimeS = "Time of the sequential search, s, or None.";
inline constexpr const char* kCandidateScanTimeS = "Time of the residual-optimal scan, s (0 when none ran), or None.";
inline constexpr const char* kWindowSolveTimeS = "Window streams only: time of the window's residual step, s, or None.";
inline constexpr const char* kWindowDeadlineS = "Window streams only: the window's compute deadline, s, or None.";
// A deadline of 0.008 s and a solve time of 0.010 s give -0.002 s, so a negative margin means the
// step ran late.
inline constexpr const char* kWindowDeadlineMarginS = "Window streams only: deadline minus solve time, s, or None.";
inline constexpr const char* kWindowTimingQualified =
    "Window streams only: whether the step met its deadline, or None.";
// The macro has to expand to a string literal to be joined here; the blank line before it starts a
// new paragraph in the help text.
inline constexpr const char* kFallbackAction =
    R"doc(What the output fell back to, or None: "full_shaper" or
"weighted_shaper" (the plain blend), or "raw_passthrough" (a joint window
stream handed out the raw command).

)doc" VANTREL_DOC_RAW_PASSTHROUGH_CASES;
// The quoted values are examples, so callers should be ready for other texts.
inline constexpr const char* kFallbackReason =
    R"doc(Why it fell back (e.g. "target_not_found", "planner_precondition_failed"), or None.)doc";
inline constexpr const char* kFailureStage =
    R"doc(The stage that failed (e.g. "target_detection", "candidate_search", "window_deadline"), or None.)doc";
inline constexpr const char* kFallbackDetail = "The failure text, or None.";
inline constexpr const char* kAttemptDetails = "Every QP attempt (ResidualSwitchAttemptDiagnostics), in attempt order.";
inline constexpr const char* kAttachPointModes =
    "The modal rows at the attach point with their flags (ResidualFallbackModalDiagnostics).";
// Belongs with the spectral radius below: both describe the same attempt, which need not be the
// last one in the list.
inline constexpr const char* kCascadeSamplePeriodS =
    "Period of the last attempt that reported an unstable cascade, s, or None.";
// A discrete linear recursion is stable when this radius is below 1. At 1.02, the slowest-decaying
// part would grow about sevenfold in 100 steps.
inline constexpr const char* kCascadeSpectralRadius = "Spectral radius of that cascade, or None.";

}  // namespace search_diagnostics

namespace switch_result {

// The range includes both ends: start index 120 with 30 samples replaces 120 to 149.
inline constexpr const char* kSolutionClass =
    R"doc(The chosen switch: its segment replaces the raw samples start_index ...
start_index + its sample count - 1 and ends on the aligned shaped branch.
Read-only.)doc";
inline constexpr const char* kStartIndex = "First raw sample the segment replaces.";
// Keeping the raw time stamps lets the segment stand in for the replaced samples without retiming
// them.
inline constexpr const char* kTrajectory =
    "The segment at the native period on the raw time stamps it replaces, with velocities, accelerations and "
    "jerks (JointTrajectory; rad, rad/s, rad/s², rad/s³).";

inline constexpr const char* kPlanResultClass =
    "A successful residual switch search: the solution and how it was found. Read-only.";
// Holding just the solution is enough in Python, since the reference keeps the enclosing result
// from being freed.
inline constexpr const char* kSolution = "The ResidualSwitchSolution (a reference that keeps this result alive).";
inline constexpr const char* kDiagnostics =
    "The ResidualSwitchSearchDiagnostics (a reference that keeps this result alive).";

}  // namespace switch_result

}  // namespace vantrel::bindings::docs
