// A shaper core session's life: construction and its refusals, what a new
// session reports, reset, the payload change, the closed and moved-from
// states, and the accessors and pass-throughs.

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include "backend_test_support.h"
#include "vantrel/control/shaper/backend/shaper_core.h"
#include "vantrel/testing/expect_error.h"

namespace vantrel::control::shaper::backend {
namespace {

using native::ErrorCode;
using native::RowMajorMatrixXd;
using fixtures::ConstantModeBundle;
using testing::Rows;
using testing::Vec;

constexpr double kDt = 0.004;
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

const Eigen::VectorXd& Home() { return fixtures::Ur5Home(); }

// Moves all six joints by 0.2 from Home. The inputs are fixed, so repeated calls give equal rows,
// and tests may call it again to compare against what they passed in.
RowMajorMatrixXd ShortMove() {
  return fixtures::QuinticMove(Home(), Home() + Eigen::VectorXd::Constant(6, 0.2), 0.4, kDt, 0.02, 0.05);
}

TEST(ShaperCoreConstruction, ANewSessionReportsNothingYet) {
  ShaperCore core(fixtures::Ur5Configuration(kDt));
  EXPECT_TRUE(core.Capabilities().native_backend_available);
  EXPECT_EQ(core.SampleTimeS(), kDt);
  EXPECT_EQ(core.NumJoints(), 6u);
  EXPECT_FALSE(core.RequireZeroAccelerationRegion());
  EXPECT_EQ(core.CurrentVibrationShapingWeight(), 1.0);
  const runtime::ImpulseShaperDiagnostics d = core.ShapingDiagnostics();
  EXPECT_EQ(d.impulse_computations + d.impulse_reuse_hits + d.shaped_samples + d.tail_samples, 0);
  EXPECT_EQ(d.convolution_time_s, 0.0);
  EXPECT_FALSE(core.LastEffectiveModalParamsByAxis());
  EXPECT_TRUE(core.LastEffectiveModalParamsSequence().empty());
  EXPECT_FALSE(core.LastResidualSwitchDiagnostics());
  EXPECT_EQ(core.TailSupportSamples(), std::vector<std::size_t>(6, 0));
  // With nothing shaped yet there is no last position, and the argument comes back as the answer.
  // The reset test uses the same fallback to see that the memory is gone.
  EXPECT_EQ(core.LastShapedPosition(Home()), Home());
}

TEST(ShaperCoreConstruction, CountsAreComparedOnceBothFilesAreLoaded) {
  BackendConfiguration joints = fixtures::Ur5Configuration(kDt);
  // Six configured joints against a robot description with three. The expected message holds the
  // absolute, normalized path, so the test does not depend on how the fixture spells it.
  joints.urdf_filepath = fixtures::CartesianUrdf();
  // The file is named: a session may be configured with several robots'.
  testing::ExpectInvalidArgument([&] { ShaperCore core(joints); },
                                 "num_joints does not match the URDF movable-joint count (6 against 3 in " +
                                     std::filesystem::absolute(fixtures::CartesianUrdf()).lexically_normal().string() +
                                     ")",
                                 "num_joints");

  const ConstantModeBundle three_axes(3);
  // Here the robot matches and the bundle does not: it holds three axes where the configuration
  // asks for six.
  testing::ExpectInvalidArgument([&] { ShaperCore core(fixtures::Ur5Configuration(kDt, three_axes.path(), 6)); },
                                 "num_axes does not match the native model bundle", "num_axes");
}

TEST(ShaperCoreConstruction, ValidationComesBeforeLoadingAndTheBundleBeforeTheUrdf) {
  // Three faults at once: the threshold, the bundle and the URDF. The error that comes out shows
  // which check runs first.
  BackendConfiguration configuration = fixtures::Ur5Configuration(kDt, "/nonexistent/bundle");
  configuration.urdf_filepath = "/nonexistent/robot.urdf";
  configuration.probability_threshold = 2.0;
  testing::ExpectInvalidArgument([&] { ShaperCore core(configuration); },
                                 "probability_threshold must be in [0.0, 1.0]", "probability_threshold");
  // With the threshold back in range, both paths are still missing. The error must name
  // model_bundle.json, which shows that the bundle is opened before the URDF.
  configuration.probability_threshold = 0.5;
  try {
    ShaperCore core(configuration);
    ADD_FAILURE() << "a missing bundle was accepted";
  } catch (const native::Error& error) {
    EXPECT_EQ(error.code, ErrorCode::NotFound);
    EXPECT_NE(std::string(error.what()).find("model_bundle.json"), std::string::npos) << error.what();
  }
}

TEST(ShaperCoreSession, ResetForgetsWhatTheSessionRemembers) {
  ShaperCore core(fixtures::Ur5Configuration(kDt));
  ProcessTrajectoryRequest request;
  request.position_rad = ShortMove();
  request.vibration_shaping_weight = 0.7;
  request.residual_shaping_strategy.reset();
  core.ProcessTrajectory(request);
  window::TrajectoryWindow window;
  window.command = ShortMove().topRows(5);
  window.command_velocity = RowMajorMatrixXd::Zero(5, 6);
  window.command_acceleration = RowMajorMatrixXd::Zero(5, 6);
  window.time_s = Vec({0.0, 0.004, 0.008, 0.012, 0.016});
  core.ProcessWindow(window, 1.0, std::nullopt, {}, ModalInferenceStrategy::FIXED);
  // These assertions make sure there is something to forget; without them the checks after Reset
  // could pass on a session that had remembered nothing.
  ASSERT_TRUE(core.LastEffectiveModalParamsByAxis());
  ASSERT_NE(core.LastShapedPosition(Home()), Home());
  ASSERT_GT(core.TailSupportSamples()[0], 0u);

  core.Reset();
  EXPECT_EQ(core.CurrentVibrationShapingWeight(), 1.0);
  EXPECT_FALSE(core.LastEffectiveModalParamsByAxis());
  EXPECT_TRUE(core.LastEffectiveModalParamsSequence().empty());
  EXPECT_EQ(core.LastShapedPosition(Home()), Home());
  EXPECT_EQ(core.TailSupportSamples(), std::vector<std::size_t>(6, 0));
  // The shapers are new, and their counts start again.
  EXPECT_EQ(core.ShapingDiagnostics().shaped_samples, 0);
  // A session of shapers per axis restarts them in place: they shape and
  // count as a new session's, the same output to the bit, the same builds
  // and reuses of impulses.
  BackendConfiguration per_axis = fixtures::Ur5Configuration(kDt);
  per_axis.shared_impulse_policy = runtime::SharedImpulsePolicy::PER_AXIS;
  per_axis.shared_impulse_shapes_all_joints = false;
  // One session processes the request, is reset and processes it again, while the other sees it
  // once. Any shaper history that survived the reset would show in the positions, the
  // accelerations or the counts.
  ShaperCore restarted(per_axis);
  ShaperCore fresh(per_axis);
  restarted.ProcessTrajectory(request);
  restarted.Reset();
  const native::ShapedTrajectory again = restarted.ProcessTrajectory(request);
  const native::ShapedTrajectory anew = fresh.ProcessTrajectory(request);
  // Compared with == and no tolerance, so even a difference in the last bit fails.
  EXPECT_TRUE(again.positions == anew.positions);
  EXPECT_TRUE(again.accelerations == anew.accelerations);
  fixtures::ExpectSameShapingCounts(restarted.ShapingDiagnostics(), fresh.ShapingDiagnostics());
}

TEST(ShaperCoreSession, TailSupportFollowsThePolicy) {
  const ConstantModeBundle three_axes(3);
  BackendConfiguration per_axis = fixtures::Ur5Configuration(kDt, three_axes.path(), 3);
  per_axis.shared_impulse_policy = runtime::SharedImpulsePolicy::PER_AXIS;
  per_axis.shared_impulse_shapes_all_joints = false;
  BackendConfiguration shared = fixtures::Ur5Configuration(kDt, three_axes.path(), 3);
  // The bundle has three axes for six joints. Per axis, the first three joints are shaped and the
  // rest pass through; with the shared impulse all six are shaped.
  for (const auto& [configuration, shaped] : {std::make_pair(per_axis, 3), std::make_pair(shared, 6)}) {
    ShaperCore core(configuration);
    core.ShapeTrajectory(ShortMove(), std::nullopt, std::nullopt, std::nullopt, std::nullopt,
                         ModalInferenceStrategy::FIXED);
    const std::vector<std::size_t> support = core.TailSupportSamples();
    ASSERT_EQ(support.size(), 6u);
    for (std::size_t j = 0; j < 6; ++j) {
      // A joint has tail support exactly when it is shaped. Joint 4, for example, must report zero
      // under PER_AXIS, since 4 < 3 is false, and a positive count with the shared impulse, since
      // 4 < 6.
      EXPECT_EQ(support[j] > 0, static_cast<int>(j) < shaped) << "joint " << j << " with " << shaped << " shaped";
    }
  }
}

// MAX_DELAY_AXIS ranks the axes by the delay of their ZVD impulses, which
// the session's delay evaluator measures at its period: with constant modes
// the slowest axis (axis 2 here) gives every row its modes.
TEST(ShaperCoreSession, MaxDelayPolicyShapesWithTheLongestImpulse) {
  // A ZVD impulse sequence lasts about one vibration period, so the lowest frequency has the
  // longest delay. Axis 2 at 15 takes twice as long as the next slowest, axis 1 at 30. It sits in
  // the middle of the list, so a policy that took the first or last axis would fail.
  const std::vector<double> frequencies = {40.0, 30.0, 15.0, 50.0, 60.0, 70.0};
  const ConstantModeBundle bundle(6, frequencies);
  BackendConfiguration configuration = fixtures::Ur5Configuration(kDt, bundle.path());
  configuration.shared_impulse_policy = runtime::SharedImpulsePolicy::MAX_DELAY_AXIS;
  ShaperCore core(configuration);
  core.ShapeTrajectory(ShortMove(), std::nullopt, std::nullopt, std::nullopt, std::nullopt,
                       ModalInferenceStrategy::ADAPTIVE);
  const auto sequence = core.LastEffectiveModalParamsSequence();
  // One entry for each row of the command, and in each entry one set of modes per axis. The first
  // axis is enough to tell the policies apart: its own frequency is 40, so finding 15 there means
  // that it took over the modes of axis 2.
  ASSERT_EQ(sequence.size(), static_cast<std::size_t>(ShortMove().rows()));
  for (const auto& row : sequence) {
    ASSERT_EQ(row.size(), 6u);
    ASSERT_EQ(row.front().rows(), 1);
    EXPECT_NEAR(row.front()(0, 0), 15.0, 1e-5);
    EXPECT_NEAR(row.front()(0, 1), 0.06, 1e-6);
  }
}

TEST(ShaperCoreSession, PayloadChangeRebuildsTheRobotAndRestartsModalInference) {
  ShaperCore core(fixtures::Ur5Configuration(kDt));
  testing::ExpectInvalidArgument([&] { core.SetTcpPayloadMassKg(-1.0); },
                                 "tcp_payload_mass_kg must be finite and nonnegative", "tcp_payload_mass_kg");
  // The refused mass was not stored: the configuration still holds the earlier value.
  EXPECT_EQ(core.Configuration().tcp_payload_mass_kg, 0.0);
  const Eigen::VectorXd inertia_before = core.ComputeInertia(Home());
  core.SetTcpPayloadMassKg(2.0);
  EXPECT_EQ(core.Configuration().tcp_payload_mass_kg, 2.0);
  // The new mass has to reach the robot model and not just the configuration, so the inertia of
  // the first joint must grow at the same pose.
  EXPECT_GT(core.ComputeInertia(Home())[0], inertia_before[0]);

  // A fixed stream keeps the modes of its first sample until modal inference
  // restarts; a payload change restarts it even for the same mass.
  const Eigen::VectorXd elsewhere = Home() + Vec({0.8, 0.6, -0.9, 0.0, 0.0, 0.0});
  // The first sample of the stream fixes the modes at Home, and the samples after it at the other
  // pose keep them.
  core.ShapeSample(Home(), std::nullopt, std::nullopt, ModalInferenceStrategy::FIXED);
  core.ShapeSample(elsewhere, std::nullopt, std::nullopt, ModalInferenceStrategy::FIXED);
  // Read after the stream has moved to the other pose, so the samples that follow repeat the same
  // command. What is then left to cause another impulse build is the payload call.
  const std::int64_t builds = core.ShapingDiagnostics().impulse_computations;
  core.ShapeSample(elsewhere, std::nullopt, std::nullopt, ModalInferenceStrategy::FIXED);
  EXPECT_EQ(core.ShapingDiagnostics().impulse_computations, builds);
  // The mass is already 2.0. A shortcut that skipped an unchanged mass would keep the old modes
  // and fail the next count, which expects exactly one more build.
  core.SetTcpPayloadMassKg(2.0);
  core.ShapeSample(elsewhere, std::nullopt, std::nullopt, ModalInferenceStrategy::FIXED);
  EXPECT_EQ(core.ShapingDiagnostics().impulse_computations, builds + 1);
}

TEST(ShaperCoreSession, StatesAndPassThroughsCheckTheirArguments) {
  ShaperCore core(fixtures::Ur5Configuration(kDt));
  // A command without rows is valid input and gives a result without rows, not an error.
  EXPECT_EQ(core.GenerateStates(RowMajorMatrixXd(0, 6)).rows(), 0);
  EXPECT_EQ(core.GenerateStates(ShortMove()), ShortMove());
  // Seven columns for six joints. The error carries the expected and the actual shape as well as
  // the argument's name, and all of these are compared.
  testing::ExpectNativeError([&] { core.GenerateStates(RowMajorMatrixXd::Zero(2, 7)); },
                             {ErrorCode::InvalidShape, "command_rad must be shaped [N, num_joints]. Expected shape (N, 6); got (2, 7).", "command_rad",
                              std::nullopt});
  testing::ExpectNativeError([&] { core.ComputeForwardKinematics(Home().head(5)); },
                             {ErrorCode::InvalidShape, "joint_angles_rad length must match num_joints. Expected shape (6,); got (5,).",
                              "joint_angles_rad", std::nullopt});
  Eigen::VectorXd nan_angles = Home();
  // A single bad entry in a vector of the right length, so the length check passes and the finite
  // check has to find it.
  nan_angles[2] = kNaN;
  testing::ExpectInvalidArgument([&] { core.ComputeForwardKinematics(nan_angles); },
                                 "joint_angles_rad must contain only finite values", "joint_angles_rad");
  // The same vector inside a state: the error names the field with its `state.` prefix, so the
  // caller can tell which argument was wrong.
  testing::ExpectInvalidArgument([&] { core.ComputeNnInputs(runtime::RobotState{nan_angles, std::nullopt}); },
                                 "state.joint_angles_rad must contain only finite values", "state.joint_angles_rad");
  EXPECT_EQ(core.ComputeForwardKinematics(Home()).size(), 3);
  EXPECT_EQ(core.BuildShaperFeatureTensor({runtime::RobotState{Home(), std::nullopt}}).size(), 1u);
  EXPECT_EQ(core.InferFittedModeSequence({runtime::RobotState{Home(), std::nullopt}}).size(), 1u);
  // An elevation of a quarter turn and a radius of 1 put the point straight above the polar
  // origin. That origin therefore lies at height 1.29 - 1.0 = 0.29 and not at the zero of the
  // Cartesian frame.
  const auto [elevation, radius] = core.CartesianToPolar(Vec({0.0, 0.125, 1.29}));
  EXPECT_NEAR(elevation, M_PI / 2, 1e-12);
  EXPECT_NEAR(radius, 1.0, 1e-12);
}

// Every operation that uses the shaping state, after Close.
struct ClosedCase {
  // Becomes the last part of the generated test name, so it has to be unique among the cases and
  // hold only letters, digits and underscores.
  std::string name;
  std::function<void(ShaperCore&)> call;
};

class ClosedSession : public ::testing::TestWithParam<ClosedCase> {};

// Each case builds and closes a session of its own, so the cases can run in any order. Code and
// message are both checked, which keeps any other failure from passing as a refusal.
TEST_P(ClosedSession, RefusesWithCodeNine) {
  ShaperCore core(fixtures::Ur5Configuration(kDt));
  core.Close();
  testing::ExpectNativeError([&] { GetParam().call(core); }, ErrorCode::SessionClosed,
                             "shaper core session is closed");
}

// Built on the first call, while a test runs, and shared from then on. The cases only read it, so
// one copy serves them all.
const RowMajorMatrixXd& Move() {
  static const RowMajorMatrixXd move = ShortMove();
  return move;
}

INSTANTIATE_TEST_SUITE_P(
    Operations, ClosedSession,
    ::testing::Values(
        ClosedCase{"Reset", [](ShaperCore& c) { c.Reset(); }},
        ClosedCase{"SetTcpPayloadMassKg", [](ShaperCore& c) { c.SetTcpPayloadMassKg(1.0); }},
        ClosedCase{"ShapingDiagnostics", [](ShaperCore& c) { c.ShapingDiagnostics(); }},
        ClosedCase{"LastEffectiveModalParamsSequence", [](ShaperCore& c) { c.LastEffectiveModalParamsSequence(); }},
        ClosedCase{"LastEffectiveModalParamsByAxis", [](ShaperCore& c) { c.LastEffectiveModalParamsByAxis(); }},
        ClosedCase{"GenerateStates", [](ShaperCore& c) { c.GenerateStates(Move()); }},
        ClosedCase{"ResidualPathValues", [](ShaperCore& c) { c.ResidualPathValues(Move()); }},
        ClosedCase{"TailSupportSamples", [](ShaperCore& c) { c.TailSupportSamples(); }},
        ClosedCase{"ComputeForwardKinematics", [](ShaperCore& c) { c.ComputeForwardKinematics(Home()); }},
        ClosedCase{"ComputeInertia", [](ShaperCore& c) { c.ComputeInertia(Home()); }},
        ClosedCase{"CartesianToPolar", [](ShaperCore& c) { c.CartesianToPolar(Vec({0.0, 0.0, 1.0})); }},
        ClosedCase{"ComputeNnInputs", [](ShaperCore& c) { c.ComputeNnInputs({Home(), std::nullopt}); }},
        ClosedCase{"BuildShaperFeatureTensor", [](ShaperCore& c) { c.BuildShaperFeatureTensor({}); }},
        ClosedCase{"InferFittedModes", [](ShaperCore& c) { c.InferFittedModes({Home(), std::nullopt}); }},
        ClosedCase{"InferFittedModeSequence", [](ShaperCore& c) { c.InferFittedModeSequence({}); }},
        ClosedCase{"ProcessTrajectory",
                   [](ShaperCore& c) {
                     // A request with a real command, so that the refusal comes from the closed
                     // state and not from the input.
                     ProcessTrajectoryRequest request;
                     request.position_rad = Move();
                     c.ProcessTrajectory(request);
                   }},
        ClosedCase{"ShapeTrajectory",
                   [](ShaperCore& c) {
                     c.ShapeTrajectory(Move(), std::nullopt, std::nullopt, std::nullopt, std::nullopt,
                                       ModalInferenceStrategy::FIXED);
                   }},
        ClosedCase{"FiniteDifferenceFirst", [](ShaperCore& c) { c.FiniteDifferenceFirst(Move()); }},
        ClosedCase{"FiniteDifferenceSecond", [](ShaperCore& c) { c.FiniteDifferenceSecond(Move()); }},
        ClosedCase{"ProcessSample",
                   [](ShaperCore& c) {
                     ProcessSampleRequest request;
                     request.command_rad = Home();
                     c.ProcessSample(request);
                   }},
        ClosedCase{"ShapeSample",
                   [](ShaperCore& c) {
                     c.ShapeSample(Home(), std::nullopt, std::nullopt, ModalInferenceStrategy::FIXED);
                   }},
        ClosedCase{"LastResidualSwitchDiagnostics", [](ShaperCore& c) { c.LastResidualSwitchDiagnostics(); }},
        ClosedCase{"SelectFixedModalSnapshot", [](ShaperCore& c) { c.SelectFixedModalSnapshot(Move(), Move(), Move()); }},
        ClosedCase{"SelectResidualModalSnapshot",
                   [](ShaperCore& c) {
                     c.SelectResidualModalSnapshot(Move(), Move(), Move(), 0, ModalInferenceStrategy::FIXED, {});
                   }},
        ClosedCase{"ProcessWindow",
                   [](ShaperCore& c) {
                     // The window is empty, yet the closed error is still expected: the session's
                     // state has to be checked before the window's contents. The task-space cases
                     // rely on the same order with their empty requests.
                     c.ProcessWindow(window::TrajectoryWindow{}, 1.0, std::nullopt, {},
                                     ModalInferenceStrategy::FIXED);
                   }},
        ClosedCase{"FinalizeTail", [](ShaperCore& c) { c.FinalizeTail(Home(), 0.0, 0); }},
        ClosedCase{"ShapeTailChunk", [](ShaperCore& c) { c.ShapeTailChunk(Home(), 0.0, 0, 3, {}); }},
        ClosedCase{"LastShapedPosition", [](ShaperCore& c) { c.LastShapedPosition(Home()); }},
        ClosedCase{"ProcessTaskSpaceTrajectory",
                   [](ShaperCore& c) { c.ProcessTaskSpaceTrajectory(TaskSpaceWindowRequest{}); }},
        ClosedCase{"ProcessTaskSpaceTrajectoryWithSolver",
                   [](ShaperCore& c) {
                     // A minimal solver, there because the call takes one by reference. It reports
                     // the session's six joints and would return its seed, but a closed session is
                     // expected to refuse before it solves anything.
                     struct NoSolver final : runtime::TaskSpaceIkSolver {
                       std::size_t JointCount() const override { return 6; }
                       runtime::TaskSpaceIkResult Solve(const Eigen::VectorXd&, const Eigen::VectorXd& seed) override {
                         return {seed, std::nullopt};
                       }
                     } solver;
                     c.ProcessTaskSpaceTrajectoryWithSolver(TaskSpaceWindowRequest{}, solver);
                   }}),
    [](const ::testing::TestParamInfo<ClosedCase>& info) { return info.param.name; });

// Shares its name with the parameterized fixture without a clash, because googletest registers
// that suite under its prefix, as Operations/ClosedSession.
TEST(ClosedSession, AccessorsStillAnswerAndClosingAgainDoesNothing) {
  ShaperCore core(fixtures::Ur5Configuration(kDt));
  ProcessTrajectoryRequest request;
  request.position_rad = Move();
  // Differs from the 1.0 that a new session reports, so the last check can tell a weight kept
  // through Close from one put back to its default.
  request.vibration_shaping_weight = 0.25;
  request.residual_shaping_strategy.reset();
  core.ProcessTrajectory(request);
  core.Close();
  // The second Close must neither throw nor disturb what the accessors report.
  core.Close();
  EXPECT_EQ(core.Configuration().num_joints, 6u);
  EXPECT_TRUE(core.Capabilities().native_backend_available);
  EXPECT_EQ(core.SampleTimeS(), kDt);
  EXPECT_EQ(core.NumJoints(), 6u);
  EXPECT_FALSE(core.RequireZeroAccelerationRegion());
  EXPECT_EQ(core.CurrentVibrationShapingWeight(), 0.25);
}

TEST(MovedFromSession, ClosesQuietlyAndRefusesEverythingElse) {
  ShaperCore core(fixtures::Ur5Configuration(kDt));
  ShaperCore moved(std::move(core));
  EXPECT_NO_THROW(core.Close());  // NOLINT(bugprone-use-after-move): the empty state is the point
  // A moved-from session is emptier than a closed one: a closed session still answers SampleTimeS,
  // while this one refuses even the accessors. The error is a std::logic_error, as for misuse of
  // the object.
  EXPECT_THROW(core.SampleTimeS(), std::logic_error);
  EXPECT_THROW(core.Reset(), std::logic_error);
  EXPECT_EQ(moved.NumJoints(), 6u);
  // Assigning a live session brings the empty object back to use. The Close made on it while it
  // was empty has left no mark, since Reset works again and does not report a closed session.
  core = std::move(moved);
  EXPECT_EQ(core.NumJoints(), 6u);
  EXPECT_NO_THROW(core.Reset());
}

}  // namespace
}  // namespace vantrel::control::shaper::backend
