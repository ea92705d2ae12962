// The fixed-grid trajectory QP on six joints for N = 100, 500 and 2000
// samples: plan time through a workspace whose cached solver is reused (hit)
// against a plan that builds its own solver (miss), and the check of one
// additional banded position cost (its convexity read from a sparse LDLᵀ of
// the N·n × N·n cost matrix) against the plan it guards, with the check's
// peak heap beside the cost's own storage; the check alone also at N = 10 000,
// where a dense N·n × N·n copy would need 29 GB.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <vector>

#include "heap_tracker.h"
#include "vantrel/util/trajopt/plan_trajectory_qp.h"
#include "vantrel/util/trajopt/trajectory_qp_checks.h"

namespace vantrel::bench {
namespace {

using util::timing::JointStateBox;
using util::timing::JointTrajectory;
using util::trajopt::TrajectoryQpRequest;

constexpr int kJoints = 6;
constexpr double kPeriodS = 0.004;

// A rest-to-rest move of every joint that the plan tracks from rest to rest,
// under a velocity box at 90 % of the reference's peak (active in the
// middle of the move) and generous acceleration and jerk boxes. `scale`
// changes the numbers and keeps the structure.
TrajectoryQpRequest MakeRequest(Eigen::Index samples, double scale) {
  const double duration_s = kPeriodS * static_cast<double>(samples - 1);
  JointTrajectory::Matrix positions(samples, kJoints);
  Eigen::VectorXd amplitude_rad(kJoints);
  for (int j = 0; j < kJoints; ++j) amplitude_rad[j] = scale * (0.4 + 0.15 * j);
  for (Eigen::Index k = 0; k < samples; ++k) {
    const double s = static_cast<double>(k) / static_cast<double>(samples - 1);
    positions.row(k) = (amplitude_rad * 0.5 * (1.0 - std::cos(M_PI * s))).transpose();
  }
  const Eigen::VectorXd peak_velocity_rad_s = amplitude_rad * 0.5 * M_PI / duration_s;
  const Eigen::VectorXd zero = Eigen::VectorXd::Zero(kJoints);
  const Eigen::VectorXd ones = Eigen::VectorXd::Ones(kJoints);

  TrajectoryQpRequest request;
  request.q0 = positions.row(0).transpose();
  request.qd0 = zero;
  request.qdd0 = zero;
  request.q1 = positions.row(samples - 1).transpose();
  request.qd1 = zero;
  request.qdd1 = zero;
  request.limits = util::timing::JointStateLimits(JointStateBox(-M_PI * ones, M_PI * ones),
                                                  JointStateBox(-0.9 * peak_velocity_rad_s, 0.9 * peak_velocity_rad_s),
                                                  JointStateBox(-50.0 * ones, 50.0 * ones),
                                                  JointStateBox(-5000.0 * ones, 5000.0 * ones));
  request.w_track = 1.0;
  request.w_acc = 1e-4;
  request.w_jerk = 1e-7;
  request.qtraj_ref = JointTrajectory(std::move(positions), std::nullopt, std::nullopt, std::nullopt, kPeriodS);
  return request;
}

// ½·pᵀQp with Q = 2·w·DᵀD, D the sample-to-sample difference of every
// joint: a banded smoothing cost of N·n rows with about 3·N·n entries.
util::trajopt::TrajectoryQpPositionCost SmoothingCost(Eigen::Index samples) {
  const Eigen::Index c = samples * kJoints;
  std::vector<Eigen::Triplet<double, int>> entries;
  const double w = 0.5;
  for (Eigen::Index k = 0; k + 1 < samples; ++k) {
    for (Eigen::Index j = 0; j < kJoints; ++j) {
      const int a = static_cast<int>(k * kJoints + j);
      const int b = a + kJoints;
      entries.emplace_back(a, a, 2.0 * w);
      entries.emplace_back(b, b, 2.0 * w);
      entries.emplace_back(a, b, -2.0 * w);
      entries.emplace_back(b, a, -2.0 * w);
    }
  }
  native::solver::SparseMatrix Q(c, c);
  Q.setFromTriplets(entries.begin(), entries.end());
  Q.makeCompressed();
  return {std::move(Q), Eigen::VectorXd::Zero(c), 0.0, "smoothing"};
}

void ReportPlanCounters(benchmark::State& state, double solve_call_s, double update_s, std::uint64_t iterations) {
  state.counters["samples"] = static_cast<double>(state.range(0));
  state.counters["variables"] = static_cast<double>(3 * state.range(0) * kJoints);
  state.counters["solve_call_ms"] = benchmark::Counter(1e3 * solve_call_s, benchmark::Counter::kAvgIterations);
  state.counters["update_ms"] = benchmark::Counter(1e3 * update_s, benchmark::Counter::kAvgIterations);
  state.counters["ipm_iterations"] =
      benchmark::Counter(static_cast<double>(iterations), benchmark::Counter::kAvgIterations);
}

void RunPlans(benchmark::State& state, bool reuse_cache) {
  const TrajectoryQpRequest requests[2] = {MakeRequest(state.range(0), 1.0), MakeRequest(state.range(0), 0.8)};
  util::trajopt::TrajectoryQpWorkspace workspace;
  util::trajopt::PlanTrajectoryQp(requests[0], &workspace);
  int which = 0;
  double solve_call_s = 0.0;
  double update_s = 0.0;
  std::uint64_t iterations = 0;
  for (auto _ : state) {
    const auto [plan, report] =
        util::trajopt::PlanTrajectoryQp(requests[which ^= 1], reuse_cache ? &workspace : nullptr);
    if (!report.is_optimal || !report.all_constraints_satisfied || report.solver_cache_hit != reuse_cache) {
      state.SkipWithError("unexpected plan outcome");
      break;
    }
    solve_call_s += report.solve_call_time_s;
    // A hit's in-place updates; the report carries no build time for a miss,
    // which shows in the plan time instead.
    update_s += report.solver_update_time_s;
    iterations += report.num_iters.value_or(0);
    benchmark::DoNotOptimize(plan.positions.data());
  }
  ReportPlanCounters(state, solve_call_s, update_s, iterations);
}

void BM_PlanTrajectoryQpCacheHit(benchmark::State& state) { RunPlans(state, true); }
void BM_PlanTrajectoryQpCacheMiss(benchmark::State& state) { RunPlans(state, false); }

void BM_PositionCostCheck(benchmark::State& state) {
  const util::trajopt::TrajectoryQpPositionCost cost = SmoothingCost(state.range(0));
  const Eigen::Index c = state.range(0) * kJoints;
  std::int64_t peak_bytes = 0;
  for (auto _ : state) {
    const std::int64_t before = HeapLiveBytes();
    ResetHeapPeak();
    util::trajopt::ValidatePositionCost(cost, c);
    peak_bytes = std::max(peak_bytes, HeapPeakBytes() - before);
  }
  state.counters["cost_rows"] = static_cast<double>(c);
  state.counters["cost_nonzeros"] = static_cast<double>(cost.quadratic_matrix.nonZeros());
  // Values and row indices of the stored entries, and the column starts.
  const double cost_bytes = static_cast<double>(cost.quadratic_matrix.nonZeros()) * (sizeof(double) + sizeof(int)) +
                            static_cast<double>(c + 1) * sizeof(int);
  state.counters["cost_MiB"] = cost_bytes / (1024.0 * 1024.0);
  if (HeapTrackingAvailable()) state.counters["peak_MiB"] = static_cast<double>(peak_bytes) / (1024.0 * 1024.0);
}

// Enough plans at N = 2000 to average out a busy machine.
BENCHMARK(BM_PlanTrajectoryQpCacheHit)->Arg(100)->Arg(500)->Arg(2000)->MinTime(3.0)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PlanTrajectoryQpCacheMiss)->Arg(100)->Arg(500)->Arg(2000)->MinTime(3.0)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PositionCostCheck)->Arg(100)->Arg(500)->Arg(2000)->Arg(10000)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace vantrel::bench

BENCHMARK_MAIN();
