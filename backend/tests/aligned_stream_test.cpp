// A window stream against the whole-trajectory road of the same UR5
// session, at 1 kHz with the six-axis example bundle. Both roads derive the
// velocities and accelerations a caller leaves out by the same rule, shape,
// lengthen over the tail, advance, blend and splice the same way, and ask
// the planner for the same switch, so they agree row for row, whether or not
// the caller gives the derivatives.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "backend_test_support.h"
#include "vantrel/control/shaper/backend/backend_input_checks.h"
#include "vantrel/control/shaper/backend/shaper_core.h"
#include "vantrel/testing/window_streams.h"
#include "vantrel/util/timing/joint_trajectory.h"

namespace vantrel::control::shaper::backend {
namespace {

using native::RowMajorMatrixXd;
using testing::Vec;
using window::ShapedTrajectoryWindow;

constexpr double kDt = 0.001;
constexpr double kTransitionMarginS = 0.2;

// A quintic move of 1.012 s after three seconds at rest. The rest puts the
// switch start three seconds into the stream: a stream's switch must be
// planned before its first sample is due, and this leaves the planner,
// which infers the modes along both branches and solves several modal-aware
// candidates, that long even under ThreadSanitizer on a loaded machine.
RowMajorMatrixXd Ur5Move() {
  const Eigen::VectorXd from = fixtures::Ur5Home();
  return fixtures::QuinticMove(from, from + Vec({1.35, 0.75, -0.9, 1.05, 1.2, 1.5}), 1.012, kDt, 3.0);
}

// The UR5 URDF's joint velocity limits, and acceleration and jerk boxes the
// move itself stays within; modal-aware candidates (the default).
ResidualSwitchLimits Ur5Limits() {
  ResidualSwitchLimits limits;
  limits.max_velocity_rad_s = Vec({3.15, 3.15, 3.15, 3.2, 3.2, 3.2});
  limits.max_acceleration_rad_s2 = Eigen::VectorXd::Constant(6, 20.0);
  limits.max_jerk_rad_s3 = Eigen::VectorXd::Constant(6, 400.0);
  return limits;
}

struct Derivatives {
  RowMajorMatrixXd velocities;
  RowMajorMatrixXd accelerations;
};

// What the whole-trajectory road derives when a request has no derivatives.
Derivatives CentredDifferences(const RowMajorMatrixXd& command) {
  RowMajorMatrixXd velocities = SampleGradient(command, kDt);
  RowMajorMatrixXd accelerations = SampleGradient(velocities, kDt);
  return {std::move(velocities), std::move(accelerations)};
}

ProcessTrajectoryRequest WholeRequest(const std::optional<ResidualSwitchLimits>& limits,
                                      const std::optional<Derivatives>& given) {
  ProcessTrajectoryRequest request;
  request.position_rad = Ur5Move();
  if (given) {
    request.command_velocity_rad_s = given->velocities;
    request.command_acceleration_rad_s2 = given->accelerations;
  }
  request.residual_shaping_strategy = ResidualShapingStrategy::ALIGNED_TAIL;
  request.residual_switch_limits = limits;
  request.residual_transition_margin_s = kTransitionMarginS;
  return request;
}

struct Roads {
  native::ShapedTrajectory whole;
  std::optional<ResidualSwitchSearchDiagnostics> whole_diagnostics;
  ShapedTrajectoryWindow stream;
  std::optional<ResidualSwitchSearchDiagnostics> stream_diagnostics;
};

// Each road on a fresh session of its own.
Roads RunBothRoads(const ProcessTrajectoryRequest& whole_request, const ShaperWindowRequest& stream_request) {
  Roads roads;
  ShaperCore whole_session(fixtures::Ur5Configuration(kDt));
  roads.whole = whole_session.ProcessTrajectory(whole_request);
  roads.whole_diagnostics = whole_session.LastResidualSwitchDiagnostics();
  ShaperCore parent(fixtures::Ur5Configuration(kDt));
  const auto handle = parent.CreateWindowedBuffer(stream_request);
  roads.stream = vantrel::testing::JoinWindows(vantrel::testing::DrainWindows(*handle));
  roads.stream_diagnostics = parent.LastResidualSwitchDiagnostics();
  return roads;
}

// window length, s; with residual switch limits
using StreamCase = std::tuple<double, bool>;

class AlignedStream : public ::testing::TestWithParam<StreamCase> {};

TEST_P(AlignedStream, GivenTheWholeRoadsOwnDerivativesTheStreamIsTheWholeTrajectory) {
  const auto [window_s, with_limits] = GetParam();
  const std::optional<ResidualSwitchLimits> limits =
      with_limits ? std::optional<ResidualSwitchLimits>(Ur5Limits()) : std::nullopt;
  const Roads roads = RunBothRoads(WholeRequest(limits, std::nullopt),
                                   fixtures::AsStream(WholeRequest(limits, CentredDifferences(Ur5Move())), window_s));
  ASSERT_GT(roads.whole.positions.rows(), Ur5Move().rows()) << "the output runs into the shapers' tail";
  ASSERT_EQ(roads.stream.positions.rows(), roads.whole.positions.rows());
  EXPECT_EQ(roads.stream.time_s, roads.whole.time);
  EXPECT_EQ(roads.stream.positions, roads.whole.positions);
  EXPECT_EQ(roads.stream.velocities, roads.whole.velocities);
  EXPECT_EQ(roads.stream.accelerations, roads.whole.accelerations);
  if (!with_limits) {
    EXPECT_FALSE(roads.stream_diagnostics);
    return;
  }
  ASSERT_TRUE(roads.whole_diagnostics && roads.whole_diagnostics->selected_candidate);
  ASSERT_TRUE(roads.stream_diagnostics);
  ASSERT_TRUE(roads.stream_diagnostics->selected_candidate)
      << "the stream fell back: " << roads.stream_diagnostics->fallback_detail.value_or("");
  EXPECT_EQ(roads.stream_diagnostics->selected_candidate->switch_start_index,
            roads.whole_diagnostics->selected_candidate->switch_start_index);
}

std::string StreamCaseName(const ::testing::TestParamInfo<StreamCase>& info) {
  const double window_s = std::get<0>(info.param);
  const bool with_limits = std::get<1>(info.param);
  return "Window" + std::to_string(std::lround(window_s * 1000.0)) + "ms" +
         (with_limits ? "WithLimits" : "WithoutLimits");
}

INSTANTIATE_TEST_SUITE_P(Windows, AlignedStream,
                         ::testing::Combine(::testing::Values(0.1, 0.5, 3.0), ::testing::Bool()), StreamCaseName);

// modal inference strategy, window length in s
using WorkerCase = std::tuple<ModalInferenceStrategy, double>;

class AlignedStreamSwitchOnWorker : public ::testing::TestWithParam<WorkerCase> {};

// Planned on a worker while the windows before it go out, the switch comes
// long before its window is asked for (three seconds into the stream), and
// the stream is still the whole trajectory, row for row.
TEST_P(AlignedStreamSwitchOnWorker, IsTheWholeTrajectoryWhenThePlanIsInTime) {
  const auto [strategy, window_s] = GetParam();
  ProcessTrajectoryRequest whole = WholeRequest(Ur5Limits(), std::nullopt);
  whole.modal_inference_strategy = strategy;
  ShaperWindowRequest stream = fixtures::AsStream(WholeRequest(Ur5Limits(), CentredDifferences(Ur5Move())), window_s);
  stream.modal_inference_strategy = strategy;
  stream.plan_switch_on_worker = true;
  const Roads roads = RunBothRoads(whole, stream);
  ASSERT_TRUE(roads.stream_diagnostics);
  if (roads.stream_diagnostics->fallback_reason == "window_deadline_missed") {
    // Only a machine slowed to seconds per plan gets here: the raw command
    // goes on, held at its end over the tail.
    const RowMajorMatrixXd raw = Ur5Move();
    const Eigen::Index rows = std::min(roads.stream.positions.rows(), raw.rows());
    EXPECT_EQ(roads.stream.positions.topRows(rows), raw.topRows(rows));
    for (Eigen::Index row = rows; row < roads.stream.positions.rows(); ++row) {
      EXPECT_EQ(roads.stream.positions.row(row), raw.row(raw.rows() - 1)) << "row " << row;
    }
    return;
  }
  ASSERT_EQ(roads.stream.positions.rows(), roads.whole.positions.rows());
  EXPECT_EQ(roads.stream.time_s, roads.whole.time);
  EXPECT_EQ(roads.stream.positions, roads.whole.positions);
  EXPECT_EQ(roads.stream.velocities, roads.whole.velocities);
  EXPECT_EQ(roads.stream.accelerations, roads.whole.accelerations);
  ASSERT_TRUE(roads.whole_diagnostics && roads.whole_diagnostics->selected_candidate);
  ASSERT_TRUE(roads.stream_diagnostics && roads.stream_diagnostics->selected_candidate)
      << "the stream fell back: " << (roads.stream_diagnostics ? roads.stream_diagnostics->fallback_detail.value_or("")
                                                                : "no record");
  const std::size_t start = roads.stream_diagnostics->selected_candidate->switch_start_index;
  EXPECT_EQ(start, roads.whole_diagnostics->selected_candidate->switch_start_index);
  // Asked for when the window before it starts to play: one output window
  // (90 % of a window) less than the rows before the switch's window.
  const auto output_window = static_cast<std::size_t>(std::llround(window_s / kDt)) * 9 / 10;
  EXPECT_EQ(*roads.stream_diagnostics->window_deadline_s,
            static_cast<double>((start / output_window - 1) * output_window) * kDt);
}

std::string WorkerCaseName(const ::testing::TestParamInfo<WorkerCase>& info) {
  return std::string(std::get<0>(info.param) == ModalInferenceStrategy::FIXED ? "Fixed" : "Adaptive") + "Window" +
         std::to_string(std::lround(std::get<1>(info.param) * 1000.0)) + "ms";
}

INSTANTIATE_TEST_SUITE_P(Windows, AlignedStreamSwitchOnWorker,
                         ::testing::Combine(::testing::Values(ModalInferenceStrategy::FIXED,
                                                              ModalInferenceStrategy::ADAPTIVE),
                                            ::testing::Values(0.1, 0.5)),
                         WorkerCaseName);

enum class Step { kPlain, kAligned, kAlignedWithLimits };

// strategy, residual step, derivatives given, per-axis policy
using RoadCase = std::tuple<ModalInferenceStrategy, Step, bool, bool>;

class StreamAndWholeRoad : public ::testing::TestWithParam<RoadCase> {};

// The whole table of the stream's settings: whatever the caller leaves out,
// the stream is the whole road's result cut into windows.
TEST_P(StreamAndWholeRoad, GiveTheSameRowsWhetherOrNotTheDerivativesAreGiven) {
  const auto [strategy, step, given, per_axis] = GetParam();
  const bool with_limits = step == Step::kAlignedWithLimits;
  ProcessTrajectoryRequest whole = WholeRequest(with_limits ? std::optional(Ur5Limits()) : std::nullopt,
                                                given ? std::optional(CentredDifferences(Ur5Move())) : std::nullopt);
  whole.modal_inference_strategy = strategy;
  if (step == Step::kPlain) whole.residual_shaping_strategy.reset();
  ShaperWindowRequest stream = fixtures::AsStream(whole, 0.1);

  BackendConfiguration configuration = fixtures::Ur5Configuration(kDt);
  if (per_axis) {
    configuration.shared_impulse_policy = runtime::SharedImpulsePolicy::PER_AXIS;
    configuration.shared_impulse_shapes_all_joints = false;
  }
  ShaperCore whole_session(configuration);
  const native::ShapedTrajectory expected = whole_session.ProcessTrajectory(whole);
  ShaperCore parent(configuration);
  const auto handle = parent.CreateWindowedBuffer(stream);
  const ShapedTrajectoryWindow got = vantrel::testing::JoinWindows(vantrel::testing::DrainWindows(*handle));

  ASSERT_EQ(got.positions.rows(), expected.positions.rows());
  EXPECT_EQ(got.time_s, expected.time);
  EXPECT_EQ(got.positions, expected.positions);
  EXPECT_EQ(got.velocities, expected.velocities);
  EXPECT_EQ(got.accelerations, expected.accelerations);
  if (with_limits) {
    const auto switched = parent.LastResidualSwitchDiagnostics();
    ASSERT_TRUE(switched && switched->selected_candidate)
        << "the stream fell back: " << (switched ? switched->fallback_detail.value_or("") : "no record");
  }
}

std::string RoadCaseName(const ::testing::TestParamInfo<RoadCase>& info) {
  const auto [strategy, step, given, per_axis] = info.param;
  const char* steps[] = {"Plain", "Aligned", "AlignedWithLimits"};
  return std::string(strategy == ModalInferenceStrategy::FIXED ? "Fixed" : "Adaptive") +
         steps[static_cast<int>(step)] +
         (given ? "GivenDerivatives" : "DerivedDerivatives") + (per_axis ? "PerAxis" : "Shared");
}

INSTANTIATE_TEST_SUITE_P(Table, StreamAndWholeRoad,
                         ::testing::Combine(::testing::Values(ModalInferenceStrategy::FIXED,
                                                              ModalInferenceStrategy::ADAPTIVE),
                                            ::testing::Values(Step::kPlain, Step::kAligned,
                                                              Step::kAlignedWithLimits),
                                            ::testing::Bool(), ::testing::Bool()),
                         RoadCaseName);

// The search settings a caller gives reach the stream's planner as they
// reach the whole road's: the seed that `initial_duration_fraction` asks
// for, and a `search_resolution_s` that is no whole number of samples,
// rounded up on both roads, by which the search steps up from a seed too
// short to keep the limits.
TEST(AlignedStreamSearch, SeedsAndStepsTheSearchAsTheWholeRoadDoes) {
  ResidualSwitchLimits limits = Ur5Limits();
  limits.initial_duration_fraction = 0.0449;
  limits.search_resolution_s = 0.0104;
  ProcessTrajectoryRequest whole = WholeRequest(limits, std::nullopt);
  whole.residual_transition_margin_s = 0.1;
  const Roads roads = RunBothRoads(whole, fixtures::AsStream(whole, 0.5));
  ASSERT_TRUE(roads.whole_diagnostics && roads.stream_diagnostics);
  // The seed: 1 + (N − 1) · 0.0449 = 1 + 4012 · 0.0449 = 181.14, rounded to
  // the nearest sample (rounding up would give 182); then steps of 10.4
  // samples rounded up, doubling until a duration is feasible.
  EXPECT_EQ(roads.whole_diagnostics->attempted_duration_samples, (std::vector<std::size_t>{181, 192, 214, 258}));
  EXPECT_EQ(roads.stream_diagnostics->seed_duration_samples, 181u);
  EXPECT_EQ(roads.stream_diagnostics->attempted_duration_samples,
            roads.whole_diagnostics->attempted_duration_samples);
  ASSERT_EQ(roads.stream.positions.rows(), roads.whole.positions.rows());
  EXPECT_EQ(roads.stream.positions, roads.whole.positions);
}

}  // namespace
}  // namespace vantrel::control::shaper::backend
