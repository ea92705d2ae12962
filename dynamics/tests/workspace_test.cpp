// Workspaces are bound to the model they were made for, and every query
// checks its joint vector before it computes.

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "test_support.h"
#include "vantrel/util/dynamics.h"

namespace vantrel::util {
namespace {

using native::ErrorCode;
using namespace vantrel::testing;

// Gives the inverse kinematics case a target: seven numbers, first the position (0.5, 0.5, base
// height), then 0, 0, 0, 1.
Eigen::VectorXd ReachablePose() {
  Eigen::VectorXd pose(7);
  pose << 0.5, 0.5, PlanarArm::base_height_m, 0.0, 0.0, 0.0, 1.0;
  return pose;
}

// One row of the parameter tables below. `run` returns void, so whatever a query computes is
// dropped and the tests see only whether it throws, and with which error.
struct QueryCase {
  std::string name;
  std::function<void(const Dynamics&, DynamicsWorkspace&, const Eigen::VectorXd&)> run;
};

// Turns a column of n values into a 1 × n matrix, so (0.2, 0.3) becomes one row of two joints. The
// return type owns its data, so nothing refers to `q` after the call.
RowMajorMatrixXd AsBatch(const Eigen::VectorXd& q) { return q.transpose(); }

const std::vector<QueryCase>& SingleQueries() {
  // An entry added here joins both EveryQuery and EverySingleQuery. Its name becomes part of a
  // test name, so it must be unique within the list and hold only letters, digits or underscores.
  static const std::vector<QueryCase> queries = {
      {"ForwardKinematics", [](auto& d, auto& ws, auto& q) { d.GetForwardKinematics(q, ws); }},
      {"Transformation", [](auto& d, auto& ws, auto& q) { d.GetTransformationMatrix(q, ws, "link1"); }},
      {"Rotation", [](auto& d, auto& ws, auto& q) { d.GetRotationMatrix(q, ws); }},
      {"IndividualTransformation", [](auto& d, auto& ws, auto& q) { d.GetIndividualTransformationMatrix(0, q, ws); }},
      {"IndividualRotation", [](auto& d, auto& ws, auto& q) { d.GetIndividualRotationMatrix(1, q, ws); }},
      {"Jacobian", [](auto& d, auto& ws, auto& q) { d.GetJacobianMatrix(q, ws); }},
      {"Gravity", [](auto& d, auto& ws, auto& q) { d.GetGravityTorque(q, ws, {0.0, 0.0, -9.81}); }},
      {"MassMatrix", [](auto& d, auto& ws, auto& q) { d.GetMassMatrix(q, ws); }},
      {"InverseKinematics", [](auto& d, auto& ws, auto& q) { d.GetInverseKinematics(ReachablePose(), q, ws); }},
      {"LinkTransforms", [](auto& d, auto& ws, auto& q) { d.GetLinkTransforms(q, ws); }},
      {"LinkTransformEntries", [](auto& d, auto& ws, auto& q) { d.GetLinkTransformEntries(q, ws); }},
      {"PositionVectors", [](auto& d, auto& ws, auto& q) { d.GetPositionVectors(ws, q); }},
      {"JointAxes", [](auto& d, auto& ws, auto& q) { d.GetJointAxes(q, ws); }},
  };
  return queries;
}

// Batches of one row.
const std::vector<QueryCase>& BatchQueries() {
  // Kept apart from the single queries because EverySingleQuery expects messages quoting a
  // one-dimensional shape such as (3,), whereas these calls pass a matrix.
  static const std::vector<QueryCase> queries = {
      {"GravityBatch",
       [](auto& d, auto& ws, auto& q) { d.GetGravityTorquesBatch(AsBatch(q), ws, {0.0, 0.0, -9.81}); }},
      {"ForwardKinematicsBatch", [](auto& d, auto& ws, auto& q) { d.GetForwardKinematicsBatch(AsBatch(q), ws); }},
      {"JacobianBatch", [](auto& d, auto& ws, auto& q) { d.GetJacobianMatricesBatch(AsBatch(q), ws); }},
      {"TransformationBatch", [](auto& d, auto& ws, auto& q) { d.GetTransformationMatricesBatch(AsBatch(q), ws); }},
      {"RotationBatch", [](auto& d, auto& ws, auto& q) { d.GetRotationMatricesBatch(AsBatch(q), ws); }},
      {"MassMatrixBatch", [](auto& d, auto& ws, auto& q) { d.GetMassMatricesBatch(AsBatch(q), ws); }},
  };
  return queries;
}

// GoogleTest builds a fresh fixture for each test and parameter, so a test may move out of `ws_`
// without affecting the next.
class EveryQuery : public ::testing::TestWithParam<QueryCase> {
 protected:
  // Must stay declared before `ws_`: members are initialised in declaration order, and `ws_` is
  // built from this object's model.
  Dynamics dynamics_{PlanarArm::UrdfPath()};
  DynamicsWorkspace ws_{dynamics_.model()};
};

TEST_P(EveryQuery, RunsOnItsOwnWorkspace) { EXPECT_NO_THROW(GetParam().run(dynamics_, ws_, Eigen::Vector2d(0.2, 0.3))); }

// Binding goes by the loaded model, not by its content: two loads of one path describe the same
// arm, yet their workspaces are not interchangeable. The joint vector is valid, so the workspace
// is the only reason to refuse.
TEST_P(EveryQuery, RefusesAWorkspaceOfASecondLoadOfTheSameFile) {
  const Dynamics same_file(PlanarArm::UrdfPath());
  DynamicsWorkspace foreign(same_file.model());
  ExpectNativeError([&] { GetParam().run(dynamics_, foreign, Eigen::Vector2d(0.2, 0.3)); }, ErrorCode::InvalidArgument,
                    "DynamicsWorkspace belongs to a different DynamicsModel", "workspace");
}

TEST_P(EveryQuery, RefusesAMovedFromWorkspace) {
  // The binding leaves with the contents, so `ws_` is then refused with the same message as a
  // foreign workspace, although it was made for `dynamics_`.
  DynamicsWorkspace taken(std::move(ws_));
  ExpectNativeError([&] { GetParam().run(dynamics_, ws_, Eigen::Vector2d(0.2, 0.3)); }, ErrorCode::InvalidArgument,
                    "DynamicsWorkspace belongs to a different DynamicsModel", "workspace");
}

// Adds nothing to the fixture but a suite name of its own, so its test can be instantiated with
// the single queries alone; a test on EveryQuery would run for the batches too.
class EverySingleQuery : public EveryQuery {};

TEST_P(EverySingleQuery, RefusesAJointVectorOfTheWrongLengthOrWithNonFiniteValues) {
  // Named as the caller passes it: the inverse kinematics takes its joint
  // vector as the seed.
  const std::string name = GetParam().name == "InverseKinematics" ? "initial_angles" : "joint_angles";
  ExpectNativeError([&] { GetParam().run(dynamics_, ws_, Eigen::Vector3d(0.1, 0.2, 0.3)); },
                    ErrorCode::InvalidArgument, "Expected 2 joint angles, received shape (3,)", name);
  // `VectorXd(0)` is a vector of length zero, not one holding the value 0.
  ExpectNativeError([&] { GetParam().run(dynamics_, ws_, Eigen::VectorXd(0)); }, ErrorCode::InvalidArgument,
                    "Expected 2 joint angles, received shape (0,)", name);
  // Two values pass the length check, so this input reaches the check for finite values.
  ExpectNativeError([&] { GetParam().run(dynamics_, ws_, Eigen::Vector2d(0.1, kNaN)); }, ErrorCode::InvalidArgument,
                    "joint angles must contain only finite values", name);
}

std::string QueryName(const ::testing::TestParamInfo<QueryCase>& info) { return info.param.name; }

// The prefixes keep the two instantiations of EveryQuery apart, giving names such as
// Single/EveryQuery.RunsOnItsOwnWorkspace/Jacobian.
INSTANTIATE_TEST_SUITE_P(Single, EveryQuery, ::testing::ValuesIn(SingleQueries()), QueryName);
INSTANTIATE_TEST_SUITE_P(Batch, EveryQuery, ::testing::ValuesIn(BatchQueries()), QueryName);
INSTANTIATE_TEST_SUITE_P(Single, EverySingleQuery, ::testing::ValuesIn(SingleQueries()), QueryName);

TEST(Workspace, RefusesAMovedFromModel) {
  DynamicsModel model(PlanarArm::UrdfPath());
  DynamicsModel taken(std::move(model));
  // The braces matter: `DynamicsWorkspace(model);` would declare a new variable called `model`
  // instead of building a workspace from the existing one.
  ExpectNativeError([&] { DynamicsWorkspace{model}; }, ErrorCode::InvalidArgument,
                    "DynamicsWorkspace requires a loaded DynamicsModel", "model");
}

TEST(Workspace, FollowsItsModelIntoAnotherHandleAndIntoCopiesOfTheFacade) {
  DynamicsModel model(PlanarArm::UrdfPath());
  DynamicsWorkspace ws(model);
  // The model moves after `ws` was made from it, so `ws` is accepted below only if its binding
  // follows the loaded contents rather than the address of the handle.
  const Dynamics dynamics(std::make_shared<const DynamicsModel>(std::move(model)));
  const Dynamics copy = dynamics;
  const Eigen::Vector2d q(0.4, -0.2);
  EXPECT_TRUE(dynamics.GetForwardKinematics(q, ws).first.isApprox(PlanarArm::TcpPosition(q), 1e-12));
  EXPECT_EQ(copy.GetMassMatrix(q, ws), dynamics.GetMassMatrix(q, ws));

  // Starts out bound to another load, whose facade is a temporary gone by the end of this
  // statement. The move assignment must replace that binding for the query on `copy` to pass.
  DynamicsWorkspace reassigned(Dynamics(PlanarArm::UrdfPath()).model());
  reassigned = std::move(ws);
  EXPECT_NO_THROW(copy.GetJacobianMatrix(q, reassigned));
}

TEST(Workspace, HintsChangeNoResult) {
  const Dynamics dynamics(PlanarArm::UrdfPath());
  DynamicsWorkspace plain(dynamics.model());
  DynamicsWorkspace prepared(dynamics.model());
  prepared.PrepareBatch(64);
  prepared.PrepareInverseKinematics();
  const Eigen::Vector2d q(1.0, 0.5);
  // Compared without a tolerance: preparing for 64 rows and for inverse kinematics may not alter
  // even the last bit of a Jacobian.
  EXPECT_EQ(dynamics.GetJacobianMatrix(q, plain), dynamics.GetJacobianMatrix(q, prepared));
}

TEST(Workspace, GravityVectorIsCheckedBeforeTheWorkspace) {
  const Dynamics dynamics(PlanarArm::UrdfPath());
  const Dynamics other(PlanarArm::UrdfPath());
  DynamicsWorkspace foreign(other.model());
  // Two arguments are wrong at once, the foreign workspace and the NaN in the gravity vector. The
  // error names `g_world`, which fixes the order of the checks.
  ExpectNativeError([&] { dynamics.GetGravityTorque(Eigen::Vector2d::Zero(), foreign, {0.0, kNaN, 0.0}); },
                    ErrorCode::InvalidArgument, "gravity vector must be a finite shape (3,) vector", "g_world");
}

// Each thread brings its own workspace; the shared model is only read.
TEST(Workspace, ThreadsWithTheirOwnWorkspacesAgreeWithASequentialRun) {
  const Dynamics dynamics(testing::ExampleRobotUrdf("panda_description/urdf/panda.urdf"));
  const auto [lower, upper] = dynamics.joint_limits();
  RowMajorMatrixXd batch(200, dynamics.joint_count());
  for (Eigen::Index row = 0; row < batch.rows(); ++row) {
    batch.row(row) = testing::RandomJointVector(lower, upper, static_cast<unsigned>(row)).transpose();
  }
  DynamicsWorkspace sequential_ws(dynamics.model());
  const std::vector<RowMajorMatrixXd> expected = dynamics.GetMassMatricesBatch(batch, sequential_ws);

  // Sized before any thread starts, so the vector never reallocates and each thread writes only
  // its own element, without a lock.
  std::vector<std::vector<RowMajorMatrixXd>> results(4);
  std::vector<std::thread> threads;
  for (std::size_t t = 0; t < results.size(); ++t) {
    // `t` is captured by value because the loop goes on changing it. The other captures are
    // references, which stay valid because the threads are joined before this scope ends.
    threads.emplace_back([&, t] {
      DynamicsWorkspace ws(dynamics.model());
      results[t] = dynamics.GetMassMatricesBatch(batch, ws);
    });
  }
  // Joining comes before the comparison, so every write to `results` is finished and visible when
  // it is read.
  for (std::thread& thread : threads) thread.join();
  for (const auto& result : results) EXPECT_EQ(result, expected);
}

}  // namespace
}  // namespace vantrel::util
