#include "vantrel/util/trajopt/trajectory_qp_checks.h"

#include <Eigen/Eigenvalues>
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

  // The solver reads the sparse symmetric part straight into its one dense
  // work matrix: c² doubles and O(c³) time, whatever the sparsity of Q.
  const native::solver::SparseMatrix symmetric_part = 0.5 * (Q + transpose);
  Eigen::SelfAdjointEigenSolver<Eigen::MatrixXd> eigen_solver;
  eigen_solver.compute(symmetric_part, Eigen::EigenvaluesOnly);
  if (eigen_solver.info() != Eigen::Success || !eigen_solver.eigenvalues().allFinite()) {
    throw std::invalid_argument("position cost quadratic_matrix convexity could not be verified.");
  }
  const double tolerance =
      std::max(1e-9, static_cast<double>(expected_size) * std::numeric_limits<double>::epsilon() * largest_magnitude);
  if (eigen_solver.eigenvalues().minCoeff() < -tolerance) {
    throw std::invalid_argument("position cost quadratic_matrix must be positive semidefinite.");
  }
}

}  // namespace vantrel::util::trajopt
