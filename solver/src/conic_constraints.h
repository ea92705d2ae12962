#pragma once

#include <Eigen/SparseCore>
#include <cstddef>
#include <vector>

#include "vantrel/native/solver/cone.h"
#include "vantrel/native/solver/programme_solve.h"
#include "vantrel/native/solver/sparse_matrix.h"

namespace vantrel::control::shaper::detail {

using native::solver::SparseMatrix;

/// Constraint rows lower ≤ a·x ≤ upper as a programme is assembled. An
/// infinite bound means the row has no bound on that side; equal bounds make
/// an equality.
struct TwoSidedConstraintSet {
  SparseMatrix a;         ///< m × n
  Eigen::VectorXd lower;  ///< m entries
  Eigen::VectorXd upper;  ///< m entries
};

/// The same rows in the solver's form a·x + s = b, s in `cones`: the zero
/// cone first (a·x = b), then the upper rows (a·x ≤ b), then the lower rows
/// negated (−a·x ≤ −lower), each group in source order and its own cone.
struct ConicConstraintSet {
  SparseMatrix a;
  Eigen::VectorXd b;
  std::vector<native::solver::Cone> cones;
};

/// Rewrites two-sided rows in conic form. A row whose bounds agree within
/// 1e-12 becomes one equality taking its upper bound; a row with two
/// distinct finite bounds becomes two inequalities; a row with no finite
/// bound is left out. Stored zero coefficients are kept.
///
/// @throws std::invalid_argument "constraint bounds must have one entry per
///   constraint row" for bound vectors of the wrong length, and "constraint
///   lower bounds must not be NaN" / "constraint upper bounds must not be
///   NaN": a NaN bound is an error upstream, never a missing bound, so it is
///   refused rather than silently dropping the row.
ConicConstraintSet ConvertToConicConstraints(const TwoSidedConstraintSet& rows);

/// The growing pieces of a two-sided constraint set; the row count is the
/// size of `lower`.
struct ConstraintRowBuilder {
  std::vector<double> lower;
  std::vector<Eigen::Triplet<double, int>> triplets;
  std::vector<double> upper;
  /// Filled by the caller itself; AddRow leaves it alone.
  std::vector<std::size_t> dynamics_rows;
  /// Rows appended with the mark set.
  std::vector<std::size_t> marked_rows;

  std::size_t row_count() const { return lower.size(); }

  /// Opens the row lower_bound ≤ … ≤ upper_bound, recorded in `marked_rows`
  /// with `mark`, and returns its index; AddTerm fills it in.
  int AddRow(double lower_bound, double upper_bound, bool mark = false);
  /// Adds coefficient·x[column] to `row`. A coefficient of exactly 0.0 adds
  /// nothing (a NaN one is kept and refused later by the solver).
  void AddTerm(int row, Eigen::Index column, double coefficient) {
    if (coefficient != 0.0) triplets.emplace_back(row, static_cast<int>(column), coefficient);
  }
};

/// The rows appended so far as a compressed m × `column_count` matrix
/// (duplicates summed) with their bounds.
TwoSidedConstraintSet FinishConstraintRows(const ConstraintRowBuilder& builder, Eigen::Index column_count);

using native::solver::UpperTriangle;

/// The programme ½·xᵀPx + qᵀx subject to `rows`, the rows in conic form as
/// `ConvertToConicConstraints` writes them.
///
/// @throws std::invalid_argument as `ConvertToConicConstraints`.
native::solver::ConicProblem ConicProgramme(SparseMatrix P, Eigen::VectorXd q, const TwoSidedConstraintSet& rows);

}  // namespace vantrel::control::shaper::detail
