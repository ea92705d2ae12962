// The native calls that `_shaper_core`'s shaping bindings make, timed alone,
// so that bench/compare_shaper_core_bindings.py can put the bindings' cost
// beside them (bench/run_shaper_core_comparison.sh runs both in one go):
// - one six-axis sample: a one-row SharedAxisShaperSession block, and six
//   ImpulseShaper::ShapeSample calls, one per axis;
// - six axes × 100 000 samples through one session;
// - the per-sample modal matrices a (N, m, 2) argument becomes natively,
//   copied from one contiguous buffer (the conversion's native share).
// Modes: 4 Hz (ζ 0.05) and 11 Hz (ζ 0.12) at 1 kHz, 344 taps.

#include <benchmark/benchmark.h>

#include <cmath>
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

ModalParameterMatrix ArmModes() {
  ModalParameterMatrix modes(2, 2);
  modes << 2.0 * M_PI * 4.0, 0.05, 2.0 * M_PI * 11.0, 0.12;
  return modes;
}

native::RowMajorMatrixXd Command(Eigen::Index samples) {
  native::RowMajorMatrixXd command(samples, kAxes);
  for (Eigen::Index i = 0; i < samples; ++i) {
    for (Eigen::Index a = 0; a < kAxes; ++a) {
      command(i, a) = std::sin(1e-3 * static_cast<double>(i) * static_cast<double>(a + 1));
    }
  }
  return command;
}

// What the binding hands the session for one row: a 1 × 6 command and a
// vector of one matrix, both built per call as the conversion builds them.
void BM_SessionOneRow(benchmark::State& state) {
  const ModalParameterMatrix modes = ArmModes();
  const native::RowMajorMatrixXd rows = Command(1000);
  SharedAxisShaperSession session(kAxes, kSampleTimeS);
  Eigen::Index row = 0;
  for (auto _ : state) {
    const native::RowMajorMatrixXd command = rows.row(row++ % rows.rows());
    const std::vector<ModalParameterMatrix> by_sample{modes};
    benchmark::DoNotOptimize(session.ShapeTrajectory(command, by_sample));
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_SessionOneRow);

// One sample of six axes through six single-axis shapers.
void BM_SixShapeSamples(benchmark::State& state) {
  const ModalParameterMatrix modes = ArmModes();
  const native::RowMajorMatrixXd rows = Command(1000);
  std::vector<ImpulseShaper> shapers;
  for (Eigen::Index a = 0; a < kAxes; ++a) shapers.emplace_back(kSampleTimeS);
  Eigen::Index row = 0;
  for (auto _ : state) {
    const Eigen::Index i = row++ % rows.rows();
    for (Eigen::Index a = 0; a < kAxes; ++a) {
      benchmark::DoNotOptimize(shapers[static_cast<std::size_t>(a)].ShapeSample(rows(i, a), modes));
    }
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_SixShapeSamples);

// Six axes × 100 000 samples in one block, one modal matrix per row.
void BM_SessionTrajectory(benchmark::State& state) {
  const native::RowMajorMatrixXd command = Command(kTrajectorySamples);
  const std::vector<ModalParameterMatrix> by_sample(kTrajectorySamples, ArmModes());
  SharedAxisShaperSession session(kAxes, kSampleTimeS);
  for (auto _ : state) {
    session.ResetState();
    benchmark::DoNotOptimize(session.ShapeTrajectory(command, by_sample));
  }
  state.SetItemsProcessed(state.iterations() * kTrajectorySamples);
}
BENCHMARK(BM_SessionTrajectory)->Unit(benchmark::kMillisecond);

// One modal matrix per sample copied out of a contiguous (N, 2, 2) buffer.
void BM_ModalMatricesFromBuffer(benchmark::State& state) {
  const ModalParameterMatrix modes = ArmModes();
  std::vector<double> buffer;
  for (Eigen::Index i = 0; i < kTrajectorySamples; ++i) buffer.insert(buffer.end(), modes.data(), modes.data() + 4);
  for (auto _ : state) {
    std::vector<ModalParameterMatrix> by_sample;
    by_sample.reserve(kTrajectorySamples);
    for (Eigen::Index i = 0; i < kTrajectorySamples; ++i) {
      ModalParameterMatrix& matrix = by_sample.emplace_back(2, 2);
      std::copy_n(buffer.data() + 4 * i, 4, matrix.data());
    }
    benchmark::DoNotOptimize(by_sample.data());
  }
  state.SetItemsProcessed(state.iterations() * kTrajectorySamples);
}
BENCHMARK(BM_ModalMatricesFromBuffer)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace vantrel::bench

BENCHMARK_MAIN();
