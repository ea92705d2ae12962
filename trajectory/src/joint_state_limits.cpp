/*
 * Checks joint limits once, at construction: a box requires finite, ordered bounds of equal
 * length, and a set of boxes requires one joint count across those present. A violation throws, so
 * no object is constructed from it.
 */
#include "vantrel/util/timing/joint_state_limits.h"

#include <utility>

#include "vantrel/native/error_types.h"

namespace vantrel::util::timing {

JointStateBox::JointStateBox(Eigen::VectorXd lower_in, Eigen::VectorXd upper_in)
    : lower(std::move(lower_in)), upper(std::move(upper_in)) {
  if (lower.size() != upper.size()) {
    throw native::InvalidArgumentError("Lower and upper limits must have matching shapes.");
  }
  if (!lower.allFinite() || !upper.allFinite()) {
    throw native::InvalidArgumentError("Joint-state limits must contain only finite values.");
  }
  // Runs after the finite check because comparisons with NaN are false and would let it through.
  // Equal bounds pass and pin a joint to one value.
  if ((lower.array() > upper.array()).any()) {
    throw native::InvalidArgumentError("Lower limits cannot exceed upper limits.");
  }
}

JointStateLimits::JointStateLimits(std::optional<JointStateBox> q_in, std::optional<JointStateBox> qd_in,
                                   std::optional<JointStateBox> qdd_in, std::optional<JointStateBox> qddd_in)
    : q(std::move(q_in)), qd(std::move(qd_in)), qdd(std::move(qdd_in)), qddd(std::move(qddd_in)) {
  std::optional<Eigen::Index> joints;
  // Reads the members, since the parameters have been moved from. The first box present sets the
  // joint count; absent boxes are skipped, so a set with none is accepted.
  for (const std::optional<JointStateBox>* box : {&q, &qd, &qdd, &qddd}) {
    if (!*box) continue;
    const Eigen::Index count = (*box)->lower.size();
    if (!joints) {
      joints = count;
    } else if (*joints != count) {
      throw native::InvalidArgumentError(
          "Position, velocity, acceleration, and jerk limits must have matching shapes.");
    }
  }
}

}  // namespace vantrel::util::timing
