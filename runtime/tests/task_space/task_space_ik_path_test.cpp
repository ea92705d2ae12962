// The path solve through a caller's solver: what it hands the solver, what it
// accepts back, and every refusal.

#include "vantrel/control/runtime/task_space_ik_path.h"

#include <gtest/gtest.h>

#include <Eigen/Core>
#include <functional>
#include <limits>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "vantrel/native/error_types.h"
#include "vantrel/testing/expect_error.h"

namespace vantrel::control::runtime {
namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// A solver that records its calls and answers with `answer`.
class ScriptedSolver final : public TaskSpaceIkSolver {
 public:
  using Answer = std::function<TaskSpaceIkResult(std::size_t call, const Eigen::VectorXd& target,
                                                 const Eigen::VectorXd& seed)>;

  ScriptedSolver(std::size_t joint_count, Answer answer) : joint_count_(joint_count), answer_(std::move(answer)) {}

  std::size_t JointCount() const override { return joint_count_; }
  TaskSpaceIkResult Solve(const Eigen::VectorXd& target, const Eigen::VectorXd& seed) override {
    // Recorded before the answer runs, so a call that throws still counts, and size − 1 is the
    // 0-based call number: 0 for the first.
    targets.push_back(target);
    seeds.push_back(seed);
    return answer_(targets.size() - 1, target, seed);
  }

  // Copies in call order, left public for the tests to read. Entry i of both lists belongs to the
  // same call, and their length is the number of solves.
  std::vector<Eigen::VectorXd> targets;
  std::vector<Eigen::VectorXd> seeds;

 private:
  std::size_t joint_count_;
  Answer answer_;
};

// Both errors are zero even when converged is false, so a path solve that judged by the errors
// instead of the flag would fail the refusal cases.
util::InverseKinematicsReport Report(bool converged) {
  util::InverseKinematicsReport report;
  report.position_error = Eigen::Vector3d::Zero();
  report.rotation_error = Eigen::Vector3d::Zero();
  report.converged = converged;
  report.num_iterations = converged ? 3 : 200;
  return report;
}

// Each answer moves every joint of the seed by 0.1 · (call + 1), so the seeds
// show which solution they came from.
TaskSpaceIkResult StepFromSeed(std::size_t call, const Eigen::VectorXd&, const Eigen::VectorXd& seed) {
  // The array form adds one scalar to all joints. From a seed of 0 the calls give 0.1, 0.3, 0.6
  // and 1.0, so no two solutions are alike.
  return {seed.array() + 0.1 * static_cast<double>(call + 1), Report(true)};
}

TaskSpaceCommand PositionOnly(Eigen::Index samples) {
  TaskSpaceCommand command;
  command.positions_m = native::RowMajorMatrixXd::Zero(samples, 3);
  for (Eigen::Index i = 0; i < samples; ++i) command.positions_m.row(i) << 0.1 * i, 0.2, 0.3 - 0.01 * i;
  return command;
}

TaskSpaceCommand WithOrientations(Eigen::Index samples) {
  TaskSpaceCommand command = PositionOnly(samples);
  command.orientations_xyzw = native::RowMajorMatrixXd(samples, 4);
  for (Eigen::Index i = 0; i < samples; ++i) {
    // Half the rotation angle about z: sample i turns by 0.1 · i rad, and sin² + cos² = 1 keeps
    // each row at unit norm up to rounding.
    const double half = 0.05 * static_cast<double>(i);
    command.orientations_xyzw->row(i) << 0.0, 0.0, std::sin(half), std::cos(half);
  }
  return command;
}

class CommandKinds : public ::testing::TestWithParam<bool> {};

// The parameter picks the command with or without orientations; both must chain the seeds the same
// way. The expected seed of sample i is row i − 1 of the returned path.
TEST_P(CommandKinds, EachSampleIsSolvedFromThePreviousSolution) {
  const bool oriented = GetParam();
  const TaskSpaceCommand command = oriented ? WithOrientations(4) : PositionOnly(4);
  ScriptedSolver solver(2, StepFromSeed);
  const Eigen::Vector2d initial(0.5, -0.25);
  const TaskSpaceIkPath path = SolveTaskSpaceIkPath(command, initial, solver, true);

  ASSERT_EQ(solver.seeds.size(), 4u);
  EXPECT_EQ(solver.seeds[0], Eigen::VectorXd(initial));
  ASSERT_EQ(path.joint_positions_rad.rows(), 4);
  ASSERT_EQ(path.joint_positions_rad.cols(), 2);
  for (std::size_t i = 0; i < 4; ++i) {
    const Eigen::Index row = static_cast<Eigen::Index>(i);
    if (i > 0) {
      // Exact equality: the previous solution is handed on as it is, with no wrapping or smoothing
      // in between.
      EXPECT_EQ(solver.seeds[i], path.joint_positions_rad.row(row - 1).transpose()) << "sample " << i;
    }
    const Eigen::VectorXd& target = solver.targets[i];
    // A target is the position alone, or the position followed by the quaternion (x, y, z, w). The
    // fixed-size head and tail below rely on this size.
    ASSERT_EQ(target.size(), oriented ? 7 : 3);
    EXPECT_EQ(target.head<3>(), command.positions_m.row(row).transpose());
    if (oriented) {
      EXPECT_EQ(target.tail<4>(), command.orientations_xyzw->row(row).transpose());
    }
    ASSERT_TRUE(path.ik_reports[i].has_value());
    EXPECT_TRUE(path.ik_reports[i]->converged);
  }
  // 0.1 + 0.2 + 0.3 + 0.4 added along the way.
  EXPECT_TRUE(path.joint_positions_rad.row(3).isApprox(Eigen::RowVector2d(1.5, 0.75), 1e-15));
}

INSTANTIATE_TEST_SUITE_P(PositionOnlyAndOriented, CommandKinds, ::testing::Bool());

// report_converged has three states: true, false and absent. The rule under test refuses a sample
// only when a report exists, says false, and require_convergence is set.
struct ConvergenceCase {
  std::string name;
  std::optional<bool> report_converged;  // absent: the solver has no report
  bool require_convergence;
  bool refused;
};

class Convergence : public ::testing::TestWithParam<ConvergenceCase> {};

// Sample 2 of 4 carries the report under test; the others converge.
TEST_P(Convergence, IsRefusedOnlyWhenAReportSaysSoAndItIsRequired) {
  const ConvergenceCase& c = GetParam();
  ScriptedSolver solver(3, [&](std::size_t call, const Eigen::VectorXd&, const Eigen::VectorXd& seed) {
    TaskSpaceIkResult result = StepFromSeed(call, {}, seed);
    if (call == 2) {
      result.report = c.report_converged ? std::optional(Report(*c.report_converged)) : std::nullopt;
    }
    return result;
  });
  // A lambda, because the refused branch passes the call on for the error check while the other
  // branch runs it directly and keeps the path.
  const auto solve = [&] {
    return SolveTaskSpaceIkPath(PositionOnly(4), Eigen::Vector3d::Zero(), solver, c.require_convergence);
  };
  if (c.refused) {
    vantrel::testing::ExpectNativeError(solve, native::ErrorCode::NotConverged,
                                        "task-space IK did not converge at sample 2", "ik_solver");
    EXPECT_EQ(solver.seeds.size(), 3u) << "no sample after the refused one is solved";
    return;
  }
  const TaskSpaceIkPath path = solve();
  ASSERT_EQ(path.ik_reports.size(), 4u);
  EXPECT_EQ(path.ik_reports[2].has_value(), c.report_converged.has_value());
  if (c.report_converged) {
    EXPECT_EQ(path.ik_reports[2]->converged, *c.report_converged);
  }
  // The sample stays in the path as the solver returned it and seeds the next.
  EXPECT_TRUE(path.joint_positions_rad.row(2).isApprox(Eigen::RowVector3d::Constant(0.6), 1e-15));
  // Sample 2 stands at 0.1 + 0.2 + 0.3 = 0.6 in each joint, and sample 3 starts from there even if
  // sample 2 did not converge.
  EXPECT_EQ(solver.seeds[3], path.joint_positions_rad.row(2).transpose());
}

// Only the first case is refused. The last shows that a solver without reports can be used with
// convergence required: absence is no failure.
INSTANTIATE_TEST_SUITE_P(
    Reports, Convergence,
    ::testing::Values(ConvergenceCase{"NotConvergedAndRequired", false, true, true},
                      ConvergenceCase{"NotConvergedAndNotRequired", false, false, false},
                      ConvergenceCase{"ConvergedAndRequired", true, true, false},
                      ConvergenceCase{"NoReportAndRequired", std::nullopt, true, false}),
    [](const auto& info) { return info.param.name; });

TEST(SolveTaskSpaceIkPath, ReportsSampleIndexZeroForTheFirstSample) {
  ScriptedSolver solver(1, [](std::size_t, const Eigen::VectorXd&, const Eigen::VectorXd& seed) {
    return TaskSpaceIkResult{seed, Report(false)};
  });
  vantrel::testing::ExpectNativeError(
      [&] { SolveTaskSpaceIkPath(PositionOnly(2), Eigen::VectorXd::Zero(1), solver, true); },
      native::ErrorCode::NotConverged, "task-space IK did not converge at sample 0", "ik_solver");
}

// A failure of the caller's solver is the caller's to see as it was thrown.
struct SolverFailure : std::runtime_error {
  // In sample(sample) the outer name is the member and the inner one the parameter. The extra
  // field shows whether the object survives: wrapping it in another exception or copying it as its
  // base would lose the number.
  SolverFailure(std::string message, int sample) : std::runtime_error(std::move(message)), sample(sample) {}
  int sample;
};

TEST(SolveTaskSpaceIkPath, SolverExceptionsPassThroughUnchanged) {
  ScriptedSolver throwing(2, [](std::size_t call, const Eigen::VectorXd&, const Eigen::VectorXd& seed) {
    if (call == 1) throw SolverFailure("unreachable pose", 1);
    return StepFromSeed(call, {}, seed);
  });
  try {
    SolveTaskSpaceIkPath(PositionOnly(3), Eigen::Vector2d::Zero(), throwing, true);
    // Reached only if the call returns normally; an exception of another type misses the catch and
    // fails the test by itself.
    ADD_FAILURE() << "the solver's exception was swallowed";
  } catch (const SolverFailure& failure) {
    EXPECT_STREQ(failure.what(), "unreachable pose");
    EXPECT_EQ(failure.sample, 1);
  }
  // A native error keeps its class, code and field as well.
  ScriptedSolver missing_link(2, [](std::size_t, const Eigen::VectorXd&, const Eigen::VectorXd&) -> TaskSpaceIkResult {
    // The lambda states its return type because a body that only throws would deduce void and no
    // longer fit Answer.
    throw native::NotFoundError("no such link", "link_name");
  });
  vantrel::testing::ExpectNativeError(
      [&] { SolveTaskSpaceIkPath(PositionOnly(1), Eigen::Vector2d::Zero(), missing_link, false); },
      vantrel::testing::ExpectedNativeError{native::ErrorCode::NotFound, "no such link", "link_name", std::nullopt});
}

TEST(SolveTaskSpaceIkPath, OrientationsWithinRoundingOfUnitNormAreAccepted) {
  TaskSpaceCommand command = WithOrientations(2);
  // The quaternion is off unit norm by 1e-13 and passes; the refusal case uses 1e-9. The limit has
  // to stay between the two.
  command.orientations_xyzw->row(1) *= 1.0 + 1e-13;
  ScriptedSolver solver(2, StepFromSeed);
  EXPECT_EQ(SolveTaskSpaceIkPath(command, Eigen::Vector2d::Zero(), solver, true).joint_positions_rad.rows(), 2);
}

struct PathErrorCase {
  std::string name;
  std::function<TaskSpaceCommand()> command;
  std::size_t joint_count;
  Eigen::VectorXd initial;
  // Empty, written as nullptr, for cases that fail before the solver matters; the test then uses
  // StepFromSeed.
  ScriptedSolver::Answer answer;
  std::string message;
  std::string field;
  // 0 means the fault must be found before the solver is first called, even when it sits in the
  // last sample; a bad answer at call n counts n + 1.
  std::size_t solves_before_refusal;
};

class PathErrors : public ::testing::TestWithParam<PathErrorCase> {};

TEST_P(PathErrors, NameTheArgument) {
  const PathErrorCase& c = GetParam();
  ScriptedSolver solver(c.joint_count, c.answer ? c.answer : ScriptedSolver::Answer(StepFromSeed));
  // Built outside the checked call, so an exception from the builder is not taken for the refusal.
  const TaskSpaceCommand command = c.command();
  vantrel::testing::ExpectInvalidArgument([&] { SolveTaskSpaceIkPath(command, c.initial, solver, true); }, c.message,
                                          c.field);
  EXPECT_EQ(solver.seeds.size(), c.solves_before_refusal);
}

TaskSpaceCommand WithPosition(TaskSpaceCommand command, Eigen::Index row, Eigen::Index col, double value) {
  command.positions_m(row, col) = value;
  return command;
}

// Needs a command that has orientations, since the optional is read unchecked. A scale of NaN
// makes the whole row NaN; 1 + 1e-9 leaves it finite but off unit norm.
TaskSpaceCommand WithQuaternionScale(TaskSpaceCommand command, Eigen::Index row, double scale) {
  command.orientations_xyzw->row(row) *= scale;
  return command;
}

TaskSpaceCommand WithOrientationRows(Eigen::Index rows) {
  TaskSpaceCommand command = PositionOnly(3);
  command.orientations_xyzw = WithOrientations(rows).orientations_xyzw;
  return command;
}

const Eigen::VectorXd kSeed2 = Eigen::Vector2d(0.1, 0.2);

// A solver with 0 joints is refused even though the empty seed has the matching length, under the
// same message as a wrong length.
INSTANTIATE_TEST_SUITE_P(
    Rules, PathErrors,
    ::testing::Values(
        PathErrorCase{"NoPositions", [] { return PositionOnly(0); }, 2, kSeed2, nullptr,
                      "command.positions_m must be a nonempty finite matrix shaped (N, 3)", "command.positions_m", 0},
        PathErrorCase{"PositionWithNaN", [] { return WithPosition(PositionOnly(3), 2, 1, kNaN); }, 2, kSeed2, nullptr,
                      "command.positions_m must be a nonempty finite matrix shaped (N, 3)", "command.positions_m", 0},
        PathErrorCase{"FewerOrientationsThanPositions", [] { return WithOrientationRows(2); }, 2, kSeed2, nullptr,
                      "command orientations must be finite and shaped (N, 4)", "command.orientations_xyzw", 0},
        PathErrorCase{"OrientationsOfThreeColumns",
                      [] {
                        TaskSpaceCommand command = PositionOnly(2);
                        // The row count fits the two positions, so the column count is the fault;
                        // the zero rows must not be reported as a normalisation error first.
                        command.orientations_xyzw = native::RowMajorMatrixXd::Zero(2, 3);
                        return command;
                      },
                      2, kSeed2, nullptr, "command orientations must be finite and shaped (N, 4)",
                      "command.orientations_xyzw", 0},
        PathErrorCase{"OrientationWithNaN",
                      [] { return WithQuaternionScale(WithOrientations(3), 1, kNaN); }, 2, kSeed2, nullptr,
                      "command orientations must be finite and shaped (N, 4)", "command.orientations_xyzw", 0},
        PathErrorCase{"OrientationOffUnitNorm",
                      [] { return WithQuaternionScale(WithOrientations(3), 2, 1.0 + 1e-9); }, 2, kSeed2, nullptr,
                      "command orientations must be normalized", "command.orientations_xyzw", 0},
        PathErrorCase{"SeedOfAnotherLength", [] { return PositionOnly(2); }, 3, kSeed2, nullptr,
                      "initial joint seed length or values are invalid", "initial_joint_positions_rad", 0},
        PathErrorCase{"SeedWithNaN", [] { return PositionOnly(2); }, 2, Eigen::Vector2d(0.0, kNaN), nullptr,
                      "initial joint seed length or values are invalid", "initial_joint_positions_rad", 0},
        PathErrorCase{"SolverWithoutJoints", [] { return PositionOnly(2); }, 0, Eigen::VectorXd(), nullptr,
                      "initial joint seed length or values are invalid", "initial_joint_positions_rad", 0},
        PathErrorCase{"SolutionOneJointShort", [] { return PositionOnly(3); }, 2, kSeed2,
                      [](std::size_t, const Eigen::VectorXd&, const Eigen::VectorXd&) {
                        // One entry for two joints. Without a report convergence cannot be at
                        // fault, so the shape rule has to catch it.
                        return TaskSpaceIkResult{Eigen::VectorXd::Zero(1), std::nullopt};
                      },
                      "ik_solver returned joint vector with wrong shape", "ik_solver", 1},
        PathErrorCase{"NonFiniteSolutionAtTheThirdSample", [] { return PositionOnly(3); }, 2, kSeed2,
                      [](std::size_t call, const Eigen::VectorXd&, const Eigen::VectorXd& seed) {
                        TaskSpaceIkResult result = StepFromSeed(call, {}, seed);
                        // Only the third answer is spoilt, in one joint, while its report still
                        // says converged: the values must be checked beyond the first solve.
                        if (call == 2) result.joint_positions_rad[1] = -std::numeric_limits<double>::infinity();
                        return result;
                      },
                      "ik_solver returned non-finite joint angles", "ik_solver", 3}),
    [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace vantrel::control::runtime
