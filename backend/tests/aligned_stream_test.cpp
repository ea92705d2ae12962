// An aligned-tail window stream against the whole-trajectory road of the
// same UR5 session, at 1 kHz with the six-axis example bundle. Both roads
// shape, lengthen over the tail, advance, blend and splice the same way, so
// given the same velocities and accelerations they agree row for row. They
// differ only where the caller leaves the derivatives out: the stream then
// derives them by forward first differences, the whole road by centred
// differences, and the braking onset that the end of the move is aligned on
// moves by a sample.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <optional>
#include <string>
#include <tuple>

#include "backend_test_support.h"
#include "vantrel/control/shaper/backend/backend_input_checks.h"
#include "vantrel/control/shaper/backend/shaper_core.h"
#include "vantrel/testing/window_streams.h"
#include "vantrel/util/timing/joint_trajectory.h"

namespace vantrel::control::shaper::backend {
namespace {

using native::RowMajorMatrixXd;
using testing::Vec;
using util::timing::SampleAlignedFirstDifference;
using window::ShapedTrajectoryWindow;

constexpr double kDt = 0.001;
constexpr double kTransitionMarginS = 0.2;

// A quintic move of 1.012 s after half a second at rest. The rest puts the
// switch start half a second into the stream: a stream's switch must be
// planned before its first sample is due, and this leaves the planner that
// long even under a sanitizer.
RowMajorMatrixXd Ur5Move() {
  const Eigen::VectorXd from = fixtures::Ur5Home();
  return fixtures::QuinticMove(from, from + Vec({1.35, 0.75, -0.9, 1.05, 1.2, 1.5}), 1.012, kDt, 0.5);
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

// What a window stream derives when its request has none.
Derivatives ForwardDifferences(const RowMajorMatrixXd& command) {
  RowMajorMatrixXd velocities = SampleAlignedFirstDifference(command, kDt);
  RowMajorMatrixXd accelerations = SampleAlignedFirstDifference(velocities, kDt);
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

// The same command, derivatives and residual settings as a stream of
// `window_s` windows.
ShaperWindowRequest AsStream(const ProcessTrajectoryRequest& whole, double window_s) {
  ShaperWindowRequest stream;
  stream.command = whole.position_rad;
  stream.command_dot = whole.command_velocity_rad_s;
  stream.command_ddot = whole.command_acceleration_rad_s2;
  stream.residual_shaping_strategy = whole.residual_shaping_strategy;
  stream.residual_switch_limits = whole.residual_switch_limits;
  stream.residual_transition_margin_s = whole.residual_transition_margin_s;
  stream.window_s = window_s;
  return stream;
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
                                   AsStream(WholeRequest(limits, CentredDifferences(Ur5Move())), window_s));
  ASSERT_GT(roads.whole.positions.rows(), Ur5Move().rows()) << "the output runs into the shapers' tail";
  ASSERT_EQ(roads.stream.positions.rows(), roads.whole.positions.rows());
  EXPECT_EQ(roads.stream.time_s, roads.whole.time);
  EXPECT_EQ(roads.stream.positions, roads.whole.positions);
  if (!with_limits) {
    // Without a switch the stream's output states are forward differences
    // of its positions, the whole road's are centred ones: the positions
    // are what the two have in common.
    EXPECT_EQ(roads.stream.velocities, SampleAlignedFirstDifference(roads.whole.positions, kDt));
    EXPECT_FALSE(roads.stream_diagnostics);
    return;
  }
  ASSERT_TRUE(roads.whole_diagnostics && roads.whole_diagnostics->selected_candidate);
  ASSERT_TRUE(roads.stream_diagnostics);
  ASSERT_TRUE(roads.stream_diagnostics->selected_candidate)
      << "the stream fell back: " << roads.stream_diagnostics->fallback_detail.value_or("");
  EXPECT_EQ(roads.stream_diagnostics->selected_candidate->switch_start_index,
            roads.whole_diagnostics->selected_candidate->switch_start_index);
  EXPECT_EQ(roads.stream.velocities, roads.whole.velocities);
  EXPECT_EQ(roads.stream.accelerations, roads.whole.accelerations);
}

std::string StreamCaseName(const ::testing::TestParamInfo<StreamCase>& info) {
  const double window_s = std::get<0>(info.param);
  const bool with_limits = std::get<1>(info.param);
  return "Window" + std::to_string(std::lround(window_s * 1000.0)) + "ms" +
         (with_limits ? "WithLimits" : "WithoutLimits");
}

INSTANTIATE_TEST_SUITE_P(Windows, AlignedStream,
                         ::testing::Combine(::testing::Values(0.1, 0.5, 3.0), ::testing::Bool()), StreamCaseName);

TEST(AlignedStreamDerivatives, WithoutDerivativesTheStreamAlignsOnForwardDifferences) {
  // Target detection reads the command's velocities and accelerations. On
  // forward differences the braking onset, and with it the transition start
  // and the advance, come a sample earlier than on centred ones.
  const ProcessTrajectoryRequest underived = WholeRequest(std::nullopt, std::nullopt);
  const Roads own = RunBothRoads(underived, AsStream(underived, 0.5));
  const Eigen::Index rows = std::min(own.whole.positions.rows(), own.stream.positions.rows());
  EXPECT_GT((own.stream.positions.topRows(rows) - own.whole.positions.topRows(rows)).cwiseAbs().maxCoeff(), 1e-4);
  // Handed the stream's own rule, the whole road gives the stream's rows.
  const Roads forward =
      RunBothRoads(WholeRequest(std::nullopt, ForwardDifferences(Ur5Move())), AsStream(underived, 0.5));
  ASSERT_EQ(forward.stream.positions.rows(), forward.whole.positions.rows());
  EXPECT_EQ(forward.stream.positions, forward.whole.positions);
}

}  // namespace
}  // namespace vantrel::control::shaper::backend
