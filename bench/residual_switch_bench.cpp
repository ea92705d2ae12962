// The residual switch planner on a six-joint move at 250 Hz, ZVD-shaped per
// joint and aligned as the backend aligns it, under the residual-optimal
// policy with a scan of at least eight candidates:
// - one plan on one worker (the sequential scan a caller would otherwise
//   run) against the same plan on four workers, for command-space and for
//   modal-aware candidates; counters: the scan's and the adaptive search's
//   share of the plan, the scan speed-up of four workers measured against
//   one in the same benchmark, and, per worker, its solver cache hit rate
//   and cache bytes;
// - the cost of starting and joining the scan's threads per plan: the same
//   search with an oracle that answers at once, on one and on four workers;
// - one modal-aware candidate with the cascade states after the window
//   condensed into the last window state, against kept as variables.

#include <benchmark/benchmark.h>

#include <Eigen/Core>
#include <algorithm>
#include <cmath>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "residual_switch_candidate.h"
#include "residual_switch_search.h"
#include "vantrel/control/runtime/impulse_shaper.h"
#include "vantrel/control/shaper/blending.h"
#include "vantrel/control/shaper/residual_alignment_orchestrator.h"
#include "vantrel/control/shaper/residual_switch_planner.h"

namespace vantrel::bench {
namespace {

using control::shaper::ResidualSwitchPlanner;
using control::shaper::ResidualSwitchPlanResult;
using control::shaper::ResidualSwitchRequest;
using native::RowMajorMatrixXd;
using util::timing::JointStateBox;
using util::timing::JointTrajectory;

constexpr double kDt = 0.004;
constexpr Eigen::Index kJoints = 6;

RowMajorMatrixXd ModeOf(Eigen::Index joint) {
  RowMajorMatrixXd mode(1, 2);
  mode << 2.0 * M_PI * (2.5 + 0.3 * static_cast<double>(joint)), 0.05;
  return mode;
}

// 0.4 s of rest, a 0.8 s quintic rest-to-rest move per joint, 1.2 s of rest.
JointTrajectory RawMove() {
  const Eigen::Index before = 100, move = 200, count = 100 + 200 + 1 + 300;
  const Eigen::VectorXd from = Eigen::VectorXd::LinSpaced(kJoints, -0.3, 0.4);
  const Eigen::VectorXd span = Eigen::VectorXd::LinSpaced(kJoints, 0.8, -0.5);
  const double duration = static_cast<double>(move) * kDt;
  RowMajorMatrixXd p(count, kJoints), v(count, kJoints), a(count, kJoints);
  Eigen::VectorXd time(count);
  for (Eigen::Index k = 0; k < count; ++k) {
    const double s = std::clamp(static_cast<double>(k - before) / static_cast<double>(move), 0.0, 1.0);
    p.row(k) = (from + span * (s * s * s * (10.0 - 15.0 * s + 6.0 * s * s))).transpose();
    v.row(k) = (span * (30.0 * s * s * (1.0 - s) * (1.0 - s) / duration)).transpose();
    a.row(k) = (span * (60.0 * s * (1.0 - s) * (1.0 - 2.0 * s) / (duration * duration))).transpose();
    time[k] = static_cast<double>(k) * kDt;
  }
  return JointTrajectory(std::move(p), std::move(v), std::move(a), std::move(time));
}

JointTrajectory Shaped(const JointTrajectory& raw) {
  RowMajorMatrixXd p(raw.sample_count(), kJoints), v(raw.sample_count(), kJoints), a(raw.sample_count(), kJoints);
  for (Eigen::Index j = 0; j < kJoints; ++j) {
    const auto shape = [j](const Eigen::VectorXd& signal) {
      control::runtime::ImpulseShaper shaper(kDt);
      return shaper.ShapeTrajectory(signal, ModeOf(j), true).positions;
    };
    p.col(j) = shape(raw.positions.col(j));
    v.col(j) = shape(raw.velocities().col(j));
    a.col(j) = shape(raw.accelerations().col(j));
  }
  return JointTrajectory(std::move(p), std::move(v), std::move(a), raw.time);
}

// The request the backend would build: target and advance from the
// alignment, velocity and acceleration boxes 20 % above the raw command's
// peaks, a jerk box 30 times its peak (between coarse samples the modal
// solve keeps the jerk by a certificate nine times stricter than the box).
// Every candidate is accepted whatever its predicted residual: what is
// measured here is the search and its scan, which a refusal would end early.
ResidualSwitchRequest MakeRequest(bool modal_aware) {
  JointTrajectory raw = RawMove();
  JointTrajectory shaped = Shaped(raw);
  const control::shaper::ResidualAlignmentOrchestrator orchestrator(
      kDt, kJoints, kJoints, control::shaper::ResidualPathScope::ALL_JOINTS, false);
  const auto target = *orchestrator.DetectTarget(orchestrator.PathValues(raw.velocities()),
                                                 orchestrator.PathValues(raw.accelerations()), 0.1, std::nullopt,
                                                 false);
  const double advance_s =
      *control::shaper::FindAlignmentAdvance(control::shaper::JointPathCoordinate(raw.positions),
                                             control::shaper::JointPathCoordinate(shaped.positions), shaped.time,
                                             raw.time, target.transition_start_index);
  const auto box = [](const RowMajorMatrixXd& values, double factor) {
    const Eigen::VectorXd peak = factor * values.cwiseAbs().colwise().maxCoeff().transpose();
    return JointStateBox(-peak, peak);
  };
  const RowMajorMatrixXd jerk = util::timing::SampleAlignedFirstDifference(raw.accelerations(), kDt);
  util::timing::JointStateLimits limits(std::nullopt, box(raw.velocities(), 1.2), box(raw.accelerations(), 1.2),
                                        box(jerk, 30.0));
  const auto samples = static_cast<std::size_t>(raw.sample_count());
  ResidualSwitchRequest request{std::move(raw), std::move(shaped)};
  request.attach_index = target.target_index;
  request.latest_start_index = std::min(target.transition_start_index, target.target_index - 1);
  request.earliest_start_index = 0;
  request.advance_s = advance_s;
  request.shaping_weight = 1.0;
  request.state_limits = std::move(limits);
  request.search_resolution_samples = 4;
  request.max_qp_attempts = 20;
  request.raw_command_duration_s = static_cast<double>(samples - 1) * kDt;
  for (Eigen::Index j = 0; j < kJoints; ++j) request.modal_params_by_axis.push_back(ModeOf(j));
  if (modal_aware) request.modal_config = control::shaper::ResidualSwitchModalConfig();  // 100 Hz grid
  request.search_policy = control::shaper::ResidualSwitchSearchPolicy::RESIDUAL_OPTIMAL;
  request.max_residual_ratio_to_plain_shaping = std::numeric_limits<double>::infinity();
  return request;
}

// Attempts the adaptive search spends before the scan: the same search
// without the scan.
std::size_t AdaptiveAttempts(const ResidualSwitchRequest& request) {
  ResidualSwitchRequest adaptive = request;
  adaptive.search_policy = control::shaper::ResidualSwitchSearchPolicy::SHORTEST_FEASIBLE;
  return ResidualSwitchPlanner(kDt, 1).Plan(adaptive).diagnostics.attempts;
}

// Per worker, over its scan candidates of the last plan: the share solved
// on a reused solver and the bytes its solver cache holds.
void CountWorkerCaches(benchmark::State& state, const ResidualSwitchPlanResult& plan, std::size_t adaptive,
                       std::size_t workers) {
  const auto& d = plan.diagnostics;
  std::map<std::size_t, const control::shaper::ResidualSwitchCandidateDiagnostics*> by_duration;
  for (const auto& candidate : d.candidates) by_duration[candidate.duration_samples] = &candidate;
  const std::size_t scan = d.attempted_duration_samples.size() - adaptive;
  state.counters["scan_candidates"] = static_cast<double>(scan);
  std::vector<double> hits(workers, 0.0), solved(workers, 0.0), bytes(workers, 0.0);
  for (std::size_t k = 0; k < scan; ++k) {
    const auto found = by_duration.find(d.attempted_duration_samples[adaptive + k]);
    if (found == by_duration.end() || !found->second->solver_cache_hit) continue;
    const std::size_t w = k % workers;
    solved[w] += 1.0;
    hits[w] += *found->second->solver_cache_hit ? 1.0 : 0.0;
    bytes[w] = static_cast<double>(found->second->solver_cache_estimated_bytes.value_or(0));
  }
  for (std::size_t w = 0; w < workers; ++w) {
    const std::string name = "w" + std::to_string(w);
    state.counters[name + "_hit_rate"] = solved[w] > 0.0 ? hits[w] / solved[w] : 0.0;
    state.counters[name + "_cache_kB"] = bytes[w] / 1024.0;
  }
}

void BM_ResidualOptimalPlan(benchmark::State& state) {
  const bool modal_aware = state.range(0) != 0;
  const auto workers = static_cast<std::size_t>(state.range(1));
  const ResidualSwitchRequest request = MakeRequest(modal_aware);
  const std::size_t adaptive = AdaptiveAttempts(request);
  ResidualSwitchPlanner planner(kDt, workers);
  std::optional<ResidualSwitchPlanResult> last = planner.Plan(request);  // warm the solver caches
  double scan_s = 0.0, adaptive_s = 0.0;
  for (auto _ : state) {
    last = planner.Plan(request);
    scan_s += *last->diagnostics.candidate_scan_time_s;
    adaptive_s += *last->diagnostics.adaptive_feasibility_time_s;
  }
  state.counters["scan_ms"] = benchmark::Counter(1e3 * scan_s, benchmark::Counter::kAvgIterations);
  state.counters["adaptive_ms"] = benchmark::Counter(1e3 * adaptive_s, benchmark::Counter::kAvgIterations);
  state.counters["attempts"] = static_cast<double>(last->diagnostics.attempts);
  CountWorkerCaches(state, *last, adaptive, workers);
  state.SetLabel(modal_aware ? "modal_aware" : "command_space");
}

// One and four workers alternately on the same request: the ratio of their
// scan times, measured under the same machine load.
void BM_ScanSpeedupFourWorkers(benchmark::State& state) {
  const ResidualSwitchRequest request = MakeRequest(state.range(0) != 0);
  ResidualSwitchPlanner one(kDt, 1), four(kDt, 4);
  one.Plan(request);
  four.Plan(request);
  double one_s = 0.0, four_s = 0.0;
  for (auto _ : state) {
    one_s += *one.Plan(request).diagnostics.candidate_scan_time_s;
    four_s += *four.Plan(request).diagnostics.candidate_scan_time_s;
  }
  state.counters["scan_1_worker_ms"] = benchmark::Counter(1e3 * one_s, benchmark::Counter::kAvgIterations);
  state.counters["scan_4_workers_ms"] = benchmark::Counter(1e3 * four_s, benchmark::Counter::kAvgIterations);
  state.counters["speedup"] = one_s / four_s;
  state.SetLabel(state.range(0) != 0 ? "modal_aware" : "command_space");
}

// ---------------------------------------------------------------- thread start and join

// The whole search around an oracle that answers at once: 4 adaptive
// probes and 12 scan candidates, so that what remains is the search's own
// bookkeeping and, with four workers, the start and join of its threads.
void BM_SearchOverheadPerPlan(benchmark::State& state) {
  using namespace control::shaper::detail;
  const auto workers = static_cast<std::size_t>(state.range(0));
  WorkspacePair own;
  std::vector<std::unique_ptr<WorkspacePair>> pairs;
  for (std::size_t w = 0; workers > 1 && w < workers; ++w) pairs.push_back(std::make_unique<WorkspacePair>());
  const JointTrajectory segment(RowMajorMatrixXd::Zero(1, 1), std::nullopt, std::nullopt, Eigen::VectorXd::Zero(1));
  const CandidateEvaluator oracle = [&segment](std::size_t duration, WorkspacePair&) {
    Attempt attempt;
    attempt.diagnostics.duration_samples = duration;
    attempt.diagnostics.switch_start_index = 101 - duration;
    attempt.start_index = 101 - duration;
    attempt.trajectory = segment;
    attempt.keep = true;
    return attempt;
  };
  for (auto _ : state) {
    SearchBounds bounds{100, 0, 95, 6, 101, 20, 4, 16, control::shaper::ResidualSwitchSearchPolicy::RESIDUAL_OPTIMAL,
                        kDt, {}};
    CandidateSearch search(std::move(bounds), oracle, own, pairs);
    std::optional<control::shaper::ResidualSwitchSearchDiagnostics> latest;
    benchmark::DoNotOptimize(search.Run(latest));
  }
}

// Starting and joining four empty threads, for scale.
void BM_StartAndJoinFourThreads(benchmark::State& state) {
  for (auto _ : state) {
    std::thread threads[4];
    for (auto& thread : threads) thread = std::thread([] {});
    for (auto& thread : threads) thread.join();
  }
}

// ---------------------------------------------------------------- condensed post-switch states

void BM_ModalCandidate(benchmark::State& state) {
  const ResidualSwitchRequest request = MakeRequest(true);
  const control::shaper::detail::CandidateContext context{request, 1.0, kDt, state.range(0) != 0};
  control::shaper::detail::WorkspacePair pair;
  const std::size_t duration = 40;
  std::size_t variables = 0;
  for (auto _ : state) {
    const auto attempt = control::shaper::detail::EvaluateCandidate(context, duration, &pair.trajectory_qp,
                                                                    &pair.modal_switch);
    if (!attempt.trajectory) {
      state.SkipWithError(attempt.status.c_str());
      break;
    }
    variables = attempt.diagnostics.qp_variable_count.value_or(0);
  }
  state.counters["variables"] = static_cast<double>(variables);
  state.SetLabel(state.range(0) != 0 ? "condensed" : "states kept");
}

BENCHMARK(BM_ResidualOptimalPlan)
    ->ArgNames({"modal", "workers"})
    ->Args({0, 1})
    ->Args({0, 4})
    ->Args({1, 1})
    ->Args({1, 4})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK(BM_ScanSpeedupFourWorkers)->ArgName("modal")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_SearchOverheadPerPlan)->ArgName("workers")->Arg(1)->Arg(4)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_StartAndJoinFourThreads)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_ModalCandidate)->ArgName("condensed")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace vantrel::bench

BENCHMARK_MAIN();
