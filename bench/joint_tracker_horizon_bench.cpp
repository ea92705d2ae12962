// What the most demanding controller models the joint tracker accepts cost
// a short call: two axes, 60 samples at 10 ms, default options, through the
// whole-trajectory optimiser that JointTracker::OptimizeTrajectory runs. The
// models are the slowest to settle that stay within
// kMaxImpulseHorizonSamples, found by bisection at set-up:
//
// - arg 0: a second-order mode at 2 Hz, its damping ratio as light as the
//   limit allows (ζ ≈ 0.1);
// - arg 1: an order-16 model (the most the loader takes), sixteen
//   first-order lags side by side, the slowest as slow as the limit allows;
// - arg 2: for contrast, the mode with ζ = 0.001, which took 54 s and 3.3 GB
//   before the limit: the time and heap of its refusal.
//
// Reported per call: wall time and the heap's high-water mark (counters
// "peak_heap_MB", "impulse_horizon", "window_samples", "refused"). The goal
// is no accepted model above 1 s or 100 MB.
//
//   build/bench/vantrel_joint_tracker_horizon_bench

#include <benchmark/benchmark.h>

#include <cmath>
#include <functional>
#include <stdexcept>
#include <vector>

#include "heap_tracker.h"
#include "vantrel/joint_tracker/detail/full_trajectory_optimizer.h"
#include "vantrel/joint_tracker/detail/joint_controller_bundle.h"
#include "vantrel/joint_tracker/detail/transfer_function.h"
#include "vantrel/joint_tracker/optimizer_options.h"

namespace vantrel::bench {
namespace {

namespace jt = joint_tracker;
namespace detail = joint_tracker::detail;

constexpr double kPi = 3.14159265358979323846;
constexpr double kSampleTimeS = 0.01;
constexpr int kSamples = 60;

struct TransferFunction {
  std::vector<double> numerator;
  std::vector<double> denominator;
};

int ImpulseHorizon(const TransferFunction& tf) {
  const jt::JointTrackerOptimizerOptions options;
  return detail::EstimateImpulseHorizon(detail::RealizeTransferFunction(tf.numerator, tf.denominator), kSampleTimeS,
                                        options.moving_avg_window_samples, options.zero_tol_ratio,
                                        options.settle_consecutive_samples, options.max_impulse_samples);
}

// The smallest parameter in [low, high] whose model stays within the limit,
// for models that settle sooner as the parameter grows.
TransferFunction SlowestAccepted(const std::function<TransferFunction(double)>& model, double low, double high) {
  for (int step = 0; step < 60; ++step) {
    const double middle = 0.5 * (low + high);
    (ImpulseHorizon(model(middle)) > jt::kMaxImpulseHorizonSamples ? low : high) = middle;
  }
  return model(high);
}

TransferFunction LightlyDampedMode(double damping_ratio) {
  const double w = 2.0 * kPi * 2.0;
  return {{w * w}, {1.0, 2.0 * damping_ratio * w, w * w}};
}

// Σ 1/(s + pᵢ) over sixteen poles pᵢ = a·(1 + i/4): order 16, with a
// response that starts at once rather than rising from a flat start (which
// the horizon estimate would take for settled).
TransferFunction SixteenLags(double slowest_rad_s) {
  constexpr int kOrder = static_cast<int>(detail::kMaxControllerModelOrder);
  const auto product = [&](int skipped) {
    std::vector<double> poly{1.0};
    for (int i = 0; i < kOrder; ++i) {
      if (i == skipped) continue;
      const double pole = slowest_rad_s * (1.0 + 0.25 * i);
      std::vector<double> next(poly.size() + 1, 0.0);
      for (std::size_t k = 0; k < poly.size(); ++k) {
        next[k] += poly[k];
        next[k + 1] += pole * poly[k];
      }
      poly = std::move(next);
    }
    return poly;
  };
  std::vector<double> numerator(kOrder, 0.0);
  for (int i = 0; i < kOrder; ++i) {
    const std::vector<double> term = product(i);
    for (std::size_t k = 0; k < term.size(); ++k) numerator[k] += term[k];
  }
  return {numerator, product(-1)};
}

TransferFunction ModelFor(int which) {
  if (which == 0) return SlowestAccepted(LightlyDampedMode, 1e-4, 1.0);
  if (which == 1) return SlowestAccepted(SixteenLags, 0.01, 100.0);
  return LightlyDampedMode(0.001);
}

jt::JointTrajectory Reference() {
  std::vector<std::vector<double>> rows;
  for (int k = 0; k < kSamples; ++k) {
    const double s = std::min(1.0, k / (0.6 * kSamples));
    const double shape = 0.5 - 0.5 * std::cos(kPi * s);
    rows.push_back({0.4 * shape, -0.3 * shape});
  }
  return jt::JointTrajectory::FromPositions(rows, kSampleTimeS);
}

std::vector<detail::JointAxisRuntimeModel> TwoAxes(const TransferFunction& tf) {
  std::vector<detail::JointAxisRuntimeModel> models(2);
  for (int j = 0; j < 2; ++j) {
    models[static_cast<std::size_t>(j)].axis = j;
    models[static_cast<std::size_t>(j)].numerator = tf.numerator;
    models[static_cast<std::size_t>(j)].denominator = tf.denominator;
  }
  return models;
}

void BM_SixtySampleCall(benchmark::State& state) {
  const int which = static_cast<int>(state.range(0));
  const TransferFunction tf = ModelFor(which);
  const std::vector<detail::JointAxisRuntimeModel> models = TwoAxes(tf);
  const jt::JointTrajectory reference = Reference();
  const jt::JointTrackerOptimizerOptions options;
  double peak_mb = 0.0;
  int window = 0;
  bool refused = false;
  for (auto _ : state) {
    ResetHeapPeak();
    const std::int64_t before = HeapLiveBytes();
    try {
      const auto result = detail::OptimizeFullTrajectory(reference, models, options, kSampleTimeS);
      window = result.axes[0].horizon_samples;
      benchmark::DoNotOptimize(result.trajectory.sample_count());
    } catch (const std::runtime_error&) {
      refused = true;
    }
    peak_mb = static_cast<double>(HeapPeakBytes() - before) / 1e6;
  }
  state.counters["refused"] = refused ? 1.0 : 0.0;
  state.counters["peak_heap_MB"] = peak_mb;
  state.counters["impulse_horizon"] = ImpulseHorizon(tf);
  state.counters["window_samples"] = window;
  state.counters["order"] = static_cast<double>(tf.denominator.size() - 1);
}

BENCHMARK(BM_SixtySampleCall)->Arg(0)->Arg(1)->Arg(2)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
}  // namespace vantrel::bench

BENCHMARK_MAIN();
