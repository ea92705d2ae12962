// Whole-trajectory optimisation: origins, bounds, pass-through joints, the
// overlap blend and increment smoothing.

#include "vantrel/joint_tracker/detail/full_trajectory_optimizer.h"

#include <gtest/gtest.h>

#include <cmath>

#include "command_post_processing.h"
#include "test_support.h"
#include "vantrel/joint_tracker/detail/trajectory_columns.h"
#include "vantrel/joint_tracker/detail/transfer_function.h"
#include "vantrel/testing/expect_error.h"

namespace vantrel::joint_tracker {
namespace {

using detail::JointAxisRuntimeModel;
using testing::Lag;
using testing::Mode;
using testing::Model;
using testing::PositionRows;
using testing::SmoothMove;
using vantrel::testing::ExpectStdError;

// Runs OptimizeFullTrajectory on short references and checks the command trajectory together with
// the per-axis summaries, then tests its building blocks directly: the window blend, the increment
// smoothing and the column helpers. Expected values are worked out by hand or recomputed in the
// test, so most tolerances cover rounding only. An empty options argument stands for the defaults,
// on which several of the expected numbers depend.
constexpr double kDt = 0.01;

TEST(OptimizeFullTrajectory, CommandsStartAtTheFirstReferencePosition) {
  const JointTrajectory reference = JointTrajectory::FromPositions(SmoothMove(60, 2, 0.4, 30), kDt);
  const auto result =
      detail::OptimizeFullTrajectory(reference, {Model(0, Lag(0.05)), Model(1, Mode(6.0, 0.7))}, {}, kDt);
  ASSERT_EQ(result.trajectory.sample_count(), 60u);
  EXPECT_NEAR(result.trajectory.samples()[0].positions_rad[0], 0.0, 1e-9);
  // Joint 1 starts at 0.1, so a command that always began at zero would pass for joint 0 and fail
  // here.
  EXPECT_NEAR(result.trajectory.samples()[0].positions_rad[1], 0.1, 1e-9);
  ASSERT_EQ(result.axes.size(), 2u);
  for (const auto& summary : result.axes) {
    EXPECT_TRUE(summary.modeled);
    // The axes share one apply count although their models differ, while each horizon adds that
    // axis's own impulse horizon to it and is at least 2.
    EXPECT_EQ(summary.apply_samples, result.axes[0].apply_samples);
    EXPECT_EQ(summary.horizon_samples, std::max(2, summary.apply_samples + summary.impulse_horizon_samples));
  }
  const auto lag = detail::RealizeTransferFunction(Lag(0.05).numerator, Lag(0.05).denominator);
  // The literals must lead to the same horizon as the default options given to the optimizer
  // above; a change of those defaults may need a change here.
  const int h = detail::EstimateImpulseHorizon(lag, kDt, 25, 1e-5, 20, 5000);
  EXPECT_EQ(result.axes[0].impulse_horizon_samples, h);
  EXPECT_EQ(result.axes[0].input_bound, 2.0 * 0.4);  // input_bound_scale · largest deviation
  EXPECT_EQ(result.trajectory.samples()[10].time_s, reference.samples()[10].time_s);
}

// A single sample has no neighbour to difference against, so velocity and acceleration are
// expected to be exactly zero.
TEST(OptimizeFullTrajectory, OneSampleIsHeldAtItsOriginAtRest) {
  const JointTrajectory reference = JointTrajectory::FromPositions({{0.7}}, kDt);
  const auto result = detail::OptimizeFullTrajectory(reference, {Model(0, Lag(0.05))}, {}, kDt);
  ASSERT_EQ(result.trajectory.sample_count(), 1u);
  const JointSample& sample = result.trajectory.samples()[0];
  EXPECT_NEAR(sample.positions_rad[0], 0.7, 1e-9);
  EXPECT_EQ(sample.velocities_rad_s[0], 0.0);
  EXPECT_EQ(sample.accelerations_rad_s2[0], 0.0);
}

TEST(OptimizeFullTrajectory, ConstantReferenceStaysAtItsOriginWithTheFloorBound) {
  const JointTrajectory reference =
      JointTrajectory::FromPositions(std::vector<std::vector<double>>(40, {0.3}), kDt);
  const auto result = detail::OptimizeFullTrajectory(reference, {Model(0, Mode(6.0, 0.7))}, {}, kDt);
  for (const JointSample& sample : result.trajectory.samples()) EXPECT_NEAR(sample.positions_rad[0], 0.3, 1e-9);
  // The largest deviation is 0, and any scale times 0 would give an empty command range; the floor
  // of 1e-4 takes its place.
  EXPECT_EQ(result.axes[0].input_bound, 1e-4);
  EXPECT_FALSE(result.axes[0].input_bound_reached);
}

TEST(OptimizeFullTrajectory, JointsWithoutModelsPassThrough) {
  std::vector<JointSample> samples(5);
  for (std::size_t k = 0; k < 5; ++k) {
    samples[k].positions_rad = {0.1 * k, -0.2 * k};
    // These velocities contradict the positions on purpose: the positions change by 0.1 and -0.2
    // per 0.01 s, which is 10 and -20 rad/s. The checks below can thus tell a copied velocity from
    // a derived one.
    samples[k].velocities_rad_s = {9.0, 8.0};
    samples[k].time_s = 0.5 + kDt * k;
  }
  const JointTrajectory reference(samples);
  // A model for joint 2 of a two-joint reference is ignored: nothing modelled.
  const auto unchanged = detail::OptimizeFullTrajectory(reference, {Model(2, Lag(0.05))}, {}, kDt);
  EXPECT_EQ(PositionRows(unchanged.trajectory), PositionRows(reference));
  EXPECT_EQ(unchanged.trajectory.samples()[3].velocities_rad_s, (std::vector<double>{9.0, 8.0}));
  ASSERT_EQ(unchanged.axes.size(), 2u);
  EXPECT_FALSE(unchanged.axes[0].modeled);
  EXPECT_EQ(unchanged.axes[1].axis, 1);

  // One modelled joint is enough for the velocities of the other to be derived as well, here -20
  // instead of the stored 8. Its positions still pass through exactly.
  const auto mixed = detail::OptimizeFullTrajectory(reference, {Model(0, Lag(0.05))}, {}, kDt);
  for (std::size_t k = 0; k < 5; ++k) {
    EXPECT_EQ(mixed.trajectory.samples()[k].positions_rad[1], -0.2 * k);
    // Derived from the command positions, not the reference's own values.
    EXPECT_NEAR(mixed.trajectory.samples()[k].velocities_rad_s[1], -0.2 / kDt, 1e-9);
  }
  EXPECT_FALSE(mixed.axes[1].modeled);
  EXPECT_EQ(mixed.axes[1].input_bound, 0.0);
}

TEST(OptimizeFullTrajectory, ApplyCountOfOneSolvesAWindowPerSample) {
  JointTrackerOptimizerOptions options;
  // The scaled apply count falls far below one, and the result of 1 shows its lower limit. A count
  // of 0 would never move the window on.
  options.n_apply_scale = 1e-6;
  const JointTrajectory reference = JointTrajectory::FromPositions(SmoothMove(12, 1, 0.2, 8), kDt);
  const auto result = detail::OptimizeFullTrajectory(reference, {Model(0, Lag(0.05))}, options, kDt);
  EXPECT_EQ(result.axes[0].apply_samples, 1);
  EXPECT_EQ(result.trajectory.sample_count(), 12u);
}

// The apply count h · n_apply_horizon_scale · n_apply_scale once overflowed
// int on its way into the horizon A + h.
TEST(OptimizeFullTrajectory, AnAbsurdApplyScaleFailsToAllocateInsteadOfOverflowing) {
  JointTrackerOptimizerOptions options;
  options.n_apply_scale = 1e300;
  const JointTrajectory reference = JointTrajectory::FromPositions({{0.0}, {0.1}}, kDt);
  // std::length_error is what a standard container throws for a size above its max_size, so the
  // request is turned down before any memory is asked for.
  EXPECT_THROW(detail::OptimizeFullTrajectory(reference, {Model(0, Lag(0.05))}, options, kDt), std::length_error);
}

TEST(OptimizeFullTrajectory, EmptyReferenceAndBadOptions) {
  // An empty reference gives no axis summaries either, even though a model is supplied.
  const auto empty = detail::OptimizeFullTrajectory(JointTrajectory(), {Model(0, Lag(0.05))}, {}, kDt);
  EXPECT_EQ(empty.trajectory.sample_count(), 0u);
  EXPECT_TRUE(empty.axes.empty());
  JointTrackerOptimizerOptions bad;
  bad.basis_mode = "svd";
  // The options are checked even when the reference is empty and there is nothing to optimise.
  ExpectStdError<std::invalid_argument>(
      [&] { detail::OptimizeFullTrajectory(JointTrajectory(), {}, bad, kDt); },
      "basis_mode must be identity or truncated_svd.");
  ExpectStdError<std::invalid_argument>(
      [&] {
        // Coefficients run from the highest power down, so {0.0, 1.0} has a zero leading
        // coefficient.
        detail::OptimizeFullTrajectory(JointTrajectory::FromPositions({{0.0}, {1.0}}, kDt),
                                       {Model(0, {{1.0}, {0.0, 1.0}})}, {}, kDt);
      },
      "Transfer function denominator leading coefficient must be nonzero.");
}

TEST(OptimizeFullTrajectory, OverlapAndSmoothingKeepTheFirstCommand) {
  const JointTrajectory reference = JointTrajectory::FromPositions(SmoothMove(80, 1, 0.5, 20), kDt);
  JointTrackerOptimizerOptions options;
  options.is_command_window_overlap_enabled = true;
  options.output_du_smoothing_window_samples = 7;
  const auto result = detail::OptimizeFullTrajectory(reference, {Model(0, Mode(6.0, 0.7))}, options, kDt);
  EXPECT_NEAR(result.trajectory.samples()[0].positions_rad[0], 0.0, 1e-9);
  // Without this comparison the test would also pass if both options were ignored.
  const auto plain = detail::OptimizeFullTrajectory(reference, {Model(0, Mode(6.0, 0.7))}, {}, kDt);
  EXPECT_NE(PositionRows(result.trajectory), PositionRows(plain.trajectory));
}

TEST(BlendOverlappingWindows, WeightsRampInAndOutAroundTheApplyCount) {
  // A = 4, scale 0.5: O = 2, spans of 6, weights (1/3, 2/3, 1, 0.8, 0.6, 0.4).
  const double w[] = {1.0 / 3.0, 2.0 / 3.0, 1.0, 0.8, 0.6, 0.4};
  std::vector<detail::WindowSolution> windows = {{0, std::vector<double>(8, 0.0)}, {4, std::vector<double>(8, 1.0)}};
  // The fill value of -5 lies outside the range of both windows, so a sample that the blend failed
  // to write would show up.
  std::vector<double> commands(10, -5.0);
  detail::BlendOverlappingWindows(windows, 4, 8, 0.5, commands);
  for (int i = 0; i < 4; ++i) EXPECT_NEAR(commands[i], 0.0, 1e-15) << i;
  // Command 4 is sample 4 of the first window (value 0, weight 0.6) and sample 0 of the second
  // (value 1, weight 1/3): (1/3) / (0.6 + 1/3) ≈ 0.357. Command 5 gives (2/3) / (0.4 + 2/3) =
  // 0.625.
  EXPECT_NEAR(commands[4], w[0] / (w[4] + w[0]), 1e-15);
  EXPECT_NEAR(commands[5], w[1] / (w[5] + w[1]), 1e-15);
  // Only the second window reaches these samples, and dividing by the weight sum restores its
  // value of 1 even where its weight is 0.4. Samples 6 and 7 of the first window lie past its span
  // of 6 and must not count.
  for (int i = 6; i < 10; ++i) EXPECT_NEAR(commands[i], 1.0, 1e-15) << i;
  EXPECT_EQ(detail::OverlapSamples(4, 0.5), 2);
  EXPECT_EQ(detail::OverlapSamples(3, 0.5), 2);  // 1.5 rounds away from zero
  // 4 · 0.01 rounds to 0 and is raised to 1; 4 · 9 = 36 is cut to the apply count of 4.
  EXPECT_EQ(detail::OverlapSamples(4, 0.01), 1);
  EXPECT_EQ(detail::OverlapSamples(4, 9.0), 4);
}

// A Hann window of five points is 0, 0.5, 1, 0.5, 0; divided by its sum of 2 it leaves 0.25, 0.5,
// 0.25 on the inner points. With three points only the middle one is nonzero, so windows up to 3
// change nothing.
TEST(SmoothCommandIncrements, HannKernelOfFiveIsAQuarterHalfQuarter) {
  const std::vector<double> original = {0.0, 1.0, 3.0, 3.5, 7.0, 8.0, 8.5};
  for (int window : {1, 2, 3}) {
    std::vector<double> commands = original;
    detail::SmoothCommandIncrements(window, commands);
    for (std::size_t k = 0; k < commands.size(); ++k) EXPECT_NEAR(commands[k], original[k], 1e-15) << window;
  }
  std::vector<double> commands = original;
  detail::SmoothCommandIncrements(5, commands);
  std::vector<double> du;
  for (std::size_t k = 0; k + 1 < original.size(); ++k) du.push_back(original[k + 1] - original[k]);
  // Mirrors an index at the ends without repeating the end value: with six increments, -1 reads
  // increment 1 and 6 reads increment 4.
  const auto at = [&](long long i) {
    const long long m = static_cast<long long>(du.size());
    if (i < 0) i = -i;
    if (i >= m) i = 2 * (m - 1) - i;
    return du[static_cast<std::size_t>(i)];
  };
  double expected = original[0];
  EXPECT_EQ(commands[0], original[0]);
  for (long long k = 0; k < static_cast<long long>(du.size()); ++k) {
    // The smoothed increments are summed again from the unchanged first command. The increments
    // start 1, 2, 0.5, so the first step is 0.25·2 + 0.5·1 + 0.25·2 = 1.5 and the second command
    // moves from 1.0 to 1.5.
    expected += 0.25 * at(k - 1) + 0.5 * at(k) + 0.25 * at(k + 1);
    EXPECT_NEAR(commands[static_cast<std::size_t>(k + 1)], expected, 1e-12) << k;
  }
}

TEST(TrajectoryColumns, SegmentsHoldTheLastValueAndRefuseBadRanges) {
  EXPECT_EQ(detail::ExtractReferenceSegment({1.0, 2.0, 3.0}, 1, 4), (std::vector<double>{2.0, 3.0, 3.0, 3.0}));
  ExpectStdError<std::invalid_argument>([] { detail::ExtractReferenceSegment({1.0}, 1, 2); },
                                        "Reference segment start is out of range.");
  ExpectStdError<std::invalid_argument>([] { detail::ExtractReferenceSegment({1.0}, 0, 0); },
                                        "Reference segment must not be empty.");
  const detail::Rows rows = {{0.0}, {1.0}, {4.0}};
  // One-sided differences at the ends and a central one between: (1-0)/0.5 = 2, (4-0)/1 = 4,
  // (4-1)/0.5 = 6. A single row gives zeros.
  EXPECT_EQ(detail::FiniteDifferenceRows(rows, 0.5), (detail::Rows{{2.0}, {4.0}, {6.0}}));
  EXPECT_EQ(detail::FiniteDifferenceRows({{3.0, 4.0}}, 0.5), (detail::Rows{{0.0, 0.0}}));
  const auto index = detail::IndexModelsByAxis({Model(1, Lag(0.1)), Model(1, Lag(0.2))});
  ASSERT_EQ(index.size(), 1u);
  // Of two models for one axis the first is kept: 0.1 is the leading coefficient of Lag(0.1).
  EXPECT_EQ(index.at(1).denominator[0], 0.1);
}

}  // namespace
}  // namespace vantrel::joint_tracker
