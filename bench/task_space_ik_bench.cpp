// Inverse kinematics per sample of a UR5 task-space path: the path solve
// warm-starts every sample from the previous solution, against solving every
// sample from the same fixed seed. The move is one and the same curved TCP
// path with a turning tool; the argument is the number of samples it is cut
// into (100 at 100 Hz is a second of motion, 1000 at 1 kHz).

#include <benchmark/benchmark.h>

#include <Eigen/Geometry>
#include <cmath>
#include <string>

#include "vantrel/control/runtime/built_in_task_space_ik_solver.h"
#include "vantrel/control/runtime/task_space_command.h"
#include "vantrel/control/runtime/task_space_ik_path.h"
#include "vantrel/util/dynamics.h"
#include "vantrel/util/smootherstep.h"

namespace vantrel::bench {
namespace {

using control::runtime::BuiltInTaskSpaceIkSolver;
using control::runtime::SolveTaskSpaceIkPath;
using control::runtime::TaskSpaceCommand;
using control::runtime::TaskSpaceIkOptions;
using control::runtime::TaskSpaceIkPath;

const util::Dynamics& Ur5() {
  static const util::Dynamics dynamics(std::string(VANTREL_EXAMPLE_ROBOTS_DIR) +
                                       "/ur_description/urdf/ur5_robot.urdf");
  return dynamics;
}

Eigen::VectorXd Home() { return (Eigen::VectorXd(6) << 0.3, -1.3, 1.6, -1.9, -1.57, 0.4).finished(); }

// 25 cm of curved travel and a 0.6 rad tool turn, timed by smootherstep.
TaskSpaceCommand CurvedMove(Eigen::Index samples, bool oriented) {
  util::DynamicsWorkspace ws(Ur5().model());
  const util::RowMajorMatrixXd start = Ur5().GetTransformationMatrix(Home(), ws);
  const Eigen::Vector3d origin = start.col(3).head<3>();
  const Eigen::Quaterniond start_orientation(Eigen::Matrix3d(start.topLeftCorner(3, 3)));
  const Eigen::Vector3d axis = Eigen::Vector3d(0.3, 0.5, 0.8).normalized();
  native::RowMajorMatrixXd command(samples, oriented ? 7 : 3);
  for (Eigen::Index i = 0; i < samples; ++i) {
    const double s = util::Smootherstep(static_cast<double>(i) / static_cast<double>(samples - 1));
    command.row(i).head<3>() =
        (origin + Eigen::Vector3d(0.12 * std::sin(M_PI * s), 0.10 * (1.0 - std::cos(M_PI * s)), -0.08 * s)).transpose();
    if (oriented) {
      const Eigen::Quaterniond q = Eigen::AngleAxisd(0.6 * s, axis) * start_orientation;
      command.row(i).tail<4>() << q.x(), q.y(), q.z(), q.w();
    }
  }
  return control::runtime::NormalizeTaskSpaceCommand(command);
}

void CountIterations(benchmark::State& state, double iterations, double samples) {
  state.counters["ik_iterations_per_sample"] = iterations / samples;
  // Seconds per sample, averaged over every solved sample.
  state.counters["s_per_sample"] =
      benchmark::Counter(samples * static_cast<double>(state.iterations()), benchmark::Counter::kIsRate |
                                                                                benchmark::Counter::kInvert);
  state.SetItemsProcessed(static_cast<std::int64_t>(samples) * state.iterations());
}

// The path solve: each sample seeded with the previous sample's solution.
void BM_WarmStartedPath(benchmark::State& state) {
  const bool oriented = state.range(1) != 0;
  const TaskSpaceCommand command = CurvedMove(state.range(0), oriented);
  util::DynamicsWorkspace ws(Ur5().model());
  BuiltInTaskSpaceIkSolver solver(Ur5(), ws, TaskSpaceIkOptions{});
  double iterations = 0.0;
  for (auto _ : state) {
    const TaskSpaceIkPath path = SolveTaskSpaceIkPath(command, Home(), solver, true);
    benchmark::DoNotOptimize(path.joint_positions_rad.data());
    iterations = 0.0;
    for (const auto& report : path.ik_reports) iterations += static_cast<double>(report->num_iterations);
  }
  CountIterations(state, iterations, static_cast<double>(state.range(0)));
}

// The same samples, each solved from the home pose as if nothing were known
// of its neighbour.
void BM_FixedSeedPerSample(benchmark::State& state) {
  const bool oriented = state.range(1) != 0;
  const TaskSpaceCommand command = CurvedMove(state.range(0), oriented);
  util::DynamicsWorkspace ws(Ur5().model());
  BuiltInTaskSpaceIkSolver solver(Ur5(), ws, TaskSpaceIkOptions{});
  const Eigen::VectorXd seed = Home();
  Eigen::VectorXd target(oriented ? 7 : 3);
  double iterations = 0.0;
  for (auto _ : state) {
    iterations = 0.0;
    for (Eigen::Index i = 0; i < command.positions_m.rows(); ++i) {
      target.head<3>() = command.positions_m.row(i).transpose();
      if (oriented) target.tail<4>() = command.orientations_xyzw->row(i).transpose();
      const auto result = solver.Solve(target, seed);
      if (!result.report->converged) state.SkipWithError("a sample did not converge from the fixed seed");
      iterations += static_cast<double>(result.report->num_iterations);
      benchmark::DoNotOptimize(result.joint_positions_rad.data());
    }
  }
  CountIterations(state, iterations, static_cast<double>(state.range(0)));
}

// {samples, oriented}
BENCHMARK(BM_WarmStartedPath)->ArgsProduct({{100, 1000}, {1, 0}})->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_FixedSeedPerSample)->ArgsProduct({{100, 1000}, {1, 0}})->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace vantrel::bench

BENCHMARK_MAIN();
