/*
 * Validates a set of residual switch limits for a given joint count and throws at the first field
 * that breaks its rule, naming that field in the error. Unset optional limits are skipped. Small
 * helpers hold the numeric rules, and the residual ratio check is shared with the planner, which
 * applies it to each request.
 */
#include "vantrel/control/shaper/residual_switch_limits.h"

#include <cmath>
#include <string>

#include "vantrel/native/error_types.h"
#include "vantrel/native/shape_refusal.h"

namespace vantrel::control::shaper {
namespace {

void RequireJointLength(const Eigen::VectorXd& values, std::size_t joint_count, const char* field) {
  if (static_cast<std::size_t>(values.size()) != joint_count) {
    throw native::InvalidShapeError(native::ShapeRefusal(std::string(field) + " length must match num_joints",
                                                         native::ShapeText({static_cast<std::ptrdiff_t>(joint_count)}),
                                                         {values.size()}),
                                    field);
  }
}

// Written so that NaN fails: a comparison with NaN is false.
bool FiniteAtLeast(double value, double minimum) { return std::isfinite(value) && value >= minimum; }
// Differs from FiniteAtLeast at the minimum itself: with a minimum of 0.0, the value 0.0 passes
// there and fails here. Infinity fails both.
bool FiniteAbove(double value, double minimum) { return std::isfinite(value) && value > minimum; }

void RequireNonnegative(double value, const char* field) {
  if (!FiniteAtLeast(value, 0.0)) {
    throw native::InvalidArgumentError(std::string(field) + " must be finite and nonnegative", field);
  }
}

void RequirePositive(double value, const char* field) {
  if (!FiniteAbove(value, 0.0)) {
    throw native::InvalidArgumentError(std::string(field) + " must be finite and positive", field);
  }
}

// An unset limit passes. Otherwise the length is checked first, then each entry: for three joints,
// [1.0, 0.0, 2.0] passes and [1.0, -0.1, 2.0] throws at the second entry.
void RequireMagnitudes(const std::optional<Eigen::VectorXd>& values, std::size_t joint_count, const char* field) {
  if (!values) return;
  RequireJointLength(*values, joint_count, field);
  for (const double value : *values) RequireNonnegative(value, field);
}

void RequirePositionBounds(const std::optional<std::pair<Eigen::VectorXd, Eigen::VectorXd>>& bounds,
                           std::size_t joint_count) {
  if (!bounds) return;
  constexpr const char* kField = "position_bounds_rad";
  const auto& [lower, upper] = *bounds;
  // Both lengths are checked before the bounds are compared, because Eigen's elementwise
  // comparison needs operands of equal size.
  RequireJointLength(lower, joint_count, kField);
  RequireJointLength(upper, joint_count, kField);
  // Has to come before the ordering test: a NaN bound makes lower > upper false and would slip
  // through it.
  if (!lower.allFinite() || !upper.allFinite()) {
    throw native::InvalidArgumentError("position_bounds_rad must contain only finite values", kField);
  }
  // One inverted joint refuses the whole pair. Equal bounds pass, which pins that joint to a
  // single position.
  if ((lower.array() > upper.array()).any()) {
    throw native::InvalidArgumentError("position_bounds_rad lower bounds cannot exceed upper bounds", kField);
  }
}

bool KnownPolicy(ResidualSwitchSearchPolicy policy) {
  switch (policy) {
    case ResidualSwitchSearchPolicy::FIRST_FEASIBLE:
    case ResidualSwitchSearchPolicy::SHORTEST_FEASIBLE:
    case ResidualSwitchSearchPolicy::RESIDUAL_OPTIMAL:
      return true;
  }
  // Reached by a value cast from an integer that matches no enumerator.
  return false;
}

}  // namespace

void ValidateResidualSwitchLimits(const ResidualSwitchLimits& limits, std::size_t joint_count) {
  RequireMagnitudes(limits.max_velocity_rad_s, joint_count, "max_velocity_rad_s");
  RequireMagnitudes(limits.max_acceleration_rad_s2, joint_count, "max_acceleration_rad_s2");
  RequireMagnitudes(limits.max_jerk_rad_s3, joint_count, "max_jerk_rad_s3");
  if (limits.max_extra_duration_fraction) {
    RequireNonnegative(*limits.max_extra_duration_fraction, "max_extra_duration_fraction");
  }
  RequirePositionBounds(limits.position_bounds_rad, joint_count);
  if (limits.max_search_s) RequireNonnegative(*limits.max_search_s, "max_search_s");
  // Unlike the extra duration fraction above, which may be zero, this fraction must be strictly
  // positive.
  if (limits.initial_duration_fraction) RequirePositive(*limits.initial_duration_fraction, "initial_duration_fraction");
  RequireNonnegative(limits.window_target_margin_s, "window_target_margin_s");
  RequirePositive(limits.search_resolution_s, "search_resolution_s");
  // The count is unsigned, so zero is the one value to refuse.
  if (limits.max_qp_attempts == 0) {
    throw native::InvalidArgumentError("max_qp_attempts must be positive", "max_qp_attempts");
  }
  RequireNonnegative(limits.tracking_weight, "tracking_weight");
  RequireNonnegative(limits.acceleration_weight, "acceleration_weight");
  RequireNonnegative(limits.jerk_weight, "jerk_weight");
  if (limits.modal_config) {
    // The fields are public and may have changed since construction; the
    // constructor's checks are the rules.
    const ResidualSwitchModalConfig& config = *limits.modal_config;
    // The temporary is discarded; it is built for the exceptions its constructor throws on bad
    // values.
    static_cast<void>(ResidualSwitchModalConfig(config.objective_weight, config.terminal_horizon_s,
                                                config.optimization_frequency_hz, config.max_terminal_residual_rad));
  }
  if (!KnownPolicy(limits.search_policy)) {
    throw native::InvalidArgumentError("search_policy must be a residual switch search policy", "search_policy");
  }
  // Unlike the other floating-point limits here, this one may be infinite, so the finite checks
  // above cannot be used for it.
  RequireResidualRatio(limits.max_residual_ratio_to_plain_shaping);
}

void RequireResidualRatio(double ratio) {
  // +∞ switches the comparison off; NaN fails.
  if (!(ratio > 0.0)) {
    throw native::InvalidArgumentError("max_residual_ratio_to_plain_shaping must be positive",
                                       "max_residual_ratio_to_plain_shaping");
  }
}

}  // namespace vantrel::control::shaper
