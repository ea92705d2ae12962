/*
 * Turns constraint rows with a lower and an upper bound into the one-sided, cone-grouped form the
 * conic solver takes. A caller collects bounds and coefficients in a ConstraintRowBuilder,
 * FinishConstraintRows freezes them into a matrix with two bound vectors, and ConicProgramme joins
 * the converted rows with the cost. The conversion first decides the order of the output rows and
 * only then writes coefficients, because the cones refer to rows by position alone.
 */
#include "conic_constraints.h"

#include <cmath>
#include <limits>
#include <stdexcept>
#include <utility>

namespace vantrel::control::shaper::detail {

namespace {

constexpr double kEqualityTolerance = 1e-12;

enum class RowKind { kEquality, kUpper, kLower };

// |value| <= the largest finite double: NaN and both infinities are not.
bool IsFinite(double value) { return std::abs(value) <= std::numeric_limits<double>::max(); }

// Both bounds must be finite before they are subtracted, since the difference of two equal
// infinities is NaN. Bounds 2 and 2 + 1e-13 count as equal, 2 and 2 + 1e-9 do not.
bool IsEquality(double lower, double upper) {
  return IsFinite(lower) && IsFinite(upper) && std::abs(lower - upper) <= kEqualityTolerance;
}

}  // namespace

ConicConstraintSet ConvertToConicConstraints(const TwoSidedConstraintSet& rows) {
  const Eigen::Index m = rows.lower.size();
  if (rows.upper.size() != m || rows.a.rows() != m) {
    throw std::invalid_argument("constraint bounds must have one entry per constraint row");
  }
  if (rows.lower.array().isNaN().any()) {
    throw std::invalid_argument("constraint lower bounds must not be NaN");
  }
  if (rows.upper.array().isNaN().any()) {
    throw std::invalid_argument("constraint upper bounds must not be NaN");
  }

  // Output row r comes from entries[r]. One pass per kind keeps each group contiguous, which the
  // cone sizes below depend on; a row with two distinct finite bounds is entered twice.
  std::vector<std::pair<Eigen::Index, RowKind>> entries;
  std::size_t equality_count = 0;
  std::size_t upper_count = 0;
  std::size_t lower_count = 0;
  for (Eigen::Index i = 0; i < m; ++i) {
    if (IsEquality(rows.lower[i], rows.upper[i])) {
      entries.emplace_back(i, RowKind::kEquality);
      ++equality_count;
    }
  }
  for (Eigen::Index i = 0; i < m; ++i) {
    if (IsFinite(rows.upper[i]) && !IsEquality(rows.lower[i], rows.upper[i])) {
      entries.emplace_back(i, RowKind::kUpper);
      ++upper_count;
    }
  }
  for (Eigen::Index i = 0; i < m; ++i) {
    if (IsFinite(rows.lower[i]) && !IsEquality(rows.lower[i], rows.upper[i])) {
      entries.emplace_back(i, RowKind::kLower);
      ++lower_count;
    }
  }

  // The row-major copy lets the loop below walk one source row at a time.
  const Eigen::SparseMatrix<double, Eigen::RowMajor, int> by_row = rows.a;
  std::vector<Eigen::Triplet<double, int>> triplets;
  triplets.reserve(static_cast<std::size_t>(rows.a.nonZeros()) * 2);
  ConicConstraintSet conic;
  conic.b.resize(static_cast<Eigen::Index>(entries.size()));
  for (std::size_t r = 0; r < entries.size(); ++r) {
    const auto [source, kind] = entries[r];
    const double sign = kind == RowKind::kLower ? -1.0 : 1.0;
    for (decltype(by_row)::InnerIterator it(by_row, source); it; ++it) {
      triplets.emplace_back(static_cast<int>(r), it.col(), sign * it.value());
    }
    // For 1 ≤ x ≤ 3 the upper row reads x ≤ 3 and the lower row −x ≤ −1, so the coefficients and
    // the bound must change sign together.
    conic.b[static_cast<Eigen::Index>(r)] = kind == RowKind::kLower ? -rows.lower[source] : rows.upper[source];
  }
  conic.a.resize(static_cast<Eigen::Index>(entries.size()), rows.a.cols());
  conic.a.setFromTriplets(triplets.begin(), triplets.end());
  conic.a.makeCompressed();

  using native::solver::Cone;
  // The cones cover the rows in the order they were entered, so their sizes add up to the row
  // count; an empty group gets no cone.
  if (equality_count > 0) conic.cones.push_back(Cone{Cone::kZero, equality_count});
  if (upper_count > 0) conic.cones.push_back(Cone{Cone::kNonnegative, upper_count});
  if (lower_count > 0) conic.cones.push_back(Cone{Cone::kNonnegative, lower_count});
  return conic;
}

int ConstraintRowBuilder::AddRow(double lower_bound, double upper_bound, bool mark) {
  const std::size_t row = row_count();
  lower.push_back(lower_bound);
  upper.push_back(upper_bound);
  if (mark) marked_rows.push_back(row);
  return static_cast<int>(row);
}

TwoSidedConstraintSet FinishConstraintRows(const ConstraintRowBuilder& builder, Eigen::Index column_count) {
  TwoSidedConstraintSet rows;
  const auto m = static_cast<Eigen::Index>(builder.row_count());
  rows.a.resize(m, column_count);
  rows.a.setFromTriplets(builder.triplets.begin(), builder.triplets.end());
  rows.a.makeCompressed();
  // The assignment copies the mapped values, so the result does not depend on the builder's
  // lifetime.
  rows.lower = Eigen::Map<const Eigen::VectorXd>(builder.lower.data(), m);
  rows.upper = Eigen::Map<const Eigen::VectorXd>(builder.upper.data(), m);
  return rows;
}

native::solver::ConicProblem ConicProgramme(SparseMatrix P, Eigen::VectorXd q, const TwoSidedConstraintSet& rows) {
  ConicConstraintSet conic = ConvertToConicConstraints(rows);
  return {std::move(P), std::move(q), std::move(conic.a), std::move(conic.b), std::move(conic.cones)};
}

}  // namespace vantrel::control::shaper::detail
