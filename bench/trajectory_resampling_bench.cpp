// Cubic resampling of long trajectories: time and peak heap against the
// sample count W, both expected to grow linearly (one tridiagonal solve of
// the spline system, then one evaluation per grid point).

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>

#include "heap_tracker.h"
#include "vantrel/util/timing/resampling.h"

namespace vantrel::bench {
namespace {

using util::timing::JointTrajectory;

constexpr int kJoints = 6;
constexpr double kPeriodS = 1e-3;

// W samples at 1 kHz of a smooth six-joint motion, with the sample times
// jittered so that the spline sees an uneven grid.
JointTrajectory MakeTrajectory(Eigen::Index samples) {
  Eigen::VectorXd time(samples);
  JointTrajectory::Matrix positions(samples, kJoints);
  for (Eigen::Index i = 0; i < samples; ++i) {
    time[i] = kPeriodS * (static_cast<double>(i) + 0.2 * std::sin(0.37 * static_cast<double>(i)));
    for (int j = 0; j < kJoints; ++j) positions(i, j) = std::sin((0.3 + 0.1 * j) * time[i]) + 0.05 * j * time[i];
  }
  return JointTrajectory(std::move(positions), std::nullopt, std::nullopt, std::move(time));
}

void BM_CubicResampling(benchmark::State& state) {
  const Eigen::Index samples = state.range(0);
  const JointTrajectory source = MakeTrajectory(samples);
  std::int64_t peak_bytes = 0;
  for (auto _ : state) {
    const std::int64_t before = HeapLiveBytes();
    ResetHeapPeak();
    const JointTrajectory resampled = util::timing::ResampleTrajectory(
        source, kPeriodS, util::timing::ResamplingMethod::CUBIC,
        util::timing::ResamplingTimeGridMode::EXACT_DT_APPEND_ENDPOINT, true);
    peak_bytes = std::max(peak_bytes, HeapPeakBytes() - before);
    benchmark::DoNotOptimize(resampled.positions.data());
  }
  state.SetComplexityN(samples);
  if (HeapTrackingAvailable()) {
    // Heap above what was live before the call, result included.
    state.counters["peak_MiB"] = static_cast<double>(peak_bytes) / (1024.0 * 1024.0);
    state.counters["peak_B_per_sample"] = static_cast<double>(peak_bytes) / static_cast<double>(samples);
  }
}

BENCHMARK(BM_CubicResampling)
    ->RangeMultiplier(10)
    ->Range(1000, 1000000)
    ->Arg(3000)
    ->Arg(30000)
    ->Arg(300000)
    ->Unit(benchmark::kMillisecond)
    ->Complexity(benchmark::oN);

}  // namespace
}  // namespace vantrel::bench

BENCHMARK_MAIN();
