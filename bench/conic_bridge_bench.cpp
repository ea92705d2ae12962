// Re-solving a trajectory-sized QP on a cache hit against building a new
// Clarabel solver for every solve.

#include <benchmark/benchmark.h>

#include <stdexcept>

#include "joint_move_qp.h"  // examples/

namespace vantrel::bench {
namespace {

void RunSolves(benchmark::State& state, bool reuse_cache) {
  const int joints = 6;
  const int samples = static_cast<int>(state.range(0));
  const JointMoveQp problems[2] = {MakeJointMoveQp(joints, samples, 0.0), MakeJointMoveQp(joints, samples, 0.05)};
  native::solver::SolverCache cache;
  native::solver::Solve(cache, problems[0].P, problems[0].q, problems[0].A, problems[0].b, problems[0].cones);
  int which = 0;
  double preparation_s = 0.0;
  for (auto _ : state) {
    const JointMoveQp& p = problems[which ^= 1];
    const native::solver::Result result =
        reuse_cache ? native::solver::Solve(cache, p.P, p.q, p.A, p.b, p.cones)
                    : native::solver::Solve(p.P, p.q, p.A, p.b, p.cones);
    if (!result.solved || result.cache_hit != reuse_cache) {
      state.SkipWithError("unexpected solve outcome");
      break;
    }
    preparation_s += result.setup_time_s + result.update_time_s;
    benchmark::DoNotOptimize(result.solution.data());
  }
  state.counters["variables"] = joints * samples;
  // Building a solver against overwriting the numbers of a cached one, the
  // part of a solve the cache exists to save.
  state.counters["setup_or_update_ms"] =
      benchmark::Counter(1e3 * preparation_s, benchmark::Counter::kAvgIterations);
}

void BM_ConicSolveCacheHit(benchmark::State& state) { RunSolves(state, true); }
void BM_ConicSolveNewSolver(benchmark::State& state) { RunSolves(state, false); }

BENCHMARK(BM_ConicSolveCacheHit)->Arg(500)->Arg(1000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ConicSolveNewSolver)->Arg(500)->Arg(1000)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace vantrel::bench

BENCHMARK_MAIN();
