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

/// The tool point's largest distance, m, from where `arm` rests under the
/// command's last row, from the row where the command comes to rest, over
/// the rest of the command and `hold_s` of it held: `arm` simulated from
/// static equilibrium under the first row, with its effects (a servo, link
/// friction, a soft zone), with steps no longer than 0.5 ms, 0.125 ms when
/// the links rub (friction's smooth sign needs them), at most 1000 a
/// sample.
///
/// The row of rest is the last row that differs from the one before it, so
/// a command that ends on a held tail is judged from where it stops moving.
double PredictToolResidualM(const ElasticJointArm& arm, const native::RowMajorMatrixXd& command_rad,
                            double sample_time_s, double hold_s, DynamicsWorkspace& workspace);

}  // namespace vantrel::util
