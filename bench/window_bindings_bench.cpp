// The native side of bench/compare_window_bindings.py: what the window and
// residual switch bindings of `_shaper_core` call, measured directly.
//
//  - Pop of a queued window of N rows × 6 joints (N = 100, 100 000): the
//    queue moves windows, so a pop costs the same at any size; each pass
//    starts from a cold cache. Beside it, one copy of such a window, what a
//    copying queue would pay.
//  - ResidualSwitchPlanner::Plan on a six-joint rest-to-rest move at 250 Hz
//    (a speed-up, cruise and slow-down; the shaped branch is the move
//    delayed by 25 samples), with command-space (0) and modal-aware (1)
//    candidates, on one and on four worker threads, one planner reused as
//    the binding's test reuses one.
//  - The copies a request takes of its two trajectories, derivatives
//    included, as the binding builds a request.
// The compare script builds the same move in Python, operation for
// operation, and checks that its plan equals the native one bit for bit (the
// start_index and positions_digest counters).

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "vantrel/control/shaper/residual_alignment_orchestrator.h"
#include "vantrel/control/shaper/residual_switch_planner.h"
#include "vantrel/control/window/async_window_buffer.h"

namespace vantrel::bench {
namespace {

using control::shaper::ResidualSwitchRequest;
using control::window::AsyncWindowBuffer;
using control::window::WindowPayload;
using native::RowMajorMatrixXd;
using util::timing::JointStateBox;
using util::timing::JointStateLimits;
using util::timing::JointTrajectory;
using Clock = std::chrono::steady_clock;

constexpr Eigen::Index kJoints = 6;
constexpr std::size_t kQueued = 16;

// Hands out windows made beforehand by moving them, so that production
// copies nothing and the queue holds the very windows made here.
class MovingProducer final : public control::window::WindowProducerSession {
 public:
  explicit MovingProducer(std::vector<WindowPayload> windows) : windows_(std::move(windows)) {}
  void PrepareSession() override {}
  std::optional<WindowPayload> ProduceNext() override { return std::move(windows_[next_++]); }
  bool IsExhausted() const override { return next_ >= windows_.size(); }
  std::optional<WindowPayload> Finalize() override { return std::nullopt; }

 private:
  std::vector<WindowPayload> windows_;
  std::size_t next_ = 0;
};

// Touched before every timed pass, so that both sizes start from the same
// cold cache, as in the compare script.
void EvictCaches() {
  static std::vector<double> scratch(16 * 1024 * 1024);
  for (double& value : scratch) value += 1.0;
  benchmark::ClobberMemory();
}

// kQueued popped from a prefilled queue, timed alone; reported per pop. The
// popped windows are freed after the clock stops.
void BM_PopQueuedWindow(benchmark::State& state) {
  const auto rows = static_cast<Eigen::Index>(state.range(0));
  for (auto _ : state) {
    std::vector<WindowPayload> windows(kQueued);
    for (std::size_t k = 0; k < kQueued; ++k) {
      windows[k].positions = RowMajorMatrixXd::Constant(rows, kJoints, static_cast<double>(k));
      windows[k].start_index = k * static_cast<std::size_t>(rows);
      windows[k].stop_index = windows[k].start_index + static_cast<std::size_t>(rows);
    }
    AsyncWindowBuffer buffer(std::make_unique<MovingProducer>(std::move(windows)), 0, std::nullopt);
    buffer.Prefill(kQueued);
    std::vector<std::optional<WindowPayload>> popped(kQueued);
    EvictCaches();
    const auto start = Clock::now();
    for (auto& window : popped) window = buffer.Pop(std::nullopt);
    const auto elapsed = std::chrono::duration<double>(Clock::now() - start).count();
    benchmark::DoNotOptimize(popped.data());
    state.SetIterationTime(elapsed / static_cast<double>(kQueued));
  }
}
// Each iteration builds and prefills its queue untimed, so the iteration
// count is fixed rather than grown until the (tiny) timed part adds up.
BENCHMARK(BM_PopQueuedWindow)->Arg(100)->Iterations(2000)->UseManualTime()->Unit(benchmark::kNanosecond);
BENCHMARK(BM_PopQueuedWindow)->Arg(100000)->Iterations(200)->UseManualTime()->Unit(benchmark::kNanosecond);

// The peer a copying queue would pay per window instead: one copy of it.
void BM_CopyWindow(benchmark::State& state) {
  WindowPayload window;
  window.positions = RowMajorMatrixXd::Constant(state.range(0), kJoints, 0.5);
  for (auto _ : state) {
    WindowPayload copy = window;
    benchmark::DoNotOptimize(copy.positions.data());
  }
}
BENCHMARK(BM_CopyWindow)->Arg(100)->Arg(100000)->Unit(benchmark::kNanosecond);

// --- The six-joint move --------------------------------------------------------------------------

constexpr double kDt = 0.004;
constexpr double kRestS = 0.1, kRampS = 0.16, kCruiseS = 0.3, kSettleS = 1.6;
constexpr Eigen::Index kDelay = 25;
constexpr double kTransitionMarginS = 0.3;
// The example bundle's first modes at one pose (rad/s), one damping ratio.
constexpr double kModesRadS[kJoints] = {17.9071, 21.677, 28.6515, 42.977, 53.7216, 64.4655};
constexpr double kDamping = 0.0418;
// Where each joint starts and how far it moves (rad).
constexpr double kStartRad[kJoints] = {-0.3, -0.16, -0.02, 0.12, 0.26, 0.4};
constexpr double kSpanRad[kJoints] = {0.8, 0.54, 0.28, 0.02, -0.24, -0.5};

// FNV-1a over the bytes of `values`, as a counter can carry it exactly; the
// compare script computes it over the plan it gets through the bindings.
double Digest(const RowMajorMatrixXd& values) {
  std::uint32_t hash = 2166136261u;
  const auto* bytes = reinterpret_cast<const unsigned char*>(values.data());
  for (std::size_t i = 0; i < static_cast<std::size_t>(values.size()) * sizeof(double); ++i) {
    hash = (hash ^ bytes[i]) * 16777619u;
  }
  return static_cast<double>(hash);
}

// Distance along the move (in units of the cruise speed), speed, acceleration.
// The compare script repeats every operation in this order, so that both
// sides plan bit-identical moves.
void Progress(double t, double& distance, double& speed, double& acceleration) {
  const auto ramp = [](double x, double& d, double& v, double& a) {
    d = kRampS * x * x * x * x * (2.5 + x * (-3.0 + x));
    v = x * x * x * (10.0 + x * (-15.0 + 6.0 * x));
    a = 30.0 * x * x * (1.0 - x) * (1.0 - x) / kRampS;
  };
  const double t1 = kRestS, t2 = t1 + kRampS, t3 = t2 + kCruiseS, t4 = t3 + kRampS;
  distance = speed = acceleration = 0.0;
  if (t <= t1) return;
  if (t < t2) return ramp((t - t1) / kRampS, distance, speed, acceleration);
  if (t < t3) {
    distance = 0.5 * kRampS + (t - t2);
    speed = 1.0;
    return;
  }
  if (t < t4) {
    double d = 0.0, v = 0.0, a = 0.0;
    ramp((t4 - t) / kRampS, d, v, a);
    distance = kRampS + kCruiseS - d;
    speed = v;
    acceleration = -a;
    return;
  }
  distance = kRampS + kCruiseS;
}

struct Move {
  JointTrajectory raw;
  JointTrajectory shaped;
  JointStateLimits limits;
};

Move SixJointMove() {
  const auto count = static_cast<Eigen::Index>(std::lround((2 * kRestS + 2 * kRampS + kCruiseS + kSettleS) / kDt));
  const Eigen::VectorXd start = Eigen::Map<const Eigen::VectorXd>(kStartRad, kJoints);
  const Eigen::VectorXd span = Eigen::Map<const Eigen::VectorXd>(kSpanRad, kJoints) / (kRampS + kCruiseS);
  RowMajorMatrixXd p(count, kJoints), v(count, kJoints), a(count, kJoints);
  for (Eigen::Index k = 0; k < count; ++k) {
    double d = 0.0, s = 0.0, c = 0.0;
    Progress(static_cast<double>(k) * kDt, d, s, c);
    p.row(k) = (start + d * span).transpose();
    v.row(k) = (s * span).transpose();
    a.row(k) = (c * span).transpose();
  }
  // The branch shaped by a pure delay: the first sample held at rest.
  RowMajorMatrixXd ps(count + kDelay, kJoints), vs = RowMajorMatrixXd::Zero(count + kDelay, kJoints),
      as = RowMajorMatrixXd::Zero(count + kDelay, kJoints);
  ps.topRows(kDelay) = p.row(0).replicate(kDelay, 1);
  ps.bottomRows(count) = p;
  vs.bottomRows(count) = v;
  as.bottomRows(count) = a;
  // Boxes 10 % above the raw command's own peaks; jerks by differences.
  const RowMajorMatrixXd jerk = (a.bottomRows(count - 1) - a.topRows(count - 1)) / kDt;
  const auto box = [](const RowMajorMatrixXd& values) {
    const Eigen::VectorXd peak = 1.1 * values.cwiseAbs().colwise().maxCoeff().transpose();
    return JointStateBox(-peak, peak);
  };
  JointStateLimits limits(std::nullopt, box(v), box(a), box(jerk));
  const auto times = [](Eigen::Index n) {
    return Eigen::VectorXd(Eigen::VectorXd::NullaryExpr(n, [](Eigen::Index k) { return static_cast<double>(k) * kDt; }));
  };
  JointTrajectory raw(std::move(p), std::move(v), std::move(a), times(count));
  JointTrajectory shaped(std::move(ps), std::move(vs), std::move(as), times(count + kDelay));
  return {std::move(raw), std::move(shaped), std::move(limits)};
}

ResidualSwitchRequest SixJointRequest(const Move& move, bool modal_aware) {
  using namespace control::shaper;
  const ResidualAlignmentOrchestrator orchestrator(kDt, kJoints, kJoints, ResidualPathScope::ALL_JOINTS, false);
  const ResidualAlignmentTarget target =
      *orchestrator.DetectTarget(orchestrator.PathValues(move.raw.velocities()),
                                 orchestrator.PathValues(move.raw.accelerations()), kTransitionMarginS, std::nullopt,
                                 false);
  ResidualSwitchRequest request{move.raw.Copy(), move.shaped.Copy()};
  request.attach_index = target.target_index;
  request.latest_start_index = std::min(target.transition_start_index, target.target_index - 1);
  request.earliest_start_index = 0;
  request.advance_s = static_cast<double>(kDelay) * kDt;
  request.shaping_weight = 1.0;
  request.state_limits = move.limits;
  request.search_resolution_samples = 5;
  request.max_qp_attempts = 10;
  request.raw_command_duration_s = static_cast<double>(move.raw.sample_count() - 1) * kDt;
  request.output_stop_index = static_cast<std::size_t>(move.raw.sample_count());
  for (const double mode : kModesRadS) {
    RowMajorMatrixXd row(1, 2);
    row << mode, kDamping;
    request.modal_params_by_axis.push_back(row);
  }
  if (modal_aware) request.modal_config = ResidualSwitchModalConfig(1e5, 0.5, 1.0 / kDt);
  return request;
}

// Arguments: candidates (0 command-space, 1 modal-aware), worker threads.
// Seven repetitions: the compare script takes the best of them, as it takes
// the best of its own repeats, so that a busy machine weighs on neither side.
void BM_PlanSixAxisMove(benchmark::State& state) {
  const Move move = SixJointMove();
  const ResidualSwitchRequest request = SixJointRequest(move, state.range(0) == 1);
  control::shaper::ResidualSwitchPlanner planner(kDt, static_cast<std::size_t>(state.range(1)));
  planner.Plan(request);  // as the compare script, plan once before timing
  std::size_t start_index = 0;
  double digest = 0.0;
  for (auto _ : state) {
    const auto result = planner.Plan(request);
    start_index = result.solution.start_index;
    digest = Digest(result.solution.trajectory.positions);
  }
  state.counters["start_index"] = static_cast<double>(start_index);
  state.counters["positions_digest"] = digest;
}
BENCHMARK(BM_PlanSixAxisMove)
    ->ArgsProduct({{0, 1}, {1, 4}})
    ->Repetitions(7)
    ->MinTime(0.2)
    ->Unit(benchmark::kMillisecond);

// What building a request copies: both trajectories with their derivatives.
void BM_ResidualRequestCopies(benchmark::State& state) {
  const Move move = SixJointMove();
  for (auto _ : state) {
    JointTrajectory raw = move.raw.Copy();
    JointTrajectory shaped = move.shaped.Copy();
    benchmark::DoNotOptimize(raw.jerks().data());
    benchmark::DoNotOptimize(shaped.jerks().data());
  }
}
BENCHMARK(BM_ResidualRequestCopies)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace vantrel::bench

BENCHMARK_MAIN();
