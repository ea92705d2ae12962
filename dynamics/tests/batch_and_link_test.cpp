// Batch queries are the single queries row by row; link and joint queries
// lay out per-link and per-joint answers.

#include <gtest/gtest.h>

#include <Eigen/Geometry>
#include <cmath>
#include <string>
#include <vector>

#include "test_support.h"
#include "vantrel/util/dynamics.h"

namespace vantrel::util {
namespace {

using native::ErrorCode;
using namespace vantrel::testing;

// Batch fixture: one Panda model, one workspace built for it, and six joint vectors stacked as
// rows. The tests below share the batch as their valid input or as the base they spoil, so it has
// to stay finite and joint_count() columns wide.
class PandaBatches : public ::testing::Test {
 protected:
  void SetUp() override {
    const auto [lower, upper] = dynamics_.joint_limits();
    batch_.resize(6, static_cast<Eigen::Index>(dynamics_.joint_count()));
    for (Eigen::Index row = 0; row < batch_.rows(); ++row) {
      // The seed is 100 plus the row, so the six rows draw from seeds 100 to 105: each row has its
      // own draw. The transpose is needed because the helper gives a column while a batch holds
      // one sample per row.
      batch_.row(row) = testing::RandomJointVector(lower, upper, 100 + static_cast<unsigned>(row)).transpose();
    }
  }

  // Turns a batch row back into the column vector the single queries take. It is returned by
  // value, so the result does not alias batch_.
  Eigen::VectorXd Row(Eigen::Index row) const { return batch_.row(row).transpose(); }

  Dynamics dynamics_{testing::ExampleRobotUrdf("panda_description/urdf/panda.urdf")};
  // Built from dynamics_.model(), so it must stay declared after dynamics_: members are
  // initialised in declaration order, and the other order would read a model not yet constructed.
  DynamicsWorkspace ws_{dynamics_.model()};
  RowMajorMatrixXd batch_;
};

TEST_F(PandaBatches, EqualTheSingleQueriesRowByRow) {
  // Gravity is tilted on purpose. A batch query that ignored its argument and used plain vertical
  // gravity would not match the single query given this vector.
  const Eigen::Vector3d g_world(0.3, -0.2, -9.81);
  const RowMajorMatrixXd gravity = dynamics_.GetGravityTorquesBatch(batch_, ws_, g_world);
  const auto [positions, quaternions] = dynamics_.GetForwardKinematicsBatch(batch_, ws_);
  const auto jacobians = dynamics_.GetJacobianMatricesBatch(batch_, ws_);
  const auto transforms = dynamics_.GetTransformationMatricesBatch(batch_, ws_);
  const auto rotations = dynamics_.GetRotationMatricesBatch(batch_, ws_);
  const auto masses = dynamics_.GetMassMatricesBatch(batch_, ws_);
  const auto rows = static_cast<std::size_t>(batch_.rows());
  // The sizes are asserted, not just expected, because the loop below indexes every result by row
  // and would read out of bounds in one that came back short.
  ASSERT_EQ(gravity.rows(), batch_.rows());
  ASSERT_EQ(positions.rows(), batch_.rows());
  ASSERT_EQ(quaternions.rows(), batch_.rows());
  ASSERT_EQ(jacobians.size(), rows);
  ASSERT_EQ(transforms.size(), rows);
  ASSERT_EQ(rotations.size(), rows);
  ASSERT_EQ(masses.size(), rows);

  // Interleave with queries at other joint vectors: nothing a query leaves
  // in the workspace may leak into the next.
  for (Eigen::Index row = batch_.rows() - 1; row >= 0; --row) {
    // The rows run from last to first, so each single query follows another joint vector than it
    // did in the batch. All of them share ws_ with the batch calls, so a value left over from an
    // earlier query would show up as a difference.
    const Eigen::VectorXd q = Row(row);
    const auto i = static_cast<std::size_t>(row);
    // Exact equality, with no tolerance: the batch has to give the very same doubles as the single
    // query, not merely close ones.
    EXPECT_EQ(gravity.row(row).transpose(), dynamics_.GetGravityTorque(q, ws_, g_world));
    const auto [position, quaternion] = dynamics_.GetForwardKinematics(q, ws_);
    EXPECT_EQ(positions.row(row).transpose(), position);
    EXPECT_EQ(quaternions.row(row).transpose(), quaternion);
    EXPECT_EQ(jacobians[i], dynamics_.GetJacobianMatrix(q, ws_));
    EXPECT_EQ(transforms[i], dynamics_.GetTransformationMatrix(q, ws_));
    EXPECT_EQ(rotations[i], dynamics_.GetRotationMatrix(q, ws_));
    EXPECT_EQ(masses[i], dynamics_.GetMassMatrix(q, ws_));
  }
}

TEST_F(PandaBatches, WithoutRowsReturnEmptyResultsWithoutCheckingWorkspaceOrGravity) {
  const RowMajorMatrixXd empty(0, static_cast<Eigen::Index>(dynamics_.joint_count()));
  const Dynamics other(testing::ExampleRobotUrdf("panda_description/urdf/panda.urdf"));
  // This workspace comes from the same URDF but from a second Dynamics object, so it matches in
  // every dimension and differs only in the model it belongs to.
  DynamicsWorkspace foreign(other.model());

  // With zero rows, neither the foreign workspace nor the NaN in gravity may raise an error. The
  // result still keeps its width, here 0 x 9, so callers can rely on the column count.
  const RowMajorMatrixXd gravity = dynamics_.GetGravityTorquesBatch(empty, foreign, {kNaN, 0.0, 0.0});
  EXPECT_EQ(gravity.rows(), 0);
  EXPECT_EQ(gravity.cols(), empty.cols());
  const auto [positions, quaternions] = dynamics_.GetForwardKinematicsBatch(empty, foreign);
  EXPECT_EQ(positions.rows(), 0);
  EXPECT_EQ(positions.cols(), 3);
  EXPECT_EQ(quaternions.rows(), 0);
  EXPECT_EQ(quaternions.cols(), 4);
  EXPECT_TRUE(dynamics_.GetJacobianMatricesBatch(empty, foreign).empty());
  EXPECT_TRUE(dynamics_.GetTransformationMatricesBatch(empty, foreign).empty());
  EXPECT_TRUE(dynamics_.GetRotationMatricesBatch(empty, foreign).empty());
  EXPECT_TRUE(dynamics_.GetMassMatricesBatch(empty, foreign).empty());
}

TEST_F(PandaBatches, AreRefusedWholeBeforeAnyRowOrWorkspaceCheck) {
  const Dynamics other(testing::ExampleRobotUrdf("panda_description/urdf/panda.urdf"));
  DynamicsWorkspace foreign(other.model());
  const RowMajorMatrixXd wide = RowMajorMatrixXd::Zero(2, 10);
  // Having no rows does not excuse a wrong width: (0, 8) is refused, while the (0, 9) batch of the
  // test above returns empty.
  const RowMajorMatrixXd empty_wide(0, 8);
  RowMajorMatrixXd late_nan = batch_;
  // The NaN sits in the last of six rows, behind five good ones. Seeing the batch's own message
  // shows that all rows are scanned before the first is computed.
  late_nan(batch_.rows() - 1, 3) = kNaN;

  // Every query gets the foreign workspace, and gravity is finite here. An error about the shape
  // or the values, rather than the workspace, therefore proves which check comes first.
  const std::vector<std::function<void(const RowMajorMatrixXd&)>> queries = {
      [&](const RowMajorMatrixXd& b) { dynamics_.GetGravityTorquesBatch(b, foreign, {0.0, 0.0, -9.81}); },
      [&](const RowMajorMatrixXd& b) { dynamics_.GetForwardKinematicsBatch(b, foreign); },
      [&](const RowMajorMatrixXd& b) { dynamics_.GetJacobianMatricesBatch(b, foreign); },
      [&](const RowMajorMatrixXd& b) { dynamics_.GetTransformationMatricesBatch(b, foreign); },
      [&](const RowMajorMatrixXd& b) { dynamics_.GetRotationMatricesBatch(b, foreign); },
      [&](const RowMajorMatrixXd& b) { dynamics_.GetMassMatricesBatch(b, foreign); },
  };
  for (const auto& query : queries) {
    ExpectNativeError([&] { query(wide); }, ErrorCode::InvalidArgument,
                      "Expected joint angle batch shape (num_samples, 9), received shape (2, 10)",
                      "joint_angles_batch");
    ExpectNativeError([&] { query(empty_wide); }, ErrorCode::InvalidArgument,
                      "Expected joint angle batch shape (num_samples, 9), received shape (0, 8)",
                      "joint_angles_batch");
    ExpectNativeError([&] { query(late_nan); }, ErrorCode::InvalidArgument,
                      "joint angle batch must contain only finite values", "joint_angles_batch");
  }
}

TEST(LinkQueries, GiveEveryLinkItsWorldTransformInLinkOrder) {
  const Dynamics dynamics(PlanarArm::UrdfPath());
  DynamicsWorkspace ws(dynamics.model());
  const Eigen::Vector2d q(0.5, -1.2);
  const auto transforms = dynamics.GetLinkTransforms(q, ws);
  const auto entries = dynamics.GetLinkTransformEntries(q, ws);
  ASSERT_EQ(transforms.size(), dynamics.link_names().size());
  ASSERT_EQ(entries.size(), dynamics.link_names().size());
  for (std::size_t i = 0; i < entries.size(); ++i) {
    EXPECT_EQ(entries[i].first, dynamics.link_names()[i]);
    EXPECT_EQ(entries[i].second, transforms[i]);
    // Ties the list to the query by name, so a transform stored under the wrong link fails even if
    // both list forms agree with each other.
    EXPECT_EQ(transforms[i], dynamics.GetTransformationMatrix(q, ws, dynamics.link_names()[i]));
  }
  EXPECT_EQ(transforms.front(), RowMajorMatrixXd::Identity(4, 4));  // the root link
  // Relies on the last link in link order being the TCP frame. Column 3 of the 4 x 4 transform
  // holds its position; the tolerance allows for rounding in the trigonometry, which the root's
  // exact identity does not need.
  EXPECT_TRUE(transforms.back().col(3).head<3>().isApprox(PlanarArm::TcpPosition(q), 1e-12));
}

TEST(LinkQueries, RootLinkOfAPublishedRobotIsTheWorld) {
  const Dynamics dynamics(testing::ExampleRobotUrdf("ur_description/urdf/ur5_robot.urdf"));
  DynamicsWorkspace ws(dynamics.model());
  const auto [lower, upper] = dynamics.joint_limits();
  const auto entries = dynamics.GetLinkTransformEntries(testing::RandomJointVector(lower, upper, 3), ws);
  ASSERT_FALSE(entries.empty());
  EXPECT_EQ(entries.front().second, RowMajorMatrixXd::Identity(4, 4)) << entries.front().first;
}

TEST(JointQueries, PositionVectorsAreTheJointOrigins) {
  const Dynamics dynamics(PlanarArm::UrdfPath());
  DynamicsWorkspace ws(dynamics.model());
  // Without a joint vector the query answers for the zero pose, where link 1 lies along x and the
  // second joint sits at (l1, 0, base height).
  const auto at_zero = dynamics.GetPositionVectors(ws);
  ASSERT_EQ(at_zero.size(), 2u);
  EXPECT_TRUE(at_zero[0].isApprox(Eigen::Vector3d(0.0, 0.0, PlanarArm::base_height_m), 1e-15));
  EXPECT_TRUE(at_zero[1].isApprox(Eigen::Vector3d(PlanarArm::l1_m, 0.0, PlanarArm::base_height_m), 1e-15));

  const Eigen::Vector2d q(0.7, 2.0);
  const auto moved = dynamics.GetPositionVectors(ws, Eigen::VectorXd(q));
  EXPECT_TRUE(at_zero[0].isApprox(moved[0], 1e-15));
  // Only q[0] moves the second joint's origin, around a circle of radius l1. q[1] turns about that
  // origin and so must not appear in the expected value.
  EXPECT_TRUE(moved[1].isApprox(Eigen::Vector3d(PlanarArm::l1_m * std::cos(q[0]), PlanarArm::l1_m * std::sin(q[0]),
                                                PlanarArm::base_height_m),
                                1e-12));

  ExpectNativeError([&] { dynamics.GetPositionVectors(ws, Eigen::VectorXd(Eigen::Vector3d::Zero())); },
                    ErrorCode::InvalidArgument, "Expected 2 joint angles, received shape (3,)", "joint_angles");
}

TEST(JointQueries, AxesAreTheWorldMotionDirectionsSeenByTheTcp) {
  // Planar arm plus a prismatic finger of 0.1 kg (a joint must move mass)
  // sliding along link2's y axis, and tool0 moved onto the finger so that
  // every joint moves the TCP.
  TemporaryDirectory scratch;
  std::string urdf = PlanarArm::UrdfText(R"(
  <link name="finger"><inertial><mass value="0.1"/>
    <inertia ixx="1e-5" ixy="0" ixz="0" iyy="1e-5" iyz="0" izz="1e-5"/></inertial></link>
  <joint name="finger_joint" type="prismatic">
    <parent link="link2"/><child link="finger"/>
    <origin xyz="0.35 0 0"/><axis xyz="0 1 0"/>
    <limit lower="0" upper="0.04" effort="10" velocity="0.1"/>
  </joint>)");
  // The pattern spans two lines and has to match the arm's URDF text exactly, indentation
  // included.
  urdf = testing::ReplaceOnce(urdf, R"(<parent link="link2"/>
    <child link="tool0"/>)",
                              R"(<parent link="finger"/>
    <child link="tool0"/>)");
  const Dynamics dynamics(scratch.Write("robot.urdf", urdf));
  DynamicsWorkspace ws(dynamics.model());
  const Eigen::Vector3d q(0.4, 0.5, 0.02);
  const auto axes = dynamics.GetJointAxes(q, ws);
  ASSERT_EQ(axes.size(), 3u);
  EXPECT_TRUE(axes[0].isApprox(Eigen::Vector3d::UnitZ(), 1e-15));
  EXPECT_TRUE(axes[1].isApprox(Eigen::Vector3d::UnitZ(), 1e-15));
  // The finger slides along link2's y axis, turned by q1 + q2 about z.
  const double turn = q[0] + q[1];
  // With q = (0.4, 0.5, 0.02) the turn is 0.9 rad, so the expected axis is about (-0.783, 0.622,
  // 0). The 0.02 m slide shifts the finger but does not turn its axis.
  EXPECT_TRUE(axes[2].isApprox(Eigen::Vector3d(-std::sin(turn), std::cos(turn), 0.0), 1e-12)) << axes[2].transpose();

  // With tool0 back on link2 the finger no longer moves the TCP.
  const Dynamics finger_aside(scratch.Write("aside.urdf", PlanarArm::UrdfText(R"(
  <link name="finger"><inertial><mass value="0.1"/>
    <inertia ixx="1e-5" ixy="0" ixz="0" iyy="1e-5" iyz="0" izz="1e-5"/></inertial></link>
  <joint name="finger_joint" type="prismatic">
    <parent link="link2"/><child link="finger"/>
    <origin xyz="0.35 0 0"/><axis xyz="0 1 0"/>
    <limit lower="0" upper="0.04" effort="10" velocity="0.1"/>
  </joint>)")));
  DynamicsWorkspace aside_ws(finger_aside.model());
  // The finger keeps its entry at index 2, as an exact zero vector, so the list still lines up
  // with the joints.
  EXPECT_EQ(finger_aside.GetJointAxes(q, aside_ws)[2], Eigen::Vector3d::Zero());
}

TEST(JointQueries, TheBaseJointAxisOfTheUr5IsTheWorldZAxisInEveryPose) {
  const Dynamics dynamics(testing::ExampleRobotUrdf("ur_description/urdf/ur5_robot.urdf"));
  DynamicsWorkspace ws(dynamics.model());
  const auto [lower, upper] = dynamics.joint_limits();
  for (unsigned seed = 0; seed < 5; ++seed) {
    const auto axes = dynamics.GetJointAxes(testing::RandomJointVector(lower, upper, seed), ws);
    // No other joint comes before the first one, so its axis cannot depend on the pose; the later
    // axes do and are left unchecked.
    EXPECT_TRUE(axes[0].isApprox(Eigen::Vector3d::UnitZ(), 1e-12)) << axes[0].transpose();
  }
}

}  // namespace
}  // namespace vantrel::util
