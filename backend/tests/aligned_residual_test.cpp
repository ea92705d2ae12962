// The aligned tail: what is aligned and returned, every recorded fallback
// and its reason, and how the caller's limits become the switch search.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "backend_test_support.h"
#include "vantrel/control/shaper/backend/backend_input_checks.h"
#include "vantrel/control/shaper/backend/shaper_core.h"
#include "vantrel/testing/residual_fallback.h"

namespace vantrel::control::shaper::backend {
namespace {

using native::RowMajorMatrixXd;
using testing::Vec;

constexpr double kDt = 0.004;

const Eigen::VectorXd& Home() {
  static const Eigen::VectorXd home = Vec({0.0, -1.6, 1.5, -1.5, -1.6, 0.0});
  return home;
}

RowMajorMatrixXd RestToRest() {
  return fixtures::QuinticMove(Home(), Home() + Vec({0.9, 0.5, -0.6, 0.7, 0.8, 1.0}), 0.9, kDt, 0.1, 0.2);
}

// Moves on at constant speed: it never brakes, so there is no target.
RowMajorMatrixXd NeverStops() {
  RowMajorMatrixXd positions(150, 6);
  for (Eigen::Index k = 0; k < positions.rows(); ++k) {
    positions.row(k) = (Home() + 0.3 * static_cast<double>(k) * kDt * Eigen::VectorXd::Ones(6)).transpose();
  }
  return positions;
}

// Boxes well above the raw command's own needs, command-space candidates.
ResidualSwitchLimits GenerousLimits() { return fixtures::CommandSpaceLimits(10.0, 100.0, 5000.0); }

ProcessTrajectoryRequest Request(RowMajorMatrixXd positions, std::optional<ResidualSwitchLimits> limits,
                                 double weight = 1.0) {
  ProcessTrajectoryRequest request;
  request.position_rad = std::move(positions);
  request.residual_switch_limits = std::move(limits);
  request.vibration_shaping_weight = weight;
  request.residual_transition_margin_s = 0.1;
  return request;
}

native::ShapedTrajectory PlainBlend(ProcessTrajectoryRequest request) {
  request.residual_shaping_strategy.reset();
  request.residual_switch_limits.reset();
  ShaperCore core(fixtures::Ur5Configuration(kDt));
  return core.ProcessTrajectory(request);
}

using vantrel::testing::ExpectFallback;

TEST(AlignedResidual, WithoutLimitsTheTailIsAlignedAndNothingIsRecorded) {
  ShaperCore core(fixtures::Ur5Configuration(kDt));
  const ProcessTrajectoryRequest request = Request(RestToRest(), std::nullopt, 0.8);
  const native::ShapedTrajectory aligned = core.ProcessTrajectory(request);
  const native::ShapedTrajectory plain = PlainBlend(request);
  EXPECT_FALSE(core.LastResidualSwitchDiagnostics());
  EXPECT_EQ(core.CurrentVibrationShapingWeight(), 0.8);
  // Shorter than the blend with its tail by the samples lying more than the
  // advance before its end, on the same stamps.
  const Eigen::Index rows = aligned.positions.rows();
  ASSERT_GT(rows, request.position_rad.rows() / 2);
  ASSERT_LT(rows, plain.positions.rows());
  EXPECT_EQ(aligned.time, plain.time.head(rows));
  // The output leaves the raw command only from the transition on, and its
  // derivatives are the sample gradient of its positions.
  EXPECT_EQ(aligned.positions.topRows(10), request.position_rad.topRows(10));
  EXPECT_EQ(aligned.velocities, SampleGradient(aligned.positions, kDt));
  EXPECT_EQ(aligned.accelerations, SampleGradient(aligned.velocities, kDt));
}

TEST(AlignedResidual, AMoveWithoutTargetFallsBackToThePlainBlend) {
  for (const double weight : {1.0, 0.999}) {
    ShaperCore core(fixtures::Ur5Configuration(kDt));
    const ProcessTrajectoryRequest request = Request(NeverStops(), GenerousLimits(), weight);
    const native::ShapedTrajectory result = core.ProcessTrajectory(request);
    EXPECT_EQ(result.positions, PlainBlend(request).positions);
    ExpectFallback(core.LastResidualSwitchDiagnostics(), weight == 1.0 ? "full_shaper" : "weighted_shaper",
                   "target_not_found", "target_detection", "no_residual_target");
  }
  ShaperCore core(fixtures::Ur5Configuration(kDt));
  core.ProcessTrajectory(Request(NeverStops(), std::nullopt));
  EXPECT_FALSE(core.LastResidualSwitchDiagnostics());
}

// A transition that starts with the move: the shaped branch lies on the raw
// path there without any advance, so the blend is not aligned.
TEST(AlignedResidual, NoAdvanceGivesTheUnalignedBlend) {
  ShaperCore core(fixtures::Ur5Configuration(kDt));
  ProcessTrajectoryRequest request = Request(RestToRest(), GenerousLimits(), 0.5);
  request.residual_transition_margin_s = 100.0;
  const native::ShapedTrajectory result = core.ProcessTrajectory(request);
  const native::ShapedTrajectory plain = PlainBlend(request);
  ASSERT_EQ(result.positions.rows(), plain.positions.rows());
  EXPECT_EQ(result.time, plain.time);
  EXPECT_EQ(result.velocities, SampleGradient(result.positions, kDt));
  ExpectFallback(core.LastResidualSwitchDiagnostics(), "weighted_shaper", "alignment_unavailable", "alignment",
                 "no_positive_alignment_advance");
}

// A trapezoid move of 2 rad that ends without rest, shaped for 2 Hz modes
// without the tail: the shaped branch, half a second behind, never reaches
// where the braking starts, so no advance aligns it, and the unshifted
// branch lies far behind the raw command where a margin of 0 switches to it
// in one sample.
TEST(AlignedResidual, AnUnalignedBlendThatWouldStepGivesThePlainBlend) {
  const double accelerate_s = 0.25;  // 1.5 rad/s reached at 6 rad/s²
  const double cruise_s = (2.0 - 1.5 * accelerate_s) / 1.5;
  const double move_s = 2.0 * accelerate_s + cruise_s;
  const auto rows = static_cast<Eigen::Index>(std::llround((0.1 + move_s) / kDt)) + 1;
  RowMajorMatrixXd trapezoid(rows, 6);
  for (Eigen::Index k = 0; k < rows; ++k) {
    const double t = std::clamp(static_cast<double>(k) * kDt - 0.1, 0.0, move_s);
    const double before_braking = std::min(t, move_s - accelerate_s);
    double path = before_braking <= accelerate_s ? 3.0 * before_braking * before_braking
                                                 : 0.1875 + 1.5 * (before_braking - accelerate_s);
    const double braking = t - before_braking;
    path += 1.5 * braking - 3.0 * braking * braking;
    trapezoid.row(k) = (Home() + Eigen::VectorXd::Constant(6, path)).transpose();
  }
  ProcessTrajectoryRequest request = Request(trapezoid, std::nullopt);
  request.residual_transition_margin_s = 0.0;
  request.finalize_tail = false;
  request.fixed_modal_params_by_axis =
      std::vector<runtime::ModalParameterMatrix>(6, (runtime::ModalParameterMatrix(1, 2) << 4.0 * M_PI, 0.05).finished());

  ShaperCore core(fixtures::Ur5Configuration(kDt));
  const native::ShapedTrajectory result = core.ProcessTrajectory(request);
  const native::ShapedTrajectory plain = PlainBlend(request);
  EXPECT_EQ(result.positions, plain.positions);
  const auto diagnostics = core.LastResidualSwitchDiagnostics();
  ASSERT_TRUE(diagnostics);
  EXPECT_EQ(diagnostics->fallback_reason, "position_jump");
  EXPECT_EQ(diagnostics->failure_stage, "alignment");
  ASSERT_FALSE(diagnostics->fallback_reasons.empty());
  EXPECT_EQ(diagnostics->fallback_reasons.front(), "no_positive_alignment_advance");
  // No one-sample step beyond what the raw command and the shaped branch
  // themselves take.
  const auto largest_step = [](const RowMajorMatrixXd& m) {
    return (m.bottomRows(m.rows() - 1) - m.topRows(m.rows() - 1)).cwiseAbs().maxCoeff();
  };
  EXPECT_LE(largest_step(result.positions), 2.0 * std::max(largest_step(trapezoid), largest_step(plain.positions)));
}

TEST(AlignedResidual, ASearchWithoutRoomIsAPlannerPreconditionFallback) {
  ShaperCore core(fixtures::Ur5Configuration(kDt));
  ResidualSwitchLimits limits = GenerousLimits();
  limits.max_search_s = kDt;  // the earliest start lies after the latest
  const ProcessTrajectoryRequest request = Request(RestToRest(), limits);
  const native::ShapedTrajectory result = core.ProcessTrajectory(request);
  EXPECT_EQ(result.positions, PlainBlend(request).positions);
  ExpectFallback(core.LastResidualSwitchDiagnostics(), "full_shaper", "planner_precondition_failed",
                 "planner_precondition",
                 "planner_precondition_failure: residual switch search indexes are invalid");
}

// No candidate meets a jerk box of a millionth: the planner's own report of
// the exhausted search is kept, with the action the session takes.
TEST(AlignedResidual, AnExhaustedSearchKeepsThePlannersDiagnostics) {
  ShaperCore core(fixtures::Ur5Configuration(kDt));
  ResidualSwitchLimits limits = GenerousLimits();
  limits.max_jerk_rad_s3 = Eigen::VectorXd::Constant(6, 1e-6);
  limits.max_qp_attempts = 3;
  const ProcessTrajectoryRequest request = Request(RestToRest(), limits, 0.9);
  const native::ShapedTrajectory result = core.ProcessTrajectory(request);
  EXPECT_EQ(result.positions, PlainBlend(request).positions);
  const auto diagnostics = core.LastResidualSwitchDiagnostics();
  ASSERT_TRUE(diagnostics);
  EXPECT_EQ(diagnostics->attempts, 3u);
  EXPECT_EQ(diagnostics->attempted_duration_samples.size(), 3u);
  EXPECT_EQ(diagnostics->fallback_action, "weighted_shaper");
  EXPECT_FALSE(diagnostics->selected_candidate);
  EXPECT_TRUE(diagnostics->fallback_detail);
}

TEST(AlignedResidual, ASuccessfulSwitchIsSplicedBetweenRawAndAlignedRows) {
  ShaperCore core(fixtures::Ur5Configuration(kDt));
  ResidualSwitchLimits limits = GenerousLimits();
  limits.initial_duration_fraction = 0.1;  // 300 intervals: a seed of 1 + 30 samples
  // The splice, whatever the segment leaves: judged against plain shaping
  // this command-space segment is declined.
  limits.max_residual_ratio_to_plain_shaping = std::numeric_limits<double>::infinity();
  const ProcessTrajectoryRequest request = Request(RestToRest(), limits);
  const native::ShapedTrajectory switched = core.ProcessTrajectory(request);
  const auto diagnostics = core.LastResidualSwitchDiagnostics();
  ASSERT_TRUE(diagnostics && diagnostics->selected_candidate);
  EXPECT_EQ(diagnostics->seed_duration_samples, 31u);
  EXPECT_EQ(diagnostics->attempted_duration_samples.front(), 31u);
  EXPECT_FALSE(diagnostics->fallback_action);

  ShaperCore unswitched(fixtures::Ur5Configuration(kDt));
  const native::ShapedTrajectory aligned = unswitched.ProcessTrajectory(Request(RestToRest(), std::nullopt));
  ASSERT_EQ(switched.positions.rows(), aligned.positions.rows());
  EXPECT_EQ(switched.time, aligned.time);
  const auto& selected = *diagnostics->selected_candidate;
  const auto start = static_cast<Eigen::Index>(selected.switch_start_index);
  const auto after = start + static_cast<Eigen::Index>(selected.duration_samples);
  EXPECT_EQ(switched.positions.topRows(start), request.position_rad.topRows(start));
  EXPECT_LE((switched.positions.bottomRows(switched.positions.rows() - after) -
             aligned.positions.bottomRows(aligned.positions.rows() - after))
                .cwiseAbs()
                .maxCoeff(),
            1e-12);
  // A later request without limits clears the session's own report.
  core.ProcessTrajectory(Request(RestToRest(), std::nullopt));
  EXPECT_FALSE(core.LastResidualSwitchDiagnostics());
}

// Stamps are labels; uneven ones still align the tail, but a switch planned
// on the sample grid would not fit them: it is not planned, and the request
// records why.
TEST(AlignedResidual, UnevenStampsAlignButSwitchOnlyWithARecordedFallback) {
  const RowMajorMatrixXd move = RestToRest();
  Eigen::VectorXd stamps(move.rows());
  for (Eigen::Index k = 0; k < stamps.size(); ++k) {
    stamps[k] = static_cast<double>(k) * kDt * (1.0 + 0.2 * static_cast<double>(k) / static_cast<double>(stamps.size()));
  }
  ProcessTrajectoryRequest aligned_only = Request(move, std::nullopt);
  aligned_only.time_s = stamps;
  ShaperCore core(fixtures::Ur5Configuration(kDt));
  const native::ShapedTrajectory aligned = core.ProcessTrajectory(aligned_only);
  EXPECT_LT(aligned.positions.rows(), PlainBlend(aligned_only).positions.rows());
  EXPECT_EQ(aligned.time, stamps.head(std::min<Eigen::Index>(stamps.size(), aligned.time.size())));

  ProcessTrajectoryRequest limited = Request(move, GenerousLimits());
  limited.time_s = stamps;
  const native::ShapedTrajectory result = core.ProcessTrajectory(limited);
  EXPECT_EQ(result.positions, PlainBlend(limited).positions);
  ExpectFallback(core.LastResidualSwitchDiagnostics(), "full_shaper", "planner_precondition_failed",
                 "planner_precondition",
                 "planner_precondition_failure: residual switch requires time_s spaced by sample_time_s");
}

}  // namespace
}  // namespace vantrel::control::shaper::backend
