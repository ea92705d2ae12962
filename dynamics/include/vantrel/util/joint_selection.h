#pragma once

#include <map>
#include <optional>
#include <string>

namespace vantrel::util {

/// Which of a URDF's joints a model moves, and which link is its tool: a
/// robot as its vendor ships it (an arm with a gripper's fingers, a flange
/// named otherwise than "tool0") used without writing a URDF by hand.
///
/// The joints in `held_joints` are locked at their positions, and the model
/// is pinocchio's reduced model (`pinocchio::buildReducedModel`): a held
/// joint's links become part of the body that carries them, at the held
/// position. Every other joint moves, in the URDF's order. An empty
/// selection is the URDF as it is.
struct JointSelection {
  /// Joint name → position (rad, or m for a prismatic joint), finite and
  /// within the joint's limits.
  std::map<std::string, double> held_joints;
  /// The link of the tool point (a URDF link, a BODY frame); none: "tool0"
  /// where the URDF has it, else the child link of the last moving joint.
  std::optional<std::string> tool_frame;

  bool empty() const { return held_joints.empty() && !tool_frame; }
};

}  // namespace vantrel::util
