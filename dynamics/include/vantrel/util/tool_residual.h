#pragma once

// The vibration a command leaves at the tool point, as a model predicts it:
// the one measure every check of a command against raw uses (the
// feedforward's, the shaping's), so that both judge alike.

#include "vantrel/util/elastic_joint_arm.h"

namespace vantrel::util {

/// What a prediction can play in bounded time and memory. The sample time
/// lies in [kShortestResidualSampleTimeS, kLongestResidualSampleTimeS] (the
/// arm's step is at most 0.5 ms and 1000 steps a sample); the hold is at
/// most kMaxResidualHoldS and kMaxResidualHoldSamples samples (100 s at
/// 1 kHz: 1.6 s of simulation, tens of MB).
inline constexpr double kShortestResidualSampleTimeS = 1e-5;
inline constexpr double kLongestResidualSampleTimeS = 0.5;
inline constexpr double kMaxResidualHoldS = 60.0;
inline constexpr double kMaxResidualHoldSamples = 1e5;

/// Refuses a `sample_time_s` and a `hold_s` outside those bounds, naming
/// `sample_time_field` and `hold_field` (the caller's arguments).
/// @throws native::InvalidArgumentError "<field> must be finite and
///         positive", with the bound after it when it is one.
void CheckResidualTiming(double sample_time_s, double hold_s, const char* sample_time_field, const char* hold_field);

/// How close `PredictToolResidualM` comes to the fine integration of the
/// whole command and its hold (steps of 0.125 ms): within this share of the
/// residual plus kToolResidualPredictionFloorM, the bound its test holds on
/// a table of moves. The floor is the integration's own noise on a command
/// that leaves almost nothing (the model's inverse leaves 1e-10–1e-7 m),
/// a million times below the raw residuals the check compares it with.
inline constexpr double kToolResidualPredictionTolerance = 1e-4;
inline constexpr double kToolResidualPredictionFloorM = 1e-10;

/// The tool point's largest distance, m, from where `arm` rests under the
/// command's last row, from the row where the command comes to rest, over
/// the rest of the command and `hold_s` of it held: `arm` simulated from
/// static equilibrium under the first row, with at most 1000 steps a
/// sample.
///
/// The row of rest is the last row that differs from the one before it, so
/// a command that ends on a held tail is judged from where it stops moving.
///
/// An arm with effects (a servo, link friction, a soft zone) is simulated
/// over the whole command with steps no longer than 0.5 ms, 0.125 ms when
/// the links rub (friction's smooth sign needs them).
///
/// An arm without them is predicted at less than half that cost, the
/// same simulation to within kToolResidualPredictionTolerance (and its
/// floor):
/// - the command's leading rest is not played: the arm stays in its static
///   equilibrium while the first row is held;
/// - the steps are as long as 0.2 / |s| allows, |s| the fastest pole of
///   the arm linearised at the first and the last row, a sample at most
///   and never shorter than 0.5 ms: on the UR5 (|s| ≤ 78 rad/s) one step a
///   millisecond;
/// - where the arm rings by less than 1e-6 rad at the row of rest (the
///   links' distance from their rest and their rates over the slowest
///   pole; the model's own inverse commands ring at 1e-8–1e-7 rad), the
///   hold is the free ringing of the arm linearised about its rest,
///   stepped exactly by its transition matrix, the tool point from the
///   full forward kinematics; ringing beyond it is played on from where
///   the move left the arm, as one run.
/// Measured against the fine integration: raw quintics of 0.3–3 s
/// (payloads of 0–3 kg, linear and hardening springs) within 6e-9 of
/// their residual; a 0.3 rad step, whose one-sample jump the step resolves
/// least well, within 5.2e-5 (0.28 m, off by 15 µm); the model's inverse
/// commands, which leave 3e-10 and 6e-8 m, within 2.3e-11 m.
double PredictToolResidualM(const ElasticJointArm& arm, const native::RowMajorMatrixXd& command_rad,
                            double sample_time_s, double hold_s, DynamicsWorkspace& workspace);

/// How close `EstimateToolResidualM` comes to `PredictToolResidualM`:
/// within this share of its residual plus kToolResidualEstimateFloorM, the
/// bound its test holds on a table of moves. The floor is the long step's
/// own error on what the move excites (a few 1e-4 of a raw move's
/// residual), which a command that cancels its own ringing does not
/// cancel in the estimate: the model's inverse commands, which leave
/// 3e-10 and 6e-8 m, read 3e-8 and 1.2e-6 m.
inline constexpr double kToolResidualEstimateTolerance = 0.02;
inline constexpr double kToolResidualEstimateFloorM = 2e-6;

/// `PredictToolResidualM` at a fifth to a third of its cost, for a check
/// that weighs commands against each other, whose residuals differ by far
/// more than this estimate's error. An arm with effects is predicted as
/// `PredictToolResidualM` predicts it; for one without:
/// - the move is played on every m-th row of the command (counted back
///   from the row of rest, which it ends on), m·sample_time_s as long as
///   0.4 / |s| allows (|s| as there, at most 8 samples), each inner row
///   moved against its curvature so that the line through them keeps the
///   fine command's slow content: the fastest mode's phase drifts by
///   (|s| h)^5 / 120 a step. On the UR5 at 1 kHz, m = 5;
/// - the hold is the linearised arm's ringing wherever the arm rings by
///   less than 1e-2 rad at the row of rest (raw moves of the UR5 ring at a
///   few 1e-3 rad; the gravity's and the hardening's curvature make it a
///   few 1e-4 of the residual off), else played on every m-th sample;
/// - a run the long step makes diverge (springs that harden far under a
///   jump of the command) is predicted as `PredictToolResidualM` does.
/// Measured against `PredictToolResidualM` on the UR5 with hardening
/// springs at 0 and 3 kg: quintics of 0.3–2.8 s and the check's raw,
/// shaped and fallback commands within 0.42 % (1e-5–1e-1 m), a 0.3 rad
/// step within 1.1 %; 3 to 6 times faster.
///
/// @throws as `PredictToolResidualM`.
double EstimateToolResidualM(const ElasticJointArm& arm, const native::RowMajorMatrixXd& command_rad,
                             double sample_time_s, double hold_s, DynamicsWorkspace& workspace);

}  // namespace vantrel::util
