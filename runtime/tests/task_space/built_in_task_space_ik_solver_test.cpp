// The built-in solver on the published UR5: task-space paths solved and
// checked by forward kinematics of the joint path, the orientation a
// position-only target keeps, the options it passes on, and its refusals.

#include "vantrel/control/runtime/built_in_task_space_ik_solver.h"

#include <gtest/gtest.h>

#include <Eigen/Geometry>
#include <cmath>
#include <filesystem>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "shaping_test_support.h"
#include "test_support.h"
#include "vantrel/control/runtime/impulse_shaper.h"
#include "vantrel/control/runtime/orientation_alignment.h"
#include "vantrel/control/runtime/task_space_command.h"
#include "vantrel/control/runtime/task_space_ik_path.h"
#include "vantrel/testing/expect_error.h"
#include "vantrel/util/smootherstep.h"

namespace vantrel::control::runtime {
namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
// The solver stops once the six-entry pose error is below its tolerance.
const double kSolverTolerance = TaskSpaceIkOptions{}.tol;
constexpr double kDt = 0.01;

const std::string kUr5Urdf = vantrel::testing::ExampleRobotUrdf("ur_description/urdf/ur5_robot.urdf");

// A pose in the middle of the UR5's workspace, away from its singularities.
Eigen::VectorXd Home() { return (Eigen::VectorXd(6) << 0.3, -1.3, 1.6, -1.9, -1.57, 0.4).finished(); }

class Ur5 : public ::testing::Test {
 protected:
  static const util::Dynamics& Dynamics() {
    static const util::Dynamics dynamics(kUr5Urdf);
    return dynamics;
  }

  Eigen::Isometry3d FramePose(const Eigen::VectorXd& q, const std::optional<std::string>& link = std::nullopt) {
    Eigen::Isometry3d pose;
    pose.matrix() = Eigen::Matrix4d(Dynamics().GetTransformationMatrix(q, workspace_, link));
    return pose;
  }

  // The six-entry pose error the solver's tolerance bounds: position
  // difference and the rotation vector from the reached to the target
  // orientation, by Eigen's own angle-axis conversion.
  double PoseError(const Eigen::VectorXd& q, const Eigen::Vector3d& position, const Eigen::Quaterniond& orientation,
                   const std::optional<std::string>& link = std::nullopt) {
    const Eigen::Isometry3d reached = FramePose(q, link);
    const Eigen::AngleAxisd difference(orientation.normalized().toRotationMatrix() * reached.linear().transpose());
    Eigen::Matrix<double, 6, 1> error;
    error << position - reached.translation(), difference.angle() * difference.axis();
    return error.norm();
  }

  util::DynamicsWorkspace workspace_{Dynamics().model()};
};

Eigen::Quaterniond FromXyzw(const Eigen::Ref<const Eigen::RowVectorXd>& xyzw) {
  return Eigen::Quaterniond(xyzw[3], xyzw[0], xyzw[1], xyzw[2]);
}

// A curved TCP move of 150 samples from the home pose, timed by
// smootherstep, while the tool turns 0.6 rad about a tilted axis.
native::RowMajorMatrixXd RawCommand(const Eigen::Isometry3d& start) {
  const int count = 150;
  const Eigen::Vector3d axis = Eigen::Vector3d(0.3, 0.5, 0.8).normalized();
  const Eigen::Quaterniond start_orientation(start.linear());
  native::RowMajorMatrixXd command(count + 15, 7);
  for (int i = 0; i < command.rows(); ++i) {
    const double s = util::Smootherstep(static_cast<double>(i) / (count - 1));
    const Eigen::Vector3d position =
        start.translation() + Eigen::Vector3d(0.12 * std::sin(M_PI * s), 0.10 * (1.0 - std::cos(M_PI * s)), -0.08 * s);
    const Eigen::Quaterniond orientation = Eigen::AngleAxisd(0.6 * s, axis) * start_orientation;
    command.row(i) << position.transpose(), orientation.x(), orientation.y(), orientation.z(), orientation.w();
  }
  return command;
}

TEST_F(Ur5, PosePathSolvedByForwardKinematicsLandsBackOnThePath) {
  const TaskSpaceCommand command = NormalizeTaskSpaceCommand(RawCommand(FramePose(Home())));
  BuiltInTaskSpaceIkSolver solver(Dynamics(), workspace_, TaskSpaceIkOptions{});
  const TaskSpaceIkPath path = SolveTaskSpaceIkPath(command, Home(), solver, true);

  ASSERT_EQ(path.joint_positions_rad.rows(), command.positions_m.rows());
  ASSERT_EQ(path.joint_positions_rad.cols(), 6);
  for (Eigen::Index i = 0; i < path.joint_positions_rad.rows(); ++i) {
    const Eigen::VectorXd q = path.joint_positions_rad.row(i).transpose();
    EXPECT_LT(PoseError(q, command.positions_m.row(i).transpose(), FromXyzw(command.orientations_xyzw->row(i))),
              kSolverTolerance)
        << "sample " << i;
    ASSERT_TRUE(path.ik_reports[static_cast<std::size_t>(i)].has_value());
    EXPECT_TRUE(path.ik_reports[static_cast<std::size_t>(i)]->converged);
    // Warm starts keep the arm on one branch: neighbouring samples are close
    // in joint space as they are in task space.
    if (i > 0) {
      EXPECT_LT((path.joint_positions_rad.row(i) - path.joint_positions_rad.row(i - 1)).norm(), 0.05);
    }
  }
}

TEST_F(Ur5, PositionOnlyPathKeepsTheToolOrientationOfTheSeed) {
  const Eigen::Isometry3d start = FramePose(Home());
  const TaskSpaceCommand command = NormalizeTaskSpaceCommand(RawCommand(start).leftCols(3));
  BuiltInTaskSpaceIkSolver solver(Dynamics(), workspace_, TaskSpaceIkOptions{});
  const TaskSpaceIkPath path = SolveTaskSpaceIkPath(command, Home(), solver, true);

  const Eigen::Quaterniond start_orientation(start.linear());
  const double rows = static_cast<double>(command.positions_m.rows());
  for (Eigen::Index i = 0; i < path.joint_positions_rad.rows(); ++i) {
    // Each sample holds the orientation its seed had, so the orientation may
    // creep by at most one tolerance per sample.
    EXPECT_LT(PoseError(path.joint_positions_rad.row(i).transpose(), command.positions_m.row(i).transpose(),
                        start_orientation),
              rows * kSolverTolerance)
        << "sample " << i;
  }
}

// The translation ZVD-shaped per axis and its tail flushed, as a finished
// move is; the orientations re-timed along it; the joint path solved.
TEST_F(Ur5, ShapedFinishedPathEndsOnTheFinalRawPose) {
  const native::RowMajorMatrixXd raw_command = RawCommand(FramePose(Home()));
  const TaskSpaceCommand raw = NormalizeTaskSpaceCommand(raw_command);
  const Eigen::Index count = raw.positions_m.rows();
  const Eigen::VectorXd raw_time = NormalizeTaskTimeVector(std::nullopt, static_cast<std::size_t>(count), kDt);

  const ModalParameterMatrix modes = testing::Modes({{2.0 * M_PI * 3.0, 0.04}});
  std::vector<Eigen::VectorXd> shaped_axes;
  for (int axis = 0; axis < 3; ++axis) {
    ImpulseShaper shaper(kDt);
    const ShapedSignal body = shaper.ShapeTrajectory(raw.positions_m.col(axis), modes, true);
    const std::vector<ShapedSample> tail = shaper.Finalize();
    Eigen::VectorXd column(body.positions.size() + static_cast<Eigen::Index>(tail.size()));
    column.head(body.positions.size()) = body.positions;
    for (std::size_t k = 0; k < tail.size(); ++k) {
      column[body.positions.size() + static_cast<Eigen::Index>(k)] = tail[k].position;
    }
    shaped_axes.push_back(column);
  }
  TaskSpaceCommand shaped;
  shaped.positions_m.resize(shaped_axes[0].size(), 3);
  for (int axis = 0; axis < 3; ++axis) shaped.positions_m.col(axis) = shaped_axes[static_cast<std::size_t>(axis)];
  const Eigen::Index shaped_count = shaped.positions_m.rows();
  ASSERT_GT(shaped_count, count);
  const Eigen::VectorXd shaped_time =
      NormalizeTaskTimeVector(std::nullopt, static_cast<std::size_t>(shaped_count), kDt);
  shaped.orientations_xyzw = AlignOrientationsToTranslationPath(raw.positions_m, *raw.orientations_xyzw, raw_time,
                                                                shaped.positions_m, shaped_time);

  BuiltInTaskSpaceIkSolver solver(Dynamics(), workspace_, TaskSpaceIkOptions{});
  const TaskSpaceIkPath path = SolveTaskSpaceIkPath(shaped, Home(), solver, true);
  for (Eigen::Index i = 0; i < shaped_count; ++i) {
    EXPECT_LT(PoseError(path.joint_positions_rad.row(i).transpose(), shaped.positions_m.row(i).transpose(),
                        FromXyzw(shaped.orientations_xyzw->row(i))),
              kSolverTolerance)
        << "shaped sample " << i;
  }
  EXPECT_LT(PoseError(path.joint_positions_rad.bottomRows(1).transpose(), raw.positions_m.bottomRows(1).transpose(),
                      FromXyzw(raw.orientations_xyzw->bottomRows(1))),
            kSolverTolerance);
}

struct FrameCase {
  std::string name;
  std::optional<std::string> link;
  Eigen::Vector3d offset_m;
};

class PositionOnlyTarget : public Ur5, public ::testing::WithParamInterface<FrameCase> {};

// The frame being solved moves without turning: tool0 by default, or a named
// link whose axes differ from tool0's by a quarter turn.
TEST_P(PositionOnlyTarget, KeepsTheSolvedFrameOrientationAtTheSeed) {
  const FrameCase& c = GetParam();
  TaskSpaceIkOptions options;
  options.link_name = c.link;
  BuiltInTaskSpaceIkSolver solver(Dynamics(), workspace_, options);
  const Eigen::Isometry3d at_seed = FramePose(Home(), c.link);
  const Eigen::Vector3d target = at_seed.translation() + c.offset_m;

  const TaskSpaceIkResult result = solver.Solve(target, Home());
  ASSERT_TRUE(result.report.has_value());
  EXPECT_TRUE(result.report->converged);
  EXPECT_LT(PoseError(result.joint_positions_rad, target, Eigen::Quaterniond(at_seed.linear()), c.link),
            kSolverTolerance);
  if (c.offset_m.isZero()) {
    EXPECT_EQ(result.joint_positions_rad, Home()) << "a frame already in place needs no step";
    EXPECT_EQ(result.report->num_iterations, 0u);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Frames, PositionOnlyTarget,
    ::testing::Values(FrameCase{"Tcp", std::nullopt, Eigen::Vector3d(0.03, -0.02, 0.04)},
                      FrameCase{"NamedWrist", std::string("wrist_3_link"), Eigen::Vector3d(0.03, -0.02, 0.04)},
                      FrameCase{"NamedWristAlreadyInPlace", std::string("wrist_3_link"), Eigen::Vector3d::Zero()}),
    [](const auto& info) { return info.param.name; });

TEST_F(Ur5, OptionsReachTheInverseKinematics) {
  Eigen::VectorXd turned = Home();
  turned[0] += 0.5;
  const Eigen::Isometry3d goal = FramePose(turned);
  const Eigen::Quaterniond goal_orientation(goal.linear());
  Eigen::VectorXd target(7);
  target << goal.translation(), goal_orientation.x(), goal_orientation.y(), goal_orientation.z(), goal_orientation.w();

  TaskSpaceIkOptions no_iterations;
  no_iterations.max_iters = 0;
  const TaskSpaceIkResult unchanged =
      BuiltInTaskSpaceIkSolver(Dynamics(), workspace_, no_iterations).Solve(target, Home());
  EXPECT_EQ(unchanged.joint_positions_rad, Home());
  EXPECT_FALSE(unchanged.report->converged);

  // The base may turn by 0.1 rad at most: the solve is held inside.
  TaskSpaceIkOptions narrow;
  Eigen::VectorXd lower = Eigen::VectorXd::Constant(6, -2.0 * M_PI);
  Eigen::VectorXd upper = Eigen::VectorXd::Constant(6, 2.0 * M_PI);
  lower[0] = Home()[0] - 0.1;
  upper[0] = Home()[0] + 0.1;
  narrow.joint_limits = std::make_pair(lower, upper);
  const TaskSpaceIkResult held = BuiltInTaskSpaceIkSolver(Dynamics(), workspace_, narrow).Solve(target, Home());
  EXPECT_LE(held.joint_positions_rad[0], upper[0]);
  EXPECT_FALSE(held.report->converged);

  const TaskSpaceIkResult free =
      BuiltInTaskSpaceIkSolver(Dynamics(), workspace_, TaskSpaceIkOptions{}).Solve(target, Home());
  EXPECT_TRUE(free.report->converged);
  EXPECT_LT(PoseError(free.joint_positions_rad, goal.translation(), goal_orientation), kSolverTolerance);
}

// An unreachable demand in few iterations: refused when convergence is
// required, kept with its report otherwise.
TEST_F(Ur5, UnconvergedSamplesOfTheBuiltInSolver) {
  TaskSpaceIkOptions options;
  options.max_iters = 2;
  BuiltInTaskSpaceIkSolver solver(Dynamics(), workspace_, options);
  const Eigen::Isometry3d start = FramePose(Home());
  TaskSpaceCommand command;
  command.positions_m.resize(2, 3);
  command.positions_m << start.translation().transpose(),
      (start.translation() + Eigen::Vector3d(0.3, 0.0, 0.0)).transpose();

  vantrel::testing::ExpectNativeError([&] { SolveTaskSpaceIkPath(command, Home(), solver, true); },
                                      native::ErrorCode::NotConverged, "task-space IK did not converge at sample 1",
                                      "ik_solver");
  const TaskSpaceIkPath kept = SolveTaskSpaceIkPath(command, Home(), solver, false);
  ASSERT_EQ(kept.ik_reports.size(), 2u);
  EXPECT_TRUE(kept.ik_reports[0]->converged);
  EXPECT_FALSE(kept.ik_reports[1]->converged);
  EXPECT_EQ(kept.ik_reports[1]->num_iterations, 2u);
}

struct SolveErrorCase {
  std::string name;
  Eigen::VectorXd target;
  Eigen::VectorXd seed;
  TaskSpaceIkOptions options;
  native::ErrorCode code;
  std::string message;
  std::string field;
};

class BuiltInSolveErrors : public Ur5, public ::testing::WithParamInterface<SolveErrorCase> {};

TEST_P(BuiltInSolveErrors, NameTheArgument) {
  const SolveErrorCase& c = GetParam();
  BuiltInTaskSpaceIkSolver solver(Dynamics(), workspace_, c.options);
  vantrel::testing::ExpectNativeError([&] { solver.Solve(c.target, c.seed); }, c.code, c.message, c.field);
}

TaskSpaceIkOptions WithLink(std::string link) {
  TaskSpaceIkOptions options;
  options.link_name = std::move(link);
  return options;
}

TaskSpaceIkOptions WithTolerance(double tol) {
  TaskSpaceIkOptions options;
  options.tol = tol;
  return options;
}

const Eigen::Vector3d kReachable(0.3, 0.2, 0.4);
using native::ErrorCode;

INSTANTIATE_TEST_SUITE_P(
    Rules, BuiltInSolveErrors,
    ::testing::Values(
        SolveErrorCase{"TargetOfFourEntries", Eigen::Vector4d(0.3, 0.2, 0.4, 1.0), Home(), {},
                       ErrorCode::InvalidArgument, "task-space IK target must be a finite 3- or 7-vector", "target"},
        SolveErrorCase{"TargetWithNaN", Eigen::Vector3d(0.3, kNaN, 0.4), Home(), {},
                       ErrorCode::InvalidArgument, "task-space IK target must be a finite 3- or 7-vector", "target"},
        SolveErrorCase{"SeedOfFiveJoints", kReachable, Home().head(5), {},
                       ErrorCode::InvalidArgument, "task-space IK seed length or values are invalid",
                       "seed_joint_positions_rad"},
        SolveErrorCase{"SeedWithInfinity", kReachable,
                       Eigen::VectorXd::Constant(6, std::numeric_limits<double>::infinity()), {},
                       ErrorCode::InvalidArgument, "task-space IK seed length or values are invalid",
                       "seed_joint_positions_rad"},
        SolveErrorCase{"ZeroTargetQuaternion", (Eigen::VectorXd(7) << kReachable, 0.0, 0.0, 0.0, 0.0).finished(),
                       Home(), {},
                       ErrorCode::InvalidArgument, "target quaternion must have nonzero finite norm", "target_pose"},
        SolveErrorCase{"NegativeTolerance", kReachable, Home(), WithTolerance(-1e-8),
                       ErrorCode::InvalidArgument,
                       "IK tolerance, step_limit, and damping must be finite and nonnegative", "inverse_kinematics"},
        SolveErrorCase{"UnknownLink", kReachable, Home(), WithLink("no_such_link"),
                       ErrorCode::NotFound, "URDF link 'no_such_link' not found in " +
                                               std::filesystem::absolute(kUr5Urdf).lexically_normal().string(),
                       "link_name"}),
    [](const auto& info) { return info.param.name; });

TEST_F(Ur5, WorkspaceOfAnotherModelIsRefused) {
  const util::Dynamics other(kUr5Urdf);
  util::DynamicsWorkspace foreign(other.model());
  BuiltInTaskSpaceIkSolver solver(Dynamics(), foreign, TaskSpaceIkOptions{});
  vantrel::testing::ExpectInvalidArgument([&] { solver.Solve(kReachable, Home()); },
                                          "DynamicsWorkspace belongs to a different DynamicsModel", "workspace");
}

}  // namespace
}  // namespace vantrel::control::runtime
