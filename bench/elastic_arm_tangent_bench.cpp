// The tangent run of the elastic-joint UR5 beside the plain run it
// differentiates and beside forward differences of that plain run, in the
// same directions, timed alternately in each iteration: a three-second move
// of the six joints at 1 kHz, two integration steps per sample, an
// accelerometer at 800 Hz, 5 cm off the flange. Two sets of directions:
//
// - parameters: stiffness, hardening and damping of every joint and the ten
//   inertial parameters of four bodies (58 directions), what a calibration
//   fits by output error. Its differences step the arm model's own
//   parameters instead (mass scale, centre-of-mass offset, inertia scale of
//   the bodies, 40 of them, besides the 18 of the joints): as many plain
//   runs, each on its own arm.
// - commands: 90 perturbations of the command (15 smooth bumps per joint),
//   what a learning controller linearises a repeated move along.
//
// Counters: the mean milliseconds of each and the ratios tangent / plain,
// differences / plain and differences / tangent.
//
//   build/bench/vantrel_elastic_arm_tangent_bench

#include <benchmark/benchmark.h>

#include <Eigen/Core>
#include <chrono>
#include <cmath>
#include <string>
#include <vector>

#include "vantrel/util/arm_model.h"
#include "vantrel/util/elastic_arm_tangent.h"

namespace vantrel::bench {
namespace {

using Clock = std::chrono::steady_clock;

const std::string kUr5Urdf = std::string(VANTREL_EXAMPLE_ROBOTS_DIR) + "/ur_description/urdf/ur5_robot.urdf";
constexpr double kSampleTimeS = 0.001;
constexpr Eigen::Index kSamples = 3000;
constexpr int kSteps = 2;
const util::AccelerometerMount kMount{0.00125, Eigen::Vector3d(0.05, 0.0, 0.0)};
constexpr double kDifferenceStep = 1e-6;

Eigen::VectorXd Stiffness() { return (Eigen::VectorXd(6) << 700, 1400, 800, 600, 1000, 100).finished(); }
Eigen::VectorXd Damping() { return (Eigen::VectorXd(6) << 1.9, 4.4, 2.1, 1.0, 1.3, 0.1).finished(); }

util::ArmModel Model() {
  util::ArmModel model;
  model.urdf_path = kUr5Urdf;
  model.joints = {Stiffness(), Damping(), Eigen::VectorXd::Constant(6, 100.0)};
  return model;
}

// A quintic of every joint over the first second, then two seconds of
// settling.
util::RowMajorMatrixXd Command() {
  Eigen::VectorXd start(6), goal(6);
  start << -0.8, -1.9, 1.9, -1.6, -1.57, 0.0;
  goal << 0.1, -1.5, 1.5, -1.7, -1.3, 0.5;
  util::RowMajorMatrixXd command(kSamples, 6);
  for (Eigen::Index i = 0; i < kSamples; ++i) {
    const double u = std::min(1.0, static_cast<double>(i) / 1000.0);
    command.row(i) = (start + u * u * u * (10 - 15 * u + 6 * u * u) * (goal - start)).transpose();
  }
  return command;
}

// Bump k of 15 over the move: a raised cosine two tenths of it wide.
Eigen::VectorXd Bump(int k) {
  Eigen::VectorXd signal = Eigen::VectorXd::Zero(kSamples);
  const double centre = 100.0 + 60.0 * k, half_width = 100.0;
  for (Eigen::Index i = 0; i < kSamples; ++i) {
    const double x = (static_cast<double>(i) - centre) / half_width;
    if (std::abs(x) < 1.0) signal[i] = 0.5 * (1.0 + std::cos(M_PI * x));
  }
  return signal;
}

// One timed set: the directions of the tangent run and, for the
// differences, an arm and a command per direction.
struct Workload {
  util::ElasticArmTangentDirections directions;
  std::vector<util::ElasticJointArm> arms;
  std::vector<util::RowMajorMatrixXd> commands;
};

Workload Parameters(const util::ElasticJointArm& arm) {
  Workload workload;
  for (const util::JointParameter parameter :
       {util::JointParameter::kStiffness, util::JointParameter::kHardening, util::JointParameter::kDamping}) {
    for (Eigen::Index j = 0; j < 6; ++j) {
      workload.directions.joint_parameters.push_back({parameter, j});
      util::ElasticJoints joints = arm.joints();
      if (parameter == util::JointParameter::kStiffness) {
        joints.stiffness_nm_rad[j] *= 1.0 + kDifferenceStep;
      } else if (parameter == util::JointParameter::kDamping) {
        joints.damping_nms_rad[j] *= 1.0 + kDifferenceStep;
      } else {
        (*joints.hardening_rad2)[j] *= 1.0 + kDifferenceStep;
      }
      workload.arms.emplace_back(arm.dynamics(), joints);
    }
  }
  workload.directions.body_inertias = {1, 2, 3, 5};
  // The model's own corrections of the bodies, as many as the tangent's
  // body directions.
  for (int k = 0; k < 40; ++k) {
    util::ArmModel model = Model();
    const Eigen::Index body = k % 6;
    if (k < 6) {
      model.mass_scale = Eigen::VectorXd::Ones(6);
      model.mass_scale[body] += kDifferenceStep;
    } else if (k < 24) {
      model.com_offset_m = util::RowMajorMatrixXd::Zero(6, 3);
      model.com_offset_m((k - 6) / 3, (k - 6) % 3) = kDifferenceStep;
    } else {
      model.inertia_scale = util::RowMajorMatrixXd::Ones(6, 3);
      model.inertia_scale((k - 24) / 3, (k - 24) % 3) += kDifferenceStep;
    }
    workload.arms.emplace_back(util::LoadArmModelDynamics(model, 0.0), model.joints);
  }
  workload.commands.assign(workload.arms.size(), Command());
  return workload;
}

Workload Commands(const util::ElasticJointArm& arm) {
  Workload workload;
  for (Eigen::Index j = 0; j < 6; ++j) {
    for (int k = 0; k < 15; ++k) {
      workload.directions.command_directions.push_back({j, Bump(k)});
      util::RowMajorMatrixXd command = Command();
      command.col(j) += kDifferenceStep * Bump(k);
      workload.commands.push_back(std::move(command));
      workload.arms.push_back(arm);
    }
  }
  return workload;
}

double SecondsSince(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

void BM_TangentBesidePlainAndDifferences(benchmark::State& state) {
  const util::ArmModel model = Model();
  const util::ElasticJointArm arm(util::LoadArmModelDynamics(model, 0.0), model.joints);
  util::DynamicsWorkspace ws(arm.dynamics().model());
  const util::RowMajorMatrixXd command = Command();
  const Workload workload = state.range(0) == 0 ? Parameters(arm) : Commands(arm);
  double plain_s = 0.0, tangent_s = 0.0, differences_s = 0.0;
  for (auto _ : state) {
    Clock::time_point start = Clock::now();
    const util::ElasticArmRun plain = arm.Simulate(command, kSampleTimeS, kSteps, kMount, ws);
    benchmark::DoNotOptimize(plain.accelerometer_m_s2.data());
    plain_s += SecondsSince(start);

    start = Clock::now();
    const util::ElasticArmTangentRun tangent =
        util::SimulateTangent(arm, command, kSampleTimeS, kSteps, kMount, workload.directions, ws);
    benchmark::DoNotOptimize(tangent.accelerometer_sensitivity.data());
    tangent_s += SecondsSince(start);

    start = Clock::now();
    util::RowMajorMatrixXd sensitivity(plain.accelerometer_m_s2.size(),
                                       static_cast<Eigen::Index>(workload.arms.size()));
    for (std::size_t k = 0; k < workload.arms.size(); ++k) {
      util::DynamicsWorkspace own(workload.arms[k].dynamics().model());
      const util::ElasticArmRun moved =
          workload.arms[k].Simulate(workload.commands[k], kSampleTimeS, kSteps, kMount, own);
      sensitivity.col(static_cast<Eigen::Index>(k)) =
          Eigen::Map<const Eigen::VectorXd>(moved.accelerometer_m_s2.data(), moved.accelerometer_m_s2.size()) -
          Eigen::Map<const Eigen::VectorXd>(plain.accelerometer_m_s2.data(), plain.accelerometer_m_s2.size());
    }
    benchmark::DoNotOptimize(sensitivity.data());
    differences_s += SecondsSince(start);
  }
  const auto iterations = static_cast<double>(state.iterations());
  state.counters["directions"] = static_cast<double>(workload.directions.count());
  state.counters["plain_ms"] = 1e3 * plain_s / iterations;
  state.counters["tangent_ms"] = 1e3 * tangent_s / iterations;
  state.counters["differences_ms"] = 1e3 * differences_s / iterations;
  state.counters["tangent_over_plain"] = tangent_s / plain_s;
  // Forward differences need the plain run too.
  state.counters["differences_over_plain"] = (differences_s + plain_s) / plain_s;
  state.counters["differences_over_tangent"] = (differences_s + plain_s) / tangent_s;
}
BENCHMARK(BM_TangentBesidePlainAndDifferences)
    ->Arg(0)
    ->Arg(1)
    ->ArgName("commands")
    ->Iterations(3)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace
}  // namespace vantrel::bench

BENCHMARK_MAIN();
