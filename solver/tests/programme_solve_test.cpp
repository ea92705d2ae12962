// The solve sequence every programme shares: a symmetric P given whole or as
// its upper triangle reaches the solver as the same upper triangle, a cache
// is counted and reported as the programmes report it, and a result is
// judged in one order whatever the programme.

#include "vantrel/native/solver/programme_solve.h"

#include <gtest/gtest.h>

#include <Eigen/Dense>
#include <limits>
#include <random>
#include <string>

#include "dense_qp_test_support.h"
#include "vantrel/testing/matrix_values.h"

namespace vantrel::native::solver {
namespace {

using vantrel::testing::SolveEqualityQpByKkt;
using vantrel::testing::SparseFromDense;

// A random equality QP, minimise ½xᵀPx + qᵀx subject to Ax = b, with P
// symmetric positive definite and stored whole.
struct EqualityProgramme {
  Eigen::MatrixXd P;
  Eigen::VectorXd q;
  Eigen::MatrixXd A;
  Eigen::VectorXd b;

  ConicProblem Conic(const SparseMatrix& p) const {
    return {p, q, SparseFromDense(A), b, {Cone{Cone::kZero, static_cast<std::uint64_t>(A.rows())}}};
  }
};

EqualityProgramme MakeProgramme(unsigned seed) {
  std::mt19937 rng(seed);
  std::normal_distribution<double> normal;
  auto random = [&](Eigen::Index rows, Eigen::Index cols) {
    return Eigen::MatrixXd::NullaryExpr(rows, cols, [&](Eigen::Index, Eigen::Index) { return normal(rng); });
  };
  const Eigen::MatrixXd m = random(5, 5);
  return {m * m.transpose() + 5.0 * Eigen::MatrixXd::Identity(5, 5), random(5, 1), random(2, 5), random(2, 1)};
}

SparseMatrix Whole(const Eigen::MatrixXd& dense) {
  SparseMatrix sparse = dense.sparseView();
  sparse.makeCompressed();
  return sparse;
}

TEST(UpperTriangle, OfAWholeAndOfAnUpperMatrixIsTheSame) {
  const EqualityProgramme programme = MakeProgramme(3);
  const SparseMatrix from_whole = UpperTriangle(Whole(programme.P));
  const SparseMatrix from_upper = UpperTriangle(from_whole);
  ASSERT_EQ(from_upper.nonZeros(), 15);
  EXPECT_EQ(from_upper.data().allocatedSize(), from_upper.nonZeros());
  EXPECT_TRUE(Eigen::Map<const Eigen::VectorXi>(from_whole.outerIndexPtr(), 6) ==
              Eigen::Map<const Eigen::VectorXi>(from_upper.outerIndexPtr(), 6));
  EXPECT_EQ(Eigen::MatrixXd(from_whole), Eigen::MatrixXd(from_upper));
  EXPECT_EQ(Eigen::MatrixXd(from_upper), Eigen::MatrixXd(programme.P.triangularView<Eigen::Upper>()));
}

TEST(UpperTriangle, DropsStoredZerosOfAnUpperMatrix) {
  SparseMatrix upper(2, 2);
  upper.insert(0, 0) = 1.0;
  upper.insert(0, 1) = 0.0;
  upper.insert(1, 1) = 2.0;
  upper.makeCompressed();
  EXPECT_EQ(UpperTriangle(upper).nonZeros(), 2);
}

TEST(SolveProgramme, WholeOrUpperPSolveBitForBitAsTheKktSystem) {
  const EqualityProgramme programme = MakeProgramme(11);
  const ProgrammeSolve whole = SolveProgramme(programme.Conic(Whole(programme.P)), Settings{});
  const ProgrammeSolve upper = SolveProgramme(programme.Conic(UpperTriangle(Whole(programme.P))), Settings{});
  ASSERT_EQ(CheckSolution(whole.result, 5), SolveRefusal::kNone);
  EXPECT_EQ(whole.result.solution, upper.result.solution);
  const Eigen::VectorXd kkt = SolveEqualityQpByKkt(programme.P, programme.q, programme.A, programme.b);
  EXPECT_LT((whole.result.solution - kkt).lpNorm<Eigen::Infinity>(), 1e-7);
}

TEST(SolveProgramme, ReportsTheCacheAsTheProgrammesDo) {
  const EqualityProgramme first = MakeProgramme(5);
  EqualityProgramme second = first;
  second.q *= 2.0;

  const ProgrammeSolve uncached = SolveProgramme(first.Conic(Whole(first.P)), Settings{});
  EXPECT_FALSE(uncached.cache.hit);
  EXPECT_EQ(uncached.cache.hits, 0U);
  EXPECT_EQ(uncached.cache.misses, 1U);
  EXPECT_EQ(uncached.cache.entry_count, 0U);
  EXPECT_EQ(uncached.cache.estimated_bytes, 0U);

  CountedSolverCache cache;
  const ProgrammeSolve built = SolveProgramme(first.Conic(Whole(first.P)), Settings{}, &cache);
  const ProgrammeSolve reused = SolveProgramme(second.Conic(Whole(second.P)), Settings{}, &cache);
  EXPECT_FALSE(built.cache.hit);
  EXPECT_EQ(built.cache.misses, 1U);
  EXPECT_TRUE(reused.cache.hit);
  EXPECT_EQ(reused.cache.hits, 1U);
  EXPECT_EQ(reused.cache.misses, 1U);
  EXPECT_EQ(reused.cache.entry_count, 1U);
  EXPECT_EQ(reused.cache.estimated_bytes, cache.cache.estimated_bytes());
  EXPECT_GT(reused.cache.estimated_bytes, 0U);
  EXPECT_EQ(built.result.solution, uncached.result.solution);
}

TEST(SolveProgramme, AnErrorLeavesTheCountsAsTheyWere) {
  const EqualityProgramme programme = MakeProgramme(2);
  CountedSolverCache cache;
  ConicProblem wrong = programme.Conic(Whole(programme.P));
  wrong.cones = {Cone{Cone::kZero, 1}};
  EXPECT_THROW(SolveProgramme(std::move(wrong), Settings{}, &cache), std::invalid_argument);
  EXPECT_EQ(cache.hits + cache.misses, 0U);
}

struct CheckCase {
  std::string name;
  std::string status;
  Eigen::VectorXd solution;
  SolveRefusal expected;
};

class CheckSolutionCases : public ::testing::TestWithParam<CheckCase> {};

TEST_P(CheckSolutionCases, NamesTheFirstReasonInOrder) {
  Result result;
  result.status = GetParam().status;
  result.solved = result.status == "Solved";
  result.almost_solved = result.status == "AlmostSolved";
  result.solution = GetParam().solution;
  EXPECT_EQ(CheckSolution(result, 2), GetParam().expected);
}

const double kNaN = std::numeric_limits<double>::quiet_NaN();

INSTANTIATE_TEST_SUITE_P(
    Results, CheckSolutionCases,
    ::testing::Values(CheckCase{"Solved", "Solved", Eigen::Vector2d(1, 2), SolveRefusal::kNone},
                      CheckCase{"AlmostSolved", "AlmostSolved", Eigen::Vector2d(1, 2), SolveRefusal::kNone},
                      CheckCase{"MaxIterations", "MaxIterations", Eigen::Vector2d(1, 2), SolveRefusal::kStatus},
                      CheckCase{"StatusBeforeSize", "PrimalInfeasible", Eigen::VectorXd(0), SolveRefusal::kStatus},
                      CheckCase{"ShortSolution", "Solved", Eigen::VectorXd::Ones(1), SolveRefusal::kSolutionSize},
                      CheckCase{"SizeBeforeFiniteness", "Solved", Eigen::Vector3d(kNaN, 0, 0),
                                SolveRefusal::kSolutionSize},
                      CheckCase{"NaN", "AlmostSolved", Eigen::Vector2d(1, kNaN), SolveRefusal::kNonFinite}),
    [](const ::testing::TestParamInfo<CheckCase>& info) { return info.param.name; });

}  // namespace
}  // namespace vantrel::native::solver
