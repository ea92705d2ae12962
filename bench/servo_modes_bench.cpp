// The arm model's modes at one pose after another along a move, for a UR5
// whose motors follow their commands through 30 Hz servos (the links' modes
// of links and rotors together: a 24 x 24 eigenproblem with its vectors)
// beside the same model with its motors held on their commands (12 x 12,
// values only). Counter: seconds per pose. bench/compare_servo_modes.py
// puts the calibration's NumPy computation of the same modes beside them,
// as a ratio.
//
//   bench/run_native_then_python.sh vantrel_servo_modes_bench compare_servo_modes.py

#include <benchmark/benchmark.h>

#include <Eigen/Core>
#include <string>

#include "vantrel/util/arm_model_modes.h"

namespace vantrel::bench {
namespace {

constexpr double kTwoPi = 6.28318530717958647692;
// The poses: a quintic from start to goal, the same in the Python script.
constexpr int kPoses = 200;
constexpr double kPayloadKg = 1.5;

Eigen::VectorXd Joints(double a, double b, double c, double d, double e, double f) {
  return (Eigen::VectorXd(6) << a, b, c, d, e, f).finished();
}

util::ArmModel Ur5Model(bool servos) {
  util::ArmModel model;
  model.urdf_path = std::string(VANTREL_EXAMPLE_ROBOTS_DIR) + "/ur_description/urdf/ur5_robot.urdf";
  model.joints.stiffness_nm_rad = Joints(700, 1400, 800, 600, 1000, 100);
  model.joints.damping_nms_rad = Joints(1.9, 4.4, 2.1, 1.0, 1.3, 0.1);
  if (servos) {
    // Loops ten times as stiff as the gears (the default rotor).
    const double omega = kTwoPi * 30.0;
    model.joints.servo = util::MotorServos{Eigen::VectorXd::Constant(6, 30.0), Eigen::VectorXd::Constant(6, 0.7),
                                           10.0 * model.joints.stiffness_nm_rad / (omega * omega),
                                           Eigen::VectorXd::Zero(6)};
  }
  return model;
}

Eigen::VectorXd PoseOfMove(int k) {
  const Eigen::VectorXd start = Joints(-0.8, -1.9, 1.9, -1.6, -1.57, 0.0);
  const Eigen::VectorXd goal = Joints(0.9, -1.1, 1.2, -1.8, -1.2, 0.8);
  const double u = static_cast<double>(k) / (kPoses - 1);
  return start + u * u * u * (10 - 15 * u + 6 * u * u) * (goal - start);
}

void BM_ModesAlongMove(benchmark::State& state) {
  const bool servos = state.range(0) != 0;
  const util::ArmModelModes modes(Ur5Model(servos), kPayloadKg);
  util::ArmModelModesWorkspace ws(modes);
  for (auto _ : state) {
    // Every pose solved from its own command, as the calibration solves it.
    for (int k = 0; k < kPoses; ++k) {
      ws.Forget();
      benchmark::DoNotOptimize(modes.ModesAt(PoseOfMove(k), ws));
    }
  }
  state.counters["s_per_pose"] =
      benchmark::Counter(static_cast<double>(kPoses) * static_cast<double>(state.iterations()),
                         benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_ModesAlongMove)->ArgName("servos")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace vantrel::bench

BENCHMARK_MAIN();
