// Commands from the arm's model on the UR5 (six joints, 1 kHz, a 3 s move
// with 0.5 s of rest on each side): the inverse alone (inverse dynamics, the
// damper's filter, the hold's correction), the whole call with its check
// against raw (two simulations of the model's arm), and the peer, a loop of
// pinocchio's own RNEA over the same samples with the same finite
// differences. The real-time factor (played time over compute time) is a
// counter; the inverse's time over the peer's is the ratio to read. The
// reference's shaping (none, the goal's lowest mode, the modes along the
// move) is timed unchecked, with the delay it adds as a counter.
// BM_ModelFeedforwardCheckCost times the call unchecked and checked
// alternately in the same run and prints checked over unchecked: what the
// check costs, with the reference's ends smoothed (the default) and not.
//
// At the options' bounds: the costliest call the options allow, the check
// holding each command its longest (60 s) and the reference shaped by a
// dense cover along the move, with its time and its peak heap as counters
// (what "every option bounded" promises: seconds and far below 1 GiB).
//
// Streams: one window per iteration (10 and 100 rows, 10 ms and 100 ms at
// 1 kHz) pushed into a stream that runs on through a long back-and-forth
// reference, beside the peer over windows of the same samples;
// `compute_per_played_s` is a window's compute time over its playback time.
//
//   build/bench/vantrel_model_feedforward_bench

#include <benchmark/benchmark.h>

#include <Eigen/Core>
#include <algorithm>
#include <chrono>
#include <memory>
#include <pinocchio/algorithm/rnea.hpp>
#include <pinocchio/multibody/data.hpp>
#include <pinocchio/multibody/model.hpp>
#include <pinocchio/parsers/urdf.hpp>
#include <string>

#include "vantrel/control/runtime/model_feedforward.h"
#include "vantrel/control/runtime/model_feedforward_stream.h"
#include "heap_tracker.h"
#include "vantrel/util/elastic_arm_inverse.h"

namespace vantrel::bench {
namespace {

using Clock = std::chrono::steady_clock;

double SecondsSince(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

const std::string kUr5Urdf = std::string(VANTREL_EXAMPLE_ROBOTS_DIR) + "/ur_description/urdf/ur5_robot.urdf";
constexpr double kSampleTimeS = 0.001;
constexpr int kSamples = 4001;

util::ArmModel Model() {
  util::ArmModel model;
  model.urdf_path = kUr5Urdf;
  model.joints.stiffness_nm_rad = (Eigen::VectorXd(6) << 700, 1400, 800, 600, 1000, 100).finished();
  model.joints.damping_nms_rad = (Eigen::VectorXd(6) << 1.9, 4.4, 2.1, 1.0, 1.3, 0.1).finished();
  model.joints.hardening_rad2 = Eigen::VectorXd::Constant(6, 100.0);
  model.mass_scale = Eigen::VectorXd::Constant(6, 1.05);
  model.added_mass_kg = 0.05;
  return model;
}

util::RowMajorMatrixXd Reference() {
  Eigen::VectorXd start(6), goal(6);
  start << -0.8, -1.9, 1.9, -1.6, -1.57, 0.0;
  goal << 0.9, -1.1, 1.2, -1.8, -1.2, 0.8;
  util::RowMajorMatrixXd reference(kSamples, 6);
  for (int i = 0; i < kSamples; ++i) {
    const double u = std::clamp((i - 500) / 3000.0, 0.0, 1.0);
    reference.row(i) = (start + u * u * u * (10 - 15 * u + 6 * u * u) * (goal - start)).transpose();
  }
  return reference;
}

void Report(benchmark::State& state) {
  state.counters["real_time_factor"] =
      benchmark::Counter(kSamples * kSampleTimeS * static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}

void BM_ModelInverse(benchmark::State& state) {
  const control::runtime::ModelFeedforward feedforward(Model(), 1.5);
  util::ElasticArmInverseWorkspace workspace(feedforward.arm());
  const util::RowMajorMatrixXd reference = Reference();
  for (auto _ : state) {
    util::ElasticArmInverse inverse = util::InvertElasticArm(feedforward.arm(), reference, kSampleTimeS, {}, workspace);
    benchmark::DoNotOptimize(inverse.command_rad.data());
  }
  Report(state);
}
BENCHMARK(BM_ModelInverse)->Unit(benchmark::kMillisecond);

// The call as a user makes it (check 1, smoothing 1: the defaults), its
// check off, its smoothing of the reference's ends off: the smoothing's
// cost is the ratio of smoothing 1 to 0, the check's of check 1 to 0.
void BM_ModelFeedforwardChecked(benchmark::State& state) {
  const control::runtime::ModelFeedforward feedforward(Model(), 1.5);
  const util::RowMajorMatrixXd reference = Reference();
  control::runtime::ModelFeedforwardOptions options;
  options.check_against_raw = state.range(0) != 0;
  options.reference_smoothing =
      state.range(1) != 0 ? control::runtime::ReferenceSmoothing::ENDS : control::runtime::ReferenceSmoothing::NONE;
  for (auto _ : state) {
    auto result = feedforward.ProcessTrajectory(reference, kSampleTimeS, options);
    benchmark::DoNotOptimize(result.command_rad.data());
  }
  Report(state);
}
BENCHMARK(BM_ModelFeedforwardChecked)
    ->ArgsProduct({{0, 1}, {0, 1}})
    ->ArgNames({"check", "smoothing"})
    ->Unit(benchmark::kMillisecond);

// The check's cost as a ratio in one run: the same call unchecked and
// checked, alternately, each timed on its own (smoothing 0 and 1 as above).
// Counters: the mean milliseconds of each and checked over unchecked.
void BM_ModelFeedforwardCheckCost(benchmark::State& state) {
  const control::runtime::ModelFeedforward feedforward(Model(), 1.5);
  const util::RowMajorMatrixXd reference = Reference();
  control::runtime::ModelFeedforwardOptions unchecked;
  unchecked.check_against_raw = false;
  unchecked.reference_smoothing =
      state.range(0) != 0 ? control::runtime::ReferenceSmoothing::ENDS : control::runtime::ReferenceSmoothing::NONE;
  control::runtime::ModelFeedforwardOptions checked = unchecked;
  checked.check_against_raw = true;
  double unchecked_s = 0.0;
  double checked_s = 0.0;
  for (auto _ : state) {
    Clock::time_point start = Clock::now();
    benchmark::DoNotOptimize(feedforward.ProcessTrajectory(reference, kSampleTimeS, unchecked).command_rad.data());
    unchecked_s += SecondsSince(start);
    start = Clock::now();
    benchmark::DoNotOptimize(feedforward.ProcessTrajectory(reference, kSampleTimeS, checked).command_rad.data());
    checked_s += SecondsSince(start);
  }
  const auto iterations = static_cast<double>(state.iterations());
  state.counters["unchecked_ms"] = 1e3 * unchecked_s / iterations;
  state.counters["checked_ms"] = 1e3 * checked_s / iterations;
  state.counters["checked_over_unchecked"] = checked_s / unchecked_s;
}
BENCHMARK(BM_ModelFeedforwardCheckCost)->DenseRange(0, 1)->ArgName("smoothing")->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// What shaping the reference before it is inverted costs, unchecked: 0 none,
// 1 the lowest mode at the goal (one equilibrium and one eigenproblem), 2
// the modes along the move (both at 9 poses, then the longer reference its
// ZVDs make is inverted).
void BM_ModelFeedforwardShapedReference(benchmark::State& state) {
  using control::runtime::ReferenceShaping;
  const control::runtime::ModelFeedforward feedforward(Model(), 1.5);
  const util::RowMajorMatrixXd reference = Reference();
  control::runtime::ModelFeedforwardOptions options;
  options.check_against_raw = false;
  constexpr ReferenceShaping kShapings[] = {ReferenceShaping::NONE, ReferenceShaping::LOWEST_MODE_AT_GOAL,
                                            ReferenceShaping::MODES_ALONG_MOVE};
  options.reference_shaping = kShapings[state.range(0)];
  double delay_s = 0.0;
  for (auto _ : state) {
    auto result = feedforward.ProcessTrajectory(reference, kSampleTimeS, options);
    benchmark::DoNotOptimize(result.command_rad.data());
    delay_s = result.diagnostics.shaping_delay_s;
  }
  Report(state);
  state.counters["shaping_delay_s"] = delay_s;
}
BENCHMARK(BM_ModelFeedforwardShapedReference)->DenseRange(0, 2)->ArgName("shaping")->Unit(benchmark::kMillisecond);

// The options at their bounds: 0 the longest hold the check plays (60 s),
// 1 the same with the reference shaped by ZVDs 5 % apart over bands widened
// 20 % (a cover of tens of ZVDs), 2 the settling wait and the stretch at
// their most, under limits that the command cannot hold unslowed.
void BM_ModelFeedforwardAtItsBounds(benchmark::State& state) {
  const control::runtime::ModelFeedforward feedforward(Model(), 1.5);
  const util::RowMajorMatrixXd reference = Reference();
  control::runtime::ModelFeedforwardOptions options;
  options.check_hold_s = 60.0;
  if (state.range(0) == 1) {
    options.reference_shaping = control::runtime::ReferenceShaping::MODES_ALONG_MOVE;
    options.along_move.band_step = 1.05;
    options.along_move.band_margin = 1.2;
  }
  if (state.range(0) == 2) {
    options.inverse.max_settle_s = control::runtime::kMaxSettleS;
    options.max_time_stretch = control::runtime::kMaxTimeStretch;
    control::shaper::ResidualSwitchLimits limits;
    limits.max_velocity_rad_s = Eigen::VectorXd::Constant(6, 0.05);
    options.limits = limits;
    options.limit_policy = control::runtime::LimitPolicy::STRETCH_TIMING;
  }
  ResetHeapPeak();
  const std::int64_t before = HeapLiveBytes();
  for (auto _ : state) {
    auto result = feedforward.ProcessTrajectory(reference, kSampleTimeS, options);
    benchmark::DoNotOptimize(result.command_rad.data());
  }
  state.counters["peak_heap_mib"] = static_cast<double>(HeapPeakBytes() - before) / (1024.0 * 1024.0);
}
BENCHMARK(BM_ModelFeedforwardAtItsBounds)->DenseRange(0, 2)->ArgName("bound")->Unit(benchmark::kMillisecond)
    ->Iterations(1);

// The peer: pinocchio's RNEA on every sample of the same reference (the UR5
// has no continuous joint, so its joint vector is its configuration), with
// the same fourth-order differences for the rates.
void BM_PinocchioRneaLoop(benchmark::State& state) {
  pinocchio::Model model;
  pinocchio::urdf::buildModel(kUr5Urdf, model);
  pinocchio::Data data(model);
  const util::RowMajorMatrixXd reference = Reference();
  const double t = kSampleTimeS;
  Eigen::VectorXd v(6), a(6);
  Eigen::MatrixXd torque(kSamples, 6);
  auto at = [&](int k) { return reference.row(std::clamp(k, 0, kSamples - 1)); };
  for (auto _ : state) {
    for (int k = 0; k < kSamples; ++k) {
      v = ((8.0 * (at(k + 1) - at(k - 1)) - (at(k + 2) - at(k - 2))) / (12.0 * t)).transpose();
      a = ((16.0 * ((at(k + 1) - at(k)) - (at(k) - at(k - 1))) - ((at(k + 2) - at(k)) - (at(k) - at(k - 2)))) /
           (12.0 * t * t))
              .transpose();
      torque.row(k) = pinocchio::rnea(model, data, at(k).transpose(), v, a).transpose();
    }
    benchmark::DoNotOptimize(torque.data());
  }
  Report(state);
}
BENCHMARK(BM_PinocchioRneaLoop)->Unit(benchmark::kMillisecond);

// The main move there and back, ten times: 80 s of reference, more than any
// run of the window benchmarks takes in windows.
const util::RowMajorMatrixXd& LongReference() {
  static const util::RowMajorMatrixXd reference = [] {
    const util::RowMajorMatrixXd there = Reference();
    const util::RowMajorMatrixXd back = there.colwise().reverse();
    util::RowMajorMatrixXd long_reference(20 * kSamples, 6);
    for (int i = 0; i < 20; ++i) long_reference.middleRows(i * kSamples, kSamples) = i % 2 ? back : there;
    return long_reference;
  }();
  return reference;
}

void ReportWindows(benchmark::State& state) {
  const double played_s = static_cast<double>(state.range(0)) * kSampleTimeS * static_cast<double>(state.iterations());
  state.counters["compute_per_played_s"] =
      benchmark::Counter(played_s, benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

void BM_ModelFeedforwardStreamWindow(benchmark::State& state) {
  const control::runtime::ModelFeedforward feedforward(Model(), 1.5);
  control::runtime::ModelFeedforwardOptions options;
  options.check_against_raw = false;  // a real-time stream's choice
  const util::RowMajorMatrixXd& reference = LongReference();
  const Eigen::Index window = state.range(0);
  auto stream = std::make_unique<control::runtime::ModelFeedforwardStream>(feedforward, kSampleTimeS, options);
  Eigen::Index at = 0;
  // The window's copy out of the long reference and a new stream every 80 s
  // of it are timed too: a caller pays both.
  for (auto _ : state) {
    util::RowMajorMatrixXd command = stream->Push(reference.middleRows(at, window));
    benchmark::DoNotOptimize(command.data());
    at += window;
    if (at + window > reference.rows()) {
      at = 0;
      stream = std::make_unique<control::runtime::ModelFeedforwardStream>(feedforward, kSampleTimeS, options);
    }
  }
  ReportWindows(state);
}
BENCHMARK(BM_ModelFeedforwardStreamWindow)->Arg(10)->Arg(100)->ArgName("window_rows")->Unit(benchmark::kMicrosecond);

// The peer over windows of the same samples: pinocchio's RNEA with the same
// differences, the window's rows and the two on each side its stencil reads.
void BM_PinocchioRneaWindow(benchmark::State& state) {
  pinocchio::Model model;
  pinocchio::urdf::buildModel(kUr5Urdf, model);
  pinocchio::Data data(model);
  const util::RowMajorMatrixXd& reference = LongReference();
  const auto rows = static_cast<int>(reference.rows());
  const auto window = static_cast<int>(state.range(0));
  const double t = kSampleTimeS;
  Eigen::VectorXd v(6), a(6);
  Eigen::MatrixXd torque(window, 6);
  auto at = [&](int k) { return reference.row(std::clamp(k, 0, rows - 1)); };
  int start = 0;
  for (auto _ : state) {
    for (int i = 0; i < window; ++i) {
      const int k = start + i;
      v = ((8.0 * (at(k + 1) - at(k - 1)) - (at(k + 2) - at(k - 2))) / (12.0 * t)).transpose();
      a = ((16.0 * ((at(k + 1) - at(k)) - (at(k) - at(k - 1))) - ((at(k + 2) - at(k)) - (at(k) - at(k - 2)))) /
           (12.0 * t * t))
              .transpose();
      torque.row(i) = pinocchio::rnea(model, data, at(k).transpose(), v, a).transpose();
    }
    benchmark::DoNotOptimize(torque.data());
    start = start + 2 * window > rows ? 0 : start + window;
  }
  ReportWindows(state);
}
BENCHMARK(BM_PinocchioRneaWindow)->Arg(10)->Arg(100)->ArgName("window_rows")->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace vantrel::bench
BENCHMARK_MAIN();
