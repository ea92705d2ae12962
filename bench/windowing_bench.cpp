// Window streams of the shaper backend on the UR5 of example-robot-data with
// the six-axis example bundle, 6 axes at 1 kHz, each figure beside what a
// caller would do instead:
//
// - Production of a 10 s stream (five rest-to-rest moves), windows of 0.1 s
//   and 0.5 s, fixed and adaptive modes, plain and aligned (the aligned tail
//   with a command-space switch): the time to drain every window, counter
//   `faster_than_playback` = playback time / production time (goal >= 10).
//   Peer: the whole command through one ProcessTrajectory of the same
//   session (counter `stream_over_whole`, from the same run's peer entry).
// - A switch the aligned tail declines: the 10 s command as a whole
//   trajectory with the aligned tail and command-space limits (its four raw
//   moves before the last ring on past the end), timed in the same iteration
//   as plain shaping of the same command on the same session (the peer):
//   counter `over_plain` (goal <= 2), `plain_ms`, `attempts` (QPs solved)
//   and `switched`.
// - Creating a windowed buffer (a child session: configuration, bundle and
//   URDF loaded again) against constructing a session directly.
// - Qualifying one window length (the whole stream produced on a temporary
//   child), plain and aligned, against the playback time it certifies.
// - The heap while a 10-minute stream is drained: what the stream holds
//   after creation (its own windows), and how far draining rises above it.
//
//   build/bench/vantrel_windowing_bench

#include <benchmark/benchmark.h>

#include <chrono>
#include <memory>
#include <optional>

#include "heap_tracker.h"
#include "ur5_moves.h"
#include "vantrel/control/shaper/backend/shaper_core.h"

namespace vantrel::bench {
namespace {

using control::shaper::ModalInferenceStrategy;
using control::shaper::ResidualSwitchLimits;
using control::shaper::ShaperWindowRequest;
using control::shaper::backend::ProcessTrajectoryRequest;
using control::shaper::backend::ShaperCore;
using native::RowMajorMatrixXd;

enum Mode { kFixedPlain = 0, kAdaptivePlain = 1, kFixedAligned = 2, kAdaptiveAligned = 3 };

bool Aligned(Mode mode) { return mode == kFixedAligned || mode == kAdaptiveAligned; }
ModalInferenceStrategy StrategyOf(Mode mode) {
  return mode == kFixedPlain || mode == kFixedAligned ? ModalInferenceStrategy::FIXED
                                                      : ModalInferenceStrategy::ADAPTIVE;
}

ResidualSwitchLimits CommandSpaceLimits() {
  ResidualSwitchLimits limits;
  limits.max_velocity_rad_s = Eigen::VectorXd::Constant(ur5::kJoints, 3.0);
  limits.max_acceleration_rad_s2 = Eigen::VectorXd::Constant(ur5::kJoints, 30.0);
  limits.max_jerk_rad_s3 = Eigen::VectorXd::Constant(ur5::kJoints, 1000.0);
  limits.modal_config.reset();
  return limits;
}

// `command` as one whole trajectory, plain or with the aligned tail under
// command-space limits.
ProcessTrajectoryRequest WholeRequest(const RowMajorMatrixXd& command, Mode mode) {
  ProcessTrajectoryRequest request;
  request.position_rad = command;
  request.modal_inference_strategy = StrategyOf(mode);
  if (Aligned(mode)) {
    request.residual_switch_limits = CommandSpaceLimits();
    request.residual_transition_margin_s = 0.1;
  } else {
    request.residual_shaping_strategy.reset();
  }
  return request;
}

// The same as a stream of `window_s` windows.
ShaperWindowRequest Request(const RowMajorMatrixXd& command, double window_s, Mode mode) {
  return ur5::AsStream(WholeRequest(command, mode), window_s);
}

// Drains every window of `handle`; returns the rows played.
Eigen::Index Drain(control::window::TrajectoryWindowHandle& handle) {
  Eigen::Index rows = 0;
  while (handle.HasNext()) {
    handle.PrefillWindows(std::size_t{1});
    while (auto window = handle.PopWindow()) rows += window->positions.rows();
  }
  return rows;
}

void BM_WindowStream(benchmark::State& state) {
  const double window_s = static_cast<double>(state.range(0)) / 1000.0;
  const auto mode = static_cast<Mode>(state.range(1));
  ShaperCore parent(ur5::Configuration(false));
  const ShaperWindowRequest request = Request(ur5::TenSecondsOfMoves(), window_s, mode);
  double production_s = 0.0;
  double played_s = 0.0;
  bool switched = false;
  for (auto _ : state) {
    state.PauseTiming();
    const auto handle = parent.CreateWindowedBuffer(request);
    state.ResumeTiming();
    const auto start = std::chrono::steady_clock::now();
    const Eigen::Index rows = Drain(*handle);
    production_s += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    played_s += static_cast<double>(rows) * ur5::kDt;
    const auto diagnostics = parent.LastResidualSwitchDiagnostics();
    switched = diagnostics && diagnostics->selected_candidate;
  }
  state.counters["production_ms"] = benchmark::Counter(production_s * 1e3, benchmark::Counter::kAvgIterations);
  state.counters["faster_than_playback"] = played_s / production_s;
  if (Aligned(mode)) state.counters["switched"] = switched ? 1.0 : 0.0;
}
BENCHMARK(BM_WindowStream)
    ->ArgNames({"window_ms", "mode"})
    ->ArgsProduct({{100, 500}, {kFixedPlain, kAdaptivePlain, kFixedAligned, kAdaptiveAligned}})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// The peer: the whole command shaped at once by the session itself.
void BM_WholeTrajectory(benchmark::State& state) {
  const auto mode = static_cast<Mode>(state.range(0));
  ShaperCore core(ur5::Configuration(false));
  const ProcessTrajectoryRequest request = WholeRequest(ur5::TenSecondsOfMoves(), mode);
  double played_s = 0.0;
  for (auto _ : state) {
    const auto shaped = core.ProcessTrajectory(request);
    played_s += static_cast<double>(shaped.positions.rows()) * ur5::kDt;
  }
  state.counters["faster_than_playback"] =
      benchmark::Counter(played_s, benchmark::Counter::kIsRate);  // playback seconds per wall second
}
BENCHMARK(BM_WholeTrajectory)
    ->ArgName("mode")
    ->DenseRange(kFixedPlain, kAdaptiveAligned)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

void BM_DeclinedSwitch(benchmark::State& state) {
  const bool adaptive = state.range(0) != 0;
  ShaperCore core(ur5::Configuration(false));
  const RowMajorMatrixXd command = ur5::TenSecondsOfMoves();
  const ProcessTrajectoryRequest aligned = WholeRequest(command, adaptive ? kAdaptiveAligned : kFixedAligned);
  const ProcessTrajectoryRequest plain = WholeRequest(command, adaptive ? kAdaptivePlain : kFixedPlain);
  double aligned_s = 0.0;
  double plain_s = 0.0;
  std::size_t attempts = 0;
  bool switched = false;
  for (auto _ : state) {
    auto start = std::chrono::steady_clock::now();
    benchmark::DoNotOptimize(core.ProcessTrajectory(aligned));
    const double elapsed_s = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    state.SetIterationTime(elapsed_s);
    aligned_s += elapsed_s;
    const auto diagnostics = core.LastResidualSwitchDiagnostics();
    attempts = diagnostics ? diagnostics->attempts : 0;
    switched = diagnostics && diagnostics->selected_candidate;
    start = std::chrono::steady_clock::now();
    benchmark::DoNotOptimize(core.ProcessTrajectory(plain));
    plain_s += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  }
  state.counters["plain_ms"] = benchmark::Counter(plain_s * 1e3, benchmark::Counter::kAvgIterations);
  state.counters["over_plain"] = plain_s > 0.0 ? aligned_s / plain_s : 0.0;
  state.counters["attempts"] = static_cast<double>(attempts);
  state.counters["switched"] = switched ? 1.0 : 0.0;
  state.SetLabel(adaptive ? "adaptive" : "fixed");
}
BENCHMARK(BM_DeclinedSwitch)->ArgName("adaptive")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseManualTime();

void BM_CreateWindowedBuffer(benchmark::State& state) {
  ShaperCore parent(ur5::Configuration(false));
  const ShaperWindowRequest request = Request(ur5::TenSecondsOfMoves(), 0.1, kFixedPlain);
  for (auto _ : state) benchmark::DoNotOptimize(parent.CreateWindowedBuffer(request));
}
BENCHMARK(BM_CreateWindowedBuffer)->Unit(benchmark::kMillisecond)->UseRealTime();

// The peer: a session built directly (what a child session costs at least).
void BM_ConstructSession(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(ShaperCore(ur5::Configuration(false)));
}
BENCHMARK(BM_ConstructSession)->Unit(benchmark::kMillisecond)->UseRealTime();

// One qualification per candidate: the whole 10 s stream produced on a
// temporary child, plain or with the aligned tail whose switch the lead-in
// declines; counter `over_playback` is its time over the 10 s.
void BM_QualifyCandidate(benchmark::State& state) {
  const double window_s = static_cast<double>(state.range(0)) / 1000.0;
  ShaperCore parent(ur5::Configuration(false));
  const ShaperWindowRequest request =
      Request(ur5::TenSecondsOfMoves(), window_s, static_cast<Mode>(state.range(1)));
  double elapsed_s = 0.0;
  bool passed = false;
  for (auto _ : state) {
    const auto result = parent.QualifyWindowedBuffer(request, 0.1);
    elapsed_s += result.qualification_elapsed_s;
    passed = result.passed;
  }
  state.counters["over_playback"] =
      benchmark::Counter(elapsed_s / ur5::kPlaybackS, benchmark::Counter::kAvgIterations);
  state.counters["passed"] = passed ? 1.0 : 0.0;
}
BENCHMARK(BM_QualifyCandidate)
    ->ArgNames({"window_ms", "mode"})
    ->ArgsProduct({{100, 500}, {kFixedPlain, kFixedAligned}})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// A 10-minute stream at 1 kHz in 0.1 s windows: the heap the stream holds
// once created (its windows, a copy of the request and the child session),
// and the peak while draining it over that.
void BM_StreamHeap(benchmark::State& state) {
  const RowMajorMatrixXd command = ur5::MovesFor(600.0);
  const double command_bytes = static_cast<double>(command.size()) * sizeof(double);
  ShaperCore parent(ur5::Configuration(false));
  const ShaperWindowRequest request = Request(command, 0.1, kFixedPlain);
  for (auto _ : state) {
    const std::int64_t before = HeapLiveBytes();
    auto handle = parent.CreateWindowedBuffer(request);
    const std::int64_t created = HeapLiveBytes();
    ResetHeapPeak();
    Drain(*handle);
    const std::int64_t peak = HeapPeakBytes();
    handle.reset();
    if (HeapTrackingAvailable()) {
      state.counters["stream_MiB"] = static_cast<double>(created - before) / (1024.0 * 1024.0);
      state.counters["stream_over_command"] = static_cast<double>(created - before) / command_bytes;
      state.counters["drain_peak_over_created_KiB"] = static_cast<double>(peak - created) / 1024.0;
      state.counters["left_after_close_KiB"] = static_cast<double>(HeapLiveBytes() - before) / 1024.0;
    }
  }
}
BENCHMARK(BM_StreamHeap)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace
}  // namespace vantrel::bench

BENCHMARK_MAIN();
