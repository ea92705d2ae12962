// The standalone shaper's trajectory shaping from a reset, on one worker
// thread and on several: the speed-up of the fan-out on this machine; and
// the per-sample path, one sample at a time and as a trajectory that
// continues from the shaper's state; and the lifted block of six axes that
// share one impulse per sample.
//
//   build/bench/vantrel_impulse_shaper_bench --benchmark_repetitions=5 --benchmark_report_aggregates_only=true

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <iostream>
#include <sstream>
#include <thread>
#include <vector>

#include "control/impulse_shaper.h"
#include "control/shared_axes_lifted.h"

namespace {

constexpr double kSampleTimeS = 0.001;

// 1 kHz commands, each shaped for its modes (damping in the matrix):
//   kFixedMode     4 Hz throughout: 251 taps, 6 of them nonzero;
//   kDriftingMode  2 to 6 Hz, a new mode almost every sample, as a pose
//                  dependent mode drifts along a move;
//   kThreeModes    2, 9 and 23 Hz throughout: 865 taps, 216 nonzero.
enum Command { kFixedMode = 0, kDriftingMode = 1, kThreeModes = 2 };

struct Move {
  Eigen::VectorXd x;
  std::vector<Eigen::MatrixXd> params;
};

Move MakeMove(Eigen::Index samples, Command command) {
  Move move;
  move.x.resize(samples);
  for (Eigen::Index i = 0; i < samples; ++i) {
    const double t_s = kSampleTimeS * static_cast<double>(i);
    move.x[i] = std::sin(0.7 * t_s) + 0.2 * std::sin(5.0 * t_s);
    Eigen::MatrixXd modes(command == kThreeModes ? 3 : 1, 2);
    if (command == kThreeModes) {
      modes << 2.0 * M_PI * 2.0, 0.05, 2.0 * M_PI * 9.0, 0.1, 2.0 * M_PI * 23.0, 0.02;
    } else {
      const double frequency_hz = command == kFixedMode ? 4.0 : 4.0 + 2.0 * std::sin(0.37 * t_s);
      modes << 2.0 * M_PI * frequency_hz, 0.05;
    }
    move.params.push_back(modes);
  }
  return move;
}

void BM_ShapeTrajectory(benchmark::State& state) {
  const Move move = MakeMove(state.range(0), static_cast<Command>(state.range(2)));
  const int threads = static_cast<int>(state.range(1));
  control::ImpulseShaper shaper(kSampleTimeS);
  // The parallel path prints one notice per call; keep it out of the report.
  std::ostringstream notices;
  std::streambuf* const stdout_buffer = std::cout.rdbuf(notices.rdbuf());
  for (auto _ : state) {
    const auto shaped = shaper.shapeTrajectory(move.x, move.params, true, threads);
    benchmark::DoNotOptimize(std::get<0>(shaped).data());
  }
  std::cout.rdbuf(stdout_buffer);
  state.counters["samples_per_s"] =
      benchmark::Counter(static_cast<double>(move.x.size()), benchmark::Counter::kIsIterationInvariantRate);
}

// Sample by sample, as a controller calls it: cost per sample.
void BM_ShapeSample(benchmark::State& state) {
  const Move move = MakeMove(100000, static_cast<Command>(state.range(0)));
  control::ImpulseShaper shaper(kSampleTimeS);
  Eigen::Index i = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(shaper.shapeSample(move.x[i], move.params[static_cast<std::size_t>(i)]));
    i = i + 1 == move.x.size() ? 0 : i + 1;
  }
  state.SetItemsProcessed(state.iterations());
}

// A whole trajectory continuing from the shaper's state, through its ring.
void BM_ShapeTrajectoryWithoutReset(benchmark::State& state) {
  const Move move = MakeMove(100000, static_cast<Command>(state.range(0)));
  control::ImpulseShaper shaper(kSampleTimeS);
  for (auto _ : state) {
    const auto shaped = shaper.shapeTrajectory(move.x, move.params, false);
    benchmark::DoNotOptimize(std::get<0>(shaped).data());
  }
  state.SetItemsProcessed(state.iterations() * move.x.size());
}

// One block of six axes sharing each sample's impulse, from fresh state.
void BM_ShapeSharedAxesLifted(benchmark::State& state) {
  constexpr Eigen::Index kAxes = 6;
  const Move move = MakeMove(10000, static_cast<Command>(state.range(0)));
  Eigen::MatrixXd command(move.x.size(), kAxes);
  for (Eigen::Index axis = 0; axis < kAxes; ++axis) {
    command.col(axis) = (1.0 + 0.1 * static_cast<double>(axis)) * move.x;
  }
  const Eigen::MatrixXd input_history = Eigen::MatrixXd::Zero(1, kAxes);
  const Eigen::MatrixXd output_history = Eigen::MatrixXd::Zero(3, kAxes);
  for (auto _ : state) {
    const control::SharedAxesLiftedResult result = control::shapeSharedAxesLifted(
        command, move.params, input_history, output_history, output_history, output_history, 0, false, kSampleTimeS);
    benchmark::DoNotOptimize(result.positions.data());
  }
  state.SetItemsProcessed(state.iterations() * move.x.size());
}

void Arguments(benchmark::internal::Benchmark* bench) {
  bench->ArgNames({"samples", "threads", "command"});
  const int hardware = static_cast<int>(std::max(1U, std::thread::hardware_concurrency()));
  for (const int command : {kFixedMode, kDriftingMode, kThreeModes}) {
    for (const int samples : {100000, 1000000}) {
      for (int threads = 1; threads < hardware; threads *= 2) {
        bench->Args({samples, threads, command});
      }
      bench->Args({samples, hardware, command});
    }
  }
}

// On a shared machine the fastest of several repetitions is the figure to
// compare: --benchmark_repetitions=5 reports it as "_min".
BENCHMARK(BM_ShapeSample)
    ->ArgName("command")
    ->DenseRange(kFixedMode, kThreeModes)
    ->ComputeStatistics("min", [](const std::vector<double>& v) { return *std::min_element(v.begin(), v.end()); });
BENCHMARK(BM_ShapeTrajectoryWithoutReset)
    ->ArgName("command")
    ->DenseRange(kFixedMode, kThreeModes)
    ->Unit(benchmark::kMillisecond)
    ->ComputeStatistics("min", [](const std::vector<double>& v) { return *std::min_element(v.begin(), v.end()); });
BENCHMARK(BM_ShapeSharedAxesLifted)
    ->ArgName("command")
    ->DenseRange(kFixedMode, kThreeModes)
    ->Unit(benchmark::kMillisecond)
    ->ComputeStatistics("min", [](const std::vector<double>& v) { return *std::min_element(v.begin(), v.end()); });
BENCHMARK(BM_ShapeTrajectory)
    ->Apply(Arguments)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->ComputeStatistics("min", [](const std::vector<double>& v) { return *std::min_element(v.begin(), v.end()); });

}  // namespace

BENCHMARK_MAIN();
