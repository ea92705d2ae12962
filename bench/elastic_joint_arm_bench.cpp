// The elastic-joint arm's simulation of the UR5 (six joints, 1 kHz, 10 s of
// command, two integration steps per sample, an accelerometer at 1 kHz)
// against the same fixed-step Runge–Kutta loop written directly over
// pinocchio's articulated-body algorithm, with the real-time factor (played
// time over compute time) as a counter. bench/compare_elastic_arm.py puts
// the same simulation written with pinocchio's Python bindings beside them.
//
//   build/bench/vantrel_elastic_joint_arm_bench

#include <benchmark/benchmark.h>

#include <Eigen/Core>
#include <pinocchio/algorithm/aba.hpp>
#include <pinocchio/algorithm/frames.hpp>
#include <pinocchio/algorithm/kinematics.hpp>
#include <pinocchio/multibody/data.hpp>
#include <pinocchio/multibody/model.hpp>
#include <pinocchio/parsers/urdf.hpp>
#include <string>

#include "vantrel/util/elastic_joint_arm.h"

namespace vantrel::bench {
namespace {

const std::string kUr5Urdf = std::string(VANTREL_EXAMPLE_ROBOTS_DIR) + "/ur_description/urdf/ur5_robot.urdf";
constexpr double kSampleTimeS = 0.001;
constexpr int kSamples = 10000;
constexpr int kSteps = 2;

Eigen::VectorXd Stiffness() { return (Eigen::VectorXd(6) << 700, 1400, 800, 600, 1000, 100).finished(); }
Eigen::VectorXd Damping() { return (Eigen::VectorXd(6) << 1.9, 4.4, 2.1, 1.0, 1.3, 0.1).finished(); }

// A quintic of every joint over the first two seconds, then rest.
util::RowMajorMatrixXd Command() {
  Eigen::VectorXd start(6), goal(6);
  start << -0.8, -1.9, 1.9, -1.6, -1.57, 0.0;
  goal << 0.9, -1.1, 1.2, -1.8, -1.2, 0.8;
  util::RowMajorMatrixXd command(kSamples, 6);
  for (int i = 0; i < kSamples; ++i) {
    const double u = std::min(1.0, i / 2000.0);
    command.row(i) = (start + u * u * u * (10 - 15 * u + 6 * u * u) * (goal - start)).transpose();
  }
  return command;
}

void Report(benchmark::State& state) {
  state.counters["real_time_factor"] = benchmark::Counter(kSamples * kSampleTimeS * state.iterations(),
                                                          benchmark::Counter::kIsRate);
}

void BM_ElasticArmUr5(benchmark::State& state) {
  const util::ElasticJointArm arm(util::Dynamics(kUr5Urdf), {Stiffness(), Damping()});
  util::DynamicsWorkspace ws(arm.dynamics().model());
  const util::RowMajorMatrixXd command = Command();
  const bool accelerometer = state.range(0) != 0;
  for (auto _ : state) {
    util::ElasticArmRun run = arm.Simulate(
        command, kSampleTimeS, kSteps,
        accelerometer ? std::optional(util::AccelerometerMount{kSampleTimeS, {0.05, 0.0, 0.0}}) : std::nullopt, ws);
    benchmark::DoNotOptimize(run.link_angles_rad.data());
  }
  Report(state);
}
BENCHMARK(BM_ElasticArmUr5)->Arg(0)->Arg(1)->ArgName("accelerometer")->Unit(benchmark::kMillisecond);

// The peer: the same integration written directly on pinocchio (the UR5 has
// no continuous joint, so its joint vector is its configuration), starting
// from the same equilibrium, the tool point read every sample.
void BM_DirectPinocchioUr5(benchmark::State& state) {
  pinocchio::Model model;
  pinocchio::urdf::buildModel(kUr5Urdf, model);
  pinocchio::Data data(model);
  const auto tool = model.getFrameId("tool0", pinocchio::BODY);
  const util::ElasticJointArm arm(util::Dynamics(kUr5Urdf), {Stiffness(), Damping()});
  util::DynamicsWorkspace ws(arm.dynamics().model());
  const util::RowMajorMatrixXd command = Command();
  const Eigen::VectorXd k = Stiffness(), d = Damping(), rest = arm.StaticEquilibrium(command.row(0).transpose(), ws);
  const double h = kSampleTimeS / kSteps;
  Eigen::MatrixXd angles(kSamples, 6), tool_positions(kSamples, 3);
  for (auto _ : state) {
    Eigen::VectorXd q = rest, v = Eigen::VectorXd::Zero(6);
    for (int i = 0; i < kSamples; ++i) {
      const Eigen::VectorXd c = command.row(i).transpose();
      const Eigen::VectorXd s =
          i + 1 < kSamples ? Eigen::VectorXd((command.row(i + 1) - command.row(i)).transpose() / kSampleTimeS)
                           : Eigen::VectorXd::Zero(6);
      auto f = [&](double tau, const Eigen::VectorXd& qq, const Eigen::VectorXd& vv) -> Eigen::VectorXd {
        const Eigen::VectorXd torque = k.cwiseProduct(c + tau * s - qq) + d.cwiseProduct(s - vv);
        return pinocchio::aba(model, data, qq, vv, torque, pinocchio::Convention::WORLD);
      };
      angles.row(i) = q.transpose();
      pinocchio::forwardKinematics(model, data, q);
      tool_positions.row(i) = pinocchio::updateFramePlacement(model, data, tool).translation().transpose();
      if (i + 1 == kSamples) break;
      for (int step = 0; step < kSteps; ++step) {
        const double tau = step * h;
        const Eigen::VectorXd a1 = f(tau, q, v);
        const Eigen::VectorXd v2 = v + 0.5 * h * a1;
        const Eigen::VectorXd a2 = f(tau + 0.5 * h, q + 0.5 * h * v, v2);
        const Eigen::VectorXd v3 = v + 0.5 * h * a2;
        const Eigen::VectorXd a3 = f(tau + 0.5 * h, q + 0.5 * h * v2, v3);
        const Eigen::VectorXd v4 = v + h * a3;
        const Eigen::VectorXd a4 = f(tau + h, q + h * v3, v4);
        q += (h / 6.0) * (v + 2.0 * v2 + 2.0 * v3 + v4);
        v += (h / 6.0) * (a1 + 2.0 * a2 + 2.0 * a3 + a4);
      }
    }
    benchmark::DoNotOptimize(angles.data());
  }
  Report(state);
}
BENCHMARK(BM_DirectPinocchioUr5)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace vantrel::bench

BENCHMARK_MAIN();
