/*
 * Checks the Solve bridge to Clarabel on small problems whose optimum is also known another way:
 * from a dense KKT solve, a Cholesky solve or a derivation by hand. Solve is called either on its
 * own or with a SolverCache that keeps a solver between calls, and cache_hit tells whether it was
 * reused. The cache tests first fill the cache, then change one thing and see whether the next
 * call hits, rebuilds or finds the cache emptied. Malformed input is expected as
 * std::invalid_argument, a solver that cannot be constructed as std::runtime_error.
 */
#include <gtest/gtest.h>

#include <Eigen/Dense>
#include <cmath>
#include <functional>
#include <limits>
#include <random>
#include <stdexcept>
#include <string>
#include <tuple>
#include <vector>

#include "dense_qp_test_support.h"
#include "vantrel/native/solver/solve.h"
#include "vantrel/testing/matrix_values.h"

namespace vantrel::native::solver {
namespace {

using vantrel::testing::SolveEqualityQpByKkt;
using vantrel::testing::SparseFromDense;

// Serves both as bad problem data and as a setting that never compares equal to itself.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// Keeps one triangle of a symmetric matrix, because the bridge refuses entries below the diagonal.
// sparseView drops exact zeros, so the stored pattern follows the values: a 2 × 2 identity stores
// two entries, a full matrix three.
SparseMatrix UpperTriangle(const Eigen::MatrixXd& dense) {
  SparseMatrix sparse = dense.triangularView<Eigen::Upper>().toDenseMatrix().sparseView();
  sparse.makeCompressed();
  return sparse;
}

Eigen::MatrixXd RandomSpd(int n, std::mt19937& rng) {
  std::normal_distribution<double> normal;
  Eigen::MatrixXd M(n, n);
  for (int i = 0; i < M.size(); ++i) M.data()[i] = normal(rng);
  return M * M.transpose() + n * Eigen::MatrixXd::Identity(n, n);
}

Eigen::VectorXd RandomVector(int n, std::mt19937& rng) {
  std::normal_distribution<double> normal;
  Eigen::VectorXd v(n);
  for (int i = 0; i < n; ++i) v[i] = normal(rng);
  return v;
}

// Equality-constrained QP: the optimum solves the KKT system
//   [P Aᵀ; A 0] [x; λ] = [−q; b].
struct EqualityQp {
  Eigen::MatrixXd P;
  Eigen::VectorXd q;
  Eigen::MatrixXd A;
  Eigen::VectorXd b;
};

// The same seed reproduces the same problem: a braced initialiser evaluates left to right, so P, q
// and b draw from rng in that order, and A draws last. The matrix put in for A is uninitialised
// until the assignment below replaces it. Different seeds with equal n and m give the same
// structure, which the cache tests depend on.
EqualityQp MakeEqualityQp(unsigned seed, int n = 6, int m = 2) {
  std::mt19937 rng(seed);
  EqualityQp qp{RandomSpd(n, rng), RandomVector(n, rng), Eigen::MatrixXd(m, n), RandomVector(m, rng)};
  // Fully dense A so that the pattern does not depend on the seed.
  qp.A = Eigen::MatrixXd::NullaryExpr(m, n, [&](Eigen::Index, Eigen::Index) {
    return 1.0 + std::uniform_real_distribution<double>(0.0, 1.0)(rng);
  });
  return qp;
}

// A single zero cone spans every row of A, which turns the rows into the equalities A·x = b. Calls
// sharing a cache, a problem size and settings differ only in their numbers.
Result SolveEquality(SolverCache& cache, const EqualityQp& qp, const Settings& settings = {}) {
  return Solve(cache, UpperTriangle(qp.P), qp.q, SparseFromDense(qp.A), qp.b,
               {Cone{Cone::kZero, static_cast<std::uint64_t>(qp.A.rows())}}, settings);
}

TEST(ConicBridge, EqualityQpMatchesItsKktSolution) {
  const EqualityQp qp = MakeEqualityQp(7);
  const Result result = Solve(UpperTriangle(qp.P), qp.q, SparseFromDense(qp.A), qp.b, {Cone{Cone::kZero, 2}});
  ASSERT_TRUE(result.solved) << result.status;
  EXPECT_EQ(result.status, "Solved");
  EXPECT_FALSE(result.almost_solved);
  const Eigen::VectorXd expected = SolveEqualityQpByKkt(qp.P, qp.q, qp.A, qp.b);
  // The factor 1 + ‖expected‖ makes the tolerance relative for large solutions and keeps it from
  // vanishing near zero; a norm of 3 allows an error of 4e-6.
  EXPECT_LT((result.solution - expected).norm(), 1e-6 * (1.0 + expected.norm()));
  ASSERT_TRUE(result.objective_value.has_value());
  // Computed from the KKT solution and not from result.solution, so an objective that merely
  // agrees with a wrong solution would still fail.
  const double objective = 0.5 * expected.dot(qp.P * expected) + qp.q.dot(expected);
  EXPECT_NEAR(*result.objective_value, objective, 1e-6 * (1.0 + std::abs(objective)));
  EXPECT_LT(result.primal_residual, 1e-6);
}

// min ½‖x − c‖² subject to G x ≤ h has hand-derivable optima: the projection
// of c onto the feasible set.
struct ProjectionCase {
  const char* name;
  Eigen::Vector2d c;
  Eigen::MatrixXd G;
  Eigen::VectorXd h;
  Eigen::Vector2d expected;
};

// Each projection under both KKT factorisations.
class InequalityQp : public ::testing::TestWithParam<std::tuple<ProjectionCase, DirectSolveMethod>> {};

TEST_P(InequalityQp, MatchesHandDerivedProjection) {
  const ProjectionCase& c = std::get<0>(GetParam());
  Settings settings;
  settings.direct_solve_method = std::get<1>(GetParam());
  const Result result = Solve(UpperTriangle(Eigen::Matrix2d::Identity()), -c.c, SparseFromDense(c.G), c.h,
                              {Cone{Cone::kNonnegative, static_cast<std::uint64_t>(c.G.rows())}}, settings);
  ASSERT_TRUE(result.solved) << result.status;
  EXPECT_NEAR(result.solution[0], c.expected[0], 1e-7);
  EXPECT_NEAR(result.solution[1], c.expected[1], 1e-7);
  // Leaves out ½‖c‖² to match what the solver minimises. For HalfPlane this is ½·2.5 − 3 = −1.75,
  // although the squared-distance form would give 0.25.
  const double objective = 0.5 * c.expected.squaredNorm() - c.c.dot(c.expected);
  EXPECT_NEAR(*result.objective_value, objective, 1e-7);
  // The duals certify the optimum: x − c + Gᵀz = 0 with z ≥ 0.
  ASSERT_EQ(result.dual.size(), c.G.rows());
  // In HalfPlane x − c is (−0.5, −0.5), so z = 0.5 on the row (1, 1) cancels it. In BoxOneActive z
  // is (0.8, 0): the bound that is not reached has no multiplier.
  EXPECT_LT((result.solution - c.c + c.G.transpose() * result.dual).cwiseAbs().maxCoeff(), 1e-7);
  // An interior-point result is only accurate to a tolerance, so a multiplier that should be zero
  // may come out slightly negative.
  EXPECT_GE(result.dual.minCoeff(), -1e-9);
}

using vantrel::testing::Rows;

// Combine crosses the four projections with the two factorisations, giving eight tests. A new
// projection has to be derived by hand, since expected also feeds the objective and, through the
// solution, the dual check.
INSTANTIATE_TEST_SUITE_P(
    HandDerived, InequalityQp,
    ::testing::Combine(::testing::Values(
        // Box x ≤ (0.2, 5): only the first bound is active.
        ProjectionCase{"BoxOneActive", {1.0, 1.0}, Rows({{1, 0}, {0, 1}}), Eigen::Vector2d(0.2, 5.0), {0.2, 1.0}},
        // Half-plane x1 + x2 ≤ 1 from c = (2, 0): c − ((c1 + c2 − 1)/2)(1, 1).
        ProjectionCase{"HalfPlane", {2.0, 0.0}, Rows({{1, 1}}), Eigen::VectorXd::Constant(1, 1.0), {1.5, -0.5}},
        // Inactive constraint: the unconstrained optimum is feasible.
        ProjectionCase{"Inactive", {0.1, 0.2}, Rows({{1, 1}}), Eigen::VectorXd::Constant(1, 1.0), {0.1, 0.2}},
        // Corner of x1 ≤ 0 and x2 ≥ 1 (−x2 ≤ −1) from c = (1, 0).
        ProjectionCase{"Corner", {1.0, 0.0}, Rows({{1, 0}, {0, -1}}), Eigen::Vector2d(0.0, -1.0), {0.0, 1.0}}),
                       ::testing::Values(DirectSolveMethod::kQdldl, DirectSolveMethod::kFaer)),
    [](const ::testing::TestParamInfo<std::tuple<ProjectionCase, DirectSolveMethod>>& info) {
      // GoogleTest needs unique parameter names, and each projection occurs twice, so the
      // factorisation is appended, as in CornerFaer.
      return std::string(std::get<0>(info.param).name) +
             (std::get<1>(info.param) == DirectSolveMethod::kFaer ? "Faer" : "Qdldl");
    });

// No rows means a 0 × 4 matrix, an empty bound and no cones; the column count must still match the
// objective. The optimum then solves P·x = −q.
TEST(ConicBridge, NoConstraintRowsSolvesTheUnconstrainedProblem) {
  std::mt19937 rng(3);
  const Eigen::MatrixXd P = RandomSpd(4, rng);
  const Eigen::VectorXd q = RandomVector(4, rng);
  const Result result = Solve(UpperTriangle(P), q, SparseMatrix(0, 4), Eigen::VectorXd(0), {});
  ASSERT_TRUE(result.solved) << result.status;
  const Eigen::VectorXd expected = P.llt().solve(-q);
  EXPECT_LT((result.solution - expected).norm(), 1e-7 * (1.0 + expected.norm()));
  // 8 × (2·10 + 0 + 2·5 + 4 + 0 + 0): the upper triangle of a dense 4 × 4 P.
  EXPECT_EQ(result.estimated_bytes, 8u * (2 * 10 + 2 * 5 + 4));
}

TEST(ConicBridge, EmptyQuadraticMatrixSolvesALinearProgramme) {
  // min x1 − x2 over the box [0, 1]²: x = (0, 1).
  Eigen::MatrixXd G(4, 2);
  // The rows read x1 ≤ 1, x2 ≤ 1, −x1 ≤ 0 and −x2 ≤ 0. Without a quadratic term the box is what
  // keeps the minimum finite.
  G << 1, 0, 0, 1, -1, 0, 0, -1;
  const Eigen::Vector4d h(1, 1, 0, 0);
  const Result result =
      Solve(SparseMatrix(2, 2), Eigen::Vector2d(1, -1), SparseFromDense(G), h, {Cone{Cone::kNonnegative, 4}});
  ASSERT_TRUE(result.solved) << result.status;
  EXPECT_NEAR(result.solution[0], 0.0, 1e-7);
  EXPECT_NEAR(result.solution[1], 1.0, 1e-7);
  EXPECT_NEAR(*result.objective_value, -1.0, 1e-7);
}

// Either setup or update time is nonzero, depending on whether the solver was built or reused. The
// two problems share sizes and pattern, so the second call must take the update path.
TEST(ConicBridge, SameStructureHitsAndTheNewNumbersTakeEffect) {
  SolverCache cache;
  EXPECT_FALSE(cache.has_solver());
  const EqualityQp first = MakeEqualityQp(1);
  const Result miss = SolveEquality(cache, first);
  ASSERT_TRUE(miss.solved);
  EXPECT_FALSE(miss.cache_hit);
  EXPECT_GT(miss.setup_time_s, 0.0);
  EXPECT_EQ(miss.update_time_s, 0.0);
  EXPECT_TRUE(cache.has_solver());

  const EqualityQp second = MakeEqualityQp(2);  // same pattern, new numbers
  const Result hit = SolveEquality(cache, second);
  ASSERT_TRUE(hit.solved);
  EXPECT_TRUE(hit.cache_hit);
  EXPECT_EQ(hit.setup_time_s, 0.0);
  EXPECT_GT(hit.update_time_s, 0.0);
  // Taken from the second problem: a reused solver still holding the first problem's numbers would
  // miss it.
  const Eigen::VectorXd expected = SolveEqualityQpByKkt(second.P, second.q, second.A, second.b);
  EXPECT_LT((hit.solution - expected).norm(), 1e-6 * (1.0 + expected.norm()));
  // The estimate stays the same when only numbers change, and the cache reports the figure of the
  // solver it holds.
  EXPECT_EQ(hit.estimated_bytes, miss.estimated_bytes);
  EXPECT_EQ(cache.estimated_bytes(), miss.estimated_bytes);
}

TEST(ConicBridge, OneShotSolveNeverHits) {
  const EqualityQp qp = MakeEqualityQp(1);
  // The data is identical in both rounds, so the second would hit if a one-shot call left a solver
  // behind.
  for (int i = 0; i < 2; ++i) {
    const Result result = Solve(UpperTriangle(qp.P), qp.q, SparseFromDense(qp.A), qp.b, {Cone{Cone::kZero, 2}});
    EXPECT_FALSE(result.cache_hit);
    EXPECT_GT(result.setup_time_s, 0.0);
  }
}

// Each variation changes exactly one piece of structure relative to a base
// problem already in the cache; every one must rebuild.
struct StructureChange {
  const char* name;
  // Edits a fresh copy of the base problem in place; q and b are passed unchanged to every call.
  std::function<void(SparseMatrix& P, SparseMatrix& A, std::vector<Cone>& cones, Settings& settings)> apply;
};

class StructureChanges : public ::testing::TestWithParam<StructureChange> {};

// The unmodified second call has to hit first; otherwise a rebuild on the third call would say
// nothing about the change. Whether the changed problem solves is not checked, only that its
// solver was set up anew.
TEST_P(StructureChanges, ForceARebuild) {
  // x ∈ R², P = diag(1, 2), rows: x1 + x2 = 1, x1 ≤ 0.8, x2 ≤ 0.9.
  auto base = [] {
    Eigen::MatrixXd A(3, 2);
    A << 1, 1, 1, 0, 0, 1;
    // Each call returns new objects, so no block sees edits made to another's matrices, cones or
    // settings.
    return std::make_tuple(UpperTriangle(Eigen::Vector2d(1, 2).asDiagonal().toDenseMatrix()), SparseFromDense(A),
                           std::vector<Cone>{Cone{Cone::kZero, 1}, Cone{Cone::kNonnegative, 2}}, Settings{});
  };
  SolverCache cache;
  {
    auto [P, A, cones, settings] = base();
    ASSERT_FALSE(Solve(cache, P, Eigen::Vector2d(0.1, 0.2), A, Eigen::Vector3d(1, 0.8, 0.9), cones, settings)
                     .cache_hit);
  }
  {
    auto [P, A, cones, settings] = base();
    ASSERT_TRUE(Solve(cache, P, Eigen::Vector2d(0.1, 0.2), A, Eigen::Vector3d(1, 0.8, 0.9), cones, settings)
                    .cache_hit);
  }
  auto [P, A, cones, settings] = base();
  GetParam().apply(P, A, cones, settings);
  const Result changed = Solve(cache, P, Eigen::Vector2d(0.1, 0.2), A, Eigen::Vector3d(1, 0.8, 0.9), cones, settings);
  EXPECT_FALSE(changed.cache_hit);
  EXPECT_GT(changed.setup_time_s, 0.0);
}

// The matrix changes keep P at 2 × 2 and A at 3 × 2, and the cone changes keep the total at 3
// rows. Each variant therefore still passes the dimension checks and reaches the comparison with
// the cached structure. The settings variants cover an integer, a double, a bool and an enum
// field.
INSTANTIATE_TEST_SUITE_P(
    OneAtATime, StructureChanges,
    ::testing::Values(
        StructureChange{"QuadraticIndex",
                        [](SparseMatrix& P, SparseMatrix&, std::vector<Cone>&, Settings&) {
                          P.coeffRef(0, 1) = 0.0;  // an explicit zero is still a stored entry
                          // Inserting through coeffRef can leave gaps in the index arrays;
                          // compressing closes them before the matrix is handed over.
                          P.makeCompressed();
                        }},
        StructureChange{"ConstraintIndex",
                        [](SparseMatrix&, SparseMatrix& A, std::vector<Cone>&, Settings&) {
                          // Row 2 of the base is x2 ≤ 0.9 with no x1 term, so this adds an entry
                          // instead of changing an existing number.
                          A.coeffRef(2, 0) = 0.5;
                          A.makeCompressed();
                        }},
        StructureChange{"ConeSplitKeepingTheRowCount",
                        [](SparseMatrix&, SparseMatrix&, std::vector<Cone>& cones, Settings&) {
                          // Describes the same feasible set as the base, yet must rebuild: the
                          // cone list itself is compared, not its meaning.
                          cones = {Cone{Cone::kZero, 1}, Cone{Cone::kNonnegative, 1}, Cone{Cone::kNonnegative, 1}};
                        }},
        StructureChange{"ConeDimension",
                        [](SparseMatrix&, SparseMatrix&, std::vector<Cone>& cones, Settings&) {
                          // Row x1 ≤ 0.8 becomes an equality, while the kinds and the number of
                          // cones stay the same.
                          cones = {Cone{Cone::kZero, 2}, Cone{Cone::kNonnegative, 1}};
                        }},
        StructureChange{"ConeKind",
                        [](SparseMatrix&, SparseMatrix&, std::vector<Cone>& cones, Settings&) {
                          cones = {Cone{Cone::kNonnegative, 1}, Cone{Cone::kNonnegative, 2}};
                        }},
        StructureChange{"IntegerSetting",
                        [](SparseMatrix&, SparseMatrix&, std::vector<Cone>&, Settings& s) { s.max_iter = 150; }},
        StructureChange{"DoubleSetting",
                        [](SparseMatrix&, SparseMatrix&, std::vector<Cone>&, Settings& s) { s.tol_feas = 1e-9; }},
        StructureChange{"BoolSetting",
                        [](SparseMatrix&, SparseMatrix&, std::vector<Cone>&, Settings& s) {
                          s.iterative_refinement_enable = false;
                        }},
        StructureChange{"ThreadSetting",
                        [](SparseMatrix&, SparseMatrix&, std::vector<Cone>&, Settings& s) { s.max_threads = 2; }},
        StructureChange{"SolveMethodSetting",
                        [](SparseMatrix&, SparseMatrix&, std::vector<Cone>&, Settings& s) {
                          s.direct_solve_method = DirectSolveMethod::kFaer;
                        }}),
    [](const ::testing::TestParamInfo<StructureChange>& info) { return info.param.name; });

// The first round misses on an empty cache in any case; the second and third show that NaN
// prevents reuse. The solves themselves still succeed, so the cost is a repeated setup and not a
// failure.
TEST(ConicBridge, NaNSettingRebuildsOnEveryCall) {
  SolverCache cache;
  const EqualityQp qp = MakeEqualityQp(5);
  Settings settings;
  settings.time_limit = kNaN;  // never equal to itself
  for (int i = 0; i < 3; ++i) {
    const Result result = SolveEquality(cache, qp, settings);
    EXPECT_FALSE(result.cache_hit) << "call " << i;
    EXPECT_TRUE(result.solved) << result.status;
  }
}

TEST(ConicBridge, MaxIterationsIsReturnedNotThrown) {
  // A box-constrained QP needs several interior-point iterations; allow one.
  std::mt19937 rng(9);
  const int n = 20;
  Eigen::MatrixXd G(2 * n, n);
  G << Eigen::MatrixXd::Identity(n, n), -Eigen::MatrixXd::Identity(n, n);
  Settings settings;
  settings.max_iter = 1;
  const Result result = Solve(UpperTriangle(RandomSpd(n, rng)), 10.0 * RandomVector(n, rng), SparseFromDense(G),
                              Eigen::VectorXd::Constant(2 * n, 0.1),
                              {Cone{Cone::kNonnegative, static_cast<std::uint64_t>(2 * n)}}, settings);
  // Running out of iterations is reported through the status, with the last iterate still returned
  // at full length. A caller must look at solved or status, since the size alone does not reveal
  // the early stop.
  EXPECT_EQ(result.status, "MaxIterations");
  EXPECT_FALSE(result.solved);
  EXPECT_FALSE(result.almost_solved);
  EXPECT_EQ(result.solution.size(), n);
  EXPECT_EQ(result.iterations, 1u);
}

TEST(ConicBridge, InfeasibleProblemReportsItsStatusWithoutAnObjective) {
  // x ≤ −1 and −x ≤ −1 cannot both hold.
  Eigen::MatrixXd G(2, 1);
  // The second row means x ≥ 1. Infeasibility is an ordinary result here, not an exception, and
  // the objective is left empty so that no number can be mistaken for an optimum.
  G << 1, -1;
  const Result result = Solve(UpperTriangle(Eigen::MatrixXd::Identity(1, 1)), Eigen::VectorXd::Zero(1),
                              SparseFromDense(G), Eigen::Vector2d(-1, -1), {Cone{Cone::kNonnegative, 2}});
  EXPECT_EQ(result.status, "PrimalInfeasible");
  EXPECT_FALSE(result.solved);
  EXPECT_FALSE(result.objective_value.has_value());
}

// One malformed input with the exact text expected from the exception.
struct InvalidProblem {
  const char* name;
  SparseMatrix P;
  Eigen::VectorXd q;
  SparseMatrix A;
  Eigen::VectorXd b;
  std::vector<Cone> cones;
  const char* message;
};

// Starts from a valid problem with rows x1 + x2 = 1 and x1 − x2 ≤ 0, then lets mutate spoil it.
// Since the base is accepted, a refusal can be put down to the mutation.
InvalidProblem Problem(const char* name, const char* message,
                       const std::function<void(InvalidProblem&)>& mutate) {
  Eigen::MatrixXd A(2, 2);
  A << 1, 1, 1, -1;
  InvalidProblem p{name,
                   UpperTriangle(Eigen::Matrix2d::Identity()),
                   Eigen::Vector2d(1, 2),
                   SparseFromDense(A),
                   Eigen::Vector2d(1, 0),
                   {Cone{Cone::kZero, 1}, Cone{Cone::kNonnegative, 1}},
                   message};
  mutate(p);
  return p;
}

class InvalidProblems : public ::testing::TestWithParam<InvalidProblem> {};

// The cache is filled with an unrelated valid problem beforehand. The closing hit on that problem
// shows that refusal happens before the held solver is replaced or dropped.
TEST_P(InvalidProblems, AreRefusedWithTheirMessageAndLeaveTheCacheAsItWas) {
  SolverCache cache;
  const EqualityQp qp = MakeEqualityQp(4);
  ASSERT_FALSE(SolveEquality(cache, qp).cache_hit);
  const std::uint64_t bytes = cache.estimated_bytes();

  const InvalidProblem& p = GetParam();
  try {
    // FAIL returns from the test and does not throw, so the handler sees only exceptions from
    // Solve. One of another type escapes and is reported by GoogleTest as a failure.
    Solve(cache, p.P, p.q, p.A, p.b, p.cones);
    FAIL() << "accepted";
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(), p.message);
  }
  EXPECT_TRUE(cache.has_solver());
  EXPECT_EQ(cache.estimated_bytes(), bytes);
  EXPECT_TRUE(SolveEquality(cache, qp).cache_hit);
}

// Where several checks could apply, the message shows which one spoke. ZeroDimensionCone still
// sums to the right 2 rows, so only the check for positive dimensions can refuse it.
INSTANTIATE_TEST_SUITE_P(
    Validation, InvalidProblems,
    ::testing::Values(
        Problem("QuadraticNotSquare", "quadratic dimensions must match the linear objective",
                [](InvalidProblem& p) { p.P = SparseMatrix(2, 3); }),
        Problem("LinearTooShort", "quadratic dimensions must match the linear objective",
                [](InvalidProblem& p) { p.q = Eigen::VectorXd::Zero(1); }),
        Problem("ConstraintColumns", "constraint dimensions must match the objective and bound",
                [](InvalidProblem& p) { p.A = SparseMatrix(2, 3); }),
        Problem("BoundLength", "constraint dimensions must match the objective and bound",
                [](InvalidProblem& p) { p.b = Eigen::VectorXd::Zero(3); }),
        Problem("LowerTriangleEntry", "quadratic matrix must be upper triangular",
                [](InvalidProblem& p) { p.P = SparseFromDense(Eigen::Matrix2d::Ones()); }),
        Problem("ZeroDimensionCone", "cone dimensions must be positive",
                [](InvalidProblem& p) { p.cones.push_back(Cone{Cone::kZero, 0}); }),
        Problem("ConeRowsShort", "cone dimensions must sum to the constraint row count",
                [](InvalidProblem& p) { p.cones.pop_back(); }),
        Problem("ConeRowsOverflow", "cone dimensions must sum to the constraint row count",
                [](InvalidProblem& p) {
                  // In 64-bit arithmetic UINT64_MAX + 3 wraps to 2, exactly the row count of A, so
                  // a plain sum would accept these cones.
                  p.cones = {Cone{Cone::kZero, UINT64_MAX}, Cone{Cone::kZero, 3}};
                }),
        Problem("ObjectiveMatrixNaN", "objective matrix must contain finite values",
                [](InvalidProblem& p) { p.P.coeffRef(1, 1) = kNaN; }),
        Problem("ObjectiveVectorInf", "objective vector must contain finite values",
                [](InvalidProblem& p) { p.q[0] = std::numeric_limits<double>::infinity(); }),
        Problem("ConstraintMatrixNaN", "constraint matrix must contain finite values",
                [](InvalidProblem& p) { p.A.coeffRef(0, 0) = kNaN; }),
        Problem("ConstraintVectorNaN", "constraint vector must contain finite values",
                [](InvalidProblem& p) { p.b[1] = kNaN; }),
        // Both a NaN in P and a NaN in A: the objective is reported first.
        Problem("ObjectiveBeforeConstraint", "objective matrix must contain finite values",
                [](InvalidProblem& p) {
                  p.P.coeffRef(0, 0) = kNaN;
                  p.A.coeffRef(0, 0) = kNaN;
                })),
    [](const ::testing::TestParamInfo<InvalidProblem>& info) { return info.param.name; });

// Unlike the refusals above, a negative index costs the cache its solver: afterwards it holds
// nothing, estimates 0 bytes, and the problem that filled it has to be set up again.
TEST(ConicBridge, NegativeSparseIndexEmptiesTheCache) {
  SolverCache cache;
  const EqualityQp qp = MakeEqualityQp(4);
  SolveEquality(cache, qp);
  SparseMatrix A = SparseFromDense(qp.A);
  A.innerIndexPtr()[0] = -1;  // only reachable through the raw arrays
  try {
    Solve(cache, UpperTriangle(qp.P), qp.q, A, qp.b, {Cone{Cone::kZero, 2}});
    FAIL() << "accepted";
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(), "sparse indexes must be nonnegative");
  }
  EXPECT_FALSE(cache.has_solver());
  EXPECT_EQ(cache.estimated_bytes(), 0u);
  EXPECT_FALSE(SolveEquality(cache, qp).cache_hit);
}

TEST(ConicBridge, PatternClarabelRefusesIsAConstructionFailure) {
  SolverCache cache;
  const EqualityQp qp = MakeEqualityQp(4);
  SolveEquality(cache, qp);
  SparseMatrix A = SparseFromDense(qp.A);
  // A has 2 rows, so 7 is nonnegative and gets past the sign check, but Clarabel rejects the
  // pattern. The handler tells the two apart, because std::invalid_argument does not derive from
  // std::runtime_error.
  A.innerIndexPtr()[0] = 7;  // a row past the end of A
  try {
    Solve(cache, UpperTriangle(qp.P), qp.q, A, qp.b, {Cone{Cone::kZero, 2}});
    FAIL() << "accepted";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "Clarabel failed to construct the solver");
  }
  // The solver held before the failed construction is gone too, so the next call starts from an
  // empty cache.
  EXPECT_FALSE(cache.has_solver());
}

// A dense cost and dense equality rows, where faer's supernodal LDL takes
// over from QDLDL: the KKT optimum on a fresh solver and after an in-place
// update of every number.
TEST(ConicBridge, FaerFactorisationSolvesDenseProblemsAndTakesNewNumbersInPlace) {
  Settings settings;
  settings.direct_solve_method = DirectSolveMethod::kFaer;
  SolverCache cache;
  // Seed 11 builds the solver and seed 12 reuses it with new numbers, which is why a hit is
  // expected only for 12. Both problems have 60 variables and 12 equalities.
  for (unsigned seed : {11u, 12u}) {
    const EqualityQp qp = MakeEqualityQp(seed, 60, 12);
    const Result result = SolveEquality(cache, qp, settings);
    ASSERT_TRUE(result.solved) << result.status;
    EXPECT_EQ(result.cache_hit, seed == 12u);
    const Eigen::VectorXd expected = SolveEqualityQpByKkt(qp.P, qp.q, qp.A, qp.b);
    EXPECT_LT((result.solution - expected).norm(), 1e-8 * (1.0 + expected.norm())) << seed;
    Settings qdldl_settings = settings;
    qdldl_settings.direct_solve_method = DirectSolveMethod::kQdldl;
    // A separate cache keeps the comparison solve from replacing the solver under test, since a
    // different factorisation setting forces a rebuild.
    SolverCache fresh;
    const Result qdldl = SolveEquality(fresh, qp, qdldl_settings);
    EXPECT_LT((result.solution - qdldl.solution).norm(), 1e-8 * (1.0 + expected.norm())) << seed;
  }
}

TEST(ConicBridge, UnknownSolveMethodIsAConstructionFailure) {
  SolverCache cache;
  Settings settings;
  // The cast gets a value without a named method past the type system. It surfaces as a failed
  // construction, not as an invalid argument.
  settings.direct_solve_method = static_cast<DirectSolveMethod>(7);
  try {
    SolveEquality(cache, MakeEqualityQp(4), settings);
    FAIL() << "accepted";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "Clarabel failed to construct the solver");
  }
  EXPECT_FALSE(cache.has_solver());
}

TEST(ConicBridge, MovedCacheKeepsItsSolverAndSelfMoveIsHarmless) {
  SolverCache cache;
  const EqualityQp qp = MakeEqualityQp(4);
  SolveEquality(cache, qp);
  // The hit below shows that the move carried the solver over together with the structure it is
  // compared by.
  SolverCache moved(std::move(cache));
  EXPECT_TRUE(SolveEquality(moved, qp).cache_hit);
  // Assigning through a reference makes this a self-move at run time without spelling one out,
  // which compilers may warn about.
  SolverCache& alias = moved;
  moved = std::move(alias);
  EXPECT_TRUE(SolveEquality(moved, qp).cache_hit);
  // The moved-from cache is empty but still usable.
  EXPECT_FALSE(cache.has_solver());  // NOLINT(bugprone-use-after-move)
  // A miss, not an error: the emptied cache simply builds a solver again.
  EXPECT_FALSE(SolveEquality(cache, qp).cache_hit);
}

TEST(ConicBridge, SettingsEqualityIsFieldByField) {
  Settings a;
  Settings b;
  EXPECT_EQ(a, b);
  b.reduced_tol_gap_rel = 1e-3;
  EXPECT_NE(a, b);
  a.tol_gap_abs = kNaN;
  // A bytewise comparison would call a equal to itself. Comparing the doubles does not, and the
  // rebuild on each call with a NaN time limit follows from that.
  EXPECT_NE(a, a);
}

}  // namespace
}  // namespace vantrel::native::solver
