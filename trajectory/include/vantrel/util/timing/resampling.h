#pragma once

#include <Eigen/Core>
#include <cstdint>
#include <string_view>

#include "vantrel/util/timing/joint_trajectory.h"

namespace vantrel::util::timing {

/// How positions between the trajectory's samples are reconstructed.
enum class ResamplingMethod : std::int32_t {
  LINEAR = 0,  ///< "linear": piecewise-linear in time; derivatives derived afterwards
  CUBIC = 1,   ///< "cubic": not-a-knot cubic spline with its own velocities and accelerations
};

/// How a regular grid of a requested period meets the trajectory's end time.
enum class ResamplingTimeGridMode : std::int32_t {
  /// "exact_dt_append_endpoint": steps of exactly the period from the start;
  /// the end time is appended, or replaces the last point when that point
  /// already lies within a small fraction of a period of it.
  EXACT_DT_APPEND_ENDPOINT = 0,
  /// "exact_dt_trim": steps of exactly the period, stopping at the last
  /// point not after the end.
  EXACT_DT_TRIM = 1,
  /// "exact_duration_adjust_dt": the duration divided into the whole number
  /// of equal steps nearest to the period; starts and ends on the trajectory.
  EXACT_DURATION_ADJUST_DT = 2,
  /// "exact_dt_extend_endpoint": steps of exactly the period until the end
  /// is reached or passed; points after the end hold the end state.
  EXACT_DT_EXTEND_ENDPOINT = 3,
};

/// "linear" or "cubic", exactly (case-sensitive, no spaces).
/// @throws native::InvalidArgumentError "Unsupported resampling method: '<text>'.".
ResamplingMethod ParseResamplingMethod(std::string_view text);

/// One of the four grid-mode texts, exactly.
/// @throws native::InvalidArgumentError "Unsupported resampling time-grid
///   mode: '<text>'.".
ResamplingTimeGridMode ParseResamplingTimeGridMode(std::string_view text);

/// Puts `trajectory` on a regular grid of period `sample_time_s` seconds
/// from its first time, ending as `time_grid_mode` says.
///
/// LINEAR interpolates positions; the result's derivatives are derived on
/// demand. CUBIC fits a not-a-knot cubic spline through all samples (two
/// samples give the straight line, three the parabola) and carries its
/// positions, velocities and accelerations; it costs time and memory linear
/// in the sample count. When CUBIC fails for any reason and `strict` is
/// false, the linear result is returned instead, silently; with `strict` true
/// the failure propagates unchanged.
///
/// @throws native::InvalidArgumentError (no field): "sample_time_s must be
///   positive." (not finite or <= 0); "sample_time_s is too small for the
///   trajectory duration: ..." when the grid would need 2^53 points or more,
///   "sample_time_s is too large for the trajectory times: ..." when grid
///   times would overflow; "Unsupported resampling method." and
///   "Unsupported resampling time-grid mode." for values outside the
///   enumerations; CUBIC only: "`x` must contain at
///   least 2 elements." and "Cubic-spline construction produced non-finite
///   coefficients.". std::bad_alloc when memory runs out.
JointTrajectory ResampleTrajectory(const JointTrajectory& trajectory, double sample_time_s, ResamplingMethod method,
                                   ResamplingTimeGridMode time_grid_mode, bool strict);

/// Samples `trajectory` at `query_time_s` (seconds, strictly increasing,
/// inside the trajectory's time span) by linear interpolation. With
/// `include_derivatives`, the source's velocities and accelerations (derived
/// in the source if needed, which fills its caches) are interpolated the same
/// way and carried; jerks never are. An empty query returns `Copy()`.
///
/// @throws native::InvalidArgumentError "query_time_s must lie inside
///   trajectory.time." for a query before the first or after the last time;
///   repeated, decreasing or NaN queries fail the result's own validation with
///   the messages of `JointTrajectory`.
JointTrajectory SampleTrajectoryAtTimes(const JointTrajectory& trajectory, const Eigen::VectorXd& query_time_s,
                                        bool include_derivatives);

}  // namespace vantrel::util::timing
