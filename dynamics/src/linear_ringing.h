#pragma once

// The free ringing of an elastic arm about its rest, from the arm
// linearised there: what a held command leaves after it stops moving,
// without integrating the hold, for ringing small enough that the
// linearisation is exact to far below what a check decides on.

#include <Eigen/Core>

#include "vantrel/util/dynamics.h"
#include "vantrel/util/elastic_joint_arm.h"

namespace vantrel::util::detail {

/// The tool point's largest distance, m, from `rest_m` over `samples`
/// instants `sample_time_s` apart (the first at the start), of the arm
/// left at link angles `rest.equilibrium_rad + deviation_rad` with rates
/// `velocity_rad_s` under a held command: M ë + D ė + K_t e = 0 about the
/// rest (`rest.mass`, `rest.stiffness`, the joints' dampers
/// `damping_nms_rad`), stepped exactly by its transition matrix
/// exp(A·sample_time_s), the tool point from the full forward kinematics of
/// each predicted pose.
///
/// @throws native::Error code NotConverged (field "steps_per_sample", as a
///         diverging run does) when the response is not finite.
double LinearRingingResidualM(const Dynamics& dynamics, const ElasticArmLinearisation& rest,
                              const Eigen::VectorXd& damping_nms_rad, const Eigen::VectorXd& deviation_rad,
                              const Eigen::VectorXd& velocity_rad_s, double sample_time_s, Eigen::Index samples,
                              const Eigen::Vector3d& rest_m, DynamicsWorkspace& ws);

}  // namespace vantrel::util::detail
