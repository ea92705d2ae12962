#pragma once

// A command's peaks against the drive's limits.

#include <Eigen/Core>
#include <vector>

#include "vantrel/control/runtime/model_feedforward.h"

namespace vantrel::control::runtime::feedforward {

/// The difference of order 1–3 of column j of `x` at row k (k ≥ order),
/// over T^order: the velocity, acceleration or jerk every peak here is
/// taken from.
double Difference(const native::RowMajorMatrixXd& x, Eigen::Index k, Eigen::Index j, int order, double t);

/// Peak |velocity|, |acceleration| and |jerk| per joint of a command held
/// linearly between samples, by its first, second and third differences.
struct CommandPeaks {
  Eigen::VectorXd velocity_rad_s, acceleration_rad_s2, jerk_rad_s3;
};

CommandPeaks MeasurePeaks(const native::RowMajorMatrixXd& command_rad, double sample_time_s);

/// Every limit of `limits` the command passes, the largest excess per joint
/// and quantity, with where it peaks.
std::vector<LimitExcess> FindExcesses(const native::RowMajorMatrixXd& command_rad, double sample_time_s,
                                      const shaper::ResidualSwitchLimits& limits);

/// The factor by which slowing a command uniformly would bring it within
/// its derivative limits, were it a rigid re-timing: velocity scales with
/// 1/s, acceleration 1/s², jerk 1/s³. 1 when it holds them.
double StretchForLimits(const native::RowMajorMatrixXd& command_rad, double sample_time_s,
                        const shaper::ResidualSwitchLimits& limits);

/// Refuses limits no command can hold (see `ModelFeedforward::ProcessTrajectory`).
void RefuseUnholdableLimits(const shaper::ResidualSwitchLimits& limits, const native::RowMajorMatrixXd& reference_rad,
                            const Eigen::VectorXd& start_command_rad, const Eigen::VectorXd& end_command_rad);

}  // namespace vantrel::control::runtime::feedforward
