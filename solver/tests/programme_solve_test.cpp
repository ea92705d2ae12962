// The solve sequence every programme shares: a symmetric P given whole or as
// its upper triangle reaches the solver as the same upper triangle, a cache
// is counted and reported as the programmes report it, and a result is
// judged in one order whatever the programme.

#include "vantrel/native/solver/programme_solve.h"

#include <gtest/gtest.h>

#include <Eigen/Dense>
#include <functional>
#include <limits>
#include <optional>
#include <random>
#include <string>
#include <vector>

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

  // Takes P as an argument so that one programme can be posed with the whole matrix or with its
  // upper triangle. A single zero cone spans the rows of A, which makes them all equalities.
  ConicProblem Conic(const SparseMatrix& p) const {
    return {p, q, SparseFromDense(A), b, {Cone{Cone::kZero, static_cast<std::uint64_t>(A.rows())}}};
  }
};

// The seed fixes the whole programme: m is drawn first, then q, A and b, since braces evaluate
// their elements from left to right.
EqualityProgramme MakeProgramme(unsigned seed) {
  std::mt19937 rng(seed);
  std::normal_distribution<double> normal;
  auto random = [&](Eigen::Index rows, Eigen::Index cols) {
    return Eigen::MatrixXd::NullaryExpr(rows, cols, [&](Eigen::Index, Eigen::Index) { return normal(rng); });
  };
  // Stored as a matrix, not with auto: the random expression draws new numbers whenever it is
  // evaluated, and m and its transpose must hold the same ones for the product to be symmetric.
  // Adding 5I then keeps the eigenvalues of P at 5 or more, up to rounding.
  const Eigen::MatrixXd m = random(5, 5);
  return {m * m.transpose() + 5.0 * Eigen::MatrixXd::Identity(5, 5), random(5, 1), random(2, 5), random(2, 1)};
}

// Keeps both triangles of the dense matrix, which is how a caller hands over a symmetric P in
// full. Entries equal to zero are not stored.
SparseMatrix Whole(const Eigen::MatrixXd& dense) {
  SparseMatrix sparse = dense.sparseView();
  sparse.makeCompressed();
  return sparse;
}

TEST(UpperTriangle, OfAWholeAndOfAnUpperMatrixIsTheSame) {
  const EqualityProgramme programme = MakeProgramme(3);
  const SparseMatrix from_whole = UpperTriangle(Whole(programme.P));
  const SparseMatrix from_upper = UpperTriangle(from_whole);
  // A full 5 by 5 upper triangle has 5 * 6 / 2 = 15 entries; the allocated size checked next must
  // match it, so no spare room is carried along.
  ASSERT_EQ(from_upper.nonZeros(), 15);
  EXPECT_EQ(from_upper.data().allocatedSize(), from_upper.nonZeros());
  // Five columns need six outer offsets, the last one being the entry count.
  EXPECT_TRUE(Eigen::Map<const Eigen::VectorXi>(from_whole.outerIndexPtr(), 6) ==
              Eigen::Map<const Eigen::VectorXi>(from_upper.outerIndexPtr(), 6));
  EXPECT_EQ(Eigen::MatrixXd(from_whole), Eigen::MatrixXd(from_upper));
  EXPECT_EQ(Eigen::MatrixXd(from_upper), Eigen::MatrixXd(programme.P.triangularView<Eigen::Upper>()));
}

TEST(UpperTriangle, DropsStoredZerosOfAnUpperMatrix) {
  SparseMatrix upper(2, 2);
  upper.insert(0, 0) = 1.0;
  // Inserted by hand because Whole would drop the zero before UpperTriangle saw it. Three entries
  // are stored here and two must remain.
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
  // Exact equality is meant: both forms must reach the solver as identical input, so even the
  // rounding agrees. The KKT solution below comes from another method and is compared within a
  // tolerance.
  EXPECT_EQ(whole.result.solution, upper.result.solution);
  const Eigen::VectorXd kkt = SolveEqualityQpByKkt(programme.P, programme.q, programme.A, programme.b);
  EXPECT_LT((whole.result.solution - kkt).lpNorm<Eigen::Infinity>(), 1e-7);
}

TEST(SolveProgramme, ReportsTheCacheAsTheProgrammesDo) {
  const EqualityProgramme first = MakeProgramme(5);
  EqualityProgramme second = first;
  // Doubling q changes numbers but not the sparsity of P or A or the cones, so the second
  // programme can reuse the solver built for the first.
  second.q *= 2.0;

  // Without a cache the solve still reports itself as one miss, but there is no entry and no
  // memory to report.
  const ProgrammeSolve uncached = SolveProgramme(first.Conic(Whole(first.P)), Settings{});
  EXPECT_FALSE(uncached.cache.hit);
  EXPECT_EQ(uncached.cache.hits, 0U);
  EXPECT_EQ(uncached.cache.misses, 1U);
  EXPECT_EQ(uncached.cache.entry_count, 0U);
  EXPECT_EQ(uncached.cache.estimated_bytes, 0U);

  CountedSolverCache cache;
  const ProgrammeSolve built = SolveProgramme(first.Conic(Whole(first.P)), Settings{}, &cache);
  // The hit flag describes this solve alone, while hits and misses are running totals of the
  // cache, so the earlier build still shows as one miss.
  const ProgrammeSolve reused = SolveProgramme(second.Conic(Whole(second.P)), Settings{}, &cache);
  EXPECT_FALSE(built.cache.hit);
  EXPECT_EQ(built.cache.misses, 1U);
  EXPECT_TRUE(reused.cache.hit);
  EXPECT_EQ(reused.cache.hits, 1U);
  EXPECT_EQ(reused.cache.misses, 1U);
  EXPECT_EQ(reused.cache.entry_count, 1U);
  EXPECT_EQ(reused.cache.estimated_bytes, cache.cache.estimated_bytes());
  EXPECT_GT(reused.cache.estimated_bytes, 0U);
  // Building through a cache must not alter the numbers, hence the exact comparison with the
  // uncached solve.
  EXPECT_EQ(built.result.solution, uncached.result.solution);
}

TEST(SolveProgramme, AnErrorLeavesTheCountsAsTheyWere) {
  const EqualityProgramme programme = MakeProgramme(2);
  CountedSolverCache cache;
  ConicProblem wrong = programme.Conic(Whole(programme.P));
  // The cone covers one row while A has two, so the sizes no longer add up and the solve must
  // throw before it counts a hit or a miss.
  wrong.cones = {Cone{Cone::kZero, 1}};
  EXPECT_THROW(SolveProgramme(std::move(wrong), Settings{}, &cache), std::invalid_argument);
  EXPECT_EQ(cache.hits + cache.misses, 0U);
}

// Three independent programmes whose variables are interleaved (variable v
// belongs to block v % 3), each with an equality row and upper bounds on
// its variables, rows ordered by cone as a programme hands them over.
struct SeparableProgramme {
  Eigen::MatrixXd P;
  Eigen::VectorXd q;
  Eigen::MatrixXd A;
  Eigen::VectorXd b;
  std::vector<Cone> cones;

  ConicProblem Conic() const { return {Whole(P), q, SparseFromDense(A), b, cones}; }
};

// Builds the blocks one at a time and scatters them over interleaved indices. The first rows of A
// are the equalities, one per block, followed by one bound row per variable; the cones at the end
// rely on that order.
SeparableProgramme MakeSeparable(unsigned seed, int blocks = 3, int per_block = 3) {
  std::mt19937 rng(seed);
  std::normal_distribution<double> normal;
  const int n = blocks * per_block;
  SeparableProgramme programme;
  programme.P = Eigen::MatrixXd::Zero(n, n);
  // A linear term that pulls every variable up against its bound.
  programme.q = Eigen::VectorXd::NullaryExpr(n, [&](Eigen::Index) { return -5.0 - std::abs(normal(rng)); });
  programme.A = Eigen::MatrixXd::Zero(blocks + n, n);
  programme.b = Eigen::VectorXd::Zero(blocks + n);
  for (int block = 0; block < blocks; ++block) {
    Eigen::MatrixXd m(per_block, per_block);
    for (Eigen::Index i = 0; i < m.size(); ++i) m.data()[i] = normal(rng);
    // Adding the identity makes the block positive definite, so its optimum is unique and
    // solutions from different solves can be compared.
    const Eigen::MatrixXd spd = m * m.transpose() + Eigen::MatrixXd::Identity(per_block, per_block);
    for (int i = 0; i < per_block; ++i) {
      // Entry i of a block sits at block + blocks * i: with three blocks, block 1 owns variables
      // 1, 4 and 7. Splitting by contiguous ranges would therefore mix the blocks.
      const int vi = block + blocks * i;
      programme.A(block, vi) = normal(rng);
      // The equality passes through a point within the bounds below.
      programme.b[block] += programme.A(block, vi) * (0.2 - std::abs(normal(rng)));
      // P is filled within the block's own rows and columns and stays zero elsewhere, so the cost
      // does not join different blocks.
      for (int j = 0; j < per_block; ++j) programme.P(vi, block + blocks * j) = spd(i, j);
    }
  }
  // Row blocks + v states x_v <= 0.2. With the default sizes, variable 4 has its bound in row 7.
  for (int v = 0; v < n; ++v) {
    programme.A(blocks + v, v) = 1.0;
    programme.b[blocks + v] = 0.2;
  }
  programme.cones = {Cone{Cone::kZero, static_cast<std::uint64_t>(blocks)},
                     Cone{Cone::kNonnegative, static_cast<std::uint64_t>(n)}};
  return programme;
}

TEST(SolveProgrammeByBlocks, AgreesWithTheWholeProgrammeWithinTheSolversTolerance) {
  for (unsigned seed : {1U, 7U, 19U}) {
    const SeparableProgramme programme = MakeSeparable(seed);
    // The same programme is solved whole and in blocks. The iterates differ, so primal, dual and
    // objective are compared within tolerances and not bit for bit.
    const ProgrammeSolve whole = SolveProgramme(programme.Conic(), Settings{});
    const ProgrammeSolve blocks = SolveProgrammeByBlocks(programme.Conic(), Settings{});
    ASSERT_TRUE(whole.result.solved) << seed;
    ASSERT_TRUE(blocks.result.solved) << seed;
    EXPECT_EQ(blocks.result.status, "Solved");
    EXPECT_LT((blocks.result.solution - whole.result.solution).lpNorm<Eigen::Infinity>(), 1e-6) << seed;
    EXPECT_LT((blocks.result.dual - whole.result.dual).lpNorm<Eigen::Infinity>(), 1e-5) << seed;
    // The objective is optional, so both must be present before they are dereferenced.
    ASSERT_TRUE(blocks.result.objective_value && whole.result.objective_value);
    EXPECT_NEAR(*blocks.result.objective_value, *whole.result.objective_value,
                1e-7 * (1.0 + std::abs(*whole.result.objective_value)));
    // Some bound holds the optimum, or the bounds would not be tested.
    const Eigen::VectorXd slack = programme.b.tail(9) - blocks.result.solution;
    EXPECT_LT(slack.minCoeff(), 1e-6) << seed;
    // The gathered solution and dual are optimal by the KKT conditions of the
    // whole programme, whatever the solver: stationarity, feasibility, signs
    // and complementary slackness.
    const Eigen::VectorXd& x = blocks.result.solution;
    const Eigen::VectorXd& z = blocks.result.dual;
    EXPECT_LT((programme.P * x + programme.q + programme.A.transpose() * z).lpNorm<Eigen::Infinity>(), 1e-6) << seed;
    EXPECT_LT((programme.A.topRows(3) * x - programme.b.head(3)).lpNorm<Eigen::Infinity>(), 1e-7) << seed;
    EXPECT_GT(slack.minCoeff(), -1e-7) << seed;
    // The sign is checked on the nine bound multipliers alone; a multiplier of an equality row may
    // take either sign.
    EXPECT_GT(z.tail(9).minCoeff(), -1e-9) << seed;
    EXPECT_LT(z.tail(9).cwiseProduct(slack).cwiseAbs().maxCoeff(), 1e-6) << seed;
  }
}

// Variables that share no row are still one block when the cost couples
// them: x0 + x1 + x2 and x3 + x4 are held only by their own bounds, and P
// joins them through its off-diagonal entries alone. Cut apart, each
// variable would be solved against its own diagonal entry and miss the
// optimum.
TEST(SolveProgrammeByBlocks, VariablesCoupledOnlyThroughTheCostAreOneBlock) {
  Eigen::MatrixXd p(5, 5);
  // Variables 0 and 2 have no entry in common and are linked through variable 1, so the grouping
  // must follow chains of couplings. The blocks to be found are {0, 1, 2} and {3, 4}.
  p << 2.0, -0.9, 0.0, 0.0, 0.0,  //
      -0.9, 2.0, 0.8, 0.0, 0.0,   //
      0.0, 0.8, 2.0, 0.0, 0.0,    //
      0.0, 0.0, 0.0, 1.0, -0.7,   //
      0.0, 0.0, 0.0, -0.7, 1.0;
  const Eigen::VectorXd q = (Eigen::VectorXd(5) << -3.0, 1.0, -2.0, -1.5, 0.5).finished();
  // One upper bound per variable, x ≤ 0.5, each row naming one variable.
  const Eigen::MatrixXd a = Eigen::MatrixXd::Identity(5, 5);
  const Eigen::VectorXd b = Eigen::VectorXd::Constant(5, 0.5);
  const ConicProblem programme{Whole(p), q, SparseFromDense(a), b, {Cone{Cone::kNonnegative, 5}}};
  const ProgrammeSolve whole = SolveProgramme(programme, Settings{});
  const ProgrammeSolve blocks = SolveProgrammeByBlocks(programme, Settings{});
  ASSERT_TRUE(whole.result.solved && blocks.result.solved) << blocks.result.status;

  // The optimum from the KKT system on its active set, found by trying every
  // set of held bounds: the one whose point keeps every bound and whose
  // multipliers are non-negative.
  std::optional<Eigen::VectorXd> optimum;
  // Bit v of set says that x_v is held at its bound, so the 32 values run through the subsets of
  // five bounds. For instance, 13 = 1 + 4 + 8 holds variables 0, 2 and 3.
  for (int set = 0; set < 32; ++set) {
    std::vector<Eigen::Index> held;
    for (Eigen::Index v = 0; v < 5; ++v) {
      if (set & (1 << v)) held.push_back(v);
    }
    const Eigen::MatrixXd rows = a(held, Eigen::all);
    const auto k = static_cast<Eigen::Index>(held.size());
    // Stationarity fills the upper rows, P x + rowsᵀ z = -q, and the held bounds the lower ones,
    // rows x = b(held). The first five unknowns are the point and the other k its multipliers.
    Eigen::MatrixXd kkt = Eigen::MatrixXd::Zero(5 + k, 5 + k);
    kkt.topLeftCorner(5, 5) = p;
    kkt.topRightCorner(5, k) = rows.transpose();
    kkt.bottomLeftCorner(k, 5) = rows;
    Eigen::VectorXd rhs(5 + k);
    rhs << -q, b(held);
    const Eigen::VectorXd x = kkt.fullPivLu().solve(rhs);
    // The 1e-12 allows for rounding on bounds that are held exactly. With nothing held there are
    // no multipliers, and k == 0 must be tested first because minCoeff needs a non-empty vector.
    if ((a * x.head(5) - b).maxCoeff() <= 1e-12 && (k == 0 || x.tail(k).minCoeff() >= 0.0)) {
      ASSERT_FALSE(optimum) << "two active sets hold the optimum";
      optimum = x.head(5);
    }
  }
  // Set 13 wins, with the point (0.5, -0.475, 0.5, 0.5, -0.15). For x1 the stationarity row reads
  // 2 x1 - 0.9 * 0.5 + 0.8 * 0.5 + 1 = 0. Solved against its own diagonal entry, x1 would come out
  // at -0.5, and x4 at -0.5 instead of -0.15.
  ASSERT_TRUE(optimum);
  // Both groups are held by a bound and pulled off it by a coupled one.
  EXPECT_NEAR((*optimum)[0], 0.5, 1e-12);
  EXPECT_LT((*optimum)[1], 0.5 - 0.1);
  EXPECT_LT((*optimum)[4], 0.5 - 0.1);
  EXPECT_LT((blocks.result.solution - *optimum).lpNorm<Eigen::Infinity>(), 1e-6);
  EXPECT_LT((blocks.result.solution - whole.result.solution).lpNorm<Eigen::Infinity>(), 1e-7);
}

TEST(SolveProgrammeByBlocks, OneBlockIsSolvedBitForBitAsAWhole) {
  // One block of four variables, where block + blocks * i is simply i. There is nothing to split,
  // so even the iteration count must match the whole solve.
  const SeparableProgramme programme = MakeSeparable(3, 1, 4);
  const ProgrammeSolve whole = SolveProgramme(programme.Conic(), Settings{});
  const ProgrammeSolve blocks = SolveProgrammeByBlocks(programme.Conic(), Settings{});
  EXPECT_EQ(blocks.result.solution, whole.result.solution);
  EXPECT_EQ(blocks.result.dual, whole.result.dual);
  EXPECT_EQ(blocks.result.iterations, whole.result.iterations);
}

TEST(SolveProgrammeByBlocks, AnInfeasibleBlockEndsTheSolveWithItsStatus) {
  SeparableProgramme programme = MakeSeparable(5);
  // Block 1 (variables 1, 4, 7): x1 <= 0.2 from its bound, and now x1 >= 1.
  programme.A.conservativeResize(programme.A.rows() + 1, Eigen::NoChange);
  // conservativeResize leaves the new row uninitialised, so it is cleared before its one entry is
  // set.
  programme.A.bottomRows(1).setZero();
  // The row reads -x1 <= -1, which is x1 >= 1 in the form the nonnegative cone expects.
  programme.A(programme.A.rows() - 1, 1) = -1.0;
  programme.b.conservativeResize(programme.b.size() + 1);
  programme.b[programme.b.size() - 1] = -1.0;
  // The new row comes last and so belongs to the last cone, the nonnegative one, whose size goes
  // from 9 to 10. Otherwise the sizes would no longer sum to the row count.
  programme.cones.back().dim += 1;
  CountedSolverCache cache;
  const ProgrammeSolve blocks = SolveProgrammeByBlocks(programme.Conic(), Settings{}, &cache);
  EXPECT_EQ(blocks.result.status, "PrimalInfeasible");
  EXPECT_FALSE(blocks.result.solved || blocks.result.almost_solved);
  EXPECT_EQ(CheckSolution(blocks.result, 9), SolveRefusal::kStatus);
  // Blocks 0 and 1 make two solves. Hits and misses are added together so that the check does not
  // depend on whether one block could reuse the other's solver.
  EXPECT_EQ(cache.hits + cache.misses, 2U);  // block 2 was never solved
  for (int v : {2, 5, 8}) EXPECT_EQ(blocks.result.solution[v], 0.0);
  // Variable 0 belongs to block 0, which was solved before the failure and whose values stay in
  // the gathered solution.
  EXPECT_NE(blocks.result.solution.head<1>()[0], 0.0);
  EXPECT_EQ(SolveProgramme(programme.Conic(), Settings{}).result.status, "PrimalInfeasible");
}

// A row of zeros names no variable and so falls into no block, yet it can decide feasibility: 0 <=
// -1 can never hold, while 0 <= 1 always does. The split solve must reach the same verdict as the
// whole one in both cases.
TEST(SolveProgrammeByBlocks, ARowWithoutEntriesStillCounts) {
  for (const double bound : {-1.0, 1.0}) {
    SeparableProgramme programme = MakeSeparable(9);
    programme.A.conservativeResize(programme.A.rows() + 1, Eigen::NoChange);
    programme.A.bottomRows(1).setZero();
    programme.b.conservativeResize(programme.b.size() + 1);
    programme.b[programme.b.size() - 1] = bound;  // 0 <= bound
    programme.cones.back().dim += 1;
    const ProgrammeSolve whole = SolveProgramme(programme.Conic(), Settings{});
    const ProgrammeSolve blocks = SolveProgrammeByBlocks(programme.Conic(), Settings{});
    EXPECT_EQ(blocks.result.solved, bound > 0.0) << blocks.result.status;
    EXPECT_EQ(blocks.result.solved, whole.result.solved) << whole.result.status;
  }
}

TEST(SolveProgrammeByBlocks, RefusesMismatchedSizesAsTheWholeSolveDoes) {
  const SeparableProgramme programme = MakeSeparable(4);
  // Each entry pairs the expected message with a change that breaks one rule: q shrinks to 8
  // entries against nine variables, the cones cover 11 of 12 rows, or an empty cone is added,
  // which leaves the sum right.
  const std::vector<std::pair<std::string, std::function<void(ConicProblem&)>>> spoilers{
      {"quadratic dimensions must match the linear objective", [](ConicProblem& p) { p.q.conservativeResize(8); }},
      {"cone dimensions must sum to the constraint row count", [](ConicProblem& p) { p.cones.back().dim -= 1; }},
      {"cone dimensions must be positive", [](ConicProblem& p) { p.cones.push_back(Cone{Cone::kZero, 0}); }}};
  for (const auto& [message, spoil] : spoilers) {
    // A fresh problem for each round, because the previous one was spoiled and moved away.
    ConicProblem problem = programme.Conic();
    spoil(problem);
    CountedSolverCache cache;
    try {
      SolveProgrammeByBlocks(std::move(problem), Settings{}, &cache);
      // ADD_FAILURE records the missing exception and goes on, so the remaining spoilers are still
      // tried.
      ADD_FAILURE() << "accepted: " << message;
    } catch (const std::invalid_argument& error) {
      EXPECT_EQ(std::string(error.what()), message);
    }
    // The refusal has to come before the first block is solved, or the counters would have moved.
    EXPECT_EQ(cache.hits + cache.misses, 0U);
  }
}

struct CheckCase {
  std::string name;
  std::string status;
  Eigen::VectorXd solution;
  SolveRefusal expected;
};

class CheckSolutionCases : public ::testing::TestWithParam<CheckCase> {};

// The two flags are derived from the status text, so a case cannot contradict itself. Two
// variables are expected throughout, and the order under test is status, then size, then
// finiteness.
TEST_P(CheckSolutionCases, NamesTheFirstReasonInOrder) {
  Result result;
  result.status = GetParam().status;
  result.solved = result.status == "Solved";
  result.almost_solved = result.status == "AlmostSolved";
  result.solution = GetParam().solution;
  EXPECT_EQ(CheckSolution(result, 2), GetParam().expected);
}

const double kNaN = std::numeric_limits<double>::quiet_NaN();

// Two cases break two rules at once to pin the order: an infeasible status with an empty solution
// must report the status, and three entries with a NaN among them must report the size. The case
// names become part of the test names, so they must be unique and alphanumeric.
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
