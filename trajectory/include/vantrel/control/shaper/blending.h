#pragma once

#include <Eigen/Core>
#include <variant>

#include "vantrel/native/row_major_matrix.h"
#include "vantrel/native/shaped_trajectory.h"

namespace vantrel::control::shaper {

/// The vibration-shaping weight of a blend: one weight for every sample, or
/// one weight per sample (row).
using ShapingWeight = std::variant<double, Eigen::VectorXd>;

/// Mixes the shaped branch back into the raw command: every element is
/// w·shaped + (1 − w)·raw, w being the single weight or the weight of the
/// element's row. Weight 0 returns `raw` exactly and weight 1 `shaped`
/// exactly. The weights are not range-checked: callers validate weights that
/// come from a user or a ramp, and weights outside [0, 1] extrapolate.
///
/// @throws native::InvalidArgumentError (no field) "raw and shaped arrays
///   must have the same shape", then "per-sample shaping weights must match
///   the sample count" for a weight vector without one entry per row.
native::RowMajorMatrixXd BlendArrays(const native::RowMajorMatrixXd& raw, const native::RowMajorMatrixXd& shaped,
                                     const ShapingWeight& shaping_weight);

/// Blends a shaped tail against a raw command that already stands still at
/// `raw_position` (J values): positions against that held position on every
/// row, velocities and accelerations against zero motion, times copied from
/// the tail. A tail of zero samples gives an empty tail.
///
/// @throws native::InvalidArgumentError (no field) "raw_position length
///   mismatch" when `raw_position` does not have one value per tail column,
///   then "shaped_tail fields must have matching sample and joint shapes" when
///   the tail's matrices or time disagree in shape.
native::ShapedTrajectory BlendTailWithHeldRawEndpoint(const Eigen::VectorXd& raw_position,
                                                      const native::ShapedTrajectory& shaped_tail,
                                                      double shaping_weight);

/// The cumulative joint-space path length of `positions` [N, J]: 0 at the
/// first row, then the running sum of the Euclidean distances between
/// consecutive rows, in the joints' units. Empty for N = 0.
Eigen::VectorXd JointPathCoordinate(const native::RowMajorMatrixXd& positions);

}  // namespace vantrel::control::shaper
