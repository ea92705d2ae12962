#pragma once

#include <Eigen/Core>

#include "vantrel/native/row_major_matrix.h"

namespace vantrel::control::runtime {

/// Re-times the raw orientations of a task-space command along its shaped
/// translation, so that orientation follows translational progress rather
/// than the clock: each shaped sample gets the raw orientation of the moment
/// at which the raw translation had come as far along its path as the shaped
/// translation has at that sample.
///
/// Progress is the cumulative Euclidean path length of the rows.
/// - A shaped path that ends where the raw path ends (within 1e-9 m; a
///   finished move) is mapped by progress relative to each path's length:
///   shaping cuts corners, so the shaped path is shorter wherever the raw
///   path turns, and only the relative mapping lands its last sample on the
///   raw orientation of the end of the raw path.
/// - A shaped path that ends elsewhere (an unfinished block whose shaped
///   branch still lags) is mapped by absolute path length in metres, so its
///   progress is never overstated.
/// Raw samples that do not move add no progress: a path length reached
/// during a pause maps to the moment the pause began, so a turn of the tool
/// made while the raw position stands still is not followed on its own. A
/// raw path that never
/// moves (one sample, or a length of at most 1e-12 m) maps by time instead:
/// shaped sample i takes raw time `shaped_time_s[i]`, clamped to the raw time
/// span. The orientations are then interpolated with
/// `SlerpQuaternionSequence` at the raw moments found.
///
/// @param raw_positions_m N × 3, m.
/// @param raw_orientations_xyzw N × 4 (x, y, z, w), any nonzero norm.
/// @param raw_time_s N times, s, nondecreasing.
/// @param shaped_positions_m M × 3, m.
/// @param shaped_time_s M times, s.
/// @return M × 4 unit quaternions, one per shaped sample.
/// @throws native::InvalidArgumentError, in this order: "<name> must be a
///   nonempty finite matrix shaped (N, 3)" (field "raw_positions_m", then
///   "shaped_positions_m"); "raw_time length mismatch" (field "raw_time_s");
///   "shaped_time length mismatch" (field "shaped_time_s"); the errors of
///   `NormalizeQuaternionSequence`; "raw orientation sample count mismatch"
///   (field "raw_orientations_xyzw"); "task-space times must be finite"
///   (field "time_s"); "raw_time must be nondecreasing" (field
///   "raw_time_s").
native::RowMajorMatrixXd AlignOrientationsToTranslationPath(const native::RowMajorMatrixXd& raw_positions_m,
                                                            const native::RowMajorMatrixXd& raw_orientations_xyzw,
                                                            const Eigen::VectorXd& raw_time_s,
                                                            const native::RowMajorMatrixXd& shaped_positions_m,
                                                            const Eigen::VectorXd& shaped_time_s);

}  // namespace vantrel::control::runtime
