// The check of a shaped trajectory against raw on the arm's model, beside
// shaping alone: the main job's move (the UR5 of example-robot-data, a
// quintic of 1.012 s after 0.5 s at rest, at 1 kHz, six joints, the
// synthetic six-axis bundle, a shaper per axis, ADAPTIVE modes,
// accrued-phase timing) and a UR5 model with the stiffness and damping of
// the project's notes. Both run in the same benchmark, alternately, each on
// a session of its own.
//
// - BM_ShapingAndCheck/road: plain shaping (road 0) and the main job's
//   configuration (road 1: the aligned tail under the main job's limits).
//   Second argument, the fallback: 0 the goal's fixed modes, built only
//   when the shaped output fails; 1 the modes along the move
//   (MODEL_MODES_ALONG_MOVE, the arm model's modes at 9 poses of the
//   command, their bands covered by ZVDs) with prefer_least_residual, so
//   that every call builds and simulates it.
//   Counters: the mean milliseconds of shaping alone and of the checked
//   call, their ratio, and what the check returned on the last iteration
//   (0 the shaped output, 1 the goal's fixed modes, 2 raw, 3 the modes
//   along the move; a fallback shapes a second time and simulates a third
//   command).
//
//   build/bench/vantrel_model_check_bench

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdint>

#include "ur5_moves.h"
#include "vantrel/control/shaper/backend/model_check.h"
#include "vantrel/control/shaper/backend/shaper_core.h"
#include "vantrel/control/shaper/sample_gradient.h"

namespace vantrel::bench {
namespace {

using control::runtime::ImpulseTiming;
using control::shaper::ModalInferenceStrategy;
using control::shaper::backend::ModelCheck;
using control::shaper::backend::ProcessTrajectoryRequest;
using control::shaper::backend::ShaperCore;
using native::RowMajorMatrixXd;
using Clock = std::chrono::steady_clock;

ShaperCore Session() {
  control::shaper::backend::BackendConfiguration configuration = ur5::Configuration(true);
  configuration.impulse_timing = ImpulseTiming::ACCRUED_PHASE;
  return ShaperCore(configuration);
}

util::ArmModel Ur5Model() {
  util::ArmModel model;
  model.urdf_path = ur5::Urdf();
  model.joints.stiffness_nm_rad.resize(ur5::kJoints);
  model.joints.stiffness_nm_rad << 700, 1400, 800, 600, 1000, 100;
  model.joints.damping_nms_rad.resize(ur5::kJoints);
  model.joints.damping_nms_rad << 1.9, 4.4, 2.1, 1.0, 1.3, 0.1;
  return model;
}

control::shaper::ResidualSwitchLimits MainJobLimits() {
  control::shaper::ResidualSwitchLimits limits;
  Eigen::VectorXd velocity(ur5::kJoints);
  velocity << 3.15, 3.15, 3.15, 3.2, 3.2, 3.2;
  limits.max_velocity_rad_s = velocity;
  limits.max_acceleration_rad_s2 = Eigen::VectorXd::Constant(ur5::kJoints, 20.0);
  limits.max_jerk_rad_s3 = Eigen::VectorXd::Constant(ur5::kJoints, 400.0);
  return limits;
}

double SecondsSince(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

double OutputCode(const std::string& output) {
  if (output == "shaped") return 0.0;
  if (output == "goal_fixed_modes") return 1.0;
  return output == "raw" ? 2.0 : 3.0;
}

// 0: the goal's fixed modes, the first candidate that passes (the check's
// cheapest road); 1: the defaults, the modes along the move built and
// weighed on every call.
control::shaper::backend::ModelCheckOptions CheckOptions(std::int64_t fallback) {
  control::shaper::backend::ModelCheckOptions options;
  if (fallback == 0) {
    options.fallback = control::shaper::backend::ModelCheckFallback::GOAL_FIXED_MODES;
    options.prefer_least_residual = false;
  }
  return options;
}

void BM_ShapingAndCheck(benchmark::State& state) {
  ShaperCore alone = Session();
  ShaperCore checked = Session();
  ModelCheck check(checked, Ur5Model(), CheckOptions(state.range(1)));
  ProcessTrajectoryRequest request;
  request.position_rad = ur5::MainJobMove();
  request.command_velocity_rad_s = control::shaper::SampleGradient(request.position_rad, ur5::kDt);
  request.command_acceleration_rad_s2 = control::shaper::SampleGradient(*request.command_velocity_rad_s, ur5::kDt);
  request.modal_inference_strategy = ModalInferenceStrategy::ADAPTIVE;
  if (state.range(0) == 0) {
    request.residual_shaping_strategy.reset();
  } else {
    request.residual_switch_limits = MainJobLimits();
    request.residual_transition_margin_s = 0.2;
  }
  double alone_s = 0.0;
  double checked_s = 0.0;
  std::string output;
  for (auto _ : state) {
    Clock::time_point start = Clock::now();
    benchmark::DoNotOptimize(alone.ProcessTrajectory(request));
    alone_s += SecondsSince(start);
    start = Clock::now();
    const auto result = check.ProcessTrajectory(request);
    checked_s += SecondsSince(start);
    output = result.diagnostics.output;
  }
  const auto iterations = static_cast<double>(state.iterations());
  state.counters["shaping_ms"] = 1e3 * alone_s / iterations;
  state.counters["checked_ms"] = 1e3 * checked_s / iterations;
  state.counters["ratio"] = checked_s / alone_s;
  state.counters["returned"] = OutputCode(output);
}
BENCHMARK(BM_ShapingAndCheck)
    ->ArgNames({"road", "fallback"})
    ->ArgsProduct({{0, 1}, {0, 1}})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace
}  // namespace vantrel::bench

BENCHMARK_MAIN();
