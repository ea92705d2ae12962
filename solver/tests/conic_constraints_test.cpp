/*
 * Checks how two-sided rows lower ≤ a·x ≤ upper turn into conic rows with a right-hand side b and
 * a cone list. An upper bound keeps the row's sign with b = upper, a lower bound negates the row
 * with b = -lower, and equal bounds give one zero-cone row. Single rows are tried through a
 * parameter table, then five mixed rows show the grouping order. The last tests cover the steps
 * around the conversion: collecting terms in a builder, finishing them into a sparse matrix, and
 * cutting a symmetric matrix down to its upper triangle.
 */
#include "conic_constraints.h"
#include "dense_qp_test_support.h"
#include "vantrel/testing/expect_error.h"

#include <gtest/gtest.h>

#include <Eigen/Dense>
#include <limits>
#include <string>
#include <vector>

namespace vantrel::control::shaper::detail {
namespace {

using native::solver::Cone;
using vantrel::testing::SparseFromDense;

constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// The three coefficients differ in size and sign and none is zero, so SparseFromDense stores them
// all and a swapped column or a lost sign shows up in the comparison.
TwoSidedConstraintSet OneRow(double lower, double upper) {
  TwoSidedConstraintSet rows;
  rows.a = SparseFromDense((Eigen::MatrixXd(1, 3) << 1.0, -2.0, 0.5).finished());
  rows.lower = Eigen::VectorXd::Constant(1, lower);
  rows.upper = Eigen::VectorXd::Constant(1, upper);
  return rows;
}

// ---------------------------------------------------------------- one row at a time

struct RowCase {
  std::string name;
  double lower;
  // An equal pair of bounds expects one entry in rows, two distinct finite bounds expect two, and
  // a row with no finite bound expects none.
  double upper;
  // Expected conic rows, each as (coefficient sign, b), and the cone list.
  std::vector<std::pair<double, double>> rows;
  std::vector<Cone> cones;
};

class ConicRow : public ::testing::TestWithParam<RowCase> {};

TEST_P(ConicRow, BecomesTheExpectedConicRows) {
  const RowCase& c = GetParam();
  const TwoSidedConstraintSet source = OneRow(c.lower, c.upper);
  const ConicConstraintSet conic = ConvertToConicConstraints(source);
  // The sizes are asserted, not just expected, because the loop below indexes conic.b and the
  // dense rows by the expected count.
  ASSERT_EQ(conic.a.rows(), static_cast<Eigen::Index>(c.rows.size()));
  ASSERT_EQ(conic.b.size(), static_cast<Eigen::Index>(c.rows.size()));
  // The column count must survive even when no row does, as in the unbounded case, where the loop
  // below never runs.
  EXPECT_EQ(conic.a.cols(), 3);
  const Eigen::MatrixXd dense = conic.a;
  for (std::size_t r = 0; r < c.rows.size(); ++r) {
    const auto row = static_cast<Eigen::Index>(r);
    // Exact equality is right here because coefficients are copied or negated, never computed. For
    // distinct_bounds the second conic row is -1 times (1, -2, 0.5), which is (-1, 2, -0.5), with
    // b = -(-1) = 1.
    EXPECT_EQ(dense.row(row), c.rows[r].first * Eigen::MatrixXd(source.a)) << "row " << r;
    EXPECT_EQ(conic.b[row], c.rows[r].second) << "row " << r;
  }
  EXPECT_EQ(conic.cones, c.cones);
}

// The 1e-12 equality threshold is bracketed from both sides: a gap of 5e-13 gives one zero-cone
// row, a gap of 2e-12 gives two nonnegative rows. In the last case both bounds are +infinity, and
// they must count as absent rather than as an equality with b = infinity. Each name becomes part
// of a test name, so it must be unique and use only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Cases, ConicRow,
    ::testing::Values(
        RowCase{"equal_bounds", 2.5, 2.5, {{1.0, 2.5}}, {Cone{Cone::kZero, 1}}},
        // Within 1e-12 the row is an equality on its upper bound.
        RowCase{"nearly_equal_bounds", 1.0, 1.0 + 5e-13, {{1.0, 1.0 + 5e-13}}, {Cone{Cone::kZero, 1}}},
        RowCase{"distinct_bounds",
                -1.0,
                3.0,
                {{1.0, 3.0}, {-1.0, 1.0}},
                {Cone{Cone::kNonnegative, 1}, Cone{Cone::kNonnegative, 1}}},
        RowCase{"just_apart_bounds",
                1.0,
                1.0 + 2e-12,
                {{1.0, 1.0 + 2e-12}, {-1.0, -1.0}},
                {Cone{Cone::kNonnegative, 1}, Cone{Cone::kNonnegative, 1}}},
        RowCase{"upper_only", -kInf, 4.0, {{1.0, 4.0}}, {Cone{Cone::kNonnegative, 1}}},
        RowCase{"lower_only", 0.5, kInf, {{-1.0, -0.5}}, {Cone{Cone::kNonnegative, 1}}},
        RowCase{"unbounded", -kInf, kInf, {}, {}},
        RowCase{"infinite_equal_bounds_are_no_bounds", kInf, kInf, {}, {}}),
    [](const ::testing::TestParamInfo<RowCase>& info) { return info.param.name; });

class NaNBound : public ::testing::TestWithParam<std::pair<double, double>> {};

// A NaN bound is an upstream error; taking it as "no bound" would drop the
// constraint without a word.
TEST_P(NaNBound, IsRefusedNotDropped) {
  const auto [lower, upper] = GetParam();
  // When both bounds are NaN the lower one is expected in the message, which fixes the order of
  // the two checks. The pair of NaN and infinity shows that an absent upper bound does not excuse
  // a NaN lower one.
  vantrel::testing::ExpectStdError<std::invalid_argument>(
      [&] { ConvertToConicConstraints(OneRow(lower, upper)); },
      std::isnan(lower) ? "constraint lower bounds must not be NaN" : "constraint upper bounds must not be NaN");
}

INSTANTIATE_TEST_SUITE_P(Bounds, NaNBound,
                         ::testing::Values(std::pair{kNaN, 1.0}, std::pair{-1.0, kNaN}, std::pair{kNaN, kNaN},
                                           std::pair{kNaN, kInf}));

TEST(ConvertToConicConstraints, RefusesBoundsOfTheWrongLength) {
  TwoSidedConstraintSet rows = OneRow(0.0, 1.0);
  // The matrix still has one row while upper now has two entries, so bounds and rows no longer
  // pair up.
  rows.upper = Eigen::VectorXd::Zero(2);
  EXPECT_THROW(ConvertToConicConstraints(rows), std::invalid_argument);
}

// ---------------------------------------------------------------- several rows

TEST(ConvertToConicConstraints, GroupsEqualitiesThenUpperThenLowerRowsInSourceOrder) {
  TwoSidedConstraintSet rows;
  // Row i has the single coefficient i + 1 in column i % 2, so every conic
  // row reveals its source row.
  Eigen::MatrixXd dense = Eigen::MatrixXd::Zero(5, 2);
  // The nonzeros are 1 at (0, 0), 2 at (1, 1), 3 at (2, 0), 4 at (3, 1) and 5 at (4, 0).
  for (int i = 0; i < 5; ++i) dense(i, i % 2) = i + 1.0;
  rows.a = SparseFromDense(dense);
  // Row 0 has two distinct bounds, rows 1 and 4 are equalities, row 2 has just an upper bound and
  // row 3 just a lower one, so each kind of row occurs and row 0 has to appear in two groups.
  rows.lower = (Eigen::VectorXd(5) << -1.0, 2.0, -kInf, 0.0, 7.0).finished();
  rows.upper = (Eigen::VectorXd(5) << 1.0, 2.0, 5.0, kInf, 7.0).finished();
  const ConicConstraintSet conic = ConvertToConicConstraints(rows);

  // equalities: rows 1, 4; upper: rows 0, 2; lower: rows 0, 3
  const std::vector<std::pair<int, double>> source_and_sign = {{1, 1.0}, {4, 1.0}, {0, 1.0},
                                                               {2, 1.0}, {0, -1.0}, {3, -1.0}};
  // The last two entries are negated lower bounds: -(-1) = 1 for row 0 and -(0) = -0.0 for row 3.
  // The sign of that zero does not matter to the comparison, since -0.0 == 0.0.
  const Eigen::VectorXd expected_b = (Eigen::VectorXd(6) << 2.0, 7.0, 1.0, 5.0, 1.0, -0.0).finished();
  ASSERT_EQ(conic.a.rows(), 6);
  const Eigen::MatrixXd conic_dense = conic.a;
  for (int r = 0; r < 6; ++r) {
    const auto [source, sign] = source_and_sign[static_cast<std::size_t>(r)];
    EXPECT_EQ(conic_dense.row(r), sign * dense.row(source)) << "row " << r;
  }
  EXPECT_EQ(conic.b, expected_b);
  // Rows of one group share a single cone whose size is the group's row count, and the sizes 2 + 2
  // + 2 add up to the six rows of a. Cone order has to follow row order, because a cone is tied to
  // its rows by position alone.
  EXPECT_EQ(conic.cones, (std::vector<Cone>{Cone{Cone::kZero, 2}, Cone{Cone::kNonnegative, 2},
                                            Cone{Cone::kNonnegative, 2}}));
}

TEST(ConvertToConicConstraints, OnlyEqualitiesGiveOneCone) {
  TwoSidedConstraintSet rows;
  rows.a = SparseFromDense(Eigen::MatrixXd::Identity(3, 3));
  // Both bounds are (1, 2, 3), so all three rows are equalities. The upper and lower groups are
  // empty and must add no cone of size zero.
  rows.lower = rows.upper = Eigen::VectorXd::LinSpaced(3, 1.0, 3.0);
  EXPECT_EQ(ConvertToConicConstraints(rows).cones, (std::vector<Cone>{Cone{Cone::kZero, 3}}));
}

TEST(ConvertToConicConstraints, NoRowsGiveNoRowsAndNoCones) {
  TwoSidedConstraintSet rows;
  // The bounds keep their default length of zero, which matches a matrix without rows. The four
  // columns have to carry over to the result.
  rows.a.resize(0, 4);
  const ConicConstraintSet conic = ConvertToConicConstraints(rows);
  EXPECT_EQ(conic.a.rows(), 0);
  EXPECT_EQ(conic.a.cols(), 4);
  EXPECT_EQ(conic.b.size(), 0);
  EXPECT_TRUE(conic.cones.empty());
}

// ---------------------------------------------------------------- stored zeros

TEST(ConvertToConicConstraints, KeepsStoredZeroCoefficients) {
  TwoSidedConstraintSet rows;
  // The matrix is built from triplets because SparseFromDense would leave the zero out, whereas
  // setFromTriplets stores it as an entry. Two stored entries, used once for the upper and once
  // for the lower bound, make the four expected below.
  std::vector<Eigen::Triplet<double, int>> entries = {{0, 0, 1.0}, {0, 1, 0.0}};
  rows.a.resize(1, 2);
  rows.a.setFromTriplets(entries.begin(), entries.end());
  rows.lower = Eigen::VectorXd::Constant(1, -1.0);
  rows.upper = Eigen::VectorXd::Constant(1, 1.0);
  // The solver's cached structure must not depend on which values happen to be zero.
  EXPECT_EQ(ConvertToConicConstraints(rows).a.nonZeros(), 4);
}

TEST(ConstraintRowBuilder, DropsExactZerosKeepsNaNAndRecordsMarkedRows) {
  ConstraintRowBuilder builder;
  // AddRow returns the index of the new row, counted from zero, and AddTerm takes that index to
  // place a coefficient.
  const int first = builder.AddRow(0.0, 0.0);
  builder.AddTerm(first, 0, 1.0);
  builder.AddTerm(first, 1, 0.0);
  // Negative zero compares equal to zero, so it is dropped as well.
  builder.AddTerm(first, 2, -0.0);
  const int second = builder.AddRow(-kInf, 4.0, true);
  // NaN compares unequal to zero and is kept, so a bad coefficient stays visible instead of
  // vanishing. With 1.0 and 3.0 that makes the three triplets expected below.
  builder.AddTerm(second, 1, kNaN);
  builder.AddTerm(second, 2, 3.0);
  // This row gets no terms, yet it still counts as a row, is listed among the marked ones and
  // keeps its bounds in the finished set.
  EXPECT_EQ(builder.AddRow(1.0, kInf, true), 2);
  EXPECT_EQ(first, 0);
  EXPECT_EQ(second, 1);
  EXPECT_EQ(builder.row_count(), 3U);
  EXPECT_EQ(builder.triplets.size(), 3U);
  EXPECT_EQ(builder.marked_rows, (std::vector<std::size_t>{1, 2}));
  EXPECT_TRUE(builder.dynamics_rows.empty());

  // The width comes from the argument: the highest column used is 2, but the matrix must have four
  // columns.
  const TwoSidedConstraintSet rows = FinishConstraintRows(builder, 4);
  EXPECT_EQ(rows.a.rows(), 3);
  EXPECT_EQ(rows.a.cols(), 4);
  EXPECT_EQ(rows.a.coeff(0, 0), 1.0);
  EXPECT_TRUE(std::isnan(rows.a.coeff(1, 1)));
  EXPECT_EQ(rows.a.coeff(1, 2), 3.0);
  EXPECT_EQ(rows.lower, (Eigen::VectorXd(3) << 0.0, -kInf, 1.0).finished());
  EXPECT_EQ(rows.upper, (Eigen::VectorXd(3) << 0.0, 4.0, kInf).finished());
}

TEST(FinishConstraintRows, SumsDuplicateTerms) {
  ConstraintRowBuilder builder;
  const int row = builder.AddRow(0.0, 0.0);
  builder.AddTerm(row, 1, 2.0);
  builder.AddTerm(row, 1, 0.5);
  const TwoSidedConstraintSet rows = FinishConstraintRows(builder, 2);
  // Both terms target (0, 1), so they merge into one stored entry of 2.0 + 0.5 = 2.5 instead of
  // the later one replacing the earlier.
  EXPECT_EQ(rows.a.nonZeros(), 1);
  EXPECT_EQ(rows.a.coeff(0, 1), 2.5);
}

TEST(UpperTriangle, KeepsTheUpperEntriesWithoutZerosAndNoSpareStorage) {
  // Of the six entries on or above the diagonal, the stored zero at (1, 1) is dropped. That leaves
  // 4, 1, 2, -3 and NaN, the five counted below.
  std::vector<Eigen::Triplet<double, int>> entries = {{0, 0, 4.0}, {1, 0, 1.0}, {0, 1, 1.0},  {1, 1, 0.0},
                                                      {2, 2, kNaN}, {2, 1, 2.0}, {1, 2, 2.0}, {0, 2, -3.0}};
  SparseMatrix symmetric(3, 3);
  symmetric.setFromTriplets(entries.begin(), entries.end());
  // Reserving room per inner vector also takes the matrix out of compressed mode, so the input
  // differs from the expected result in layout as well as in content.
  symmetric.reserve(Eigen::VectorXi::Constant(3, 4));  // spare room the result must not keep

  const SparseMatrix upper = UpperTriangle(symmetric);
  EXPECT_EQ(upper.rows(), 3);
  EXPECT_EQ(upper.cols(), 3);
  EXPECT_TRUE(upper.isCompressed());
  EXPECT_EQ(upper.nonZeros(), 5);
  EXPECT_EQ(upper.data().allocatedSize(), 5);
  EXPECT_EQ(upper.coeff(0, 0), 4.0);
  EXPECT_EQ(upper.coeff(0, 1), 1.0);
  EXPECT_EQ(upper.coeff(1, 2), 2.0);
  EXPECT_EQ(upper.coeff(0, 2), -3.0);
  EXPECT_TRUE(std::isnan(upper.coeff(2, 2)));
  // The input holds 1.0 at (1, 0). Reading 0 here means the entry is absent, since coeff returns
  // zero for a position that is not stored.
  EXPECT_EQ(upper.coeff(1, 0), 0.0);
}

}  // namespace
}  // namespace vantrel::control::shaper::detail
