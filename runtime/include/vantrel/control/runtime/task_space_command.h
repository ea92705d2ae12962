#pragma once

#include <Eigen/Core>
#include <cstddef>
#include <optional>

#include "vantrel/native/row_major_matrix.h"

namespace vantrel::control::runtime {

/// A commanded tool path in Cartesian space, one row per sample, in the world
/// frame of the robot's root link.
struct TaskSpaceCommand {
  /// TCP positions, N × 3, m.
  native::RowMajorMatrixXd positions_m;
  /// TCP orientations as unit quaternions (x, y, z, w), N × 4; absent for a
  /// position-only command.
  std::optional<native::RowMajorMatrixXd> orientations_xyzw;
};

/// The time of every sample of a task-space command: `time_s` when given,
/// else i · `sample_time_s` for i = 0 … `sample_count` − 1. Equal neighbours
/// are allowed (a command may hold a sample twice).
///
/// @throws native::InvalidArgumentError "sample_time_s must be finite and
///   positive" (field "sample_time_s"); without `time_s`, "sample_count is
///   too large for one time vector" (field "sample_count") beyond the largest
///   Eigen::Index; with it, and with field "time_s", "time_vector
///   length mismatch" when `time_s` does not hold `sample_count` entries,
///   "time_vector must be finite", "time_vector must be nondecreasing".
Eigen::VectorXd NormalizeTaskTimeVector(const std::optional<Eigen::VectorXd>& time_s, std::size_t sample_count,
                                        double sample_time_s);

/// Every row of `orientations_xyzw` (N × 4, x, y, z, w) divided by its norm.
/// The sign of each row is kept: no hemisphere is chosen, so q and −q stay
/// distinct rows for the same rotation. Zero rows give a 0 × 4 result.
///
/// @throws native::InvalidArgumentError with field "orientations_xyzw":
///   "orientations must be a finite matrix shaped (N, 4)", then "orientation
///   quaternions must have nonzero norm" for a row whose norm is zero or
///   overflows.
native::RowMajorMatrixXd NormalizeQuaternionSequence(const native::RowMajorMatrixXd& orientations_xyzw);

/// Splits a raw command of N ≥ 1 rows into positions (columns 0–2, m) and,
/// for a 7-column command, normalised orientations (columns 3–6, x, y, z, w).
///
/// @throws native::InvalidArgumentError with field "command": "task command
///   must be shaped (N, 3) or (N, 7)", "task command must contain only finite
///   values"; then the errors of `NormalizeQuaternionSequence`.
TaskSpaceCommand NormalizeTaskSpaceCommand(const native::RowMajorMatrixXd& command);

}  // namespace vantrel::control::runtime
