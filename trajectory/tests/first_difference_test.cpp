/*
 * Fixes the contract of SampleAlignedFirstDifference, which turns N signal rows into N difference
 * rows, given either one uniform spacing or a vector of sample times. The inputs are picked so
 * that the quotients come out exact in binary, which lets the value tests use plain equality. A
 * single row is accepted with a spacing that three rows would have refused, and the refusals are
 * listed in a table with their whole messages.
 */
#include <gtest/gtest.h>

#include <functional>
#include <limits>
#include <string>

#include "test_support.h"
#include "vantrel/util/timing/joint_trajectory.h"

namespace vantrel::util::timing {
namespace {

using testing::ExpectInvalidArgument;
using testing::Rows;
using testing::Vec;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

TEST(SampleAlignedFirstDifference, EachRowIsTheForwardDifferenceFromItsSample) {
  // t² on an uneven grid: rows hold (1 − 0)/1 and (9 − 1)/2; the last row
  // repeats the one before it.
  const auto signal = Rows({{0.0, 0.0}, {1.0, -1.0}, {9.0, -9.0}});
  EXPECT_EQ(SampleAlignedFirstDifference(signal, Vec({0.0, 1.0, 3.0})), Rows({{1, -1}, {4, -4}, {4, -4}}));
  // The same signal at a uniform 0.5: (1 - 0) / 0.5 = 2 and (9 - 1) / 0.5 = 16.
  EXPECT_EQ(SampleAlignedFirstDifference(signal, 0.5), Rows({{2, -2}, {16, -16}, {16, -16}}));
}

TEST(SampleAlignedFirstDifference, TwoRowsBothHoldTheForwardDifference) {
  // (4 - 1) / 0.5 = 6, repeated on the last row because no sample follows it.
  EXPECT_EQ(SampleAlignedFirstDifference(Rows({{1.0}, {4.0}}), 0.5), Rows({{6.0}, {6.0}}));
}

TEST(SampleAlignedFirstDifference, OneRowIsZeroWhateverTheSpacing) {
  const auto one_row = Rows({{3.0, -1.0}});
  // One row has no interval to divide by, so zero, NaN and negative spacings pass here.
  for (double spacing : {0.0, kNaN, -1.0}) {
    EXPECT_EQ(SampleAlignedFirstDifference(one_row, spacing), Rows({{0.0, 0.0}}));
  }
  // The number of times is not matched against a single row either.
  EXPECT_EQ(SampleAlignedFirstDifference(one_row, Eigen::VectorXd(0)), Rows({{0.0, 0.0}}));
}

TEST(SampleAlignedFirstDifference, NoRowsGiveNoRows) {
  EXPECT_EQ(SampleAlignedFirstDifference(native::RowMajorMatrixXd(0, 3), 0.1).rows(), 0);
  // The column count survives without any rows.
  EXPECT_EQ(SampleAlignedFirstDifference(native::RowMajorMatrixXd(0, 3), Eigen::VectorXd(0)).cols(), 3);
}

struct RejectedDifference {
  std::string name;
  std::function<void()> call;
  std::string message;
};

class RejectedDifferences : public ::testing::TestWithParam<RejectedDifference> {};

TEST_P(RejectedDifferences, NameTheSpacing) { ExpectInvalidArgument(GetParam().call, GetParam().message); }

// Three rows leave two intervals, so the spacing matters and gets checked.
const auto kThreeRows = Rows({{0.0}, {1.0}, {2.0}});

// TimesNaN expects the ordering message, not one about finiteness: a NaN time cannot be greater
// than the time before it.
INSTANTIATE_TEST_SUITE_P(
    Spacing, RejectedDifferences,
    ::testing::Values(
        RejectedDifference{"Zero", [] { SampleAlignedFirstDifference(kThreeRows, 0.0); },
                           "sample_spacing must be finite and positive."},
        RejectedDifference{"Negative", [] { SampleAlignedFirstDifference(kThreeRows, -0.1); },
                           "sample_spacing must be finite and positive."},
        RejectedDifference{"Infinite",
                           [] { SampleAlignedFirstDifference(kThreeRows, std::numeric_limits<double>::infinity()); },
                           "sample_spacing must be finite and positive."},
        RejectedDifference{"NaN", [] { SampleAlignedFirstDifference(kThreeRows, kNaN); },
                           "sample_spacing must be finite and positive."},
        RejectedDifference{"TimesLength", [] { SampleAlignedFirstDifference(kThreeRows, Vec({0.0, 1.0})); },
                           "sample_spacing length must match signal samples."},
        RejectedDifference{"TimesRepeated", [] { SampleAlignedFirstDifference(kThreeRows, Vec({0.0, 1.0, 1.0})); },
                           "sample_spacing times must be strictly increasing."},
        RejectedDifference{"TimesNaN", [] { SampleAlignedFirstDifference(kThreeRows, Vec({0.0, kNaN, 2.0})); },
                           "sample_spacing times must be strictly increasing."}),
    [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace vantrel::util::timing
