// The explicit modal switch of a 0.5 s segment at 1 kHz on six axes, every
// axis modelled: the coarse-grid solve (100 Hz, reconstructed and checked at
// 1 kHz) on a workspace cache hit against a new solver per solve, and the
// coarse-grid solve against the same programme on the native grid.

#include <benchmark/benchmark.h>

#include <cmath>
#include <map>

#include "vantrel/control/shaper/explicit_modal_switch.h"
#include "vantrel/control/shaper/resampled_explicit_modal_switch.h"

namespace vantrel::bench {
namespace {

using control::shaper::ExplicitModalSwitchRequest;
using native::RowMajorMatrixXd;
using util::timing::JointTrajectory;

constexpr int kJoints = 6;
constexpr int kSamples = 501;  // 0.5 s at 1 kHz
constexpr double kDt = 0.001;
constexpr double kCoarseHz = 100.0;

Eigen::VectorXd Times(double t0, int count) {
  return Eigen::VectorXd::LinSpaced(count, 0.0, (count - 1) * kDt).array() + t0;
}

// A rest-to-rest quintic per joint with a small ripple on the positions (as
// a shaped branch would carry), the history at rest before it, and the
// boxes a six-axis arm might have; `variant` changes the numbers only.
ExplicitModalSwitchRequest MakeRequest(double variant) {
  RowMajorMatrixXd p(kSamples, kJoints), v(kSamples, kJoints), a(kSamples, kJoints);
  const double duration = (kSamples - 1) * kDt;
  for (int k = 0; k < kSamples; ++k) {
    const double s = static_cast<double>(k) / (kSamples - 1);
    for (int j = 0; j < kJoints; ++j) {
      const double span = (0.4 + 0.1 * j + variant) * (j % 2 == 0 ? 1.0 : -1.0);
      p(k, j) = span * s * s * s * (10.0 - 15.0 * s + 6.0 * s * s) + 0.002 * std::sin(40.0 * s + j);
      v(k, j) = span * 30.0 * s * s * (1.0 - s) * (1.0 - s) / duration;
      a(k, j) = span * 60.0 * s * (1.0 - s) * (1.0 - 2.0 * s) / (duration * duration);
    }
  }
  JointTrajectory reference(p, v, a, Times(1.0, kSamples));
  JointTrajectory history(RowMajorMatrixXd::Zero(50, kJoints), std::nullopt, std::nullopt, Times(1.0 - 50 * kDt, 50));
  const Eigen::VectorXd speed = Eigen::VectorXd::Constant(kJoints, 8.0);
  const Eigen::VectorXd acceleration = Eigen::VectorXd::Constant(kJoints, 80.0);
  const Eigen::VectorXd jerk = Eigen::VectorXd::Constant(kJoints, 4000.0);
  util::timing::JointStateLimits limits(std::nullopt, util::timing::JointStateBox(-speed, speed),
                                        util::timing::JointStateBox(-acceleration, acceleration),
                                        util::timing::JointStateBox(-jerk, jerk));
  std::map<std::size_t, RowMajorMatrixXd> modes;
  for (int j = 0; j < kJoints; ++j) {
    RowMajorMatrixXd m(j % 3 == 2 ? 2 : 1, 2);
    m.row(0) << 35.0 + 8.0 * j, 0.05;
    if (m.rows() == 2) m.row(1) << 120.0 + 10.0 * j, 0.1;
    modes[static_cast<std::size_t>(j)] = m;
  }
  ExplicitModalSwitchRequest request{std::move(reference), std::move(history), std::nullopt, std::move(limits),
                                     std::move(modes)};
  request.condense_post_switch_states = true;  // as the residual switch planner solves it
  return request;
}

void CountProgramme(benchmark::State& state, const control::shaper::ExplicitModalSwitchQpReport& report) {
  state.counters["variables"] = static_cast<double>(report.variable_count);
  state.counters["constraints"] = static_cast<double>(report.constraint_count);
}

void RunCoarse(benchmark::State& state, bool reuse_cache) {
  const ExplicitModalSwitchRequest requests[2] = {MakeRequest(0.0), MakeRequest(0.05)};
  control::shaper::ModalSwitchWorkspace workspace;
  control::shaper::SolveResampledExplicitModalSwitchTrajectory(requests[0], kCoarseHz, &workspace);
  int which = 0;
  double setup_or_update_s = 0.0;
  for (auto _ : state) {
    const auto result = control::shaper::SolveResampledExplicitModalSwitchTrajectory(
        requests[which ^= 1], kCoarseHz, reuse_cache ? &workspace : nullptr);
    const auto& report = result.coarse_result.report;
    if (report.solver_cache_hit != reuse_cache || !result.NativeConstraintsSatisfied()) {
      state.SkipWithError("unexpected solve outcome");
      break;
    }
    setup_or_update_s += report.solver_setup_time_s + report.solver_update_time_s;
    benchmark::DoNotOptimize(result.trajectory.positions.data());
    CountProgramme(state, report);
  }
  // Building a solver against overwriting the numbers of the cached one.
  state.counters["setup_or_update_ms"] =
      benchmark::Counter(1e3 * setup_or_update_s, benchmark::Counter::kAvgIterations);
}

void BM_CoarseSwitchCacheHit(benchmark::State& state) { RunCoarse(state, true); }
void BM_CoarseSwitchCacheMiss(benchmark::State& state) { RunCoarse(state, false); }

void BM_NativeGridSwitch(benchmark::State& state) {
  const ExplicitModalSwitchRequest request = MakeRequest(0.0);
  for (auto _ : state) {
    const auto result = control::shaper::SolveExplicitModalSwitchTrajectory(request, nullptr);
    benchmark::DoNotOptimize(result.trajectory.positions.data());
    CountProgramme(state, result.report);
  }
}

BENCHMARK(BM_CoarseSwitchCacheHit)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CoarseSwitchCacheMiss)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_NativeGridSwitch)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace vantrel::bench

BENCHMARK_MAIN();
