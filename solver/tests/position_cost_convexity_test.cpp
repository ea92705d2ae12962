// The convexity check of an additional position cost reads the smallest
// eigenvalue's side of −tol from a sparse factorisation. On a table of
// random sparse symmetric matrices, placed on either side of the tolerance
// and far from it, its verdict must be that of the dense eigenvalue test
// computed here.

#include <gtest/gtest.h>

#include <Eigen/Dense>
#include <Eigen/Eigenvalues>
#include <algorithm>
#include <cmath>
#include <limits>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "vantrel/util/trajopt/trajectory_qp_checks.h"

namespace vantrel::util::trajopt {
namespace {

using native::solver::SparseMatrix;

enum class Structure { kScattered, kBlockDiagonal, kBanded };

// Where the smallest eigenvalue of the symmetric matrix is put, relative to
// the check's tolerance tol.
enum class Placement { kDefinite, kSingular, kJustInside, kJustOutside, kFarOutside };

struct ConvexityCase {
  std::string name;
  Structure structure;
  Placement placement;
  int size;
  unsigned seed;
};

double Tolerance(const Eigen::MatrixXd& q) {
  return std::max(1e-9, static_cast<double>(q.rows()) * std::numeric_limits<double>::epsilon() *
                            q.cwiseAbs().maxCoeff());
}

double SmallestEigenvalue(const Eigen::MatrixXd& symmetric) {
  return Eigen::SelfAdjointEigenSolver<Eigen::MatrixXd>(symmetric, Eigen::EigenvaluesOnly).eigenvalues().minCoeff();
}

// A random symmetric matrix of the structure, entries of order 1.
Eigen::MatrixXd Pattern(Structure structure, int size, std::mt19937& random) {
  std::uniform_real_distribution<double> value(-1.0, 1.0);
  std::uniform_int_distribution<int> index(0, size - 1);
  Eigen::MatrixXd m = Eigen::MatrixXd::Zero(size, size);
  switch (structure) {
    case Structure::kScattered:
      for (int k = 0; k < 3 * size; ++k) {
        const int i = index(random);
        const int j = index(random);
        m(i, j) = m(j, i) = value(random);
      }
      break;
    case Structure::kBlockDiagonal:
      for (int start = 0; start < size;) {
        const int block = std::min(size - start, 1 + index(random) % 5);
        for (int i = start; i < start + block; ++i) {
          for (int j = i; j < start + block; ++j) m(i, j) = m(j, i) = value(random);
        }
        start += block;
      }
      break;
    case Structure::kBanded:
      for (int i = 0; i < size; ++i) {
        for (int j = i; j < std::min(size, i + 4); ++j) m(i, j) = m(j, i) = value(random);
      }
      break;
  }
  return m;
}

// The pattern shifted along the diagonal so that its smallest eigenvalue
// lands where the case asks; the tolerance is computed from the result.
Eigen::MatrixXd Placed(const ConvexityCase& c) {
  std::mt19937 random(c.seed);
  const Eigen::MatrixXd pattern = Pattern(c.structure, c.size, random);
  const Eigen::MatrixXd identity = Eigen::MatrixXd::Identity(c.size, c.size);
  const Eigen::MatrixXd at_zero = pattern - SmallestEigenvalue(pattern) * identity;
  const double tol = Tolerance(at_zero);
  switch (c.placement) {
    case Placement::kDefinite: return at_zero + 0.25 * identity;
    case Placement::kSingular: return at_zero;
    case Placement::kJustInside: return at_zero - 0.5 * tol * identity;
    case Placement::kJustOutside: return at_zero - 2.0 * tol * identity;
    case Placement::kFarOutside: return at_zero - 0.5 * identity;
  }
  return at_zero;
}

TrajectoryQpPositionCost CostOf(const Eigen::MatrixXd& q) {
  TrajectoryQpPositionCost cost;
  cost.quadratic_matrix = q.sparseView();
  cost.linear_vector = Eigen::VectorXd::Zero(q.rows());
  cost.constant_term = 0.0;
  cost.name = "case";
  return cost;
}

bool Accepted(const TrajectoryQpPositionCost& cost) {
  try {
    ValidatePositionCost(cost, cost.quadratic_matrix.rows());
    return true;
  } catch (const std::invalid_argument& error) {
    EXPECT_STREQ(error.what(), "position cost quadratic_matrix must be positive semidefinite.");
    return false;
  }
}

class ConvexityVerdict : public ::testing::TestWithParam<ConvexityCase> {};

TEST_P(ConvexityVerdict, IsTheDenseEigenvalueTests) {
  const ConvexityCase& c = GetParam();
  const Eigen::MatrixXd q = Placed(c);
  const double smallest = SmallestEigenvalue(q);
  const bool dense_accepts = smallest >= -Tolerance(q);
  // The table must straddle the tolerance as intended.
  const bool meant_to_pass = c.placement == Placement::kDefinite || c.placement == Placement::kSingular ||
                             c.placement == Placement::kJustInside;
  ASSERT_EQ(dense_accepts, meant_to_pass) << "smallest eigenvalue " << smallest << ", tol " << Tolerance(q);
  EXPECT_EQ(Accepted(CostOf(q)), dense_accepts) << "smallest eigenvalue " << smallest << ", tol " << Tolerance(q);
}

std::vector<ConvexityCase> Cases() {
  const std::pair<const char*, Structure> structures[] = {
      {"Scattered", Structure::kScattered}, {"BlockDiagonal", Structure::kBlockDiagonal}, {"Banded", Structure::kBanded}};
  const std::pair<const char*, Placement> placements[] = {{"Definite", Placement::kDefinite},
                                                          {"PsdSingular", Placement::kSingular},
                                                          {"IndefiniteByHalfTol", Placement::kJustInside},
                                                          {"IndefiniteByTwiceTol", Placement::kJustOutside},
                                                          {"ClearlyIndefinite", Placement::kFarOutside}};
  std::vector<ConvexityCase> cases;
  unsigned seed = 11;
  for (const auto& [structure_name, structure] : structures) {
    for (const auto& [placement_name, placement] : placements) {
      for (const int size : {7, 60, 240}) {
        cases.push_back({std::string(structure_name) + placement_name + std::to_string(size), structure, placement,
                         size, seed++});
      }
    }
  }
  return cases;
}

INSTANTIATE_TEST_SUITE_P(RandomSparseSymmetric, ConvexityVerdict, ::testing::ValuesIn(Cases()),
                         [](const ::testing::TestParamInfo<ConvexityCase>& info) { return info.param.name; });

// A singular positive semidefinite cost with a large null space and no
// diagonal entries of its own (a difference penalty between joints): the
// shift by the tolerance keeps the factorisation from its zero pivots.
TEST(ConvexityVerdict, AcceptsASingularDifferencePenalty) {
  const int size = 3000;
  std::vector<Eigen::Triplet<double, int>> entries;
  for (int k = 0; k + 1 < size; k += 2) {
    entries.emplace_back(k, k, 1.0);
    entries.emplace_back(k + 1, k + 1, 1.0);
    entries.emplace_back(k, k + 1, -1.0);
    entries.emplace_back(k + 1, k, -1.0);
  }
  TrajectoryQpPositionCost cost;
  cost.quadratic_matrix.resize(size, size);
  cost.quadratic_matrix.setFromTriplets(entries.begin(), entries.end());
  cost.linear_vector = Eigen::VectorXd::Zero(size);
  cost.name = "difference";
  EXPECT_NO_THROW(ValidatePositionCost(cost, size));
}

// Exactly on the boundary the shifted matrix is singular, and an LDLᵀ
// without pivoting meets a zero pivot: the check says it cannot tell.
TEST(ConvexityVerdict, ZeroPivotCannotBeVerified) {
  TrajectoryQpPositionCost cost = CostOf(Eigen::MatrixXd::Constant(1, 1, -1e-9));
  try {
    ValidatePositionCost(cost, 1);
    FAIL() << "no exception";
  } catch (const std::invalid_argument& error) {
    EXPECT_STREQ(error.what(), "position cost quadratic_matrix convexity could not be verified.");
  }
}

}  // namespace
}  // namespace vantrel::util::trajopt
