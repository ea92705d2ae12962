/*
 * Reduces each axis's terminal residual to its RMS and peak while keeping running totals across
 * the axes.
 */
#include "terminal_residual_metrics.h"

#include <algorithm>
#include <cmath>
#include <utility>

namespace vantrel::control::shaper::detail {

double ResidualAmplitudeRad(double move_rad) { return std::max(1e-3, std::abs(move_rad)); }

// Call once per axis: a repeat replaces the map entries but adds to the totals again.
void TerminalResidualMetrics::Record(std::size_t axis, native::RowMajorMatrixXd residual, double amplitude_rad) {
  const double squares = residual.squaredNorm();
  const double peak = residual.cwiseAbs().maxCoeff();
  rms_by_axis_rad[axis] = std::sqrt(squares / static_cast<double>(residual.size()));
  peak_by_axis_rad[axis] = peak;
  normalized_energy += squares / (amplitude_rad * amplitude_rad);
  largest_peak_rad = std::max(largest_peak_rad, peak);
  peak_sum_rad += peak;
  // Moved last, since the norms and size above read it.
  residual_by_axis_rad[axis] = std::move(residual);
}

double TerminalResidualMetrics::AveragePeakRad() const {
  return peak_by_axis_rad.empty() ? 0.0 : peak_sum_rad / static_cast<double>(peak_by_axis_rad.size());
}

}  // namespace vantrel::control::shaper::detail
