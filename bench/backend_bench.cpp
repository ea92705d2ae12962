// The shaper backend on the UR5 of example-robot-data with the synthetic
// six-axis bundle, each figure beside the direct composition of the same
// runtime services without the backend (what a caller would write instead):
//
// - ProcessTrajectory of 6 axes at 1 kHz for 10 s (10 001 samples of
//   rest-to-rest moves): fixed modes, adaptive modes, adaptive modes with the
//   aligned residual and a command-space switch (all with the default shared
//   impulse), and adaptive modes per axis (a new impulse nearly every
//   sample); counter `playback_fraction` is the call's time over the 10 s it
//   plays for (goal <= 0.1). The peer shapes the six joints with one SharedAxisShaperSession,
//   or one ImpulseShaper per axis, after one Resolve of the modal inference
//   service.
// - ProcessSample latency, p50 and p99 of single calls in microseconds:
//   fixed modes (every sample an impulse cache hit, goal p99 <= 50 µs) and
//   adaptive modes per axis along the moves (goal p99 <= 250 µs); the peer
//   runs forward kinematics, Resolve and the shapers by hand.
// - The heap over 10^6 adaptive ProcessSample calls whose modes change every
//   sample: growth after the first 10^4 calls, and the peak.
//
//   build/bench/vantrel_backend_bench

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <string>
#include <vector>

#include "heap_tracker.h"
#include "ur5_moves.h"
#include "vantrel/control/model/model_bundle.h"
#include "vantrel/control/runtime/impulse_shaper.h"
#include "vantrel/control/runtime/shared_axis_shaper_session.h"
#include "vantrel/control/runtime/modal_inference_service.h"
#include "vantrel/control/shaper/backend/shaper_core.h"
#include "vantrel/util/dynamics.h"

namespace vantrel::bench {
namespace {

using control::runtime::ModalInferenceRequest;
using control::runtime::ModalInferenceService;
using control::runtime::RobotState;
using control::shaper::ModalInferenceStrategy;
using control::shaper::backend::ProcessSampleRequest;
using control::shaper::backend::ProcessTrajectoryRequest;
using control::shaper::backend::ShaperCore;
using native::RowMajorMatrixXd;

using ur5::Configuration;
using ur5::kDt;
using ur5::kJoints;
using ur5::kPlaybackS;
using ur5::TenSecondsOfMoves;

std::string Ur5Urdf() { return ur5::Urdf(); }
std::filesystem::path Bundle() { return ur5::Bundle(); }

// What a caller writes without the backend: one Resolve over all states,
// then the six joints shaped with the shared modes of each row by one
// shared-axis session, or each by its own shaper.
struct DirectComposition {
  explicit DirectComposition(bool per_axis_in)
      : per_axis(per_axis_in),
        dynamics(Ur5Urdf()),
        dynamics_workspace(dynamics.model()),
        bundle(control::model::ModelBundle::Load(Bundle())),
        model_workspace(bundle),
        features(Bundle().string(), bundle, dynamics, dynamics_workspace, kJoints, kJoints, 0.125, 0.29,
                 Eigen::VectorXd::Zero(1)),
        inference(features, bundle, model_workspace, kJoints, 0.5,
                  per_axis ? control::runtime::SharedImpulsePolicy::PER_AXIS
                           : control::runtime::SharedImpulsePolicy::AXIS0),
        session(kJoints, kDt) {
    for (int a = 0; a < kJoints; ++a) shapers.emplace_back(kDt);
  }

  RowMajorMatrixXd ShapeTrajectory(const RowMajorMatrixXd& positions, ModalInferenceStrategy strategy) {
    ModalInferenceRequest request;
    request.strategy = strategy;
    for (Eigen::Index k = 0; k < positions.rows(); ++k) request.states.push_back({positions.row(k).transpose(), {}});
    const RowMajorMatrixXd velocities = Gradient(positions);
    request.command_velocities = velocities;
    request.command_accelerations = Gradient(velocities);
    const auto modes = inference.Resolve(request).axis_params;
    if (!per_axis) {
      std::vector<control::runtime::ModalParameterMatrix> shared;
      shared.reserve(modes.size());
      for (const auto& row : modes) shared.push_back(inference.SharedParamsForAxes(row).front());
      session = control::runtime::SharedAxisShaperSession(kJoints, kDt);
      return session.ShapeTrajectory(positions, shared).positions;
    }
    RowMajorMatrixXd shaped(positions.rows(), kJoints);
    for (int a = 0; a < kJoints; ++a) {
      std::vector<control::runtime::ModalParameterMatrix> column;
      column.reserve(modes.size());
      for (const auto& row : modes) column.push_back(row[static_cast<std::size_t>(a)]);
      const Eigen::VectorXd signal = positions.col(a);
      shaped.col(a) = shapers[static_cast<std::size_t>(a)].ShapeTrajectory(signal, column, true).positions;
    }
    return shaped;
  }

  Eigen::VectorXd ShapeSample(const Eigen::VectorXd& command, ModalInferenceStrategy strategy) {
    ModalInferenceRequest request;
    request.strategy = strategy;
    request.states.push_back({command, features.ComputeForwardKinematics(command)});
    request.stream = true;
    const auto modes = inference.Resolve(request).axis_params;
    if (!per_axis) {
      const std::vector<control::runtime::ModalParameterMatrix> shared{
          inference.SharedParamsForAxes(modes.front()).front()};
      return session.ShapeTrajectory(command.transpose(), shared).positions.row(0).transpose();
    }
    Eigen::VectorXd shaped(kJoints);
    for (int a = 0; a < kJoints; ++a) {
      const auto axis = static_cast<std::size_t>(a);
      shaped[a] = shapers[axis].ShapeSample(command[a], modes.front()[axis]).position;
    }
    return shaped;
  }

  static RowMajorMatrixXd Gradient(const RowMajorMatrixXd& x) {
    RowMajorMatrixXd g(x.rows(), x.cols());
    const Eigen::Index n = x.rows();
    g.row(0) = (x.row(1) - x.row(0)) / kDt;
    g.middleRows(1, n - 2) = (x.bottomRows(n - 2) - x.topRows(n - 2)) / (2 * kDt);
    g.row(n - 1) = (x.row(n - 1) - x.row(n - 2)) / kDt;
    return g;
  }

  bool per_axis;
  util::Dynamics dynamics;
  util::DynamicsWorkspace dynamics_workspace;
  control::model::ModelBundle bundle;
  control::model::ModelWorkspace model_workspace;
  control::runtime::ModalFeatureService features;
  ModalInferenceService inference;
  control::runtime::SharedAxisShaperSession session;
  std::vector<control::runtime::ImpulseShaper> shapers;
};

enum Road { kFixed = 0, kAdaptive = 1, kAdaptiveAligned = 2, kAdaptivePerAxis = 3 };

bool PerAxis(Road road) { return road == kAdaptivePerAxis; }
ModalInferenceStrategy StrategyOf(Road road) {
  return road == kFixed ? ModalInferenceStrategy::FIXED : ModalInferenceStrategy::ADAPTIVE;
}

// Runs `call` once per iteration; counter `playback_fraction` is its mean
// wall time over the 10 s the trajectory plays for.
template <typename Call>
void TimeAgainstPlayback(benchmark::State& state, Call&& call) {
  double elapsed_s = 0.0;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    benchmark::DoNotOptimize(call());
    elapsed_s += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  }
  state.counters["playback_fraction"] = benchmark::Counter(elapsed_s / kPlaybackS, benchmark::Counter::kAvgIterations);
}

void BM_ProcessTrajectory(benchmark::State& state) {
  const auto road = static_cast<Road>(state.range(0));
  ShaperCore core(Configuration(PerAxis(road)));
  ProcessTrajectoryRequest request;
  request.position_rad = TenSecondsOfMoves();
  request.modal_inference_strategy = StrategyOf(road);
  if (road != kAdaptiveAligned) {
    request.residual_shaping_strategy.reset();
  } else {
    control::shaper::ResidualSwitchLimits limits;
    limits.max_velocity_rad_s = Eigen::VectorXd::Constant(kJoints, 3.0);
    limits.max_acceleration_rad_s2 = Eigen::VectorXd::Constant(kJoints, 30.0);
    limits.max_jerk_rad_s3 = Eigen::VectorXd::Constant(kJoints, 1000.0);
    limits.modal_config.reset();
    request.residual_switch_limits = limits;
    request.residual_transition_margin_s = 0.1;
  }
  TimeAgainstPlayback(state, [&] { return core.ProcessTrajectory(request); });
  if (road == kAdaptiveAligned) {
    const auto diagnostics = core.LastResidualSwitchDiagnostics();
    state.counters["switched"] = diagnostics && diagnostics->selected_candidate ? 1.0 : 0.0;
  }
}
BENCHMARK(BM_ProcessTrajectory)->ArgName("road")->Arg(kFixed)->Arg(kAdaptive)->Arg(kAdaptiveAligned)
    ->Arg(kAdaptivePerAxis)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_DirectTrajectory(benchmark::State& state) {
  const auto road = static_cast<Road>(state.range(0));
  DirectComposition direct(PerAxis(road));
  const RowMajorMatrixXd positions = TenSecondsOfMoves();
  TimeAgainstPlayback(state, [&] { return direct.ShapeTrajectory(positions, StrategyOf(road)); });
}
BENCHMARK(BM_DirectTrajectory)->ArgName("road")->Arg(kFixed)->Arg(kAdaptive)->Arg(kAdaptivePerAxis)
    ->Unit(benchmark::kMillisecond)->UseRealTime();

// Per-call latencies of `calls` consecutive samples along the moves.
template <typename Call>
void SampleLatencies(benchmark::State& state, Call&& call) {
  const RowMajorMatrixXd positions = TenSecondsOfMoves();
  std::vector<double> latencies_us;
  Eigen::Index k = 0;
  for (auto _ : state) {
    const Eigen::VectorXd command = positions.row(k).transpose();
    const auto start = std::chrono::steady_clock::now();
    benchmark::DoNotOptimize(call(command));
    latencies_us.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count());
    k = (k + 1) % positions.rows();
  }
  std::sort(latencies_us.begin(), latencies_us.end());
  const auto at = [&](double q) { return latencies_us[static_cast<std::size_t>(q * (latencies_us.size() - 1))]; };
  state.counters["p50_us"] = at(0.50);
  state.counters["p99_us"] = at(0.99);
}

// Fixed modes with the shared impulse (a cache hit every sample after the
// first), and adaptive modes per axis (a new impulse nearly every sample).
void BM_ProcessSample(benchmark::State& state) {
  const auto road = static_cast<Road>(state.range(0));
  ShaperCore core(Configuration(PerAxis(road)));
  ProcessSampleRequest request;
  request.modal_inference_strategy = StrategyOf(road);
  SampleLatencies(state, [&](const Eigen::VectorXd& command) {
    request.command_rad = command;
    return core.ProcessSample(request).position;
  });
}
BENCHMARK(BM_ProcessSample)->ArgName("road")->Arg(kFixed)->Arg(kAdaptivePerAxis)->Iterations(20000);

void BM_DirectSample(benchmark::State& state) {
  const auto road = static_cast<Road>(state.range(0));
  DirectComposition direct(PerAxis(road));
  SampleLatencies(state, [&](const Eigen::VectorXd& command) { return direct.ShapeSample(command, StrategyOf(road)); });
}
BENCHMARK(BM_DirectSample)->ArgName("road")->Arg(kFixed)->Arg(kAdaptivePerAxis)->Iterations(20000);

// Adaptive samples per axis along the moves: the modes change with every
// pose.
void BM_SampleHeap(benchmark::State& state) {
  const auto calls = state.range(0);
  const RowMajorMatrixXd positions = TenSecondsOfMoves();
  for (auto _ : state) {
    ShaperCore core(Configuration(true));
    ProcessSampleRequest request;
    request.modal_inference_strategy = ModalInferenceStrategy::ADAPTIVE;
    std::int64_t warm = 0;
    ResetHeapPeak();
    const std::int64_t start = HeapLiveBytes();
    for (std::int64_t i = 0; i < calls; ++i) {
      request.command_rad = positions.row(i % positions.rows()).transpose();
      benchmark::DoNotOptimize(core.ProcessSample(request));
      if (i + 1 == 10000) warm = HeapLiveBytes();
    }
    state.counters["impulse_builds_per_call"] =
        static_cast<double>(core.ShapingDiagnostics().impulse_computations) / static_cast<double>(calls);
    if (HeapTrackingAvailable()) {
      state.counters["growth_after_1e4_B"] = static_cast<double>(HeapLiveBytes() - warm);
      state.counters["live_over_start_KiB"] = static_cast<double>(HeapLiveBytes() - start) / 1024.0;
      state.counters["peak_over_start_KiB"] = static_cast<double>(HeapPeakBytes() - start) / 1024.0;
    }
  }
}
BENCHMARK(BM_SampleHeap)->Arg(1000000)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace
}  // namespace vantrel::bench

BENCHMARK_MAIN();
