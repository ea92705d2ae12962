/*
 * Mixes raw and shaped sample matrices, with samples in rows and joints in columns, as weight
 * times shaped plus the rest of raw. The tail blend builds a constant raw motion from a single
 * position and sends positions, velocities and accelerations through the same mixing function. The
 * path coordinate is independent of both and measures distance travelled through joint space.
 */
#include "vantrel/control/shaper/blending.h"

#include "vantrel/native/error_types.h"

namespace vantrel::control::shaper {

native::RowMajorMatrixXd BlendArrays(const native::RowMajorMatrixXd& raw, const native::RowMajorMatrixXd& shaped,
                                     const ShapingWeight& shaping_weight) {
  if (raw.rows() != shaped.rows() || raw.cols() != shaped.cols()) {
    throw native::InvalidArgumentError("raw and shaped arrays must have the same shape");
  }
  if (const double* weight = std::get_if<double>(&shaping_weight)) {
    // The weight is used as given, without clamping: 0 returns raw, 1 returns shaped, and 0.25
    // turns raw 2 and shaped 6 into 3.
    return *weight * shaped + (1.0 - *weight) * raw;
  }
  const Eigen::VectorXd& weights = std::get<Eigen::VectorXd>(shaping_weight);
  if (weights.size() != raw.rows()) {
    throw native::InvalidArgumentError("per-sample shaping weights must match the sample count");
  }
  native::RowMajorMatrixXd blended(raw.rows(), raw.cols());
  for (Eigen::Index r = 0; r < raw.rows(); ++r) {
    blended.row(r) = weights[r] * shaped.row(r) + (1.0 - weights[r]) * raw.row(r);
  }
  return blended;
}

native::ShapedTrajectory BlendTailWithHeldRawEndpoint(const Eigen::VectorXd& raw_position,
                                                      const native::ShapedTrajectory& shaped_tail,
                                                      double shaping_weight) {
  const Eigen::Index samples = shaped_tail.positions.rows();
  const Eigen::Index joints = shaped_tail.positions.cols();
  if (raw_position.size() != joints) throw native::InvalidArgumentError("raw_position length mismatch");
  auto matches = [samples, joints](const native::RowMajorMatrixXd& m) {
    return m.rows() == samples && m.cols() == joints;
  };
  if (!matches(shaped_tail.velocities) || !matches(shaped_tail.accelerations) || shaped_tail.time.size() != samples) {
    throw native::InvalidArgumentError("shaped_tail fields must have matching sample and joint shapes");
  }
  // The position becomes a row repeated for each tail sample. A held position does not move, so
  // its matching velocity and acceleration are the zero matrix below.
  const native::RowMajorMatrixXd held = raw_position.transpose().replicate(samples, 1);
  const native::RowMajorMatrixXd still = native::RowMajorMatrixXd::Zero(samples, joints);
  return native::ShapedTrajectory{BlendArrays(held, shaped_tail.positions, shaping_weight),
                                  BlendArrays(still, shaped_tail.velocities, shaping_weight),
                                  BlendArrays(still, shaped_tail.accelerations, shaping_weight), shaped_tail.time};
}

Eigen::VectorXd JointPathCoordinate(const native::RowMajorMatrixXd& positions) {
  // Sums the Euclidean length of each joint step, so a repeated sample adds nothing: (0,0), (3,4),
  // (3,4) gives 0, 5, 5.
  Eigen::VectorXd s(positions.rows());
  for (Eigen::Index k = 0; k < positions.rows(); ++k) {
    s[k] = k == 0 ? 0.0 : s[k - 1] + (positions.row(k) - positions.row(k - 1)).norm();
  }
  return s;
}

}  // namespace vantrel::control::shaper
