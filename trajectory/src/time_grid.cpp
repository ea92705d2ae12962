#include "time_grid.h"

#include <cmath>

#include "vantrel/native/error_types.h"

namespace vantrel::util::timing::detail {
namespace {

// Grid indices are converted to double and multiplied by the period; below
// 2^53 every index is an exact double, so points stay distinct and ordered.
constexpr double kMaxGridSteps = 9007199254740992.0;  // 2^53

// The end point replaces the last regular point when it lies this close to
// it: a tiny fraction of the period, never a multiple of the absolute time,
// so that hours into a session no whole sample is swallowed. The floor only
// matters for periods below a microsecond.
constexpr double kEndpointToleranceOfPeriod = 1e-5;
constexpr double kEndpointToleranceFloorS = 1e-12;

Eigen::Index StepCount(double steps) {
  // Written so that NaN and infinity fail too; the cast below is then in range.
  if (!(steps < kMaxGridSteps - 1.0)) {
    throw native::InvalidArgumentError(
        "sample_time_s is too small for the trajectory duration: the time grid would need 2^53 points or more.");
  }
  return static_cast<Eigen::Index>(steps);
}

Eigen::VectorXd RegularGrid(double t_start, double dt, Eigen::Index last_index) {
  Eigen::VectorXd grid(last_index + 1);
  for (Eigen::Index i = 0; i <= last_index; ++i) grid[i] = t_start + static_cast<double>(i) * dt;
  return grid;
}

}  // namespace

Eigen::VectorXd BuildResamplingTimeGrid(ResamplingTimeGridMode mode, double t_start, double t_end, double dt) {
  if (!std::isfinite(dt) || dt <= 0.0) throw native::InvalidArgumentError("sample_time_s must be positive.");
  const double duration = t_end - t_start;
  if (duration < 0.0) throw native::InvalidArgumentError("trajectory.time must be nondecreasing.");
  if (duration == 0.0) return Eigen::VectorXd::Constant(1, t_start);

  const double steps = duration / dt;
  Eigen::VectorXd grid;
  switch (mode) {
    case ResamplingTimeGridMode::EXACT_DT_APPEND_ENDPOINT: {
      const Eigen::Index n = StepCount(std::floor(steps));
      grid = RegularGrid(t_start, dt, n);
      const double tolerance_s = kEndpointToleranceOfPeriod * dt + kEndpointToleranceFloorS;
      // The first point is the trajectory's start and is never replaced: a
      // duration below one period keeps both ends. A last point at or past the
      // end (rounding of n·dt) is replaced too, so the grid stays increasing.
      if (n >= 1 && grid[n] >= t_end - tolerance_s) {
        grid[n] = t_end;
      } else {
        grid.conservativeResize(n + 2);
        grid[n + 1] = t_end;
      }
      break;
    }
    case ResamplingTimeGridMode::EXACT_DT_TRIM:
      grid = RegularGrid(t_start, dt, StepCount(std::floor(steps)));
      break;
    case ResamplingTimeGridMode::EXACT_DURATION_ADJUST_DT: {
      // nearbyint follows the current rounding mode: ties to even by default.
      const Eigen::Index n = std::max<Eigen::Index>(1, StepCount(std::nearbyint(steps)));
      grid.resize(n + 1);
      // The product before the division lands the last point on the end.
      for (Eigen::Index i = 0; i <= n; ++i) grid[i] = t_start + (static_cast<double>(i) * duration) / static_cast<double>(n);
      break;
    }
    case ResamplingTimeGridMode::EXACT_DT_EXTEND_ENDPOINT:
      grid = RegularGrid(t_start, dt, std::max<Eigen::Index>(1, StepCount(std::ceil(steps))));
      break;
    default:
      throw native::InvalidArgumentError("Unsupported resampling time-grid mode.");
  }
  // Points grow with their index; the last one is the largest.
  if (!std::isfinite(grid[grid.size() - 1])) {
    throw native::InvalidArgumentError(
        "sample_time_s is too large for the trajectory times: the time grid would leave the finite range.");
  }
  return grid;
}

}  // namespace vantrel::util::timing::detail
