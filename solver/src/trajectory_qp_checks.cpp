#include "vantrel/util/trajopt/trajectory_qp_checks.h"

#include <Eigen/OrderingMethods>
#include <Eigen/SparseCholesky>
#include <algorithm>
#include <cmath>
#include <limits>
#include <stdexcept>
#include <string>

#include "switch_timing.h"

namespace vantrel::util::trajopt {
namespace {

std::string Text(std::string_view a, std::string_view b) {
  std::string text(a);
  text += b;
  return text;
}

std::string ShapeText(std::string_view name, Eigen::Index joint_count) {
  return Text(name, " must have shape (" + std::to_string(joint_count) + ",).");
}

// NaN never agrees.
bool WithinPeriodTolerance(double step, double period) {
  return std::abs(step - period) <= control::shaper::detail::PeriodTolerance(period);
}

bool IsBlank(const std::string& text) {
  return text.find_first_not_of(" \t\n\r") == std::string::npos;
}

template <typename Visit>
void ForEachStored(const native::solver::SparseMatrix& matrix, Visit visit) {
  for (int col = 0; col < matrix.outerSize(); ++col) {
    for (native::solver::SparseMatrix::InnerIterator it(matrix, col); it; ++it) visit(it.row(), it.col(), it.value());
  }
}

// Whether the smallest eigenvalue of S = ½(Q + Qᵀ) is at least −tolerance,
// from the inertia of an LDLᵀ factorisation of S + tolerance·I: by
// Sylvester's law of inertia the pivots have the signs of the eigenvalues,
// so no pivot is negative exactly when S + tolerance·I is positive
// semidefinite. A sparse factorisation under a fill-reducing ordering costs
// time and memory in proportion to the factor's non-zeros (linear in N for
// the banded costs of a trajectory), where a dense eigenvalue solve costs
// (N·n)² doubles and (N·n)³ time whatever the sparsity. The shift keeps the
// factorisation away from the zero pivots of a singular positive
// semidefinite S, and is the tolerance the backward error of the
// factorisation must stay within anyway.
// @throws std::invalid_argument "position cost quadratic_matrix convexity
//   could not be verified." when the factorisation breaks down (a zero or
//   non-finite pivot).
bool ShiftedSymmetricPartIsPositiveSemidefinite(const native::solver::SparseMatrix& Q,
                                                const native::solver::SparseMatrix& transpose, double tolerance) {
  native::solver::SparseMatrix identity(Q.rows(), Q.cols());
  identity.setIdentity();
  const native::solver::SparseMatrix shifted = 0.5 * (Q + transpose) + tolerance * identity;
  Eigen::SimplicialLDLT<native::solver::SparseMatrix, Eigen::Lower, Eigen::AMDOrdering<int>> ldlt(shifted);
  if (ldlt.info() != Eigen::Success || !ldlt.vectorD().allFinite()) {
    throw std::invalid_argument("position cost quadratic_matrix convexity could not be verified.");
  }
  return (ldlt.vectorD().array() >= 0.0).all();
}

}  // namespace

TrajectoryQpGrid ResolveGrid(const TrajectoryQpRequest& request) {
  if (request.qtraj_ref) {
    const Eigen::VectorXd& time = request.qtraj_ref->time;
    const Eigen::Index count = request.qtraj_ref->sample_count();
    if (count < 2) throw std::invalid_argument("qtraj_ref must contain at least 2 samples.");
    const Eigen::VectorXd steps = time.tail(count - 1) - time.head(count - 1);
    if (!steps.allFinite()) {
      throw std::invalid_argument("qtraj_ref timestamps must be finite and strictly increasing.");
    }
    if ((steps.array() <= 0.0).any()) {
      throw std::invalid_argument("qtraj_ref timestamps must be finite and strictly increasing.");
    }
    const double period = steps[0];
    for (Eigen::Index i = 1; i < steps.size(); ++i) {
      if (!WithinPeriodTolerance(steps[i], period)) {
        throw std::invalid_argument("qtraj_ref must be uniformly sampled to define a fixed-grid QP.");
      }
    }
    if (request.N && *request.N != static_cast<std::uint64_t>(count)) {
      throw std::invalid_argument("N must match qtraj_ref.N when both are supplied.");
    }
    if (request.dt && !WithinPeriodTolerance(*request.dt, period)) {
      throw std::invalid_argument("dt must match the sample period of qtraj_ref when both are supplied.");
    }
    return {static_cast<std::uint64_t>(count), period};
  }
  if (!request.N || *request.N < 2) throw std::invalid_argument("N must be at least 2 or inferred from qtraj_ref.");
  if (!request.dt || !std::isfinite(*request.dt) || *request.dt <= 0.0) {
    throw std::invalid_argument("dt must be finite and greater than zero or inferred from qtraj_ref.");
  }
  return {*request.N, *request.dt};
}

void ValidateBoundaryVector(std::string_view name, const std::optional<Eigen::VectorXd>& vector,
                            Eigen::Index joint_count) {
  if (!vector) return;
  if (vector->size() != joint_count) throw std::invalid_argument(ShapeText(name, joint_count));
  if (!vector->allFinite()) throw std::invalid_argument(Text(name, " must contain only finite values."));
}

void ValidateLimitBox(std::string_view name, const std::optional<timing::JointStateBox>& box,
                      Eigen::Index joint_count) {
  if (box && box->lower.size() != joint_count) {
    throw std::invalid_argument(ShapeText(Text("limits.", name), joint_count));
  }
}

void ValidatePositionCost(const TrajectoryQpPositionCost& cost, Eigen::Index expected_size) {
  const native::solver::SparseMatrix& Q = cost.quadratic_matrix;
  if (IsBlank(cost.name)) throw std::invalid_argument("position cost name must be nonempty.");
  if (Q.rows() != expected_size || Q.cols() != expected_size) {
    throw std::invalid_argument("position cost quadratic_matrix has the wrong shape.");
  }
  if (cost.linear_vector.size() != expected_size) {
    throw std::invalid_argument("position cost linear_vector has the wrong shape.");
  }
  bool finite = cost.linear_vector.allFinite() && std::isfinite(cost.constant_term);
  double largest_magnitude = 0.0;
  ForEachStored(Q, [&](Eigen::Index, Eigen::Index, double value) {
    finite = finite && std::isfinite(value);
    largest_magnitude = std::max(largest_magnitude, std::abs(value));
  });
  if (!finite) throw std::invalid_argument("position cost values and constant_term must be finite.");

  // Q − Qᵀ has the entries of the dense difference; no need to expand it.
  const native::solver::SparseMatrix transpose = Q.transpose();
  const native::solver::SparseMatrix asymmetry = Q - transpose;
  double largest_asymmetry = 0.0;
  ForEachStored(asymmetry, [&](Eigen::Index, Eigen::Index, double value) {
    largest_asymmetry = std::max(largest_asymmetry, std::abs(value));
  });
  if (largest_asymmetry > 1e-9) throw std::invalid_argument("position cost quadratic_matrix must be symmetric.");
  if (expected_size == 0) return;

  const double tolerance =
      std::max(1e-9, static_cast<double>(expected_size) * std::numeric_limits<double>::epsilon() * largest_magnitude);
  if (!ShiftedSymmetricPartIsPositiveSemidefinite(Q, transpose, tolerance)) {
    throw std::invalid_argument("position cost quadratic_matrix must be positive semidefinite.");
  }
}

}  // namespace vantrel::util::trajopt
