// Task-space processing on a Cartesian gantry, whose inverse kinematics is
// the identity: the joint path is the shaped tool path, orientations are
// re-timed along it, the caller's solver serves both passes, and task space
// never touches the joint shapers.

#include <gtest/gtest.h>

#include <Eigen/Geometry>
#include <cmath>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "backend_test_support.h"
#include "vantrel/control/runtime/impulse_shaper.h"
#include "vantrel/control/shaper/backend/backend_input_checks.h"
#include "vantrel/control/shaper/backend/shaper_core.h"
#include "vantrel/testing/expect_error.h"

namespace vantrel::control::shaper::backend {
namespace {

using native::ErrorCode;
using native::RowMajorMatrixXd;
using testing::Vec;

// Drives ShaperCore's task-space calls with tool paths and compares the shaped positions,
// orientations, joint rows and stamps with values worked out here. Request() builds a command that
// is accepted as it stands, and a test then changes the fields it is about. IdentitySolver is
// passed in where a test needs to see the seeds, make a sample fail or compare joints exactly.
// Several tests run two calls or two sessions and compare the rows bit for bit, so both sides must
// get matching commands and options. The refusal table applies a case's change to a valid request
// and checks the code, message and field of the error.
constexpr double kDt = 0.004;

RowMajorMatrixXd ToolPath() {
  return fixtures::QuinticMove(Vec({0.2, -0.1, 0.4}), Vec({0.5, 0.15, 0.3}), 0.4, kDt, 0.02, 0.02);
}

// The tool path with an orientation turning 90° about z as it goes.
RowMajorMatrixXd ToolPathWithOrientation() {
  const RowMajorMatrixXd path = ToolPath();
  RowMajorMatrixXd command(path.rows(), 7);
  // Progress is measured by distance from the first row, so the path must not end where it starts.
  // Here the span is sqrt(0.3² + 0.25² + 0.1²), about 0.403.
  const double span = (path.row(path.rows() - 1) - path.row(0)).norm();
  for (Eigen::Index k = 0; k < path.rows(); ++k) {
    const double progress = (path.row(k) - path.row(0)).norm() / span;
    const Eigen::Quaterniond q(Eigen::AngleAxisd(0.5 * M_PI * progress, Eigen::Vector3d::UnitZ()));
    // The quaternion follows the position as x, y, z, w. Halfway along the turn is 45°, so column
    // 5 holds sin(22.5°), about 0.383, and column 6 holds cos(22.5°), about 0.924.
    command.row(k) << path.row(k), q.x(), q.y(), q.z(), q.w();
  }
  return command;
}

// The gantry's inverse kinematics as a caller's solver: the target's
// position is the joint vector. Records the seed of every call.
class IdentitySolver final : public runtime::TaskSpaceIkSolver {
 public:
  std::size_t JointCount() const override { return 3; }
  runtime::TaskSpaceIkResult Solve(const Eigen::VectorXd& target, const Eigen::VectorXd& seed) override {
    // The seed is stored before the failure condition below is read, so seeds.size() already
    // counts the current call.
    seeds.push_back(seed);
    // head(3) drops whatever follows the position. The empty report counts as a solved sample; a
    // report is attached only to signal a failure.
    runtime::TaskSpaceIkResult result{target.head(3), std::nullopt};
    // With fail_at = 4 this holds at size 5, the fifth call, which is sample 4 counted from zero.
    if (fail_at && seeds.size() == *fail_at + 1) {
      result.report = util::InverseKinematicsReport{};
      result.report->converged = false;
    }
    return result;
  }
  // Nothing clears this list, so the counts below hold only for a solver that has served a single
  // request.
  std::vector<Eigen::VectorXd> seeds;
  std::optional<std::size_t> fail_at;
};

// Leaves the residual step at the request's default, the aligned one. Tests that want the plain
// blend must reset the strategy themselves.
TaskSpaceWindowRequest Request(RowMajorMatrixXd command) {
  TaskSpaceWindowRequest request;
  request.command = std::move(command);
  request.initial_joint_angles_rad = Vec({0.0, 0.0, 0.0});
  return request;
}

// The bundle is a member, so the path that Configuration() hands out belongs to an object that
// lives as long as the test. Without per_axis the fixture's own impulse policy stays in force.
class TaskSpace : public ::testing::Test {
 protected:
  TaskSpace() : bundle_(3) {}
  BackendConfiguration Configuration(bool per_axis = false) const {
    BackendConfiguration configuration = fixtures::CartesianConfiguration(kDt, bundle_.path());
    if (per_axis) configuration.shared_impulse_policy = runtime::SharedImpulsePolicy::PER_AXIS;
    return configuration;
  }
  fixtures::ConstantModeBundle bundle_;
};

TEST_F(TaskSpace, TheJointPathIsTheShapedToolPath) {
  ShaperCore core(Configuration());
  // Both runs can share a session because a task-space call starts its shaping afresh.
  for (const bool aligned : {false, true}) {
    TaskSpaceWindowRequest request = Request(ToolPath());
    if (!aligned) request.residual_shaping_strategy.reset();
    const window::TaskSpaceShapedTrajectory result = core.ProcessTaskSpaceTrajectory(request);
    const Eigen::Index rows = result.positions.rows();
    EXPECT_FALSE(result.orientations);
    EXPECT_LE((result.joint_positions - result.positions).cwiseAbs().maxCoeff(), 1e-7);
    // Exact equality pins the order of derivation: velocity is the gradient of the solved joints,
    // and acceleration is the gradient of that velocity, not a second difference of the positions.
    EXPECT_EQ(result.joint_velocities, SampleGradient(result.joint_positions, kDt));
    EXPECT_EQ(result.joint_accelerations, SampleGradient(result.joint_velocities, kDt));
    EXPECT_LE((result.time_s - testing::UniformTimes(0.0, kDt, rows)).cwiseAbs().maxCoeff(), 1e-12);
    const auto modes = *core.LastEffectiveModalParamsByAxis();
    // The last impulse of a ZVD shaper comes this many samples after the first, so the plain run
    // needs as many extra rows before the whole shaper has reached the goal. The aligned run must
    // get by with fewer.
    const std::int64_t delay = runtime::ImpulseShaper(kDt).ComputeZvdShaper(modes.front()).delay_samples;
    if (aligned) {
      EXPECT_LT(rows, ToolPath().rows() + delay);
    } else {
      EXPECT_EQ(rows, ToolPath().rows() + delay);
      EXPECT_LE((result.positions.bottomRows(1) - ToolPath().bottomRows(1)).cwiseAbs().maxCoeff(), 1e-12);
    }
  }
}

TEST_F(TaskSpace, OrientationsAreRetimedAlongTheShapedPath) {
  ShaperCore core(Configuration());
  IdentitySolver solver;
  TaskSpaceWindowRequest request = Request(ToolPathWithOrientation());
  request.residual_shaping_strategy.reset();
  const window::TaskSpaceShapedTrajectory result = core.ProcessTaskSpaceTrajectoryWithSolver(request, solver);
  ASSERT_TRUE(result.orientations);
  ASSERT_EQ(result.orientations->rows(), result.positions.rows());
  for (Eigen::Index k = 0; k < result.orientations->rows(); ++k) {
    EXPECT_NEAR(result.orientations->row(k).norm(), 1.0, 1e-12);
  }
  // q and -q are the same rotation, so the nearer sign counts. For (0, 0, 0, 1) and (0, 0, 0, -1)
  // the difference is 2 but the sum is 0, and the distance is 0.
  const auto distance = [](const Eigen::VectorXd& a, const Eigen::VectorXd& b) {
    return std::min((a - b).cwiseAbs().maxCoeff(), (a + b).cwiseAbs().maxCoeff());
  };
  const RowMajorMatrixXd& command = request.command;
  EXPECT_LE(distance(result.orientations->row(0).transpose(), command.block(0, 3, 1, 4).transpose()), 1e-12);
  EXPECT_LE(distance(result.orientations->bottomRows(1).transpose(),
                     command.block(command.rows() - 1, 3, 1, 4).transpose()),
            1e-9);
  // The shaped tool lags the command, so it has turned less at any time.
  const Eigen::Index mid = command.rows() / 2;
  // For a turn about z alone the angle is 2·atan2(z, w). The command keeps z and w in columns 5
  // and 6, while the result's orientations have no position columns and keep them in 2 and 3.
  const double raw_angle = 2.0 * std::atan2(command(mid, 5), command(mid, 6));
  const double shaped_angle = 2.0 * std::atan2((*result.orientations)(mid, 2), (*result.orientations)(mid, 3));
  EXPECT_LT(shaped_angle, raw_angle);
  EXPECT_GT(shaped_angle, 0.0);
  EXPECT_LE((result.joint_positions - result.positions).cwiseAbs().maxCoeff(), 0.0);
}

TEST_F(TaskSpace, TheCallersSolverServesBothPassesSeededFromTheFirstSolution) {
  ShaperCore core(Configuration());
  IdentitySolver solver;
  TaskSpaceWindowRequest request = Request(ToolPath());
  // These joints lie far from the tool path, so a seed taken from the request cannot be mistaken
  // for one taken from a solution.
  request.initial_joint_angles_rad = Vec({1.0, 2.0, 3.0});
  const window::TaskSpaceShapedTrajectory result = core.ProcessTaskSpaceTrajectoryWithSolver(request, solver);
  const auto first_pass = static_cast<std::size_t>(ToolPath().rows());
  // The solver is called once per command sample, then once per shaped sample, so the second pass
  // begins at index first_pass.
  ASSERT_EQ(solver.seeds.size(), first_pass + static_cast<std::size_t>(result.positions.rows()));
  EXPECT_EQ(solver.seeds[0], Vec({1.0, 2.0, 3.0}));
  // The second pass is seeded with the solution of command sample 0, not with the request's joints
  // and not with the last solution of the first pass.
  EXPECT_EQ(solver.seeds[first_pass], ToolPath().row(0).transpose());

  IdentitySolver failing;
  failing.fail_at = 4;
  testing::ExpectNativeError([&] { core.ProcessTaskSpaceTrajectoryWithSolver(request, failing); },
                             ErrorCode::NotConverged, "task-space IK did not converge at sample 4", "ik_solver");
}

// Translation has shapers of its own under every policy: a joint request
// after a task-space call, continuing whatever came before, is shaped as on
// a fresh session.
TEST_F(TaskSpace, PerAxisJointShapersNeverSeeToolMetres) {
  ShaperCore used(Configuration(true));
  ShaperCore fresh(Configuration(true));
  TaskSpaceWindowRequest task = Request(ToolPath());
  task.finalize_tail = false;
  task.residual_shaping_strategy.reset();
  used.ProcessTaskSpaceTrajectory(task);
  ProcessTrajectoryRequest joints;
  joints.position_rad = fixtures::QuinticMove(Vec({0.0, 0.1, -0.2}), Vec({0.3, 0.0, 0.1}), 0.3, kDt);
  joints.residual_shaping_strategy.reset();
  // The joint move starts away from the tool path. With the reset left on, the jump itself would
  // clear the shapers and hide any state left by the task-space call.
  joints.reset_on_discontinuity = false;
  EXPECT_EQ(used.ProcessTrajectory(joints).positions, fresh.ProcessTrajectory(joints).positions);
}

// Equal neighbouring stamps are accepted; the aligned step, which needs
// increasing ones, is skipped and the plain blend follows.
TEST_F(TaskSpace, EqualNeighbouringStampsSkipTheAlignedStep) {
  ShaperCore core(Configuration());
  TaskSpaceWindowRequest aligned = Request(ToolPath());
  Eigen::VectorXd stamps = testing::UniformTimes(0.0, kDt, ToolPath().rows());
  // Stamp 10 drops from 0.040 to 0.036, the value of stamp 9, and stamp 11 stays at 0.044, so this
  // is the only pair that does not increase.
  stamps[10] = stamps[9];
  aligned.time_vector = stamps;
  TaskSpaceWindowRequest plain = aligned;
  plain.residual_shaping_strategy.reset();
  const window::TaskSpaceShapedTrajectory result = core.ProcessTaskSpaceTrajectory(aligned);
  EXPECT_EQ(result.positions, core.ProcessTaskSpaceTrajectory(plain).positions);
  EXPECT_EQ(result.time_s.head(stamps.size()), stamps);
}

TEST_F(TaskSpace, ResetOnStartRestartsShapingButKeepsTheLastShapedPosition) {
  ShaperCore core(Configuration());
  window::TrajectoryWindow window;
  window.command = ToolPath().topRows(8);
  window.command_velocity = RowMajorMatrixXd::Zero(8, 3);
  window.command_acceleration = RowMajorMatrixXd::Zero(8, 3);
  window.time_s = testing::UniformTimes(0.0, kDt, 8);
  core.ProcessWindow(window, 1.0, std::nullopt, {}, ModalInferenceStrategy::FIXED);
  // The nines are a marker far from the tool path: getting anything else back shows that the
  // session remembers a shaped position from the window.
  const Eigen::VectorXd last = core.LastShapedPosition(Vec({9.0, 9.0, 9.0}));
  ASSERT_NE(last, Vec({9.0, 9.0, 9.0}));
  TaskSpaceWindowRequest request = Request(ToolPath());
  request.vibration_shaping_weight = 0.6;
  const window::TaskSpaceShapedTrajectory first = core.ProcessTaskSpaceTrajectory(request);
  EXPECT_EQ(core.LastShapedPosition(Vec({9.0, 9.0, 9.0})), last);
  EXPECT_EQ(core.CurrentVibrationShapingWeight(), 0.6);
  // The same request gives the same rows again, which could not hold if the first call's samples
  // were still in the shapers.
  EXPECT_EQ(core.ProcessTaskSpaceTrajectory(request).positions, first.positions);
}

// One refused request: change spoils a valid request, and field stays empty where the error names
// none.
struct TaskRefusal {
  std::string name;
  std::function<void(TaskSpaceWindowRequest&)> change;
  ErrorCode code;
  std::string message;
  std::optional<std::string> field;
};

class TaskSpaceRefusal : public ::testing::TestWithParam<TaskRefusal> {};

TEST_P(TaskSpaceRefusal, NamesTheFirstFault) {
  const fixtures::ConstantModeBundle bundle(3);
  ShaperCore core(fixtures::CartesianConfiguration(kDt, bundle.path()));
  TaskSpaceWindowRequest request = Request(ToolPath());
  GetParam().change(request);
  testing::ExpectNativeError([&] { core.ProcessTaskSpaceTrajectory(request); },
                             {GetParam().code, GetParam().message, GetParam().field, std::nullopt});
}

// The field expected for a bad time_vector is "time_s", not the name of the request's member.
INSTANTIATE_TEST_SUITE_P(
    Requests, TaskSpaceRefusal,
    ::testing::Values(
        TaskRefusal{"CommandColumns", [](TaskSpaceWindowRequest& r) { r.command = RowMajorMatrixXd::Zero(4, 4); },
                    ErrorCode::InvalidArgument,
                    "task command must be shaped (N, 3) or (N, 7). Expected shape (N, 3) or (N, 7) with N >= 1; got (4, 4).",
                    "command"},
        TaskRefusal{"SeedLength",
                    [](TaskSpaceWindowRequest& r) {
                      // Two faults at once: the seed length must be reported, which fixes its
                      // check ahead of the weight's.
                      r.initial_joint_angles_rad = Vec({0.0, 0.0});
                      r.vibration_shaping_weight = 2.0;
                    },
                    ErrorCode::InvalidShape, "initial_joint_angles_rad length must match num_joints. Expected shape (3,); got (2,).",
                    "initial_joint_angles_rad"},
        TaskRefusal{"TimeLength", [](TaskSpaceWindowRequest& r) { r.time_vector = Vec({0.0, 1.0}); },
                    ErrorCode::InvalidArgument, "time_vector length mismatch", "time_s"},
        TaskRefusal{"Weight", [](TaskSpaceWindowRequest& r) { r.vibration_shaping_weight = 2.0; },
                    ErrorCode::InvalidArgument, "vibration_shaping_weight must be in [0.0, 1.0]", std::nullopt},
        TaskRefusal{"Profile", [](TaskSpaceWindowRequest& r) { r.vibration_shaping_weight_profile = Vec({1.0}); },
                    ErrorCode::InvalidArgument,
                    "vibration_shaping_weight_profile must be finite, aligned, and in [0.0, 1.0]",
                    "vibration_shaping_weight_profile"}),
    [](const ::testing::TestParamInfo<TaskRefusal>& info) { return info.param.name; });

TEST(TaskSpaceAxes, FewerThanThreeModalAxesAreRefusedUnderEveryPolicy) {
  const fixtures::ConstantModeBundle two_axes(2);
  for (const auto policy : {runtime::SharedImpulsePolicy::PER_AXIS, runtime::SharedImpulsePolicy::AXIS0}) {
    BackendConfiguration configuration = fixtures::CartesianConfiguration(kDt, two_axes.path(), 2);
    configuration.shared_impulse_policy = policy;
    // Building the session with two axes must succeed; the refusal belongs to the task-space call.
    // It applies to AXIS0 too, although that policy shares the modes of a single axis.
    ShaperCore core(configuration);
    testing::ExpectInvalidArgument([&] { core.ProcessTaskSpaceTrajectory(Request(ToolPath())); },
                                   "task-space translation shaping requires at least 3 modal axes");
  }
}

}  // namespace
}  // namespace vantrel::control::shaper::backend
