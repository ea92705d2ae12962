// Residual alignment: the braking-onset target of closed-form velocity
// profiles, the margins that move it, the weight profile against the
// smootherstep formula and the advance of a branch delayed by whole samples.

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <ostream>
#include <string>
#include <vector>

#include "residual_switch_test_support.h"
#include "vantrel/control/shaper/blending.h"
#include "vantrel/control/shaper/residual_alignment_orchestrator.h"

namespace vantrel::control::shaper {
namespace {

using native::RowMajorMatrixXd;
using testing::Delayed;
using util::timing::JointTrajectory;
using testing::RestToRest;
using testing::Rows;
using testing::Vec;
using vantrel::testing::ExpectInvalidArgument;

// Hand-made velocity profiles go through DetectTarget, first with no margins and then with margins
// that move the target, the transition start and the earliest switch start. The indexes it returns
// are the ones that WeightProfile turns into a ramp and that MakeWindowPlan stores beside the raw
// trajectory, so the later tests pass such indexes in directly. FindAlignmentAdvance is checked
// apart from these, on a raw path and a late copy of it. Tests share no mutable state and may run
// in any order. Expected indexes are worked out by hand at this 0.01 s sample period, so changing
// it changes them.
constexpr double kDt = 0.01;
// A NaN compares false with every number, so a test such as "margin < 0" lets it through; the
// refusals below hold only if the check also asks for a finite value.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// A path of two columns moving along (0.6, 0.8): speed and tangential
// acceleration per row, the acceleration rows along the same direction.
struct Path {
  // One row per sample and one column per joint; DetectTarget refuses the pair when the two shapes
  // differ.
  RowMajorMatrixXd velocities;
  RowMajorMatrixXd accelerations;
};

Path AlongDirection(const std::vector<double>& speed, const std::vector<double>& acceleration) {
  // A unit vector, since 0.36 + 0.64 = 1, so the norm of each row is the magnitude of its scalar
  // and the numbers in the profiles can be read as path speed and path acceleration.
  const Eigen::RowVector2d direction(0.6, 0.8);
  // The matrices are sized here but not set to zero, so the loop has to fill each row. It runs
  // over `speed`, so `acceleration` must have at least as many entries.
  Path path{RowMajorMatrixXd(speed.size(), 2), RowMajorMatrixXd(speed.size(), 2)};
  for (std::size_t r = 0; r < speed.size(); ++r) {
    path.velocities.row(static_cast<Eigen::Index>(r)) = speed[r] * direction;
    path.accelerations.row(static_cast<Eigen::Index>(r)) = acceleration[r] * direction;
  }
  return path;
}

// A move that rests at row 0, accelerates, cruises, then brakes with the
// tangential accelerations of `braking` (all negative) starting at row
// `brake_start`, and rests from then on. Speeds follow the accelerations.
Path MoveBrakingWith(const std::vector<double>& braking, std::size_t brake_start, std::size_t rows) {
  // Rows that neither loop below touches stay at exactly zero acceleration. They form the rest at
  // row 0, the cruise and the final rest, and the zero-acceleration cases rely on finding such
  // rows.
  std::vector<double> acceleration(rows, 0.0);
  for (std::size_t r = 1; r <= 10; ++r) acceleration[r] = 2.0;
  // `brake_start` plus the length of `braking` must not exceed `rows`, as nothing checks the
  // index. The longest profile here has 13 entries and fills rows 40 to 52 of 70.
  for (std::size_t i = 0; i < braking.size(); ++i) acceleration[brake_start + i] = braking[i];
  std::vector<double> speed(rows, 0.0);
  double v = 0.0;
  // Rows after the braking keep speed 0 whatever `v` has come to, so the profile ends at rest even
  // if the accelerations do not add up to zero.
  for (std::size_t r = 1; r < brake_start + braking.size(); ++r) {
    // The row gets the speed halfway through its step, while `v` carries the speed at the end of
    // the step. With the trapezoid, `v` reaches 10 · 0.01 · 2 = 0.2, row 10 holds 0.19, the cruise
    // 0.2 and row 40 0.2 − 0.0125 = 0.1875; eight rows of −2.5 take `v` back to 0.
    speed[r] = v + 0.5 * kDt * acceleration[r];
    v += kDt * acceleration[r];
  }
  return AlongDirection(speed, acceleration);
}

// Two shaped axes out of two joints, with both columns in scope, which fits the two-column paths
// above. The weight profile tests use it too, as their results do not depend on the scope.
ResidualAlignmentOrchestrator Orchestrator(bool require_zero_acceleration = false) {
  return ResidualAlignmentOrchestrator(kDt, 2, 2, ResidualPathScope::ALL_JOINTS, require_zero_acceleration);
}

struct OnsetCase {
  std::string name;
  // The entries must be negative; the first one lands on row 40, so row 39 is the last row with
  // zero acceleration.
  std::vector<double> braking;  // tangential accelerations of the final braking, from row 40
  std::size_t onset;            // worked out by hand from the profile
};

std::ostream& operator<<(std::ostream& os, const OnsetCase& c) { return os << c.name; }

class BrakingOnsetTarget : public ::testing::TestWithParam<OnsetCase> {};

// With a zero transition margin and no limits nothing moves the detected row, so the target and
// the transition start must both be the bare onset.
TEST_P(BrakingOnsetTarget, IsWhereTheFinalBrakingBuildsUp) {
  const Path path = MoveBrakingWith(GetParam().braking, 40, 70);
  const auto target = Orchestrator().DetectTarget(path.velocities, path.accelerations, 0.0, std::nullopt, false);
  ASSERT_TRUE(target.has_value());
  EXPECT_EQ(target->target_index, GetParam().onset);
  EXPECT_EQ(target->transition_start_index, GetParam().onset);
  // Without limits there is no search window, and a switch may start as early as sample 0.
  EXPECT_EQ(target->switch_earliest_start_index, 0u);
}

// The deceleration grows by 0.8 per row from the very first braking row, so that row already
// belongs to the build-up and the onset is row 39, before the ramp rather than at its plateau.
std::vector<double> SCurveBraking() {
  std::vector<double> braking;
  for (int i = 1; i <= 5; ++i) braking.push_back(-0.8 * i);  // jerk ramp
  for (int i = 0; i < 4; ++i) braking.push_back(-4.0);      // plateau
  for (int i = 4; i >= 1; --i) braking.push_back(-0.8 * i);  // ramp down
  return braking;
}

// Rows 40 to 44 reach only −0.05, then row 45 jumps to −1.05. The walk back from the peak has to
// stop at the weak changes, so the onset is row 44; a rule that looked for the first negative
// acceleration would give 39.
std::vector<double> CreepingBraking() {
  std::vector<double> braking;
  for (int i = 1; i <= 5; ++i) braking.push_back(-0.01 * i);         // 0.01 per row: below 5 % of 1
  for (int i = 1; i <= 4; ++i) braking.push_back(-0.05 - 1.0 * i);  // 1 per row: the largest change
  for (int i = 0; i < 4; ++i) braking.push_back(-2.0);
  return braking;
}

INSTANTIATE_TEST_SUITE_P(
    Profiles, BrakingOnsetTarget,
    ::testing::Values(OnsetCase{"Trapezoid", std::vector<double>(8, -2.5), 39},  // last cruising row
                      OnsetCase{"SCurve", SCurveBraking(), 39},
                      OnsetCase{"CreepingStart", CreepingBraking(), 44}),  // last row of the gentle start
    [](const auto& info) { return info.param.name; });

TEST(DetectTarget, PeakDecelerationAtRowZeroIsTheTarget) {
  // The strongest deceleration is already in row 0, so there is no earlier row to walk back to.
  const Path peak_first = AlongDirection({1.0, 0.9, 0.7, 0.4, 0.0}, {-5.0, -4.0, -3.0, -2.0, 0.0});
  // Here the peak of −3 is in row 2, but each step from row 0 to it adds the same −1. No change is
  // weak against the largest one, so the walk runs back to the first row.
  const Path even_fall = AlongDirection({1.0, 0.99, 0.97, 0.94, 0.0}, {-1.0, -2.0, -3.0, -1.0, 0.0});
  for (const Path& path : {peak_first, even_fall}) {
    const auto target = Orchestrator().DetectTarget(path.velocities, path.accelerations, 0.0, std::nullopt, false);
    ASSERT_TRUE(target.has_value());
    EXPECT_EQ(target->target_index, 0u);
  }
}

TEST(DetectTarget, NoTargetWithoutBrakingOrMotion) {
  // Three ways to have no braking: no motion at all, positive acceleration throughout, and a path
  // of no rows. Each must come back as an absent value and not as an exception.
  const Path standing = AlongDirection(std::vector<double>(6, 0.0), std::vector<double>(6, 0.0));
  const Path speeding_up = AlongDirection({0.0, 0.1, 0.2, 0.3}, {1.0, 1.0, 1.0, 1.0});
  const Path empty{RowMajorMatrixXd(0, 2), RowMajorMatrixXd(0, 2)};
  for (const Path& path : {standing, speeding_up, empty}) {
    EXPECT_FALSE(Orchestrator().DetectTarget(path.velocities, path.accelerations, 0.0, std::nullopt, false));
  }
}

struct MarginCase {
  std::string name;
  double transition_margin_s;
  // When absent, the request carries no limits at all, so `max_search_s` has an effect only in
  // cases that also set this margin.
  std::optional<double> window_margin_s;  // with limits and the window margin applied
  std::optional<double> max_search_s;
  bool require_zero_acceleration;
  // Written in the order target, transition start, earliest switch start. An absent value means
  // that no target may be found.
  std::optional<ResidualAlignmentTarget> expected;
};

std::ostream& operator<<(std::ostream& os, const MarginCase& c) { return os << c.name; }

class TargetMargins : public ::testing::TestWithParam<MarginCase> {};

// On the trapezoid (onset 39, accelerating rows 1–10, cruising 11–39,
// braking 40–47) durations become whole samples rounded up.
TEST_P(TargetMargins, MoveTheTargetAndTheTransitionStart) {
  const MarginCase& c = GetParam();
  const Path path = MoveBrakingWith(std::vector<double>(8, -2.5), 40, 70);
  std::optional<ResidualSwitchLimits> limits;
  if (c.window_margin_s) {
    // The limits start from their defaults; only the two fields the target detection is tested on
    // are set.
    limits.emplace();
    limits->window_target_margin_s = *c.window_margin_s;
    limits->max_search_s = c.max_search_s;
  }
  // The last argument is true in each case, so the cases without limits also show that asking for
  // the window margin changes nothing when there are none.
  const auto target = Orchestrator(c.require_zero_acceleration)
                          .DetectTarget(path.velocities, path.accelerations, c.transition_margin_s, limits, true);
  // This has to stop the test on a mismatch, because the lines below read both values.
  ASSERT_EQ(target.has_value(), c.expected.has_value());
  if (!target) return;
  EXPECT_EQ(target->target_index, c.expected->target_index);
  EXPECT_EQ(target->transition_start_index, c.expected->transition_start_index);
  EXPECT_EQ(target->switch_earliest_start_index, c.expected->switch_earliest_start_index);
}

// Traced: 0.095 s is 9.5 samples, rounded up to 10, so the transition starts at 39 − 10 = 29. A
// window margin of 0.045 s is 5 samples and gives target 34, and a 0.095 s search then opens at
// 24. With zero acceleration required, 0.345 s is 35 samples and lands on row 4, from where the
// search goes back to row 0. The 0.5 s margin would start at −11, which clamps to 0 without that
// requirement and gives no target with it.
INSTANTIATE_TEST_SUITE_P(
    Cases, TargetMargins,
    ::testing::Values(
        MarginCase{"TransitionMargin", 0.095, std::nullopt, std::nullopt, false, ResidualAlignmentTarget{39, 29, 0}},
        MarginCase{"TransitionBeforeTheStartClampsToZero", 0.5, std::nullopt, std::nullopt, false,
                   ResidualAlignmentTarget{39, 0, 0}},
        MarginCase{"TransitionBeforeTheStartWithZeroAccelerationIsNoTarget", 0.5, std::nullopt, std::nullopt, true,
                   std::nullopt},
        MarginCase{"ZeroAccelerationFoundAtOnce", 0.095, std::nullopt, std::nullopt, true,
                   ResidualAlignmentTarget{39, 29, 0}},
        MarginCase{"ZeroAccelerationFoundAtRest", 0.345, std::nullopt, std::nullopt, true,
                   ResidualAlignmentTarget{39, 0, 0}},  // nominal 4 accelerates; row 0 rests
        MarginCase{"WindowMarginAndSearchWindow", 0.0, 0.045, 0.095, false, ResidualAlignmentTarget{34, 34, 24}},
        MarginCase{"SearchWindowPastTheStart", 0.0, 0.0, 10.0, false, ResidualAlignmentTarget{39, 39, 0}},
        MarginCase{"WindowMarginPastTheStartLeavesSampleOne", 0.0, 1.0, std::nullopt, false,
                   ResidualAlignmentTarget{1, 1, 0}},
        MarginCase{"HugeMarginsClamp", 1e300, 1e308, 1e300, false, ResidualAlignmentTarget{1, 0, 0}}),
    [](const auto& info) { return info.param.name; });

// A margin that pushes the target past the last row leaves nothing to
// align: no target, not an error that would fail a whole window buffer.
TEST(DetectTarget, TargetPastTheLastRowIsNoTarget) {
  // The onset can only be row 0. Applying a window margin, even one of zero, keeps the target at
  // sample 1 or later, which a path of one row does not have.
  const Path one_row = AlongDirection({1.0}, {-1.0});
  ResidualSwitchLimits limits;
  limits.window_target_margin_s = 0.0;
  EXPECT_FALSE(Orchestrator().DetectTarget(one_row.velocities, one_row.accelerations, 0.0, limits, true));
  // The same limits without the window margin leave the target at row 0, which shows that the
  // margin step and not the detection drops it above.
  const auto unmoved = Orchestrator().DetectTarget(one_row.velocities, one_row.accelerations, 0.0, limits, false);
  ASSERT_TRUE(unmoved.has_value());
  EXPECT_EQ(unmoved->target_index, 0u);
}

TEST(DetectTarget, NeedsAZeroAccelerationRowWhenAsked) {
  // Every row accelerates, so no transition start qualifies.
  const Path path = AlongDirection({0.0, 0.5, 1.0, 0.6, 0.2, 0.0}, {5.0, 5.0, 5.0, -4.0, -4.0, -2.0});
  // The flag is the only difference between the two calls: the braking is found in both, and only
  // the demand for a zero-acceleration row turns the first into no target.
  EXPECT_FALSE(Orchestrator(true).DetectTarget(path.velocities, path.accelerations, 0.0, std::nullopt, false));
  EXPECT_TRUE(Orchestrator(false).DetectTarget(path.velocities, path.accelerations, 0.0, std::nullopt, false));
}

TEST(DetectTarget, RefusesBadMarginsAndShapes) {
  const Path path = MoveBrakingWith(std::vector<double>(8, -2.5), 40, 70);
  const ResidualAlignmentOrchestrator orchestrator = Orchestrator();
  // The NaN and the infinity fail the finite test, the −0.1 the sign test; all three give the same
  // message.
  for (const double margin : {kNaN, -0.1, std::numeric_limits<double>::infinity()}) {
    ExpectInvalidArgument([&] { orchestrator.DetectTarget(path.velocities, path.accelerations, margin, {}, false); },
                          "residual_transition_margin_s must be finite and nonnegative",
                          "residual_transition_margin_s");
  }
  // One row fewer than the 70 velocity rows is enough to be refused.
  ExpectInvalidArgument(
      [&] { orchestrator.DetectTarget(path.velocities, path.accelerations.topRows(69), 0.0, {}, false); },
      "path velocities and accelerations must have matching shapes");
  ResidualSwitchLimits limits;
  limits.window_target_margin_s = kNaN;
  ExpectInvalidArgument([&] { orchestrator.DetectTarget(path.velocities, path.accelerations, 0.0, limits, true); },
                        "window_target_margin_s must be finite and nonnegative", "window_target_margin_s");
  // The first field has to be valid again, otherwise its own error would hide the one for
  // `max_search_s`.
  limits.window_target_margin_s = 0.0;
  limits.max_search_s = -1.0;
  ExpectInvalidArgument([&] { orchestrator.DetectTarget(path.velocities, path.accelerations, 0.0, limits, true); },
                        "max_search_s must be finite and nonnegative", "max_search_s");
  // Not applied: the limits are not read.
  EXPECT_TRUE(orchestrator.DetectTarget(path.velocities, path.accelerations, 0.0, limits, false));
}

// ---------------------------------------------------------------- weight profile

double SmootherstepFormula(double x) { return x * x * x * (10.0 + x * (-15.0 + 6.0 * x)); }

// The arguments are sample count, target index, transition start and weight. The ramp runs over 9
// − 3 = 6 samples: sample 3 is still 0, sample 6 is halfway with x = 0.5 and 0.8 · 0.5 = 0.4, and
// sample 9 onwards holds 0.8.
TEST(WeightProfile, RampsBySmootherstepToTheWeight) {
  const Eigen::VectorXd profile = Orchestrator().WeightProfile(12, 9, 3, 0.8);
  ASSERT_EQ(profile.size(), 12);
  for (Eigen::Index i = 0; i < 12; ++i) {
    const double expected = i < 3 ? 0.0 : i >= 9 ? 0.8 : 0.8 * SmootherstepFormula((i - 3) / 6.0);
    EXPECT_NEAR(profile[i], expected, 1e-15) << "sample " << i;
  }
  // When the start equals the target the ramp has no length. The profile must then jump at sample
  // 5 and not divide by zero.
  const Eigen::VectorXd step = Orchestrator().WeightProfile(8, 5, 5, 0.4);
  EXPECT_EQ(step, Vec({0.0, 0.0, 0.0, 0.0, 0.0, 0.4, 0.4, 0.4}));
}

TEST(WeightProfile, RefusesIndexesOutsideTheProfileAndBadWeights) {
  const ResidualAlignmentOrchestrator orchestrator = Orchestrator();
  // The transition may not start after the target (4 > 3), and the target must be an existing
  // sample (10 is one past the last of 10). Equal indexes are allowed, as the step above shows.
  ExpectInvalidArgument([&] { orchestrator.WeightProfile(10, 3, 4, 1.0); },
                        "residual weight profile indexes are invalid");
  ExpectInvalidArgument([&] { orchestrator.WeightProfile(10, 10, 4, 1.0); },
                        "residual weight profile indexes are invalid");
  ExpectInvalidArgument([&] { orchestrator.WeightProfile(10, 5, 4, 1.5); },
                        "vibration_shaping_weight must be in [0.0, 1.0]");
}

TEST(WeightProfile, RefusesASampleCountNoVectorCanHoldBeforeAllocating) {
  const ResidualAlignmentOrchestrator orchestrator = Orchestrator();
  // From 2^63 on the count is a negative Eigen::Index; 2^62 stays an
  // allocation that fails cleanly.
  for (const std::size_t samples : {std::size_t{1} << 63, std::numeric_limits<std::size_t>::max()}) {
    // Indexes 30 and 20 and the weight are valid for such a count, so the count itself is what
    // gets refused.
    ExpectInvalidArgument([&] { orchestrator.WeightProfile(samples, 30, 20, 1.0); },
                          "sample_count is too large for one weight profile", "sample_count");
  }
}

// ---------------------------------------------------------------- orchestrator

TEST(ResidualAlignmentOrchestrator, RefusesBadSettings) {
  // Zero would pass a finite test and NaN could slip past a sign test, so both are tried.
  ExpectInvalidArgument([] { ResidualAlignmentOrchestrator(0.0, 1, 2, ResidualPathScope::SHAPED_AXES, false); },
                        "sample_time_s must be finite and positive", "sample_time_s");
  ExpectInvalidArgument([] { ResidualAlignmentOrchestrator(kNaN, 1, 2, ResidualPathScope::SHAPED_AXES, false); },
                        "sample_time_s must be finite and positive", "sample_time_s");
  // The counts are given as axes, then joints. No axis at all and more axes than joints are both
  // refused, while equal counts are valid, as the helper above uses them.
  ExpectInvalidArgument([] { ResidualAlignmentOrchestrator(kDt, 0, 2, ResidualPathScope::SHAPED_AXES, false); },
                        "joint counts must satisfy 0 < num_axes <= num_joints");
  ExpectInvalidArgument([] { ResidualAlignmentOrchestrator(kDt, 3, 2, ResidualPathScope::SHAPED_AXES, false); },
                        "joint counts must satisfy 0 < num_axes <= num_joints");
}

TEST(ResidualAlignmentOrchestrator, PathValuesTakeTheColumnsInScope) {
  const RowMajorMatrixXd positions = Rows({{1.0, 2.0, 3.0}, {4.0, 5.0, 6.0}});
  // Two of three joints are shaped, so this scope takes the first two columns; the full scope
  // keeps three, and so does the shaped scope when each joint is an axis.
  const ResidualAlignmentOrchestrator shaped_axes(kDt, 2, 3, ResidualPathScope::SHAPED_AXES, false);
  const ResidualAlignmentOrchestrator all_joints(kDt, 2, 3, ResidualPathScope::ALL_JOINTS, false);
  const ResidualAlignmentOrchestrator every_axis(kDt, 3, 3, ResidualPathScope::SHAPED_AXES, false);
  EXPECT_EQ(shaped_axes.PathValues(positions), Rows({{1.0, 2.0}, {4.0, 5.0}}));
  EXPECT_EQ(all_joints.PathValues(positions), positions);
  EXPECT_EQ(every_axis.PathValues(positions), positions);
  // The width is compared with the joint count and not with the axis count: two columns would
  // cover both shaped axes and are still refused.
  ExpectInvalidArgument([&] { shaped_axes.PathValues(Rows({{1.0, 2.0}})); },
                        "residual path values must be (N, num_joints)");
}

TEST(ResidualAlignmentOrchestrator, WindowPlanCarriesTheRawTrajectoryAndTheProfile) {
  // 5 samples of rest, 30 of motion and 5 of rest give 41 samples with the first one. The third
  // joint stands still at 1.0 and lies outside the shaped axes.
  const JointTrajectory raw = RestToRest(Vec({0.0, 0.0, 1.0}), Vec({0.5, -0.3, 1.0}), kDt, 5, 30, 5);
  const ResidualAlignmentOrchestrator orchestrator(kDt, 2, 3, ResidualPathScope::SHAPED_AXES, false);
  const ResidualAlignmentTarget target{30, 25, 10};
  ResidualSwitchLimits limits;
  limits.max_qp_attempts = 3;
  const ResidualAlignmentPlan plan = orchestrator.MakeWindowPlan(raw, target, 0.7, limits, {Rows({{20.0, 0.1}})});
  EXPECT_EQ(plan.raw_positions_rad, raw.positions);
  EXPECT_EQ(plan.raw_velocities_rad_s, raw.velocities());
  EXPECT_EQ(plan.raw_accelerations_rad_s2, raw.accelerations());
  EXPECT_EQ(plan.time_s, raw.time);
  // The scope applies to the path alone; the raw states in the plan keep all three joints.
  EXPECT_EQ(plan.raw_path_rad, JointPathCoordinate(raw.positions.leftCols(2)));
  // The profile is as long as the raw trajectory and uses the target's own indexes, so the plan
  // and a direct call must agree exactly.
  EXPECT_EQ(plan.weight_profile, orchestrator.WeightProfile(41, 30, 25, 0.7));
  EXPECT_EQ(plan.transition_start_index, 25u);
  EXPECT_EQ(plan.target_index, 30u);
  EXPECT_EQ(plan.switch_earliest_start_index, 10u);
  EXPECT_EQ(plan.shaping_weight, 0.7);
  ASSERT_TRUE(plan.residual_switch_limits.has_value());
  EXPECT_EQ(plan.residual_switch_limits->max_qp_attempts, 3u);
  ASSERT_EQ(plan.modal_params_by_axis.size(), 1u);
  EXPECT_EQ(plan.modal_params_by_axis[0], Rows({{20.0, 0.1}}));

  ExpectInvalidArgument([&] { orchestrator.MakeWindowPlan(raw, target, -0.1, std::nullopt, {}); },
                        "vibration_shaping_weight must be in [0.0, 1.0]");
  const JointTrajectory two_joints(raw.positions.leftCols(2), std::nullopt, std::nullopt, raw.time);
  ExpectInvalidArgument([&] { orchestrator.MakeWindowPlan(two_joints, target, 0.5, std::nullopt, {}); },
                        "raw trajectory joint count does not match the orchestrator");
  // Sample 41 is one past the last sample, 40. A target is checked against the trajectory here
  // because it need not come from DetectTarget on the same path.
  ExpectInvalidArgument([&] { orchestrator.MakeWindowPlan(raw, {41, 25, 0}, 0.5, std::nullopt, {}); },
                        "residual weight profile indexes are invalid");
}

// ---------------------------------------------------------------- alignment advance

struct Paths {
  // Each path value belongs to the time at the same index; the raw and the shaped pair may differ
  // in length.
  Eigen::VectorXd raw_path, raw_time, shaped_path, shaped_time;
};

// The raw path moves between samples 5 and 45. Outside that range one path value fits many times,
// so the transition samples used below lie inside it.
Paths DelayedPaths(Eigen::Index delay) {
  const JointTrajectory raw = RestToRest(Vec({0.0, 1.0}), Vec({0.8, 0.4}), kDt, 5, 40, 10);
  const JointTrajectory shaped = Delayed(raw, delay);
  return {JointPathCoordinate(raw.positions), raw.time, JointPathCoordinate(shaped.positions), shaped.time};
}

class DelayedBranch : public ::testing::TestWithParam<int> {};

// A branch that is the raw command k samples late lies on the raw path k
// periods later, wherever the raw path moves.
TEST_P(DelayedBranch, IsAdvancedByItsDelay) {
  const Eigen::Index delay = GetParam();
  const Paths p = DelayedPaths(delay);
  for (const std::size_t transition : {15u, 25u, 40u}) {
    // The advance is the time at which the branch reaches the raw path value, less the raw time at
    // the transition. For a delay of 7 samples that is 0.07 s at each of the three transitions.
    const std::optional<double> advance =
        FindAlignmentAdvance(p.raw_path, p.shaped_path, p.shaped_time, p.raw_time, transition);
    ASSERT_TRUE(advance.has_value()) << "transition " << transition;
    EXPECT_NEAR(*advance, static_cast<double>(delay) * kDt, 1e-12) << "transition " << transition;
  }
}

INSTANTIATE_TEST_SUITE_P(Delays, DelayedBranch, ::testing::Values(1, 7, 23));

TEST(FindAlignmentAdvance, AbsentWhenTheBranchIsNotLateOrDoesNotReach) {
  const Paths late = DelayedPaths(4);
  // The raw command is not ahead of itself.
  EXPECT_FALSE(FindAlignmentAdvance(late.raw_path, late.raw_path, late.raw_time, late.raw_time, 20));
  // A branch ahead of the raw command starts above the raw path value.
  EXPECT_FALSE(FindAlignmentAdvance(late.shaped_path, late.raw_path, late.raw_time, late.shaped_time, 20));
  // A branch that stops short of the raw path value.
  const Eigen::VectorXd short_path = late.shaped_path.head(22);
  // The branch runs 4 samples late, so its last kept sample, 21, has the path value of raw sample
  // 17 and never gets to that of sample 20.
  EXPECT_FALSE(FindAlignmentAdvance(late.raw_path, short_path, late.shaped_time.head(22), late.raw_time, 20));
  // Shorter than the transition start.
  EXPECT_FALSE(FindAlignmentAdvance(late.raw_path, late.shaped_path.head(10), late.shaped_time.head(10),
                                    late.raw_time, 20));
  // A raw path value that is not a number lies in no range.
  Eigen::VectorXd not_a_number = late.raw_path;
  not_a_number[20] = kNaN;
  EXPECT_FALSE(FindAlignmentAdvance(not_a_number, late.shaped_path, late.shaped_time, late.raw_time, 20));
  // Standing still from the transition start on: one table entry.
  const Eigen::VectorXd plateau = Eigen::VectorXd::Constant(late.shaped_path.size(), 0.1);
  EXPECT_FALSE(FindAlignmentAdvance(late.raw_path, plateau, late.shaped_time, late.raw_time, 3));
}

TEST(FindAlignmentAdvance, RefusesMismatchedLengthsAndAStartOutsideTheRawPath) {
  const Paths p = DelayedPaths(4);
  // The raw pair and the shaped pair are each cut on one side only, so both length checks are
  // reached.
  ExpectInvalidArgument([&] { FindAlignmentAdvance(p.raw_path, p.shaped_path, p.shaped_time, p.raw_time.head(3), 1); },
                        "paths and times must have matching one-dimensional lengths");
  ExpectInvalidArgument([&] { FindAlignmentAdvance(p.raw_path, p.shaped_path.head(3), p.shaped_time, p.raw_time, 1); },
                        "paths and times must have matching one-dimensional lengths");
  ExpectInvalidArgument(
      [&] {
        // The size itself is the first index outside the path.
        FindAlignmentAdvance(p.raw_path, p.shaped_path, p.shaped_time, p.raw_time,
                             static_cast<std::size_t>(p.raw_path.size()));
      },
      "transition_start_index is outside the raw path");
}

}  // namespace
}  // namespace vantrel::control::shaper
