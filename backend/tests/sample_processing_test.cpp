// Sample processing: refusals before any change, the derivative estimates,
// the weight ramp, the undo of a failed sample, and samples agreeing with a
// whole trajectory.

#include <gtest/gtest.h>

#include <functional>
#include <limits>
#include <optional>
#include <string>

#include "backend_test_support.h"
#include "vantrel/control/shaper/backend/shaper_core.h"
#include "vantrel/testing/expect_error.h"
#include "vantrel/util/smootherstep.h"

namespace vantrel::control::shaper::backend {
namespace {

using native::ErrorCode;
using native::RowMajorMatrixXd;
using testing::Vec;

// Feeds commands to a ShaperCore one sample at a time and checks what the session carries from one
// call to the next: the last command, the velocity estimated from it and the current shaping
// weight. Because each call builds on those before it, the order of calls within a test is part of
// the test. Results are compared with a twin session given the same history, with a value worked
// out from the commands, or with the same rows shaped as one trajectory. Where a call is meant to
// throw, the session is used again afterwards to show that the call left nothing behind.
constexpr double kDt = 0.004;
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

const Eigen::VectorXd& Home() { return fixtures::Ur5Home(); }

// Sets just the command and the target weight; velocity, acceleration and the ramp timing keep the
// request's defaults unless a test changes them. The default weight 1.0 is also the weight a new
// session starts from, so it begins no ramp.
ProcessSampleRequest Sample(const Eigen::VectorXd& command, double weight = 1.0) {
  ProcessSampleRequest request;
  request.command_rad = command;
  request.vibration_shaping_weight = weight;
  return request;
}

struct SampleRefusal {
  // Used as the suffix of the generated test's name, so it must be unique within the table and
  // hold only characters that GoogleTest accepts there.
  std::string name;
  // Edits an otherwise valid request in place, so the refusal can come only from what this
  // touches.
  std::function<void(ProcessSampleRequest&)> change;
  ErrorCode code;
  std::string message;
  std::optional<std::string> field;
};

class SampleRefusals : public ::testing::TestWithParam<SampleRefusal> {};

TEST_P(SampleRefusals, LeaveTheSessionAsItWas) {
  ShaperCore refused(fixtures::Ur5Configuration(kDt));
  ShaperCore reference(fixtures::Ur5Configuration(kDt));
  for (ShaperCore* core : {&refused, &reference}) {
    // The target 0.4 differs from the starting weight 1.0, and two samples are far fewer than the
    // 25 of the default ramp. Both sessions are therefore in mid-ramp at the refused call, and a
    // ramp that it advanced or restarted would show in the weights compared at the end.
    core->ProcessSample(Sample(Home(), 0.4));
    core->ProcessSample(Sample(Home() + Eigen::VectorXd::Constant(6, 0.01), 0.4));
  }
  ProcessSampleRequest bad = Sample(Home() + Eigen::VectorXd::Constant(6, 0.02), 0.4);
  GetParam().change(bad);
  testing::ExpectNativeError([&] { refused.ProcessSample(bad); },
                             {GetParam().code, GetParam().message, GetParam().field, std::nullopt});
  // Repeats the command that most of the refused requests carried. Its step from the last accepted
  // sample is 0.01 rad, an estimated 2.5 rad/s; had the refused command been remembered as the
  // previous one, the step and the velocity would be 0.
  const ProcessSampleRequest next = Sample(Home() + Eigen::VectorXd::Constant(6, 0.02), 0.4);
  const ProcessSampleResult a = refused.ProcessSample(next);
  const ProcessSampleResult b = reference.ProcessSample(next);
  // Exact equality is fair here: both sessions run the same arithmetic on the same history.
  EXPECT_EQ(a.position, b.position);
  EXPECT_EQ(a.velocity, b.velocity);
  EXPECT_EQ(a.acceleration, b.acceleration);
  EXPECT_EQ(refused.CurrentVibrationShapingWeight(), reference.CurrentVibrationShapingWeight());
}

INSTANTIATE_TEST_SUITE_P(
    Requests, SampleRefusals,
    ::testing::Values(
        SampleRefusal{"CommandLength", [](ProcessSampleRequest& r) { r.command_rad = Home().head(5); },
                      ErrorCode::InvalidShape, "command_rad length must match num_joints. Expected shape (6,); got (5,).", "command_rad"},
        SampleRefusal{"NanCommand", [](ProcessSampleRequest& r) { r.command_rad[0] = kNaN; },
                      ErrorCode::InvalidArgument, "command_rad must contain only finite values", "command_rad"},
        SampleRefusal{"VelocityLength", [](ProcessSampleRequest& r) { r.command_velocity_rad_s = Vec({1.0}); },
                      ErrorCode::InvalidShape, "command_velocity_rad_s length must match num_joints. Expected shape (6,); got (1,).",
                      "command_velocity_rad_s"},
        SampleRefusal{"NanAcceleration",
                      [](ProcessSampleRequest& r) {
                        // All six entries are present, so the length check passes and the check
                        // for finite values is the one that refuses.
                        r.command_acceleration_rad_s2 = Eigen::VectorXd::Constant(6, kNaN);
                      },
                      ErrorCode::InvalidArgument, "command_acceleration_rad_s2 must contain only finite values",
                      "command_acceleration_rad_s2"},
        SampleRefusal{"Weight", [](ProcessSampleRequest& r) { r.vibration_shaping_weight = -0.1; },
                      ErrorCode::InvalidArgument, "vibration_shaping_weight must be in [0.0, 1.0]", std::nullopt},
        SampleRefusal{"TransitionDuration", [](ProcessSampleRequest& r) { r.vibration_weight_transition_s = -1.0; },
                      ErrorCode::InvalidArgument, "vibration_weight_transition_s must be non-negative",
                      std::nullopt},
        SampleRefusal{"Rate", [](ProcessSampleRequest& r) { r.vibration_weight_rate_per_s = 0.0; },
                      ErrorCode::InvalidArgument, "vibration_weight_rate_per_s must be positive", std::nullopt},
        SampleRefusal{"MaxTransition", [](ProcessSampleRequest& r) { r.max_transition_s = kNaN; },
                      ErrorCode::InvalidArgument, "max_transition_s must be finite and nonnegative",
                      "max_transition_s"}),
    [](const ::testing::TestParamInfo<SampleRefusal>& info) { return info.param.name; });

// At weight 0 the result is the raw sample with its estimated derivatives.
TEST(SampleProcessing, DerivativesAreEstimatedFromThePreviousSample) {
  ShaperCore core(fixtures::Ur5Configuration(kDt));
  // The zero transition time makes the weight jump from 1.0 to 0 at once; with a ramp, the first
  // results would still contain shaped motion. The lambda works on the one shared core, so each
  // call supplies the previous sample of the next.
  const auto raw = [&](const Eigen::VectorXd& command) {
    ProcessSampleRequest request = Sample(command, 0.0);
    request.vibration_weight_transition_s = 0.0;
    return core.ProcessSample(request);
  };
  const Eigen::VectorXd c1 = Home();
  const Eigen::VectorXd c2 = Home() + Vec({0.01, 0.0, -0.02, 0.0, 0.0, 0.005});
  const Eigen::VectorXd c3 = c2 + Vec({0.012, 0.001, -0.02, 0.0, 0.002, 0.004});
  const ProcessSampleResult first = raw(c1);
  EXPECT_EQ(first.position, c1);
  // With no earlier sample there is nothing to difference, so both estimates are exactly zero
  // rather than a jump from some assumed pose.
  EXPECT_TRUE(first.velocity.isZero(0.0) && first.acceleration.isZero(0.0));
  const ProcessSampleResult second = raw(c2);
  EXPECT_EQ(second.velocity, (c2 - c1) / kDt);
  // The velocity before this one was 0, so the whole new velocity counts as change: for the first
  // joint 0.01 / 0.004 = 2.5 rad/s, then 2.5 / 0.004 = 625 rad/s². Dividing twice, instead of once
  // by the squared period, keeps the rounding equal to the core's for the exact comparison.
  EXPECT_EQ(second.acceleration, ((c2 - c1) / kDt) / kDt);
  const ProcessSampleResult third = raw(c3);
  EXPECT_EQ(third.velocity, (c3 - c2) / kDt);
  // For the first joint the velocity goes from 2.5 to 3.0 rad/s, which gives 0.5 / 0.004 = 125
  // rad/s².
  EXPECT_EQ(third.acceleration, ((c3 - c2) / kDt - (c2 - c1) / kDt) / kDt);

  // After a whole trajectory the estimate starts from its last command row.
  ProcessTrajectoryRequest trajectory;
  trajectory.position_rad = fixtures::QuinticMove(c3, c3 + Eigen::VectorXd::Constant(6, 0.1), 0.2, kDt);
  trajectory.residual_shaping_strategy.reset();
  core.ProcessTrajectory(trajectory);
  const Eigen::VectorXd last = trajectory.position_rad.bottomRows(1).transpose();
  // A step of 0.004 rad from the last row is 1 rad/s. An estimate still starting from c3 would
  // also count the 0.1 rad of the move and come out near 26 rad/s. The expected value repeats the
  // addition and subtraction because their rounding need not give back exactly 0.004.
  EXPECT_EQ(raw(last + Eigen::VectorXd::Constant(6, 0.004)).velocity,
            ((last + Eigen::VectorXd::Constant(6, 0.004)) - last) / kDt);
}

// A new target weight is reached by a smootherstep ramp of 0.1 s (25
// samples), one sample per call.
TEST(SampleProcessing, TheWeightFollowsItsRampSampleBySample) {
  ShaperCore core(fixtures::Ur5Configuration(kDt));
  const int ramp = 25;
  // Three samples beyond the ramp check that the weight then stays at its target.
  for (int k = 0; k < ramp + 3; ++k) {
    // The same target is sent on every call, which must continue the running ramp and not start a
    // new one.
    core.ProcessSample(Sample(Home(), 0.2));
    // The first sample sits at the start of the ramp and the 25th at its end, hence the division
    // by 24: k = 0 gives 1.0, k = 12 gives the midpoint 0.6 and k = 24 gives 0.2.
    const double expected = k >= ramp - 1 ? 0.2 : 1.0 + (0.2 - 1.0) * util::Smootherstep(k / double(ramp - 1));
    EXPECT_NEAR(core.CurrentVibrationShapingWeight(), expected, 1e-12) << "sample " << k;
  }
}

// A mode far too slow for the sample period cannot be shaped (per axis: a
// shared impulse would clamp it into its band): the sample fails after its
// weight step, which is undone.
TEST(SampleProcessing, AFailedSampleLeavesTheWeightAsBefore) {
  const fixtures::ConstantModeBundle unshapeable(6, std::vector<double>(6, 1e-30));
  BackendConfiguration configuration = fixtures::Ur5Configuration(kDt, unshapeable.path());
  configuration.shared_impulse_policy = runtime::SharedImpulsePolicy::PER_AXIS;
  configuration.shared_impulse_shapes_all_joints = false;
  ShaperCore core(configuration);
  ProcessSampleRequest request = Sample(Home(), 0.3);
  // The session was constructed with this bundle without an error; the mode is rejected only once
  // a sample has to be shaped with it.
  EXPECT_THROW(core.ProcessSample(request), native::InvalidArgumentError);
  EXPECT_EQ(core.CurrentVibrationShapingWeight(), 1.0);
  // Nothing was remembered either: the next sample is again a first one.
  request.vibration_shaping_weight = 1.0;
  EXPECT_THROW(core.ProcessSample(request), native::InvalidArgumentError);
}

// With modes that do not depend on the pose, shaping the rows one sample at
// a time gives the positions of shaping them as one trajectory.
TEST(SampleProcessing, SamplesOverTheRowsEqualTheTrajectory) {
  const fixtures::ConstantModeBundle bundle(6);
  const RowMajorMatrixXd move = fixtures::QuinticMove(Home(), Home() + Eigen::VectorXd::Constant(6, 0.3), 0.4, kDt, 0.0,
                                                      0.05);
  // Two sessions are needed, since a run leaves its history in the core and a second run on the
  // same one would not start afresh.
  ShaperCore samples(fixtures::Ur5Configuration(kDt, bundle.path()));
  ShaperCore whole(fixtures::Ur5Configuration(kDt, bundle.path()));
  ProcessTrajectoryRequest request;
  request.position_rad = move;
  request.residual_shaping_strategy.reset();
  // A stream of samples cannot tell which row is its last, so the trajectory must not finish its
  // tail either if the two are to agree row by row.
  request.finalize_tail = false;
  const native::ShapedTrajectory trajectory = whole.ProcessTrajectory(request);
  for (Eigen::Index k = 0; k < move.rows(); ++k) {
    const ProcessSampleResult shaped = samples.ShapeSample(move.row(k).transpose(), std::nullopt, std::nullopt,
                                                           ModalInferenceStrategy::FIXED);
    EXPECT_LE((shaped.position - trajectory.positions.row(k).transpose()).cwiseAbs().maxCoeff(), 1e-12)
        << "row " << k;
  }
}

}  // namespace
}  // namespace vantrel::control::shaper::backend
