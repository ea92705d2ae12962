// The joint tracker's window QP and streams:
//
// - one axis's window solve at N ≈ 245 (ω = 2π·5 rad/s, ζ = 0.7, dt 4 ms) and
//   N ≈ 2016 (1/(s + 1), dt 10 ms), identity and truncated-SVD bases: the
//   window with its cost matrix factored once per axis (as the optimisers do)
//   against factoring it per window, and against the bare conic solve of the
//   same QP (a direct Clarabel call through the bridge), all in one run; the
//   commands of the two window variants are compared for identity; G and H
//   bytes per axis; and the window's work outside the conic solve, timed on
//   its own;
// - a six-axis stream window at N ≈ 245 against the 0.42 s it plays;
// - the heap over a stream of 10⁶ samples (pass-through, and optimised with a
//   short-horizon model).
//
//   build/bench/vantrel_joint_tracker_bench [--benchmark_filter=...]

#include <benchmark/benchmark.h>

#include <chrono>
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
#include "vantrel/joint_tracker/joint_tracker_stream.h"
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

// One axis's window QP as the optimisers build it, and a window residual: a
// smooth move that the command bound of twice its deviation leaves mostly free.
struct AxisWindow {
  detail::Matrix forced_response;
  detail::ReducedInputBasis basis;
  detail::FactoredHessian factored;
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
    residual.resize(static_cast<std::size_t>(horizon));
    for (int i = 0; i < horizon; ++i) {
      const double s = std::min(1.0, static_cast<double>(i) / (0.5 * horizon));
      residual[static_cast<std::size_t>(i)] = -0.5 * (1.0 - std::cos(kPi * s));
    }
    bound = 2.0;
  }
};

// The bare conic solve of the same QP, assembled here from its definition:
// minimise ½zᵀHz + qᵀz subject to −b ≤ T·z ≤ b, T the identity or the basis.
native::solver::Result BareConicSolve(const AxisWindow& axis) {
  const bool reduced = axis.basis.reduced;
  const detail::Matrix& lifted = reduced ? axis.basis.lifted_basis : axis.forced_response;
  const auto m = static_cast<Eigen::Index>(axis.residual.size());
  const auto n = static_cast<Eigen::Index>(lifted.cols);
  const Eigen::MatrixXd gradient_map = detail::ToColumnMajorMatrix(lifted);
  Eigen::VectorXd q = gradient_map.transpose() * Eigen::Map<const Eigen::VectorXd>(axis.residual.data(), m);
  std::vector<Eigen::Triplet<double, int>> entries;
  for (Eigen::Index i = 0; i < m; ++i) {
    for (Eigen::Index j = 0; j < n; ++j) {
      const double t = reduced ? axis.basis.basis.data[static_cast<std::size_t>(i * n + j)] : (i == j ? 1.0 : 0.0);
      if (t != 0.0) {
        entries.emplace_back(static_cast<int>(i), static_cast<int>(j), t);
        entries.emplace_back(static_cast<int>(m + i), static_cast<int>(j), -t);
      }
    }
  }
  native::solver::SparseMatrix a(2 * m, n);
  a.setFromTriplets(entries.begin(), entries.end());
  native::solver::Settings settings;
  settings.max_iter = 2000;
  settings.tol_gap_abs = settings.tol_gap_rel = settings.tol_feas = 1e-12;
  settings.reduced_tol_gap_abs = settings.reduced_tol_gap_rel = settings.reduced_tol_feas = 1e-10;
  settings.iterative_refinement_max_iter = 50;
  return native::solver::Solve(axis.factored.upper_triangle, std::move(q), std::move(a),
                               Eigen::VectorXd::Constant(2 * m, axis.bound),
                               {{native::solver::Cone::kNonnegative, static_cast<std::uint64_t>(2 * m)}}, settings);
}

void BM_AxisWindow(benchmark::State& state, const std::string& basis_mode) {
  const AxisWindow axis(PlantFor(static_cast<int>(state.range(0))), basis_mode);
  double window_s = 0.0;
  double per_window_factor_s = 0.0;
  double bare_solve_s = 0.0;
  bool identical = true;
  std::uint32_t iterations = 0;
  for (auto _ : state) {
    double peak = 0.0;
    const auto t0 = std::chrono::steady_clock::now();
    const std::vector<double> once =
        detail::SolveWindowQp(axis.forced_response, axis.basis, axis.factored, axis.residual, &peak, false,
                              -axis.bound, axis.bound);
    const auto t1 = std::chrono::steady_clock::now();
    const std::vector<double> per_window = detail::SolveWindowQp(axis.forced_response, axis.basis, axis.residual,
                                                                 &peak, false, -axis.bound, axis.bound);
    const auto t2 = std::chrono::steady_clock::now();
    const native::solver::Result bare = BareConicSolve(axis);
    const auto t3 = std::chrono::steady_clock::now();
    state.SetIterationTime(Seconds(t1 - t0));
    window_s += Seconds(t1 - t0);
    per_window_factor_s += Seconds(t2 - t1);
    bare_solve_s += Seconds(t3 - t2);
    iterations = bare.iterations;
    identical = identical && once == per_window;
    benchmark::DoNotOptimize(once.data());
  }
  if (!identical) state.SkipWithError("factoring once changed the commands");
  const double n = static_cast<double>(axis.horizon);
  const double r = static_cast<double>(axis.basis.hessian.rows);
  const auto average = [](double seconds) { return benchmark::Counter(1e3 * seconds, benchmark::Counter::kAvgIterations); };
  state.counters["N"] = n;
  state.counters["decision_vars"] = r;
  state.counters["per_window_factor_ms"] = average(per_window_factor_s);
  state.counters["bare_conic_solve_ms"] = average(bare_solve_s);
  state.counters["clarabel_iterations"] = iterations;
  // The window's own work beyond the conic solve, as a share of the window.
  state.counters["outside_solve_share"] = (window_s - bare_solve_s) / window_s;
  state.counters["factor_once_speedup"] = per_window_factor_s / window_s;
  state.counters["G_MiB"] = 8.0 * n * n / (1024.0 * 1024.0);
  state.counters["H_MiB"] = 8.0 * r * r / (1024.0 * 1024.0);
  state.counters["factor_MiB"] = 8.0 * r * r / (1024.0 * 1024.0);
}

// N ≈ 2016 takes about ten seconds a window (identity) and some fourteen
// minutes with the dense constraint rows of a truncated basis (three solves:
// about 45 minutes; leave it out with
// --benchmark_filter=-BM_AxisWindow/truncated_svd/1).
BENCHMARK_CAPTURE(BM_AxisWindow, identity, std::string("identity"))
    ->Arg(0)->Iterations(30)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_AxisWindow, truncated_svd, std::string("truncated_svd"))
    ->Arg(0)->Iterations(10)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_AxisWindow, identity, std::string("identity"))
    ->Arg(1)->Iterations(2)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_AxisWindow, truncated_svd, std::string("truncated_svd"))
    ->Arg(1)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

// The window's own work besides the conic solve, step for step as
// SolveWindowQp does it: the gradient, the unconstrained optimum and its peak,
// the copy of P the solve consumes, the constraint rows, and the commands
// from the basis coefficients. Timed alone, it gives the share of a window
// spent outside the solve without the solve's run-to-run noise.
void BM_WindowOutsideSteps(benchmark::State& state, const std::string& basis_mode) {
  const AxisWindow axis(PlantFor(static_cast<int>(state.range(0))), basis_mode);
  const bool reduced = axis.basis.reduced;
  const detail::Matrix& lifted = reduced ? axis.basis.lifted_basis : axis.forced_response;
  const auto m = static_cast<Eigen::Index>(lifted.rows);
  const auto n = static_cast<Eigen::Index>(lifted.cols);
  for (auto _ : state) {
    std::vector<double> gradient(static_cast<std::size_t>(n), 0.0);
    for (Eigen::Index i = 0; i < m; ++i) {
      const double* row = lifted.data.data() + i * n;
      for (Eigen::Index j = 0; j < n; ++j) gradient[static_cast<std::size_t>(j)] += row[j] * axis.residual[i];
    }
    const Eigen::Map<const Eigen::VectorXd> q(gradient.data(), n);
    const Eigen::VectorXd unconstrained = -axis.factored.cholesky.solve(q);
    std::vector<double> z(unconstrained.data(), unconstrained.data() + n);
    double peak = 0.0;
    for (double u : reduced ? detail::MultiplyMatrixVector(axis.basis.basis, z) : z) peak = std::max(peak, std::abs(u));
    native::solver::SparseMatrix p = axis.factored.upper_triangle;
    native::solver::SparseMatrix a(2 * m, n);
    Eigen::VectorXi per_column = Eigen::VectorXi::Constant(n, reduced ? static_cast<int>(2 * m) : 2);
    a.reserve(per_column);
    for (Eigen::Index j = 0; j < n; ++j) {
      for (Eigen::Index i = reduced ? 0 : j; i < (reduced ? m : j + 1); ++i) {
        a.insert(i, j) = reduced ? axis.basis.basis.data[static_cast<std::size_t>(i * n + j)] : 1.0;
      }
      for (Eigen::Index i = reduced ? 0 : j; i < (reduced ? m : j + 1); ++i) {
        a.insert(m + i, j) = reduced ? -axis.basis.basis.data[static_cast<std::size_t>(i * n + j)] : -1.0;
      }
    }
    a.makeCompressed();
    if (reduced) benchmark::DoNotOptimize(detail::MultiplyMatrixVector(axis.basis.basis, z));
    benchmark::DoNotOptimize(p.nonZeros() + a.nonZeros() + peak);
  }
  state.counters["N"] = static_cast<double>(axis.horizon);
}

BENCHMARK_CAPTURE(BM_WindowOutsideSteps, identity, std::string("identity"))
    ->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_WindowOutsideSteps, truncated_svd, std::string("truncated_svd"))
    ->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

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

// Six joints moving back and forth, window after window of a stream.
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
    const auto start = std::chrono::steady_clock::now();
    std::vector<jt::JointSample> samples(length);
    for (std::size_t k = 0; k < length; ++k) {
      const double t = static_cast<double>(first + k) * kDt;
      samples[k].time_s = t;
      for (int j = 0; j < 6; ++j) samples[k].positions_rad.push_back(0.3 * (1 + j) * std::sin(2.0 * kPi * 0.4 * t));
    }
    const jt::JointTrajectory window(std::move(samples));
    benchmark::DoNotOptimize(detail::OptimizeStreamingWindow(window, origins, apply, &optimizer, options, kDt));
    compute_s += Seconds(std::chrono::steady_clock::now() - start);
    first += apply;
  }
  const double plays_s = static_cast<double>(apply) * kDt;
  state.counters["N"] = static_cast<double>(optimizer.axes[0].horizon_samples);
  state.counters["plays_ms"] = 1e3 * plays_s;
  // Compute time over play time: a real-time stream needs it well below 1.
  state.counters["share_of_play_time"] = compute_s / static_cast<double>(state.iterations()) / plays_s;
}
BENCHMARK(BM_SixAxisStreamWindow)->Iterations(20)->Unit(benchmark::kMillisecond);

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
