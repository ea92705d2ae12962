// The aligned tail's residual switch on the UR5 of example-robot-data with
// the six-axis example bundle at 1 kHz, a shaper per axis, modes inferred at
// every pose, under the URDF's velocity limits, 20 rad/s² and 400 rad/s³:
// the main job's quintic, a 0.8 rad move that cruises over 1 s, a 1.5 rad
// quintic over 1.5 s, each after 0.5 s at rest.
//
// - A whole trajectory with the switch, beside plain shaping of the same
//   command on the same session (the peer a caller would pick instead),
//   timed in the same iteration: counters `switched`, `rows_saved`,
//   `plain_ms` and `over_plain` (the switched call over the plain one).
// - The same command as a stream of 0.1 s and 0.2 s windows: how long its
//   switch took against when its first sample was due (`deadline_margin_ms`,
//   `switched`), and its real-time qualification at a compute fraction of
//   0.5 (`qualified`, `underruns`, `min_buffer_margin_ms`, and
//   `max_window_ms`, the longest a window took: the first, which plans).
//
// It uses only what every revision of the backend offers, so that
// bench/switch_planning_before_after.py can build it against another
// revision (main) and print both in one run, with their ratios.
//
//   build/bench/vantrel_switch_planning_bench

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <optional>

#include "switch_moves.h"
#include "ur5_moves.h"
#include "vantrel/control/shaper/backend/shaper_core.h"

namespace vantrel::bench {
namespace {

using control::shaper::ShaperWindowRequest;
using control::shaper::backend::ProcessTrajectoryRequest;
using control::shaper::backend::ShaperCore;
using switch_moves::Move;
using switch_moves::Request;
using switch_moves::Stream;
using switch_moves::kCruise;
using switch_moves::kLongQuintic;
using switch_moves::kMainJob;

double SecondsSince(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

void BM_SwitchedTrajectory(benchmark::State& state) {
  const auto move = static_cast<Move>(state.range(0));
  ShaperCore core(ur5::Configuration(true));
  const ProcessTrajectoryRequest switched = Request(move, true);
  const ProcessTrajectoryRequest plain = Request(move, false);
  double plain_s = 0.0;
  double switched_s = 0.0;
  double rows_saved = 0.0;
  bool taken = false;
  for (auto _ : state) {
    core.Reset();
    auto start = std::chrono::steady_clock::now();
    const Eigen::Index switched_rows = core.ProcessTrajectory(switched).positions.rows();
    const double elapsed_s = SecondsSince(start);
    state.SetIterationTime(elapsed_s);
    switched_s += elapsed_s;
    const auto diagnostics = core.LastResidualSwitchDiagnostics();
    taken = diagnostics && diagnostics->selected_candidate;
    core.Reset();
    start = std::chrono::steady_clock::now();
    const Eigen::Index plain_rows = core.ProcessTrajectory(plain).positions.rows();
    plain_s += SecondsSince(start);
    rows_saved = static_cast<double>(plain_rows - switched_rows);
  }
  state.counters["switched"] = taken ? 1.0 : 0.0;
  state.counters["rows_saved"] = rows_saved;
  state.counters["plain_ms"] = benchmark::Counter(plain_s * 1e3, benchmark::Counter::kAvgIterations);
  state.counters["over_plain"] = plain_s > 0.0 ? switched_s / plain_s : 0.0;
}
BENCHMARK(BM_SwitchedTrajectory)
    ->ArgName("move")
    ->DenseRange(kMainJob, kLongQuintic)
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime();

void BM_SwitchedStream(benchmark::State& state) {
  const auto move = static_cast<Move>(state.range(0));
  ShaperCore parent(ur5::Configuration(true));
  const ShaperWindowRequest request = Stream(move, static_cast<double>(state.range(1)) / 1000.0);
  double margin_s = 0.0;
  bool taken = false;
  for (auto _ : state) {
    auto handle = parent.CreateWindowedBuffer(request);
    while (handle->HasNext()) {
      handle->PrefillWindows(std::size_t{1});
      while (handle->PopWindow()) {
      }
    }
    const auto diagnostics = parent.LastResidualSwitchDiagnostics();
    taken = diagnostics && diagnostics->selected_candidate;
    margin_s += diagnostics && diagnostics->window_deadline_margin_s ? *diagnostics->window_deadline_margin_s : 0.0;
  }
  const auto qualification = parent.QualifyWindowedBuffer(request, 0.5);
  state.counters["switched"] = taken ? 1.0 : 0.0;
  state.counters["deadline_margin_ms"] = benchmark::Counter(margin_s * 1e3, benchmark::Counter::kAvgIterations);
  state.counters["qualified"] = qualification.passed ? 1.0 : 0.0;
  state.counters["underruns"] = static_cast<double>(qualification.underruns);
  state.counters["min_buffer_margin_ms"] = qualification.min_buffer_margin_s * 1e3;
  state.counters["max_window_ms"] = qualification.max_window_s * 1e3;
}
BENCHMARK(BM_SwitchedStream)
    ->ArgNames({"move", "window_ms"})
    ->ArgsProduct({{kMainJob, kCruise, kLongQuintic}, {100, 200}})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace
}  // namespace vantrel::bench

BENCHMARK_MAIN();
