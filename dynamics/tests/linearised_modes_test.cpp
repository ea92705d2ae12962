// The arm's modes from its linearisation: on uncoupled joints the textbook's
// ω = √(k/m) and ζ = d / (2√(km)), ranked lowest first whatever the joints'
// order; and the elastic arm's equilibrium found from any start.

#include <gtest/gtest.h>

#include <cmath>
#include <initializer_list>
#include <utility>

#include "test_support.h"
#include "vantrel/util/arm_model_modes.h"
#include "vantrel/util/linearised_modes.h"

namespace vantrel::util {
namespace {

TEST(LinearisedModes, UncoupledJointsGiveTheTextbooksModesLowestFirst) {
  const Eigen::Vector3d mass(2.0, 0.5, 1.0), stiffness(800.0, 50.0, 4000.0), damping(4.0, 0.3, 1.0);
  const native::RowMajorMatrixXd modes = RankedModes(LinearisedEigenvalues(
      native::RowMajorMatrixXd(mass.asDiagonal()), native::RowMajorMatrixXd(stiffness.asDiagonal()), damping));
  ASSERT_EQ(modes.rows(), 3);
  for (const auto& [rank, joint] : {std::pair{0, 1}, std::pair{1, 0}, std::pair{2, 2}}) {
    const double omega = std::sqrt(stiffness[joint] / mass[joint]);
    EXPECT_NEAR(modes(rank, 0), omega, 1e-12 * omega) << "rank " << rank;
    EXPECT_NEAR(modes(rank, 1), damping[joint] / (2.0 * std::sqrt(stiffness[joint] * mass[joint])), 1e-12)
        << "rank " << rank;
  }
}

TEST(ElasticArmEquilibrium, AnyNearbyStartEndsAtTheSameEquilibrium) {
  ArmModel model;
  model.urdf_path = vantrel::testing::ExampleRobotUrdf("ur_description/urdf/ur5_robot.urdf");
  model.joints.stiffness_nm_rad = (Eigen::VectorXd(6) << 700, 1400, 800, 600, 1000, 100).finished();
  model.joints.damping_nms_rad = (Eigen::VectorXd(6) << 1.9, 4.4, 2.1, 1.0, 1.3, 0.1).finished();
  model.joints.hardening_rad2 = (Eigen::VectorXd(6) << 0, 300, 500, 0, 0, 0).finished();
  const ArmModelModes modes(model, 2.0);
  DynamicsWorkspace ws(modes.arm().dynamics().model());
  const Eigen::VectorXd command = (Eigen::VectorXd(6) << -0.8, -1.9, 1.9, -1.6, -1.57, 0.0).finished();
  const Eigen::VectorXd cold = modes.arm().StaticEquilibrium(command, ws);
  const Eigen::VectorXd start = cold + Eigen::VectorXd::Constant(6, 0.02);
  EXPECT_LT((modes.arm().StaticEquilibriumFrom(command, start, ws) - cold).lpNorm<Eigen::Infinity>(), 1e-12);

  // A workspace that remembers a far pose gives the modes a fresh one does.
  ArmModelModesWorkspace remembering(modes);
  modes.ModesAt(-command, remembering);
  ArmModelModesWorkspace fresh(modes);
  const native::RowMajorMatrixXd expected = modes.ModesAt(command, fresh);
  const native::RowMajorMatrixXd warm = modes.ModesAt(command, remembering);
  EXPECT_LT(((warm - expected).array() / expected.array()).abs().maxCoeff(), 1e-11);

  // A held pose answers from memory, and the next pose, however near, is
  // its own: a memory that answered a pose it has not solved would give
  // the held pose's modes there (they differ by ~1e-5 at 1 mrad).
  EXPECT_EQ(modes.ModesAt(command, remembering), warm);
  Eigen::VectorXd moved = command;
  moved[1] += 1e-3;
  ArmModelModesWorkspace fresh_there(modes);
  const native::RowMajorMatrixXd there = modes.ModesAt(moved, fresh_there);
  ASSERT_GT(((there - warm).array() / warm.array()).abs().maxCoeff(), 1e-9);
  EXPECT_LT(((modes.ModesAt(moved, remembering) - there).array() / there.array()).abs().maxCoeff(), 1e-11);
}

}  // namespace
}  // namespace vantrel::util
