// Trajectory processing: the refusals in their order and that they change
// nothing, derived derivatives, continuation of one request by the next,
// the tail and the plain blend.

#include <gtest/gtest.h>

#include <functional>
#include <limits>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "backend_test_support.h"
#include "vantrel/control/runtime/impulse_shaper.h"
#include "vantrel/control/shaper/backend/shaper_core.h"
#include "vantrel/testing/expect_error.h"

namespace vantrel::control::shaper::backend {
namespace {

using native::ErrorCode;
using native::RowMajorMatrixXd;
using testing::Rows;
using testing::Vec;

// Feeds joint trajectories to ShaperCore::ProcessTrajectory and checks what comes back and what
// the session remembers afterwards. Move() supplies the path and PlainRequest() wraps it with
// pinned modes and no residual step, so the rows depend on little besides the command, the weight
// and the session's past. Since that past matters, the tests prove a rule by giving two sessions
// histories that differ in one respect and comparing their next rows, mostly without tolerance.
// The order of calls on a session is therefore part of each such test. The remaining tests check
// derivatives, tail length, blending and the reported modes against values computed here.
constexpr double kDt = 0.004;
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

const Eigen::VectorXd& Home() { return fixtures::Ur5Home(); }

// The expected refusal messages depend on this length: the part of the default move from its
// middle row on must have 43 rows. Changing the duration, the two 0.02 arguments or kDt means
// updating those texts.
RowMajorMatrixXd Move(double move_s = 0.3) {
  return fixtures::QuinticMove(Home(), Home() + Vec({0.3, -0.2, 0.25, 0.1, -0.15, 0.2}), move_s, kDt, 0.02, 0.02);
}

// One mode per axis, the same for every sample.
std::vector<runtime::ModalParameterMatrix> FixedModes(std::size_t axes, double first_rad_s = 30.0) {
  std::vector<runtime::ModalParameterMatrix> modes;
  // With six axes the first column runs 30, 35, 40, 45, 50, 55. The values differ so that a test
  // can tell whose mode a joint was shaped with.
  for (std::size_t a = 0; a < axes; ++a) modes.push_back(Rows({{first_rad_s + 5.0 * static_cast<double>(a), 0.06}}));
  return modes;
}

// Resets the residual step and fixes the modes for six axes; a test that needs the aligned tail or
// adaptive inference sets it again on the returned request.
ProcessTrajectoryRequest PlainRequest(RowMajorMatrixXd positions) {
  ProcessTrajectoryRequest request;
  request.position_rad = std::move(positions);
  request.residual_shaping_strategy.reset();
  request.fixed_modal_params_by_axis = FixedModes(6);
  return request;
}

// One way to spoil a valid request, with the error it must cause. An empty field means that the
// error must name no field.
struct RefusalCase {
  std::string name;
  std::function<void(ProcessTrajectoryRequest&)> change;
  ErrorCode code;
  std::string message;
  std::optional<std::string> field;
};

class TrajectoryRefusal : public ::testing::TestWithParam<RefusalCase> {};

// Each refusal comes before the shapers, the weight or the remembered
// samples change: a continuation of the move shaped before it still
// continues it exactly.
TEST_P(TrajectoryRefusal, IsThrownBeforeTheSessionChanges) {
  const RowMajorMatrixXd move = Move();
  const Eigen::Index half = move.rows() / 2;
  ShaperCore refused(fixtures::Ur5Configuration(kDt));
  ShaperCore reference(fixtures::Ur5Configuration(kDt));
  // Both sessions get the same first half. Only one of them then sees the bad request, so any
  // later difference between them comes from the refusal.
  for (ShaperCore* core : {&refused, &reference}) {
    // The block ends on row half, and the later requests begin on row half. This shared row is
    // what makes the second request a continuation.
    ProcessTrajectoryRequest first = PlainRequest(move.topRows(half + 1));
    // Zeros are given for both derivatives here and in the second request so that they agree at
    // the shared row. Derivatives derived from the positions would be one-sided at the block ends,
    // could differ there and would cause a reset.
    first.command_velocity_rad_s = RowMajorMatrixXd::Zero(half + 1, 6);
    first.command_acceleration_rad_s2 = RowMajorMatrixXd::Zero(half + 1, 6);
    // A tail would append rows after the shared one, and the next request would no longer continue
    // from it.
    first.finalize_tail = false;
    // Half weight differs from the 1.5 and -1.0 that the cases ask for, so a weight taken over
    // from a refused request would show.
    first.vibration_shaping_weight = 0.5;
    core->ProcessTrajectory(first);
  }
  ProcessTrajectoryRequest bad = PlainRequest(move.bottomRows(move.rows() - half));
  GetParam().change(bad);
  testing::ExpectNativeError([&] { refused.ProcessTrajectory(bad); },
                             {GetParam().code, GetParam().message, GetParam().field, std::nullopt});
  EXPECT_EQ(refused.CurrentVibrationShapingWeight(), 0.5);

  ProcessTrajectoryRequest second = PlainRequest(move.bottomRows(move.rows() - half));
  second.command_velocity_rad_s = RowMajorMatrixXd::Zero(move.rows() - half, 6);
  second.command_acceleration_rad_s2 = RowMajorMatrixXd::Zero(move.rows() - half, 6);
  // Exact equality covers the shapers' stored samples as well as the remembered last row: had the
  // refused call reset or advanced either, these rows would differ.
  EXPECT_EQ(refused.ProcessTrajectory(second).positions, reference.ProcessTrajectory(second).positions);
}

const char* const kVelocityShape =
    "command_velocity_rad_s must be shaped [N, num_joints]. Expected shape (N, 6) with N >= 1; got (43, 7).";

// Several cases fix the order or the edge of a check. The 3 by 5 acceleration has wrong rows too,
// but its columns are reported. A mode whose second column is exactly 1.0 is refused, so the bound
// is open there. The limits are checked although PlainRequest() asks for no residual step.
INSTANTIATE_TEST_SUITE_P(
    Requests, TrajectoryRefusal,
    ::testing::Values(
        RefusalCase{"NoRows", [](ProcessTrajectoryRequest& r) { r.position_rad.resize(0, 6); },
                    ErrorCode::InvalidShape,
                    "position_rad must be shaped [N, num_joints]. Expected shape (N, 6) with N >= 1; got (0, 6).", "position_rad"},
        RefusalCase{"WrongColumns", [](ProcessTrajectoryRequest& r) { r.position_rad = Rows({{1, 2, 3, 4, 5}}); },
                    ErrorCode::InvalidShape,
                    "position_rad must be shaped [N, num_joints]. Expected shape (N, 6) with N >= 1; got (1, 5).", "position_rad"},
        RefusalCase{"NanPosition", [](ProcessTrajectoryRequest& r) { r.position_rad(1, 2) = kNaN; },
                    ErrorCode::InvalidArgument, "position_rad must contain only finite values", "position_rad"},
        RefusalCase{"VelocityColumns",
                    [](ProcessTrajectoryRequest& r) {
                      r.command_velocity_rad_s = RowMajorMatrixXd::Zero(r.position_rad.rows(), 7);
                    },
                    ErrorCode::InvalidShape, kVelocityShape, "command_velocity_rad_s"},
        RefusalCase{"NanVelocity",
                    [](ProcessTrajectoryRequest& r) {
                      r.command_velocity_rad_s = RowMajorMatrixXd::Zero(r.position_rad.rows(), 6);
                      (*r.command_velocity_rad_s)(0, 0) = kNaN;
                    },
                    ErrorCode::InvalidArgument, "command_velocity_rad_s must contain only finite values",
                    "command_velocity_rad_s"},
        RefusalCase{"AccelerationColumns",
                    [](ProcessTrajectoryRequest& r) { r.command_acceleration_rad_s2 = RowMajorMatrixXd::Zero(3, 5); },
                    ErrorCode::InvalidShape,
                    "command_acceleration_rad_s2 must be shaped [N, num_joints]. Expected shape (N, 6) with N >= 1; got (3, 5).",
                    "command_acceleration_rad_s2"},
        RefusalCase{"DerivativeRows",
                    [](ProcessTrajectoryRequest& r) {
                      r.command_velocity_rad_s = RowMajorMatrixXd::Zero(r.position_rad.rows() - 1, 6);
                    },
                    ErrorCode::InvalidShape, "command derivatives must match command shape. Expected shape (43, 6); got (42, 6).", std::nullopt},
        RefusalCase{"TimeLength", [](ProcessTrajectoryRequest& r) { r.time_s = Vec({0.0, 1.0}); },
                    ErrorCode::InvalidShape, "time_s length must match command samples. Expected shape (43,); got (2,).", "time_s"},
        RefusalCase{"NanTime",
                    [](ProcessTrajectoryRequest& r) {
                      r.time_s = Eigen::VectorXd::LinSpaced(r.position_rad.rows(), 0.0, 1.0);
                      (*r.time_s)[3] = kNaN;
                    },
                    ErrorCode::InvalidArgument, "time_s must contain only finite values", "time_s"},
        RefusalCase{"InfiniteTime",
                    [](ProcessTrajectoryRequest& r) {
                      // Infinity in the last place keeps the stamps strictly increasing, so only
                      // the check for finite values can catch it.
                      r.time_s = Eigen::VectorXd::LinSpaced(r.position_rad.rows(), 0.0, 1.0);
                      (*r.time_s)[r.position_rad.rows() - 1] = kInf;
                    },
                    ErrorCode::InvalidArgument, "time_s must contain only finite values", "time_s"},
        RefusalCase{"RepeatedTime",
                    [](ProcessTrajectoryRequest& r) {
                      // Equal neighbours are refused here, although the task-space call accepts
                      // them.
                      r.time_s = Eigen::VectorXd::LinSpaced(r.position_rad.rows(), 0.0, 1.0);
                      (*r.time_s)[4] = (*r.time_s)[3];
                    },
                    ErrorCode::InvalidArgument, "time_s must be strictly increasing", "time_s"},
        RefusalCase{"Weight", [](ProcessTrajectoryRequest& r) { r.vibration_shaping_weight = 1.5; },
                    ErrorCode::InvalidArgument, "vibration_shaping_weight must be in [0.0, 1.0]", std::nullopt},
        RefusalCase{"Margin", [](ProcessTrajectoryRequest& r) { r.residual_transition_margin_s = -1e-9; },
                    ErrorCode::InvalidArgument, "residual_transition_margin_s must be finite and nonnegative",
                    "residual_transition_margin_s"},
        RefusalCase{"FixedModesWhenAdaptiveEvenEmpty",
                    [](ProcessTrajectoryRequest& r) {
                      r.modal_inference_strategy = ModalInferenceStrategy::ADAPTIVE;
                      // Replaces the six matrices with an empty list that is still present.
                      // Presence alone is the fault under adaptive inference, not the contents.
                      r.fixed_modal_params_by_axis.emplace();
                    },
                    ErrorCode::InvalidArgument, "fixed_modal_params_by_axis requires fixed modal inference",
                    "fixed_modal_params_by_axis"},
        RefusalCase{"FixedModesCount", [](ProcessTrajectoryRequest& r) { r.fixed_modal_params_by_axis = FixedModes(5); },
                    ErrorCode::InvalidShape, "fixed_modal_params_by_axis length must match num_axes. Expected length 6; got 5.",
                    "fixed_modal_params_by_axis"},
        RefusalCase{"FixedModesUndamped",
                    [](ProcessTrajectoryRequest& r) { (*r.fixed_modal_params_by_axis)[3](0, 1) = 1.0; },
                    ErrorCode::InvalidArgument,
                    "fixed_modal_params_by_axis must contain finite, physically valid [modes, 2] matrices",
                    "fixed_modal_params_by_axis"},
        RefusalCase{"ProfileLength",
                    [](ProcessTrajectoryRequest& r) {
                      r.vibration_shaping_weight_profile = Eigen::VectorXd::Ones(r.position_rad.rows() - 1);
                    },
                    ErrorCode::InvalidArgument,
                    "vibration_shaping_weight_profile must be finite, aligned, and in [0.0, 1.0]",
                    "vibration_shaping_weight_profile"},
        RefusalCase{"LimitLength",
                    [](ProcessTrajectoryRequest& r) {
                      r.residual_switch_limits.emplace();
                      r.residual_switch_limits->max_jerk_rad_s3 = Vec({1.0, 2.0});
                    },
                    ErrorCode::InvalidShape, "max_jerk_rad_s3 length must match num_joints. Expected shape (6,); got (2,).", "max_jerk_rad_s3"},
        RefusalCase{"LimitResolution",
                    [](ProcessTrajectoryRequest& r) {
                      r.residual_switch_limits.emplace();
                      r.residual_switch_limits->search_resolution_s = 0.0;
                    },
                    ErrorCode::InvalidArgument, "search_resolution_s must be finite and positive",
                    "search_resolution_s"},
        RefusalCase{"OnlyTheFirstFaultIsReported",
                    [](ProcessTrajectoryRequest& r) {
                      // Both the weight and the stamps are wrong, and the length of the stamps
                      // must be reported, so the time check comes ahead of the weight check.
                      r.vibration_shaping_weight = -1.0;
                      r.time_s = Vec({0.0});
                    },
                    ErrorCode::InvalidShape, "time_s length must match command samples. Expected shape (43,); got (1,).", "time_s"}),
    [](const ::testing::TestParamInfo<RefusalCase>& info) { return info.param.name; });

// The payload a request carries is applied only once the whole request has
// passed its checks: a refused request leaves the session's payload, and
// with it the modes, as they were; an accepted one applies it.
TEST(TrajectoryProcessing, APayloadIsAppliedOnlyOnceTheRequestIsAccepted) {
  ShaperCore core(fixtures::Ur5Configuration(kDt));
  ProcessTrajectoryRequest request = PlainRequest(Move());
  request.tcp_payload_mass_kg = 1.5;
  // NaN is neither below 0 nor above 1, so the range check has to be written in a way that refuses
  // it as well.
  request.vibration_shaping_weight = kNaN;
  EXPECT_THROW(core.ProcessTrajectory(request), native::InvalidArgumentError);
  EXPECT_EQ(core.Configuration().tcp_payload_mass_kg, 0.0);
  // The same request is sent again with only the weight mended, so the payload of 1.5 was
  // acceptable all along and only the other fault kept it out.
  request.vibration_shaping_weight = 1.0;
  core.ProcessTrajectory(request);
  EXPECT_EQ(core.Configuration().tcp_payload_mass_kg, 1.5);
}

// Weight 0 without a residual step returns the raw command with the derived
// derivatives and no tail.
TEST(TrajectoryProcessing, DerivedDerivativesFollowTheSampleGradient) {
  ShaperCore core(fixtures::Ur5Configuration(kDt));
  // The short lengths are the edge cases of the gradient. One row has no neighbour and gives
  // zeros; two rows have a single difference, used for both.
  for (const Eigen::Index rows : {Eigen::Index{1}, Eigen::Index{2}, Eigen::Index{40}}) {
    ProcessTrajectoryRequest request = PlainRequest(Move().middleRows(10, rows));
    request.vibration_shaping_weight = 0.0;
    const native::ShapedTrajectory result = core.ProcessTrajectory(request);
    ASSERT_EQ(result.positions.rows(), rows);
    EXPECT_EQ(result.positions, request.position_rad);
    const RowMajorMatrixXd velocity = core.FiniteDifferenceFirst(request.position_rad);
    EXPECT_EQ(result.velocities, velocity);
    EXPECT_EQ(result.accelerations, core.FiniteDifferenceSecond(velocity));
    // Without stamps in the request, time starts at 0 and advances by kDt.
    EXPECT_EQ(result.time, testing::UniformTimes(0.0, kDt, rows));
  }
  EXPECT_EQ(core.FiniteDifferenceFirst(Move().topRows(1)), RowMajorMatrixXd::Zero(1, 6));
  const RowMajorMatrixXd two = Move().middleRows(20, 2);
  const RowMajorMatrixXd forward = (two.row(1) - two.row(0)) / kDt;
  EXPECT_EQ(core.FiniteDifferenceFirst(two), (RowMajorMatrixXd(2, 6) << forward, forward).finished());
  RowMajorMatrixXd bad = two;
  bad(0, 0) = kNaN;
  // The two helpers do the same finite check but report it under their own argument names,
  // "samples" and "first".
  testing::ExpectInvalidArgument([&] { core.FiniteDifferenceFirst(bad); }, "samples must contain only finite values",
                                 "samples");
  testing::ExpectInvalidArgument([&] { core.FiniteDifferenceSecond(bad); }, "first must contain only finite values",
                                 "first");
}

// Weight 1 with fixed modes: shaping two requests, the second starting on the
// first one's last sample (position, velocity, acceleration), gives the rows
// of one request that holds that sample twice.
TEST(TrajectoryProcessing, AContinuingRequestEqualsOneRequestWithTheSharedRowTwice) {
  const RowMajorMatrixXd move = Move();
  const RowMajorMatrixXd velocity = fixtures::Differences(move, kDt);  // any smooth values
  const Eigen::Index split = 45;
  const auto part = [&](Eigen::Index from, Eigen::Index rows) {
    ProcessTrajectoryRequest request = PlainRequest(move.middleRows(from, rows));
    request.command_velocity_rad_s = velocity.middleRows(from, rows);
    // Twice the velocity is no real acceleration, but both runs get the same numbers, which is
    // what the comparison needs.
    request.command_acceleration_rad_s2 = 2.0 * velocity.middleRows(from, rows);
    return request;
  };
  ShaperCore split_core(fixtures::Ur5Configuration(kDt));
  // Takes rows 0 to 45, and the second part starts at row 45 again, so that row enters the shapers
  // twice.
  ProcessTrajectoryRequest first = part(0, split + 1);
  // The first part must return just its own 46 rows. The second part and the joined request both
  // keep their tails, so these compare as well.
  first.finalize_tail = false;
  const native::ShapedTrajectory a = split_core.ProcessTrajectory(first);
  const native::ShapedTrajectory b = split_core.ProcessTrajectory(part(split, velocity.rows() - split));

  ProcessTrajectoryRequest whole = part(0, split + 1);
  // Appends the second part to each of the three matrices. Positions come from move and the other
  // two from velocity, doubled for the acceleration, to match what part() builds.
  for (RowMajorMatrixXd* field : {&whole.position_rad, &*whole.command_velocity_rad_s,
                                  &*whole.command_acceleration_rad_s2}) {
    const RowMajorMatrixXd& rest = field == &whole.position_rad ? move : velocity;
    const double scale = field == &*whole.command_acceleration_rad_s2 ? 2.0 : 1.0;
    *field = fixtures::Stacked(*field, scale * rest.middleRows(split, velocity.rows() - split));
  }
  ShaperCore whole_core(fixtures::Ur5Configuration(kDt));
  const native::ShapedTrajectory joined = whole_core.ProcessTrajectory(whole);
  ASSERT_EQ(joined.positions.rows(), a.positions.rows() + b.positions.rows());
  const Eigen::Index n = a.positions.rows();
  EXPECT_EQ(joined.positions.topRows(n), a.positions);
  EXPECT_EQ(joined.positions.bottomRows(b.positions.rows()), b.positions);
  EXPECT_EQ(joined.velocities.bottomRows(b.positions.rows()), b.velocities);
  EXPECT_EQ(joined.accelerations.bottomRows(b.positions.rows()), b.accelerations);

  // One part in 1e7 off the last sample is a discontinuity: the session is
  // reset and the shapers start from rest again.
  ShaperCore reset_core(fixtures::Ur5Configuration(kDt));
  reset_core.ProcessTrajectory(first);
  ProcessTrajectoryRequest moved = part(split, velocity.rows() - split);
  moved.position_rad(0, 1) *= 1.0 + 1e-7;
  ShaperCore fresh(fixtures::Ur5Configuration(kDt));
  EXPECT_EQ(reset_core.ProcessTrajectory(moved).positions, fresh.ProcessTrajectory(moved).positions);
}

// Per-axis shapers of different delays on three of six joints: the tail
// lasts the longest delay, each shaped axis reaches its held input after its
// own delay, and the unshaped joints hold the last command at rest.
TEST(TrajectoryProcessing, TailLastsTheLongestDelayAndUnshapedJointsStayRaw) {
  const fixtures::ConstantModeBundle bundle(3, {40.0, 20.0, 60.0});
  BackendConfiguration configuration = fixtures::Ur5Configuration(kDt, bundle.path(), 3);
  configuration.shared_impulse_policy = runtime::SharedImpulsePolicy::PER_AXIS;
  // With three modal axes for six joints, this leaves joints 3 to 5 out of the shaping.
  configuration.shared_impulse_shapes_all_joints = false;
  ShaperCore core(configuration);
  // Ends moving, so that the last input differs from the one before.
  const RowMajorMatrixXd move = fixtures::QuinticMove(Home(), Home() + Vec({0.3, -0.2, 0.25, 0.1, -0.15, 0.2}), 0.3,
                                                      kDt, 0.02, 0.0);
  ProcessTrajectoryRequest request;
  request.position_rad = move;
  request.residual_shaping_strategy.reset();
  request.time_s = testing::UniformTimes(5.0, 0.01, move.rows());  // labels only
  const native::ShapedTrajectory result = core.ProcessTrajectory(request);

  // A separate shaper supplies the expected delays. A ZVD shaper spans one damped period: for 20
  // rad/s at 0.06 that is 2π / (20 · 0.998), about 0.315 s or 79 samples. The lowest frequency, on
  // axis 1, therefore sets the tail.
  const runtime::ImpulseShaper probe(kDt);
  std::vector<std::int64_t> delays;
  for (const double w : {40.0, 20.0, 60.0}) delays.push_back(probe.ComputeZvdShaper(Rows({{w, 0.06}})).delay_samples);
  const std::int64_t longest = *std::max_element(delays.begin(), delays.end());
  const Eigen::Index n = move.rows();
  ASSERT_EQ(result.positions.rows(), n + longest);
  for (Eigen::Index k = 0; k < longest; ++k) {
    // Tail stamps go on from the request's last stamp in steps of kDt: the first comes 4 ms later,
    // although the given stamps are 10 ms apart.
    EXPECT_NEAR(result.time[n + k], (*request.time_s)[n - 1] + static_cast<double>(k + 1) * kDt, 1e-12);
  }
  const Eigen::VectorXd last = move.row(n - 1).transpose();
  for (Eigen::Index a = 0; a < 3; ++a) {
    // The last input enters at row n - 1 and reaches the final impulse delay samples later. From
    // then on all impulses read the same held value, and the output equals it.
    const Eigen::Index held_from = n - 1 + delays[static_cast<std::size_t>(a)];
    for (Eigen::Index k = held_from; k < result.positions.rows(); ++k) {
      EXPECT_NEAR(result.positions(k, a), last[a], 1e-12) << "axis " << a << " row " << k;
    }
    // One row earlier the final impulse still reads row n - 2 of the command, so the output must
    // be off. This fails if the axis used a shorter delay than its own.
    EXPECT_GT(std::abs(result.positions(held_from - 1, a) - last[a]), 1e-9) << "axis " << a;
  }
  // Unshaped joints are compared without tolerance, because they are to be passed through rather
  // than shaped by a single unit impulse.
  EXPECT_EQ(result.positions.topRightCorner(n, 3), move.rightCols(3));
  EXPECT_EQ(result.positions.bottomRightCorner(longest, 3), last.tail(3).transpose().replicate(longest, 1));
  EXPECT_TRUE(result.velocities.bottomRightCorner(longest, 3).isZero(0.0));
  EXPECT_TRUE(result.accelerations.bottomRightCorner(longest, 3).isZero(0.0));
}

TEST(TrajectoryProcessing, NoTailWhenTheFinalWeightIsZero) {
  ShaperCore core(fixtures::Ur5Configuration(kDt));
  const RowMajorMatrixXd move = Move();
  ProcessTrajectoryRequest request = PlainRequest(move);
  request.vibration_shaping_weight = 0.0;
  EXPECT_EQ(core.ProcessTrajectory(request).positions, move);
  EXPECT_EQ(core.CurrentVibrationShapingWeight(), 0.0);

  // A profile ending at 0 appends no tail and, even with the aligned tail
  // asked for, means a plain blend row by row.
  ProcessTrajectoryRequest profiled = PlainRequest(move);
  profiled.residual_shaping_strategy = ResidualShapingStrategy::ALIGNED_TAIL;
  profiled.residual_switch_limits.emplace();
  // The weight falls evenly from 1 on the first row to 0 on the last. The final value decides
  // about the tail and is what the session reports as its weight afterwards.
  Eigen::VectorXd profile = Eigen::VectorXd::LinSpaced(move.rows(), 1.0, 0.0);
  profiled.vibration_shaping_weight_profile = profile;
  const native::ShapedTrajectory blended = core.ProcessTrajectory(profiled);
  ASSERT_EQ(blended.positions.rows(), move.rows());
  // No diagnostics means that the aligned step did not run, although both the strategy and the
  // limits were set.
  EXPECT_FALSE(core.LastResidualSwitchDiagnostics());
  EXPECT_EQ(core.CurrentVibrationShapingWeight(), 0.0);

  // Gives the fully shaped rows for the blend. A fresh session is a fair reference, because the
  // profiled request jumped back to the start of the move and so restarted the shapers of the used
  // one.
  ShaperCore shaped_only(fixtures::Ur5Configuration(kDt));
  ProcessTrajectoryRequest full = PlainRequest(move);
  // Keeps the shaped rows as many as the command's, so that they can be blended row by row.
  full.finalize_tail = false;
  const RowMajorMatrixXd shaped = shaped_only.ProcessTrajectory(full).positions;
  for (Eigen::Index k = 0; k < move.rows(); ++k) {
    // At k = 0 the weight is 1 and the row is the shaped one; at the last row it is 0 and the raw
    // command remains.
    const RowMajorMatrixXd expected = profile[k] * shaped.row(k) + (1.0 - profile[k]) * move.row(k);
    EXPECT_LE((blended.positions.row(k) - expected).cwiseAbs().maxCoeff(), 1e-12) << "row " << k;
  }
}

TEST(TrajectoryProcessing, EffectiveModesAreTheOnesEverySampleWasShapedWith) {
  ShaperCore core(fixtures::Ur5Configuration(kDt));
  const RowMajorMatrixXd move = Move();
  ProcessTrajectoryRequest request = PlainRequest(move);
  core.ProcessTrajectory(request);
  const auto sequence = core.LastEffectiveModalParamsSequence();
  // There is one entry per command sample. The tail rows that this request also produces add none.
  ASSERT_EQ(sequence.size(), static_cast<std::size_t>(move.rows()));
  // The shared axis-0 policy shapes all six joints with axis 0's modes.
  for (const auto& row : sequence) {
    ASSERT_EQ(row.size(), 6u);
    // FixedModes() gives axes 1 to 5 other frequencies, so finding axis 0's matrix everywhere
    // proves the sharing.
    for (const auto& matrix : row) EXPECT_EQ(matrix, FixedModes(6).front());
  }
  EXPECT_EQ(*core.LastEffectiveModalParamsByAxis(), sequence.back());
}

}  // namespace
}  // namespace vantrel::control::shaper::backend
