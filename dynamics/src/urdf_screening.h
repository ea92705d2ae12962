#pragma once

// What pinocchio's URDF reader would accept, or silently alter, but no model
// of this library may hold. The file is screened as XML before pinocchio
// builds the kinematic tree, because the build recurses once per tree level
// (a chain of a few thousand links overflows the stack) and because urdfdom,
// beneath it, drops an inertial it cannot read with no more than a line on
// standard error, leaving the link massless.

#include <string>

namespace vantrel::util::detail {

/// Refuses the URDF at `path` when its kinematic tree gives a link two
/// parents, has a cycle or is deeper than kMaxUrdfTreeDepth, a link's inertial is unreadable or not
/// physical, or a joint that moves has an axis of no direction (see DynamicsModel). Reads the XML only. A file that is not well-formed XML,
/// or has no <robot> element, passes: pinocchio refuses it in its own words.
///
/// @throws native::InvalidArgumentError, field "urdf_path", naming the link
///   or joint and ending " (in <path>)".
void ScreenUrdf(const std::string& path);

}  // namespace vantrel::util::detail
