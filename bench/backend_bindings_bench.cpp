// The native calls behind `_shaper_core.ShaperCore`, for
// bench/compare_backend_bindings.py (run both with
// bench/run_backend_bindings_comparison.sh): the same calls the bindings
// make, on the UR5 with the six-axis example bundle at 1 kHz over ten
// seconds of moves (ur5_moves.h), with nothing else in the process (no heap
// tracking), so that the ratios are those of the bindings alone.
//
// - BM_ProcessSample/adaptive:0|1: one six-axis ProcessSample per
//   iteration along the moves; fixed modes on the shared impulse, adaptive
//   modes per axis.
// - BM_ProcessTrajectory: the ten seconds with fixed modes, no residual step.
// - BM_WindowStream: a windowed buffer of 0.1 s windows produced window by
//   window; BM_ConstructSession, BM_CreateWindowedBuffer: the creations.

#include <benchmark/benchmark.h>

#include <vector>

#include "ur5_moves.h"
#include "vantrel/control/shaper/backend/shaper_core.h"

namespace {

using vantrel::control::shaper::ModalInferenceStrategy;
using vantrel::control::shaper::ShaperWindowRequest;
using vantrel::control::shaper::backend::ProcessSampleRequest;
using vantrel::control::shaper::backend::ProcessTrajectoryRequest;
using vantrel::control::shaper::backend::ShaperCore;
namespace ur5 = vantrel::bench::ur5;

void BM_ProcessSample(benchmark::State& state) {
  const bool adaptive = state.range(0) != 0;
  ShaperCore core(ur5::Configuration(adaptive));
  const vantrel::native::RowMajorMatrixXd moves = ur5::TenSecondsOfMoves();
  std::vector<Eigen::VectorXd> rows;
  for (Eigen::Index k = 0; k < moves.rows(); ++k) rows.emplace_back(moves.row(k).transpose());
  ProcessSampleRequest request;
  request.modal_inference_strategy = adaptive ? ModalInferenceStrategy::ADAPTIVE : ModalInferenceStrategy::FIXED;
  std::size_t k = 0;
  for (auto _ : state) {
    request.command_rad = rows[k];
    benchmark::DoNotOptimize(core.ProcessSample(request));
    k = (k + 1) % rows.size();
  }
}
BENCHMARK(BM_ProcessSample)->ArgName("adaptive")->Arg(0)->Arg(1)->Iterations(20000)->Repetitions(5);

void BM_ProcessTrajectory(benchmark::State& state) {
  ShaperCore core(ur5::Configuration(false));
  ProcessTrajectoryRequest request;
  request.position_rad = ur5::TenSecondsOfMoves();
  request.residual_shaping_strategy.reset();
  for (auto _ : state) benchmark::DoNotOptimize(core.ProcessTrajectory(request));
}
BENCHMARK(BM_ProcessTrajectory)->Unit(benchmark::kMillisecond)->UseRealTime()->Repetitions(5);

ShaperWindowRequest StreamRequest() {
  ShaperWindowRequest request;
  request.command = ur5::TenSecondsOfMoves();
  request.residual_shaping_strategy.reset();
  request.window_s = 0.1;
  return request;
}

void BM_WindowStream(benchmark::State& state) {
  ShaperCore parent(ur5::Configuration(false));
  const ShaperWindowRequest request = StreamRequest();
  for (auto _ : state) {
    state.PauseTiming();
    const auto handle = parent.CreateWindowedBuffer(request);
    state.ResumeTiming();
    while (handle->HasNext()) {
      handle->PrefillWindows(std::size_t{1});
      while (auto window = handle->PopWindow()) benchmark::DoNotOptimize(window);
    }
  }
}
BENCHMARK(BM_WindowStream)->Unit(benchmark::kMillisecond)->UseRealTime()->Repetitions(3);

void BM_ConstructSession(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(ShaperCore(ur5::Configuration(false)));
}
BENCHMARK(BM_ConstructSession)->Unit(benchmark::kMillisecond)->UseRealTime()->Repetitions(3);

void BM_CreateWindowedBuffer(benchmark::State& state) {
  ShaperCore parent(ur5::Configuration(false));
  const ShaperWindowRequest request = StreamRequest();
  for (auto _ : state) benchmark::DoNotOptimize(parent.CreateWindowedBuffer(request));
}
BENCHMARK(BM_CreateWindowedBuffer)->Unit(benchmark::kMillisecond)->UseRealTime()->Repetitions(3);

}  // namespace

BENCHMARK_MAIN();
