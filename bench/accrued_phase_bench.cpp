// The accrued-phase impulse timing beside the instantaneous one, its peer:
// the main job's move (the UR5 of example-robot-data from the main job's
// start to its goal, a quintic of 1.012 s, the time the URDF's velocity
// limits need, after 0.5 s at rest, at 1 kHz, with the synthetic six-axis
// bundle, a shaper per axis and ADAPTIVE modes). Both timings run in the
// same benchmark, alternately, and each figure comes with the ratio of the
// accrued phase's to the instantaneous timing's (goal: at most 2).
//
// - BM_ProcessTrajectory/road: the whole move through ProcessTrajectory,
//   with plain shaping (road 0) and as the main job shapes it (road 1: the
//   aligned tail under the main job's limits, a modal-aware switch).
//   Counters: the mean milliseconds of each timing and their ratio.
// - BM_ProcessSample: the move sample by sample through ProcessSample; the
//   p50 and p99 latency of each timing in microseconds and the ratio of the
//   p99s.
//
//   build/bench/vantrel_accrued_phase_bench

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <vector>

#include "ur5_moves.h"
#include "vantrel/control/shaper/backend/shaper_core.h"
#include "vantrel/control/shaper/sample_gradient.h"

namespace vantrel::bench {
namespace {

using control::runtime::ImpulseTiming;
using control::shaper::ModalInferenceStrategy;
using control::shaper::backend::ProcessSampleRequest;
using control::shaper::backend::ProcessTrajectoryRequest;
using control::shaper::backend::ShaperCore;
using native::RowMajorMatrixXd;
using Clock = std::chrono::steady_clock;

ShaperCore Session(ImpulseTiming timing) {
  control::shaper::backend::BackendConfiguration configuration = ur5::Configuration(true);
  configuration.impulse_timing = timing;
  return ShaperCore(configuration);
}

// The main job's limits: the URDF's velocity limits and the acceleration and
// jerk limits it states.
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

void BM_ProcessTrajectory(benchmark::State& state) {
  ShaperCore instantaneous = Session(ImpulseTiming::INSTANTANEOUS);
  ShaperCore accrued = Session(ImpulseTiming::ACCRUED_PHASE);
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
  double instantaneous_s = 0.0;
  double accrued_s = 0.0;
  for (auto _ : state) {
    Clock::time_point start = Clock::now();
    benchmark::DoNotOptimize(instantaneous.ProcessTrajectory(request));
    instantaneous_s += SecondsSince(start);
    start = Clock::now();
    benchmark::DoNotOptimize(accrued.ProcessTrajectory(request));
    accrued_s += SecondsSince(start);
  }
  const auto iterations = static_cast<double>(state.iterations());
  state.counters["instantaneous_ms"] = 1e3 * instantaneous_s / iterations;
  state.counters["accrued_phase_ms"] = 1e3 * accrued_s / iterations;
  state.counters["ratio"] = accrued_s / instantaneous_s;
}
BENCHMARK(BM_ProcessTrajectory)->ArgName("road")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();

double Quantile(std::vector<double>& values, double q) {
  std::sort(values.begin(), values.end());
  return values[static_cast<std::size_t>(q * static_cast<double>(values.size() - 1))];
}

void BM_ProcessSample(benchmark::State& state) {
  const RowMajorMatrixXd positions = ur5::MainJobMove();
  ShaperCore instantaneous = Session(ImpulseTiming::INSTANTANEOUS);
  ShaperCore accrued = Session(ImpulseTiming::ACCRUED_PHASE);
  ProcessSampleRequest request;
  request.modal_inference_strategy = ModalInferenceStrategy::ADAPTIVE;
  std::vector<double> instantaneous_us;
  std::vector<double> accrued_us;
  for (auto _ : state) {
    instantaneous.Reset();
    accrued.Reset();
    for (Eigen::Index k = 0; k < positions.rows(); ++k) {
      request.command_rad = positions.row(k).transpose();
      Clock::time_point start = Clock::now();
      benchmark::DoNotOptimize(instantaneous.ProcessSample(request).position);
      instantaneous_us.push_back(1e6 * SecondsSince(start));
      start = Clock::now();
      benchmark::DoNotOptimize(accrued.ProcessSample(request).position);
      accrued_us.push_back(1e6 * SecondsSince(start));
    }
  }
  state.counters["instantaneous_p50_us"] = Quantile(instantaneous_us, 0.50);
  state.counters["accrued_phase_p50_us"] = Quantile(accrued_us, 0.50);
  const double instantaneous_p99 = Quantile(instantaneous_us, 0.99);
  const double accrued_p99 = Quantile(accrued_us, 0.99);
  state.counters["instantaneous_p99_us"] = instantaneous_p99;
  state.counters["accrued_phase_p99_us"] = accrued_p99;
  state.counters["p99_ratio"] = accrued_p99 / instantaneous_p99;
}
BENCHMARK(BM_ProcessSample)->Iterations(5)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace vantrel::bench

BENCHMARK_MAIN();
