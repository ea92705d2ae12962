/*
 * Turns an arm linearised at rest into eigenvalues, and a list of eigenvalues into ranked pairs of
 * natural frequency and damping ratio. An arm without servos goes through the first-order form of
 * its link equations here, while one with servos takes its eigenvalues from a model that includes
 * the motors.
 */
#include "vantrel/util/linearised_modes.h"

#include <Eigen/Eigenvalues>
#include <algorithm>
#include <complex>
#include <numeric>
#include <vector>

namespace vantrel::util {

Eigen::VectorXcd LinearisedEigenvalues(const native::RowMajorMatrixXd& mass,
                                       const native::RowMajorMatrixXd& stiffness,
                                       const Eigen::VectorXd& damping_nms_rad) {
  const Eigen::Index n = mass.rows();
  const Eigen::MatrixXd inverse = Eigen::MatrixXd(mass).inverse();
  Eigen::MatrixXd system = Eigen::MatrixXd::Zero(2 * n, 2 * n);
  system.topRightCorner(n, n).setIdentity();
  system.bottomLeftCorner(n, n) = -inverse * Eigen::MatrixXd(stiffness);
  system.bottomRightCorner(n, n) = -inverse * damping_nms_rad.asDiagonal();
  // `false` skips the eigenvectors, which are not needed. The system matrix is not symmetric, so
  // the eigenvalues are complex in general.
  return Eigen::EigenSolver<Eigen::MatrixXd>(system, false).eigenvalues();
}

Eigen::VectorXcd ElasticArmEigenvalues(const ElasticJointArm& arm, const ElasticArmLinearisation& rest,
                                       ServoModesWorkspace& ws) {
  // A servo is a spring of its own in series with the joint's, and a rotor
  // that rings against it: the motors held on their commands would put
  // every mode a few per cent too high.
  if (arm.joints().servo) return ServoLinkEigenvalues(arm.joints(), rest, ws);
  return LinearisedEigenvalues(rest.mass, rest.stiffness, arm.joints().damping_nms_rad);
}

native::RowMajorMatrixXd RankedModes(const Eigen::VectorXcd& eigenvalues) {
  const Eigen::Index count = eigenvalues.size();
  std::vector<std::complex<double>> upper(static_cast<std::size_t>(count));
  for (Eigen::Index i = 0; i < count; ++i) {
    const std::complex<double> value = eigenvalues[i];
    // Folding onto the upper half plane makes both members of a conjugate pair equal, so the sort
    // by magnitude puts them side by side.
    upper[static_cast<std::size_t>(i)] = value.imag() >= 0.0 ? value : std::conj(value);
  }
  std::vector<std::size_t> order(upper.size());
  std::iota(order.begin(), order.end(), std::size_t{0});
  std::stable_sort(order.begin(), order.end(),
                   [&](std::size_t a, std::size_t b) { return std::abs(upper[a]) < std::abs(upper[b]); });
  native::RowMajorMatrixXd modes(count / 2, 2);
  for (Eigen::Index r = 0; r < modes.rows(); ++r) {
    // Every second entry stands for its pair: −1 ± 10i gives one row, with magnitude √101 ≈ 10.05
    // rad/s and damping ratio 1 / 10.05 ≈ 0.0995.
    const std::complex<double> value = upper[order[static_cast<std::size_t>(2 * r)]];
    const double magnitude = std::abs(value);
    modes(r, 0) = magnitude;
    modes(r, 1) = -value.real() / magnitude;
  }
  return modes;
}

}  // namespace vantrel::util
