#pragma once

#include <Eigen/Core>
#include <optional>

namespace vantrel::util::timing {

/// Per-joint lower and upper bounds of one quantity (position, velocity,
/// acceleration or jerk), in that quantity's units.
///
/// Guarantees after construction: both vectors have the same length (0 is
/// allowed), every bound is finite, and lower[i] <= upper[i] for every joint
/// (equal bounds pin the joint). An unbounded quantity is expressed by
/// leaving its box out of `JointStateLimits`, never by infinite bounds.
struct JointStateBox {
  /// Takes both vectors by value; move them in.
  /// @throws native::InvalidArgumentError (no field), first failure in this
  ///   order: "Lower and upper limits must have matching shapes.",
  ///   "Joint-state limits must contain only finite values." (lower checked
  ///   before upper), "Lower limits cannot exceed upper limits.".
  JointStateBox(Eigen::VectorXd lower, Eigen::VectorXd upper);

  Eigen::VectorXd lower;
  Eigen::VectorXd upper;
};

/// The optional limit boxes a planner honours: position (`q`), velocity
/// (`qd`), acceleration (`qdd`) and jerk (`qddd`). Any subset may be present,
/// including none; all present boxes have the same joint count.
struct JointStateLimits {
  /// No limits at all.
  JointStateLimits() = default;

  /// @throws native::InvalidArgumentError "Position, velocity, acceleration,
  ///   and jerk limits must have matching shapes." (no field) when two present
  ///   boxes differ in joint count.
  explicit JointStateLimits(std::optional<JointStateBox> q,
                            std::optional<JointStateBox> qd = std::nullopt,
                            std::optional<JointStateBox> qdd = std::nullopt,
                            std::optional<JointStateBox> qddd = std::nullopt);

  std::optional<JointStateBox> q;
  std::optional<JointStateBox> qd;
  std::optional<JointStateBox> qdd;
  std::optional<JointStateBox> qddd;
};

}  // namespace vantrel::util::timing
