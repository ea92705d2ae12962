/*
 * Turns the limits of a residual switch into joint state boxes: magnitudes become symmetric
 * bounds, position bounds are taken as given, and an absent limit stays absent.
 */
#include "vantrel/control/shaper/residual_switch_state_limits.h"

#include <utility>

namespace vantrel::control::shaper {

// A velocity magnitude of 2 becomes the box from −2 to 2, joint by joint; no magnitude gives no
// box.
std::optional<util::timing::JointStateBox> SymmetricStateBox(const std::optional<Eigen::VectorXd>& magnitude) {
  if (!magnitude) return std::nullopt;
  // Negation flips the sign bit, so a zero magnitude keeps a −0.0 lower bound.
  return util::timing::JointStateBox(-*magnitude, *magnitude);
}

util::timing::JointStateLimits ResidualSwitchStateLimits(const ResidualSwitchLimits& limits) {
  std::optional<util::timing::JointStateBox> position;
  if (limits.position_bounds_rad) {
    position.emplace(limits.position_bounds_rad->first, limits.position_bounds_rad->second);
  }
  return util::timing::JointStateLimits(std::move(position), SymmetricStateBox(limits.max_velocity_rad_s),
                                        SymmetricStateBox(limits.max_acceleration_rad_s2),
                                        SymmetricStateBox(limits.max_jerk_rad_s3));
}

}  // namespace vantrel::control::shaper
