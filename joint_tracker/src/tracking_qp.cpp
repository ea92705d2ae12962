#include "vantrel/joint_tracker/detail/tracking_qp.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <utility>

#include "vantrel/joint_tracker/detail/matrix_operations.h"
#include "vantrel/native/solver/solve.h"

namespace vantrel::joint_tracker::detail {

namespace {

namespace solver = native::solver;

// The constraint matrix T of the QP: a dense matrix, or the identity of the
// decision vector's size, which the identity basis never materialises.
struct Constraint {
  const Matrix* dense = nullptr;
  std::uint64_t identity_size = 0;

  std::uint64_t rows() const { return dense ? dense->rows : identity_size; }
  std::uint64_t cols() const { return dense ? dense->cols : identity_size; }
};

// The cost matrix as given: either still to be checked and factored, or done.
struct Hessian {
  const Matrix* dense = nullptr;
  const FactoredHessian* factored = nullptr;

  std::uint64_t rows() const { return dense ? dense->rows : static_cast<std::uint64_t>(factored->size()); }
  std::uint64_t cols() const { return dense ? dense->cols : static_cast<std::uint64_t>(factored->size()); }
};

bool AllFinite(const std::vector<double>& values) {
  return std::all_of(values.begin(), values.end(), [](double v) { return std::isfinite(v); });
}

void CheckProblem(const Hessian& hessian, const std::vector<double>& gradient, const Constraint& constraint,
                  double lower, double upper) {
  if (hessian.rows() != hessian.cols() || hessian.rows() != gradient.size()) {
    throw std::invalid_argument("Clarabel QP objective shape mismatch.");
  }
  if (!std::isfinite(lower) || !std::isfinite(upper) || lower > upper) {
    throw std::invalid_argument("QP bounds must be finite and ordered.");
  }
  if (constraint.rows() == 0 || constraint.cols() == 0) {
    throw std::invalid_argument("QP constraint matrix must be non-empty.");
  }
  if (constraint.cols() != hessian.rows()) {
    throw std::invalid_argument("Clarabel QP constraint shape mismatch.");
  }
  if (constraint.dense) {
    if (constraint.dense->data.size() != constraint.rows() * constraint.cols()) {
      throw std::invalid_argument("QP constraint matrix storage shape mismatch.");
    }
    if (!AllFinite(constraint.dense->data)) {
      throw std::invalid_argument("QP constraint matrix must contain only finite values.");
    }
  }
  if (!AllFinite(gradient)) {
    throw std::invalid_argument("Clarabel QP gradient must contain only finite values.");
  }
}

solver::Settings TrackingSettings() {
  solver::Settings settings;
  settings.max_iter = 2000;
  settings.time_limit = std::numeric_limits<double>::infinity();
  settings.verbose = false;
  settings.tol_gap_abs = 1e-12;
  settings.tol_gap_rel = 1e-12;
  settings.tol_feas = 1e-12;
  settings.reduced_tol_gap_abs = 1e-10;
  settings.reduced_tol_gap_rel = 1e-10;
  settings.reduced_tol_feas = 1e-10;
  settings.iterative_refinement_enable = true;
  settings.iterative_refinement_max_iter = 50;
  settings.max_threads = 1;
  return settings;
}

// Rows, in order: the equality row (when given), T, then −T; only non-zero
// entries are stored, so all-zero rows of T keep their bounds and no entries.
solver::SparseMatrix ConicConstraintMatrix(const Constraint& constraint, const std::vector<double>* equality_row) {
  const auto m = static_cast<Eigen::Index>(constraint.rows());
  const auto n = static_cast<Eigen::Index>(constraint.cols());
  const Eigen::Index equality_rows = equality_row ? 1 : 0;
  const auto entry = [&](Eigen::Index i, Eigen::Index j) {
    if (!constraint.dense) {
      return i == j ? 1.0 : 0.0;
    }
    return constraint.dense->data[static_cast<std::size_t>(i * n + j)];
  };
  Eigen::VectorXi per_column = Eigen::VectorXi::Zero(n);
  for (Eigen::Index j = 0; j < n; ++j) {
    int count = equality_row && (*equality_row)[static_cast<std::size_t>(j)] != 0.0 ? 1 : 0;
    if (!constraint.dense) {
      count += 2;
    } else {
      for (Eigen::Index i = 0; i < m; ++i) {
        count += entry(i, j) != 0.0 ? 2 : 0;
      }
    }
    per_column[j] = count;
  }
  solver::SparseMatrix a(equality_rows + 2 * m, n);
  a.reserve(per_column);
  for (Eigen::Index j = 0; j < n; ++j) {
    if (equality_row && (*equality_row)[static_cast<std::size_t>(j)] != 0.0) {
      a.insert(0, j) = (*equality_row)[static_cast<std::size_t>(j)];
    }
    const Eigen::Index first = constraint.dense ? 0 : j;
    const Eigen::Index last = constraint.dense ? m : j + 1;
    for (Eigen::Index i = first; i < last; ++i) {
      if (const double value = entry(i, j); value != 0.0) {
        a.insert(equality_rows + i, j) = value;
      }
    }
    for (Eigen::Index i = first; i < last; ++i) {
      if (const double value = entry(i, j); value != 0.0) {
        a.insert(equality_rows + m + i, j) = -value;
      }
    }
  }
  a.makeCompressed();
  return a;
}

std::string FailureMessage(const solver::Result& result) {
  std::ostringstream message;
  message << "Clarabel Joint Tracker QP solve failed with status " << result.status
          << " (primal_residual=" << result.primal_residual << ", dual_residual=" << result.dual_residual << ").";
  return message.str();
}

std::vector<double> Solve(const Hessian& hessian, const std::vector<double>& gradient, const Constraint& constraint,
                          double* peak_unconstrained_command, const std::vector<double>* equality_row, double lower,
                          double upper) {
  CheckProblem(hessian, gradient, constraint, lower, upper);
  std::optional<FactoredHessian> factored_here;
  if (!hessian.factored) {
    factored_here = FactorHessian(*hessian.dense);
  }
  const FactoredHessian& factored = hessian.factored ? *hessian.factored : *factored_here;
  const auto n = static_cast<Eigen::Index>(gradient.size());
  const Eigen::Map<const Eigen::VectorXd> q(gradient.data(), n);

  const Eigen::VectorXd unconstrained = -factored.cholesky.solve(q);
  if (!unconstrained.allFinite()) {
    throw std::runtime_error("Unconstrained QP solution is not finite.");
  }
  if (peak_unconstrained_command) {
    double peak = *peak_unconstrained_command;
    if (constraint.dense) {
      const std::vector<double> commands = MultiplyMatrixVector(
          *constraint.dense, std::vector<double>(unconstrained.data(), unconstrained.data() + n));
      for (double value : commands) {
        peak = std::max(peak, std::abs(value));
      }
    } else if (n > 0) {
      peak = std::max(peak, unconstrained.cwiseAbs().maxCoeff());
    }
    *peak_unconstrained_command = peak;
  }
  if (equality_row) {
    if (equality_row->size() != gradient.size()) {
      throw std::invalid_argument("QP equality row shape mismatch.");
    }
    if (!AllFinite(*equality_row)) {
      throw std::invalid_argument("QP equality row must contain only finite values.");
    }
  }

  const Eigen::Index m = static_cast<Eigen::Index>(constraint.rows());
  const Eigen::Index equality_rows = equality_row ? 1 : 0;
  Eigen::VectorXd bound(equality_rows + 2 * m);
  if (equality_row) {
    bound[0] = 0.0;
  }
  bound.segment(equality_rows, m).setConstant(upper);
  bound.segment(equality_rows + m, m).setConstant(-lower);
  std::vector<solver::Cone> cones;
  if (equality_row) {
    cones.push_back({solver::Cone::kZero, 1});
  }
  cones.push_back({solver::Cone::kNonnegative, static_cast<std::uint64_t>(2 * m)});

  const solver::Result result = solver::Solve(factored.upper_triangle, Eigen::VectorXd(q),
                                              ConicConstraintMatrix(constraint, equality_row), std::move(bound),
                                              std::move(cones), TrackingSettings());
  if (!result.solved && !result.almost_solved) {
    throw std::runtime_error(FailureMessage(result));
  }
  if (result.solution.size() != n) {
    throw std::runtime_error("Clarabel returned the wrong solution size.");
  }
  if (!result.solution.allFinite()) {
    throw std::runtime_error("Clarabel returned a non-finite solution.");
  }
  return std::vector<double>(result.solution.data(), result.solution.data() + n);
}

std::vector<double> WindowQp(const Matrix& forced_response, const ReducedInputBasis& basis, const Hessian& hessian,
                             const std::vector<double>& residual, double* peak_unconstrained_command,
                             bool pin_first_command, double lower, double upper) {
  if (basis.reduced) {
    const Matrix& lifted = basis.lifted_basis;
    if (residual.size() != lifted.rows) {
      throw std::invalid_argument("Reduced basis residual shape mismatch.");
    }
    std::vector<double> gradient(lifted.cols, 0.0);
    for (std::uint64_t i = 0; i < lifted.rows; ++i) {
      const double* row = lifted.data.data() + i * lifted.cols;
      for (std::uint64_t j = 0; j < lifted.cols; ++j) {
        gradient[j] += row[j] * residual[i];
      }
    }
    std::optional<std::vector<double>> first_row;
    if (pin_first_command) {
      first_row.emplace(basis.basis.cols);
      for (std::uint64_t j = 0; j < basis.basis.cols; ++j) {
        (*first_row)[j] = basis.basis(0, j);
      }
    }
    const std::vector<double> coefficients =
        Solve(hessian, gradient, Constraint{&basis.basis, 0}, peak_unconstrained_command,
              first_row ? &*first_row : nullptr, lower, upper);
    return MultiplyMatrixVector(basis.basis, coefficients);
  }
  if (residual.size() != forced_response.rows) {
    throw std::invalid_argument("Lifted residual shape mismatch.");
  }
  std::vector<double> gradient(forced_response.cols, 0.0);
  for (std::uint64_t i = 0; i < forced_response.rows; ++i) {
    const double* row = forced_response.data.data() + i * forced_response.cols;
    for (std::uint64_t j = 0; j < forced_response.cols; ++j) {
      gradient[j] += row[j] * residual[i];
    }
  }
  std::optional<std::vector<double>> unit_row;
  if (pin_first_command) {
    unit_row.emplace(hessian.cols(), 0.0);
    if (!unit_row->empty()) {
      unit_row->front() = 1.0;
    }
  }
  return Solve(hessian, gradient, Constraint{nullptr, hessian.rows()}, peak_unconstrained_command,
               unit_row ? &*unit_row : nullptr, lower, upper);
}

}  // namespace

FactoredHessian FactorHessian(const Matrix& hessian) {
  if (hessian.rows != hessian.cols) {
    throw std::invalid_argument("QP quadratic matrix must be square.");
  }
  const Eigen::MatrixXd dense = ToColumnMajorMatrix(hessian);
  const Eigen::Index n = dense.rows();
  double largest = 0.0;
  for (Eigen::Index i = 0; i < n; ++i) {
    for (Eigen::Index j = 0; j < n; ++j) {
      const double value = dense(i, j);
      if (!std::isfinite(value)) {
        throw std::invalid_argument("Unconstrained QP Hessian must contain only finite values.");
      }
      largest = std::max(largest, std::abs(value));
      if (std::abs(value - dense(j, i)) > 1e-12 * std::max(1.0, largest)) {
        throw std::invalid_argument("Unconstrained QP Hessian must be symmetric.");
      }
    }
  }
  FactoredHessian factored;
  factored.cholesky.compute(dense);
  if (factored.cholesky.info() != Eigen::Success) {
    throw std::invalid_argument("Unconstrained QP Hessian must be positive definite.");
  }
  Eigen::VectorXi per_column(n);
  for (Eigen::Index j = 0; j < n; ++j) {
    per_column[j] = static_cast<int>((dense.col(j).head(j + 1).array() != 0.0).count());
  }
  factored.upper_triangle.resize(n, n);
  factored.upper_triangle.reserve(per_column);
  for (Eigen::Index j = 0; j < n; ++j) {
    for (Eigen::Index i = 0; i <= j; ++i) {
      if (dense(i, j) != 0.0) {
        factored.upper_triangle.insert(i, j) = dense(i, j);
      }
    }
  }
  factored.upper_triangle.makeCompressed();
  return factored;
}

std::vector<double> SolveTrackingQp(const Matrix& hessian, const std::vector<double>& gradient,
                                    const Matrix& constraint, double* peak_unconstrained_command,
                                    const std::vector<double>* equality_row, double lower, double upper) {
  return Solve(Hessian{&hessian, nullptr}, gradient, Constraint{&constraint, 0}, peak_unconstrained_command,
               equality_row, lower, upper);
}

std::vector<double> SolveTrackingQp(const FactoredHessian& hessian, const std::vector<double>& gradient,
                                    const Matrix& constraint, double* peak_unconstrained_command,
                                    const std::vector<double>* equality_row, double lower, double upper) {
  return Solve(Hessian{nullptr, &hessian}, gradient, Constraint{&constraint, 0}, peak_unconstrained_command,
               equality_row, lower, upper);
}

std::vector<double> SolveWindowQp(const Matrix& forced_response, const ReducedInputBasis& basis,
                                  const std::vector<double>& residual, double* peak_unconstrained_command,
                                  bool pin_first_command, double lower, double upper) {
  return WindowQp(forced_response, basis, Hessian{&basis.hessian, nullptr}, residual, peak_unconstrained_command,
                  pin_first_command, lower, upper);
}

std::vector<double> SolveWindowQp(const Matrix& forced_response, const ReducedInputBasis& basis,
                                  const FactoredHessian& hessian, const std::vector<double>& residual,
                                  double* peak_unconstrained_command, bool pin_first_command, double lower,
                                  double upper) {
  return WindowQp(forced_response, basis, Hessian{nullptr, &hessian}, residual, peak_unconstrained_command,
                  pin_first_command, lower, upper);
}

}  // namespace vantrel::joint_tracker::detail
