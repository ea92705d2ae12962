/*
 * Translates user-level switch limits and an aligned switch point into the request a residual
 * switch planner takes. Magnitudes become symmetric boxes, and durations in seconds or fractions
 * become sample counts on the point's sample period.
 */
#include "vantrel/control/shaper/residual_switch_state_limits.h"

#include <algorithm>
#include <utility>

#include "vantrel/control/shaper/seconds_to_samples.h"

namespace vantrel::control::shaper {

// An absent magnitude gives no box at all, which differs from a zero magnitude, whose box admits
// only zero. A magnitude of 2 gives [-2, 2].
std::optional<util::timing::JointStateBox> SymmetricStateBox(const std::optional<Eigen::VectorXd>& magnitude) {
  if (!magnitude) return std::nullopt;
  // Negation flips the sign bit, so a zero magnitude keeps a −0.0 lower bound.
  return util::timing::JointStateBox(-*magnitude, *magnitude);
}

// Position keeps its own lower and upper bounds, since they need not be symmetric about zero; the
// derivatives are given as magnitudes.
util::timing::JointStateLimits ResidualSwitchStateLimits(const ResidualSwitchLimits& limits) {
  std::optional<util::timing::JointStateBox> position;
  if (limits.position_bounds_rad) {
    position.emplace(limits.position_bounds_rad->first, limits.position_bounds_rad->second);
  }
  return util::timing::JointStateLimits(std::move(position), SymmetricStateBox(limits.max_velocity_rad_s),
                                        SymmetricStateBox(limits.max_acceleration_rad_s2),
                                        SymmetricStateBox(limits.max_jerk_rad_s3));
}

ResidualSwitchRequest AlignedSwitchRequest(const ResidualSwitchLimits& limits, util::timing::JointTrajectory raw,
                                           util::timing::JointTrajectory shaped, const AlignedSwitchPoint& point) {
  // Takes over both trajectories; from here on the raw one must be read through the request.
  ResidualSwitchRequest request{std::move(raw), std::move(shaped)};
  request.attach_index = point.target_index;
  // With no transition margin the transition starts at the target itself,
  // where no segment can end; it then starts one sample earlier.
  request.latest_start_index = std::min(point.transition_start_index, point.target_index - 1);
  request.advance_s = point.advance_s;
  request.shaping_weight = point.shaping_weight;
  request.state_limits = ResidualSwitchStateLimits(limits);
  request.max_qp_attempts = limits.max_qp_attempts;
  request.tracking_weight = limits.tracking_weight;
  request.acceleration_weight = limits.acceleration_weight;
  request.jerk_weight = limits.jerk_weight;
  request.max_extra_duration_fraction = limits.max_extra_duration_fraction;
  request.output_stop_index = point.output_stop_index;
  request.modal_config = limits.modal_config;
  request.search_policy = limits.search_policy;
  request.raw_command_duration_s = point.raw_command_duration_s;
  const double dt = point.sample_time_s;
  const std::size_t most = request.raw_trajectory.sample_count();
  // At least one sample, so that a search step always advances. Rounding up makes 0.05 s at 0.02 s
  // per sample 3 samples, not 2.
  request.search_resolution_samples = std::max<std::size_t>(
      1, SecondsToSamples(limits.search_resolution_s, dt, SampleRounding::UP, most, "search_resolution_s"));
  if (limits.initial_duration_fraction) {
    const double seed_s = point.raw_command_duration_s * *limits.initial_duration_fraction;
    const std::size_t seed = SecondsToSamples(seed_s, dt, SampleRounding::NEAREST_EVEN, most, "initial_duration_fraction");
    // The fraction yields sample intervals, and a segment has one more sample than intervals: a
    // quarter of 2 s at 0.01 s is 50 intervals, so 51 samples. The inner floor keeps at least two
    // samples.
    request.initial_duration_samples = 1 + std::max<std::size_t>(1, seed);
  }
  return request;
}

}  // namespace vantrel::control::shaper
