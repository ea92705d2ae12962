/*
 * Pins down how a raw and a shaped motion are mixed by weight, together with the helpers around
 * it: cumulative path length, range checks on the settings and the smootherstep ramp. Results at
 * weights 0 and 1 are compared with exact equality, interior weights with the written-out affine
 * formula within rounding. Refusals are table driven: a row holds a call and its whole message,
 * and a parameterised test hands both to ExpectInvalidArgument. The matrices shared between tests
 * are constant, so the tests can run in any order.
 */
#include "vantrel/control/shaper/blending.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <string>

#include "test_support.h"
#include "vantrel/control/shaper/vibration_weight_checks.h"
#include "vantrel/util/smootherstep.h"

namespace vantrel::control::shaper {
namespace {

using testing::ExpectInvalidArgument;
using testing::ExpectNearScaled;
using testing::Rows;
using testing::Vec;
using Matrix = native::RowMajorMatrixXd;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

const Matrix kRaw = Rows({{1.0, 2.0, -3.0}, {0.1, 0.2, 0.3}});
const Matrix kShaped = Rows({{-1.0, 5.0, 0.7}, {0.9, -0.4, 3.3}});

// ---------------------------------------------------------------- path coordinate

TEST(JointPathCoordinate, AccumulatesEuclideanStepLengths) {
  // Steps (3, 4) and (0, 0) have lengths 5 and 0, so the running sum is 0, 5, 5. A repeated sample
  // repeats its coordinate, which therefore need not be strictly increasing.
  EXPECT_EQ(JointPathCoordinate(Rows({{0, 0}, {3, 4}, {3, 4}})), Vec({0, 5, 5}));
  // Steps (1, 2, 2) and (0, 0, -2) have lengths 3 and 2, whole numbers that permit an exact
  // comparison.
  EXPECT_EQ(JointPathCoordinate(Rows({{1, 1, 1}, {2, 3, 3}, {2, 3, 1}})), Vec({0, 3, 5}));
  EXPECT_EQ(JointPathCoordinate(Rows({{7, -7}})), Vec({0}));
  // No samples give an empty coordinate, not a single zero.
  EXPECT_EQ(JointPathCoordinate(Matrix(0, 2)).size(), 0);
}

// ---------------------------------------------------------------- blending

TEST(BlendArrays, EndWeightsReturnEitherBranchExactly) {
  // Exact equality asks for more than the plain formula gives at weight 1. In the last column of
  // row 0, 0.7 - (-3.0) is rounded, so adding -3.0 back does not return exactly 0.7.
  EXPECT_EQ(BlendArrays(kRaw, kShaped, 0.0), kRaw);
  EXPECT_EQ(BlendArrays(kRaw, kShaped, 1.0), kShaped);
  // One call holds both end weights, so the exact ends must also work row by row.
  const Matrix per_row = BlendArrays(kRaw, kShaped, Vec({0.0, 1.0}));
  EXPECT_EQ(per_row.row(0), kRaw.row(0));
  EXPECT_EQ(per_row.row(1), kShaped.row(1));
}

TEST(BlendArrays, InteriorAndOutOfRangeWeightsFollowTheAffineFormula) {
  // Blending does not clamp: 2.0 and -1.0 extrapolate. The first element, 1 raw and -1 shaped,
  // becomes -3 and 3.
  for (double w : {0.25, 0.6, 2.0, -1.0}) {
    ExpectNearScaled(BlendArrays(kRaw, kShaped, w), (kRaw + w * (kShaped - kRaw)).eval(), 1e-15, "scalar");
  }
  Matrix expected(2, 3);
  expected.row(0) = kRaw.row(0) + 0.3 * (kShaped.row(0) - kRaw.row(0));
  expected.row(1) = kRaw.row(1) - 0.5 * (kShaped.row(1) - kRaw.row(1));
  ExpectNearScaled(BlendArrays(kRaw, kShaped, Vec({0.3, -0.5})), expected, 1e-15, "per row");
}

// A refused call, kept in a lambda so that it throws inside the test and not while the parameter
// table is built.
struct RejectedBlend {
  std::string name;
  std::function<void()> call;
  std::string message;
};

class RejectedBlends : public ::testing::TestWithParam<RejectedBlend> {};

TEST_P(RejectedBlends, FailWithTheirMessage) { ExpectInvalidArgument(GetParam().call, GetParam().message); }

// A well-formed tail with a different constant in each motion field and times spread evenly from 0
// to 1. The refusal cases start from it and then break one field.
native::ShapedTrajectory Tail(Eigen::Index samples, Eigen::Index joints) {
  return {Matrix::Constant(samples, joints, 1.0), Matrix::Constant(samples, joints, 2.0),
          Matrix::Constant(samples, joints, 3.0), Eigen::VectorXd::LinSpaced(samples, 0.0, 1.0)};
}

// Two rows break two rules at once to fix which one is reported. ShapeBeforeWeights has a column
// mismatch and also one weight for two rows; RawPositionFirst has two held values for three joints
// and also two times for four samples. The names become test-name suffixes, so they must stay
// unique within the table.
INSTANTIATE_TEST_SUITE_P(
    Shapes, RejectedBlends,
    ::testing::Values(
        RejectedBlend{"Rows", [] { BlendArrays(kRaw, kShaped.topRows(1), 0.5); },
                      "raw and shaped arrays must have the same shape"},
        RejectedBlend{"Columns", [] { BlendArrays(kRaw, kShaped.leftCols(2), 0.5); },
                      "raw and shaped arrays must have the same shape"},
        RejectedBlend{"ShapeBeforeWeights", [] { BlendArrays(kRaw, kShaped.leftCols(2), Vec({1})); },
                      "raw and shaped arrays must have the same shape"},
        RejectedBlend{"WeightCount", [] { BlendArrays(kRaw, kShaped, Vec({0.5, 0.5, 0.5})); },
                      "per-sample shaping weights must match the sample count"},
        RejectedBlend{"RawPosition", [] { BlendTailWithHeldRawEndpoint(Vec({0, 0}), Tail(4, 3), 0.5); },
                      "raw_position length mismatch"},
        RejectedBlend{"RawPositionFirst",
                      [] {
                        auto tail = Tail(4, 3);
                        tail.time.resize(2);
                        BlendTailWithHeldRawEndpoint(Vec({0, 0}), tail, 0.5);
                      },
                      "raw_position length mismatch"},
        RejectedBlend{"TailVelocityRows",
                      [] {
                        auto tail = Tail(4, 3);
                        tail.velocities = Matrix::Zero(3, 3);
                        BlendTailWithHeldRawEndpoint(Vec({0, 0, 0}), tail, 0.5);
                      },
                      "shaped_tail fields must have matching sample and joint shapes"},
        RejectedBlend{"TailAccelerationColumns",
                      [] {
                        auto tail = Tail(4, 3);
                        tail.accelerations = Matrix::Zero(4, 2);
                        BlendTailWithHeldRawEndpoint(Vec({0, 0, 0}), tail, 0.5);
                      },
                      "shaped_tail fields must have matching sample and joint shapes"},
        RejectedBlend{"TailTime",
                      [] {
                        auto tail = Tail(4, 3);
                        tail.time.resize(5);
                        BlendTailWithHeldRawEndpoint(Vec({0, 0, 0}), tail, 0.5);
                      },
                      "shaped_tail fields must have matching sample and joint shapes"}),
    [](const auto& info) { return info.param.name; });

// The raw side of this blend is one position repeated for each tail sample, with zero velocity and
// acceleration.
TEST(BlendTailWithHeldRawEndpoint, BlendsAgainstAHeldPositionAndZeroMotion) {
  const Eigen::VectorXd held = Vec({0.5, -1.0});
  const native::ShapedTrajectory tail{Rows({{1.0, 2.0}, {3.0, 4.0}, {5.0, 6.0}}),
                                      Rows({{0.1, 0.2}, {0.3, 0.4}, {0.5, 0.6}}),
                                      Rows({{-1.0, 1.0}, {-2.0, 2.0}, {-3.0, 3.0}}), Vec({2.0, 2.01, 2.02})};

  const native::ShapedTrajectory raw = BlendTailWithHeldRawEndpoint(held, tail, 0.0);
  EXPECT_EQ(raw.positions, held.transpose().replicate(3, 1));
  EXPECT_EQ(raw.velocities, Matrix::Zero(3, 2));
  EXPECT_EQ(raw.accelerations, Matrix::Zero(3, 2));
  // The times are the tail's even at weight 0, where nothing else of the tail is left.
  EXPECT_EQ(raw.time, tail.time);

  const native::ShapedTrajectory shaped = BlendTailWithHeldRawEndpoint(held, tail, 1.0);
  EXPECT_EQ(shaped.positions, tail.positions);
  EXPECT_EQ(shaped.velocities, tail.velocities);
  EXPECT_EQ(shaped.accelerations, tail.accelerations);

  const double w = 0.4;
  const native::ShapedTrajectory mixed = BlendTailWithHeldRawEndpoint(held, tail, w);
  // The first element is 0.4 * 1.0 + 0.6 * 0.5 = 0.7.
  ExpectNearScaled(mixed.positions, (w * tail.positions + (1 - w) * held.transpose().replicate(3, 1)).eval(), 1e-15,
                   "positions");
  // The raw side adds zero motion, so the tail is merely scaled: 0.1 becomes 0.04.
  ExpectNearScaled(mixed.velocities, (w * tail.velocities).eval(), 1e-15, "velocities");
  ExpectNearScaled(mixed.accelerations, (w * tail.accelerations).eval(), 1e-15, "accelerations");
}

// Zero samples agree across the four fields and are no error. The three columns survive, so the
// joint count can still be read from the result.
TEST(BlendTailWithHeldRawEndpoint, AnEmptyTailStaysEmpty) {
  const native::ShapedTrajectory empty = BlendTailWithHeldRawEndpoint(Vec({1, 2, 3}), Tail(0, 3), 0.5);
  EXPECT_EQ(empty.positions.rows(), 0);
  EXPECT_EQ(empty.positions.cols(), 3);
  EXPECT_EQ(empty.time.size(), 0);
}

// ---------------------------------------------------------------- weight checks

struct WeightCheck {
  std::string name;
  std::function<double(double)> check;
  double value;
  std::optional<std::string> refusal;  // unset: the value passes unchanged
};

class WeightChecks : public ::testing::TestWithParam<WeightCheck> {};

TEST_P(WeightChecks, PassOrNameTheSetting) {
  const WeightCheck& c = GetParam();
  // An accepted value must come back unchanged, which rules out a check that quietly clamps or
  // rounds.
  if (c.refusal) {
    ExpectInvalidArgument([&] { c.check(c.value); }, *c.refusal);
  } else {
    EXPECT_EQ(c.check(c.value), c.value);
  }
}

const std::string kWeight = "vibration_shaping_weight must be in [0.0, 1.0]";
const std::string kTransition = "vibration_weight_transition_s must be non-negative";
const std::string kRate = "vibration_weight_rate_per_s must be positive";

// Zero is where the three checks differ: it passes as a weight and as a transition, but not as a
// rate. The weight bounds are probed from just outside with 1.0000001 and -1e-12, so a tolerance
// of that size would fail here.
INSTANTIATE_TEST_SUITE_P(
    Values, WeightChecks,
    ::testing::Values(WeightCheck{"WeightZero", ValidateVibrationShapingWeight, 0.0, std::nullopt},
                      WeightCheck{"WeightOne", ValidateVibrationShapingWeight, 1.0, std::nullopt},
                      WeightCheck{"WeightHalf", ValidateVibrationShapingWeight, 0.5, std::nullopt},
                      WeightCheck{"WeightAboveOne", ValidateVibrationShapingWeight, 1.0000001, kWeight},
                      WeightCheck{"WeightNegative", ValidateVibrationShapingWeight, -1e-12, kWeight},
                      WeightCheck{"WeightNaN", ValidateVibrationShapingWeight, kNaN, kWeight},
                      WeightCheck{"TransitionZero", ValidateVibrationWeightTransitionS, 0.0, std::nullopt},
                      WeightCheck{"TransitionLong", ValidateVibrationWeightTransitionS, 3600.0, std::nullopt},
                      WeightCheck{"TransitionNegative", ValidateVibrationWeightTransitionS, -0.1, kTransition},
                      WeightCheck{"TransitionInfinite", ValidateVibrationWeightTransitionS, kInf, kTransition},
                      WeightCheck{"RatePositive", ValidateVibrationWeightRatePerS, 2.0, std::nullopt},
                      WeightCheck{"RateZero", ValidateVibrationWeightRatePerS, 0.0, kRate},
                      WeightCheck{"RateNaN", ValidateVibrationWeightRatePerS, kNaN, kRate},
                      WeightCheck{"RateInfinite", ValidateVibrationWeightRatePerS, kInf, kRate}),
    [](const auto& info) { return info.param.name; });

// ---------------------------------------------------------------- smootherstep

TEST(Smootherstep, IsTheQuinticRampClampedToTheUnitInterval) {
  EXPECT_EQ(util::Smootherstep(-3.0), 0.0);
  EXPECT_EQ(util::Smootherstep(0.0), 0.0);
  // At the midpoint 6/32 - 15/16 + 10/8 is exactly 0.5.
  EXPECT_EQ(util::Smootherstep(0.5), 0.5);
  EXPECT_EQ(util::Smootherstep(1.0), 1.0);
  EXPECT_EQ(util::Smootherstep(7.0), 1.0);
  for (double t : {0.1, 0.25, 0.6, 0.93}) {
    EXPECT_NEAR(util::Smootherstep(t), 6 * std::pow(t, 5) - 15 * std::pow(t, 4) + 10 * std::pow(t, 3), 1e-15);
    // The ramp is point-symmetric about (0.5, 0.5), so a rising and a falling ramp sum to one.
    EXPECT_NEAR(util::Smootherstep(t) + util::Smootherstep(1.0 - t), 1.0, 1e-15);
  }
  // Flat at both ends: zero first and second derivatives mean the ramp grows
  // like 10·t³ from either end.
  for (double h : {1e-2, 1e-3}) {
    // The quotient is 1 - 1.5h + 0.6h², so it stays within 2h of one: for h = 0.01 it is off by
    // 0.01494 against an allowed 0.02.
    EXPECT_NEAR(util::Smootherstep(h) / (10 * h * h * h), 1.0, 2 * h);
    EXPECT_NEAR((1.0 - util::Smootherstep(1.0 - h)) / (10 * h * h * h), 1.0, 2 * h);
  }
}

TEST(Smootherstep, RefusesNonFiniteProgress) {
  // Infinities are refused although clamping could have mapped them to 0 or 1.
  for (double bad : {kNaN, kInf, -kInf}) {
    ExpectInvalidArgument([&] { util::Smootherstep(bad); }, "unit_progress must be finite", "unit_progress");
  }
}

}  // namespace
}  // namespace vantrel::control::shaper
