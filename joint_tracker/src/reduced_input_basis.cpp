#include "vantrel/joint_tracker/detail/reduced_input_basis.h"

#include <Eigen/SVD>
#include <algorithm>
#include <cmath>
#include <limits>
#include <optional>
#include <stdexcept>

#include "vantrel/joint_tracker/detail/matrix_operations.h"

namespace vantrel::joint_tracker::detail {

namespace {

// XᵀX with its upper triangle mirrored from the lower one, so that the cost
// matrices are exactly symmetric whatever order the product kernel sums in.
Eigen::MatrixXd Gram(const Eigen::MatrixXd& x) {
  Eigen::MatrixXd gram = Eigen::MatrixXd::Zero(x.cols(), x.cols());
  gram.selfadjointView<Eigen::Lower>().rankUpdate(x.transpose());
  gram.triangularView<Eigen::StrictlyUpper>() = gram.transpose();
  return gram;
}

// GᵀG of a lower-triangular Toeplitz G (what BuildPredictionMatrices makes:
// G(i, j) = g(i − j)), in N² operations instead of N³: with
// H(i, j) = Σ_{k ≥ max(i, j)} g(k − i)·g(k − j), H(i, j) = H(i + 1, j + 1) +
// g(N − 1 − i)·g(N − 1 − j), summed from the last row up: the same terms as
// the direct sum, in another order. Nothing when G is not of that form.
std::optional<Eigen::MatrixXd> ToeplitzGram(const Matrix& g) {
  const std::uint64_t n = g.rows;
  if (g.cols != n || g.data.size() != n * n) {
    return std::nullopt;
  }
  for (std::uint64_t i = 0; i < n; ++i) {
    const double* row = g.data.data() + i * n;
    for (std::uint64_t j = 0; j < n; ++j) {
      if (row[j] != (j <= i ? g.data[(i - j) * n] : 0.0)) {
        return std::nullopt;
      }
    }
  }
  const auto size = static_cast<Eigen::Index>(n);
  Eigen::MatrixXd gram(size, size);
  for (Eigen::Index d = 0; d < size; ++d) {
    // The diagonal j = i − d, from its last element up.
    double sum = 0.0;
    for (Eigen::Index i = size - 1; i >= d; --i) {
      const Eigen::Index j = i - d;
      sum += g.data[static_cast<std::size_t>(size - 1 - i) * n] * g.data[static_cast<std::size_t>(size - 1 - j) * n];
      gram(i, j) = sum;
      gram(j, i) = sum;
    }
  }
  return gram;
}

constexpr double kSingularValueFloor = 2.220446049250313e-16;

// √(Σ_{j<count} 1/σ_j² / n): the effort of the first `count` directions;
// infinite once one of them carries no gain.
double Effort(const Eigen::VectorXd& singular_values, int count) {
  double sum = 0.0;
  for (int j = 0; j < count; ++j) {
    const double sigma = singular_values[j];
    if (sigma <= kSingularValueFloor) {
      return std::numeric_limits<double>::infinity();
    }
    sum += 1.0 / (sigma * sigma);
  }
  return std::sqrt(sum / static_cast<double>(singular_values.size()));
}

int RetainedCount(const Eigen::VectorXd& singular_values, const JointTrackerOptimizerOptions& options) {
  const int n = static_cast<int>(singular_values.size());
  if (n <= 0) {
    throw std::invalid_argument("SVD returned no singular values.");
  }
  const int min_eff = std::min(options.basis_min_count, n);
  const int max_eff = options.basis_max_count <= 0 || options.basis_max_count > n ? n : options.basis_max_count;
  if (min_eff > max_eff) {
    throw std::invalid_argument("basis_max_count must be greater than or equal to basis_min_count.");
  }
  const double target = options.basis_target_je;
  const int by_error = static_cast<int>(std::ceil((1.0 - target * target) * static_cast<double>(n)));
  int retained = std::min(max_eff, std::max(by_error, min_eff));
  if (options.basis_max_jc_enabled) {
    int largest_qualifying = -1;
    for (int candidate = min_eff; candidate <= retained; ++candidate) {
      if (candidate < 0 || candidate > n) {
        throw std::invalid_argument("retained_count must be between 0 and the horizon length.");
      }
      if (Effort(singular_values, candidate) <= options.basis_max_jc) {
        largest_qualifying = candidate;
      }
    }
    retained = largest_qualifying >= 0 ? largest_qualifying : min_eff;
  }
  return retained;
}

}  // namespace

void AddDifferencePenalty(Eigen::MatrixXd& cost, const Eigen::MatrixXd& basis, int order, double weight) {
  if (order != 1 && order != 2) {
    throw std::invalid_argument("Difference penalty order must be 1 or 2.");
  }
  const Eigen::Index rows = basis.rows();
  if (!(weight > 0.0) || rows <= order) {
    return;
  }
  const Eigen::Index count = rows - order;
  Eigen::MatrixXd differences = order == 1
                                    ? Eigen::MatrixXd(basis.middleRows(1, count) - basis.topRows(count))
                                    : Eigen::MatrixXd(basis.topRows(count) - 2.0 * basis.middleRows(1, count) +
                                                      basis.middleRows(2, count));
  cost += weight * Gram(differences);
}

ReducedInputBasis BuildReducedInputBasis(const Matrix& forced_response, const JointTrackerOptimizerOptions& options) {
  if (forced_response.cols != forced_response.rows) {
    throw std::invalid_argument("Lifted input matrix must be square.");
  }
  if (!(options.lam_u > 0.0) || !std::isfinite(options.lam_u)) {
    throw std::invalid_argument("lam_u must be finite and positive.");
  }
  std::optional<Eigen::MatrixXd> toeplitz_gram = ToeplitzGram(forced_response);
  Eigen::MatrixXd cost = toeplitz_gram ? std::move(*toeplitz_gram) : Gram(ToColumnMajorMatrix(forced_response));
  cost.diagonal().array() += options.lam_u;

  ReducedInputBasis identity;
  identity.lam_u = options.lam_u;
  if (options.basis_mode == "identity") {
    identity.hessian = FromColumnMajorMatrix(cost);
    return identity;
  }
  if (options.basis_mode != "truncated_svd") {
    throw std::invalid_argument("Unsupported basis_mode.");
  }
  if (forced_response.rows == 0) {
    throw std::invalid_argument("Lifted input matrix must be square.");
  }
  // Divide and conquer rather than one-sided Jacobi: the horizons reach
  // thousands of samples, where Jacobi sweeps take minutes. Only the right
  // singular vectors are needed.
  const Eigen::MatrixXd g = ToColumnMajorMatrix(forced_response);
  const Eigen::BDCSVD<Eigen::MatrixXd> svd(g, Eigen::ComputeThinV);
  if (svd.info() != Eigen::Success || !svd.singularValues().allFinite() || !svd.matrixV().allFinite()) {
    throw std::runtime_error("Native reduced TSVD basis construction failed.");
  }
  const int retained = RetainedCount(svd.singularValues(), options);
  if (static_cast<std::uint64_t>(retained) == forced_response.rows) {
    identity.hessian = FromColumnMajorMatrix(cost);
    return identity;
  }
  const Eigen::MatrixXd basis = svd.matrixV().leftCols(retained);
  const Eigen::MatrixXd lifted = g * basis;
  Eigen::MatrixXd reduced_cost = Gram(lifted) + options.lam_u * Gram(basis);
  reduced_cost.diagonal().array() += options.basis_lam_c;
  AddDifferencePenalty(reduced_cost, basis, 1, options.basis_lam_du);
  AddDifferencePenalty(reduced_cost, basis, 2, options.basis_lam_ddu);

  ReducedInputBasis result;
  result.reduced = true;
  result.lam_u = options.lam_u;
  result.basis = FromColumnMajorMatrix(basis);
  result.lifted_basis = FromColumnMajorMatrix(lifted);
  result.hessian = FromColumnMajorMatrix(reduced_cost);
  return result;
}

}  // namespace vantrel::joint_tracker::detail
