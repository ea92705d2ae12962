// A command of five rest-to-rest moves on the UR5 at 1 kHz with the six-axis
// example bundle, under command-space limits: the aligned tail shapes only
// its final stop, and the four raw moves before it ring on past the end, far
// beyond what plain shaping of the whole command leaves. The switch is
// declined before any candidate is solved, and the output is plain shaping,
// on the whole-trajectory road and as a stream alike.

#include <gtest/gtest.h>

#include <string>

#include "backend_test_support.h"
#include "vantrel/control/shaper/backend/shaper_core.h"
#include "vantrel/testing/window_streams.h"

namespace vantrel::control::shaper::backend {
namespace {

using native::RowMajorMatrixXd;
using testing::Vec;

constexpr double kDt = 0.001;

// Stops along one line through joint space, so that the shaped branch follows
// the command's path; five quintic moves of 1.5 s with 0.5 s at rest between
// them and around them.
RowMajorMatrixXd FiveMoves() {
  const Eigen::VectorXd first = Vec({-0.5, -1.9, 1.8, -1.9, -1.9, -0.5});
  const Eigen::VectorXd step = Vec({0.2, 0.12, -0.12, 0.16, 0.16, 0.2});
  RowMajorMatrixXd command(0, 6);
  for (int move = 0; move < 5; ++move) {
    const RowMajorMatrixXd part = fixtures::QuinticMove(first + move * step, first + (move + 1) * step, 1.5, kDt,
                                                        move == 0 ? 0.25 : 0.5, move == 4 ? 0.25 : 0.0);
    const Eigen::Index skip = move == 0 ? 0 : 1;  // each move starts where the last one ended
    command.conservativeResize(command.rows() + part.rows() - skip, Eigen::NoChange);
    command.bottomRows(part.rows() - skip) = part.bottomRows(part.rows() - skip);
  }
  return command;
}

ProcessTrajectoryRequest Request(ModalInferenceStrategy strategy, bool aligned) {
  ProcessTrajectoryRequest request;
  request.position_rad = FiveMoves();
  request.modal_inference_strategy = strategy;
  if (aligned) {
    request.residual_switch_limits = fixtures::CommandSpaceLimits(3.0, 30.0, 1000.0);
    request.residual_transition_margin_s = 0.1;
  } else {
    request.residual_shaping_strategy.reset();
  }
  return request;
}

class DeclinedSwitch : public ::testing::TestWithParam<ModalInferenceStrategy> {};

TEST_P(DeclinedSwitch, IsDecidedWithoutASolveAndGivesPlainShapingOnBothRoads) {
  ShaperCore plain_session(fixtures::Ur5Configuration(kDt));
  const native::ShapedTrajectory plain = plain_session.ProcessTrajectory(Request(GetParam(), false));

  ShaperCore session(fixtures::Ur5Configuration(kDt));
  const ProcessTrajectoryRequest request = Request(GetParam(), true);
  const native::ShapedTrajectory whole = session.ProcessTrajectory(request);
  // The raw command's states, lent to the declined switch, come back whole.
  EXPECT_EQ(whole.positions, plain.positions);
  EXPECT_EQ(whole.velocities, plain.velocities);
  EXPECT_EQ(whole.accelerations, plain.accelerations);
  EXPECT_EQ(whole.time, plain.time);
  const auto diagnostics = session.LastResidualSwitchDiagnostics();
  ASSERT_TRUE(diagnostics.has_value());
  EXPECT_FALSE(diagnostics->selected_candidate.has_value());
  EXPECT_EQ(diagnostics->fallback_reason, "planner_search_exhausted");
  EXPECT_EQ(diagnostics->attempts, 0u);
  EXPECT_EQ(diagnostics->fallback_detail.value_or("").rfind(
                "the raw command before its final move already leaves more than its ratio to plain shaping: axis ", 0),
            0u)
      << diagnostics->fallback_detail.value_or("");

  // Planning on a worker changes nothing: the lead-in's verdict is known
  // before any window is out.
  for (const bool on_worker : {false, true}) {
    SCOPED_TRACE(on_worker ? "switch planned on a worker" : "switch planned inline");
    ShaperWindowRequest stream = fixtures::AsStream(request, 0.1);
    stream.plan_switch_on_worker = on_worker;
    ShaperCore parent(fixtures::Ur5Configuration(kDt));
    const auto handle = parent.CreateWindowedBuffer(stream);
    const window::ShapedTrajectoryWindow joined =
        vantrel::testing::JoinWindows(vantrel::testing::DrainWindows(*handle));
    EXPECT_EQ(joined.positions, whole.positions);
    const auto stream_diagnostics = parent.LastResidualSwitchDiagnostics();
    ASSERT_TRUE(stream_diagnostics.has_value());
    EXPECT_EQ(stream_diagnostics->attempts, 0u);
    EXPECT_FALSE(handle->HandedOutRawRows());
  }
}

INSTANTIATE_TEST_SUITE_P(Strategies, DeclinedSwitch,
                         ::testing::Values(ModalInferenceStrategy::FIXED, ModalInferenceStrategy::ADAPTIVE),
                         [](const auto& info) {
                           return info.param == ModalInferenceStrategy::FIXED ? "Fixed" : "Adaptive";
                         });

}  // namespace
}  // namespace vantrel::control::shaper::backend
