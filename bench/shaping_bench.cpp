// Cost of ZVD shaping: one sample on a cache hit beside a plain loop over
// the impulse's non-zero taps (the arithmetic such a sample needs), whole
// six-axis trajectories, and impulse rebuilds when the modes change every
// sample. bench/compare_shaping_with_numpy.py puts these figures beside two
// NumPy implementations of the same shaping (numpy.convolve, and a sum over
// the non-zero taps) measured in the same run.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <vector>

#include "vantrel/control/runtime/impulse_shaper.h"
#include "vantrel/control/runtime/shared_axis_shaper_session.h"

namespace vantrel::bench {
namespace {

using control::runtime::ImpulseShaper;
using control::runtime::ModalParameterMatrix;
using control::runtime::SharedAxisShaperSession;

constexpr double kSampleTimeS = 0.001;
constexpr Eigen::Index kAxes = 6;
constexpr Eigen::Index kTrajectorySamples = 100000;

// One mode (3 Hz, ζ = 0.05: 335 taps at 1 kHz, 5 of them non-zero) or two
// (3 Hz and 11 Hz: 427 taps, 21 non-zero): the range of arm modes the
// shaper is built for.
ModalParameterMatrix ArmModes(int mode_count) {
  ModalParameterMatrix modes(mode_count, 2);
  modes.row(0) << 2.0 * M_PI * 3.0, 0.05;
  if (mode_count > 1) modes.row(1) << 2.0 * M_PI * 11.0, 0.12;
  return modes;
}

native::RowMajorMatrixXd Command(Eigen::Index samples, Eigen::Index axes) {
  native::RowMajorMatrixXd command(samples, axes);
  for (Eigen::Index i = 0; i < samples; ++i) {
    for (Eigen::Index a = 0; a < axes; ++a) {
      command(i, a) = std::sin(1e-3 * static_cast<double>(i) * static_cast<double>(a + 1));
    }
  }
  return command;
}

// ShapeSample with unchanged modes: cache lookup, history push, one dot
// product of impulse length and the derivative update, all timed into the
// diagnostics.
void BM_ShapeSampleCacheHit(benchmark::State& state) {
  const ModalParameterMatrix modes = ArmModes(static_cast<int>(state.range(0)));
  const bool fixed_capacity = state.range(1) != 0;
  ImpulseShaper shaper(kSampleTimeS, fixed_capacity ? std::optional<std::int64_t>(2000) : std::nullopt);
  shaper.ShapeSample(0.0, modes);
  double x = 0.0;
  for (auto _ : state) {
    x += 1e-4;
    benchmark::DoNotOptimize(shaper.ShapeSample(x, modes));
  }
  state.SetItemsProcessed(state.iterations());
  state.counters["taps"] = static_cast<double>(shaper.impulse().size());
  if (shaper.diagnostics().impulse_computations != 1) state.SkipWithError("the cache missed");
}
BENCHMARK(BM_ShapeSampleCacheHit)
    ->ArgNames({"modes", "fixed_capacity"})
    ->Args({1, 0})
    ->Args({2, 0})
    ->Args({1, 1});

// The arithmetic of one shaped sample and nothing else: push the input into
// a history, sum it over the impulse's non-zero taps in increasing order,
// and take the two differences. No cache, no checks, no timing.
void BM_NonZeroTapLoop(benchmark::State& state) {
  const ModalParameterMatrix modes = ArmModes(static_cast<int>(state.range(0)));
  const Eigen::VectorXd taps = ImpulseShaper(kSampleTimeS).ComputeZvdShaper(modes).impulse;
  std::vector<std::size_t> positions;
  std::vector<double> weights;
  for (Eigen::Index k = 0; k < taps.size(); ++k) {
    if (taps[k] != 0.0) {
      positions.push_back(static_cast<std::size_t>(k));
      weights.push_back(taps[k]);
    }
  }
  // Newest input at history[head]; pushing walks head down and copies the
  // window back to the end when it reaches the start.
  const auto length = static_cast<std::size_t>(taps.size());
  std::vector<double> history(2 * length, 0.0);
  std::size_t head = length;
  double last_position = 0.0;
  double last_velocity = 0.0;
  double x = 0.0;
  for (auto _ : state) {
    x += 1e-4;
    if (head == 0) {
      std::copy_backward(history.begin(), history.begin() + static_cast<std::ptrdiff_t>(length - 1), history.end());
      head = length + 1;
    }
    history[--head] = x;
    const double* window = history.data() + head;
    double y = 0.0;
    for (std::size_t t = 0; t < positions.size(); ++t) y += window[positions[t]] * weights[t];
    const double velocity = (y - last_position) / kSampleTimeS;
    const double acceleration = (velocity - last_velocity) / kSampleTimeS;
    last_position = y;
    last_velocity = velocity;
    benchmark::DoNotOptimize(y);
    benchmark::DoNotOptimize(acceleration);
  }
  state.SetItemsProcessed(state.iterations());
  state.counters["nonzero_taps"] = static_cast<double>(positions.size());
}
BENCHMARK(BM_NonZeroTapLoop)->ArgName("modes")->Arg(1)->Arg(2);

// ShapeSample with modes that differ from the previous sample's: every
// sample rebuilds its impulse before shaping.
void BM_ShapeSampleRebuildEverySample(benchmark::State& state) {
  ModalParameterMatrix modes[2] = {ArmModes(static_cast<int>(state.range(0))),
                                   ArmModes(static_cast<int>(state.range(0)))};
  modes[1](0, 0) *= 1.001;
  ImpulseShaper shaper(kSampleTimeS);
  int which = 0;
  double x = 0.0;
  for (auto _ : state) {
    x += 1e-4;
    benchmark::DoNotOptimize(shaper.ShapeSample(x, modes[which ^= 1]));
  }
  state.SetItemsProcessed(state.iterations());
  if (shaper.diagnostics().impulse_reuse_hits != 0) state.SkipWithError("the cache hit");
}
BENCHMARK(BM_ShapeSampleRebuildEverySample)->ArgName("modes")->Arg(1)->Arg(2);

// The impulse build alone, as the delay evaluator of modal inference calls it.
void BM_ComputeZvdShaper(benchmark::State& state) {
  const ModalParameterMatrix modes = ArmModes(static_cast<int>(state.range(0)));
  const ImpulseShaper shaper(kSampleTimeS);
  for (auto _ : state) benchmark::DoNotOptimize(shaper.ComputeZvdShaper(modes));
}
BENCHMARK(BM_ComputeZvdShaper)->ArgName("modes")->Arg(1)->Arg(2);

// Six axes × 100 000 samples through one shared-axis session: one impulse
// (cache hit per row) serves all axes.
void BM_SharedAxisTrajectory(benchmark::State& state) {
  const ModalParameterMatrix modes = ArmModes(static_cast<int>(state.range(0)));
  const native::RowMajorMatrixXd command = Command(kTrajectorySamples, kAxes);
  const std::vector<ModalParameterMatrix> modes_by_sample(kTrajectorySamples, modes);
  SharedAxisShaperSession session(kAxes, kSampleTimeS);
  for (auto _ : state) {
    session.ResetState();
    benchmark::DoNotOptimize(session.ShapeTrajectory(command, modes_by_sample));
  }
  state.SetItemsProcessed(state.iterations() * kTrajectorySamples * kAxes);
}
BENCHMARK(BM_SharedAxisTrajectory)->ArgName("modes")->Arg(1)->Arg(2)->Unit(benchmark::kMillisecond);

// The same six axes through six single-axis shapers, one ShapeTrajectory each.
void BM_PerAxisTrajectory(benchmark::State& state) {
  const ModalParameterMatrix modes = ArmModes(static_cast<int>(state.range(0)));
  const native::RowMajorMatrixXd command = Command(kTrajectorySamples, kAxes);
  std::vector<Eigen::VectorXd> columns;
  for (Eigen::Index a = 0; a < kAxes; ++a) columns.emplace_back(command.col(a));
  std::vector<ImpulseShaper> shapers;
  for (Eigen::Index a = 0; a < kAxes; ++a) shapers.emplace_back(kSampleTimeS);
  for (auto _ : state) {
    for (Eigen::Index a = 0; a < kAxes; ++a) {
      benchmark::DoNotOptimize(shapers[static_cast<std::size_t>(a)].ShapeTrajectory(columns[static_cast<std::size_t>(a)], modes, true));
    }
  }
  state.SetItemsProcessed(state.iterations() * kTrajectorySamples * kAxes);
}
BENCHMARK(BM_PerAxisTrajectory)->ArgName("modes")->Arg(1)->Arg(2)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace vantrel::bench

BENCHMARK_MAIN();
