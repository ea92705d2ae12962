/*
 * Resamples a trajectory either on a regular grid built from a period or at times chosen by the
 * caller. On the grid path the mode fixes the output times, the queries are derived from them, and
 * positions are then interpolated linearly or by a cubic spline. Each result is constructed as a
 * new trajectory, whose constructor repeats the checks on finiteness and time order.
 */
#include "vantrel/util/timing/resampling.h"

#include <exception>
#include <string>
#include <utility>

#include "cubic_spline.h"
#include "linear_interpolation.h"
#include "time_grid.h"
#include "vantrel/native/error_types.h"

namespace vantrel::util::timing {
namespace {

Eigen::VectorXd TrajectoryGrid(const JointTrajectory& trajectory, ResamplingTimeGridMode mode, double sample_time_s) {
  // For times 0 to 1 and a period of 0.3, appending gives 0, 0.3, 0.6, 0.9, 1; trimming stops at
  // 0.9; adjusting uses three steps of one third; extending runs on to 1.2.
  return detail::BuildResamplingTimeGrid(mode, trajectory.time[0], trajectory.time[trajectory.time.size() - 1],
                                         sample_time_s);
}

// Points of the extended grid past the end are evaluated at the end: the
// motion has stopped there, not continued along the end polynomial. Every
// other grid is queried as it stands, without a copy; `clamped` holds the
// queries otherwise.
const Eigen::VectorXd& QueryTimes(const Eigen::VectorXd& grid, ResamplingTimeGridMode mode, double last_time_s,
                                  Eigen::VectorXd& clamped) {
  if (mode != ResamplingTimeGridMode::EXACT_DT_EXTEND_ENDPOINT) return grid;
  // With an end at 1, a grid point at 1.2 is queried at 1, while the output keeps 1.2 as its time
  // stamp. The returned reference points to one of the caller's two vectors, so both must stay
  // alive while it is used.
  clamped = grid.cwiseMin(last_time_s);
  return clamped;
}

JointTrajectory ResampleLinear(const JointTrajectory& trajectory, ResamplingTimeGridMode mode, double sample_time_s) {
  Eigen::VectorXd grid = TrajectoryGrid(trajectory, mode, sample_time_s);
  Eigen::VectorXd clamped;
  const Eigen::VectorXd& queries = QueryTimes(grid, mode, trajectory.time[trajectory.time.size() - 1], clamped);
  native::RowMajorMatrixXd positions = detail::InterpolateRowsLinear(queries, trajectory.time, trajectory.positions);
  // Derivatives are left unset, so the result differentiates its own resampled positions when
  // asked; those of the source are not carried over. The grid is moved only now because the
  // queries may refer to it.
  return JointTrajectory(std::move(positions), std::nullopt, std::nullopt, std::move(grid));
}

JointTrajectory ResampleCubicSpline(const JointTrajectory& trajectory, ResamplingTimeGridMode mode,
                                    double sample_time_s) {
  Eigen::VectorXd grid = TrajectoryGrid(trajectory, mode, sample_time_s);
  Eigen::VectorXd clamped;
  const Eigen::VectorXd& queries = QueryTimes(grid, mode, trajectory.time[trajectory.time.size() - 1], clamped);
  detail::CubicSplineSamples samples = detail::EvaluateCubicSpline(
      trajectory.time, trajectory.positions, detail::BuildNotAKnotCubicSpline(trajectory.time, trajectory.positions),
      queries);
  // Velocities and accelerations come from the spline's own derivatives, so they are already
  // cached in the result. Any supplied with the source trajectory are not used.
  return JointTrajectory(std::move(samples.values), std::move(samples.first), std::move(samples.second),
                         std::move(grid));
}

}  // namespace

ResamplingMethod ParseResamplingMethod(std::string_view text) {
  if (text == "linear") return ResamplingMethod::LINEAR;
  if (text == "cubic") return ResamplingMethod::CUBIC;
  throw native::InvalidArgumentError("Unsupported resampling method: '" + std::string(text) + "'.");
}

ResamplingTimeGridMode ParseResamplingTimeGridMode(std::string_view text) {
  if (text == "exact_dt_append_endpoint") return ResamplingTimeGridMode::EXACT_DT_APPEND_ENDPOINT;
  if (text == "exact_dt_trim") return ResamplingTimeGridMode::EXACT_DT_TRIM;
  if (text == "exact_duration_adjust_dt") return ResamplingTimeGridMode::EXACT_DURATION_ADJUST_DT;
  if (text == "exact_dt_extend_endpoint") return ResamplingTimeGridMode::EXACT_DT_EXTEND_ENDPOINT;
  throw native::InvalidArgumentError("Unsupported resampling time-grid mode: '" + std::string(text) + "'.");
}

JointTrajectory ResampleTrajectory(const JointTrajectory& trajectory, double sample_time_s, ResamplingMethod method,
                                   ResamplingTimeGridMode time_grid_mode, bool strict) {
  // Checked before the branch below, since any other value would otherwise fall through to linear
  // interpolation.
  if (method != ResamplingMethod::LINEAR && method != ResamplingMethod::CUBIC) {
    throw native::InvalidArgumentError("Unsupported resampling method.");
  }
  if (method == ResamplingMethod::CUBIC) {
    try {
      return ResampleCubicSpline(trajectory, time_grid_mode, sample_time_s);
    } catch (const std::exception&) {
      // Without strict, a failed spline falls through to the linear method. An invalid period or
      // mode still throws, because the linear path builds the same grid again.
      if (strict) throw;
    }
  }
  return ResampleLinear(trajectory, time_grid_mode, sample_time_s);
}

JointTrajectory SampleTrajectoryAtTimes(const JointTrajectory& trajectory, const Eigen::VectorXd& query_time_s,
                                        bool include_derivatives) {
  // An empty query returns the whole trajectory on its original times, not an empty one.
  if (query_time_s.size() == 0) return trajectory.Copy();
  const double first_s = trajectory.time[0];
  const double last_s = trajectory.time[trajectory.time.size() - 1];
  // Comparisons with NaN are false: NaN queries pass here and are refused by
  // the result's own validation.
  for (Eigen::Index q = 0; q < query_time_s.size(); ++q) {
    // Both end times are accepted, but nothing outside them is: the interpolation would hold the
    // end row there instead of reporting the error.
    if (query_time_s[q] < first_s || query_time_s[q] > last_s) {
      throw native::InvalidArgumentError("query_time_s must lie inside trajectory.time.");
    }
  }
  native::RowMajorMatrixXd positions = detail::InterpolateRowsLinear(query_time_s, trajectory.time, trajectory.positions);
  if (!include_derivatives) return JointTrajectory(std::move(positions), std::nullopt, std::nullopt, query_time_s);
  // Derivatives are interpolated from the source's, not differentiated from the new positions, so
  // sparse queries do not coarsen them.
  native::RowMajorMatrixXd accelerations =
      detail::InterpolateRowsLinear(query_time_s, trajectory.time, trajectory.accelerations());
  native::RowMajorMatrixXd velocities =
      detail::InterpolateRowsLinear(query_time_s, trajectory.time, trajectory.velocities());
  // The queries become the time vector, so the constructor also refuses repeated or descending
  // ones.
  return JointTrajectory(std::move(positions), std::move(velocities), std::move(accelerations), query_time_s);
}

}  // namespace vantrel::util::timing
