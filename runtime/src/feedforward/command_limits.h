#pragma once

// A command's peaks against the drive's limits.

#include <Eigen/Core>
#include <optional>
#include <string>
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

/// The limits a call holds its command to: the caller's, and the URDF's
/// where the caller leaves one unset and `urdf_limits` is on.
struct DriveLimits {
  std::optional<shaper::ResidualSwitchLimits> limits;
  std::optional<Eigen::VectorXd> effort_nm;
};

/// `options.limits` and `options.max_effort_nm`, each unset field taken
/// from `urdf` and `urdf_effort_nm` when `options.urdf_limits`.
DriveLimits EffectiveLimits(const ModelFeedforwardOptions& options, const shaper::ResidualSwitchLimits& urdf,
                            const Eigen::VectorXd& urdf_effort_nm, std::size_t joint_count);

/// The largest |torque| per joint past `effort_nm`, as `FindExcesses`
/// reports the command's ("effort", N·m).
std::vector<LimitExcess> FindEffortExcesses(const native::RowMajorMatrixXd& torque_nm, double sample_time_s,
                                            const Eigen::VectorXd& effort_nm);

/// Refuses (`LimitPolicy::REFUSE`) with a native::InvalidArgumentError
/// naming "limits": "the command passes the <quantity> limit of joint <j>
/// (<name>): <peak> against <limit> at <time> s (limit_policy 'refuse')".
[[noreturn]] void RefuseExcess(const LimitExcess& excess, const std::vector<std::string>& joint_names);

/// Refuses a reference that leaves the URDF's joint limits, naming
/// "reference_rad" and the joint: "reference_rad row <k> puts joint <j>
/// (<name>) at <q> rad, outside its limits [<lower>, <upper>] rad".
void RefuseOutsideJointLimits(const native::RowMajorMatrixXd& reference_rad,
                              const std::pair<Eigen::VectorXd, Eigen::VectorXd>& bounds_rad,
                              const std::vector<std::string>& joint_names);

/// Refuses limits no command can hold (see `ModelFeedforward::ProcessTrajectory`).
void RefuseUnholdableLimits(const shaper::ResidualSwitchLimits& limits, const native::RowMajorMatrixXd& reference_rad,
                            const Eigen::VectorXd& start_command_rad, const Eigen::VectorXd& end_command_rad);

}  // namespace vantrel::control::runtime::feedforward
