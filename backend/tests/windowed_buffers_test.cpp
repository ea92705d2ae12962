// Window streams of a UR5 session with the six-axis example bundle, each on
// a child session of its own: plain streams add up to the whole trajectory,
// aligned streams end in a switch that keeps every limit (or say why not),
// and the children live and die with the parent's resets, closes and payload
// changes.

#include <gtest/gtest.h>

#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "backend_test_support.h"
#include "vantrel/control/shaper/backend/backend_input_checks.h"
#include "vantrel/control/shaper/backend/shaper_core.h"
#include "vantrel/testing/expect_error.h"
#include "vantrel/testing/window_streams.h"

namespace vantrel::control::shaper::backend {
namespace {

using native::RowMajorMatrixXd;
using testing::Vec;
using window::ShapedTrajectoryWindow;

// Opens window streams on a parent session, drains them and compares the joined rows with a single
// whole-trajectory call on a separate session. Shared builders make the requests, so both sides
// work on the same command. For aligned streams the joined positions are differenced to check the
// limits, and the parent's diagnostics tell how the switch went. The remaining tests follow the
// tie between parent and stream: a reset, a close or a payload change ends the streams open at
// that moment, while destroying the parent lets them run on.
constexpr double kDt = 0.004;

// Each call builds the move again from the same constants. Tests rely on that when they compare a
// stream's rows exactly with those of a second call.
RowMajorMatrixXd Ur5Move() {
  const Eigen::VectorXd from = Vec({0.0, -1.6, 1.5, -1.5, -1.6, 0.0});
  return fixtures::QuinticMove(from, from + Vec({0.9, 0.5, -0.6, 0.7, 0.8, 1.0}), 0.9, kDt, 0.1, 0.2);
}

// Clearing the residual strategy makes the stream plain, so it has a whole-trajectory counterpart.
// The derivatives are filled in here and handed on by WholeRequest, so both routes shape identical
// inputs.
ShaperWindowRequest PlainStream(double weight, ModalInferenceStrategy strategy) {
  ShaperWindowRequest request;
  request.command = Ur5Move();
  request.command_dot = SampleGradient(request.command, kDt);
  request.command_ddot = SampleGradient(*request.command_dot, kDt);
  request.vibration_shaping_weight = weight;
  request.residual_shaping_strategy.reset();
  request.window_s = 0.05;
  request.modal_inference_strategy = strategy;
  return request;
}

// The plain whole-trajectory request of a stream's command, derivatives and
// weight, with its tail.
ProcessTrajectoryRequest WholeRequest(const ShaperWindowRequest& stream) {
  // The members are filled by position. Reordering members of compatible types in the struct would
  // still compile and quietly change what the streams are compared with.
  return ProcessTrajectoryRequest{stream.command,
                                  stream.command_dot,
                                  stream.command_ddot,
                                  std::nullopt,
                                  stream.vibration_shaping_weight,
                                  std::nullopt,
                                  std::nullopt,
                                  std::nullopt,
                                  0.0,
                                  true,
                                  true,
                                  std::nullopt,
                                  stream.modal_inference_strategy,
                                  std::nullopt};
}

// The same command through one whole-trajectory request of a fresh session.
native::ShapedTrajectory WholeTrajectory(const ShaperWindowRequest& stream) {
  // A session of its own keeps the reference free of the parent's history and of any payload set
  // on the parent.
  ShaperCore fresh(fixtures::Ur5Configuration(kDt));
  return fresh.ProcessTrajectory(WholeRequest(stream));
}

// Checking is not passive: it prepares one window and leaves it in the stream's buffer. After a
// close, ExpectExhausted therefore also shows that a window already prepared is no longer handed
// out.
void ExpectOpenStream(window::TrajectoryWindowHandle& handle) {
  EXPECT_TRUE(handle.HasNext());
  EXPECT_EQ(handle.PrefillWindows(std::size_t{1}), 1u);
}

void ExpectExhausted(window::TrajectoryWindowHandle& handle) {
  EXPECT_FALSE(handle.HasNext());
  // No bound means all remaining windows, so a result of zero says that none can be prepared, not
  // that none was asked for.
  EXPECT_EQ(handle.PrefillWindows(std::nullopt), 0u);
  EXPECT_EQ(handle.PrefillWindows(), 0u);
  EXPECT_EQ(handle.PopWindow(), std::nullopt);
  EXPECT_EQ(handle.FinishTail(), std::nullopt);
}

// GoogleTest builds a new fixture for each test, so no stream, payload or diagnostics pass from
// one test to another through parent_.
class WindowedBuffers : public ::testing::Test {
 protected:
  WindowedBuffers() : parent_(fixtures::Ur5Configuration(kDt)) {}
  ShaperCore parent_;
};

// --- Streams ----------------------------------------------------------------------

TEST_F(WindowedBuffers, PlainWindowsAndTailChunksAreTheWholeTrajectory) {
  // Both strategies have to agree with the whole trajectory. Under ADAPTIVE the modes are
  // inferred, so the stream must arrive at the same modes although it works window by window.
  for (const auto strategy : {ModalInferenceStrategy::FIXED, ModalInferenceStrategy::ADAPTIVE}) {
    const ShaperWindowRequest request = PlainStream(0.7, strategy);
    const auto handle = parent_.CreateWindowedBuffer(request);
    const std::vector<ShapedTrajectoryWindow> windows = vantrel::testing::DrainWindows(*handle);
    const ShapedTrajectoryWindow joined = vantrel::testing::JoinWindows(windows);
    const native::ShapedTrajectory whole = WholeTrajectory(request);
    // Without this check a reference lacking its tail could match a stream that lost its own.
    ASSERT_GT(whole.positions.rows(), request.command.rows()) << "the whole trajectory has a tail";
    vantrel::testing::ExpectNearScaled(joined.positions, whole.positions, 1e-12, "positions");
    vantrel::testing::ExpectNearScaled(joined.time_s, whole.time, 1e-12, "times");
    EXPECT_TRUE(windows.back().is_tail);
    // A window of 0.05 s spans 12.5 samples of 0.004 s, so 13 is the count rounded up. The bound
    // covers the tail pieces as well.
    for (const auto& window : windows) EXPECT_LE(window.positions.rows(), 13);
  }
}

// Boxes 1.2 times what the raw command needs at the native rate.
ResidualSwitchLimits LimitsAboveTheRawCommand() {
  // The aligned test differences its joined positions with the same helper and period, so the
  // bounds and the values held against them are measured alike.
  const RowMajorMatrixXd velocity = fixtures::Differences(Ur5Move(), kDt);
  const RowMajorMatrixXd acceleration = fixtures::Differences(velocity, kDt);
  const RowMajorMatrixXd jerk = fixtures::Differences(acceleration, kDt);
  ResidualSwitchLimits limits;
  // The peak is taken per column, giving each joint its own bound: a joint that peaks at 2.0 rad/s
  // is allowed 2.4. The transpose turns the row of peaks into the column vector the limits hold.
  limits.max_velocity_rad_s = 1.2 * velocity.cwiseAbs().colwise().maxCoeff().transpose();
  limits.max_acceleration_rad_s2 = 1.2 * acceleration.cwiseAbs().colwise().maxCoeff().transpose();
  limits.max_jerk_rad_s3 = 1.2 * jerk.cwiseAbs().colwise().maxCoeff().transpose();
  limits.search_resolution_s = 0.02;
  limits.max_qp_attempts = 12;
  limits.search_policy = ResidualSwitchSearchPolicy::SHORTEST_FEASIBLE;
  return limits;
}

TEST_F(WindowedBuffers, AnAlignedStreamEndsInASwitchThatKeepsEveryLimitAtTheNativeRate) {
  ResidualSwitchLimits command_space = LimitsAboveTheRawCommand();
  command_space.modal_config.reset();
  // Judged against plain shaping a command-space segment is declined: its
  // splice and limits are checked with the comparison off.
  command_space.max_residual_ratio_to_plain_shaping = std::numeric_limits<double>::infinity();
  ResidualSwitchLimits modal_aware = LimitsAboveTheRawCommand();
  modal_aware.modal_config = ResidualSwitchModalConfig(1e5, 0.5, 1.0 / kDt);
  // Both variants run on the same parent, so the diagnostics read in the second pass must be those
  // of the second stream.
  for (const ResidualSwitchLimits& limits : {command_space, modal_aware}) {
    ShaperWindowRequest request;
    request.command = Ur5Move();
    request.window_s = 0.1;
    request.residual_transition_margin_s = 0.1;
    request.residual_switch_limits = limits;
    const auto handle = parent_.CreateWindowedBuffer(request);
    const ShapedTrajectoryWindow joined = vantrel::testing::JoinWindows(vantrel::testing::DrainWindows(*handle));
    // Read after draining, because the plan and its record are made while the stream prepares its
    // windows.
    const std::optional<ResidualSwitchSearchDiagnostics> diagnostics = parent_.LastResidualSwitchDiagnostics();
    ASSERT_TRUE(diagnostics) << "the stream's diagnostics reach the parent";
    // The switch is planned in time on any ordinary machine; a planner
    // slowed down past its deadline (as under a thread sanitizer) must end
    // in the recorded raw fallback, which keeps the limits too.
    if (!diagnostics->selected_candidate) {
      EXPECT_EQ(diagnostics->fallback_reason, "window_deadline_missed") << diagnostics->fallback_detail.value_or("");
      EXPECT_FALSE(*diagnostics->window_timing_qualified);
    }
    // Differencing the joined rows takes in the seams between windows and the splice itself. Even
    // a tiny step shows: a jump of 1e-6 rad contributes about 1e-6 / 0.004³, or 16 rad/s³, to the
    // jerk.
    const RowMajorMatrixXd velocity = fixtures::Differences(joined.positions, kDt);
    const RowMajorMatrixXd acceleration = fixtures::Differences(velocity, kDt);
    const RowMajorMatrixXd jerk = fixtures::Differences(acceleration, kDt);
    // The tuples hold pointers, so the matrices are not copied; the matrices and limits they point
    // to outlive the loop.
    for (const auto& [values, bound, quantity] :
         {std::make_tuple(&velocity, &*limits.max_velocity_rad_s, "velocity"),
          std::make_tuple(&acceleration, &*limits.max_acceleration_rad_s2, "acceleration"),
          std::make_tuple(&jerk, &*limits.max_jerk_rad_s3, "jerk")}) {
      for (Eigen::Index j = 0; j < 6; ++j) {
        Eigen::Index worst = 0;
        const double peak = values->col(j).cwiseAbs().maxCoeff(&worst);
        // The relative slack absorbs solver and rounding error: a bound of 10 accepts values up to
        // 10.0001.
        EXPECT_LE(peak, (*bound)[j] * (1.0 + 1e-5)) << quantity << " of joint " << j << " at row " << worst;
      }
    }
    const RowMajorMatrixXd raw = Ur5Move();
    // With a switch, only the rows before its start index must be raw. With the raw fallback there
    // is no such index, so all rows that both sides have are compared; the minimum keeps topRows
    // inside both matrices.
    const auto start = diagnostics->selected_candidate
                           ? static_cast<Eigen::Index>(diagnostics->selected_candidate->switch_start_index)
                           : std::min(joined.positions.rows(), raw.rows());
    // Exact equality, since rows before the switch are passed through and not recomputed.
    EXPECT_EQ(joined.positions.topRows(start), raw.topRows(start)) << "the raw command before the switch";
    EXPECT_LE((joined.positions.bottomRows(1) - raw.bottomRows(1)).cwiseAbs().maxCoeff(), 1e-3)
        << "the stream ends at rest on the command's end";
  }
}

// --- Child sessions -----------------------------------------------------------------

TEST_F(WindowedBuffers, ResetCloseAndPayloadChangeCloseEveryOpenStream) {
  // Both actions end the open streams but leave the parent usable, which the later stream confirms
  // in each pass. Close comes after the loop because nothing can be created once it has run.
  const std::vector<std::function<void()>> closers{[&] { parent_.Reset(); },
                                                   [&] { parent_.SetTcpPayloadMassKg(0.5); }};
  for (const auto& close_children : closers) {
    const auto first = parent_.CreateWindowedBuffer(PlainStream(1.0, ModalInferenceStrategy::FIXED));
    const auto second = parent_.CreateWindowedBuffer(PlainStream(1.0, ModalInferenceStrategy::FIXED));
    ExpectOpenStream(*first);
    ExpectOpenStream(*second);  // creating one stream leaves the others open
    close_children();
    ExpectExhausted(*first);
    ExpectExhausted(*second);
    const auto later = parent_.CreateWindowedBuffer(PlainStream(1.0, ModalInferenceStrategy::FIXED));
    ExpectOpenStream(*later);
  }
  const auto last = parent_.CreateWindowedBuffer(PlainStream(1.0, ModalInferenceStrategy::FIXED));
  parent_.Close();
  ExpectExhausted(*last);
  // Every way of opening or qualifying a stream must report the closed session. That includes the
  // empty task-space request, so the session's state has to be checked ahead of the request's
  // contents.
  for (const auto& create : std::vector<std::function<void()>>{
           [&] { parent_.CreateWindowedBuffer(PlainStream(1.0, ModalInferenceStrategy::FIXED)); },
           [&] { parent_.CreateTaskSpaceWindowedBuffer(TaskSpaceWindowRequest{}); },
           [&] { parent_.QualifyWindowedBuffer(PlainStream(1.0, ModalInferenceStrategy::FIXED), 1.0); },
           [&] { parent_.SelectQualifiedWindow(PlainStream(1.0, ModalInferenceStrategy::FIXED), {0.1}, 1.0); }}) {
    vantrel::testing::ExpectNativeError(create, native::ErrorCode::SessionClosed, "shaper core session is closed");
  }
}

TEST_F(WindowedBuffers, AStreamCreatedAfterAPayloadChangeUsesTheNewPayload) {
  parent_.SetTcpPayloadMassKg(3.0);
  const ShaperWindowRequest request = PlainStream(1.0, ModalInferenceStrategy::ADAPTIVE);
  const ShapedTrajectoryWindow joined =
      vantrel::testing::JoinWindows(vantrel::testing::DrainWindows(*parent_.CreateWindowedBuffer(request)));
  // The reference gets the mass through its configuration, the parent through the setter, so
  // agreement also shows that the two routes have the same effect.
  BackendConfiguration heavy = fixtures::Ur5Configuration(kDt);
  heavy.tcp_payload_mass_kg = 3.0;
  ShaperCore reference(heavy);
  vantrel::testing::ExpectNearScaled(joined.positions, reference.ProcessTrajectory(WholeRequest(request)).positions,
                                     1e-12, "positions under the new payload");
  // Guards against an empty comparison: if the default payload gave the same rows, the match above
  // would prove nothing. The subtraction needs both results to have the same number of rows.
  EXPECT_GT((joined.positions - WholeTrajectory(request).positions).cwiseAbs().maxCoeff(), 1e-9)
      << "the payload changes the adaptive modes";
}

TEST_F(WindowedBuffers, ClosingAHandleTwiceOrDestroyingItIsHarmless) {
  auto handle = parent_.CreateWindowedBuffer(PlainStream(1.0, ModalInferenceStrategy::FIXED));
  // Closing a handle ends its stream as a parent's reset does, and a second close must change
  // nothing. The handle is then destroyed already closed, while the next one is dropped still
  // open.
  handle->Close();
  handle->Close();
  ExpectExhausted(*handle);
  handle.reset();
  auto dropped = parent_.CreateWindowedBuffer(PlainStream(1.0, ModalInferenceStrategy::FIXED));
  dropped.reset();  // its child is closed and its registry entry expires
  EXPECT_NO_THROW(parent_.Reset());
  const auto fresh = parent_.CreateWindowedBuffer(PlainStream(1.0, ModalInferenceStrategy::FIXED));
  ExpectOpenStream(*fresh);
}

TEST_F(WindowedBuffers, AStreamOutlivesItsParentAndKeepsPublishing) {
  // Uses a parent of its own, as the fixture's lives until the test is over and could not be
  // destroyed before the stream.
  auto parent = std::make_unique<ShaperCore>(fixtures::Ur5Configuration(kDt));
  ShaperWindowRequest request = PlainStream(1.0, ModalInferenceStrategy::FIXED);
  const auto handle = parent->CreateWindowedBuffer(request);
  handle->PrefillWindows(std::size_t{2});
  // Unlike Close, destruction leaves the stream open. Two windows are ready at this point; the
  // others and the tail are shaped without a parent, and having more rows than the command shows
  // that the tail came too.
  parent.reset();
  const ShapedTrajectoryWindow joined = vantrel::testing::JoinWindows(vantrel::testing::DrainWindows(*handle));
  EXPECT_GT(joined.positions.rows(), request.command.rows());
}

// A stream's diagnostics are published once, when they are made: popping and
// prefilling an exhausted stream again does not make them newer than the
// parent's own.
TEST_F(WindowedBuffers, OnlyNewStreamDiagnosticsHideTheParentsOwn) {
  ShaperWindowRequest request;
  request.command = Ur5Move();
  request.window_s = 0.1;
  ResidualSwitchLimits limits = LimitsAboveTheRawCommand();
  limits.max_search_s = kDt;  // the planner refuses: a fallback record
  request.residual_switch_limits = limits;
  const auto handle = parent_.CreateWindowedBuffer(request);
  // Preparing a single window is enough to make the planner run and its record reach the parent.
  handle->PrefillWindows(std::size_t{1});
  ASSERT_TRUE(parent_.LastResidualSwitchDiagnostics());
  EXPECT_EQ(parent_.LastResidualSwitchDiagnostics()->fallback_reason, "window_candidate_unavailable");

  ProcessTrajectoryRequest own;
  own.position_rad = RowMajorMatrixXd::Constant(50, 6, 0.2);  // never moves: no target
  own.residual_switch_limits = LimitsAboveTheRawCommand();
  // The parent now records a result of its own, with a different reason, so it is plain which of
  // the two is being read.
  parent_.ProcessTrajectory(own);
  ASSERT_TRUE(parent_.LastResidualSwitchDiagnostics());
  EXPECT_EQ(parent_.LastResidualSwitchDiagnostics()->fallback_reason, "target_not_found");
  // Running the stream to its end and asking for its tail must not publish the old record again,
  // which would put the stream's reason back in place of the parent's.
  handle->PrefillWindows(std::nullopt);
  handle->FinishTail();
  EXPECT_EQ(parent_.LastResidualSwitchDiagnostics()->fallback_reason, "target_not_found");
}

TEST_F(WindowedBuffers, QualificationRunsOnAChildAndLeavesTheParentAsItWas) {
  // The parent's own state: a trajectory it can continue, and diagnostics.
  ProcessTrajectoryRequest own;
  // A command that never moves leaves the reason target_not_found. A stream that is refused a plan
  // gives window_candidate_unavailable, so a record leaking from the qualification would show.
  own.position_rad = RowMajorMatrixXd::Constant(50, 6, 0.2);
  own.residual_switch_limits = LimitsAboveTheRawCommand();
  parent_.ProcessTrajectory(own);
  const auto open = parent_.CreateWindowedBuffer(PlainStream(1.0, ModalInferenceStrategy::FIXED));

  ShaperWindowRequest aligned;
  aligned.command = Ur5Move();
  aligned.window_s = 0.1;
  aligned.residual_switch_limits = LimitsAboveTheRawCommand();
  aligned.residual_switch_limits->max_search_s = kDt;
  const ShaperWindowQualificationResult result = parent_.QualifyWindowedBuffer(aligned, 1e6);
  // Passes although a search range of one sample makes the planner refuse: falling back to plain
  // shaping does not fail a qualification. The window count rules out a pass with nothing
  // measured.
  EXPECT_TRUE(result.passed);
  EXPECT_GT(result.measured_windows, 0u);
  // The selected length comes back in window_s and takes the place of the 0.1 s in the request.
  EXPECT_EQ(parent_.SelectQualifiedWindow(aligned, {0.2, 0.1}, 1e6).window_s, 0.2);
  EXPECT_EQ(parent_.LastResidualSwitchDiagnostics()->fallback_reason, "target_not_found")
      << "a qualification's stream is not the parent's";
  // The stream opened before the qualification must still deliver its first window, so the
  // qualification's child was closed without touching its siblings.
  ExpectOpenStream(*open);
}

// --- Task space --------------------------------------------------------------------

TEST(TaskSpaceWindowedBuffers, AreRegisteredChildrenHoldingTheirWindows) {
  // Declared before the session, so the bundle is destroyed after the session that was given its
  // path.
  const fixtures::ConstantModeBundle bundle(3);
  ShaperCore parent(fixtures::CartesianConfiguration(kDt, bundle.path()));
  TaskSpaceWindowRequest request;
  // Only the first coordinate moves, from 0.1 to 0.3. Windows of 0.04 s hold 10 samples each, so
  // the 60 command rows fill six.
  request.command = RowMajorMatrixXd::Zero(60, 3);
  request.command.col(0) = Eigen::VectorXd::LinSpaced(60, 0.1, 0.3);
  request.initial_joint_angles_rad = Vec({0.1, 0.0, 0.0});
  request.window_s = 0.04;
  request.prefill_windows = 2;
  const auto handle = parent.CreateTaskSpaceWindowedBuffer(request);
  EXPECT_TRUE(handle->HasNext());
  std::size_t next = 0;
  // One call without a bound prepares everything that remains, so the loop below only has to pop.
  handle->PrefillWindows(std::nullopt);
  while (auto window = handle->PopWindow()) {
    EXPECT_EQ(window->start_index, next);
    next = window->stop_index;
  }
  // At least 60, not exactly, because windows of the tail may continue past the command's last
  // row.
  EXPECT_GE(next, 60u);
  const auto reset_by_parent = parent.CreateTaskSpaceWindowedBuffer(request);
  EXPECT_TRUE(reset_by_parent->HasNext());
  // The stream still holds windows prepared in advance. The reset has to drop these too, so
  // popping gives nothing and no more can be prepared.
  parent.Reset();
  EXPECT_FALSE(reset_by_parent->HasNext());
  EXPECT_EQ(reset_by_parent->PopWindow(), std::nullopt);
  EXPECT_EQ(reset_by_parent->PrefillWindows(std::size_t{3}), 0u);
}

}  // namespace
}  // namespace vantrel::control::shaper::backend
