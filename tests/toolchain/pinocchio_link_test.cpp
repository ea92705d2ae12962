// Proves that pinocchio's C++ SDK from the pin wheel compiles, links and
// loads: parse a published URDF and run forward kinematics.

#include <gtest/gtest.h>

#include <cstdlib>
#include <pinocchio/algorithm/joint-configuration.hpp>
#include <pinocchio/algorithm/kinematics.hpp>
#include <pinocchio/multibody/data.hpp>
#include <pinocchio/multibody/model.hpp>
#include <pinocchio/parsers/urdf.hpp>
#include <string>

namespace {

TEST(Toolchain, PinocchioParsesThePublishedUr5AndRunsForwardKinematics) {
  const std::string urdf = std::string(VANTREL_EXAMPLE_ROBOT_DATA_DIR) + "/robots/ur_description/urdf/ur5_robot.urdf";
  pinocchio::Model model;
  pinocchio::urdf::buildModel(urdf, model);
  EXPECT_EQ(model.nq, 6);
  pinocchio::Data data(model);
  const Eigen::VectorXd q = pinocchio::neutral(model);
  pinocchio::forwardKinematics(model, data, q);
  EXPECT_TRUE(data.oMi.back().translation().allFinite());
}

}  // namespace
