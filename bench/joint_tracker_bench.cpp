// The joint tracker's window QP and streams:
//
// - one axis's window solve at N ≈ 245 (ω = 2π·5 rad/s, ζ = 0.7, dt 4 ms) and
//   N ≈ 2016 (1/(s + 1), dt 10 ms), identity and truncated-SVD bases, whose
//   optimum lies inside the bounds: the window as the optimisers solve it
//   (cost matrix factored once per axis, bound-free optimum from the factor)
//   against factoring the cost matrix per window, against the conic solve of
//   the same QP (a direct Clarabel call through the bridge, faer's LDL: what
//   every window cost before the bound-free path), the same with a solver
//   kept across windows, and, with the second argument 1, the conic solve
//   with bounds on the rows of T under QDLDL. All in one run, interleaved per
//   iteration; the commands of the two window variants are compared for
//   identity, those of the conic solves within the solver tolerance;
//   the same window alone, repeated (BM_WindowFromFactor), for a steady
//   figure; bench/run_joint_tracker_comparison.sh puts NumPy's Cholesky and a
//   dense QP solver (DAQP) beside the N ≈ 245 identity window;
// - a six-axis stream window at N ≈ 245 against the 0.42 s it plays;
// - a 6-joint, 500 Hz, 2.2 s move through examples/joint_controller_bundle_6axis
//   with OptimizeTrajectory, against real time;
// - the sample adapter's cost per pushed sample on the same move;
// - the heap over a stream of 10⁶ samples (pass-through, and optimised with a
//   short-horizon model).
//
//   build/bench/vantrel_joint_tracker_bench [--benchmark_filter=...]

#include <benchmark/benchmark.h>

#include <chrono>
#include <ctime>
#include <cmath>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "heap_tracker.h"
#include "vantrel/joint_tracker/detail/matrix_operations.h"
#include "vantrel/joint_tracker/detail/model_snapshot.h"
#include "vantrel/joint_tracker/detail/reduced_input_basis.h"
#include "vantrel/joint_tracker/detail/streaming_optimizer.h"
#include "vantrel/joint_tracker/detail/tracking_qp.h"
#include "vantrel/joint_tracker/detail/transfer_function.h"
#include "vantrel/joint_tracker/joint_tracker.h"
#include "vantrel/joint_tracker/joint_tracker_stream.h"
#include "vantrel/joint_tracker/sample_adapter.h"
#include "vantrel/native/solver/solve.h"

namespace vantrel::bench {
namespace {

namespace jt = joint_tracker;
namespace detail = joint_tracker::detail;

constexpr double kPi = 3.14159265358979323846;

struct Plant {
  std::vector<double> numerator;
  std::vector<double> denominator;
  double sample_time_s;
};

// Arg 0: ω = 2π·5, ζ = 0.7 at 4 ms (N ≈ 245); arg 1: 1/(s + 1) at 10 ms (N ≈ 2016).
Plant PlantFor(int which) {
  if (which == 0) {
    const double w = 2.0 * kPi * 5.0;
    return {{w * w}, {1.0, 2.0 * 0.7 * w, w * w}, 0.004};
  }
  return {{1.0}, {1.0, 1.0}, 0.01};
}

double Seconds(std::chrono::steady_clock::duration d) { return std::chrono::duration<double>(d).count(); }

// One axis's window QP as the optimisers build it, and a window of a smooth
// move from rest (reference w, residual e = −w) that the command bound of
// twice its deviation leaves mostly free.
struct AxisWindow {
  detail::Matrix forced_response;
  detail::ReducedInputBasis basis;
  detail::FactoredHessian factored;
  std::vector<double> reference;
  std::vector<double> residual;
  double bound = 0.0;
  int horizon = 0;

  AxisWindow(const Plant& plant, const std::string& basis_mode) {
    jt::JointTrackerOptimizerOptions options;
    options.basis_mode = basis_mode;
    const auto continuous = detail::RealizeTransferFunction(plant.numerator, plant.denominator);
    const int h = detail::EstimateImpulseHorizon(continuous, plant.sample_time_s, 25, 1e-5, 20, 5000);
    const int apply = std::max(1, static_cast<int>(h * 0.75));
    horizon = std::max(2, apply + h);
    const auto discrete = detail::DiscretizeZeroOrderHold(continuous, plant.sample_time_s);
    forced_response = detail::BuildPredictionMatrices(discrete, horizon).second;
    basis = detail::BuildReducedInputBasis(forced_response, options);
    factored = detail::FactorHessian(basis.hessian);
    reference.resize(static_cast<std::size_t>(horizon));
    residual.resize(static_cast<std::size_t>(horizon));
    for (int i = 0; i < horizon; ++i) {
      const double s = std::min(1.0, static_cast<double>(i) / (0.5 * horizon));
      reference[static_cast<std::size_t>(i)] = 0.5 * (1.0 - std::cos(kPi * s));
      residual[static_cast<std::size_t>(i)] = -reference[static_cast<std::size_t>(i)];
    }
    bound = 2.0;
  }
};

// The bare conic solve of the window's QP, assembled here from its definition:
// minimise ½zᵀHz + qᵀz subject to −b ≤ T·z ≤ b, T the identity or the basis,
// q = Lᵀe − lam_u·Tᵀw with L = G or G·B.
// With `command_variables` a dense T is given as the optimisers give it:
// variables (z, u), T·z − u = 0, −b ≤ u ≤ b; otherwise as rows ±T·z ≤ b.
// With a cache that already holds this QP's solver, only the numbers are
// replaced (what keeping one solver per axis across windows would cost).
native::solver::Result BareConicSolve(const AxisWindow& axis, bool command_variables,
                                      native::solver::DirectSolveMethod method,
                                      native::solver::SolverCache* cache = nullptr) {
  const bool reduced = axis.basis.reduced;
  const bool lifted = reduced && command_variables;
  const detail::Matrix& gradient_map = reduced ? axis.basis.lifted_basis : axis.forced_response;
  const auto m = static_cast<Eigen::Index>(axis.residual.size());
  const auto n = static_cast<Eigen::Index>(gradient_map.cols);
  const Eigen::Index variables = lifted ? n + m : n;
  Eigen::VectorXd q = Eigen::VectorXd::Zero(variables);
  const Eigen::Map<const Eigen::VectorXd> w(axis.reference.data(), m);
  q.head(n) = detail::ToColumnMajorMatrix(gradient_map).transpose() *
              Eigen::Map<const Eigen::VectorXd>(axis.residual.data(), m);
  const Eigen::VectorXd pulled =
      reduced ? Eigen::VectorXd(detail::ToColumnMajorMatrix(axis.basis.basis).transpose() * w) : Eigen::VectorXd(w);
  q.head(n) -= axis.basis.lam_u * pulled;
  std::vector<Eigen::Triplet<double, int>> entries;
  const auto entry = [&](Eigen::Index row, Eigen::Index col, double value) {
    entries.emplace_back(static_cast<int>(row), static_cast<int>(col), value);
  };
  for (Eigen::Index i = 0; i < m; ++i) {
    for (Eigen::Index j = 0; j < n; ++j) {
      const double t = reduced ? axis.basis.basis.data[static_cast<std::size_t>(i * n + j)] : (i == j ? 1.0 : 0.0);
      if (t == 0.0) continue;
      entry(i, j, t);
      if (!lifted) entry(m + i, j, -t);
    }
    if (lifted) {
      entry(i, n + i, -1.0);
      entry(m + i, n + i, 1.0);
      entry(2 * m + i, n + i, -1.0);
    }
  }
  const Eigen::Index rows = lifted ? 3 * m : 2 * m;
  native::solver::SparseMatrix a(rows, variables);
  a.setFromTriplets(entries.begin(), entries.end());
  native::solver::SparseMatrix p = axis.factored.upper_triangle;
  p.conservativeResize(variables, variables);
  Eigen::VectorXd b = Eigen::VectorXd::Constant(rows, axis.bound);
  std::vector<native::solver::Cone> cones;
  if (lifted) {
    b.head(m).setZero();
    cones.push_back({native::solver::Cone::kZero, static_cast<std::uint64_t>(m)});
  }
  cones.push_back({native::solver::Cone::kNonnegative, static_cast<std::uint64_t>(2 * m)});
  native::solver::Settings settings;
  settings.max_iter = 2000;
  settings.tol_gap_abs = settings.tol_gap_rel = settings.tol_feas = 1e-12;
  settings.reduced_tol_gap_abs = settings.reduced_tol_gap_rel = settings.reduced_tol_feas = 1e-10;
  settings.iterative_refinement_max_iter = 50;
  settings.direct_solve_method = method;
  native::solver::SolverCache one_call;
  native::solver::Result result = native::solver::Solve(cache ? *cache : one_call, std::move(p), std::move(q),
                                                        std::move(a), std::move(b), std::move(cones), settings);
  result.solution.conservativeResize(n);
  return result;
}

// Largest |a − b| over the largest |b|.
double RelativeDifference(const std::vector<double>& a, const std::vector<double>& b) {
  double difference = 0.0;
  double scale = 0.0;
  for (std::size_t i = 0; i < a.size() && i < b.size(); ++i) {
    difference = std::max(difference, std::abs(a[i] - b[i]));
    scale = std::max(scale, std::abs(b[i]));
  }
  return scale > 0.0 ? difference / scale : difference;
}

// Arguments: the plant (0: N ≈ 245, 1: N ≈ 2016); 1 to time the old solve too.
void BM_AxisWindow(benchmark::State& state, const std::string& basis_mode) {
  const AxisWindow axis(PlantFor(static_cast<int>(state.range(0))), basis_mode);
  const bool with_old = state.range(1) != 0;
  double window_s = 0.0;
  double per_window_factor_s = 0.0;
  double bare_solve_s = 0.0;
  double old_solve_s = 0.0;
  double old_difference = 0.0;
  double conic_difference = 0.0;
  double fastest_window_s = std::numeric_limits<double>::infinity();
  double fastest_conic_s = std::numeric_limits<double>::infinity();
  double lifted_qdldl_s = 0.0;
  double reused_solve_s = 0.0;
  native::solver::SolverCache reused;
  BareConicSolve(axis, true, native::solver::DirectSolveMethod::kFaer, &reused);
  bool identical = true;
  bool solved = true;
  std::uint32_t iterations = 0;
  for (auto _ : state) {
    double peak = 0.0;
    const auto t0 = std::chrono::steady_clock::now();
    const std::vector<double> once =
        detail::SolveWindowQp(axis.forced_response, axis.basis, axis.factored, axis.residual, axis.reference, &peak,
                              false, -axis.bound, axis.bound);
    const auto t1 = std::chrono::steady_clock::now();
    const std::vector<double> per_window = detail::SolveWindowQp(
        axis.forced_response, axis.basis, axis.residual, axis.reference, &peak, false, -axis.bound, axis.bound);
    const auto t2 = std::chrono::steady_clock::now();
    const native::solver::Result bare = BareConicSolve(axis, true, native::solver::DirectSolveMethod::kFaer);
    const auto t3 = std::chrono::steady_clock::now();
    const native::solver::Result again = BareConicSolve(axis, true, native::solver::DirectSolveMethod::kFaer, &reused);
    reused_solve_s += Seconds(std::chrono::steady_clock::now() - t3);
    {
      const std::vector<double> z(bare.solution.data(), bare.solution.data() + bare.solution.size());
      conic_difference = std::max(conic_difference, RelativeDifference(
          once, axis.basis.reduced ? detail::MultiplyMatrixVector(axis.basis.basis, z) : z));
    }
    solved = solved && again.solved && again.cache_hit;
    if (with_old) {
      const auto t4 = std::chrono::steady_clock::now();
      const native::solver::Result old = BareConicSolve(axis, false, native::solver::DirectSolveMethod::kQdldl);
      old_solve_s += Seconds(std::chrono::steady_clock::now() - t4);
      const std::vector<double> z(old.solution.data(), old.solution.data() + old.solution.size());
      const std::vector<double> commands = axis.basis.reduced ? detail::MultiplyMatrixVector(axis.basis.basis, z) : z;
      old_difference = std::max(old_difference, RelativeDifference(once, commands));
      solved = solved && old.solved;
      // With a basis the old solve differs in form as well as factorisation;
      // the window's own conic form under QDLDL separates the two.
      if (axis.basis.reduced) {
        const auto t5 = std::chrono::steady_clock::now();
        const native::solver::Result lifted = BareConicSolve(axis, true, native::solver::DirectSolveMethod::kQdldl);
        lifted_qdldl_s += Seconds(std::chrono::steady_clock::now() - t5);
        solved = solved && lifted.solved;
      }
    }
    state.SetIterationTime(Seconds(t1 - t0));
    window_s += Seconds(t1 - t0);
    // The fastest iteration of each: what the arithmetic costs when the
    // machine lets it run, beside the means that load inflates.
    fastest_window_s = std::min(fastest_window_s, Seconds(t1 - t0));
    fastest_conic_s = std::min(fastest_conic_s, Seconds(t3 - t2));
    per_window_factor_s += Seconds(t2 - t1);
    bare_solve_s += Seconds(t3 - t2);
    iterations = bare.iterations;
    identical = identical && once == per_window;
    solved = solved && bare.solved;
    benchmark::DoNotOptimize(once.data());
  }
  if (!identical) state.SkipWithError("factoring once changed the commands");
  if (!solved) state.SkipWithError("a bare conic solve did not reach Solved or missed its cache");
  const double n = static_cast<double>(axis.horizon);
  const double r = static_cast<double>(axis.basis.hessian.rows);
  const auto average = [](double seconds) { return benchmark::Counter(1e3 * seconds, benchmark::Counter::kAvgIterations); };
  state.counters["N"] = n;
  state.counters["decision_vars"] = r;
  state.counters["per_window_factor_ms"] = average(per_window_factor_s);
  state.counters["bare_conic_solve_ms"] = average(bare_solve_s);
  state.counters["bare_reused_solver_ms"] = average(reused_solve_s);
  state.counters["clarabel_iterations"] = iterations;
  // The conic solve every window made before the bound-free path, over the window now.
  state.counters["speedup_vs_conic"] = bare_solve_s / window_s;
  state.counters["fastest_window_ms"] = 1e3 * fastest_window_s;
  state.counters["fastest_conic_ms"] = 1e3 * fastest_conic_s;
  state.counters["fastest_speedup_vs_conic"] = fastest_conic_s / fastest_window_s;
  state.counters["rel_diff_vs_conic"] = conic_difference;
  state.counters["factor_once_speedup"] = per_window_factor_s / window_s;
  if (with_old) {
    state.counters["old_solve_ms"] = average(old_solve_s);
    state.counters["speedup_vs_old"] = old_solve_s / window_s;
    state.counters["rel_diff_vs_old"] = old_difference;
    if (axis.basis.reduced) {
      state.counters["qdldl_same_form_ms"] = average(lifted_qdldl_s);
      state.counters["faer_speedup_same_form"] = lifted_qdldl_s / bare_solve_s;
    }
  }
  state.counters["G_MiB"] = 8.0 * n * n / (1024.0 * 1024.0);
  state.counters["H_MiB"] = 8.0 * r * r / (1024.0 * 1024.0);
  state.counters["factor_MiB"] = 8.0 * r * r / (1024.0 * 1024.0);
}

// The old solve of the truncated basis at N ≈ 2016 takes some fourteen
// minutes, so that case runs without it.
BENCHMARK_CAPTURE(BM_AxisWindow, identity, std::string("identity"))
    ->Args({0, 1})->Iterations(30)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_AxisWindow, truncated_svd, std::string("truncated_svd"))
    ->Args({0, 1})->Iterations(10)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_AxisWindow, identity, std::string("identity"))
    ->Args({1, 1})->Iterations(2)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_AxisWindow, truncated_svd, std::string("truncated_svd"))
    ->Args({1, 0})->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

// The window as the optimisers solve it, alone and repeated as often as the
// library decides: a steadier figure for the bound-free path than the
// interleaved runs above.
void BM_WindowFromFactor(benchmark::State& state, const std::string& basis_mode) {
  const AxisWindow axis(PlantFor(static_cast<int>(state.range(0))), basis_mode);
  for (auto _ : state) {
    double peak = 0.0;
    benchmark::DoNotOptimize(detail::SolveWindowQp(axis.forced_response, axis.basis, axis.factored, axis.residual,
                                                   axis.reference, &peak, false, -axis.bound, axis.bound));
  }
  state.counters["N"] = static_cast<double>(axis.horizon);
}
BENCHMARK_CAPTURE(BM_WindowFromFactor, identity, std::string("identity"))->Arg(0)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_WindowFromFactor, truncated_svd, std::string("truncated_svd"))
    ->Arg(0)->Unit(benchmark::kMicrosecond);

std::vector<detail::JointAxisRuntimeModel> SixModes() {
  std::vector<detail::JointAxisRuntimeModel> models;
  for (int j = 0; j < 6; ++j) {
    const double w = 2.0 * kPi * 5.0;
    detail::JointAxisRuntimeModel model;
    model.axis = j;
    model.numerator = {w * w};
    model.denominator = {1.0, 2.0 * 0.7 * w, w * w};
    models.push_back(model);
  }
  return models;
}

// Six joints moving back and forth, window after window of a stream, against
// the time each window plays.
void BM_SixAxisStreamWindow(benchmark::State& state) {
  constexpr double kDt = 0.004;
  const jt::JointTrackerOptimizerOptions options;
  detail::StreamingOptimizerState optimizer = detail::CreateStreamingOptimizerState(6, SixModes(), options, kDt);
  std::size_t length = static_cast<std::size_t>(optimizer.apply_samples);
  for (const auto& axis : optimizer.axes) length = std::max(length, static_cast<std::size_t>(axis.horizon_samples));
  const auto apply = static_cast<std::uint64_t>(optimizer.apply_samples);
  const std::vector<double> origins(6, 0.0);
  std::uint64_t first = 0;
  double compute_s = 0.0;
  for (auto _ : state) {
    std::vector<jt::JointSample> samples(length);
    for (std::size_t k = 0; k < length; ++k) {
      const double t = static_cast<double>(first + k) * kDt;
      samples[k].time_s = t;
      for (int j = 0; j < 6; ++j) samples[k].positions_rad.push_back(0.3 * (1 + j) * std::sin(2.0 * kPi * 0.4 * t));
    }
    const jt::JointTrajectory window(std::move(samples));
    const auto start = std::chrono::steady_clock::now();
    const auto result = detail::OptimizeStreamingWindow(window, origins, apply, &optimizer, options, kDt);
    compute_s += Seconds(std::chrono::steady_clock::now() - start);
    benchmark::DoNotOptimize(result);
    first += apply;
  }
  const double plays_s = static_cast<double>(apply) * kDt;
  const auto iterations = static_cast<double>(state.iterations());
  state.counters["N"] = static_cast<double>(optimizer.axes[0].horizon_samples);
  state.counters["plays_ms"] = 1e3 * plays_s;
  // Compute time over play time: a real-time stream needs it well below 1.
  state.counters["share_of_play_time"] = compute_s / iterations / plays_s;
}
BENCHMARK(BM_SixAxisStreamWindow)->Iterations(20)->Unit(benchmark::kMillisecond);

// The UR5 joints of examples/joint_controller_bundle_6axis at 500 Hz, and a
// quintic rest-to-rest move of 2.2 s between the main job's start and goal
// poses, at rest at both ends.
constexpr double kMoveDt = 0.002;
constexpr double kMoveS = 2.2;

jt::JointTracker ExampleTracker() {
  jt::JointTrackerConfig config;
  config.num_joints = 6;
  config.modeled_axis_indices = {0, 1, 2, 3, 4, 5};
  config.sample_time_s = kMoveDt;
  jt::JointTracker tracker(config);
  tracker.LoadModels(std::string(VANTREL_SOURCE_DIR) + "/examples/joint_controller_bundle_6axis");
  return tracker;
}

std::vector<jt::JointSample> QuinticMove() {
  const double start[6] = {-0.8, -1.9, 1.9, -1.6, -1.57, 0.0};
  const double goal[6] = {0.9, -1.1, 1.2, -1.8, -1.2, 0.8};
  const auto count = static_cast<std::size_t>(std::llround(kMoveS / kMoveDt)) + 1;
  std::vector<jt::JointSample> samples(count);
  for (std::size_t k = 0; k < count; ++k) {
    const double u = static_cast<double>(k) / static_cast<double>(count - 1);
    const double progress = u * u * u * (10.0 - 15.0 * u + 6.0 * u * u);
    samples[k].time_s = static_cast<double>(k) * kMoveDt;
    for (int j = 0; j < 6; ++j) samples[k].positions_rad.push_back(start[j] + progress * (goal[j] - start[j]));
  }
  return samples;
}

// A whole 6-joint move with default options against the time it plays.
void BM_OptimizeTrajectorySixJoints(benchmark::State& state) {
  const jt::JointTracker tracker = ExampleTracker();
  const jt::JointTrajectory reference(QuinticMove());
  double compute_s = 0.0;
  double cpu_s = 0.0;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    const std::clock_t cpu_start = std::clock();
    benchmark::DoNotOptimize(tracker.OptimizeTrajectory(reference));
    cpu_s += static_cast<double>(std::clock() - cpu_start) / CLOCKS_PER_SEC;
    compute_s += Seconds(std::chrono::steady_clock::now() - start);
  }
  const double plays_s = static_cast<double>(reference.sample_count() - 1) * kMoveDt;
  state.counters["plays_s"] = plays_s;
  // Play time over compute time: above 1 is faster than real time.
  state.counters["times_real_time"] = plays_s * static_cast<double>(state.iterations()) / compute_s;
  // The same by the CPU time the call used (it runs on one thread): what a
  // machine that is not shared gives.
  state.counters["times_real_time_by_cpu"] = plays_s * static_cast<double>(state.iterations()) / cpu_s;
}
BENCHMARK(BM_OptimizeTrajectorySixJoints)->Iterations(5)->Unit(benchmark::kMillisecond)->UseRealTime();

// The sample adapter over the same tracker, readiness 20: after the first
// command (which also builds the stream's optimiser state, not timed), each
// push returns the command of the sample 20 places earlier. Per push, beside
// the 2 ms a sample lasts.
void BM_SampleAdapterPerSample(benchmark::State& state) {
  const jt::JointTracker tracker = ExampleTracker();
  const std::vector<jt::JointSample> move = QuinticMove();
  const auto pushes = static_cast<std::size_t>(state.range(0));
  constexpr std::size_t kReadiness = 20;
  std::size_t commands = 0;
  double pushes_s = 0.0;
  for (auto _ : state) {
    jt::JointTrackerSampleAdapter adapter(tracker, kReadiness);
    for (std::size_t k = 0; k < kReadiness; ++k) {
      if (adapter.PushDesiredSample(move[k])) ++commands;
    }
    const auto start = std::chrono::steady_clock::now();
    for (std::size_t k = kReadiness; k < kReadiness + pushes; ++k) {
      if (adapter.PushDesiredSample(move[k % move.size()])) ++commands;
    }
    const double elapsed = Seconds(std::chrono::steady_clock::now() - start);
    pushes_s += elapsed;
    state.SetIterationTime(elapsed);
  }
  const double per_push_s = pushes_s / static_cast<double>(pushes * state.iterations());
  state.counters["per_sample_ms"] = 1e3 * per_push_s;
  state.counters["share_of_sample_period"] = per_push_s / kMoveDt;
  state.counters["commands"] = static_cast<double>(commands);
}
BENCHMARK(BM_SampleAdapterPerSample)->Arg(500)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

// A stream of 10⁶ samples fed in blocks, its windows popped as they come: the
// heap after the first tenth and at the end. The buffer holds only samples
// not yet handed out, so live bytes stay flat.
void StreamHeap(benchmark::State& state, jt::JointTrackerStream make(), std::size_t joints) {
  constexpr std::uint64_t kSamples = 1000000;
  std::int64_t after_tenth = 0;
  std::int64_t peak_after_tenth = 0;
  std::int64_t at_end = 0;
  std::uint64_t handed_out = 0;
  for (auto _ : state) {
    jt::JointTrackerStream stream = make();
    for (std::uint64_t k = 0; k < kSamples; ++k) {
      jt::JointSample sample;
      for (std::size_t j = 0; j < joints; ++j) sample.positions_rad.push_back(0.2 * std::sin(1e-3 * k + j));
      stream.AppendReferenceSample(std::move(sample));
      if (stream.pending_sample_count() >= 64) {
        while (auto window = stream.PopWindow(0)) {
          handed_out += window->trajectory.sample_count();
          if (stream.pending_sample_count() < 64) break;
        }
      }
      if (k == kSamples / 10) {
        after_tenth = HeapLiveBytes();
        ResetHeapPeak();
      }
    }
    peak_after_tenth = HeapPeakBytes();
    at_end = HeapLiveBytes();
    stream.Finish();
    while (auto window = stream.PopWindow(0)) handed_out += window->trajectory.sample_count();
  }
  if (HeapTrackingAvailable()) {
    state.counters["live_after_tenth_KiB"] = static_cast<double>(after_tenth) / 1024.0;
    // Live bytes must not grow with the samples; the peak above them is one
    // window's scratch.
    state.counters["live_growth_KiB"] = static_cast<double>(at_end - after_tenth) / 1024.0;
    state.counters["window_scratch_peak_KiB"] = static_cast<double>(peak_after_tenth - after_tenth) / 1024.0;
  }
  state.counters["samples_handed_out"] = static_cast<double>(handed_out);
}

jt::JointTrackerStream PassThroughStream() {
  jt::JointTrackerConfig config;
  config.num_joints = 6;
  config.sample_time_s = 0.004;
  return jt::JointTrackerStream(config, false, nullptr);
}

jt::JointTrackerStream ShortHorizonStream() {
  jt::JointTrackerConfig config;
  config.num_joints = 1;
  config.sample_time_s = 0.01;
  auto snapshot = std::make_shared<detail::JointTrackerModelSnapshot>();
  detail::JointAxisRuntimeModel lag;
  lag.numerator = {1.0};
  lag.denominator = {0.02, 1.0};
  snapshot->axis_models.push_back(lag);
  return jt::JointTrackerStream(config, true, snapshot);
}

void BM_StreamHeapPassThrough(benchmark::State& state) { StreamHeap(state, PassThroughStream, 6); }
void BM_StreamHeapOptimised(benchmark::State& state) { StreamHeap(state, ShortHorizonStream, 1); }
BENCHMARK(BM_StreamHeapPassThrough)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_StreamHeapOptimised)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace vantrel::bench

BENCHMARK_MAIN();
