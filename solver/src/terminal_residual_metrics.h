#pragma once

#include <cstddef>
#include <map>

#include "vantrel/native/row_major_matrix.h"

namespace vantrel::control::shaper::detail {

/// The terminal residual of every modelled axis after a switch segment, as
/// both the switch solve and the native-rate check report it.
struct TerminalResidualMetrics {
  std::map<std::size_t, native::RowMajorMatrixXd> residual_by_axis_rad;  ///< H × 1 each
  std::map<std::size_t, double> rms_by_axis_rad;
  std::map<std::size_t, double> peak_by_axis_rad;
  double normalized_energy = 0.0;  ///< Σ Σ residual² / amplitude², amplitude >= 1 mrad
  double largest_peak_rad = 0.0;   ///< the largest per-axis peak; 0 without axes
  double peak_sum_rad = 0.0;       ///< Σ of the per-axis peaks

  /// Records the residual of `axis` (H × 1, H >= 1), normalised by
  /// `amplitude_rad` (see ResidualAmplitudeRad).
  void Record(std::size_t axis, native::RowMajorMatrixXd residual, double amplitude_rad);
  /// The mean of the per-axis peaks; 0 without axes.
  double AveragePeakRad() const;
};

/// max(1 mrad, |move_rad|): the amplitude an axis's squared residual is
/// normalised by, so that an axis that barely moves is not weighed without
/// bound.
double ResidualAmplitudeRad(double move_rad);

}  // namespace vantrel::control::shaper::detail
