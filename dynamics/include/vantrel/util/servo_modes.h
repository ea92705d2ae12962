#pragma once

#include <Eigen/Core>
#include <Eigen/Eigenvalues>
#include <Eigen/LU>
#include <vector>

#include "vantrel/util/elastic_joint_arm.h"

namespace vantrel::util {

/// The scratch of one caller of `ServoLinkEigenvalues`: the coupled
/// system's matrix, its eigensolver, the small pencils its
/// modes' shapes are read from and the right-hand side they are solved
/// with, sized on first use and kept for the next pose of the same arm.
class ServoModesWorkspace {
 public:
  ServoModesWorkspace() = default;

 private:
  friend Eigen::VectorXcd ServoLinkEigenvalues(const ElasticJoints& joints, const ElasticArmLinearisation& rest,
                                               ServoModesWorkspace& ws);
  std::vector<double> share_;
  Eigen::MatrixXd system_;
  Eigen::EigenSolver<Eigen::MatrixXd> solver_;
  Eigen::MatrixXd integral_loop_;
  Eigen::MatrixXcd pencil_;
  Eigen::PartialPivLU<Eigen::MatrixXcd> lu_;
  Eigen::VectorXcd side_;
};

/// The modes of the links of an arm whose motors follow their commands
/// through servos (`MotorServos`), linearised about a rest (`rest`, from
/// `ElasticJointArm::LinearisedFrom`), as 2n eigenvalues in the form
/// `LinearisedEigenvalues` gives the rigid motors' ones, for `RankedModes`.
///
/// Links and rotors move together about the rest: the links
/// M q̈ = −K_t q + K_s θ − D q̇ + D θ̇ (K_s the springs' tangent stiffness,
/// `rest.spring_tangent_nm_rad`), each rotor J_m θ̈ = K_s q − (K_s + K_p) θ +
/// D q̇ − (D + K_d) θ̇ + u, and on each joint with an integral
/// u̇ = −K_i θ (the gains of `MotorServos`). Of that system's 4n (and one
/// per integral) eigenvalues, one per conjugate pair (a real one counts as
/// its own pair), the n that put most of their kinetic energy in the links
/// are the arm's modes; the others are the rotors' own, ringing near their
/// loops' bandwidth. Each is given with its conjugate (a real one twice), in the
/// order the eigensolver found them. A stiff loop leaves the links' modes
/// those of motors held on their commands.
///
/// @throws native::InvalidArgumentError (field "servo") for joints without
///         a servo; (field "rest") for a linearisation whose sizes are not
///         the joints' count.
Eigen::VectorXcd ServoLinkEigenvalues(const ElasticJoints& joints, const ElasticArmLinearisation& rest,
                                      ServoModesWorkspace& ws);

}  // namespace vantrel::util
