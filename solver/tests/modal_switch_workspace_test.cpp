/*
 * Checks the solver cache that a workspace keeps between small QP solves: when it is reused, and
 * what happens to it and its hit and miss counters on a refused solve or a move. SolveSmallQp
 * supplies one fixed P, q and A, so its solves differ in the right-hand side alone and share a
 * structure. The tests read the counters and run solves through Access, while holds_cache() is
 * asked of the workspace itself. The first solve on a fresh workspace counts a miss, and later
 * ones hit as long as the cache stays with that workspace.
 */
#include "vantrel/control/shaper/modal_switch_workspace.h"
#include "dense_qp_test_support.h"
#include "vantrel/testing/expect_error.h"

#include <gtest/gtest.h>

#include <Eigen/Dense>
#include <stdexcept>
#include <utility>

namespace vantrel::control::shaper {
namespace {

using native::solver::Cone;
using native::solver::Result;
using native::solver::SparseMatrix;
using Access = ModalSwitchWorkspaceAccess;
using vantrel::testing::SparseFromDense;

// minimise ½·xᵀPx + qᵀx subject to x0 + x1 = total, x0 <= cap.
Result SolveSmallQp(ModalSwitchWorkspace& workspace, double total, double cap = 10.0) {
  const Eigen::MatrixXd P = (Eigen::MatrixXd(2, 2) << 2.0, 0.5, 0.0, 1.0).finished();  // upper triangle
  const Eigen::MatrixXd A = (Eigen::MatrixXd(2, 2) << 1.0, 1.0, 1.0, 0.0).finished();
  // The rows are read as Ax + s = b: the zero cone forces x0 + x1 = total, and the nonnegative
  // cone leaves the slack cap - x0 >= 0.
  return Access::Solve(workspace, SparseFromDense(P), Eigen::Vector2d(-1.0, 0.5), SparseFromDense(A),
                       Eigen::Vector2d(total, cap), {Cone{Cone::kZero, 1}, Cone{Cone::kNonnegative, 1}},
                       native::solver::Settings{});
}

TEST(ModalSwitchWorkspace, SecondSolveOfTheSameStructureReusesTheSolver) {
  ModalSwitchWorkspace workspace;
  EXPECT_EQ(Access::CacheHits(workspace), 0U);
  EXPECT_EQ(Access::CacheMisses(workspace), 0U);

  const Result first = SolveSmallQp(workspace, 1.0);
  EXPECT_FALSE(first.cache_hit);
  EXPECT_EQ(Access::CacheHits(workspace), 0U);
  EXPECT_EQ(Access::CacheMisses(workspace), 1U);

  // The right-hand side moves from 1 to 3 and the structure stays, so this must hit; the sum
  // checked below shows that the reused solver took the new b.
  const Result second = SolveSmallQp(workspace, 3.0);
  EXPECT_TRUE(second.cache_hit);
  EXPECT_EQ(Access::CacheHits(workspace), 1U);
  EXPECT_EQ(Access::CacheMisses(workspace), 1U);
  ASSERT_TRUE(second.solved);
  EXPECT_NEAR(second.solution.sum(), 3.0, 1e-8);  // the new numbers were used
}

TEST(ModalSwitchWorkspace, ARefusedSolveLeavesTheCountersAlone) {
  ModalSwitchWorkspace workspace;
  SolveSmallQp(workspace, 1.0);
  // The 1.0 at row 1, column 0 lies below the diagonal, which is what the solve refuses.
  const Eigen::MatrixXd lower_entry = (Eigen::MatrixXd(2, 2) << 1.0, 0.0, 1.0, 1.0).finished();
  vantrel::testing::ExpectStdError<std::invalid_argument>(
      [&] {
        Access::Solve(workspace, SparseFromDense(lower_entry), Eigen::Vector2d::Zero(),
                      SparseFromDense(Eigen::MatrixXd::Identity(1, 2)), Eigen::VectorXd::Zero(1),
                      {Cone{Cone::kZero, 1}}, native::solver::Settings{});
      },
      "quadratic matrix must be upper triangular");
  EXPECT_EQ(Access::CacheHits(workspace), 0U);
  EXPECT_EQ(Access::CacheMisses(workspace), 1U);
  EXPECT_TRUE(SolveSmallQp(workspace, 2.0).cache_hit);  // the cached solver survived
}

TEST(ModalSwitchWorkspace, MovingCarriesTheCacheAndTheCounters) {
  ModalSwitchWorkspace source;
  SolveSmallQp(source, 1.0);
  ModalSwitchWorkspace moved(std::move(source));
  EXPECT_FALSE(source.holds_cache());  // NOLINT(bugprone-use-after-move): checking the moved-from state
  EXPECT_TRUE(SolveSmallQp(moved, 2.0).cache_hit);
  EXPECT_EQ(Access::CacheHits(moved), 1U);
  EXPECT_EQ(Access::CacheMisses(moved), 1U);
}

TEST(ModalSwitchWorkspace, MovedFromRefusesUseUntilAnotherIsAssigned) {
  ModalSwitchWorkspace source;
  ModalSwitchWorkspace target(std::move(source));
  // Unary plus turns the captureless lambdas into function pointers of one type, without which the
  // braced list could not be deduced.
  for (auto call : {+[](ModalSwitchWorkspace& w) { Access::CacheHits(w); },
                    +[](ModalSwitchWorkspace& w) { Access::CacheMisses(w); },
                    +[](ModalSwitchWorkspace& w) { SolveSmallQp(w, 1.0); }}) {
    vantrel::testing::ExpectStdError<std::invalid_argument>([&] { call(source); },  // NOLINT(bugprone-use-after-move)
                                                            "workspace was moved from and holds no solver cache");
  }
  source = ModalSwitchWorkspace();
  EXPECT_FALSE(SolveSmallQp(source, 1.0).cache_hit);
  EXPECT_EQ(Access::CacheMisses(source), 1U);
}

TEST(ModalSwitchWorkspace, SelfMoveKeepsItIntact) {
  ModalSwitchWorkspace workspace;
  SolveSmallQp(workspace, 1.0);
  ModalSwitchWorkspace& alias = workspace;
  workspace = std::move(alias);
  ASSERT_TRUE(workspace.holds_cache());
  EXPECT_EQ(Access::CacheMisses(workspace), 1U);
  EXPECT_TRUE(SolveSmallQp(workspace, 2.0).cache_hit);
}

TEST(ModalSwitchWorkspace, MoveAssignmentReleasesThePreviousCache) {
  ModalSwitchWorkspace first;
  SolveSmallQp(first, 1.0);
  ModalSwitchWorkspace second;
  // The miss counted in first goes with its old cache: it takes over second's zero counters, and
  // the same structure has to be built again.
  first = std::move(second);
  EXPECT_EQ(Access::CacheMisses(first), 0U);
  EXPECT_FALSE(SolveSmallQp(first, 1.0).cache_hit);
}

}  // namespace
}  // namespace vantrel::control::shaper
