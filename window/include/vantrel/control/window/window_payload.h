#pragma once

#include <Eigen/Core>
#include <cstddef>
#include <optional>

#include "vantrel/control/window/window_metadata.h"
#include "vantrel/native/row_major_matrix.h"

namespace vantrel::control::window {

/// A window of samples without timing information, as a lifted MPC producer
/// hands it to its solve session.
///
/// Rows are samples (row-major), columns joints or axes. The rows cover the
/// half-open global sample range [`start_index`, `stop_index`). A plain record
/// without invariants: trust it only after `ValidateWindowSlice`.
struct WindowSlice {
  native::RowMajorMatrixXd positions;
  /// Same shape as `positions` when present.
  std::optional<native::RowMajorMatrixXd> velocities;
  /// Same shape as `positions` when present.
  std::optional<native::RowMajorMatrixXd> accelerations;
  /// One time stamp (s) per row when present.
  std::optional<Eigen::VectorXd> time_s;
  std::size_t start_index = 0;  ///< global index of the first row
  std::size_t stop_index = 0;   ///< global index one past the last row
  WindowMetadata metadata;
};

/// One produced window: the unit an asynchronous window buffer queues and
/// hands out.
///
/// The fields of `WindowSlice`, plus the wall time its production took. A
/// plain record without invariants: trust it only after
/// `ValidateWindowPayload`.
struct WindowPayload {
  native::RowMajorMatrixXd positions;
  /// Same shape as `positions` when present.
  std::optional<native::RowMajorMatrixXd> velocities;
  /// Same shape as `positions` when present.
  std::optional<native::RowMajorMatrixXd> accelerations;
  /// One time stamp (s) per row when present.
  std::optional<Eigen::VectorXd> time_s;
  std::size_t start_index = 0;  ///< global index of the first row
  std::size_t stop_index = 0;   ///< global index one past the last row
  /// Wall time (s) producing the window took; finite and not negative.
  double compute_time_s = 0.0;
  WindowMetadata metadata;
};

}  // namespace vantrel::control::window
