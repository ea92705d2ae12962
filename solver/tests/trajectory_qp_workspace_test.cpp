/*
 * Checks when PlanTrajectoryQp can reuse the solver held in a TrajectoryQpWorkspace, judged by the
 * hit, miss, size and timing fields of its reports. A plan that changes only numbers should hit
 * and still give the answer of a fresh solve, while one that changes the problem's structure
 * should miss. The counts belong to the workspace and add up over its plans, so each expected
 * value depends on the calls made before it. The last tests move workspaces around and check that
 * cache and counts go with them.
 */
#include "vantrel/util/trajopt/trajectory_qp_workspace.h"

#include <gtest/gtest.h>

#include <functional>
#include <stdexcept>
#include <string>
#include <utility>

#include "trajectory_qp_test_support.h"

namespace vantrel::util::trajopt {
namespace {

using testing::RestToRest;
using vantrel::testing::ExpectNearScaled;
using vantrel::testing::Vec;

TEST(TrajectoryQpWorkspace, SecondPlanOfOneShapeHitsAndUsesTheNewNumbers) {
  TrajectoryQpWorkspace workspace;
  const TrajOptReport first = PlanTrajectoryQp(RestToRest(), &workspace).second;
  EXPECT_FALSE(first.solver_cache_hit);
  EXPECT_EQ(first.solver_cache_hits, 0u);
  EXPECT_EQ(first.solver_cache_misses, 1u);
  EXPECT_EQ(first.solver_cache_entry_count, 1u);
  EXPECT_GT(first.solver_cache_estimated_bytes, 0u);
  // The first plan builds its solver and updates none, so the time is exactly zero; the hit below
  // must report a positive one.
  EXPECT_EQ(first.solver_update_time_s, 0.0);

  TrajectoryQpRequest moved = RestToRest();
  // The target is far from the first plan's 0.6, so a solver still holding the old boundary values
  // would be caught by the position checks below.
  moved.q1 = Vec({-0.9, 0.7});
  moved.w_acc = 2.5;
  const auto [plan, second] = PlanTrajectoryQp(moved, &workspace);
  EXPECT_TRUE(second.solver_cache_hit);
  EXPECT_EQ(second.solver_cache_hits, 1u);
  EXPECT_EQ(second.solver_cache_misses, 1u);
  EXPECT_GT(second.solver_update_time_s, 0.0);
  // Reusing the entry must not make it grow.
  EXPECT_EQ(second.solver_cache_estimated_bytes, first.solver_cache_estimated_bytes);

  // The cached solver answers the new problem exactly as a fresh one does.
  const auto [fresh_plan, fresh] = PlanTrajectoryQp(moved, nullptr);
  ExpectNearScaled(plan.positions, fresh_plan.positions, 1e-9, "positions");
  ExpectNearScaled(plan.accelerations(), fresh_plan.accelerations(), 1e-8, "accelerations");
  // Sample 11 is the last of 12, where the new q1 applies.
  EXPECT_NEAR(plan.positions(11, 0), -0.9, 1e-8);
  EXPECT_NEAR(*second.objective_value, *fresh.objective_value, 1e-9);
}

TEST(TrajectoryQpWorkspace, WithoutAWorkspaceEveryPlanReportsOneMissAndNoCache) {
  // The second pass shows that nothing carries over: with no workspace to keep a solver or a
  // count, the same request again reports one miss and no hit.
  for (int i = 0; i < 2; ++i) {
    const TrajOptReport report = PlanTrajectoryQp(RestToRest(), nullptr).second;
    EXPECT_FALSE(report.solver_cache_hit);
    EXPECT_EQ(report.solver_cache_hits, 0u);
    EXPECT_EQ(report.solver_cache_misses, 1u);
    EXPECT_EQ(report.solver_cache_entry_count, 0u);
    EXPECT_EQ(report.solver_cache_estimated_bytes, 0u);
  }
}

// A change between two plans through one workspace, and whether the second
// plan still finds the solver it can reuse.
struct ShapeChange {
  std::string name;
  // Both edits start from their own fresh RestToRest request. The second is not applied on top of
  // the first, so a setting both plans need has to appear in both.
  std::function<void(TrajectoryQpRequest&)> first;
  std::function<void(TrajectoryQpRequest&)> second;
  bool hit;
};

class CacheAcrossRequests : public ::testing::TestWithParam<ShapeChange> {};

TEST_P(CacheAcrossRequests, HitsOnlyWhenTheStructureIsUnchanged) {
  TrajectoryQpRequest first = RestToRest();
  TrajectoryQpRequest second = RestToRest();
  GetParam().first(first);
  GetParam().second(second);
  TrajectoryQpWorkspace workspace;
  PlanTrajectoryQp(first, &workspace);
  const TrajOptReport report = PlanTrajectoryQp(second, &workspace).second;
  EXPECT_EQ(report.solver_cache_hit, GetParam().hit);
  EXPECT_EQ(report.solver_cache_hits, GetParam().hit ? 1u : 0u);
  // The first plan always misses because the workspace is new. A reused solver leaves the count at
  // 1, and a second build raises it to 2.
  EXPECT_EQ(report.solver_cache_misses, GetParam().hit ? 1u : 2u);
}

void NoJerkNoAcceleration(TrajectoryQpRequest& r) {
  r.w_jerk = 0.0;
  r.w_acc = 0.0;
}
void NoJerk(TrajectoryQpRequest& r) { r.w_jerk = 0.0; }
void NoAcceleration(TrajectoryQpRequest& r) { r.w_acc = 0.0; }
// Leaves the RestToRest request as it is, for the side of a pair that needs no edit.
void Unchanged(TrajectoryQpRequest&) {}
void WideVelocityBox(TrajectoryQpRequest& r) {
  r.limits.qd = timing::JointStateBox(Vec({-5.0, -5.0}), Vec({5.0, 5.0}));
}

// The second joint stays at 0 inside a position box of half-width
// `half_width_rad`.
void HoldSecondJoint(TrajectoryQpRequest& r, double half_width_rad) {
  // Both ends of the second joint are 0, so the request stays feasible even for a half-width of 0.
  // The bounds are then −0.0 and 0.0, which compare equal.
  r.q0 = Vec({0.0, 0.0});
  r.q1 = Vec({0.6, 0.0});
  r.limits.q = timing::JointStateBox(Vec({-5.0, -half_width_rad}), Vec({5.0, half_width_rad}));
}

// Each entry gives the edit for the first plan, the edit for the second and whether the second
// should hit. Values, weights and bounds may move freely as long as the same matrix entries and
// row kinds remain. Dropping qdd1 removes two boundary rows, and a 13th sample adds variables and
// integration rows, so both must miss.
INSTANTIATE_TEST_SUITE_P(
    Changes, CacheAcrossRequests,
    ::testing::Values(
        ShapeChange{"NewBoundaryValuesAndWeights", Unchanged,
                    [](TrajectoryQpRequest& r) {
                      r.q0 = Vec({0.3, 0.3});
                      r.w_jerk = 0.7;
                    },
                    true},
        // Without jerk weight the acceleration diagonal exists only with w_acc.
        ShapeChange{"AccelerationWeightSwitchedOnWithoutJerk", NoJerkNoAcceleration, NoJerk, false},
        // The jerk weight already fills the acceleration diagonal.
        ShapeChange{"AccelerationWeightSwitchedOnWithJerk", NoAcceleration, Unchanged, true},
        ShapeChange{"BoxAdded", Unchanged, WideVelocityBox, false},
        ShapeChange{"BoxBoundsMoved", WideVelocityBox,
                    [](TrajectoryQpRequest& r) {
                      // Lower and upper bounds still differ for each joint, so the rows remain
                      // inequalities and only their numbers change.
                      r.limits.qd = timing::JointStateBox(Vec({-4.0, -3.0}), Vec({6.0, 3.0}));
                    },
                    true},
        // Equal bounds turn the box rows into equalities of another cone.
        ShapeChange{"BoxBoundsMadeEqual", [](TrajectoryQpRequest& r) { HoldSecondJoint(r, 0.5); },
                    [](TrajectoryQpRequest& r) { HoldSecondJoint(r, 0.0); }, false},
        ShapeChange{"BoundaryVectorDropped", Unchanged, [](TrajectoryQpRequest& r) { r.qdd1.reset(); }, false},
        ShapeChange{"MoreSamples", Unchanged, [](TrajectoryQpRequest& r) { r.N = 13; }, false}),
    [](const ::testing::TestParamInfo<ShapeChange>& info) { return info.param.name; });

TEST(TrajectoryQpWorkspace, MovingCarriesTheCacheAndCountsAlong) {
  TrajectoryQpWorkspace original;
  PlanTrajectoryQp(RestToRest(), &original);
  TrajectoryQpWorkspace moved(std::move(original));
  TrajOptReport report = PlanTrajectoryQp(RestToRest(), &moved).second;
  EXPECT_TRUE(report.solver_cache_hit);
  // The hit needs the solver built through the original workspace, so the move constructor has to
  // hand over the cache itself and not just the counts.
  EXPECT_EQ(report.solver_cache_hits, 1u);

  TrajectoryQpWorkspace assigned;
  assigned = std::move(moved);
  auto& alias = assigned;
  assigned = std::move(alias);  // onto itself: nothing changes
  report = PlanTrajectoryQp(RestToRest(), &assigned).second;
  // One hit came from the plan before the assignment and one from this plan; the single miss is
  // the very first plan. A self-move that emptied the workspace would break these totals.
  EXPECT_EQ(report.solver_cache_hits, 2u);
  EXPECT_EQ(report.solver_cache_misses, 1u);
}

TEST(TrajectoryQpWorkspace, AMovedFromWorkspaceIsRefusedUntilRefilled) {
  TrajectoryQpWorkspace source;
  TrajectoryQpWorkspace target(std::move(source));
  try {
    // The null workspace of the other tests means planning without a cache, but a moved-from one
    // is an error, reported as invalid_argument.
    PlanTrajectoryQp(RestToRest(), &source);
    FAIL() << "expected the moved-from workspace to be refused";
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(), "workspace was moved from and holds no solver cache");
  }
  // Assigning a new workspace makes the variable usable again, with counts starting from zero, so
  // the next plan is its first miss.
  source = TrajectoryQpWorkspace();
  EXPECT_EQ(PlanTrajectoryQp(RestToRest(), &source).second.solver_cache_misses, 1u);
}

}  // namespace
}  // namespace vantrel::util::trajopt
