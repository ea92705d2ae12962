/*
 * Brings task-space input into one checked form: times that never step back, unit quaternions, and
 * a command split into positions and optional orientations. Bad input is refused with an error
 * naming the field; the only values altered are quaternions, which are scaled to unit length. A
 * command with seven columns passes its last four through the same quaternion routine that callers
 * can use directly.
 */
#include "vantrel/control/runtime/task_space_command.h"

#include <cmath>
#include <limits>

#include "vantrel/native/error_types.h"
#include "vantrel/native/shape_refusal.h"

namespace vantrel::control::runtime {

// The sample time is checked even when times are given and it goes unused. Without times, sample i
// gets i × sample_time_s: three samples at 0.01 give 0, 0.01 and 0.02. Multiplying by the index
// avoids the rounding a running sum would gather.
Eigen::VectorXd NormalizeTaskTimeVector(const std::optional<Eigen::VectorXd>& time_s, std::size_t sample_count,
                                        double sample_time_s) {
  if (!std::isfinite(sample_time_s) || sample_time_s <= 0.0) {
    throw native::InvalidArgumentError("sample_time_s must be finite and positive", "sample_time_s");
  }
  if (!time_s) {
    if (sample_count > static_cast<std::size_t>(std::numeric_limits<Eigen::Index>::max())) {
      throw native::InvalidArgumentError("sample_count is too large for one time vector", "sample_count");
    }
    Eigen::VectorXd generated(static_cast<Eigen::Index>(sample_count));
    for (Eigen::Index i = 0; i < generated.size(); ++i) generated[i] = static_cast<double>(i) * sample_time_s;
    return generated;
  }
  if (static_cast<std::size_t>(time_s->size()) != sample_count) {
    throw native::InvalidArgumentError("time_vector length mismatch", "time_s");
  }
  if (!time_s->allFinite()) throw native::InvalidArgumentError("time_vector must be finite", "time_s");
  // Equal neighbours pass; only a step back in time is refused.
  for (Eigen::Index i = 1; i < time_s->size(); ++i) {
    if ((*time_s)[i - 1] > (*time_s)[i]) {
      throw native::InvalidArgumentError("time_vector must be nondecreasing", "time_s");
    }
  }
  return *time_s;
}

// A matrix of 0 rows and 4 columns passes and comes back empty, so a caller that needs a sample
// checks the row count itself. Signs are kept: q and -q stay distinct rows.
native::RowMajorMatrixXd NormalizeQuaternionSequence(const native::RowMajorMatrixXd& orientations_xyzw) {
  if (orientations_xyzw.cols() != 4 || !orientations_xyzw.allFinite()) {
    throw native::InvalidArgumentError("orientations must be a finite matrix shaped (N, 4)", "orientations_xyzw");
  }
  native::RowMajorMatrixXd normalized(orientations_xyzw.rows(), 4);
  for (Eigen::Index row = 0; row < orientations_xyzw.rows(); ++row) {
    // The scaled norm: entries near the limits of double neither overflow nor
    // vanish when squared.
    const double norm = orientations_xyzw.row(row).stableNorm();
    // Finite entries can still have an infinite norm, as with four entries near the largest
    // double; dividing by it would give a zero row.
    if (!(norm > 0.0) || !std::isfinite(norm)) {
      throw native::InvalidArgumentError("orientation quaternions must have nonzero norm", "orientations_xyzw");
    }
    normalized.row(row) = orientations_xyzw.row(row) / norm;
  }
  return normalized;
}

TaskSpaceCommand NormalizeTaskSpaceCommand(const native::RowMajorMatrixXd& command) {
  if (command.rows() < 1 || (command.cols() != 3 && command.cols() != 7)) {
    throw native::InvalidArgumentError(native::ShapeRefusal("task command must be shaped (N, 3) or (N, 7)",
                                                            "(N, 3) or (N, 7) with N >= 1",
                                                            {command.rows(), command.cols()}),
                                       "command");
  }
  if (!command.allFinite()) {
    throw native::InvalidArgumentError("task command must contain only finite values", "command");
  }
  TaskSpaceCommand normalized;
  normalized.positions_m = command.leftCols(3);
  // With three columns the orientations stay unset, which marks the command as position-only.
  if (command.cols() == 7) normalized.orientations_xyzw = NormalizeQuaternionSequence(command.rightCols(4));
  return normalized;
}

}  // namespace vantrel::control::runtime
